// With the stack check file named (VD_STACKCHECK), the engine gets no leaves: every import
// call passes the dispatcher and leaves its ESP record in the file, even for a thunk marked
// leaf-safe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/overrides.h"
#include "config/runtime_config.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/engine_glue.h"
#include "guest/guest_call.h"
#include "guest/host_imports.h"
#include "guest/leaves.h"
#include "guest/overrides.h"
#include "guest/probes.h"
#include "guest/thunks.h"
#include "guest/win_entry.h"
#include "tarsel/cvar.h"

namespace {

constexpr uint32_t kCode = 0x00400000;
constexpr uint32_t kIat = 0x00408000;
constexpr uint32_t kStackTop = 0x00310000;

void host_inc(X86pCpu* cpu) { win_ret_cdecl(cpu, win_arg(cpu, 1) + 1); }
const HostImport kImports[] = {{"inc", 0, host_inc}};

TEST(EngineGlueStackCheck, EveryImportCallIsDispatchedAndRecorded) {
  char path[] = "/tmp/vd-stackcheck-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  vd::native::overrides_clear_for_tests();  // nothing here maps the game's modules
  vd::config::runtime_config_register();
  tarsel::cvar::set_arg("jit.code_mb", "16");
  tarsel::cvar::set_arg("jit.blocks", "4096");
  vd::config::config_override_set(vd::config::ConfigOverride::VD_STACKCHECK, path, 1);
  ASSERT_EQ(guest_memory_init(), 0);
  ASSERT_EQ(guest_memory_map_fixed(kCode, 0x10000, kGuestProtRead | kGuestProtWrite | kGuestProtExec), 0);
  ASSERT_EQ(guest_memory_map_fixed(kStackTop - 0x10000, 0x10000, kGuestProtRead | kGuestProtWrite), 0);
  char msg[256] = "";
  ASSERT_EQ(vd::native::engine_init(msg, sizeof msg), 1) << msg;
  host_imports_register("STACKCHK.DLL", kImports, 1);
  uint32_t thunk = x86_native_thunk("STACKCHK.DLL", "inc");
  guest_memory_try_write(kIat, &thunk, 4);
  x86_register_thunk_leaf(thunk);
  x86_stackcheck_arm(1);
  // ecx = 10; eax = 0; loop: push eax; call [iat]; add esp,4; dec ecx; jnz loop; ret
  const uint8_t code[] = {0xB9, 10,   0,    0,    0,    0x31, 0xC0, 0x50, 0xFF, 0x15, 0x00,
                          0x80, 0x40, 0x00, 0x83, 0xC4, 0x04, 0x49, 0x75, 0xF3, 0xC3};
  ASSERT_EQ(guest_memory_try_write(kCode, code, sizeof code), 1);
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  cpu.esp = kStackTop - 0x100;
  x86_guest_call(&cpu, kCode);
  x86_stackcheck_arm(0);
  EXPECT_EQ(cpu.eax, 10u);
  EXPECT_EQ(vd::native::x86_thunk_leaf_completed(thunk), 0u) << "no leaf was installed";

  FILE* f = fopen(path, "r");
  ASSERT_NE(f, nullptr);
  int records = 0;
  char line[256];
  char expect[64];
  snprintf(expect, sizeof expect, "IMPORT:inc %08x ", thunk);
  while (fgets(line, sizeof line, f))
    if (std::string(line).rfind(expect, 0) == 0) records++;
  fclose(f);
  unlink(path);
  EXPECT_EQ(records, 10) << "one record per dispatched import call";
}

}  // namespace
