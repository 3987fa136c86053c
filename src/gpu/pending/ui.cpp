// Stand-in for the in-game overlay's renderer until it exists: weak, so the real one
// replaces it. No overlay is drawn.
#include "gpu/services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void vd::ui::ui_render(vd::gpu::GpuLayerDevice*, vd::gpu::GpuLayerCommandBuffer*, vd::gpu::GpuLayerTexture*,
                               uint32_t, uint32_t, SDL_Window*) {}
