// Stand-ins for the entry points of the game-logic bridges (src/game) that the area does not
// define yet: the start-up's calls and the heartbeat's counters and reports, by name. Each is
// weak, so the real definition replaces it: the reports print nothing. The file goes when the
// area defines the last of them.
#include "app/heartbeat_services.h"
#include "app/startup_package.h"
#include "app/startup_services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void vd::native::script_trace_report() {}
