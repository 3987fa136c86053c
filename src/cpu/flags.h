// Lazy condition flags: the record of the last flag-producing operation, and the
// derivation of each flag from it on demand.
//
// A flag-producing instruction stores at most five values (operands, result, kind and
// width, plus the carry of the operation before it, which INC and DEC keep). Flags are
// derived only when read, by branch-light pure functions that translated code may call.
#pragma once
#include <cstddef>
#include <cstdint>

struct X86pLazyFlags {
  uint32_t first;
  uint32_t second;
  uint32_t result;
  uint8_t kind;         // X86pFlagKind
  uint8_t width;        // operand bytes: 1, 2 or 4
  uint8_t saved_carry;  // CF of the operation before this one (0 or 1)
  uint8_t pad;
};
// Translated code writes kind and width as one 16-bit word, kind in the low byte.
static_assert(offsetof(X86pLazyFlags, width) == offsetof(X86pLazyFlags, kind) + 1);
static_assert(sizeof(X86pLazyFlags) == 16);

enum X86pFlagKind : uint8_t {
  kFlagsNone = 0,      // nothing recorded yet
  kFlagsAdd = 1,       // first + second = result
  kFlagsSub = 2,       // first - second = result (CMP, NEG as 0 - operand)
  kFlagsLogic = 3,     // AND, OR, XOR, TEST
  kFlagsInc = 4,       // first + 1 = result, second = 1
  kFlagsDec = 5,       // first - 1 = result, second = 1
  kFlagsShl = 6,       // first shifted by second (never 0)
  kFlagsShr = 7,
  kFlagsSar = 8,
  kFlagsExplicit = 9,  // first = an EFLAGS image
};
inline constexpr uint32_t kFlagKindCount = 10;

// EFLAGS bits.
inline constexpr uint32_t kEflagsCF = 0x001;
inline constexpr uint32_t kEflagsFixed = 0x002;  // bit 1, always set
inline constexpr uint32_t kEflagsPF = 0x004;
inline constexpr uint32_t kEflagsAF = 0x010;
inline constexpr uint32_t kEflagsZF = 0x040;
inline constexpr uint32_t kEflagsSF = 0x080;
inline constexpr uint32_t kEflagsIF = 0x200;
inline constexpr uint32_t kEflagsDF = 0x400;
inline constexpr uint32_t kEflagsOF = 0x800;
inline constexpr uint32_t kEflagsArith = 0x8D5;  // CF PF AF ZF SF OF
inline constexpr uint32_t kEflagsBase = 0x202;   // bit 1 and IF

// Width 1 -> 0xFF, 2 -> 0xFFFF, 4 -> 0xFFFFFFFF, anything else 0.
uint32_t x86p_width_mask(uint32_t width);

void x86p_flags_set(X86pLazyFlags* flags, uint32_t kind, uint32_t first, uint32_t second, uint32_t result,
                    uint32_t width);
void x86p_flags_set_explicit(X86pLazyFlags* flags, uint32_t eflags);

uint32_t x86p_flag_cf(const X86pLazyFlags* flags);
uint32_t x86p_flag_pf(const X86pLazyFlags* flags);
uint32_t x86p_flag_af(const X86pLazyFlags* flags);
uint32_t x86p_flag_zf(const X86pLazyFlags* flags);
uint32_t x86p_flag_sf(const X86pLazyFlags* flags);
uint32_t x86p_flag_of(const X86pLazyFlags* flags);
// 1 for INC and DEC, whose CF is the saved carry.
int x86p_flags_carry_in_is_live(uint32_t kind);
// EFLAGS image of the record (0x202 for a null record); DF is never part of it.
uint32_t x86p_eflags(const X86pLazyFlags* flags);

uint32_t x86p_flags_adc(uint32_t first, uint32_t second, uint32_t carry_in, uint32_t result, uint32_t width);
uint32_t x86p_flags_sbb(uint32_t first, uint32_t second, uint32_t borrow_in, uint32_t result, uint32_t width);

// Even parity of the low 8 bits: 1 when they hold an even number of ones.
inline uint32_t x86p_parity_even(uint32_t value) {
  return static_cast<uint32_t>(!__builtin_parity(value & 0xFFu));
}
