// Stand-ins for the live session and the console's end-of-run report (src/net) until they are
// built: the start-up's calls and the heartbeat's report, by name. Each is weak, so the real
// definition replaces it: the live session is refused.
#include <cstddef>
#include <cstdint>

#include "app/heartbeat_services.h"
#include "app/startup_package.h"
#include "app/startup_services.h"
#include "tarsel/log.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void vd::native::live_session_set_directory(const char*) {}

VD_WEAK int vd::native::live_session_start(uint32_t, const char*) {
  vd_log_error("control: this build has no live session; \"live.json\" was NOT written.\n");
  return 0;
}

VD_WEAK const char* vd::native::live_session_overlay() { return nullptr; }

VD_WEAK void control_report() {}

VD_WEAK void vd::native::live_session_stop() {}
