// 3DNow! back end.
#include "cpu/amd3dnow.h"
#include "cpu/simd.h"

#include <cmath>

namespace {

// Splits each 8-byte operand into two 32-bit lanes, computes one numbered operation on them and
// packs the result back. Float operands pass through the flush in x86p_pf_daz before the switch,
// while integer forms go back to the raw a and b. The output is written only after a known
// operation, so a refused number leaves it untouched.
uint32_t lo(uint64_t v) { return uint32_t(v); }
uint32_t hi(uint64_t v) { return uint32_t(v >> 32); }
uint64_t pair(uint32_t l, uint32_t h) { return uint64_t(l) | uint64_t(h) << 32; }
// A float input lane, flushed.
float fl(uint32_t lane) { return x86p_pf_daz(x86p_f32_from_bits(lane)); }
uint64_t fpair(float l, float h) { return pair(x86p_f32_bits(l), x86p_f32_bits(h)); }

uint32_t mask(bool t) { return t ? 0xFFFFFFFFu : 0u; }

// Range checks come first because converting an out-of-range float to int32_t is undefined;
// infinities saturate here too.
uint32_t pf2id(float f) {
  if (x86p_f32_is_nan(f)) return 0;
  if (f >= 2147483648.0f) return 0x7FFFFFFFu;
  if (f <= -2147483648.0f) return 0x80000000u;
  return uint32_t(int32_t(std::trunc(f)));
}

// Saturates to 16 bits, then sign-extends to the lane: 40000.0 gives 0x00007FFF and -40000.0 gives
// 0xFFFF8000.
uint32_t pf2iw(float f) {
  if (x86p_f32_is_nan(f)) return 0;
  float t = std::trunc(f);
  if (t > 32767.0f) t = 32767.0f;
  if (t < -32768.0f) t = -32768.0f;
  return uint32_t(int32_t(t));
}

}  // namespace

float x86p_pf_daz(float value) {
  uint32_t u = x86p_f32_bits(value);
  return (u & 0x7F800000u) == 0 ? x86p_f32_from_bits(u & 0x80000000u) : value;
}

int x86p_3dnow_eval(uint32_t op, uint64_t a, uint64_t b, uint64_t* out) {
  if (!out) return 0;
  float a0 = fl(lo(a)), a1 = fl(hi(a)), b0 = fl(lo(b)), b1 = fl(hi(b));
  uint64_t r;
  switch (op) {
    case 0: r = fpair(a0 + b0, a1 + b1); break;
    case 1: r = fpair(a0 - b0, a1 - b1); break;
    case 2: r = fpair(b0 - a0, b1 - a1); break;
    case 3: r = fpair(a0 * b0, a1 * b1); break;
    case 4: r = fpair(a0 + a1, b0 + b1); break;
    case 5: r = fpair(a0 - a1, b0 - b1); break;
    case 6: r = fpair(a0 - a1, b0 + b1); break;
    // The comparison is false for equal or NaN inputs, so b's lane is the result then; case 8 does
    // likewise.
    case 7: r = fpair(b0 < a0 ? a0 : b0, b1 < a1 ? a1 : b1); break;
    case 8: r = fpair(a0 < b0 ? a0 : b0, a1 < b1 ? a1 : b1); break;
    case 9: r = pair(mask(a0 == b0), mask(a1 == b1)); break;
    case 10: r = pair(mask(a0 >= b0), mask(a1 >= b1)); break;
    case 11: r = pair(mask(a0 > b0), mask(a1 > b1)); break;
    // The integer inputs of the conversions and packed-integer forms are raw lanes.
    case 12: r = fpair(float(int32_t(lo(b))), float(int32_t(hi(b)))); break;
    case 13: r = pair(pf2id(b0), pf2id(b1)); break;
    case 14: r = fpair(float(int16_t(lo(b))), float(int16_t(hi(b)))); break;
    case 15: r = pair(pf2iw(b0), pf2iw(b1)); break;
    case 16: r = pair(hi(b), lo(b)); break;
    case 17: {
      r = 0;
      for (int i = 0; i < 8; i++) {
        uint32_t x = uint8_t(a >> (8 * i)), y = uint8_t(b >> (8 * i));
        // The added 1 rounds halves up: 1 and 2 give 2.
        r |= uint64_t((x + y + 1) >> 1) << (8 * i);
      }
      break;
    }
    case 18: {
      r = 0;
      for (int i = 0; i < 4; i++) {
        int32_t x = int16_t(a >> (16 * i)), y = int16_t(b >> (16 * i));
        // Adding 0x8000 rounds the high half: 0x4000 * 2 gives 1, where truncation would give 0.
        r |= uint64_t(uint16_t(uint32_t(x * y + 0x8000) >> 16)) << (16 * i);
      }
      break;
    }
    default: return 0;
  }
  *out = r;
  return 1;
}
