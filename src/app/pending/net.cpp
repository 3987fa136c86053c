// Stand-ins for the control console and the live session (src/net) until it is built: the start-
// up's calls and the heartbeat's counters and reports, by name. Each is weak, so the real
// definition replaces it: a requested port is refused by name and the run goes on without it;
// the live session is refused. The issue that builds the area deletes this file.
#include <cstddef>
#include <cstdint>

#include "app/heartbeat_services.h"
#include "app/startup_package.h"
#include "app/startup_services.h"
#include "tarsel/log.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK uint32_t control_start(uint32_t port) {
  if (port != 0)
    vd_log_error("control: this build has no control console; port %u was NOT opened.\n", unsigned(port));
  return 0;
}

VD_WEAK void vd::native::live_session_set_directory(const char*) {}

VD_WEAK int vd::native::live_session_start(uint32_t, const char*) {
  vd_log_error("control: this build has no live session; \"live.json\" was NOT written.\n");
  return 0;
}

VD_WEAK const char* vd::native::live_session_overlay() { return nullptr; }

VD_WEAK void vd::native::live_session_stop() {}
