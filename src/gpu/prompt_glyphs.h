// The prompt glyph renderer: controller and key-cap prompt glyphs drawn inside the game's
// text as two alpha-blended triangle-list draws through gpu_draw, one from the built-in
// glyph atlas and one from the key-cap label sheet. Frame begin and shutdown are declared
// in gpu/services.h.
#pragma once

#include <cstdint>

#include "gpu/prompt_services.h"

namespace vd::gpu {

inline constexpr uint32_t kPromptMaxQuads = 512;
inline constexpr uint32_t kPromptVertexBytes = 24;
inline constexpr uint32_t kPromptVertexBufferBytes = kPromptMaxQuads * 6 * kPromptVertexBytes;  // 73,728

// The vertex a quad corner becomes: (x, 0, y), colour, (u, v).
struct PromptVertex {
  float x, y, z;
  uint32_t color;
  float u, v;
};
static_assert(sizeof(PromptVertex) == kPromptVertexBytes);

struct PromptGlyphCounters {
  uint64_t render_calls, drawn, refused, frames_ready, label_uploads;
};

// 1 drawn, 0 refused (the whole batch). mvp: 16 floats, the engine's UI transform.
int gpu_prompt_glyphs_render(const vd::native::PromptQuad* quads, uint32_t count, const float* mvp);
// The six vertices of each quad, atlas quads first then label quads, each in input order;
// *atlas_quads gets the number of atlas quads. out has room for 6 x count.
void gpu_prompt_glyphs_vertices(const vd::native::PromptQuad* quads, uint32_t count, PromptVertex* out,
                                uint32_t* atlas_quads);
void gpu_prompt_glyphs_report();
PromptGlyphCounters gpu_prompt_glyphs_counters();
void gpu_prompt_glyphs_reset_for_test();
int gpu_prompt_glyphs_selftest();

}  // namespace vd::gpu
