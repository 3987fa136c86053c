// Prompt metrics published into synthetic font records in guest memory (24 header bytes
// and 256 glyph entries of 28 bytes): sizes scaled to the capital height, the modal
// baseline, codes the font draws itself withdrawn, refusals, and the write watch.
#include <gtest/gtest.h>

#include <cstring>

#include "cpu/guest_memory.h"
#include "guest/write_watch.h"
#include "tools/fixture-game/test_support.h"
#include "touch/prompt_codepoints.h"
#include "touch/prompt_metrics.h"

namespace {

using namespace vd::native;

// Builds font records in guest memory, has prompt_glyph_publish_metrics write the prompt cells
// into them and reads the entries back. The publisher takes its scale from the commonest capital
// height and its baseline from the commonest offset, then fills codes 128 to 155 except 140 and
// 153, which have no cell. A code that a font already draws is withdrawn for later fonts as well,
// and the counters add up across calls, so the fixture resets both before each test.
constexpr uint32_t kFonts = 0x00020000;  // guest page of the synthetic records
constexpr uint32_t kRecordBytes = 24 + 256 * 28;
static_assert(kRecordBytes == 7192);

// Mirrors the guest entry byte for byte: four 16-bit values, the baseline offset at byte 8 and the
// texture bytes from 12 to 27. Entries are copied whole, so a reordered or padded member would
// shift the values read back.
struct Entry {
  int16_t width, height, advance, field;
  int32_t baseline;
  uint8_t uv[16];
};
static_assert(sizeof(Entry) == 28);

Entry entry(uint32_t record, uint32_t code) {
  Entry e;
  EXPECT_EQ(guest_memory_try_read(record + 24 + 28 * code, &e, sizeof e), 1);
  return e;
}

void put(uint32_t record, uint32_t code, Entry e) {
  ASSERT_EQ(guest_memory_try_write(record + 24 + 28 * code, &e, sizeof e), 1);
}

// A font of lower-case letters 0.7 of the capitals, all on one baseline except a few
// descenders, with the prompt codes and the rest empty; the prompt entries carry texture
// bytes that must survive.
uint32_t make_font(uint32_t slot, int16_t capitals, int32_t baseline) {
  // Slots are 8192 bytes apart and a record takes 7192, so neighbouring fonts do not overlap.
  const uint32_t record = kFonts + slot * 0x2000;
  std::vector<uint8_t> zero(kRecordBytes, 0);
  EXPECT_EQ(guest_memory_try_write(record, zero.data(), zero.size()), 1);
  for (uint32_t c = 'A'; c <= 'Z'; ++c) put(record, c, {int16_t(capitals * 2 / 3), capitals, 12, 7, baseline, {}});
  put(record, 'Q', {12, int16_t(capitals + 4), 12, 7, baseline, {}});  // a taller capital: outvoted
  for (uint32_t c = 'a'; c <= 'z'; ++c) put(record, c, {9, int16_t(capitals * 7 / 10), 10, 7, baseline, {}});
  for (uint32_t c : {'g', 'j', 'p', 'q', 'y'}) put(record, c, {9, capitals, 10, 7, baseline + 5, {}});
  for (uint32_t c = 128; c < 156; ++c) {
    // Zero width and height mark the code as free, while 0x55 and 0xA5 show afterwards which parts
    // of the entry the publisher wrote.
    Entry e{};
    e.field = 0x55;
    memset(e.uv, 0xA5, sizeof e.uv);
    put(record, c, e);
  }
  return record;
}

class PromptMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool mapped = guest_memory_init() == 0 &&
                         guest_memory_map_fixed(kFonts, 0x8000, kGuestProtRead | kGuestProtWrite) == 0;
    ASSERT_TRUE(mapped);
    prompt_codepoints_reset_for_tests();
    prompt_metrics_reset_for_tests();
    write_watch_reset_for_tests();
  }
  void TearDown() override {
    prompt_codepoints_reset_for_tests();
    write_watch_reset_for_tests();
  }
};

TEST_F(PromptMetrics, CapitalsEighteenAndThirtySixScaleTheCellsAndCentreTheMarkers) {
  // The first row holds the cell sizes for capitals of 18; others scale by capitals / 18. A shift
  // is half the excess height in whole numbers: (25 - 18) / 2 = 3 for a marker at 18, (50 - 36) /
  // 2 = 7 at 36.
  const struct {
    int16_t capitals;
    int16_t picture, marker_w, marker_h, marker_advance;
    int32_t picture_shift, marker_shift;
  } cases[] = {{18, 19, 5, 25, 4, 0, 3}, {36, 38, 10, 50, 8, 1, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capitals);
    const uint32_t record = make_font(c.capitals == 18 ? 0 : 1, c.capitals, 40);
    fixture::LogCapture log;
    prompt_glyph_publish_metrics(record);
    for (uint32_t code = 128; code < 156; ++code) {
      const Entry e = entry(record, code);
      if (code == 140 || code == 153) {
        EXPECT_EQ(e.width + e.height + e.advance, 0) << code;
        EXPECT_EQ(e.field, 0x55) << "no cell, nothing written: " << code;
        continue;
      }
      const bool marker = code >= 154;
      EXPECT_EQ(e.width, marker ? c.marker_w : c.picture) << code;
      EXPECT_EQ(e.height, marker ? c.marker_h : c.picture) << code;
      EXPECT_EQ(e.advance, marker ? c.marker_advance : c.picture) << code;
      EXPECT_EQ(e.baseline, 40 + (marker ? c.marker_shift : c.picture_shift)) << code;
      EXPECT_EQ(e.field, 0);
      EXPECT_EQ(e.uv[0], 0xA5);
      EXPECT_EQ(e.uv[15], 0xA5) << "texture rectangle untouched";
    }
    EXPECT_TRUE(log.has("PROMPT METRICS: published 26 cell(s) into font record")) << log.text();
    EXPECT_EQ(log.count("PROMPT METRICS: "), 1) << "a clean font says only that it was published";
  }
  // Of the 28 codes 26 have a cell, and two fonts without a reset between them make 52.
  EXPECT_EQ(prompt_metrics_counts().published, 52u);
  EXPECT_EQ(prompt_metrics_counts().offered, 2u);
}

TEST_F(PromptMetrics, HalfSizesRoundToEven) {
  // Capitals 27: scale 1.5, so 19 -> 28.5 -> 28, 5 -> 7.5 -> 8, 25 -> 37.5 -> 38, 4 -> 6.
  const uint32_t record = make_font(0, 27, 30);
  prompt_glyph_publish_metrics(record);
  const Entry picture = entry(record, 128), marker = entry(record, 154);
  // This check tells rounding to even from rounding halves up, which would give 29; 7.5 and 37.5
  // become 8 and 38 either way.
  EXPECT_EQ(picture.width, 28);
  EXPECT_EQ(marker.width, 8);
  EXPECT_EQ(marker.height, 38);
  EXPECT_EQ(marker.advance, 6);
  EXPECT_EQ(marker.baseline, 30 + (38 - 27) / 2);
}

TEST_F(PromptMetrics, FontAlreadyDrawingACodeKeepsItAndWithdrawsItForTheRun) {
  const uint32_t record = make_font(0, 18, 40);
  put(record, 130, {11, 17, 12, 3, 39, {}});
  fixture::LogCapture log;
  prompt_glyph_publish_metrics(record);
  const Entry own = entry(record, 130);
  EXPECT_EQ(own.width, 11);
  EXPECT_EQ(own.height, 17);
  EXPECT_EQ(own.field, 3);
  EXPECT_EQ(own.baseline, 39);
  EXPECT_EQ(prompt_glyph_cell(130), nullptr);
  EXPECT_EQ(entry(record, 131).width, 19);
  EXPECT_TRUE(log.has("PROMPT METRICS: 1 of the port's codepoints already draw in this font ( 0x82 ) -- left alone"))
      << log.text();
  EXPECT_TRUE(log.has("published 25 cell(s)"));
  // Another font that does not draw 130 still gets no metrics for it.
  const uint32_t other = make_font(1, 18, 40);
  prompt_glyph_publish_metrics(other);
  // The withdrawal came from the first font, so this one's empty entry keeps even its 0x55, and
  // occupied stays at 1.
  EXPECT_EQ(entry(other, 130).width, 0);
  EXPECT_EQ(entry(other, 130).field, 0x55);
  EXPECT_EQ(prompt_metrics_counts().occupied, 1u);
}

TEST_F(PromptMetrics, FontWithoutCapitalsOrBaselineOrMemoryGetsNothing) {
  fixture::LogCapture log;
  uint32_t record = make_font(0, 18, 0);  // every baseline offset zero except descenders
  // Left at 5, the descenders would supply the only non-zero offset and the font would have a
  // baseline after all.
  for (uint32_t c : {'g', 'j', 'p', 'q', 'y'}) put(record, c, {9, 18, 10, 7, 0, {}});
  prompt_glyph_publish_metrics(record);
  EXPECT_EQ(entry(record, 128).width, 0);
  record = make_font(1, 0, 40);  // capitals of height 0
  // make_font draws Q 4 higher than the other capitals, so here it would still be 4 high and give
  // the font a capital height.
  put(record, 'Q', {12, 0, 12, 7, 40, {}});
  prompt_glyph_publish_metrics(record);
  EXPECT_EQ(entry(record, 128).width, 0);
  EXPECT_EQ(log.count("PROMPT METRICS: font has no non-zero capital height and baseline among its drawing glyphs"), 2);
  prompt_glyph_publish_metrics(0);  // nothing at all
  // The record starts inside the mapping but has only 100 of its 7192 bytes there, so it is
  // refused as a whole.
  prompt_glyph_publish_metrics(kFonts + 0x8000 - 100);  // runs past the mapped pages
  EXPECT_TRUE(log.has("does not lie in writable guest memory"));
  const PromptMetricsCounts counts = prompt_metrics_counts();
  // Address 0 is not counted as an offer; the record running past the mapping is, and it also
  // lands in without_capitals.
  EXPECT_EQ(counts.offered, 3u);
  EXPECT_EQ(counts.without_capitals, 3u);
  EXPECT_EQ(counts.published, 0u);
}

TEST_F(PromptMetrics, StoresPassTheWriteWatch) {
  const uint32_t record = make_font(0, 18, 40);
  char arm[32];
  snprintf(arm, sizeof arm, "0x%x", record + 24 + 28 * 154 + 8);  // the marker's baseline offset
  // Arming comes after make_font, so filling the record stays out of the count and the single hit
  // is the publisher's store.
  x86_write_watch_arm(arm);
  prompt_glyph_publish_metrics(record);
  EXPECT_EQ(x86_write_watch_hits(), 1u);
}

TEST_F(PromptMetrics, ReportSaysWhenNoFontWasOffered) {
  fixture::LogCapture log;
  prompt_glyph_metrics_report();
  EXPECT_TRUE(log.has("  Prompt metrics: 0 cell(s) published over 0 font record(s); 0 had no evidenced capitals"));
  EXPECT_TRUE(log.has("no font record was ever offered"));
  prompt_glyph_publish_metrics(make_font(0, 18, 40));
  // Without clearing, the line from the first report would still be in the log and the last check
  // would fail.
  log.clear();
  prompt_glyph_metrics_report();
  EXPECT_TRUE(log.has("  Prompt metrics: 26 cell(s) published over 1 font record(s); 0 had no evidenced capitals "
                      "and baseline, 0 had a codepoint of ours already drawing"));
  EXPECT_FALSE(log.has("no font record was ever offered"));
}

}  // namespace
