// Stand-in for the host/guest boundary, the override registry, the thread layer and the
// watch cells until they exist (every definition is weak, so the real one wins): guest
// code cannot be called from the host, no override or thread is made, nothing is watched.
// Delete this file when those layers land.
#include <cstdio>
#include <cstdlib>

#include "native/crt_boundary.h"
#include "native/diag_dump.h"
#include "native/win_entry.h"
#include "tarsel/log.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK uint32_t g_sample_ep = 0;
VD_WEAK uint32_t g_guest_watch_addr = 0;

VD_WEAK void x86_guest_call_args(X86pCpu*, uint32_t target, uint32_t arg_bytes) {
  vd_log_error("x86_guest_call_args: guest code at 0x%08x (%u argument byte(s)) cannot be called -- this build "
               "has no host-to-guest call yet.\n",
               target, arg_bytes);
  x86_diag_dump();
  win_stop();
}

VD_WEAK void x86_guest_call(X86pCpu* cpu, uint32_t target) { x86_guest_call_args(cpu, target, 0); }

VD_WEAK int x86_guest_body_try(X86pCpu*, const char* module, uint32_t linked_address, char* message,
                               size_t message_size) {
  if (message && message_size)
    snprintf(message, message_size, "%s 0x%08x cannot run: this build has no engine to run guest code",
             module ? module : "(null)", linked_address);
  return 0;
}

VD_WEAK int vd::native::engine_jump_selftest(uint32_t, uint32_t) {
  vd_log_error("engine jump selftest: missing import or guest storage\n");
  return 0;
}

VD_WEAK int x86_register_override(const char*, uint32_t, X86OverrideFn) { return 0; }
VD_WEAK int x86_register_override_leaf(const char*, uint32_t, X86OverrideLeafFn) { return 0; }

VD_WEAK void x87_fault(const char* reason) {
  vd_log_error("x87_fault: %s\n  This is the MODELLED x87 stack, so it is a translation defect, not a guest bug: "
               "some body pushed or popped a different number of times than the original.\n",
               reason ? reason : "(no reason)");
  win_stop();
}

VD_WEAK uint32_t guest_thread_create_ex(uint32_t start, uint32_t, uint32_t, int, uint32_t*) {
  vd_log_error("guest_thread_create_ex: a guest thread at 0x%08x cannot be started -- this build has no guest "
               "thread layer yet.\n",
               start);
  x86_diag_dump();
  win_stop();
}

VD_WEAK void guest_thread_exit(uint32_t code) {
  vd_log_error("guest_thread_exit: _endthreadex(%u) cannot end a guest thread -- this build has no guest thread "
               "layer yet.\n",
               code);
  x86_diag_dump();
  win_stop();
}
