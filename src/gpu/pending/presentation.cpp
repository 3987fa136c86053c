// Stand-in for the presentation layer's boot blackout until it exists: weak, so the real
// one replaces it. The blackout is never armed.
#include "gpu/services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK int vd::presentation::boot_blackout_active() { return 0; }
VD_WEAK void vd::presentation::boot_blackout_frame_presented() {}
