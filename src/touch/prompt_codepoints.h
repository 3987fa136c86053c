// The private prompt codepoints 128..155 of the game's text: whether prompt glyphs are on,
// which codes are still free to draw, each code's atlas cell, and the key-cap runs
// (154, a key name, 155). The atlas and its cell table are vd_prompt_atlas and
// vd_prompt_cells (gpu/prompt_services.h), defined by this area.
#pragma once

#include <cstdint>

#include "gpu/prompt_services.h"

namespace vd::native {

inline constexpr uint16_t kPromptFirst = 128, kPromptCount = 28;
inline constexpr uint16_t kKeycapOpen = 154, kKeycapClose = 155;

// 1 when prompt glyphs are on: the runtime variable "prompt_glyphs", read once and cached.
int prompt_glyphs_enabled();
// c in 128..155.
int prompt_codepoint(uint16_t c);
// c in 128..155 and not withdrawn.
int prompt_glyph_available(uint16_t c);
// Withdraws c for the rest of the run; codes outside 128..155 are ignored.
void prompt_glyph_mark_unavailable(uint16_t c);
// The cell of c when c is available and has one; null otherwise.
const VdPromptCell* prompt_glyph_cell(uint16_t c);
// Length of the key-cap run at index (both markers counted, 3..33); 0 when there is none.
uint32_t keycap_run_length(const uint16_t* text, uint32_t end, uint32_t index);

// Forgets the cached switch and every withdrawal (tests only).
void prompt_codepoints_reset_for_tests();

}  // namespace vd::native
