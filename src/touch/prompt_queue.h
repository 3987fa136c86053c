// The frame's queue of native prompt quads: each waits under the vertex key of the game
// glyph it replaces until the engine draw whose vertex range covers it, or until the next
// frame starts (the renderer's frame begin calls prompt_quads_reset). Key-cap quads: a key
// cap drawn as three frame pieces of the atlas and the lettered label inside.
#pragma once

#include <cstdint>

#include "gpu/prompt_services.h"
#include "touch/prompt_keycap_labels.h"

// The key-cap frame pieces in the atlas: left end, middle, right end.
extern const vd_keycap_art vd_keycap_frame[3];

namespace vd::native {

inline constexpr uint32_t kPromptQueueCapacity = 512;

// Where a game glyph's quad lies: the engine vertex array and the glyph's first vertex.
struct PromptVertexKey {
  uint32_t buffer, vertex;
};

// Stores n quads under key after removing every queued entry of that key (counted as
// replaced). 1 stored; 0 for a null pointer or too little room (counted as dropped).
int prompt_quads_put(PromptVertexKey key, const PromptQuad* quads, uint32_t n);
// Moves every entry of buffer whose vertex lies in [first, first + count) to out (room for
// 512), in queue order: the number taken.
uint32_t prompt_quads_take_range(uint32_t buffer, uint32_t first, uint32_t count, PromptQuad* out);
// prompt_quads_reset is declared in gpu/prompt_services.h.
uint32_t prompt_quads_available();
uint32_t prompt_quads_pending();

struct PromptQueueCounts {
  uint64_t harvested, frames_with_any, dropped, replaced, placed, placing_draws, never_drawn;
};
PromptQueueCounts prompt_quads_counts();

// The four quads of a key cap from the 154 glyph's rectangle start to the 155 glyph's end
// (x0, y0, x1, y1 each): left end, middle, right end, label; all code 154.
void keycap_quads(const float start[4], const float end[4], const vd_keycap_art* art, uint32_t color,
                  PromptQuad out[4]);

// "  Prompt quads: ..." at info level.
void prompt_quads_report();

// Empties the queue and zeroes its counters (tests only).
void prompt_queue_reset_for_tests();

}  // namespace vd::native
