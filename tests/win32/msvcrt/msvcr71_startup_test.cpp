// Runtime library tables, data exports, start-up and exit as the guest observes them.
#include <set>
#include <string>

#include "config/overrides.h"
#include "win32/msvcrt/crt_test_support.h"
#include "guest/host_imports.h"
#include "win32/kernel32/kernel32_process.h"

using namespace crttest;

namespace {

// Checks what a guest program meets from loading to exit: the import tables of both runtime DLLs,
// their data exports, the start-up cells and initializer calls, and the ways to quit. Fixture
// tests begin with a new heap and cleared start-up state, because cells such as errno's are made
// once and would otherwise keep addresses from the discarded heap. The exit tests run their calls
// in a child process, so that ending it leaves the test program running. An esp delta of 4 means
// that only the return address was popped and the arguments were left to the caller.
class CrtStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_heap();
    vd::native::crt_startup_reset_for_tests();
  }
  GuestCall c;
};

// The smaller MSVCRT table may hold only names that MSVCR71 also has. Adding a row to either table
// means changing the counts here, and a function meant for MSVCR71 alone belongs in the list
// below.
TEST(CrtTable, Msvcr71RowsAreUniqueAndMsvcrtIsItsSharedSubset) {
  size_t n71 = 0, nrt = 0;
  const HostImport* t71 = vd::native::msvcr71_import_table(&n71);
  const HostImport* trt = vd::native::msvcrt_import_table(&nrt);
  EXPECT_EQ(n71, 110u);
  EXPECT_EQ(nrt, 86u);
  std::set<std::string> names71;
  for (size_t i = 0; i < n71; ++i) {
    EXPECT_EQ(t71[i].ordinal, 0u);
    ASSERT_NE(t71[i].fn, nullptr);
    // insert reports false in second when the name is already in the set, which is how a duplicate
    // row shows up.
    EXPECT_TRUE(names71.insert(t71[i].name).second) << t71[i].name;
  }
  for (size_t i = 0; i < nrt; ++i) {
    EXPECT_TRUE(names71.count(trt[i].name)) << trt[i].name;
    EXPECT_NE(trt[i].fn, nullptr);
  }
  for (const char* only71 : {"__getmainargs", "_amsg_exit", "_controlfp", "clock", "time", "_setjmp3", "longjmp",
                             "__RTDynamicCast", "toupper", "strcspn", "_strnset", "_mkdir"}) {
    EXPECT_TRUE(names71.count(only71)) << only71;
    bool in_rt = false;
    for (size_t i = 0; i < nrt; ++i) in_rt |= std::string(trt[i].name) == only71;
    EXPECT_FALSE(in_rt) << only71;
  }
}

// The registry is global, so it is emptied first to leave just these two tables, and again at the
// end so that nothing leaks into other tests. _setjmp3 must be missing under MSVCRT even while
// MSVCR71 is registered, which shows that a lookup stays within the named DLL.
TEST(CrtTable, PublishedTablesAreFoundWithoutRegardToTheDllNamesCase) {
  vd::native::host_imports_clear_for_tests();
  host_imports_register_msvcr71();
  host_imports_register_msvcrt();
  EXPECT_NE(host_import_find("msvcr71.DLL", "_setjmp3", 0, nullptr), nullptr);
  EXPECT_EQ(host_import_find("MSVCRT.dll", "_setjmp3", 0, nullptr), nullptr);
  EXPECT_NE(host_import_find("MSVCRT.DLL", "??_V@YAXPAX@Z", 0, nullptr), nullptr);
  vd::native::host_imports_clear_for_tests();
}

TEST_F(CrtStartup, StrlenFromEitherDllBehavesIdentically) {
  uint32_t s = c.str("vordo");
  c.call(imp_MSVCR71_strlen, {s});
  uint32_t a = c.eax(), da = c.esp_delta();
  c.call(imp_MSVCRT_strlen, {s});
  EXPECT_EQ(c.eax(), a);
  EXPECT_EQ(c.esp_delta(), da);
  EXPECT_EQ(a, 5u);
  EXPECT_EQ(da, 4u);
}

TEST_F(CrtStartup, DataExportsCarveFreshWordsAndShareTheIobBlock) {
  // Data exports are carved from this 4096-byte area, which has to be set before the first
  // request.
  x86_native_data_arena(k32test::kScratchBase + 0x10000, 4096);
  uint32_t a = x86_native_data_export("MSVCRT.dll", "_adjust_fdiv");
  uint32_t b = x86_native_data_export("MSVCRT.dll", "_adjust_fdiv");
  EXPECT_NE(a, 0u);
  // Asking again for the same name carves the next word instead of returning the first one.
  EXPECT_EQ(b, a + 4);
  EXPECT_EQ(GuestCall::get32(a), 0u);
  EXPECT_EQ(GuestCall::get32(b), 0u);
  // The _iob block is the exception: both DLLs get the same address, also kept in g_iob, and its
  // 96 bytes start as zero.
  uint32_t iob = x86_native_data_export("msvcr71.DLL", "_iob");
  EXPECT_NE(iob, 0u);
  EXPECT_EQ(x86_native_data_export("MSVCRT.dll", "_iob"), iob);
  EXPECT_EQ(g_iob, iob);
  for (uint32_t i = 0; i < 96; ++i) EXPECT_EQ(GuestCall::get8(iob + i), 0u);
  // _acmdln is a cell that holds a pointer to the text, so it takes two reads to reach the empty
  // command line.
  uint32_t cmd = x86_native_data_export("MSVCR71.dll", "_acmdln");
  ASSERT_NE(cmd, 0u);
  uint32_t text = GuestCall::get32(cmd);
  ASSERT_NE(text, 0u);
  EXPECT_EQ(GuestCall::text(text), "");
  // Zero is the answer both for a DLL that is not a runtime library and for a name that is not
  // exported as data.
  EXPECT_EQ(x86_native_data_export("KERNEL32.dll", "_iob"), 0u);
  EXPECT_EQ(x86_native_data_export("MSVCRT.dll", "_environ"), 0u);
}

// 4096 bytes hold 1024 words of 4 bytes. The next request gets 0, and so does one for a different
// export.
TEST_F(CrtStartup, TheDataPageIsFullAfter1024Words) {
  x86_native_data_arena(k32test::kScratchBase + 0x10000, 4096);
  for (int i = 0; i < 1024; ++i) ASSERT_NE(x86_native_data_export("MSVCRT.dll", "_adjust_fdiv"), 0u) << i;
  EXPECT_EQ(x86_native_data_export("MSVCRT.dll", "_adjust_fdiv"), 0u);
  EXPECT_EQ(x86_native_data_export("MSVCRT.dll", "_acmdln"), 0u);
}

TEST_F(CrtStartup, GetmainargsGivesOneArgumentAndAnEmptyEnvironment) {
  uint32_t out = c.alloc(12);
  c.call(imp_MSVCR71___getmainargs, {out, out + 4, out + 8, 0, 0});
  EXPECT_EQ(c.eax(), 0u);
  EXPECT_EQ(c.esp_delta(), 4u);
  EXPECT_EQ(GuestCall::get32(out), 1u);
  uint32_t argv = GuestCall::get32(out + 4);
  EXPECT_EQ(GuestCall::text(GuestCall::get32(argv)), "Vordo.exe");
  EXPECT_EQ(GuestCall::get32(argv + 4), 0u);
  uint32_t envp = GuestCall::get32(out + 8);
  // The zero word that ends argv also serves as the empty environment list, so envp points just
  // past the only argument.
  EXPECT_EQ(envp, argv + 4);
  EXPECT_EQ(GuestCall::get32(envp), 0u);
}

// The first call makes a zeroed cell on the guest heap and later calls return the same address, so
// a value that the guest stores there persists.
TEST_F(CrtStartup, RuntimeCellsAreMadeOnceOnTheGuestHeap) {
  struct Case {
    HostImportFn fn;
    std::initializer_list<uint32_t> args;
  };
  for (const Case& k : {Case{imp_MSVCR71__errno, {}}, Case{imp_MSVCR71___p__fmode, {}},
                        Case{imp_MSVCR71___p__commode, {}}}) {
    c.call(k.fn, k.args);
    uint32_t a = c.eax();
    EXPECT_TRUE(guest_heap_addr_is_live(a));
    EXPECT_EQ(GuestCall::get32(a), 0u);
    c.call(k.fn, k.args);
    EXPECT_EQ(c.eax(), a);
    EXPECT_EQ(c.esp_delta(), 4u);
  }
  c.call(imp_MSVCR71_setlocale, {0, c.str("")});
  EXPECT_EQ(GuestCall::text(c.eax()), "C");
  c.call(imp_MSVCR71___set_app_type, {2});
  EXPECT_EQ(c.eax(), 0u);
}

TEST_F(CrtStartup, GetenvCopiesTheValueIntoANewGuestBlock) {
  // The guest's environment is the one KERNEL32 keeps (a copy of the host's, taken once).
  ASSERT_EQ(vd::config::guest_environment_set("VD_CRT_TEST_VALUE", "hello"), 0);
  c.call(imp_MSVCR71_getenv, {c.str("VD_CRT_TEST_VALUE")});
  uint32_t a = c.eax();
  ASSERT_NE(a, 0u);
  EXPECT_EQ(GuestCall::text(a), "hello");
  c.call(imp_MSVCR71_getenv, {c.str("VD_CRT_TEST_VALUE")});
  // The first copy has not been freed, so a second lookup must give a different block.
  EXPECT_NE(c.eax(), a);
  // A null value removes the variable, after which getenv answers 0.
  ASSERT_EQ(vd::config::guest_environment_set("VD_CRT_TEST_VALUE", nullptr), 0);
  c.call(imp_MSVCR71_getenv, {c.str("VD_CRT_TEST_VALUE")});
  EXPECT_EQ(c.eax(), 0u);
}

// The end pointer is exclusive: table + 20 lies just past the fifth word. The zero entries in
// between are skipped and do not end the walk.
TEST_F(CrtStartup, InittermCallsTheNonZeroEntriesInOrder) {
  FakeGuest guest;
  std::vector<uint32_t> ran;
  for (uint32_t f : {0x401000u, 0x401100u, 0x401200u})
    guest_fns()[f] = [&ran, f](X86pCpu* cpu) {
      ran.push_back(f);
      // Leaves a value in eax to prove that _initterm answers 0 and does not pass on what the last
      // initializer returned.
      cpu->eax = 0x77;
    };
  uint32_t table = c.alloc(20);
  uint32_t words[5] = {0x401000, 0, 0x401100, 0, 0x401200};
  memcpy(g_guest_memory_base + table, words, sizeof words);
  c.call(imp_MSVCR71__initterm, {table, table + 20});
  EXPECT_EQ(ran, (std::vector<uint32_t>{0x401000, 0x401100, 0x401200}));
  EXPECT_EQ(c.eax(), 0u);
  EXPECT_EQ(c.esp_delta(), 4u);
}

TEST_F(CrtStartup, OnexitKeepsTheFunctionAndDllonexitGrowsTheGuestTable) {
  c.call(imp_MSVCR71__onexit, {0x401500});
  EXPECT_EQ(c.eax(), 0x401500u);
  uint32_t cells = c.alloc(8);  // begin, end
  // A null function returns 0 and adds no entry: after the three real ones the table is 12 bytes
  // long and starts with 0x402000.
  c.call(imp_MSVCR71___dllonexit, {0, cells, cells + 4});
  EXPECT_EQ(c.eax(), 0u);
  for (uint32_t f : {0x402000u, 0x402010u, 0x402020u}) {
    c.call(imp_MSVCR71___dllonexit, {f, cells, cells + 4});
    EXPECT_EQ(c.eax(), f);
  }
  // The bounds are read from the cells after the last call, because __dllonexit updates them there
  // as the table grows.
  uint32_t begin = GuestCall::get32(cells), end = GuestCall::get32(cells + 4);
  ASSERT_EQ(end - begin, 12u);
  EXPECT_EQ(GuestCall::get32(begin), 0x402000u);
  EXPECT_EQ(GuestCall::get32(begin + 8), 0x402020u);
  EXPECT_TRUE(guest_heap_addr_is_live(begin));
}

// Both the exit status and the logged line are checked; the line names the guest address that made
// the call. exit and _exit pass on the guest's own status.
TEST(CrtExit, ExitLogsTheQuittingLineAndEndsWithTheStatus) {
  EXPECT_EXIT(
      {
        fresh_heap();
        GuestCall c;
        c.call(imp_MSVCR71_exit, {0});
      },
      ::testing::ExitedWithCode(0), "the guest called exit\\(0\\) from 0x00401234 \\(unmapped 0x00401234\\)");
  EXPECT_EXIT(
      {
        GuestCall c;
        c.call(imp_MSVCRT__exit, {7});
      },
      ::testing::ExitedWithCode(7), "_exit\\(7\\).*QUITTING on purpose");
}

// The variable is unset inside the child process, so the environment of the test program is not
// touched.
TEST(CrtExit, WithoutTheExitRingSwitchTheHintIsLogged) {
  EXPECT_EXIT(
      {
        unsetenv("VD_EXIT_RING");
        GuestCall c;
        c.call(imp_MSVCR71_exit, {4});
      },
      ::testing::ExitedWithCode(4), "Set VD_EXIT_RING=1 to dump the boundary ring here");
}

// _amsg_exit ends with status 3 whatever the message number, here 25. The others need only die
// with the expected text; no guest body has run in the first child, hence the zero address in its
// message.
TEST(CrtExit, FatalEntryPointsNameWhatHappened) {
  EXPECT_DEATH(
      {
        GuestCall c;
        c.call(imp_MSVCR71___security_error_handler, {1, 0});
      },
      "a buffer overrun was detected inside guest code.*last dispatched body: 0x00000000 \\(unresolved\\)");
  EXPECT_EXIT(
      {
        GuestCall c;
        c.call(imp_MSVCR71__amsg_exit, {25});
      },
      ::testing::ExitedWithCode(3), "_amsg_exit\\(25\\)");
  EXPECT_DEATH(
      {
        GuestCall c;
        c.call(imp_MSVCR71__purecall, {});
      },
      "pure virtual function called");
  EXPECT_DEATH(
      {
        GuestCall c;
        c.call(imp_MSVCRT_abort, {});
      },
      "the guest program called abort");
}

}  // namespace
