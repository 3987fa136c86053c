// The KERNEL32 and WINMM tables: every published entry point, called the way the guest
// calls it, pops its return address and exactly its stdcall argument words; the entry
// points that end the run do so by name.
#include "win32/kernel32/kernel32.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "win32/kernel32/kernel32_test_support.h"
#include "guest/guest_heap.h"
#include "win32/kernel32/kernel32_handles.h"
#include "win32/kernel32/kernel32_locale.h"
#include "win32/kernel32/kernel32_memory.h"
#include "win32/kernel32/kernel32_process.h"
#include "win32/kernel32/kernel32_sync.h"
#include "win32/kernel32/kernel32_tls.h"
#include "win32/winmm/winmm.h"

using namespace vd::native;
using k32test::GuestCall;

namespace {

// Placeholders in the argument lists, replaced at call time.
enum : uint32_t {
  // The values count up from 0xF0000001 to 0xF000000A for kHandleArray. No literal argument in
  // kRows may fall in that range, because the call loop would swap it for a guest address or
  // handle; the pseudo-handles 0xFFFFFFFF and 0xFFFFFFFE lie clear above it.
  kBuf = 0xF0000001,   // 256 writable bytes
  kStr,                // "abc"
  kWStr,               // u"abc"
  kEnvName,            // "PATH"
  kEvent,              // an open auto-reset event
  kSpareEvent,         // an open event to close
  kSemaphore,          // an open semaphore (count 0, maximum 2)
  kMutex,              // an open mutex nobody owns
  kSection,            // a 24-byte critical section
  kHandleArray,        // one-element array holding kEvent
};

// One call that must return to the guest. Entry points that end the run belong in kStops instead,
// since nothing can be measured after them.
struct Row {
  const char* name;
  // Written out apart from args so that the two check each other: a forgotten or extra argument
  // fails the size comparison before the call is made.
  int words;  // stdcall argument words popped after the return address
  std::vector<uint32_t> args;
};

// The rows run top to bottom in one test and share guest state, so their order matters. The
// critical section is initialized before it is entered and deleted last, and TlsAlloc comes before
// the rows that use index 0, the first index handed out after a reset. CloseHandle gets
// kSpareEvent so that kEvent stays open for the later rows. The waits and Sleep pass a timeout of
// 0, so no row can block the test.
const Row kRows[] = {
    {"GetLastError", 0, {}},
    {"SetLastError", 1, {0}},
    {"CloseHandle", 1, {kSpareEvent}},
    {"DuplicateHandle", 7, {0xFFFFFFFF, kEvent, 0xFFFFFFFF, kBuf, 0, 0, 0}},
    {"GetModuleHandleA", 1, {0}},
    {"LoadLibraryA", 1, {kStr}},
    {"GetProcAddress", 2, {0, kStr}},
    {"FreeLibrary", 1, {0xD0000}},
    {"GetModuleFileNameA", 3, {0, kBuf, 256}},
    {"GetCommandLineA", 0, {}},
    {"GetEnvironmentStrings", 0, {}},
    {"GetEnvironmentStringsW", 0, {}},
    {"FreeEnvironmentStringsA", 1, {0}},
    {"FreeEnvironmentStringsW", 1, {0}},
    {"GetEnvironmentVariableA", 3, {kEnvName, kBuf, 256}},
    {"SetEnvironmentVariableA", 2, {kStr, kStr}},
    {"GetStartupInfoA", 1, {kBuf}},
    {"GetVersion", 0, {}},
    {"GetVersionExA", 1, {kBuf}},
    {"GetSystemInfo", 1, {kBuf}},
    {"IsProcessorFeaturePresent", 1, {3}},
    {"IsDebuggerPresent", 0, {}},
    {"GetSystemDirectoryA", 2, {kBuf, 256}},
    {"GetCurrentProcess", 0, {}},
    {"GetCurrentProcessId", 0, {}},
    {"SetUnhandledExceptionFilter", 1, {0}},
    {"OutputDebugStringA", 1, {kStr}},
    {"FormatMessageA", 7, {0, 0, 5, 0, kBuf, 256, 0}},
    {"lstrlenA", 1, {kStr}},
    {"InitializeCriticalSection", 1, {kSection}},
    {"InitializeCriticalSectionAndSpinCount", 2, {kSection, 4000}},
    {"EnterCriticalSection", 1, {kSection}},
    {"TryEnterCriticalSection", 1, {kSection}},
    {"LeaveCriticalSection", 1, {kSection}},
    {"DeleteCriticalSection", 1, {kSection}},
    {"CreateEventA", 4, {0, 0, 0, 0}},
    {"SetEvent", 1, {kEvent}},
    {"ResetEvent", 1, {kEvent}},
    {"PulseEvent", 1, {kEvent}},
    {"CreateSemaphoreA", 4, {0, 1, 2, 0}},
    {"ReleaseSemaphore", 3, {kSemaphore, 1, 0}},
    {"CreateMutexA", 3, {0, 0, 0}},
    {"ReleaseMutex", 1, {kMutex}},
    {"WaitForSingleObject", 2, {kEvent, 0}},
    {"WaitForMultipleObjects", 4, {1, kHandleArray, 0, 0}},
    {"Sleep", 1, {0}},
    {"ResumeThread", 1, {kEvent}},
    {"SuspendThread", 1, {kEvent}},
    {"InterlockedIncrement", 1, {kBuf}},
    {"InterlockedDecrement", 1, {kBuf}},
    {"InterlockedExchange", 2, {kBuf, 5}},
    {"VirtualAlloc", 4, {0, 4096, 0x2000, 4}},
    {"VirtualFree", 3, {0, 0, 0x8000}},
    {"VirtualQuery", 3, {kBuf, kBuf, 28}},
    {"GlobalMemoryStatus", 1, {kBuf}},
    {"GetProcessHeap", 0, {}},
    {"HeapCreate", 3, {0, 0, 0}},
    {"HeapDestroy", 1, {0x30001}},
    {"HeapAlloc", 3, {0x20001, 0, 16}},
    {"HeapReAlloc", 4, {0x20001, 0x10, 0, 16}},
    {"HeapFree", 3, {0x20001, 0, 0}},
    {"HeapSize", 3, {0x20001, 0, kBuf}},
    {"LocalFree", 1, {0}},
    {"IsBadReadPtr", 2, {kBuf, 4}},
    {"IsBadWritePtr", 2, {kBuf, 4}},
    {"IsBadCodePtr", 1, {kBuf}},
    {"GetACP", 0, {}},
    {"GetOEMCP", 0, {}},
    {"GetUserDefaultLCID", 0, {}},
    {"IsValidCodePage", 1, {1252}},
    {"IsValidLocale", 2, {1033, 0}},
    {"GetCPInfo", 2, {1252, kBuf}},
    {"GetLocaleInfoA", 4, {1033, 0xE, kBuf, 16}},
    {"GetLocaleInfoW", 4, {1033, 0xE, kBuf, 16}},
    {"EnumSystemLocalesA", 2, {0, 0}},
    {"CompareStringA", 6, {1033, 0, kStr, 0xFFFFFFFF, kStr, 0xFFFFFFFF}},
    {"CompareStringW", 6, {1033, 0, kWStr, 0xFFFFFFFF, kWStr, 0xFFFFFFFF}},
    {"LCMapStringA", 6, {1033, 0x200, kStr, 0xFFFFFFFF, kBuf, 64}},
    {"LCMapStringW", 6, {1033, 0x200, kWStr, 0xFFFFFFFF, kBuf, 64}},
    {"GetStringTypeA", 5, {1033, 1, kStr, 0xFFFFFFFF, kBuf}},
    {"GetStringTypeW", 4, {1, kWStr, 0xFFFFFFFF, kBuf}},
    {"MultiByteToWideChar", 6, {1252, 0, kStr, 0xFFFFFFFF, kBuf, 64}},
    {"WideCharToMultiByte", 8, {0, 0, kWStr, 0xFFFFFFFF, kBuf, 64, 0, 0}},
    {"TlsAlloc", 0, {}},
    {"TlsSetValue", 2, {0, 7}},
    {"TlsGetValue", 1, {0}},
    {"TlsFree", 1, {0}},
    {"GetTickCount", 0, {}},
    {"QueryPerformanceCounter", 1, {kBuf}},
    {"QueryPerformanceFrequency", 1, {kBuf}},
    {"GetSystemTimeAsFileTime", 1, {kBuf}},
    {"GetProcessTimes", 5, {0xFFFFFFFF, kBuf, 0, 0, kBuf}},
    {"GetThreadTimes", 5, {0xFFFFFFFE, 0, 0, 0, kBuf}},
    {"GetCurrentThread", 0, {}},
    {"GetCurrentThreadId", 0, {}},
    {"GetPriorityClass", 1, {0xFFFFFFFF}},
    {"SetPriorityClass", 2, {0xFFFFFFFF, 0x80}},
    {"GetThreadPriority", 1, {0xFFFFFFFE}},
    {"SetThreadPriority", 2, {0xFFFFFFFE, 1}},
    {"SetThreadPriorityBoost", 2, {0xFFFFFFFE, 1}},
    {"SetThreadAffinityMask", 2, {0xFFFFFFFE, 1}},
    // WINMM
    {"timeSetEvent", 5, {10, 1, 0, 0, 0}},
    {"timeKillEvent", 1, {99}},
    {"timeBeginPeriod", 1, {1}},
    {"timeEndPeriod", 1, {1}},
};

// Entry points that end the run, with the words they would pop and their message.
struct StopRow {
  const char* name;
  std::vector<uint32_t> args;
  // A regular expression matched against what the dying process writes to stderr, which is why the
  // parentheses are escaped.
  const char* message;
};
// The first two words of RtlUnwind and RaiseException are distinct values because the messages
// print them back, padded to eight hex digits: 0x9abc must appear as 0x00009abc.
const StopRow kStops[] = {
    {"CreateFileW", {0, 0, 0, 0, 0, 0, 0}, "CreateFileW is reached but not implemented"},
    {"RtlUnwind", {0x12345678, 0x9abc, 0, 0}, "RtlUnwind\\(target 0x12345678, code 0x00009abc\\)"},
    {"RaiseException", {0xE06D7363, 1, 0, 0}, "RaiseException\\(code 0xe06d7363, flags 0x00000001\\)"},
    {"DebugBreak", {}, "DebugBreak -- guest code asked for a debugger"},
};

// Searches the assembled KERNEL32 table first and the WINMM rows after it, comparing names
// exactly. It answers null for an unknown name, so callers assert on the result before they use
// fn.
const HostImport* find_row(const char* name) {
  size_t n = 0;
  const HostImport* t = kernel32_import_table(&n);
  for (size_t i = 0; i < n; ++i)
    if (strcmp(t[i].name, name) == 0) return &t[i];
  for (size_t i = 0; i < kWinmmImportCount; ++i)
    if (strcmp(kWinmmImports[i].name, name) == 0) return &kWinmmImports[i];
  return nullptr;
}

// Starts each test from freshly reset module state. The rows rely on this, since they name fixed
// values such as TLS index 0 that hold only when nothing was allocated earlier.
class Table : public ::testing::Test {
 protected:
  // Guest memory and the guest heap are set up once per process and shared by the tests; only the
  // module state is reset between them.
  static void SetUpTestSuite() {
    k32test::map_once_with_heap();
  }
  void SetUp() override {
    k32_handles_reset_for_tests();
    k32_sync_reset_for_tests();
    k32_memory_reset_for_tests(512);
    k32_tls_reset_for_tests();
    k32_process_reset_for_tests();
    k32_locale_reset_for_tests();
    winmm_reset_for_tests();
    // In this style the child of a death test re-executes the test binary and runs the test from
    // its start, so the fixture's mapping and resets happen again there.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
  }
  // Built anew for each test, which zeroes the scratch area and restarts its allocation at
  // kScratchBase. Addresses from one test therefore mean nothing in the next.
  GuestCall g;
};

TEST_F(Table, EveryEntryPointPopsItsStdcallArguments) {
  // Maps each placeholder to the guest address or handle that replaces it. The objects are made
  // once, before the loop, so whatever one row does to them is seen by the rows after it.
  std::map<uint32_t, uint32_t> value;
  value[kBuf] = g.alloc(256);
  value[kStr] = g.str("abc");
  value[kWStr] = g.wstr(u"abc");
  value[kEnvName] = g.str("PATH");
  value[kSection] = g.alloc(24);
  // Creates an object through its own entry point and answers the handle left in EAX.
  auto make = [&](HostImportFn fn, std::initializer_list<uint32_t> a) {
    g.call(fn, a);
    return g.eax();
  };
  value[kEvent] = make(imp_KERNEL32_CreateEventA, {0, 0, 0, 0});
  value[kSpareEvent] = make(imp_KERNEL32_CreateEventA, {0, 0, 0, 0});
  value[kSemaphore] = make(imp_KERNEL32_CreateSemaphoreA, {0, 0, 2, 0});
  value[kMutex] = make(imp_KERNEL32_CreateMutexA, {0, 0, 0});
  value[kHandleArray] = g.alloc(4);
  // WaitForMultipleObjects takes a guest pointer to handles rather than a handle, so the event's
  // handle has to be stored in guest memory first.
  GuestCall::put32(value[kHandleArray], value[kEvent]);

  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const HostImport* entry = find_row(row.name);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(static_cast<int>(row.args.size()), row.words);
    std::vector<uint32_t> args;
    // Only words found in the map are replaced; any other word is passed as written.
    for (uint32_t a : row.args) args.push_back(value.count(a) ? value[a] : a);
    // Keeps the starting ESP, because the call moves cpu.esp. For one argument it is 0x00310000 -
    // 256 - 4 = 0x0030FEFC, with the argument at 0x0030FF00.
    uint32_t esp = g.lay_out(args.data(), args.size());
    // Must follow lay_out, which resets the whole CPU record and would wipe this marker.
    g.cpu.eip = 0x1234;
    entry->fn(&g.cpu);
    // Four bytes for the return address and four for each argument word: CloseHandle moves ESP by
    // 8, DuplicateHandle with seven words by 32. A wrong count would leave the guest caller's
    // stack shifted after the call.
    EXPECT_EQ(g.cpu.esp - esp, 4u + 4u * row.words);
    EXPECT_EQ(GuestCall::get32(esp), k32test::kReturnAddress);  // the return address is left alone
    EXPECT_EQ(g.cpu.eip, 0x1234u);                               // EIP is never written
  }
}

// Compares the tested names with the published rows in both directions, so adding an entry point
// without a test row fails just as a test row without an entry point does.
TEST_F(Table, TestRowsCoverExactlyTheseFamilies) {
  std::set<std::string> tested;
  // insert reports false for a name already present, which catches a row listed twice.
  for (const Row& r : kRows) EXPECT_TRUE(tested.insert(r.name).second) << r.name;
  for (const StopRow& r : kStops) tested.insert(r.name);
  // These two have no row in either table, as their exit codes are checked in a test of their own.
  // The sum is 105 rows, 4 stops and these 2, which makes 111.
  for (const char* name : {"ExitProcess", "TerminateProcess"}) tested.insert(name);
  struct Family {
    const HostImport* rows;
    size_t count;
  } const families[] = {
      {kKernel32HandleImports, kKernel32HandleImportCount}, {kKernel32ProcessImports, kKernel32ProcessImportCount},
      {kKernel32SyncImports, kKernel32SyncImportCount},     {kKernel32MemoryImports, kKernel32MemoryImportCount},
      {kKernel32LocaleImports, kKernel32LocaleImportCount}, {kKernel32TlsImports, kKernel32TlsImportCount},
      {kWinmmImports, kWinmmImportCount},
  };
  std::set<std::string> mine;
  for (const Family& f : families)
    for (size_t i = 0; i < f.count; ++i) {
      EXPECT_EQ(f.rows[i].ordinal, 0u) << f.rows[i].name;
      // The set spans the families, so a name published by two of them is caught as well as one
      // repeated within a family.
      EXPECT_TRUE(mine.insert(f.rows[i].name).second) << f.rows[i].name << " twice";
    }
  EXPECT_EQ(tested, mine);
  EXPECT_EQ(mine.size(), 111u);  // 107 KERNEL32 rows (GetEnvironmentVariableA included) and 4 WINMM
  // Every one of them is in the assembled KERNEL32 table once (other families add theirs).
  size_t n = 0;
  const HostImport* t = kernel32_import_table(&n);
  std::set<std::string> published;
  for (size_t i = 0; i < n; ++i) EXPECT_TRUE(published.insert(t[i].name).second) << t[i].name << " twice";
  // Checks inclusion, not equality, because the assembled table also holds rows from other
  // families. rfind with position 0 is a prefix test, and it skips the WINMM names, which all
  // start with "time".
  for (const std::string& name : mine)
    if (name.rfind("time", 0) != 0) { EXPECT_EQ(published.count(name), 1u) << name; }
}

TEST_F(Table, PublishersPublishTheAssembledTables) {
  // Empties the registry first, so that the counts reported below come from these two
  // registrations alone.
  host_imports_clear_for_tests();
  host_imports_register_kernel32();
  host_imports_register_winmm();
  const char* dll = nullptr;
  // The DLL name is matched without regard to case, and dll receives the registered spelling
  // rather than the one asked for.
  const HostImport* close = host_import_find("kernel32.DLL", "CloseHandle", 0, &dll);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->fn, imp_KERNEL32_CloseHandle);
  EXPECT_STREQ(dll, "KERNEL32.dll");
  EXPECT_EQ(host_import_find("KERNEL32.dll", "closehandle", 0, nullptr), nullptr);  // names are exact
  const HostImport* timer = host_import_find("winmm.dll", "timeSetEvent", 0, nullptr);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->fn, imp_WINMM_timeSetEvent);
  uint32_t tables = 0, entries = 0;
  host_imports_report(&tables, &entries);
  size_t kernel32_rows = 0;
  kernel32_import_table(&kernel32_rows);
  EXPECT_EQ(tables, 2u);
  // The 4 are the WINMM rows; the KERNEL32 count is read from its table, so it may grow without a
  // change here.
  EXPECT_EQ(entries, kernel32_rows + 4);
  // Leaves no registration behind for tests that run later in the same process.
  host_imports_clear_for_tests();
}

TEST_F(Table, RefusingEntryPointsStopTheRunByName) {
  for (const StopRow& row : kStops) {
    SCOPED_TRACE(row.name);
    const HostImport* entry = find_row(row.name);
    ASSERT_NE(entry, nullptr);
    // The block runs in a child process, so the entry point may end it without ending the test
    // run. If the call returned, the child would survive the block and the expectation would fail.
    EXPECT_DEATH(
        {
          std::vector<uint32_t> a = row.args;
          GuestCall c;
          uint32_t esp = k32test::kStackBase + 0x8000;
          GuestCall::put32(esp, k32test::kReturnAddress);
          for (size_t i = 0; i < a.size(); ++i) GuestCall::put32(esp + 4 + 4 * static_cast<uint32_t>(i), a[i]);
          c.cpu.esp = esp;
          entry->fn(&c.cpu);
        },
        row.message);
  }
}

TEST_F(Table, ExitProcessEndsTheProcessWithTheGuestCode) {
  // Checks both the exit status and the message. The address in the message is kReturnAddress,
  // which lay_out puts at ESP, so the report names the guest's call site.
  EXPECT_EXIT(g.call(imp_KERNEL32_ExitProcess, {3}), ::testing::ExitedWithCode(3),
              "the guest called ExitProcess\\(3\\) from 0x00401234 \\(unmapped 0x00401234\\)");
  // The exit code is the second word here; the first is the pseudo-handle of the current process.
  EXPECT_EXIT(g.call(imp_KERNEL32_TerminateProcess, {0xFFFFFFFF, 4}), ::testing::ExitedWithCode(4),
              "TerminateProcess\\(exit code 4\\)");
}

}  // namespace
