// Presenting through the GPU layer to an SDL2 window under X (an Xvfb the test starts
// when there is no display): frames acquired, drawn, blitted into and presented; a
// resize remakes the swapchain; cancelled frames present black and never stall it.
// Skips when there is no X server and no Xvfb to start.
#include <SDL.h>

#include "gpu_test_support.h"
#include "gpulayer/xvfb_display.h"

namespace vd::gpu::test {
namespace {

vd::test::XvfbVideo g_video;
std::string g_skip;

class SwapchainTest : public GpuTest {
 protected:
  static void SetUpTestSuite() { g_skip = g_video.open(); }
  static void TearDownTestSuite() { g_video.close(); }
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    GpuTest::SetUp();
    if (HasFatalFailure()) return;
    window_ = SDL_CreateWindow("gpulayer", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 320, 240,
                               SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE);
    if (!window_) GTEST_SKIP() << "no window: " << SDL_GetError();
    ASSERT_TRUE(gpu_layer_claim_window(device_, window_)) << gpu_layer_get_error();
    ASSERT_TRUE(gpu_layer_set_allowed_frames_in_flight(device_, 3)) << gpu_layer_get_error();
  }
  void TearDown() override {
    if (window_) {
      gpu_layer_release_window(device_, window_);
      SDL_DestroyWindow(window_);
    }
    GpuTest::TearDown();
  }

  // One frame: clear, blit a small picture into the corner, present. The size acquired.
  std::pair<uint32_t, uint32_t> frame(GpuLayerTexture* picture, bool cancel = false) {
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    GpuLayerTexture* swap = nullptr;
    uint32_t w = 0, h = 0;
    EXPECT_TRUE(gpu_layer_wait_and_acquire_swapchain_texture(cmd, window_, &swap, &w, &h)) << gpu_layer_get_error();
    if (swap) {
      GpuLayerRenderPass* pass = begin_clear(cmd, swap, {0.2f, 0.4f, 0.6f, 1});
      gpu_layer_end_render_pass(pass);
      GpuLayerBlitInfo blit;
      blit.source = {picture, 0, 0, 0, 0, 2, 2};
      blit.destination = {swap, 0, 0, 0, 0, 32, 32};
      blit.filter = GpuLayerFilter::Linear;
      gpu_layer_blit_texture(cmd, &blit);
    }
    if (cancel)
      EXPECT_TRUE(gpu_layer_cancel_command_buffer(cmd)) << gpu_layer_get_error();
    else
      EXPECT_TRUE(gpu_layer_submit_command_buffer(cmd)) << gpu_layer_get_error();
    return {swap ? w : 0, swap ? h : 0};
  }

  SDL_Window* window_ = nullptr;
};

TEST_F(SwapchainTest, PresentsFramesAndSurvivesAResize) {
  EXPECT_EQ(gpu_layer_get_swapchain_texture_format(device_, window_), GpuLayerTextureFormat::B8G8R8A8Unorm);
  EXPECT_FALSE(gpu_layer_claim_window(device_, window_));  // already claimed
  GpuLayerTexture* picture = make_texture(2, 2, GpuLayerTextureFormat::B8G8R8A8Unorm, kGpuLayerTextureUsageSampler);
  const uint32_t px[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
  upload_texture(picture, 0, 0, 2, 2, px, sizeof px);
  int presented = 0;
  for (int i = 0; i < 8; i++) {
    auto size = frame(picture);
    if (size.first) {
      EXPECT_EQ(size, std::make_pair(320u, 240u));
      presented++;
    }
  }
  EXPECT_EQ(presented, 8);

  SDL_SetWindowSize(window_, 400, 300);
  SDL_PumpEvents();
  std::pair<uint32_t, uint32_t> last{0, 0};
  for (int i = 0; i < 20 && last != std::make_pair(400u, 300u); i++) {
    SDL_PumpEvents();
    last = frame(picture);
  }
  EXPECT_EQ(last, std::make_pair(400u, 300u));
  for (int i = 0; i < 4; i++) EXPECT_EQ(frame(picture), std::make_pair(400u, 300u));
}

// More cancels than the swapchain has images: each must hand its image back (presented
// black), or a later acquire would wait for ever.
TEST_F(SwapchainTest, CancelAfterAcquirePresentsAndNeverStalls) {
  GpuLayerTexture* picture = make_texture(2, 2, GpuLayerTextureFormat::B8G8R8A8Unorm, kGpuLayerTextureUsageSampler);
  const uint32_t px[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
  upload_texture(picture, 0, 0, 2, 2, px, sizeof px);
  for (int i = 0; i < 12; i++) EXPECT_EQ(frame(picture, i % 3 != 2), std::make_pair(320u, 240u)) << "frame " << i;
  // One image at a time: a second acquire before the first is submitted is refused.
  GpuLayerCommandBuffer* first = gpu_layer_acquire_command_buffer(device_);
  GpuLayerCommandBuffer* second = gpu_layer_acquire_command_buffer(device_);
  GpuLayerTexture* swap = nullptr;
  ASSERT_TRUE(gpu_layer_wait_and_acquire_swapchain_texture(first, window_, &swap, nullptr, nullptr));
  ASSERT_NE(swap, nullptr);
  GpuLayerTexture* other = nullptr;
  EXPECT_FALSE(gpu_layer_wait_and_acquire_swapchain_texture(second, window_, &other, nullptr, nullptr));
  EXPECT_NE(std::string(gpu_layer_get_error()).find("not been submitted"), std::string::npos);
  EXPECT_TRUE(gpu_layer_submit_command_buffer(first));
  EXPECT_TRUE(gpu_layer_wait_and_acquire_swapchain_texture(second, window_, &other, nullptr, nullptr));
  EXPECT_NE(other, nullptr);
  EXPECT_TRUE(gpu_layer_submit_command_buffer(second));
  // Frames in flight can change between frames.
  ASSERT_TRUE(gpu_layer_set_allowed_frames_in_flight(device_, 1));
  for (int i = 0; i < 3; i++) EXPECT_EQ(frame(picture), std::make_pair(320u, 240u));
  EXPECT_FALSE(gpu_layer_set_allowed_frames_in_flight(device_, 4));
}

}  // namespace
}  // namespace vd::gpu::test
