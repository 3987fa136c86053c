// KERNEL32 locale and character conversion: the Windows-1252 table both ways (its 0x80-0x9F
// block and the five unassigned bytes), narrowing with the default character, locale
// fields, comparison, case mapping and character classes.
#include "win32/kernel32/kernel32_locale.h"

#include <string>
#include <vector>

#include "win32/kernel32/kernel32_test_support.h"
#include "guest/guest_heap.h"
#include "guest/dll_boundary.h"

using namespace vd::native;
using k32test::GuestCall;
using k32test::LogCapture;

namespace {

// Each test begins with the locale state reset, including the count of characters that had no
// byte, and with the last error at 0. The helpers place raw bytes or 16-bit units in guest memory,
// since the imports take guest addresses and not host pointers.
class Locale : public ::testing::Test {
 protected:
  void SetUp() override {
    k32_locale_reset_for_tests();
    g_last_error = 0;
    testing::FLAGS_gtest_death_test_style = "threadsafe";
  }
  // Copies the bytes into guest memory and returns their guest address, with one byte of room
  // behind them for a NUL.
  uint32_t bytes(const std::vector<uint8_t>& b) {
    uint32_t a = g.alloc(static_cast<uint32_t>(b.size() + 1));
    memcpy(g_guest_memory_base + a, b.data(), b.size());
    return a;
  }
  // The same for 16-bit units. Sizes are doubled, so five units reserve 12 bytes including room
  // for a terminator.
  uint32_t units(const std::vector<uint16_t>& u) {
    uint32_t a = g.alloc(static_cast<uint32_t>(2 * u.size() + 2));
    memcpy(g_guest_memory_base + a, u.data(), 2 * u.size());
    return a;
  }
  GuestCall g;
};

TEST_F(Locale, WideningFollowsCodePage1252) {
  // The rows 0x81, 0x8D, 0x8F, 0x90 and 0x9D are the unassigned bytes, which widen to the unit of
  // equal value. Other bytes of that block go elsewhere, such as 0x99 to 0x2122, and from 0xA0 up
  // byte and unit are equal again.
  struct Case {
    uint8_t byte;
    uint16_t unit;
  } const cases[] = {{0x41, 0x0041}, {0x80, 0x20AC}, {0x81, 0x0081}, {0x8A, 0x0160}, {0x8D, 0x008D},
                     {0x8F, 0x008F}, {0x90, 0x0090}, {0x99, 0x2122}, {0x9D, 0x009D}, {0x9F, 0x0178},
                     {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    uint32_t src = bytes({c.byte});
    uint32_t dst = g.alloc(8);
    g.call(imp_KERNEL32_MultiByteToWideChar, {1252, 0, src, 1, dst, 4});
    EXPECT_EQ(g.eax(), 1u);
    EXPECT_EQ(GuestCall::get16(dst), c.unit);
    // And back again, exactly.
    uint32_t back = g.alloc(8);
    // The unit just written at dst is the input here, so 0x80 must go to 0x20AC and return as
    // 0x80.
    g.call(imp_KERNEL32_WideCharToMultiByte, {1252, 0, dst, 1, back, 4, 0, 0});
    EXPECT_EQ(g.eax(), 1u);
    EXPECT_EQ(GuestCall::get8(back), c.byte);
  }
  // Each unit had an exact byte, so no replacement may have been counted.
  EXPECT_EQ(kernel32_narrowed_count(), 0u);
}

TEST_F(Locale, WholeByteRangeRoundTrips) {
  for (int b = 1; b < 256; ++b) {
    // If two bytes widened to the same unit, one of them would come back as the other, so this
    // loop proves the table one to one for 1 to 255.
    int back = cp1252_from_unicode(cp1252_to_unicode(static_cast<uint8_t>(b)));
    EXPECT_EQ(back, b);
  }
}

TEST_F(Locale, MultiByteCountsAndCapacities) {
  uint32_t src = g.str("hi");
  uint32_t dst = g.alloc(16);
  // Code pages 0 and 1, the ANSI and OEM defaults, are accepted like 1252. A count of -1 includes
  // the NUL and a capacity of 0 only asks for the size, so "hi" answers 3.
  g.call(imp_KERNEL32_MultiByteToWideChar, {0, 0, src, 0xFFFFFFFF, 0, 0});
  EXPECT_EQ(g.eax(), 3u);  // length and NUL
  g_last_error = 0;
  // Three units do not fit in a capacity of 2. The call fails as a whole instead of storing a
  // shortened string.
  g.call(imp_KERNEL32_MultiByteToWideChar, {1, 0, src, 0xFFFFFFFF, dst, 2});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(GuestCall::get16(dst), 0u);  // nothing written
  EXPECT_EQ(g_last_error, 122u) << "ERROR_INSUFFICIENT_BUFFER";
  g.call(imp_KERNEL32_MultiByteToWideChar, {1252, 0, src, 0xFFFFFFFF, dst, 3});
  EXPECT_EQ(g.eax(), 3u);
  EXPECT_EQ(GuestCall::get16(dst + 2), u'i');
  EXPECT_EQ(GuestCall::get16(dst + 4), 0u);
  EXPECT_EQ(g.esp_delta(), 28u);
}

TEST_F(Locale, ANegativeCountOtherThanMinusOneIsAnInvalidParameter) {
  // Only -1 means "up to and with the NUL"; any other negative count is no length, whether
  // the destination is asked for its size (0) or given.
  uint32_t text = g.str("hello");
  uint32_t wide = units({u'h', u'e', u'l', u'l', u'o'});
  uint32_t dst = g.alloc(64);
  // Each row names the position of its count argument, because GetStringTypeW takes no locale and
  // so has its count at index 2 instead of 3.
  struct Case {
    const char* what;
    void (*fn)(X86pCpu*);
    std::vector<uint32_t> args;  // the count argument is filled in
    size_t count_at;
    int words;
  } const cases[] = {
      {"MultiByteToWideChar", imp_KERNEL32_MultiByteToWideChar, {1252, 0, text, 0, 0, 0}, 3, 6},
      {"MultiByteToWideChar into a buffer", imp_KERNEL32_MultiByteToWideChar, {1252, 0, text, 0, dst, 32}, 3, 6},
      {"WideCharToMultiByte", imp_KERNEL32_WideCharToMultiByte, {1252, 0, wide, 0, 0, 0, 0, 0}, 3, 8},
      {"WideCharToMultiByte into a buffer", imp_KERNEL32_WideCharToMultiByte, {1252, 0, wide, 0, dst, 32, 0, 0}, 3, 8},
      {"LCMapStringA", imp_KERNEL32_LCMapStringA, {1033, 0x200, text, 0, dst, 32}, 3, 6},
      {"LCMapStringW", imp_KERNEL32_LCMapStringW, {1033, 0x200, wide, 0, dst, 32}, 3, 6},
      {"GetStringTypeA", imp_KERNEL32_GetStringTypeA, {1033, 1, text, 0, dst}, 3, 5},
      {"GetStringTypeW", imp_KERNEL32_GetStringTypeW, {1, wide, 0, dst}, 2, 4},
  };
  for (const Case& c : cases) {
    // 0x80000000 is the lowest 32-bit signed value, which has no positive counterpart, so code
    // that negated the count would overflow.
    for (uint32_t count : {uint32_t(-5), uint32_t(-2), 0x80000000u}) {
      SCOPED_TRACE(std::string(c.what) + " count " + std::to_string(static_cast<int32_t>(count)));
      std::vector<uint32_t> args = c.args;
      args[c.count_at] = count;
      // The whole buffer is filled with a pattern before each call, so a failing call that stored
      // a first character would be noticed.
      memset(g_guest_memory_base + dst, 0xAB, 64);
      g_last_error = 0;
      g.lay_out(args.data(), args.size());
      c.fn(&g.cpu);
      EXPECT_EQ(g.eax(), 0u);
      EXPECT_EQ(g_last_error, 87u) << "ERROR_INVALID_PARAMETER";
      EXPECT_EQ(g.esp_delta(), 4u + 4u * c.words);
      EXPECT_EQ(GuestCall::get32(dst), 0xABABABABu) << "nothing written";
    }
    // -1 still means the length with its NUL.
    std::vector<uint32_t> args = c.args;
    // The same arguments with a count of -1 must succeed, which shows that the count alone caused
    // the failures above.
    args[c.count_at] = 0xFFFFFFFFu;
    g_last_error = 0;
    g.lay_out(args.data(), args.size());
    c.fn(&g.cpu);
    EXPECT_NE(g.eax(), 0u) << c.what;
    EXPECT_EQ(g_last_error, 0u) << c.what;
  }
}

TEST_F(Locale, HugeGuestCountsStopInsteadOfAllocating) {
  uint32_t src = g.str("abc");
  uint32_t dst = g.alloc(16);
  // The count reaches far past the mapped guest memory behind a three-letter string. The range
  // check has to come before a buffer of that size is built, and its message names the argument.
  EXPECT_DEATH(g.call(imp_KERNEL32_CompareStringA, {1033, 0, src, 0x7FFFFFFF, src, 3}), "CompareStringA string: guest pointer");
  EXPECT_DEATH(g.call(imp_KERNEL32_MultiByteToWideChar, {1252, 0, src, 0x7FFFFFFF, dst, 0x7FFFFFFF}),
               "MultiByteToWideChar source: guest pointer");
  // The count is in units, so 0x40000000 of them need 0x80000000 bytes, a size that no longer fits
  // a signed 32-bit integer.
  EXPECT_DEATH(g.call(imp_KERNEL32_LCMapStringW, {1033, 0, src, 0x40000000, dst, 0x40000000}),
               "LCMapStringW source: guest pointer");
}

TEST_F(Locale, OtherCodePagesStop) {
  uint32_t src = g.str("x");
  // 65001 is UTF-8. A conversion with it stops the run, in line with IsValidCodePage, which
  // answers 0 for that page.
  EXPECT_DEATH(g.call(imp_KERNEL32_MultiByteToWideChar, {65001, 0, src, 1, 0, 0}),
               "MultiByteToWideChar code page 65001 is not implemented");
}

TEST_F(Locale, NarrowingReplacesAndCounts) {
  // 0x20AC has the byte 0x80 and 'a' is itself, but 0x0100 and 0x4E2D have no Windows-1252 byte,
  // so two of the four are replaced.
  uint32_t src = units({0x20AC, 0x0100, u'a', 0x4E2D});
  uint32_t dst = g.alloc(8);
  uint32_t used = g.alloc(4);
  // The 7 must be overwritten. The result is a yes-or-no flag and not a count, so two replacements
  // still give 1.
  GuestCall::put32(used, 7);
  g.call(imp_KERNEL32_WideCharToMultiByte, {1252, 0, src, 4, dst, 8, 0, used});
  EXPECT_EQ(g.eax(), 4u);
  EXPECT_EQ(g.esp_delta(), 36u);
  EXPECT_EQ(GuestCall::get8(dst), 0x80);
  EXPECT_EQ(GuestCall::get8(dst + 1), '?');
  EXPECT_EQ(GuestCall::get8(dst + 2), 'a');
  EXPECT_EQ(GuestCall::get8(dst + 3), '?');
  EXPECT_EQ(GuestCall::get32(used), 1u);
  EXPECT_EQ(kernel32_narrowed_count(), 2u);
  uint32_t dflt = g.str("#");
  // Units are two bytes wide, so src + 2 is the second one, 0x0100. The caller's '#' takes the
  // place of '?'.
  g.call(imp_KERNEL32_WideCharToMultiByte, {1252, 0, src + 2, 1, dst, 8, dflt, used});
  EXPECT_EQ(GuestCall::get8(dst), '#');
  // The 'a' at src + 4 converts exactly, and the flag must be set back to 0 and not keep the 1 of
  // the call before.
  g.call(imp_KERNEL32_WideCharToMultiByte, {1252, 0, src + 4, 1, dst, 8, 0, used});
  EXPECT_EQ(GuestCall::get32(used), 0u);
  LogCapture log;
  kernel32_narrowing_report();
  // Two replacements in the first call and one by '#' make 3, so a caller's own default character
  // counts as well.
  EXPECT_EQ(log.count("3 character(s) had no Windows-1252 byte"), 1);
  g_last_error = 0;
  g.call(imp_KERNEL32_WideCharToMultiByte, {1252, 0, src, 4, dst, 3, 0, 0});
  EXPECT_EQ(g.eax(), 0u);  // too small
  EXPECT_EQ(g_last_error, 122u) << "ERROR_INSUFFICIENT_BUFFER";
}

TEST_F(Locale, LocaleFields) {
  uint32_t buf = g.alloc(32);
  // The expected answer is the length with its NUL, the same for the narrow call, the wide call
  // and the size query: 6 for "en-US".
  struct Case {
    uint32_t type;
    const char* text;
  } const cases[] = {{0x0002, "en-US"}, {0x0004, "1252"}, {0x0005, "ENU"}, {0x000B, "437"},
                     {0x000E, "."},     {0x000F, ","},    {0x0059, "en"},  {0x005A, "US"},
                     {0x8000000E, "."}};  // flag bits above the type are ignored
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    uint32_t n = static_cast<uint32_t>(strlen(c.text) + 1);
    g.call(imp_KERNEL32_GetLocaleInfoA, {1033, c.type, buf, 32});
    EXPECT_EQ(g.eax(), n);
    EXPECT_EQ(GuestCall::text(buf), c.text);
    g.call(imp_KERNEL32_GetLocaleInfoW, {1033, c.type, buf, 32});
    EXPECT_EQ(g.eax(), n);
    EXPECT_EQ(GuestCall::get16(buf), static_cast<uint16_t>(c.text[0]));
    g.call(imp_KERNEL32_GetLocaleInfoA, {1033, c.type, 0, 0});
    EXPECT_EQ(g.eax(), n);
  }
  // "." needs 2 characters with its NUL, so a capacity of 1 fails with error 122.
  g.call(imp_KERNEL32_GetLocaleInfoA, {1033, 0x0E, buf, 1});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(g_last_error, 122u);
  LogCapture log;
  // Both calls must fail with error 87, but the warning for this type may be logged only once.
  for (int i = 0; i < 2; ++i) {
    g_last_error = 0;
    g.call(imp_KERNEL32_GetLocaleInfoA, {1033, 0x1004, buf, 32});
    EXPECT_EQ(g.eax(), 0u);
    EXPECT_EQ(g_last_error, 87u);
  }
  EXPECT_EQ(log.count("[vd:warn] kernel32: GetLocaleInfo LCTYPE 0x1004 is not answered"), 1) << log.text();
}

TEST_F(Locale, CompareString) {
  // The answers are 1 for less, 2 for equal and 3 for greater, and flag 1 ignores case. Without it
  // the order is by code, so "abc" (0x61) is greater than "ABC" (0x41). The byte 0xE9 must compare
  // as 233, above 'a' at 97; read as a signed char it would be -23 and come first.
  struct Case {
    const char* a;
    const char* b;
    uint32_t flags;
    uint32_t answer;
  } const cases[] = {
      {"abc", "ABD", 1, 1}, {"ab", "abc", 0, 1}, {"", "", 0, 2}, {"abc", "ABC", 1, 2},
      {"abc", "ABC", 0, 3}, {"b", "a", 0, 3},    {"\xE9", "a", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    g.call(imp_KERNEL32_CompareStringA, {1033, c.flags, g.str(c.a), 0xFFFFFFFF, g.str(c.b), 0xFFFFFFFF});
    EXPECT_EQ(g.eax(), c.answer);
    // Each char is converted to a 16-bit unit by itself. Where char is signed, 0xE9 becomes
    // 0xFFE9, which is still greater than 'a', so the expected answer holds.
    std::u16string wa(c.a, c.a + strlen(c.a)), wb(c.b, c.b + strlen(c.b));
    g.call(imp_KERNEL32_CompareStringW, {1033, c.flags, g.wstr(wa), 0xFFFFFFFF, g.wstr(wb), 0xFFFFFFFF});
    EXPECT_EQ(g.eax(), c.answer);
  }
  // A null string with a count of 1 answers 0, which is the failure value and none of the three
  // orderings.
  g.call(imp_KERNEL32_CompareStringA, {1033, 0, 0, 1, g.str("a"), 1});
  EXPECT_EQ(g.eax(), 0u);
  // Explicit counts compare only that many characters.
  g.call(imp_KERNEL32_CompareStringA, {1033, 0, g.str("abX"), 2, g.str("abY"), 2});
  EXPECT_EQ(g.eax(), 2u);
}

TEST_F(Locale, CaseMappingTouchesOnlyAscii) {
  uint32_t src = bytes({'a', 0xE9, 'Z', 0});
  uint32_t dst = g.alloc(8);
  // Flag 0x200 maps to upper case and 0x100 to lower case. The count of -1 takes in the NUL, so
  // three characters answer 4.
  g.call(imp_KERNEL32_LCMapStringA, {1033, 0x200, src, 0xFFFFFFFF, dst, 8});
  EXPECT_EQ(g.eax(), 4u);
  EXPECT_EQ(GuestCall::get8(dst), 'A');
  EXPECT_EQ(GuestCall::get8(dst + 1), 0xE9);
  g.call(imp_KERNEL32_LCMapStringA, {1033, 0x100, src, 3, dst, 8});
  EXPECT_EQ(GuestCall::get8(dst + 2), 'z');
  uint32_t wsrc = units({u'q', 0x00C9});
  g.call(imp_KERNEL32_LCMapStringW, {1033, 0x200, wsrc, 2, dst, 8});
  EXPECT_EQ(GuestCall::get16(dst), u'Q');
  EXPECT_EQ(GuestCall::get16(dst + 2), 0x00C9);
  g.call(imp_KERNEL32_LCMapStringA, {1033, 0x200, src, 3, dst, 2});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(g_last_error, 122u);
  // 0x400 asks for a sort key, which is refused as an invalid parameter.
  g.call(imp_KERNEL32_LCMapStringA, {1033, 0x400, src, 3, dst, 8});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(g_last_error, 87u);
}

TEST_F(Locale, CharacterClasses) {
  // The bits are the CT_CTYPE1 classes. 'A' is 0x181: upper case 0x1, hex digit 0x80 and letter
  // 0x100. 'g' lacks the hex bit, and a tab is 0x068: space 0x8, control 0x20 and blank 0x40.
  // Characters above 0x7F get no bits, even letters such as 0xE9.
  struct Case {
    uint32_t c;
    uint16_t bits;
  } const cases[] = {{'A', 0x181}, {'g', 0x102}, {'7', 0x084}, {' ', 0x048}, {'\t', 0x068},
                     {'\n', 0x028}, {'!', 0x010}, {0x7F, 0x020}, {0xE9, 0}, {0x100, 0}};
  for (const Case& c : cases) EXPECT_EQ(ctype1(c.c), c.bits) << c.c;
  uint32_t types = g.alloc(16);
  // One 16-bit word is stored for each character, so the class of 'a' lies at types + 2.
  g.call(imp_KERNEL32_GetStringTypeW, {1, units({0x0100, u'a'}), 2, types});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(GuestCall::get16(types), 0u);
  EXPECT_EQ(GuestCall::get16(types + 2), 0x182u);
  g.call(imp_KERNEL32_GetStringTypeA, {1033, 1, bytes({'B'}), 1, types});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(GuestCall::get16(types), 0x181u);
  EXPECT_EQ(g.esp_delta(), 24u);
  // Only class type 1 is shown to be answered. Type 2 fails with error 87.
  g.call(imp_KERNEL32_GetStringTypeA, {1033, 2, bytes({'B'}), 1, types});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(g_last_error, 87u);
}

TEST_F(Locale, FixedAnswers) {
  uint32_t info = g.alloc(20);
  // The fill makes the zero expected at offset 6 a value the call itself has to store.
  memset(g_guest_memory_base + info, 0x55, 20);
  g.call(imp_KERNEL32_GetCPInfo, {437, info});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(GuestCall::get32(info), 1u);
  EXPECT_EQ(GuestCall::get16(info + 4), '?');
  EXPECT_EQ(GuestCall::get8(info + 6), 0u);  // no lead bytes
  g.call(imp_KERNEL32_GetCPInfo, {437, 0});
  EXPECT_EQ(g.eax(), 0u);
  struct Case {
    HostImportFn fn;
    uint32_t arg;
    uint32_t answer;
  } const cases[] = {{imp_KERNEL32_IsValidCodePage, 0, 1},      {imp_KERNEL32_IsValidCodePage, 437, 1},
                     {imp_KERNEL32_IsValidCodePage, 1252, 1},   {imp_KERNEL32_IsValidCodePage, 65001, 0},
                     {imp_KERNEL32_IsValidLocale, 0x10409, 1}, {imp_KERNEL32_IsValidLocale, 0x407, 0}};
  for (const Case& c : cases) {
    // IsValidLocale takes two arguments and IsValidCodePage one. The second word is laid out for
    // both, and EAX is all that is checked. Locale 0x10409 is 0x0409 with a sort order in its
    // upper bits, and it is accepted.
    g.call(c.fn, {c.arg, 0});
    EXPECT_EQ(g.eax(), c.answer) << c.arg;
  }
}

// Keeps the argument of the last callback, because the hook is a plain function and cannot capture
// a local variable.
uint32_t g_enum_arg = 0;
// Takes the place of running guest code: it checks that one argument was passed, keeps it, and
// returns 1, which tells an enumeration to go on.
uint32_t record_enum(uint32_t, const uint32_t* args, int count) {
  EXPECT_EQ(count, 1);
  g_enum_arg = args[0];
  return 1;
}

TEST_F(Locale, EnumSystemLocalesCallsTheGuestOnceWithOneLocale) {
  k32test::map_once();
  guest_heap_init(kGuestHeapBase, 0x100000);
  win_set_guest_caller_for_tests(record_enum);
  g.call(imp_KERNEL32_EnumSystemLocalesA, {0x401000, 2});
  // The hook is global and ASSERT_NE leaves the test early, so it is removed before the checks.
  win_set_guest_caller_for_tests(nullptr);
  EXPECT_EQ(g.eax(), 1u);
  ASSERT_NE(g_enum_arg, 0u);
  // The string is read after the import has returned, so it must still be in guest memory. Its
  // text is locale 1033 as eight hex digits.
  EXPECT_EQ(GuestCall::text(g_enum_arg), "00000409");
}

}  // namespace
