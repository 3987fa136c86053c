// The staging ring and the upload batch: placement, page creation, an over-full ring sent
// on its way in an extra batch, pages bigger than 4 MiB, and the batch running before
// the frame's own command buffer.
#include "renderer_test_support.h"

namespace vd::gpu::test {
namespace {

constexpr uint32_t kMiB = 1u << 20;

using RendererUpload = RendererTest;

TEST_F(RendererUpload, PlacementIsAlignedAndPagesAreMadeOnDemand) {
  start(8, 8);
  uint32_t pages = 0;
  uint64_t made = 0, bytes = 0;
  gpu_staging_ring_stats(&pages, &made, &bytes);
  const uint8_t data[300] = {};
  const GpuStaged a = gpu_staging_write(g_gpu, data, 1);
  const GpuStaged b = gpu_staging_write(g_gpu, data, 300);
  const GpuStaged c = gpu_staging_write(g_gpu, data, 1);
  ASSERT_NE(a.buffer, nullptr);
  EXPECT_EQ(b.buffer, a.buffer);
  EXPECT_EQ(a.offset, 0u);
  EXPECT_EQ(b.offset, 256u);
  EXPECT_EQ(c.offset, 768u);
  uint32_t pages_after = 0;
  uint64_t made_after = 0, bytes_after = 0;
  gpu_staging_ring_stats(&pages_after, &made_after, &bytes_after);
  EXPECT_EQ(pages_after, pages + 1);
  EXPECT_EQ(bytes_after, bytes + 302);
  // After a submitted batch the page is cycled and filled from 0 again.
  gpu_staging_ring_submitted();
  EXPECT_EQ(gpu_staging_write(g_gpu, data, 8).offset, 0u);
  EXPECT_EQ(gpu_staging_write(g_gpu, nullptr, 8).buffer, nullptr);
  EXPECT_EQ(gpu_staging_write(g_gpu, data, 0).buffer, nullptr);
  EXPECT_EQ(log_.count("gpu: an upload of 8 byte(s) has nothing to stage."), 1);
  EXPECT_EQ(gpu_staging_ring_page_bytes(), 0x400000u);
}

// Nine 4 MiB uploads between two frames: the ninth sends the first eight on in a batch of
// their own, and every byte still lands.
TEST_F(RendererUpload, AnOverfullRingFlushesInsteadOfLosingUploads) {
  start(8, 8);
  std::vector<uint32_t> buffers;
  std::vector<uint8_t> bytes(4 * kMiB);
  const uint64_t batches = gpu_upload_batch_submits();
  for (uint32_t i = 0; i < 9; ++i) {
    const uint32_t h = gpu_buffer_create(kGpuBufferVertex, 4 * kMiB);
    ASSERT_NE(h, 0u);
    std::fill(bytes.begin(), bytes.end(), uint8_t(i + 1));
    ASSERT_EQ(gpu_buffer_upload(h, 0, bytes.data(), 4 * kMiB), 1) << "upload " << i << "\n" << log_.text();
    buffers.push_back(h);
  }
  EXPECT_EQ(gpu_upload_batch_submits(), batches + 1);
  EXPECT_EQ(log_.count("exceeded"), 0);
  ASSERT_EQ(gpu_frame_begin(), 1);
  gpu_frame_end();  // the frame end flushes the ninth
  EXPECT_EQ(gpu_upload_batch_submits(), batches + 2);
  for (uint32_t i : {0u, 7u, 8u}) {
    const std::vector<uint8_t> got = read_buffer(res_get(buffers[i], 0, "test")->buffer, 4 * kMiB - 16, 16);
    EXPECT_EQ(got, std::vector<uint8_t>(16, uint8_t(i + 1))) << "buffer " << i;
  }
  uint32_t pages = 0;
  gpu_staging_ring_stats(&pages, nullptr, nullptr);
  EXPECT_EQ(pages, kGpuStagingMaxPages);
}

TEST_F(RendererUpload, BigUploadsGetPagesOfTheirOwnSize) {
  start(8, 8);
  std::vector<uint8_t> six(6 * kMiB, 0x5A);
  uint64_t made = 0;
  gpu_staging_ring_stats(nullptr, &made, nullptr);
  const GpuStaged s = gpu_staging_write(g_gpu, six.data(), uint32_t(six.size()));
  ASSERT_NE(s.buffer, nullptr);
  EXPECT_EQ(s.offset, 0u);
  uint64_t made_after = 0;
  gpu_staging_ring_stats(nullptr, &made_after, nullptr);
  EXPECT_EQ(made_after, made + 1);
  // Fill the other seven pages, then ask for more than any page holds: one page is
  // replaced by one of that size after the batch is sent on.
  std::vector<uint8_t> four(4 * kMiB, 1);
  for (int i = 0; i < 7; ++i) ASSERT_NE(gpu_staging_write(g_gpu, four.data(), 4 * kMiB).buffer, nullptr);
  std::vector<uint8_t> twelve(12 * kMiB, 2);
  const uint32_t h = gpu_buffer_create(kGpuBufferVertex, 12 * kMiB);
  ASSERT_EQ(gpu_buffer_upload(h, 0, twelve.data(), 12 * kMiB), 1) << log_.text();
  EXPECT_EQ(read_buffer(res_get(h, 0, "test")->buffer, 12 * kMiB - 4, 4), std::vector<uint8_t>(4, 2));
}

TEST_F(RendererUpload, UploadsBetweenDrawsOfAFrameReachTheDrawsAfterThem) {
  start(8, 8);
  const uint32_t t = gpu_texture_create(8, 8, kGpuFormatBGRA8, 1);
  std::vector<uint32_t> px(64, 0xFF112233u);
  ASSERT_EQ(gpu_frame_begin(), 1);
  ASSERT_EQ(gpu_texture_upload(t, 0, px.data(), 256), 1);
  EXPECT_EQ(gpu_upload_batch_pass(g_gpu), gpu_upload_batch_pass(g_gpu));  // one batch until it is flushed
  gpu_frame_end();
  EXPECT_EQ(read_level(res_get(t, 1, "test")->texture, 0, 8, 8)[63], 0xFF112233u);
}

}  // namespace
}  // namespace vd::gpu::test
