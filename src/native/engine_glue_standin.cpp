// Stand-ins for the layers around the engine glue that do not exist yet: the guest thread
// layer (one thread, no hand-over at quantum ends, no thread can be created), the boundary
// probes (all disarmed), the engine diagnostics (no live report, no switches) and the
// engine-class bridge's stdcall helper (refuses). Every definition is weak, so each layer's
// own wins; delete a stand-in here when its layer lands.
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "cpu/cpu.h"
#include "native/crt_boundary.h"
#include "native/engine_glue.h"
#include "native/engine_glue_services.h"
#include "native/kernel32_boundary.h"
#include "native/thunks.h"
#include "native/win_entry.h"
#include "tarsel/log.h"

#define VD_WEAK __attribute__((weak))

// --- Guest thread layer ---
VD_WEAK void guest_quantum() {}
VD_WEAK uint32_t guest_quantum_size() { return 20000; }
VD_WEAK void guest_thread_note_crossing(const char*, uint32_t, double) {}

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

// --- Boundary probes: none is armed ---
VD_WEAK uint32_t g_guest_watch_addr = 0;
VD_WEAK int x86_hotep_armed() { return 0; }
VD_WEAK int x86_probe_span_push() { return 0; }
VD_WEAK void x86_probe_guest_body_end(uint32_t) {}
VD_WEAK void x86_probe_host_import_end() {}
VD_WEAK int x86_stackcheck_writing() { return 0; }
VD_WEAK void x86_stackcheck_write(const char*, ...) {}
VD_WEAK void x86_peek_report() {}
VD_WEAK void x86_ring_dump() {}
VD_WEAK uint64_t vd::native::x86_thunk_probe_clock_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}
VD_WEAK void vd::native::x86_thunk_probe_note(uint32_t, uint64_t) {}

// --- Engine diagnostics: no live report, no JIT switches, no census ---
VD_WEAK void vd::native::x86_engine_report_live_if_requested(X86EngineJitPool*, uint64_t) {}
VD_WEAK bool vd::native::x86_engine_jit_diag_configure(X86pJitEngine*, char*, size_t) { return true; }
VD_WEAK void vd::native::x86_engine_attach_x87_diagnostics(X86pCpu*) {}
VD_WEAK void vd::native::x86_engine_report_totals(X86EngineJitPool*) {}
VD_WEAK void vd::native::x86_report_missing_body(X86pCpu* cpu, uint32_t address) {
  vd_log_error("x86_dispatch: 0x%08x has no body that host or guest code can run (esp 0x%08x).\n", address,
               cpu ? cpu->esp : 0);
  x86_diag_dump();
}

// --- Engine-class bridge ---
VD_WEAK uint32_t zek_call_stdcall(uint32_t fn, const uint32_t*, int count) {
  vd_log_error("zek_call_stdcall: guest code at 0x%08x (%d argument(s)) cannot be called -- this build has no "
               "engine-class bridge yet.\n",
               fn, count);
  x86_diag_dump();
  win_stop();
}
