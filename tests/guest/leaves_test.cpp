// Leaf choice for call targets (fast paths, leaf-safe thunks, overrides, FF 25 import
// stubs), what a completed or declined leaf does to the CPU record, the registration
// errors, the installation switches and the exit report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tools/fixture-game/test_support.h"
#include "config/overrides.h"
#include "config/runtime_config.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "cpu/jit/jit_engine.h"
#include "cpu/mem_view.h"
#include "guest/host_imports.h"
#include "win32/msvcrt/import_fast.h"
#include "guest/leaves.h"
#include "guest/modules.h"
#include "guest/overrides.h"
#include "guest/thunks.h"

namespace {

// The stack block is 0x10000 bytes and esp starts in its middle, so arguments above and pushes
// below both land in mapped memory. The stub page holds code in its lower half and jump slots from
// 0x800 up.
constexpr uint32_t kStack = 0x00300000;
constexpr uint32_t kStubs = 0x00340000;
constexpr uint32_t kReturn = 0x00401234;

// Zero makes override_leaf decline before it touches the record; SetUp puts it back to 1.
int g_override_leaf_answer = 1;
// Completes the call as a guest ret would: the return address is popped and eip moves to it. The
// constant stands in for a stack read, which holds because SetUp stores kReturn at esp.
int override_leaf(X86pCpu* cpu) {
  if (!g_override_leaf_answer) return 0;
  cpu->eax = 77;
  cpu->esp += 4;
  cpu->eip = kReturn;
  return 1;
}
// Pops the return address but leaves eip alone, unlike override_leaf. It serves both as the
// override body and as the import "Other".
void override_fn(X86pCpu* cpu) { cpu->esp += 4; }
void host_plain(X86pCpu* cpu) {
  cpu->eax = 5;
  cpu->esp += 4;
}
const HostImport kLeafImports[] = {{"Plain", 0, host_plain}, {"Other", 0, override_fn}};

X86Module g_exe{};
// The image is registered with preferred base 0x00400000 but loaded here, so guest address
// 0x00401000 is looked up at 0x00501000.
uint32_t g_exe_base = 0x00500000;

bool setup_once() {
  // The static runs this once per process and keeps the result. A second pass would publish
  // LEAFTEST.DLL again, and a DLL published twice ends the process.
  static bool ok = [] {
    vd::config::runtime_config_register();
    if (guest_memory_init() != 0) return false;
    if (guest_memory_map_fixed(kStack, 0x10000, kGuestProtRead | kGuestProtWrite) != 0) return false;
    if (guest_memory_map_fixed(kStubs, 0x1000, kGuestProtRead | kGuestProtWrite) != 0) return false;
    host_imports_register_all();
    host_imports_register("LEAFTEST.DLL", kLeafImports, 2);
    return true;
  }();
  return ok;
}

class Leaves : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_once());
    // Several tests register the same address, and a duplicate registration ends the process, so
    // the tables are emptied first.
    vd::native::leaves_clear_for_tests();
    vd::native::overrides_clear_for_tests();
    vd::native::modules_clear_for_tests();
    g_exe = {"Leaf.exe", &g_exe_base, 0x00400000, 0x00100000, nullptr};
    x86_module_register(&g_exe);
    x86p_cpu_reset(&cpu);
    cpu.esp = kStack + 0x8000;
    // Leaves the stack as it is just after a call: return address at esp, arguments from esp + 4.
    guest_memory_try_write(cpu.esp, &kReturn, 4);
    g_override_leaf_answer = 1;
  }
  // An FF 25 stub at kStubs + offset jumping through a slot holding `target`.
  uint32_t stub(uint32_t offset, uint32_t target) {
    // Offset 0x10 puts the code at 0x00340010 and its slot at 0x00340810. Offsets need to be at
    // least 8 apart, and at most 0x7F8 so the code stays below the slots.
    uint32_t at = kStubs + offset, slot = kStubs + 0x800 + offset;
    // FF 25 is a jump through an absolute 32-bit address: two opcode bytes and four of slot
    // address. The last two bytes stay zero.
    uint8_t code[8] = {0xFF, 0x25};
    memcpy(code + 2, &slot, 4);
    guest_memory_try_write(at, code, sizeof code);
    guest_memory_try_write(slot, &target, 4);
    return at;
  }
  X86pCpu cpu;
};

TEST_F(Leaves, TargetsThatGetALeafAndThoseThatDoNot) {
  uint32_t toupper = x86_native_thunk("MSVCR71.DLL", "toupper");
  uint32_t qpc = x86_native_thunk("KERNEL32.DLL", "QueryPerformanceCounter");
  uint32_t plain = x86_native_thunk("LEAFTEST.DLL", "Plain");
  EXPECT_NE(x86_override_leaf_at(toupper, nullptr), nullptr) << "a leaf-safe fast path";
  EXPECT_EQ(x86_override_leaf_at(qpc, nullptr), nullptr) << "the counter may run guest timers";
  EXPECT_EQ(x86_override_leaf_at(plain, nullptr), nullptr);
  // Same thunk as the line above; only this mark changes the answer.
  x86_register_thunk_leaf(plain);
  EXPECT_NE(x86_override_leaf_at(plain, nullptr), nullptr);
  EXPECT_NE(x86_override_leaf_at(stub(0x00, toupper), nullptr), nullptr) << "an import stub to a fast path";
  EXPECT_NE(x86_override_leaf_at(stub(0x10, plain), nullptr), nullptr) << "an import stub to a marked thunk";
  EXPECT_EQ(x86_override_leaf_at(stub(0x20, 0x00090010), nullptr), nullptr) << "a poisoned import";
  EXPECT_EQ(x86_override_leaf_at(stub(0x30, 0), nullptr), nullptr);
  EXPECT_EQ(x86_override_leaf_at(stub(0x40, qpc), nullptr), nullptr);
  EXPECT_EQ(x86_override_leaf_at(0x00700000, nullptr), nullptr) << "unmapped: no stub can be read";
}

TEST_F(Leaves, ImportStubLeafCompletesOrRestoresTheStub) {
  uint32_t toupper = x86_native_thunk("MSVCR71.DLL", "toupper");
  uint32_t s = stub(0x50, toupper);
  X86pJitLeafFn leaf = x86_override_leaf_at(s, nullptr);
  ASSERT_NE(leaf, nullptr);
  uint32_t arg = 'q';
  guest_memory_try_write(cpu.esp + 4, &arg, 4);
  uint32_t esp = cpu.esp;
  cpu.eip = s;
  EXPECT_EQ(leaf(&cpu), 1);
  EXPECT_EQ(cpu.eax, uint32_t('Q'));
  // Only the return address is popped; the argument is left for the caller, as cdecl requires.
  EXPECT_EQ(cpu.esp, esp + 4);
  EXPECT_EQ(cpu.eip, kReturn);
  // The count is kept under the thunk's address, although the call came in through the stub.
  EXPECT_EQ(vd::native::x86_thunk_leaf_completed(toupper), 1u);
  // A string the fast path cannot read: the leaf declines and the record is untouched.
  uint32_t stricmp = x86_native_thunk("MSVCR71.DLL", "_stricmp");
  uint32_t s2 = stub(0x60, stricmp);
  uint32_t args[2] = {0x00700000, 0x00700000};
  cpu.esp = esp;
  guest_memory_try_write(cpu.esp + 4, args, 8);
  cpu.eip = s2;
  // Taken after eip is set to the stub, so the comparison also proves that a declined leaf leaves
  // eip on the stub and not on the thunk behind it.
  X86pCpu before = cpu;
  EXPECT_EQ(x86_override_leaf_at(s2, nullptr)(&cpu), 0);
  EXPECT_EQ(memcmp(&before, &cpu, sizeof cpu), 0);
}

TEST_F(Leaves, OverrideLeafIsOfferedOnlyWhereTheOverrideExists) {
  x86_register_override_leaf("Leaf.exe", 0x00401000, override_leaf);
  // This address never gets an override, so its leaf stays in the report as "0 of 0".
  x86_register_override_leaf("Leaf.exe", 0x00402000, override_leaf);
  EXPECT_EQ(x86_override_leaf_at(0x00501000, nullptr), nullptr) << "no override registered there yet";
  x86_register_override("Leaf.exe", 0x00401000, override_fn);
  x86_overrides_resolve();
  X86pJitLeafFn leaf = x86_override_leaf_at(0x00501000, nullptr);
  ASSERT_NE(leaf, nullptr);
  cpu.eip = 0x00501000;
  EXPECT_EQ(leaf(&cpu), 1);
  EXPECT_EQ(cpu.eax, 77u);
  g_override_leaf_answer = 0;
  // The completed call moved eip to kReturn, so it is set back before the leaf is offered again.
  cpu.eip = 0x00501000;
  EXPECT_EQ(leaf(&cpu), 0);
  uint64_t completed = 0, declined = 0;
  // Index 0 is the leaf registered first. One completion and one refusal make the "1 of 2" in the
  // report below.
  vd::native::x86_override_leaf_counts(0, &completed, &declined);
  EXPECT_EQ(completed, 1u);
  EXPECT_EQ(declined, 1u);
  fixture::LogCapture log;
  x86_override_leaves_report();
  EXPECT_NE(log.text().find("OVERRIDE LEAVES: 2 registered, installed on 0 JIT engine(s); calls completed in place "
                            "of calls offered: Leaf.exe!0x00401000 1 of 2; Leaf.exe!0x00402000 0 of 0"),
            std::string::npos)
      << log.text();
}

TEST_F(Leaves, RegistrationErrorsEndTheProcess) {
  x86_register_override_leaf("Leaf.exe", 0x00401000, override_leaf);
  EXPECT_DEATH(x86_register_override_leaf("Leaf.exe", 0x00401000, override_leaf),
               "Leaf.exe 0x00401000 registered twice; not continuing");
  // One leaf is already registered, so i = 1 to 15 fill the table and i = 16, at 0x00401100, is
  // the one refused. Death tests run in a child process, so the parent's table keeps its single
  // entry.
  EXPECT_DEATH(
      {
        for (uint32_t i = 1; i <= 16; i++) x86_register_override_leaf("Leaf.exe", 0x00401000 + 16 * i, override_leaf);
      },
      "the table holds 16 and is full; Leaf.exe 0x00401100 has no leaf");
  uint32_t plain = x86_native_thunk("LEAFTEST.DLL", "Other");
  x86_register_thunk_leaf(plain);
  EXPECT_DEATH(x86_register_thunk_leaf(plain), "LEAFTEST.DLL!Other registered twice; not continuing");
  // The last slot of the thunk range, with no import bound to it.
  EXPECT_DEATH(x86_register_thunk_leaf(kThunkEnd - kThunkStride), "0x000c7ff0 is no bound thunk");
}

TEST_F(Leaves, ForbidOutsideALeafIsHarmless) {
  x86_override_leaf_forbid("called guest code");
  EXPECT_EQ(vd::native::x86_leaf_running(), 0u);
}

TEST_F(Leaves, StackCheckFileKeepsEveryCallOnTheDispatcher) {
  GuestMemoryWindow w = guest_memory_window();
  X86pMem view{};
  view.host_base = w.host_base;
  view.size = w.size;
  view.guard_bytes = w.guard_bytes;
  char msg[256] = "";
  X86pJitEngine* e = x86p_jit_engine_create(&view, 1 << 20, 1024, msg, sizeof msg);
  ASSERT_NE(e, nullptr) << msg;
  vd::config::config_override_set(vd::config::ConfigOverride::VD_STACKCHECK, "/tmp/stackcheck.txt", 1);
  // The install answers 1 even when the setting makes it skip the engine, so only the report tells
  // the two outcomes apart.
  EXPECT_EQ(x86_override_leaves_install(e, msg, sizeof msg), 1);
  // Unset before the second install, which has to see the setting gone.
  vd::config::config_override_unset(vd::config::ConfigOverride::VD_STACKCHECK);
  {
    fixture::LogCapture log;
    x86_override_leaves_report();
    EXPECT_NE(log.text().find("installed on 0 JIT engine(s)"), std::string::npos) << log.text();
  }
  // The same engine is accepted now, and the count of 1 shows that the skipped attempt was not
  // counted.
  EXPECT_EQ(x86_override_leaves_install(e, msg, sizeof msg), 1) << msg;
  fixture::LogCapture log;
  x86_override_leaves_report();
  EXPECT_NE(log.text().find("installed on 1 JIT engine(s)"), std::string::npos) << log.text();
  x86p_jit_engine_destroy(e);
}

}  // namespace
