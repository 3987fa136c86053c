// The prompt glyph renderer: the quads' vertices (order, v flip), the batch limit and its
// refusals, the label sheet uploaded only on a new generation, the report, and the
// self-test through the production path.
#include "draw_test_support.h"
#include "gpu/prompt_glyphs.h"
#include "gpu/services.h"

namespace {
// The label sheet, replaced for this executable: one colour everywhere, with a generation
// the test sets.
std::vector<uint8_t> g_sheet(vd::native::kKeycapSheetBytes, 0);
// Changing g_sheet alone tells the renderer nothing; a new value here is what announces new
// contents.
uint64_t g_generation = 0;

// Writes opaque RGBA texels and leaves g_generation alone, so a test can change the sheet with or
// without announcing it.
void fill_sheet(uint8_t r, uint8_t g, uint8_t b) {
  for (size_t i = 0; i < g_sheet.size(); i += 4) {
    g_sheet[i] = r;
    g_sheet[i + 1] = g;
    g_sheet[i + 2] = b;
    g_sheet[i + 3] = 255;
  }
}
}  // namespace

// Defined here in place of the program's own function, so the renderer reads this sheet. The
// pointer stays valid because g_sheet is never resized.
const uint8_t* vd::native::keycap_label_sheet(uint64_t* generation) {
  *generation = g_generation;
  return g_sheet.data();
}

namespace vd::gpu::test {
namespace {

using vd::native::PromptQuad;

// The v values count from the bottom of the cell's texture. Label 0 takes the glyph from the
// atlas, 1 from the label sheet.
PromptQuad quad(float x0, float y0, float x1, float y1, uint8_t label, float v_min = 0.2f, float v_max = 0.3f) {
  PromptQuad q{};
  q.x0 = x0;
  q.y0 = y0;
  q.x1 = x1;
  q.y1 = y1;
  q.u_min = 0.1f;
  q.u_max = 0.4f;
  q.v_min = v_min;
  q.v_max = v_max;
  q.color = 0xFFFFFFFF;
  q.label = label;
  return q;
}

TEST(RendererGlyphVertices, CornersFlipTheCellsBottomOriginV) {
  // With v from 0.2 to 0.3, the corners at y0 get 1 - 0.3 = 0.7 and those at y1 get 1 - 0.2 = 0.8.
  // The quad's y goes into the vertex's z, and the vertex's y stays 0.
  const PromptQuad q = quad(1, 2, 3, 4, 0);
  PromptVertex v[6];
  uint32_t atlas = 0;
  gpu_prompt_glyphs_vertices(&q, 1, v, &atlas);
  EXPECT_EQ(atlas, 1u);
  const struct {
    float x, z, u, v;
  } want[6] = {{1, 2, 0.1f, 0.7f}, {3, 2, 0.4f, 0.7f}, {3, 4, 0.4f, 0.8f},
               {1, 2, 0.1f, 0.7f}, {3, 4, 0.4f, 0.8f}, {1, 4, 0.1f, 0.8f}};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(v[i].x, want[i].x);
    EXPECT_FLOAT_EQ(v[i].y, 0.0f);
    EXPECT_FLOAT_EQ(v[i].z, want[i].z);
    EXPECT_FLOAT_EQ(v[i].u, want[i].u);
    EXPECT_FLOAT_EQ(v[i].v, want[i].v);
    EXPECT_EQ(v[i].color, 0xFFFFFFFFu);
  }
}

TEST(RendererGlyphVertices, AtlasQuadsComeFirstAndEachKindKeepsItsOrder) {
  const PromptQuad q[4] = {quad(10, 0, 11, 1, 1), quad(20, 0, 21, 1, 0), quad(30, 0, 31, 1, 1),
                           quad(40, 0, 41, 1, 0)};
  PromptVertex v[24];
  uint32_t atlas = 0;
  gpu_prompt_glyphs_vertices(q, 4, v, &atlas);
  // The number of atlas quads is also where the labels begin: here at vertex 2 * 6 = 12. One
  // buffer can so serve two draws, one for each texture.
  EXPECT_EQ(atlas, 2u);
  // The quads at 10, 20, 30 and 40 alternate label and atlas; 20 and 40 move to the front, and
  // neither kind is reordered within itself.
  const float first_x[4] = {20, 40, 10, 30};
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(v[6 * i].x, first_x[i]) << i;
}

// x 0..96 to -1..1 and y 0..64 to 1..-1 in the XZ plane.
constexpr float kUiMvp[16] = {2.0f / 96, 0, 0, 0, 0, 0, 0, 0, 0, -2.0f / 64, 0, 0, -1, 1, 0, 1};

// The renderer's counters and uploaded generation outlast a single test, so they are reset before
// and after each one. The 96x64 target matches kUiMvp, which makes quad coordinates pixels.
class RendererGlyph : public DrawTest {
 protected:
  void SetUp() override {
    DrawTest::SetUp();
    gpu_prompt_glyphs_reset_for_test();
    g_generation = 0;
    fill_sheet(255, 0, 0);
    start(96, 64);
  }
  void TearDown() override {
    DrawTest::TearDown();
    gpu_prompt_glyphs_reset_for_test();
  }
  uint32_t at(const std::vector<uint32_t>& px, int x, int y) { return px[size_t(y) * 96 + size_t(x)]; }
};

TEST_F(RendererGlyph, FiveHundredTwelveQuadsDrawAndOneMoreIsRefusedWhole) {
  // Equal atlas quads, so a full batch of 512 is a single draw. One more refuses the batch instead
  // of cutting it: no draw is added and all 513 count as refused.
  std::vector<PromptQuad> quads(513, quad(0, 0, 1, 1, 0));
  frame([&] {
    const uint64_t before = drawn();
    EXPECT_EQ(gpu_prompt_glyphs_render(quads.data(), 512, kUiMvp), 1);
    EXPECT_EQ(drawn() - before, 1u);
    EXPECT_EQ(gpu_prompt_glyphs_render(quads.data(), 513, kUiMvp), 0);
    EXPECT_EQ(drawn() - before, 1u);
  });
  const PromptGlyphCounters c = gpu_prompt_glyphs_counters();
  EXPECT_EQ(c.drawn, 512u);
  EXPECT_EQ(c.refused, 513u);
  // A refused batch counts as a call too.
  EXPECT_EQ(c.render_calls, 2u);
}

TEST_F(RendererGlyph, BatchesAreRefusedWithoutQuadsMatrixOrFrame) {
  const PromptQuad q[3] = {quad(0, 0, 1, 1, 0), quad(0, 0, 1, 1, 1), quad(0, 0, 1, 1, 0)};
  // No frame open yet.
  EXPECT_EQ(gpu_prompt_glyphs_render(q, 3, kUiMvp), 0);
  frame([&] {
    EXPECT_EQ(gpu_prompt_glyphs_render(nullptr, 3, kUiMvp), 0);
    EXPECT_EQ(gpu_prompt_glyphs_render(q, 3, nullptr), 0);
    // An empty batch succeeds even without a matrix, so the count is checked before the matrix.
    EXPECT_EQ(gpu_prompt_glyphs_render(q, 0, nullptr), 1);  // nothing to draw
  });
  // Three refused batches of three quads each; the empty one adds nothing.
  EXPECT_EQ(gpu_prompt_glyphs_counters().refused, 9u);
  EXPECT_EQ(gpu_prompt_glyphs_counters().drawn, 0u);
}

TEST_F(RendererGlyph, ALabelOnlyBatchIsOneDrawFromTheFirstVertex) {
  const PromptQuad label = quad(0, 0, 48, 64, 1);
  uint64_t draws = 0;
  const auto px = frame([&] {
    const uint64_t before = drawn();
    // Without atlas quads the labels start at vertex 0, and no empty atlas draw goes before them.
    EXPECT_EQ(gpu_prompt_glyphs_render(&label, 1, kUiMvp), 1);
    draws = drawn() - before;
  });
  EXPECT_EQ(draws, 1u);
  EXPECT_EQ(at(px, 24, 32), 0xFFFF0000u);  // the sheet's red over the left half
  EXPECT_EQ(at(px, 72, 32), 0xFF000000u);
}

TEST_F(RendererGlyph, TheLabelSheetIsUploadedAgainOnlyOnANewGeneration) {
  // The label is drawn after the atlas quad, so it covers the left half although both quads lie
  // there, and the pixel at column 24 shows the sheet.
  const PromptQuad q[2] = {quad(0, 0, 96, 64, 0), quad(0, 0, 48, 64, 1)};
  g_generation = 5;
  auto px = frame([&] { EXPECT_EQ(gpu_prompt_glyphs_render(q, 2, kUiMvp), 1); });
  EXPECT_EQ(at(px, 24, 32), 0xFFFF0000u);
  EXPECT_EQ(gpu_prompt_glyphs_counters().label_uploads, 1u);
  fill_sheet(0, 255, 0);  // same generation: the texture keeps the red sheet
  px = frame([&] { EXPECT_EQ(gpu_prompt_glyphs_render(q, 2, kUiMvp), 1); });
  EXPECT_EQ(at(px, 24, 32), 0xFFFF0000u);
  EXPECT_EQ(gpu_prompt_glyphs_counters().label_uploads, 1u);
  g_generation = 6;
  px = frame([&] { EXPECT_EQ(gpu_prompt_glyphs_render(q, 2, kUiMvp), 1); });
  EXPECT_EQ(at(px, 24, 32), 0xFF00FF00u);
  EXPECT_EQ(gpu_prompt_glyphs_counters().label_uploads, 2u);
  // Each of the three frames had its resources ready, but the sheet was uploaded for generations 5
  // and 6 alone.
  EXPECT_EQ(gpu_prompt_glyphs_counters().frames_ready, 3u);
}

TEST_F(RendererGlyph, TheReportSaysWhenTheTextBoundaryNeverRan) {
  gpu_prompt_glyphs_report();
  EXPECT_EQ(log_.count("Prompt GPU: 0 text-boundary call(s), 0 glyph quad(s) submitted, 0 refused"), 1);
  EXPECT_EQ(log_.count("ZERO text-boundary calls"), 1);
  const PromptQuad q = quad(0, 0, 1, 1, 0);
  frame([&] { gpu_prompt_glyphs_render(&q, 1, kUiMvp); });
  // Drops the first report, so that the check for "ZERO" sees the second one alone.
  log_.clear();
  gpu_prompt_glyphs_report();
  EXPECT_EQ(log_.count("1 text-boundary call(s), 1 glyph quad(s) submitted, 0 refused; resources ready at 1 frame"),
            1)
      << log_.text();
  EXPECT_EQ(log_.count("ZERO"), 0);
}

// Built on RendererTest and not on RendererGlyph, so no device or target is started before the
// self-test runs.
class RendererGlyphSelftest : public RendererTest {};

TEST_F(RendererGlyphSelftest, TheAtlasKeepsItsTransparencyAndAlpha) {
  EXPECT_EQ(gpu_prompt_glyphs_selftest(), 0) << log_.text();
  EXPECT_EQ(log_.count("prompt GPU selftest: PASS --"), 1) << log_.text();
}

}  // namespace
}  // namespace vd::gpu::test
