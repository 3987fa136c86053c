// x87 unit model: stack discipline and its status bits, constants, functions on the
// stack, conversions with each rounding control, comparisons, MMX aliasing, the census,
// and a guest control word with every exception unmasked.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/x87.h"

namespace {

// Zeroes the whole struct before the reset because x86p_x87_reset keeps double_arith as it finds
// it; without the memset that flag would come from uninitialised stack memory. The result has an
// empty stack, TOP 0, status 0 and control 0x37F.
X86pX87 unit() {
  X86pX87 u;
  std::memset(static_cast<void*>(&u), 0, sizeof u);
  x86p_x87_reset(&u);
  return u;
}
// Copies only the ten bytes that hold the x87 value, so the padding of the host's long double
// never reaches the register image.
X86pF80 ld(long double x) {
  X86pF80 v{};
  std::memcpy(&v, &x, 10);
  return v;
}
// A failed read is reported without stopping the test, and the caller then gets -12345, a value no
// test expects, so its own comparison fails too.
long double st(const X86pX87& u, uint32_t i) {
  long double v = -12345;
  EXPECT_EQ(x86p_x87_get(&u, i, &v), 1) << "ST(" << i << ") empty";
  return v;
}
// Puts rc (0 nearest, 1 down, 2 up, 3 toward zero) into bits 10 and 11 of the default control
// word: rc 2 gives 0x37F | 0x800 = 0xB7F. Values above 3 would spill into the bits above.
uint16_t cw_rc(uint16_t rc) { return static_cast<uint16_t>(0x37F | rc << 10); }

TEST(X87Unit, ResetKeepsOnlyTheDoubleArithFlag) {
  X86pX87 u;
  // A nonzero pattern in every byte means each field checked below is right only if the reset
  // wrote it. double_arith is then set by hand, since the reset would keep 0x5A there.
  std::memset(static_cast<void*>(&u), 0x5A, sizeof u);
  u.double_arith = 0;
  x86p_x87_reset(&u);
  EXPECT_EQ(u.control, 0x37F);
  EXPECT_EQ(u.top, 0);
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(u.census, nullptr);
  EXPECT_EQ(x86p_x87_depth(&u), 0);
  for (uint8_t t : u.tags) EXPECT_EQ(t, kX87TagEmpty);
  u.double_arith = 1;
  x86p_x87_reset(&u);
  EXPECT_EQ(u.double_arith, 1);
  // The setter returns the previous flag: it is 1 here, still 1 at the next call, and only then 0.
  EXPECT_EQ(x86p_x87_set_double_arith(&u, 1), 0);
  EXPECT_EQ(x86p_x87_set_double_arith(&u, 0), 1);
  EXPECT_EQ(u.double_arith, 0);
}

TEST(X87Unit, OverflowAndUnderflow) {
  X86pX87 u = unit();
  // Each push lowers TOP modulo 8, so eight of them take it from 0 through 7 and back to 0. A full
  // stack and an empty one share that TOP; only the tags tell them apart.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(x86p_x87_push(&u, i + 1.0L), 1);
  EXPECT_EQ(u.top, 0);
  const X86pX87 before = u;
  EXPECT_EQ(x86p_x87_push(&u, 99.0L), 0);
  // 0x241 is IE (0x001), SF (0x040) and C1 (0x200), where C1 marks the stack fault as an overflow.
  // This push refuses the ninth value even though IE is masked, and the old registers must
  // survive.
  EXPECT_EQ(u.status & 0x241, 0x241);
  EXPECT_EQ(u.top, before.top);
  EXPECT_EQ(std::memcmp(u.regs, before.regs, sizeof u.regs), 0);
  EXPECT_EQ(st(u, 0), 8.0L);
  EXPECT_EQ(st(u, 7), 1.0L);
  // TOP is kept in its own field and x86p_x87_status merges it into bits 11 to 13, which are 0
  // here because TOP has wrapped.
  EXPECT_EQ(x86p_x87_status(&u) & 0x3800, 0);

  X86pX87 e = unit();
  // C1 is set beforehand so that the underflow has to clear it; the same mask 0x241 must then read
  // 0x41. The 7 in out likewise shows that a failed pop writes nothing.
  e.status = kX87StatusC1;
  long double out = 7;
  EXPECT_EQ(x86p_x87_pop(&e, &out), 0);
  EXPECT_EQ(out, 7.0L);
  EXPECT_EQ(e.status & 0x241, 0x41);
  EXPECT_EQ(x86p_x87_pop(nullptr, nullptr), 0);
}

TEST(X87Unit, StackOperations) {
  X86pX87 u = unit();
  x86p_x87_push(&u, 1.0L);
  x86p_x87_push(&u, 2.0L);
  EXPECT_EQ(u.top, 6);
  EXPECT_EQ(x86p_x87_status(&u) >> 11 & 7, 6);
  EXPECT_EQ(x86p_x87_exchange(&u, 1), 1);
  EXPECT_EQ(st(u, 0), 1.0L);
  EXPECT_EQ(st(u, 1), 2.0L);
  u.control = 0x37E;  // IE unmasked: the exchange with an empty ST(2) is refused
  EXPECT_EQ(x86p_x87_exchange(&u, 2), 0);
  EXPECT_EQ(u.status, kX87StatusIE | kX87StatusSF);
  u.control = kX87ControlDefault;
  u.status = 0;
  long double v;
  EXPECT_EQ(x86p_x87_get(&u, 8, &v), 0);
  EXPECT_EQ(x86p_x87_get(&u, 2, &v), 0);
  EXPECT_EQ(u.status, 0);  // a failed get touches no status
  // Depth counts the registers not tagged empty rather than the distance from TOP: with ST(0),
  // ST(1) and ST(3) filled it is 3, although ST(2) is a hole.
  EXPECT_EQ(x86p_x87_set(&u, 3, 5.0L), 1);  // marks the register valid
  EXPECT_EQ(x86p_x87_depth(&u), 3);
  EXPECT_EQ(x86p_x87_free(&u, 3), 1);
  EXPECT_EQ(x86p_x87_depth(&u), 2);
  // Starts from 0xC7FF, every bit but the TOP field. Clearing drops bits 0 to 7 and bit 15, which
  // leaves the four condition codes: 0x4700.
  u.status = 0xFFFF & ~0x3800;
  x86p_x87_clear_exceptions(&u);
  EXPECT_EQ(u.status, 0x4700);
  // Operation 0 negates ST(0) and operation 1 takes its absolute value, so 1.0 becomes -1.0 and
  // then 1.0 again.
  EXPECT_EQ(x86p_x87_sign(&u, 0), 1);
  EXPECT_EQ(st(u, 0), -1.0L);
  EXPECT_EQ(x86p_x87_sign(&u, 1), 1);
  EXPECT_EQ(st(u, 0), 1.0L);
}

// The constants are the processor's own under round-to-nearest, whatever the guest's
// rounding control.
TEST(X87Unit, ConstantsAreTheProcessorsRoundToNearestValues) {
  X86pF80 host[7] = {};
  const uint16_t cw = 0x37F;
  uint16_t saved = 0;
  // Loads each constant under 0x37F and stores it at once, so a single host register is in use at
  // a time, then restores the caller's control word. Leaving out the last fldcw would change the
  // rounding of later host x87 code.
  asm volatile(
      "fnstcw %[s]\n\tfldcw %[cw]\n\t"
      "fldz\n\tfstpt %[h0]\n\tfld1\n\tfstpt %[h1]\n\tfldpi\n\tfstpt %[h2]\n\tfldl2e\n\tfstpt %[h3]\n\t"
      "fldl2t\n\tfstpt %[h4]\n\tfldln2\n\tfstpt %[h5]\n\tfldlg2\n\tfstpt %[h6]\n\tfldcw %[s]"
      : [h0] "=m"(host[0]), [h1] "=m"(host[1]), [h2] "=m"(host[2]), [h3] "=m"(host[3]), [h4] "=m"(host[4]),
        [h5] "=m"(host[5]), [h6] "=m"(host[6]), [s] "=m"(saved)
      : [cw] "m"(cw)
      : "st");
  // The order must match h0 to h6 in the assembly above, because host[i] is compared with ops[i].
  const uint32_t ops[] = {kX87Fldz, kX87Fld1, kX87Fldpi, kX87Fldl2e, kX87Fldl2t, kX87Fldln2, kX87Fldlg2};
  for (uint16_t rc = 0; rc < 4; ++rc) {
    X86pX87 u = unit();
    u.control = cw_rc(rc);
    for (size_t i = 0; i < 7; ++i) {
      ASSERT_EQ(x86p_x87_push_constant(&u, ops[i]), 1);
      X86pF80 v{};
      // Popping after each push keeps the stack from filling, and the raw form lets both fields be
      // compared bit for bit.
      x86p_x87_pop_raw(&u, &v);
      EXPECT_EQ(v.significand, host[i].significand) << i;
      EXPECT_EQ(v.sign_exponent, host[i].sign_exponent) << i;
    }
  }
  X86pX87 u = unit();
  x86p_x87_push_constant(&u, kX87Fldpi);
  X86pF80 pi{};
  x86p_x87_get_raw(&u, 0, &pi);
  // The exponent 0x4000 less the bias 0x3FFF is 1, and the significand over 2^63 is about 1.5708,
  // so the value is 1.5708 * 2 = 3.14159.
  EXPECT_EQ(pi.significand, 0xC90FDAA22168C235ull);
  EXPECT_EQ(pi.sign_exponent, 0x4000);
  // kX87Fld names an instruction that loads no constant, so the push is refused.
  EXPECT_EQ(x86p_x87_push_constant(&u, kX87Fld), 0);
}

TEST(X87Unit, FunctionsOnTheStack) {
  X86pX87 u = unit();
  x86p_x87_push(&u, 0.0L);
  // The sine replaces the operand and the cosine is pushed above it, hence cos 0 = 1 in ST(0) and
  // sin 0 = 0 in ST(1).
  EXPECT_EQ(x86p_x87_apply_fn(&u, kX87Fsincos), 1);
  EXPECT_EQ(x86p_x87_depth(&u), 2);
  EXPECT_EQ(st(u, 0), 1.0L);
  EXPECT_EQ(st(u, 1), 0.0L);

  u = unit();
  x86p_x87_push(&u, 1.0L);  // ST(1)
  x86p_x87_push(&u, 1.0L);  // ST(0)
  // Takes the arctangent of ST(1) / ST(0) and pops once, so one register remains, holding pi / 4.
  EXPECT_EQ(x86p_x87_apply_fn(&u, kX87Fpatan), 1);
  EXPECT_EQ(x86p_x87_depth(&u), 1);
  EXPECT_EQ(st(u, 0), 0.785398163397448309628L);

  u = unit();
  x86p_x87_push(&u, 3.0L);
  x86p_x87_push(&u, 10.0L);
  // ST(0) is reduced by ST(1): 10 = 3 * 3 + 1 leaves 1 and keeps the divisor. C2 clear means the
  // reduction finished in one step.
  EXPECT_EQ(x86p_x87_apply_fn(&u, kX87Fprem), 1);
  EXPECT_EQ(st(u, 0), 1.0L);
  EXPECT_EQ(st(u, 1), 3.0L);
  EXPECT_EQ(u.status & kX87StatusC2, 0);
  // Quotient 3 (binary 011): Q0 in C1, Q1 in C3, Q2 in C0.
  EXPECT_EQ(u.status & (kX87StatusC0 | kX87StatusC1 | kX87StatusC3), kX87StatusC1 | kX87StatusC3);

  u = unit();
  x86p_x87_push(&u, 20.0L);
  // 20 = 1.25 * 2^4: the exponent replaces the operand and the significand is pushed above it.
  EXPECT_EQ(x86p_x87_apply_fn(&u, kX87Fxtract), 1);
  EXPECT_EQ(st(u, 0), 1.25L);
  EXPECT_EQ(st(u, 1), 4.0L);

  u = unit();
  x86p_x87_push(&u, 16.0L);
  EXPECT_EQ(x86p_x87_apply_fn(&u, kX87Fsqrt), 1);
  EXPECT_EQ(st(u, 0), 4.0L);

  // FSIN out of range: the operand stays and C2 reports it.
  u = unit();
  x86p_x87_push(&u, 0x1p70L);
  // A successful FPTAN would push 1.0 above its result, so a depth of 1 also shows that nothing
  // was pushed.
  EXPECT_EQ(x86p_x87_apply_fn(&u, kX87Fptan), 1);
  EXPECT_EQ(x86p_x87_depth(&u), 1);
  EXPECT_EQ(st(u, 0), 0x1p70L);
  EXPECT_NE(u.status & kX87StatusC2, 0);

  // Empty operands with IE unmasked: nothing changes but IE and SF, success.
  u = unit();
  u.control = 0x37E;
  EXPECT_EQ(x86p_x87_apply_fn(&u, kX87Fsin), 1);
  x86p_x87_push(&u, 2.0L);
  // FSCALE needs ST(1), which is empty, so the 2.0 in ST(0) must stay unscaled. The status is not
  // cleared between the two calls, so the check below covers both faults.
  EXPECT_EQ(x86p_x87_apply_fn(&u, kX87Fscale), 1);
  EXPECT_EQ(st(u, 0), 2.0L);
  EXPECT_EQ(x86p_x87_depth(&u), 1);
  EXPECT_EQ(u.status, kX87StatusIE | kX87StatusSF);
  EXPECT_EQ(x86p_x87_apply_fn(&u, 16), 0);

  X86pF80 first{};
  int push = 0;
  // The direct entry returns 0 for an unknown function number or a null first result. The second
  // result and the last pointer may be null, as the successful sign change below shows: 0x3FFF
  // with the sign bit set is 0xBFFF.
  EXPECT_EQ(x86p_x87_fn(16, 0x37F, ld(1), ld(1), &first, nullptr, &push, nullptr), 0);
  EXPECT_EQ(x86p_x87_fn(kX87Fsin, 0x37F, ld(1), ld(1), nullptr, nullptr, &push, nullptr), 0);
  EXPECT_EQ(x86p_x87_fn(kX87FnChs, 0x37F, ld(1), ld(0), &first, nullptr, &push, nullptr), 1);
  EXPECT_EQ(first.sign_exponent, 0xBFFF);
}

struct IntCase {
  uint16_t rc;
  long double value;
  int64_t want;
};

TEST(X87Unit, IntegerConversionByRoundingControl) {
  // Nearest sends ties to the even integer: 2.5 gives 2, 3.5 gives 4 and 0.5 gives 0. The 2^-16400
  // rows are denormal in the 80-bit format, yet directed rounding must still see them as nonzero:
  // up gives 1, and down gives -1 for the negative one.
  const IntCase cases[] = {
      {0, 2.5L, 2},  {0, 3.5L, 4},   {0, -2.5L, -2}, {0, 0.5L, 0},    {0, 0.75L, 1}, {1, -0.5L, -1},
      {1, 1.9L, 1},  {2, 0.25L, 1},  {2, -1.5L, -1}, {3, -1.75L, -1}, {3, 7.99L, 7}, {0, 0x1p-16400L, 0},
      {1, -0x1p-16400L, -1}, {2, 0x1p-16400L, 1}, {2, -0x1p-16400L, 0},
  };
  for (const IntCase& c : cases) {
    // 99 is no expected result, so a conversion that reports success without writing is caught.
    int64_t got = 99;
    ASSERT_EQ(x86p_ext80_to_int(cw_rc(c.rc), ld(c.value), 4, &got), 1) << (double)c.value;
    EXPECT_EQ(got, c.want) << "rc " << c.rc << " value " << (double)c.value;
  }
  int64_t got = 0;
  // The signed range is lopsided: -2^63 fits in eight bytes but 2^63 does not. The calls after it
  // must fail too: too large for four bytes, infinite, or an unsupported width of three.
  EXPECT_EQ(x86p_ext80_to_int(0x37F, ld(-0x1p63L), 8, &got), 1);
  EXPECT_EQ(got, INT64_MIN);
  EXPECT_EQ(x86p_ext80_to_int(0x37F, ld(0x1p63L), 8, &got), 0);
  EXPECT_EQ(x86p_ext80_to_int(0x37F, ld(-0x1p63L), 4, &got), 0);
  EXPECT_EQ(x86p_ext80_to_int(0x37F, ld(INFINITY), 8, &got), 0);
  EXPECT_EQ(x86p_ext80_to_int(0x37F, ld(1.0L), 3, &got), 0);

  X86pX87 u = unit();
  // 32768 is one above the largest 16-bit value, so the answer is the integer indefinite 0x8000
  // with IE set. -32768 has the same bits legitimately, so only the status tells the two apart.
  EXPECT_EQ(x86p_x87_to_i16(&u, ld(32768.0L)), 0x8000);
  EXPECT_EQ(u.status & kX87StatusIE, kX87StatusIE);
  u.status = 0;
  EXPECT_EQ(x86p_x87_to_i16(&u, ld(-32768.0L)), 0x8000);
  EXPECT_EQ(u.status, 0);
  // An exact conversion raises nothing, so the IE checked at the end comes from the NaN alone.
  EXPECT_EQ(x86p_x87_to_i32(&u, ld(-1.0L)), 0xFFFFFFFFu);
  EXPECT_EQ(x86p_x87_to_i64(&u, ld(NAN)), 0x8000000000000000ull);
  EXPECT_EQ(u.status, kX87StatusIE);
}

TEST(X87Unit, ExactWidening) {
  // The magnitude 2^63 does not fit in int64_t, so negating the input as signed would overflow.
  // 0xC03E is the sign bit plus 0x403E, and 0x403E - 0x3FFF = 63.
  const X86pF80 min = x86p_ext80_from_int(INT64_MIN);
  EXPECT_EQ(min.significand, 0x8000000000000000ull);
  EXPECT_EQ(min.sign_exponent, 0xC03E);
  // Zero has no leading one bit to normalise, so it needs its own encoding, with exponent and
  // significand both 0.
  const X86pF80 zero = x86p_ext80_from_int(0);
  EXPECT_EQ(zero.significand | zero.sign_exponent, 0u);
  const X86pF80 three = x86p_ext80_from_int(3);
  EXPECT_EQ(three.significand, 0xC000000000000000ull);
  EXPECT_EQ(three.sign_exponent, 0x4000);
  // The second argument is the width in bytes from which the sign is extended: 0xFFFF at width 2
  // is -1, not 65535.
  EXPECT_EQ(x86p_x87_integer_value(0xFFFF, 2), -1.0L);
  EXPECT_EQ(x86p_x87_integer_value(0x80000000u, 4), -2147483648.0L);
  // The expected value is cast from the float, not written as 0.1L: widening must keep the float's
  // own rounding error.
  EXPECT_EQ(x86p_x87_from_f32(0.1f), static_cast<long double>(0.1f));
  EXPECT_EQ(x86p_x87_from_f64(0.1), static_cast<long double>(0.1));
  long double back = 0;
  const X86pF80 r = x86p_x87_reg_from_f64_bits(0x3FF8000000000000ull);  // 1.5
  x86p_x87_reg_to_long_double(&back, &r);
  EXPECT_EQ(back, 1.5L);
}

TEST(X87Unit, NarrowingFollowsRoundingControl) {
  X86pX87 u = unit();
  const long double third = 1.0L / 3.0L;
  u.control = cw_rc(2);
  const float up = x86p_x87_to_f32(&u, third);
  u.control = cw_rc(1);
  const float down = x86p_x87_to_f32(&u, third);
  // 1/3 has no exact float, so rounding up and rounding down must land on neighbouring floats.
  EXPECT_EQ(std::nextafter(down, 1.0f), up);
  EXPECT_EQ(x86p_x87_to_f64(nullptr, 0.1L), 0.1);
  EXPECT_EQ(x86p_x87_reg_to_f32_bits(nullptr, ld(1.0L)), 0x3F800000u);
}

TEST(X87Unit, ArithmeticWithPrecisionAndDivideByZero) {
  X86pX87 u = unit();
  u.control = 0x27F;  // 53-bit precision
  x86p_x87_push(&u, 1.0L);
  x86p_x87_arith(&u, kX87Div, 0, 3.0L, 0);
  // With 53-bit precision the quotient must equal the double quotient exactly; a full 64-bit
  // significand would carry eleven more bits and differ.
  EXPECT_EQ(st(u, 0), static_cast<long double>(1.0 / 3.0));

  struct ZeCase {
    long double left, right;
    bool ze;
  } zcases[] = {{1.0L, 0.0L, true}, {-1.0L, -0.0L, true}, {INFINITY, 0.0L, true},
                {0.0L, 0.0L, false}, {NAN, 0.0L, false}, {1.0L, 2.0L, false}};
  for (const ZeCase& z : zcases) {
    // A fresh unit for each case keeps a ZE left by one division from showing up in the next.
    X86pX87 v = unit();
    x86p_x87_push(&v, z.left);
    x86p_x87_arith(&v, kX87Div, 0, z.right, 0);
    EXPECT_EQ((v.status & kX87StatusZE) != 0, z.ze) << (double)z.left << " / " << (double)z.right;
  }
  // Reversed: operand op ST(i).
  X86pX87 r = unit();
  x86p_x87_push(&r, 8.0L);
  x86p_x87_push(&r, 2.0L);
  // The last argument reverses the operands: 1.0 - 8.0 = -7.0 goes into ST(1), and the 2.0 in
  // ST(0) plays no part.
  EXPECT_EQ(x86p_x87_arith(&r, kX87Sub, 1, 1.0L, 1), 1);
  EXPECT_EQ(st(r, 1), -7.0L);
  // Empty destination: IE and SF; with IE masked it takes the indefinite, unmasked it
  // stays empty.
  X86pX87 e = unit();
  EXPECT_EQ(x86p_x87_arith(&e, kX87Add, 0, 1.0L, 0), 1);
  EXPECT_EQ(e.status, kX87StatusIE | kX87StatusSF);
  X86pF80 indefinite{};
  // Read as raw fields because the indefinite is a NaN, which compares unequal even to itself.
  ASSERT_EQ(x86p_x87_get_raw(&e, 0, &indefinite), 1);
  EXPECT_EQ(indefinite.significand, 0xC000000000000000ull);
  EXPECT_EQ(indefinite.sign_exponent, 0xFFFF);
  X86pX87 f = unit();
  f.control = 0x37E;
  EXPECT_EQ(x86p_x87_arith(&f, kX87Add, 0, 1.0L, 0), 0);
  EXPECT_EQ(f.status, kX87StatusIE | kX87StatusSF);
  EXPECT_EQ(x86p_x87_depth(&f), 0);
  // Operation number 4 is refused; ST(0) of this unit is filled, so an empty register cannot be
  // the cause.
  EXPECT_EQ(x86p_x87_arith(&r, 4, 0, 1.0L, 0), 0);
}

TEST(X87Unit, UnmaskedGuestExceptionsNeverTrapTheHost) {
  // Every exception unmasked in the guest's word: operations that raise them must answer
  // the masked results and leave the host's floating-point state as it was.
  uint16_t host_before = 0, host_after = 0;
  asm volatile("fnstcw %0" : "=m"(host_before));
  X86pX87 u = unit();
  // Bits 0 to 5 are clear, which unmasks all six exceptions; precision stays at 64 bits and
  // rounding at nearest.
  u.control = 0x0340;
  x86p_x87_push(&u, 1.0L);
  x86p_x87_arith(&u, kX87Div, 0, 0.0L, 0);
  EXPECT_TRUE(std::isinf(st(u, 0)));
  // 2^-16440 is still a representable denormal, but times 2^-100 it falls far below the smallest
  // one, 2^-16445, and rounds to zero.
  x86p_x87_push(&u, 0x1p-16440L);
  x86p_x87_arith(&u, kX87Mul, 0, 0x1p-100L, 0);
  EXPECT_EQ(st(u, 0), 0.0L);
  x86p_x87_push(&u, -1.0L);
  x86p_x87_apply_fn(&u, kX87Fsqrt);
  EXPECT_TRUE(std::isnan(st(u, 0)));
  EXPECT_EQ(x86p_x87_to_f32(&u, 1e4000L), INFINITY);
  asm volatile("fnstcw %0" : "=m"(host_after));
  EXPECT_EQ(host_after, host_before);
}

// A stack fault with IE unmasked is the guest's fault: every instruction refuses it and
// changes nothing but IE and SF (C1 set for an overflow, clear for an underflow). With
// IE masked the same calls complete (the differential x87 tests hold them to the
// processor).
TEST(X87Unit, UnmaskedStackFaultsChangeNothingButTheStatus) {
  struct Fault {
    const char* name;
    int values;  // pushed first (1.0 each)
    bool overflow;
    // Returns 0 when the instruction is refused. As a plain function pointer it accepts only
    // lambdas without captures, which is why out and flags below are static.
    int (*insn)(X86pX87*);
  };
  static uint64_t out;
  static X86pLazyFlags flags;
  // x86p_x87_apply_fn returns 1 even when a stack fault stops it, so those rows return 1 minus its
  // answer to fit the common expectation of 0.
  const Fault faults[] = {
      {"fadd st0, st1", 1, false, [](X86pX87* u) { return x86p_x87_arith_register(u, kX87Add, 0, 1, 0, 0); }},
      {"faddp st1", 1, false, [](X86pX87* u) { return x86p_x87_arith_register(u, kX87Add, 1, 0, 0, 1); }},
      {"fadd m32", 0, false, [](X86pX87* u) { return x86p_x87_arith_raw(u, kX87Add, 0, ld(1), 0); }},
      {"fcomp m32", 0, false, [](X86pX87* u) { return x86p_x87_compare_operand(u, ld(1), 1); }},
      {"fcompp", 1, false, [](X86pX87* u) { return x86p_x87_compare_register(u, 1, 2); }},
      {"fcomi st1", 1, false, [](X86pX87* u) { return x86p_x87_compare_flags(u, &flags, 1); }},
      {"ftst", 0, false, [](X86pX87* u) { return x86p_x87_test(u); }},
      {"fchs", 0, false, [](X86pX87* u) { return x86p_x87_sign(u, 0); }},
      {"fxch st1", 1, false, [](X86pX87* u) { return x86p_x87_exchange(u, 1); }},
      {"fld st1", 1, false, [](X86pX87* u) { return x86p_x87_load_register(u, 1); }},
      {"fstp st1", 0, false, [](X86pX87* u) { return x86p_x87_store_register(u, 1, 1); }},
      {"fstp m64", 0, false, [](X86pX87* u) { return x86p_x87_store_bits(u, 0x18, 1, &out); }},
      {"fistp m16", 0, false, [](X86pX87* u) { return x86p_x87_store_bits(u, 2, 1, &out); }},
      {"fld1 onto eight", 8, true, [](X86pX87* u) { return x86p_x87_push_constant(u, kX87Fld1); }},
      {"fld m80 onto eight", 8, true, [](X86pX87* u) { return x86p_x87_load_raw(u, ld(2)); }},
      {"fsin", 0, false, [](X86pX87* u) { return 1 - x86p_x87_apply_fn(u, kX87Fsin); }},
      {"fpatan", 1, false, [](X86pX87* u) { return 1 - x86p_x87_apply_fn(u, kX87Fpatan); }},
      {"fsincos on eight", 8, true, [](X86pX87* u) { return 1 - x86p_x87_apply_fn(u, kX87Fsincos); }},
  };
  for (const Fault& f : faults) {
    X86pX87 u = unit();
    for (int k = 0; k < f.values; ++k) x86p_x87_push(&u, 1.0L);
    u.control = 0x37E;
    // C1 starts as the opposite of what the fault must leave: set for an underflow, clear for an
    // overflow.
    u.status = kX87StatusC1 * !f.overflow;  // the fault leaves C1 as it says
    // Refilled for each row so that a store writing to memory before noticing the empty register
    // is caught.
    out = 0x5A5A;
    const X86pX87 before = u;
    EXPECT_EQ(f.insn(&u), 0) << f.name;
    EXPECT_EQ(u.status, kX87StatusIE | kX87StatusSF | (f.overflow ? kX87StatusC1 : 0)) << f.name;
    EXPECT_EQ(u.top, before.top) << f.name;
    EXPECT_EQ(std::memcmp(u.tags, before.tags, sizeof u.tags), 0) << f.name;
    EXPECT_EQ(std::memcmp(u.regs, before.regs, sizeof u.regs), 0) << f.name;
    EXPECT_EQ(out, 0x5A5Au) << f.name;
  }
}

TEST(X87Unit, Comparisons) {
  X86pX87 u = unit();
  x86p_x87_push(&u, NAN);
  x86p_x87_compare(&u, ld(1.0L));
  EXPECT_EQ(u.status, kX87StatusC3 | kX87StatusC2 | kX87StatusC0 | kX87StatusIE);
  x86p_x87_set(&u, 0, -0.0L);
  // The comparison must clear this C1 as well as set C3 alone, since -0.0 equals the zero it is
  // tested against.
  u.status = kX87StatusC1;
  x86p_x87_test(&u);
  EXPECT_EQ(u.status, kX87StatusC3);
  x86p_x87_set(&u, 0, 1.0L);
  // 1.0 is below 2.0, which sets C0 only; the exact match also proves that C3 from the test before
  // is gone. Against -0.0 it is greater, and all the condition codes are clear.
  x86p_x87_compare(&u, ld(2.0L));
  EXPECT_EQ(u.status, kX87StatusC0);
  x86p_x87_compare(&u, ld(-0.0L));
  EXPECT_EQ(u.status, 0);

  X86pLazyFlags f{};
  x86p_x87_push(&u, 1.0L);
  EXPECT_EQ(x86p_x87_compare_flags(&u, &f, 1), 1);
  // Equal sets ZF (0x40) on top of bit 1 and the interrupt flag (0x202). Unordered adds PF and CF,
  // which gives 0x247.
  EXPECT_EQ(x86p_eflags(&f), 0x242u);
  x86p_x87_set(&u, 1, NAN);
  u.status = 0;
  x86p_x87_compare_flags(&u, &f, 1);
  EXPECT_EQ(x86p_eflags(&f), 0x247u);
  EXPECT_EQ(u.status & kX87StatusIE, 0);
  // An empty partner: unordered, IE and SF (FCOMI's flags in EFLAGS, C1 clear).
  EXPECT_EQ(x86p_x87_compare_flags(&u, &f, 2), 1);
  EXPECT_EQ(x86p_eflags(&f), 0x247u);
  EXPECT_EQ(u.status, kX87StatusIE | kX87StatusSF);

  // FCOMPP pops twice even so.
  X86pX87 p = unit();
  x86p_x87_push(&p, 2.0L);
  x86p_x87_push(&p, 1.0L);
  EXPECT_EQ(x86p_x87_compare_register(&p, 1, 2), 1);
  EXPECT_EQ(p.status & kX87StatusC0, kX87StatusC0);
  EXPECT_EQ(x86p_x87_depth(&p), 0);
  // On the empty stack: unordered, and both pops move TOP (the tags stay empty).
  EXPECT_EQ(x86p_x87_compare_register(&p, 1, 2), 1);
  EXPECT_EQ(p.status, kX87StatusC3 | kX87StatusC2 | kX87StatusC0 | kX87StatusIE | kX87StatusSF);
  // TOP had returned to 0 after the first compare, so two more pops move it to 2 while the depth
  // stays 0.
  EXPECT_EQ(p.top, 2);
  EXPECT_EQ(x86p_x87_depth(&p), 0);

  X86pX87 e = unit();
  e.control = 0x37E;  // IE unmasked: only IE and SF
  EXPECT_EQ(x86p_x87_compare(&e, ld(1.0L)), 0);
  EXPECT_EQ(e.status, kX87StatusIE | kX87StatusSF);
}

TEST(X87Unit, MmxAliasing) {
  X86pX87 u = unit();
  // With TOP at 3, ST(2) would be physical register 5. The write must reach regs[2], because MMX
  // registers are numbered physically.
  u.top = 3;
  x86p_x87_mmx_write(&u, 2, 0x1122334455667788ull);
  EXPECT_EQ(u.regs[2].significand, 0x1122334455667788ull);
  EXPECT_EQ(u.regs[2].sign_exponent, 0xFFFF);
  EXPECT_EQ(u.top, 3);
  // One MMX write marks all eight registers as in use, so x87 code cannot push again until emms
  // empties the tags.
  EXPECT_EQ(x86p_x87_depth(&u), 8);
  EXPECT_EQ(x86p_x87_mmx_read(&u, 2), 0x1122334455667788ull);
  x86p_x87_emms(&u);
  EXPECT_EQ(x86p_x87_depth(&u), 0);
}

TEST(X87Unit, CensusCountsOperationsByPrecisionAndRounding) {
  X86pX87Census census{};
  X86pX87 u = unit();
  // The unit holds only a pointer to the census, so the census must outlive its use here; the
  // reset at the end detaches it.
  x86p_x87_set_op_census(&u, &census);
  u.control = 0x0E7F;  // RC 3, PC 2
  x86p_x87_push(&u, 1.0L);
  x86p_x87_arith(&u, kX87Mul, 0, 2.0L, 0);
  x86p_x87_arith(&u, kX87Mul, 0, 2.0L, 0);
  x86p_x87_arith(&u, kX87Add, 3, 2.0L, 0);  // empty register: not counted
  EXPECT_EQ(census.operations[kX87Mul], 2u);
  EXPECT_EQ(census.operations[kX87Add], 0u);
  // The arrays are indexed by the control word's own fields, precision 2 and rounding 3. Each
  // count is 2, so the push is not counted as an operation.
  EXPECT_EQ(census.by_precision[2], 2u);
  EXPECT_EQ(census.by_rounding[3], 2u);
  EXPECT_EQ(census.rules_measured, 0);
  x86p_x87_reset(&u);
  EXPECT_EQ(u.census, nullptr);
}

TEST(X87Unit, SoftwareRounding) {
  // 2^-30 is far less than half the 24-bit step of 2^-23 above 1. Nearest (0x07F) drops it, up
  // (0x87F) moves to the next step, and down (0x47F) does the same to the negated value.
  const long double x = 1.0L + 0x1p-30L;
  EXPECT_EQ(x86p_x87_round(0x07F, x), 1.0L);
  EXPECT_EQ(x86p_x87_round(0x87F, x), 1.0L + 0x1p-23L);
  EXPECT_EQ(x86p_x87_round(0x47F, -x), -1.0L - 0x1p-23L);
  EXPECT_EQ(x86p_x87_round(0x37F, x), x);
  EXPECT_EQ(x86p_x87_round(0x07F, 1.0L + 0x1p-24L), 1.0L);  // tie to even
  // Halfway between 1 + 2^-23, whose last bit is odd, and 1 + 2^-22, whose last bit is even, so
  // this tie goes up where the one before went down.
  EXPECT_EQ(x86p_x87_round(0x07F, 1.0L + 3 * 0x1p-24L), 1.0L + 0x1p-22L);
  EXPECT_EQ(x86p_x87_round(0x27F, 1.0L / 3.0L), static_cast<long double>(1.0 / 3.0));
  // The sum fits in 64 bits, whose step at 1 is 2^-63, but not in 53, so this fails if the
  // precision field is ignored.
  EXPECT_EQ(x86p_x87_arith_portable(0x27F, kX87Add, 1.0L, 0x1p-60L), 1.0L);
}

TEST(X87Unit, CapabilitiesAndNames) {
  EXPECT_EQ(x86p_x87_double_arith_available(), 0);
  EXPECT_EQ(x86p_x87_fn_available(), 1);
  EXPECT_EQ(x86p_x87_precision_is_exact(), 1);
  EXPECT_EQ(x86p_x87_values_are_supported(), 1);
  EXPECT_EQ(x86p_x87_ext80_of_st(), 0);
  EXPECT_EQ(x86p_x87_arith_ext80_fast(), 0);
  EXPECT_EQ(x86p_x87_double_fn(nullptr, 0), 0);
  EXPECT_STREQ(x86p_x87_insn_name(kX87Frstor), "frstor");
  // A number outside a name table yields a printable placeholder rather than a null pointer; the
  // function table uses "?" instead.
  EXPECT_STREQ(x86p_x87_insn_name(29), "unknown");
  EXPECT_STREQ(x86p_x87_op_name(kX87Div), "div");
  EXPECT_STREQ(x86p_x87_fn_name(kX87Fyl2xp1), "FYL2XP1");
  EXPECT_STREQ(x86p_x87_fn_name(16), "?");
}

TEST(X87Unit, PlainCopies) {
  // Little-endian image: eight bytes of significand, then sign and exponent 0x3FFF. The 0x80 sets
  // the explicit integer bit, without which this exponent would not encode a valid number for the
  // long double round trip below.
  const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 0x80, 0xFF, 0x3F};
  X86pF80 r{};
  x86p_x87_reg_from_f80(&r, bytes);
  EXPECT_EQ(r.significand, 0x8007060504030201ull);
  EXPECT_EQ(r.sign_exponent, 0x3FFF);
  x86p_x87_reg_from_f80(&r, nullptr);
  EXPECT_EQ(r.significand | r.sign_exponent, 0u);
  uint8_t out[10];
  // The fill shows that a null source writes ten zero bytes instead of leaving the buffer alone.
  std::memset(out, 0xEE, sizeof out);
  x86p_x87_reg_to_f80(out, nullptr);
  for (uint8_t b : out) EXPECT_EQ(b, 0);
  // A null destination must simply be ignored; the only check is that the call returns.
  x86p_x87_reg_to_f80(nullptr, &r);
  long double l = 0;
  x86p_x87_from_f80(&l, bytes);
  uint8_t back[10];
  x86p_x87_to_f80(back, &l);
  // Compares all ten bytes, so the trip through long double must lose no bit of the significand.
  EXPECT_EQ(std::memcmp(back, bytes, 10), 0);
}

}  // namespace
