// Pad glyphs and prompt labels: the game's pad control names become one-byte prompt codes
// on pads shown with the Xbox-style glyph set, a binding row answers with the binding of the
// pad the player actually uses, bracketed binding labels lose their brackets around a pad
// code or become key-cap runs, and one tutorial dialogue reads its controller text when
// player 0 plays with a gamepad. A probe of the game's menu token resolver reports where
// the composed labels end up.
#pragma once

#include <cstdint>

namespace vd::native {

// The prompt code of the game's pad control index, or 0.
uint8_t pad_glyph_code(uint32_t control);
// The probe byte of a VD_PAD_GLYPH_PROBE text: 0 for none, the hex after "0x", else the
// first character.
uint8_t pad_glyph_probe_parse(const char* text);
// 0 unchanged, 1 a pad code (out = b, 0), 2 a key cap (out = 154, name, 155, 0).
int prompt_label_rewrite(const uint8_t* label, uint8_t* out, uint64_t capacity);
// The guest address of the 512-byte styled label buffer, or 0 before the first label.
uint32_t prompt_label_buffer();
// After the game's label routine answered label (its EAX) for the call from return_address:
// the EAX to answer, the styled buffer when the label was rewritten.
uint32_t prompt_label_compose(uint32_t label, uint32_t return_address);
// 1 when the gamepad flag is set and return_address is the tutorial's call site 0x5EC066.
int dialog_prompts_use_asset_text(int uses_gamepad, uint32_t return_address);

void pad_glyphs_report();
void prompt_labels_report();
void dialog_prompts_report();
void prompt_tokens_report();

// Zeroes the counters and tables (tests only; the styled buffer is kept).
void prompt_labels_reset_for_tests();

}  // namespace vd::native
