// Scene and depth targets, the composite, the boot blackout, frame submission, the
// headless target and the off-screen frames.
#include "gpu/present.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "gpu/capture.h"
#include "gpu/frame_state.h"
#include "gpu/services.h"
#include "gpu/upload.h"
#include "win32/user32/window_services.h"
#include "tarsel/log.h"

namespace vd::gpu {

namespace {

// Owns the textures that frames are drawn into and moves finished frames to the window, to a fence
// or back to memory. Game frames go to a scene texture that is blitted, aspect-fitted, into the
// output; headless and off-screen runs draw into their own targets, which can be read back. Reads
// first settle uploads, shadows and the open pass, then submit the shared g_cmd and wait, so they
// leave no frame open. A ring of fences limits how far submission runs ahead of the GPU.
GpuLayerTexture* g_scene = nullptr;
uint32_t g_scene_width = 0, g_scene_height = 0;
GpuLayerTexture* g_depth = nullptr;
uint32_t g_depth_width = 0, g_depth_height = 0;
GpuLayerTextureFormat g_depth_format = GpuLayerTextureFormat::Invalid;

// Fences of submitted frames that have not been waited for yet; a null slot is empty. Each fence
// stored here is owned by the ring until wait_fence releases it.
GpuLayerFence* g_in_flight[kGpuFramesInFlightRing] = {};
// The slot that the next fence will take. Once the ring is full, this is also the slot of the
// oldest frame.
uint32_t g_next = 0;

bool g_headless = false;
// Set when a size was given by the caller; from then on the backbuffer's size no longer changes
// the headless target.
bool g_headless_size_explicit = false;
uint32_t g_headless_w = kGpuHeadlessDefaultWidth, g_headless_h = kGpuHeadlessDefaultHeight;
GpuLayerTexture* g_headless_tex = nullptr;
GpuLayerTexture* g_headless_old = nullptr;  // replaced while a frame still drew into it
uint32_t g_headless_frames = 0;
bool g_headless_failure_reported = false;

GpuLayerTexture* g_off_tex = nullptr;
uint32_t g_off_w = 0, g_off_h = 0;

// The sampler usage is there besides the colour target usage because these textures are read as
// well as drawn into. The caller owns the result, which is null on failure.
GpuLayerTexture* make_color_target(GpuLayerDevice* device, uint32_t w, uint32_t h) {
  GpuLayerTextureCreateInfo info;
  info.format = GpuLayerTextureFormat::B8G8R8A8Unorm;
  info.usage = kGpuLayerTextureUsageSampler | kGpuLayerTextureUsageColorTarget;
  info.width = w;
  info.height = h;
  return gpu_layer_create_texture(device, &info);
}

// The usage is depth-stencil target only, so shaders cannot sample this texture.
GpuLayerTexture* make_depth_target(GpuLayerDevice* device, uint32_t w, uint32_t h, GpuLayerTextureFormat format) {
  GpuLayerTextureCreateInfo info;
  info.format = format;
  info.usage = kGpuLayerTextureUsageDepthStencilTarget;
  info.width = w;
  info.height = h;
  return gpu_layer_create_texture(device, &info);
}

// Waits for a fence and releases it: 1 when the wait succeeded.
int wait_fence(GpuLayerDevice* device, GpuLayerFence* fence) {
  int ok = 1;
  if (!gpu_layer_wait_for_fences(device, true, &fence, 1)) {
    vd_log_error("gpu: waiting for a windowless frame failed: %s\n", gpu_layer_get_error());
    ok = 0;
  }
  // The fence is released even when the wait failed, so the caller must not touch it again in
  // either case.
  gpu_layer_release_fence(device, fence);
  return ok;
}

// Submits the open frame command buffer with a fence and waits: the frame is closed.
void close_frame_and_wait() {
  if (!g_cmd) return;
  GpuLayerFence* fence = gpu_layer_submit_command_buffer_and_acquire_fence(g_cmd);
  // A submitted command buffer may not be used again, whether or not a fence came back, so g_cmd
  // is cleared before the result is checked.
  g_cmd = nullptr;
  if (!fence) {
    vd_log_error("gpu: frame submission failed: %s\n", gpu_layer_get_error());
    return;
  }
  if (!gpu_layer_wait_for_fences(g_gpu, true, &fence, 1))
    vd_log_error("gpu: waiting for a windowless frame failed: %s\n", gpu_layer_get_error());
  gpu_layer_release_fence(g_gpu, fence);
}

// Everything an off-screen or headless read needs done first: uploads, shadows, the pass.
void settle_frame() {
  gpu_upload_batch_flush(g_gpu);
  gpu_shadow_frame_submit();
  // SDL does not allow a command buffer to be submitted with a render pass still open, so the pass
  // ends here, before the callers submit.
  frame_pass_end();
}

}  // namespace

// ---- submission -----------------------------------------------------------------------

int gpu_frame_submit(GpuLayerDevice* device, GpuLayerCommandBuffer* cmd, GpuFrameWait wait) {
  // Without waiting, the result tells only whether the submission was accepted; nothing is put in
  // the ring.
  if (wait == kGpuFrameWaitNone) {
    if (!gpu_layer_submit_command_buffer(cmd)) {
      vd_log_error("gpu: frame submission failed: %s\n", gpu_layer_get_error());
      return 0;
    }
    return 1;
  }
  GpuLayerFence* fence = gpu_layer_submit_command_buffer_and_acquire_fence(cmd);
  if (!fence) {
    vd_log_error("gpu: windowless frame submission did not return a fence: %s\n", gpu_layer_get_error());
    return 0;
  }
  // Waits for this frame first and then for those left in the ring. The result covers this frame
  // only; a failed wait on an older one is just logged.
  if (wait == kGpuFrameWaitDrain) {
    const int ok = wait_fence(device, fence);
    gpu_frame_submit_drain(device);
    return ok;
  }
  // The new fence takes the oldest slot and the fence it displaces is waited for. With a ring of
  // 3, the fourth frame waits for the first, so the CPU stays at most three frames ahead. While
  // the ring is still filling there is nothing to wait for and the result is 1.
  GpuLayerFence* older = g_in_flight[g_next];
  g_in_flight[g_next] = fence;
  g_next = (g_next + 1) % kGpuFramesInFlightRing;
  return older ? wait_fence(device, older) : 1;
}

void gpu_frame_submit_drain(GpuLayerDevice* device) {
  for (uint32_t i = 0; i < kGpuFramesInFlightRing; ++i) {
    // Starting at g_next visits the fences oldest first. The slot is a reference, so setting it to
    // null empties the ring itself. Without a device the fences are dropped without a wait.
    GpuLayerFence*& slot = g_in_flight[(g_next + i) % kGpuFramesInFlightRing];
    if (slot && device) wait_fence(device, slot);
    slot = nullptr;
  }
  g_next = 0;
}

// ---- headless -------------------------------------------------------------------------

GpuLayerTexture* gpu_headless_target() {
  // Makes the target on first request and keeps it. It returns null when the mode is off, when
  // there is no device or when creation fails.
  if (!g_headless || !g_gpu) return nullptr;
  if (g_headless_tex) return g_headless_tex;
  g_headless_tex = make_color_target(g_gpu, g_headless_w, g_headless_h);
  if (!g_headless_tex) {
    // A failure is logged once although each later call tries again; a success clears the flag, so
    // a new failure after that is reported.
    if (!g_headless_failure_reported)
      vd_log_error("gpu: the headless target (%ux%u) could not be made: %s -- this run will draw NOTHING.\n",
                   unsigned(g_headless_w), unsigned(g_headless_h), gpu_layer_get_error());
    g_headless_failure_reported = true;
    return nullptr;
  }
  g_headless_failure_reported = false;
  return g_headless_tex;
}

bool gpu_headless_active() { return g_headless; }
uint32_t gpu_headless_width() { return g_headless_w; }
uint32_t gpu_headless_height() { return g_headless_h; }
uint32_t gpu_headless_frames() { return g_headless_frames; }

// The count also serves as proof that the target holds a picture: both the size query and the read
// refuse while it is 0.
void gpu_headless_note_frame() {
  ++g_headless_frames;
  // A target replaced by a resize is released once the frame that drew into it is gone.
  if (g_headless_old && g_offscreen != g_headless_old) {
    gpu_layer_release_texture(g_gpu, g_headless_old);
    g_headless_old = nullptr;
  }
}

// Restores the mode, size and frame count. It releases no texture, so a target made earlier stays
// in place.
void present_reset_for_test() {
  g_headless = false;
  g_headless_size_explicit = false;
  g_headless_w = kGpuHeadlessDefaultWidth;
  g_headless_h = kGpuHeadlessDefaultHeight;
  g_headless_frames = 0;
}

void gpu_headless_follow_backbuffer(uint32_t width, uint32_t height) {
  // An explicitly chosen size wins over the backbuffer's, and a zero dimension is ignored.
  if (g_headless_size_explicit || width == 0 || height == 0) return;
  if (g_headless_tex && g_gpu) {
    // An open frame may already have recorded draws into the current target, so the texture is
    // parked in g_headless_old until that frame is over. There is only one such place, so a
    // texture parked earlier is released first.
    if (g_cmd && g_offscreen == g_headless_tex) {
      if (g_headless_old) gpu_layer_release_texture(g_gpu, g_headless_old);
      g_headless_old = g_headless_tex;
    } else {
      gpu_layer_release_texture(g_gpu, g_headless_tex);
      // Clears the shared pointer so that no later frame draws into the released texture.
      if (g_offscreen == g_headless_tex) g_offscreen = nullptr;
    }
  }
  // Nothing is created here: the next call to gpu_headless_target makes a texture of the new size.
  g_headless_tex = nullptr;
  g_headless_w = width;
  g_headless_h = height;
}

}  // namespace vd::gpu

using namespace vd::gpu;

// ---- scene and depth targets --------------------------------------------------------------

int gpu_present_resize_targets(GpuLayerDevice* device, uint32_t width, uint32_t height,
                               GpuLayerTextureFormat depth_format) {
  // Replaces whichever of the two targets no longer fits. It returns 1 when both fit already or
  // were replaced, and 0 with the old targets untouched when something failed.
  if (!device) {
    vd_log_error("gpu present: refusing to resize without a GPU device.\n");
    return 0;
  }
  if (width == 0 || height == 0) {
    vd_log_error("gpu present: refusing a zero-sized logical D3D backbuffer (%ux%u).\n", unsigned(width),
                 unsigned(height));
    return 0;
  }
  // The scene and depth are judged separately, so a change of depth format alone keeps the scene
  // and its contents. An Invalid depth format asks for no depth and leaves any existing depth
  // target alone.
  const bool new_scene = !g_scene || g_scene_width != width || g_scene_height != height;
  const bool has_depth = depth_format != GpuLayerTextureFormat::Invalid;
  const bool new_depth =
      has_depth && (!g_depth || g_depth_width != width || g_depth_height != height || g_depth_format != depth_format);
  if (!new_scene && !new_depth) return 1;
  GpuLayerTexture* scene = nullptr;
  if (new_scene) {
    scene = make_color_target(device, width, height);
    if (!scene) {
      vd_log_error("gpu present: could not create a replacement logical %ux%u D3D backbuffer: %s. Keeping the "
                   "existing %ux%u scene.\n",
                   unsigned(width), unsigned(height), gpu_layer_get_error(), unsigned(g_scene_width),
                   unsigned(g_scene_height));
      return 0;
    }
  }
  GpuLayerTexture* depth = nullptr;
  if (new_depth) {
    depth = make_depth_target(device, width, height, depth_format);
    if (!depth) {
      vd_log_error("gpu present: could not create a replacement logical %ux%u depth target: %s. Keeping the existing "
                   "colour and depth targets.\n",
                   unsigned(width), unsigned(height), gpu_layer_get_error());
      // The new scene has not been stored yet, so it has to be released here or it would leak.
      if (scene) gpu_layer_release_texture(device, scene);
      return 0;
    }
  }
  // From here on nothing can fail: both replacements exist before either old texture is released,
  // so a scene and depth of different sizes are never left behind by a failed resize.
  if (scene) {
    if (g_scene) gpu_layer_release_texture(device, g_scene);
    g_scene = scene;
    g_scene_width = width;
    g_scene_height = height;
  }
  if (depth) {
    if (g_depth) gpu_layer_release_texture(device, g_depth);
    g_depth = depth;
    g_depth_width = width;
    g_depth_height = height;
    g_depth_format = depth_format;
  }
  vd_log_info("gpu present: logical D3D backbuffer is %ux%u; the window is a separate aspect-fitted output.\n",
              unsigned(width), unsigned(height));
  return 1;
}

int gpu_present_is_configured() { return g_scene_width != 0 && g_scene_height != 0; }

// Either output pointer may be null. When the result is null the outputs are not written, so
// callers must check the texture first. The texture stays owned here and is replaced by a resize.
GpuLayerTexture* gpu_present_scene(GpuLayerDevice* device, uint32_t* width, uint32_t* height) {
  if (!device || !g_scene) return nullptr;
  if (width) *width = g_scene_width;
  if (height) *height = g_scene_height;
  return g_scene;
}

GpuLayerTexture* gpu_present_depth_target(GpuLayerDevice* device, uint32_t width, uint32_t height,
                                          GpuLayerTextureFormat format) {
  if (!device || width == 0 || height == 0 || format == GpuLayerTextureFormat::Invalid) return nullptr;
  // There is a single depth target, shared with gpu_present_resize_targets. A request that matches
  // in size and format gets it back; any other replaces it, which makes pointers handed out
  // earlier stale.
  if (g_depth && g_depth_width == width && g_depth_height == height && g_depth_format == format) return g_depth;
  GpuLayerTexture* depth = make_depth_target(device, width, height, format);
  if (!depth) {
    vd_log_error("gpu: the %ux%u depth target could not be made: %s -- keeping the existing depth target.\n",
                 unsigned(width), unsigned(height), gpu_layer_get_error());
    return nullptr;
  }
  // The old target goes only after the new one exists, so a failed creation leaves the stored one
  // usable.
  if (g_depth) gpu_layer_release_texture(device, g_depth);
  g_depth = depth;
  g_depth_width = width;
  g_depth_height = height;
  g_depth_format = format;
  return g_depth;
}

int gpu_present_composite(GpuLayerCommandBuffer* cmd, GpuLayerTexture* destination, uint32_t output_width,
                          uint32_t output_height) {
  vd::presentation::AspectRect fit{};
  // aspect_fit is reached only once the textures are known to exist. It fills in the rectangle,
  // and its failure counts as a missing size.
  if (!cmd || !destination || !g_scene ||
      !vd::presentation::aspect_fit(output_width, output_height, g_scene_width, g_scene_height, &fit)) {
    vd_log_error("gpu present: refusing to composite logical %ux%u into output %ux%u; a texture or valid size is "
                 "missing.\n",
                 unsigned(g_scene_width), unsigned(g_scene_height), unsigned(output_width), unsigned(output_height));
    return 0;
  }
  GpuLayerBlitInfo blit;
  blit.source.texture = g_scene;
  blit.source.w = g_scene_width;
  blit.source.h = g_scene_height;
  blit.destination.texture = destination;
  blit.destination.x = fit.x;
  blit.destination.y = fit.y;
  blit.destination.w = fit.width;
  blit.destination.h = fit.height;
  // The scene covers just the fitted rectangle; the clear paints the rest of the output, the bars
  // beside or above it, opaque black.
  blit.load_op = GpuLayerLoadOp::Clear;
  blit.clear_color = {0, 0, 0, 1};
  blit.flip_mode = GpuLayerFlipMode::None;
  blit.filter = GpuLayerFilter::Linear;
  blit.cycle = false;
  gpu_layer_blit_texture(cmd, &blit);
  return 1;
}

void gpu_present_boot_blackout(GpuLayerCommandBuffer* cmd, GpuLayerTexture* target) {
  if (!cmd || !target) return;
  GpuLayerColorTargetInfo color;
  color.texture = target;
  color.load_op = GpuLayerLoadOp::Clear;
  color.clear_color = {0, 0, 0, 1};
  color.store_op = GpuLayerStoreOp::Store;
  // The pass contains no draws. Its load operation alone turns the target black, and the store
  // operation keeps that result.
  GpuLayerRenderPass* pass = gpu_layer_begin_render_pass(cmd, &color, 1, nullptr);
  if (pass) gpu_layer_end_render_pass(pass);
  vd::presentation::boot_blackout_frame_presented();
}

void gpu_present_shutdown(GpuLayerDevice* device) {
  // The fences are waited for and released first, before the textures that their frames used go
  // away.
  gpu_frame_submit_drain(device);
  // Each pointer is set to null even without a device, so a second call finds nothing to release.
  // The headless size is kept, and a later request makes the target again at that size.
  for (GpuLayerTexture** t : {&g_scene, &g_depth, &g_headless_tex, &g_headless_old, &g_off_tex}) {
    if (*t && device) gpu_layer_release_texture(device, *t);
    *t = nullptr;
  }
  g_scene_width = g_scene_height = 0;
  g_depth_width = g_depth_height = 0;
  g_depth_format = GpuLayerTextureFormat::Invalid;
  g_off_w = g_off_h = 0;
}

// ---- headless mode ----------------------------------------------------------------------

void gpu_device_headless(int on, uint32_t width, uint32_t height) {
  g_headless = on != 0;
  // Both dimensions must be nonzero to count; otherwise the earlier or default size stays and the
  // target may still follow the backbuffer. Turning the mode off does not release the target.
  if (width && height) {
    g_headless_w = width;
    g_headless_h = height;
    g_headless_size_explicit = true;
  }
  if (g_headless)
    vd_log_info("gpu: HEADLESS -- frames render into an off-screen %ux%u target; there is no window and nothing is "
                "presented to a screen.\n",
                unsigned(g_headless_w), unsigned(g_headless_h));
}

int gpu_device_headless_size(uint32_t* width, uint32_t* height, char* reason, int reason_size) {
  // Succeeds only once a frame has been counted, because the contents of a new texture are
  // undefined until something is drawn. Width and height are written only on success.
  if (g_headless && g_headless_tex && g_headless_frames > 0) {
    if (width) *width = g_headless_w;
    if (height) *height = g_headless_h;
    return 1;
  }
  // The reason is optional. snprintf cuts the text to the given size and still terminates it.
  if (reason && reason_size > 0) {
    if (g_headless && g_headless_tex)
      std::snprintf(reason, size_t(reason_size),
                    "the %ux%u headless target exists but NO frame has been rendered into it yet -- reading it would "
                    "photograph an uninitialised texture. The run is still starting up.",
                    unsigned(g_headless_w), unsigned(g_headless_h));
    else
      std::snprintf(reason, size_t(reason_size),
                    "this run is not headless, so the frame goes to the screen and there is no off-screen target to "
                    "read. Launch with --no-window.");
  }
  return 0;
}

int gpu_device_headless_read(void* destination, uint32_t destination_bytes, uint32_t* width, uint32_t* height) {
  if (!g_headless || !g_headless_tex || !g_gpu) {
    vd_log_error("gpu: this run is not headless (or no frame has been rendered), so there is no target to read.\n");
    return 0;
  }
  if (g_headless_frames == 0) {
    vd_log_error("gpu: the headless target exists but NO frame has been rendered into it -- reading it would "
                 "photograph an uninitialised texture.\n");
    return 0;
  }
  // Four bytes per pixel, computed in 64 bits: a 640x480 target needs 1,228,800 bytes, while
  // 40000x40000 needs 6,400,000,000, which would wrap in 32 bits and could pass the check below.
  const uint64_t need = uint64_t(g_headless_w) * g_headless_h * 4;
  if (!destination || need > destination_bytes) {
    vd_log_error("gpu: the readback needs %u bytes, was given %u.\n", unsigned(need), unsigned(destination_bytes));
    return 0;
  }
  settle_frame();
  // The frame still being recorded is finished on the GPU before the copy starts, so the picture
  // includes its draws. This leaves g_cmd null: whoever draws next needs a new command buffer.
  close_frame_and_wait();
  // The cast loses nothing, because need was just checked against a 32-bit byte count.
  GpuLayerTransferBufferCreateInfo info{GpuLayerTransferUsage::Download, uint32_t(need)};
  GpuLayerTransferBuffer* transfer = gpu_layer_create_transfer_buffer(g_gpu, &info);
  if (!transfer) {
    vd_log_error("gpu: %s\n", gpu_layer_get_error());
    return 0;
  }
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
  GpuLayerCopyPass* copy = cmd ? gpu_layer_begin_copy_pass(cmd) : nullptr;
  if (!copy) {
    vd_log_error("gpu: %s\n", gpu_layer_get_error());
    // Every acquired command buffer must be submitted or cancelled. Nothing has been recorded
    // here, so it is cancelled.
    if (cmd) gpu_layer_cancel_command_buffer(cmd);
    gpu_layer_release_transfer_buffer(g_gpu, transfer);
    return 0;
  }
  GpuLayerTextureRegion from;
  from.texture = g_headless_tex;
  from.w = g_headless_w;
  from.h = g_headless_h;
  // The zeros ask for tightly packed rows from the start of the buffer, which is what lets a
  // single memcpy move the whole picture.
  GpuLayerTextureTransferInfo to{transfer, 0, 0, 0};
  gpu_layer_download_from_texture(copy, &from, &to);
  gpu_layer_end_copy_pass(copy);
  GpuLayerFence* fence = gpu_layer_submit_command_buffer_and_acquire_fence(cmd);
  // The download has only been recorded so far; the transfer buffer holds the pixels once this
  // fence has signalled, so mapping must come after the wait.
  if (!fence || !gpu_layer_wait_for_fences(g_gpu, true, &fence, 1)) {
    vd_log_error("gpu: %s\n", gpu_layer_get_error());
    if (fence) gpu_layer_release_fence(g_gpu, fence);
    gpu_layer_release_transfer_buffer(g_gpu, transfer);
    return 0;
  }
  gpu_layer_release_fence(g_gpu, fence);
  const void* mapped = gpu_layer_map_transfer_buffer(g_gpu, transfer, false);
  if (!mapped) {
    vd_log_error("gpu: mapping the readback failed: %s\n", gpu_layer_get_error());
    gpu_layer_release_transfer_buffer(g_gpu, transfer);
    return 0;
  }
  // The bytes are copied as the target stores them, in blue, green, red, alpha order. The
  // off-screen read goes through an RGBA readback instead.
  std::memcpy(destination, mapped, size_t(need));
  gpu_layer_unmap_transfer_buffer(g_gpu, transfer);
  gpu_layer_release_transfer_buffer(g_gpu, transfer);
  if (width) *width = g_headless_w;
  if (height) *height = g_headless_h;
  return 1;
}

// ---- off-screen test frames -----------------------------------------------------------------

int gpu_offscreen_begin(uint32_t width, uint32_t height, float red, float green, float blue, float alpha) {
  if (!g_gpu) {
    vd_log_error("gpu: no device.\n");
    return 0;
  }
  // Any earlier off-screen frame is ended first, since there is one g_off_tex and overwriting it
  // would leak the texture.
  gpu_offscreen_end();
  if (g_cmd) gpu_frame_end();  // a game frame still open is presented, not dropped
  g_off_tex = make_color_target(g_gpu, width, height);
  if (!g_off_tex) {
    vd_log_error("gpu: the off-screen target could not be made: %s\n", gpu_layer_get_error());
    return 0;
  }
  g_off_w = width;
  g_off_h = height;
  // If no command buffer can be had, the new target is released again, so a null g_off_tex keeps
  // meaning that there is no off-screen frame.
  if (!gpu_frame_command_acquire()) {
    vd_log_error("gpu: no command buffer: %s\n", gpu_layer_get_error());
    gpu_layer_release_texture(g_gpu, g_off_tex);
    g_off_tex = nullptr;
    return 0;
  }
  gpu_set_offscreen_target(g_off_tex, width, height);
  gpu_shadow_frame_begin();
  // Only the colour flag is passed, so the given colour is the one thing this call asks to clear.
  gpu_frame_clear(kGpuClearColor, red, green, blue, alpha, 1.0f, 0);
  return 1;
}

int gpu_offscreen_next_no_clear() {
  if (!g_off_tex) {
    vd_log_error("gpu: no off-screen target to continue.\n");
    return 0;
  }
  // Opening the pass carries out a clear that no draw has triggered yet. Without it, a frame with
  // no draws would leave its clear behind when the command buffer is submitted.
  gpu_pass_begin();
  settle_frame();
  // The finished part is submitted without a wait, as the next frame only continues on the GPU and
  // nothing is read back here.
  if (g_cmd && !gpu_layer_submit_command_buffer(g_cmd))
    vd_log_error("gpu: frame submission failed: %s\n", gpu_layer_get_error());
  g_cmd = nullptr;
  if (!gpu_frame_command_acquire()) {
    vd_log_error("gpu: no command buffer for the next off-screen frame: %s\n", gpu_layer_get_error());
    return 0;
  }
  gpu_set_offscreen_target(g_off_tex, g_off_w, g_off_h);
  gpu_shadow_frame_begin();
  // Flags of 0 clear nothing, so the next draws land on top of the picture already in the target.
  gpu_frame_clear(0, 0, 0, 0, 0, 1.0f, 0);
  return 1;
}

int gpu_offscreen_read(void* destination, uint32_t destination_bytes) {
  if (!g_off_tex) {
    vd_log_error("gpu: no off-screen target.\n");
    return 0;
  }
  // The same 64-bit size calculation as in the headless read, checked before any work is submitted
  // so that a refusal leaves the open frame as it was.
  const uint64_t need = uint64_t(g_off_w) * g_off_h * 4;
  if (!destination || need > destination_bytes) {
    vd_log_error("gpu: the readback needs %u bytes, was given %u.\n", unsigned(need), unsigned(destination_bytes));
    return 0;
  }
  // The pass is opened first so a frame with no draw still shows its clear.
  gpu_pass_begin();
  // The frame is settled, submitted and waited for before the readback. Afterwards g_cmd is null
  // while the target remains, so gpu_offscreen_next_no_clear can go on drawing into it.
  settle_frame();
  close_frame_and_wait();
  return gpu_readback_texture_rgba(g_gpu, g_off_tex, g_off_w, g_off_h, destination, destination_bytes);
}

// Does nothing without a target, which is why gpu_offscreen_begin can call it every time.
void gpu_offscreen_end() {
  if (!g_off_tex) return;
  settle_frame();
  if (g_cmd && !gpu_layer_submit_command_buffer(g_cmd))
    vd_log_error("gpu: frame submission failed: %s\n", gpu_layer_get_error());
  g_cmd = nullptr;
  // Release comes after the submission, so the command buffer that draws into the target is
  // already handed over. SDL defers the actual destruction until the GPU has finished with the
  // texture.
  if (g_gpu) gpu_layer_release_texture(g_gpu, g_off_tex);
  g_off_tex = nullptr;
  g_off_w = g_off_h = 0;
  // The redirect and the swap pointer are cleared together with the sizes, so no later frame picks
  // up the released target.
  gpu_set_offscreen_target(nullptr, 0, 0);
  g_swap = nullptr;
  g_swap_w = g_swap_h = 0;
}
