// The string census, the string plan, the engine UI transform and the draw boundary.
#include "touch/prompt_draw.h"

#include <cstring>
#include <string>

#include "cpu/guest_memory.h"
#include "gpu/draw.h"
#include "gpu/prompt_glyphs.h"
#include "tarsel/log.h"
#include "touch/prompt_codepoints.h"
#include "touch/prompt_keycap_labels.h"
#include "touch/prompt_queue.h"

namespace {

using namespace vd::native;

constexpr uint32_t kHashSlots = 96;

// Only the first listed entries of hashes are in use. A null string address counts in seen and
// nowhere else.
struct Census {
  uint64_t seen = 0, with_prompts = 0, prompt_codes = 0, other_non_ascii = 0, undumped = 0;
  uint32_t hashes[kHashSlots] = {};
  uint32_t listed = 0;
};
Census g_census;
PromptWriterCounts g_writer{};

// The three matrices belong to context alone, and each may be used only while its bit in valid is
// set. The counters run on across context changes.
struct Transform {
  uint32_t context = 0;
  bool held = false;
  uint32_t valid = 0;  // 1 projection, 2 world, 4 view
  float projection[16] = {}, world[16] = {}, view[16] = {};
  uint64_t calls = 0, selections = 0, captures = 0, unreadable = 0, published = 0, refused = 0;
};
Transform g_transform;

// depth counts the draws now entered; readable, primitives and start describe the draw entered
// last. The 64-bit fields are totals for the reports.
struct Boundary {
  uint32_t depth = 0;
  uint32_t primitives = 0, start = 0;
  bool readable = false;
  uint64_t draws = 0, unreadable_draws = 0, updates = 0, nested = 0, nested_no_array = 0, nested_with_prompts = 0;
  uint64_t drawn = 0, refused_transform = 0, refused_renderer = 0;
};
Boundary g_boundary;

// Reads up to 512 units of the string at s, stopping at its terminator: the count read.
uint32_t read_string(uint32_t s, uint16_t* out) {
  // No terminator is written, so callers must use the returned count. An address that can't be
  // read ends the string just as a zero unit does, keeping what was read so far.
  uint32_t n = 0;
  while (n < kPromptStringMax) {
    uint16_t unit = 0;
    if (guest_memory_try_read(s + 2 * n, &unit, 2) != 1 || unit == 0) break;
    out[n++] = unit;
  }
  return n;
}

// Maps a matrix kind to its bit in Transform::valid. Other kinds give 0, which makes a capture do
// nothing and lets a select on the held context clear nothing.
uint32_t kind_bit(uint32_t kind) { return kind == 0 ? 1 : kind == 1 ? 2 : kind == 14 ? 4 : 0; }

}  // namespace

namespace vd::native {

// The reference is mutable and refers to one static object, so it stays usable after a reset,
// which assigns in place.
PromptWriterCounts& prompt_writer_counts() { return g_writer; }

// Runs in two stages: classify and count each string, then dump the text if its hash is new. The
// count comes first because the later returns skip only the dump.
void prompt_string_census(uint32_t s) {
  Census& c = g_census;
  ++c.seen;
  if (s == 0) return;
  uint16_t text[kPromptStringMax];
  const uint32_t n = read_string(s, text);
  uint32_t prompts = 0;
  bool high = false;
  for (uint32_t i = 0; i < n; ++i) {
    prompts += prompt_codepoint(text[i]);
    high |= text[i] >= 128;
  }
  // With prompt glyphs off, a string holding codes 128..155 falls through to the other branch,
  // since those codes also set high.
  if (prompt_glyphs_enabled() && prompts) {
    ++c.with_prompts;
    c.prompt_codes += prompts;
  } else if (high) {
    ++c.other_non_ascii;
  }
  // FNV-1a with its 32-bit offset basis and prime, fed whole 16-bit units instead of bytes. Texts
  // are compared by hash alone, so a collision would leave the second one undumped.
  uint32_t hash = 0x811C9DC5u;
  for (uint32_t i = 0; i < n; ++i) hash = (hash ^ text[i]) * 16777619u;
  // Keeps a stored hash distinct from the 0 of an unused slot.
  if (hash == 0) hash = 1;
  for (uint32_t i = 0; i < c.listed; ++i)
    if (c.hashes[i] == hash) return;
  // Once the table is full, unlisted texts are not remembered, so undumped rises on each call and
  // not once per distinct text.
  if (c.listed == kHashSlots) {
    ++c.undumped;
    return;
  }
  c.hashes[c.listed++] = hash;
  std::string units, shown;
  char part[8];
  for (uint32_t i = 0; i < n; ++i) {
    // A space, four hex digits and the terminator take 6 of the 8 bytes; a 16-bit unit can't need
    // more digits.
    snprintf(part, sizeof part, " %04x", text[i]);
    units += part;
    shown += text[i] >= 32 && text[i] <= 126 ? char(text[i]) : prompt_codepoint(text[i]) ? '#' : '?';
  }
  vd_log_info("PROMPT DRAW: string at guest 0x%08x wchars:%s  = \"%s\"\n", s, units.c_str(), shown.c_str());
}

// Walks the copy once. For 154 E s c 155 with art for the name, predicted is 5 and quads is 4: the
// open marker adds the four quads, the letters add none, and the close marker is only checked. A
// null copy gives an empty plan that is not refused.
PromptPlan prompt_draw_plan(const uint16_t* copy, uint32_t n) {
  PromptPlan plan{0, 0, 0};
  // Index where the close marker of the last accepted run must stand. Starting at -1 makes a close
  // marker without a run refuse the string.
  int64_t expected_end = -1;
  for (uint32_t k = 0; k < n && copy; ++k) {
    const uint16_t c = copy[k];
    // Counts markers, key names and prompt codes as well, because the game's loop emits a quad for
    // them too.
    if (c < 256 && c != 9 && c != 32) ++plan.predicted;
    if (c == kKeycapClose) {
      if (int64_t(k) != expected_end) plan.refused = 1;
    } else if (c == kKeycapOpen) {
      const uint32_t length = keycap_run_length(copy, n, k);
      // Both markers must still be available, as either can be withdrawn. The label lookup comes
      // last because it can letter a new name into the sheet; it gets the name without its
      // markers, hence length - 2.
      if (length > 0 && prompt_glyph_cell(kKeycapOpen) && prompt_glyph_cell(kKeycapClose) &&
          keycap_label_art(copy + k + 1, length - 2)) {
        expected_end = int64_t(k) + length - 1;
        plan.quads += 4;
      } else {
        plan.refused = 1;
      }
    } else if (prompt_codepoint(c)) {
      if (prompt_glyph_cell(c))
        plan.quads += 1;
      else
        plan.refused = 1;
    }
  }
  // A refusal does not stop the walk, so predicted covers the whole string even then.
  return plan;
}

// Invalidates before the engine recomputes. On the held context only the matrix of this kind is
// dropped: valid 7 with kind 1 becomes 5, and a successful capture restores 7. Another context
// drops all three, so matrices of two contexts never mix.
void ui_transform_select(uint32_t context, uint32_t kind) {
  Transform& t = g_transform;
  ++t.calls;
  if (t.held && t.context == context) {
    t.valid &= ~kind_bit(kind);
  } else {
    t.context = context;
    t.held = true;
    ++t.selections;
    t.valid = 0;
  }
}

// Stores under the context chosen by the last ui_transform_select, so the two must be called as a
// pair. If a read fails, the bit that select cleared stays clear and the older matrix is not used.
void ui_transform_capture(uint32_t kind, uint32_t target) {
  Transform& t = g_transform;
  const uint32_t bit = kind_bit(kind);
  if (!bit) return;
  // target holds the address of the matrix, not the matrix itself, so two guest reads are needed.
  // Reading into a local first leaves the stored matrix untouched on failure.
  uint32_t matrix = 0;
  float value[16];
  if (guest_memory_try_read(target, &matrix, 4) != 1 || guest_memory_try_read(matrix, value, sizeof value) != 1) {
    ++t.unreadable;
    return;
  }
  memcpy(bit == 1 ? t.projection : bit == 2 ? t.world : t.view, value, sizeof value);
  t.valid |= bit;
  ++t.captures;
}

// Leaves out untouched whenever it returns 0. Only a request for a context that isn't held counts
// as refused; an incomplete set does not.
int ui_transform_current(uint32_t context, float out[16]) {
  Transform& t = g_transform;
  if (!out) return 0;
  if (!t.held || t.context != context) {
    ++t.refused;
    return 0;
  }
  if (t.valid != 7) return 0;
  float world_view[16];
  vd::gpu::gpu_matrix_multiply(t.world, t.view, world_view);
  vd::gpu::gpu_matrix_multiply(world_view, t.projection, out);
  ++t.published;
  return 1;
}

// Unreadable arguments are replaced by 0, and readable stops the nested state updates from using
// them. Each call needs a matching prompt_boundary_draw_leave.
void prompt_boundary_draw_enter(int readable, uint32_t primitive_count, uint32_t start_vertex) {
  Boundary& b = g_boundary;
  ++b.draws;
  ++b.depth;
  b.readable = readable != 0;
  b.primitives = readable ? primitive_count : 0;
  b.start = readable ? start_vertex : 0;
  if (!readable) ++b.unreadable_draws;
}

void prompt_boundary_draw_leave() {
  // The test keeps an unmatched leave from wrapping the unsigned depth, which would make later
  // updates look nested.
  if (g_boundary.depth) --g_boundary.depth;
}

// Narrows down step by step: inside a draw, readable arguments, readable vertex array, queued
// quads for its vertices, complete transform, renderer success. The step that fails decides which
// counter moves.
void prompt_boundary_state_update(uint32_t context) {
  Boundary& b = g_boundary;
  ++b.updates;
  // Updates outside a draw have no vertex range to match quads against, so they are only counted.
  if (b.depth == 0) return;
  ++b.nested;
  if (!b.readable) return;
  uint32_t array = 0;
  if (guest_memory_try_read(context + 0x1F0, &array, 4) != 1) {
    ++b.nested_no_array;
    return;
  }
  // Static so that a full queue's worth of quads stays off the stack. The contents matter only
  // within one call.
  static PromptQuad quads[kPromptQueueCapacity];
  // A strip or fan of N triangles uses N + 2 vertices, so a draw of 2 primitives from vertex 8
  // covers vertices 8 to 11.
  const uint32_t n = prompt_quads_take_range(array, b.start, b.primitives + 2, quads);
  if (n == 0) return;
  ++b.nested_with_prompts;
  float mvp[16];
  // The transform must belong to the same context as the vertex array. Without it the taken quads
  // are counted as refused and this function does not queue them again.
  if (!ui_transform_current(context, mvp)) {
    b.refused_transform += n;
    return;
  }
  if (vd::gpu::gpu_prompt_glyphs_render(quads, n, mvp))
    b.drawn += n;
  else
    b.refused_renderer += n;
}

void prompt_draw_report() {
  const Census& c = g_census;
  const PromptWriterCounts& w = g_writer;
  vd_log_info("PROMPT DRAW: %lu string(s) reached the glyph loop, %lu carried prompt codepoint(s) (0x%02x..0x%02x), "
              "%lu codepoint(s) total, %lu carried some other non-ASCII wchar\n",
              (unsigned long)c.seen, (unsigned long)c.with_prompts, 128u, 155u, (unsigned long)c.prompt_codes,
              (unsigned long)c.other_non_ascii);
  vd_log_info("PROMPT DRAW: %u distinct string(s) dumped%s\n", c.listed,
              c.undumped ? " (SLOTS FULL -- later distinct strings went undumped, so this list is not the whole set)"
                         : "");
  // The cases run from the broadest cause to the narrowest and only the first that applies is
  // printed, so a run without text is not blamed on missing prompt codes.
  if (c.seen == 0)
    vd_log_info("PROMPT DRAW: ZERO strings seen -- either nothing drew text in this run or the override never "
                "armed.\n");
  else if (!prompt_glyphs_enabled())
    vd_log_info("PROMPT DRAW: native prompt glyphs were DISABLED for this run (VD_PROMPT_GLYPHS=0), so no string "
                "could have carried a prompt codepoint. This is not evidence about the draw path.\n");
  else if (c.with_prompts == 0)
    vd_log_info("PROMPT DRAW: native prompt glyphs were enabled and text drew, yet no prompt codepoint reached the "
                "glyph loop. Compare against the composed-label count in the prompt-label report: labels composed but "
                "never arriving here means they were not drawn in this run OR they reach the screen by some other "
                "path.\n");
  vd_log_info("PROMPT DRAW: %lu super-call(s) of the glyph loop\n", (unsigned long)w.glyph_loop_calls);
  vd_log_info("PROMPT DRAW: %lu quad(s) intercepted for the port out of %lu the emitter produced for our strings "
              "(%lu predicted); %lu desync(s); %lu whole string(s) kept stock because a codepoint was not private, "
              "%lu because the engine batch color was unreadable, %lu because the frame queue lacked capacity, %lu "
              "because the writer was not the text batch\n",
              (unsigned long)w.intercepted, (unsigned long)w.emitted, (unsigned long)w.predicted,
              (unsigned long)w.desyncs, (unsigned long)w.not_private, (unsigned long)w.unreadable_color,
              (unsigned long)w.no_capacity, (unsigned long)w.not_text_batch);
  vd_log_info("PROMPT DRAW: %lu keyboard key(s) drawn whole from shared art\n", (unsigned long)w.keys_drawn);
  if (w.desyncs)
    vd_log_info("PROMPT DRAW: the quad/wchar cursor DESYNCED -- the harvested rectangles are not trustworthy.\n");
}

void prompt_glyph_batch_report() {
  const Boundary& b = g_boundary;
  vd_log_info("  Tessary non-indexed text boundary: %lu draw call(s), %lu state finalizer call(s) total and %lu nested "
              "in this boundary; %lu nested finalizer(s) carried prompt quads; %lu glyph quad(s) submitted, %lu "
              "refused because the matching engine transform was unavailable, %lu refused by the GPU path\n",
              (unsigned long)b.draws, (unsigned long)b.updates, (unsigned long)b.nested,
              (unsigned long)b.nested_with_prompts, (unsigned long)b.drawn, (unsigned long)b.refused_transform,
              (unsigned long)b.refused_renderer);
  if (b.unreadable_draws)
    vd_log_info("        %lu draw(s) had an unreadable primitive count or start vertex -- no retained prompt could be "
                "attributed to them\n",
                (unsigned long)b.unreadable_draws);
  if (b.nested_no_array)
    vd_log_info("        %lu draw(s) had no readable vertex array at VC+0x1f0 -- their prompts stayed undrawn\n",
                (unsigned long)b.nested_no_array);
  if (b.draws == 0)
    vd_log_info("        ZERO calls at libQVGfx.dll 0x100352d0 -- the engine's non-indexed draw boundary was not "
                "reached.\n");
}

void ui_transform_report() {
  const Transform& t = g_transform;
  vd_log_info("  Engine UI transform: %lu computeMatrix_Dx call(s), %lu visual-context cache selection(s), %lu "
              "world/view/projection capture(s), %lu unreadable; %lu complete MVP snapshot(s) published and %lu "
              "cross-context request(s) refused\n",
              (unsigned long)t.calls, (unsigned long)t.selections, (unsigned long)t.captures,
              (unsigned long)t.unreadable, (unsigned long)t.published, (unsigned long)t.refused);
  // Describes the matrix set as it stands when the report runs, which is that of the last selected
  // context, not a total over the run.
  if (t.valid != 7)
    vd_log_info("        incomplete matrix set (projection=%d world=%d view=%d) -- native text-plane placement is "
                "refused\n",
                (t.valid & 1) ? 1 : 0, (t.valid & 2) ? 1 : 0, (t.valid & 4) ? 1 : 0);
}

// Also clears the writer's counters. The cached switch and the withdrawn codes live elsewhere and
// need prompt_codepoints_reset_for_tests.
void prompt_draw_reset_for_tests() {
  g_census = Census{};
  g_writer = PromptWriterCounts{};
  g_transform = Transform{};
  g_boundary = Boundary{};
}

}  // namespace vd::native
