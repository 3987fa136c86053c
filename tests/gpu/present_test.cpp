// Scene targets and the composite, the windowless fence ring, headless sizes and reads,
// off-screen frames and the present self-test.
#include "renderer_test_support.h"

namespace vd::gpu::test {
namespace {

// Opaque colours as the readbacks give them, 0xAARRGGBB in a 32-bit word.
constexpr uint32_t kRed = 0xFFFF0000, kBlue = 0xFF0000FF;

using RendererPresent = RendererTest;

// Makes a texture that a pass can render into and a test can read back. Blue is its first byte, so
// on a little-endian machine a texel reads as 0xAARRGGBB. The caller owns it and releases it.
GpuLayerTexture* make_output(uint32_t w, uint32_t h) {
  GpuLayerTextureCreateInfo info;
  info.format = GpuLayerTextureFormat::B8G8R8A8Unorm;
  info.usage = kGpuLayerTextureUsageColorTarget | kGpuLayerTextureUsageSampler;
  info.width = w;
  info.height = h;
  return gpu_layer_create_texture(g_gpu, &info);
}

// The scale is the smaller of 1280 / 640 = 2 and 720 / 480 = 1.5. At 1.5 the scene becomes
// 960x720, which leaves (1280 - 960) / 2 = 160 columns on each side, so red runs from column 160
// to 1119.
TEST_F(RendererPresent, SceneIsAspectFittedWithBlackBars) {
  start(8, 8);
  ASSERT_EQ(gpu_device_set_backbuffer_size(640, 480), 1);
  EXPECT_EQ(gpu_present_is_configured(), 1);
  uint32_t sw = 0, sh = 0;
  GpuLayerTexture* scene = gpu_present_scene(g_gpu, &sw, &sh);
  ASSERT_NE(scene, nullptr);
  EXPECT_EQ(sw, 640u);
  EXPECT_EQ(sh, 480u);
  // Fill the scene red through an off-screen style pass, then composite into 1280x720.
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
  GpuLayerColorTargetInfo color;
  color.texture = scene;
  color.load_op = GpuLayerLoadOp::Clear;
  color.clear_color = {1, 0, 0, 1};
  // The pass holds no draw; its clear on load is what fills the scene.
  gpu_layer_end_render_pass(gpu_layer_begin_render_pass(cmd, &color, 1, nullptr));
  GpuLayerTexture* out = make_output(1280, 720);
  ASSERT_EQ(gpu_present_composite(cmd, out, 1280, 720), 1);
  ASSERT_EQ(gpu_frame_submit(g_gpu, cmd, kGpuFrameWaitDrain), 1);
  std::vector<uint32_t> px(1280 * 720);
  ASSERT_EQ(gpu_readback_texture_rgba(g_gpu, out, 1280, 720, px.data(), px.size() * 4), 1);
  // The first, middle and last rows: the image fills the height, so black belongs at the sides
  // alone.
  for (uint32_t row : {0u, 360u, 719u}) {
    EXPECT_EQ(px[row * 1280 + 0], kOpaqueBlack);
    EXPECT_EQ(px[row * 1280 + 159], kOpaqueBlack);
    EXPECT_EQ(px[row * 1280 + 160], kRed);
    EXPECT_EQ(px[row * 1280 + 1119], kRed);
    EXPECT_EQ(px[row * 1280 + 1120], kOpaqueBlack);
    EXPECT_EQ(px[row * 1280 + 1279], kOpaqueBlack);
  }
  // cmd was submitted above and takes no more commands, so this call relies on the missing output
  // being refused before anything is recorded.
  EXPECT_EQ(gpu_present_composite(cmd, nullptr, 1280, 720), 0);
  EXPECT_EQ(log_.count("refusing to composite logical 640x480 into output 1280x720"), 1);
  gpu_layer_release_texture(g_gpu, out);
}

TEST_F(RendererPresent, ResizeKeepsTheOldTargetsWhenTheNewOnesCannotBeMade) {
  start(8, 8);
  const GpuLayerTextureFormat depth = gpu_depth_format();
  ASSERT_EQ(gpu_present_resize_targets(g_gpu, 320, 240, depth), 1);
  // Cleared so that the empty log below speaks for the repeated call alone.
  log_.clear();
  EXPECT_EQ(gpu_present_resize_targets(g_gpu, 320, 240, depth), 1);  // same size: nothing to do
  EXPECT_EQ(log_.text(), "");
  EXPECT_EQ(gpu_present_resize_targets(g_gpu, 0, 240, depth), 0);
  EXPECT_EQ(log_.count("refusing a zero-sized logical D3D backbuffer (0x240)"), 1);
  EXPECT_EQ(gpu_present_resize_targets(nullptr, 320, 240, depth), 0);
  // A side of 100000 is beyond what GPU textures allow, so creating the targets fails. The old
  // scene must not be released before the new one exists, or nothing would be left to return
  // below.
  EXPECT_EQ(gpu_present_resize_targets(g_gpu, 100000, 100000, depth), 0);
  EXPECT_EQ(log_.count("Keeping the existing 320x240 scene."), 1) << log_.text();
  uint32_t w = 0, h = 0;
  EXPECT_NE(gpu_present_scene(g_gpu, &w, &h), nullptr);
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 240u);
}

TEST_F(RendererPresent, TheFourthFencedFrameWaitsForTheFirst) {
  start(8, 8);
  // Frame 1 downloads a known texture; once the fourth frame is submitted it must be done.
  GpuLayerTexture* tex = make_output(4, 4);
  GpuLayerCommandBuffer* fill = gpu_layer_acquire_command_buffer(g_gpu);
  GpuLayerColorTargetInfo color;
  color.texture = tex;
  color.load_op = GpuLayerLoadOp::Clear;
  color.clear_color = {0, 0, 1, 1};
  gpu_layer_end_render_pass(gpu_layer_begin_render_pass(fill, &color, 1, nullptr));
  // Each ring submission waits for the one three before it: the fourth for frame 1, the fifth for
  // frame 2. At most three frames are then in flight.
  ASSERT_EQ(gpu_frame_submit(g_gpu, fill, kGpuFrameWaitRing), 1);  // frame 1
  // 64 bytes hold the 4 x 4 texels at 4 bytes each.
  GpuLayerTransferBufferCreateInfo ti{GpuLayerTransferUsage::Download, 64};
  GpuLayerTransferBuffer* tb = gpu_layer_create_transfer_buffer(g_gpu, &ti);
  for (int frame = 2; frame <= 4; ++frame) {
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
    // Frame 2 carries the download of what frame 1 cleared; frames 3 and 4 are empty and just move
    // the ring on.
    if (frame == 2) {
      GpuLayerCopyPass* copy = gpu_layer_begin_copy_pass(cmd);
      GpuLayerTextureRegion from;
      from.texture = tex;
      from.w = from.h = 4;
      GpuLayerTextureTransferInfo to{tb, 0, 0, 0};
      gpu_layer_download_from_texture(copy, &from, &to);
      gpu_layer_end_copy_pass(copy);
    }
    ASSERT_EQ(gpu_frame_submit(g_gpu, cmd, kGpuFrameWaitRing), 1);
  }
  GpuLayerCommandBuffer* fifth = gpu_layer_acquire_command_buffer(g_gpu);
  ASSERT_EQ(gpu_frame_submit(g_gpu, fifth, kGpuFrameWaitRing), 1);  // waits for frame 2, the download
  uint32_t first = 0;
  // Read without a drain before it: the blue texel is there because the fifth submission has
  // waited for the copy.
  std::memcpy(&first, gpu_layer_map_transfer_buffer(g_gpu, tb, false), 4);
  gpu_layer_unmap_transfer_buffer(g_gpu, tb);
  EXPECT_EQ(first, kBlue);
  // Later frames may still be running, so the queue is drained before the buffer and the texture
  // are released.
  gpu_frame_submit_drain(g_gpu);
  gpu_layer_release_transfer_buffer(g_gpu, tb);
  gpu_layer_release_texture(g_gpu, tex);
}

TEST_F(RendererPresent, HeadlessTargetFollowsTheBackbufferUnlessSized) {
  // A size of 0x0 means none of its own: the target takes the backbuffer's size, 800x600 until
  // another is set.
  gpu_device_headless(1, 0, 0);  // the start-up's --no-window
  start(0, 0);
  EXPECT_EQ(log_.count("gpu: HEADLESS -- frames render into an off-screen 800x600 target"), 1);
  uint32_t w = 0, h = 0;
  char reason[256] = "";
  // The target is made by the first frame and not by start, so asking for its size or pixels
  // before then fails.
  EXPECT_EQ(gpu_device_headless_size(&w, &h, reason, sizeof reason), 0);
  EXPECT_NE(std::string(reason).find("not headless"), std::string::npos) << reason;  // no target yet
  std::vector<uint32_t> px(800 * 600);
  EXPECT_EQ(gpu_device_headless_read(px.data(), uint32_t(px.size() * 4), &w, &h), 0);
  EXPECT_EQ(log_.count("no frame has been rendered"), 1);
  ASSERT_EQ(gpu_frame_begin(), 1);
  gpu_frame_end();
  ASSERT_EQ(gpu_device_headless_size(&w, &h, reason, sizeof reason), 1);
  EXPECT_EQ(w, 800u);
  EXPECT_EQ(h, 600u);
  // 800 * 600 pixels of 4 bytes need 1920000. A buffer that is too small is refused whole, not
  // filled in part.
  EXPECT_EQ(gpu_device_headless_read(px.data(), 100, &w, &h), 0);
  EXPECT_EQ(log_.count("gpu: the readback needs 1920000 bytes, was given 100."), 1);
  // The new size is taken up by the next gpu_frame_begin, so a frame has to follow before it can
  // be checked.
  ASSERT_EQ(gpu_device_set_backbuffer_size(1024, 768), 1);
  ASSERT_EQ(gpu_frame_begin(), 1);
  uint32_t pw = 0, ph = 0;
  gpu_device_presentation_size(&pw, &ph);
  EXPECT_EQ(pw, 1024u);
  EXPECT_EQ(ph, 768u);
  gpu_frame_end();
  EXPECT_EQ(gpu_device_headless_size(&w, &h, nullptr, 0), 1);
  EXPECT_EQ(w, 1024u);

  // An explicit size stays.
  gpu_device_destroy();
  present_reset_for_test();
  // With a size given, the backbuffer may change to 1024x768 and the target still stays at
  // 320x200.
  start(320, 200);
  ASSERT_EQ(gpu_device_set_backbuffer_size(1024, 768), 1);
  ASSERT_EQ(gpu_frame_begin(), 1);
  gpu_frame_end();
  EXPECT_EQ(gpu_device_headless_size(&w, &h, nullptr, 0), 1);
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 200u);
  // Counted from the restart: the two frames of the first device are not in it.
  EXPECT_EQ(gpu_headless_frames(), 1u);
}

TEST_F(RendererPresent, ResizeInsideAHeadlessFrameKeepsItsTargetAlive) {
  start(0, 0);
  gpu_device_headless(1, 0, 0);
  ASSERT_EQ(gpu_frame_begin(), 1);
  // Changing the size while a frame is open leaves that frame's target in place. Replacing it here
  // would release a texture that the clear and the end of the frame still use.
  ASSERT_EQ(gpu_device_set_backbuffer_size(64, 32), 1);
  gpu_frame_clear(kGpuClearColor, 0, 0, 1, 1, 1, 0);
  gpu_frame_end();  // still the 800x600 target
  ASSERT_EQ(gpu_frame_begin(), 1);
  gpu_frame_clear(kGpuClearColor, 1, 0, 0, 1, 1, 0);
  gpu_frame_end();
  const std::vector<uint32_t> px = read_headless();
  // The second frame began after the change, so it has the new size, and its red shows that the
  // read returns the latest frame.
  ASSERT_EQ(px.size(), 64u * 32u);
  EXPECT_EQ(px[0], kRed);
}

TEST_F(RendererPresent, OffscreenFramesClearContinueAndRead) {
  std::vector<uint32_t> px(16 * 8);
  EXPECT_EQ(gpu_offscreen_begin(16, 8, 0, 0, 1, 1), 0);
  EXPECT_EQ(log_.count("gpu: no device."), 1);
  start(0, 0);
  EXPECT_EQ(gpu_offscreen_read(px.data(), uint32_t(px.size() * 4)), 0);
  EXPECT_EQ(log_.count("gpu: no off-screen target."), 1);
  ASSERT_EQ(gpu_offscreen_begin(16, 8, 0, 0, 1, 1), 1);
  EXPECT_TRUE(gpu_frame_in_progress());
  // 16 bytes are too few for 16 * 8 pixels, which need 512. The refusal leaves the frame readable,
  // so the full read after it succeeds.
  EXPECT_EQ(gpu_offscreen_read(px.data(), 16), 0);
  ASSERT_EQ(gpu_offscreen_read(px.data(), uint32_t(px.size() * 4)), 1);
  for (uint32_t p : px) ASSERT_EQ(p, kBlue);
  // Opens another frame at the same size without a colour being given. Blue in the next read would
  // mean that the earlier picture had carried over.
  ASSERT_EQ(gpu_offscreen_next_no_clear(), 1);
  ASSERT_EQ(gpu_offscreen_read(px.data(), uint32_t(px.size() * 4)), 1);
  for (uint32_t p : px) ASSERT_EQ(p, kOpaqueBlack);  // a continued frame starts as any fresh one
  gpu_offscreen_end();
  EXPECT_FALSE(gpu_frame_in_progress());
  // Ending gives up the target, so there is nothing to continue until another begin.
  EXPECT_EQ(gpu_offscreen_next_no_clear(), 0);
  EXPECT_EQ(log_.count("gpu: no off-screen target to continue."), 1);
}

TEST_F(RendererPresent, AnOffscreenFrameEndsAGameFrameStillOpen) {
  start(8, 8);
  ASSERT_EQ(gpu_frame_begin(), 1);
  // The game frame is still open here. Beginning off-screen finishes it first, which is why it
  // already counts as presented on the next line.
  ASSERT_EQ(gpu_offscreen_begin(4, 4, 0, 1, 0, 1), 1);
  EXPECT_EQ(gpu_frames_presented(), 1u);
  std::vector<uint32_t> px(16);
  ASSERT_EQ(gpu_offscreen_read(px.data(), 64), 1);
  EXPECT_EQ(px[15], 0xFF00FF00u);
  gpu_offscreen_end();
}

// start is not called here: the self-test runs without a device from the test and leaves none
// behind.
TEST_F(RendererPresent, PresentSelftestPasses) {
  renderer_environment();
  EXPECT_EQ(gpu_present_selftest(), 0) << log_.text();
  EXPECT_EQ(log_.count("gpu present selftest: PASSED"), 1);
  EXPECT_FALSE(gpu_device_ready());
}

}  // namespace
}  // namespace vd::gpu::test
