// Prompt metrics published into the game's font records, so that the game's own text
// layout leaves room for the prompt pictures and key caps: each free prompt code gets its
// cell's size scaled to the font's capital height, set on the font's modal baseline.
#pragma once

#include <cstdint>

namespace vd::native {

// A font record: 256 glyph entries of 28 bytes from record + 24 (i16 width, height,
// advance, a 16-bit field, i32 baseline offset, 16 bytes of texture rectangle).
inline constexpr uint32_t kFontGlyphTable = 24, kFontGlyphBytes = 28;

// Publishes the metrics into the font record at guest address record (0 does nothing).
void prompt_glyph_publish_metrics(uint32_t record);

struct PromptMetricsCounts {
  uint64_t offered, occupied, without_capitals, published;
};
PromptMetricsCounts prompt_metrics_counts();

// "  Prompt metrics: ..." at info level.
void prompt_glyph_metrics_report();

// Zeroes the counters (tests only).
void prompt_metrics_reset_for_tests();

}  // namespace vd::native
