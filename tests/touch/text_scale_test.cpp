// Text scale, the font loader and font tier answers, the dialogue selection scale and the
// texture probe over the look-alike's routines (mapped at the game's linked base: the title
// display height is the game's fixed address). Font records are laid out in a region of
// their own, one glyph each where a value matters.
#include "touch/text_scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "tarsel/cvar.h"
#include "tests/game/game_test_support.h"
#include "guest/write_watch.h"
#include "touch/prompt_metrics.h"

namespace {

using namespace inputfixture;
using namespace vd::native;

// The live-change test lays kFontOriginals + 1 records side by side from here, so the region must
// stay large enough for 65 of them.
constexpr uint32_t kFonts = 0x20000000, kFontsSize = 0x80000;  // room for 72 records
constexpr uint32_t kGlyphA = 'A';

// Address of one glyph entry. The tests use it as 16-bit width at +0, height at +2 and advance at
// +4, and a 32-bit baseline at +8.
uint32_t glyph(uint32_t record, uint32_t g) { return record + kFontGlyphTable + kFontGlyphBytes * g; }
// Guest fields are copied out with memcpy, which needs no host alignment and breaks no aliasing
// rule.
int16_t get16(uint32_t a) {
  int16_t v;
  memcpy(&v, g_guest_memory_base + a, 2);
  return v;
}
void put16(uint32_t a, int16_t v) { memcpy(g_guest_memory_base + a, &v, 2); }
float getf(uint32_t a) {
  float f;
  memcpy(&f, g_guest_memory_base + a, 4);
  return f;
}
// The raw pattern of a float, so that a scale can travel as a 32-bit stack word and be compared
// exactly, without a tolerance.
uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

// Shared fixture: each test starts with a zeroed font region, reset scaler state, and a scale that
// follows the output height, because the variable is empty and the setting is 0.
struct TextTest : gametest::GameTest {
  inputfixture::Placement placement() const override { return inputfixture::Placement::kAtLinkedBase; }
  void SetUp() override {
    GameTest::SetUp();
    // A function static maps the region once per process; later tests reuse the mapping, and the
    // memset below clears what the previous test left. If the mapping fails, the flag stays false
    // and each later test stops at the assertion too.
    static bool mapped = guest_memory_map_fixed(kFonts, kFontsSize, kGuestProtRead | kGuestProtWrite) == 0;
    ASSERT_TRUE(mapped);
    memset(g_guest_memory_base + kFonts, 0, kFontsSize);
    text_scale_reset_for_tests();
    tarsel::cvar::set_arg("text_scale", "");
    tarsel::cvar::set_arg("prompt_glyphs", "0");
    vd::config::Settings& s = vd::config::settings_store();
    // At 720 lines with nothing else set the scale is 720 / 1080, so a test that wants another one
    // has to set the variable or the height itself.
    s.width = 1280, s.height = 720, s.text_scale = 0;
    clear_hud_log();
  }
  // A call with stack words; `pops` bytes are the callee's.
  void call_with(uint32_t routine, std::initializer_list<uint32_t> args, uint32_t pops = 0) {
    // Reserves the words in one step and fills upwards, so the first argument ends at the lowest
    // address, as if pushed right to left.
    cpu.esp -= 4 * uint32_t(args.size());
    uint32_t at = cpu.esp;
    for (uint32_t a : args) gametest::put32(at, a), at += 4;
    x86_guest_call_args(&cpu, routine, pops);
    // Only what the callee has not already popped is released. The font loader takes two words and
    // pops 8, so nothing is added here; a call with pops 0 gives back all its words.
    cpu.esp += 4 * uint32_t(args.size()) - pops;
  }
  // The game's loader on font object `object`, record `index` (thiscall, pops 8).
  void load(uint32_t object, uint32_t index) {
    // The object goes in ECX, not on the stack; the index is the second of the two stack words.
    cpu.ecx = object;
    call_with(at(kFontLoaderRoutine), {0, index}, 8);
  }
  // Record `index` of the font object at kFonts: header metrics 12, 0, 7, 3 and glyph 'A'.
  static uint32_t lay_font(uint32_t index, int16_t width, int16_t height, int16_t advance, int32_t baseline) {
    // Plain copies into guest memory: the record is ready before the loader runs, and the header
    // zero at +6 is there to show that zeros are not scaled.
    const uint32_t r = kFonts + kFontRecordBytes * index;
    const int16_t header[4] = {12, 0, 7, 3};
    memcpy(g_guest_memory_base + r + 4, header, 8);
    const uint32_t g = glyph(r, kGlyphA);
    put16(g, width), put16(g + 2, height), put16(g + 4, advance), put16(g + 6, 1);
    memcpy(g_guest_memory_base + g + 8, &baseline, 4);
    return r;
  }
};

struct TextScale : TextTest {};

// The variable wins over the setting, and the setting over the output height. A variable of -1
// asks for the height ratio even so, 720 / 1080 here, while the source still names the variable.
TEST_F(TextScale, ComesFromTheVariableTheSettingOrTheOutputHeight) {
  struct Case {
    const char* variable;
    float setting;
    uint32_t height;
    float scale;
    const char* source;
  } cases[] = {
      {"", 0, 1080, 1.0f, "auto, holding the retail 1080p size"},
      {"", 0, 2160, 2.0f, "auto, holding the retail 1080p size"},
      {"", 0.8f, 2160, 0.8f, "ui.text_scale"},
      {"1.5", 0.8f, 2160, 1.5f, "VD_TEXT_SCALE"},
      {"-1", 0, 720, 720.0f / 1080.0f, "VD_TEXT_SCALE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    tarsel::cvar::set_arg("text_scale", c.variable);
    vd::config::settings_store().text_scale = c.setting;
    vd::config::settings_store().height = c.height;
    EXPECT_FLOAT_EQ(ui_text_scale(), c.scale);
    EXPECT_STREQ(ui_text_scale_source(), c.source);
  }
}

// Load-time values times the scale, nearest with halves to even; zero stays zero.
TEST_F(TextScale, LoaderScalesEveryMetricFromItsLoadTimeValue) {
  // The 1.5 case tells the rounding modes apart: 4.5 must go down to 4 while 7.5 goes up to 8,
  // which neither truncation nor rounding halves up would give. The header value is 12, so it
  // becomes 18.
  struct Case {
    const char* variable;
    uint32_t height;
    int16_t width, height_field, header0;
    int32_t baseline;
    uint64_t scaled;
  } cases[] = {
      {"1.5", 720, 4, 14, 18, 8, 1},     // 4.5 -> 4, 13.5 -> 14, 7.5 -> 8
      {"", 2160, 6, 18, 24, 10, 1},      // 2.0: a glyph 9 high becomes 18
      {"", 1080, 3, 9, 12, 5, 0},        // 1.0: captured, not rewritten
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.variable << " " << c.height);
    // The counters restart so that each case counts a single load. The record is laid again as
    // well, because the loader scales it in place.
    text_scale_reset_for_tests();
    tarsel::cvar::set_arg("text_scale", c.variable);
    vd::config::settings_store().height = c.height;
    const uint32_t r = lay_font(1, 3, 9, 0, 5);
    load(kFonts, 1);
    const uint32_t g = glyph(r, kGlyphA);
    EXPECT_EQ(get16(g), c.width);
    EXPECT_EQ(get16(g + 2), c.height_field);
    EXPECT_EQ(get16(g + 4), 0) << "a zero field stays zero";
    EXPECT_EQ(get16(r + 4), c.header0);
    EXPECT_EQ(get16(r + 6), 0);
    int32_t baseline;
    memcpy(&baseline, g_guest_memory_base + g + 8, 4);
    EXPECT_EQ(baseline, c.baseline);
    const TextScaleCounters n = text_scale_counters();
    // One expected number serves both counters, since the record holds a single glyph with a size.
    // The capture below is counted even at 1.0, because a later change of scale needs the
    // load-time values.
    EXPECT_EQ(n.fonts_scaled, c.scaled);
    EXPECT_EQ(n.drawing_glyphs, c.scaled);
    EXPECT_EQ(n.originals, 1u);
    // The loader's own success answer must still reach its caller after the scaling.
    EXPECT_EQ(cpu.eax, 1u);
  }
  // A failed load (EAX 0) is left alone.
  text_scale_reset_for_tests();
  tarsel::cvar::set_arg("text_scale", "2");
  // The record is filled by hand, so a scaler that ignored the zero answer would turn the width 3
  // into 6 and capture the record.
  hud_answer(kFontLoaderStub, 0);
  const uint32_t r = lay_font(0, 3, 9, 0, 5);
  load(kFonts, 0);
  EXPECT_EQ(get16(glyph(r, kGlyphA)), 3);
  EXPECT_EQ(text_scale_counters().originals, 0u);
}

TEST_F(TextScale, LiveChangeRederivesHeldFontsAndAFontPastTheSixtyFourKeepsItsSize) {
  tarsel::cvar::set_arg("text_scale", "");
  vd::config::settings_store().height = 1080;
  // These loads run at scale 1.0, so the held values equal the laid ones: width 3, height 9. One
  // record more than the table holds is loaded to overflow it.
  for (uint32_t k = 0; k < kFontOriginals + 1; ++k) lay_font(k, 3, 9, 2, 5);
  for (uint32_t k = 0; k < kFontOriginals + 1; ++k) load(kFonts, k);
  load(kFonts, 0);  // a known record is refreshed, not added
  TextScaleCounters n = text_scale_counters();
  EXPECT_EQ(n.originals, kFontOriginals);
  EXPECT_EQ(n.fonts_past, 1u);
  // Index 64, the first record that found no place in the table.
  const uint32_t last = kFonts + kFontRecordBytes * kFontOriginals;

  vd::config::settings_store().height = 2160;
  log.clear();
  // The return value is the number of fonts re-derived; the one past the table is not in it.
  EXPECT_EQ(ui_text_scale_reapply(), kFontOriginals);
  EXPECT_TRUE(log.has("UI TEXT: output is 1280x2160 now; 64 loaded font(s) re-derived from 1.000 to 2.000 (auto"))
      << log.text();
  EXPECT_EQ(get16(glyph(kFonts, kGlyphA)), 6);
  EXPECT_EQ(get16(glyph(kFonts + kFontRecordBytes * 63, kGlyphA) + 2), 18);
  EXPECT_EQ(get16(glyph(last, kGlyphA)), 3) << "the 65th font keeps the size it loaded at";
  // Back to the same scale: nothing re-derived, nothing logged.
  log.clear();
  EXPECT_EQ(ui_text_scale_reapply(), 0u);
  EXPECT_EQ(log.text(), "");
  // A re-derivation starts from the load-time values, not from the scaled ones.
  vd::config::settings_store().height = 540;
  // The scale is now 540 / 1080 = 0.5. Starting from the scaled height 18 would give 9, so the 4
  // below shows that the load-time 9 was used.
  EXPECT_EQ(ui_text_scale_reapply(), kFontOriginals);
  EXPECT_EQ(get16(glyph(kFonts, kGlyphA) + 2), 4) << "9 x 0.5 = 4.5 -> 4";
  log.clear();
  ui_text_scale_report();
  EXPECT_TRUE(log.has("UI TEXT: 1 font(s) loaded past the 64 the port can re-derive")) << log.text();
}

TEST_F(TextScale, RecordStoresPassTheWriteWatch) {
  tarsel::cvar::set_arg("text_scale", "2");
  const uint32_t r = lay_font(0, 3, 9, 0, 5);
  char watch[32];
  snprintf(watch, sizeof watch, "0x%08x", glyph(r, kGlyphA) + 2);
  // Armed on the glyph's height only after the record is laid. The load must then hit it exactly
  // once, with the scaler's store of that field.
  x86_write_watch_arm(watch);
  load(kFonts, 0);
  EXPECT_EQ(x86_write_watch_hits(), 1u);
  // The fixture's own SetUp does not disarm the watch, so the test does it here.
  vd::native::write_watch_reset_for_tests();
}

TEST_F(TextScale, TierQuestionAlwaysGetsTheHighResolutionSet) {
  // The game's routine is still asked each time, but EAX comes back as 1 whatever it said. The two
  // answers of 0 are the ones counted in tier_pc_answers.
  for (uint32_t answer : {0u, 1u, 0u}) {
    hud_answer(kFontTierStub, answer);
    call_with(at(kFontTierRoutine), {});
    EXPECT_EQ(cpu.eax, 1u);
  }
  EXPECT_EQ(hud_calls(kFontTierStub), 3u);
  const TextScaleCounters n = text_scale_counters();
  EXPECT_EQ(n.tier_questions, 3u);
  EXPECT_EQ(n.tier_pc_answers, 2u);
}

// Drives the transform builder with a row whose word at +4 must be -720 to be accepted; the float
// at +8, 10 at the start, is the one a correction moves.
struct DialogSelection : TextTest {
  uint32_t row = 0;
  void SetUp() override {
    TextTest::SetUp();
    row = alloc(16);
    gametest::putf(row + 4, -720);
    gametest::putf(row + 8, 10);
  }
  // The builder from the selected row's call site (or from elsewhere) with both scales.
  Call build(uint32_t height, float scale, bool selected_row = true) {
    // Writes the display height at the game's fixed address, which is why the fixture maps the
    // game at its linked base.
    LookAlike::set(0xA0A000, height);
    clear_hud_log();
    call_with(at(selected_row ? kSelectionCaller : kOtherSelectionCaller), {row, 1, 2, bits(scale), bits(scale)});
    // The log was cleared just before, so entry 0 is this call, and its arguments 3 and 4 are the
    // two scales as the builder received them.
    return hud_log(kSelectionBuilderStub).at(0);
  }
};

// The expected values fit 1.336 - 0.0007 x height: 480 lines give 1.0, 1080 give 0.58, and 600
// give the 0.916 that 1080 is held at. At 480 nothing is changed, so both scales are equal and the
// offset is 0.
TEST_F(DialogSelection, ScalesHoldTheir600LineSize) {
  EXPECT_NEAR(dialog_selection_retail_scale(1080), 0.58f, 1e-6f);
  EXPECT_NEAR(dialog_selection_scale(1080), 0.916f, 1e-6f);
  EXPECT_NEAR(dialog_selection_offset_correction(1080), 2.352f, 1e-5f);
  EXPECT_FLOAT_EQ(dialog_selection_retail_scale(480), 1.0f);
  EXPECT_EQ(dialog_selection_scale(480), dialog_selection_retail_scale(480));
  EXPECT_EQ(dialog_selection_offset_correction(480), 0.0f);
}

TEST_F(DialogSelection, SelectedRowAt1080IsCorrectedAndAt480LeftAsIs) {
  Call c = build(1080, dialog_selection_retail_scale(1080));
  EXPECT_EQ(c.arg[3], bits(dialog_selection_scale(1080)));
  EXPECT_EQ(c.arg[4], bits(dialog_selection_scale(1080)));
  EXPECT_NEAR(getf(row + 8), 12.352f, 1e-5f) << "the row moves by 2.352";
  // The row is not reset between the calls, so an unchanged 12.352 means that the second call
  // added nothing.
  c = build(480, dialog_selection_retail_scale(480));
  EXPECT_EQ(c.arg[3], bits(dialog_selection_retail_scale(480)));
  EXPECT_NEAR(getf(row + 8), 12.352f, 1e-5f) << "no correction at 480 lines";
  const DialogSelectionCounters n = dialog_selection_counters();
  EXPECT_EQ(n.selected_rows, 2u);
  EXPECT_EQ(n.corrections, 1u);
  EXPECT_EQ(n.refused, 0u);
}

TEST_F(DialogSelection, UnexpectedInputsAreRefusedAndOtherCallersUntouched) {
  // Each case breaks one condition. The scale 1.336 is what the retail line gives at height 0, so
  // there the missing height is the reason, not a mismatched scale.
  struct Case {
    const char* name;
    uint32_t height;
    float scale, row_y;
  } cases[] = {
      {"no height", 0, 1.336f, -720},
      {"scale off by 1e-4", 1080, 0.5801f, -720},
      {"row not at -720", 1080, 0.58f, -719},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    gametest::putf(row + 4, k.row_y);
    const Call c = build(k.height, k.scale);
    EXPECT_EQ(c.arg[3], bits(k.scale));
    EXPECT_EQ(getf(row + 8), 10.0f);
  }
  // A refused call still reaches the builder, with its scale and row as passed in.
  EXPECT_EQ(dialog_selection_counters().refused, 3u);
  gametest::putf(row + 4, -720);
  // Height, scale and row would all qualify for a correction here; only the call site differs, and
  // that alone keeps the call out of the selected rows.
  const Call c = build(1080, 0.58f, false);
  EXPECT_EQ(c.arg[3], bits(0.58f));
  const DialogSelectionCounters n = dialog_selection_counters();
  EXPECT_EQ(n.calls, 4u);
  EXPECT_EQ(n.selected_rows, 3u);
  log.clear();
  dialog_selection_scale_report();
  EXPECT_TRUE(log.has("DIALOG SELECTION: 4 transform-builder call(s), 3 selected-row call(s), 0 high-resolution "
                      "correction(s), 3 input mismatch(es) refused."))
      << log.text();
}

struct TextureProbe : TextTest {};

TEST_F(TextureProbe, CountsCallersUntilItsTableIsFull) {
  texture_probe_arm();
  EXPECT_TRUE(log.has("TEXTURE PROBE: armed (VD_TEXTURE_PROBE); overriding Vordo.exe getTexture 0x005972a0"));
  // Caller routines lie 8 bytes apart. The probe records return addresses, and a near call takes 5
  // bytes, hence the + 5 in the expected lines.
  const uint32_t first = at(kTextureCallers), second = at(kTextureCallers + 8);
  for (uint32_t caller : {first, first, second}) call_with(caller, {});
  EXPECT_EQ(hud_calls(kGetTextureStub), 3u) << "the game's lookup runs every time";
  EXPECT_EQ(texture_probe_counters().sites, 2u);
  char line[96];
  snprintf(line, sizeof line, "TEXTURE PROBE: new caller site 0x%08x (2 distinct site(s) so far)", second + 5);
  EXPECT_TRUE(log.has(line)) << log.text();
  log.clear();
  vd_texture_probe_report();
  snprintf(line, sizeof line, "TEXTURE PROBE:   return to 0x%08x  x2", first + 5);
  EXPECT_TRUE(log.has("TEXTURE PROBE: 3 getTexture call(s), 2 distinct return-site(s)")) << log.text();
  EXPECT_TRUE(log.has(line)) << log.text();

  // Runs each caller, including the two already recorded. The report's 43 calls are these 40 plus
  // the 3 above: calls are counted on after the table stops at 32 sites.
  for (uint32_t k = 0; k < kTextureCallerCount; ++k) call_with(at(kTextureCallers + 8 * k), {});
  EXPECT_EQ(texture_probe_counters().sites, kTextureProbeSites);
  log.clear();
  vd_texture_probe_report();
  EXPECT_TRUE(log.has("TEXTURE PROBE: 43 getTexture call(s), 32 distinct return-site(s) (TABLE FULL -- later sites "
                      "went unrecorded)"))
      << log.text();
}

}  // namespace
