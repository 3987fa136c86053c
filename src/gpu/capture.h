// Reading rendered frames back to the host: the screenshot capture (the next frame drawn
// into a retained target, copied onto the screen and downloaded in the frame's one
// submission), frame shots of headless runs as P6 PPM files (VD_SHOT), the present luma
// probe (present_luma) and a blocking read-back of any texture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpulayer/gpu_layer.h"

namespace vd::gpu {

enum GpuCaptureState : int {
  kGpuCaptureIdle = 0,
  kGpuCaptureRequested = 1,
  kGpuCaptureSubmitting = 2,
  kGpuCaptureReady = 3,
  kGpuCaptureFailed = 4,
};

inline constexpr uint32_t kGpuCaptureBoundBytes = 0x4000000;  // 64 MiB, 16,777,216 pixels
inline constexpr uint32_t kGpuCaptureFailureBytes = 192;

struct PresentLumaStats {
  double mean;
  uint32_t max;
  uint32_t samples;
  uint32_t nonblack;
};

GpuLayerTexture* gpu_capture_frame_target(GpuLayerDevice* device, GpuLayerTexture* target, uint32_t width,
                                          uint32_t height);
int gpu_capture_frame_record(GpuLayerDevice* device, GpuLayerCommandBuffer* cmd, GpuLayerTexture* final_target,
                             GpuLayerTexture* swapchain, uint32_t width, uint32_t height);
void gpu_capture_frame_complete(GpuLayerDevice* device, int submitted);
int gpu_capture_submit_frame(GpuLayerDevice* device, GpuLayerCommandBuffer* cmd, int headless,
                             GpuLayerTexture* final_target, GpuLayerTexture* swapchain, uint32_t width,
                             uint32_t height);
int gpu_capture_state();

void present_luma_frame(GpuLayerDevice* device, uint32_t draws_so_far);
void present_luma_stats(const uint8_t* bgra, uint32_t width, uint32_t height, PresentLumaStats* out);
int gpu_readback_texture_rgba(GpuLayerDevice* device, GpuLayerTexture* texture, uint32_t width, uint32_t height,
                              void* destination, size_t destination_bytes);

// Writes one frame shot: the header and the pixels as red, green, blue. 1 when written, 0
// when the file cannot be opened, -1 when a write fails (errno says why; a regular file cut
// short is removed).
int gpu_shot_write_ppm(const char* path, const uint8_t* bgra, uint32_t width, uint32_t height);
// Frame shots whose write failed in this run.
unsigned long gpu_shot_write_failures();
// Forgets the frame-shot settings and the luma probe's state (read again on next use).
void gpu_capture_settings_forget();

}  // namespace vd::gpu

int gpu_capture_request(char* reason, int reason_size);
int gpu_capture_result(const uint8_t** pixels, uint32_t* width, uint32_t* height, char* reason, int reason_size);
void gpu_capture_discard();
void gpu_capture_set_frame_observer(void (*observer)());
void gpu_capture_shutdown();
void gpu_capture_frame(int headless, uint32_t frame, uint32_t width, uint32_t height);
