// SIMD integer back end: the MMX / SSE2 integer operations on 8- or 16-byte vectors, lane
// by lane as the processor defines them. The result has the destination's length.
#include <cstring>
#include <type_traits>

#include "cpu/simd.h"

namespace {

// Lane access on a little-endian byte vector.
template <typename T>
T lane(const X86pSimdVector* v, uint32_t i) {
  // memcpy reads a lane of any type without alignment or aliasing trouble. The index is not
  // checked, so i must stay below 16 / sizeof(T).
  T x;
  memcpy(&x, v->bytes + i * sizeof(T), sizeof(T));
  return x;
}
template <typename T>
void set_lane(X86pSimdVector* v, uint32_t i, T x) {
  memcpy(v->bytes + i * sizeof(T), &x, sizeof(T));
}

// Clamps to T's range, with signedness found from whether all one bits compare above zero. For
// int8_t the limits are -128 and 127, so 200 gives 127; for uint8_t -5 gives 0 and 300 gives 255.
// Lanes of 8 bytes are excluded because their limits do not fit this int64_t arithmetic.
template <typename T>
T saturate(int64_t v) {
  static_assert(sizeof(T) <= 4);
  constexpr int64_t lo = T(~T(0)) > T(0) ? 0 : -(int64_t(1) << (8 * sizeof(T) - 1));
  constexpr int64_t hi = T(~T(0)) > T(0) ? (int64_t(1) << (8 * sizeof(T))) - 1 : (int64_t(1) << (8 * sizeof(T) - 1)) - 1;
  return T(v < lo ? lo : v > hi ? hi : v);
}

enum class Arith { kWrap, kSaturate };

// 8-byte lanes ignore mode and wrap; the constexpr branch also keeps saturate from being
// instantiated for them, which its assertion would reject. For uint8_t, 200 + 100 wraps to 44 or
// saturates to 255.
template <typename T>
T add_lane(T x, T y, Arith mode) {
  if constexpr (sizeof(T) == 8) {
    return T(x + y);
  } else {
    return mode == Arith::kWrap ? T(x + y) : saturate<T>(int64_t(x) + int64_t(y));
  }
}
// Same split as add_lane. For uint8_t, 10 - 20 wraps to 246 or saturates to 0.
template <typename T>
T sub_lane(T x, T y, Arith mode) {
  if constexpr (sizeof(T) == 8) {
    return T(x - y);
  } else {
    return mode == Arith::kWrap ? T(x - y) : saturate<T>(int64_t(x) - int64_t(y));
  }
}

// Lane-wise a OP b on lanes of T (wrapping, or saturating in T's own signedness).
template <typename T, typename F>
void lanes(const X86pSimdVector* a, const X86pSimdVector* b, X86pSimdVector* out, F f) {
  // The first vector alone sets the lane count, so b must hold valid bytes up to a's length. Lanes
  // of out past that are not touched.
  uint32_t n = a->length / sizeof(T);
  for (uint32_t i = 0; i < n; i++) set_lane<T>(out, i, T(f(lane<T>(a, i), lane<T>(b, i))));
}

template <typename T>
void add(const X86pSimdVector* a, const X86pSimdVector* b, X86pSimdVector* out, Arith mode) {
  lanes<T>(a, b, out, [mode](T x, T y) { return add_lane<T>(x, y, mode); });
}
template <typename T>
void sub(const X86pSimdVector* a, const X86pSimdVector* b, X86pSimdVector* out, Arith mode) {
  lanes<T>(a, b, out, [mode](T x, T y) { return sub_lane<T>(x, y, mode); });
}

// Interleave the low (high = false) or high halves of a and b, a's element first.
template <typename T>
void unpack(const X86pSimdVector* a, const X86pSimdVector* b, X86pSimdVector* out, bool high) {
  // out must be a different vector from a and b, because result lane 1 is stored before input lane
  // 1 is read. With 8 byte lanes the low form gives a0 b0 a1 b1 a2 b2 a3 b3 and the high form
  // starts at a4.
  uint32_t n = a->length / sizeof(T);
  uint32_t from = high ? n / 2 : 0;
  for (uint32_t i = 0; i < n / 2; i++) {
    set_lane<T>(out, 2 * i, lane<T>(a, from + i));
    set_lane<T>(out, 2 * i + 1, lane<T>(b, from + i));
  }
}

// Narrow lanes of Wide from a then b into lanes of Narrow with saturation.
template <typename Wide, typename Narrow>
void pack(const X86pSimdVector* a, const X86pSimdVector* b, X86pSimdVector* out) {
  // a fills the lower half of the result and b the upper half, so out must again be separate. A
  // signed word of 300 becomes 255 as uint8_t or 127 as int8_t.
  uint32_t n = a->length / sizeof(Wide);
  for (uint32_t i = 0; i < n; i++) {
    set_lane<Narrow>(out, i, saturate<Narrow>(lane<Wide>(a, i)));
    set_lane<Narrow>(out, n + i, saturate<Narrow>(lane<Wide>(b, i)));
  }
}

// Shifts by the unsigned 64-bit count in the source's low 8 bytes.
template <typename T>
void shift(const X86pSimdVector* a, uint64_t count, X86pSimdVector* out, int kind) {
  // kind 0 shifts left, 1 right with zeros and 2 right with the sign. T must be unsigned for kind
  // 1 to fill with zeros. The full 64-bit count is compared with the lane width first, since C++
  // leaves a shift by the width or more undefined and a huge count must not be cut down to a small
  // one.
  constexpr uint32_t bits = 8 * sizeof(T);
  uint32_t n = a->length / sizeof(T);
  for (uint32_t i = 0; i < n; i++) {
    T x = lane<T>(a, i);
    T r;
    if (kind == 0)
      r = count >= bits ? T(0) : T(x << count);
    else if (kind == 1)
      r = count >= bits ? T(0) : T(x >> count);
    else {  // arithmetic: sign fill once the count reaches the lane width
      using S = std::make_signed_t<T>;
      // The signed copy makes the right shift bring in sign bits: 0x8000 shifted by 4 gives
      // 0xF800, and by 20 gives 0xFFFF.
      S s = S(x);
      r = T(count >= bits ? S(s < 0 ? -1 : 0) : S(s >> count));
    }
    set_lane<T>(out, i, r);
  }
}

// Builds a mask of all ones or zeros per lane. Greater-than compares as signed although the
// callers pass unsigned types: byte 0x80 is -128 and so not greater than 0x01.
template <typename T>
void compare(const X86pSimdVector* a, const X86pSimdVector* b, X86pSimdVector* out, bool greater) {
  using S = std::make_signed_t<T>;
  lanes<T>(a, b, out, [greater](T x, T y) {
    bool t = greater ? S(x) > S(y) : x == y;
    return t ? T(~T(0)) : T(0);
  });
}

}  // namespace

int x86p_simd_int(uint32_t op, const X86pSimdVector* d, const X86pSimdVector* s, uint32_t imm, X86pSimdVector* out) {
  if (!d || !s || !out) return 0;
  // A refusal leaves out untouched, which lets the executor try the float back end. This test and
  // the switch must cover the same operations: one accepted here without a case would return the
  // destination unchanged as a success.
  if (!((op >= 10 && op <= 63) || op == 66 || op == 67)) return 0;
  X86pSimdVector r;
  memcpy(&r, d, sizeof r);
  r.length = d->length == 16 ? 16 : 8;
  // a is a second copy of the destination, so the helpers can read it while they fill r. unpack
  // and pack depend on that separation.
  X86pSimdVector a = *d;
  a.length = r.length;
  const uint32_t len = r.length;
  uint64_t count;
  // Loaded for every operation but used only by the shifts. For an immediate count the executor's
  // read leaves the upper bytes zero, so the 64-bit value equals the immediate.
  memcpy(&count, s->bytes, 8);
  switch (op) {
    case 10: for (uint32_t i = 0; i < len; i++) r.bytes[i] = a.bytes[i] & s->bytes[i]; break;
    // The destination is the inverted side, as in the float back end's operation 83.
    case 11: for (uint32_t i = 0; i < len; i++) r.bytes[i] = uint8_t(~a.bytes[i] & s->bytes[i]); break;
    case 12: for (uint32_t i = 0; i < len; i++) r.bytes[i] = a.bytes[i] | s->bytes[i]; break;
    case 13: for (uint32_t i = 0; i < len; i++) r.bytes[i] = a.bytes[i] ^ s->bytes[i]; break;
    case 14: add<uint8_t>(&a, s, &r, Arith::kWrap); break;
    case 15: add<uint16_t>(&a, s, &r, Arith::kWrap); break;
    case 16: add<uint32_t>(&a, s, &r, Arith::kWrap); break;
    case 17: add<uint64_t>(&a, s, &r, Arith::kWrap); break;
    case 18: add<int8_t>(&a, s, &r, Arith::kSaturate); break;
    case 19: add<int16_t>(&a, s, &r, Arith::kSaturate); break;
    case 20: add<uint8_t>(&a, s, &r, Arith::kSaturate); break;
    case 21: add<uint16_t>(&a, s, &r, Arith::kSaturate); break;
    case 22: sub<uint8_t>(&a, s, &r, Arith::kWrap); break;
    case 23: sub<uint16_t>(&a, s, &r, Arith::kWrap); break;
    case 24: sub<uint32_t>(&a, s, &r, Arith::kWrap); break;
    case 25: sub<uint64_t>(&a, s, &r, Arith::kWrap); break;
    case 26: sub<int8_t>(&a, s, &r, Arith::kSaturate); break;
    case 27: sub<int16_t>(&a, s, &r, Arith::kSaturate); break;
    case 28: sub<uint8_t>(&a, s, &r, Arith::kSaturate); break;
    case 29: sub<uint16_t>(&a, s, &r, Arith::kSaturate); break;
    case 30: compare<uint8_t>(&a, s, &r, false); break;
    case 31: compare<uint16_t>(&a, s, &r, false); break;
    case 32: compare<uint32_t>(&a, s, &r, false); break;
    case 33: compare<uint8_t>(&a, s, &r, true); break;
    case 34: compare<uint16_t>(&a, s, &r, true); break;
    case 35: compare<uint32_t>(&a, s, &r, true); break;
    case 36: unpack<uint8_t>(&a, s, &r, false); break;
    case 37: unpack<uint16_t>(&a, s, &r, false); break;
    case 38: unpack<uint32_t>(&a, s, &r, false); break;
    case 39: unpack<uint8_t>(&a, s, &r, true); break;
    case 40: unpack<uint16_t>(&a, s, &r, true); break;
    case 41: unpack<uint32_t>(&a, s, &r, true); break;
    case 42: pack<int16_t, uint8_t>(&a, s, &r); break;
    case 43: pack<int16_t, int8_t>(&a, s, &r); break;
    case 44: pack<int32_t, int16_t>(&a, s, &r); break;
    case 45: shift<uint16_t>(&a, count, &r, 0); break;
    case 46: shift<uint32_t>(&a, count, &r, 0); break;
    case 47: shift<uint64_t>(&a, count, &r, 0); break;
    case 48: shift<uint16_t>(&a, count, &r, 1); break;
    case 49: shift<uint32_t>(&a, count, &r, 1); break;
    case 50: shift<uint64_t>(&a, count, &r, 1); break;
    case 51: shift<uint16_t>(&a, count, &r, 2); break;
    case 52: shift<uint32_t>(&a, count, &r, 2); break;
    // Keeps the low 16 bits of the product and the next case the high 16: 0x4000 * 4 is 0x10000,
    // giving 0 here and 1 there.
    case 53: lanes<int16_t>(&a, s, &r, [](int16_t x, int16_t y) { return int16_t(int32_t(x) * y); }); break;
    case 54: lanes<int16_t>(&a, s, &r, [](int16_t x, int16_t y) { return int16_t((int32_t(x) * y) >> 16); }); break;
    case 55:
      // The cast to uint32_t matters: 0xFFFF * 0xFFFF would overflow int after promotion. The
      // result is 0xFFFE, where the signed form sees -1 * -1 and gives 0.
      lanes<uint16_t>(&a, s, &r, [](uint16_t x, uint16_t y) { return uint16_t((uint32_t(x) * y) >> 16); });
      break;
    case 56:
      for (uint32_t i = 0; i < len / 4; i++) {
        // Adds the products of neighbouring signed words. With all four words at -32768 the sum is
        // 2^31, too large for int32_t, so it is formed in 64 bits and stored as 0x80000000.
        int64_t sum = int64_t(lane<int16_t>(&a, 2 * i)) * lane<int16_t>(s, 2 * i) +
                      int64_t(lane<int16_t>(&a, 2 * i + 1)) * lane<int16_t>(s, 2 * i + 1);
        set_lane<uint32_t>(&r, i, uint32_t(sum));
      }
      break;
    // Averages round halves up: 1 and 2 give 2. Promotion to int keeps the carry, so 255 and 255
    // give 255.
    case 57: lanes<uint8_t>(&a, s, &r, [](uint8_t x, uint8_t y) { return uint8_t((x + y + 1) >> 1); }); break;
    case 58:
      lanes<uint16_t>(&a, s, &r, [](uint16_t x, uint16_t y) { return uint16_t((uint32_t(x) + y + 1) >> 1); });
      break;
    case 59: lanes<uint8_t>(&a, s, &r, [](uint8_t x, uint8_t y) { return x < y ? x : y; }); break;
    case 60: lanes<uint8_t>(&a, s, &r, [](uint8_t x, uint8_t y) { return x > y ? x : y; }); break;
    case 61: lanes<int16_t>(&a, s, &r, [](int16_t x, int16_t y) { return x < y ? x : y; }); break;
    case 62: lanes<int16_t>(&a, s, &r, [](int16_t x, int16_t y) { return x > y ? x : y; }); break;
    case 63:
      // One sum of absolute byte differences per 8-byte group, at most 8 * 255 = 2040. Storing it
      // as a 64-bit lane clears the rest of the group.
      for (uint32_t g = 0; g < len / 8; g++) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < 8; i++) {
          int diff = int(a.bytes[8 * g + i]) - int(s->bytes[8 * g + i]);
          sum += uint32_t(diff < 0 ? -diff : diff);
        }
        set_lane<uint64_t>(&r, g, sum);
      }
      break;
    case 66:  // PSHUFW: 8-byte result from the source's words
      r.length = 8;
      // Two immediate bits choose each word, so 0x1B reverses the four. Reading from s rather than
      // r keeps words already written from feeding later ones.
      for (uint32_t i = 0; i < 4; i++) set_lane<uint16_t>(&r, i, lane<uint16_t>(s, (imm >> (2 * i)) & 3));
      break;
    case 67:  // PSHUFD: 16-byte result from the source's dwords
      r.length = 16;
      // The same selection on dwords; immediate 0 copies dword 0 into all four lanes.
      for (uint32_t i = 0; i < 4; i++) set_lane<uint32_t>(&r, i, lane<uint32_t>(s, (imm >> (2 * i)) & 3));
      break;
  }
  *out = r;
  return 1;
}
