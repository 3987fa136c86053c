// The x87 model against the real processor: arithmetic (register and binary64 operand
// forms, both operand orders), comparisons, narrowing stores, integer stores, widening
// loads and every function, under each rounding control and the 24-, 53- and 64-bit
// precisions, over edge values and seeded random ones, run natively by the -m32 oracle.
//
// The model is handed half of the control words with every exception unmasked: it must
// still answer exactly what the masked processor answers and never trap. Status bits are
// compared where the model produces them (condition codes; IE of comparisons and integer
// stores; ZE of a finite dividend over zero).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/x87.h"
#include "oracle/oracle_client.h"

namespace {

// Value-initialising v also zeroes any padding behind the ten meaningful bytes, so no stray bytes
// travel with a value built here.
X86pF80 f80(uint64_t significand, uint16_t sign_exponent) {
  X86pF80 v{};
  v.significand = significand;
  v.sign_exponent = sign_exponent;
  return v;
}
// Copies only the ten bytes that carry the x87 extended format; the rest of a long double is
// padding. It relies on the host's long double being that 80-bit type.
X86pF80 ld(long double x) {
  X86pF80 v{};
  std::memcpy(&v, &x, 10);
  return v;
}
X86pF80 from_bytes(const uint8_t* b) {
  X86pF80 v{};
  std::memcpy(&v, b, 10);
  return v;
}
// Compares encodings, not numbers: +0 and -0 differ, and two NaNs match only when sign and payload
// match too, which a floating-point == could not tell.
bool same_bits(const X86pF80& a, const X86pF80& b) {
  return a.significand == b.significand && a.sign_exponent == b.sign_exponent;
}

// Patterns are spelled out raw where the exact encoding matters. For the 24-bit tie
// 0x8000008000000000 the kept part 0x800000 is even, so round-to-nearest goes down to 1.0; in
// 0x8000018000000000 the kept part 0x800001 is odd, so the tie goes away from zero to 0x800002.
// Both tie directions are therefore covered, and the 53-bit pair ending in 400 and C00 does the
// same.
std::vector<X86pF80> edge_values() {
  std::vector<X86pF80> v = {
      f80(0, 0), f80(0, 0x8000),                                      // +-0
      f80(0x8000000000000000ull, 0x3FFF), f80(0x8000000000000000ull, 0xBFFF),  // +-1
      f80(0xFFFFFFFFFFFFFFFFull, 0x7FFE), f80(0xFFFFFFFFFFFFFFFFull, 0xFFFE),  // +-max
      f80(0x8000000000000000ull, 0x0001),                             // smallest normal
      f80(1, 0), f80(0x4000000000000000ull, 0x8000),                  // denormals
      f80(0x8000000000000000ull, 0x7FFF), f80(0x8000000000000000ull, 0xFFFF),  // +-inf
      f80(0xC000000000000000ull, 0x7FFF), f80(0xC000000000000123ull, 0xFFFF),  // quiet NaNs
      f80(0x8000000000000001ull, 0x7FFF),                             // signalling NaN
      f80(0x8000000000000000ull, 0x403E), f80(0x8000000000000000ull, 0xC03E),  // +-2^63
      f80(0x8000000000000001ull, 0xC03E),                             // -(2^63 + 1)
      f80(0xFFFFFFFFFFFFFFFFull, 0x403D),                             // just below 2^63
      f80(0x8000000000000001ull, 0x3FFF),                             // 1 + 2^-63
      f80(0x8000008000000000ull, 0x3FFF),                             // halfway at 24 bits
      f80(0x8000000000000400ull, 0x3FFF),                             // halfway at 53 bits
      f80(0x8000018000000000ull, 0xBFFF), f80(0x8000000000000C00ull, 0x3FFF),
  };
  // The halves sit on integer range limits: 32767.5 rounds to nearest as 32768, too big for 16
  // bits, while -32768.5 ties to the even -32768 and fits. 1e4000 and 1e-4000 lie outside
  // binary64's range, so narrowing them must overflow or underflow.
  const long double values[] = {0.5L,     -0.5L,   1.5L,     2.5L,     -2.5L,       3.5L,        0.25L,
                                -1.75L,   3.0L,    10.0L,    -7.0L,    1.0L / 3.0L, 3.14159265358979323846L,
                                32767.5L, 32768.0L, -32768.0L, -32768.5L, 2147483647.5L, 2147483648.0L,
                                -2147483648.5L, 1e300L,  -1e-300L, 1e4000L, 1e-4000L, 0.7L, -100.25L};
  for (long double x : values) v.push_back(ld(x));
  return v;
}

// One engine with a fixed seed serves all generators, so runs repeat exactly. Adding, removing or
// reordering a draw changes every random case built after it.
std::mt19937_64& rng() {
  static std::mt19937_64 g(0xC0FFEE87u);
  return g;
}
// Normal values near 1 (exponent within +-70), some with a wide exponent.
X86pF80 random_value() {
  // Setting bit 63, the explicit integer bit, keeps the value a proper normal rather than an
  // unnormal.
  const uint64_t sig = rng()() | 0x8000000000000000ull;
  const uint64_t r = rng()();
  // One draw in eight takes an exponent from 1 to 0x7FFE, which leaves out 0 (zeros, denormals)
  // and 0x7FFF (infinities, NaNs). The others fall in 0x3FFF-70 to 0x3FFF+70, so that operands are
  // often close enough to interact.
  uint16_t e = (r & 7) == 0 ? static_cast<uint16_t>(1 + (r >> 8) % 0x7FFE) : static_cast<uint16_t>(0x3FFF - 70 + (r >> 8) % 141);
  if (r & 0x10) e |= 0x8000;
  return f80(sig, e);
}
// Values near integers, for the integer stores.
X86pF80 random_integral() {
  const uint64_t r = rng()();
  // With bits from 1 to 66 the magnitude stays around or below 2^bits, so the draws cover all
  // three store widths and also run past the 64-bit range.
  const int bits = 1 + static_cast<int>(r % 66);
  const long double base = std::ldexp(static_cast<long double>(rng()() >> 1), bits - 63);
  // The fractions hit ties (0.5), both sides of a tie, and 1e-10, which is inexact by so little
  // that only the directed roundings move it off the integer. For large magnitudes the fraction is
  // itself rounded away in the addition.
  const long double frac[] = {0.0L, 0.5L, 0.25L, 0.75L, -0.5L, 1e-10L};
  long double x = std::trunc(base) + frac[(r >> 8) % 6];
  if (r & 0x1000) x = -x;
  return ld(x);
}

// Twelve words: precision control in bits 8-9, rounding control in bits 10-11, all six exception
// masks set. Precision code 1 is a reserved encoding and is left out. For example pc = 3, rc = 0
// gives 0x37F.
std::vector<uint16_t> controls() {
  std::vector<uint16_t> c;
  for (uint16_t pc : {0, 2, 3})
    for (uint16_t rc = 0; rc < 4; ++rc) c.push_back(static_cast<uint16_t>(0x7F | pc << 8 | rc << 10));
  return c;
}
// Half of the model's control words leave every exception unmasked.
uint16_t model_control(uint16_t cw, size_t index) { return index & 1 ? static_cast<uint16_t>(cw & ~0x3F) : cw; }

// The native side gets all six exceptions masked whatever control is passed in, so the processor
// delivers its default result instead of faulting. Fields not set here stay zero until the caller
// fills them.
OracleCase x87_case(uint32_t family, uint32_t op, uint16_t control, const X86pF80& x, const X86pF80& y) {
  OracleCase k{};
  k.family = family;
  k.op = op;
  k.control = static_cast<uint16_t>(control | 0x3F);
  std::memcpy(k.x, &x, 10);
  std::memcpy(k.y, &y, 10);
  return k;
}

// cases[i] and model_cw[i] belong together. The model's control word is kept apart because the one
// inside the case always has its exceptions masked.
struct Family {
  const char* name;
  std::vector<OracleCase> cases;
  std::vector<uint16_t> model_cw;
};

void add(Family& f, OracleCase k, uint16_t cw) {
  // This must run before the case is appended, so that size() is still the index of this case. Odd
  // indexes get the unmasked word: 0x37F becomes 0x340.
  f.model_cw.push_back(model_control(cw, f.cases.size()));
  f.cases.push_back(k);
}

// Pushes st1 first so that st0 ends up on top. A null st1 leaves a one-register stack, which
// matters where depths are compared. The control word is set after the reset so that the case's
// own word is in force.
X86pX87 unit_with(uint16_t cw, const X86pF80* st1, const X86pF80& st0) {
  X86pX87 u;
  x86p_x87_reset(&u);
  u.control = cw;
  if (st1) x86p_x87_push_raw(&u, *st1);
  x86p_x87_push_raw(&u, st0);
  return u;
}

// Looks at the exponent field alone: infinities and NaNs, where it is all ones, give false, and
// every other encoding, zero included, gives true.
bool finite_nonzero(const X86pF80& v) { return (v.sign_exponent & 0x7FFF) != 0x7FFF; }

// One case: true when the model agrees; *why names the first difference.
bool check(const OracleCase& k, uint16_t cw, const OracleResult& n, std::string* why) {
  const X86pF80 x = from_bytes(k.x), y = from_bytes(k.y);
  char buf[200];
  switch (k.family) {
    case kOracleX87Arith: {
      // Odd ops go through the reversed form: ST(0) = y, operand x, reversed -> x op y.
      const bool reversed = (k.reserved & 1) != 0;
      X86pX87 u = reversed ? unit_with(cw, nullptr, y) : unit_with(cw, nullptr, x);
      x86p_x87_arith_raw(&u, k.op, 0, reversed ? x : y, reversed);
      X86pF80 r{};
      x86p_x87_get_raw(&u, 0, &r);
      if (!same_bits(r, from_bytes(n.x))) return *why = "result", false;
      // The XOR leaves a bit set only where the two status words differ, so ZE must match both
      // when raised and when clear. A dividend that is infinite or NaN is exempt.
      if (k.op == 3 && finite_nonzero(x) && ((u.status ^ n.status) & kX87StatusZE)) return *why = "ZE", false;
      return true;
    }
    case kOracleX87ArithM64: {
      // The binary64 operand travels in two halves, low in b and high in c: 1.0 arrives as b = 0,
      // c = 0x3FF00000. For this family width is no size but the operand order, 1 meaning
      // reversed.
      const uint64_t d = static_cast<uint64_t>(k.c) << 32 | k.b;
      X86pX87 u = unit_with(cw, nullptr, x);
      x86p_x87_arith_raw(&u, k.op, 0, x86p_x87_reg_from_f64_bits(d), k.width == 1);
      X86pF80 r{};
      x86p_x87_get_raw(&u, 0, &r);
      if (!same_bits(r, from_bytes(n.x))) return *why = "result", false;
      return true;
    }
    case kOracleX87Compare: {
      X86pX87 u = unit_with(cw, nullptr, x);
      x86p_x87_compare(&u, y);
      const uint16_t mask = kX87StatusConditionMask | kX87StatusIE;
      if ((u.status & mask) != (n.status & mask)) {
        std::snprintf(buf, sizeof buf, "status model %04x native %04x", u.status & mask, n.status & mask);
        return *why = buf, false;
      }
      return true;
    }
    case kOracleX87Fcomi: {
      // Here y has to be in ST(1), since the comparison names a stack register rather than taking
      // a value.
      X86pX87 u = unit_with(cw, &y, x);
      X86pLazyFlags f{};
      x86p_x87_compare_flags(&u, &f, 1);
      const uint32_t mask = kEflagsZF | kEflagsPF | kEflagsCF;
      // The model records its flags lazily, so they are turned into EFLAGS form first. Only the
      // three bits in the mask are compared.
      if ((x86p_eflags(&f) & mask) != (n.eflags & mask)) return *why = "eflags", false;
      return true;
    }
    case kOracleX87Ftst: {
      X86pX87 u = unit_with(cw, nullptr, x);
      x86p_x87_test(&u);
      if ((u.status & kX87StatusConditionMask) != (n.status & kX87StatusConditionMask)) return *why = "status", false;
      return true;
    }
    case kOracleX87ToF32: {
      X86pX87 u = unit_with(cw, nullptr, x);
      if (x86p_x87_reg_to_f32_bits(&u, x) != n.r0) return *why = "bits", false;
      return true;
    }
    case kOracleX87ToF64: {
      X86pX87 u = unit_with(cw, nullptr, x);
      if (x86p_x87_reg_to_f64_bits(&u, x) != n.i64) return *why = "bits", false;
      return true;
    }
    case kOracleX87ToInt: {
      X86pX87 u = unit_with(cw, nullptr, x);
      // Starts from a clear status word so that an IE seen below can only come from this
      // conversion.
      u.status = 0;
      // Only the bits the store would write are compared: for width 2, just the low 16 of the
      // model's 64-bit answer.
      const uint64_t mask = k.width == 2 ? 0xFFFF : k.width == 4 ? 0xFFFFFFFFull : ~0ull;
      const uint64_t got = x86p_x87_reg_to_integer_bits(&u, x, k.width) & mask;
      if (got != (n.i64 & mask)) {
        std::snprintf(buf, sizeof buf, "value model %llx native %llx", static_cast<unsigned long long>(got),
                      static_cast<unsigned long long>(n.i64 & mask));
        return *why = buf, false;
      }
      if ((u.status ^ n.status) & kX87StatusIE) return *why = "IE", false;
      return true;
    }
    case kOracleX87FromF32:
      if (!same_bits(x86p_x87_reg_from_f32_bits(k.a), from_bytes(n.x))) return *why = "bits", false;
      return true;
    case kOracleX87FromF64:
      if (!same_bits(x86p_x87_reg_from_f64_bits(static_cast<uint64_t>(k.c) << 32 | k.b), from_bytes(n.x)))
        return *why = "bits", false;
      return true;
    case kOracleX87FromInt:
      if (!same_bits(x86p_x87_reg_from_integer_bits(static_cast<uint64_t>(k.c) << 32 | k.b, 8), from_bytes(n.x)))
        return *why = "bits", false;
      return true;
    case kOracleX87Fn: {
      X86pX87 u = unit_with(cw, &y, x);
      // These functions take ST(1) as a second operand. For the rest the unit is rebuilt with x
      // alone, so that depth and later pushes match a native stack holding nothing extra.
      const bool binary = k.op == kX87Fpatan || k.op == kX87Fyl2x || k.op == kX87Fyl2xp1 || k.op == kX87Fscale ||
                          k.op == kX87Fprem || k.op == kX87Fprem1;
      if (!binary) {
        u = unit_with(cw, nullptr, x);
      }
      x86p_x87_apply_fn(&u, k.op);
      const int depth = x86p_x87_depth(&u);
      // The oracle's stack held only the instruction's own operands.
      if (depth != n.depth) {
        std::snprintf(buf, sizeof buf, "depth model %d native %u", depth, n.depth);
        return *why = buf, false;
      }
      X86pF80 r0{}, r1{};
      x86p_x87_get_raw(&u, 0, &r0);
      if (!same_bits(r0, from_bytes(n.x))) return *why = "ST(0)", false;
      if (depth == 2) {
        x86p_x87_get_raw(&u, 1, &r1);
        if (!same_bits(r1, from_bytes(n.y))) return *why = "ST(1)", false;
      }
      // For FSQRT only C1 is compared; every other function must match on all the condition codes.
      const uint16_t mask = k.op == kX87Fsqrt ? kX87StatusC1 : kX87StatusConditionMask;
      if ((u.status & mask) != (n.status & mask)) {
        std::snprintf(buf, sizeof buf, "status model %04x native %04x", u.status & mask, n.status & mask);
        return *why = buf, false;
      }
      return true;
    }
  }
  // Reached only for a family without a case above, since every case returns. A new family thus
  // fails visibly until it is handled here.
  return *why = "unknown family", false;
}

std::vector<Family> build_families() {
  const std::vector<X86pF80> edges = edge_values();
  const std::vector<uint16_t> cws = controls();
  std::vector<Family> fams;

  Family arith{"x87 arith", {}, {}};
  for (uint16_t cw : cws)
    for (uint32_t op = 0; op < 4; ++op) {
      for (const X86pF80& a : edges)
        for (const X86pF80& b : edges) {
          OracleCase k = x87_case(kOracleX87Arith, op, cw, a, b);
          // Bit 1 of the index picks the operand order while bit 0 picks masked or unmasked, so
          // four consecutive cases cover all combinations. Using bit 0 for both would tie the
          // reversed form to the unmasked words.
          k.reserved = static_cast<uint32_t>(arith.cases.size() >> 1) & 1;
          add(arith, k, cw);
        }
      for (int i = 0; i < 400; ++i) {
        OracleCase k = x87_case(kOracleX87Arith, op, cw, random_value(), random_value());
        k.reserved = static_cast<uint32_t>(i >> 1) & 1;
        add(arith, k, cw);
      }
    }
  fams.push_back(std::move(arith));

  Family m64{"x87 arith m64", {}, {}};
  const double doubles[] = {0.0, -0.0, 1.0, -1.0, 3.0, 0.1, 1e-310, 1e308, -2.5, 1.0 / 3.0, INFINITY, NAN};
  for (uint16_t cw : cws)
    for (uint32_t op = 0; op < 4; ++op)
      for (uint32_t rev = 0; rev < 2; ++rev) {
        for (const X86pF80& a : edges)
          for (double d : doubles) {
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            OracleCase k = x87_case(kOracleX87ArithM64, op, cw, a, X86pF80{});
            k.b = static_cast<uint32_t>(bits);
            k.c = static_cast<uint32_t>(bits >> 32);
            k.width = rev;
            add(m64, k, cw);
          }
        for (int i = 0; i < 60; ++i) {
          // Raw random bits rather than a random number, so any binary64 encoding can turn up,
          // denormals and NaNs included.
          const uint64_t bits = rng()();
          OracleCase k = x87_case(kOracleX87ArithM64, op, cw, random_value(), X86pF80{});
          k.b = static_cast<uint32_t>(bits);
          k.c = static_cast<uint32_t>(bits >> 32);
          k.width = rev;
          add(m64, k, cw);
        }
      }
  fams.push_back(std::move(m64));

  Family cmp{"x87 compare", {}, {}};
  // The three comparison forms share one Family; check() tells them apart by the family field of
  // each case. Ftst ignores b, so its cases repeat for a given a.
  for (uint32_t family : {kOracleX87Compare, kOracleX87Fcomi, kOracleX87Ftst}) {
    for (const X86pF80& a : edges)
      for (const X86pF80& b : edges) add(cmp, x87_case(family, 0, 0x37F, a, b), 0x37F);
    for (int i = 0; i < 2000; ++i) {
      const X86pF80 a = random_value();
      // Every fourth pair is equal on purpose, because two independent random values would
      // practically never exercise the equal outcome.
      const X86pF80 b = (i & 3) == 0 ? a : random_value();
      add(cmp, x87_case(family, 0, 0x37F, a, b), 0x37F);
    }
  }
  fams.push_back(std::move(cmp));

  Family narrow{"x87 narrowing", {}, {}};
  Family toint{"x87 to integer", {}, {}};
  for (uint16_t cw : cws) {
    for (uint32_t family : {kOracleX87ToF32, kOracleX87ToF64}) {
      for (const X86pF80& a : edges) add(narrow, x87_case(family, 0, cw, a, X86pF80{}), cw);
      for (int i = 0; i < 500; ++i) add(narrow, x87_case(family, 0, cw, random_value(), X86pF80{}), cw);
    }
    // Lets through only the four words with precision code 3, one for each rounding mode. The
    // narrowing cases above have already been added for every word.
    if ((cw >> 8 & 3) != 3) continue;  // precision does not touch integer stores
    for (uint32_t w : {2u, 4u, 8u}) {
      for (const X86pF80& a : edges) {
        OracleCase k = x87_case(kOracleX87ToInt, 0, cw, a, X86pF80{});
        k.width = w;
        add(toint, k, cw);
      }
      for (int i = 0; i < 1500; ++i) {
        OracleCase k = x87_case(kOracleX87ToInt, 0, cw, random_integral(), X86pF80{});
        k.width = w;
        add(toint, k, cw);
      }
      // Unnormals are refused like NaNs.
      OracleCase k = x87_case(kOracleX87ToInt, 0, cw, f80(0x4000000000000000ull, 0x4000), X86pF80{});
      k.width = w;
      add(toint, k, cw);
    }
  }
  fams.push_back(std::move(narrow));
  fams.push_back(std::move(toint));

  Family widen{"x87 widening", {}, {}};
  const uint32_t f32s[] = {0, 0x80000000u, 0x3F800000u, 0x00000001u, 0x807FFFFFu, 0x7F800000u, 0xFF800000u,
                           0x7FC00000u, 0x7F800001u, 0x7F7FFFFFu};
  for (uint32_t b : f32s) {
    OracleCase k = x87_case(kOracleX87FromF32, 0, 0x37F, X86pF80{}, X86pF80{});
    k.a = b;
    add(widen, k, 0x37F);
  }
  for (int i = 0; i < 3000; ++i) {
    const uint64_t bits = rng()();
    const uint32_t fam = i % 3 == 0 ? kOracleX87FromF32 : i % 3 == 1 ? kOracleX87FromF64 : kOracleX87FromInt;
    OracleCase k = x87_case(fam, 0, 0x37F, X86pF80{}, X86pF80{});
    k.a = static_cast<uint32_t>(bits);
    k.b = static_cast<uint32_t>(bits);
    // Blocks of 32 alternate between the full high word and one shifted by 8 more bits. In the
    // second kind, such as i = 32 to 63, c is below 2^24, giving positive integers under 2^56 and
    // binary64 values with a very small or zero exponent field.
    k.c = static_cast<uint32_t>(bits >> (i & 32 ? 40 : 32));
    add(widen, k, 0x37F);
  }
  // Each pattern is read both ways: 0x8000000000000000 is -0.0 as binary64 and -2^63 as an
  // integer.
  for (uint64_t bits : {0ull, 1ull, ~0ull, 0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0x7FF0000000000001ull,
                        0x0000000000000001ull, 0x800FFFFFFFFFFFFFull}) {
    for (uint32_t fam : {kOracleX87FromF64, kOracleX87FromInt}) {
      OracleCase k = x87_case(fam, 0, 0x37F, X86pF80{}, X86pF80{});
      k.b = static_cast<uint32_t>(bits);
      k.c = static_cast<uint32_t>(bits >> 32);
      add(widen, k, 0x37F);
    }
  }
  fams.push_back(std::move(widen));

  Family fn{"x87 functions", {}, {}};
  // A shorter list than edge_values(), because every pair is run for each function under each of
  // the twelve control words.
  const std::vector<X86pF80> small = {ld(0.0L), ld(-0.0L), ld(0.5L), ld(-0.5L), ld(1.0L), ld(2.0L), ld(-3.0L),
                                      ld(10.0L), ld(0.7L), ld(1e-5L), ld(100.0L), ld(1e30L),
                                      f80(0x8000000000000000ull, 0x7FFF), f80(0xC000000000000000ull, 0x7FFF),
                                      f80(0x8000000000000000ull, 0x403F) /* 2^64: out of FSIN's range */};
  for (uint16_t cw : cws)
    for (uint32_t code = 0; code < kX87FnCount; ++code) {
      for (const X86pF80& a : small)
        for (const X86pF80& b : small) add(fn, x87_case(kOracleX87Fn, code, cw, a, b), cw);
      for (int i = 0; i < 60; ++i) {
        X86pF80 a = random_value(), b = random_value();
        // Exponent 0x3FFD puts the magnitude in [0.25, 0.5), inside the -1 to +1 range for which
        // F2XM1 is defined.
        if (code == kX87F2xm1) a.sign_exponent = static_cast<uint16_t>((a.sign_exponent & 0x8000) | 0x3FFD);
        // Exponent 0x4003 makes the scale 16 to just under 32 in magnitude. An unrestricted scale
        // would often truncate to zero or push the result out of range.
        if (code == kX87Fscale) b.sign_exponent = static_cast<uint16_t>((b.sign_exponent & 0x8000) | 0x4003);
        add(fn, x87_case(kOracleX87Fn, code, cw, a, b), cw);
      }
    }
  fams.push_back(std::move(fn));
  return fams;
}

// Prints sign and exponent first, then the significand, so 1.0 reads 3fff:8000000000000000.
std::string hex80(const uint8_t* b) {
  X86pF80 v = from_bytes(b);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04x:%016llx", v.sign_exponent, static_cast<unsigned long long>(v.significand));
  return buf;
}

// What the model answers differently from the processor for case i, empty when they agree.
std::string model_differs(const Family& f, size_t i, const OracleResult& native) {
  std::string why;
  if (check(f.cases[i], f.model_cw[i], native, &why)) return "";
  const OracleCase& k = f.cases[i];
  std::ostringstream out;
  // std::hex stays in effect once set: family, op and width print in decimal, everything from cw
  // on in hexadecimal. The word shown is the model's, which may have its exceptions unmasked.
  out << "family " << k.family << " op " << k.op << " width " << k.width << " cw " << std::hex << f.model_cw[i]
      << " x " << hex80(k.x) << " y " << hex80(k.y) << " b " << k.b << " c " << k.c << ": " << why << " (native x "
      << hex80(native.x) << " status " << native.status << ")";
  return out.str();
}

TEST(X87Oracle, ModelMatchesTheProcessor) {
  // model_differs serves as the judge of each case, with an empty string standing for agreement.
  oracle_check_families(build_families(), "x87", 16, 10, model_differs);
}

}  // namespace
