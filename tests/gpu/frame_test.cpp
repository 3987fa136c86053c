// The frame on headless targets: what an empty frame clears to, clears that arrive
// mid-frame, viewport clipping, render destinations, bind de-duplication, frame epochs,
// VD_MAX_FRAMES and the device report.
#include <cstdlib>

#include "renderer_test_support.h"

namespace vd::gpu::test {
namespace {

constexpr uint32_t kGreen = 0xFF00FF00, kRed = 0xFFFF0000, kBlue = 0xFF0000FF;

using RendererFrame = RendererTest;

TEST_F(RendererFrame, EmptyFrameIsOpaqueBlackWithDepthOne) {
  start(16, 16);
  ASSERT_EQ(gpu_frame_begin(), 1);
  EXPECT_TRUE(gpu_frame_in_progress());
  gpu_frame_end();
  EXPECT_FALSE(gpu_frame_in_progress());
  for (uint32_t p : read_headless()) ASSERT_EQ(p, kOpaqueBlack);
  EXPECT_EQ(gpu_frames_presented(), 1u);

  // Depth was cleared to 1.0: a rectangle at z 0.999 passes a less-than test everywhere.
  ASSERT_EQ(gpu_frame_begin(), 1);
  draw_rect(pipeline(GpuLayerCompareOp::Less, false), -1, -1, 1, 1, 0.999f, 0, 255, 0);
  gpu_frame_end();
  for (uint32_t p : read_headless()) ASSERT_EQ(p, kGreen);
}

TEST_F(RendererFrame, DepthOnlyClearMidFrameKeepsTheColour) {
  start(16, 16);
  ASSERT_EQ(gpu_frame_begin(), 1);
  gpu_frame_clear(kGpuClearColor, 1, 0, 0, 1, 1.0f, 0);  // waits for the pass
  GpuLayerGraphicsPipeline* p = pipeline(GpuLayerCompareOp::Less, true);
  draw_rect(p, -1, -1, 0, 1, 0.5f, 0, 255, 0);  // left half green at depth 0.5
  gpu_frame_clear(kGpuClearDepth, 0, 0, 1, 1, 1.0f, 0);
  draw_rect(p, -1, 0, 1, 1, 0.7f, 0, 0, 255);  // top half blue at 0.7: passes only after the depth clear
  gpu_frame_end();
  const std::vector<uint32_t> px = read_headless();
  EXPECT_EQ(px[2 * 16 + 2], kBlue);    // top left: the depth 0.5 was cleared
  EXPECT_EQ(px[2 * 16 + 13], kBlue);   // top right
  EXPECT_EQ(px[13 * 16 + 2], kGreen);  // bottom left: colour kept across the reopen
  EXPECT_EQ(px[13 * 16 + 13], kRed);   // bottom right: the first clear kept
  EXPECT_EQ(g_late_clears.load(), 1u);
}

TEST_F(RendererFrame, ClearWithoutAnOpenFrameIsIgnored) {
  start(8, 8);
  gpu_frame_clear(kGpuClearColor, 1, 1, 1, 1, 1, 0);
  ASSERT_EQ(gpu_frame_begin(), 1);
  gpu_frame_end();
  for (uint32_t p : read_headless()) ASSERT_EQ(p, kOpaqueBlack);
}

// Each viewport (after the one before it) and the columns a full-viewport rectangle then covers.
TEST_F(RendererFrame, ViewportIsClippedToTheTarget) {
  start(640, 2);
  struct Case {
    int32_t x, width;
    uint32_t first, last;  // covered columns
  };
  const Case cases[] = {
      {10, 0, 10, 10},      // width 0 becomes 1
      {100, 50, 100, 149},  //
      {700, 20, 100, 149},  // outside: refused, the previous viewport stays
      {800, 20, 0, 639},    // the new pass opened on the refused one: the whole target; no second message
      {-10, 30, 0, 29},     // x clamped to 0, the width kept
      {600, 100, 600, 639}, // cut at the right edge
  };
  GpuLayerGraphicsPipeline* p = pipeline(GpuLayerCompareOp::Always, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "viewport x " << c.x << " width " << c.width);
    ASSERT_EQ(gpu_frame_begin(), 1);
    gpu_pass_begin();
    gpu_frame_viewport(c.x, 0, c.width, 2, 0, 1);
    draw_rect(p, -1, -1, 1, 1, 0.5f, 0, 255, 0);
    gpu_frame_end();
    const std::vector<uint32_t> px = read_headless();
    for (uint32_t col = 0; col < 640; ++col)
      ASSERT_EQ(px[col], (col >= c.first && col <= c.last) ? kGreen : kOpaqueBlack) << "column " << col;
  }
  EXPECT_EQ(log_.count("does not intersect the 640x2 target"), 1);
  EXPECT_EQ(log_.count("viewport 20x2 at (700,0)"), 1);
}

TEST_F(RendererFrame, RenderDestinationsAreReportedWhenTheyChange) {
  start(8, 8);
  for (uint32_t index : {0u, 2u, 3u, 2u, 2u, 0u}) gpu_frame_bind_target(index);
  EXPECT_EQ(log_.count("the engine bound render destination 2,"), 2);
  EXPECT_EQ(log_.count("the engine bound render destination 3,"), 1);
  EXPECT_EQ(log_.count("the engine bound render destination 0,"), 0);
}

TEST_F(RendererFrame, BindsAreSkippedOnlyWhenNothingChanged) {
  GpuPassBinds b{};
  auto* p1 = reinterpret_cast<GpuLayerGraphicsPipeline*>(0x10);
  auto* p2 = reinterpret_cast<GpuLayerGraphicsPipeline*>(0x20);
  auto* vb = reinterpret_cast<GpuLayerBuffer*>(0x30);
  auto* ib = reinterpret_cast<GpuLayerBuffer*>(0x40);
  EXPECT_EQ(gpu_pass_binds_pipeline_changed(&b, p1), 1);
  EXPECT_EQ(gpu_pass_binds_pipeline_changed(&b, p1), 0);
  EXPECT_EQ(gpu_pass_binds_pipeline_changed(&b, p2), 1);
  EXPECT_EQ(gpu_pass_binds_pipeline_changed(&b, nullptr), 1);
  EXPECT_EQ(gpu_pass_binds_pipeline_changed(&b, nullptr), 1);  // null is never "unchanged"
  EXPECT_EQ(b.saved_pipeline, 1u);

  EXPECT_EQ(gpu_pass_binds_vertex_changed(&b, vb, 7), 1);
  EXPECT_EQ(gpu_pass_binds_vertex_changed(&b, vb, 7), 0);
  EXPECT_EQ(gpu_pass_binds_vertex_changed(&b, vb, 8), 1);  // uploaded since: rebind
  EXPECT_EQ(gpu_pass_binds_index_changed(&b, ib, 2), 1);
  EXPECT_EQ(gpu_pass_binds_index_changed(&b, ib, 2), 0);
  EXPECT_EQ(gpu_pass_binds_index_changed(&b, ib, 4), 1);

  GpuLayerTextureSamplerBinding s[5] = {};
  s[0].texture = reinterpret_cast<GpuLayerTexture*>(0x50);
  EXPECT_EQ(gpu_pass_binds_samplers_changed(&b, s, 2), 1);
  EXPECT_EQ(gpu_pass_binds_samplers_changed(&b, s, 2), 0);
  EXPECT_EQ(gpu_pass_binds_samplers_changed(&b, s, 1), 1);
  s[0].sampler = reinterpret_cast<GpuLayerSampler*>(0x60);
  EXPECT_EQ(gpu_pass_binds_samplers_changed(&b, s, 1), 1);
  EXPECT_EQ(gpu_pass_binds_samplers_changed(&b, s, 5), 1);
  EXPECT_EQ(gpu_pass_binds_samplers_changed(&b, s, 5), 1);  // more than four: never remembered
  EXPECT_EQ(b.saved_vertex, 1u);
  EXPECT_EQ(b.saved_index, 1u);
  EXPECT_EQ(b.saved_samplers, 1u);

  gpu_pass_binds_reset(&b);
  EXPECT_EQ(gpu_pass_binds_pipeline_changed(&b, p1), 1);
  EXPECT_EQ(b.saved_pipeline, 1u);  // the counters keep counting across passes
}

TEST_F(RendererFrame, EpochsCountFrameCommandBuffers) {
  start(8, 8);
  const uint64_t before = gpu_frame_epoch();
  EXPECT_EQ(gpu_frame_epoch_closed(), before);
  ASSERT_EQ(gpu_frame_begin(), 1);
  EXPECT_EQ(gpu_frame_epoch(), before + 1);
  EXPECT_EQ(gpu_frame_epoch_closed(), before);
  gpu_frame_end();
  EXPECT_EQ(gpu_frame_epoch_closed(), before + 1);
}

TEST_F(RendererFrame, FramesWithoutADeviceOrTargetDoNotBegin) {
  EXPECT_EQ(gpu_frame_begin(), 0);  // no device
  gpu_frame_end();
  ASSERT_EQ(gpu_device_create(), 1);
  // Not headless and no window: counted and said once.
  EXPECT_EQ(gpu_frame_begin(), 0);
  EXPECT_EQ(gpu_frame_begin(), 0);
  EXPECT_EQ(log_.count("frames are being driven with no window"), 1);
  EXPECT_EQ(g_frames_no_window.load(), 2u);
  EXPECT_STREQ(gpu_device_backend(), "vulkan");
}

// VD_MAX_FRAMES and the frame after which the run is asked to stop (0 = never within 20).
// Each value is set before its device starts: the driver's threads read the environment.
TEST_F(RendererFrame, MaxFramesIsReadWithBaseDetection) {
  struct Case {
    const char* value;
    uint32_t stop_after;
  } cases[] = {{"0", 0}, {"-3", 0}, {"0x10", 16}, {"010", 8}, {"", 0}, {"5", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    gpu_device_destroy();
    setenv("VD_MAX_FRAMES", c.value, 1);
    frame_reset_for_test();
    ASSERT_NO_FATAL_FAILURE(start(8, 8));
    uint32_t stopped = 0;
    for (uint32_t frame = 1; frame <= 20 && !stopped; ++frame) {
      ASSERT_EQ(gpu_frame_begin(), 1);
      gpu_frame_end();
      if (gpu_frame_limit_reached()) stopped = frame;
    }
    EXPECT_EQ(stopped, c.stop_after);
  }
  gpu_device_destroy();
  unsetenv("VD_MAX_FRAMES");
  EXPECT_EQ(log_.count("VD_MAX_FRAMES reached (16 presented)"), 1);
  EXPECT_EQ(log_.count("VD_MAX_FRAMES=8 --"), 1);
}

TEST_F(RendererFrame, DeviceReportCountsFramesAndBuckets) {
  start(8, 8);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(gpu_frame_begin(), 1);
    gpu_frame_end();
  }
  log_.clear();
  gpu_device_report();
  EXPECT_EQ(log_.count("gpu: 3 frame(s) presented, 0 skipped for no swapchain texture, 0 with no window, 0 clear(s)"),
            1)
      << log_.text();
  EXPECT_EQ(log_.count("perf: frame wall avg"), 1) << log_.text();
  EXPECT_EQ(log_.count("        <1="), 1) << log_.text();
  EXPECT_EQ(log_.count(" >=200="), 1) << log_.text();
}

TEST_F(RendererFrame, BackbufferSizeIsTheColourTargetOfAHeadlessFrame) {
  start(32, 16);
  ASSERT_EQ(gpu_frame_begin(), 1);
  uint32_t w = 0, h = 0;
  gpu_device_presentation_size(&w, &h);
  EXPECT_EQ(w, 32u);
  EXPECT_EQ(h, 16u);
  gpu_device_presentation_size(nullptr, &h);  // ignored
  gpu_frame_end();
  EXPECT_NE(gpu_depth_format(), GpuLayerTextureFormat::Invalid);
  EXPECT_NE(gpu_depth_target(32, 16), nullptr);
  EXPECT_EQ(gpu_depth_target(0, 16), nullptr);
}

}  // namespace
}  // namespace vd::gpu::test
