// With inline dispatch and leaves switched off, every import call ends the engine pass and
// the glue's run loop calls the host body: slower, but the guest sees the same results.
#include <gtest/gtest.h>

#include <string>

#include "tools/fixture-game/test_support.h"

#include "config/runtime_config.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/engine_glue.h"
#include "guest/guest_call.h"
#include "guest/host_imports.h"
#include "guest/leaves.h"
#include "guest/overrides.h"
#include "guest/thunks.h"
#include "guest/win_entry.h"
#include "tarsel/cvar.h"

namespace {

constexpr uint32_t kCode = 0x00400000;
constexpr uint32_t kIat = 0x00408000;
constexpr uint32_t kStackTop = 0x00310000;

int g_calls = 0;
void host_twice(X86pCpu* cpu) {
  g_calls++;
  win_ret(cpu, 2 * win_arg(cpu, 1), 1);  // stdcall, one argument
}
const HostImport kImports[] = {{"twice", 0, host_twice}};

TEST(EngineGlueRunLoop, ImportCallsWorkWithoutInlineDispatch) {
  vd::native::overrides_clear_for_tests();  // nothing here maps the game's modules
  vd::config::runtime_config_register();
  tarsel::cvar::set_arg("jit.inline_dispatch", "0");
  tarsel::cvar::set_arg("jit.leaves", "0");
  tarsel::cvar::set_arg("jit.code_mb", "16");
  tarsel::cvar::set_arg("jit.blocks", "4096");
  ASSERT_EQ(guest_memory_init(), 0);
  ASSERT_EQ(guest_memory_map_fixed(kCode, 0x10000, kGuestProtRead | kGuestProtWrite | kGuestProtExec), 0);
  ASSERT_EQ(guest_memory_map_fixed(kStackTop - 0x10000, 0x10000, kGuestProtRead | kGuestProtWrite), 0);
  char msg[256] = "";
  ASSERT_EQ(vd::native::engine_init(msg, sizeof msg), 1) << msg;
  {
    // With no override resolved, the self-test cannot check the positive call-out answer
    // and refuses to pass; the engine stays out of service.
    fixture::LogCapture log;
    EXPECT_EQ(vd::native::engine_selftest(), 0);
    EXPECT_NE(log.text().find("no resolved override to ask x86_native_body_at about"), std::string::npos);
    EXPECT_NE(log.text().find("[ENGINE] selftest FAILED with 1 mismatch(es)"), std::string::npos) << log.text();
    EXPECT_EQ(vd::native::engine_in_service(), 0);
  }
  host_imports_register("RUNLOOP.DLL", kImports, 1);
  uint32_t thunk = x86_native_thunk("RUNLOOP.DLL", "twice");
  guest_memory_try_write(kIat, &thunk, 4);
  x86_register_thunk_leaf(thunk);  // marked, but no leaf resolver is installed
  // ecx = 10; eax = 1; loop: push eax; call [iat]; dec ecx; jnz loop; ret  -> eax = 1024
  const uint8_t code[] = {0xB9, 10, 0, 0, 0, 0xB8, 1, 0, 0, 0, 0x50, 0xFF, 0x15, 0x00, 0x80, 0x40, 0x00,
                          0x49, 0x75, 0xF6, 0xC3};
  ASSERT_EQ(guest_memory_try_write(kCode, code, sizeof code), 1);
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  cpu.esp = kStackTop - 0x100;
  x86_guest_call(&cpu, kCode);
  EXPECT_EQ(cpu.eax, 1024u);
  EXPECT_EQ(cpu.esp, kStackTop - 0x100);
  EXPECT_EQ(g_calls, 10);
  EXPECT_EQ(vd::native::x86_thunk_leaf_completed(thunk), 0u) << "nothing ran in place";
  EXPECT_GE(vd::native::engine_counters().callouts, 10u);
}

}  // namespace
