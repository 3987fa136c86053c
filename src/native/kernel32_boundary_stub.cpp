// Stand-in for the host/guest boundary until it exists: no thunk or native export is
// published, guest code cannot be called from the host, and a refusing entry point names
// itself without its caller. Every definition is weak, so the boundary layer's own wins;
// delete this file when that layer lands.
#include "native/diag_dump.h"
#include "native/kernel32_boundary.h"
#include "native/win_entry.h"
#include "tarsel/log.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK uint32_t x86_native_thunk(const char*, const char*) { return 0; }
VD_WEAK uint32_t x86_native_export_addr(const char*, const char*) { return 0; }
VD_WEAK int x86_native_module_implemented(const char*) { return 0; }
VD_WEAK int x86_native_export(const char*, const char*, HostImportFn) { return 0; }

VD_WEAK uint32_t zek_call_stdcall(uint32_t fn, const uint32_t*, int count) {
  vd_log_error("zek_call_stdcall: guest code at 0x%08x (%d argument(s)) cannot be called -- this build has no "
               "host-to-guest call yet.\n",
               fn, count);
  x86_diag_dump();
  win_stop();
}

VD_WEAK void x86_missing_import(const char* dll, const char* name) {
  vd_log_error("x86_missing_import: %s!%s is not implemented natively.\n  This is the native import surface -- "
               "every import is answered by the host itself.\n",
               dll ? dll : "(null)", name ? name : "(null)");
  vd_log_error("  no guest CPU is current, so the caller cannot be named -- this was reached from host code, not "
               "from a guest body\n");
  x86_diag_dump();
  win_stop();
}
