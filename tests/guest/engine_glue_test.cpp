// Engine glue end to end: guest code assembled here calls through an import address table
// into host functions of each convention and back, host and guest calls nest both ways, an
// override replaces a guest routine and runs the original, leaves complete calls in place,
// setjmp continuations resume, and the stack contract and the TEB rule stop a broken run.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "guest/engine_test_support.h"
#include "tools/fixture-game/test_support.h"
#include "config/runtime_config.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "cpu/x87.h"
#include "guest/engine_glue.h"
#include "guest/guest_call.h"
#include "guest/guest_heap.h"
#include "guest/host_imports.h"
#include "guest/leaves.h"
#include "guest/modules.h"
#include "guest/overrides.h"
#include "guest/thunks.h"
#include "guest/win_entry.h"
#include "tarsel/cvar.h"

namespace {

constexpr uint32_t kModuleBase = 0x00400000;  // where the test module is mapped
constexpr uint32_t kLinkedBase = 0x10000000;  // where it was linked
constexpr uint32_t kModuleSize = 0x00020000;
constexpr uint32_t kIat = kModuleBase + 0x18000;
constexpr uint32_t kData = kModuleBase + 0x19000;
constexpr uint32_t kStackBase = 0x00300000;
constexpr uint32_t kStackTop = 0x00310000;
constexpr const char* kModuleName = "gluetest.exe";
constexpr const char* kDll = "GLUETEST.DLL";

// --- Host functions of each convention ---
uint32_t g_depth_seen = 0;
int g_override_calls = 0;

void host_cdecl_add(X86pCpu* cpu) {
  g_depth_seen = vd::native::x86_guest_call_depth();
  win_ret_cdecl(cpu, win_arg(cpu, 1) + win_arg(cpu, 2));
}
void host_stdcall_mul(X86pCpu* cpu) { win_ret(cpu, win_arg(cpu, 1) * win_arg(cpu, 2), 2); }
void host_int64_make(X86pCpu* cpu) {
  win_ret64(cpu, (uint64_t(win_arg(cpu, 1)) << 32) | win_arg(cpu, 2), 2);
}
void host_x87_half(X86pCpu* cpu) {
  x86p_x87_push(&cpu->x87, static_cast<long double>(win_arg(cpu, 1)) / 2);
  cpu->esp += 4;
}
// stdcall (fn, x): calls the guest's stdcall fn(x), answers its result + 1.
void host_call_back(X86pCpu* cpu) {
  uint32_t fn = win_arg(cpu, 1), x = win_arg(cpu, 2);
  uint32_t esp = cpu->esp;
  cpu->esp -= 4;
  win_store32(cpu->esp, x, "test");
  x86_guest_call_args(cpu, fn, 4);
  uint32_t result = cpu->eax;
  cpu->esp = esp;
  win_ret(cpu, result + 1, 2);
}
void host_leaf_inc(X86pCpu* cpu) { win_ret_cdecl(cpu, win_arg(cpu, 1) + 1); }
// Marked leaf-safe but runs guest code: a host defect the leaf guard must catch.
void host_leaf_bad(X86pCpu* cpu) {
  uint32_t esp = cpu->esp;
  x86_guest_call(cpu, kModuleBase + 0x300);
  cpu->esp = esp;
  win_ret_cdecl(cpu, 0);
}

const HostImport kGlueImports[] = {
    {"cdecl_add", 0, host_cdecl_add},     {"stdcall_mul", 0, host_stdcall_mul}, {"int64_make", 0, host_int64_make},
    {"x87_half", 0, host_x87_half},       {"call_back", 0, host_call_back},     {"leaf_inc", 0, host_leaf_inc},
    {"leaf_bad", 0, host_leaf_bad},
};
enum Iat { kAdd, kMul, kI64, kHalf, kCallBack, kLeafInc, kLeafBad, kIatCount };
uint32_t iat(int i) { return kIat + 4u * uint32_t(i); }

// The overridden routine (linked at kLinkedBase + 0x200): doubles its cdecl argument. The
// override counts, runs it, and adds 1.
void override_double(X86pCpu* cpu) {
  g_override_calls++;
  x86_guest_body(cpu, kModuleName, kLinkedBase + 0x200);
}

// A small guest assembler calling through this test's import address table.
struct Asm : enginetest::GuestAsm {
  explicit Asm(uint32_t address) : GuestAsm(address, kIat) {}
};

using enginetest::word;

X86Module g_module{};
uint32_t g_module_base_word = 0;

// One engine per process: everything is set up once, before the first test uses it.
bool setup_once() {
  static bool ok = [] {
    if (!enginetest::map_code_stack_heap(kModuleBase, kModuleSize, kStackBase, kStackTop, 0x27000000)) return false;
    host_imports_register_all();
    host_imports_register(kDll, kGlueImports, sizeof kGlueImports / sizeof *kGlueImports);
    for (int i = 0; i < kIatCount; i++) {
      uint32_t t = x86_native_thunk(kDll, kGlueImports[i].name);
      if (!t) return false;
      guest_memory_try_write(iat(i), &t, 4);
    }
    g_module_base_word = kModuleBase;
    g_module = {kModuleName, &g_module_base_word, kLinkedBase, kModuleSize, nullptr};
    // Overrides that other parts of the host register on the game's modules resolve against
    // stand-in records mapped far from everything this test runs.
    enginetest::register_game_modules(0, 0);
    x86_module_register(&g_module);
    x86_register_override(kModuleName, kLinkedBase + 0x200, override_double);
    if (!enginetest::start_engine()) return false;
    if (!vd::native::engine_selftest()) return false;
    g_fsbase = 0xA0000;  // in service from here on: calls need a TEB
    // The overridden routine: mov eax,[esp+4]; add eax,eax; ret
    Asm routine(kModuleBase + 0x200);
    routine.bytes({0x8B, 0x44, 0x24, 0x04, 0x01, 0xC0}).ret().write();
    // What host_leaf_bad calls: ret
    Asm plain(kModuleBase + 0x300);
    plain.ret().write();
    return true;
  }();
  return ok;
}

class EngineGlue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_once());
    x86p_cpu_reset(&cpu);
    cpu.esp = kStackTop - 0x100;
  }
  X86pCpu cpu;
};

TEST_F(EngineGlue, GuestCallsHostFunctionsOfEveryConventionThroughItsImportTable) {
  Asm a(kModuleBase + 0x1000);
  a.push(4).push(3).call_iat(kAdd).add_esp(8).store_eax(kData);         // cdecl: 3 + 4
  a.push(6).push(5).call_iat(kMul).store_eax(kData + 4);                // stdcall: pops its own
  a.push(2).push(1).call_iat(kI64).store_eax(kData + 8).store_edx(kData + 12);
  a.push(9).call_iat(kHalf).add_esp(4);                                 // result on the x87 stack
  a.ret().write();
  uint32_t esp = cpu.esp;
  x86_guest_call(&cpu, a.at);
  EXPECT_EQ(cpu.esp, esp);
  EXPECT_EQ(word(kData), 7u);
  EXPECT_EQ(word(kData + 4), 30u);
  EXPECT_EQ(word(kData + 8), 2u) << "low word in EAX";
  EXPECT_EQ(word(kData + 12), 1u) << "high word in EDX";
  EXPECT_EQ(x87_require_st0(&cpu, "test"), 4.5L);
  const char* owner = nullptr;
  EXPECT_STREQ(x86_thunk_name(g_sample_ep, &owner), "x87_half") << "the last thunk entered";
}

TEST_F(EngineGlue, HostAndGuestCallsNestBothWays) {
  // Guest callback (stdcall, 1 argument): cdecl_add(x, 100), ret 4.
  Asm cb(kModuleBase + 0x2000);
  cb.bytes({0x8B, 0x44, 0x24, 0x04}).push(100).bytes({0x50}).call_iat(kAdd).add_esp(8).ret_n(4).write();
  // Guest caller: call_back(cb, 10) -> host -> guest cb -> host cdecl_add.
  Asm a(kModuleBase + 0x2100);
  a.push(10).push(cb.at).call_iat(kCallBack).store_eax(kData + 16).ret().write();
  g_depth_seen = 0;
  uint32_t esp = cpu.esp;
  x86_guest_call(&cpu, a.at);
  EXPECT_EQ(cpu.esp, esp);
  EXPECT_EQ(word(kData + 16), 111u);
  EXPECT_EQ(g_depth_seen, 2u) << "the inner host call runs two guest-call frames deep";
  EXPECT_EQ(vd::native::x86_guest_call_depth(), 0u) << "every frame was popped";
  EXPECT_GE(vd::native::x86_guest_call_deepest(), 2u);
}

TEST_F(EngineGlue, StdcallCalleeMeetsItsStackContract) {
  Asm f(kModuleBase + 0x3000);
  f.bytes({0x8B, 0x44, 0x24, 0x04, 0x03, 0x44, 0x24, 0x08}).ret_n(8).write();  // a + b, ret 8
  uint32_t esp = cpu.esp;
  cpu.esp -= 8;
  win_store32(cpu.esp, 20, "test");
  win_store32(cpu.esp + 4, 22, "test");
  x86_guest_call_args(&cpu, f.at, 8);
  EXPECT_EQ(cpu.eax, 42u);
  EXPECT_EQ(cpu.esp, esp);
}

TEST_F(EngineGlue, StackContractBrokenEndsTheProcess) {
  Asm f(kModuleBase + 0x3100);
  f.ret_n(8).write();
  cpu.esp -= 8;
  EXPECT_DEATH(x86_guest_call_args(&cpu, f.at, 4),
               "violated its stack contract: ESP .* expected .* after popping 4 argument byte\\(s\\)");
}

TEST_F(EngineGlue, OverrideReplacesTheGuestRoutineAndRunsTheOriginal) {
  Asm a(kModuleBase + 0x4000);
  a.push(21).call(kModuleBase + 0x200).add_esp(4).store_eax(kData + 20).ret().write();
  g_override_calls = 0;
  uint32_t esp = cpu.esp;
  x86_guest_call(&cpu, a.at);
  EXPECT_EQ(cpu.esp, esp);
  EXPECT_EQ(g_override_calls, 1) << "the guest call went to the override";
  EXPECT_EQ(word(kData + 20), 42u) << "x86_guest_body ran the game's own doubling";
  EXPECT_TRUE(x86_override_is_bound(kModuleName, kLinkedBase + 0x200, override_double));
  const char* module = nullptr;
  uint32_t linked = 0;
  EXPECT_EQ(x86_override_at(kModuleBase + 0x200, &module, &linked), 1);
  EXPECT_STREQ(module, kModuleName);
  EXPECT_EQ(linked, kLinkedBase + 0x200);
  // The host can dispatch to it too.
  cpu.esp -= 4;
  win_store32(cpu.esp, 5, "test");
  x86_guest_call(&cpu, kModuleBase + 0x200);
  cpu.esp += 4;
  EXPECT_EQ(cpu.eax, 10u);
  EXPECT_EQ(g_override_calls, 2);
}

TEST_F(EngineGlue, LeafSafeThunkCompletesCallsInPlace) {
  uint32_t thunk = word(iat(kLeafInc));
  x86_register_thunk_leaf(thunk);
  // ecx = 100; eax = 0; loop: push eax; call [leaf_inc]; add esp,4; dec ecx; jnz loop; ret
  Asm a(kModuleBase + 0x5000);
  a.bytes({0xB9}).d(100).bytes({0x31, 0xC0});
  uint32_t loop = a.here();
  a.bytes({0x50}).call_iat(kLeafInc).add_esp(4).bytes({0x49, 0x75});
  a.bytes({uint8_t(loop - (a.here() + 1))}).ret().write();
  X86pJitEngineStats before{}, after{};
  vd::native::x86_engine_jit_pool_stats(vd::native::x86_engine_pool(), &before);
  uint32_t esp = cpu.esp;
  x86_guest_call(&cpu, a.at);
  vd::native::x86_engine_jit_pool_stats(vd::native::x86_engine_pool(), &after);
  EXPECT_EQ(cpu.eax, 100u);
  EXPECT_EQ(cpu.esp, esp);
  EXPECT_GE(vd::native::x86_thunk_leaf_completed(thunk), 90u) << "the loop's calls did not leave translated code";
  EXPECT_GT(after.leaf_sites, before.leaf_sites);
  fixture::LogCapture log;
  x86_override_leaves_report();
  EXPECT_NE(log.text().find("GLUETEST.DLL!leaf_inc"), std::string::npos) << log.text();
}

TEST_F(EngineGlue, FastPathImportRunsInPlaceThroughAnImportStub) {
  // The linker's import stub: jmp [slot], the slot holding MSVCR71's toupper thunk.
  uint32_t toupper = x86_native_thunk("MSVCR71.DLL", "toupper");
  ASSERT_NE(toupper, 0u);
  uint32_t slot = kIat + 0x100;
  guest_memory_try_write(slot, &toupper, 4);
  Asm stub(kModuleBase + 0x5200);
  stub.bytes({0xFF, 0x25}).d(slot).write();
  // ecx = 50; loop: push 'a'; call stub; add esp,4; dec ecx; jnz loop; ret (eax = 'A')
  Asm a(kModuleBase + 0x5300);
  a.bytes({0xB9}).d(50);
  uint32_t loop = a.here();
  a.push('a').call(stub.at).add_esp(4).bytes({0x49, 0x75});
  a.bytes({uint8_t(loop - (a.here() + 1))}).ret().write();
  uint64_t before = vd::native::x86_thunk_leaf_completed(toupper);
  uint32_t esp = cpu.esp;
  x86_guest_call(&cpu, a.at);
  EXPECT_EQ(cpu.eax, uint32_t('A'));
  EXPECT_EQ(cpu.esp, esp);
  EXPECT_GE(vd::native::x86_thunk_leaf_completed(toupper) - before, 45u);
}

TEST_F(EngineGlue, LeafThatWouldRunGuestCodeEndsTheProcess) {
  uint32_t thunk = word(iat(kLeafBad));
  x86_register_thunk_leaf(thunk);
  Asm a(kModuleBase + 0x5100);
  a.call_iat(kLeafBad).ret().write();
  EXPECT_DEATH(x86_guest_call(&cpu, a.at), "the JIT leaf for GLUETEST.DLL!leaf_bad called guest code");
}

TEST_F(EngineGlue, OlderSetjmpContinuationResumes) {
  EXPECT_EQ(vd::native::engine_jump_selftest(kModuleBase + 0x6000, kStackTop - 0x800), 1);
  EXPECT_GE(vd::native::engine_counters().longjmps, 1u);
  EXPECT_EQ(vd::native::x86_guest_call_depth(), 0u);
}

TEST_F(EngineGlue, JumpToTheReturnPageEndsTheRun) {
  // push 0x80000; ret -- the callee leaves through the return page with ESP at entry + 4.
  Asm a(kModuleBase + 0x7000);
  a.bytes({0x58}).push(kEngineReturnPage).ret().write();  // pop eax (its return address) first
  uint32_t esp = cpu.esp;
  cpu.esp -= 4;
  win_store32(cpu.esp, 0x12345678, "test");
  EXPECT_EQ(vd::native::engine_call(a.at, &cpu), 1);
  EXPECT_EQ(cpu.eip, kEngineReturnPage);
  EXPECT_EQ(cpu.esp, esp);
}

TEST_F(EngineGlue, RemappedCodeIsTranslatedAfresh) {
  constexpr uint32_t kPage = 0x00600000;
  const int rwx = kGuestProtRead | kGuestProtWrite | kGuestProtExec;
  ASSERT_EQ(guest_memory_map_fixed(kPage, 0x1000, rwx), 0);
  Asm first(kPage);
  first.bytes({0xB8}).d(1).ret().write();  // mov eax,1; ret
  x86_guest_call(&cpu, kPage);
  EXPECT_EQ(cpu.eax, 1u);
  ASSERT_EQ(guest_memory_release(kPage, 0x1000), 0);
  ASSERT_EQ(guest_memory_map_fixed(kPage, 0x1000, rwx), 0);
  Asm second(kPage);
  second.bytes({0xB8}).d(2).ret().write();
  x86_guest_call(&cpu, kPage);
  EXPECT_EQ(cpu.eax, 2u) << "the remap observer dropped the old translation";
  guest_memory_release(kPage, 0x1000);
}

TEST_F(EngineGlue, UnrunnableGuestCodeIsRefusedWithItsState) {
  Asm a(kModuleBase + 0x7300);
  a.bytes({0xB8}).d(0x1234).bytes({0xF4}).write();  // mov eax,0x1234; hlt
  EXPECT_DEATH(x86_guest_call(&cpu, a.at),
               "the guest executed HLT, a deliberate trap, at 00407305.*entry point 0x00407300 \\(unnamed\\), at 0x00407305(.|\n)*"
               "guest registers: eax=00001234(.|\n)*guest stack at [0-9a-f]+ \\(readable=1\\), 16 words: deadbeef");
}

TEST_F(EngineGlue, ReturnBelowTheEntryStackEndsTheProcess) {
  Asm a(kModuleBase + 0x7400);
  a.push(7).push(kEngineReturnPage).ret().write();  // leaves a word behind, then returns to the host
  EXPECT_DEATH(vd::native::engine_call(a.at, &cpu), "returned with the guest stack below its own return address");
}

TEST_F(EngineGlue, CallWithoutATebEndsTheProcessOnceInService) {
  Asm a(kModuleBase + 0x7100);
  a.ret().write();
  EXPECT_DEATH(
      {
        g_fsbase = 0;
        x86_guest_call(&cpu, a.at);
      },
      "is on a thread with no TEB");
}

TEST_F(EngineGlue, HostBodyReachedWithAnUnreadableStackIsRefused) {
  Asm a(kModuleBase + 0x7500);
  a.bytes({0xBC}).d(0x00700000).bytes({0xFF, 0x25}).d(iat(kAdd)).write();  // mov esp,0x700000; jmp [cdecl_add]
  EXPECT_DEATH(x86_guest_call(&cpu, a.at),
               "a host body was reached with an unreadable guest stack; entry point 0x00407500 \\(unnamed\\), at "
               "0x000c[0-9a-f]{4} \\(cdecl_add\\)");
}

TEST_F(EngineGlue, UnusedThunkSlotIsRefusedByName) {
  Asm a(kModuleBase + 0x7200);
  a.call(kThunkBase + kThunkStride * (kThunkMax - 1)).ret().write();
  EXPECT_DEATH(x86_guest_call(&cpu, a.at), "no host function");
}

}  // namespace
