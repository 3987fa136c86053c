// The sampleable depth format and the neutral depth binding: a 1x1 depth texture cleared
// to 1.0 with a comparison sampler, bound where a shadow atlas would be when shadows are
// off, so a receiver's comparison always passes.
#pragma once

#include "gpulayer/gpu_layer.h"

namespace vd::gpu {

GpuLayerTextureFormat gpu_sampleable_depth_format(GpuLayerDevice* device);
// 1 made, 0 failed (nothing is left behind; gpu_depth_binding_error says why).
int gpu_depth_binding_create(GpuLayerDevice* device);
void gpu_depth_binding_destroy(GpuLayerDevice* device);
GpuLayerTextureSamplerBinding gpu_depth_binding_get();
const char* gpu_depth_binding_error();

}  // namespace vd::gpu
