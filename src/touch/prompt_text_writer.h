// The game's text writer and glyph loop with prompt glyphs: a string that carries prompt
// codes and can be placed as a whole becomes active while the game's writer runs; each
// call of the glyph loop inside it advances a cursor over the string, queues the native
// quads of a picture or a key cap under the game glyph's vertex key and collapses the game's
// own quad to zero area. The overrides (text writer, glyph loop, the engine draw boundary
// and its matrix computation) wrap these steps around the game's own bodies.
#pragma once

#include <cstdint>

namespace vd::native {

// The engine's text batch object, image + this offset, is the first word of the writer.
inline constexpr uint32_t kTextBatchOffset = 0x29C904;

// Before the writer's body: 1 when the string at s drawn by writer w is now active.
int prompt_text_writer_begin(uint32_t s, uint32_t writer);
// After the body: ends the active string and checks the emitted count.
void prompt_text_writer_end();
// Before the glyph loop's body, with ECX the writer and ESP at the return address: queues
// and collapses when the string is active. An unreadable vertex cursor, a key name without
// art at draw time or a lost queue reservation stops the run.
void prompt_glyph_loop_step(uint32_t writer, uint32_t esp);

// Ends any active string and zeroes the counters (tests only).
void prompt_text_writer_reset_for_tests();

}  // namespace vd::native
