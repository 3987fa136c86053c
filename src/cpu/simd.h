// Reference executor for the MMX, SSE (with the SSE2 integer forms that share MMX
// mnemonics) and 3DNow! instructions of kind simd: one instruction on a CPU record through
// the memory view, with an integer back end, a single-precision back end and the 3DNow!
// back end (amd3dnow.h).
//
// Single precision runs without exceptions, without MXCSR status flags and without denormal
// flushing, in round-to-nearest, with the NaN rule of x86p_sse_nan_result. Every operation
// reads all its operands before it writes its destination once, so a failed access leaves
// the destination unchanged.
#pragma once

#include <bit>
#include <cstdint>

struct X86pCpu;
struct X86pMem;
struct X86pInsn;
struct X86pLazyFlags;

enum X86pSimdStatus : uint32_t {
  kX86pSimdOk = 0,
  kX86pSimdMemoryFault = 1,
  kX86pSimdNotImplemented = 2,
};

// 16 bytes of data and how many of them are meaningful (4, 8 or 16).
struct X86pSimdVector {
  alignas(16) uint8_t bytes[16];
  uint32_t length;
};

// The bit image of a single-precision value, the value of an image, and the NaN test on a
// value (any payload, quiet or signalling).
inline uint32_t x86p_f32_bits(float f) { return std::bit_cast<uint32_t>(f); }
inline float x86p_f32_from_bits(uint32_t u) { return std::bit_cast<float>(u); }
inline bool x86p_f32_is_nan(float f) { return (x86p_f32_bits(f) & 0x7FFFFFFFu) > 0x7F800000u; }

// The SSE default NaN (invalid operation with no NaN input).
inline constexpr uint32_t kX86pSseDefaultNan = 0xFFC00000u;
// Integer answer of an out-of-range SSE conversion.
inline constexpr uint32_t kX86pSseIntegerIndefinite = 0x80000000u;

// Status, and the failing effective address for a memory fault (0 otherwise).
uint32_t x86p_simd_execute(X86pCpu* cpu, const X86pMem* mem, const X86pInsn* insn, uint32_t* fault_address);
const char* x86p_simd_status_name(uint32_t status);

// Integer operations 10-63, 66 and 67 on the destination's length; 0 for any other.
int x86p_simd_int(uint32_t op, const X86pSimdVector* destination, const X86pSimdVector* source, uint32_t immediate,
                  X86pSimdVector* out);
// Single-precision operations 68-98; COMISS and UCOMISS record an explicit flags image.
int x86p_simd_float(uint32_t op, const X86pSimdVector* destination, const X86pSimdVector* source, uint32_t immediate,
                    X86pSimdVector* out, X86pLazyFlags* flags);

// First operand a NaN: it, quieted; else the second, quieted; else a NaN result becomes the
// default NaN; else the computed value.
float x86p_sse_nan_result(float first, float second, float computed);
void x86p_simd_addps(float destination[4], const float source[4]);
void x86p_simd_subps(float destination[4], const float source[4]);
void x86p_simd_mulps(float destination[4], const float source[4]);
void x86p_simd_divps(float destination[4], const float source[4]);
