// The embedded SPIR-V of the draw and shadow programs (compiled from src/gpu/shaders).
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpulayer/gpu_layer.h"

namespace vd::gpu {

struct GpuShaderCode {
  const uint8_t* code;
  size_t size;
};

GpuShaderCode gpu_code_d3d8_fixed_vert();
GpuShaderCode gpu_code_d3d8_fixed_frag();
GpuShaderCode gpu_code_d3d8_vs11_vert();
GpuShaderCode gpu_code_shadow_depth_vert();
GpuShaderCode gpu_code_shadow_depth_frag();
GpuShaderCode gpu_code_shadow_vs11_vert();

// A shader of the renderer's device from embedded SPIR-V (entry point "main"); null, with the
// GPU layer's error set, when the device refuses it.
GpuLayerShader* gpu_shader_create(GpuShaderCode code, GpuLayerShaderStage stage, uint32_t samplers,
                                  uint32_t uniforms);
// The same on a device of the caller's.
GpuLayerShader* gpu_shader_create_on(GpuLayerDevice* device, GpuShaderCode code, GpuLayerShaderStage stage,
                                     uint32_t samplers, uint32_t uniforms);

}  // namespace vd::gpu
