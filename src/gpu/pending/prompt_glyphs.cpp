// Stand-in for the prompt glyph renderer until it exists: weak, so the real one replaces
// it. There are no glyph batches to start or GPU objects to release.
#include "gpu/services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void vd::gpu::gpu_prompt_glyphs_frame_begin() {}
VD_WEAK void vd::gpu::gpu_prompt_glyphs_shutdown() {}
