// The overlay in a real window's frames under X (an Xvfb the test starts when there is no
// display): the renderer's frame end draws the test's settings document over the game's
// cleared frame, two d-pad presses move the host's focus to the second button, and the frame
// capture reads the presented frame back, kept as build/ui-shots/ui-frame.png. Skips when
// there is no X server and no Xvfb to start.
#include <SDL.h>
#include <SDL2/SDL_image.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "gpu/renderer_test_support.h"
#include "gpulayer/xvfb_display.h"
#include "ui/test_documents.h"
#include "ui/ui_host.h"

namespace vd::ui {
namespace {

using namespace vd::gpu;

constexpr uint32_t kW = 1280, kH = 720;

vd::test::XvfbVideo g_video;
std::string g_skip;

class UiHostWindow : public vd::gpu::test::RendererTest {
 protected:
  static void SetUpTestSuite() { g_skip = g_video.open(); }
  static void TearDownTestSuite() { g_video.close(); }
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    RendererTest::SetUp();
    testdoc::reset();
    ui_reset_for_test();
    window_ = SDL_CreateWindow("overlay frame test", 0, 0, int(kW), int(kH), SDL_WINDOW_VULKAN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    ASSERT_EQ(gpu_device_create(), 1) << log_.text();
    ASSERT_EQ(gpu_device_attach_window(window_), 1) << log_.text();
  }
  void TearDown() override {
    if (!g_skip.empty()) return;
    ui_reset_for_test();
    RendererTest::TearDown();
    if (window_) SDL_DestroyWindow(window_);
  }

  // One game frame: cleared to a dark blue; the overlay is drawn at its end.
  void frame() {
    ASSERT_EQ(gpu_frame_begin(), 1) << log_.text();
    gpu_frame_clear(kGpuClearColor | kGpuClearDepth, 0.2f, 0.2f, 0.4f, 1, 1, 0);
    gpu_frame_end();
  }

  SDL_Window* window_ = nullptr;
};

SDL_Event dpad_down(bool down) {
  SDL_Event e{};
  e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
  e.cbutton.button = SDL_CONTROLLER_BUTTON_DPAD_DOWN;
  e.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
  return e;
}

// The host's highlight, a solid orange line, within a small tolerance for its soft edge.
bool highlight(uint32_t argb) {
  const int r = int(argb >> 16 & 0xFF), g = int(argb >> 8 & 0xFF), b = int(argb & 0xFF);
  return r >= 240 && g >= 185 && g <= 215 && b <= 90;
}

TEST_F(UiHostWindow, TheSecondButtonFocusedByTwoDpadPressesInACapturedFrame) {
  settings_overlay_show();
  frame();
  ASSERT_TRUE(ui_initialized()) << log_.text();
  for (int i = 0; i < 2; ++i) {
    for (bool down : {true, false}) {
      const SDL_Event e = dpad_down(down);
      EXPECT_TRUE(ui_handle_event(&e));
    }
    frame();
  }
  EXPECT_EQ(ui_focus().focused_index(), 1);

  char reason[kGpuCaptureFailureBytes] = "";
  ASSERT_EQ(gpu_capture_request(reason, sizeof reason), 1) << reason;
  frame();
  const uint8_t* px = nullptr;
  uint32_t w = 0, h = 0;
  ASSERT_EQ(gpu_capture_result(&px, &w, &h, reason, sizeof reason), 1) << reason;
  ASSERT_EQ(w, kW);
  ASSERT_EQ(h, kH);
  auto at = [&](uint32_t x, uint32_t y) {
    uint32_t v;
    std::memcpy(&v, px + (size_t(y) * w + x) * 4, 4);
    return v;
  };
  // The game's frame around the overlay's window.
  EXPECT_EQ(at(100, 100), 0xFF333366u);
  EXPECT_EQ(at(1200, 700), 0xFF333366u);
  // The highlight frames the second button, left and right of its middle, and no other.
  for (int b = 0; b < 3; ++b) {
    const uint32_t y = uint32_t((testdoc::button_min[b].y + testdoc::button_max[b].y) / 2);
    const uint32_t left = uint32_t(testdoc::button_min[b].x) - 3, right = uint32_t(testdoc::button_max[b].x) + 2;
    EXPECT_EQ(highlight(at(left, y)), b == 1) << "button " << b << " left " << std::hex << at(left, y);
    EXPECT_EQ(highlight(at(right, y)), b == 1) << "button " << b << " right " << std::hex << at(right, y);
  }

  const std::string dir = std::string(VD_BINARY_DIR) + "/ui-shots";
  mkdir(dir.c_str(), 0755);
  SDL_Surface* shot = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(px), int(w), int(h), 32, int(w * 4),
                                                         SDL_PIXELFORMAT_ARGB8888);
  ASSERT_NE(shot, nullptr) << SDL_GetError();
  EXPECT_EQ(IMG_SavePNG(shot, (dir + "/ui-frame.png").c_str()), 0) << IMG_GetError();
  SDL_FreeSurface(shot);
  gpu_capture_discard();
  EXPECT_EQ(log_.count("overlay unavailable"), 0);
  EXPECT_EQ(log_.count("UI: Port Settings overlay initialized."), 1);
}

}  // namespace
}  // namespace vd::ui
