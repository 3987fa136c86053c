// Stand-in for the shadow maps until they exist: weak, so the real ones replace them.
// Shadows are never on, so a frame has no shadow pass to begin or submit.
#include "gpu/services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void gpu_shadow_configure(int, uint32_t) {}
VD_WEAK void gpu_shadow_frame_begin() {}
VD_WEAK void gpu_shadow_frame_submit() {}
