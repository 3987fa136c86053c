// Stand-ins for the mailbox's side of the console until it is built: weak, the status,
// screenshot, input, save and performance routes answer 500 naming their path, the counters
// read zero and the frame observer does nothing, so the real definitions replace them.
#include "net/control.h"
#include "net/control_routes.h"
#include "net/control_server.h"

#define VD_WEAK __attribute__((weak))

namespace {
void not_served(int sock, const char* path) {
  vd::native::control_reply_text(sock, 500, "Internal Server Error", "this build does not serve %s yet\n", path);
}
}  // namespace

VD_WEAK void vd::native::control_status_route(int sock, uint32_t, uint32_t, uint32_t, uint32_t) {
  not_served(sock, "/status");
}
VD_WEAK void vd::native::route_shot(int sock, const char*) { not_served(sock, "/screenshot"); }
VD_WEAK void vd::native::route_input(int sock, const char*) { not_served(sock, "/input"); }
VD_WEAK void vd::native::control_save_route(int sock, const char*) { not_served(sock, "/save"); }
VD_WEAK void vd::native::control_performance_reset_route(int sock, const char*) {
  not_served(sock, "/performance/reset");
}
VD_WEAK void vd::native::control_performance_probe_route(int sock, const char*) {
  not_served(sock, "/performance/probe");
}
VD_WEAK vd::native::ControlStatusCounters vd::native::control_status_counters() { return {}; }
VD_WEAK void vd::native::control_frame_pump() {}
