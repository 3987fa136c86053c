// The runtime library under the real execution engine: the guest's qsort comparator and
// _initterm functions run as guest code, a guest longjmp made inside a comparator unwinds
// the host qsort frame back to the guest's _setjmp3, and the self-test section passes on a
// stand-in game executable whose operator delete[] reaches the host's.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "guest/engine_test_support.h"
#include "config/runtime_config.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/engine_glue.h"
#include "guest/guest_call.h"
#include "guest/guest_heap.h"
#include "guest/host_imports.h"
#include "guest/dll_boundary.h"
#include "guest/modules.h"
#include "win32/msvcrt/msvcr71.h"
#include "win32/msvcrt/msvcr71_setjmp.h"
#include "guest/overrides.h"
#include "tarsel/cvar.h"

namespace {

constexpr uint32_t kExeBase = 0x00400000;  // the stand-in Vordo.exe, mapped at its linked base
constexpr uint32_t kExeSize = 0x00300000;
constexpr uint32_t kIat = 0x006F0000;
constexpr uint32_t kData = 0x006F1000;
constexpr uint32_t kStackBase = 0x00300000;
constexpr uint32_t kStackTop = 0x00310000;
constexpr uint32_t kCompare = 0x00401000;         // int compare(const int*, const int*)
constexpr uint32_t kSetjmpAroundQsort = 0x00401100;
constexpr uint32_t kCompareLongjmps = 0x00401200;  // longjmp(buf, 5) from inside qsort
constexpr uint32_t kIncrement = 0x00401300;        // ++[kData + 0x100]
constexpr uint32_t kExeDeleteArray = 0x00672538;

enum Iat { kSetjmp3, kLongjmp, kQsort, kDeleteArray, kIatCount };
const char* const kIatNames[kIatCount] = {"_setjmp3", "longjmp", "qsort", "??_V@YAXPAX@Z"};
uint32_t iat(int i) { return kIat + 4u * uint32_t(i); }

struct Asm : enginetest::GuestAsm {
  explicit Asm(uint32_t address) : GuestAsm(address, kIat) {}
};

using enginetest::word;
void put(uint32_t address, uint32_t v) { guest_memory_try_write(address, &v, 4); }

void write_guest_code() {
  // compare: mov eax,[esp+4]; mov eax,[eax]; mov ecx,[esp+8]; sub eax,[ecx]; ret
  Asm(kCompare).bytes({0x8B, 0x44, 0x24, 0x04, 0x8B, 0x00, 0x8B, 0x4C, 0x24, 0x08, 0x2B, 0x01, 0xC3}).write();
  // if (_setjmp3(buf, 0) == 0) { qsort(arr, 3, 4, compare_longjmps); return 0xBAD; } return eax;
  Asm s(kSetjmpAroundQsort);
  s.push(0).push(kData).call_iat(kSetjmp3).bytes({0x83, 0xC4, 0x08, 0x85, 0xC0, 0x75, 0x23});
  s.push(kCompareLongjmps).push(4).push(3).push(kData + 0x80).call_iat(kQsort).bytes({0x83, 0xC4, 0x10});
  s.bytes({0xB8}).d(0xBAD).bytes({0xC3});  // mov eax,0xBAD; ret
  s.bytes({0xC3});                         // resumed: ret
  s.write();
  // compare_longjmps: longjmp(buf, 5); ud2
  Asm l(kCompareLongjmps);
  l.push(5).push(kData).call_iat(kLongjmp).bytes({0x0F, 0x0B});
  l.write();
  // increment: inc dword [kData+0x100]; ret
  Asm(kIncrement).bytes({0xFF, 0x05}).d(kData + 0x100).bytes({0xC3}).write();
  // The executable's operator delete[]: jmp [iat ??_V@YAXPAX@Z]
  Asm(kExeDeleteArray).bytes({0xFF, 0x25}).d(iat(kDeleteArray)).write();
}

bool setup_once() {
  static bool ok = [] {
    if (!enginetest::map_code_stack_heap(kExeBase, kExeSize, kStackBase, kStackTop, kGuestHeapBase)) return false;
    host_imports_register_all();
    for (int i = 0; i < kIatCount; i++) {
      uint32_t t = x86_native_thunk("MSVCR71.dll", kIatNames[i]);
      if (!t) return false;
      put(iat(i), t);
    }
    // Vordo.exe is mapped here; the other game modules are records far from everything.
    enginetest::register_game_modules(kExeBase, kExeSize);
    if (!enginetest::start_engine()) return false;
    if (!vd::native::engine_selftest()) return false;
    g_fsbase = 0xA0000;
    write_guest_code();
    return true;
  }();
  return ok;
}

class CrtEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_once());
    x86p_cpu_reset(&cpu);
    cpu.esp = kStackTop - 0x400;
  }
  // A host call of an entry point: ESP at a return word with the arguments above it.
  void call(HostImportFn fn, std::initializer_list<uint32_t> args) {
    x86p_cpu_reset(&cpu);
    cpu.esp = kStackTop - 0x400;
    put(cpu.esp, 0x00401FFF);
    uint32_t at = cpu.esp + 4;
    for (uint32_t a : args) put(at, a), at += 4;
    esp_before = cpu.esp;
    fn(&cpu);
  }
  X86pCpu cpu;
  uint32_t esp_before = 0;
};

TEST_F(CrtEngine, QsortSortsThroughTheGuestComparator) {
  uint32_t arr = kData + 0x200;
  int32_t v[6] = {5, -1, 3, 3, 0, 2};
  guest_memory_try_write(arr, v, sizeof v);
  call(imp_MSVCR71_qsort, {arr, 6, 4, kCompare});
  EXPECT_EQ(cpu.esp - esp_before, 4u);
  guest_memory_try_read(arr, v, sizeof v);
  EXPECT_EQ(std::vector<int32_t>(v, v + 6), (std::vector<int32_t>{-1, 0, 2, 3, 3, 5}));
  EXPECT_EQ(vd::native::x86_guest_call_depth(), 0u);
}

TEST_F(CrtEngine, InittermRunsEachGuestFunction) {
  put(kData + 0x100, 0);
  uint32_t table = kData + 0x300;
  put(table, kIncrement), put(table + 4, 0), put(table + 8, kIncrement);
  call(imp_MSVCR71__initterm, {table, table + 12});
  EXPECT_EQ(word(kData + 0x100), 2u);
  EXPECT_EQ(cpu.esp - esp_before, 4u);
}

TEST_F(CrtEngine, LongjmpFromAComparatorUnwindsTheHostQsortBackToTheGuestsSetjmp) {
  vd::native::crt_setjmp_reset_for_tests();
  int32_t v[3] = {3, 1, 2};
  guest_memory_try_write(kData + 0x80, v, sizeof v);
  uint32_t esp = cpu.esp;
  x86_guest_call(&cpu, kSetjmpAroundQsort);
  EXPECT_EQ(cpu.eax, 5u) << "_setjmp3 returned the longjmp value";
  EXPECT_EQ(cpu.esp, esp);
  EXPECT_EQ(word(kData), kSetjmpStamp);
  EXPECT_EQ(vd::native::x86_guest_call_depth(), 0u) << "the comparator's guest-call frame was unwound";
  // The engine still runs guest calls normally afterwards.
  call(imp_MSVCR71_qsort, {kData + 0x80, 3, 4, kCompare});
  guest_memory_try_read(kData + 0x80, v, sizeof v);
  EXPECT_EQ(std::vector<int32_t>(v, v + 3), (std::vector<int32_t>{1, 2, 3}));
}

struct Outcome {
  std::string name;
  uint32_t got, expected;
};
std::vector<Outcome> g_outcomes;
void collect(const char* name, uint32_t got, uint32_t expected) { g_outcomes.push_back({name, got, expected}); }

TEST_F(CrtEngine, TheSelftestSectionPassesOnTheStandInExecutable) {
  g_outcomes.clear();
  vd::native::crt_selftest_run(kStackTop - 0x800, 0, collect);
  ASSERT_EQ(g_outcomes.size(), 10u);
  for (const Outcome& o : g_outcomes) EXPECT_EQ(o.got, o.expected) << o.name;
  g_outcomes.clear();
  vd::native::crt_selftest_run(kStackTop - 0x800, 1, collect);
  for (const Outcome& o : g_outcomes) EXPECT_NE(o.got, o.expected) << "control run: " << o.name;
}

}  // namespace
