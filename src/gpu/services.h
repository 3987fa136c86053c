// What the frame calls in the renderer's other parts and in the neighbouring subsystems.
// Those not built yet have marked weak stand-ins under pending/.
#pragma once

#include <cstdint>

#include "gpulayer/gpu_layer.h"

struct SDL_Window;

namespace vd::gpu {
struct GpuDraw;
struct GpuShadowSample;
}  // namespace vd::gpu

// Shadows.
void gpu_shadow_configure(int enabled, uint32_t resolution);
void gpu_shadow_frame_begin();
void gpu_shadow_frame_submit();
// 1 while this frame has a shadow command to record casters into (shadows on and the
// frame begun); 0 otherwise, when gpu_shadow_record and gpu_shadow_sample do nothing.
int gpu_shadow_frame_recording();
// Records a draw into the frame's shadow caster pass (index_buffer null when not indexed).
void gpu_shadow_record(const vd::gpu::GpuDraw* draw, vd::gpu::GpuLayerBuffer* vertex_buffer, uint64_t vertex_serial,
                       vd::gpu::GpuLayerBuffer* index_buffer, uint32_t first_index, vd::gpu::GpuLayerTexture* texture0,
                       vd::gpu::GpuLayerSampler* sampler0, uint32_t count);
// Fills what the draw receives from the shadow maps: 1 when it receives shadows; 0 with
// only enabled (0) written otherwise.
int gpu_shadow_sample(const vd::gpu::GpuDraw* draw, vd::gpu::GpuShadowSample* out);
// The atlas and its sampler for a receiver, otherwise the neutral depth binding.
void gpu_shadow_binding(vd::gpu::GpuLayerTextureSamplerBinding* out, int receives);
void gpu_shadow_report();
void gpu_shadow_shutdown();

// Draw resources, draw counts and the texture format report.
void gpu_draw_shutdown();
uint32_t gpu_frame_draws_so_far();
int gpu_frame_had_programmable();
void gpu_texture_flush_format_support_report();

namespace vd::gpu {
void gpu_prompt_glyphs_frame_begin();
void gpu_prompt_glyphs_shutdown();
}  // namespace vd::gpu

namespace vd::ui {
void ui_render(vd::gpu::GpuLayerDevice* device, vd::gpu::GpuLayerCommandBuffer* cmd, vd::gpu::GpuLayerTexture* target,
               uint32_t width, uint32_t height, SDL_Window* window);
void ui_gpu_shutdown();
}  // namespace vd::ui

namespace vd::presentation {
int boot_blackout_active();
void boot_blackout_frame_presented();
}  // namespace vd::presentation
