// Stand-in for the presentation layer's prompt glyphs until they exist: weak, so the real
// ones replace them. The atlas holds an opaque white disc in each glyph cell and is
// transparent elsewhere, the cell table is the atlas's own grid, the label sheet is blank
// at generation 0 and no quads are ever queued.
#include <array>

#include "gpu/prompt_services.h"

#define VD_WEAK __attribute__((weak))

namespace {

constexpr uint32_t kCell = 72, kPitch = 76, kBands = 4, kColumns = 6;

constexpr std::array<uint8_t, kPromptAtlasBytes> make_atlas() {
  std::array<uint8_t, kPromptAtlasBytes> a{};
  for (uint32_t band = 0; band < kBands; ++band)
    for (uint32_t column = 0; column < kColumns; ++column)
      for (uint32_t y = 0; y < kCell; ++y)
        for (uint32_t x = 0; x < kCell; ++x) {
          const int dx = 2 * int(x) + 1 - int(kCell), dy = 2 * int(y) + 1 - int(kCell);
          if (dx * dx + dy * dy > int(kCell * kCell) * 3 / 4) continue;  // radius 0.43 of the cell
          const uint32_t at = ((band * kPitch + y) * kPromptAtlasWidth + column * kPitch + x) * 4;
          a[at] = a[at + 1] = a[at + 2] = a[at + 3] = 0xFF;
        }
  return a;
}


constexpr std::array<VdPromptCell, kPromptCells> make_cells() {
  std::array<VdPromptCell, kPromptCells> c{};
  // Codes 128..152 in four bands of six, 140 and 153 absent; 154 and 155 markers.
  const uint32_t band_first[kBands] = {0, 6, 13, 19};
  for (uint32_t band = 0; band < kBands; ++band)
    for (uint32_t column = 0; column < kColumns; ++column) {
      VdPromptCell& cell = c[band_first[band] + column];
      cell.u0 = float(column * kPitch) / float(kPromptAtlasWidth);
      cell.u1 = cell.u0 + float(kCell) / float(kPromptAtlasWidth);
      cell.v1 = 1.0f - float(band * kPitch) / float(kPromptAtlasHeight);
      cell.v0 = cell.v1 - float(kCell) / float(kPromptAtlasHeight);
      cell.width = cell.height = cell.advance = 19;
      cell.present = 1;
    }
  for (uint32_t marker : {26u, 27u}) c[marker] = {0, 1, 0, 1, 5, 25, 4, 1};
  return c;
}

uint8_t g_blank_sheet[vd::native::kKeycapSheetBytes];

}  // namespace

// Built at compile time and given the public names as weak aliases.
extern "C" {
extern const std::array<uint8_t, kPromptAtlasBytes> vd_stand_in_prompt_atlas;
extern const std::array<VdPromptCell, kPromptCells> vd_stand_in_prompt_cells;
constexpr std::array<uint8_t, kPromptAtlasBytes> vd_stand_in_prompt_atlas = make_atlas();
constexpr std::array<VdPromptCell, kPromptCells> vd_stand_in_prompt_cells = make_cells();
}
extern const uint8_t vd_prompt_atlas[kPromptAtlasBytes] __attribute__((weak, alias("vd_stand_in_prompt_atlas")));
extern const VdPromptCell vd_prompt_cells[kPromptCells] __attribute__((weak, alias("vd_stand_in_prompt_cells")));

VD_WEAK uint32_t vd::native::prompt_quads_reset() { return 0; }

VD_WEAK const uint8_t* vd::native::keycap_label_sheet(uint64_t* generation) {
  if (generation) *generation = 0;
  return g_blank_sheet;
}
