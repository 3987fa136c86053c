// The text writer's string state and the glyph loop over guest memory: a writer object
// whose first word is the engine's text batch (image + 0x29C904) with its vertex cursor, a
// stack holding each glyph's rectangle, and the game's loop modelled as one step per
// emitting character that advances the vertex cursor by one quad (4 vertices).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config/overrides.h"
#include "config/runtime_config.h"
#include "cpu/guest_memory.h"
#include "guest/modules.h"
#include "tools/fixture-game/test_support.h"
#include "touch/prompt_codepoints.h"
#include "touch/prompt_draw.h"
#include "touch/prompt_keycap_labels.h"
#include "touch/prompt_queue.h"
#include "touch/prompt_text_writer.h"

namespace {

using namespace vd::native;

// Drives the text writer over strings placed in guest memory and checks which glyphs it takes over
// as queued pictures. A full pass calls prompt_text_writer_begin, then the glyph loop step for
// each emitting character, then prompt_text_writer_end, which compares the glyphs seen with those
// predicted. Results show up in the rectangles left on the guest stack, in the quad queue keyed by
// vertex array and vertex number, and in the writer's counters. The guest memory is mapped once
// per process, while the queue, the counters and the batch's cursor are set afresh for each test.
constexpr uint32_t kImage = 0x01000000;  // where the test registers Vordo.exe
constexpr uint32_t kBatch = kImage + kTextBatchOffset;
constexpr uint32_t kData = 0x00040000;  // writer, strings, stack
constexpr uint32_t kWriter = kData, kString = kData + 0x100, kStack = kData + 0x2000;
constexpr uint32_t kVertices = 0x00AB0000, kFirstVertex = 100;

void put32(uint32_t a, uint32_t v) { ASSERT_EQ(guest_memory_try_write(a, &v, 4), 1); }
uint32_t get32(uint32_t a) {
  uint32_t v = 0;
  EXPECT_EQ(guest_memory_try_read(a, &v, 4), 1);
  return v;
}
float getf(uint32_t a) {
  const uint32_t bits = get32(a);
  float f;
  memcpy(&f, &bits, 4);
  return f;
}
void putf(uint32_t a, float f) {
  uint32_t bits;
  memcpy(&bits, &f, 4);
  put32(a, bits);
}

// Puts one code after each part until the codes run out, so {"Press ", " to jump"} with {128}
// gives "Press ", 128, " to jump". A code that must end the string needs an empty last part, and
// codes beyond the number of parts are dropped.
std::vector<uint16_t> text(std::initializer_list<const char*> parts, std::initializer_list<uint16_t> codes) {
  std::vector<uint16_t> out;
  auto code = codes.begin();
  for (const char* p : parts) {
    while (*p) out.push_back(uint8_t(*p++));
    if (code != codes.end()) out.push_back(*code++);
  }
  return out;
}

class PromptDrawWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    // A function-local static runs this lambda once per process, so the fixed mappings are made a
    // single time. If one fails, ready stays false and the ASSERT below stops the later tests too.
    static bool ready = [] {
      vd::config::runtime_config_register();
      static uint32_t base = kImage;
      static X86Module exe = {"Vordo.exe", &base, 0x400000, 0x300000, nullptr};
      x86_module_register(&exe);
      const int rw = kGuestProtRead | kGuestProtWrite;
      // The batch is not page aligned, so its address is rounded down: 0x0129C904 gives the page
      // 0x0129C000, which holds all the cursor fields used here.
      return guest_memory_init() == 0 && guest_memory_map_fixed(kData, 0x4000, rw) == 0 &&
             guest_memory_map_fixed(kBatch & ~0xFFFu, 0x1000, rw) == 0;
    }();
    ASSERT_TRUE(ready);
    prompt_codepoints_reset_for_tests();
    prompt_draw_reset_for_tests();
    prompt_queue_reset_for_tests();
    prompt_text_writer_reset_for_tests();
    // The writer: the text batch, then its colour at +8; the batch's vertex cursor: one
    // array (n = 0 at +0x10, the array at +4), the first vertex at +0x20, the offset at +0x14.
    put32(kWriter, kBatch);
    put32(kWriter + 8, 0xFF80C0E0u);
    put32(kBatch + 0x10, 0);
    put32(kBatch + 4, kVertices);
    put32(kBatch + 0x20, kFirstVertex);
    // run_writer moves this offset on, so it has to go back to 0 or the next test's first glyph
    // would not be at vertex 100.
    put32(kBatch + 0x14, 0);
  }
  void TearDown() override { prompt_text_writer_reset_for_tests(); }

  static void put_string(const std::vector<uint16_t>& units) {
    std::vector<uint16_t> z = units;
    // The writer finds the end of the string by this zero unit. The strings have 0x1F00 bytes
    // before the stack begins; the longest one here, 514 units with its zero, takes 1028.
    z.push_back(0);
    ASSERT_EQ(guest_memory_try_write(kString, z.data(), z.size() * 2), 1);
  }

  // The game's writer: one glyph loop call per emitting character, each with its rectangle
  // (x = 10 per character, 18 high) on the stack; the loop then appends its quad.
  struct Glyph {
    float x0, y0, x1, y1;
  };
  // Returns each rectangle as the step left it, not as it was passed in. The first skip_calls
  // emitting characters are passed over without a step, a quad or any advance of x, which imitates
  // a game that emits fewer glyphs than the string promises.
  static std::vector<Glyph> run_writer(const std::vector<uint16_t>& units, uint32_t skip_calls = 0) {
    std::vector<Glyph> after;
    uint32_t calls = 0;
    float x = 0;
    for (uint16_t c : units) {
      // Codes from 256 up, tabs and spaces widen the line but make no quad, so a glyph's x follows
      // its place in the string while its vertex follows the number of glyphs before it.
      if (c >= 256 || c == 9 || c == 32) {
        x += 10;
        continue;
      }
      if (calls++ < skip_calls) continue;
      putf(kStack + 4, x);
      putf(kStack + 8, 50);
      putf(kStack + 12, x + 10);
      putf(kStack + 16, 68);
      prompt_glyph_loop_step(kWriter, kStack);
      after.push_back({getf(kStack + 4), getf(kStack + 8), getf(kStack + 12), getf(kStack + 16)});
      // The cursor moves after the step, so the step still sees the first vertex of its own glyph:
      // glyph i, counted from 0, is at 100 + 4 * i.
      put32(kBatch + 0x14, get32(kBatch + 0x14) + 4);
      x += 10;
    }
    return after;
  }
};

// Of the 14 units, the two spaces emit nothing, which leaves 12 glyphs. Code 128 is glyph 5, so
// its key is vertex 100 + 5 * 4 = 120, but it is the seventh unit, so its left edge is 6 * 10 =
// 60.
TEST_F(PromptDrawWriter, PictureIsQueuedUnderItsGlyphsVertexAndTheGamesGlyphCollapses) {
  const std::vector<uint16_t> units = text({"Press ", " to jump"}, {128});
  put_string(units);
  fixture::LogCapture log;
  ASSERT_EQ(prompt_text_writer_begin(kString, kWriter), 1);
  const std::vector<Glyph> glyphs = run_writer(units);
  prompt_text_writer_end();
  ASSERT_EQ(glyphs.size(), 12u);
  for (size_t i = 0; i < glyphs.size(); ++i) {
    const bool ours = i == 5;  // P r e s s 128
    // A collapsed glyph has no width and no height, so the game still appends its quad and the
    // vertex count stays in step, but nothing of it shows.
    EXPECT_EQ(glyphs[i].x1 == glyphs[i].x0 && glyphs[i].y1 == glyphs[i].y0, ours) << i;
  }
  PromptQuad out[kPromptQueueCapacity];
  ASSERT_EQ(prompt_quads_pending(), 1u);
  ASSERT_EQ(prompt_quads_take_range(kVertices, kFirstVertex + 20, 4, out), 1u) << "the sixth glyph's vertices";
  const VdPromptCell* cell = prompt_glyph_cell(128);
  EXPECT_EQ(out[0].code, 128);
  EXPECT_EQ(out[0].u_min, cell->u0);
  EXPECT_EQ(out[0].v_max, cell->v1);
  EXPECT_EQ(out[0].color, 0xFF80C0E0u);
  EXPECT_FLOAT_EQ(out[0].x0, 60.0f);
  EXPECT_FLOAT_EQ(out[0].x1, 70.0f) << "the rectangle the glyph loop received";
  const PromptWriterCounts& w = prompt_writer_counts();
  EXPECT_EQ(w.predicted, 12u);
  EXPECT_EQ(w.intercepted, 1u);
  EXPECT_EQ(w.desyncs, 0u);
  EXPECT_FALSE(log.has("DESYNC"));
}

// The units are "Hit ", 154, "ESC", 155. Glyphs 3 to 7, the two codes and the letters between
// them, all collapse, and the cap is queued once its right edge is known. The 154 starts at 4 * 10
// = 40 and the 155, the ninth unit, ends at 90.
TEST_F(PromptDrawWriter, KeyCapBecomesFourQuadsAtItsClosingGlyph) {
  const std::vector<uint16_t> units = text({"Hit ", "ESC", ""}, {154, 155});
  put_string(units);
  ASSERT_EQ(prompt_text_writer_begin(kString, kWriter), 1);
  const std::vector<Glyph> glyphs = run_writer(units);
  prompt_text_writer_end();
  ASSERT_EQ(glyphs.size(), 8u);
  for (size_t i = 0; i < glyphs.size(); ++i) EXPECT_EQ(glyphs[i].x1 == glyphs[i].x0, i >= 3) << i;
  PromptQuad out[kPromptQueueCapacity];
  ASSERT_EQ(prompt_quads_take_range(kVertices, kFirstVertex + 7 * 4, 4, out), 4u) << "all under the 155's key";
  EXPECT_FLOAT_EQ(out[0].x0, 40.0f) << "from the 154's left edge";
  EXPECT_FLOAT_EQ(out[2].x1, 90.0f) << "to the 155's right edge";
  EXPECT_EQ(out[3].label, 1);
  EXPECT_EQ(prompt_writer_counts().keys_drawn, 1u);
}

// Each refusal makes begin return 0 and, apart from the late code, raises its own counter. A
// string is refused whole, before any glyph is touched, so the game never draws half of it.
TEST_F(PromptDrawWriter, StringsThatCannotBePlacedWholeStayTheGames) {
  put_string(text({"a", "b"}, {140}));
  EXPECT_EQ(prompt_text_writer_begin(kString, kWriter), 0);
  put_string(text({"a", "b"}, {155}));
  EXPECT_EQ(prompt_text_writer_begin(kString, kWriter), 0);
  EXPECT_EQ(prompt_writer_counts().not_private, 2u);
  // A prompt code only after the first 512 units goes straight to the game, uncounted.
  std::vector<uint16_t> late(512, 'x');
  late.push_back(128);
  put_string(late);
  EXPECT_EQ(prompt_text_writer_begin(kString, kWriter), 0);
  EXPECT_EQ(prompt_writer_counts().not_private, 2u);

  put_string(text({"a", "b"}, {128}));
  // A first word four bytes off the batch is enough to make this some other writer.
  put32(kWriter, kBatch + 4);
  EXPECT_EQ(prompt_text_writer_begin(kString, kWriter), 0);
  EXPECT_EQ(prompt_writer_counts().not_text_batch, 1u);
  put32(kWriter, kBatch);
  std::vector<PromptQuad> fill(509);
  // Filling 509 of the queue's 512 places leaves three, one short of a key cap's four quads. The
  // key {1, 1} belongs to no glyph of this test.
  ASSERT_EQ(prompt_quads_put({1, 1}, fill.data(), 509), 1);
  put_string(text({"", "X", ""}, {154, 155}));
  EXPECT_EQ(prompt_text_writer_begin(kString, kWriter), 0) << "3 free, 4 needed";
  EXPECT_EQ(prompt_writer_counts().no_capacity, 1u);
  // The glyph loop of a string left to the game changes nothing.
  putf(kStack + 12, 5.0f);
  prompt_glyph_loop_step(kWriter, kStack);
  EXPECT_FLOAT_EQ(getf(kStack + 12), 5.0f);
}

TEST_F(PromptDrawWriter, WriterOutsideMappedMemoryIsRefusedForItsColour) {
  // The writer starts at 0x43FFC and the mapping ends at 0x44000, so the colour at +8 would be
  // read from 0x44004.
  const uint32_t writer = kData + 0x4000 - 4;  // the batch word readable, the colour not
  put32(writer, kBatch);
  put_string(text({"a", "b"}, {128}));
  EXPECT_EQ(prompt_text_writer_begin(kString, writer), 0);
  EXPECT_EQ(prompt_writer_counts().unreadable_color, 1u);
}

TEST_F(PromptDrawWriter, FewerGlyphsThanPredictedIsADesync) {
  const std::vector<uint16_t> units = text({"ab", "c"}, {128});
  put_string(units);
  fixture::LogCapture log;
  ASSERT_EQ(prompt_text_writer_begin(kString, kWriter), 1);
  // The string has four emitting characters, a, b, 128 and c. Skipping the first leaves three
  // steps, and the shortfall is found when the string ends.
  run_writer(units, 1);
  prompt_text_writer_end();
  EXPECT_EQ(prompt_writer_counts().desyncs, 1u);
  EXPECT_TRUE(log.has("PROMPT DRAW: quad/wchar DESYNC -- predicted 4 quad(s) for this string, the emitter produced 3."));
}

using PromptDrawWriterDeathTest = PromptDrawWriter;

TEST_F(PromptDrawWriterDeathTest, BrokenModelsStopTheRun) {
  // In this style the child process runs the test again from the start, SetUp included, up to the
  // statement that must die. What a statement writes to guest memory or the queue stays in its
  // child, so the cases do not disturb each other.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  put_string(text({"a", "b"}, {128}));
  EXPECT_DEATH(
      {
        ASSERT_EQ(prompt_text_writer_begin(kString, kWriter), 1);
        put32(kBatch + 4, 0);
        put32(kBatch + 0x10, 0x1000);  // the array slot lies past the mapped page
        prompt_glyph_loop_step(kWriter, kStack);
      },
      "has no readable vertex cursor");
  // Begin accepts the string while there is room for its one quad. The 512 quads put in afterwards
  // fill the queue, so the step for 128 has no place left.
  EXPECT_DEATH(
      {
        ASSERT_EQ(prompt_text_writer_begin(kString, kWriter), 1);
        std::vector<PromptQuad> fill(512);
        prompt_quads_put({2, 2}, fill.data(), 512);
        run_writer(text({"a", "b"}, {128}));
      },
      "reserved queue capacity was lost");
  const std::vector<uint16_t> key = text({"", "KEY", ""}, {154, 155});
  put_string(key);
  // The label art is found when begin accepts the string. Dropping the loaded labels and pointing
  // the resource directory at a missing path makes the second lookup, at the closing glyph, fail.
  EXPECT_DEATH(
      {
        ASSERT_EQ(prompt_text_writer_begin(kString, kWriter), 1);
        keycap_labels_reset_for_tests();
        vd::config::config_override_set(vd::config::ConfigOverride::VD_UI_RESOURCE_DIR, "/nonexistent", 1);
        run_writer(key);
      },
      "has no label art at draw time");
}

}  // namespace
