// The embedded SPIR-V arrays, generated at build time.
#include "gpu/shader_code.h"

#include "gpu/frame_state.h"

#include "d3d8_fixed_frag_code.h"
#include "d3d8_fixed_vert_code.h"
#include "d3d8_vs11_vert_code.h"
#include "shadow_depth_frag_code.h"
#include "shadow_depth_vert_code.h"
#include "shadow_vs11_vert_code.h"

namespace vd::gpu {

namespace {
// Wraps each embedded SPIR-V word array as a byte pointer and byte size, and turns such a pair
// into a shader object. The array length is deduced at compile time, so an array of 100 words
// gives 400 bytes. The views own nothing and point at the embedded arrays. Shaders are created
// through one function that takes the device, with a shorthand for the renderer's own.
template <size_t N>
GpuShaderCode code(const uint32_t (&words)[N]) {
  return {reinterpret_cast<const uint8_t*>(words), N * sizeof(uint32_t)};
}
}  // namespace

GpuShaderCode gpu_code_d3d8_fixed_vert() { return code(d3d8_fixed_vert_code); }
GpuShaderCode gpu_code_d3d8_fixed_frag() { return code(d3d8_fixed_frag_code); }
GpuShaderCode gpu_code_d3d8_vs11_vert() { return code(d3d8_vs11_vert_code); }
GpuShaderCode gpu_code_shadow_depth_vert() { return code(shadow_depth_vert_code); }
GpuShaderCode gpu_code_shadow_depth_frag() { return code(shadow_depth_frag_code); }
GpuShaderCode gpu_code_shadow_vs11_vert() { return code(shadow_vs11_vert_code); }

GpuLayerShader* gpu_shader_create(GpuShaderCode code, GpuLayerShaderStage stage, uint32_t samplers,
                                  uint32_t uniforms) {
  return gpu_shader_create_on(g_gpu, code, stage, samplers, uniforms);
}

GpuLayerShader* gpu_shader_create_on(GpuLayerDevice* device, GpuShaderCode code, GpuLayerShaderStage stage,
                                     uint32_t samplers, uint32_t uniforms) {
  GpuLayerShaderCreateInfo info;
  info.code = code.code;
  info.code_size = code.size;
  info.entrypoint = "main";
  info.format = kGpuLayerShaderFormatSpirv;
  info.stage = stage;
  // Both counts must agree with what the SPIR-V declares; the shadow fragment program, for
  // example, is created with one sampler and one uniform block.
  info.num_samplers = samplers;
  info.num_uniform_buffers = uniforms;
  return gpu_layer_create_shader(device, &info);
}

}  // namespace vd::gpu
