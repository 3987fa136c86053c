// Game text scale: every font the game loads is sized by the chosen text scale (by default
// the size it would have at 1080 lines), re-derived from its load-time metrics when the
// output resolution changes; the game's font-tier question always gets the high-resolution
// set; the dialogue selection highlight keeps its 600-line size above 600 lines; and an
// optional probe counts the callers of the game's texture lookup. Guest thread only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd::native {

// The game's routines (linked addresses in Vordo.exe).
inline constexpr uint32_t kFontLoader = 0x596AF0, kFontTier = 0x5F5FD0, kDialogSelectionBuilder = 0x5707D0,
                          kDialogSelectionRowReturn = 0x5EAD9B, kGetTexture = 0x5972A0;
// The title display height (linked).
inline constexpr uint32_t kTitleDisplayHeight = 0xA0A000;

// A font record: a 24-byte header (four 16-bit metrics at 4..10) and 256 glyphs of 28 bytes.
inline constexpr uint32_t kFontRecordBytes = 7192, kFontGlyphs = 256;
inline constexpr uint32_t kFontOriginals = 64;
inline constexpr uint32_t kTextureProbeSites = 32;

// A font record's metrics as it loaded.
struct FontOriginal {
  uint32_t record;
  int16_t header[4];
  int16_t glyph[kFontGlyphs][4];  // width, height, advance, the fourth field
  int32_t baseline[kFontGlyphs];
};

// The scale and the name of where it came from.
float ui_text_scale();
const char* ui_text_scale_source();
// Writes the load-time values x scale (nearest, halves to even) into the record: the number
// of drawing glyphs (load-time width or height non-zero).
uint32_t write_font_record(const FontOriginal* original, float scale);
// After a resolution change: the number of fonts re-derived (0 when nothing changed).
uint32_t ui_text_scale_reapply();

float dialog_selection_retail_scale(uint32_t height);
float dialog_selection_scale(uint32_t height);
float dialog_selection_offset_correction(uint32_t height);

struct TextScaleCounters {
  uint64_t fonts_scaled, drawing_glyphs, fonts_without_glyphs, fonts_past, tier_questions, tier_pc_answers;
  uint32_t originals;
  float applied;  // -1 until a font loaded
};
TextScaleCounters text_scale_counters();
struct DialogSelectionCounters {
  uint64_t calls, selected_rows, corrections, refused;
};
DialogSelectionCounters dialog_selection_counters();
struct TextureProbeCounters {
  uint64_t calls;
  uint32_t sites;
};
TextureProbeCounters texture_probe_counters();
// Arms the texture probe's override (done at start-up when VD_TEXTURE_PROBE is set).
void texture_probe_arm();

void ui_text_scale_report();
void dialog_selection_scale_report();

// Forgets every copy, counter and site (tests only).
void text_scale_reset_for_tests();

}  // namespace vd::native

void vd_texture_probe_report();
