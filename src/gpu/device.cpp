// The renderer's GPU device: creation, the window claim, the depth format, teardown, the
// device report and the frame limit.
#include <SDL.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "config/overrides.h"
#include "config/settings.h"
#include "gpu/capture.h"
#include "gpu/depth_binding.h"
#include "gpu/frame_state.h"
#include "gpu/present.h"
#include "gpu/services.h"
#include "gpu/timing.h"
#include "tarsel/log.h"
#include "tarsel/platform.h"

namespace vd::gpu {

// Null means there is no device. gpu_device_create sets it, and it goes back to null on a failed
// creation or at teardown.
GpuLayerDevice* g_gpu = nullptr;
// Can be set while g_win_claimed is false, as in a headless run; only a claimed window may be
// released from the device.
SDL_Window* g_win = nullptr;
bool g_win_claimed = false;
SDL_Window* (*g_window_provider)() = nullptr;
// Invalid doubles as "not chosen yet", which makes gpu_depth_format probe the device.
GpuLayerTextureFormat g_depth_fmt = GpuLayerTextureFormat::Invalid;
std::atomic<uint32_t> g_frames_presented{0};
std::atomic<uint64_t> g_frame_end_submits{0};
std::atomic<uint32_t> g_frames_no_window{0}, g_frames_no_swapchain{0}, g_late_clears{0};

namespace {

constexpr uint32_t kFramesInFlight = 3;
constexpr auto kRelaxed = std::memory_order_relaxed;
// Labels are in milliseconds and are paired with the timing histogram by index, so their order and
// number must follow its buckets.
constexpr const char* kBucketNames[kGpuTimingBuckets] = {"<1",    "1-2",   "2-4",    "4-6",     "6-10",
                                                        "10-16", "16-25", "25-40",  "40-60",   "60-80",
                                                        "80-120", "120-200", ">=200"};

bool g_no_depth_reported = false;

// Only the first character counts: unset, "" and "0" are off, "1" is on, and so is "no".
bool env_on(const char* value) { return value && value[0] && value[0] != '0'; }

// A guest may leave (ExitProcess) with frames still executing on the driver's threads, and
// the driver's libraries tear themselves down at exit (their destructors are registered as
// they are first used, so an exit handler of ours can run after them). The process first
// waits for the GPU to finish, before any exit handler runs.
void finish_gpu_work_at_exit() {
  // Reads g_gpu when it runs, so it waits on whichever device exists at that moment and does
  // nothing after a teardown.
  if (g_gpu && !gpu_layer_wait_for_idle(g_gpu))
    vd_log_warn("gpu: the GPU work in flight at exit could not be waited for: %s\n", gpu_layer_get_error());
}

}  // namespace

}  // namespace vd::gpu

using namespace vd::gpu;

namespace {
// The device's driver name, copied when it is created: other threads (the console's /status)
// read it while the device may be torn down.
constexpr size_t kBackendNameSize = 128;
std::mutex g_backend_lock;
char g_backend_name[kBackendNameSize] = "unavailable";

// A null or empty name is stored as "unavailable"; longer names are cut to 127 characters.
void backend_name_set(const char* name) {
  std::lock_guard<std::mutex> held(g_backend_lock);
  std::snprintf(g_backend_name, sizeof g_backend_name, "%s", name && name[0] ? name : "unavailable");
}
}  // namespace

// Returns 1 when a device exists or was made, 0 on failure. The timing report and shadow settings
// are applied before the early return, so a repeated call still refreshes them. A failure leaves
// g_gpu null, so a later call tries again from the start.
int gpu_device_create() {
  const vd::config::Settings& settings = vd::config::settings_store();
  gpu_frame_timing_report_install();
  gpu_shadow_configure(settings.dynamic_shadows, settings.shadow_resolution);
  if (g_gpu) return 1;
  // The GPU layer needs no SDL video; a headless run never starts it.
  if (!gpu_headless_active() && !SDL_WasInit(SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
    vd_log_error("gpu: SDL_Init(VIDEO) failed: %s\n", SDL_GetError());
  const char* debug = vd::config::config_override_get(vd::config::ConfigOverride::VD_GPU_DEBUG);
  const bool validation = env_on(debug);
  vd_log_info("gpu: GPU validation is %s (VD_GPU_DEBUG=%s). It inspects EVERY draw; a timing measured with it on is "
              "not a timing of this renderer.\n",
              validation ? "ON" : "off", debug ? debug : "unset");
  g_gpu = gpu_layer_create_device(kGpuLayerShaderFormatSpirv, validation, nullptr);
  if (!g_gpu) {
    vd_log_error("gpu: SDL_CreateGPUDevice FAILED: %s\n  No GPU device means nothing can be drawn. Reported here "
                 "rather than later as a blank frame.\n",
                 gpu_layer_get_error());
    return 0;
  }
  // A device without the neutral binding is not kept, because draws that receive no shadow bind it
  // in their fourth sampler slot.
  if (!gpu_depth_binding_create(g_gpu)) {
    vd_log_error("gpu: neutral depth binding failed: %s\n", gpu_depth_binding_error());
    gpu_layer_destroy_device(g_gpu);
    g_gpu = nullptr;
    return 0;
  }
  static bool exit_wait_registered = false;
  // The device can be destroyed and created again in one process; the flag keeps the exit wait
  // from being registered twice.
  if (!exit_wait_registered) {
    exit_wait_registered = true;
    vd_before_exit_add(finish_gpu_work_at_exit);
  }
  const char* driver = gpu_layer_get_device_driver(g_gpu);
  backend_name_set(driver);
  vd_log_info("gpu: GPU device created -- backend \"%s\"\n", driver ? driver : "");
  gpu_texture_flush_format_support_report();
  // The result is ignored on purpose of the return value: the device counts as created even when
  // no window could be attached, and one can be attached later.
  if (g_window_provider) gpu_device_attach_window(g_window_provider());
  return 1;
}

// Returns 1 when the window is attached, 0 otherwise. A null window detaches the current one and
// also returns 0.
int gpu_device_attach_window(SDL_Window* window) {
  if (!g_gpu) return 0;
  if (window && window == g_win) return 1;
  if (!window && !g_win) return 0;
  if (g_win) {
    // The old window is let go before the new one is claimed, so if that claim fails no window is
    // attached and the old one is not restored.
    if (g_win_claimed) gpu_layer_release_window(g_gpu, g_win);
    g_win = nullptr;
    g_win_claimed = false;
  }
  if (!window) return 0;
  if (gpu_headless_active()) {
    // Headless frames go to the off-screen target: the window is remembered, not claimed.
    g_win = window;
    return 1;
  }
  if (!gpu_layer_claim_window(g_gpu, window)) {
    vd_log_error("gpu: SDL_ClaimWindowForGPUDevice failed: %s\n  There is a window and a device but no swapchain "
                 "between them, so nothing can reach the screen.\n",
                 gpu_layer_get_error());
    return 0;
  }
  // Recorded only after the claim succeeded, so a failed window does not match the "already
  // attached" test above and can be tried again.
  g_win = window;
  g_win_claimed = true;
  if (!gpu_layer_set_allowed_frames_in_flight(g_gpu, kFramesInFlight))
    vd_log_error("gpu: SDL_SetGPUAllowedFramesInFlight(%u) failed: %s\n  The renderer keeps its default depth; frames "
                 "will block on the swapchain more often than they need to.\n",
                 kFramesInFlight, gpu_layer_get_error());
  vd_log_info("gpu: swapchain claimed on window %p, %u frame(s) in flight\n", static_cast<void*>(window),
              kFramesInFlight);
  return 1;
}

// The order matters: whatever was made from the device is released while g_gpu is still valid,
// then the window, then the device. gpu_draw_shutdown returns at once when g_gpu is null, so
// clearing the pointer earlier would skip its releases.
void gpu_device_destroy() {
  vd::ui::ui_gpu_shutdown();
  vd::gpu::gpu_prompt_glyphs_shutdown();
  // A frame still open at teardown is dropped, never half-submitted.
  frame_pass_end();
  if (g_cmd) {
    gpu_layer_cancel_command_buffer(g_cmd);
    g_cmd = nullptr;
  }
  gpu_draw_shutdown();
  gpu_capture_shutdown();
  gpu_present_shutdown(g_gpu);
  gpu_depth_binding_destroy(g_gpu);
  // These point at textures that do not outlive the device, so they are cleared with their sizes
  // before anything can read them again.
  g_swap = g_output = g_offscreen = nullptr;
  g_swap_w = g_swap_h = g_output_w = g_output_h = 0;
  // Done before the device goes away, so another thread asking for the name gets "unavailable"
  // rather than a driver no longer in use.
  backend_name_set(nullptr);
  if (g_gpu) {
    // The next device may support other formats, so the cached choice must not carry over.
    gpu_depth_forget();
    if (g_win && g_win_claimed) gpu_layer_release_window(g_gpu, g_win);
    gpu_layer_destroy_device(g_gpu);
  }
  g_gpu = nullptr;
  g_win = nullptr;
  g_win_claimed = false;
}

bool gpu_device_ready() { return g_gpu != nullptr; }

// The copy is per thread, so the returned text needs no lock, but the same thread's next call
// overwrites it.
const char* gpu_device_backend() {
  thread_local char copy[kBackendNameSize];
  std::lock_guard<std::mutex> held(g_backend_lock);
  std::memcpy(copy, g_backend_name, sizeof copy);
  return copy;
}

// Writes nothing unless both pointers are given. The size reads 0 by 0 after teardown.
void gpu_device_presentation_size(uint32_t* width, uint32_t* height) {
  if (!width || !height) return;
  *width = g_swap_w;
  *height = g_swap_h;
}

// The headless size follows only once the targets were resized; on failure it stays as it was and
// 0 is returned.
int gpu_device_set_backbuffer_size(uint32_t width, uint32_t height) {
  if (!gpu_present_resize_targets(g_gpu, width, height, gpu_depth_format())) return 0;
  gpu_headless_follow_backbuffer(width, height);
  return 1;
}

// Only stores the callback. It is called when gpu_device_create makes a device, so setting it
// later attaches nothing by itself.
void gpu_device_set_window_provider(SDL_Window* (*provider)()) { g_window_provider = provider; }

// A null texture clears g_offscreen alone: g_swap and its size keep their values, and the width
// and height passed are ignored.
void gpu_set_offscreen_target(GpuLayerTexture* texture, uint32_t width, uint32_t height) {
  g_offscreen = texture;
  if (texture) {
    g_swap = texture;
    g_swap_w = width;
    g_swap_h = height;
  }
}

uint32_t gpu_frames_presented() { return g_frames_presented.load(kRelaxed); }

void gpu_device_perf(uint64_t* frame_ns, uint64_t* min_ns, uint64_t* max_ns, uint32_t* intervals,
                     uint32_t histogram[13], uint64_t* frame_end_submits) {
  gpu_frame_timing_perf(frame_ns, min_ns, max_ns, intervals, histogram);
  if (frame_end_submits) *frame_end_submits = g_frame_end_submits.load(kRelaxed);
}

void gpu_device_frame_percentiles(uint64_t* p50_ns, uint64_t* p95_ns, uint64_t* p99_ns, uint32_t* count) {
  gpu_frame_timing_percentiles(p50_ns, p95_ns, p99_ns, count);
}

// Lost shots are reported even without a device. The frame counters are skipped when there is no
// device and no frame went without a window.
void gpu_device_report() {
  if (const unsigned long lost = gpu_shot_write_failures())
    vd_log_warn("gpu: VD_SHOT: %lu shot(s) could not be written (a full disk or an unwritable file) and are lost\n",
                lost);
  if (!g_gpu && g_frames_no_window.load(kRelaxed) == 0) return;
  vd_log_info("gpu: %lu frame(s) presented, %lu skipped for no swapchain texture, %lu with no window, %lu clear(s) that "
              "arrived mid-frame and reopened the pass\n",
              (unsigned long)g_frames_presented.load(kRelaxed), (unsigned long)g_frames_no_swapchain.load(kRelaxed),
              (unsigned long)g_frames_no_window.load(kRelaxed), (unsigned long)g_late_clears.load(kRelaxed));
  uint64_t total = 0, min = 0, max = 0;
  uint32_t count = 0, hist[kGpuTimingBuckets] = {};
  gpu_frame_timing_perf(&total, &min, &max, &count, hist);
  // Without a measured interval there is no average, and the division below would be by zero.
  if (count == 0) return;
  // Times are in nanoseconds: a total of 500,000,000 over 30 intervals prints as 16.67 ms.
  vd_log_info("  perf: frame wall avg %.2f ms, min %.2f ms, max %.2f ms, %llu submit(s) at frame end; ms histogram:\n",
              double(total) / count / 1e6, double(min) / 1e6, double(max) / 1e6,
              (unsigned long long)g_frame_end_submits.load(kRelaxed));
  char line[512];
  int n = std::snprintf(line, sizeof line, "        ");
  // snprintf returns the length it wanted, so n can pass the buffer's end; the size test then
  // stops the loop before the remaining space wraps around.
  for (uint32_t i = 0; i < kGpuTimingBuckets && n > 0 && size_t(n) < sizeof line; ++i)
    n += std::snprintf(line + n, sizeof line - size_t(n), "%s%s=%lu", i ? " " : "", kBucketNames[i],
                       (unsigned long)hist[i]);
  vd_log_info("%s\n", line);
}

GpuLayerTextureFormat gpu_depth_format() {
  if (!g_gpu) return GpuLayerTextureFormat::Invalid;
  if (g_depth_fmt != GpuLayerTextureFormat::Invalid) return g_depth_fmt;
  // Formats with stencil come first: a device lacking D24UnormS8Uint but offering D32FloatS8Uint
  // gets the latter even if plain D24Unorm works. Only a found format is cached, so a device with
  // none is probed on each call but warned about once.
  for (GpuLayerTextureFormat f : {GpuLayerTextureFormat::D24UnormS8Uint, GpuLayerTextureFormat::D32FloatS8Uint,
                                  GpuLayerTextureFormat::D24Unorm, GpuLayerTextureFormat::D32Float,
                                  GpuLayerTextureFormat::D16Unorm}) {
    if (gpu_layer_texture_supports_format(g_gpu, f, GpuLayerTextureType::Texture2D,
                                          kGpuLayerTextureUsageDepthStencilTarget)) {
      g_depth_fmt = f;
      return f;
    }
  }
  if (!g_no_depth_reported) {
    g_no_depth_reported = true;
    vd_log_warn("gpu: this device supports NONE of the five depth formats asked for, so there is no depth buffer and "
                "everything draws in submission order.\n");
  }
  return GpuLayerTextureFormat::Invalid;
}

// Null for a zero size, a missing device or no depth format, so callers must be ready to go
// without depth.
GpuLayerTexture* gpu_depth_target(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || !g_gpu) return nullptr;
  const GpuLayerTextureFormat format = gpu_depth_format();
  if (format == GpuLayerTextureFormat::Invalid) return nullptr;
  return gpu_present_depth_target(g_gpu, width, height, format);
}

void gpu_depth_forget() { g_depth_fmt = GpuLayerTextureFormat::Invalid; }
