// Stand-in for the shadow maps until they exist: weak, so the real ones replace them.
// Shadows are never on: a frame has no shadow pass to begin or submit, no draw is recorded
// as a caster or receives shadows, and every draw gets the neutral depth binding.
#include <cstring>

#include "gpu/depth_binding.h"
#include "gpu/services.h"
#include "gpu/shader_interface.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void gpu_shadow_configure(int, uint32_t) {}
VD_WEAK void gpu_shadow_frame_begin() {}
VD_WEAK void gpu_shadow_frame_submit() {}
VD_WEAK void gpu_shadow_record(const vd::gpu::GpuDraw*, vd::gpu::GpuLayerBuffer*, uint64_t, vd::gpu::GpuLayerBuffer*,
                               uint32_t, vd::gpu::GpuLayerTexture*, vd::gpu::GpuLayerSampler*, uint32_t) {}
VD_WEAK int gpu_shadow_sample(const vd::gpu::GpuDraw*, vd::gpu::GpuShadowSample* out) {
  if (out) std::memset(out, 0, sizeof *out);
  return 0;
}
VD_WEAK void gpu_shadow_binding(vd::gpu::GpuLayerTextureSamplerBinding* out, int) {
  if (out) *out = vd::gpu::gpu_depth_binding_get();
}
VD_WEAK void gpu_shadow_report() {}
VD_WEAK void gpu_shadow_shutdown() {}
