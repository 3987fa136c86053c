// The COM self-test: one implemented slot and one permissive slot of IDirect3D8, called
// through the guest vtable on the x86 dispatcher.
#include <cstring>

#include "cpu/cpu.h"
#include "d3d8/com.h"
#include "d3d8/d3d8_log.h"
#include "guest/engine_glue.h"
#include "guest/guest_heap.h"

namespace {

// Installs a test method in slot 6 of the IDirect3D8 table, calls it through the guest vtable and
// checks the object, the argument, EAX and the stack pop. Slot 7, left null in that table, is then
// called in permissive mode and judged by its pop alone. The test method reports through the two
// globals here, which are cleared before the first call.
int g_hits = 0;
uint32_t g_seen_this = 0;

// Mixes the argument into a fixed pattern, so one EAX check covers both directions: 7 comes back
// as 0x5A5A0007.
void test_mode_count(D3D8Object* self, X86pCpu* cpu) {
  ++g_hits;
  g_seen_this = d3d8_object_guest(self);
  const uint32_t arg = d3d8_arg(cpu, 0);
  d3d8_ret(cpu, arg | 0x5A5A0000);
}

// Builds the guest frame by hand and returns how far ESP moved, which is 8 + 4n for a method of n
// arguments. ESP starts in the middle of the 256-byte block, leaving 128 bytes below it for
// pushes.
uint32_t call_slot(X86pCpu* cpu, uint32_t block, uint32_t object, int slot, uint32_t arg) {
  x86p_cpu_reset(cpu);
  cpu->esp = block + 128;
  d3d8_put32(cpu->esp, 0xDEADBEEF);
  d3d8_put32(cpu->esp + 4, object);
  d3d8_put32(cpu->esp + 8, arg);
  const uint32_t esp = cpu->esp;
  x86_dispatch(cpu, d3d8_get32(d3d8_iface_vtable(kIfaceDirect3D8) + 4u * uint32_t(slot)));
  return cpu->esp - esp;
}

}  // namespace

int d3d8_com_selftest() {
  int failures = 0;
  D3D8_INFO("d3d8: self-test -- %d interfaces\n", kD3d8InterfaceCount);
  for (int id = 0; id < kD3d8InterfaceCount; ++id)
    D3D8_INFO("        %-28s %3d methods, vtable 0x%08x\n", d3d8_iface_name(id), d3d8_iface_method_count(id),
              d3d8_iface_vtable(id));

  D3D8MethodFn table[16] = {};
  table[6] = test_mode_count;
  d3d8_iface_implement(kIfaceDirect3D8, table, 16);
  g_hits = 0;
  g_seen_this = 0;
  D3D8Object* obj = d3d8_object_new(kIfaceDirect3D8, nullptr);
  const uint32_t object = d3d8_object_guest(obj);
  if (d3d8_get32(object) != d3d8_iface_vtable(kIfaceDirect3D8)) {
    D3D8_ERROR("  FAIL: the object's first word is not its vtable\n");
    ++failures;
  }

  const uint32_t block = guest_malloc(256);
  if (!block) {
    D3D8_ERROR("  FAIL: no guest memory for the self-test's stack\n");
    return failures + 1;
  }
  X86pCpu cpu;
  const uint32_t popped = call_slot(&cpu, block, object, 6, 7);
  if (g_hits != 1) {
    D3D8_ERROR("  FAIL: slot 6 did not reach its implementation (%d hits)\n", g_hits);
    ++failures;
  }
  if (g_seen_this != object) {
    D3D8_ERROR("  FAIL: the method saw this = 0x%08x, not 0x%08x\n", g_seen_this, object);
    ++failures;
  }
  if (cpu.eax != 0x5A5A0007) {
    D3D8_ERROR("  FAIL: returned 0x%08x, not 0x5A5A0007 -- the argument did not arrive\n", cpu.eax);
    ++failures;
  }
  // One argument: 4 for the return address, 4 for `this`, 4 for the argument.
  if (popped != 12) {
    D3D8_ERROR("  FAIL: esp is 0x%08x after a 1-argument method; expected +12\n", cpu.esp);
    ++failures;
  }

  // The caller's setting is kept here and put back after the slot 7 call.
  const int was_permissive = d3d8_permissive_on();
  d3d8_permissive(1);
  uint32_t popped3 = 0;
  {
    D3d8ExpectedRefusals reported;  // the permissive slot's report is what this step calls for
    popped3 = call_slot(&cpu, block, object, 7, 0);
  }
  // Three arguments: 8 + 4 * 3 = 20. A wrong pop would leave the guest's stack shifted after the
  // call.
  if (popped3 != 20) {
    D3D8_ERROR("  FAIL: the reporter popped the wrong amount for a 3-argument method (esp 0x%08x)\n", cpu.esp);
    ++failures;
  }
  d3d8_permissive(was_permissive);
  guest_free(block);

  const char* verdict = failures ? "FAILED" : "passed";
  if (failures)
    D3D8_ERROR("d3d8: self-test %s (%d failure%s)\n", verdict, failures, failures == 1 ? "" : "s");
  else
    D3D8_INFO("d3d8: self-test %s (%d failure%s)\n", verdict, failures, "s");
  return failures;
}
