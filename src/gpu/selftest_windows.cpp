// The battery's two window tests: the host frame path presenting to a real swapchain, and
// a draw through the production frame path into the scene texture. Without a video
// subsystem or a window both skip (77): that is the environment, not the renderer.
#include <SDL.h>

#include <vector>

#include "gpu/capture.h"
#include "gpu/draw.h"
#include "gpu/frame.h"
#include "gpu/frame_state.h"
#include "gpu/present.h"
#include "gpu/resources.h"
#include "gpu/selftest_support.h"
#include "tarsel/log.h"

using namespace vd::gpu;
using namespace vd::gpu::selftest;

namespace {

// SDL's video subsystem for one test, released on every path.
class VideoSubsystem {
 public:
  // The constructor touches nothing in SDL, so a test can declare this object before it knows
  // whether it needs video at all.
  VideoSubsystem() = default;
  bool init() {
    ok_ = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    return ok_;
  }
  // The window goes first because it belongs to the subsystem that is then shut down. SDL counts
  // subsystem initialisations, so the quit runs only when init() succeeded and balances exactly
  // that one.
  ~VideoSubsystem() {
    if (window_) SDL_DestroyWindow(window_);
    if (ok_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  bool ok() const { return ok_; }
  // The object keeps the window and destroys it, so callers must not. There is room for one
  // window: call this once per object, after init(). Null means SDL refused, with the reason in
  // SDL_GetError().
  SDL_Window* create(const char* title, int w, int h) {
    window_ = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h, SDL_WINDOW_VULKAN);
    return window_;
  }

 private:
  bool ok_ = false;
  SDL_Window* window_ = nullptr;
};

}  // namespace

// Returns 0 for a pass, 77 for a skip and 1 for a failure. The device is checked before video, so
// a host without a GPU fails instead of skipping.
int gpu_device_selftest() {
  banner("gpu selftest: the host frame path, with no engine involved");
  VideoSubsystem video;
  TestDevice device;  // destroyed (releasing the window) before the window itself
  if (!device.ok()) {
    vd_log_error("gpu selftest: FAILED -- no GPU device.\n");
    return 1;
  }
  // A failed init() short-circuits to null, so a missing video subsystem and a refused window
  // share the one skip below.
  SDL_Window* window = video.init() ? video.create("qvvk selftest", 320, 240) : nullptr;
  if (!window) {
    vd_log_warn("gpu selftest: SKIPPED -- no window could be created (%s), so there is no surface to present to. The "
                "GPU device WAS created, so this is the environment, not the renderer. Nothing below was checked.\n",
                SDL_GetError());
    return 77;
  }
  if (!gpu_device_attach_window(window)) {
    vd_log_error("gpu selftest: FAILED -- the swapchain could not be claimed on a window that was created "
                 "successfully.\n");
    return 1;
  }
  const float colors[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  int completed = 0, begun = 0;
  for (int f = 0; f < 3; ++f) {
    // A refused begin is not retried: the frame is lost and the test ends in failure. If one of
    // the three is refused, begun and completed are both 2, and the last message shows that begin
    // was at fault rather than end.
    if (!gpu_frame_begin()) continue;
    ++begun;
    gpu_frame_clear(kGpuClearColor, colors[f][0], colors[f][1], colors[f][2], 1.0f, 1.0f, 0);
    gpu_frame_viewport(0, 0, 320, 240, 0.0f, 1.0f);
    if (!gpu_frame_in_progress()) {
      vd_log_error("gpu selftest: FAILED -- frame %d reported no frame in progress between begin and end.\n", f);
      break;
    }
    gpu_frame_end();
    if (gpu_frame_in_progress()) {
      vd_log_error("gpu selftest: FAILED -- frame %d was still open after gpu_frame_end.\n", f);
      break;
    }
    ++completed;
  }
  gpu_device_report();
  if (completed == 3) {
    vd_log_info("gpu selftest: PASSED -- %d frames acquired, cleared and presented.\n", completed);
    vd_log_info("  This proves the HOST half only. Whether the engine's own order of\n");
    vd_log_info("  beginDraw / clearRenderDestination / setViewport / endDraw produces\n");
    vd_log_info("  the right picture is not tested here.\n");
    return 0;
  }
  vd_log_error("gpu selftest: FAILED -- %d of %d frames completed (%d were begun). A frame path that cannot present in "
               "isolation will not present under the engine either.\n",
               completed, 3, begun);
  return 1;
}

// Returns 0 when both pixels match and 1 otherwise, so the caller can use the result directly as a
// failure condition.
int check_image(const std::vector<uint32_t>& px, uint32_t width, uint32_t height) {
  const struct {
    uint32_t x, y, want;
    const char* what;
  } checks[2] = {{32, 32, kRed, "the middle of the triangle"},
                 {1, 1, kBlue, "a corner outside the triangle, which must still be the clear colour"}};
  // This keeps both sample points inside the image. At 64 wide, (32,32) is index 32 * 64 + 32 =
  // 2080 of 4096. The size_t cast stops the product wrapping in 32 bits.
  if (width < 64 || height < 64 || px.size() < size_t(width) * height) return 1;
  int failed = 0;
  for (const auto& c : checks) {
    const uint32_t got = px[c.y * width + c.x];
    // A mismatch does not end the loop, so one run reports both pixels.
    if (got == c.want) continue;
    vd_log_error("gpu frame-draw selftest: FAILED -- %s (%u,%u) is 0x%08x, expected 0x%08x (%s)\n", "scene pixel", c.x,
                 c.y, got, c.want, c.what);
    failed = 1;
  }
  return failed;
}

int gpu_frame_draw_selftest() {
  banner("gpu frame-draw selftest: the production frame path, a real draw in the scene texture");
  // The device comes first, so a host without a GPU fails here rather than skipping; it is
  // destroyed before the window.
  VideoSubsystem video;
  TestDevice device;
  if (!device.ok()) {
    vd_log_error("gpu frame-draw selftest: FAILED -- no GPU device.\n");
    return 1;
  }
  if (!video.init()) {
    vd_log_warn("gpu frame-draw selftest: SKIPPED -- no video subsystem on this host (%s), so there is no windowed "
                "frame path to drive. This is not a pass.\n",
                SDL_GetError());
    return 77;
  }
  SDL_Window* window = video.create("vd frame-draw selftest", 64, 64);
  if (!window) {
    vd_log_warn("gpu frame-draw selftest: SKIPPED -- no window on this host (%s). This is not a pass.\n",
                SDL_GetError());
    return 77;
  }
  if (!gpu_device_attach_window(window)) {
    vd_log_error("gpu frame-draw selftest: FAILED -- the swapchain could not be claimed.\n");
    return 1;
  }
  // The size must match the triangle's coordinates and the 64x64 check made on the scene texture
  // after the frame.
  gpu_device_set_backbuffer_size(64, 64);
  // Declared after the device, so it is destroyed before it.
  TestResources res;
  ScreenVert tri[3];
  // At y = 32, halfway down, the triangle spans x from 17 to 47, so (32,32) is red. Its top is at
  // y = 2, so (1,1) keeps the blue clear.
  screen_triangle(tri, 32, 2, 62, 62, 2, 62, kRed);
  const uint32_t vb = res.buffer(kGpuBufferVertex, tri, sizeof tri);
  // A refused begin is tolerated here, unlike in the test above: 60 attempts with 16 ms waits
  // allow about a second. The first frame that begins decides the result.
  for (int attempt = 1; attempt <= 60; ++attempt) {
    if (!gpu_frame_begin()) {
      SDL_Delay(16);
      continue;
    }
    gpu_frame_clear(kGpuClearColor, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0);
    GpuDraw d = screen_draw(vb, 1);
    // A zero vb means the buffer was not created. It is tested here, inside the frame, so the
    // frame is ended before returning in either case.
    if (!vb || !gpu_draw(&d)) {
      gpu_frame_end();
      vd_log_error("gpu frame-draw selftest: FAILED -- the draw was refused inside a real frame.\n");
      return 1;
    }
    // The frame is ended before the readback, which reads what the finished frame left in the
    // scene texture.
    gpu_frame_end();
    uint32_t w = 0, h = 0;
    GpuLayerTexture* scene = gpu_present_scene(g_gpu, &w, &h);
    if (!scene || w != 64 || h != 64) {
      vd_log_error("gpu frame-draw selftest: FAILED -- the scene texture is %ux%u and %s, so the draw's own target "
                   "cannot be read.\n",
                   w, h, scene ? "present" : "missing");
      return 1;
    }
    std::vector<uint32_t> px(64 * 64);
    if (!gpu_readback_texture_rgba(g_gpu, scene, 64, 64, px.data(), px.size() * 4) || check_image(px, 64, 64))
      return 1;
    vd_log_info("gpu frame-draw selftest: PASSED -- a triangle drawn through the production frame path reached the "
                "scene texture (%d frame attempt(s))\n",
                attempt);
    return 0;
  }
  vd_log_error("gpu frame-draw selftest: FAILED -- no frame began in 60 attempts, so the path this test exists for "
               "never ran.\n");
  return 1;
}
