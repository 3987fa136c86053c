// Integer semantics beyond what the native comparison sees: results the processor never
// stores (CMP/TEST), untouched flags on zero counts, divide-error refusals, the CPU-record
// forms of multiply, conditions on the lazy record, names, and misuse that is fatal.
#include <gtest/gtest.h>

#include "cpu/alu.h"
#include "cpu/cpu.h"

namespace {

// Runs the integer ALU functions on literal operands and compares results and flags with literal
// expectations. A flag record starts either zeroed or from a chosen EFLAGS image, an operation
// updates it in place, and flag getters or condition checks then read it. The record carries over
// from one call to the next, so the order of statements within a test is part of the case: a moved
// call changes the carry or kept flags that later lines expect. The multiply tests also go through
// a whole CPU record, and the death tests at the end cover arguments that abort.
X86pLazyFlags explicit_flags(uint32_t image) {
  X86pLazyFlags f{};
  x86p_flags_set_explicit(&f, image);
  return f;
}

TEST(Alu, AdditionAndSubtractionEdges) {
  X86pLazyFlags f{};
  // 127 + 1 leaves the signed byte range, so OF and SF are set, while 0x80 still fits in 8
  // unsigned bits and CF stays clear.
  EXPECT_EQ(x86p_alu(kAluAdd, 0x7F, 0x01, 1, &f), 0x80u);
  EXPECT_EQ(x86p_flag_of(&f), 1u);
  EXPECT_EQ(x86p_flag_sf(&f), 1u);
  EXPECT_EQ(x86p_flag_cf(&f), 0u);
  EXPECT_EQ(x86p_alu(kAluSub, 0, 1, 2, &f), 0xFFFFu);
  EXPECT_EQ(x86p_flag_cf(&f), 1u);
  // CMP answers the difference without the caller storing it; operands are masked.
  EXPECT_EQ(x86p_alu(kAluCmp, 0x1234, 0x0034, 1, &f), 0x00u);
  // At width 1 both operands mask to 0x34, so the difference is 0 although the full values differ.
  EXPECT_EQ(x86p_flag_zf(&f), 1u);
  EXPECT_EQ(x86p_alu(kAluTest, 0xF0, 0x0F, 4, &f), 0u);
  EXPECT_EQ(x86p_flag_zf(&f), 1u);
}

TEST(Alu, CarryConsumersReadTheRecordedCarry) {
  X86pLazyFlags f{};
  x86p_alu(kAluSub, 0, 1, 4, &f);  // borrow
  // 1 + 1 plus the borrow left in f by the SUB above gives 3; with a clear carry it would be 2.
  EXPECT_EQ(x86p_alu(kAluAdc, 1, 1, 4, &f), 3u);
  EXPECT_EQ(f.kind, kFlagsExplicit);
  // 0x203 has CF set, so 0 - 0 - 1 wraps to 0xFF at width 1 and borrows again.
  f = explicit_flags(0x203);
  EXPECT_EQ(x86p_alu(kAluSbb, 0, 0, 1, &f), 0xFFu);
  EXPECT_EQ(x86p_flag_cf(&f), 1u);
}

TEST(Alu, ShiftsAndRotatesByZeroLeaveValueAndFlags) {
  for (uint32_t op : {kAluShl, kAluShr, kAluSar, kAluRol, kAluRor, kAluRcl, kAluRcr}) {
    // The starting flags are set on purpose, so that an operation clearing them on a zero count
    // would show.
    X86pLazyFlags f = explicit_flags(0x202 | kEflagsCF | kEflagsOF | kEflagsZF);
    const X86pLazyFlags before = f;
    EXPECT_EQ(x86p_alu(op, 0x1234, 32, 2, &f), 0x1234u) << x86p_alu_name(op);  // count 32 & 31 = 0
    // The stored fields are compared rather than decoded flags, which also catches a record
    // rewritten in another form.
    EXPECT_EQ(f.kind, before.kind);
    EXPECT_EQ(f.first, before.first);
  }
}

TEST(Alu, ShiftAndRotateEdges) {
  X86pLazyFlags f{};
  EXPECT_EQ(x86p_alu(kAluShl, 1, 31, 4, &f), 0x80000000u);
  // Counts are reduced mod 32, not mod the operand width, so 8 stays 8 and shifts the whole byte
  // out.
  EXPECT_EQ(x86p_alu(kAluShr, 0xFF, 8, 1, &f), 0u);
  EXPECT_EQ(x86p_alu(kAluSar, 0x80, 3, 1, &f), 0xF0u);
  // A count beyond the width fills the byte with the sign: 0x80 becomes 0xFF, as after a shift by
  // 7.
  EXPECT_EQ(x86p_alu(kAluSar, 0x80, 9, 1, &f), 0xFFu);
  // 1000_0001 becomes 0000_0011. CF takes the bit that wrapped round, 1, and OF is the new top bit
  // XOR CF, 0 ^ 1 = 1.
  EXPECT_EQ(x86p_alu(kAluRol, 0x81, 1, 1, &f), 0x03u);
  EXPECT_EQ(x86p_flag_cf(&f), 1u);
  EXPECT_EQ(x86p_flag_of(&f), 1u);
  // ROL by 8 at width 1: the value stays and CF is its bit 0.
  f = explicit_flags(0x202);
  EXPECT_EQ(x86p_alu(kAluRol, 0x01, 8, 1, &f), 0x01u);
  EXPECT_EQ(x86p_flag_cf(&f), 1u);
  // RCL by 9 at width 1 is a full turn through the carry.
  f = explicit_flags(0x203);
  EXPECT_EQ(x86p_alu(kAluRcl, 0x5A, 9, 1, &f), 0x5Au);
  EXPECT_EQ(x86p_flag_cf(&f), 1u);
  // Rotates keep SF, ZF, PF and AF of the previous operation.
  f = explicit_flags(0x202 | kEflagsZF | kEflagsSF);
  // The result is 0x80000000, which is not zero, so ZF can read 1 afterwards only if the rotate
  // left it alone.
  x86p_alu(kAluRor, 0x01, 1, 4, &f);
  EXPECT_EQ(x86p_flag_zf(&f), 1u);
  EXPECT_EQ(x86p_flag_sf(&f), 1u);
  EXPECT_EQ(x86p_alu_is_shift(kAluSar), 1);
  EXPECT_EQ(x86p_alu_is_shift(kAluRol), 0);
}

TEST(Alu, UnaryOperations) {
  X86pLazyFlags f = explicit_flags(0x203);
  EXPECT_EQ(x86p_alu_unary(kAluNot, 0x0F, 1, &f), 0xF0u);
  EXPECT_EQ(f.kind, kFlagsExplicit);  // NOT writes no flags
  // The record enters with CF set, and NEG of 0 has to clear it; NEG of a nonzero value, as with 5
  // below, sets it.
  EXPECT_EQ(x86p_alu_unary(kAluNeg, 0, 2, &f), 0u);
  EXPECT_EQ(x86p_flag_cf(&f), 0u);
  EXPECT_EQ(x86p_alu_unary(kAluNeg, 5, 4, &f), 0xFFFFFFFBu);
  EXPECT_EQ(x86p_flag_cf(&f), 1u);
  EXPECT_EQ(x86p_alu_unary(kAluInc, 0xFF, 1, &f), 0u);
  EXPECT_EQ(x86p_flag_cf(&f), 1u);  // kept from the NEG
  EXPECT_EQ(x86p_alu_unary(kAluDec, 0, 1, &f), 0xFFu);
}

TEST(Alu, BitOperations) {
  // These functions work on a plain EFLAGS word, not on the lazy record. CF receives the bit's old
  // value and the rest of the word stays, so testing set bit 4 of 0x10 turns 0x202 into 0x203 with
  // ZF kept.
  uint32_t image = 0x202 | kEflagsZF;
  EXPECT_EQ(x86p_bit_apply(kBitBt, 0x10, 36, &image), 0x10u);  // bit 36 mod 32 = 4
  EXPECT_EQ(image, 0x203u | kEflagsZF);
  EXPECT_EQ(x86p_bit_apply(kBitBts, 0, 31, &image), 0x80000000u);
  EXPECT_EQ(image & 1u, 0u);
  EXPECT_EQ(x86p_bit_apply(kBitBtr, 0xFF, 0, &image), 0xFEu);
  EXPECT_EQ(image & 1u, 1u);
  EXPECT_EQ(x86p_bit_apply(kBitBtc, 0xFF, 8, &image), 0x1FFu);
}

TEST(Alu, DoubleShiftCountsOutOfRange) {
  uint32_t r = 7, image = 0x202;
  int in_range = -1;
  // The return value tells whether a shift took place. A zero count and a count above the width
  // both return 0 and differ only in in_range; r keeps its 7 to show that nothing was stored.
  EXPECT_EQ(x86p_double_shift(1, 0x1234, 0x5678, 0, 2, &r, &image, &in_range), 0);
  EXPECT_EQ(in_range, 1);
  EXPECT_EQ(r, 7u);
  EXPECT_EQ(x86p_double_shift(1, 0x1234, 0x5678, 17, 2, &r, &image, &in_range), 0);
  EXPECT_EQ(in_range, 0);
  EXPECT_EQ(image, 0x202u);
  // A count equal to the width is still in range: all 16 destination bits leave and the result is
  // the source, 0x5678.
  EXPECT_EQ(x86p_double_shift(0, 0x1234, 0x5678, 16, 2, &r, &image, &in_range), 1);
  EXPECT_EQ(r, 0x5678u);
}

TEST(Alu, MultiplyFlags) {
  X86pLazyFlags f{};
  uint32_t lo = 0, hi = 0;
  // Signed, 64 * 2 = 128 does not fit a byte, so CF and OF are set. The unsigned multiply of the
  // same operands below fits in the low half and clears both.
  x86p_alu_imul(0x40, 2, 1, &lo, &hi, &f);
  EXPECT_EQ(lo, 0x80u);
  EXPECT_EQ(x86p_flag_cf(&f) & x86p_flag_of(&f), 1u);
  x86p_alu_mul(0x40, 2, 1, &lo, &hi, &f);
  EXPECT_EQ(x86p_flag_cf(&f) | x86p_flag_of(&f), 0u);
  x86p_alu_imul(-1, -1, 4, &lo, &hi, &f);
  EXPECT_EQ(lo, 1u);
  EXPECT_EQ(hi, 0u);
  EXPECT_EQ(x86p_flag_cf(&f), 0u);
}

TEST(Alu, MultiplyThroughTheCpuRecord) {
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  cpu.eax = 0xAAAA00FF;
  cpu.edx = 0x12345678;
  // At width 1 the high half of the product goes to AH, not DX, and the 0xAAAA in the upper half
  // of EAX survives.
  x86p_multiply_accumulator(&cpu, 0xFF, 0, 1);  // AX = 0xFF * 0xFF, EDX untouched
  EXPECT_EQ(cpu.eax, 0xAAAAFE01u);
  EXPECT_EQ(cpu.edx, 0x12345678u);
  cpu.eax = 0xFFFF;
  // The product is 1, so DX becomes 0 while the upper half of EDX keeps 0x1234.
  x86p_multiply_accumulator(&cpu, 0xFFFF, 1, 2);  // (-1) * (-1) into DX:AX
  EXPECT_EQ(cpu.eax & 0xFFFF, 1u);
  EXPECT_EQ(cpu.edx, 0x12340000u);
  cpu.eax = 0x80000000;
  // 0x80000000 * 4 is 2 * 2^32: EAX gets 0, EDX gets 2, and the nonzero high half sets CF.
  x86p_multiply_accumulator(&cpu, 4, 0, 4);
  EXPECT_EQ(cpu.eax, 0u);
  EXPECT_EQ(cpu.edx, 2u);
  EXPECT_EQ(x86p_flag_cf(&cpu.flags), 1u);
  x86p_imul_to_register(&cpu, 0x7FFF, 2, kRegEsi, 2);
  EXPECT_EQ(cpu.esi & 0xFFFF, 0xFFFEu);
  EXPECT_EQ(x86p_flag_of(&cpu.flags), 1u);
  EXPECT_EQ(x86p_multiply(&cpu, 3, 5, 4, 0, 0), 15u);
}

// One division. high and low are the dividend's halves, each width bytes wide; when ok is 0 the
// divide must be refused and quotient and remainder are not looked at.
struct DivCase {
  const char* what;
  int is_signed;
  uint32_t high, low, divisor, width;
  int ok;
  uint32_t quotient, remainder;
};

// A quotient that does not fit the width is refused like a zero divisor: -128 / -1 = 128 exceeds
// the signed byte limit of 127. Signed division truncates toward zero and the remainder takes the
// dividend's sign, so -7 / 2 gives -3 and -1, and 7 / -2 gives -3 and 1.
const DivCase kDivs[] = {
    {"1:0 / 1 overflows", 0, 1, 0, 1, 4, 0, 0, 0},
    {"by zero", 0, 0, 5, 0, 4, 0, 0, 0},
    {"AX 0xFF80 / -1 at width 1 (quotient 128)", 1, 0xFF, 0x80, 0xFF, 1, 0, 0, 0},
    {"-7 / 2", 1, 0xFFFFFFFF, 0xFFFFFFF9, 2, 4, 1, 0xFFFFFFFD, 0xFFFFFFFF},
    {"-2^63 / -1", 1, 0x80000000, 0, 0xFFFFFFFF, 4, 0, 0, 0},
    {"0xFFFF:FFFF / 0xFFFF at width 2", 0, 0xFFFE, 0xFFFF, 0xFFFF, 2, 1, 0xFFFF, 0xFFFE},
    {"-128 / 1 at width 1", 1, 0xFF, 0x80, 1, 1, 1, 0x80, 0},
    {"7 / -2 at width 2", 1, 0, 7, 0xFFFE, 2, 1, 0xFFFD, 1},
};

TEST(Alu, DivideAndItsErrors) {
  for (const DivCase& c : kDivs) {
    X86pLazyFlags f = explicit_flags(0x2D7);
    // Marker values: a refused divide must leave both outputs unwritten.
    uint32_t q = 0xAAAA, r = 0xBBBB;
    const int ok = c.is_signed ? x86p_alu_idiv(c.high, c.low, c.divisor, c.width, &q, &r, &f)
                               : x86p_alu_div(c.high, c.low, c.divisor, c.width, &q, &r, &f);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(q, c.quotient) << c.what;
      EXPECT_EQ(r, c.remainder) << c.what;
    } else {
      EXPECT_EQ(q, 0xAAAAu) << c.what;
      EXPECT_EQ(r, 0xBBBBu) << c.what;
    }
    EXPECT_EQ(x86p_eflags(&f), 0x2D7u) << c.what;  // flags untouched
  }
}

TEST(Alu, ConditionsOnTheLazyRecord) {
  // A null record answers like a zeroed one, with all condition flags clear; GE then holds because
  // SF equals OF.
  EXPECT_EQ(x86p_cond(kCondGE, nullptr), 1);
  X86pLazyFlags f{};
  EXPECT_EQ(x86p_cond(kCondGE, &f), 1);
  EXPECT_EQ(x86p_cond(kCondL, &f), 0);
  // Each odd condition number is the negation of the even one before it. With all condition flags
  // clear the even ones are false and the odd ones true, hence c & 1.
  for (uint32_t c = 0; c < 16; ++c) EXPECT_EQ(x86p_cond(c, &f), static_cast<int>(c & 1)) << c;
  EXPECT_EQ(x86p_cond(16, &f), 0);
  x86p_alu(kAluCmp, 1, 2, 4, &f);  // 1 < 2: below and less
  EXPECT_EQ(x86p_cond(kCondB, &f), 1);
  EXPECT_EQ(x86p_cond(kCondL, &f), 1);
  EXPECT_EQ(x86p_cond(kCondA, &f), 0);
  EXPECT_EQ(x86p_cond(kCondG, &f), 0);
  // 0x80000000 - 1 = 0x7FFFFFFF overflows: SF is 0 and OF is 1, which makes L true, and no borrow
  // with a nonzero result makes A true.
  x86p_alu(kAluCmp, 0x80000000, 1, 4, &f);  // signed: less; unsigned: above
  EXPECT_EQ(x86p_cond(kCondA, &f), 1);
  EXPECT_EQ(x86p_cond(kCondL, &f), 1);
  f = explicit_flags(0x202 | kEflagsZF);
  EXPECT_EQ(x86p_cond(kCondLE, &f), 1);
  // 17 is odd, yet it answers 0: the negation rule stops at 15.
  EXPECT_EQ(x86p_cond(17, &f), 0);
  EXPECT_EQ(x86p_cond_eflags(99, 0xFFF), 0);
}

TEST(Alu, Names) {
  EXPECT_STREQ(x86p_alu_name(kAluRcr), "RCR");
  EXPECT_STREQ(x86p_alu_name(16), "unknown");
  EXPECT_STREQ(x86p_alu_unary_name(kAluNeg), "NEG");
  EXPECT_STREQ(x86p_alu_unary_name(4), "unknown");
  EXPECT_STREQ(x86p_bit_op_name(kBitBtc), "BTC");
  EXPECT_STREQ(x86p_bit_op_name(4), "unknown");
  EXPECT_STREQ(x86p_cond_name(kCondNB), "NB");
  EXPECT_STREQ(x86p_cond_name(kCondG), "G");
  EXPECT_STREQ(x86p_cond_name(16), "??");
  EXPECT_EQ(x86p_sign_extend(0x80, 1), 0xFFFFFF80u);
  EXPECT_EQ(x86p_sign_extend(0x7FFF, 2), 0x7FFFu);
  EXPECT_EQ(x86p_sign_extend(0x80, 4), 0x80u);
}

// EXPECT_DEATH runs each call in a child process and searches its stderr for the pattern, so a
// pattern may give only the start of a message, and literal brackets need escaping.
TEST(AluDeath, MisuseIsFatal) {
  X86pLazyFlags f{};
  uint32_t a = 0, b = 0;
  EXPECT_DEATH(x86p_alu(kAluAdd, 1, 1, 3, &f), "\\[alu:fatal\\]: x86p_alu: operand width 3 is not 1, 2 or 4");
  EXPECT_DEATH(x86p_alu(kAluAdd, 1, 1, 4, nullptr), "x86p_alu: no flag state; every operation here writes flags");
  EXPECT_DEATH(x86p_alu(16, 1, 1, 4, &f), "x86p_alu: operation 16 is not one of the 16 this build knows");
  EXPECT_DEATH(x86p_alu_unary(4, 1, 4, &f), "x86p_alu_unary: operation 4 is not one of the 4 this build knows");
  EXPECT_DEATH(x86p_alu_unary(0, 1, 4, nullptr), "x86p_alu_unary: no flag state");
  EXPECT_DEATH(x86p_alu_mul(1, 1, 4, &a, nullptr, &f), "x86p_alu_mul: lo, hi and flags are all required outputs");
  EXPECT_DEATH(x86p_alu_imul(1, 1, 4, nullptr, &b, &f), "x86p_alu_imul: lo, hi and flags");
  EXPECT_DEATH(x86p_alu_div(0, 1, 1, 4, &a, &b, nullptr), "x86p_alu_div: quot, rem and flags");
  EXPECT_DEATH(x86p_alu_idiv(0, 1, 1, 0, &a, &b, &f), "x86p_alu_idiv: operand width 0");
}

}  // namespace
