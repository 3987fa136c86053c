// What the frame calls in the renderer's other parts and in the neighbouring subsystems.
// Those not built yet have marked weak stand-ins under pending/.
#pragma once

#include <cstdint>

#include "gpulayer/gpu_layer.h"

struct SDL_Window;

// Shadows.
void gpu_shadow_configure(int enabled, uint32_t resolution);
void gpu_shadow_frame_begin();
void gpu_shadow_frame_submit();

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
