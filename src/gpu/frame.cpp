// The frame: begin and end, the lazily opened render pass, clears, the viewport, the
// render destination, frame epochs, bind de-duplication and the frame limit.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/overrides.h"
#include "gpu/capture.h"
#include "gpu/frame_state.h"
#include "gpu/present.h"
#include "gpu/services.h"
#include "gpu/timing.h"
#include "gpu/upload.h"
#include "tarsel/log.h"

namespace vd::gpu {

// Runs one frame at a time through a single command buffer: gpu_frame_begin acquires it and picks
// the texture to draw into, the render pass opens when first asked for, and gpu_frame_end finishes
// the image, submits it and counts the frame. A set g_cmd marks a frame as open, a set g_pass an
// open pass. A clear or viewport given between passes is stored and takes effect in open_pass.
GpuLayerCommandBuffer* g_cmd = nullptr;
GpuLayerRenderPass* g_pass = nullptr;
GpuLayerTexture* g_swap = nullptr;
uint32_t g_swap_w = 0, g_swap_h = 0;
GpuLayerTexture* g_output = nullptr;
uint32_t g_output_w = 0, g_output_h = 0;
GpuLayerTexture* g_offscreen = nullptr;
GpuPassClear g_clear{};
GpuPassBinds g_binds{};
std::atomic<bool> g_frame_limit_hit{false};

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

struct Viewport {
  int32_t x, y, width, height;
  float min_z, max_z;
  bool set;
};

Viewport g_viewport{};
bool g_pass_opened_this_frame = false;
bool g_frame_headless = false;  // the open frame draws into the headless target
uint64_t g_epoch = 0;
bool g_viewport_refusal_reported = false;
bool g_no_window_reported = false;
uint32_t g_last_destination = 0;
long g_frame_limit = -2;  // -2 unread, -1 none
bool g_frame_limit_logged = false;

void apply_viewport() {
  if (!g_pass) return;
  GpuLayerViewport vp;
  if (!g_viewport.set) {
    vp.x = vp.y = 0;
    vp.w = float(g_swap_w);
    vp.h = float(g_swap_h);
    vp.min_depth = 0;
    vp.max_depth = 1;
    gpu_layer_set_viewport(g_pass, &vp);
    return;
  }
  // 64-bit values keep x + width from overflowing. On a target 640 wide, x 600 with width 100
  // gives a width of 40, while x 700 is clamped to 640, which leaves 0 and is refused below.
  const int64_t tw = g_swap_w, th = g_swap_h;
  auto clamp = [](int64_t v, int64_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
  const int64_t x0 = clamp(g_viewport.x, tw), y0 = clamp(g_viewport.y, th);
  int64_t w = g_viewport.width < 2 ? 1 : g_viewport.width;
  int64_t h = g_viewport.height < 2 ? 1 : g_viewport.height;
  if (x0 + w > tw) w = tw - x0;
  if (y0 + h > th) h = th - y0;
  if (w <= 0 || h <= 0) {
    if (!g_viewport_refusal_reported) {
      g_viewport_refusal_reported = true;
      tarsel_log_warn("vd", "gpu: the requested viewport %dx%d at (%d,%d) does not intersect the %ux%u target; leaving "
                            "the previous one.\n",
                      int(g_viewport.width), int(g_viewport.height), int(g_viewport.x), int(g_viewport.y),
                      unsigned(g_swap_w), unsigned(g_swap_h));
    }
    return;
  }
  vp.x = float(x0);
  vp.y = float(y0);
  vp.w = float(w);
  vp.h = float(h);
  vp.min_depth = g_viewport.min_z;
  vp.max_depth = g_viewport.max_z;
  gpu_layer_set_viewport(g_pass, &vp);
}

// Does nothing while a pass is open, so it can be asked for repeatedly. The first pass of a frame
// clears its targets; a later or reopened one loads what was drawn, except for the parts named in
// the stored clear.
void open_pass(bool reopen) {
  if (!g_swap || !g_cmd || g_pass) return;
  const bool first = !g_pass_opened_this_frame && !reopen;
  GpuLayerColorTargetInfo color;
  gpu_pass_color_target(&color, g_swap, &g_clear, !first);
  GpuLayerDepthStencilTargetInfo depth;
  GpuLayerTexture* depth_texture = gpu_depth_target(g_swap_w, g_swap_h);
  if (depth_texture) gpu_pass_depth_target(&depth, depth_texture, &g_clear, !first);
  g_pass = gpu_layer_begin_render_pass(g_cmd, &color, 1, depth_texture ? &depth : nullptr);
  if (!g_pass) {
    vd_log_error("gpu: SDL_BeginGPURenderPass failed: %s\n", gpu_layer_get_error());
    return;
  }
  g_pass_opened_this_frame = true;
  // A new render pass starts with nothing bound and a default viewport. Binds remembered from the
  // last pass would make the de-duplication skip binds that this one needs.
  gpu_pass_binds_reset(&g_binds);
  apply_viewport();
}

void read_frame_limit() {
  const char* text = vd::config::config_override_get(vd::config::ConfigOverride::VD_MAX_FRAMES);
  g_frame_limit = -1;
  if (!text || !text[0]) return;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 0);
  // Text without a number, a value out of range, 0 and negatives leave the run unlimited.
  if (end == text || errno == ERANGE || value <= 0) return;
  g_frame_limit = value;
  vd_log_info("gpu: VD_MAX_FRAMES=%ld -- the run will stop cleanly after that many presented frames.\n", value);
}

void check_frame_limit() {
  if (g_frame_limit == -2) read_frame_limit();
  if (g_frame_limit <= 0 || g_frame_limit_logged) return;
  const unsigned long presented = g_frames_presented.load(kRelaxed);
  if (presented < (unsigned long)g_frame_limit) return;
  g_frame_limit_logged = true;
  vd_log_info("\ngpu: VD_MAX_FRAMES reached (%lu presented). Stopping; the reports follow.\n", presented);
  g_frame_limit_hit.store(true, kRelaxed);
}

void cancel_frame() {
  if (g_cmd) gpu_layer_cancel_command_buffer(g_cmd);
  g_cmd = nullptr;
}

}  // namespace

void frame_pass_end() {
  if (!g_pass) return;
  gpu_layer_end_render_pass(g_pass);
  g_pass = nullptr;
}

void frame_reset_for_test() {
  g_viewport = {};
  g_viewport_refusal_reported = false;
  g_no_window_reported = false;
  g_last_destination = 0;
  g_frame_limit = -2;
  g_frame_limit_logged = false;
  g_frame_limit_hit.store(false, kRelaxed);
  g_frames_presented.store(0, kRelaxed);
}

}  // namespace vd::gpu

using namespace vd::gpu;

int gpu_frame_command_acquire() {
  g_cmd = gpu_layer_acquire_command_buffer(g_gpu);
  if (!g_cmd) {
    vd_log_error("gpu: SDL_AcquireGPUCommandBuffer failed: %s\n", gpu_layer_get_error());
    return 0;
  }
  ++g_epoch;
  g_pass = nullptr;
  g_frame_headless = false;
  g_pass_opened_this_frame = false;
  std::memset(&g_clear, 0, sizeof g_clear);
  return 1;
}

uint64_t gpu_frame_epoch() { return g_epoch; }

// The newest epoch whose recording has ended: with epoch 5 open this gives 4, and once that frame
// is submitted or cancelled, 5.
uint64_t gpu_frame_epoch_closed() { return g_cmd ? g_epoch - 1 : g_epoch; }

int gpu_frame_begin() {
  vd::gpu::gpu_prompt_glyphs_frame_begin();
  if (!g_gpu) return 0;
  if (gpu_headless_active()) {
    GpuLayerTexture* target = gpu_headless_target();
    if (!target) return 0;
    if (g_cmd) gpu_frame_end();
    if (!gpu_frame_command_acquire()) return 0;
    gpu_set_offscreen_target(target, gpu_headless_width(), gpu_headless_height());
    // Set here because gpu_frame_command_acquire has just cleared it.
    g_frame_headless = true;
    gpu_shadow_frame_begin();
    g_clear.flags = 0;
    gpu_host_timer_frame_reset();
    gpu_headless_note_frame();
    return 1;
  }
  // The window may appear late, so the provider is asked again at later frames until one has been
  // claimed. Frames driven before that are counted, but logged once.
  if (!g_win_claimed) {
    if (g_window_provider) gpu_device_attach_window(g_window_provider());
    if (!g_win_claimed) {
      g_frames_no_window.store(g_frames_no_window.load(kRelaxed) + 1, kRelaxed);
      if (!g_no_window_reported) {
        g_no_window_reported = true;
        vd_log_info("gpu: frames are being driven with no window to present to (--no-window, or the guest made "
                    "none). The frame loop runs; nothing reaches a screen.\n");
      }
      return 0;
    }
  }
  if (g_cmd) {
    tarsel_log_warn("vd", "gpu: beginDraw while a frame is already open -- the previous one was never ended. Ending "
                          "it.\n");
    gpu_frame_end();
  }
  if (!gpu_frame_command_acquire()) return 0;
  GpuLayerTexture* image = nullptr;
  uint32_t w = 0, h = 0;
  const uint64_t before = gpu_monotonic_ns();
  const bool acquired = gpu_layer_wait_and_acquire_swapchain_texture(g_cmd, g_win, &image, &w, &h);
  gpu_frame_timing_note_swapchain_wait(gpu_monotonic_ns() - before);
  if (!acquired) {
    vd_log_error("gpu: acquiring the swapchain texture failed: %s\n", gpu_layer_get_error());
    cancel_frame();
    return 0;
  }
  // Success without an image is a normal answer, for example from a minimized window. The frame is
  // dropped, and 0 tells the caller that none is open.
  if (!image) {
    cancel_frame();
    g_frames_no_swapchain.store(g_frames_no_swapchain.load(kRelaxed) + 1, kRelaxed);
    return 0;
  }
  g_offscreen = nullptr;
  g_output = image;
  g_output_w = w;
  g_output_h = h;
  g_swap = image;
  g_swap_w = w;
  g_swap_h = h;
  // With presentation configured, the scene has its own texture and size, and gpu_frame_end
  // composites it onto the output. Otherwise drawing goes at the window's size into the texture
  // that gpu_capture_frame_target returns.
  if (gpu_present_is_configured()) {
    uint32_t sw = 0, sh = 0;
    GpuLayerTexture* scene = gpu_present_scene(g_gpu, &sw, &sh);
    if (!scene) {
      cancel_frame();
      g_output = nullptr;
      g_swap = nullptr;
      return 0;
    }
    g_swap = scene;
    g_swap_w = sw;
    g_swap_h = sh;
  } else {
    g_swap = gpu_capture_frame_target(g_gpu, image, w, h);
  }
  gpu_shadow_frame_begin();
  g_clear.flags = 0;
  gpu_host_timer_frame_reset();
  return 1;
}

void gpu_frame_end() {
  if (!g_cmd) return;
  gpu_upload_batch_flush(g_gpu);
  gpu_shadow_frame_submit();
  gpu_frame_timing_note(gpu_monotonic_ns(), g_frames_presented.load(kRelaxed));
  // A frame without draws may have had no pass yet; opening one here still carries out its clear.
  // If a pass is open, the call does nothing.
  open_pass(false);
  frame_pass_end();
  const bool headless = g_frame_headless;
  GpuLayerTexture* destination = g_output;
  if (!g_offscreen && g_output) {
    // A separate scene still has to be composited into the texture chosen here, while a directly
    // drawn frame is already in g_swap.
    if (gpu_present_is_configured()) destination = gpu_capture_frame_target(g_gpu, g_output, g_output_w, g_output_h);
    else if (g_swap && g_swap != g_output) destination = g_swap;
  }
  if (!g_offscreen && g_output && gpu_present_is_configured()) {
    if (!gpu_present_composite(g_cmd, destination, g_output_w, g_output_h)) {
      cancel_frame();
      g_swap = nullptr;
      g_output = nullptr;
      return;
    }
  }
  // The UI comes after compositing, so it is drawn at the output's size and not scaled with the
  // scene. An off-screen frame that is not headless gets no UI.
  if (!g_offscreen) vd::ui::ui_render(g_gpu, g_cmd, destination, g_output_w, g_output_h, g_win_claimed ? g_win : nullptr);
  else if (headless)
    vd::ui::ui_render(g_gpu, g_cmd, g_offscreen, gpu_headless_width(), gpu_headless_height(), nullptr);
  if (vd::presentation::boot_blackout_active()) gpu_present_boot_blackout(g_cmd, headless ? g_offscreen : destination);
  GpuLayerTexture* final_target = headless ? g_offscreen : destination;
  const uint32_t w = headless ? gpu_headless_width() : g_output_w;
  const uint32_t h = headless ? gpu_headless_height() : g_output_h;
  gpu_capture_submit_frame(g_gpu, g_cmd, headless ? 1 : 0, final_target, headless ? nullptr : g_output, w, h);
  g_frame_end_submits.store(g_frame_end_submits.load(kRelaxed) + 1, kRelaxed);
  // A submitted command buffer must not be used again. Clearing it also marks the frame closed
  // before the capture and limit steps run.
  g_cmd = nullptr;
  if (!g_offscreen) {
    g_swap = nullptr;
    g_output = nullptr;
  }
  g_frames_presented.store(g_frames_presented.load(kRelaxed) + 1, kRelaxed);
  gpu_capture_frame(headless ? 1 : 0, gpu_headless_frames(), gpu_headless_width(), gpu_headless_height());
  // Runs after the count goes up, so a limit of 3 is met at the end of the third presented frame.
  check_frame_limit();
}

bool gpu_frame_in_progress() { return g_cmd != nullptr; }

// Without an open pass the clear waits in g_clear. Inside one, the pass has to end and another
// begin, since this is done through the load operations of a new pass; parts not named in flags
// are loaded and so kept.
void gpu_frame_clear(uint32_t flags, float red, float green, float blue, float alpha, float depth, uint32_t stencil) {
  if (!g_cmd) return;
  g_clear = {flags, red, green, blue, alpha, depth, stencil};
  if (!g_pass) return;
  frame_pass_end();
  g_late_clears.store(g_late_clears.load(kRelaxed) + 1, kRelaxed);
  open_pass(true);
}

// Warns when the destination changes, and redirects nothing: the sequence 3, 3, 0, 3 warns once,
// and 3, 4, 3 warns three times.
void gpu_frame_bind_target(uint32_t index) {
  if (index == 0 || index == g_last_destination) return;
  g_last_destination = index;
  tarsel_log_warn("vd", "gpu: the engine bound render destination %u, which is an OFF-SCREEN target this backend does "
                        "not have -- there is only the swapchain. Drawing that follows goes to the back buffer "
                        "instead of where the engine intends.\n",
                  unsigned(index));
}

// The rectangle outlives passes and frames, and open_pass applies it again, so it may be set
// before a frame begins.
void gpu_frame_viewport(int32_t x, int32_t y, int32_t width, int32_t height, float min_z, float max_z) {
  g_viewport = {x, y, width, height, min_z, max_z, true};
  apply_viewport();
}

void gpu_pass_begin() { open_pass(false); }

GpuPassBinds* gpu_pass_binds() { return &g_binds; }

void gpu_pass_binds_reset(GpuPassBinds* b) {
  if (!b) return;
  b->pipeline = nullptr;
  b->vertex_buffer = nullptr;
  b->vertex_serial = 0;
  b->index_buffer = nullptr;
  b->index_size = 0;
  for (auto& s : b->samplers) s = {};
  b->sampler_count = 0;
}

// Answers 1 if the caller must bind, and already remembers the new pipeline as bound. Null is not
// treated as a repeat.
int gpu_pass_binds_pipeline_changed(GpuPassBinds* b, GpuLayerGraphicsPipeline* pipeline) {
  if (pipeline && b->pipeline == pipeline) {
    ++b->saved_pipeline;
    return 0;
  }
  b->pipeline = pipeline;
  return 1;
}

// The same buffer with a new serial counts as a change, so a matching pointer alone does not
// suppress the bind.
int gpu_pass_binds_vertex_changed(GpuPassBinds* b, GpuLayerBuffer* buffer, uint64_t serial) {
  if (buffer && b->vertex_buffer == buffer && b->vertex_serial == serial) {
    ++b->saved_vertex;
    return 0;
  }
  b->vertex_buffer = buffer;
  b->vertex_serial = serial;
  return 1;
}

int gpu_pass_binds_index_changed(GpuPassBinds* b, GpuLayerBuffer* buffer, uint32_t index_size) {
  if (buffer && b->index_buffer == buffer && b->index_size == index_size) {
    ++b->saved_index;
    return 0;
  }
  b->index_buffer = buffer;
  b->index_size = index_size;
  return 1;
}

// An empty, oversized or null set clears the memory, so the next valid set is bound again.
// Otherwise count and bytes must both match: going from 2 samplers to the first 1 of them is a
// change.
int gpu_pass_binds_samplers_changed(GpuPassBinds* b, const GpuLayerTextureSamplerBinding* bindings, uint32_t count) {
  if (count == 0 || count > kGpuPassMaxSamplers || !bindings) {
    b->sampler_count = 0;
    return 1;
  }
  if (b->sampler_count == count && std::memcmp(b->samplers, bindings, count * sizeof *bindings) == 0) {
    ++b->saved_samplers;
    return 0;
  }
  std::memcpy(b->samplers, bindings, count * sizeof *bindings);
  b->sampler_count = count;
  return 1;
}

// A requested clear colour wins. Failing that, the first pass starts from opaque black, because
// the target's earlier contents are not part of this frame, and a reopened pass loads what is
// there.
void gpu_pass_color_target(GpuLayerColorTargetInfo* info, GpuLayerTexture* texture, const GpuPassClear* clear,
                           bool reopen) {
  *info = GpuLayerColorTargetInfo{};
  info->texture = texture;
  if (clear->flags & kGpuClearColor) {
    info->load_op = GpuLayerLoadOp::Clear;
    info->clear_color = {clear->red, clear->green, clear->blue, clear->alpha};
  } else if (!reopen) {
    info->load_op = GpuLayerLoadOp::Clear;
    info->clear_color = {0, 0, 0, 1};
  } else {
    info->load_op = GpuLayerLoadOp::Load;
  }
  info->store_op = GpuLayerStoreOp::Store;
  // Cycling could give the pass a fresh texture and lose the contents that Load relies on.
  info->cycle = false;
}

// Depth and stencil are decided separately: a reopened pass with just the depth flag clears depth
// and loads stencil. On a first pass without flags, depth starts at 1 and stencil at 0.
void gpu_pass_depth_target(GpuLayerDepthStencilTargetInfo* info, GpuLayerTexture* texture, const GpuPassClear* clear,
                           bool reopen) {
  *info = GpuLayerDepthStencilTargetInfo{};
  info->texture = texture;
  const bool depth = clear->flags & kGpuClearDepth, stencil = clear->flags & kGpuClearStencil;
  info->clear_depth = depth ? clear->depth : 1.0f;
  info->load_op = (depth || !reopen) ? GpuLayerLoadOp::Clear : GpuLayerLoadOp::Load;
  info->stencil_load_op = (stencil || !reopen) ? GpuLayerLoadOp::Clear : GpuLayerLoadOp::Load;
  info->clear_stencil = uint8_t(stencil ? clear->stencil : 0);
  info->store_op = GpuLayerStoreOp::Store;
  info->stencil_store_op = GpuLayerStoreOp::Store;
  info->cycle = false;
}
