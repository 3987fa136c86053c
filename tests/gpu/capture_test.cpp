// The screenshot capture's states and bound, frame shots as P6 PPM files (VD_SHOT and
// VD_SHOT_KEEP), the luma sampling rule and the texture read-back's refusals.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "renderer_test_support.h"

namespace vd::gpu::test {
namespace {

using RendererCapture = RendererTest;

// The clear is done by the pass's load operation, so an empty render pass is enough to fill the
// texture. The caller owns the result and releases it.
GpuLayerTexture* make_target(uint32_t w, uint32_t h, float r, float g, float b) {
  GpuLayerTextureCreateInfo info;
  info.format = GpuLayerTextureFormat::B8G8R8A8Unorm;
  info.usage = kGpuLayerTextureUsageColorTarget | kGpuLayerTextureUsageSampler;
  info.width = w;
  info.height = h;
  GpuLayerTexture* t = gpu_layer_create_texture(g_gpu, &info);
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
  GpuLayerColorTargetInfo color;
  color.texture = t;
  color.load_op = GpuLayerLoadOp::Clear;
  color.clear_color = {r, g, b, 1};
  gpu_layer_end_render_pass(gpu_layer_begin_render_pass(cmd, &color, 1, nullptr));
  gpu_layer_submit_command_buffer(cmd);
  return t;
}

std::string reason_of() {
  char reason[192] = "";
  gpu_capture_result(nullptr, nullptr, nullptr, reason, sizeof reason);
  return reason;
}

// The first two checks must run before start(), because they need a process state without a
// device. After that the test walks one capture by hand through request, target, record, submit
// and complete, then a second one through gpu_capture_submit_frame.
TEST_F(RendererCapture, StatesAndTheirTexts) {
  char reason[192] = "";
  EXPECT_EQ(gpu_capture_result(nullptr, nullptr, nullptr, reason, sizeof reason), -1);
  EXPECT_STREQ(reason, "no screenshot has been requested");
  EXPECT_EQ(gpu_capture_request(reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "the GPU device does not exist yet, so there is no frame to capture");
  start(8, 8);
  ASSERT_EQ(gpu_capture_request(reason, sizeof reason), 1);
  EXPECT_EQ(gpu_capture_state(), kGpuCaptureRequested);
  EXPECT_EQ(gpu_capture_result(nullptr, nullptr, nullptr, reason, sizeof reason), 0);  // pending

  // The screen starts green and the captured frame is red, so red found in the screen later can
  // only have come from the copy.
  GpuLayerTexture* screen = make_target(8, 4, 0, 1, 0);
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
  // Drawn straight into the swapchain image: nothing recorded, the next frame is captured.
  EXPECT_EQ(gpu_capture_frame_record(g_gpu, cmd, screen, screen, 8, 4), 0);
  EXPECT_EQ(gpu_capture_state(), kGpuCaptureRequested);
  // While a request is pending, the frame gets a texture other than the swapchain image, which can
  // be read back after the submission. The caller must render into what this returns, not into the
  // screen.
  GpuLayerTexture* target = gpu_capture_frame_target(g_gpu, screen, 8, 4);
  ASSERT_NE(target, screen);
  EXPECT_EQ(gpu_capture_frame_target(g_gpu, screen, 8, 4), target);  // the same size is reused
  GpuLayerColorTargetInfo color;
  color.texture = target;
  color.load_op = GpuLayerLoadOp::Clear;
  color.clear_color = {1, 0, 0, 1};
  gpu_layer_end_render_pass(gpu_layer_begin_render_pass(cmd, &color, 1, nullptr));
  int observed = 0;
  // The observer is a lambda without captures, so it can reach the local count only through a
  // static pointer. The observer is cleared further down, before the local goes out of scope.
  static int* counter = nullptr;
  counter = &observed;
  gpu_capture_set_frame_observer([] { ++*counter; });
  // The record happens inside the frame's one submission; a request meanwhile is refused.
  ASSERT_EQ(gpu_capture_frame_record(g_gpu, cmd, target, screen, 8, 4), 1);
  EXPECT_EQ(gpu_capture_request(reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "the previous screenshot is already being submitted");
  // The submission waits for the GPU to drain, and only then is completion reported. The pixels
  // are read from the result after both steps, in this order.
  ASSERT_EQ(gpu_frame_submit(g_gpu, cmd, kGpuFrameWaitDrain), 1);
  gpu_capture_frame_complete(g_gpu, 1);
  const uint8_t* pixels = nullptr;
  uint32_t w = 0, h = 0;
  ASSERT_EQ(gpu_capture_result(&pixels, &w, &h, nullptr, 0), 1);
  EXPECT_EQ(w, 8u);
  EXPECT_EQ(h, 4u);
  EXPECT_EQ(pixels[0], 0);
  EXPECT_EQ(pixels[2], 255);  // red, stored B, G, R, A
  // The screen received the captured frame too.
  std::vector<uint32_t> screen_px(32);
  // The destination is 8 * 4 pixels of 4 bytes, which gives the 128. Index 31 is the bottom right
  // pixel, so a copy that stopped early would leave it green.
  ASSERT_EQ(gpu_readback_texture_rgba(g_gpu, screen, 8, 4, screen_px.data(), 128), 1);
  EXPECT_EQ(screen_px[31], 0xFFFF0000u);

  // A whole frame through the one submission path, with the observer told.
  ASSERT_EQ(gpu_capture_request(reason, sizeof reason), 1);  // starts over from ready
  GpuLayerCommandBuffer* cmd2 = gpu_layer_acquire_command_buffer(g_gpu);
  GpuLayerTexture* t2 = gpu_capture_frame_target(g_gpu, screen, 8, 4);
  EXPECT_EQ(gpu_capture_submit_frame(g_gpu, cmd2, 0, t2, screen, 8, 4), 1);
  EXPECT_EQ(gpu_capture_state(), kGpuCaptureReady);
  // No capture is pending here and the frame goes straight to the screen texture, yet the observer
  // is still told. The count of 2 is one for each gpu_capture_submit_frame call; the steps driven
  // by hand above add nothing.
  EXPECT_EQ(gpu_capture_submit_frame(g_gpu, gpu_layer_acquire_command_buffer(g_gpu), 1, screen, nullptr, 8, 4), 1);
  EXPECT_EQ(observed, 2);
  gpu_capture_set_frame_observer(nullptr);
  // Discarding drops a finished capture as well: the state goes from ready to idle and the reason
  // returns to its initial text.
  gpu_capture_discard();
  EXPECT_EQ(gpu_capture_state(), kGpuCaptureIdle);
  EXPECT_EQ(reason_of(), "no screenshot has been requested");
  gpu_layer_release_texture(g_gpu, screen);
}

TEST_F(RendererCapture, TheBoundIs64MiB) {
  start(8, 8);
  char reason[192] = "";
  struct Case {
    uint32_t w, h;
    const char* failure;  // null: captured
  } cases[] = {
      {4097, 4096, "the 4097x4096 frame needs 67125248 bytes; the screenshot bound is 67108864 bytes"},
      {0, 16, "the final frame has a zero width or height"},
      {4096, 4096, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    // A new request is accepted after a failed capture too, so each case can follow the one before
    // without a reset.
    ASSERT_EQ(gpu_capture_request(reason, sizeof reason), 1);
    GpuLayerTexture* target = gpu_capture_frame_target(g_gpu, nullptr, c.w, c.h);
    if (c.failure) {
      EXPECT_EQ(target, nullptr);
      EXPECT_EQ(gpu_capture_state(), kGpuCaptureFailed);
      EXPECT_EQ(reason_of(), c.failure);
      continue;
    }
    ASSERT_NE(target, nullptr);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
    GpuLayerColorTargetInfo color;
    color.texture = target;
    color.load_op = GpuLayerLoadOp::Clear;
    color.clear_color = {0, 0, 1, 1};
    gpu_layer_end_render_pass(gpu_layer_begin_render_pass(cmd, &color, 1, nullptr));
    ASSERT_EQ(gpu_capture_submit_frame(g_gpu, cmd, 0, target, nullptr, c.w, c.h), 1);
    const uint8_t* pixels = nullptr;
    uint32_t w = 0, h = 0;
    ASSERT_EQ(gpu_capture_result(&pixels, &w, &h, nullptr, 0), 1) << reason_of();
    EXPECT_EQ(w, 4096u);
    // The last pixel begins 4 bytes before the end, and its first byte is blue. Finding 255 there
    // shows that a frame of the full bound was copied to its end.
    EXPECT_EQ(pixels[size_t(4096) * 4096 * 4 - 4], 255);  // the last pixel's blue
  }
  // Record refuses the same way, and without a target.
  ASSERT_EQ(gpu_capture_request(reason, sizeof reason), 1);
  // A missing command or target fails the capture for good, unlike a frame drawn straight into the
  // swapchain image, which leaves the request pending for the next frame.
  EXPECT_EQ(gpu_capture_frame_record(g_gpu, nullptr, nullptr, nullptr, 8, 8), 0);
  EXPECT_EQ(reason_of(), "the screenshot frame ended without a GPU command or retained render target");
  ASSERT_EQ(gpu_capture_request(reason, sizeof reason), 1);
  EXPECT_EQ(gpu_capture_frame_target(nullptr, nullptr, 8, 8), nullptr);
  EXPECT_EQ(reason_of(), "the GPU device disappeared before the screenshot frame began");
  gpu_capture_shutdown();
  EXPECT_EQ(gpu_capture_state(), kGpuCaptureIdle);
}

// A file that cannot be opened reads as an empty string, so comparing content or size also fails
// when the file is missing.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST_F(RendererCapture, PpmHoldsRedGreenBlue) {
  // The process id keeps test processes that run at the same time from sharing a file.
  const std::string path = ::testing::TempDir() + "vd-shot-" + std::to_string(getpid()) + ".ppm";
  const uint8_t bgra[8] = {10, 20, 30, 255, 1, 2, 3, 255};
  ASSERT_EQ(gpu_shot_write_ppm(path.c_str(), bgra, 2, 1), 1);
  // The header "P6\n2 1\n255\n" is 11 bytes and two pixels of three bytes make 17. The first
  // pixel, stored as 10, 20, 30, comes out as 1e 14 0a: the order is reversed and alpha is
  // dropped.
  EXPECT_EQ(slurp(path), std::string("P6\n2 1\n255\n\x1e\x14\x0a\x03\x02\x01", 17));
  std::remove(path.c_str());
  // A path that cannot be opened gives 0, which callers can tell from the -1 of a write that
  // failed after opening.
  EXPECT_EQ(gpu_shot_write_ppm("/nonexistent-dir/x.ppm", bgra, 2, 1), 0);
}

// A shot whose bytes do not all reach the file is a failure (-1, errno kept), not a success:
// /dev/full takes nothing, whether the shot is smaller than the stream's buffer or larger.
TEST_F(RendererCapture, AShotThatCannotBeWrittenIsAFailure) {
  // The pixel data is 6, 12288 and 9216 bytes. A small shot can sit in the stream's buffer until
  // it is flushed or closed, so the error may show up only there and must still be reported.
  struct Case {
    uint32_t w, h;
  } cases[] = {{2, 1}, {64, 64}, {1024, 3}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bgra(size_t(c.w) * c.h * 4, 7);
    // Cleared first, so that ENOSPC below can only come from this call.
    errno = 0;
    EXPECT_EQ(gpu_shot_write_ppm("/dev/full", bgra.data(), c.w, c.h), -1) << c.w << "x" << c.h;
    EXPECT_EQ(errno, ENOSPC) << c.w << "x" << c.h;
  }
  // Frame shots into /dev/full: one warn line, then every further failure only counted.
  setenv("VD_SHOT", "/dev/full", 1);
  setenv("VD_SHOT_EVERY", "1", 1);
  // The settings are forgotten after the environment is changed and before the device starts, so
  // that the coming frames use the new values.
  gpu_capture_settings_forget();
  present_reset_for_test();
  start(4, 2);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(gpu_frame_begin(), 1);
    gpu_frame_end();
  }
  // Every frame is a shot with VD_SHOT_EVERY=1, so four frames give four failures. The log has one
  // line for the first, and the device report gives the total.
  EXPECT_EQ(gpu_shot_write_failures(), 4u);
  EXPECT_EQ(log_.count("gpu: VD_SHOT could not write /dev/full (No space left on device)"), 1) << log_.text();
  EXPECT_EQ(log_.count("could not open"), 0) << log_.text();
  gpu_device_report();
  EXPECT_EQ(log_.count("gpu: VD_SHOT: 4 shot(s) could not be written"), 1) << log_.text();
  gpu_device_destroy();
  unsetenv("VD_SHOT");
  unsetenv("VD_SHOT_EVERY");
  gpu_capture_settings_forget();
}

// Frame shots of headless frames with VD_SHOT_EVERY=1: which numbered files a keep count
// leaves, and that the plain path is never written in keep mode.
TEST_F(RendererCapture, ShotKeepNumbersTheFirstFrames) {
  const std::string base = ::testing::TempDir() + "vd-keep-" + std::to_string(getpid()) + ".ppm";
  // With 3, the five frames leave .000 to .002 and the later two are not kept. A count of 0 does
  // not turn keeping off: it acts like 1 and leaves .000.
  struct Case {
    const char* keep;
    int files;
  } cases[] = {{"3", 3}, {"0", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    setenv("VD_SHOT", base.c_str(), 1);
    setenv("VD_SHOT_EVERY", "1", 1);
    setenv("VD_SHOT_KEEP", c.keep, 1);
    gpu_capture_settings_forget();
    present_reset_for_test();
    start(4, 2);
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(gpu_frame_begin(), 1);
      // Dividing by 255 makes the 8-bit target store exactly 10, 20 and 30, which the file holds
      // as 0a 14 1e.
      gpu_frame_clear(kGpuClearColor, 10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 1, 1, 0);
      gpu_frame_end();
    }
    // All five names are checked, so a file too many is caught as well as one missing. Removing
    // them also matters for the next case, which would otherwise find .001 and .002 left by this
    // one.
    for (int i = 0; i < 5; ++i) {
      char name[600];
      std::snprintf(name, sizeof name, "%s.%03d", base.c_str(), i);
      EXPECT_EQ(exists(name), i < c.files) << name;
      if (i == 0) EXPECT_EQ(slurp(name).substr(0, 14), std::string("P6\n4 2\n255\n\x0a\x14\x1e", 14));
      std::remove(name);
    }
    EXPECT_FALSE(exists(base));
    // Each case starts its own device, and this one must be gone before the next round calls
    // setenv.
    gpu_device_destroy();
  }
  EXPECT_EQ(log_.count("gpu: VD_SHOT_KEEP -- 3 frame(s) kept as"), 1) << log_.text();
  unsetenv("VD_SHOT");
  unsetenv("VD_SHOT_EVERY");
  unsetenv("VD_SHOT_KEEP");
  gpu_capture_settings_forget();
}

TEST_F(RendererCapture, ShotOverwritesOnePathEveryNthFrame) {
  const std::string path = ::testing::TempDir() + "vd-every-" + std::to_string(getpid()) + ".ppm";
  setenv("VD_SHOT", path.c_str(), 1);
  setenv("VD_SHOT_EVERY", "2", 1);
  gpu_capture_settings_forget();
  start(2, 2);
  ASSERT_EQ(gpu_frame_begin(), 1);
  gpu_frame_end();  // headless frame 1: not a multiple of 2
  EXPECT_FALSE(exists(path));
  ASSERT_EQ(gpu_frame_begin(), 1);
  gpu_frame_end();
  // The header is 11 bytes and 2 * 2 pixels of three bytes are 12. The second frame is the first
  // multiple of 2, so the file appears only now.
  EXPECT_EQ(slurp(path).size(), 11u + 12u);
  std::remove(path.c_str());
  gpu_device_destroy();  // before the settings change: the driver's threads read the environment
  unsetenv("VD_SHOT");
  unsetenv("VD_SHOT_EVERY");
  gpu_capture_settings_forget();
}

TEST_F(RendererCapture, LumaSamplingSteps) {
  struct Case {
    uint32_t w, h, samples;
  } cases[] = {{32, 32, 1024}, {64, 64, 4096}, {1920, 1080, (1920 * 1080 - 1) / 506 + 1}, {1, 1, 1}};
  for (const Case& c : cases) {
    std::vector<uint8_t> px(size_t(c.w) * c.h * 4, 0);
    for (size_t i = 0; i < px.size(); i += 4) px[i] = 10, px[i + 1] = 20, px[i + 2] = 30;
    PresentLumaStats s;
    present_luma_stats(px.data(), c.w, c.h, &s);
    EXPECT_EQ(s.samples, c.samples) << c.w << "x" << c.h;
    // The maximum is the brightest single channel, not the luma. The mean uses integer weights for
    // blue, green and red: 280 + 3000 + 2310 = 5590, shifted right by 8, gives 21.
    EXPECT_EQ(s.max, 30u);
    EXPECT_EQ(s.nonblack, c.samples);
    EXPECT_DOUBLE_EQ(s.mean, double((28 * 10 + 150 * 20 + 77 * 30) >> 8));
  }
  const uint8_t dim[4] = {24, 24, 24, 255};
  PresentLumaStats s;
  present_luma_stats(dim, 1, 1, &s);
  EXPECT_EQ(s.nonblack, 0u);  // a peak of 24 is still black
  // The struct still holds the result of the call before, so this shows that an empty image
  // overwrites it with zero samples.
  present_luma_stats(nullptr, 0, 0, &s);
  EXPECT_EQ(s.samples, 0u);
}

TEST_F(RendererCapture, ReadbackRefusals) {
  start(8, 8);
  GpuLayerTexture* t = make_target(4, 4, 0, 0, 0);
  uint32_t px[16];
  EXPECT_EQ(gpu_readback_texture_rgba(g_gpu, nullptr, 4, 4, px, sizeof px), 0);
  EXPECT_EQ(log_.count("gpu readback: called without a device, texture, or destination."), 1);
  // A 4x4 image needs 64 bytes, so 63 is the largest size that must be refused.
  EXPECT_EQ(gpu_readback_texture_rgba(g_gpu, t, 4, 4, px, 63), 0);
  EXPECT_EQ(log_.count("gpu readback: the readback needs 64 bytes, was given 63."), 1);
  EXPECT_EQ(gpu_readback_texture_rgba(g_gpu, t, 0, 4, px, sizeof px), 0);
  // 0x10000 * 0x10000 is 2^32, which wraps to 0 in 32 bits. A byte count worked out that way would
  // seem to fit into any buffer, so this case needs the wider arithmetic to be refused.
  EXPECT_EQ(gpu_readback_texture_rgba(g_gpu, t, 0x10000, 0x10000, px, sizeof px), 0);
  EXPECT_EQ(gpu_readback_texture_rgba(g_gpu, t, 4, 4, px, sizeof px), 1);
  EXPECT_EQ(px[5], kOpaqueBlack);
  gpu_layer_release_texture(g_gpu, t);
}

}  // namespace
}  // namespace vd::gpu::test
