// x87 unit model: stack discipline, arithmetic and functions on the host x87 under the
// guest's control word (exceptions always masked), software comparisons and integer
// conversions, constants, MMX aliasing and the census.
#include "cpu/x87.h"

#include <array>
#include <cmath>
#include <cstring>

#include "cpu/flags.h"

namespace {

// Indexed directly by the instruction number in x86p_x87_insn_name, so the order here must follow
// the enumerators. A name too many fails to compile, while one too few leaves a null pointer at
// the end that the bounds check there would still hand out.
constexpr const char* kInsnNames[kX87InsnCount] = {
    "fld",    "fild",  "fst",   "fist",   "farith", "fcom",   "fxch",   "fchs",   "fabs",   "fldz",
    "fld1",   "fldpi", "fnstsw", "fldcw", "fnstcw", "ffree",  "fninit", "fn",     "fwait",  "fnclex",
    "ftst",   "fcomi", "fldl2e", "fldl2t", "fldln2", "fldlg2", "fcmov", "fnsave", "frstor"};
constexpr const char* kOpNames[4] = {"add", "sub", "mul", "div"};
// Indexed by the function number under the same rule as the instruction names. The last two
// entries are sign operations that run_fn also sends through the host.
constexpr const char* kFnNames[kX87FnCount] = {"FSQRT",  "FSIN",  "FCOS",    "FSINCOS", "FPTAN",  "FPATAN",
                                               "FYL2X",  "FYL2XP1", "F2XM1", "FSCALE",  "FRNDINT", "FXTRACT",
                                               "FPREM",  "FPREM1", "FABS",   "FCHS"};

// One constant that x86p_x87_push_constant can load, found by a linear search on op and kept as
// raw register bits, so that no host conversion or rounding touches it.
struct Constant {
  uint32_t op;
  uint64_t significand;
  // Bit 15 is the sign and the low 15 bits are the exponent biased by 0x3FFF. An entry with 0x3FFF
  // therefore lies in [1, 2), one with 0x4000 in [2, 4) and one with 0x3FFD in [0.25, 0.5).
  uint16_t sign_exponent;
};
// Round-to-nearest values; the rounding control does not alter them.
constexpr Constant kConstants[] = {
    {kX87Fldz, 0, 0},
    {kX87Fld1, 0x8000000000000000ull, 0x3FFF},
    {kX87Fldpi, 0xC90FDAA22168C235ull, 0x4000},
    {kX87Fldl2e, 0xB8AA3B295C17F0BCull, 0x3FFF},
    {kX87Fldl2t, 0xD49A784BCD1B8AFEull, 0x4000},
    {kX87Fldln2, 0xB17217F7D1CF79ACull, 0x3FFE},
    {kX87Fldlg2, 0x9A209A84FBCFF799ull, 0x3FFD},
};

inline X86pF80 make(uint64_t significand, uint16_t sign_exponent) {
  X86pF80 v{};
  v.significand = significand;
  v.sign_exponent = sign_exponent;
  return v;
}
inline uint32_t exponent_of(const X86pF80& v) { return v.sign_exponent & 0x7FFFu; }
inline bool negative(const X86pF80& v) { return (v.sign_exponent & 0x8000u) != 0; }
inline bool is_zero(const X86pF80& v) { return exponent_of(v) == 0 && v.significand == 0; }
// The integer bit is left out of the test, so a pseudo-NaN counts as a NaN here as well. An
// infinity has its 63 fraction bits clear and is not one.
inline bool is_nan(const X86pF80& v) {
  return exponent_of(v) == 0x7FFF && (v.significand & 0x7FFFFFFFFFFFFFFFull) != 0;
}
// Formats the processor refuses as operands (unnormals, pseudo-NaNs and pseudo-infinities):
// a non-zero exponent with the integer bit clear.
inline bool is_unsupported(const X86pF80& v) {
  return exponent_of(v) != 0 && (v.significand >> 63) == 0;
}
// Operands that have no order relative to a number. compare_ordered relies on its callers having
// turned these away first.
inline bool unordered(const X86pF80& v) { return is_nan(v) || is_unsupported(v); }

// The host stores ten bytes of a register and leaves the padding behind them alone. Zeroing it
// keeps whatever a caller's copy held there out of the register file and the results.
inline X86pF80 clean(X86pF80 v) {
  v.pad[0] = v.pad[1] = v.pad[2] = 0;
  return v;
}

// The host runs every operation with all exception masks set, so no guest control word
// can make the host trap; the guest's precision and rounding control apply unchanged. The
// host's exception flags are cleared before its own control word comes back, so that a
// host word with unmasked exceptions never finds one pending.
inline uint16_t host_control(uint16_t guest) { return static_cast<uint16_t>(guest | kX87ControlExceptionMasks); }

// Both halves name their operands, so every asm statement built from them must declare saved as a
// memory output and cw as a memory input. The guest's word is in force just between the two, and
// any host x87 work placed there would run under the guest's precision and rounding.
#define X87_BEGIN "fnstcw %[saved]\n\tfldcw %[cw]\n\t"
#define X87_END "fnclex\n\tfldcw %[saved]\n\t"

// The asm statement of host_arith: insn folds ST(1) into ST(0).
#define X87_HOST_ARITH(insn)                                                                       \
  asm volatile(X87_BEGIN "fldt %[b]\n\tfldt %[a]\n\t" insn " %%st(1), %%st\n\tfstpt %[r]\n\tfstp %%st(0)\n\t" X87_END \
               : [r] "=m"(r), [saved] "=m"(saved)                                                  \
               : [cw] "m"(cw), [a] "m"(a), [b] "m"(b)                                              \
               : "st", "st(1)")

// a op b with a in ST(0) and b in ST(1); the result replaces ST(0).
X86pF80 host_arith(uint32_t op, uint16_t guest_cw, const X86pF80& a, const X86pF80& b) {
  // The operands are loaded b first, so that a ends up in ST(0) and the instruction computes a op
  // b. For a = 10 and b = 3, fsub gives 7. The ten-byte store does not round again, so the one
  // rounding is that of the operation under the guest's precision and rounding control.
  X86pF80 r{};
  uint16_t saved = 0;
  const uint16_t cw = host_control(guest_cw);
  switch (op) {
    case kX87Add: X87_HOST_ARITH("fadd"); break;
    case kX87Sub: X87_HOST_ARITH("fsub"); break;
    case kX87Mul: X87_HOST_ARITH("fmul"); break;
    default: X87_HOST_ARITH("fdiv"); break;
  }
#undef X87_HOST_ARITH
  return clean(r);
}

// Functions run under a whole x87 environment of their own: the guest's control word (with
// the exception masks set), the guest's condition codes (an instruction that leaves some
// of them alone then leaves exactly the guest's) and an empty register stack. The host's
// environment is saved first and restored afterwards.
struct X87Env {
  // The layout the processor reads and writes with FLDENV and FNSTENV in 32-bit format: three
  // 16-bit words, each padded to 32 bits, then four words of instruction and operand pointers. The
  // order of the fields must not change.
  uint16_t control, pad0, status, pad1, tags, pad2;
  uint32_t pointers[4];
};
// FNSTENV stores exactly 28 bytes through a pointer to this struct, so a smaller one would let it
// write over neighbouring stack data.
static_assert(sizeof(X87Env) == 28);

X87Env function_env(uint16_t guest_cw, uint16_t guest_status) {
  X87Env e{};
  e.control = host_control(guest_cw);
  // Only the condition codes pass. Exception flags and the guest's TOP stay out, so the host
  // starts with nothing pending and TOP at 0, and the guest's registers are reached through the
  // operands instead.
  e.status = static_cast<uint16_t>(guest_status & kX87StatusConditionMask);
  // Two tag bits for each of the eight registers, and 11 means empty. The function's own loads
  // then cannot overflow the stack, whatever the host had in its registers.
  e.tags = 0xFFFF;
  return e;
}

// The same pairing as X87_BEGIN and X87_END, but for the whole environment: saved must be a memory
// output and env a memory input. Loading saved at the end also brings back the host's status word,
// so flags raised by the function vanish with it. That is why the status has to be read inside the
// asm.
#define X87_ENV_BEGIN "fnstenv %[saved]\n\tfldenv %[env]\n\t"
#define X87_ENV_END "fldenv %[saved]\n\t"

// One operand: ST(0) in, ST(0) out.
#define X87_UNARY_FN(name, insn)                                                                \
  X86pF80 name(const X87Env& env, const X86pF80& a, uint16_t* sw) {                             \
    X86pF80 r{};                                                                                \
    X87Env saved{};                                                                             \
    uint16_t status = 0;                                                                        \
    asm volatile(X87_ENV_BEGIN "fldt %[a]\n\t" insn "\n\tfnstsw %[sw]\n\tfstpt %[r]\n\t" X87_ENV_END \
                 : [r] "=m"(r), [saved] "=m"(saved), [sw] "=m"(status)                          \
                 : [env] "m"(env), [a] "m"(a)                                                   \
                 : "st");                                                                       \
    *sw = status;                                                                               \
    return clean(r);                                                                            \
  }
// Each of these reads the status word straight after the instruction and before the result is
// stored, because the store itself may change C1.
X87_UNARY_FN(host_fsqrt, "fsqrt")
X87_UNARY_FN(host_fsin, "fsin")
X87_UNARY_FN(host_fcos, "fcos")
X87_UNARY_FN(host_f2xm1, "f2xm1")
X87_UNARY_FN(host_frndint, "frndint")
X87_UNARY_FN(host_fabs, "fabs")
X87_UNARY_FN(host_fchs, "fchs")

// Two operands, ST(1) = b below ST(0) = a, the result taken from ST(0); after is what the
// asm does next (discarding a second stack entry the instruction left behind).
#define X87_BINARY_FN(name, insn, after)                                                             \
  X86pF80 name(const X87Env& env, const X86pF80& a, const X86pF80& b, uint16_t* sw) {                \
    X86pF80 r{};                                                                                     \
    X87Env saved{};                                                                                  \
    uint16_t status = 0;                                                                             \
    asm volatile(X87_ENV_BEGIN "fldt %[b]\n\tfldt %[a]\n\t" insn                                     \
                               "\n\tfnstsw %[sw]\n\tfstpt %[r]\n\t" after X87_ENV_END                 \
                 : [r] "=m"(r), [saved] "=m"(saved), [sw] "=m"(status)                               \
                 : [env] "m"(env), [a] "m"(a), [b] "m"(b)                                            \
                 : "st", "st(1)");                                                                   \
    *sw = status;                                                                                    \
    return clean(r);                                                                                 \
  }

// The instruction pops once, leaving the result.
X87_BINARY_FN(host_fpatan, "fpatan", "")
X87_BINARY_FN(host_fyl2x, "fyl2x", "")
X87_BINARY_FN(host_fyl2xp1, "fyl2xp1", "")

// The result in ST(0) and ST(1) left in place (then discarded).
X87_BINARY_FN(host_fscale, "fscale", "fstp %%st(0)\n\t")
X87_BINARY_FN(host_fprem, "fprem", "fstp %%st(0)\n\t")
X87_BINARY_FN(host_fprem1, "fprem1", "fstp %%st(0)\n\t")

// FSINCOS and FPTAN push a second value unless the operand is out of range (C2 set), in
// which case the processor leaves the operand alone and pushes nothing.
#define X87_PUSHING_FN(name, insn)                                                                   \
  X86pF80 name(const X87Env& env, const X86pF80& a, X86pF80* pushed, int* push, uint16_t* sw) {      \
    X86pF80 r{}, second{};                                                                           \
    X87Env saved{};                                                                                  \
    uint16_t status = 0;                                                                             \
    asm volatile(X87_ENV_BEGIN "fldt %[a]\n\t" insn                                                  \
                               "\n\tfnstsw %%ax\n\tmovw %%ax, %[sw]\n\ttestw $0x400, %%ax\n\tjnz 1f\n\t" \
                               "fstpt %[second]\n"                                                   \
                               "1:\n\tfstpt %[r]\n\t" X87_ENV_END                                    \
                 : [r] "=m"(r), [second] "=m"(second), [saved] "=m"(saved), [sw] "=m"(status)        \
                 : [env] "m"(env), [a] "m"(a)                                                        \
                 : "ax", "cc", "st", "st(1)");                                                       \
    *sw = status;                                                                                    \
    *push = (status & kX87StatusC2) == 0;                                                            \
    *pushed = clean(second);                                                                         \
    return clean(r);                                                                                 \
  }
X87_PUSHING_FN(host_fsincos, "fsincos")
X87_PUSHING_FN(host_fptan, "fptan")

// FXTRACT: the exponent stays in ST(1), the significand is pushed.
X86pF80 host_fxtract(const X87Env& env, const X86pF80& a, X86pF80* significand, uint16_t* sw) {
  // Two pops empty the stack again: the first takes the significand that was pushed last, the
  // second the exponent. The value returned is thus the one that stays in the operand's register.
  // For 8.0 that is 3.0, with a significand of 1.0.
  X86pF80 r{}, sig{};
  X87Env saved{};
  uint16_t status = 0;
  asm volatile(X87_ENV_BEGIN "fldt %[a]\n\tfxtract\n\tfnstsw %[sw]\n\tfstpt %[sig]\n\tfstpt %[r]\n\t" X87_ENV_END
               : [r] "=m"(r), [sig] "=m"(sig), [saved] "=m"(saved), [sw] "=m"(status)
               : [env] "m"(env), [a] "m"(a)
               : "st", "st(1)");
  *sw = status;
  *significand = clean(sig);
  return clean(r);
}

// Runs one function from the given condition codes.
int run_fn(uint32_t fn, uint16_t control, uint16_t status_in, const X86pF80& st0, const X86pF80& st1,
           X86pF80* first, X86pF80* second, int* push, uint16_t* status) {
  // first and push are required, while second and status may be null. The bound on fn also keeps
  // the default case below from taking in unknown numbers.
  if (fn >= kX87FnCount || !first || !push) return 0;
  const X87Env env = function_env(control, status_in);
  uint16_t sw = 0;
  X86pF80 extra{};
  int pushes = 0;
  X86pF80 r{};
  switch (fn) {
    case kX87Fsqrt: r = host_fsqrt(env, st0, &sw); break;
    case kX87Fsin: r = host_fsin(env, st0, &sw); break;
    case kX87Fcos: r = host_fcos(env, st0, &sw); break;
    // r is the sine, which replaces the operand, and extra the cosine, which goes on top. With the
    // operand out of range, pushes comes back 0 and r is the operand unchanged. FPTAN works the
    // same way, with the tangent in r and 1.0 in extra.
    case kX87Fsincos: r = host_fsincos(env, st0, &extra, &pushes, &sw); break;
    case kX87Fptan: r = host_fptan(env, st0, &extra, &pushes, &sw); break;
    // st0 is passed as a and st1 as b, so this is the arctangent of ST(1) / ST(0). The instruction
    // has popped once on the host; removing the guest's second operand is left to
    // x86p_x87_apply_fn.
    case kX87Fpatan: r = host_fpatan(env, st0, st1, &sw); break;
    case kX87Fyl2x: r = host_fyl2x(env, st0, st1, &sw); break;
    case kX87Fyl2xp1: r = host_fyl2xp1(env, st0, st1, &sw); break;
    case kX87F2xm1: r = host_f2xm1(env, st0, &sw); break;
    case kX87Fscale: r = host_fscale(env, st0, st1, &sw); break;
    case kX87Frndint: r = host_frndint(env, st0, &sw); break;
    case kX87Fxtract:
      r = host_fxtract(env, st0, &extra, &sw);
      // FXTRACT has no out-of-range case that skips the push, so the count is fixed here instead
      // of being read from C2.
      pushes = 1;
      break;
    case kX87Fprem: r = host_fprem(env, st0, st1, &sw); break;
    case kX87Fprem1: r = host_fprem1(env, st0, st1, &sw); break;
    case kX87FnAbs: r = host_fabs(env, st0, &sw); break;
    default: r = host_fchs(env, st0, &sw); break;
  }
  *first = r;
  *push = pushes;
  // A caller that ignores the push count reads zero here, not a leftover value.
  if (second) *second = pushes ? extra : X86pF80{};
  if (status) *status = sw;
  return 1;
}

// The asm statement of the format conversions: `from` loaded with `load`, then stored to
// `to` with `store`, under the control word cw.
#define X87_CONVERT(load, store, to, from)                                \
  asm volatile(X87_BEGIN load " %[in]\n\t" store " %[out]\n\t" X87_END \
               : [out] "=m"(to), [saved] "=m"(saved)                      \
               : [cw] "m"(cw), [in] "m"(from)                             \
               : "st")

// Narrowing rounds once, by the rounding control in the guest's word. The precision control has no
// part in a store to memory, which rounds to the width of its destination.
uint32_t host_to_f32(uint16_t guest_cw, const X86pF80& a) {
  uint32_t out = 0;
  uint16_t saved = 0;
  const uint16_t cw = host_control(guest_cw);
  X87_CONVERT("fldt", "fstps", out, a);
  return out;
}

uint64_t host_to_f64(uint16_t guest_cw, const X86pF80& a) {
  uint64_t out = 0;
  uint16_t saved = 0;
  const uint16_t cw = host_control(guest_cw);
  X87_CONVERT("fldt", "fstpl", out, a);
  return out;
}

// Widening to 80 bits is exact, so the guest's control word could not change the result and the
// default one serves. A signaling NaN comes out quieted, which is why
// x86p_x87_reg_from_real_operand handles that case before calling here.
X86pF80 host_from_f32(uint32_t bits) {
  X86pF80 r{};
  uint16_t saved = 0;
  const uint16_t cw = kX87ControlDefault;
  X87_CONVERT("flds", "fstpt", r, bits);
  return clean(r);
}

X86pF80 host_from_f64(uint64_t bits) {
  X86pF80 r{};
  uint16_t saved = 0;
  const uint16_t cw = kX87ControlDefault;
  X87_CONVERT("fldl", "fstpt", r, bits);
  return clean(r);
}
#undef X87_CONVERT

// Relies on the host's long double being the x87 extended format, whose value takes up the first
// ten bytes. The padding of r stays zero from its initialisation.
inline X86pF80 from_ld(long double v) {
  X86pF80 r{};
  std::memcpy(&r, &v, 10);
  return r;
}
inline long double to_ld(const X86pF80& v) {
  long double r = 0;
  std::memcpy(&r, &v, 10);
  return r;
}

// -1 a < b, 0 equal, 1 a > b; both operands ordered.
int compare_ordered(const X86pF80& a, const X86pF80& b) {
  // Zeros are settled first because +0 and -0 compare equal although their sign bits differ. After
  // that a zero counts as non-negative, so its sign cannot decide the comparison.
  const bool za = is_zero(a), zb = is_zero(b);
  if (za && zb) return 0;
  const bool na = negative(a) && !za, nb = negative(b) && !zb;
  if (na != nb) return na ? -1 : 1;
  // With an explicit integer bit, the larger exponent means the larger magnitude, and the
  // significands decide between equal exponents. An infinity has the highest exponent and needs no
  // case of its own.
  const uint32_t ea = exponent_of(a), eb = exponent_of(b);
  int magnitude = 0;
  if (ea != eb)
    magnitude = ea < eb ? -1 : 1;
  else if (a.significand != b.significand)
    magnitude = a.significand < b.significand ? -1 : 1;
  // Between two negative values the larger magnitude is the smaller number. For -2 and -3 the
  // exponents match and the significand of 2 is lower, so magnitude is -1 and the answer is 1: -2
  // is greater.
  return na ? -magnitude : magnitude;
}

// Turns a stack-relative number into an index into regs and tags. With top = 6, ST(3) is physical
// register 1, as (6 + 3) & 7 = 1.
inline uint32_t phys(const X86pX87* u, uint32_t i) { return (u->top + i) & 7u; }
inline bool empty(const X86pX87* u, uint32_t i) { return u->tags[phys(u, i)] == kX87TagEmpty; }

// The stack fault of an instruction (an overflow or an underflow): IE and SF set, C1 set
// for an overflow and clear for an underflow. With IE masked the instruction completes,
// its destination taking the indefinite; unmasked it changes nothing else (the guest's
// fault). True: masked.
bool stack_fault(X86pX87* u, bool overflow) {
  u->status = static_cast<uint16_t>((u->status & ~kX87StatusC1) | kX87StatusIE | kX87StatusSF |
                                    (overflow ? kX87StatusC1 : 0));
  // The invalid-operation mask has the same bit position in the control word as IE has in the
  // status word, so one constant serves for both.
  return (u->control & kX87StatusIE) != 0;
}

// An instruction's pop: ST(0) marked empty and TOP moved up, whatever its tag was.
void pop_slot(X86pX87* u, uint32_t n) {
  // The register contents stay as they are and no fault is raised for an empty slot. Callers that
  // must report an underflow check the tags before they come here.
  for (uint32_t k = 0; k < n; ++k) {
    u->tags[u->top & 7u] = kX87TagEmpty;
    u->top = static_cast<uint8_t>((u->top + 1) & 7u);
  }
}

// Writes ST(i) and marks it valid without looking at the old tag, so it also fills an empty
// register. It leaves TOP and the status alone.
void put(X86pX87* u, uint32_t i, const X86pF80& v) {
  const uint32_t p = phys(u, i);
  u->regs[p] = clean(v);
  u->tags[p] = kX87TagValid;
}

}  // namespace

// --- Unit and stack discipline ---

void x86p_x87_reset(X86pX87* u) {
  if (!u) return;
  // The arithmetic mode outlives a reset, so it is kept aside while the struct is cleared. The
  // census pointer is not kept: a caller that wants counting to go on must attach it again with
  // x86p_x87_set_op_census.
  const uint8_t double_arith = u->double_arith;
  std::memset(static_cast<void*>(u), 0, sizeof(*u));
  // The memset leaves zeros in the tags, so every register is marked empty explicitly. TOP and the
  // status word do start from zero.
  for (uint8_t& t : u->tags) t = kX87TagEmpty;
  u->control = kX87ControlDefault;
  u->double_arith = double_arith;
  u->census = nullptr;
}

int x86p_x87_push_raw(X86pX87* u, X86pF80 v) {
  if (!u) return 0;
  // The slot just below TOP, wrapping round: with top = 0 the push goes to register 7.
  const uint32_t slot = (u->top + 7u) & 7u;
  // An occupied slot refuses the value whatever the guest's exception masks say, and TOP stays
  // put. x86p_x87_load_raw is the variant that follows the mask and pushes the indefinite.
  if (u->tags[slot] != kX87TagEmpty) {
    u->status |= kX87StatusIE | kX87StatusSF | kX87StatusC1;
    return 0;
  }
  u->top = static_cast<uint8_t>(slot);
  u->regs[slot] = clean(v);
  u->tags[slot] = kX87TagValid;
  return 1;
}

int x86p_x87_push(X86pX87* u, long double v) { return x86p_x87_push_raw(u, from_ld(v)); }

int x86p_x87_load_raw(X86pX87* u, X86pF80 v) {
  if (!u) return 0;
  const uint32_t slot = (u->top + 7u) & 7u;
  if (u->tags[slot] != kX87TagEmpty) {
    // An unmasked overflow returns before TOP or any register changes, leaving just the status
    // bits set. A masked one overwrites the occupied register with the indefinite and still moves
    // TOP.
    if (!stack_fault(u, true)) return 0;
    v = kX87Indefinite;
  }
  u->top = static_cast<uint8_t>(slot);
  put(u, 0, v);
  return 1;
}

int x86p_x87_load_register(X86pX87* u, uint32_t i) {
  if (!u || i > 7) return 0;
  // The value is copied before the push moves TOP, because afterwards the same i would name a
  // different register.
  X86pF80 v = u->regs[phys(u, i)];
  if (empty(u, i)) {
    if (!stack_fault(u, false)) return 0;
    v = kX87Indefinite;
  }
  return x86p_x87_load_raw(u, v);
}

int x86p_x87_store_register(X86pX87* u, uint32_t i, uint32_t pops) {
  if (!u || i > 7) return 0;
  X86pF80 v = u->regs[phys(u, 0)];
  if (empty(u, 0)) {
    if (!stack_fault(u, false)) return 0;
    v = kX87Indefinite;
  }
  // The destination is numbered before the pop. FSTP ST(1) thus writes the old ST(1), which the
  // pop then makes the new ST(0), while a store to ST(0) with one pop merely discards the top.
  put(u, i, v);
  pop_slot(u, pops);
  return 1;
}

int x86p_x87_store_bits(X86pX87* u, uint32_t kind, uint32_t pops, uint64_t* out) {
  if (!u || !out) return 0;
  X86pF80 v = u->regs[phys(u, 0)];
  if (empty(u, 0)) {
    if (!stack_fault(u, false)) return 0;
    v = kX87Indefinite;  // converts to the integer or the float indefinite
  }
  // The plain numbers 2, 4 and 8 are integer widths in bytes, and 0x14 and 0x18 are the 4-byte and
  // 8-byte floats. An unknown kind returns without popping. The integer cases may also set IE when
  // the value does not fit.
  switch (kind) {
    case 2: *out = x86p_x87_to_i16(u, v); break;
    case 4: *out = x86p_x87_to_i32(u, v); break;
    case 8: *out = x86p_x87_to_i64(u, v); break;
    case 0x14: *out = x86p_x87_reg_to_f32_bits(u, v); break;
    case 0x18: *out = x86p_x87_reg_to_f64_bits(u, v); break;
    default: return 0;
  }
  pop_slot(u, pops);
  return 1;
}

void x86p_x87_discard(X86pX87* u, uint32_t n) {
  if (u) pop_slot(u, n);
}

int x86p_x87_pop_raw(X86pX87* u, X86pF80* out) {
  if (!u) return 0;
  const uint32_t slot = u->top & 7u;
  if (u->tags[slot] == kX87TagEmpty) {
    // An underflow is reported with C1 clear, which tells it from an overflow. TOP does not move,
    // and the mask in the control word is not consulted.
    u->status = static_cast<uint16_t>((u->status & ~(kX87StatusIE | kX87StatusSF | kX87StatusC1)) | kX87StatusIE |
                                      kX87StatusSF);
    return 0;
  }
  if (out) *out = u->regs[slot];
  u->tags[slot] = kX87TagEmpty;
  u->top = static_cast<uint8_t>((slot + 1) & 7u);
  return 1;
}

int x86p_x87_pop(X86pX87* u, long double* out) {
  X86pF80 v{};
  if (!x86p_x87_pop_raw(u, &v)) return 0;
  if (out) *out = to_ld(v);
  return 1;
}

// Reads without raising anything: an empty register just answers 0 and leaves out alone. The
// instructions that use this decide themselves whether an empty register is a stack fault.
int x86p_x87_get_raw(const X86pX87* u, uint32_t i, X86pF80* out) {
  if (!u || i > 7 || !out) return 0;
  const uint32_t p = phys(u, i);
  if (u->tags[p] == kX87TagEmpty) return 0;
  *out = u->regs[p];
  return 1;
}

int x86p_x87_get(const X86pX87* u, uint32_t i, long double* out) {
  X86pF80 v{};
  if (!out || !x86p_x87_get_raw(u, i, &v)) return 0;
  *out = to_ld(v);
  return 1;
}

// Marks the register valid even if it was empty, and never faults. TOP stays, so writing an empty
// ST(i) raises the depth by one without a push.
int x86p_x87_set_raw(X86pX87* u, uint32_t i, X86pF80 v) {
  if (!u || i > 7) return 0;
  const uint32_t p = phys(u, i);
  u->regs[p] = clean(v);
  u->tags[p] = kX87TagValid;
  return 1;
}

int x86p_x87_set(X86pX87* u, uint32_t i, long double v) { return x86p_x87_set_raw(u, i, from_ld(v)); }

int x86p_x87_exchange(X86pX87* u, uint32_t i) {
  if (!u || i > 7) return 0;
  // The two can be the same register when i is 0. The exchange then changes no value, but the
  // empty check and the clearing of C1 still apply.
  const uint32_t p0 = phys(u, 0), pi = phys(u, i);
  if (u->tags[p0] == kX87TagEmpty || u->tags[pi] == kX87TagEmpty) {
    if (!stack_fault(u, false)) return 0;
    // The empty ones take the indefinite, then the two are exchanged.
    for (const uint32_t p : std::array<uint32_t, 2>{p0, pi})
      if (u->tags[p] == kX87TagEmpty) {
        u->regs[p] = kX87Indefinite;
        u->tags[p] = kX87TagValid;
      }
  } else {
    u->status &= static_cast<uint16_t>(~kX87StatusC1);
  }
  const X86pF80 t = u->regs[p0];
  u->regs[p0] = u->regs[pi];
  u->regs[pi] = t;
  return 1;
}

int x86p_x87_free(X86pX87* u, uint32_t i) {
  // TOP is not moved and the contents remain, so the freed register can lie in the middle of the
  // stack.
  if (!u || i > 7) return 0;
  u->tags[phys(u, i)] = kX87TagEmpty;
  return 1;
}

int x86p_x87_depth(const X86pX87* u) {
  if (!u) return 0;
  int n = 0;
  // Counts tags, not the distance from TOP, so the result is right even when freed registers leave
  // gaps.
  for (uint8_t t : u->tags) n += t != kX87TagEmpty;
  return n;
}

uint16_t x86p_x87_status(const X86pX87* u) {
  if (!u) return 0;
  // TOP lives in its own field, and bits 11 to 13 of the stored status are ignored and replaced
  // here. With top = 5 they read 0x2800. Code that shows the guest its status word must come
  // through here, not read the field.
  return static_cast<uint16_t>((u->status & ~0x3800u) | ((u->top & 7u) << 11));
}

int x86p_x87_clear_exceptions(X86pX87* u) {
  if (!u) return 0;
  // Clears the low byte, with the exception flags, SF and the summary bit, and also the busy bit
  // 15. The condition codes survive.
  u->status &= 0x7F00u;
  return 1;
}

int x86p_x87_push_constant(X86pX87* u, uint32_t op) {
  if (!u) return 0;
  for (const Constant& c : kConstants)
    if (c.op == op) return x86p_x87_load_raw(u, make(c.significand, c.sign_exponent));
  return 0;
}

// --- Arithmetic and comparisons ---

int x86p_x87_arith_raw(X86pX87* u, uint32_t op, uint32_t i, X86pF80 operand, int reverse) {
  if (!u || op > kX87Div || i > 7) return 0;
  const uint32_t p = phys(u, i);
  if (u->tags[p] == kX87TagEmpty) {
    if (!stack_fault(u, false)) return 0;
    put(u, i, kX87Indefinite);
    return 1;
  }
  // The register is the left operand unless reverse is set. With ST(i) = 10 and an operand of 3, a
  // subtraction gives 7, and reversed it gives -7. The swap comes before the census call, so both
  // see the operands in their final order.
  X86pF80 left = u->regs[p], right = operand;
  if (reverse) {
    const X86pF80 t = left;
    left = right;
    right = t;
  }
  if (u->census) x86p_x87_census_note_ext80(u, op, left, right);
  if (op == kX87Div && is_zero(right) && !is_zero(left) && !is_nan(left)) u->status |= kX87StatusZE;
  u->regs[p] = host_arith(op, u->control, left, right);
  u->tags[p] = kX87TagValid;
  return 1;
}

int x86p_x87_arith_register(X86pX87* u, uint32_t op, uint32_t dst, uint32_t src, int reverse, uint32_t pops) {
  if (!u || op > kX87Div || dst > 7 || src > 7) return 0;
  // Both registers are checked here because x86p_x87_arith_raw sees the source as a plain value
  // and could not tell that it came from an empty one.
  if (empty(u, dst) || empty(u, src)) {
    if (!stack_fault(u, false)) return 0;
    put(u, dst, kX87Indefinite);
  } else if (!x86p_x87_arith_raw(u, op, dst, u->regs[phys(u, src)], reverse)) {
    return 0;
  }
  // Pops after the result is stored. For FADDP ST(1) the sum goes to ST(1), and the pop makes it
  // the new ST(0). An unmasked fault has returned earlier, so it pops nothing.
  pop_slot(u, pops);
  return 1;
}

int x86p_x87_arith(X86pX87* u, uint32_t op, uint32_t i, long double operand, int reverse) {
  return x86p_x87_arith_raw(u, op, i, from_ld(operand), reverse);
}

int x86p_x87_compare(X86pX87* u, X86pF80 operand) {
  if (!u) return 0;
  X86pF80 st0{};
  if (!x86p_x87_get_raw(u, 0, &st0)) {
    if (!stack_fault(u, false)) return 0;
    // An underflow reads as unordered, with all three codes set. stack_fault has already cleared
    // C1.
    u->status |= kX87StatusC3 | kX87StatusC2 | kX87StatusC0;
    return 1;
  }
  // Clears C0 to C3 (0x4700) and nothing else. The outcome is then added: C0 for ST(0) below the
  // operand, C3 for equal, none for above.
  u->status &= 0xB8FFu;
  if (unordered(st0) || unordered(operand)) {
    u->status |= kX87StatusC3 | kX87StatusC2 | kX87StatusC0 | kX87StatusIE;
    return 1;
  }
  const int c = compare_ordered(st0, operand);
  if (c < 0) u->status |= kX87StatusC0;
  if (c == 0) u->status |= kX87StatusC3;
  return 1;
}

int x86p_x87_compare_register(X86pX87* u, uint32_t i, uint32_t pops) {
  if (!u || i > 7) return 0;
  X86pF80 sti{};
  if (!x86p_x87_get_raw(u, i, &sti)) {
    if (!stack_fault(u, false)) return 0;
    u->status |= kX87StatusC3 | kX87StatusC2 | kX87StatusC0;
  } else if (!x86p_x87_compare(u, sti)) {
    return 0;
  }
  // Reached after a comparison or a masked fault, so both pop alike. At most two registers are
  // removed, whatever count is passed.
  pop_slot(u, pops < 2 ? pops : 2);
  return 1;
}

int x86p_x87_compare_operand(X86pX87* u, X86pF80 operand, uint32_t pops) {
  if (!x86p_x87_compare(u, operand)) return 0;
  pop_slot(u, pops < 2 ? pops : 2);
  return 1;
}

int x86p_x87_compare_flags(X86pX87* u, X86pLazyFlags* flags, uint32_t i) {
  if (!u || i > 7) return 0;
  X86pF80 st0{}, sti{};
  uint32_t image;
  if (!x86p_x87_get_raw(u, 0, &st0) || !x86p_x87_get_raw(u, i, &sti)) {
    if (!stack_fault(u, false)) return 0;
    image = 0x247;
  } else if (unordered(st0) || unordered(sti)) {
    image = 0x247;
  } else {
    const int c = compare_ordered(st0, sti);
    // The flags image has CF at 0x001, PF at 0x004 and ZF at 0x040. Less gives CF, equal gives ZF
    // and greater neither, while the unordered image above sets all three.
    image = c < 0 ? 0x203 : c > 0 ? 0x202 : 0x242;
  }
  x86p_flags_set_explicit(flags, image);
  u->status &= static_cast<uint16_t>(~kX87StatusC1);  // also where a stack fault set SF
  return 1;
}

int x86p_x87_test(X86pX87* u) {
  if (!u) return 0;
  X86pF80 st0{};
  if (!x86p_x87_get_raw(u, 0, &st0)) {
    if (!stack_fault(u, false)) return 0;
    u->status |= kX87StatusC3 | kX87StatusC2 | kX87StatusC0;
    return 1;
  }
  u->status &= 0xB8FFu;
  if (unordered(st0))
    u->status |= kX87StatusC3 | kX87StatusC2 | kX87StatusC0;
  else if (is_zero(st0))
    u->status |= kX87StatusC3;
  else if (negative(st0))
    u->status |= kX87StatusC0;
  return 1;
}

int x86p_x87_sign(X86pX87* u, int absolute) {
  if (!u) return 0;
  // Works on the sign bit alone, so NaNs, infinities and zeros are treated like any number:
  // nothing is rounded and no invalid operation is raised. The host is not involved.
  const uint32_t p = phys(u, 0);
  if (u->tags[p] == kX87TagEmpty) {
    if (!stack_fault(u, false)) return 0;
    put(u, 0, kX87Indefinite);
    return 1;
  }
  u->status &= static_cast<uint16_t>(~kX87StatusC1);
  if (absolute)
    u->regs[p].sign_exponent &= 0x7FFFu;
  else
    u->regs[p].sign_exponent ^= 0x8000u;
  return 1;
}

// --- Functions ---

int x86p_x87_fn(uint32_t fn, uint16_t control, X86pF80 st0, X86pF80 st1, X86pF80* first, X86pF80* second,
                int* push, uint16_t* status) {
  // Starts from clear condition codes, as there is no unit here to take them from. Codes the
  // instruction leaves alone therefore come back as 0.
  return run_fn(fn, control, 0, st0, st1, first, second, push, status);
}

int x86p_x87_apply_fn(X86pX87* u, uint32_t fn) {
  if (!u || fn >= kX87FnCount) return 0;
  if (u->double_arith && x86p_x87_double_fn(u, fn)) return 1;
  X86pF80 st0{}, st1{};
  const bool needs_st1 = fn == kX87Fpatan || fn == kX87Fyl2x || fn == kX87Fyl2xp1 || fn == kX87Fscale ||
                         fn == kX87Fprem || fn == kX87Fprem1;
  const bool pops = fn == kX87Fpatan || fn == kX87Fyl2x || fn == kX87Fyl2xp1;
  const bool pushes = fn == kX87Fsincos || fn == kX87Fptan || fn == kX87Fxtract;
  if (!x86p_x87_get_raw(u, 0, &st0) || (needs_st1 && !x86p_x87_get_raw(u, 1, &st1))) {
    // An unmasked fault still answers 1: the instruction has been dealt with, and the fault shows
    // in the status word. A caller cannot learn of it from the return value.
    if (!stack_fault(u, false)) return 1;
    // The result's registers take the indefinite: ST(1) before the pop, or ST(0) and the
    // value pushed.
    if (pops) {
      // The indefinite goes to ST(1) first because the pop makes that register the new ST(0),
      // where the result is expected.
      put(u, 1, kX87Indefinite);
      pop_slot(u, 1);
    } else {
      put(u, 0, kX87Indefinite);
      if (pushes) x86p_x87_load_raw(u, kX87Indefinite);
    }
    return 1;
  }
  // ST(7) is the register just below TOP, the one a push would fill. Checking it before the
  // function runs keeps the operand intact when the overflow is unmasked.
  if (pushes && !empty(u, 7)) {
    // No room for the second result: the operand's register and the one pushed take the
    // indefinite.
    if (!stack_fault(u, true)) return 1;
    put(u, 0, kX87Indefinite);
    // TOP is moved by hand because x86p_x87_load_raw would find the slot occupied and raise the
    // same fault a second time.
    u->top = static_cast<uint8_t>((u->top + 7u) & 7u);
    put(u, 0, kX87Indefinite);
    return 1;
  }
  X86pF80 first{}, second{};
  int push = 0;
  uint16_t sw = 0;
  if (!run_fn(fn, u->control, u->status, st0, st1, &first, &second, &push, &sw)) return 0;
  // Only condition codes are taken from the host's status word. FSQRT hands over C1 alone, so the
  // guest's other three codes stay as they were.
  const uint16_t merge = fn == kX87Fsqrt ? kX87StatusC1 : kX87StatusConditionMask;
  u->status = static_cast<uint16_t>((u->status & ~merge) | (sw & merge));
  if (pops) {
    // run_fn received both operands as values, so dropping the old ST(0) loses nothing. The result
    // then overwrites what was ST(1).
    pop_slot(u, 1);
    x86p_x87_set_raw(u, 0, first);
    return 1;
  }
  x86p_x87_set_raw(u, 0, first);
  // The register for the second result was found empty above, so this push cannot overflow. For an
  // out-of-range operand push is 0 and ST(0) gets its own value back.
  if (push) x86p_x87_load_raw(u, second);
  return 1;
}

// --- Conversions ---

X86pF80 x86p_x87_reg_from_f32_bits(uint32_t bits) { return host_from_f32(bits); }
long double x86p_x87_from_f32(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return to_ld(host_from_f32(bits));
}
X86pF80 x86p_x87_reg_from_f64_bits(uint64_t bits) { return host_from_f64(bits); }
long double x86p_x87_from_f64(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  return to_ld(host_from_f64(bits));
}

X86pF80 x86p_x87_reg_from_real_operand(uint64_t bits, uint32_t size) {
  const uint32_t frac_bits = size == 4 ? 23 : 52, exp_bits = size == 4 ? 8 : 11;
  const uint64_t frac = bits & ((uint64_t(1) << frac_bits) - 1);
  const uint64_t exp = (bits >> frac_bits) & ((uint64_t(1) << exp_bits) - 1);
  const bool quiet = (frac >> (frac_bits - 1)) & 1;
  // A signaling NaN is widened by hand because a host load would quiet it. The f32 pattern
  // 0x7F800001 becomes significand 0x8000010000000000 with exponent 0x7FFF: the integer bit is
  // added and the fraction shifted left by 40, or by 11 for an f64. The quiet bit stays clear.
  if (exp == (uint64_t(1) << exp_bits) - 1 && frac != 0 && !quiet) {
    const uint16_t sign = ((bits >> (frac_bits + exp_bits)) & 1) ? 0x8000 : 0;
    return make((uint64_t(1) << 63) | (frac << (63 - frac_bits)), uint16_t(sign | 0x7FFF));
  }
  return size == 4 ? host_from_f32(uint32_t(bits)) : host_from_f64(bits);
}

uint32_t x86p_x87_reg_to_f32_bits(const X86pX87* u, X86pF80 v) {
  return host_to_f32(u ? u->control : kX87ControlDefault, v);
}
float x86p_x87_to_f32(const X86pX87* u, long double v) {
  const uint32_t bits = x86p_x87_reg_to_f32_bits(u, from_ld(v));
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
uint64_t x86p_x87_reg_to_f64_bits(const X86pX87* u, X86pF80 v) {
  return host_to_f64(u ? u->control : kX87ControlDefault, v);
}
double x86p_x87_to_f64(const X86pX87* u, long double v) {
  const uint64_t bits = x86p_x87_reg_to_f64_bits(u, from_ld(v));
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

void x86p_x87_reg_from_f80(X86pF80* dst, const void* src10) {
  if (!dst) return;
  X86pF80 v{};
  // Ten bytes are copied into a zeroed value, so the padding is defined. A null source yields +0.
  if (src10) std::memcpy(&v, src10, 10);
  *dst = v;
}
void x86p_x87_from_f80(long double* dst, const void* src10) {
  if (!dst) return;
  long double v = 0;
  if (src10) std::memcpy(&v, src10, 10);
  *dst = v;
}
void x86p_x87_reg_to_f80(void* dst10, const X86pF80* src) {
  if (!dst10) return;
  const X86pF80 zero{};
  // Writes exactly ten bytes, so the destination need not have room for the padding of a whole
  // X86pF80.
  std::memcpy(dst10, src ? src : &zero, 10);
}
void x86p_x87_to_f80(void* dst10, const long double* src) {
  if (!dst10) return;
  const X86pF80 zero{};
  if (src)
    std::memcpy(dst10, src, 10);
  else
    std::memcpy(dst10, &zero, 10);
}
void x86p_x87_reg_from_long_double(X86pF80* dst, const long double* src) {
  if (!dst) return;
  *dst = src ? from_ld(*src) : X86pF80{};
}
void x86p_x87_reg_to_long_double(long double* dst, const X86pF80* src) {
  if (!dst) return;
  *dst = src ? to_ld(*src) : 0.0L;
}

X86pF80 x86p_ext80_from_int(int64_t value) {
  // Zero has no leading one to normalise, and __builtin_clzll is undefined for it.
  if (value == 0) return X86pF80{};
  const bool neg = value < 0;
  // Negating in unsigned arithmetic also covers INT64_MIN, whose magnitude 2^63 does not fit an
  // int64_t.
  uint64_t mag = neg ? 0ull - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const int shifts = __builtin_clzll(mag);
  mag <<= shifts;
  // 0x403E is the biased exponent for 2^63, the weight of the top bit before shifting. For -5 the
  // shift is 61, giving significand 0xA000000000000000 and exponent 0x4001, or 0xC001 with the
  // sign. Every 64-bit integer fits exactly.
  return make(mag, static_cast<uint16_t>((0x403E - shifts) | (neg ? 0x8000 : 0)));
}

X86pF80 x86p_x87_reg_from_integer_bits(uint64_t bits, uint32_t width) {
  int64_t v;
  if (width == 2)
    v = static_cast<int16_t>(bits);
  else if (width == 4)
    v = static_cast<int32_t>(bits);
  else
    v = static_cast<int64_t>(bits);
  return x86p_ext80_from_int(v);
}

long double x86p_x87_integer_value(uint64_t bits, uint32_t width) {
  return to_ld(x86p_x87_reg_from_integer_bits(bits, width));
}

int x86p_ext80_to_int(uint16_t control, X86pF80 v, uint32_t width, int64_t* out) {
  // An answer of 0 means the value has no integer of that width, and out is then left untouched.
  // Choosing the indefinite and setting IE is left to the caller.
  if (!out || (width != 2 && width != 4 && width != 8)) return 0;
  const uint32_t rc = (control >> 10) & 3u;
  const bool neg = negative(v);
  const uint32_t e = exponent_of(v);
  const uint64_t sig = v.significand;
  uint64_t mag = 0;
  if (e == 0) {
    // A denormal is far below one half, so only the directed modes move it off zero: down takes a
    // negative one to -1, up a positive one to 1.
    if (sig != 0) {
      if (rc == 1 && neg) mag = 1;
      if (rc == 2 && !neg) mag = 1;
    }
  } else {
    if (e == 0x7FFF || (sig >> 63) == 0) return 0;
    // Exponent 16446 and above means a magnitude of at least 2^63. The one such value that fits is
    // -2^63 at width 8. Returning here also keeps the shift below at 1 or more.
    if (e > 16445) {
      if (width == 8 && neg && e == 0x403E && sig == 0x8000000000000000ull) {
        *out = INT64_MIN;
        return 1;
      }
      return 0;
    }
    if (e >= 16383) {
      // Splits the significand at the binary point. For 2.5, e is 16384 and the shift 62, so mag
      // is 2 and the fraction equals half. Round-to-nearest sees a tie with an even mag and keeps
      // 2, while 3.5 would go to 4.
      const uint32_t shift = 16446 - e;  // 1..63
      mag = sig >> shift;
      const uint64_t fraction = sig & ((1ull << shift) - 1);
      const uint64_t half = 1ull << (shift - 1);
      if (fraction != 0) {
        bool up = false;
        switch (rc) {
          case 0: up = fraction > half || (fraction == half && (mag & 1)); break;
          case 1: up = neg; break;
          case 2: up = !neg; break;
          default: break;
        }
        if (up) ++mag;
      }
    } else {
      switch (rc) {
        // Exponent 16382 covers [0.5, 1). Above one half rounds to 1, while exactly one half is a
        // tie that goes to the even 0, as does anything smaller.
        case 0: mag = (e == 16382 && sig > 0x8000000000000000ull) ? 1 : 0; break;
        case 1: mag = neg ? 1 : 0; break;
        case 2: mag = neg ? 0 : 1; break;
        default: mag = 0; break;
      }
    }
  }
  // The range is checked after rounding, since rounding may carry a value past the limit. At width
  // 2 the limit is 32768: 32767.5 rounds to it under round-to-nearest and is refused, while -32768
  // fits.
  const uint64_t limit = 1ull << (8 * width - 1);
  if ((!neg && mag > limit - 1) || (neg && mag > limit)) return 0;
  *out = neg ? static_cast<int64_t>(0ull - mag) : static_cast<int64_t>(mag);
  return 1;
}

int x86p_x87_reg_to_int(uint16_t control, X86pF80 v, uint32_t width, int64_t* out) {
  return x86p_ext80_to_int(control, v, width, out);
}

int x86p_x87_to_int(const X86pX87* u, long double v, uint32_t width, int64_t* out) {
  return x86p_ext80_to_int(u ? u->control : kX87ControlDefault, from_ld(v), width, out);
}

uint64_t x86p_x87_reg_to_integer_bits(X86pX87* u, X86pF80 v, uint32_t width) {
  int64_t r = 0;
  const uint64_t mask = width == 2 ? 0xFFFFull : width == 4 ? 0xFFFFFFFFull : ~0ull;
  // The mask drops the sign extension, so -1 at width 2 gives 0xFFFF and not 64 set bits.
  if (x86p_ext80_to_int(u ? u->control : kX87ControlDefault, v, width, &r)) return static_cast<uint64_t>(r) & mask;
  if (u) u->status |= kX87StatusIE;
  // The integer indefinite is the most negative value of the width. A guest can get the same bits
  // from a valid conversion, and IE is what tells the two apart.
  return width == 2 ? 0x8000ull : width == 4 ? 0x80000000ull : 0x8000000000000000ull;
}

uint16_t x86p_x87_to_i16(X86pX87* u, X86pF80 v) { return static_cast<uint16_t>(x86p_x87_reg_to_integer_bits(u, v, 2)); }
uint32_t x86p_x87_to_i32(X86pX87* u, X86pF80 v) { return static_cast<uint32_t>(x86p_x87_reg_to_integer_bits(u, v, 4)); }
uint64_t x86p_x87_to_i64(X86pX87* u, X86pF80 v) { return x86p_x87_reg_to_integer_bits(u, v, 8); }

// --- MMX aliasing ---

uint64_t x86p_x87_mmx_read(const X86pX87* u, uint32_t n) { return u && n < 8 ? u->regs[n].significand : 0; }

void x86p_x87_mmx_write(X86pX87* u, uint32_t n, uint64_t value) {
  if (!u || n > 7) return;
  // n names a physical register and does not depend on TOP. The sign and exponent bits become all
  // ones, so the x87 side reads the register as a NaN, an infinity or an unsupported format, not
  // as a finite number.
  u->regs[n].significand = value;
  u->regs[n].sign_exponent = 0xFFFF;
  for (uint8_t& t : u->tags) t = kX87TagValid;
}

void x86p_x87_emms(X86pX87* u) {
  if (!u) return;
  // Only the tags change. The register contents can still be read through x86p_x87_mmx_read.
  for (uint8_t& t : u->tags) t = kX87TagEmpty;
}

// --- Software rounding path ---

long double x86p_x87_round(uint16_t control, long double value) {
  const uint32_t pc = (control >> 8) & 3u;
  // 0 selects 24 bits and 2 selects 53. The other two settings leave the value at the full width
  // of long double.
  if (pc != 0 && pc != 2) return value;
  if (value == 0 || std::isinf(value) || std::isnan(value)) return value;
  const int precision = pc == 0 ? 24 : 53;
  int exponent = 0;
  // The fraction lies in [0.5, 1) in magnitude, so scaling by the precision puts every bit to be
  // kept before the point. For 1 + 2^-24 at 24 bits, scaled is 2^23 + 0.5. The tie leaves the even
  // 2^23, and scaling back gives 1.0.
  const long double fraction = std::frexp(value, &exponent);
  const long double scaled = std::ldexp(fraction, precision);
  long double t = std::trunc(scaled);
  const long double dropped = scaled - t;
  const long double sign = value < 0 ? -1.0L : 1.0L;
  // t was truncated toward zero, so each mode only has to decide whether to step one unit away
  // from it. The last mode is truncation itself and needs no step.
  switch ((control >> 10) & 3u) {
    case 0:
      if (std::fabs(dropped) > 0.5L || (std::fabs(dropped) == 0.5L && std::fmod(t, 2.0L) != 0)) t += sign;
      break;
    case 1:
      if (dropped != 0 && value < 0) t -= 1;
      break;
    case 2:
      if (dropped != 0 && value > 0) t += 1;
      break;
    default:
      break;
  }
  return std::ldexp(t, exponent - precision);
}

long double x86p_x87_arith_portable(uint16_t control, uint32_t op, long double a, long double b) {
  long double r;
  switch (op) {
    case kX87Add: r = a + b; break;
    case kX87Sub: r = a - b; break;
    case kX87Mul: r = a * b; break;
    default: r = a / b; break;
  }
  return x86p_x87_round(control, r);
}

// --- Census ---

void x86p_x87_set_op_census(X86pX87* u, X86pX87Census* census) {
  // The unit stores just the pointer, so the census must outlive its use here or be detached by
  // passing null.
  if (u) u->census = census;
}

void x86p_x87_census_note_ext80(X86pX87* u, uint32_t op, X86pF80, X86pF80) {
  // The operands are not looked at: an operation is counted by its kind and by the two control
  // fields, each two bits wide and so within 0 to 3.
  if (!u || !u->census || op > kX87Div) return;
  u->census->operations[op] += 1;
  u->census->by_precision[(u->control >> 8) & 3u] += 1;
  u->census->by_rounding[(u->control >> 10) & 3u] += 1;
}

void x86p_x87_census_note_reg(X86pX87* u, uint32_t op, uint32_t i, X86pF80 operand) {
  X86pF80 st{};
  // An empty register is not counted, and no stack fault is raised for it.
  if (!x86p_x87_get_raw(u, i, &st)) return;
  x86p_x87_census_note_ext80(u, op, st, operand);
}

// --- Capabilities ---

int x86p_x87_double_arith_available(void) { return 0; }
int x86p_x87_set_double_arith(X86pX87* u, int on) {
  // Switching the mode on is refused, in line with x86p_x87_double_arith_available. Switching it
  // off succeeds and clears the field.
  if (!u || on) return 0;
  u->double_arith = 0;
  return 1;
}
// Answering 0 makes x86p_x87_apply_fn go on to the 80-bit host function even if double_arith is
// set.
int x86p_x87_double_fn(X86pX87*, uint32_t) { return 0; }
int x86p_x87_fn_available(void) { return 1; }
int x86p_x87_precision_is_exact(void) { return 1; }
int x86p_x87_values_are_supported(void) { return 1; }
int x86p_x87_ext80_of_st(void) { return 0; }
int x86p_x87_arith_ext80_fast(void) { return 0; }

// --- Names ---

const char* x86p_x87_insn_name(uint32_t op) { return op < kX87InsnCount ? kInsnNames[op] : "unknown"; }
const char* x86p_x87_op_name(uint32_t op) { return op < 4 ? kOpNames[op] : "unknown"; }
const char* x86p_x87_fn_name(uint32_t fn) { return fn < kX87FnCount ? kFnNames[fn] : "?"; }
