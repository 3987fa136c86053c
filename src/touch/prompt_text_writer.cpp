// The text writer's string state and the glyph loop's cursor; the overrides of the writer,
// the glyph loop, the engine's non-indexed draw, its context state update and its matrix
// computation.
#include "touch/prompt_text_writer.h"

#include <algorithm>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/modules.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"
#include "touch/prompt_codepoints.h"
#include "touch/prompt_draw.h"
#include "touch/prompt_keycap_labels.h"
#include "touch/prompt_queue.h"

namespace {

using namespace vd::native;

// Follows the game's text writer through a string and swaps its prompt glyphs for queued native
// quads. The writer override calls prompt_text_writer_begin, which fills g_string if the string
// qualifies, then runs the game's body. During that body each glyph loop call reaches
// prompt_glyph_loop_step, which advances the cursor, queues quads and collapses the game's own
// quad. prompt_text_writer_end then compares the glyph count with the plan. Overrides in
// libQVGfx.dll tell the drawing side about draws, state updates and matrices.
struct ActiveString {
  uint32_t address = 0;  // 0: none
  uint16_t text[kPromptStringMax + 1];
  uint32_t length = 0;
  uint32_t cursor = 0;  // position + 1 of the last unit examined
  uint64_t emitted_at_start = 0;
  uint32_t predicted = 0;
  uint32_t color = 0;
  bool keycap_open = false;
  float keycap_start[4] = {};
  uint32_t keycap_cursor = 0;
};
ActiveString g_string;

bool read32(uint32_t address, uint32_t* out) { return guest_memory_try_read(address, out, 4) == 1; }

// Copies up to 512 units before the terminator: the number copied.
uint32_t copy_string(uint32_t s, uint16_t* out) {
  // An unreadable unit ends the copy just as a terminator does, so the caller gets the readable
  // start of the string.
  uint32_t n = 0;
  uint16_t unit = 0;
  while (n < kPromptStringMax && guest_memory_try_read(s + 2 * n, &unit, 2) == 1 && unit != 0) out[n++] = unit;
  return n;
}

}  // namespace

namespace vd::native {

// Returns 1 after making the string active. Every refusal returns 0 without setting the address,
// so the glyph loop step leaves the string to the game. All checks come before the first glyph
// because a string cannot be handed back halfway.
int prompt_text_writer_begin(uint32_t s, uint32_t writer) {
  PromptWriterCounts& w = prompt_writer_counts();
  ActiveString& a = g_string;
  if (!prompt_glyphs_enabled() || s == 0) return 0;
  const uint32_t n = copy_string(s, a.text);
  bool any = false;
  for (uint32_t i = 0; i < n; ++i) any |= prompt_codepoint(a.text[i]) != 0;
  if (!any) return 0;
  const PromptPlan plan = prompt_draw_plan(a.text, n);
  if (plan.refused || plan.quads == 0) {
    ++w.not_private;
    return 0;
  }
  uint32_t batch = 0;
  const uint32_t image = x86_module_base("Vordo.exe");
  // The writer's first field must point to the one known text batch, since the vertex cursor read
  // in prompt_glyph_loop_step relies on that layout.
  if (!image || !read32(writer, &batch) || batch != image + kTextBatchOffset) {
    ++w.not_text_batch;
    return 0;
  }
  uint32_t color = 0;
  if (!read32(writer + 8, &color)) {
    ++w.unreadable_color;
    return 0;
  }
  // Room for the whole string is checked up front, which is why a failed put later in the string
  // is treated as fatal.
  if (prompt_quads_available() < plan.quads) {
    ++w.no_capacity;
    return 0;
  }
  w.predicted += plan.predicted;
  a.address = s;
  a.length = n;
  a.text[n] = 0;
  a.cursor = 0;
  // emitted is a running total, so its starting value is kept and the end takes the difference.
  a.emitted_at_start = w.emitted;
  a.predicted = plan.predicted;
  a.color = color;
  a.keycap_open = false;
  return 1;
}

// Does nothing without an active string. The address is cleared first, so later glyph loop calls
// are ignored whether or not the counts agree.
void prompt_text_writer_end() {
  PromptWriterCounts& w = prompt_writer_counts();
  ActiveString& a = g_string;
  if (!a.address) return;
  a.address = 0;
  a.keycap_open = false;
  const uint64_t emitted = w.emitted - a.emitted_at_start;
  if (emitted != a.predicted) {
    ++w.desyncs;
    vd_log_error("PROMPT DRAW: quad/wchar DESYNC -- predicted %u quad(s) for this string, the emitter produced %lu. "
                 "The cursor model is wrong, so an interception may have hit the wrong glyph.\n",
                 a.predicted, (unsigned long)emitted);
  }
}

// Runs once per glyph loop call, before the game's body. writer is the loop's ECX and esp points
// at its return address, with the rectangle x0, y0, x1, y1 above it.
void prompt_glyph_loop_step(uint32_t writer, uint32_t esp) {
  PromptWriterCounts& w = prompt_writer_counts();
  ActiveString& a = g_string;
  ++w.glyph_loop_calls;
  if (!a.address) return;
  // Advance to the next emitting unit; the terminator leaves the cursor where it is.
  uint32_t at = a.cursor;
  uint16_t b = 0;
  // Tabs, spaces and units of 256 or more are passed over without a call of their own. For "A",
  // space, 148, the first call stops at "A" with cursor 1, the second skips the space and stops at
  // 148 with cursor 3, and the third finds nothing and leaves b at 0.
  while (at < a.length) {
    const uint16_t c = a.text[at];
    a.cursor = at + 1;
    if (c < 256 && c != 9 && c != 32) {
      b = c;
      break;
    }
    ++at;
  }
  // Counts the call even when b is 0, so the terminator's call is part of the total compared with
  // the plan.
  ++w.emitted;
  uint32_t v = 0, n = 0, buffer = 0, first = 0, offset = 0;
  // Follows the batch: v + 0x10 holds an index into the buffer pointers from v + 4, and the two
  // fields at v + 0x20 and v + 0x14 add up to the next vertex. That pair is the key
  // prompt_quads_take_range later matches against a draw.
  if (!read32(writer, &v) || !read32(v + 0x10, &n) || !read32(v + 4 + 4 * n, &buffer) || !read32(v + 0x20, &first) ||
      !read32(v + 0x14, &offset)) {
    vd_log_error("PROMPT DRAW: the text writer at ECX %08x has no readable vertex cursor; the batch model is wrong, so "
                 "no quad can be placed by the draw that submits it.\n",
                 writer);
    win_stop();
  }
  const PromptVertexKey key{buffer, first + offset};
  float r[4];
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t bits = 0;
    if (!read32(esp + 4 + 4 * i, &bits)) return;  // the game's own body meets the same stack
    memcpy(&r[i], &bits, 4);
  }
  auto put = [&](const PromptQuad* quads, uint32_t count) {
    if (prompt_quads_put(key, quads, count)) return;
    vd_log_error("PROMPT DRAW: reserved queue capacity was lost inside one synchronous retail string; atomic "
                 "interception cannot continue.\n");
    win_stop();
  };
  // Applies outside a key cap. Letters between the opening and closing codes match none of the
  // three branches and go straight to the collapse below, because the lettered label takes their
  // place.
  if (b != kKeycapOpen && b != kKeycapClose && !a.keycap_open) {
    const VdPromptCell* cell = b ? prompt_glyph_cell(b) : nullptr;
    if (!cell || !prompt_codepoint(b)) return;  // plain text and the terminator
    PromptQuad q{};
    q.x0 = r[0];
    q.y0 = r[1];
    q.x1 = r[2];
    q.y1 = r[3];
    q.u_min = cell->u0;
    q.v_min = cell->v0;
    q.u_max = cell->u1;
    q.v_max = cell->v1;
    q.color = a.color;
    q.code = b;
    put(&q, 1);
    ++w.intercepted;
  } else if (b == kKeycapClose) {
    // Both cursors are one past their code. For 154, "T", "a", "b", 155 at the start of a string,
    // keycap_cursor is 1 and cursor is 5, which gives 5 - 1 - 1 = 3 letters.
    const uint32_t between = a.cursor - a.keycap_cursor - 1;
    uint16_t name[kKeycapNameMax];
    // The clamp protects the 31-unit array; the length passed to keycap_label_art is the unclamped
    // one.
    const uint32_t copied = std::min<uint32_t>(between, kKeycapNameMax);
    memcpy(name, a.text + a.keycap_cursor, copied * 2);
    const vd_keycap_art* art = keycap_label_art(name, between);
    if (!art) {
      vd_log_error("PROMPT DRAW: a keycap run the plan accepted has no label art at draw time; the cursor model is "
                   "wrong.\n");
      win_stop();
    }
    PromptQuad quads[4];
    keycap_quads(a.keycap_start, r, art, a.color, quads);
    // All four pieces wait under the closing glyph's key, so the draw that covers that glyph
    // places the whole cap.
    put(quads, 4);
    w.intercepted += 4;
    a.keycap_open = false;
    ++w.keys_drawn;
  } else if (b == kKeycapOpen) {
    // Nothing is queued yet, since the cap's width is unknown until the closing code brings its
    // rectangle.
    memcpy(a.keycap_start, r, sizeof r);
    a.keycap_cursor = a.cursor;
    a.keycap_open = true;
  }
  // The game's quad for this unit collapses to zero area: x1 = x0, y1 = y0.
  uint32_t x0 = 0, y0 = 0;
  memcpy(&x0, &r[0], 4);
  memcpy(&y0, &r[1], 4);
  // Overwrites the x1 and y1 arguments on the guest stack. The game's body still runs and emits
  // its vertices, so its vertex cursor keeps advancing as usual while nothing of the glyph shows.
  win_store32(esp + 12, x0, "prompt glyph x1");
  win_store32(esp + 16, y0, "prompt glyph y1");
}

void prompt_text_writer_reset_for_tests() {
  g_string.address = 0;
  g_string.keycap_open = false;
}

}  // namespace vd::native

namespace {

constexpr uint32_t kTextWriter = 0x5EE780, kGlyphLoop = 0x5EE400;
constexpr uint32_t kDrawNonIndexed = 0x100352D0, kUpdateState = 0x10034E60, kComputeMatrix = 0x1003EC10;

// Arguments are read before the body, whose return moves ESP. The end call is skipped when begin
// refused the string.
void text_writer(X86pCpu* cpu) {
  uint32_t s = 0, writer = 0;
  read32(cpu->esp + 4, &s);
  read32(cpu->esp + 8, &writer);
  prompt_string_census(s);
  const int active = prompt_text_writer_begin(s, writer);
  ++prompt_writer_counts().body_calls;
  x86_guest_body(cpu, "Vordo.exe", kTextWriter);
  if (active) prompt_text_writer_end();
}

void glyph_loop(X86pCpu* cpu) {
  // Must precede the body: it needs the vertex cursor before this glyph is added, and its changes
  // to the rectangle have to be in place when the body reads it.
  prompt_glyph_loop_step(cpu->ecx, cpu->esp);
  x86_guest_body(cpu, "Vordo.exe", kGlyphLoop);
}

void draw_non_indexed(X86pCpu* cpu) {
  uint32_t primitives = 0, start = 0;
  // If either argument is unreadable the flag is 0, and the draw is still bracketed by enter and
  // leave.
  const int readable = read32(cpu->esp + 8, &primitives) && read32(cpu->esp + 12, &start);
  prompt_boundary_draw_enter(readable, primitives, start);
  x86_guest_body(cpu, "libQVGfx.dll", kDrawNonIndexed);
  prompt_boundary_draw_leave();
}

void update_state(X86pCpu* cpu) {
  // Saved first because the body may change ECX.
  const uint32_t context = cpu->ecx;
  x86_guest_body(cpu, "libQVGfx.dll", kUpdateState);
  prompt_boundary_state_update(context);
}

void compute_matrix(X86pCpu* cpu) {
  uint32_t kind = 0, target = 0;
  read32(cpu->esp + 4, &kind);
  read32(cpu->esp + 8, &target);
  // The selection comes before the computation and the capture after it. kind and target are kept
  // in locals because the stack arguments may be gone once the body returns.
  ui_transform_select(cpu->ecx, kind);
  x86_guest_body(cpu, "libQVGfx.dll", kComputeMatrix);
  ui_transform_capture(kind, target);
}

[[maybe_unused]] const int g_registered = [] {
  x86_register_override("Vordo.exe", kTextWriter, text_writer);
  x86_register_override("Vordo.exe", kGlyphLoop, glyph_loop);
  x86_register_override("libQVGfx.dll", kDrawNonIndexed, draw_non_indexed);
  x86_register_override("libQVGfx.dll", kUpdateState, update_state);
  x86_register_override("libQVGfx.dll", kComputeMatrix, compute_matrix);
  return 5;
}();

}  // namespace
