// Prompt codepoints: the code range, withdrawals, the on switch read once, the cell table,
// key-cap runs, and the compiled-in atlas against its grid (also as its build picture).
#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "tarsel/cvar.h"
#include "touch/prompt_codepoints.h"

namespace {

using namespace vd::native;

// Withdrawn codes and the switch's first reading are state that outlives a test, so both ends of
// each test reset it. Without that, 130 withdrawn in one test would still lack its cell in the
// next.
class PromptCodepoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The function-local static makes the registration run once for the process, although SetUp
    // runs before each test.
    static bool registered = [] {
      vd::config::runtime_config_register();
      return true;
    }();
    (void)registered;
    prompt_codepoints_reset_for_tests();
  }
  void TearDown() override {
    // The value goes back to "1" before the reset drops the held reading, so the next first
    // reading finds the switch on.
    tarsel::cvar::set_arg("prompt_glyphs", "1");
    prompt_codepoints_reset_for_tests();
  }
};

// Both edges are tried from each side: 127 and 156 are just outside, 128 and 155 just inside,
// which makes 155 - 128 + 1 = 28 codes.
TEST_F(PromptCodepoints, RangeIsExactlyTheTwentyEightPrivateCodes) {
  const struct {
    uint16_t code;
    int inside;
  } cases[] = {{0, 0}, {127, 0}, {128, 1}, {140, 1}, {155, 1}, {156, 0}, {0xFFFF, 0}};
  for (const auto& c : cases) EXPECT_EQ(prompt_codepoint(c.code), c.inside) << c.code;
}

TEST_F(PromptCodepoints, WithdrawingHidesTheCellForTheRunAndIgnoresOtherCodes) {
  ASSERT_NE(prompt_glyph_cell(130), nullptr);
  prompt_glyph_mark_unavailable(130);
  prompt_glyph_mark_unavailable(130 + 32);  // 162 shares the flag slot but is not a prompt code
  prompt_glyph_mark_unavailable(98);        // nor is 98 (130 - 32)
  EXPECT_FALSE(prompt_glyph_available(130));
  EXPECT_EQ(prompt_glyph_cell(130), nullptr);
  EXPECT_TRUE(prompt_glyph_available(131));
  EXPECT_TRUE(prompt_glyph_available(155));
  // Codes without a picture are available but have no cell; outside codes have neither.
  EXPECT_TRUE(prompt_glyph_available(140));
  EXPECT_EQ(prompt_glyph_cell(140), nullptr);
  EXPECT_EQ(prompt_glyph_cell(153), nullptr);
  EXPECT_EQ(prompt_glyph_cell(127), nullptr);
  EXPECT_EQ(prompt_glyph_cell(156), nullptr);
}

TEST_F(PromptCodepoints, SwitchIsReadOnceForTheRun) {
  tarsel::cvar::set_arg("prompt_glyphs", "0");
  EXPECT_EQ(prompt_glyphs_enabled(), 0);
  tarsel::cvar::set_arg("prompt_glyphs", "1");
  EXPECT_EQ(prompt_glyphs_enabled(), 0) << "the first reading holds";
  prompt_codepoints_reset_for_tests();
  EXPECT_EQ(prompt_glyphs_enabled(), 1);
}

TEST_F(PromptCodepoints, CellTableFollowsTheAtlasGrid) {
  // Column k starts at 76 * k pixels of the 512-pixel width: k = 3 gives 228 / 512 = 0.445312. A
  // cell is 72 pixels wide (0.140625), which leaves a 4-pixel gutter.
  const float columns[6] = {0, 0.148438f, 0.296875f, 0.445312f, 0.59375f, 0.742188f};
  const struct {
    uint16_t first;
    // v grows upwards while pixel rows count from the top. The band at 134 has v1 = 0.746667, so
    // its top row is (1 - 0.746667) * 300 = 76. The third band starts at 141, not 140, because 140
    // has no picture.
    float v0, v1;
  } bands[4] = {{128, 0.76f, 1.0f}, {134, 0.506667f, 0.746667f}, {141, 0.253333f, 0.493333f}, {147, 0.0f, 0.24f}};
  for (const auto& band : bands)
    for (int k = 0; k < 6; ++k) {
      const VdPromptCell* cell = prompt_glyph_cell(uint16_t(band.first + k));
      ASSERT_NE(cell, nullptr) << band.first + k;
      EXPECT_NEAR(cell->u0, columns[k], 1e-5);
      EXPECT_NEAR(cell->u1, columns[k] + 0.140625f, 1e-5);
      EXPECT_NEAR(cell->v0, band.v0, 1e-5);
      EXPECT_NEAR(cell->v1, band.v1, 1e-5);
      EXPECT_EQ(cell->width, 19);
      EXPECT_EQ(cell->height, 19);
      EXPECT_EQ(cell->advance, 19);
    }
  // The table is read directly here, at index code - 128, because prompt_glyph_cell answers null
  // for these two codes and would hide the entry.
  for (uint16_t absent : {140, 153}) {
    const VdPromptCell& c = vd_prompt_cells[absent - 128];
    EXPECT_EQ(c.present, 0);
    EXPECT_EQ(c.width + c.height + c.advance, 0);
  }
  // The two key-cap markers do have a cell, but a narrow one whose advance (4) is smaller than its
  // width (5), unlike the square 19 of the pictures.
  for (uint16_t marker : {154, 155}) {
    const VdPromptCell* c = prompt_glyph_cell(marker);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->u0, 0.0f);
    EXPECT_EQ(c->v0, 1.0f);
    EXPECT_EQ(c->width, 5);
    EXPECT_EQ(c->height, 25);
    EXPECT_EQ(c->advance, 4);
  }
}

std::vector<uint16_t> units(std::initializer_list<uint16_t> list) { return list; }

TEST_F(PromptCodepoints, KeycapRunNeedsPrintableNameOfOneToThirtyOneClosedBeforeTheEnd) {
  // The sizes include both markers: 33 units are 154, 31 letters and 155, the longest run
  // accepted; 34 units hold 32 letters and are refused with 0.
  std::vector<uint16_t> name31(33, 'K'), name32(34, 'K');
  name31.front() = name32.front() = 154;
  name31.back() = name32.back() = 155;
  const struct {
    const char* what;
    std::vector<uint16_t> text;
    uint32_t index, expected;
  } cases[] = {
      {"one letter", units({154, 65, 155}), 0, 3},
      {"inside a string", units({'P', 154, 'E', 'S', 'C', 155, 'x'}), 1, 5},
      {"not at a marker", units({'P', 154, 'E', 155}), 0, 0},
      {"empty name", units({154, 155}), 0, 0},
      {"a space inside", units({154, 'A', ' ', 'B', 155}), 0, 0},
      {"no closing marker", units({154, 'A', 'B'}), 0, 0},
      {"another code closes", units({154, 'A', 156}), 0, 0},
      {"marker last", units({'A', 154}), 1, 0},
      {"31 letters", name31, 0, 33},
      {"32 letters", name32, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keycap_run_length(c.text.data(), uint32_t(c.text.size()), c.index), c.expected) << c.what;
  const uint16_t run[3] = {154, 65, 155};
  EXPECT_EQ(keycap_run_length(run, 2, 0), 0u) << "the end cuts the closing marker off";
  // An index equal to the length is already past the last unit, so the answer is 0 and not a read
  // beyond the array.
  EXPECT_EQ(keycap_run_length(run, 3, 3), 0u);
  EXPECT_EQ(keycap_run_length(nullptr, 3, 0), 0u);
}

// The atlas: the pixel at column x, row y (rows from the top).
const uint8_t* atlas_px(int x, int y) { return &vd_prompt_atlas[(size_t(y) * kPromptAtlasWidth + x) * 4]; }

// Half-open on both axes: x1 and y1 are the first column and row outside, so a box from 0 to 72
// holds exactly 72 pixels a side.
struct Box {
  int x0, y0, x1, y1;
  bool holds(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

std::vector<Box> cell_boxes() {
  std::vector<Box> boxes;
  // The last two entries are the markers 154 and 155, which have no 72-pixel picture, so the loop
  // stops before them.
  for (uint32_t i = 0; i < kPromptCells - 2; ++i) {
    const VdPromptCell& c = vd_prompt_cells[i];
    if (!c.present) continue;
    // Adding 0.5 rounds instead of truncating: a u0 of 0.445312 times 512 is 227.9997, which would
    // otherwise become column 227 instead of 228.
    const int x = int(c.u0 * kPromptAtlasWidth + 0.5f), y = int((1.0f - c.v1) * kPromptAtlasHeight + 0.5f);
    boxes.push_back({x, y, x + 72, y + 72});
  }
  return boxes;
}

// The frame pieces' pixel columns in the lowest band.
const Box kFrame[3] = {{456, 228, 472, 300}, {476, 228, 480, 300}, {484, 228, 500, 300}};

TEST(PromptAtlas, EveryPictureIsOpaqueInsideItsCellAndTheGuttersAreClear) {
  const std::vector<Box> boxes = cell_boxes();
  // 28 codes less the two without a picture (140, 153) and the two markers (154, 155).
  ASSERT_EQ(boxes.size(), 24u);
  for (const Box& b : boxes) {
    int opaque = 0, clear = 0;
    for (int y = b.y0; y < b.y1; ++y)
      for (int x = b.x0; x < b.x1; ++x) {
        // Partly transparent pixels enter neither count, so smoothed edges affect neither check.
        opaque += atlas_px(x, y)[3] == 255;
        clear += atlas_px(x, y)[3] == 0;
      }
    EXPECT_GT(opaque, 72 * 72 / 3) << "cell at " << b.x0 << "," << b.y0;
    EXPECT_GT(clear, 0) << "a picture keeps transparent corners, cell at " << b.x0 << "," << b.y0;
  }
  int stray = 0;
  for (int y = 0; y < int(kPromptAtlasHeight); ++y)
    for (int x = 0; x < int(kPromptAtlasWidth); ++x) {
      bool inside = false;
      for (const Box& b : boxes) inside |= b.holds(x, y);
      // The frame pieces are not among the 24 boxes and must be allowed separately. They begin at
      // column 456, 4 past the end of the last cell at 380 + 72 = 452.
      for (const Box& b : kFrame) inside |= b.holds(x, y);
      if (!inside && atlas_px(x, y)[3] != 0) ++stray;
    }
  EXPECT_EQ(stray, 0) << "pixels outside the cells and the frame pieces";
}

TEST(PromptAtlas, FramePiecesAreOpaqueWhereTheyAreSampledAndCell128HasLightPixels) {
  // The middle row of each piece across its sampled columns.
  for (const Box& b : kFrame)
    for (int x = b.x0 + 1; x < b.x1 - 1; ++x) EXPECT_EQ(atlas_px(x, 264)[3], 255) << "column " << x;
  int light = 0;
  for (int y = 0; y < 72; ++y)
    for (int x = 0; x < 72; ++x) light += atlas_px(x, y)[3] == 255 && atlas_px(x, y)[0] > 179;
  EXPECT_GT(light, 50) << "the renderer's self-test reads red from cell 128";
}

TEST(PromptAtlas, BuildPictureShowsTheLinkedPixels) {
  const std::string path = std::string(VD_BINARY_DIR) + "/ui-shots/prompt-atlas.png";
  SDL_Surface* loaded = IMG_Load(path.c_str());
  ASSERT_NE(loaded, nullptr) << path << ": " << IMG_GetError();
  // RGBA32 means the byte order R, G, B, A on either endianness, so the rows can be compared with
  // the atlas bytes directly.
  SDL_Surface* s = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGBA32, 0);
  SDL_FreeSurface(loaded);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->w, 512);
  EXPECT_EQ(s->h, 300);
  int differ = 0;
  // Rows are stepped by the pitch because a surface may pad them. The width condition keeps memcmp
  // from reading 2048 bytes out of a narrower row, and the count is of differing rows, not pixels.
  for (int y = 0; y < s->h && s->w == 512; ++y)
    differ += memcmp(static_cast<uint8_t*>(s->pixels) + y * s->pitch, atlas_px(0, y), 512 * 4) != 0;
  EXPECT_EQ(differ, 0);
  SDL_FreeSurface(s);
}

}  // namespace
