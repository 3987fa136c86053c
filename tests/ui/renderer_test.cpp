// The overlay renderer on lavapipe: the buffer pool's best fit, the passes a frame opens,
// releases replayed after the draws before them, transforms, image files premultiplied,
// atlas cells of qvb files, and a 1280 x 720 picture of ImGui drawing (LatoLatin text,
// rounded boxes, a half-white box, a clipped box, an atlas cell) over a patterned target,
// written to build/ui-shots/ui-renderer.png.
#include <SDL2/SDL_image.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "gpu/renderer_test_support.h"
#include "tools/qvb-fixture/qvb_writer.h"
#include "ui/qvb.h"
#include "ui/qvb_texture.h"
#include "ui/ui_renderer.h"

namespace vd::ui {
namespace {

using namespace vd::gpu;
using vd::gpu::test::argb;

constexpr uint32_t kW = 1280, kH = 720;

// Each channel wraps at 256 and neighbouring pixels differ, so a draw that strays or a copy that
// is one pixel off shows up. For example (16, 40) gives red 112, green 120 and blue 16 ^ 40 = 56.
uint32_t pattern(uint32_t x, uint32_t y) { return argb(uint8_t(x * 7), uint8_t(y * 3), uint8_t(x ^ y)); }

// The process id in the name keeps test runs at the same time apart. If the file cannot be opened
// the path is returned all the same, and the test fails later on loading it. The caller unlinks
// it.
std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = "/tmp/vd-ui-" + std::to_string(getpid()) + "-" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  return path;
}

std::string atlas_file(int w, int h) {
  qvbfix::Writer writer(true, 6);
  writer.add_image(w, h, kQvbFormatRgba8888, qvbfix::atlas_pixels(w, h));
  return write_file("atlas" + std::to_string(w) + "x" + std::to_string(h) + ".qvb", writer.build());
}

// The colour of atlas cell c as the fixture paints it.
uint32_t cell_colour(int c) { return argb(uint8_t(c * 16), uint8_t(255 - c * 16), uint8_t(0x40 + c)); }

class UiRendererTest : public vd::gpu::test::RendererTest {
 protected:
  void SetUp() override {
    RendererTest::SetUp();
    start(64, 64);
  }
  void TearDown() override {
    // Textures in this list are released here, ahead of the base class's teardown. A test that
    // gives a texture back through ReleaseTexture must therefore not add it to the list, or it
    // would be released twice.
    for (GpuLayerTexture* t : textures_) gpu_layer_release_texture(g_gpu, t);
    RendererTest::TearDown();
  }

  // Returns a texture that already holds the pattern: the upload is submitted and waited for
  // before returning, so later frames draw over known pixels. The fixture keeps ownership through
  // textures_.
  GpuLayerTexture* target(uint32_t w, uint32_t h) {
    GpuLayerTextureCreateInfo info;
    info.format = GpuLayerTextureFormat::B8G8R8A8Unorm;
    info.usage = kGpuLayerTextureUsageColorTarget | kGpuLayerTextureUsageSampler;
    info.width = w;
    info.height = h;
    GpuLayerTexture* t = gpu_layer_create_texture(g_gpu, &info);
    EXPECT_NE(t, nullptr) << gpu_layer_get_error();
    textures_.push_back(t);
    std::vector<uint32_t> px(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) px[size_t(y) * w + x] = pattern(x, y);
    GpuLayerTransferBufferCreateInfo ti{GpuLayerTransferUsage::Upload, w * h * 4};
    GpuLayerTransferBuffer* tb = gpu_layer_create_transfer_buffer(g_gpu, &ti);
    std::memcpy(gpu_layer_map_transfer_buffer(g_gpu, tb, false), px.data(), px.size() * 4);
    gpu_layer_unmap_transfer_buffer(g_gpu, tb);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
    GpuLayerCopyPass* copy = gpu_layer_begin_copy_pass(cmd);
    GpuLayerTextureTransferInfo src{tb, 0, 0, 0};
    GpuLayerTextureRegion dst;
    dst.texture = t;
    dst.w = w;
    dst.h = h;
    gpu_layer_upload_to_texture(copy, &src, &dst, false);
    gpu_layer_end_copy_pass(copy);
    gpu_layer_release_transfer_buffer(g_gpu, tb);
    submit(cmd);
    return t;
  }

  void submit(GpuLayerCommandBuffer* cmd) {
    // Waiting for the fence means the GPU is done when this returns, so a read back sees the
    // finished frame. A failed ASSERT leaves only this function, not the calling test.
    GpuLayerFence* fence = gpu_layer_submit_command_buffer_and_acquire_fence(cmd);
    ASSERT_NE(fence, nullptr) << gpu_layer_get_error();
    ASSERT_TRUE(gpu_layer_wait_for_fences(g_gpu, true, &fence, 1));
    gpu_layer_release_fence(g_gpu, fence);
  }

  // A quad of ImGui vertices from (x0, y0) to (x1, y1) in one colour (straight alpha).
  struct Quad {
    ImDrawVert v[4];
    ImDrawIdx i[6] = {0, 1, 2, 0, 2, 3};
  };
  // Corners run clockwise from the top left with y downwards, which is the order the two triangles
  // of the index list expect. The texture coordinates span 0 to 1, so a texture covers the whole
  // quad once.
  static Quad quad(float x0, float y0, float x1, float y1, ImU32 colour) {
    Quad q;
    q.v[0] = {ImVec2(x0, y0), ImVec2(0, 0), colour};
    q.v[1] = {ImVec2(x1, y0), ImVec2(1, 0), colour};
    q.v[2] = {ImVec2(x1, y1), ImVec2(1, 1), colour};
    q.v[3] = {ImVec2(x0, y1), ImVec2(0, 1), colour};
    return q;
  }

  std::vector<GpuLayerTexture*> textures_;
};

TEST_F(UiRendererTest, PoolTakesTheBestFitAndInsertsNewBuffersInSizeOrder) {
  UiRenderer r(g_gpu, GpuLayerTextureFormat::B8G8R8A8Unorm);
  ASSERT_TRUE(r.ready()) << log_.text();
  // Asking in rising size order is what creates three buffers. None is marked as taken yet, so
  // each request finds only smaller ones and has to make a new one; asking for 256 first would let
  // it serve all three.
  UiRenderer::Buffer* v64 = r.RequestBuffer(64, kGpuLayerBufferUsageVertex);
  UiRenderer::Buffer* v128 = r.RequestBuffer(128, kGpuLayerBufferUsageVertex);
  UiRenderer::Buffer* v256 = r.RequestBuffer(256, kGpuLayerBufferUsageVertex);
  ASSERT_TRUE(v64 && v128 && v256);
  // The smallest free buffer that is large enough wins: 100 goes to 128 and 200 to 256, with
  // nothing added to the pool. RequestBuffer does not mark what it returns, so the test sets
  // in_use by hand below.
  EXPECT_EQ(r.RequestBuffer(100, kGpuLayerBufferUsageVertex), v128);
  EXPECT_EQ(r.RequestBuffer(200, kGpuLayerBufferUsageVertex), v256);
  EXPECT_EQ(r.pool().size(), 3u);
  v64->in_use = v128->in_use = v256->in_use = true;
  UiRenderer::Buffer* i128 = r.RequestBuffer(128, kGpuLayerBufferUsageIndex);
  ASSERT_NE(i128, nullptr);
  // The index buffer of 128 is free and large enough, but its usage differs. With the vertex
  // buffers all taken, a new one of 100 must be made and put between 64 and 128.
  UiRenderer::Buffer* v100 = r.RequestBuffer(100, kGpuLayerBufferUsageVertex);
  ASSERT_NE(v100, nullptr);
  EXPECT_NE(v100, i128);
  std::vector<uint32_t> sizes;
  for (const UiRenderer::Buffer* b : r.pool()) sizes.push_back(b->size);
  EXPECT_EQ(sizes, (std::vector<uint32_t>{64, 100, 128, 128, 256}));
  EXPECT_EQ(r.pool()[1], v100);
  EXPECT_EQ(v100->usage, kGpuLayerBufferUsageVertex);
  r.Shutdown();
}

TEST_F(UiRendererTest, PassesOnlyWhenNeededAndTheTargetIsLoadedNotCleared) {
  GpuLayerTexture* t = target(64, 64);
  UiRenderer r(g_gpu, GpuLayerTextureFormat::B8G8R8A8Unorm);
  // Nothing drawn: no pass, the target bit-identical.
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
  r.BeginFrame(cmd, t, 64, 64);
  r.RenderDrawData(nullptr);
  r.EndFrame();
  submit(cmd);
  // These counters run on over the life of the renderer and are not reset by BeginFrame. The three
  // frames therefore expect copy passes of 0, 1 and 2 in total, and render passes of 0, 0 and 1.
  EXPECT_EQ(r.copy_passes_begun(), 0u);
  EXPECT_EQ(r.render_passes_begun(), 0u);
  std::vector<uint32_t> px = read_level(t, 0, 64, 64);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) ASSERT_EQ(px[y * 64 + x], pattern(x, y)) << x << "," << y;
  // Only compiled: one copy pass, no render pass.
  Quad q = quad(8, 8, 24, 24, IM_COL32(255, 0, 0, 255));
  cmd = gpu_layer_acquire_command_buffer(g_gpu);
  r.BeginFrame(cmd, t, 64, 64);
  r.ReleaseGeometry(r.CompileGeometry(q.v, 4, q.i, 6));
  r.EndFrame();
  submit(cmd);
  EXPECT_EQ(r.copy_passes_begun(), 1u);
  EXPECT_EQ(r.render_passes_begun(), 0u);
  // Drawn: one copy pass and one render pass for two draws; outside the quad the pattern.
  Quad q2 = quad(40, 8, 56, 24, IM_COL32(0, 0, 255, 255));
  cmd = gpu_layer_acquire_command_buffer(g_gpu);
  r.BeginFrame(cmd, t, 64, 64);
  UiRenderer::Geometry* a = r.CompileGeometry(q.v, 4, q.i, 6);
  UiRenderer::Geometry* b = r.CompileGeometry(q2.v, 4, q2.i, 6);
  // A null texture draws the plain vertex colour. Both draws are followed by their releases before
  // EndFrame, and both quads still have to appear.
  r.RenderGeometry(a, 0, 0, nullptr);
  r.RenderGeometry(b, 0, 0, nullptr);
  r.ReleaseGeometry(a);
  r.ReleaseGeometry(b);
  r.EndFrame();
  submit(cmd);
  EXPECT_EQ(r.copy_passes_begun(), 2u);
  EXPECT_EQ(r.render_passes_begun(), 1u);
  px = read_level(t, 0, 64, 64);
  EXPECT_EQ(px[16 * 64 + 16], argb(255, 0, 0));
  EXPECT_EQ(px[16 * 64 + 48], argb(0, 0, 255));
  EXPECT_EQ(px[40 * 64 + 16], pattern(16, 40));
  r.Shutdown();
}

TEST_F(UiRendererTest, ReleasesAreReplayedAfterTheDrawsBeforeThem) {
  GpuLayerTexture* t = target(64, 64);
  UiRenderer r(g_gpu, GpuLayerTextureFormat::B8G8R8A8Unorm);
  const uint8_t green[4] = {0, 255, 0, 255};
  std::vector<uint8_t> texels;
  for (int i = 0; i < 16; ++i) texels.insert(texels.end(), green, green + 4);
  GpuLayerTexture* tex = r.GenerateTexture(texels.data(), 4, 4);
  ASSERT_NE(tex, nullptr) << log_.text();
  Quad q = quad(0, 0, 32, 32, IM_COL32(255, 255, 255, 255));
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
  r.BeginFrame(cmd, t, 64, 64);
  UiRenderer::Geometry* g = r.CompileGeometry(q.v, 4, q.i, 6);
  ASSERT_NE(g, nullptr);
  // The buffer pointer is saved now because the geometry must not be touched after its release;
  // the buffer itself belongs to the pool and lives on.
  UiRenderer::Buffer* vertices = g->vertices;
  r.RenderGeometry(g, 0, 0, tex);
  r.ReleaseGeometry(g);
  r.ReleaseTexture(tex);
  // Released but not yet replayed: the buffers are still taken within this frame.
  EXPECT_TRUE(vertices->in_use);
  // Asking for the same size within the frame must not hand out the released buffer, as the draw
  // recorded before still needs its vertices.
  UiRenderer::Buffer* other = r.RequestBuffer(vertices->size, kGpuLayerBufferUsageVertex);
  EXPECT_NE(other, vertices);
  r.EndFrame();
  submit(cmd);
  EXPECT_FALSE(vertices->in_use);
  other->in_use = true;  // the one made within the frame sorts first among equal sizes
  EXPECT_EQ(r.RequestBuffer(vertices->size, kGpuLayerBufferUsageVertex), vertices);
  const std::vector<uint32_t> px = read_level(t, 0, 64, 64);
  EXPECT_EQ(px[16 * 64 + 16], argb(0, 255, 0));  // drawn with the texture released after it
  EXPECT_EQ(px[48 * 64 + 48], pattern(48, 48));
  r.Shutdown();
}

TEST_F(UiRendererTest, TransformsAndScissors) {
  GpuLayerTexture* t = target(64, 64);
  UiRenderer r(g_gpu, GpuLayerTextureFormat::B8G8R8A8Unorm);
  Quad q = quad(0, 0, 8, 8, IM_COL32(255, 255, 0, 255));
  // The matrix is stored column by column, so the shift by (40, 20) is in elements 12 and 13. The
  // 8 x 8 quad lands on 40 to 48 across and 20 to 28 down, around the probe at (44, 24).
  const float shift[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 40, 20, 0, 1};
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
  r.BeginFrame(cmd, t, 64, 64);
  UiRenderer::Geometry* g = r.CompileGeometry(q.v, 4, q.i, 6);
  r.SetTransform(shift);
  r.RenderGeometry(g, 0, 0, nullptr);  // at (40, 20)
  r.SetTransform(nullptr);
  r.EnableScissorRegion(true);
  // The region is x, y, width and height. The quad at (0, 30) keeps columns 0 to 3, so (2, 34) is
  // yellow and (6, 34) still shows the pattern. One geometry serves three draws, and each must
  // keep the transform and scissor that were set when it was issued.
  r.SetScissorRegion(0, 0, 4, 64);
  r.RenderGeometry(g, 0, 30, nullptr);  // at (0, 30), cut at x = 4
  r.EnableScissorRegion(false);
  r.RenderGeometry(g, 20, 50, nullptr);  // the whole target again
  r.ReleaseGeometry(g);
  r.EndFrame();
  submit(cmd);
  const std::vector<uint32_t> px = read_level(t, 0, 64, 64);
  const uint32_t yellow = argb(255, 255, 0);
  EXPECT_EQ(px[24 * 64 + 44], yellow);
  EXPECT_EQ(px[4 * 64 + 4], pattern(4, 4));
  EXPECT_EQ(px[34 * 64 + 2], yellow);
  EXPECT_EQ(px[34 * 64 + 6], pattern(6, 34));
  EXPECT_EQ(px[54 * 64 + 24], yellow);
  r.Shutdown();
}

TEST_F(UiRendererTest, ImageFilesArePremultipliedAndDecodedByContent) {
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, 3, 1, 32, SDL_PIXELFORMAT_ABGR8888);
  ASSERT_NE(s, nullptr);
  // One colour with alpha 0, 255 and 128: fully cleared, unchanged and scaled. The single row
  // makes the surface's pitch irrelevant to the copy.
  const uint8_t texels[12] = {200, 100, 50, 0, 200, 100, 50, 255, 200, 100, 50, 128};
  std::memcpy(s->pixels, texels, 12);
  const std::string path = "/tmp/vd-ui-" + std::to_string(getpid()) + "-image-without-suffix";
  ASSERT_EQ(IMG_SavePNG(s, path.c_str()), 0) << IMG_GetError();
  SDL_FreeSurface(s);
  UiRenderer r(g_gpu, GpuLayerTextureFormat::B8G8R8A8Unorm);
  int w = 0, h = 0;
  GpuLayerTexture* tex = r.LoadTexture(&w, &h, path);
  ASSERT_NE(tex, nullptr) << log_.text();
  textures_.push_back(tex);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 1);
  const std::vector<uint32_t> px = read_level(tex, 0, 3, 1);  // R8G8B8A8 words: A B G R
  EXPECT_EQ(px[0], 0u);
  EXPECT_EQ(px[1], 0xFF3264C8u);
  // Premultiplying cuts to an integer: 200 * 128 / 255 = 100, 100 * 128 / 255 = 50 and 50 * 128 /
  // 255 = 25, with alpha kept at 128.
  EXPECT_EQ(px[2], uint32_t(128) << 24 | uint32_t(50 * 128 / 255) << 16 | uint32_t(100 * 128 / 255) << 8 |
                       uint32_t(200 * 128 / 255));
  EXPECT_EQ(r.LoadTexture(&w, &h, "/nonexistent/vd/picture.png"), nullptr);
  // An SVG of the resource folder, typed by its suffix.
  tex = r.LoadTexture(&w, &h, std::string(VD_BINARY_DIR) + "/ui/assign_on.svg");
  ASSERT_NE(tex, nullptr);
  textures_.push_back(tex);
  EXPECT_EQ(w, 32);
  unlink(path.c_str());
  r.Shutdown();
}

TEST(QvbTextureSources, TokensCountThePathsIssued) {
  // No device is needed, since source_for only builds strings. A path gets the next number the
  // first time it is seen and keeps it: the third call names the first path again and gets 0 with
  // another cell.
  QvbTextureRenderInterface r(nullptr, GpuLayerTextureFormat::B8G8R8A8Unorm);
  EXPECT_EQ(r.source_for("/a/icons.qvb", 2), "qvb:0#2");
  EXPECT_EQ(r.source_for("/b/other.qvb", 0), "qvb:1#0");
  EXPECT_EQ(r.source_for("/a/icons.qvb", 15), "qvb:0#15");
}

TEST(QvbTextureSources, FailuresAreOneLineAndNoTexture) {
  vd::gpu::test::LogCapture log;
  QvbTextureRenderInterface r(nullptr, GpuLayerTextureFormat::B8G8R8A8Unorm);
  const std::string atlas = atlas_file(256, 256);
  const std::string odd = atlas_file(250, 256);
  qvbfix::Writer empty(true, 6);
  empty.add_object(qvbfix::Writer::kNode, {qvbfix::text("no image")});
  const std::string no_image = write_file("noimage.qvb", empty.build());
  // The order of these four calls sets the numbers 0 to 3 that the cases use. Issuing a token does
  // not fail for a missing file; the error comes when the texture is loaded.
  EXPECT_EQ(r.source_for(atlas, 0), "qvb:0#0");
  r.source_for(odd, 0);
  r.source_for(no_image, 0);
  r.source_for("/nonexistent/vd/missing.qvb", 0);
  // A 256 x 256 atlas has sixteen cells of 64 x 64, numbered 0 to 15, so 16 and -1 are just
  // outside. A width of 250 does not divide by four, which rules out even cell 0. A token without
  // a cell part counts as never issued, although path 0 is known.
  struct Case {
    const char* source;
    std::string line;
  } cases[] = {
      {"qvb:7#0", "qvb texture: qvb:7#0 was never issued"},
      {"qvb:0", "qvb texture: qvb:0 was never issued"},
      {"qvb:0#16", "qvb texture: " + atlas + " image 256x256 format 7 has no cell 16"},
      {"qvb:0#-1", "qvb texture: " + atlas + " image 256x256 format 7 has no cell -1"},
      {"qvb:1#0", "qvb texture: " + odd + " image 250x256 format 7 has no cell 0"},
      {"qvb:2#0", "qvb texture: " + no_image + " holds no image"},
      {"qvb:3#0", "qvb texture: cannot read /nonexistent/vd/missing.qvb"},
  };
  for (const auto& c : cases) {
    log.clear();
    int w = -1, h = -1;
    EXPECT_EQ(r.LoadTexture(&w, &h, c.source), nullptr) << c.source;
    EXPECT_EQ(log.count(c.line), 1) << c.source << "\n" << log.text();
    // Counting the common prefix as well makes sure that no second message follows the expected
    // one; the log is cleared for each case.
    EXPECT_EQ(log.count("qvb texture:"), 1) << c.source;
  }
  for (const auto& p : {atlas, odd, no_image}) unlink(p.c_str());
}

TEST(QvbTextureCells, CellsAreFlippedDiscsPremultiplied) {
  const std::vector<uint8_t> px = qvbfix::atlas_pixels(256, 256);
  std::vector<uint8_t> cell;
  int w = 0, h = 0;
  EXPECT_FALSE(atlas_cell(px.data(), 256, 256, 16, &cell, &w, &h));
  EXPECT_FALSE(atlas_cell(px.data(), 256, 256, -1, &cell, &w, &h));
  EXPECT_FALSE(atlas_cell(px.data(), 250, 256, 0, &cell, &w, &h));
  for (int c : {0, 5, 15}) {
    ASSERT_TRUE(atlas_cell(px.data(), 256, 256, c, &cell, &w, &h));
    ASSERT_EQ(w, 64);
    ASSERT_EQ(h, 64);
    const uint32_t want = cell_colour(c);
    const uint8_t* centre = &cell[(32 * 64 + 32) * 4];
    EXPECT_EQ(centre[0], uint8_t(want >> 16)) << c;
    EXPECT_EQ(centre[1], uint8_t(want >> 8)) << c;
    EXPECT_EQ(centre[2], uint8_t(want)) << c;
    EXPECT_EQ(centre[3], 255);
    for (int corner : {0, 63, 63 * 64, 64 * 64 - 1}) EXPECT_EQ(cell[corner * 4 + 3], 0) << c;
  }
  // A pixel on the disc's edge: partial coverage, its colour premultiplied by it.
  ASSERT_TRUE(atlas_cell(px.data(), 256, 256, 5, &cell, &w, &h));
  // This is the leftmost pixel of the middle row. Cell 5 has green 255 - 5 * 16 = 175, so with
  // partial alpha the stored green must be 175 * alpha / 255, give or take one for rounding.
  const uint8_t* edge = &cell[(32 * 64 + 0) * 4];
  EXPECT_GT(edge[3], 0);
  EXPECT_LT(edge[3], 255);
  EXPECT_NEAR(edge[1], 175.0 * edge[3] / 255.0, 1.0);
}

TEST_F(UiRendererTest, AnAtlasCellBecomesATexture) {
  QvbTextureRenderInterface r(g_gpu, GpuLayerTextureFormat::B8G8R8A8Unorm);
  const std::string atlas = atlas_file(256, 256);
  int w = 0, h = 0;
  GpuLayerTexture* tex = r.LoadTexture(&w, &h, r.source_for(atlas, 15));
  ASSERT_NE(tex, nullptr) << log_.text();
  textures_.push_back(tex);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 64);
  const std::vector<uint32_t> px = read_level(tex, 0, 64, 64);  // A B G R words
  // Cell 15 has red 15 * 16 = 240, green 255 - 240 = 15 and blue 0x40 + 15 = 0x4F. The corner
  // pixel checked next lies outside the disc and has alpha 0.
  EXPECT_EQ(px[32 * 64 + 32], 0xFF000000u | 0x4Fu << 16 | 15u << 8 | 240u);
  EXPECT_EQ(px[0] >> 24, 0u);
  unlink(atlas.c_str());
  r.Shutdown();
}

// A draw list beyond what 16-bit indices reach: ImGui splits it into commands with vertex
// offsets, and the last shape lands where it was drawn.
TEST_F(UiRendererTest, ALargeDrawListDrawsThroughVertexOffsets) {
  GpuLayerTexture* t = target(64, 64);
  UiRenderer r(g_gpu, GpuLayerTextureFormat::B8G8R8A8Unorm);
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // This has to come before the frame starts: ImGui splits a long list by vertex offset only if
  // the backend flags announce support for it. The offset check below shows whether that took
  // effect.
  UiRenderer::Configure(io);
  // Without this ImGui would save its settings to a file in the working directory.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(64, 64);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* atlas_px = nullptr;
  int aw = 0, ah = 0;
  io.Fonts->GetTexDataAsRGBA32(&atlas_px, &aw, &ah);
  GpuLayerTexture* font_tex = r.GenerateTexture(atlas_px, aw, ah);  // its white pixel is all that is used
  ASSERT_NE(font_tex, nullptr);
  io.Fonts->SetTexID(font_tex);
  ImGui::NewFrame();
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  constexpr int kRects = 17000;  // 4 vertices each: 68000
  for (int i = 0; i < kRects - 1; ++i) dl->AddRectFilled(ImVec2(0, 0), ImVec2(4, 4), IM_COL32(255, 0, 0, 255));
  // This rectangle's first vertex is number 16999 * 4 = 67996. Cut to 16 bits without an offset
  // that would be 2460, a vertex of a red rectangle, and nothing blue would appear at (35, 35).
  dl->AddRectFilled(ImVec2(30, 30), ImVec2(40, 40), IM_COL32(0, 0, 255, 255));
  ImGui::Render();
  const ImDrawData* data = ImGui::GetDrawData();
  ASSERT_GT(data->TotalVtxCount, 65536);
  bool offset = false;
  for (int n = 0; n < data->CmdListsCount; ++n)
    for (const ImDrawCmd& c : data->CmdLists[n]->CmdBuffer) offset |= c.VtxOffset != 0;
  EXPECT_TRUE(offset) << "ImGui split the list with vertex offsets";
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
  r.BeginFrame(cmd, t, 64, 64);
  r.RenderDrawData(data);
  r.EndFrame();
  submit(cmd);
  const std::vector<uint32_t> px = read_level(t, 0, 64, 64);
  EXPECT_EQ(px[35 * 64 + 35], argb(0, 0, 255));
  EXPECT_EQ(px[2 * 64 + 2], argb(255, 0, 0));
  EXPECT_EQ(px[20 * 64 + 20], pattern(20, 20));
  r.ReleaseTexture(font_tex);
  ImGui::DestroyContext(ctx);
  r.Shutdown();
}

// ImGui drawing over a patterned 1280 x 720 target, read back and kept as a picture.
TEST_F(UiRendererTest, ImGuiDrawingOverAPatternedTarget) {
  GpuLayerTexture* t = target(kW, kH);
  QvbTextureRenderInterface r(g_gpu, GpuLayerTextureFormat::B8G8R8A8Unorm);
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(kW, kH);
  io.DeltaTime = 1.0f / 60.0f;
  // The builder has to be chosen before GetTexDataAsRGBA32, because that call builds the font
  // atlas.
  io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  const std::string font = std::string(VD_BINARY_DIR) + "/ui/LatoLatin-Regular.ttf";
  ASSERT_EQ(access(font.c_str(), R_OK), 0) << font;
  ASSERT_NE(io.Fonts->AddFontFromFileTTF(font.c_str(), 40.0f), nullptr);
  unsigned char* atlas_px = nullptr;
  int aw = 0, ah = 0;
  io.Fonts->GetTexDataAsRGBA32(&atlas_px, &aw, &ah);
  std::vector<uint8_t> premultiplied(size_t(aw) * ah * 4);
  for (size_t i = 0; i < premultiplied.size(); i += 4)
    for (int k = 0; k < 4; ++k) premultiplied[i + k] = uint8_t(k == 3 ? atlas_px[i + 3] : atlas_px[i + k] * atlas_px[i + 3] / 255);
  GpuLayerTexture* font_tex = r.GenerateTexture(premultiplied.data(), aw, ah);
  ASSERT_NE(font_tex, nullptr);
  io.Fonts->SetTexID(font_tex);
  const std::string atlas = atlas_file(256, 256);
  int cw = 0, ch = 0;
  GpuLayerTexture* cell = r.LoadTexture(&cw, &ch, r.source_for(atlas, 5));
  ASSERT_NE(cell, nullptr) << log_.text();

  // With draw false the frame still runs NewFrame, Render and RenderDrawData, so it covers draw
  // data without any commands. Both frames use the same target, and the first must leave it
  // untouched for the pattern checks after the second.
  auto frame = [&](bool draw) {
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
    r.BeginFrame(cmd, t, kW, kH);
    ImGui::NewFrame();
    if (draw) {
      ImDrawList* dl = ImGui::GetForegroundDrawList();
      dl->AddText(ImVec2(40, 30), IM_COL32(255, 255, 255, 255), "Vordo Saga II: Port Settings");
      dl->AddRectFilled(ImVec2(40, 100), ImVec2(400, 220), IM_COL32(40, 80, 160, 255), 24.0f);
      dl->AddRect(ImVec2(40, 260), ImVec2(400, 380), IM_COL32(242, 193, 78, 255), 16.0f, 0, 4.0f);
      dl->AddRectFilled(ImVec2(500, 100), ImVec2(700, 220), IM_COL32(0, 0, 0, 255));
      dl->AddRectFilled(ImVec2(520, 120), ImVec2(680, 200), IM_COL32(255, 255, 255, 128));
      // The clip spans 100 x 100 pixels inside a box of 200 x 200, so the box would cover the
      // probes on all sides if clipping failed.
      dl->PushClipRect(ImVec2(800, 100), ImVec2(900, 200));
      dl->AddRectFilled(ImVec2(750, 50), ImVec2(950, 250), IM_COL32(220, 30, 30, 255), 12.0f);
      dl->PopClipRect();
      dl->AddImage(cell, ImVec2(1000, 100), ImVec2(1128, 228));
    }
    ImGui::Render();
    r.RenderDrawData(ImGui::GetDrawData());
    r.EndFrame();
    submit(cmd);
  };
  frame(false);
  std::vector<uint32_t> px = read_level(t, 0, kW, kH);
  bool identical = true;
  for (uint32_t y = 0; y < kH && identical; ++y)
    for (uint32_t x = 0; x < kW; ++x)
      if (px[y * kW + x] != pattern(x, y)) {
        identical = false;
        break;
      }
  EXPECT_TRUE(identical) << "an empty ImGui frame changed the target";
  // Only render passes are checked, as the textures made beforehand were uploaded too.
  EXPECT_EQ(r.render_passes_begun(), 0u);

  frame(true);
  px = read_level(t, 0, kW, kH);
  auto at = [&](uint32_t x, uint32_t y) { return px[y * kW + x]; };
  // The half-white box over black: 128 +- 1 in every channel.
  for (int shift : {0, 8, 16}) EXPECT_NEAR(double((at(600, 160) >> shift) & 0xFF), 128.0, 1.0) << shift;
  EXPECT_EQ(at(510, 110), argb(0, 0, 0));
  // The clipped box: inside the clip red, outside it the pattern, all round.
  EXPECT_EQ(at(850, 150), argb(220, 30, 30));
  // The clip's right and bottom edges are exclusive: columns 800 to 899 and rows 100 to 199 are
  // drawn, so 900 and 200 are the first pixels outside. The last two points lie well inside the
  // unclipped box.
  for (auto [x, y] : {std::pair{799u, 150u}, {900u, 150u}, {850u, 99u}, {850u, 200u}, {760u, 60u}, {940u, 240u}})
    EXPECT_EQ(at(x, y), pattern(x, y)) << x << "," << y;
  // The atlas cell: its disc in the cell's colour, its corners show the pattern.
  EXPECT_EQ(at(1064, 164), cell_colour(5));
  for (auto [x, y] : {std::pair{1001u, 101u}, {1126u, 101u}, {1001u, 226u}, {1126u, 226u}})
    EXPECT_EQ(at(x, y), pattern(x, y)) << x << "," << y;
  // The rounded box's corner is cut, its middle filled; text drew white pixels.
  EXPECT_EQ(at(41, 101), pattern(41, 101));
  EXPECT_EQ(at(200, 160), argb(40, 80, 160));
  int white = 0;
  // Only pixels of exact white count, so the soft edges of letters do not. The pattern cannot add
  // any: its green is 3 * y, from 90 to 237 in rows 30 to 79, and never reaches 255.
  for (uint32_t y = 30; y < 80; ++y)
    for (uint32_t x = 40; x < 600; ++x) white += at(x, y) == argb(255, 255, 255);
  EXPECT_GT(white, 200);
  EXPECT_EQ(at(20, 400), pattern(20, 400));

  const std::string dir = std::string(VD_BINARY_DIR) + "/ui-shots";
  // The result is ignored because the folder may exist already; if it could not be made, saving
  // the picture fails below.
  mkdir(dir.c_str(), 0755);
  // The surface uses the memory of px without copying it, so px must stay alive and unchanged
  // until the surface is freed.
  SDL_Surface* shot = SDL_CreateRGBSurfaceWithFormatFrom(px.data(), kW, kH, 32, kW * 4, SDL_PIXELFORMAT_ARGB8888);
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(IMG_SavePNG(shot, (dir + "/ui-renderer.png").c_str()), 0) << IMG_GetError();
  SDL_FreeSurface(shot);

  // Both textures go back while the renderer still works, so Shutdown comes after them. Neither
  // was added to textures_.
  r.ReleaseTexture(font_tex);
  r.ReleaseTexture(cell);
  ImGui::DestroyContext(ctx);
  r.Shutdown();
  unlink(atlas.c_str());
}

}  // namespace
}  // namespace vd::ui
