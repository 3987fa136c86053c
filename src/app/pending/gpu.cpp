// Stand-in for the engine-renderer replacement (src/gpu) until it is built: the start-up's
// call, by name. Weak, so the real definition replaces it: --vk is refused. The issue that
// builds it deletes this.
#include <cstddef>
#include <cstdint>

#include "app/heartbeat_services.h"
#include "app/startup_package.h"
#include "app/startup_services.h"
#include "tarsel/log.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK int qvvk_context_arm() {
  vd_log_error("qvVk: this build has no engine-renderer replacement; --vk was NOT armed.\n");
  return 1;
}
