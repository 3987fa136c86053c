// The storage device check without its settle spin (see device_check.h).
#include "game/device_check.h"

#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

uint64_t g_device_check = 0;

void push(X86pCpu* cpu, uint32_t value) {
  cpu->esp -= 4;
  vd_write_watch_store_check(cpu->esp, value);
  memcpy(g_guest_memory_base + cpu->esp, &value, 4);
}

}  // namespace

void device_check(X86pCpu* cpu) {
  const uint32_t entry_esp = cpu->esp;
  if (!guest_memory_is_writable(entry_esp - 12, 12)) {
    x86_guest_body(cpu, "Vordo.exe", kDeviceCheck);  // the game's own entry meets the fault
    return;
  }
  push(cpu, cpu->ecx);
  push(cpu, cpu->esi);
  push(cpu, cpu->edi);
  cpu->esi = cpu->ecx;
  if (g_device_check++ == 0)
    vd_log_info("storage: device checks skip the retail 0.7 s Xbox settle spin (FUN_004aee50); the PC device "
                "manager's answers do not depend on it\n");
  x86_guest_body_resume(cpu, "Vordo.exe", kDeviceCheckAfterSpin, entry_esp);
}

int register_device_check() { return x86_register_override("Vordo.exe", kDeviceCheck, device_check); }

uint64_t device_check_count() { return g_device_check; }
void device_check_reset_for_tests() { g_device_check = 0; }

}  // namespace vd::native

// Registered before main runs; resolved once the game is mapped.
static const int kDeviceCheckRegistered = vd::native::register_device_check();
