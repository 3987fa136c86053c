// 3DNow! back end: the two-lane single-precision and packed-integer operations of the
// 0F 0F opcode family on 8-byte values (a the destination, b the source). Float inputs with
// a zero exponent field (zero or denormal) count as a zero of their sign; results are host
// single-precision arithmetic and are not flushed.
#pragma once

#include <cstdint>

// 1 and the result for operations 0-18 (numbering of the decoder's 3DNow! table); 0 for the
// reciprocal and square-root estimates (19-23) and anything else.
int x86p_3dnow_eval(uint32_t op, uint64_t destination, uint64_t source, uint64_t* out);
// The value, or a zero of the same sign when its exponent field is 0.
float x86p_pf_daz(float value);
