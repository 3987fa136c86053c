// Ordering and lifetime in the GPU layer: work runs in submission order across command
// buffers, cycling gives a busy buffer fresh backing (draw-upload-draw in one frame),
// mapped transfer buffers cycle too, released objects live until their command buffers
// finish, fences, and cancelled command buffers never run.
#include "gpu_test_support.h"
#include "gpulayer/gpu_layer_internal.h"

namespace vd::gpu::test {
namespace {

constexpr uint32_t kSize = 16;
constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF;

std::vector<ColorVertex> half_quad(bool right, uint8_t r, uint8_t g, uint8_t b) {
  float x0 = right ? 0.0f : -1.0f, x1 = right ? 1.0f : 0.0f;
  return {{x0, 1, 0, r, g, b, 255}, {x0, -1, 0, r, g, b, 255}, {x1, -1, 0, r, g, b, 255},
          {x0, 1, 0, r, g, b, 255}, {x1, -1, 0, r, g, b, 255}, {x1, 1, 0, r, g, b, 255}};
}

class SyncTest : public GpuTest {};

// The frame records a draw, then an upload batch (its own command buffer, submitted
// first) rewrites the vertex buffer, then the frame draws again. With cycling each draw
// keeps its own contents; without, both draws read what the batch wrote.
TEST_F(SyncTest, CyclingKeepsDrawUploadDrawApartWithinAFrame) {
  for (bool cycle : {true, false}) {
    GpuLayerGraphicsPipeline* p = color_pipeline();
    auto left = half_quad(false, 255, 0, 0);
    auto right = half_quad(true, 0, 255, 0);
    GpuLayerBuffer* vb = make_buffer(kGpuLayerBufferUsageVertex, left.data(), uint32_t(left.size() * sizeof left[0]));
    GpuLayerTexture* target = make_target(kSize, kSize);
    GpuLayerCommandBuffer* frame = gpu_layer_acquire_command_buffer(device_);
    push_identity(frame);
    GpuLayerRenderPass* pass = begin_draw(frame, target, {0, 0, 1, 1}, p, vb);
    gpu_layer_draw_primitives(pass, 6, 1, 0, 0);
    upload_buffer(vb, 0, right.data(), uint32_t(right.size() * sizeof right[0]), cycle);  // submitted now
    bind_vertices(pass, vb);
    gpu_layer_draw_primitives(pass, 6, 1, 0, 0);
    gpu_layer_end_render_pass(pass);
    submit_and_wait(frame);
    auto px = read_pixels(target, kSize, kSize);
    EXPECT_EQ(px[8 * kSize + 3], cycle ? kRed : kBlue) << "cycle " << cycle;
    EXPECT_EQ(px[8 * kSize + 12], kGreen) << "cycle " << cycle;
  }
}

// Frames in flight together, each drawing four columns from one vertex buffer that a
// cycled upload rewrites before every draw: an upload takes only a backing no unfinished
// command buffer uses, so every column keeps its own place and colour; and a backing is
// made only when every other one is busy, so however the rounds overlap with the GPU the
// buffer never has more than the draws in flight plus its first.
TEST_F(SyncTest, CycledUploadsAcrossFramesInFlightKeepEveryDrawsBytes) {
  constexpr int kFrames = 3, kColumns = 4;
  GpuLayerGraphicsPipeline* p = color_pipeline();
  auto column = [](int k, int f) {
    const float x0 = -1.0f + 0.5f * float(k), x1 = x0 + 0.5f;
    const uint8_t r = uint8_t(40 + 60 * k), g = uint8_t(40 + 60 * f), b = 200;
    return std::vector<ColorVertex>{{x0, 1, 0, r, g, b, 255},  {x0, -1, 0, r, g, b, 255}, {x1, -1, 0, r, g, b, 255},
                                    {x0, 1, 0, r, g, b, 255},  {x1, -1, 0, r, g, b, 255}, {x1, 1, 0, r, g, b, 255}};
  };
  const uint32_t bytes = uint32_t(6 * sizeof(ColorVertex));
  GpuLayerBuffer* vb = make_buffer(kGpuLayerBufferUsageVertex, column(0, 0).data(), bytes);
  std::vector<GpuLayerTexture*> targets;
  for (int f = 0; f < kFrames; f++) targets.push_back(make_target(kSize, kSize));
  for (int round = 0; round < 4; round++) {
    for (int f = 0; f < kFrames; f++) {
      GpuLayerCommandBuffer* frame = gpu_layer_acquire_command_buffer(device_);
      push_identity(frame);
      GpuLayerRenderPass* pass = begin_draw(frame, targets[size_t(f)], {0, 0, 0, 1}, p, vb);
      for (int k = 0; k < kColumns; k++) {
        upload_buffer(vb, 0, column(k, f).data(), bytes, true);
        bind_vertices(pass, vb);
        gpu_layer_draw_primitives(pass, 6, 1, 0, 0);
      }
      gpu_layer_end_render_pass(pass);
      ASSERT_TRUE(gpu_layer_submit_command_buffer(frame)) << gpu_layer_get_error();
    }
    for (int f = 0; f < kFrames; f++) {
      auto px = read_pixels(targets[size_t(f)], kSize, kSize);
      for (int k = 0; k < kColumns; k++)
        EXPECT_EQ(px[8 * kSize + uint32_t(4 * k + 2)], argb(uint8_t(40 + 60 * k), uint8_t(40 + 60 * f), 200))
            << "round " << round << " frame " << f << " column " << k;
    }
  }
  EXPECT_LE(vb->backings.size(), size_t(kFrames * kColumns + 1));
}

// A cycled upload of part of a buffer still in use: the fresh backing carries the other
// bytes over, so the rest of the buffer reads as before.
TEST_F(SyncTest, PartialCycledUploadKeepsTheRestOfTheBuffer) {
  GpuLayerGraphicsPipeline* p = color_pipeline();
  auto left = half_quad(false, 255, 0, 0);
  auto right = half_quad(true, 0, 255, 0);
  std::vector<ColorVertex> both = left;
  both.insert(both.end(), right.begin(), right.end());
  GpuLayerBuffer* vb = make_buffer(kGpuLayerBufferUsageVertex, both.data(), uint32_t(both.size() * sizeof both[0]));
  GpuLayerTexture* target = make_target(kSize, kSize);
  GpuLayerCommandBuffer* frame = gpu_layer_acquire_command_buffer(device_);
  push_identity(frame);
  GpuLayerRenderPass* pass = begin_draw(frame, target, {0, 0, 1, 1}, p, vb);
  gpu_layer_draw_primitives(pass, 6, 1, 6, 0);  // the right quad, green
  // Recolour the right quad blue in place (second half only), cycled since the frame uses it.
  auto blue = half_quad(true, 0, 0, 255);
  uint32_t half = uint32_t(blue.size() * sizeof blue[0]);
  upload_buffer(vb, half, blue.data(), half, true);
  bind_vertices(pass, vb);
  gpu_layer_draw_primitives(pass, 6, 1, 0, 0);  // the left quad, from the untouched half
  gpu_layer_end_render_pass(pass);
  submit_and_wait(frame);
  auto px = read_pixels(target, kSize, kSize);
  EXPECT_EQ(px[8 * kSize + 3], kRed);
  EXPECT_EQ(px[8 * kSize + 12], kGreen);  // the earlier draw kept the old bytes
}

// One transfer buffer mapped twice before either upload has run: with cycling each
// upload reads its own bytes, without it both read the second.
TEST_F(SyncTest, MappingWithCycleGivesAPendingTransferBufferFreshMemory) {
  for (bool cycle : {true, false}) {
    uint32_t zero = 0;
    GpuLayerBuffer* a = make_buffer(kGpuLayerBufferUsageVertex, &zero, 4);
    GpuLayerBuffer* b = make_buffer(kGpuLayerBufferUsageVertex, &zero, 4);
    GpuLayerTransferBufferCreateInfo ti{GpuLayerTransferUsage::Upload, 4};
    GpuLayerTransferBuffer* tb = gpu_layer_create_transfer_buffer(device_, &ti);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    GpuLayerCopyPass* copy = gpu_layer_begin_copy_pass(cmd);
    GpuLayerTransferBufferLocation src{tb, 0};
    *static_cast<uint32_t*>(gpu_layer_map_transfer_buffer(device_, tb, cycle)) = 0x11111111;
    GpuLayerBufferRegion ra{a, 0, 4};
    gpu_layer_upload_to_buffer(copy, &src, &ra, false);
    *static_cast<uint32_t*>(gpu_layer_map_transfer_buffer(device_, tb, cycle)) = 0x22222222;
    GpuLayerBufferRegion rb{b, 0, 4};
    gpu_layer_upload_to_buffer(copy, &src, &rb, false);
    gpu_layer_end_copy_pass(copy);
    submit_and_wait(cmd);
    gpu_layer_release_transfer_buffer(device_, tb);

    GpuLayerTransferBufferCreateInfo di{GpuLayerTransferUsage::Download, 8};
    GpuLayerTransferBuffer* down = gpu_layer_create_transfer_buffer(device_, &di);
    cmd = gpu_layer_acquire_command_buffer(device_);
    copy = gpu_layer_begin_copy_pass(cmd);
    GpuLayerBufferRegion sa{a, 0, 4}, sb{b, 0, 4};
    GpuLayerTransferBufferLocation da{down, 0}, db{down, 4};
    gpu_layer_download_from_buffer(copy, &sa, &da);
    gpu_layer_download_from_buffer(copy, &sb, &db);
    gpu_layer_end_copy_pass(copy);
    submit_and_wait(cmd);
    auto* words = static_cast<uint32_t*>(gpu_layer_map_transfer_buffer(device_, down, false));
    EXPECT_EQ(words[0], cycle ? 0x11111111u : 0x22222222u) << "cycle " << cycle;
    EXPECT_EQ(words[1], 0x22222222u) << "cycle " << cycle;
    gpu_layer_release_transfer_buffer(device_, down);
  }
}

// Uploads, then a second pass, then the frame: three command buffers, each reading what
// the one submitted before it wrote.
// Copies of one pass that touch what an earlier copy of the pass wrote: each runs after
// that write (the validation layer's hazard check fails the test otherwise), and the
// bytes read back are the last ones written. Unrelated uploads in between must neither
// hide the earlier write nor stand in for it.
TEST_F(SyncTest, CopiesOfOnePassTouchingAnEarlierWriteRunAfterIt) {
  struct Case {
    const char* name;
    int unrelated;      // uploads to other buffers between the two writes
    bool same_texture;  // the two writes and the read go to a texture, not a buffer
  };
  const Case cases[] = {{"buffer, back to back", 0, false},
                        {"buffer, past other writes", 5, false},
                        {"texture, back to back", 0, true},
                        {"texture, past other writes", 5, true}};
  for (const Case& c : cases) {
    constexpr uint32_t kBytes = 4 * 4 * 4;
    GpuLayerTransferBufferCreateInfo up{GpuLayerTransferUsage::Upload, 2 * kBytes};
    GpuLayerTransferBuffer* source = gpu_layer_create_transfer_buffer(device_, &up);
    GpuLayerTransferBufferCreateInfo down{GpuLayerTransferUsage::Download, kBytes};
    GpuLayerTransferBuffer* back = gpu_layer_create_transfer_buffer(device_, &down);
    ASSERT_TRUE(source && back) << gpu_layer_get_error();
    auto* bytes = static_cast<uint32_t*>(gpu_layer_map_transfer_buffer(device_, source, false));
    for (uint32_t i = 0; i < 2 * kBytes / 4; ++i) bytes[i] = i < kBytes / 4 ? kRed : kGreen;
    gpu_layer_unmap_transfer_buffer(device_, source);
    GpuLayerBuffer* target = make_buffer(kGpuLayerBufferUsageVertex, nullptr, kBytes);
    GpuLayerTexture* texture = make_target(4, 4);
    std::vector<GpuLayerBuffer*> others;
    for (int i = 0; i < c.unrelated; ++i) others.push_back(make_buffer(kGpuLayerBufferUsageVertex, nullptr, kBytes));

    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    GpuLayerCopyPass* copy = gpu_layer_begin_copy_pass(cmd);
    auto write = [&](uint32_t from) {
      if (c.same_texture) {
        GpuLayerTextureTransferInfo info{source, from, 0, 0};
        GpuLayerTextureRegion dst;
        dst.texture = texture;
        dst.w = dst.h = 4;
        gpu_layer_upload_to_texture(copy, &info, &dst, false);
      } else {
        GpuLayerTransferBufferLocation src{source, from};
        GpuLayerBufferRegion dst{target, 0, kBytes};
        gpu_layer_upload_to_buffer(copy, &src, &dst, false);
      }
    };
    write(0);
    for (GpuLayerBuffer* o : others) {
      GpuLayerTransferBufferLocation src{source, 0};
      GpuLayerBufferRegion dst{o, 0, kBytes};
      gpu_layer_upload_to_buffer(copy, &src, &dst, false);
    }
    write(kBytes);
    if (c.same_texture) {
      GpuLayerTextureRegion src;
      src.texture = texture;
      src.w = src.h = 4;
      GpuLayerTextureTransferInfo dst{back, 0, 0, 0};
      gpu_layer_download_from_texture(copy, &src, &dst);
    } else {
      GpuLayerBufferRegion src{target, 0, kBytes};
      GpuLayerTransferBufferLocation dst{back, 0};
      gpu_layer_download_from_buffer(copy, &src, &dst);
    }
    gpu_layer_end_copy_pass(copy);
    submit_and_wait(cmd);
    const auto* got = static_cast<const uint32_t*>(gpu_layer_map_transfer_buffer(device_, back, false));
    for (uint32_t i = 0; i < kBytes / 4; ++i) ASSERT_EQ(got[i], kGreen) << c.name << ", word " << i;
    gpu_layer_unmap_transfer_buffer(device_, back);
    gpu_layer_release_transfer_buffer(device_, source);
    gpu_layer_release_transfer_buffer(device_, back);
    EXPECT_EQ(gpu_layer_validation_error_count(device_), 0u) << c.name;
  }
}

TEST_F(SyncTest, WorkRunsInSubmissionOrderAcrossCommandBuffers) {
  GpuLayerGraphicsPipeline* p = color_pipeline();
  GpuLayerGraphicsPipeline* tp = textured_pipeline();
  auto full = half_quad(false, 0, 0, 0);
  std::vector<ColorVertex> tri = {{-1, -1, 0, 0, 255, 0, 255}, {3, -1, 0, 0, 255, 0, 255}, {-1, 3, 0, 0, 255, 0, 255}};
  GpuLayerBuffer* vb = make_buffer(kGpuLayerBufferUsageVertex, nullptr, uint32_t(tri.size() * sizeof tri[0]));
  GpuLayerTexture* scene = make_target(kSize, kSize);
  GpuLayerTexture* out = make_target(kSize, kSize);
  GpuLayerBuffer* quad = quad_buffer();
  GpuLayerSamplerCreateInfo si;
  GpuLayerSampler* s = make_sampler(si);

  GpuLayerCommandBuffer* shadow = gpu_layer_acquire_command_buffer(device_);
  GpuLayerCommandBuffer* frame = gpu_layer_acquire_command_buffer(device_);
  // Recorded first, submitted last: samples the scene the second command buffer draws.
  GpuLayerRenderPass* fp = begin_draw(frame, out, {1, 0, 0, 1}, tp, quad);
  GpuLayerTextureSamplerBinding b{scene, s};
  gpu_layer_bind_fragment_samplers(fp, 0, &b, 1);
  gpu_layer_draw_primitives(fp, 4, 1, 0, 0);
  gpu_layer_end_render_pass(fp);
  // Draws the vertices the upload (submitted before it) writes.
  push_identity(shadow);
  GpuLayerRenderPass* sp = begin_draw(shadow, scene, {0, 0, 1, 1}, p, vb);
  gpu_layer_draw_primitives(sp, 3, 1, 0, 0);
  gpu_layer_end_render_pass(sp);

  upload_buffer(vb, 0, tri.data(), uint32_t(tri.size() * sizeof tri[0]), false);
  ASSERT_TRUE(gpu_layer_submit_command_buffer(shadow));
  submit_and_wait(frame);
  for (uint32_t px : read_pixels(out, kSize, kSize)) ASSERT_EQ(px, kGreen);
}

TEST_F(SyncTest, ReleasedObjectsLiveUntilTheirCommandBufferFinishes) {
  uint32_t before = gpu_layer_live_object_count(device_);
  GpuLayerGraphicsPipeline* p = color_pipeline();
  pipelines_.clear();  // released by hand below
  auto tri = half_quad(false, 255, 0, 0);
  GpuLayerBufferCreateInfo bi{kGpuLayerBufferUsageVertex, uint32_t(tri.size() * sizeof tri[0])};
  GpuLayerBuffer* vb = gpu_layer_create_buffer(device_, &bi);
  upload_buffer(vb, 0, tri.data(), bi.size, false);
  GpuLayerTexture* target = make_target(kSize, kSize);
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
  push_identity(cmd);
  GpuLayerRenderPass* pass = begin_draw(cmd, target, {0, 0, 1, 1}, p, vb);
  gpu_layer_draw_primitives(pass, 6, 1, 0, 0);
  gpu_layer_end_render_pass(pass);
  // Released while the recorded draw still needs them.
  gpu_layer_release_graphics_pipeline(device_, p);
  gpu_layer_release_buffer(device_, vb);
  EXPECT_GT(gpu_layer_live_object_count(device_), before + 1);
  GpuLayerFence* fence = gpu_layer_submit_command_buffer_and_acquire_fence(cmd);
  ASSERT_NE(fence, nullptr);
  ASSERT_TRUE(gpu_layer_wait_for_fences(device_, true, &fence, 1));
  EXPECT_TRUE(gpu_layer_query_fence(device_, fence));
  gpu_layer_release_fence(device_, fence);
  EXPECT_EQ(read_pixels(target, kSize, kSize)[8 * kSize + 3], kRed);
  EXPECT_EQ(gpu_layer_live_object_count(device_), before + 1);  // only the target is left
}

TEST_F(SyncTest, FencesWaitAllOrAnyAndOutliveTheirCommandBuffers) {
  std::vector<GpuLayerFence*> fences;
  for (int i = 0; i < 4; i++) {
    GpuLayerTexture* t = make_target(64, 64);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    GpuLayerRenderPass* pass = begin_clear(cmd, t, {0, 1, 0, 1});
    gpu_layer_end_render_pass(pass);
    GpuLayerFence* f = gpu_layer_submit_command_buffer_and_acquire_fence(cmd);
    ASSERT_NE(f, nullptr);
    fences.push_back(f);
  }
  EXPECT_TRUE(gpu_layer_wait_for_fences(device_, false, fences.data(), uint32_t(fences.size())));
  EXPECT_TRUE(gpu_layer_wait_for_fences(device_, true, fences.data(), uint32_t(fences.size())));
  // The records are recycled for new work while the caller still holds the fences.
  for (int i = 0; i < 8; i++) {
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    ASSERT_TRUE(gpu_layer_submit_command_buffer(cmd));
  }
  ASSERT_TRUE(gpu_layer_wait_for_idle(device_));
  for (GpuLayerFence* f : fences) EXPECT_TRUE(gpu_layer_query_fence(device_, f));
  for (GpuLayerFence* f : fences) gpu_layer_release_fence(device_, f);
  // A fence released before its work finished is dropped safely.
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
  GpuLayerFence* early = gpu_layer_submit_command_buffer_and_acquire_fence(cmd);
  gpu_layer_release_fence(device_, early);
}

TEST_F(SyncTest, CancelledCommandBufferNeverRuns) {
  GpuLayerTexture* target = make_target(kSize, kSize);
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
  GpuLayerRenderPass* pass = begin_clear(cmd, target, {0, 1, 0, 1});
  gpu_layer_end_render_pass(pass);
  submit_and_wait(cmd);
  cmd = gpu_layer_acquire_command_buffer(device_);
  pass = begin_clear(cmd, target, {1, 0, 0, 1});
  gpu_layer_end_render_pass(pass);
  EXPECT_TRUE(gpu_layer_cancel_command_buffer(cmd));
  EXPECT_FALSE(gpu_layer_submit_command_buffer(cmd));  // gone back to the free list
  for (uint32_t px : read_pixels(target, kSize, kSize)) ASSERT_EQ(px, kGreen);
}

// Many frames reuse a handful of command buffer records and uniform chunks.
TEST_F(SyncTest, ManyFramesRecycleTheirRecords) {
  GpuLayerGraphicsPipeline* p = color_pipeline();
  auto tri = half_quad(true, 0, 255, 0);
  GpuLayerBuffer* vb = make_buffer(kGpuLayerBufferUsageVertex, tri.data(), uint32_t(tri.size() * sizeof tri[0]));
  GpuLayerTexture* target = make_target(kSize, kSize);
  uint32_t live = 0;
  for (int frame = 0; frame < 200; frame++) {
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    push_identity(cmd);
    GpuLayerRenderPass* pass = begin_draw(cmd, target, {0, 0, 1, 1}, p, vb);
    gpu_layer_draw_primitives(pass, 6, 1, 0, 0);
    gpu_layer_end_render_pass(pass);
    ASSERT_TRUE(gpu_layer_submit_command_buffer(cmd)) << gpu_layer_get_error();
    if (frame == 10) live = gpu_layer_live_object_count(device_);
  }
  EXPECT_EQ(gpu_layer_live_object_count(device_), live);
  EXPECT_EQ(read_pixels(target, kSize, kSize)[8 * kSize + 12], kGreen);
}

}  // namespace
}  // namespace vd::gpu::test
