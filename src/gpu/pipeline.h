// Pipelines, samplers and the draw programs' uniforms: the pipeline cache keyed by PipeKey,
// the sampler cache, the vertex input layouts and the packing of VertexState and the
// interpreter's blocks. Everything is made on the first draw that needs it and released
// when the draw resources shut down.
#pragma once

#include <cstdint>

#include "gpu/draw_record.h"
#include "gpu/shader_interface.h"
#include "gpulayer/gpu_layer.h"

namespace vd::gpu {

// Everything a pipeline depends on, compared byte for byte; unused bytes are zero.
struct PipeKey {
  uint32_t stride;
  int32_t position_offset;
  int32_t diffuse_offset, specular_offset, texcoord_offset, normal_offset;
  uint32_t position_float4;  // pre-transformed or programmable: four floats, else three
  uint32_t diffuse_float4;   // programmable: four floats, else four normalised bytes
  uint32_t specular_float4;
  uint32_t primitive;
  uint32_t blend, src_blend, dest_blend;
  uint32_t depth_test, depth_write, depth_func;
  uint32_t cull;
  uint32_t pretransformed;
  uint32_t reserved;
  uint32_t gpu_program;
  GpuVsInputLayout layout;  // zero without a program
};
static_assert(sizeof(PipeKey) == 128);

// The caches grow; beyond these many states the draws that need another are refused.
inline constexpr uint32_t kGpuMaxPipelines = 4096;
inline constexpr uint32_t kGpuMaxSamplers = 1024;

// The key of a draw (depth_test_off: the diagnostic switch that turns depth tests off).
void gpu_pipe_key_from_draw(const GpuDraw* draw, int depth_test_off, PipeKey* key);

GpuLayerGraphicsPipeline* gpu_pipeline_for(const PipeKey* key);
GpuLayerSampler* gpu_sampler_for(uint32_t clamp, uint32_t point, uint32_t min_filter, uint32_t mip_filter,
                                 float lod_bias, uint32_t anisotropy);
uint64_t gpu_pipelines_built();
int gpu_pipelines_cached();
int gpu_samplers_cached();
// Releases the cached pipelines, samplers and the three draw programs.
void gpu_pipeline_shutdown();
// Changes whenever the shutdown releases what the two caches answered; never 0.
uint64_t gpu_pipeline_cache_generation();

int gpu_blend_supported(uint32_t blend);
GpuLayerBlendFactor gpu_blend_factor(uint32_t blend);

// Fills the process-wide VertexState from the draw and pushes it to vertex slot 0; a draw
// with a GPU program also pushes its program and constants (slots 1 and 2).
void gpu_vertex_uniforms_push(GpuLayerCommandBuffer* cmd, const GpuDraw* draw, const GpuShadowSample* shadow);
// The last VertexState pushed.
const VertexState* gpu_vertex_uniforms_last();

void gpu_vs_program_set_input(GpuVsProgram* program, uint32_t input, uint32_t type, uint32_t offset);
void gpu_vs_program_attributes(const GpuVsInputLayout* layout, GpuLayerVertexAttribute out[kGpuVsInputs]);
void gpu_vs_program_push(GpuLayerCommandBuffer* cmd, const GpuVsProgram* program, const float* constants);

// The sampler settings of the last sampler made (for the tests).
const GpuLayerSamplerCreateInfo* gpu_sampler_last_created();
// Forgets the once-only notices.
void gpu_pipeline_reset_for_test();

}  // namespace vd::gpu

// Prints which texture formats the device can sample in 2D, now or once the device exists.
void gpu_texture_request_format_support_report();
void gpu_texture_flush_format_support_report();
