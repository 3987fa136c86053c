// Prompt codepoints: the on switch, the withdrawn codes and the cell table.
#include "touch/prompt_codepoints.h"

#include <array>

#include "tarsel/cvar.h"

namespace {

// Each picture is 72 texels square on a 76 texel pitch, so 4 unused texels separate neighbours.
constexpr uint32_t kCell = 72, kPitch = 76, kColumns = 6;

// Codes 128..152 in four bands of six (140 and 153 have no picture); 154 and 155 are the
// key-cap markers, never sampled, present so that they carry metrics.
constexpr std::array<VdPromptCell, kPromptCells> make_cells() {
  // Entries the loops skip stay zeroed with present 0, which is how indices 12 and 25 (codes 140
  // and 153) come to have no cell.
  std::array<VdPromptCell, kPromptCells> c{};
  // Index of the first code in each band: band 2 starts at 13, so it covers codes 141..146 and
  // steps over 140.
  const uint32_t band_first[4] = {0, 6, 13, 19};
  for (uint32_t band = 0; band < 4; ++band)
    for (uint32_t column = 0; column < kColumns; ++column) {
      VdPromptCell& cell = c[band_first[band] + column];
      cell.u0 = float(column * kPitch) / float(kPromptAtlasWidth);
      cell.u1 = cell.u0 + float(kCell) / float(kPromptAtlasWidth);
      // Rows count down from the atlas top while v counts up, so v1 is the upper edge. Band 1
      // spans rows 76 to 148.
      cell.v1 = 1.0f - float(band * kPitch) / float(kPromptAtlasHeight);
      cell.v0 = 1.0f - float(band * kPitch + kCell) / float(kPromptAtlasHeight);
      cell.width = cell.height = cell.advance = 19;
      cell.present = 1;
    }
  for (uint32_t marker : {26u, 27u}) c[marker] = {0, 1, 0, 1, 5, 25, 4, 1};
  return c;
}

int g_enabled = -1;  // -1 until the runtime variable is read
uint8_t g_unavailable[32];

}  // namespace

// A const at namespace scope has internal linkage by default; this declaration makes the table
// visible to other translation units.
extern const VdPromptCell vd_prompt_cells[kPromptCells];
constexpr std::array<VdPromptCell, kPromptCells> kCells = make_cells();
const VdPromptCell vd_prompt_cells[kPromptCells] = {
    kCells[0],  kCells[1],  kCells[2],  kCells[3],  kCells[4],  kCells[5],  kCells[6],
    kCells[7],  kCells[8],  kCells[9],  kCells[10], kCells[11], kCells[12], kCells[13],
    kCells[14], kCells[15], kCells[16], kCells[17], kCells[18], kCells[19], kCells[20],
    kCells[21], kCells[22], kCells[23], kCells[24], kCells[25], kCells[26], kCells[27]};

namespace vd::native {

int prompt_glyphs_enabled() {
  if (g_enabled < 0) g_enabled = tarsel_cvar_flag("prompt_glyphs", 1) ? 1 : 0;
  return g_enabled;
}

// The cast makes the subtraction wrap, so one comparison checks both ends: 127 becomes 65535 and
// fails, 155 becomes 27 and passes.
int prompt_codepoint(uint16_t c) { return uint16_t(c - kPromptFirst) < kPromptCount; }

// 128 is a multiple of 32, so the mask maps 128..155 to the distinct slots 0..27. The range test
// has to come first, as other codes share those slots.
int prompt_glyph_available(uint16_t c) { return prompt_codepoint(c) && !g_unavailable[c & 31]; }

void prompt_glyph_mark_unavailable(uint16_t c) {
  if (prompt_codepoint(c)) g_unavailable[c & 31] = 1;
}

const VdPromptCell* prompt_glyph_cell(uint16_t c) {
  if (!prompt_glyph_available(c)) return nullptr;
  const VdPromptCell& cell = vd_prompt_cells[c - kPromptFirst];
  return cell.present ? &cell : nullptr;
}

// For 154 E s c 155 taken is 3 and the result 5. An empty name, one over 31 units, a unit outside
// 33..126 or a missing close marker gives 0.
uint32_t keycap_run_length(const uint16_t* text, uint32_t end, uint32_t index) {
  if (!text || index >= end || text[index] != kKeycapOpen || index + 1 >= end) return 0;
  uint32_t at = index + 1;
  while (at < end && text[at] >= 33 && text[at] <= 126) ++at;
  const uint32_t taken = at - index - 1;
  if (taken < 1 || taken > 31 || at >= end || text[at] != kKeycapClose) return 0;
  return taken + 2;
}

void prompt_codepoints_reset_for_tests() {
  g_enabled = -1;
  for (uint8_t& flag : g_unavailable) flag = 0;
}

}  // namespace vd::native
