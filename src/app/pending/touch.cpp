// Stand-ins for the presentation and prompt subsystems until they are built: the start-up's
// calls and the heartbeat's counters and reports, by name. Each is weak, so the real
// definition replaces it: the boot display mode is the window's default and the reports print
// nothing. The issue that builds the area deletes this file.
#include <cstddef>
#include <cstdint>

#include "app/heartbeat_services.h"
#include "app/startup_package.h"
#include "app/startup_services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void vd::presentation::display_mode_seed_boot() {}

VD_WEAK size_t vd::presentation::boot_blackout_report(char* buffer, size_t size) {
  if (buffer && size) buffer[0] = 0;
  return 0;
}
