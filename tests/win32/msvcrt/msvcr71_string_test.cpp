// Runtime library heap, memory, strings and conversions as the guest observes them.
#include <string>
#include <vector>

#include "win32/msvcrt/crt_test_support.h"
#include "guest/boundary.h"
#include "guest/write_watch.h"

using namespace crttest;

namespace {

// Calls the runtime's heap, character, string, conversion and sorting functions with guest
// addresses and checks the results in eax and in guest memory. Most tests put text into scratch
// memory with c.str or c.alloc, which lies outside the guest heap, so a live heap address shows
// that the function itself allocated. Allocation reports and strtok's position persist between
// calls, so each test resets them. The sorting tests also go the other way: qsort calls a
// comparator registered as a guest function, which leaves its answer in eax.
class CrtString : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_heap();
    vd::native::crt_malloc_reset_for_tests();
    vd::native::crt_strtok_reset_for_tests();
  }
  GuestCall c;
};

TEST_F(CrtString, HeapEntryPointsAllocateOnTheGuestHeap) {
  c.call(imp_MSVCR71_malloc, {100});
  uint32_t a = c.eax();
  EXPECT_TRUE(guest_heap_addr_is_live(a));
  EXPECT_EQ(c.esp_delta(), 4u);
  c.call(imp_MSVCR71_realloc, {a, 400});
  uint32_t b = c.eax();
  EXPECT_TRUE(guest_heap_addr_is_live(b));
  // The block came from MSVCR71 and is freed through MSVCRT, which works only because both share
  // one guest heap. The operator new and delete[] pair below relies on the same.
  c.call(imp_MSVCRT_free, {b});
  EXPECT_EQ(c.eax(), 0u);
  EXPECT_FALSE(guest_heap_addr_is_live(b));

  c.call(imp_MSVCR71_calloc, {10, 4});
  uint32_t z = c.eax();
  ASSERT_NE(z, 0u);
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(GuestCall::get8(z + i), 0u);
  // 0x10000 * 0x10001 is 0x100010000, which wraps to 0x10000 in 32 bits. The call has to fail
  // rather than hand out a 64 KB block for a 4 GB request.
  c.call(imp_MSVCR71_calloc, {0x10000, 0x10001});
  EXPECT_EQ(c.eax(), 0u);

  c.call(imp_MSVCR71_operator_new, {24});
  uint32_t n = c.eax();
  EXPECT_TRUE(guest_heap_addr_is_live(n));
  c.call(imp_MSVCRT_operator_delete_array, {n});
  EXPECT_FALSE(guest_heap_addr_is_live(n));
  c.call(imp_MSVCR71__callnewh, {24});
  EXPECT_EQ(c.eax(), 0u);

  c.call(imp_MSVCR71__strdup, {c.str("copy me")});
  EXPECT_TRUE(guest_heap_addr_is_live(c.eax()));
  EXPECT_EQ(GuestCall::text(c.eax()), "copy me");
}

// A request of 0x40000000 bytes fails each time, but the report and its stack dump appear once.
TEST_F(CrtString, AnAddressSizedMallocIsReportedOnceAndFails) {
  LogCapture log;
  c.call(imp_MSVCR71_malloc, {0x40000000});
  EXPECT_EQ(c.eax(), 0u);
  c.call(imp_MSVCR71_malloc, {0x40000000});
  EXPECT_EQ(c.eax(), 0u);
  EXPECT_EQ(log.count("that is not a size, it looks like an ADDRESS"), 1);
  EXPECT_EQ(log.count("guest stack at esp="), 1);
}

TEST_F(CrtString, StringFunctionsGiveTheRuntimesAnswers) {
  struct Case {
    const char* what;
    HostImportFn fn;
    std::vector<std::string> strings;  // become guest addresses, in order, before the extras
    std::vector<uint32_t> extra;
    int32_t want;
  };
  // strcmp answers exactly -1, 0 or 1, while strncmp gives the byte difference: 'X' - 'Z' is -2.
  // The caseless compares take the difference of the lower-case letters. atoi keeps the low 32
  // bits, so 4294967297, which is 2^32 + 1, gives 1.
  const Case cases[] = {
      {"strcmp less", imp_MSVCR71_strcmp, {"abc", "abd"}, {}, -1},
      {"strcmp greater", imp_MSVCR71_strcmp, {"b", "abcdef"}, {}, 1},
      {"strcmp equal", imp_MSVCR71_strcmp, {"same", "same"}, {}, 0},
      {"strncmp prefix", imp_MSVCR71_strncmp, {"abcX", "abcY"}, {3}, 0},
      {"strncmp difference", imp_MSVCR71_strncmp, {"abcX", "abcZ"}, {4}, 'X' - 'Z'},
      {"_stricmp", imp_MSVCR71__stricmp, {"HeLLo", "hello"}, {}, 0},
      {"_stricmp order", imp_MSVCR71__strcmpi, {"apple", "BANANA"}, {}, 'a' - 'b'},
      {"_strnicmp", imp_MSVCR71__strnicmp, {"ABCdef", "abcXYZ"}, {3}, 0},
      {"strlen", imp_MSVCR71_strlen, {"twelve chars"}, {}, 12},
      {"strcspn", imp_MSVCR71_strcspn, {"key=value", "=;"}, {}, 3},
      {"atoi", imp_MSVCR71_atoi, {"  -42xyz"}, {}, -42},
      {"atoi plus", imp_MSVCR71_atoi, {"+17"}, {}, 17},
      {"atoi wraps", imp_MSVCR71_atoi, {"4294967297"}, {}, 1},
      {"atoi nothing", imp_MSVCR71_atoi, {"x1"}, {}, 0},
  };
  for (const Case& k : cases) {
    std::vector<uint32_t> args;
    for (const std::string& s : k.strings) args.push_back(c.str(s));
    for (uint32_t e : k.extra) args.push_back(e);
    // The argument list has a fixed length, so it is padded with zeros to four. The surplus words
    // do no harm because the callee does not pop its arguments. A case may have at most four
    // strings and extras together.
    uint32_t a[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < args.size(); ++i) a[i] = args[i];
    c.call(k.fn, {a[0], a[1], a[2], a[3]});
    EXPECT_EQ(static_cast<int32_t>(c.eax()), k.want) << k.what;
    EXPECT_EQ(c.esp_delta(), 4u) << k.what;
  }
}

TEST_F(CrtString, CharacterClassesOfTheClassicLocale) {
  struct Case {
    HostImportFn fn;
    uint32_t c;
    uint32_t want;
  };
  // 0x130 and 0x141 would look like '0' and 'A' if cut to a byte, so they check that the whole
  // value is tested. 0xE9, 0xC9 and 0xA0 are a letter, a letter and a space in Latin-1 but nothing
  // special in the classic locale.
  const Case cases[] = {
      {imp_MSVCR71_isdigit, '7', 1},      {imp_MSVCR71_isdigit, 0x130, 0}, {imp_MSVCR71_isdigit, 'a', 0},
      {imp_MSVCR71_isalpha, 'Q', 1},      {imp_MSVCR71_isalpha, 0xE9, 0},  {imp_MSVCR71_isalpha, 0x141, 0},
      {imp_MSVCR71_isalnum, '5', 1},      {imp_MSVCR71_isalnum, '_', 0},   {imp_MSVCR71_isspace, '\v', 1},
      {imp_MSVCR71_isspace, 0xA0, 0},     {imp_MSVCR71_ispunct, '!', 1},   {imp_MSVCR71_ispunct, ' ', 0},
      {imp_MSVCR71_islower, 'z', 1},      {imp_MSVCR71_islower, 'Z', 0},   {imp_MSVCR71_tolower, 'A', 'a'},
      {imp_MSVCR71_tolower, 0xC9, 0xC9},  {imp_MSVCR71_toupper, 'q', 'Q'}, {imp_MSVCR71_toupper, 0xFFFFFFFF, 0xFFFFFFFF},
      {imp_MSVCR71__ismbblead, 0x81, 0},
  };
  for (const Case& k : cases) {
    c.call(k.fn, {k.c});
    // Class tests promise just zero or non-zero, so only that is compared. The two case
    // conversions must match exactly, including 0xFFFFFFFF, which is EOF and comes back unchanged.
    EXPECT_EQ(c.eax() != 0, k.want != 0) << std::hex << k.c;
    if (k.fn == imp_MSVCR71_tolower || k.fn == imp_MSVCR71_toupper) { EXPECT_EQ(c.eax(), k.want); }
  }
}

TEST_F(CrtString, ItoaWritesDecimalOctalAndLowerCaseHex) {
  struct Case {
    uint32_t value, radix;
    const char* want;
  };
  // Only radix 10 treats the value as signed, so -1 in radix 16 is ffffffff. 0x80000000 has no
  // positive 32-bit counterpart, so simply negating it before taking digits would not work.
  const Case cases[] = {{static_cast<uint32_t>(-5), 10, "-5"},
                        {255, 16, "ff"},
                        {static_cast<uint32_t>(-1), 16, "ffffffff"},
                        {8, 8, "10"},
                        {0x80000000u, 10, "-2147483648"}};
  for (const Case& k : cases) {
    uint32_t buf = c.alloc(40);
    c.call(imp_MSVCR71__itoa, {k.value, buf, k.radix});
    EXPECT_EQ(c.eax(), buf);
    EXPECT_EQ(GuestCall::text(buf), k.want);
  }
  EXPECT_DEATH(
      {
        uint32_t buf = c.alloc(40);
        c.call(imp_MSVCR71__itoa, {5, buf, 2});
      },
      "MSVCR71!_itoa is not implemented natively.*only radix 8, 10 and 16");
}

TEST_F(CrtString, CopiesAndConcatenationsWriteExactlyTheirBytes) {
  uint32_t d = c.alloc(32);
  // The filler makes a write past the end visible: strncpy with a count of 5 copies "ab", pads
  // with three zeros and must leave the sixth byte as '#'.
  memset(g_guest_memory_base + d, '#', 32);
  c.call(imp_MSVCR71_strncpy, {d, c.str("ab"), 5});
  EXPECT_EQ(c.eax(), d);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_guest_memory_base + d), 6), std::string("ab\0\0\0#", 6));

  c.call(imp_MSVCR71_strcpy, {d, c.str("ab")});
  // Three characters are appended and then a terminator, so the count does not include the final
  // zero byte.
  c.call(imp_MSVCR71_strncat, {d, c.str("hello"), 3});
  EXPECT_EQ(GuestCall::text(d), "abhel");
  c.call(imp_MSVCR71_strcat, {d, c.str("!")});
  EXPECT_EQ(GuestCall::text(d), "abhel!");

  uint32_t s = c.str("a/b/c");
  c.call(imp_MSVCR71_strchr, {s, '/'});
  EXPECT_EQ(c.eax(), s + 1);
  c.call(imp_MSVCR71_strrchr, {s, '/'});
  EXPECT_EQ(c.eax(), s + 3);
  // The terminator counts as part of the string, so searching for 0 finds it at s + 5.
  c.call(imp_MSVCR71_strchr, {s, 0});
  EXPECT_EQ(c.eax(), s + 5);
  c.call(imp_MSVCR71_strstr, {s, c.str("b/c")});
  EXPECT_EQ(c.eax(), s + 2);
  c.call(imp_MSVCR71_strstr, {s, c.str("x")});
  EXPECT_EQ(c.eax(), 0u);

  uint32_t m = c.str("MiXeD");
  c.call(imp_MSVCR71__strlwr, {m});
  EXPECT_EQ(GuestCall::text(m), "mixed");
  c.call(imp_MSVCR71__strupr, {m});
  EXPECT_EQ(GuestCall::text(m), "MIXED");
  c.call(imp_MSVCR71__strnset, {m, '*', 3});
  EXPECT_EQ(GuestCall::text(m), "***ED");
  // The count is only an upper limit: the fill stops at the terminator, so 99 changes just the
  // five characters.
  c.call(imp_MSVCR71__strnset, {m, '-', 99});
  EXPECT_EQ(GuestCall::text(m), "-----");

  uint32_t o = c.alloc(16);
  memcpy(g_guest_memory_base + o, "0123456789", 11);
  // Source and destination overlap. A plain forward byte copy would read bytes it had already
  // overwritten and give "0101010789".
  c.call(imp_MSVCR71_memmove, {o + 2, o, 5});
  EXPECT_EQ(GuestCall::text(o), "0101234789");
  c.call(imp_MSVCR71_memset, {o, 'z', 3});
  EXPECT_EQ(GuestCall::text(o), "zzz1234789");
}

// Runs of delimiters, and those at either end, yield no empty tokens. The first call passes the
// string and later ones pass 0 to go on from the stored position; once the end is reached, further
// calls keep answering 0.
TEST_F(CrtString, StrtokKeepsOneHiddenPosition) {
  uint32_t s = c.str(",,alpha,beta;;gamma,");
  uint32_t delims = c.str(",;");
  std::vector<std::string> tokens;
  c.call(imp_MSVCR71_strtok, {s, delims});
  while (c.eax() != 0) {
    tokens.push_back(GuestCall::text(c.eax()));
    c.call(imp_MSVCR71_strtok, {0, delims});
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  c.call(imp_MSVCR71_strtok, {0, delims});
  EXPECT_EQ(c.eax(), 0u);
}

TEST_F(CrtString, BlockWritesReportTheGuestWatchOnceThenDisarmIt) {
  LogCapture log;
  uint32_t a = c.alloc(64) + 16;
  g_guest_watch_addr = a;
  // The write covers [a-2, a+2), so it starts before the watched address and still has to be
  // caught. The hit clears the watch, which is why the same write repeated below logs nothing.
  c.call(imp_MSVCR71_memset, {a - 2, 0, 4});
  EXPECT_EQ(log.count("[GWATCH] memset writes"), 1);
  EXPECT_EQ(g_guest_watch_addr, 0u);
  c.call(imp_MSVCR71_memset, {a - 2, 0, 4});
  EXPECT_EQ(log.count("[GWATCH]"), 1);

  g_guest_watch_addr = a;
  uint32_t d = c.str("ab");
  c.call(imp_MSVCR71_strncat, {d, c.str("hello"), 3});
  EXPECT_EQ(g_guest_watch_addr, a) << "strncat writes [d+2, d+6) only";
  // The watch is global and this one never fired, so it is cleared by hand before other tests
  // write to guest memory.
  g_guest_watch_addr = 0;
}

// The message names both the function and the argument, so a bad pointer can be traced to its
// call.
TEST_F(CrtString, ABadGuestPointerStopsTheRunByName) {
  EXPECT_DEATH(c.call(imp_MSVCR71_memcpy, {0x00010000, c.str("x"), 4}), "memcpy\\(destination\\): guest pointer");
  EXPECT_DEATH(c.call(imp_MSVCR71_strlen, {0x7FFF0000}), "strlen\\(string\\): guest pointer");
}

// qsort's comparator runs as guest code: two pointers, the held element second.
std::vector<std::pair<uint32_t, uint32_t>> g_compared;
bool g_held_on_heap = true;
// Records each pair of addresses and checks that the first points into the array, outside the
// heap, and the second to a live heap block. The flag can only turn false, so it must be set to
// true before each sort.
void int_compare(X86pCpu* cpu) {
  uint32_t a = arg_at(cpu, 1), b = arg_at(cpu, 2);
  g_compared.push_back({a, b});
  g_held_on_heap = g_held_on_heap && guest_heap_addr_is_live(b) && !guest_heap_addr_is_live(a);
  int32_t x = static_cast<int32_t>(GuestCall::get32(a)), y = static_cast<int32_t>(GuestCall::get32(b));
  cpu->eax = static_cast<uint32_t>(x < y ? -1 : x > y ? 1 : 0);
}

TEST_F(CrtString, QsortCallsTheGuestComparatorWithAHeapHeldElement) {
  FakeGuest guest;
  guest_fns()[0x401000] = int_compare;
  g_compared.clear();
  g_held_on_heap = true;
  uint32_t base = c.alloc(12);
  int32_t v[3] = {3, 1, 2};
  memcpy(g_guest_memory_base + base, v, 12);
  c.call(imp_MSVCR71_qsort, {base, 3, 4, 0x401000});
  EXPECT_EQ(c.esp_delta(), 4u);
  memcpy(v, g_guest_memory_base + base, 12);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 2);
  EXPECT_EQ(v[2], 3);
  // Inserting from the right explains the three calls for {3, 1, 2}: 3 against 1, then 3 against
  // 2, then 1 against 2, which stops the shifting.
  EXPECT_EQ(g_compared.size(), 3u);
  EXPECT_TRUE(g_held_on_heap) << "the held element lives on the guest heap while the comparator runs";
  EXPECT_FALSE(guest_heap_addr_is_live(g_compared[0].second)) << "freed afterwards";
}

// Compares only the key, as unsigned, and ignores the tag, so records with the same key are equal
// to the sort.
void key_compare(X86pCpu* cpu) {
  uint32_t x = GuestCall::get32(arg_at(cpu, 1)), y = GuestCall::get32(arg_at(cpu, 2));
  cpu->eax = static_cast<uint32_t>(x < y ? -1 : x > y ? 1 : 0);
}

TEST_F(CrtString, QsortIsStableAndSkipsShortArrays) {
  FakeGuest guest;
  guest_fns()[0x401000] = key_compare;
  // Records {key, tag}: equal keys keep their order.
  uint32_t rec[6][2] = {{2, 0}, {1, 1}, {2, 2}, {1, 3}, {0, 4}, {2, 5}};
  uint32_t base = c.alloc(sizeof rec);
  memcpy(g_guest_memory_base + base, rec, sizeof rec);
  c.call(imp_MSVCR71_qsort, {base, 6, 8, 0x401000});
  memcpy(rec, g_guest_memory_base + base, sizeof rec);
  uint32_t tags[6] = {rec[0][1], rec[1][1], rec[2][1], rec[3][1], rec[4][1], rec[5][1]};
  // Key 0 has tag 4, key 1 has tags 1 and 3, and key 2 has tags 0, 2 and 5. Within each key the
  // tags keep their input order.
  EXPECT_EQ(std::vector<uint32_t>(tags, tags + 6), (std::vector<uint32_t>{4, 1, 3, 0, 2, 5}));
  // Clears the calls logged by the first sort, so the final check covers only the arrays of one
  // and zero elements, which need no comparison.
  guest_calls().clear();
  c.call(imp_MSVCR71_qsort, {base, 1, 8, 0x401000});
  c.call(imp_MSVCR71_qsort, {base, 0, 8, 0x401000});
  EXPECT_TRUE(guest_calls().empty());
}

}  // namespace
