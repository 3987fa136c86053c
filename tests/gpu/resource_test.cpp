// The resource table: handle checks and their refusal texts, the table limit, buffer and
// texture uploads that land, BGR8 expansion, level sizes, cube checks and shutdown.
#include "renderer_test_support.h"

namespace vd::gpu::test {
namespace {

using RendererResource = RendererTest;

// Buffers and textures draw their numbers from one table, so on a fresh device the buffer gets
// handle 1 and the texture handle 2. The literal handles in the expected texts rest on that order
// of creation.
TEST_F(RendererResource, HandlesAreCheckedWithTheOperationNamed) {
  start(8, 8);
  gpu_buffer_destroy(0);
  EXPECT_EQ(log_.count("gpu: buffer destroy given handle 0, which was never created."), 1);
  const uint32_t b = gpu_buffer_create(kGpuBufferVertex, 64);
  const uint32_t t = gpu_texture_create(4, 4, kGpuFormatBGRA8, 1);
  ASSERT_NE(b, 0u);
  ASSERT_NE(t, 0u);
  // A handle of the wrong kind is refused by its record, with the operation and the actual kind in
  // the text.
  EXPECT_EQ(gpu_texture_upload(b, 0, "xxxx", 4), 0);
  EXPECT_EQ(log_.count("gpu: texture upload given handle 1, which is a buffer."), 1);
  EXPECT_EQ(gpu_buffer_upload(t, 0, "xxxx", 4), 0);
  EXPECT_EQ(log_.count("gpu: buffer upload given handle 2, which is a texture."), 1);
  gpu_buffer_destroy(b);
  gpu_buffer_destroy(b);
  EXPECT_EQ(log_.count("gpu: buffer destroy given handle 1, which has been destroyed."), 1);
  // A destroyed buffer reports serial 0, so 0 can stand for "not live".
  EXPECT_EQ(gpu_buffer_serial(b), 0u);
  EXPECT_EQ(gpu_buffer_upload(99, 0, "x", 1), 0);
  EXPECT_EQ(log_.count("given handle 99, which was never created"), 1);
  // The operation text serves the refusal messages; a valid lookup gives the same record whatever
  // the text says.
  EXPECT_EQ(res_get(t, 1, "draw"), res_get(t, 1, "draw stage 1"));
}

TEST_F(RendererResource, TheTableHolds4096AndReusesAFreedRecord) {
  start(8, 8);
  std::vector<uint32_t> handles;
  for (uint32_t i = 0; i < kGpuMaxResources; ++i) {
    const uint32_t h = gpu_buffer_create(kGpuBufferVertex, 16);
    // The handle is the record's index plus one, which leaves 0 free to mean failure.
    ASSERT_EQ(h, i + 1);
    handles.push_back(h);
  }
  EXPECT_EQ(gpu_buffer_create(kGpuBufferVertex, 16), 0u);
  EXPECT_EQ(log_.count("gpu: more than 4096 live resources."), 1);
  // With the table full, this frees the one record available, so the next creation must return
  // 1234 again. A copy of the old handle would then name the new buffer.
  gpu_buffer_destroy(1234);
  EXPECT_EQ(gpu_buffer_create(kGpuBufferVertex, 16), 1234u);
  // Shutdown empties the table: every handle is unknown again.
  gpu_device_destroy();
  ASSERT_EQ(gpu_device_create(), 1);
  // Handle 1 was live until shutdown. Clearing the log makes the count below cover just the new
  // device, where the answer must be "never created" and not "destroyed".
  log_.clear();
  gpu_buffer_destroy(1);
  EXPECT_EQ(log_.count("which was never created"), 1);
}

TEST_F(RendererResource, BufferUploadsLandInRangeAndRenewTheSerial) {
  start(8, 8);
  EXPECT_EQ(gpu_buffer_create(kGpuBufferVertex, 0), 0u);
  EXPECT_EQ(log_.count("a zero-byte buffer was asked for"), 1);
  const uint32_t h = gpu_buffer_create(kGpuBufferVertex, 64);
  const uint64_t serial = gpu_buffer_serial(h);
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // 60 + 8 = 68 lies past the end at 64, and the upload is refused whole, not cut short.
  EXPECT_EQ(gpu_buffer_upload(h, 60, bytes, 8), 0);
  EXPECT_EQ(log_.count("gpu: upload of 8 bytes at 60 is outside a 64 byte buffer. Refusing."), 1);
  // In 32 bits 0xFFFFFFFC + 8 wraps to 4, which would pass a plain comparison with 64.
  EXPECT_EQ(gpu_buffer_upload(h, 0xFFFFFFFCu, bytes, 8), 0);  // the sum does not wrap
  EXPECT_EQ(gpu_buffer_serial(h), serial);
  // 60 + 4 = 64 ends exactly at the buffer's end and is allowed. The new serial tells holders of
  // the old one that the contents changed.
  EXPECT_EQ(gpu_buffer_upload(h, 60, bytes, 4), 1);
  EXPECT_GT(gpu_buffer_serial(h), serial);
  EXPECT_EQ(gpu_buffer_upload(h, 64, bytes, 0), 1);  // nothing to do
  EXPECT_EQ(gpu_buffer_upload(h, 8, bytes + 4, 4), 1);
  // read_buffer flushes the pending uploads first, so both writes are in the buffer before it is
  // copied back.
  const std::vector<uint8_t> got = read_buffer(res_get(h, 0, "test")->buffer, 0, 64);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 60, got.end()), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 8, got.begin() + 12), (std::vector<uint8_t>{5, 6, 7, 8}));
}

TEST_F(RendererResource, IndexBuffersMoveOncePerUploadAfterADraw) {
  start(8, 8);
  const uint32_t h = gpu_buffer_create(kGpuBufferIndex, 1000);
  ASSERT_NE(h, 0u);
  GpuResource* r = res_get(h, 0, "test");
  // The region is larger than the request: 1000 bytes are rounded up to 1024.
  EXPECT_EQ(r->index.region.size, 1024u);
  const uint16_t first[4] = {1, 2, 3, 4}, second[4] = {5, 6, 7, 8}, third[4] = {9, 10, 11, 12};
  ASSERT_EQ(gpu_frame_begin(), 1);
  ASSERT_EQ(gpu_buffer_upload(h, 0, first, sizeof first), 1);  // not drawn yet: in place
  // Kept by value, because the next upload replaces the region inside the record.
  const GpuIndexRegion original = r->index.region;
  // Marks the region as drawn in the open frame without recording a draw. From here an upload must
  // go to another region, or the earlier draw would see the new indices.
  gpu_index_storage_note_draw(&r->index);
  ASSERT_EQ(gpu_buffer_upload(h, 0, second, sizeof second), 1);
  const GpuIndexRegion moved = r->index.region;
  EXPECT_NE(moved.offset, original.offset);
  // The mark belongs to the current region, so the moved one needs its own before the third upload
  // has a reason to move again.
  gpu_index_storage_note_draw(&r->index);
  ASSERT_EQ(gpu_buffer_upload(h, 0, third, sizeof third), 1);
  EXPECT_NE(r->index.region.offset, moved.offset);
  gpu_frame_end();
  // The draws of the frame still read what was there when they were recorded.
  const std::vector<uint8_t> old_bytes = read_buffer(r->buffer, original.offset, 8);
  const std::vector<uint8_t> new_bytes = read_buffer(r->buffer, r->index.region.offset, 8);
  EXPECT_EQ(old_bytes[0], 1);
  EXPECT_EQ(new_bytes[0], 9);
  // Three regions were handed out, one at creation and two for the moves; the original and the
  // first moved one are waiting.
  gpu_index_storage_report();
  EXPECT_EQ(log_.count("3 region(s) handed out, 0 reused; 2 buffer(s) moved because the open frame had drawn them; 2 "
                       "region(s) waiting"),
            1)
      << log_.text();
  // After the frame closed, the retired regions are handed out again.
  const uint32_t again = gpu_buffer_create(kGpuBufferIndex, 1000);
  // Of the two waiting regions, the one retired last is handed out first.
  EXPECT_EQ(res_get(again, 0, "test")->index.region.offset, moved.offset);
}

TEST_F(RendererResource, LevelBytesByFormat) {
  struct Case {
    uint32_t format, w, h, bytes;
  } cases[] = {{kGpuFormatBGRA8, 4, 4, 64}, {kGpuFormatRGBA8, 3, 1, 12}, {kGpuFormatBGR8, 2, 2, 16},
               {kGpuFormatBC1, 5, 3, 16},   {kGpuFormatBC2, 5, 3, 32},  {kGpuFormatBC3, 1, 1, 16},
               {7, 4, 4, 0},                {0, 4, 4, 0}};
  // BGR8 counts four bytes a pixel because it is stored expanded: 2x2 gives 16, not 12. Block
  // formats round up to 4x4 blocks: 5x3 is two blocks, so 16 bytes in BC1 and 32 in BC2, and a 1x1
  // BC3 level still takes one block of 16. Unknown formats give 0.
  for (const Case& c : cases) EXPECT_EQ(gpu_texture_level_bytes(c.format, c.w, c.h), c.bytes) << c.format;
  EXPECT_STREQ(gpu_texture_format_name(kGpuFormatBC2), "BC2/DXT3");
  EXPECT_STREQ(gpu_texture_format_name(9), "unknown");
  EXPECT_EQ(gpu_texture_sdl_format(kGpuFormatBGR8), GpuLayerTextureFormat::B8G8R8A8Unorm);
  EXPECT_EQ(gpu_texture_sdl_format(7), GpuLayerTextureFormat::Invalid);
}

TEST_F(RendererResource, Bgr8LevelsAreExpandedToOpaqueBgra) {
  start(8, 8);
  const uint32_t t = gpu_texture_create(4, 4, kGpuFormatBGR8, 3);
  ASSERT_NE(t, 0u);
  const uint8_t pixel[3] = {10, 20, 30};
  // Level 2 of a 4x4 texture is 1x1. The size is checked against the three source bytes, not the
  // four stored ones, and before the source is read, since the array holds three.
  EXPECT_EQ(gpu_texture_upload(t, 2, pixel, 4), 0);
  EXPECT_EQ(log_.count("gpu: BGR8 upload is 4 byte(s), expected 3 for 1x1."), 1);
  ASSERT_EQ(gpu_texture_upload(t, 2, pixel, 3), 1);
  // The source order is blue, green, red: 10, 20, 30 become 0x0A, 0x14, 0x1E from the low byte up,
  // with alpha filled in as 0xFF.
  EXPECT_EQ(read_level(res_get(t, 1, "test")->texture, 2, 1, 1)[0], 0xFF1E140Au);
  EXPECT_EQ(gpu_texture_upload(t, 3, pixel, 3), 0);
  EXPECT_EQ(log_.count("gpu: upload to level 3 of a 3-level texture."), 1);
  EXPECT_EQ(gpu_texture_upload_face(t, 1, 0, pixel, 3), 0);
  EXPECT_EQ(log_.count("gpu: upload to face 1 of a texture with 1 face(s)."), 1);
}

TEST_F(RendererResource, TextureCreationChecks) {
  // These calls come before start(), so there is no device yet and creation must return 0 with a
  // message.
  EXPECT_EQ(gpu_texture_create(4, 4, kGpuFormatBGRA8, 1), 0u);
  EXPECT_EQ(log_.count("gpu: no device; no texture."), 1);
  EXPECT_EQ(gpu_buffer_create(kGpuBufferVertex, 4), 0u);
  EXPECT_EQ(log_.count("gpu: no device; no buffer."), 1);
  start(8, 8);
  EXPECT_EQ(gpu_texture_create(4, 4, 7, 1), 0u);
  EXPECT_EQ(log_.count("gpu: texture format 7 is not one this backend has."), 1);
  EXPECT_EQ(gpu_texture_create(0, 4, kGpuFormatBGRA8, 1), 0u);
  EXPECT_EQ(log_.count("gpu: a 0x4 texture was asked for."), 1);
  EXPECT_EQ(gpu_texture_create_faces(64, 32, kGpuFormatBGRA8, 1, 6), 0u);
  EXPECT_EQ(log_.count("gpu: a 64x32 cube texture was asked for; cube faces are square."), 1);
  // A level count of 0 is accepted and recorded as one level.
  const uint32_t cube = gpu_texture_create_cube(64, kGpuFormatBGRA8, 0);
  ASSERT_NE(cube, 0u);
  EXPECT_EQ(res_get(cube, 1, "test")->levels, 1u);
  EXPECT_EQ(gpu_texture_is_cube(cube), 1);
  std::vector<uint32_t> face(64 * 64, 0xFF336699u);
  EXPECT_EQ(gpu_texture_upload_face(cube, 5, 0, face.data(), uint32_t(face.size() * 4)), 1);
  // Face 5 is read back as array layer 5. Texel 100 is row 1, column 36, so a single correct first
  // row would not pass.
  EXPECT_EQ(read_level(res_get(cube, 1, "test")->texture, 0, 64, 64, 5)[100], 0xFF336699u);
  const uint32_t flat = gpu_texture_create(64, 64, kGpuFormatBGRA8, 0);
  EXPECT_EQ(gpu_texture_is_cube(flat), 0);
  gpu_texture_destroy(cube);
  EXPECT_EQ(gpu_texture_is_cube(cube), 0);
  const uint32_t bc1 = gpu_texture_create(5, 3, kGpuFormatBC1, 1);
  // The record's size counts blocks too: 5x3 is two BC1 blocks of 8 bytes.
  EXPECT_EQ(res_get(bc1, 1, "test")->bytes, 16u);
}

}  // namespace
}  // namespace vd::gpu::test
