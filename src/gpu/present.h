// The logical back buffer (the game's scene colour texture and its depth target), the
// aspect-fitted composite into the window with black bars, the boot blackout's black
// frame, frame submission (plain for a window, fenced for windowless runs), the headless
// target of --no-window runs with its read-back, and the off-screen frames of the
// self-tests.
#pragma once

#include <cstdint>

#include "gpulayer/gpu_layer.h"

namespace vd::gpu {

enum GpuFrameWait : uint32_t {
  kGpuFrameWaitNone = 0,   // plain submission
  kGpuFrameWaitRing = 1,   // keep up to three frames in flight
  kGpuFrameWaitDrain = 2,  // wait now and drain the ring
};

inline constexpr uint32_t kGpuFramesInFlightRing = 3;
inline constexpr uint32_t kGpuHeadlessDefaultWidth = 800, kGpuHeadlessDefaultHeight = 600;

int gpu_frame_submit(GpuLayerDevice* device, GpuLayerCommandBuffer* cmd, GpuFrameWait wait);
void gpu_frame_submit_drain(GpuLayerDevice* device);

GpuLayerTexture* gpu_headless_target();
bool gpu_headless_active();
uint32_t gpu_headless_width();
uint32_t gpu_headless_height();
uint32_t gpu_headless_frames();
void gpu_headless_note_frame();
void gpu_headless_follow_backbuffer(uint32_t width, uint32_t height);
// Headless mode off with the default size and no frames, as at process start.
void present_reset_for_test();

}  // namespace vd::gpu

int gpu_present_resize_targets(vd::gpu::GpuLayerDevice* device, uint32_t width, uint32_t height,
                               vd::gpu::GpuLayerTextureFormat depth_format);
int gpu_present_is_configured();
vd::gpu::GpuLayerTexture* gpu_present_scene(vd::gpu::GpuLayerDevice* device, uint32_t* width, uint32_t* height);
vd::gpu::GpuLayerTexture* gpu_present_depth_target(vd::gpu::GpuLayerDevice* device, uint32_t width, uint32_t height,
                                                   vd::gpu::GpuLayerTextureFormat format);
int gpu_present_composite(vd::gpu::GpuLayerCommandBuffer* cmd, vd::gpu::GpuLayerTexture* destination,
                          uint32_t output_width, uint32_t output_height);
void gpu_present_boot_blackout(vd::gpu::GpuLayerCommandBuffer* cmd, vd::gpu::GpuLayerTexture* target);
void gpu_present_shutdown(vd::gpu::GpuLayerDevice* device);

void gpu_device_headless(int on, uint32_t width, uint32_t height);
int gpu_device_headless_size(uint32_t* width, uint32_t* height, char* reason, int reason_size);
int gpu_device_headless_read(void* destination, uint32_t destination_bytes, uint32_t* width, uint32_t* height);

int gpu_offscreen_begin(uint32_t width, uint32_t height, float red, float green, float blue, float alpha);
int gpu_offscreen_next_no_clear();
int gpu_offscreen_read(void* destination, uint32_t destination_bytes);
void gpu_offscreen_end();

int gpu_present_selftest();
