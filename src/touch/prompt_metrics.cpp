// Publishing prompt metrics into game font records in guest memory.
#include "touch/prompt_metrics.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "cpu/guest_memory.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"
#include "touch/prompt_codepoints.h"

namespace {

// Gives the prompt codes sizes in a game font record, so that the game's layout reserves room for
// pictures drawn later. prompt_glyph_publish_metrics takes a host copy of the 256 entries,
// withdraws prompt codes the font already draws, finds the font's commonest capital height and
// baseline, and then writes scaled cell sizes into the free entries. Withdrawing comes before
// writing because the published entries depend on which codes are still available. The outcomes
// add up in g_metrics until the report prints them.
struct Glyph {
  int16_t width, height, advance;
  int32_t baseline;
  bool draws() const { return width != 0 || height != 0; }
};

// without_capitals also counts records that could not be read or written, not just fonts lacking a
// usable capital height or baseline.
struct Counts {
  uint64_t offered = 0, occupied = 0, without_capitals = 0, published = 0;
};
Counts g_metrics;

// The caller keeps code below 256. Code 154, for example, lies at record + 24 + 28 * 154 = record
// + 4336.
uint32_t entry_address(uint32_t record, uint32_t code) {
  return record + vd::native::kFontGlyphTable + vd::native::kFontGlyphBytes * code;
}

// The 256 entries of the record; false when they are not all readable and writable.
bool read_glyphs(uint32_t record, Glyph* glyphs) {
  constexpr uint32_t kBytes = 256 * vd::native::kFontGlyphBytes;
  // Static, so the 7168 bytes stay off the stack, but calls share it and must not overlap.
  static uint8_t raw[kBytes];
  const uint32_t first = record + vd::native::kFontGlyphTable;
  // The first test catches an address that wraps past 4 GiB. Requiring the whole table to be
  // writable up front lets the publishing loop store entries without checking each one.
  if (first < record || !guest_memory_is_writable(first, kBytes) || guest_memory_try_read(first, raw, kBytes) != 1)
    return false;
  for (uint32_t c = 0; c < 256; ++c) {
    const uint8_t* e = raw + c * vd::native::kFontGlyphBytes;
    memcpy(&glyphs[c].width, e, 2);
    memcpy(&glyphs[c].height, e + 2, 2);
    memcpy(&glyphs[c].advance, e + 4, 2);
    memcpy(&glyphs[c].baseline, e + 8, 4);
  }
  return true;
}

// Rounded to the nearest integer, halves to even.
int16_t scaled(uint16_t units, float scale) { return int16_t(std::nearbyint(float(units) * scale)); }

}  // namespace

namespace vd::native {

// Returns without writing to the record when the table is inaccessible or no height or baseline is
// found. Codes withdrawn on the way stay withdrawn even if the record then gets nothing.
void prompt_glyph_publish_metrics(uint32_t record) {
  if (record == 0) return;
  ++g_metrics.offered;
  Glyph glyphs[256];
  if (!read_glyphs(record, glyphs)) {
    ++g_metrics.without_capitals;
    vd_log_warn("PROMPT METRICS: font record 0x%08x does not lie in writable guest memory -- publishing nothing.\n",
                record);
    return;
  }

  // Codes the font draws itself are withdrawn for the run.
  char list[141] = "";
  size_t used = 0;
  uint32_t drawn = 0;
  for (uint16_t c = kPromptFirst; c < kPromptFirst + kPromptCount; ++c) {
    if (!vd_prompt_cells[c - kPromptFirst].present || !glyphs[c].draws()) continue;
    // Affects more than this record: prompt_label_rewrite refuses labels that need a withdrawn
    // code, and later fonts skip it when publishing.
    prompt_glyph_mark_unavailable(c);
    // Each entry is five characters, such as " 0x9a", so 28 of them and the terminator fill the
    // 141 bytes. Further codes are counted in drawn but not listed.
    if (used + 5 < sizeof list) used += size_t(snprintf(list + used, sizeof list - used, " 0x%02x", c));
    ++drawn;
  }
  if (drawn) {
    ++g_metrics.occupied;
    vd_log_warn("PROMPT METRICS: %u of the port's codepoints already draw in this font (%s ) -- left alone and "
                "globally unavailable to native prompt labels.\n",
                drawn, list);
  }

  // The capital height most capitals share (the earliest letter wins a tie).
  int cap = 0, cap_votes = 0;
  // Each height is scored by how many capitals share it. With 20 letters at 18 and 6 at 20, cap
  // becomes 18. The strict comparison below keeps the earlier letter's height on a tie.
  for (uint32_t l = 'A'; l <= 'Z'; ++l) {
    const int h = glyphs[l].height;
    if (h == 0) continue;
    int votes = 0;
    for (uint32_t m = 'A'; m <= 'Z'; ++m) votes += glyphs[m].draws() && glyphs[m].height == h;
    if (votes > cap_votes) cap = h, cap_votes = votes;
  }
  // The baseline offset most drawing glyphs share (the lowest code wins a tie).
  int32_t base = 0;
  int base_votes = 0;
  for (uint32_t c = 0; c < 256; ++c) {
    // A baseline of 0 is skipped because base uses 0 to mean that none was found.
    if (!glyphs[c].draws() || glyphs[c].baseline == 0) continue;
    int votes = 0;
    for (uint32_t d = 0; d < 256; ++d) votes += glyphs[d].draws() && glyphs[d].baseline == glyphs[c].baseline;
    if (votes > base_votes) base = glyphs[c].baseline, base_votes = votes;
  }
  if (cap == 0 || base == 0) {
    ++g_metrics.without_capitals;
    vd_log_warn("PROMPT METRICS: font has no non-zero capital height and baseline among its drawing glyphs -- "
                "publishing nothing rather than sizing prompt art against a guessed line.\n");
    return;
  }

  // Cell sizes are given for a capital height of 18. With cap = 27 the scale is 1.5, and a cell 20
  // wide is published as 30.
  const float scale = float(cap) / 18.0f;
  uint32_t published = 0;
  for (uint16_t c = kPromptFirst; c < kPromptFirst + kPromptCount; ++c) {
    const VdPromptCell& cell = vd_prompt_cells[c - kPromptFirst];
    // Availability is asked again because a code this font leaves free may have been withdrawn by
    // an earlier one.
    if (glyphs[c].draws() || !prompt_glyph_available(c) || !cell.present) continue;
    const uint32_t at = entry_address(record, c);
    const int16_t height = scaled(cell.height, scale);
    win_store16(at, uint16_t(scaled(cell.width, scale)), "prompt metrics");
    win_store16(at + 2, uint16_t(height), "prompt metrics");
    win_store16(at + 4, uint16_t(scaled(cell.advance, scale)), "prompt metrics");
    win_store16(at + 6, 0, "prompt metrics");
    // Shifts the baseline by half the height difference: with cap 27, a cell 33 high gets base +
    // 3. The division truncates toward zero, so one 24 high gets base - 1.
    win_store32(at + 8, uint32_t(base + (height - cap) / 2), "prompt metrics");
    ++published;
  }
  g_metrics.published += published;
  vd_log_info("PROMPT METRICS: published %u cell(s) into font record 0x%08x at its capital height %d (scale %.3f) "
              "and modal baseline %d (metrics only, no UVs).\n",
              published, record, cap, double(scale), base);
}

PromptMetricsCounts prompt_metrics_counts() {
  // Filled by position, so the order must follow the fields of PromptMetricsCounts.
  return {g_metrics.offered, g_metrics.occupied, g_metrics.without_capitals, g_metrics.published};
}

void prompt_glyph_metrics_report() {
  const Counts& m = g_metrics;
  vd_log_info("  Prompt metrics: %lu cell(s) published over %lu font record(s); %lu had no evidenced capitals and "
              "baseline, %lu had a codepoint of ours already drawing\n",
              (unsigned long)m.published, (unsigned long)m.offered, (unsigned long)m.without_capitals,
              (unsigned long)m.occupied);
  if (m.offered == 0)
    vd_log_info("        no font record was ever offered, so the port's codepoints have NO metrics and every label "
                "will pile up in one column.\n");
}

// Clears the counters alone; codes marked unavailable stay so.
void prompt_metrics_reset_for_tests() { g_metrics = {}; }

}  // namespace vd::native
