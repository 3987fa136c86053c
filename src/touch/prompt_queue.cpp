// The prompt quad queue, a fixed array compacted in place, and key-cap quads.
#include "touch/prompt_queue.h"

#include <algorithm>
#include <cmath>

#include "tarsel/log.h"

namespace {

// Holds prompt quads between the moment the game's glyph is intercepted and the engine draw that
// covers its vertices. prompt_quads_put adds them under a vertex key, prompt_quads_take_range
// hands over those inside a draw's range, and prompt_quads_reset discards what is left at the
// frame boundary. All three work on the single g_queue, whose array stays dense and in arrival
// order. keycap_quads is separate from that state and just computes the four quads of a key cap
// for the caller to queue.
struct Queued {
  vd::native::PromptVertexKey key;
  vd::native::PromptQuad quad;
};

// Entries below pending are live and those above are stale. any_this_frame is set by a successful
// put and cleared by the reset, which turns it into one frames_with_any count.
struct Queue {
  Queued entries[vd::native::kPromptQueueCapacity];
  uint32_t pending = 0;
  bool any_this_frame = false;
  vd::native::PromptQueueCounts counts{};
};
Queue g_queue;

}  // namespace

// The ends are 4 units wide, the same 4 that keycap_quads has as a constant, so the two must
// change together.
const vd_keycap_art vd_keycap_frame[3] = {
    {456.5f / 512.0f, 0.0f, 471.5f / 512.0f, 0.24f, 4.0f, 0},
    {476.5f / 512.0f, 0.0f, 479.5f / 512.0f, 0.24f, 1.0f, 0},
    {484.5f / 512.0f, 0.0f, 499.5f / 512.0f, 0.24f, 4.0f, 0},
};

namespace vd::native {

// Old entries of the key are removed before the room is checked, so a rewrite can reuse their
// space. They stay removed even when the new quads are then dropped. With n = 0 the call just
// clears the key and returns 1.
int prompt_quads_put(PromptVertexKey key, const PromptQuad* quads, uint32_t n) {
  Queue& q = g_queue;
  if (!quads) return 0;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < q.pending; ++i) {
    const Queued& e = q.entries[i];
    if (e.key.buffer == key.buffer && e.key.vertex == key.vertex) {
      ++q.counts.replaced;
      continue;
    }
    // Compacts in place: kept never passes i, so no unread entry is overwritten.
    q.entries[kept++] = e;
  }
  q.pending = kept;
  q.counts.harvested += n;
  // All or nothing, so a key cap is never queued in part: with 510 pending, a put of 4 drops all
  // 4.
  if (kPromptQueueCapacity - q.pending < n) {
    q.counts.dropped += n;
    return 0;
  }
  for (uint32_t i = 0; i < n; ++i) q.entries[q.pending++] = {key, quads[i]};
  q.any_this_frame = true;
  return 1;
}

uint32_t prompt_quads_take_range(uint32_t buffer, uint32_t first, uint32_t count, PromptQuad* out) {
  Queue& q = g_queue;
  if (!out || count == 0 || q.pending == 0) return 0;
  uint32_t taken = 0, kept = 0;
  for (uint32_t i = 0; i < q.pending; ++i) {
    const Queued& e = q.entries[i];
    // The unsigned subtraction covers both bounds. For first = 100 and count = 6, vertex 105 gives
    // 5 and matches, while 99 wraps to a huge value and does not. It also avoids overflow in first
    // + count.
    if (e.key.buffer == buffer && uint32_t(e.key.vertex - first) < count)
      out[taken++] = e.quad;
    else
      q.entries[kept++] = e;
  }
  q.pending = kept;
  if (taken) {
    ++q.counts.placing_draws;
    q.counts.placed += taken;
  }
  return taken;
}

uint32_t prompt_quads_reset() {
  Queue& q = g_queue;
  const uint32_t was = q.pending;
  if (q.any_this_frame) ++q.counts.frames_with_any;
  // Whatever no draw has claimed by now is counted and discarded, so it cannot match a later
  // frame's vertices.
  q.counts.never_drawn += q.pending;
  q.pending = 0;
  q.any_this_frame = false;
  return was;
}

uint32_t prompt_quads_available() { return kPromptQueueCapacity - g_queue.pending; }
uint32_t prompt_quads_pending() { return g_queue.pending; }
PromptQueueCounts prompt_quads_counts() { return g_queue.counts; }

void keycap_quads(const float start[4], const float end[4], const vd_keycap_art* art, uint32_t color,
                  PromptQuad out[4]) {
  // One unit, 1/18 of the glyph height: a rectangle 36 high gives h = 2.
  const float h = std::fabs(start[3] - start[1]) / 18.0f;
  const float f = std::fabs(end[2] - start[0]);
  // The sign keeps the pieces in order when x decreases from start to end.
  const float e = end[2] >= start[0] ? 1.0f : -1.0f;
  // Each end is 4 units wide, or half the cap when both do not fit. With h = 2, a cap 40 wide gets
  // ends of 8 and a middle of 24; one 12 wide gets ends of 6 and an empty middle.
  const float l = e * (f < 2.0f * 4.0f * h ? f / 2.0f : 4.0f * h);
  const float xs[4] = {start[0], start[0] + l, end[2] - l, end[2]};
  for (int i = 0; i < 4; ++i) {
    PromptQuad& q = out[i];
    q = {};
    q.y0 = start[1];
    q.y1 = start[3];
    q.color = color;
    q.code = 154;
    const vd_keycap_art& a = i < 3 ? vd_keycap_frame[i] : *art;
    q.u_min = a.u0;
    q.v_min = a.v0;
    q.u_max = a.u1;
    q.v_max = a.v1;
    q.label = a.sheet;
    if (i < 3) {
      q.x0 = xs[i];
      q.x1 = xs[i + 1];
    }
  }
  const float c = (start[0] + end[2]) / 2.0f;
  // Half the label's width, limited to leave 3 units free on each side. With h = 2 and f = 40, art
  // of 20 units wants 40 but gets 28, so w is 14. A cap narrower than 6 units leaves the label no
  // width.
  const float w = art ? 0.5f * e * std::min(art->units * h, std::max(0.0f, f - 6.0f * h)) : 0.0f;
  out[3].x0 = c - w;
  out[3].x1 = c + w;
}

void prompt_quads_report() {
  const PromptQueueCounts& c = g_queue.counts;
  vd_log_info("  Prompt quads: %lu harvested over %lu frame(s) that had any; %lu dropped past the %u cap\n",
              (unsigned long)c.harvested, (unsigned long)c.frames_with_any, (unsigned long)c.dropped,
              kPromptQueueCapacity);
  vd_log_info("        %lu placed by the %lu draw(s) whose vertex range held them, %lu replaced because the engine "
              "wrote over their vertices first, %lu never drawn before the frame ended\n",
              (unsigned long)c.placed, (unsigned long)c.placing_draws, (unsigned long)c.replaced,
              (unsigned long)c.never_drawn);
  if (c.harvested == 0)
    vd_log_info("        NONE harvested -- either no label was drawn or the emitter interception never fired; the "
                "port has nothing to draw either way.\n");
  if (c.dropped)
    vd_log_info("        the preflight capacity contract was violated; native interception refuses to continue after "
                "this condition.\n");
}

void prompt_queue_reset_for_tests() { g_queue = Queue{}; }

}  // namespace vd::native
