// x87 unit model: the guest's floating-point register stack inside the CPU record.
//
// Eight physical 80-bit registers (each in a 16-byte slot), ST(i) = R[(TOP + i) mod 8],
// a tag byte per register (0 valid, 3 empty), TOP, control word and status word (TOP is
// kept apart and merged in by x86p_x87_status). Every rounding operation (arithmetic,
// functions, narrowing stores) runs on the host x87 under the guest's precision and
// rounding control, with the host's exception masks always set so that no guest control
// word can make the host trap. Integer conversions are done in software.
//
// Status bits the model produces: IE and SF (and C1) on stack overflow/underflow, IE on a NaN
// comparison, ZE on a finite or infinite dividend over zero, IE on a failed integer
// conversion, C0-C3 from comparisons and functions. Host exception flags are never copied.
//
// Naming: the *_raw and reg_* forms take the register format X86pF80 (by value, which
// SysV passes in two integer registers: translated code can call them directly); the plain
// forms take the host's own 80-bit long double.
#pragma once
#include <cstddef>
#include <cstdint>

struct X86pLazyFlags;

// One register slot: 64-bit significand with explicit integer bit, then the sign and
// 15-bit exponent word; bytes 10-15 are padding (kept zero by the model).
struct X86pF80 {
  uint64_t significand;
  uint16_t sign_exponent;
  uint16_t pad[3];
};
static_assert(sizeof(X86pF80) == 16);

// Operation census. Only the operation, precision and rounding counters move in this build.
struct X86pX87Census {
  uint64_t operations[4];          // by arithmetic operation
  uint64_t rule_took[4];           // by arithmetic operation (stays 0)
  uint64_t refused_control[4];     // by arithmetic operation (stays 0)
  uint64_t refused_special[4];     // by arithmetic operation (stays 0)
  uint64_t by_precision[4];        // by PC 0-3
  uint64_t by_rounding[4];         // by RC 0-3
  uint8_t rules_measured;          // stays 0: the encoding-level fast path is unavailable
};

struct X86pX87 {
  X86pF80 regs[8];        // physical registers R0-R7
  uint8_t tags[8];        // 0 valid, 3 empty
  uint8_t top;            // 0-7
  uint8_t pad0;
  uint16_t control;       // 0x37F after reset
  uint16_t status;        // without TOP (bits 11-13 stay 0)
  uint8_t double_arith;   // binary64 arithmetic request; only 0 is accepted
  uint8_t pad1[3];
  X86pX87Census* census;  // null when no census is attached
};
static_assert(offsetof(X86pX87, tags) == 128);
static_assert(offsetof(X86pX87, top) == 136);
static_assert(offsetof(X86pX87, control) == 138);
static_assert(offsetof(X86pX87, status) == 140);

inline constexpr uint16_t kX87ControlDefault = 0x037F;
inline constexpr uint16_t kX87ControlExceptionMasks = 0x003F;
inline constexpr uint8_t kX87TagValid = 0;
inline constexpr uint8_t kX87TagEmpty = 3;

inline constexpr uint16_t kX87StatusIE = 0x0001;
inline constexpr uint16_t kX87StatusDE = 0x0002;
inline constexpr uint16_t kX87StatusZE = 0x0004;
inline constexpr uint16_t kX87StatusOE = 0x0008;
inline constexpr uint16_t kX87StatusUE = 0x0010;
inline constexpr uint16_t kX87StatusPE = 0x0020;
inline constexpr uint16_t kX87StatusSF = 0x0040;
inline constexpr uint16_t kX87StatusES = 0x0080;
inline constexpr uint16_t kX87StatusC0 = 0x0100;
inline constexpr uint16_t kX87StatusC1 = 0x0200;
inline constexpr uint16_t kX87StatusC2 = 0x0400;
inline constexpr uint16_t kX87StatusC3 = 0x4000;
inline constexpr uint16_t kX87StatusB = 0x8000;
inline constexpr uint16_t kX87StatusConditionMask = 0x4700;

// x87 operation numbers of the decoder.
enum X86pX87Insn : uint32_t {
  kX87Fld = 0, kX87Fild = 1, kX87Fst = 2, kX87Fist = 3, kX87Farith = 4, kX87Fcom = 5,
  kX87Fxch = 6, kX87Fchs = 7, kX87Fabs = 8, kX87Fldz = 9, kX87Fld1 = 10, kX87Fldpi = 11,
  kX87Fnstsw = 12, kX87Fldcw = 13, kX87Fnstcw = 14, kX87Ffree = 15, kX87Fninit = 16,
  kX87Fn = 17, kX87Fwait = 18, kX87Fnclex = 19, kX87Ftst = 20, kX87Fcomi = 21,
  kX87Fldl2e = 22, kX87Fldl2t = 23, kX87Fldln2 = 24, kX87Fldlg2 = 25, kX87Fcmov = 26,
  kX87Fnsave = 27, kX87Frstor = 28,
};
inline constexpr uint32_t kX87InsnCount = 29;

// Arithmetic operations.
enum X86pX87Op : uint32_t { kX87Add = 0, kX87Sub = 1, kX87Mul = 2, kX87Div = 3 };

// Function codes.
enum X86pX87Fn : uint32_t {
  kX87Fsqrt = 0, kX87Fsin = 1, kX87Fcos = 2, kX87Fsincos = 3, kX87Fptan = 4, kX87Fpatan = 5,
  kX87Fyl2x = 6, kX87Fyl2xp1 = 7, kX87F2xm1 = 8, kX87Fscale = 9, kX87Frndint = 10,
  kX87Fxtract = 11, kX87Fprem = 12, kX87Fprem1 = 13, kX87FnAbs = 14, kX87FnChs = 15,
};
inline constexpr uint32_t kX87FnCount = 16;

// The real indefinite: what a masked invalid operation leaves in a register.
inline constexpr X86pF80 kX87Indefinite = {0xC000000000000000ull, 0xFFFF, {0, 0, 0}};

// --- Unit and stack discipline (1 success, 0 failure; a null unit fails) ---
// These are the host's own pushes and pops (arguments and results of host routines): a
// stack fault changes nothing but IE, SF and C1 and fails. The instructions below answer a
// stack fault as the processor does instead (see "Instructions").
void x86p_x87_reset(X86pX87* unit);
int x86p_x87_push(X86pX87* unit, long double value);
int x86p_x87_push_raw(X86pX87* unit, X86pF80 value);
int x86p_x87_pop(X86pX87* unit, long double* out);
int x86p_x87_pop_raw(X86pX87* unit, X86pF80* out);
int x86p_x87_get(const X86pX87* unit, uint32_t i, long double* out);
int x86p_x87_get_raw(const X86pX87* unit, uint32_t i, X86pF80* out);
int x86p_x87_set(X86pX87* unit, uint32_t i, long double value);
int x86p_x87_set_raw(X86pX87* unit, uint32_t i, X86pF80 value);
int x86p_x87_exchange(X86pX87* unit, uint32_t i);
int x86p_x87_free(X86pX87* unit, uint32_t i);
int x86p_x87_depth(const X86pX87* unit);
// Guest-visible status word: the stored status with TOP in bits 11-13.
uint16_t x86p_x87_status(const X86pX87* unit);
int x86p_x87_clear_exceptions(X86pX87* unit);
// FLDZ, FLD1, FLDPI, FLDL2E, FLDL2T, FLDLN2, FLDLG2 (x87 operations 9-11, 22-25).
int x86p_x87_push_constant(X86pX87* unit, uint32_t x87_operation);

// --- Instructions ---
// A stack fault (a push onto a full stack, a read of an empty register) sets IE and SF,
// and C1 for an overflow (clear for an underflow). With IE masked the instruction then
// completes: its destination register or memory operand takes the real, integer or
// indefinite value, and its pushes and pops are done as usual; they answer 1. With IE
// unmasked nothing else changes (the guest's fault) and they answer 0.
// FLD of a value (FLD m, FILD, the constants) and of ST(i).
int x86p_x87_load_raw(X86pX87* unit, X86pF80 value);
int x86p_x87_load_register(X86pX87* unit, uint32_t i);
// FST/FSTP ST(i): ST(0) into ST(i), then `pops` pops.
int x86p_x87_store_register(X86pX87* unit, uint32_t i, uint32_t pops);
// FST/FSTP m32/m64 (kind 0x14, 0x18) and FIST/FISTP m16/m32/m64 (kind 2, 4, 8): ST(0)
// converted into *out, then `pops` pops.
int x86p_x87_store_bits(X86pX87* unit, uint32_t kind, uint32_t pops, uint64_t* out);
// An instruction's pops: ST(0) marked empty and TOP moved up, n times, whatever the tags.
void x86p_x87_discard(X86pX87* unit, uint32_t n);

// --- Arithmetic and comparisons ---
// ST(i) = ST(i) op operand, or operand op ST(i) when reverse is set.
int x86p_x87_arith(X86pX87* unit, uint32_t op, uint32_t i, long double operand, int reverse);
int x86p_x87_arith_raw(X86pX87* unit, uint32_t op, uint32_t i, X86pF80 operand, int reverse);
// ST(dst) = ST(dst) op ST(src) (reversed: ST(src) op ST(dst)), then `pops` pops.
int x86p_x87_arith_register(X86pX87* unit, uint32_t op, uint32_t dst, uint32_t src, int reverse, uint32_t pops);
int x86p_x87_compare(X86pX87* unit, X86pF80 operand);
// FCOM/FCOMP of a memory operand: the compare, then `pops` pops (up to two).
int x86p_x87_compare_operand(X86pX87* unit, X86pF80 operand, uint32_t pops);
int x86p_x87_compare_register(X86pX87* unit, uint32_t i, uint32_t pops);
// FCOMI: ST(0) against ST(i) into an explicit EFLAGS image.
int x86p_x87_compare_flags(X86pX87* unit, X86pLazyFlags* flags, uint32_t i);
int x86p_x87_test(X86pX87* unit);
int x86p_x87_sign(X86pX87* unit, int absolute);

// --- Functions ---
// An empty ST(0) (or ST(1) where needed) is a stack fault as above (the result's registers
// take the indefinite); the answer is 1 either way.
int x86p_x87_apply_fn(X86pX87* unit, uint32_t fn);
// Runs one function on the host unit under the control word, starting from clear condition
// codes (x86p_x87_apply_fn starts from the guest's). second and status may be null; status
// receives the host status word after the instruction.
int x86p_x87_fn(uint32_t fn, uint16_t control, X86pF80 st0, X86pF80 st1, X86pF80* first, X86pF80* second,
                int* push, uint16_t* status);

// --- Conversions ---
X86pF80 x86p_x87_reg_from_f32_bits(uint32_t bits);
long double x86p_x87_from_f32(float value);
X86pF80 x86p_x87_reg_from_f64_bits(uint64_t bits);
long double x86p_x87_from_f64(double value);
// The real memory operand (4 or 8 bytes) of an arithmetic instruction as the unit computes
// with it: a load as above, but a signalling NaN stays signalling, so that the NaN rules
// (a quiet NaN wins over a signalling one) see it as the processor does.
X86pF80 x86p_x87_reg_from_real_operand(uint64_t bits, uint32_t size);
// Narrowing, rounded by the unit's control word (0x37F for a null unit).
uint32_t x86p_x87_reg_to_f32_bits(const X86pX87* unit, X86pF80 value);
float x86p_x87_to_f32(const X86pX87* unit, long double value);
uint64_t x86p_x87_reg_to_f64_bits(const X86pX87* unit, X86pF80 value);
double x86p_x87_to_f64(const X86pX87* unit, long double value);
// Plain 10-byte copies: a null source reads as +0, a null destination is skipped.
void x86p_x87_reg_from_f80(X86pF80* dst, const void* src10);
void x86p_x87_from_f80(long double* dst, const void* src10);
void x86p_x87_reg_to_f80(void* dst10, const X86pF80* src);
void x86p_x87_to_f80(void* dst10, const long double* src);
void x86p_x87_reg_from_long_double(X86pF80* dst, const long double* src);
void x86p_x87_reg_to_long_double(long double* dst, const X86pF80* src);

X86pF80 x86p_ext80_from_int(int64_t value);
// Sign-extends bits from width 2, 4 or 8, then converts exactly.
X86pF80 x86p_x87_reg_from_integer_bits(uint64_t bits, uint32_t width);
long double x86p_x87_integer_value(uint64_t bits, uint32_t width);
// Software conversion with the control word's rounding control; 0 when not representable.
int x86p_ext80_to_int(uint16_t control, X86pF80 value, uint32_t width, int64_t* out);
int x86p_x87_reg_to_int(uint16_t control, X86pF80 value, uint32_t width, int64_t* out);
int x86p_x87_to_int(const X86pX87* unit, long double value, uint32_t width, int64_t* out);
// With the unit's control word; on failure IE is set and the integer indefinite answered.
uint64_t x86p_x87_reg_to_integer_bits(X86pX87* unit, X86pF80 value, uint32_t width);
uint16_t x86p_x87_to_i16(X86pX87* unit, X86pF80 value);
uint32_t x86p_x87_to_i32(X86pX87* unit, X86pF80 value);
uint64_t x86p_x87_to_i64(X86pX87* unit, X86pF80 value);

// --- MMX aliasing: MMX register n is physical register Rn ---
uint64_t x86p_x87_mmx_read(const X86pX87* unit, uint32_t n);
void x86p_x87_mmx_write(X86pX87* unit, uint32_t n, uint64_t value);
void x86p_x87_emms(X86pX87* unit);

// --- Software rounding path (not used by the translator) ---
long double x86p_x87_round(uint16_t control, long double value);
long double x86p_x87_arith_portable(uint16_t control, uint32_t op, long double a, long double b);

// --- Census ---
void x86p_x87_set_op_census(X86pX87* unit, X86pX87Census* census);
void x86p_x87_census_note_reg(X86pX87* unit, uint32_t op, uint32_t i, X86pF80 operand);
void x86p_x87_census_note_ext80(X86pX87* unit, uint32_t op, X86pF80 a, X86pF80 b);

// --- Capabilities of this build ---
int x86p_x87_double_arith_available(void);
int x86p_x87_set_double_arith(X86pX87* unit, int on);
int x86p_x87_double_fn(X86pX87* unit, uint32_t fn);
int x86p_x87_fn_available(void);
int x86p_x87_precision_is_exact(void);
int x86p_x87_values_are_supported(void);
int x86p_x87_ext80_of_st(void);
int x86p_x87_arith_ext80_fast(void);

// --- Names ---
const char* x86p_x87_insn_name(uint32_t x87_operation);
const char* x86p_x87_op_name(uint32_t op);
const char* x86p_x87_fn_name(uint32_t fn);
