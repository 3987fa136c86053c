// Import fast paths as the dispatcher runs them: a CPU record at the import's thunk with the
// arguments on a guest stack; what the guest sees afterwards (EAX, EDX, ESP, EIP, memory).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "cpu/x87.h"
#include "guest/guest_heap.h"
#include "guest/host_imports.h"
#include "guest/leaves.h"
#include "win32/msvcrt/import_fast.h"
#include "guest/thunks.h"
#include "guest/write_watch.h"

namespace {

// Two separate regions of 0x10000 bytes, mapped by setup_once. The tests use 0x00700000, which
// lies in neither, as a pointer that can't be read or written.
constexpr uint32_t kStack = 0x00300000;
constexpr uint32_t kData = 0x00320000;
// Only compared with EIP after a call, to show that the path returned to its caller. Nothing is
// executed there.
constexpr uint32_t kReturn = 0x00401234;

bool setup_once() {
  // The static keeps the first result for the whole process, so the mappings are made once and a
  // failure is reported again by the SetUp of later tests.
  static bool ok = [] {
    vd::config::runtime_config_register();
    if (guest_memory_init() != 0) return false;
    if (guest_memory_map_fixed(kStack, 0x10000, kGuestProtRead | kGuestProtWrite) != 0) return false;
    if (guest_memory_map_fixed(kData, 0x10000, kGuestProtRead | kGuestProtWrite) != 0) return false;
    if (guest_heap_init(kGuestHeapBase, 0x01000000) != 0) return false;
    host_imports_register_all();
    return true;
  }();
  return ok;
}

class ImportFast : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_once());
    // Switched on again for each test because one of them turns the fast paths off.
    vd::native::x86_import_fastpath_enable(1);
    next = kData;
  }
  // Sets up a call of dll!name with the argument words; EAX and EDX preset to markers.
  void at(const char* dll, const char* name, std::initializer_list<uint32_t> args) {
    thunk = x86_native_thunk(dll, name);
    ASSERT_NE(thunk, 0u) << dll << "!" << name;
    x86p_cpu_reset(&cpu);
    // The markers make a result register that a path forgot to set visible, and show whether a
    // declined call left both registers alone.
    cpu.eax = 0xA5A5A5A5;
    cpu.edx = 0x5A5A5A5A;
    cpu.esp = kStack + 0x8000;
    cpu.eip = thunk;
    // Room for the return word and at most seven arguments. The return word lands at ESP and the
    // first argument at ESP + 4, as after a CALL.
    uint32_t words[8] = {kReturn};
    uint32_t n = 1;
    for (uint32_t a : args) words[n++] = a;
    guest_memory_try_write(cpu.esp, words, 4 * n);
    // Kept so that a test can tell the calling convention from the change: +4 means only the
    // return word was popped (cdecl), +8 means one argument went with it (stdcall).
    esp = cpu.esp;
  }
  uint32_t text(const char* s) {
    uint32_t a = next;
    guest_memory_try_write(a, s, strlen(s) + 1);
    // Moves on by the length plus 16, so neighbouring strings never touch: "Hello" takes 21 bytes.
    // A test that uses next itself as a buffer must not call text() afterwards, as the string
    // would land on it.
    next += uint32_t(strlen(s)) + 16;
    return a;
  }
  // 1 means the call was completed on the record, 0 that it was declined and the regular import
  // has to answer it.
  int run() { return vd::native::x86_import_fastpath_dispatch(&cpu); }
  X86pCpu cpu;
  uint32_t thunk = 0, esp = 0, next = kData;
};

TEST_F(ImportFast, StringAndCharacterPathsOfBothRuntimeLibraries) {
  struct Case {
    const char* name;
    const char* a;  // null: a null pointer
    const char* b;
    int32_t want;   // for strstr: offset into a, or -1 for no match
  };
  const Case cases[] = {
      {"_stricmp", "Hello", "hELLO", 0}, {"_strcmpi", "abc", "ABD", -1}, {"_stricmp", "b", "A", 1},
      {"_stricmp", nullptr, nullptr, 0}, {"_stricmp", "x", nullptr, 1},   {"_stricmp", nullptr, "x", -1},
      {"strstr", "hello world", "world", 6}, {"strstr", "hello", "xyz", -1}, {"strstr", nullptr, "a", -1},
  };
  for (const char* dll : {"MSVCR71.DLL", "MSVCRT.DLL"}) {
    for (const Case& c : cases) {
      if (!x86_native_thunk(dll, c.name)) continue;  // a name the DLL does not publish has no fast path
      uint32_t a = c.a ? text(c.a) : 0, b = c.b ? text(c.b) : 0;
      at(dll, c.name, {a, b});
      ASSERT_EQ(run(), 1) << dll << "!" << c.name;
      if (strcmp(c.name, "strstr") == 0) {
        // The result is a guest address: "world" in "hello world" must give a + 6, and no match
        // gives null.
        EXPECT_EQ(cpu.eax, c.want < 0 ? 0u : a + uint32_t(c.want)) << c.a << " / " << c.b;
      } else {
        int32_t got = int32_t(cpu.eax);
        // Reduced to -1, 0 or 1, because the comparison functions promise only the sign of their
        // result.
        EXPECT_EQ((got > 0) - (got < 0), c.want) << c.name << " " << (c.a ? c.a : "NULL") << " / "
                                                 << (c.b ? c.b : "NULL");
      }
      EXPECT_EQ(cpu.esp, esp + 4) << "cdecl";
      EXPECT_EQ(cpu.eip, kReturn);
    }
    struct CaseChar {
      const char* name;
      uint32_t in, out;
    };
    // Values outside the character range, 0x1FF and 0xFFFFFFFF, must come back whole. A path that
    // worked on the low byte alone would change them.
    for (const CaseChar& c : {CaseChar{"toupper", 'a', 'A'}, CaseChar{"toupper", '5', '5'},
                              CaseChar{"tolower", 'Q', 'q'}, CaseChar{"toupper", 0x1FF, 0x1FF},
                              CaseChar{"tolower", 0xFFFFFFFF, 0xFFFFFFFF}}) {
      if (!x86_native_thunk(dll, c.name)) continue;
      at(dll, c.name, {c.in});
      ASSERT_EQ(run(), 1);
      EXPECT_EQ(cpu.eax, c.out) << c.name << " " << c.in;
      EXPECT_EQ(cpu.esp, esp + 4);
    }
  }
}

TEST_F(ImportFast, UnreadableStringDeclinesAndLeavesTheRecordAlone) {
  at("MSVCR71.DLL", "_stricmp", {0x00700000, text("a")});
  // Taken after at() and before run(), so the comparison covers the whole record. The regular
  // import starts from this same record and needs the arguments, ESP and EIP intact.
  X86pCpu before = cpu;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(memcmp(&before, &cpu, sizeof cpu), 0) << "the regular import answers it instead";
}

TEST_F(ImportFast, PerformanceCounterAndFrequency) {
  uint32_t p = next;
  at("KERNEL32.DLL", "QueryPerformanceFrequency", {p});
  ASSERT_EQ(run(), 1);
  uint64_t f = 0;
  guest_memory_try_read(p, &f, 8);
  // 10^9 ticks per second, so one tick of the counter is one nanosecond.
  EXPECT_EQ(f, 1000000000ull);
  EXPECT_EQ(cpu.eax, 1u);
  EXPECT_EQ(cpu.esp, esp + 8) << "stdcall, one argument";
  uint64_t t[2] = {};
  for (uint64_t& v : t) {
    at("KERNEL32.DLL", "QueryPerformanceCounter", {p});
    ASSERT_EQ(run(), 1) << "taken by the dispatcher even though it is no leaf";
    EXPECT_EQ(cpu.esp, esp + 8);
    guest_memory_try_read(p, &v, 8);
  }
  EXPECT_GT(t[0], 0u);
  // Equality is allowed because two readings in quick succession may fall on the same tick.
  EXPECT_GE(t[1], t[0]);
  EXPECT_EQ(vd::native::x86_import_fastpath_leaf_safe(thunk), 0);
  at("KERNEL32.DLL", "QueryPerformanceFrequency", {0x00700000});
  EXPECT_EQ(run(), 0) << "an unwritable pointer goes to the regular import";
}

TEST_F(ImportFast, TlsGetValueOfAnUnallocatedIndex) {
  at("KERNEL32.DLL", "TlsGetValue", {200});
  ASSERT_EQ(run(), 1);
  EXPECT_EQ(cpu.eax, 0u);
  EXPECT_EQ(cpu.esp, esp + 8);
}

TEST_F(ImportFast, FtolTruncatesTheModelledTopOfStack) {
  struct Case {
    long double in;
    uint64_t out;
  };
  // -2.5 becomes -2, which is truncation toward zero and not rounding down to -3. 1e30 doesn't fit
  // in 64 bits and gives the x87's integer indefinite value, with only the top bit set.
  for (const Case& c : {Case{3.75L, 3}, Case{-2.5L, uint64_t(-2)}, Case{1e30L, 0x8000000000000000ull}}) {
    at("MSVCR71.DLL", "_ftol", {});
    x86p_x87_push(&cpu.x87, c.in);
    ASSERT_EQ(run(), 1);
    EXPECT_EQ((uint64_t(cpu.edx) << 32) | cpu.eax, c.out) << double(c.in);
    EXPECT_EQ(x86p_x87_depth(&cpu.x87), 0) << "popped";
    EXPECT_EQ(cpu.esp, esp + 4);
  }
}

TEST_F(ImportFast, DisabledOrUnregisteredGivesTheCallBack) {
  vd::native::x86_import_fastpath_enable(0);
  at("MSVCR71.DLL", "toupper", {'a'});
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(vd::native::x86_import_fastpath_leaf_safe(thunk), 0);
  vd::native::x86_import_fastpath_enable(1);
  // thunk still belongs to toupper from the at() above, so the same import changes from 0 to 1
  // with the switch alone.
  EXPECT_EQ(vd::native::x86_import_fastpath_leaf_safe(thunk), 1);
  at("MSVCR71.DLL", "calloc", {2, 8});
  EXPECT_EQ(run(), 0) << "no fast path for that import";
}

TEST_F(ImportFast, TheNineImportsHaveFastPathsAndTheHeapIsLeftToItsThunks) {
  struct Row {
    const char* dll;
    const char* name;
    int leaf_safe;
  };
  std::vector<Row> fast = {{"KERNEL32.DLL", "QueryPerformanceCounter", 0},
                           {"KERNEL32.DLL", "QueryPerformanceFrequency", 1},
                           {"KERNEL32.DLL", "TlsGetValue", 1}};
  std::vector<Row> heap;
  for (const char* dll : {"MSVCR71.DLL", "MSVCRT.DLL"}) {
    for (const char* name : {"_ftol", "_stricmp", "_strcmpi", "toupper", "tolower", "strstr"})
      fast.push_back({dll, name, 1});
    for (const char* name : {"malloc", "free", "??2@YAPAXI@Z", "??3@YAXPAX@Z", "??_V@YAXPAX@Z", "calloc", "realloc",
                             "_strdup"})
      heap.push_back({dll, name, 0});
  }
  vd::native::x86_import_fastpath_init();
  for (const Row& r : fast) {
    uint32_t t = x86_native_thunk(r.dll, r.name);
    // Skipping keeps one list usable for both runtime libraries, which don't have to offer the
    // same names.
    if (t == 0) continue;  // an import that runtime library does not offer
    EXPECT_EQ(vd::native::x86_import_fastpath_leaf_safe(t), r.leaf_safe) << r.dll << "!" << r.name;
    EXPECT_EQ(x86_thunk_leaf_marked(t), 0) << r.dll << "!" << r.name;
  }
  // The heap imports: no fast path (the dispatcher's try gives the call back untouched), but
  // leaf-safe thunks, so translated code still completes them in place through the thunk
  // call and its boundary bookkeeping.
  for (const Row& r : heap) {
    SCOPED_TRACE(std::string(r.dll) + "!" + r.name);
    // One argument word is enough even for calloc and realloc, since the call is declined and the
    // record only compared.
    at(r.dll, r.name, {16});
    X86pCpu before = cpu;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(memcmp(&before, &cpu, sizeof cpu), 0);
    EXPECT_EQ(vd::native::x86_import_fastpath_leaf_safe(thunk), 0);
    EXPECT_EQ(x86_thunk_leaf_marked(thunk), 1);
  }
}

TEST_F(ImportFast, StoresPassTheWriteWatch) {
  uint32_t p = next;
  x86_write_watch_arm("0x00320000:1000000000");
  // The armed address is written out as text, so this confirms that it is the buffer the import is
  // about to fill.
  ASSERT_EQ(vd_write_watch_addr, p);
  at("KERNEL32.DLL", "QueryPerformanceFrequency", {p});
  ASSERT_EQ(run(), 1);
  // The eight-byte frequency value must count as a single store, giving one hit and one report.
  EXPECT_EQ(x86_write_watch_hits(), 1u);
  EXPECT_EQ(x86_write_watch_reported(), 1u);
  // The watch is global state and would otherwise still be armed in the tests that follow.
  vd::native::write_watch_reset_for_tests();
}

}  // namespace
