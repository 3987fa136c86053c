// Stand-ins for the first-run setup screen (src/install) until it is built: the start-up's calls
// and the heartbeat's counters and reports, by name. Each is weak, so the real definition
// replaces it: nothing can be chosen, so a run without an installation ends. The issue that
// builds the area deletes this file.
#include "app/heartbeat_services.h"
#include "app/startup_package.h"
#include "app/startup_services.h"
#include "tarsel/log.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK int vd::native::install_setup_choose() {
  vd_log_error("vdnative: no PC installation was selected; exiting.\n");
  return 1;
}
