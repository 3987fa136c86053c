// Stand-ins for what the engine glue's neighbours have not built yet: the guest watch cell
// and the peek report of the boundary probes, the JIT switches, x87 census and missing-body
// report of the engine diagnostics, and the engine-class bridge's stdcall helper (refuses).
// Every definition is weak, so each layer's own wins; delete a stand-in here when its
// layer lands.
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

// --- Boundary probes: the guest watch and the peek report are not built yet ---
VD_WEAK uint32_t g_guest_watch_addr = 0;
VD_WEAK void x86_peek_report() {}

// --- Engine diagnostics: no JIT switches, no x87 census ---
VD_WEAK bool vd::native::x86_engine_jit_diag_configure(X86pJitEngine*, char*, size_t) { return true; }
VD_WEAK void vd::native::x86_engine_attach_x87_diagnostics(X86pCpu*) {}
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
