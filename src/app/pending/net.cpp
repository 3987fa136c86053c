// Stand-in for the control console's start (src/net) until it is built: weak, so the real
// definition replaces it: a requested port is refused by name and the run goes on without it.
// The issue that builds the console's server deletes this file.
#include <cstddef>
#include <cstdint>

#include "app/startup_services.h"
#include "tarsel/log.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK uint32_t control_start(uint32_t port) {
  if (port != 0)
    vd_log_error("control: this build has no control console; port %u was NOT opened.\n", unsigned(port));
  return 0;
}
