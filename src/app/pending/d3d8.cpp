// Stand-ins for the host Direct3D 8 (src/d3d8) until it is built: the start-up's calls and the
// heartbeat's counters and reports, by name. Each is weak, so the real definition replaces it:
// no host Direct3D 8: d3d8.dll!Direct3DCreate8 stays an unanswered import, its self-test cannot
// run and its counters read zero. The issue that builds the area deletes this file.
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

VD_WEAK void d3d8_permissive(int) {}

// SIGUSR1 is already taken by the interrupt waiter, which sets the arming flag
// (vd::fault::frame_table_signal_take) for the frame table to read.
VD_WEAK void d3d8_frame_table_install_signal() {}

VD_WEAK void vd::d3d8::d3d8_host_enable() {
  vd_log_warn("d3d8: this build has no host Direct3D 8; the game stops at its Direct3DCreate8.\n");
  vd::d3d8::d3d8_host_enable_failed();
}

VD_WEAK int vd::d3d8::d3d8_host_selftest() {
  vd_log_error("d3d8: this build has no host Direct3D 8; its self-test could NOT run.\n");
  return 1;
}

VD_WEAK int d3d8_device_counts(uint64_t* a, uint64_t* b, uint64_t* c, uint64_t* d) {
  zero(a), zero(b), zero(c), zero(d);
  return 0;
}

VD_WEAK void d3d8_buffer_lock_counts(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d, uint32_t* e, uint32_t* f,
                                     uint32_t* g) {
  zero(a), zero(b), zero(c), zero(d), zero(e), zero(f), zero(g);
}

VD_WEAK void d3d8_drawcall_combiner_args(uint64_t* a, uint64_t* b, uint32_t first[4]) {
  zero(a), zero(b);
  if (first) memset(first, 0, 4 * sizeof(uint32_t));
}

VD_WEAK void d3d8_drawcall_multistage(uint64_t* draws, int* most) { zero(draws), zero(most); }

VD_WEAK size_t d3d8_vertex_shader_binding_line(char* buffer, size_t size) {
  if (buffer && size) buffer[0] = 0;
  return 0;
}

VD_WEAK size_t d3d8_vsconst_caller_line(char* buffer, size_t size) {
  if (buffer && size) buffer[0] = 0;
  return 0;
}

VD_WEAK void d3d8_vs_beat_report() {}

VD_WEAK void d3d8_vsconst_caller_report() {}

VD_WEAK void vd::d3d8::d3d8_host_report() {}
