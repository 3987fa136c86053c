// Frames presented on a claimed SDL window under X (an Xvfb the test starts when there is
// no display): the claim, three frames, a second begin without an end, the composite of
// the logical back buffer captured with its bars, the window provider, the release, and
// the luma probe, and frame shots of a windowed run. Skips when there is no X server and no
// Xvfb to start.
#include <SDL.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "renderer_test_support.h"
#include "gpulayer/xvfb_display.h"
#include "tarsel/cvar.h"

namespace vd::gpu::test {
namespace {

vd::test::XvfbVideo g_video;
std::string g_skip;
SDL_Window* g_provided = nullptr;

class RendererFrameWindow : public RendererTest {
 protected:
  static void SetUpTestSuite() { g_skip = g_video.open(); }
  static void TearDownTestSuite() { g_video.close(); }
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    RendererTest::SetUp();
    window_ = SDL_CreateWindow("renderer test", 0, 0, 400, 200, SDL_WINDOW_VULKAN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    ASSERT_EQ(gpu_device_create(), 1) << log_.text();
  }
  void TearDown() override {
    RendererTest::TearDown();
    gpu_device_set_window_provider(nullptr);
    if (window_) SDL_DestroyWindow(window_);
  }
  SDL_Window* window_ = nullptr;
};

TEST_F(RendererFrameWindow, ThreeFramesArePresentedOnTheClaimedWindow) {
  EXPECT_EQ(gpu_device_attach_window(nullptr), 0);
  ASSERT_EQ(gpu_device_attach_window(window_), 1) << log_.text();
  EXPECT_EQ(log_.count("gpu: swapchain claimed on window"), 1);
  EXPECT_EQ(log_.count(", 3 frame(s) in flight"), 1);
  EXPECT_EQ(gpu_device_attach_window(window_), 1);  // already claimed: nothing new
  EXPECT_EQ(log_.count("gpu: swapchain claimed on window"), 1);
  const float colours[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (const auto& c : colours) {
    ASSERT_EQ(gpu_frame_begin(), 1) << log_.text();
    gpu_frame_clear(kGpuClearColor | kGpuClearDepth, c[0], c[1], c[2], 1, 1, 0);
    gpu_frame_viewport(0, 0, 400, 200, 0, 1);
    EXPECT_TRUE(gpu_frame_in_progress());
    gpu_frame_end();
    EXPECT_FALSE(gpu_frame_in_progress());
  }
  EXPECT_EQ(gpu_frames_presented(), 3u);
  EXPECT_EQ(g_frame_end_submits.load(), 3u);
}

TEST_F(RendererFrameWindow, ABeginWithAFrameOpenPresentsTheFirst) {
  ASSERT_EQ(gpu_device_attach_window(window_), 1);
  ASSERT_EQ(gpu_frame_begin(), 1);
  ASSERT_EQ(gpu_frame_begin(), 1);
  EXPECT_EQ(log_.count("gpu: beginDraw while a frame is already open -- the previous one was never ended."), 1);
  EXPECT_EQ(gpu_frames_presented(), 1u);
  gpu_frame_end();
  EXPECT_EQ(gpu_frames_presented(), 2u);
}

TEST_F(RendererFrameWindow, TheBackbufferIsCompositedAndCapturedWithBars) {
  ASSERT_EQ(gpu_device_attach_window(window_), 1);
  ASSERT_EQ(gpu_device_set_backbuffer_size(100, 100), 1);
  char reason[192] = "";
  ASSERT_EQ(gpu_capture_request(reason, sizeof reason), 1);
  ASSERT_EQ(gpu_frame_begin(), 1);
  uint32_t w = 0, h = 0;
  gpu_device_presentation_size(&w, &h);
  EXPECT_EQ(w, 100u);  // draws go to the logical scene
  gpu_frame_clear(kGpuClearColor, 1, 0, 0, 1, 1, 0);
  gpu_frame_end();
  const uint8_t* px = nullptr;
  ASSERT_EQ(gpu_capture_result(&px, &w, &h, reason, sizeof reason), 1) << reason;
  ASSERT_EQ(w, 400u);
  ASSERT_EQ(h, 200u);
  auto at = [&](uint32_t x, uint32_t y) {
    uint32_t v;
    std::memcpy(&v, px + (size_t(y) * w + x) * 4, 4);
    return v;
  };
  EXPECT_EQ(at(50, 100), kOpaqueBlack);   // bar: the 200x200 square sits at x 100..299
  EXPECT_EQ(at(99, 100), kOpaqueBlack);
  EXPECT_EQ(at(100, 100), 0xFFFF0000u);
  EXPECT_EQ(at(299, 0), 0xFFFF0000u);
  EXPECT_EQ(at(300, 199), kOpaqueBlack);
  gpu_capture_discard();
}

TEST_F(RendererFrameWindow, TheProviderGivesTheWindowAndNullReleasesIt) {
  g_provided = window_;
  gpu_device_set_window_provider([] { return g_provided; });
  ASSERT_EQ(gpu_frame_begin(), 1);  // claimed on demand
  gpu_frame_end();
  gpu_device_destroy();
  ASSERT_EQ(gpu_device_create(), 1);  // attached at creation
  EXPECT_EQ(log_.count("gpu: swapchain claimed on window"), 2);
  gpu_device_set_window_provider(nullptr);
  EXPECT_EQ(gpu_device_attach_window(nullptr), 0);  // what DestroyWindow does
  EXPECT_EQ(gpu_frame_begin(), 0);
  EXPECT_EQ(g_frames_no_window.load(), 1u);
}

TEST_F(RendererFrameWindow, TheLumaProbeLogsAComposedAndASceneFigure) {
  tarsel::cvar::set_arg("present_luma", "2");
  gpu_capture_settings_forget();
  ASSERT_EQ(gpu_device_attach_window(window_), 1);
  ASSERT_EQ(gpu_device_set_backbuffer_size(100, 100), 1);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(gpu_frame_begin(), 1);
    gpu_frame_clear(kGpuClearColor, 1, 1, 1, 1, 1, 0);
    gpu_frame_end();
  }
  tarsel::cvar::set_arg("present_luma", "0");
  gpu_capture_settings_forget();
  EXPECT_EQ(log_.count("present_luma: armed -- every 2 windowed present(s)"), 1) << log_.text();
  EXPECT_EQ(log_.count("[LUMA] present 3: composed mean 127.0 max 255 nonblack 50.0% | scene read mean 254.0 max 255 "
                       "nonblack 100.0% (frame 400x200, scene 100x100, 0 draw(s) so far)"),
            1)
      << log_.text();
}

// With a real window VD_SHOT photographs the composed picture (the scene with its bars) at
// the window's pixel size through the frame capture; VD_SHOT_KEEP numbers the frames kept.
TEST_F(RendererFrameWindow, AShotIsTheComposedPictureAtTheWindowsSize) {
  gpu_device_destroy();  // the shot settings are made before the driver's threads run
  const std::string base = ::testing::TempDir() + "vd-window-shot-" + std::to_string(getpid()) + ".ppm";
  setenv("VD_SHOT", base.c_str(), 1);
  setenv("VD_SHOT_EVERY", "1", 1);
  setenv("VD_SHOT_KEEP", "2", 1);
  gpu_capture_settings_forget();
  ASSERT_EQ(gpu_device_create(), 1) << log_.text();
  ASSERT_EQ(gpu_device_attach_window(window_), 1);
  ASSERT_EQ(gpu_device_set_backbuffer_size(100, 100), 1);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(gpu_frame_begin(), 1);
    gpu_frame_clear(kGpuClearColor, 1, 0, 0, 1, 1, 0);
    gpu_frame_end();
  }
  gpu_device_destroy();
  unsetenv("VD_SHOT");
  unsetenv("VD_SHOT_EVERY");
  unsetenv("VD_SHOT_KEEP");
  gpu_capture_settings_forget();

  std::ifstream file(base + ".000", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  const std::string ppm = bytes.str();
  const std::string header = "P6\n400 200\n255\n";
  ASSERT_EQ(ppm.size(), header.size() + 400u * 200u * 3u) << log_.text();
  EXPECT_EQ(ppm.substr(0, header.size()), header);
  auto rgb = [&](uint32_t x, uint32_t y) { return ppm.substr(header.size() + (size_t(y) * 400 + x) * 3, 3); };
  EXPECT_EQ(rgb(50, 100), std::string("\0\0\0", 3)) << "a bar: the 200x200 picture sits at x 100..299";
  EXPECT_EQ(rgb(150, 100), std::string("\xff\0\0", 3));
  EXPECT_TRUE(std::ifstream(base + ".001").good());
  EXPECT_FALSE(std::ifstream(base + ".002").good()) << "two kept";
  for (const char* suffix : {".000", ".001"}) std::remove((base + suffix).c_str());
}

// The luma probe and the shots read the one frame capture: each gets its frames.
TEST_F(RendererFrameWindow, AShotAndTheLumaProbeTakeTurnsAtTheCapture) {
  gpu_device_destroy();
  const std::string base = ::testing::TempDir() + "vd-window-luma-" + std::to_string(getpid()) + ".ppm";
  setenv("VD_SHOT", base.c_str(), 1);
  setenv("VD_SHOT_EVERY", "1", 1);
  setenv("VD_SHOT_KEEP", "3", 1);
  tarsel::cvar::set_arg("present_luma", "1");
  gpu_capture_settings_forget();
  ASSERT_EQ(gpu_device_create(), 1) << log_.text();
  ASSERT_EQ(gpu_device_attach_window(window_), 1);
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(gpu_frame_begin(), 1);
    gpu_frame_clear(kGpuClearColor, 1, 1, 1, 1, 1, 0);
    gpu_frame_end();
  }
  gpu_device_destroy();
  unsetenv("VD_SHOT");
  unsetenv("VD_SHOT_EVERY");
  unsetenv("VD_SHOT_KEEP");
  tarsel::cvar::set_arg("present_luma", "0");
  gpu_capture_settings_forget();
  EXPECT_GE(log_.count("[LUMA] present"), 1) << log_.text();
  EXPECT_EQ(log_.count("VD_SHOT -- the window capture failed"), 0) << log_.text();
  for (const char* suffix : {".000", ".001", ".002"}) {
    EXPECT_TRUE(std::ifstream(base + suffix).good()) << suffix << "\n" << log_.text();
    std::remove((base + suffix).c_str());
  }
}

}  // namespace
}  // namespace vd::gpu::test
