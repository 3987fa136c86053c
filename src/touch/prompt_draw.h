// Prompt glyph drawing, the parts the game's text writer, its draw boundary and its matrix
// computation share: the string census, the plan of one string (how many quads the game's
// glyph loop emits for it and how many native quads replace its prompt codes), the engine
// UI transform captured per visual context, the draw boundary's hand-over of queued quads
// to the GPU renderer, and the reports.
#pragma once

#include <cstdint>

namespace vd::native {

inline constexpr uint32_t kPromptStringMax = 512;

// Counts and, once per distinct text, dumps the UTF-16 string at guest address s.
void prompt_string_census(uint32_t s);

// The plan of a string copy of n units.
struct PromptPlan {
  uint32_t predicted;  // quads the game's glyph loop emits: every unit below 256 but tab and space
  uint32_t quads;      // native quads: one per picture, four per key cap
  int refused;         // a code without a cell, a broken key-cap run or a key name without art
};
PromptPlan prompt_draw_plan(const uint16_t* copy, uint32_t n);

// The engine's matrix computation for visual context `context` of kind (0 projection,
// 1 world, 14 view): select before the engine's body runs, capture after it from the
// address the body left at target.
void ui_transform_select(uint32_t context, uint32_t kind);
void ui_transform_capture(uint32_t kind, uint32_t target);
// (world x view) x projection of context when all three are held for it: 1, else 0.
int ui_transform_current(uint32_t context, float out[16]);

// The draw boundary: a non-indexed draw of primitive_count primitives from start_vertex
// (readable 0 when its arguments were not) wraps the engine's body; inside it, each
// state update of a visual context whose vertex array lies at [context + 0x1F0] hands the
// queued quads of the draw's vertices to the renderer.
void prompt_boundary_draw_enter(int readable, uint32_t primitive_count, uint32_t start_vertex);
void prompt_boundary_draw_leave();
void prompt_boundary_state_update(uint32_t context);

// The text writer's and glyph loop's counters, bumped by their overrides.
struct PromptWriterCounts {
  uint64_t body_calls, not_private, unreadable_color, no_capacity, not_text_batch;
  uint64_t predicted, emitted, desyncs, intercepted, keys_drawn, glyph_loop_calls;
};
PromptWriterCounts& prompt_writer_counts();

// End-of-run reports.
void prompt_draw_report();
void prompt_glyph_batch_report();
void ui_transform_report();

// Zeroes the census, the transform and the boundary (tests only).
void prompt_draw_reset_for_tests();

}  // namespace vd::native
