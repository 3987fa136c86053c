// Lazy condition flags: recording an operation and deriving each flag from the record.
#include "cpu/flags.h"

#include "cpu/cpu.h"

namespace {

// Works out x86 condition flags from a record of the last operation instead of computing them when
// it runs. x86p_flags_set stores operands, result, width and kind; the flag functions choose a
// formula by kind, and x86p_eflags packs their answers into one image. Nothing derived is cached,
// so reading flags leaves the record unchanged. ADC and SBB have a third input that the record
// cannot hold, so their functions build a finished image at once, in the form
// x86p_flags_set_explicit takes.
inline uint32_t top_bit(uint32_t value, uint32_t width) {
  return (width >= 1 && width <= 4) ? (value >> (8 * width - 1)) & 1u : 0u;
}

// The range check avoids an undefined shift by 32 or more.
inline uint32_t bit(uint32_t value, uint32_t n) { return n < 32 ? (value >> n) & 1u : 0u; }

}  // namespace

uint32_t x86p_width_mask(uint32_t width) {
  switch (width) {
    case 1: return 0xFFu;
    case 2: return 0xFFFFu;
    case 4: return 0xFFFFFFFFu;
    default: return 0u;
  }
}

void x86p_flags_set(X86pLazyFlags* flags, uint32_t kind, uint32_t first, uint32_t second, uint32_t result,
                    uint32_t width) {
  if (!flags) return;
  if (width != 1 && width != 2 && width != 4)
    x86p_diagnostic_fatalf("flags", "x86p_flags_set: operand width %d is not 1, 2 or 4", static_cast<int>(width));
  if (kind >= kFlagKindCount)
    x86p_diagnostic_fatalf("flags", "x86p_flags_set: flag kind %u is not one of the %u this build knows", kind,
                           kFlagKindCount);
  if ((kind == kFlagsShl || kind == kFlagsShr || kind == kFlagsSar) && second == 0)
    x86p_diagnostic_fatalf("flags",
                           "x86p_flags_set: a shift by zero writes no flags; the caller must not record one");
  // Must run before the fields below are overwritten, because it derives CF from the old record. A
  // chain of INCs passes the carry along: after an 8-bit 0xFF + 1, each following INC saves 1
  // again.
  flags->saved_carry = static_cast<uint8_t>(x86p_flag_cf(flags));
  flags->kind = static_cast<uint8_t>(kind);
  flags->first = first;
  flags->second = second;
  flags->result = result;
  flags->width = static_cast<uint8_t>(width);
}

void x86p_flags_set_explicit(X86pLazyFlags* flags, uint32_t eflags) {
  if (!flags) return;
  flags->kind = kFlagsExplicit;
  flags->width = 4;
  flags->first = eflags;
  flags->second = 0;
  flags->result = 0;
  flags->saved_carry = static_cast<uint8_t>(eflags & 1u);
}

uint32_t x86p_flag_cf(const X86pLazyFlags* f) {
  if (!f) return 0;
  const uint32_t m = x86p_width_mask(f->width);
  const uint32_t w = 8u * f->width;
  switch (f->kind) {
    // A sum that wrapped is smaller than its operand: for width 1, 0xF0 + 0x20 leaves 0x10, below
    // 0xF0, so CF is 1.
    case kFlagsAdd: return (f->result & m) < (f->first & m);
    case kFlagsSub: return (f->first & m) < (f->second & m);
    case kFlagsInc:
    case kFlagsDec: return f->saved_carry ? 1u : 0u;
    // The last bit shifted out: an 8-bit 0x81 shifted left by 1 loses bit 8 - 1 = 7, giving 1.
    // Counts beyond the width push out zeros.
    case kFlagsShl: return f->second > w ? 0u : bit(f->first, w - f->second);
    case kFlagsShr: return f->second > w ? 0u : bit(f->first, f->second - 1);
    // Past the width, SAR keeps shifting out copies of the sign, so 0x80 by 9 gives 1.
    case kFlagsSar: return f->second > w ? top_bit(f->first, f->width) : bit(f->first, f->second - 1);
    case kFlagsExplicit: return f->first & 1u;
    default: return 0;
  }
}

uint32_t x86p_flag_pf(const X86pLazyFlags* f) {
  if (!f || f->kind == kFlagsNone || f->kind >= kFlagKindCount) return 0;
  if (f->kind == kFlagsExplicit) return (f->first >> 2) & 1u;
  return x86p_parity_even(f->result);
}

uint32_t x86p_flag_af(const X86pLazyFlags* f) {
  if (!f) return 0;
  switch (f->kind) {
    case kFlagsAdd:
    case kFlagsSub:
    case kFlagsInc:
    // The XOR exposes the carry or borrow into bit 4: 0x0F ^ 0x01 ^ 0x10 is 0x1E, with bit 4 set.
    // INC and DEC need second = 1 for this.
    case kFlagsDec: return ((f->first ^ f->second ^ f->result) >> 4) & 1u;
    case kFlagsShl:
    case kFlagsShr:
    // x86 leaves AF undefined after shifts; this core settles on 1.
    case kFlagsSar: return 1;
    case kFlagsExplicit: return (f->first >> 4) & 1u;
    default: return 0;
  }
}

uint32_t x86p_flag_zf(const X86pLazyFlags* f) {
  if (!f || f->kind == kFlagsNone || f->kind >= kFlagKindCount) return 0;
  if (f->kind == kFlagsExplicit) return (f->first >> 6) & 1u;
  return (f->result & x86p_width_mask(f->width)) == 0;
}

uint32_t x86p_flag_sf(const X86pLazyFlags* f) {
  if (!f || f->kind == kFlagsNone || f->kind >= kFlagKindCount) return 0;
  if (f->kind == kFlagsExplicit) return (f->first >> 7) & 1u;
  return top_bit(f->result, f->width);
}

uint32_t x86p_flag_of(const X86pLazyFlags* f) {
  if (!f) return 0;
  switch (f->kind) {
    case kFlagsNone:
    case kFlagsLogic:
    case kFlagsSar: return 0;
    case kFlagsExplicit: return (f->first >> 11) & 1u;
    default: break;
  }
  if (f->kind >= kFlagKindCount) return 0;
  if (f->width != 1 && f->width != 2 && f->width != 4)
    x86p_diagnostic_fatalf("flags", "x86p_flag_of: operand width %u is not 1, 2 or 4", f->width);
  const uint32_t m = x86p_width_mask(f->width);
  const uint32_t sign = 1u << (8 * f->width - 1);
  const uint32_t sa = top_bit(f->first, f->width), sb = top_bit(f->second, f->width);
  const uint32_t sr = top_bit(f->result, f->width);
  switch (f->kind) {
    // Overflow needs operands of equal sign and a result of the other: 0x7F + 0x01 = 0x80.
    // Subtraction needs differing operand signs: 0x80 - 0x01 = 0x7F.
    case kFlagsAdd: return sa == sb && sr != sa;
    case kFlagsSub: return sa != sb && sr != sa;
    case kFlagsInc: return (f->result & m) == sign;
    case kFlagsDec: return (f->first & m) == sign;
    case kFlagsShl: return sr ^ x86p_flag_cf(f);
    case kFlagsShr: return f->second == 1 ? sa : 0u;
    default: return 0;
  }
}

int x86p_flags_carry_in_is_live(uint32_t kind) { return kind == kFlagsInc || kind == kFlagsDec; }

uint32_t x86p_eflags(const X86pLazyFlags* f) {
  if (!f || f->kind == kFlagsNone) return kEflagsBase;
  // DF and other bits outside kEflagsArith are dropped and IF is forced on: 0xC47 becomes 0xA47.
  if (f->kind == kFlagsExplicit) return (f->first & kEflagsArith) | kEflagsBase;
  return kEflagsBase | x86p_flag_cf(f) | x86p_flag_pf(f) << 2 | x86p_flag_af(f) << 4 | x86p_flag_zf(f) << 6 |
         x86p_flag_sf(f) << 7 | x86p_flag_of(f) << 11;
}

namespace {

// ADC and SBB images: CF from the bit above the width of the wide result, PF, AF, ZF and
// SF from the result r, OF from the top bit of `overflow` (operand and result signs).
uint32_t carry_chain_image(uint32_t a, uint32_t b, uint32_t r, uint32_t width, uint64_t wide, uint32_t overflow) {
  const uint32_t m = x86p_width_mask(width);
  uint32_t image = kEflagsBase;
  // For width 4 this is bit 32, hence the 64-bit value. A negative difference wraps and sets it as
  // well.
  image |= static_cast<uint32_t>((wide >> (8 * width)) & 1u);
  image |= x86p_parity_even(r) << 2;
  image |= ((a ^ b ^ r) & 0x10u);
  image |= ((r & m) == 0) << 6;
  image |= top_bit(r, width) << 7;
  image |= top_bit(m & overflow, width) << 11;
  return image;
}

}  // namespace

// Comparing result with first, as kFlagsAdd does, fails with a carry in: 0x01 + 0xFF + 1 leaves
// 0x01, not below 0x01, yet the sum 0x101 has bit 8 set.
uint32_t x86p_flags_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t r, uint32_t width) {
  const uint32_t m = x86p_width_mask(width);
  const uint64_t c = carry_in ? 1 : 0;
  const uint64_t sum = static_cast<uint64_t>(a & m) + (b & m) + c;
  return carry_chain_image(a, b, r, width, sum, (a & b & ~r) | (~a & ~b & r));
}

// The borrow needs the wide difference too: 0x05 - 0x05 - 1 borrows although first is not below
// second.
uint32_t x86p_flags_sbb(uint32_t a, uint32_t b, uint32_t borrow_in, uint32_t r, uint32_t width) {
  const uint32_t m = x86p_width_mask(width);
  const uint64_t c = borrow_in ? 1 : 0;
  const uint64_t diff = static_cast<uint64_t>(a & m) - (b & m) - c;
  return carry_chain_image(a, b, r, width, diff, (a ^ b) & (a ^ r));
}
