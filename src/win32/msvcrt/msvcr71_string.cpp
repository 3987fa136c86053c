// Runtime library memory, string, character-class and integer conversion functions, done
// by the host on guest memory with the answers the Microsoft runtime gives. Every guest
// range is page-tested first, so a bad guest pointer stops the run by name instead of
// faulting the host. Block writers tell the guest watch and the write watch.
#include <cstring>
#include <string>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/modules.h"
#include "win32/msvcrt/msvcr71.h"
#include "guest/win_entry.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"

namespace {

// Entries read their cdecl arguments with win_arg, work on guest memory through host pointers and
// answer with win_ret_cdecl. g only adds the memory base and tests nothing, so a page test or
// win_strlen has to come before the pointer it makes is used. Functions that may stop early, such
// as the bounded compares, test one byte at a time, while others measure the whole string first.
// State kept between calls is the strtok position and the two watches. The rows at the end of the
// file pair each name with its entry points, and the import table builder reads them from there.
uint8_t* g(uint32_t address) { return g_guest_memory_base + address; }

// Length 0 passes with any address, null included, because no byte is touched. The sum is taken in
// 64 bits: 0xFFFFFFF0 plus 0x20 is 0x100000010, past the 4 GiB guest space, where a 32-bit sum
// would wrap to 0x10 and pass.
void need_readable(uint32_t address, size_t length, const char* what) {
  if (length == 0) return;
  if (address == 0 || uint64_t(address) + length > 0x100000000ull || !guest_memory_is_readable(address, length))
    win_guest_fault(what, address, length, false);
}

// The same tests as need_readable but for write access; the last argument tells win_guest_fault
// that the access was a write.
void need_writable(uint32_t address, size_t length, const char* what) {
  if (length == 0) return;
  if (address == 0 || uint64_t(address) + length > 0x100000000ull || !guest_memory_is_writable(address, length))
    win_guest_fault(what, address, length, true);
}

// The guest watch: a block write over the watched address is reported once, then disarmed.
void guest_watch_check(const char* name, uint32_t start, uint64_t end) {
  uint32_t w = g_guest_watch_addr;
  // A watch address of 0 means the watch is off. The range is half open, so a block of length 0
  // has start equal to end and matches nothing.
  if (w == 0 || !(start <= w && w < end)) return;
  const char* body = g_sample_ep ? x86_native_name_at(g_sample_ep) : nullptr;
  // The end is printed in 32 bits, so a block that reaches the very top of guest memory shows
  // 0x00000000 as its end.
  vd_log_info("[GWATCH] %s writes [0x%08x,0x%08x) covering watched 0x%08x; running body was 0x%08x %s\n", name,
               start, static_cast<uint32_t>(end), w, g_sample_ep, body ? body : "(?)");
  g_guest_watch_addr = 0;
}

// The byte-class answers of the classic locale; anything outside 0..255 is in no class.
bool in_byte_range(uint32_t c) { return c < 256; }
// These tests take the full 32-bit argument. A guest -1 arrives as 0xFFFFFFFF and fails the upper
// bounds instead of being cut down to the byte 0xFF.
bool c_upper(uint32_t c) { return c >= 'A' && c <= 'Z'; }
bool c_lower(uint32_t c) { return c >= 'a' && c <= 'z'; }
bool c_digit(uint32_t c) { return c >= '0' && c <= '9'; }
bool c_alpha(uint32_t c) { return c_upper(c) || c_lower(c); }
bool c_space(uint32_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
// What is left of the printable range after letters and digits; the range starts at 0x21, so the
// space is not punctuation.
bool c_punct(uint32_t c) { return c >= 0x21 && c <= 0x7E && !c_alpha(c) && !c_digit(c); }
// Only the 26 ASCII letters change; bytes from 0x80 up come back as they are.
uint8_t ascii_lower(uint8_t c) { return c_upper(c) ? static_cast<uint8_t>(c + 32) : c; }
uint8_t ascii_upper(uint8_t c) { return c_lower(c) ? static_cast<uint8_t>(c - 32) : c; }

// Both sides are folded to lower case, which decides where the characters between 'Z' and 'a'
// sort: '_' against 'A' gives 0x5F - 0x61 = -2. Testing byte by byte lets a difference end the
// walk before an unreadable page that the guest would not have reached either. A limit of 0
// answers 0.
int compare_ci(uint32_t a, uint32_t b, size_t limit, const char* what) {
  for (size_t i = 0; i < limit; ++i) {
    need_readable(a + static_cast<uint32_t>(i), 1, what);
    need_readable(b + static_cast<uint32_t>(i), 1, what);
    int ca = ascii_lower(*g(a + static_cast<uint32_t>(i)));
    int cb = ascii_lower(*g(b + static_cast<uint32_t>(i)));
    // Equal bytes that are both 0 mean both strings ended together, and the difference is then 0.
    if (ca != cb || ca == 0) return ca - cb;
  }
  return 0;
}

uint32_t g_strtok_next = 0;  // the one hidden position of strtok, for the whole process

}  // namespace

// Call this after the write, since it reads the watched dword back to report its new value. It
// fires only if the block covers all four bytes: with dest 0x1000 and length 8, a watch on 0x1004
// fires, and one on 0x1005 does not because 0x1008 is below 0x1009. Length 0 cannot satisfy both
// bounds.
void vd::native::crt_write_watch_dst(uint32_t dest, uint32_t length) {
  uint32_t a = vd_write_watch_addr;
  if (a == 0) return;
  if (dest <= a && uint64_t(dest) + length >= uint64_t(a) + 4) {
    uint32_t v = 0;
    guest_memory_try_read(a, &v, 4);
    vd_write_watch_fire(a, v);
  }
}

void vd::native::crt_strtok_reset_for_tests() { g_strtok_next = 0; }

// --- Memory ---

namespace {

// memcpy and memmove: both move, so an overlapping memcpy copies as the guest's runtime does.
void move_block(X86pCpu* cpu, const char* name, const char* source_what, const char* destination_what) {
  uint32_t d = win_arg(cpu, 1), s = win_arg(cpu, 2), n = win_arg(cpu, 3);
  // Both ranges are tested before any byte moves. The guest watch is told before the copy and the
  // write watch after it, because the latter reports the value now in memory.
  need_readable(s, n, source_what);
  need_writable(d, n, destination_what);
  guest_watch_check(name, d, uint64_t(d) + n);
  // With n = 0 the pointers may be null or wild, so no host pointer is made from them.
  if (n) memmove(g(d), g(s), n);
  vd::native::crt_write_watch_dst(d, n);
  win_ret_cdecl(cpu, d);
}

}  // namespace

void imp_MSVCR71_memcpy(X86pCpu* cpu) { move_block(cpu, "memcpy", "memcpy(source)", "memcpy(destination)"); }

void imp_MSVCR71_memmove(X86pCpu* cpu) { move_block(cpu, "memmove", "memmove(source)", "memmove(destination)"); }

void imp_MSVCR71_memset(X86pCpu* cpu) {
  uint32_t d = win_arg(cpu, 1), c = win_arg(cpu, 2), n = win_arg(cpu, 3);
  need_writable(d, n, "memset(destination)");
  guest_watch_check("memset", d, uint64_t(d) + n);
  // Only the low byte of the fill value counts: 0x1FF fills with 0xFF.
  if (n) memset(g(d), static_cast<int>(c & 0xFF), n);
  vd::native::crt_write_watch_dst(d, n);
  win_ret_cdecl(cpu, d);
}

// --- Strings ---

void imp_MSVCR71_strlen(X86pCpu* cpu) {
  win_ret_cdecl(cpu, static_cast<uint32_t>(win_strlen(win_arg(cpu, 1), "strlen(string)")));
}

void imp_MSVCR71_strcpy(X86pCpu* cpu) {
  uint32_t d = win_arg(cpu, 1), s = win_arg(cpu, 2);
  // The extra 1 is the terminator, which is page-tested and copied with the text.
  size_t n = win_strlen(s, "strcpy(source)") + 1;
  need_writable(d, n, "strcpy(destination)");
  memmove(g(d), g(s), n);
  win_ret_cdecl(cpu, d);
}

void imp_MSVCR71_strcat(X86pCpu* cpu) {
  uint32_t d = win_arg(cpu, 1), s = win_arg(cpu, 2);
  size_t dl = win_strlen(d, "strcat(destination)");
  size_t n = win_strlen(s, "strcat(source)") + 1;
  // dl is the index of the old terminator, which the first copied byte replaces. For "ab" plus
  // "cd", dl is 2 and n is 3, so bytes 2 to 4 are written and only they need to be writable.
  need_writable(d + static_cast<uint32_t>(dl), n, "strcat(destination)");
  // n was measured before the write, so appending a string to itself ends properly: "ab" onto
  // itself copies "ab" and the old terminator, giving "abab".
  memmove(g(d + static_cast<uint32_t>(dl)), g(s), n);
  win_ret_cdecl(cpu, d);
}

void imp_MSVCR71_strncpy(X86pCpu* cpu) {
  uint32_t d = win_arg(cpu, 1), s = win_arg(cpu, 2), count = win_arg(cpu, 3);
  // The whole count is tested, not just the text length, because the rest of the field is filled
  // with zeros.
  need_writable(d, count, "strncpy(destination)");
  size_t i = 0;
  for (; i < count; ++i) {
    need_readable(s + static_cast<uint32_t>(i), 1, "strncpy(source)");
    uint8_t c = *g(s + static_cast<uint32_t>(i));
    if (c == 0) break;
  }
  guest_watch_check("strncpy", d, uint64_t(d) + count);
  if (i) memmove(g(d), g(s), i);
  // "abc" with count 5 gets two zero bytes; with count 3 it gets none, and the destination is left
  // without a terminator, as the C standard has it.
  if (count > i) memset(g(d + static_cast<uint32_t>(i)), 0, count - i);
  vd::native::crt_write_watch_dst(d, count);
  win_ret_cdecl(cpu, d);
}

void imp_MSVCR71_strncat(X86pCpu* cpu) {
  uint32_t d = win_arg(cpu, 1), s = win_arg(cpu, 2), count = win_arg(cpu, 3);
  // `at` is the address of the destination's terminator, where the appended text begins.
  uint32_t at = d + static_cast<uint32_t>(win_strlen(d, "strncat(destination)"));
  size_t n = 0;
  for (; n < count; ++n) {
    need_readable(s + static_cast<uint32_t>(n), 1, "strncat(source)");
    if (*g(s + static_cast<uint32_t>(n)) == 0) break;
  }
  // One byte more than the text is written, so count limits the copied characters and not the
  // terminator: "ab" plus "cdef" with count 2 gives "abcd" and a zero, three bytes written.
  need_writable(at, n + 1, "strncat(destination)");
  guest_watch_check("strncat", at, uint64_t(at) + n + 1);
  memmove(g(at), g(s), n);
  *g(at + static_cast<uint32_t>(n)) = 0;
  vd::native::crt_write_watch_dst(at, static_cast<uint32_t>(n + 1));
  win_ret_cdecl(cpu, d);
}

// strcmp answers -1, 0 or 1; strncmp the difference of the first differing bytes.
void imp_MSVCR71_strcmp(X86pCpu* cpu) {
  uint32_t a = win_arg(cpu, 1), b = win_arg(cpu, 2);
  size_t la = win_strlen(a, "strcmp(first)"), lb = win_strlen(b, "strcmp(second)");
  // The shorter string's terminator takes part, so a prefix sorts first: "ab" against "abc"
  // compares three bytes and meets 0 against 'c'. Neither read goes past its own terminator.
  int r = memcmp(g(a), g(b), (la < lb ? la : lb) + 1);
  // memcmp promises only the sign of its answer, so the sign is turned into the fixed values here.
  win_ret_cdecl(cpu, static_cast<uint32_t>(r < 0 ? -1 : r > 0 ? 1 : 0));
}

void imp_MSVCR71_strncmp(X86pCpu* cpu) {
  uint32_t a = win_arg(cpu, 1), b = win_arg(cpu, 2), count = win_arg(cpu, 3);
  int r = 0;
  for (uint32_t i = 0; i < count; ++i) {
    need_readable(a + i, 1, "strncmp(first)");
    need_readable(b + i, 1, "strncmp(second)");
    int ca = *g(a + i), cb = *g(b + i);
    // Stopping at a shared terminator keeps the walk from reading beyond the strings when count is
    // larger than they are. 'a' against 'c' answers -2.
    if (ca != cb || ca == 0) {
      r = ca - cb;
      break;
    }
  }
  win_ret_cdecl(cpu, static_cast<uint32_t>(r));
}

void imp_MSVCR71_strchr(X86pCpu* cpu) {
  uint32_t s = win_arg(cpu, 1);
  uint8_t c = static_cast<uint8_t>(win_arg(cpu, 2));
  size_t n = win_strlen(s, "strchr(string)");
  // Searching n + 1 bytes includes the terminator, so a search for 0 finds the end of the string
  // instead of answering null.
  const void* hit = memchr(g(s), c, n + 1);
  win_ret_cdecl(cpu, hit ? static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - g_guest_memory_base) : 0);
}

void imp_MSVCR71_strrchr(X86pCpu* cpu) {
  uint32_t s = win_arg(cpu, 1);
  uint8_t c = static_cast<uint8_t>(win_arg(cpu, 2));
  size_t n = win_strlen(s, "strrchr(string)");
  uint32_t hit = 0;
  // The scan runs through the terminator as strchr does, and a later match replaces an earlier
  // one, which leaves the last.
  for (size_t i = 0; i <= n; ++i)
    if (*g(s + static_cast<uint32_t>(i)) == c) hit = s + static_cast<uint32_t>(i);
  win_ret_cdecl(cpu, hit);
}

void imp_MSVCR71_strstr(X86pCpu* cpu) {
  uint32_t s = win_arg(cpu, 1), f = win_arg(cpu, 2);
  std::string hay = win_string(s, "strstr(string)");
  std::string needle = win_string(f, "strstr(pattern)");
  size_t at = hay.find(needle);
  // The copy starts at s, so an offset in it is also the offset in guest memory. An empty pattern
  // is found at 0 and answers s itself.
  win_ret_cdecl(cpu, at == std::string::npos ? 0 : s + static_cast<uint32_t>(at));
}

void imp_MSVCR71_strcspn(X86pCpu* cpu) {
  std::string s = win_string(win_arg(cpu, 1), "strcspn(string)");
  std::string set = win_string(win_arg(cpu, 2), "strcspn(set)");
  win_ret_cdecl(cpu, static_cast<uint32_t>(strcspn(s.c_str(), set.c_str())));
}

void imp_MSVCR71_strtok(X86pCpu* cpu) {
  uint32_t s = win_arg(cpu, 1);
  std::string delims = win_string(win_arg(cpu, 2), "strtok(delimiters)");
  uint32_t at = s ? s : g_strtok_next;
  // A null string with no earlier one to continue ends here, before any guest memory is read.
  if (at == 0) {
    win_ret_cdecl(cpu, 0);
    return;
  }
  size_t n = win_strlen(at, "strtok(string)");
  const char* p = reinterpret_cast<const char*>(g(at));
  size_t skip = strspn(p, delims.c_str());
  // Only delimiters, or nothing, remain. The position is parked on the terminator, so further
  // calls with a null string come back here and answer 0 again.
  if (skip == n) {
    g_strtok_next = at + static_cast<uint32_t>(n);
    win_ret_cdecl(cpu, 0);
    return;
  }
  uint32_t token = at + static_cast<uint32_t>(skip);
  size_t len = strcspn(p + skip, delims.c_str());
  uint32_t end = token + static_cast<uint32_t>(len);
  // The delimiter after the token is overwritten with 0 and skipped. For "a,,b" split on ",", the
  // first call zeroes byte 1 and continues at 2; the second skips the other comma, returns "b" and
  // parks on the terminator, since there skip + len = 2 equals n. The third answers 0.
  if (skip + len < n) {
    need_writable(end, 1, "strtok(string)");
    *g(end) = 0;
    g_strtok_next = end + 1;
  } else {
    g_strtok_next = end;
  }
  win_ret_cdecl(cpu, token);
}

void imp_MSVCR71__stricmp(X86pCpu* cpu) {
  // SIZE_MAX stands for no limit, so the comparison ends at a difference or at a shared
  // terminator.
  win_ret_cdecl(cpu, static_cast<uint32_t>(compare_ci(win_arg(cpu, 1), win_arg(cpu, 2), SIZE_MAX, "_stricmp")));
}
void imp_MSVCR71__strcmpi(X86pCpu* cpu) {
  win_ret_cdecl(cpu, static_cast<uint32_t>(compare_ci(win_arg(cpu, 1), win_arg(cpu, 2), SIZE_MAX, "_strcmpi")));
}
void imp_MSVCR71__strnicmp(X86pCpu* cpu) {
  win_ret_cdecl(cpu,
                static_cast<uint32_t>(compare_ci(win_arg(cpu, 1), win_arg(cpu, 2), win_arg(cpu, 3), "_strnicmp")));
}

namespace {

// _strlwr and _strupr: every byte of the guest string through `recase`, in place.
void recase_string(X86pCpu* cpu, const char* what, uint8_t (*recase)(uint8_t)) {
  uint32_t s = win_arg(cpu, 1);
  size_t n = win_strlen(s, what);
  // The terminator is not rewritten, so n bytes are enough, and an empty string needs no writable
  // memory.
  need_writable(s, n, what);
  for (size_t i = 0; i < n; ++i) *g(s + static_cast<uint32_t>(i)) = recase(*g(s + static_cast<uint32_t>(i)));
  win_ret_cdecl(cpu, s);
}

}  // namespace

void imp_MSVCR71__strlwr(X86pCpu* cpu) { recase_string(cpu, "_strlwr(string)", ascii_lower); }

void imp_MSVCR71__strupr(X86pCpu* cpu) { recase_string(cpu, "_strupr(string)", ascii_upper); }

void imp_MSVCR71__strnset(X86pCpu* cpu) {
  uint32_t s = win_arg(cpu, 1), c = win_arg(cpu, 2), count = win_arg(cpu, 3);
  // The fill stops at the terminator, so the string keeps its length: "abcd" filled with '*' for
  // count 2 becomes "**cd", and a larger count does not run past the end.
  for (uint32_t i = 0; i < count; ++i) {
    need_readable(s + i, 1, "_strnset(string)");
    if (*g(s + i) == 0) break;
    need_writable(s + i, 1, "_strnset(string)");
    *g(s + i) = static_cast<uint8_t>(c);
  }
  win_ret_cdecl(cpu, s);
}

// --- Character classes ---

void imp_MSVCR71_isalnum(X86pCpu* cpu) {
  uint32_t c = win_arg(cpu, 1);
  win_ret_cdecl(cpu, in_byte_range(c) && (c_alpha(c) || c_digit(c)) ? 1 : 0);
}
void imp_MSVCR71_isalpha(X86pCpu* cpu) {
  uint32_t c = win_arg(cpu, 1);
  win_ret_cdecl(cpu, in_byte_range(c) && c_alpha(c) ? 1 : 0);
}
// Unsigned subtraction does both bounds in one test: '9' gives 9 and passes, while '/' gives 47 -
// 48, which wraps to 0xFFFFFFFF and fails.
void imp_MSVCR71_isdigit(X86pCpu* cpu) { win_ret_cdecl(cpu, (win_arg(cpu, 1) - 48u) < 10u ? 1 : 0); }
void imp_MSVCR71_islower(X86pCpu* cpu) {
  uint32_t c = win_arg(cpu, 1);
  win_ret_cdecl(cpu, in_byte_range(c) && c_lower(c) ? 1 : 0);
}
void imp_MSVCR71_ispunct(X86pCpu* cpu) {
  uint32_t c = win_arg(cpu, 1);
  win_ret_cdecl(cpu, in_byte_range(c) && c_punct(c) ? 1 : 0);
}
void imp_MSVCR71_isspace(X86pCpu* cpu) {
  uint32_t c = win_arg(cpu, 1);
  win_ret_cdecl(cpu, in_byte_range(c) && c_space(c) ? 1 : 0);
}
void imp_MSVCR71_tolower(X86pCpu* cpu) {
  uint32_t c = win_arg(cpu, 1);
  // Values that are not capital letters, -1 for end of file among them, are returned unchanged in
  // all 32 bits.
  win_ret_cdecl(cpu, c_upper(c) ? c + 32 : c);
}
void imp_MSVCR71_toupper(X86pCpu* cpu) {
  uint32_t c = win_arg(cpu, 1);
  win_ret_cdecl(cpu, c_lower(c) ? c - 32 : c);
}
void imp_MSVCR71__ismbblead(X86pCpu* cpu) { win_ret_cdecl(cpu, 0); }

// --- Integer conversions ---

// atoi: optional white space and sign, then decimal digits accumulated in 32 bits with
// wrap-around (no clamping on overflow).
void imp_MSVCR71_atoi(X86pCpu* cpu) {
  uint32_t s = win_arg(cpu, 1);
  size_t n = win_strlen(s, "atoi(string)");
  const uint8_t* p = g(s);
  size_t i = 0;
  while (i < n && c_space(p[i])) ++i;
  bool negative = false;
  // Either sign is consumed here, but only '-' sets the flag; a second sign is no digit and ends
  // the number with 0.
  if (i < n && (p[i] == '-' || p[i] == '+')) negative = p[i++] == '-';
  uint32_t total = 0;
  while (i < n && c_digit(p[i])) total = total * 10u + (p[i++] - '0');
  // Negation is done unsigned to keep the wrap-around: "-12x" collects 12 and returns 0xFFFFFFF4,
  // and "4294967297" returns 1.
  win_ret_cdecl(cpu, negative ? 0u - total : total);
}

void imp_MSVCR71__itoa(X86pCpu* cpu) {
  uint32_t value = win_arg(cpu, 1), buffer = win_arg(cpu, 2), radix = win_arg(cpu, 3);
  char text[33];
  switch (radix) {
    // Only radix 10 treats the value as signed: 0xFFFFFFFF gives "-1" here, "ffffffff" in radix 16
    // and "37777777777" in radix 8.
    case 10: snprintf(text, sizeof text, "%d", static_cast<int32_t>(value)); break;
    case 16: snprintf(text, sizeof text, "%x", value); break;
    case 8: snprintf(text, sizeof text, "%o", value); break;
    default: crt_unimpl("_itoa", "only radix 8, 10 and 16 are implemented");
  }
  win_copy_out(buffer, text, strlen(text) + 1, "_itoa(buffer)");
  win_ret_cdecl(cpu, buffer);
}

// The names aliased here are the ones whose rows below carry an imp_MSVCRT_ entry, so the two
// lists have to change together.
VD_CRT_ALIAS(memcpy)
VD_CRT_ALIAS(memmove)
VD_CRT_ALIAS(memset)
VD_CRT_ALIAS(strcat)
VD_CRT_ALIAS(strchr)
VD_CRT_ALIAS(strcmp)
VD_CRT_ALIAS(strcpy)
VD_CRT_ALIAS(strlen)
VD_CRT_ALIAS(strncat)
VD_CRT_ALIAS(strncmp)
VD_CRT_ALIAS(strncpy)
VD_CRT_ALIAS(strrchr)
VD_CRT_ALIAS(strstr)
VD_CRT_ALIAS(strtok)
VD_CRT_ALIAS(_stricmp)
VD_CRT_ALIAS(_strnicmp)
VD_CRT_ALIAS(_strlwr)
VD_CRT_ALIAS(_strupr)
VD_CRT_ALIAS(isalnum)
VD_CRT_ALIAS(isalpha)
VD_CRT_ALIAS(isdigit)
VD_CRT_ALIAS(isspace)
VD_CRT_ALIAS(tolower)
VD_CRT_ALIAS(atoi)
VD_CRT_ALIAS(_itoa)

namespace vd::native {
// A null third column keeps the name out of the MSVCRT table while MSVCR71 still gets it.
const CrtImport kMsvcrtStringImports[] = {
    {"_ismbblead", imp_MSVCR71__ismbblead, nullptr},
    {"_itoa", imp_MSVCR71__itoa, imp_MSVCRT__itoa},
    {"_strcmpi", imp_MSVCR71__strcmpi, nullptr},
    {"_stricmp", imp_MSVCR71__stricmp, imp_MSVCRT__stricmp},
    {"_strlwr", imp_MSVCR71__strlwr, imp_MSVCRT__strlwr},
    {"_strnicmp", imp_MSVCR71__strnicmp, imp_MSVCRT__strnicmp},
    {"_strnset", imp_MSVCR71__strnset, nullptr},
    {"_strupr", imp_MSVCR71__strupr, imp_MSVCRT__strupr},
    {"atoi", imp_MSVCR71_atoi, imp_MSVCRT_atoi},
    {"isalnum", imp_MSVCR71_isalnum, imp_MSVCRT_isalnum},
    {"isalpha", imp_MSVCR71_isalpha, imp_MSVCRT_isalpha},
    {"isdigit", imp_MSVCR71_isdigit, imp_MSVCRT_isdigit},
    {"islower", imp_MSVCR71_islower, nullptr},
    {"ispunct", imp_MSVCR71_ispunct, nullptr},
    {"isspace", imp_MSVCR71_isspace, imp_MSVCRT_isspace},
    {"memcpy", imp_MSVCR71_memcpy, imp_MSVCRT_memcpy},
    {"memmove", imp_MSVCR71_memmove, imp_MSVCRT_memmove},
    {"memset", imp_MSVCR71_memset, imp_MSVCRT_memset},
    {"strcat", imp_MSVCR71_strcat, imp_MSVCRT_strcat},
    {"strchr", imp_MSVCR71_strchr, imp_MSVCRT_strchr},
    {"strcmp", imp_MSVCR71_strcmp, imp_MSVCRT_strcmp},
    {"strcpy", imp_MSVCR71_strcpy, imp_MSVCRT_strcpy},
    {"strcspn", imp_MSVCR71_strcspn, nullptr},
    {"strlen", imp_MSVCR71_strlen, imp_MSVCRT_strlen},
    {"strncat", imp_MSVCR71_strncat, imp_MSVCRT_strncat},
    {"strncmp", imp_MSVCR71_strncmp, imp_MSVCRT_strncmp},
    {"strncpy", imp_MSVCR71_strncpy, imp_MSVCRT_strncpy},
    {"strrchr", imp_MSVCR71_strrchr, imp_MSVCRT_strrchr},
    {"strstr", imp_MSVCR71_strstr, imp_MSVCRT_strstr},
    {"strtok", imp_MSVCR71_strtok, imp_MSVCRT_strtok},
    {"tolower", imp_MSVCR71_tolower, imp_MSVCRT_tolower},
    {"toupper", imp_MSVCR71_toupper, nullptr},
};
const size_t kMsvcrtStringImportCount = sizeof kMsvcrtStringImports / sizeof kMsvcrtStringImports[0];
}  // namespace vd::native
