// What a draw receives from the shadow maps: the frame's sample and the atlas, or nothing
// and the neutral depth binding.
#include "gpu/depth_binding.h"
#include "gpu/services.h"
#include "gpu/shadow.h"

using namespace vd::gpu;

int gpu_shadow_sample(const GpuDraw* d, GpuShadowSample* out) {
  // The rest of the sample is read only when it is enabled.
  out->enabled = 0;
  return gpu_shadow_frame_sample_take(d, out);
}

void gpu_shadow_binding(GpuLayerTextureSamplerBinding* out, int receives) {
  const GpuLayerTextureSamplerBinding atlas = gpu_shadow_atlas_binding();
  *out = receives && atlas.texture && atlas.sampler ? atlas : gpu_depth_binding_get();
}
