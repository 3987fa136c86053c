// Reference semantics of ALU, multiply, divide, bit, double-shift and condition
// instructions on plain values and the lazy-flag record.
#include "cpu/alu.h"

#include "cpu/cpu.h"

namespace {

// Each table is indexed directly by the matching enum value in the header, so reordering an enum
// or adding an operation means changing the table too.
constexpr const char* kAluNames[kAluOpCount] = {"ADD", "OR",  "ADC", "SBB", "AND", "SUB", "XOR", "CMP",
                                                "TEST", "SHL", "SHR", "SAR", "ROL", "ROR", "RCL", "RCR"};
constexpr const char* kUnaryNames[kAluUnaryOpCount] = {"NOT", "NEG", "INC", "DEC"};
constexpr const char* kBitNames[4] = {"BT", "BTS", "BTR", "BTC"};
// Condition codes come in pairs: an odd code is the negation of the even code before it. x86p_cond
// relies on this order when no flags have been recorded.
constexpr const char* kCondNames[16] = {"O", "NO", "B", "NB", "Z", "NZ", "BE", "A",
                                        "S", "NS", "P", "NP", "L", "GE", "LE", "G"};

// Picks out the sign bit at the given width, bit 15 for width 2. Higher bits in v do not disturb
// it.
inline uint32_t top_bit(uint32_t v, uint32_t width) { return (v >> (8 * width - 1)) & 1u; }

// Masks and shift distances are all derived from the width, so a bad one stops here before it can
// produce a wrong result.
void require_width(const char* who, uint32_t width) {
  if (width != 1 && width != 2 && width != 4)
    x86p_diagnostic_fatalf("alu", "%s: operand width %d is not 1, 2 or 4", who, static_cast<int>(width));
}

// Multiply and divide: the width, and both results (named by `results`) and the flags.
void require_pair_outputs(const char* who, uint32_t width, const uint32_t* first, const uint32_t* second,
                          const X86pLazyFlags* flags, const char* results) {
  require_width(who, width);
  if (!first || !second || !flags)
    x86p_diagnostic_fatalf("alu", "%s: %s and flags are all required outputs", who, results);
}

// The current image with CF and OF replaced, recorded as explicit flags.
void record_cf_of(X86pLazyFlags* flags, uint32_t cf, uint32_t of) {
  // Rotates and multiplies define only CF and OF here, so the pending lazy flags are first turned
  // into a full image and the other bits carried over. The record must be read before it is
  // replaced.
  uint32_t image = x86p_eflags(flags) & ~(kEflagsCF | kEflagsOF);
  image |= (cf ? kEflagsCF : 0u) | (of ? kEflagsOF : 0u);
  x86p_flags_set_explicit(flags, image);
}

// Flipping the sign bit and then subtracting it extends the sign without branches. With bits 16,
// 0xFF80 becomes 0x7F80, and minus 0x8000 that is -128.
int64_t sign_extend64(uint64_t v, uint32_t bits) {
  const uint64_t sign = 1ull << (bits - 1);
  // Shifting a 64-bit value by 64 is undefined in C++, so the full-width mask is a separate case.
  const uint64_t m = bits == 64 ? ~0ull : (1ull << bits) - 1;
  v &= m;
  return static_cast<int64_t>((v ^ sign) - sign);
}

}  // namespace

// The upper bits of value are ignored: 0x80 at width 1 gives 0xFFFFFF80. Any width other than 1 or
// 2 returns the value unchanged.
uint32_t x86p_sign_extend(uint32_t value, uint32_t width) {
  if (width == 1) return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(value & 0xFFu)));
  if (width == 2) return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value & 0xFFFFu)));
  return value;
}

int x86p_alu_is_shift(uint32_t op) { return op == kAluShl || op == kAluShr || op == kAluSar; }

uint32_t x86p_alu(uint32_t op, uint32_t a, uint32_t b, uint32_t width, X86pLazyFlags* flags) {
  require_width("x86p_alu", width);
  if (!flags) x86p_diagnostic_fatalf("alu", "x86p_alu: no flag state; every operation here writes flags");
  if (op >= kAluOpCount)
    x86p_diagnostic_fatalf("alu", "x86p_alu: operation %u is not one of the %u this build knows", op, kAluOpCount);
  const uint32_t m = x86p_width_mask(width);
  const uint32_t w = 8 * width;
  a &= m;
  b &= m;
  // Counts are reduced modulo 32 whatever the width, so a byte or word shift can still see a count
  // larger than its operand.
  const uint32_t n = b & 31u;
  uint32_t r = 0;
  switch (op) {
    case kAluAdd:
      r = (a + b) & m;
      x86p_flags_set(flags, kFlagsAdd, a, b, r, width);
      return r;
    case kAluOr:
      r = a | b;
      x86p_flags_set(flags, kFlagsLogic, a, b, r, width);
      return r;
    case kAluXor:
      r = a ^ b;
      x86p_flags_set(flags, kFlagsLogic, a, b, r, width);
      return r;
    case kAluAnd:
    // TEST shares the AND path and CMP the SUB path. The function only returns the value, so
    // discarding it is up to the caller.
    case kAluTest:
      r = a & b;
      x86p_flags_set(flags, kFlagsLogic, a, b, r, width);
      return r;
    case kAluSub:
    case kAluCmp:
      r = (a - b) & m;
      x86p_flags_set(flags, kFlagsSub, a, b, r, width);
      return r;
    case kAluAdc: {
      // The incoming carry must be read before the record is overwritten. The flags are then
      // computed at once and stored explicitly, because the lazy record is given only operands,
      // result and width, with no carry-in.
      const uint32_t c = x86p_flag_cf(flags) ? 1u : 0u;
      r = (a + b + c) & m;
      x86p_flags_set_explicit(flags, x86p_flags_adc(a, b, c, r, width));
      return r;
    }
    case kAluSbb: {
      const uint32_t c = x86p_flag_cf(flags) ? 1u : 0u;
      r = (a - b - c) & m;
      x86p_flags_set_explicit(flags, x86p_flags_sbb(a, b, c, r, width));
      return r;
    }
    case kAluShl:
      // A zero count returns before any flag write, so the earlier flags survive. The other shifts
      // and the rotates do the same.
      if (n == 0) return a;
      r = n < w ? (a << n) & m : 0u;
      x86p_flags_set(flags, kFlagsShl, a, n, r, width);
      return r;
    case kAluShr:
      if (n == 0) return a;
      r = n < w ? a >> n : 0u;
      x86p_flags_set(flags, kFlagsShr, a, n, r, width);
      return r;
    case kAluSar:
      if (n == 0) return a;
      // Once the count reaches the width, only copies of the sign remain: byte 0x80 shifted by 9
      // gives 0xFF, and 0x40 gives 0.
      if (n >= w)
        r = top_bit(a, width) ? m : 0u;
      else
        r = static_cast<uint32_t>(static_cast<int32_t>(x86p_sign_extend(a, width)) >> n) & m;
      x86p_flags_set(flags, kFlagsSar, a, n, r, width);
      return r;
    case kAluRol:
    case kAluRor: {
      if (n == 0) return a;
      // The early return tests n, not k. A byte rotated by 8 keeps its value but still gets new CF
      // and OF.
      const uint32_t k = n % w;
      if (k == 0)
        r = a;
      else if (op == kAluRol)
        r = ((a << k) | (a >> (w - k))) & m;
      else
        r = ((a >> k) | (a << (w - k))) & m;
      // ROL leaves the last bit moved in bit 0, and ROR leaves it in the top bit, so CF is read
      // from the result. Byte 0x81 rotated left by 1 gives 0x03, with CF 1 and OF 1.
      const uint32_t top = top_bit(r, width);
      if (op == kAluRol)
        record_cf_of(flags, r & 1u, top ^ (r & 1u));
      else
        record_cf_of(flags, top, top ^ ((r >> (w - 2)) & 1u));
      return r;
    }
    case kAluRcl:
    case kAluRcr: {
      if (n == 0) return a;
      // The carry takes part as an extra bit, so the cycle is one longer than the width: a byte
      // rotated by 9 returns to its starting value and carry.
      const uint32_t k = n % (w + 1);
      uint32_t cf = x86p_flag_cf(flags) ? 1u : 0u;
      r = a;
      // Each step moves the old carry in at one end and keeps the bit leaving at the other. RCL of
      // byte 0x80 by 1 with carry 0 gives 0 with carry 1.
      for (uint32_t i = 0; i < k; ++i) {
        if (op == kAluRcl) {
          const uint32_t out = top_bit(r, width);
          r = ((r << 1) | cf) & m;
          cf = out;
        } else {
          const uint32_t out = r & 1u;
          r = (r >> 1) | (cf << (w - 1));
          cf = out;
        }
      }
      const uint32_t top = top_bit(r, width);
      if (op == kAluRcl)
        record_cf_of(flags, cf, cf ^ top);
      else
        record_cf_of(flags, cf, top ^ ((r >> (w - 2)) & 1u));
      return r;
    }
    default:
      return 0;
  }
}

uint32_t x86p_alu_unary(uint32_t op, uint32_t a, uint32_t width, X86pLazyFlags* flags) {
  require_width("x86p_alu_unary", width);
  if (!flags) x86p_diagnostic_fatalf("alu", "x86p_alu_unary: no flag state");
  if (op >= kAluUnaryOpCount)
    x86p_diagnostic_fatalf("alu", "x86p_alu_unary: operation %u is not one of the %u this build knows", op,
                           kAluUnaryOpCount);
  const uint32_t m = x86p_width_mask(width);
  a &= m;
  uint32_t r = 0;
  switch (op) {
    // NOT leaves the flag record untouched, as on x86. The XOR with the mask flips only bits
    // inside the width.
    case kAluNot: return a ^ m;
    case kAluNeg:
      r = (0u - a) & m;
      // Recorded as the subtraction 0 - a, so NEG needs no flag kind of its own.
      x86p_flags_set(flags, kFlagsSub, 0, a, r, width);
      return r;
    case kAluInc:
      r = (a + 1) & m;
      // x86 INC and DEC preserve CF, unlike ADD or SUB of 1, so they have their own flag kinds and
      // must not be folded into those.
      x86p_flags_set(flags, kFlagsInc, a, 1, r, width);
      return r;
    case kAluDec:
      r = (a - 1) & m;
      x86p_flags_set(flags, kFlagsDec, a, 1, r, width);
      return r;
    default: return 0;
  }
}

uint32_t x86p_bit_apply(uint32_t op, uint32_t value, uint32_t bit, uint32_t* eflags) {
  // No width is passed, so the bit number is reduced modulo 32 only. A caller with a 16-bit
  // operand must bring it into 0 to 15 first.
  const uint32_t i = bit & 31u;
  const uint32_t mask = 1u << i;
  // CF comes from the value before the operation changes it. BT and unknown operations then return
  // the value unmodified.
  if (eflags) *eflags = (*eflags & ~kEflagsCF) | ((value >> i) & 1u);
  switch (op) {
    case kBitBts: return value | mask;
    case kBitBtr: return value & ~mask;
    case kBitBtc: return value ^ mask;
    default: return value;
  }
}

int x86p_double_shift(int left, uint32_t d, uint32_t s, uint32_t count, uint32_t width, uint32_t* result,
                      uint32_t* eflags, int* count_in_range) {
  const uint32_t w = 8 * width;
  const uint32_t h = count & 31u;
  // Written even when the function goes on to return 0, so a caller can tell a zero count, which
  // is in range, from one above the width.
  if (count_in_range) *count_in_range = h <= w;
  const uint32_t m = x86p_width_mask(width);
  d &= m;
  s &= m;
  // On this return neither result nor eflags has been written.
  if (h == 0 || h > w || m == 0) return 0;
  // 64-bit intermediates: a shift by W (16-bit form, count 16) is defined here.
  auto shifted = [&](uint32_t k) -> uint32_t {
    if (k == 0) return d;
    const uint64_t dd = d, ss = s;
    // Vacated bits are filled from the source. For a 16-bit left shift by 4, 0x1234 with source
    // 0xABCD gives 0x234A.
    return left ? static_cast<uint32_t>(((dd << k) | (ss >> (w - k))) & m)
                : static_cast<uint32_t>(((dd >> k) | (ss << (w - k))) & m);
  };
  const uint32_t r = shifted(h);
  // The value one step earlier is needed for OF, which is set when the final single-bit step
  // changes the sign. In the 0x1234 example it is 0x91A5, so OF is set.
  const uint32_t before = shifted(h - 1);
  // CF is the last bit pushed out of the destination: bit 12 when a 16-bit value moves left by 4.
  const uint32_t cf = left ? (d >> (w - h)) & 1u : (d >> (h - 1)) & 1u;
  uint32_t image = eflags ? *eflags : kEflagsBase;
  image &= ~(kEflagsCF | kEflagsPF | kEflagsAF | kEflagsZF | kEflagsSF | kEflagsOF);
  // Shifts bind tighter than OR, so each term lands in its own flag position. AF is set
  // unconditionally.
  image |= cf | x86p_parity_even(r) << 2 | kEflagsAF | (r == 0) << 6 | top_bit(r, width) << 7;
  if (top_bit(r, width) != top_bit(before, width)) image |= kEflagsOF;
  if (result) *result = r;
  if (eflags) *eflags = image;
  return 1;
}

void x86p_alu_mul(uint32_t a, uint32_t b, uint32_t width, uint32_t* low, uint32_t* high, X86pLazyFlags* flags) {
  require_pair_outputs("x86p_alu_mul", width, low, high, flags, "lo, hi");
  const uint32_t m = x86p_width_mask(width);
  // Widening before the multiply keeps the whole product. Byte 0xFF times 0xFF is 0xFE01, split
  // into low 0x01 and high 0xFE.
  const uint64_t p = static_cast<uint64_t>(a & m) * (b & m);
  *low = static_cast<uint32_t>(p) & m;
  *high = static_cast<uint32_t>(p >> (8 * width)) & m;
  const uint32_t over = *high != 0;
  record_cf_of(flags, over, over);
}

void x86p_alu_imul(int32_t a, int32_t b, uint32_t width, uint32_t* low, uint32_t* high, X86pLazyFlags* flags) {
  require_pair_outputs("x86p_alu_imul", width, low, high, flags, "lo, hi");
  const uint32_t m = x86p_width_mask(width);
  const int64_t sa = static_cast<int32_t>(x86p_sign_extend(static_cast<uint32_t>(a), width));
  const int64_t sb = static_cast<int32_t>(x86p_sign_extend(static_cast<uint32_t>(b), width));
  const int64_t p = sa * sb;
  *low = static_cast<uint32_t>(p) & m;
  *high = static_cast<uint32_t>(static_cast<uint64_t>(p) >> (8 * width)) & m;
  // The signed product fits when sign-extending its low half gives it back. Byte 0x40 times 2 is
  // 128, but low 0x80 extends to -128, so CF and OF are set. A nonzero high half proves nothing
  // here: -1 times 1 has high 0xFF and fits.
  const int64_t fits = static_cast<int32_t>(x86p_sign_extend(*low, width));
  const uint32_t over = p != fits;
  record_cf_of(flags, over, over);
}

int x86p_alu_div(uint32_t high, uint32_t low, uint32_t divisor, uint32_t width, uint32_t* quotient,
                 uint32_t* remainder, X86pLazyFlags* flags) {
  require_pair_outputs("x86p_alu_div", width, quotient, remainder, flags, "quot, rem");
  const uint32_t m = x86p_width_mask(width);
  const uint64_t dividend = (static_cast<uint64_t>(high & m) << (8 * width)) | (low & m);
  const uint64_t dv = divisor & m;
  if (dv == 0) return 0;
  const uint64_t q = dividend / dv;
  // A quotient wider than the operand is refused like a zero divisor. For bytes, 0x0200 divided by
  // 1 is 512, above 255.
  if (q > m) return 0;
  *quotient = static_cast<uint32_t>(q);
  *remainder = static_cast<uint32_t>(dividend % dv);
  return 1;
}

int x86p_alu_idiv(uint32_t high, uint32_t low, uint32_t divisor, uint32_t width, uint32_t* quotient,
                  uint32_t* remainder, X86pLazyFlags* flags) {
  require_pair_outputs("x86p_alu_idiv", width, quotient, remainder, flags, "quot, rem");
  const uint32_t m = x86p_width_mask(width);
  const uint32_t w = 8 * width;
  const int64_t dv = static_cast<int32_t>(x86p_sign_extend(divisor, width));
  const uint64_t raw = (static_cast<uint64_t>(high & m) << w) | (low & m);
  // The two halves form one signed number of twice the width, so the sign comes from the top of
  // the high half.
  const int64_t dividend = sign_extend64(raw, 2 * w);
  if (dv == 0) return 0;
  // This quotient does not fit in int64_t and the division would be undefined, so it must be
  // caught first. Only width 4 can reach it.
  if (dv == -1 && dividend == INT64_MIN) return 0;
  // C++ division truncates toward zero and the remainder takes the dividend's sign, matching IDIV:
  // -7 by 2 gives -3 and -1.
  const int64_t q = dividend / dv;
  const int64_t r = dividend % dv;
  const int64_t lo = -(int64_t{1} << (w - 1)), hi = (int64_t{1} << (w - 1)) - 1;
  // The signed range is lopsided: at width 1, a quotient of -128 is accepted and 128 is refused.
  if (q < lo || q > hi) return 0;
  *quotient = static_cast<uint32_t>(q) & m;
  *remainder = static_cast<uint32_t>(r) & m;
  return 1;
}

uint32_t x86p_multiply(X86pCpu* cpu, uint32_t first, uint32_t second, uint32_t width, int is_signed,
                       int write_back) {
  if (!cpu) x86p_diagnostic_fatalf("alu", "x86p_multiply: no CPU record");
  uint32_t low = 0, high = 0;
  if (is_signed)
    x86p_alu_imul(static_cast<int32_t>(first), static_cast<int32_t>(second), width, &low, &high, &cpu->flags);
  else
    x86p_alu_mul(first, second, width, &low, &high, &cpu->flags);
  // The flags are updated whether or not registers are written. The byte form packs both halves
  // into AX with one write and leaves EDX alone.
  if (write_back) {
    if (width == 1) {
      x86p_reg_write(cpu, kRegEax, 2, (high << 8) | low);
    } else {
      x86p_reg_write(cpu, kRegEax, width, low);
      x86p_reg_write(cpu, kRegEdx, width, high);
    }
  }
  return low;
}

void x86p_multiply_accumulator(X86pCpu* cpu, uint32_t operand, int is_signed, uint32_t width) {
  if (!cpu) x86p_diagnostic_fatalf("alu", "x86p_multiply_accumulator: no CPU record");
  // Checked here because the accumulator is read with this width before x86p_multiply can validate
  // it.
  require_width("x86p_multiply_accumulator", width);
  x86p_multiply(cpu, x86p_reg_read(cpu, kRegEax, width), operand, width, is_signed, 1);
}

void x86p_imul_to_register(X86pCpu* cpu, uint32_t first, uint32_t second, uint32_t reg, uint32_t width) {
  if (!cpu) x86p_diagnostic_fatalf("alu", "x86p_imul_to_register: no CPU record");
  // The high half is dropped, so CF and OF are the only sign that the product was cut short.
  const uint32_t low = x86p_multiply(cpu, first, second, width, 1, 0);
  x86p_reg_write(cpu, reg, width, low);
}

int x86p_cond_eflags(uint32_t cond, uint32_t e) {
  const bool cf = e & kEflagsCF, pf = e & kEflagsPF, zf = e & kEflagsZF, sf = e & kEflagsSF, of = e & kEflagsOF;
  switch (cond) {
    case kCondO: return of;
    case kCondNO: return !of;
    case kCondB: return cf;
    case kCondNB: return !cf;
    case kCondZ: return zf;
    case kCondNZ: return !zf;
    case kCondBE: return cf || zf;
    case kCondA: return !cf && !zf;
    case kCondS: return sf;
    case kCondNS: return !sf;
    case kCondP: return pf;
    case kCondNP: return !pf;
    // Signed order compares SF with OF because overflow inverts the sign. Byte 0x80 compared with
    // 1 gives 0x7F with SF 0 and OF 1, so less is true, as -128 is below 1.
    case kCondL: return sf != of;
    case kCondGE: return sf == of;
    case kCondLE: return zf || sf != of;
    case kCondG: return !zf && sf == of;
    default: return 0;
  }
}

int x86p_cond(uint32_t cond, const X86pLazyFlags* f) {
  if (cond > 15) return 0;
  // With nothing recorded, conditions act as if every flag were clear. Each odd code is then true
  // and each even one false, so the low bit is the answer.
  if (!f || f->kind == kFlagsNone) return static_cast<int>(cond & 1u);
  // An explicit record keeps its complete image in first, so it is decoded directly. The other
  // kinds derive just the flags the condition asks for.
  if (f->kind == kFlagsExplicit) return x86p_cond_eflags(cond, f->first);
  switch (cond) {
    case kCondO: return x86p_flag_of(f);
    case kCondNO: return !x86p_flag_of(f);
    case kCondB: return x86p_flag_cf(f);
    case kCondNB: return !x86p_flag_cf(f);
    case kCondZ: return x86p_flag_zf(f);
    case kCondNZ: return !x86p_flag_zf(f);
    case kCondBE: return x86p_flag_cf(f) || x86p_flag_zf(f);
    case kCondA: return !x86p_flag_zf(f) && !x86p_flag_cf(f);
    case kCondS: return x86p_flag_sf(f);
    case kCondNS: return !x86p_flag_sf(f);
    case kCondP: return x86p_flag_pf(f);
    case kCondNP: return !x86p_flag_pf(f);
    case kCondL: return x86p_flag_sf(f) != x86p_flag_of(f);
    case kCondGE: return x86p_flag_sf(f) == x86p_flag_of(f);
    case kCondLE: return x86p_flag_zf(f) || x86p_flag_sf(f) != x86p_flag_of(f);
    case kCondG: return !x86p_flag_zf(f) && x86p_flag_sf(f) == x86p_flag_of(f);
    default: return 0;
  }
}

// The name lookups return a placeholder for an out-of-range number instead of failing, unlike
// x86p_alu itself.
const char* x86p_alu_name(uint32_t op) { return op < kAluOpCount ? kAluNames[op] : "unknown"; }
const char* x86p_alu_unary_name(uint32_t op) { return op < kAluUnaryOpCount ? kUnaryNames[op] : "unknown"; }
const char* x86p_bit_op_name(uint32_t op) { return op < 4 ? kBitNames[op] : "unknown"; }
const char* x86p_cond_name(uint32_t cond) { return cond < 16 ? kCondNames[cond] : "??"; }
