// Stand-in for the display area's boot blackout until it exists (weak, so the real one
// replaces it): nothing is blacked out, so there is nothing to arm or lift.
#include "game/services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void vd::presentation::boot_blackout_arm(const char*) {}
VD_WEAK void vd::presentation::boot_blackout_disarm(const char*) {}
