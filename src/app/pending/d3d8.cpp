// Stand-in for the part of the host Direct3D 8 (src/d3d8) not built yet: the start-up's
// frame-table signal call, by name. It is weak, so the real definition replaces it. The
// work that builds the frame table deletes this file.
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
