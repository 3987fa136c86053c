// The printf and scanf families against what the Microsoft runtime prints and matches:
// a table of formats with their expected text and result, the cuts of _snprintf, refused
// conversions, stores through the guest's pointers, and fscanf's one line per call.
#include "win32/msvcrt/crt_stdio.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "win32/kernel32/kernel32_test_support.h"
#include "win32/msvcrt/crt_files.h"
#include "guest/guest_heap.h"
#include "win32/paths/guest_paths.h"
#include "tarsel/log.h"

using namespace vd::native;
using k32test::GuestCall;

namespace {

// Argument words of a double, low word first.
std::vector<uint32_t> dbl(double v) {
  uint64_t bits;
  memcpy(&bits, &v, 8);
  // dbl(1.5) has the bits 0x3FF8000000000000, so it gives {0, 0x3FF80000}: on the guest's stack
  // the low half lies at the lower address.
  return {static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)};
}

// Fixture shared by the tests below. Its call() turns host strings and plain words into a guest
// stack frame, runs one import on it and hands back EAX, so a test only states arguments and
// results.
class Stdio : public ::testing::Test {
 protected:
  void SetUp() override {
    k32test::map_once_with_heap();
    // This style starts the test binary again for a death test, so the child runs SetUp itself and
    // maps its own guest memory before reaching the statement that must die.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
  }

  // Calls fn with the fixed words and then the variable words; strings in `texts` are
  // placed in guest memory and stand for the placeholder words 0xE0000000 + index.
  uint32_t call(HostImportFn fn, std::vector<uint32_t> words, const std::vector<std::string>& texts = {}) {
    std::vector<uint32_t> placed;
    for (const std::string& t : texts) placed.push_back(g.str(t));
    // The upper bound is the number of texts given, so a word such as 0xFFFFFFFF (-1) passes
    // unchanged. A real argument must not fall in the replaced range: with one text, 0xE0000000
    // becomes its address while 0xE0000001 stays as it is.
    for (uint32_t& w : words)
      if (w >= 0xE0000000u && w < 0xE0000000u + placed.size()) w = placed[w - 0xE0000000u];
    g.lay_out(words.data(), words.size(), 512);
    fn(&g.cpu);
    // Only the return word is popped. These functions are cdecl, so the argument words stay on the
    // stack for the caller to remove.
    EXPECT_EQ(g.esp_delta(), 4u);
    return g.eax();
  }

  GuestCall g;
};

constexpr uint32_t kT0 = 0xE0000000u, kT1 = 0xE0000001u;

// One table row. args holds only the words after the format, its placeholders count from the row's
// own texts, and expect supplies both the text and, by its length, the return value.
struct FormatCase {
  const char* format;
  std::vector<uint32_t> args;
  std::vector<std::string> texts;
  const char* expect;
};

// Takes a by value and appends to that copy. It is needed because a double or a 64-bit integer
// fills two words and so can't be listed as one argument.
std::vector<uint32_t> cat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Stdio, SprintfRendersAsTheMicrosoftRuntime) {
  // %I64 conversions take two words, low first: {0, 1} is 1 * 2^32 = 4294967296. Exponents have at
  // least three digits, which makes 1.000000e+000 13 characters long, so %15e pads by two and %12e
  // not at all. A negative * width means left-justified, %hd cuts 65535 to -1, and an unknown
  // letter such as %y prints itself.
  const FormatCase cases[] = {
      {"%d", {12345}, {}, "12345"},
      {"%5.2f|%-4s|%c", cat(dbl(3.14159), {kT0, 'x'}), {"ab"}, " 3.14|ab  |x"},
      {"%I64d", {0xFFFFFFFFu, 0xFFFFFFFFu}, {}, "-1"},
      {"%lld", {0xFFFFFFFFu, 0xFFFFFFFFu}, {}, "-1"},
      {"%I64u|%I64X", {0, 1, 0xDEADBEEF, 0x12}, {}, "4294967296|12DEADBEEF"},
      {"%s", {0}, {}, "(null)"},
      {"%.*f", cat({2}, dbl(1.5)), {}, "1.50"},
      {"%*d|", {static_cast<uint32_t>(-4), 7}, {}, "7   |"},
      {"%*.*d", {6, 3, 5}, {}, "   005"},
      {"%y", {}, {}, "y"},
      {"100%%", {}, {}, "100%"},
      {"%e", dbl(1.0), {}, "1.000000e+000"},
      {"%E", dbl(12345.678), {}, "1.234568E+004"},
      {"%.2e", dbl(-0.000123), {}, "-1.23e-004"},
      {"%e", dbl(1e100), {}, "1.000000e+100"},
      {"%g|%g|%g", cat(cat(dbl(1e20), dbl(0.0001)), dbl(1e-5)), {}, "1e+020|0.0001|1e-005"},
      {"%15e|", dbl(1.0), {}, "  1.000000e+000|"},
      {"%-15e|", dbl(1.0), {}, "1.000000e+000  |"},
      {"%015e", dbl(-1.0), {}, "-01.000000e+000"},
      {"%12e", dbl(1.0), {}, "1.000000e+000"},
      {"%x %X %#x %o", {255, 255, 255, 8}, {}, "ff FF 0xff 10"},
      {"%+d % d %u", {5, 5, 0xFFFFFFFFu}, {}, "+5  5 4294967295"},
      {"%ld %hd %hu", {7, 65535, 65537}, {}, "7 -1 1"},
      {"%p", {0x1234}, {}, "00001234"},
      {"[%5c][%-3c]", {'A', 'B'}, {}, "[    A][B  ]"},
      {"%.3s|%10s", {kT0, kT1}, {"abcdef", "right"}, "abc|     right"},
      {"%f", dbl(0.1), {}, "0.100000"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.format);
    uint32_t buf = g.alloc(128);
    // The fill leaves no zero byte in the buffer, so a terminator found there was written by the
    // call.
    memset(g_guest_memory_base + buf, 'Z', 128);
    std::vector<std::string> texts = c.texts;
    texts.insert(texts.begin(), c.format);  // kT0 is the format: shift the placeholders
    std::vector<uint32_t> args = c.args;
    // With the format as text 0, a row's first string becomes text 1: kT0 turns into 0xE0000001.
    // This runs before cat adds the format's own kT0, which must not move.
    for (uint32_t& w : args)
      if (w == kT0 || w == kT1) w += 1;
    uint32_t n = call(imp_MSVCR71_sprintf, cat({buf, kT0}, args), texts);
    EXPECT_EQ(GuestCall::text(buf), c.expect);
    EXPECT_EQ(n, strlen(c.expect));
  }
}

TEST_F(Stdio, SnprintfNeverWritesPastItsCount) {
  struct Case {
    uint32_t count;
    uint32_t result;
    const char* text;
  } const cases[] = {{4, 0xFFFFFFFFu, "123"}, {5, 0xFFFFFFFFu, "1234"}, {6, 5, "12345"}, {7, 5, "12345"}};
  // "12345" needs six bytes with its terminator. Counts 4 and 5 are too small, so the result is -1
  // and count - 1 characters are kept, still terminated. 6 is the first count that fits and
  // returns the length 5.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    uint32_t buf = g.alloc(16);
    memset(g_guest_memory_base + buf, 'Z', 16);
    EXPECT_EQ(call(imp_MSVCR71__snprintf, {buf, c.count, kT0, 12345}, {"%d"}), c.result);
    EXPECT_EQ(GuestCall::text(buf), c.text);
    EXPECT_EQ(GuestCall::get8(buf + c.count), 'Z');  // the byte after the count is untouched
  }
  uint32_t buf = g.alloc(16);
  memset(g_guest_memory_base + buf, 'Z', 16);
  // A count of 0 leaves no room even for the terminator, so the call fails and the first byte
  // stays as it was.
  EXPECT_EQ(call(imp_MSVCR71__snprintf, {buf, 0, kT0, 1}, {"%d"}), 0xFFFFFFFFu);
  EXPECT_EQ(GuestCall::get8(buf), 'Z');
  // The va_list forms take the address of the first variable argument.
  uint32_t va = g.alloc(8);
  GuestCall::put32(va, 42);
  EXPECT_EQ(call(imp_MSVCR71__vsnprintf, {buf, 16, kT0, va}, {"<%d>"}), 4u);
  EXPECT_EQ(GuestCall::text(buf), "<42>");
  EXPECT_EQ(call(imp_MSVCR71_vsprintf, {buf, kT0, va}, {"%04d"}), 4u);
  EXPECT_EQ(GuestCall::text(buf), "0042");
  // A width nobody can render: the call fails instead of allocating it.
  EXPECT_EQ(call(imp_MSVCR71__snprintf, {buf, 16, kT0, 0x7FFFFFFF, 1}, {"%*d"}), 0xFFFFFFFFu);
}

TEST_F(Stdio, AStringIsReadOnlyAsFarAsItsPrecision) {
  // "abc" without a terminator, ending at the last mapped byte of the scratch area.
  uint32_t end = k32test::kScratchBase + k32test::kScratchSize;
  memcpy(g_guest_memory_base + end - 3, "abc", 3);
  uint32_t buf = g.alloc(16);
  // The precision must stop the scan after the third byte. Measuring the string first and cutting
  // it afterwards would read the byte at end and die.
  EXPECT_EQ(call(imp_MSVCR71_sprintf, {buf, kT0, end - 3}, {"%.3s"}), 3u);
  EXPECT_EQ(GuestCall::text(buf), "abc");
  // Without a precision the search for the terminator has to go on to the byte at end.
  EXPECT_DEATH(call(imp_MSVCR71_sprintf, {buf, kT0, end - 3}, {"%s"}), "not mapped readable");
}

TEST_F(Stdio, UnimplementedConversionsStopTheRun) {
  struct Case {
    const char* format;
    const char* message;
  } const cases[] = {
      {"%n", "format walker met %n, which it does not implement"},
      {"%S", "format walker met %S"},
      {"%I32d", "format walker met %I"},
      {"%hhd", "format walker met %h"},
      {"%5", "format walker met %\\?"},
      {"%Z", "format walker met %Z"},
  };
  uint32_t buf = g.alloc(64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // The expected message is a regular expression, which is why the question mark is escaped in
    // the table. That row's format, %5, ends before any conversion letter, and the message shows a
    // ? in its place.
    EXPECT_DEATH(call(imp_MSVCR71_sprintf, {buf, kT0, 0}, {c.format}), c.message);
  }
  EXPECT_DEATH(call(imp_MSVCR71_sprintf, {buf, 0}), "the format string pointer is NULL");
}

TEST_F(Stdio, PrintfIsOneLogLine) {
  std::vector<std::string> lines;
  uint32_t n;
  {
    k32test::LogCapture log;
    n = call(imp_MSVCR71_printf, {kT0, 3, kT1}, {"loaded %d %s\n", "maps"});
    // Copied out while the capture still exists, because the checks below run after it has gone
    // out of scope.
    lines = log.lines();
  }
  // "loaded 3 maps" is 13 characters and the newline is counted too, though it doesn't start a
  // second log line.
  EXPECT_EQ(n, 14u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("loaded 3 maps"), std::string::npos) << lines[0];
}

TEST_F(Stdio, SscanfStoresThroughGuestPointers) {
  uint32_t i = g.alloc(8), f = g.alloc(8), s = g.alloc(32), d = g.alloc(8);
  EXPECT_EQ(call(imp_MSVCR71_sscanf, {kT0, kT1, i, s, f}, {"12 abc 3.5", "%d %s %f"}), 3u);
  EXPECT_EQ(GuestCall::get32(i), 12u);
  EXPECT_EQ(GuestCall::text(s), "abc");
  float fv;
  // %f stores a 4-byte float, while %lf below stores an 8-byte double. Reading each back at its
  // own size shows that the length modifier picks the width of the store.
  memcpy(&fv, g_guest_memory_base + f, 4);
  EXPECT_EQ(fv, 3.5f);
  EXPECT_EQ(call(imp_MSVCR71_sscanf, {kT0, kT1, d}, {"2.25", "%lf"}), 1u);
  double dv;
  memcpy(&dv, g_guest_memory_base + d, 8);
  EXPECT_EQ(dv, 2.25);

  struct Case {
    const char* input;
    const char* format;
    uint32_t assigned;
  } const nothing[] = {{"x", "%d", 0}, {"", "%d", 0}, {"5", "x%d", 0}};
  // The three ways to assign nothing: text that is no number, empty input, and a literal x that
  // fails before %d is reached. Empty input also gives 0, unlike fscanf at the end of a file.
  for (const Case& c : nothing) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(call(imp_MSVCR71_sscanf, {kT0, kT1, i}, {c.input, c.format}), c.assigned);
  }

  uint32_t b = g.alloc(8);
  memset(g_guest_memory_base + b, 'Z', 8);
  // %2c stores exactly two bytes and adds no terminator, so the third byte must still be the Z of
  // the fill.
  EXPECT_EQ(call(imp_MSVCR71_sscanf, {kT0, kT1, b}, {"abc", "%2c"}), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_guest_memory_base + b), 3), "abZ");

  uint32_t h = g.alloc(8);
  GuestCall::put32(h, 0xAAAAAAAA);
  GuestCall::put32(h + 4, 0xAAAAAAAA);
  // The 0xAA fill shows how wide the store is: %hd replaces only the low two bytes with FFFE, and
  // %lld then has to overwrite the upper word at h + 4 as well.
  EXPECT_EQ(call(imp_MSVCR71_sscanf, {kT0, kT1, h}, {"-2", "%hd"}), 1u);
  EXPECT_EQ(GuestCall::get32(h), 0xAAAAFFFEu);
  EXPECT_EQ(call(imp_MSVCR71_sscanf, {kT0, kT1, h}, {"-2", "%lld"}), 1u);
  EXPECT_EQ(GuestCall::get32(h + 4), 0xFFFFFFFFu);
  // The width ends the second number after three digits, so 123 is stored and 45 is left unread.
  EXPECT_EQ(call(imp_MSVCR71_sscanf, {kT0, kT1, i, d}, {"ff 12345", "%x %3d"}), 2u);
  EXPECT_EQ(GuestCall::get32(i), 255u);
  EXPECT_EQ(GuestCall::get32(d), 123u);
  // %*d reads the 7 but takes no pointer and isn't counted, so the only pointer passed belongs to
  // the 8.
  EXPECT_EQ(call(imp_MSVCR71_sscanf, {kT0, kT1, i}, {"7 8", "%*d %d"}), 1u);
  EXPECT_EQ(GuestCall::get32(i), 8u);
  // The scanset stops in front of the comma without taking it. The comma in the format consumes
  // it, and only then can %d start at 42.
  EXPECT_EQ(call(imp_MSVCR71_sscanf, {kT0, kT1, s, i}, {"name,42", "%[^,],%d"}), 2u);
  EXPECT_EQ(GuestCall::text(s), "name");
  EXPECT_EQ(GuestCall::get32(i), 42u);
  EXPECT_EQ(call(imp_MSVCR71_sscanf, {kT0, kT1, s}, {"abcXYZ", "%[a-c]"}), 1u);
  EXPECT_EQ(GuestCall::text(s), "abc");
  // A ] directly after the opening bracket is a member of the set, not its end. The set is ] and
  // x, so matching stops at y.
  EXPECT_EQ(call(imp_MSVCR71_sscanf, {kT0, kT1, s}, {"]x]y", "%[]x]"}), 1u);
  EXPECT_EQ(GuestCall::text(s), "]x]");
  EXPECT_EQ(call(imp_MSVCR71_sscanf, {kT0, kT1, i}, {"50%", "%d%%"}), 1u);

  EXPECT_DEATH(call(imp_MSVCR71_sscanf, {kT0, kT1, s}, {"abc", "%[abc"}), "unterminated %\\[ scanset");
  EXPECT_DEATH(call(imp_MSVCR71_sscanf, {kT0, kT1, i}, {"1", "%n"}), "scanf walker met %n in format");
  EXPECT_DEATH(call(imp_MSVCR71_sscanf, {0, kT0, i}, {"%d"}), "the input or format pointer is NULL");
}

TEST_F(Stdio, FscanfConsumesOneLinePerCall) {
  std::string dir = fixture::make_temp_dir("vd-stdio");
  ASSERT_FALSE(dir.empty());
  setenv("GAME_PC_DIR", dir.c_str(), 1);
  guest_paths_reset_for_tests();
  crt_files_reset_for_tests();
  // The stream is a temporary that is closed at the end of this statement, so the file is complete
  // before fopen. Binary mode writes the \r\n pairs exactly as given.
  std::ofstream(dir + "/nums.txt", std::ios::binary) << "1 2\r\n3 4\r\n";
  g.call(imp_MSVCR71_fopen, {g.str("NUMS.TXT"), g.str("r")});
  uint32_t file = g.eax();
  // The file on disk is nums.txt, so a non-null result also shows that the guest's upper-case name
  // was found.
  ASSERT_NE(file, 0u);
  uint32_t v = g.alloc(4);
  EXPECT_EQ(call(imp_MSVCR71_fscanf, {file, kT0, v}, {"%d"}), 1u);
  EXPECT_EQ(GuestCall::get32(v), 1u);
  // The first call took 1 and dropped the rest of its line, so this one reads 3 and not 2.
  EXPECT_EQ(call(imp_MSVCR71_fscanf, {file, kT0, v}, {"%d"}), 1u);
  EXPECT_EQ(GuestCall::get32(v), 3u);
  // Both lines are used up, so there is no input left and the result is EOF (-1), not 0.
  EXPECT_EQ(call(imp_MSVCR71_fscanf, {file, kT0, v}, {"%d"}), 0xFFFFFFFFu);
}

}  // namespace
