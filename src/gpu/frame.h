// The renderer's one GPU device, its claim on the game's window, and the frame: one
// command buffer per frame, one colour target, a render pass opened lazily (and reopened
// by a clear that arrives mid-frame), the pending clear, the viewport and what the open
// pass already has bound. Everything runs on the guest thread that makes the Direct3D 8
// calls; nothing here takes a lock.
#pragma once

#include <cstdint>

#include "gpulayer/gpu_layer.h"

struct SDL_Window;

namespace vd::gpu {

// The pending clear: Direct3D 8 clear flags (bit 0 colour, bit 1 depth, bit 2 stencil)
// and the values to clear to.
struct GpuPassClear {
  uint32_t flags;
  float red, green, blue, alpha;
  float depth;
  uint32_t stencil;
};

inline constexpr uint32_t kGpuClearColor = 1u, kGpuClearDepth = 2u, kGpuClearStencil = 4u;
inline constexpr uint32_t kGpuPassMaxSamplers = 4;

// What the open pass has bound, and how many binds were saved because nothing changed.
struct GpuPassBinds {
  GpuLayerGraphicsPipeline* pipeline;
  GpuLayerBuffer* vertex_buffer;
  uint64_t vertex_serial;
  GpuLayerBuffer* index_buffer;
  uint32_t index_size;
  GpuLayerTextureSamplerBinding samplers[kGpuPassMaxSamplers];
  uint32_t sampler_count;
  uint32_t saved_pipeline, saved_vertex, saved_index, saved_samplers;
};

}  // namespace vd::gpu

// ---- device and window ----------------------------------------------------------------
int gpu_device_create();
int gpu_device_attach_window(SDL_Window* window);
void gpu_device_destroy();
bool gpu_device_ready();
const char* gpu_device_backend();
void gpu_device_presentation_size(uint32_t* width, uint32_t* height);
int gpu_device_set_backbuffer_size(uint32_t width, uint32_t height);
void gpu_device_set_window_provider(SDL_Window* (*provider)());
void gpu_set_offscreen_target(vd::gpu::GpuLayerTexture* texture, uint32_t width, uint32_t height);
uint32_t gpu_frames_presented();
int gpu_frame_limit_reached();
// Frame interval totals (Part of the frame timing) and the submissions made at frame end.
void gpu_device_perf(uint64_t* frame_ns, uint64_t* min_ns, uint64_t* max_ns, uint32_t* intervals,
                     uint32_t histogram[13], uint64_t* frame_end_submits);
void gpu_device_frame_percentiles(uint64_t* p50_ns, uint64_t* p95_ns, uint64_t* p99_ns, uint32_t* count);
void gpu_device_report();
vd::gpu::GpuLayerTextureFormat gpu_depth_format();
vd::gpu::GpuLayerTexture* gpu_depth_target(uint32_t width, uint32_t height);
void gpu_depth_forget();

// ---- frame ----------------------------------------------------------------------------
int gpu_frame_begin();
void gpu_frame_end();
bool gpu_frame_in_progress();
void gpu_frame_clear(uint32_t flags, float red, float green, float blue, float alpha, float depth, uint32_t stencil);
void gpu_frame_bind_target(uint32_t index);
void gpu_frame_viewport(int32_t x, int32_t y, int32_t width, int32_t height, float min_z, float max_z);
void gpu_pass_begin();
int gpu_frame_command_acquire();
uint64_t gpu_frame_epoch();
uint64_t gpu_frame_epoch_closed();

vd::gpu::GpuPassBinds* gpu_pass_binds();
void gpu_pass_binds_reset(vd::gpu::GpuPassBinds* binds);
int gpu_pass_binds_pipeline_changed(vd::gpu::GpuPassBinds* binds, vd::gpu::GpuLayerGraphicsPipeline* pipeline);
int gpu_pass_binds_vertex_changed(vd::gpu::GpuPassBinds* binds, vd::gpu::GpuLayerBuffer* buffer, uint64_t serial);
int gpu_pass_binds_index_changed(vd::gpu::GpuPassBinds* binds, vd::gpu::GpuLayerBuffer* buffer, uint32_t index_size);
int gpu_pass_binds_samplers_changed(vd::gpu::GpuPassBinds* binds, const vd::gpu::GpuLayerTextureSamplerBinding* bindings,
                                    uint32_t count);

void gpu_pass_color_target(vd::gpu::GpuLayerColorTargetInfo* info, vd::gpu::GpuLayerTexture* texture,
                           const vd::gpu::GpuPassClear* clear, bool reopen);
void gpu_pass_depth_target(vd::gpu::GpuLayerDepthStencilTargetInfo* info, vd::gpu::GpuLayerTexture* texture,
                           const vd::gpu::GpuPassClear* clear, bool reopen);
