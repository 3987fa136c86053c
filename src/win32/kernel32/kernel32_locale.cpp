// KERNEL32 locale, code pages and character conversion.
#include "win32/kernel32/kernel32_locale.h"

#include <cstring>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/guest_heap.h"
#include "guest/dll_boundary.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace vd::native {

// Answers locale and text calls for a single setting, US English with Windows-1252, working on
// guest memory through copies. The A and W entry points mostly share one helper, told apart by a
// flag or element type. The usual path resolves the count argument, answers a size query if the
// capacity is 0, refuses a buffer that is too small, checks that the source is readable, converts
// in host vectors and writes the result back. Failures return 0, mostly after setting the shared
// last error. Case mapping and character classes cover ASCII alone; other characters pass
// unchanged or get class 0.
const uint16_t cp1252_80_9f[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

namespace {

constexpr uint32_t kNormIgnoreCase = 0x1;
constexpr uint32_t kLcmapLowercase = 0x100;
constexpr uint32_t kLcmapUppercase = 0x200;
constexpr uint32_t kLcmapSortkey = 0x400;
constexpr uint32_t kCtCtype1 = 1;
constexpr uint32_t kCountToNul = 0xFFFFFFFFu;  // -1

struct LocaleField {
  uint32_t type;
  const char* text;
};
// Keyed by the low 16 bits of the requested type; a type without a row is refused. The texts must
// stay plain ASCII, because the wide call widens them one char at a time.
const LocaleField kLocaleFields[] = {
    {0x0002, "en-US"}, {0x0004, "1252"}, {0x0005, "ENU"}, {0x000B, "437"},
    {0x000E, "."},     {0x000F, ","},    {0x0059, "en"},  {0x005A, "US"},
};

// Running total of characters replaced by a substitute in WideCharToMultiByte, read by the closing
// report.
uint64_t g_narrow_lost = 0;
// One flag serves all unknown types and both the A and W calls, so after the first report a
// different unknown type fails without a message.
bool g_locale_type_said = false;
bool g_enum_said = false;
// Guest address of the locale id string, 0 until an enumeration has allocated it; later
// enumerations reuse the block.
uint32_t g_enum_block = 0;

// A count argument: -1 means the length plus the NUL (`length` counts the text's units).
// Any other negative count is no length at all: false, with the last error
// ERROR_INVALID_PARAMETER (what Windows answers).
bool count_of(uint32_t count, uint32_t text, const char* what, size_t (*length)(uint32_t, const char*),
              uint32_t* n) {
  // The terminator is part of the result: "abc" with -1 gives 4, so the converted output is
  // terminated too. An explicit count of 3 gives 3, and no NUL is added.
  if (count == kCountToNul) {
    *n = static_cast<uint32_t>(length(text, what) + 1);
    return true;
  }
  // Catches 0x80000000 to 0xFFFFFFFE, which would otherwise be taken as lengths of 2 GB and more.
  if (static_cast<int32_t>(count) < 0) {
    g_last_error = kErrorInvalidParameter;
    return false;
  }
  *n = count;
  return true;
}

// A guest-given count is checked against mapped memory before anything is allocated for it.
void require_readable(uint32_t address, uint64_t bytes, const char* what) {
  // Zero bytes pass with any address, null included. Otherwise a null or unreadable range is
  // reported as a guest fault, before a vector is sized from a number the guest chose.
  if (bytes != 0 && (address == 0 || !guest_memory_is_readable(address, bytes))) win_guest_fault(what, address, bytes, false);
}

std::vector<uint8_t> read_bytes(uint32_t address, uint32_t n, const char* what) {
  require_readable(address, n, what);
  std::vector<uint8_t> v(n);
  win_copy_in(v.data(), address, n, what);
  return v;
}
std::vector<uint16_t> read_units(uint32_t address, uint32_t n, const char* what) {
  // Widened to 64 bits before doubling: in 32 bits, 0x80000000 units would wrap to 0 bytes and
  // pass the check.
  require_readable(address, uint64_t(n) * 2, what);
  std::vector<uint16_t> v(n);
  win_copy_in(v.data(), address, size_t(n) * 2, what);
  return v;
}

uint32_t lower_ascii(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
uint32_t upper_ascii(uint32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// Returns the CompareString results: 1 for less, 2 for equal, 3 for greater, leaving 0 free to
// mean failure. The order is by plain code value, not by language rules: "a" against "B" gives 3
// (0x61 over 0x42), but 1 when case is ignored, as both are lowered first.
template <typename T>
uint32_t compare(const std::vector<T>& a, const std::vector<T>& b, bool ignore_case) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    uint32_t x = a[i], y = b[i];
    if (ignore_case) {
      // Values from 0x80 up are not folded, so accented letters that differ in case remain
      // different even when case is ignored.
      x = x < 0x80 ? lower_ascii(x) : x;
      y = y < 0x80 ? lower_ascii(y) : y;
    }
    if (x != y) return x < y ? 1 : 3;
  }
  // The common part is equal, so length decides: "ab" against "abc" gives 1.
  if (a.size() == b.size()) return 2;
  return a.size() < b.size() ? 1 : 3;
}

// The high 16 bits of the type carry option flags, so they are masked off before the lookup. Null
// means the field is not known.
const char* locale_field(uint32_t type) {
  for (const LocaleField& f : kLocaleFields)
    if (f.type == (type & 0xFFFF)) return f.text;
  return nullptr;
}

void get_locale_info(X86pCpu* cpu, bool wide) {
  uint32_t type = win_arg(cpu, 2);
  uint32_t buffer = win_arg(cpu, 3);
  uint32_t size = win_arg(cpu, 4);
  const char* text = locale_field(type);
  if (!text) {
    if (!g_locale_type_said) {
      g_locale_type_said = true;
      vd_log_warn("kernel32: GetLocaleInfo LCTYPE 0x%x is not answered -- inventing a locale field is how a wrong "
                  "decimal separator ends up in the game's own output. Reported once; each unknown type returns "
                  "0.\n",
                  type);
    }
    g_last_error = kErrorInvalidParameter;
    return win_ret(cpu, 0, 4);
  }
  // Counts the NUL, in characters rather than bytes: "en-US" needs 6, in the A and W forms alike.
  uint32_t need = static_cast<uint32_t>(strlen(text) + 1);
  // A size of 0 asks for the needed length, so the buffer pointer is not looked at.
  if (size == 0) return win_ret(cpu, need, 4);
  if (size < need) {
    g_last_error = kErrorInsufficientBuffer;
    return win_ret(cpu, 0, 4);
  }
  if (!wide) {
    win_copy_out(buffer, text, need, "kernel32: GetLocaleInfoA buffer");
  } else {
    // Builds the wide text by widening each char, terminator included, which is why the byte count
    // below is twice the character count.
    std::vector<uint16_t> w(text, text + need);
    win_copy_out(buffer, w.data(), size_t(need) * 2, "kernel32: GetLocaleInfoW buffer");
  }
  win_ret(cpu, need, 4);
}

// T is the character type, uint8_t for the A call and uint16_t for the W call, and must agree with
// `wide`, which picks the length function and the message texts.
template <typename T>
void lcmap(X86pCpu* cpu, bool wide) {
  uint32_t flags = win_arg(cpu, 2);
  uint32_t source = win_arg(cpu, 3);
  uint32_t count = win_arg(cpu, 4);
  uint32_t destination = win_arg(cpu, 5);
  uint32_t capacity = win_arg(cpu, 6);
  const char* what = wide ? "kernel32: LCMapStringW source" : "kernel32: LCMapStringA source";
  if (flags & kLcmapSortkey) {
    vd_log_warn("kernel32: LCMapString with LCMAP_SORTKEY is NOT implemented -- a sort key's whole contract is its "
                "byte order, and an invented one sorts wrongly instead of failing. Returning 0.\n");
    g_last_error = kErrorInvalidParameter;
    return win_ret(cpu, 0, 6);
  }
  uint32_t n = 0;
  if (!(count_of(count, source, what, wide ? win_wcslen : win_strlen, &n))) return win_ret(cpu, 0, 6);
  // The mapping is one character to one character, so the source count is also the size needed.
  // The size query comes before the capacity check, which would otherwise reject 0 as too small.
  if (capacity == 0) return win_ret(cpu, n, 6);
  if (capacity < n) {
    g_last_error = kErrorInsufficientBuffer;
    return win_ret(cpu, 0, 6);
  }
  require_readable(source, uint64_t(n) * sizeof(T), what);
  // The whole source is copied in before anything is written, so the guest may pass the same
  // buffer as source and destination.
  std::vector<T> chars(n);
  win_copy_in(chars.data(), source, size_t(n) * sizeof(T), what);
  for (T& c : chars) {
    if (c >= 0x80) continue;
    // Uppercase wins if both flags are set; with neither, the text is copied unchanged.
    if (flags & kLcmapUppercase) c = static_cast<T>(upper_ascii(c));
    else if (flags & kLcmapLowercase) c = static_cast<T>(lower_ascii(c));
  }
  win_copy_out(destination, chars.data(), size_t(n) * sizeof(T),
               wide ? "kernel32: LCMapStringW destination" : "kernel32: LCMapStringA destination");
  win_ret(cpu, n, 6);
}

// GetStringType over `first` (the index of the info-type argument) and what follows.
void string_type(X86pCpu* cpu, int first, bool wide) {
  // The A form has a locale argument in front, so its info type is argument 2 and it takes 5
  // arguments; the W form starts at 1 and takes 4. The same sum is also the index of the output
  // pointer.
  int words = first + 3;
  uint32_t info = win_arg(cpu, first);
  uint32_t source = win_arg(cpu, first + 1);
  uint32_t count = win_arg(cpu, first + 2);
  uint32_t types = win_arg(cpu, first + 3);
  if (info != kCtCtype1) {
    vd_log_warn("kernel32: GetStringType info 0x%x is not CT_CTYPE1; only the character-class table is implemented, "
                "so this returns 0 rather than a made-up one.\n",
                info);
    g_last_error = kErrorInvalidParameter;
    return win_ret(cpu, 0, words);
  }
  if (!source || !types) return win_ret(cpu, 0, words);
  const char* what = wide ? "kernel32: GetStringTypeW source" : "kernel32: GetStringTypeA source";
  std::vector<uint16_t> out;
  uint32_t n = 0;
  if (!(count_of(count, source, what, wide ? win_wcslen : win_strlen, &n))) return win_ret(cpu, 0, words);
  if (wide) {
    // With a count of -1 the terminator is classified as well: "ab" stores three entries, the last
    // being 0x020 for NUL. The guest's array must have room for it.
    for (uint16_t u : read_units(source, n, what)) out.push_back(ctype1(u));
  } else {
    for (uint8_t b : read_bytes(source, n, what)) out.push_back(ctype1(b));
  }
  const char* out_what = "kernel32: GetStringType type array";
  // Each entry is 16 bits wide, so the address moves on by 2 per character for narrow sources too.
  for (size_t i = 0; i < out.size(); ++i) win_store16(types + static_cast<uint32_t>(2 * i), out[i], out_what);
  win_ret(cpu, 1, words);
}

}  // namespace

// Builds the CT_CTYPE1 bits, several of which can apply at once: 'A' gives 0x181 (upper, hex
// digit, alphabetic), '7' gives 0x084 (digit, hex digit), a space 0x048 (space, blank) and a tab
// 0x068, as it is a control character too. Values from 0x80 up get 0.
uint16_t ctype1(uint32_t c) {
  if (c >= 0x80) return 0;
  uint16_t bits = 0;
  bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
  if (upper) bits |= 0x001;
  if (lower) bits |= 0x002;
  if (digit) bits |= 0x004;
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) bits |= 0x008;
  if (c > 0x20 && c < 0x7F && !upper && !lower && !digit) bits |= 0x010;
  if (c < 0x20 || c == 0x7F) bits |= 0x020;
  if (c == ' ' || c == '\t') bits |= 0x040;
  if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits |= 0x080;
  if (upper || lower) bits |= 0x100;
  return bits;
}

// Only 0x80 to 0x9F differ from Unicode and go through the table: 0x80 becomes 0x20AC, while 0xE9
// stays 0x00E9. Table entries equal to their own byte, such as 0x81, make those bytes survive a
// round trip.
uint16_t cp1252_to_unicode(uint8_t byte) { return byte >= 0x80 && byte <= 0x9F ? cp1252_80_9f[byte - 0x80] : byte; }

// Reverse lookup, -1 when no byte exists. Unit 0x2019 is found at index 18 and gives 0x92. Units
// 0x80 to 0x9F are not passed straight through: 0x0081 is in the table and gives 0x81, but 0x0085
// is not and gives -1.
int cp1252_from_unicode(uint16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return unit;
  for (int i = 0; i < 32; ++i)
    if (cp1252_80_9f[i] == unit) return 0x80 + i;
  return -1;
}

uint64_t kernel32_narrowed_count() { return g_narrow_lost; }

// The enumeration block's address is merely forgotten, so the next enumeration allocates a new
// one.
void k32_locale_reset_for_tests() {
  g_narrow_lost = 0;
  g_locale_type_said = g_enum_said = false;
  g_enum_block = 0;
}

}  // namespace vd::native

using namespace vd::native;

// Prints nothing when no character was replaced.
void kernel32_narrowing_report() {
  if (g_narrow_lost)
    vd_log_warn("  kernel32: %lu character(s) had no Windows-1252 byte and were narrowed to a substitute -- those "
                "strings are NOT what the guest produced.\n",
                static_cast<unsigned long>(g_narrow_lost));
}

void imp_KERNEL32_GetACP(X86pCpu* cpu) { win_ret(cpu, 1252, 0); }
void imp_KERNEL32_GetOEMCP(X86pCpu* cpu) { win_ret(cpu, 437, 0); }
void imp_KERNEL32_GetUserDefaultLCID(X86pCpu* cpu) { win_ret(cpu, 1033, 0); }

void imp_KERNEL32_IsValidCodePage(X86pCpu* cpu) {
  uint32_t cp = win_arg(cpu, 1);
  win_ret(cpu, cp == 0 || cp == 1 || cp == 437 || cp == 1252 ? 1 : 0, 1);
}

// Only the low 16 bits, the language id, are compared, so 0x10409 is accepted just as 0x409 (1033)
// is.
void imp_KERNEL32_IsValidLocale(X86pCpu* cpu) { win_ret(cpu, (win_arg(cpu, 1) & 0xFFFF) == 1033 ? 1 : 0, 2); }

void imp_KERNEL32_GetCPInfo(X86pCpu* cpu) {
  uint32_t info = win_arg(cpu, 2);
  if (!info) return win_ret(cpu, 0, 2);
  const char* what = "kernel32: GetCPInfo structure";
  // The clear covers the whole 20-byte structure, so its lead-byte ranges read as empty. That
  // agrees with the maximum character size of 1 stored next.
  win_clear(info, 20, what);
  win_store32(info, 1, what);
  win_store8(info + 4, '?', what);
  win_ret(cpu, 1, 2);
}

void imp_KERNEL32_GetLocaleInfoA(X86pCpu* cpu) { get_locale_info(cpu, false); }
void imp_KERNEL32_GetLocaleInfoW(X86pCpu* cpu) { get_locale_info(cpu, true); }

void imp_KERNEL32_EnumSystemLocalesA(X86pCpu* cpu) {
  uint32_t callback = win_arg(cpu, 1);
  if (!g_enum_block) {
    // Eight hex digits and the NUL. The string has to be in guest memory because the guest
    // callback receives its address. A failed allocation leaves 0, and the next call tries again.
    g_enum_block = guest_malloc(9);
    if (g_enum_block) win_copy_out(g_enum_block, "00000409", 9, "kernel32: EnumSystemLocalesA block");
  }
  if (!g_enum_said) {
    g_enum_said = true;
    vd_log_info("kernel32: EnumSystemLocalesA enumerates exactly ONE locale (00000409, en-US) -- this host is "
                "single-locale by construction, and the callback at 0x%08x is real guest code.\n",
                callback);
  }
  if (g_enum_block && callback) {
    const uint32_t args[1] = {g_enum_block};
    win_call_guest_stdcall(callback, args, 1);
  }
  win_ret(cpu, 1, 2);
}

namespace {

// CompareStringA/W: a negative count means up to the terminator (not counted).
void compare_string(X86pCpu* cpu, bool wide) {
  // Unlike count_of, a negative count leaves the terminator out, and any negative value is
  // accepted, not just -1. A null string returns 0, which is distinct from the three comparison
  // results.
  uint32_t flags = win_arg(cpu, 2);
  uint32_t s1 = win_arg(cpu, 3), c1 = win_arg(cpu, 4), s2 = win_arg(cpu, 5), c2 = win_arg(cpu, 6);
  if (!s1 || !s2) return win_ret(cpu, 0, 6);
  const char* what = wide ? "kernel32: CompareStringW string" : "kernel32: CompareStringA string";
  auto length = [&](uint32_t s) { return static_cast<uint32_t>(wide ? win_wcslen(s, what) : win_strlen(s, what)); };
  if (static_cast<int32_t>(c1) < 0) c1 = length(s1);
  if (static_cast<int32_t>(c2) < 0) c2 = length(s2);
  bool ignore_case = flags & kNormIgnoreCase;
  win_ret(cpu,
          wide ? compare(read_units(s1, c1, what), read_units(s2, c2, what), ignore_case)
               : compare(read_bytes(s1, c1, what), read_bytes(s2, c2, what), ignore_case),
          6);
}

}  // namespace

void imp_KERNEL32_CompareStringA(X86pCpu* cpu) { compare_string(cpu, false); }
void imp_KERNEL32_CompareStringW(X86pCpu* cpu) { compare_string(cpu, true); }

void imp_KERNEL32_LCMapStringA(X86pCpu* cpu) { lcmap<uint8_t>(cpu, false); }
void imp_KERNEL32_LCMapStringW(X86pCpu* cpu) { lcmap<uint16_t>(cpu, true); }
void imp_KERNEL32_GetStringTypeA(X86pCpu* cpu) { string_type(cpu, 2, false); }
void imp_KERNEL32_GetStringTypeW(X86pCpu* cpu) { string_type(cpu, 1, true); }

void imp_KERNEL32_MultiByteToWideChar(X86pCpu* cpu) {
  uint32_t cp = win_arg(cpu, 1);
  uint32_t source = win_arg(cpu, 3);
  uint32_t count = win_arg(cpu, 4);
  uint32_t destination = win_arg(cpu, 5);
  uint32_t capacity = win_arg(cpu, 6);
  // The accepted values all convert through the same 1252 table. Another code page stops the run
  // before the source is read, rather than returning an error to the guest.
  if (cp != 0 && cp != 1 && cp != 1252) {
    vd_log_warn("kernel32: MultiByteToWideChar code page %u is not implemented -- this host is single-code-page "
                "(1252). UTF-8 in particular is refused rather than widened byte-by-byte, which would silently "
                "produce a different string.\n",
                cp);
    win_stop();
  }
  const char* what = "kernel32: MultiByteToWideChar source";
  uint32_t n = 0;
  if (!count_of(count, source, what, win_strlen, &n)) return win_ret(cpu, 0, 6);
  // Each byte becomes exactly one unit, so n is both the answer to a size query and the number of
  // units written. Capacity is counted in units, not bytes.
  if (capacity == 0) return win_ret(cpu, n, 6);
  if (capacity < n) {
    g_last_error = kErrorInsufficientBuffer;
    return win_ret(cpu, 0, 6);
  }
  std::vector<uint8_t> in = read_bytes(source, n, what);
  std::vector<uint16_t> out;
  out.reserve(n);
  for (uint8_t b : in) out.push_back(cp1252_to_unicode(b));
  const char* out_what = "kernel32: MultiByteToWideChar destination";
  for (uint32_t i = 0; i < n; ++i) win_store16(destination + 2 * i, out[i], out_what);
  win_ret(cpu, n, 6);
}

void imp_KERNEL32_WideCharToMultiByte(X86pCpu* cpu) {
  uint32_t source = win_arg(cpu, 3);
  uint32_t count = win_arg(cpu, 4);
  uint32_t destination = win_arg(cpu, 5);
  uint32_t size = win_arg(cpu, 6);
  uint32_t default_ptr = win_arg(cpu, 7);
  uint32_t used_ptr = win_arg(cpu, 8);
  const char* what = "kernel32: WideCharToMultiByte source";
  uint32_t n = 0;
  if (!count_of(count, source, what, win_wcslen, &n)) return win_ret(cpu, 0, 8);
  // Each unit becomes exactly one byte, substitutes included, so the size is known without
  // converting. A size query therefore leaves the used-default flag and the lost-character total
  // untouched.
  if (size == 0) return win_ret(cpu, n, 8);
  if (size < n) {
    g_last_error = kErrorInsufficientBuffer;
    return win_ret(cpu, 0, 8);
  }
  // A null pointer selects '?'. The guest's own substitute is read just when a conversion will
  // take place.
  uint8_t fallback = default_ptr ? win_load8(default_ptr, "kernel32: WideCharToMultiByte default character") : '?';
  uint32_t replaced = 0;
  std::vector<uint16_t> in = read_units(source, n, what);
  std::vector<uint8_t> out;
  out.reserve(n);
  for (uint16_t u : in) {
    int b = cp1252_from_unicode(u);
    // Works unit by unit, so a surrogate pair yields two substitutes and counts as two lost
    // characters.
    if (b < 0) {
      ++replaced;
      out.push_back(fallback);
    } else {
      out.push_back(static_cast<uint8_t>(b));
    }
  }
  const char* out_what = "kernel32: WideCharToMultiByte destination";
  for (uint32_t i = 0; i < n; ++i) win_store8(destination + i, out[i], out_what);
  // Written as a 32-bit value, and also when nothing was replaced, so the guest does not read an
  // old flag.
  if (used_ptr) win_store32(used_ptr, replaced ? 1 : 0, "kernel32: WideCharToMultiByte used-default flag");
  g_narrow_lost += replaced;
  win_ret(cpu, n, 8);
}

namespace vd::native {
// A and W forms need separate rows, as each name has its own wrapper that fixes the character
// width for the shared helper.
const HostImport kKernel32LocaleImports[] = {
    {"GetACP", 0, imp_KERNEL32_GetACP},
    {"GetOEMCP", 0, imp_KERNEL32_GetOEMCP},
    {"GetUserDefaultLCID", 0, imp_KERNEL32_GetUserDefaultLCID},
    {"IsValidCodePage", 0, imp_KERNEL32_IsValidCodePage},
    {"IsValidLocale", 0, imp_KERNEL32_IsValidLocale},
    {"GetCPInfo", 0, imp_KERNEL32_GetCPInfo},
    {"GetLocaleInfoA", 0, imp_KERNEL32_GetLocaleInfoA},
    {"GetLocaleInfoW", 0, imp_KERNEL32_GetLocaleInfoW},
    {"EnumSystemLocalesA", 0, imp_KERNEL32_EnumSystemLocalesA},
    {"CompareStringA", 0, imp_KERNEL32_CompareStringA},
    {"CompareStringW", 0, imp_KERNEL32_CompareStringW},
    {"LCMapStringA", 0, imp_KERNEL32_LCMapStringA},
    {"LCMapStringW", 0, imp_KERNEL32_LCMapStringW},
    {"GetStringTypeA", 0, imp_KERNEL32_GetStringTypeA},
    {"GetStringTypeW", 0, imp_KERNEL32_GetStringTypeW},
    {"MultiByteToWideChar", 0, imp_KERNEL32_MultiByteToWideChar},
    {"WideCharToMultiByte", 0, imp_KERNEL32_WideCharToMultiByte},
};
const size_t kKernel32LocaleImportCount = sizeof kKernel32LocaleImports / sizeof kKernel32LocaleImports[0];
}  // namespace vd::native
