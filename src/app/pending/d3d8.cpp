// Stand-ins for the parts of the host Direct3D 8 (src/d3d8) not built yet: the start-up's
// self-test and frame-table calls and the end-of-run report, by name. Each is weak, so the
// real definition replaces it: the self-test cannot run and the report says nothing. The
// work that builds those parts deletes what it replaces.
#include <cstring>

#include "app/heartbeat_services.h"
#include "app/startup_package.h"
#include "app/startup_services.h"
#include "tarsel/log.h"

#define VD_WEAK __attribute__((weak))

namespace {
template <typename T>
void zero(T* p) {
  if (p) *p = 0;
}
}  // namespace

// SIGUSR1 is already taken by the interrupt waiter, which sets the arming flag
// (vd::fault::frame_table_signal_take) for the frame table to read.
VD_WEAK void d3d8_frame_table_install_signal() {}

VD_WEAK int vd::d3d8::d3d8_host_selftest() {
  vd_log_error("d3d8: this build has no host Direct3D 8; its self-test could NOT run.\n");
  return 1;
}

VD_WEAK void vd::d3d8::d3d8_host_report() {}
