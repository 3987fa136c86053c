// Stand-ins for the movie player (src/movie) until it is built: the start-up's calls and the
// heartbeat's counters and reports, by name. Each is weak, so the real definition replaces it:
// the reports print nothing. The issue that builds the area deletes this file.
#include "app/heartbeat_services.h"
#include "app/startup_package.h"
#include "app/startup_services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void vd::native::movie_beat_report() {}

VD_WEAK void vd::native::movie_report() {}
