// SIMD single-precision back end: SSE packed and scalar arithmetic, comparisons, shuffles and
// conversions in round-to-nearest, without exceptions, status flags or denormal flushing.
#include <cmath>
#include <cstring>

#include "cpu/flags.h"
#include "cpu/simd.h"

namespace {

// Top mantissa bit. Setting it quiets a NaN and keeps sign and payload: 0x7F800001 becomes
// 0x7FC00001.
constexpr uint32_t kQuietBit = 0x00400000u;
// COMISS / UCOMISS images.
constexpr uint32_t kCompareUnordered = 0x247;  // ZF PF CF
// The four images share 0x202 and differ only in ZF (0x40), PF (0x04) and CF (0x01). OF, SF and AF
// are clear in each of them.
constexpr uint32_t kCompareGreater = 0x202;
constexpr uint32_t kCompareLess = 0x203;  // CF
constexpr uint32_t kCompareEqual = 0x242;  // ZF

float lane(const X86pSimdVector* v, uint32_t i) {
  float f;
  memcpy(&f, v->bytes + 4 * i, 4);
  return f;
}
void set_lane(X86pSimdVector* v, uint32_t i, float f) { memcpy(v->bytes + 4 * i, &f, 4); }
int32_t int_lane(const X86pSimdVector* v, uint32_t i) {
  int32_t x;
  memcpy(&x, v->bytes + 4 * i, 4);
  return x;
}
void set_int_lane(X86pSimdVector* v, uint32_t i, uint32_t x) { memcpy(v->bytes + 4 * i, &x, 4); }

enum class Arith { kAdd, kSub, kMul, kDiv };

// The host computes the value, then the NaN rule replaces any NaN, so the result does not depend
// on which NaN the host would pass on. 0/0 gives 0xFFC00000; infinities go through as they are.
float arith(Arith op, float a, float b) {
  float r;
  switch (op) {
    case Arith::kAdd: r = a + b; break;
    case Arith::kSub: r = a - b; break;
    case Arith::kMul: r = a * b; break;
    default: r = a / b; break;
  }
  return x86p_sse_nan_result(a, b, r);
}

void packed(Arith op, float d[4], const float s[4]) {
  for (int i = 0; i < 4; i++) d[i] = arith(op, d[i], s[i]);
}

// Passing the operand twice turns the two-operand NaN rule into a one-operand one. The root of -1
// becomes the default NaN.
float sqrt_lane(float s) { return x86p_sse_nan_result(s, s, std::sqrt(s)); }
// MIN and MAX pick the destination only when the comparison holds; a NaN or equal values
// give the source lane unchanged.
float min_lane(float d, float s) { return d < s ? d : s; }
// Zeros of either sign compare equal, so d = +0 and s = -0 give -0. Swapping the arguments would
// change results.
float max_lane(float d, float s) { return d > s ? d : s; }

// Only the low three bits count, so 9 acts as 1. Predicates 4 to 7 are the exact negations of 0 to
// 3, which is why they hold for unordered operands wherever the first group fails.
bool predicate(uint32_t p, float a, float b) {
  bool unordered = x86p_f32_is_nan(a) || x86p_f32_is_nan(b);
  switch (p & 7) {
    case 0: return !unordered && a == b;
    case 1: return !unordered && a < b;
    case 2: return !unordered && a <= b;
    case 3: return unordered;
    case 4: return unordered || a != b;
    case 5: return unordered || !(a < b);
    case 6: return unordered || !(a <= b);
    default: return !unordered;
  }
}

// 32-bit conversion; NaN or out of range gives the integer indefinite.
uint32_t to_int(float f, bool truncate) {
  // NaN must be caught first: it fails both range comparisons below and would reach the integer
  // cast.
  if (x86p_f32_is_nan(f)) return kX86pSseIntegerIndefinite;
  // A double holds every float and both limits exactly. nearbyint follows the host rounding mode;
  // in round-to-nearest 2.5 gives 2, while truncation turns -2.7 into -2.
  double v = truncate ? std::trunc(double(f)) : std::nearbyint(double(f));
  if (v > 2147483647.0 || v < -2147483648.0) return kX86pSseIntegerIndefinite;
  return uint32_t(int32_t(v));
}

}  // namespace

float x86p_sse_nan_result(float first, float second, float computed) {
  if (x86p_f32_is_nan(first)) return x86p_f32_from_bits(x86p_f32_bits(first) | kQuietBit);
  if (x86p_f32_is_nan(second)) return x86p_f32_from_bits(x86p_f32_bits(second) | kQuietBit);
  // No input was a NaN here, so the operation itself was invalid, such as infinity minus infinity.
  if (x86p_f32_is_nan(computed)) return x86p_f32_from_bits(kX86pSseDefaultNan);
  return computed;
}

void x86p_simd_addps(float d[4], const float s[4]) { packed(Arith::kAdd, d, s); }
void x86p_simd_subps(float d[4], const float s[4]) { packed(Arith::kSub, d, s); }
void x86p_simd_mulps(float d[4], const float s[4]) { packed(Arith::kMul, d, s); }
void x86p_simd_divps(float d[4], const float s[4]) { packed(Arith::kDiv, d, s); }

int x86p_simd_float(uint32_t op, const X86pSimdVector* d, const X86pSimdVector* s, uint32_t imm, X86pSimdVector* out,
                    X86pLazyFlags* flags) {
  if (!d || !s || !out || op < 68 || op > 98) return 0;
  // Starting from the destination lets scalar cases set lane 0 alone and keep the others. Working
  // in a local copy also lets out be the same vector as d or s.
  X86pSimdVector r = *d;
  r.length = 16;
  const Arith kArith[4] = {Arith::kAdd, Arith::kSub, Arith::kMul, Arith::kDiv};
  switch (op) {
    case 68: case 69: case 70: case 71:
      for (uint32_t i = 0; i < 4; i++) set_lane(&r, i, arith(kArith[op - 68], lane(d, i), lane(s, i)));
      break;
    case 72: for (uint32_t i = 0; i < 4; i++) set_lane(&r, i, min_lane(lane(d, i), lane(s, i))); break;
    case 73: for (uint32_t i = 0; i < 4; i++) set_lane(&r, i, max_lane(lane(d, i), lane(s, i))); break;
    case 74: for (uint32_t i = 0; i < 4; i++) set_lane(&r, i, sqrt_lane(lane(s, i))); break;
    case 75: case 76: case 77: case 78: set_lane(&r, 0, arith(kArith[op - 75], lane(d, 0), lane(s, 0))); break;
    case 79: set_lane(&r, 0, min_lane(lane(d, 0), lane(s, 0))); break;
    case 80: set_lane(&r, 0, max_lane(lane(d, 0), lane(s, 0))); break;
    case 81: set_lane(&r, 0, sqrt_lane(lane(s, 0))); break;
    case 82: case 83: case 84: case 85: {
      r.length = d->length == 16 ? 16 : 8;
      for (uint32_t i = 0; i < r.length; i++) {
        uint8_t a = d->bytes[i], b = s->bytes[i];
        // Operation 83 inverts the destination, not the source, so operand order matters.
        r.bytes[i] = op == 82 ? a & b : op == 83 ? uint8_t(~a & b) : op == 84 ? a | b : a ^ b;
      }
      break;
    }
    case 86:
      for (uint32_t i = 0; i < 4; i++) set_int_lane(&r, i, predicate(imm, lane(d, i), lane(s, i)) ? ~0u : 0u);
      break;
    case 87: set_int_lane(&r, 0, predicate(imm, lane(d, 0), lane(s, 0)) ? ~0u : 0u); break;
    case 88: case 89: {
      float a = lane(d, 0), b = lane(s, 0);
      // Unordered is tested first because a NaN fails both comparisons and would otherwise count
      // as equal.
      uint32_t image = x86p_f32_is_nan(a) || x86p_f32_is_nan(b) ? kCompareUnordered
                       : a > b                                  ? kCompareGreater
                       : a < b                                  ? kCompareLess
                                                                : kCompareEqual;
      if (flags) x86p_flags_set_explicit(flags, image);
      break;
    }
    case 90:
      // Two bits per lane; the lower two results come from d, the upper two from s. Immediate 0x1B
      // gives d3, d2, s1, s0.
      set_lane(&r, 0, lane(d, imm & 3));
      set_lane(&r, 1, lane(d, (imm >> 2) & 3));
      set_lane(&r, 2, lane(s, (imm >> 4) & 3));
      set_lane(&r, 3, lane(s, (imm >> 6) & 3));
      break;
    case 91: case 92: {
      // Operation 91 interleaves lanes 0 and 1, operation 92 lanes 2 and 3, giving d2, s2, d3, s3.
      uint32_t from = op == 91 ? 0 : 2;
      set_lane(&r, 0, lane(d, from));
      set_lane(&r, 1, lane(s, from));
      set_lane(&r, 2, lane(d, from + 1));
      set_lane(&r, 3, lane(s, from + 1));
      break;
    }
    // Integers beyond 24 significant bits are rounded: 16777217 becomes 16777216.
    case 93: set_lane(&r, 0, float(int_lane(s, 0))); break;
    case 94: case 95:
      memset(r.bytes, 0, sizeof r.bytes);
      set_int_lane(&r, 0, to_int(lane(s, 0), op == 95));
      r.length = 4;
      break;
    case 96:
      // Lanes 2 and 3 keep the destination's values.
      set_lane(&r, 0, float(int_lane(s, 0)));
      set_lane(&r, 1, float(int_lane(s, 1)));
      break;
    case 97: case 98:
      // Clears what was copied from the destination, so the 8 bytes returned hold just the two
      // converted integers.
      memset(r.bytes, 0, sizeof r.bytes);
      set_int_lane(&r, 0, to_int(lane(s, 0), op == 98));
      set_int_lane(&r, 1, to_int(lane(s, 1), op == 98));
      r.length = 8;
      break;
  }
  *out = r;
  return 1;
}
