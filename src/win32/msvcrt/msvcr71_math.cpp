// Runtime library math, time and the x87 helpers. Results are pushed onto the guest's
// modelled x87 stack; the _CI intrinsics and _ftol take their operands from it. rand is the
// Microsoft generator; clock counts guest milliseconds since the run began; strtod and atof
// accept only what the Microsoft runtime accepts (decimal, no hexadecimal, infinity or NaN
// spellings).
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cpu/cpu.h"
#include "cpu/x87.h"
#include "guest/boundary.h"
#include "guest/guest_clock.h"
#include "win32/msvcrt/msvcr71.h"
#include "guest/win_entry.h"

namespace {

// The Microsoft generator: state = state * 214013 + 2531011, answer bits 16..30.
constexpr uint32_t kRandMultiplier = 214013;
constexpr uint32_t kRandIncrement = 2531011;
// Starts at 1, the same state srand(1) leaves, so a guest that never seeds still gets one fixed
// sequence. rand advances this single state and srand replaces it.
uint32_t g_rand_state = 1;

// The runtime's control-word layout.
constexpr uint32_t kEmInexact = 0x00000001, kEmUnderflow = 0x00000002, kEmOverflow = 0x00000004,
                   kEmZeroDivide = 0x00000008, kEmInvalid = 0x00000010, kEmDenormal = 0x00080000;
// Each mask selects one field of the runtime's word: rounding in bits 8-9, precision in bits
// 16-17, infinity control in bit 18.
constexpr uint32_t kMcwRc = 0x00000300, kMcwPc = 0x00030000, kMcwIc = 0x00040000;
// The precision codes run the other way from the x87 field, where 0 is 24-bit, 2 is 53-bit and 3
// is 64-bit. kPc64 is zero, so 64-bit precision shows as an empty field.
constexpr uint32_t kPc24 = 0x00020000, kPc53 = 0x00010000, kPc64 = 0x00000000;
constexpr uint32_t kIcAffine = 0x00040000;

// One exception mask in both layouts. A table is needed because no shift maps one onto the other:
// invalid is x87 bit 0 but runtime bit 4, inexact is x87 bit 5 but runtime bit 0, and denormal
// stands apart at runtime bit 19.
struct MaskBit {
  uint16_t x87;
  uint32_t crt;
};
constexpr MaskBit kMaskBits[] = {
    {0x0001, kEmInvalid}, {0x0002, kEmDenormal}, {0x0004, kEmZeroDivide},
    {0x0008, kEmOverflow}, {0x0010, kEmUnderflow}, {0x0020, kEmInexact},
};

// A double fills two argument words, low half first, and first_word counts words from 1. A second
// double argument therefore starts at word 3, as atan2 and pow read it.
double arg_double(X86pCpu* cpu, int first_word) {
  uint64_t bits = uint64_t(win_arg(cpu, first_word)) | (uint64_t(win_arg(cpu, first_word + 1)) << 32);
  double d;
  memcpy(&d, &bits, 8);
  return d;
}

// Takes one operand of a _CI routine off the modelled stack. The last operand pushed comes off
// first, so two-operand callers must pop y before x.
long double pop_ci(X86pCpu* cpu) {
  long double v = 0;
  if (!x86p_x87_pop(&cpu->x87, &v)) x87_fault("x87 stack underflow entering a _CI* routine");
  return v;
}

// The decimal number at the start of `s` as the Microsoft runtime reads it: white space,
// sign, digits with one optional point, an exponent only when it has digits. Its length
// (0: no number) and value.
size_t parse_decimal(const char* s, double* value) {
  size_t i = 0;
  while (s[i] == ' ' || (s[i] >= 0x09 && s[i] <= 0x0D)) ++i;
  // The white space is left out of the copied number but still counts in the returned length.
  size_t start = i;
  if (s[i] == '+' || s[i] == '-') ++i;
  size_t digits = 0;
  while (s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (s[i] == '.') {
    ++i;
    while (s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // A lone sign or point ends here with length 0, and so does "  abc": the skipped blanks are not
  // reported, so strtod's end pointer goes back to the start of the string.
  if (digits == 0) {
    *value = 0.0;
    return 0;
  }
  if (s[i] == 'e' || s[i] == 'E') {
    // The exponent is scanned with its own index and taken over only once a digit is seen. "1e+"
    // thus gives value 1 and length 1, leaving "e+" unread.
    size_t j = i + 1;
    if (s[j] == '+' || s[j] == '-') ++j;
    if (s[j] >= '0' && s[j] <= '9') {
      while (s[j] >= '0' && s[j] <= '9') ++j;
      i = j;
    }
  }
  // The host strtod sees only the characters accepted above, so its wider grammar cannot apply:
  // "0x10" is cut to "0" and gives length 1. For "  -12.5e3x" the copy is "-12.5e3", the value
  // -12500 and the length 9.
  std::string number(s + start, i - start);
  *value = strtod(number.c_str(), nullptr);
  return i;
}

}  // namespace

// --- x87 helpers ---

void x87_crt_push(X86pCpu* cpu, long double value) {
  if (!x86p_x87_push(&cpu->x87, value)) x87_fault("x87 stack overflow returning from the CRT");
}

// Pops the top of the x87 stack and returns it as a 64-bit integer cut toward zero, so -1.5 gives
// -1. The raw register is converted directly, with no detour through a host double that would lose
// low bits of a large value.
void x87_crt_ftol(X86pCpu* cpu) {
  X86pF80 raw;
  if (!x86p_x87_pop_raw(&cpu->x87, &raw)) x87_fault("x87 stack underflow entering _ftol");
  int64_t value = 0;
  // Rounding control 11 means chop. Only this local copy is changed, so the guest's own control
  // word keeps its rounding mode.
  uint16_t truncating = static_cast<uint16_t>(cpu->x87.control | 0x0C00);
  // The x87 integer indefinite value, which stands as the answer when the conversion reports
  // failure.
  uint64_t bits = 0x8000000000000000ull;
  if (x86p_x87_reg_to_int(truncating, raw, 8, &value)) bits = static_cast<uint64_t>(value);
  win_ret64(cpu, bits, 0);
}

void vd::native::crt_ftol2(X86pCpu* cpu) { x87_crt_ftol(cpu); }
int vd::native::crt_ftol2_leaf(X86pCpu* cpu) {
  x87_crt_ftol(cpu);
  return 1;
}

namespace {
// The game executable's own _ftol2 is answered natively, as an override and a JIT leaf.
constexpr uint32_t kExeFtol2 = 0x67217C;
int crt_in_image_overrides_register() {
  x86_register_override("Vordo.exe", kExeFtol2, vd::native::crt_ftol2);
  x86_register_override_leaf("Vordo.exe", kExeFtol2, vd::native::crt_ftol2_leaf);
  return 1;
}
// Exists only for its initialiser, which performs both registrations during static initialisation.
// The value itself carries nothing.
const int kInImageOverrides = crt_in_image_overrides_register();
}  // namespace

// Rebuilds the runtime's word from the x87 control word field by field. For example 0x027F, with
// all six masks set, 53-bit precision and round to nearest, becomes 0x0009001F.
uint32_t vd::native::crt_control_from_x87(uint16_t x87) {
  uint32_t c = 0;
  for (const MaskBit& m : kMaskBits)
    if (x87 & m.x87) c |= m.crt;
  c |= uint32_t((x87 >> 10) & 3) << 8;  // rounding: same order (near, down, up, chop)
  // The reserved x87 precision code 1 falls into the default and is reported as 64-bit.
  switch ((x87 >> 8) & 3) {
    case 0: c |= kPc24; break;
    case 2: c |= kPc53; break;
    default: c |= kPc64; break;
  }
  if (x87 & 0x1000) c |= kIcAffine;
  return c;
}

// The inverse mapping. Bits 0-5 and 8-12 are cleared and rebuilt from control, while the others
// come from old_x87. 0x0009001F with an old word of 0x037F gives 0x027F, where bit 6 survives from
// the old word.
uint16_t vd::native::crt_control_to_x87(uint32_t control, uint16_t old_x87) {
  uint16_t x = static_cast<uint16_t>(old_x87 & ~0x1F3Fu);  // keeps the reserved bits
  for (const MaskBit& m : kMaskBits)
    if (control & m.crt) x |= m.x87;
  x |= static_cast<uint16_t>(((control & kMcwRc) >> 8) << 10);
  switch (control & kMcwPc) {
    case kPc24: break;
    case kPc53: x |= 0x0200; break;
    default: x |= 0x0300; break;
  }
  if (control & kMcwIc) x |= 0x1000;
  return x;
}

// --- Results on the x87 stack ---

#define VD_CRT_DOUBLE_FN(id, expr)                \
  void imp_MSVCR71_##id(X86pCpu* cpu) {          \
    double x = arg_double(cpu, 1);               \
    x87_crt_push(cpu, static_cast<long double>(expr)); \
    win_ret_cdecl(cpu, cpu->eax);                \
  }
// Each line expands to a stub that reads one double and pushes the result. EAX is handed back
// unchanged because a cdecl double is returned in ST(0).
VD_CRT_DOUBLE_FN(ceil, std::ceil(x))
VD_CRT_DOUBLE_FN(floor, std::floor(x))
VD_CRT_DOUBLE_FN(fabs, std::fabs(x))
VD_CRT_DOUBLE_FN(sqrt, std::sqrt(x))
VD_CRT_DOUBLE_FN(exp, std::exp(x))
VD_CRT_DOUBLE_FN(log, std::log(x))
#undef VD_CRT_DOUBLE_FN

void imp_MSVCR71_atan2(X86pCpu* cpu) {
  double y = arg_double(cpu, 1), x = arg_double(cpu, 3);
  x87_crt_push(cpu, std::atan2(y, x));
  win_ret_cdecl(cpu, cpu->eax);
}

void imp_MSVCR71_pow(X86pCpu* cpu) {
  double x = arg_double(cpu, 1), y = arg_double(cpu, 3);
  x87_crt_push(cpu, std::pow(x, y));
  win_ret_cdecl(cpu, cpu->eax);
}

void imp_MSVCR71_atof(X86pCpu* cpu) {
  std::string s = win_string(win_arg(cpu, 1), "atof(string)");
  double v = 0;
  parse_decimal(s.c_str(), &v);
  x87_crt_push(cpu, v);
  win_ret_cdecl(cpu, cpu->eax);
}

void imp_MSVCR71_strtod(X86pCpu* cpu) {
  uint32_t s = win_arg(cpu, 1), end_p = win_arg(cpu, 2);
  std::string text = win_string(s, "strtod(string)");
  double v = 0;
  // parse_decimal counts from the start of the text, blanks included, so adding its result to the
  // guest address gives the end pointer directly.
  size_t used = parse_decimal(text.c_str(), &v);
  if (end_p) win_store32(end_p, s + static_cast<uint32_t>(used), "strtod(end)");
  x87_crt_push(cpu, v);
  win_ret_cdecl(cpu, cpu->eax);
}

void imp_MSVCR71__CIpow(X86pCpu* cpu) {
  // y was pushed last and lies on top. Swapping these two pops would compute y to the power x.
  long double y = pop_ci(cpu);
  long double x = pop_ci(cpu);
  x87_crt_push(cpu, powl(x, y));
  win_ret_cdecl(cpu, cpu->eax);
}

void imp_MSVCR71__CIfmod(X86pCpu* cpu) {
  long double y = pop_ci(cpu);
  long double x = pop_ci(cpu);
  x87_crt_push(cpu, fmodl(x, y));
  win_ret_cdecl(cpu, cpu->eax);
}

void imp_MSVCR71__CIacos(X86pCpu* cpu) {
  long double x = pop_ci(cpu);
  x87_crt_push(cpu, acosl(x));
  win_ret_cdecl(cpu, cpu->eax);
}

void imp_MSVCR71__CIasin(X86pCpu* cpu) {
  long double x = pop_ci(cpu);
  x87_crt_push(cpu, asinl(x));
  win_ret_cdecl(cpu, cpu->eax);
}

// --- Integer results ---

void imp_MSVCR71__finite(X86pCpu* cpu) { win_ret_cdecl(cpu, ((win_arg(cpu, 2) >> 20) & 0x7FF) != 0x7FF ? 1 : 0); }

void imp_MSVCR71__ftol(X86pCpu* cpu) { x87_crt_ftol(cpu); }

// _controlfp never changes the denormal mask (that is _control87's business).
void imp_MSVCR71__controlfp(X86pCpu* cpu) {
  uint32_t value = win_arg(cpu, 1), mask = win_arg(cpu, 2) & ~kEmDenormal;
  // The merge is done in the runtime's layout, since value and mask are given in it. From x87
  // 0x037F, value 0x10000 with mask 0x30000 turns 0x0008001F into 0x0009001F and stores 0x027F. A
  // mask of 0 only reads the word.
  uint32_t c = vd::native::crt_control_from_x87(cpu->x87.control);
  c = (c & ~mask) | (value & mask);
  cpu->x87.control = vd::native::crt_control_to_x87(c, cpu->x87.control);
  win_ret_cdecl(cpu, vd::native::crt_control_from_x87(cpu->x87.control));
}

void imp_MSVCR71_rand(X86pCpu* cpu) {
  // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. From state 1 the new
  // state is 2745024, and shifting it right by 16 gives 41.
  g_rand_state = g_rand_state * kRandMultiplier + kRandIncrement;
  win_ret_cdecl(cpu, (g_rand_state >> 16) & 0x7FFF);
}

void imp_MSVCR71_srand(X86pCpu* cpu) {
  g_rand_state = win_arg(cpu, 1);
  win_ret_cdecl(cpu, 0);
}

// Milliseconds (CLOCKS_PER_SEC 1000) of guest time since the run began.
void imp_MSVCR71_clock(X86pCpu* cpu) {
  // Going through int64_t first makes a long run wrap modulo 2^32, where a direct conversion of an
  // oversized double to uint32_t would be undefined. 12.3456 s gives 12345.
  win_ret_cdecl(cpu, static_cast<uint32_t>(static_cast<int64_t>(guest_clock_elapsed_s() * 1000.0)));
}

void imp_MSVCR71_time(X86pCpu* cpu) {
  uint32_t t_p = win_arg(cpu, 1);
  // Host wall-clock seconds, unlike clock, which follows guest time. The low 32 bits are kept to
  // fit the guest's word.
  uint32_t now = static_cast<uint32_t>(static_cast<int64_t>(::time(nullptr)));
  if (t_p) win_store32(t_p, now, "time(t)");
  win_ret_cdecl(cpu, now);
}

VD_CRT_ALIAS(_CIacos)
VD_CRT_ALIAS(_CIasin)
VD_CRT_ALIAS(_CIfmod)
VD_CRT_ALIAS(_CIpow)
VD_CRT_ALIAS(_finite)
VD_CRT_ALIAS(_ftol)
VD_CRT_ALIAS(atan2)
VD_CRT_ALIAS(atof)
VD_CRT_ALIAS(ceil)
VD_CRT_ALIAS(exp)
VD_CRT_ALIAS(fabs)
VD_CRT_ALIAS(floor)
VD_CRT_ALIAS(log)
VD_CRT_ALIAS(pow)
VD_CRT_ALIAS(rand)
VD_CRT_ALIAS(sqrt)
VD_CRT_ALIAS(srand)
VD_CRT_ALIAS(strtod)

namespace vd::native {
// Each row holds the import name, the MSVCR71 handler and the MSVCRT handler. The last is nullptr
// for _controlfp, clock and time, which have no alias above, so a new alias must be added in both
// places.
const CrtImport kMsvcrtMathImports[] = {
    {"_CIacos", imp_MSVCR71__CIacos, imp_MSVCRT__CIacos},
    {"_CIasin", imp_MSVCR71__CIasin, imp_MSVCRT__CIasin},
    {"_CIfmod", imp_MSVCR71__CIfmod, imp_MSVCRT__CIfmod},
    {"_CIpow", imp_MSVCR71__CIpow, imp_MSVCRT__CIpow},
    {"_controlfp", imp_MSVCR71__controlfp, nullptr},
    {"_finite", imp_MSVCR71__finite, imp_MSVCRT__finite},
    {"_ftol", imp_MSVCR71__ftol, imp_MSVCRT__ftol},
    {"atan2", imp_MSVCR71_atan2, imp_MSVCRT_atan2},
    {"atof", imp_MSVCR71_atof, imp_MSVCRT_atof},
    {"ceil", imp_MSVCR71_ceil, imp_MSVCRT_ceil},
    {"clock", imp_MSVCR71_clock, nullptr},
    {"exp", imp_MSVCR71_exp, imp_MSVCRT_exp},
    {"fabs", imp_MSVCR71_fabs, imp_MSVCRT_fabs},
    {"floor", imp_MSVCR71_floor, imp_MSVCRT_floor},
    {"log", imp_MSVCR71_log, imp_MSVCRT_log},
    {"pow", imp_MSVCR71_pow, imp_MSVCRT_pow},
    {"rand", imp_MSVCR71_rand, imp_MSVCRT_rand},
    {"sqrt", imp_MSVCR71_sqrt, imp_MSVCRT_sqrt},
    {"srand", imp_MSVCR71_srand, imp_MSVCRT_srand},
    {"strtod", imp_MSVCR71_strtod, imp_MSVCRT_strtod},
    {"time", imp_MSVCR71_time, nullptr},
};
const size_t kMsvcrtMathImportCount = sizeof kMsvcrtMathImports / sizeof kMsvcrtMathImports[0];
}  // namespace vd::native
