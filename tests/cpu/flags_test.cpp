// Lazy flags: recording, each derivation, the EFLAGS image, ADC/SBB images and the
// refusals that are programming errors.
#include <gtest/gtest.h>

#include "cpu/cpu.h"
#include "cpu/flags.h"

namespace {

// Checks the flag record, which keeps an operation's kind, operands, result and width so that each
// flag can be derived when it is read. The rows below fill such records by hand to test the
// readers, while later tests go through x86p_flags_set, where a carry can pass from one record to
// the next. ADC and SBB are checked through functions that return a finished EFLAGS image instead.
// The death tests at the end cover records and arguments that abort the process.
struct Expect {
  const char* what;
  uint32_t kind, first, second, result, width;
  int cf, pf, af, zf, sf, of;
};

// Derivations, one row per recorded operation.
const Expect kRows[] = {
    {"add 0xFF+1 w1", kFlagsAdd, 0xFF, 0x01, 0x00, 1, 1, 1, 1, 1, 0, 0},
    {"add 0xFF+1 w4", kFlagsAdd, 0xFF, 0x01, 0x100, 4, 0, 1, 1, 0, 0, 0},
    {"add 0x7F+1 w1", kFlagsAdd, 0x7F, 0x01, 0x80, 1, 0, 0, 1, 0, 1, 1},
    {"sub 0x80-1 w1", kFlagsSub, 0x80, 0x01, 0x7F, 1, 0, 0, 1, 0, 0, 1},
    {"sub 0-1 w2", kFlagsSub, 0, 1, 0xFFFF, 2, 1, 1, 1, 0, 1, 0},
    {"logic w4", kFlagsLogic, 0xF0, 0x0F, 0x80000000, 4, 0, 1, 0, 0, 1, 0},
    {"inc 0x7FFF w2", kFlagsInc, 0x7FFF, 1, 0x8000, 2, 0, 1, 1, 0, 1, 1},
    {"dec 0x80 w1", kFlagsDec, 0x80, 1, 0x7F, 1, 0, 0, 1, 0, 0, 1},
    {"shl 0x80 by 1 w1", kFlagsShl, 0x80, 1, 0x00, 1, 1, 1, 1, 1, 0, 1},
    {"shl 1 by 31 w4", kFlagsShl, 1, 31, 0x80000000, 4, 0, 1, 1, 0, 1, 1},
    {"shr 0x81 by 1 w1", kFlagsShr, 0x81, 1, 0x40, 1, 1, 0, 1, 0, 0, 1},
    {"shr 0x80 by 9 w1", kFlagsShr, 0x80, 9, 0x00, 1, 0, 1, 1, 1, 0, 0},
    {"sar 0x80 by 9 w1", kFlagsSar, 0x80, 9, 0xFF, 1, 1, 1, 1, 0, 1, 0},
    {"sar 0x84 by 3 w1", kFlagsSar, 0x84, 3, 0xF0, 1, 1, 1, 1, 0, 1, 0},
    {"explicit", kFlagsExplicit, 0x8D5, 0, 0, 4, 1, 1, 1, 1, 1, 1},
    {"none", kFlagsNone, 0xFFFFFFFF, 0xFFFFFFFF, 0, 4, 0, 0, 0, 0, 0, 0},
};

// The fields are written directly, so a row can pair operands with a result of its own choosing.
// The saved carry stays zero from the initialiser, which is why the INC and DEC rows expect CF
// clear.
TEST(LazyFlags, DerivationsByKind) {
  for (const Expect& e : kRows) {
    X86pLazyFlags f{};
    f.kind = static_cast<uint8_t>(e.kind);
    f.first = e.first;
    f.second = e.second;
    f.result = e.result;
    f.width = static_cast<uint8_t>(e.width);
    EXPECT_EQ(x86p_flag_cf(&f), static_cast<uint32_t>(e.cf)) << e.what;
    EXPECT_EQ(x86p_flag_pf(&f), static_cast<uint32_t>(e.pf)) << e.what;
    EXPECT_EQ(x86p_flag_af(&f), static_cast<uint32_t>(e.af)) << e.what;
    EXPECT_EQ(x86p_flag_zf(&f), static_cast<uint32_t>(e.zf)) << e.what;
    EXPECT_EQ(x86p_flag_sf(&f), static_cast<uint32_t>(e.sf)) << e.what;
    EXPECT_EQ(x86p_flag_of(&f), static_cast<uint32_t>(e.of)) << e.what;
    if (e.kind != kFlagsNone && e.kind != kFlagsExplicit) {
      // 0x202 is the reserved bit 1, which x86 keeps set, plus IF at bit 9. For 0x7F+1 at width 1,
      // AF, SF and OF add 0x10, 0x80 and 0x800, giving 0xA92.
      const uint32_t image = 0x202 | e.cf | e.pf << 2 | e.af << 4 | e.zf << 6 | e.sf << 7 | e.of << 11;
      EXPECT_EQ(x86p_eflags(&f), image) << e.what;
    }
  }
}

TEST(LazyFlags, ImagesOfEmptyAndExplicitRecords) {
  EXPECT_EQ(x86p_eflags(nullptr), 0x202u);
  X86pLazyFlags f{};
  EXPECT_EQ(x86p_eflags(&f), 0x202u);
  // The six arithmetic flags of the all-ones image survive as 0x8D5, and the fixed 0x202 joins
  // them to make 0xAD7.
  x86p_flags_set_explicit(&f, 0xFFFFFFFF);
  EXPECT_EQ(f.kind, kFlagsExplicit);
  EXPECT_EQ(f.width, 4);
  EXPECT_EQ(f.saved_carry, 1);
  EXPECT_EQ(x86p_eflags(&f), 0xAD7u);  // DF, TF and system bits never appear
  x86p_flags_set_explicit(nullptr, 1);
  EXPECT_EQ(x86p_flag_cf(nullptr), 0u);
  EXPECT_EQ(x86p_flag_of(nullptr), 0u);
}

// INC and DEC leave CF alone on x86, so recording one has to save the older carry before the
// record that holds it is overwritten.
TEST(LazyFlags, IncAndDecKeepThePreviousCarry) {
  X86pLazyFlags f{};
  x86p_flags_set(&f, kFlagsSub, 0, 1, 0xFFFFFFFF, 4);  // borrowed
  x86p_flags_set(&f, kFlagsInc, 0xFFFFFFFF, 1, 0, 4);
  EXPECT_EQ(x86p_flag_cf(&f), 1u);
  EXPECT_EQ(x86p_flag_zf(&f), 1u);
  // The previous record is now an INC, so its saved carry has to be handed on, not recomputed from
  // its operands.
  x86p_flags_set(&f, kFlagsDec, 0, 1, 0xFFFFFFFF, 4);  // carry still the SUB's
  EXPECT_EQ(x86p_flag_cf(&f), 1u);
  // A logic operation clears CF, so the INC after it must save 0.
  x86p_flags_set(&f, kFlagsLogic, 0, 0, 0, 4);
  x86p_flags_set(&f, kFlagsInc, 0, 1, 1, 4);
  EXPECT_EQ(x86p_flag_cf(&f), 0u);
  EXPECT_EQ(x86p_flags_carry_in_is_live(kFlagsInc), 1);
  EXPECT_EQ(x86p_flags_carry_in_is_live(kFlagsDec), 1);
  EXPECT_EQ(x86p_flags_carry_in_is_live(kFlagsAdd), 0);
}

TEST(LazyFlags, AdcAndSbbImages) {
  // 0xFF + 0 + carry = 0x00 with carry out at width 1.
  uint32_t e = x86p_flags_adc(0xFF, 0, 1, 0x00, 1);
  // The low nibble also overflows, 0xF + 0 + 1 = 0x10, hence AF.
  EXPECT_EQ(e & (kEflagsCF | kEflagsZF | kEflagsAF), kEflagsCF | kEflagsZF | kEflagsAF);
  EXPECT_EQ(e & 0x202u, 0x202u);
  // 0x7FFFFFFF + 0 + 1 overflows at width 4; a carry in counts as 1 whatever its value.
  e = x86p_flags_adc(0x7FFFFFFF, 0, 5, 0x80000000, 4);
  EXPECT_EQ(e & (kEflagsOF | kEflagsSF | kEflagsCF), kEflagsOF | kEflagsSF);
  // 0 - 0 - borrow borrows.
  e = x86p_flags_sbb(0, 0, 1, 0xFFFF, 2);
  EXPECT_EQ(e & (kEflagsCF | kEflagsSF | kEflagsZF), kEflagsCF | kEflagsSF);
  e = x86p_flags_sbb(0x80, 0, 1, 0x7F, 1);
  // As signed bytes this is -128 - 1 = -129, which does not fit, yet 0x80 is unsigned-larger than
  // the borrow, so CF stays clear.
  EXPECT_EQ(e & (kEflagsOF | kEflagsCF), kEflagsOF);
  e = x86p_flags_sbb(5, 5, 0, 0, 4);
  EXPECT_EQ(e & (kEflagsZF | kEflagsCF), kEflagsZF);
}

// A width other than 1, 2 or 4 yields an empty mask.
TEST(LazyFlags, WidthMask) {
  EXPECT_EQ(x86p_width_mask(1), 0xFFu);
  EXPECT_EQ(x86p_width_mask(2), 0xFFFFu);
  EXPECT_EQ(x86p_width_mask(3), 0u);
  EXPECT_EQ(x86p_width_mask(4), 0xFFFFFFFFu);
  EXPECT_EQ(x86p_width_mask(8), 0u);
}

// EXPECT_DEATH runs its statement in a child process, so f stays as it was here.
TEST(LazyFlagsDeath, RecordingMisuseIsFatal) {
  X86pLazyFlags f{};
  EXPECT_DEATH(x86p_flags_set(&f, kFlagsShl, 1, 0, 1, 4), "a shift by zero writes no flags");
  EXPECT_DEATH(x86p_flags_set(&f, kFlagsAdd, 1, 1, 2, 3), "\\[flags:fatal\\]: x86p_flags_set: operand width 3");
  EXPECT_DEATH(x86p_flags_set(&f, 10, 1, 1, 2, 4), "flag kind 10 is not one of the 10 this build knows");
  f.kind = kFlagsAdd;
  // Set by hand because this tests the reader's own width check, not the one made while recording.
  f.width = 8;
  EXPECT_DEATH(x86p_flag_of(&f), "x86p_flag_of: operand width 8 is not 1, 2 or 4");
  x86p_flags_set(nullptr, kFlagsAdd, 1, 1, 2, 3);  // a null record is ignored before any check
}

}  // namespace
