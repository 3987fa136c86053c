// What the prompt glyph renderer takes from the presentation layer: the quads it records,
// its queue reset, the built-in glyph atlas with its cell table, and the key-cap label
// sheet. Those not built yet have marked weak stand-ins under pending/.
#pragma once

#include <cstdint>

namespace vd::native {

// One prompt glyph in the engine's UI plane, with its atlas cell (v from the bottom).
struct PromptQuad {
  float x0, y0, x1, y1;
  float u_min, v_min, u_max, v_max;
  uint32_t color;  // bytes B, G, R, A
  uint16_t code;
  uint8_t label;   // non-zero: drawn from the key-cap label sheet
  uint8_t spare;
};
static_assert(sizeof(PromptQuad) == 40);

inline constexpr uint32_t kKeycapSheetWidth = 1024, kKeycapSheetHeight = 512;
inline constexpr uint32_t kKeycapSheetBytes = kKeycapSheetWidth * kKeycapSheetHeight * 4;

// Empties the frame's quad queue: the number that were pending.
uint32_t prompt_quads_reset();
// The label sheet's pixels (RGBA8) and, through generation, its generation number.
const uint8_t* keycap_label_sheet(uint64_t* generation);

}  // namespace vd::native

inline constexpr uint32_t kPromptAtlasWidth = 512, kPromptAtlasHeight = 300;
inline constexpr uint32_t kPromptAtlasBytes = kPromptAtlasWidth * kPromptAtlasHeight * 4;
inline constexpr uint32_t kPromptCells = 28;  // codes 128..155

struct VdPromptCell {
  float u0, v0, u1, v1;
  uint16_t width, height, advance;
  uint8_t present;
};

extern const uint8_t vd_prompt_atlas[kPromptAtlasBytes];
extern const VdPromptCell vd_prompt_cells[kPromptCells];
