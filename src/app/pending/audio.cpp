// Stand-ins for DirectSound and the mixer (src/audio) until it is built: the start-up's calls
// and the heartbeat's counters and reports, by name. Each is weak, so the real definition
// replaces it: nothing is published and the reports print nothing. The issue that builds the
// area deletes this file.
#include "app/heartbeat_services.h"
#include "app/startup_package.h"
#include "app/startup_services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void vd::native::dsound_install() {}

VD_WEAK void vd::native::dsound_audio_beat_report() {}

VD_WEAK void vd::native::dsound_report() {}
