// The screenshot capture, the frame observer and the blocking texture read-back.
#include "gpu/capture.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/frame_state.h"
#include "gpu/present.h"
#include "tarsel/log.h"

namespace vd::gpu {

namespace {

// Captures one rendered frame into CPU memory on request, and separately reads back a single
// texture while the caller waits. A request arms the shared state; the next frame is then drawn
// into a retained texture, copied to a transfer buffer as it is submitted, and mapped once the
// submission returns. The state moves from idle to requested, submitting, then ready or failed,
// and each step acts only in the state it expects. The result is polled, then discarded or
// replaced by a new request. The texture read-back uses none of this state.
int g_capture_state = kGpuCaptureIdle;
char g_capture_failure[kGpuCaptureFailureBytes] = "";
// Kept from one capture to the next and replaced only when the frame size changes.
GpuLayerTexture* g_capture_texture = nullptr;
uint32_t g_capture_texture_width = 0, g_capture_texture_height = 0;
// Non-null only from a successful record until gpu_capture_frame_complete, which releases it on
// success and failure alike.
GpuLayerTransferBuffer* g_capture_transfer = nullptr;
// Owned here and reused. It grows when a frame needs more than g_capture_capacity bytes and is
// freed only at shutdown.
uint8_t* g_capture_pixels = nullptr;
size_t g_capture_capacity = 0;
uint32_t g_capture_width = 0, g_capture_height = 0, g_capture_bytes = 0;
void (*g_frame_observer)() = nullptr;

// Declared apart from its definition because GCC does not accept a trailing attribute on a
// function definition. The attribute has the compiler check the arguments against the format.
void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Also ends the capture: with the state at failed, the frame functions do nothing more until
// another request, while the message waits for gpu_capture_result.
void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_capture_failure, sizeof g_capture_failure, format, args);
  va_end(args);
  g_capture_state = kGpuCaptureFailed;
}

// Text too long for the caller's buffer is cut and still terminated; a null buffer or a size of 0
// or less is ignored.
void put_reason(char* reason, int size, const char* text) {
  if (reason && size > 0) std::snprintf(reason, size_t(size), "%s", text);
}

// The size checks shared by the frame target and the record: true when the frame fits.
bool frame_size_ok(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) {
    fail("the final frame has a zero width or height");
    return false;
  }
  // Widened before multiplying, since two 32-bit dimensions can overflow 32 bits but not 64.
  const uint64_t pixels = uint64_t(width) * height;
  // Below this limit, pixels * 4 in the message further down cannot overflow 64 bits.
  if (pixels >= (uint64_t(1) << 62)) {
    fail("the final frame dimensions overflow a BGRA buffer");
    return false;
  }
  // Compares pixels with a quarter of the bound, at four bytes a pixel: 1920x1080 is 2,073,600
  // pixels, or 8,294,400 bytes.
  if (pixels > kGpuCaptureBoundBytes / 4) {
    fail("the %ux%u frame needs %zu bytes; the screenshot bound is %u bytes", unsigned(width), unsigned(height),
         size_t(pixels * 4), unsigned(kGpuCaptureBoundBytes));
    return false;
  }
  return true;
}

}  // namespace

int gpu_capture_state() { return g_capture_state; }

// Gives the texture the frame should be drawn into. Without a pending request, or on failure, that
// is the caller's own target, so the frame still renders. When the retained texture comes back, it
// has to be passed on as final_target for the copy to find the picture.
GpuLayerTexture* gpu_capture_frame_target(GpuLayerDevice* device, GpuLayerTexture* target, uint32_t width,
                                          uint32_t height) {
  if (g_capture_state != kGpuCaptureRequested) return target;
  if (!device) {
    fail("the GPU device disappeared before the screenshot frame began");
    return target;
  }
  if (!frame_size_ok(width, height)) return target;
  if (g_capture_texture && (g_capture_texture_width != width || g_capture_texture_height != height)) {
    gpu_layer_release_texture(device, g_capture_texture);
    g_capture_texture = nullptr;
  }
  if (!g_capture_texture) {
    GpuLayerTextureCreateInfo info;
    info.format = GpuLayerTextureFormat::B8G8R8A8Unorm;
    // Drawn into as a colour target, then read as the source of the blit to the swapchain.
    info.usage = kGpuLayerTextureUsageColorTarget | kGpuLayerTextureUsageSampler;
    info.width = width;
    info.height = height;
    g_capture_texture = gpu_layer_create_texture(device, &info);
    if (!g_capture_texture) {
      fail("could not create the retained %ux%u screenshot target: %s", unsigned(width), unsigned(height),
           gpu_layer_get_error());
      return target;
    }
    // Stored only after creation succeeds, so the size always describes the texture held.
    g_capture_texture_width = width;
    g_capture_texture_height = height;
  }
  return g_capture_texture;
}

// Adds the download to the frame's own command buffer, after its drawing, and returns 1 only if
// the copy was recorded. If the frame went straight to the swapchain, the request stays pending
// for a later frame.
int gpu_capture_frame_record(GpuLayerDevice* device, GpuLayerCommandBuffer* cmd, GpuLayerTexture* final_target,
                             GpuLayerTexture* swapchain, uint32_t width, uint32_t height) {
  if (g_capture_state != kGpuCaptureRequested) return 0;
  // Drawn straight into the swapchain image: the request came after the frame began.
  if (swapchain && final_target == swapchain) return 0;
  if (!cmd || !device || !final_target) {
    fail("the screenshot frame ended without a GPU command or retained render target");
    return 0;
  }
  if (!frame_size_ok(width, height)) return 0;
  const size_t bytes = size_t(width) * height * 4;
  if (g_capture_capacity < bytes) {
    // The result goes to a separate pointer because realloc leaves the old block allocated on
    // failure, and g_capture_pixels must still own it.
    void* grown = std::realloc(g_capture_pixels, bytes);
    if (!grown) {
      fail("could not allocate the bounded %u-byte BGRA screenshot", unsigned(bytes));
      return 0;
    }
    g_capture_pixels = static_cast<uint8_t*>(grown);
    g_capture_capacity = bytes;
  }
  g_capture_width = width;
  g_capture_height = height;
  g_capture_bytes = uint32_t(bytes);
  // The frame was drawn off screen, so it has to be copied to the swapchain to be seen. This comes
  // before the transfer buffer is made, so a failure from there on costs the screenshot but not
  // the displayed frame. Both regions have the same size, so nothing is scaled.
  if (swapchain && swapchain != final_target) {
    GpuLayerBlitInfo blit;
    blit.source.texture = final_target;
    blit.source.w = width;
    blit.source.h = height;
    blit.destination.texture = swapchain;
    blit.destination.w = width;
    blit.destination.h = height;
    blit.load_op = GpuLayerLoadOp::DontCare;
    blit.filter = GpuLayerFilter::Linear;
    blit.flip_mode = GpuLayerFlipMode::None;
    gpu_layer_blit_texture(cmd, &blit);
  }
  GpuLayerTransferBufferCreateInfo info{GpuLayerTransferUsage::Download, uint32_t(bytes)};
  g_capture_transfer = gpu_layer_create_transfer_buffer(device, &info);
  if (!g_capture_transfer) {
    fail("could not allocate the %u-byte GPU screenshot readback: %s", unsigned(bytes), gpu_layer_get_error());
    return 0;
  }
  GpuLayerCopyPass* copy = gpu_layer_begin_copy_pass(cmd);
  if (!copy) {
    fail("could not begin the screenshot copy pass: %s", gpu_layer_get_error());
    gpu_layer_release_transfer_buffer(device, g_capture_transfer);
    g_capture_transfer = nullptr;
    return 0;
  }
  GpuLayerTextureRegion from;
  from.texture = final_target;
  from.w = width;
  from.h = height;
  GpuLayerTextureTransferInfo to{g_capture_transfer, 0, 0, 0};
  gpu_layer_download_from_texture(copy, &from, &to);
  gpu_layer_end_copy_pass(copy);
  // Set only once the download is recorded, because gpu_capture_frame_complete takes this state to
  // mean that a transfer buffer exists.
  g_capture_state = kGpuCaptureSubmitting;
  return 1;
}

// Must follow the submission of the recorded command buffer. It maps at once without waiting
// itself, relying on the drain that gpu_capture_submit_frame asks for.
void gpu_capture_frame_complete(GpuLayerDevice* device, int submitted) {
  if (g_capture_state != kGpuCaptureSubmitting) return;
  if (!submitted) {
    if (g_capture_transfer && device) gpu_layer_release_transfer_buffer(device, g_capture_transfer);
    g_capture_transfer = nullptr;
    fail("the screenshot command buffer could not be submitted");
    return;
  }
  const void* mapped = gpu_layer_map_transfer_buffer(device, g_capture_transfer, false);
  if (!mapped) {
    fail("could not map the completed screenshot readback: %s", gpu_layer_get_error());
  } else {
    // The record step set g_capture_bytes and grew the pixel buffer to at least that size, so the
    // copy fits.
    std::memcpy(g_capture_pixels, mapped, g_capture_bytes);
    gpu_layer_unmap_transfer_buffer(device, g_capture_transfer);
    g_capture_state = kGpuCaptureReady;
  }
  gpu_layer_release_transfer_buffer(device, g_capture_transfer);
  g_capture_transfer = nullptr;
}

int gpu_capture_submit_frame(GpuLayerDevice* device, GpuLayerCommandBuffer* cmd, int headless,
                             GpuLayerTexture* final_target, GpuLayerTexture* swapchain, uint32_t width,
                             uint32_t height) {
  const int recorded = gpu_capture_frame_record(device, cmd, final_target, swapchain, width, height);
  // A recorded capture asks for a drain, since its pixels are read right after the submit. Other
  // frames ask for the ring wait when headless and for no wait otherwise.
  const GpuFrameWait wait = recorded ? kGpuFrameWaitDrain : (headless ? kGpuFrameWaitRing : kGpuFrameWaitNone);
  const int submitted = gpu_frame_submit(device, cmd, wait);
  gpu_capture_frame_complete(device, submitted);
  // Called after completion, so the observer already sees this frame's capture as ready or failed.
  // It runs even if the submit failed.
  if (g_frame_observer) g_frame_observer();
  return submitted;
}

// Blocks until the GPU has finished its own separate command buffer. The bytes are copied in the
// texture's own channel order with no conversion, and 1 is returned only when the destination has
// been filled.
int gpu_readback_texture_rgba(GpuLayerDevice* device, GpuLayerTexture* texture, uint32_t width, uint32_t height,
                              void* destination, size_t destination_bytes) {
  if (!device || !texture || !destination) {
    vd_log_error("gpu readback: called without a device, texture, or destination.");
    return 0;
  }
  // Keeps width * height * 4 within 32 bits. At width 4096 the largest height accepted is 262143.
  // Testing width first also avoids dividing by zero.
  if (width == 0 || height > 0x3FFFFFFFu / width) return 0;
  const uint32_t bytes = width * height * 4;
  if (destination_bytes < bytes) {
    vd_log_error("gpu readback: the readback needs %u bytes, was given %u.", unsigned(bytes),
                 unsigned(destination_bytes > UINT32_MAX ? UINT32_MAX : destination_bytes));
    return 0;
  }
  GpuLayerTransferBufferCreateInfo info{GpuLayerTransferUsage::Download, bytes};
  GpuLayerTransferBuffer* transfer = gpu_layer_create_transfer_buffer(device, &info);
  if (!transfer) {
    vd_log_error("gpu readback: %s", gpu_layer_get_error());
    return 0;
  }
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device);
  if (!cmd) {
    vd_log_error("gpu readback: no command buffer: %s", gpu_layer_get_error());
    gpu_layer_release_transfer_buffer(device, transfer);
    return 0;
  }
  GpuLayerCopyPass* copy = gpu_layer_begin_copy_pass(cmd);
  if (!copy) {
    vd_log_error("gpu readback: %s", gpu_layer_get_error());
    // The command buffer has not been submitted yet, so it is cancelled here; the failure paths
    // after the submit only release the fence and the transfer buffer.
    gpu_layer_cancel_command_buffer(cmd);
    gpu_layer_release_transfer_buffer(device, transfer);
    return 0;
  }
  GpuLayerTextureRegion from;
  from.texture = texture;
  from.w = width;
  from.h = height;
  GpuLayerTextureTransferInfo to{transfer, 0, 0, 0};
  gpu_layer_download_from_texture(copy, &from, &to);
  gpu_layer_end_copy_pass(copy);
  GpuLayerFence* fence = gpu_layer_submit_command_buffer_and_acquire_fence(cmd);
  // The fence marks the end of the download; mapping before it signals could read bytes not yet
  // written.
  if (!fence || !gpu_layer_wait_for_fences(device, true, &fence, 1)) {
    vd_log_error("gpu readback: %s", gpu_layer_get_error());
    if (fence) gpu_layer_release_fence(device, fence);
    gpu_layer_release_transfer_buffer(device, transfer);
    return 0;
  }
  gpu_layer_release_fence(device, fence);
  const void* mapped = gpu_layer_map_transfer_buffer(device, transfer, false);
  if (!mapped) {
    vd_log_error("gpu readback: mapping the readback failed: %s", gpu_layer_get_error());
    gpu_layer_release_transfer_buffer(device, transfer);
    return 0;
  }
  std::memcpy(destination, mapped, bytes);
  gpu_layer_unmap_transfer_buffer(device, transfer);
  gpu_layer_release_transfer_buffer(device, transfer);
  return 1;
}

}  // namespace vd::gpu

using namespace vd::gpu;

// Arms the capture for a coming frame and returns without waiting. A ready or failed result is
// dropped by the new request, but a capture in submission refuses it, because changing the state
// then would keep the completion step from running.
int gpu_capture_request(char* reason, int reason_size) {
  if (!g_gpu) {
    put_reason(reason, reason_size, "the GPU device does not exist yet, so there is no frame to capture");
    return 0;
  }
  if (g_capture_state == kGpuCaptureSubmitting) {
    put_reason(reason, reason_size, "the previous screenshot is already being submitted");
    return 0;
  }
  g_capture_failure[0] = '\0';
  g_capture_state = kGpuCaptureRequested;
  return 1;
}

// Returns 1 when ready, 0 while pending and -1 on failure or when nothing was requested. The
// outputs are cleared first, so they never hold old values. The pixels are lent, not copied: a
// later capture may overwrite or move them, and shutdown frees them.
int gpu_capture_result(const uint8_t** pixels, uint32_t* width, uint32_t* height, char* reason, int reason_size) {
  if (pixels) *pixels = nullptr;
  if (width) *width = 0;
  if (height) *height = 0;
  switch (g_capture_state) {
    case kGpuCaptureRequested:
    case kGpuCaptureSubmitting: return 0;
    case kGpuCaptureReady:
      if (pixels) *pixels = g_capture_pixels;
      if (width) *width = g_capture_width;
      if (height) *height = g_capture_height;
      return 1;
    case kGpuCaptureFailed:
      put_reason(reason, reason_size, g_capture_failure[0] ? g_capture_failure : "the frame capture failed");
      return -1;
    default: put_reason(reason, reason_size, "no screenshot has been requested"); return -1;
  }
}

// Forgets the result but keeps the texture and pixel buffer, so the next capture of the same size
// needs no new allocation for them.
void gpu_capture_discard() {
  g_capture_state = kGpuCaptureIdle;
  g_capture_width = g_capture_height = g_capture_bytes = 0;
  g_capture_failure[0] = '\0';
}

void gpu_capture_set_frame_observer(void (*observer)()) { g_frame_observer = observer; }

void gpu_capture_shutdown() {
  // Pending frames are drained before the release below, as they may still use the texture or
  // transfer buffer.
  gpu_frame_submit_drain(g_gpu);
  if (g_gpu) {
    if (g_capture_transfer) gpu_layer_release_transfer_buffer(g_gpu, g_capture_transfer);
    if (g_capture_texture) gpu_layer_release_texture(g_gpu, g_capture_texture);
  }
  // Cleared even without a device, so that a later capture starts by creating its own objects. The
  // frame observer is left set.
  g_capture_transfer = nullptr;
  g_capture_texture = nullptr;
  g_capture_texture_width = g_capture_texture_height = 0;
  std::free(g_capture_pixels);
  g_capture_pixels = nullptr;
  g_capture_capacity = 0;
  g_capture_width = g_capture_height = g_capture_bytes = 0;
  g_capture_failure[0] = '\0';
  g_capture_state = kGpuCaptureIdle;
}
