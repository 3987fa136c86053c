// The cutscene skip flags and the skip button.
#include "touch/cutscene_skip.h"

#include <atomic>

namespace {

// Passes a skip from the button to the runner through two flags, offered and pending, with
// counters beside them. A request is accepted only while an offer stands and stays pending until
// it is taken or the offer is withdrawn.
std::atomic<int32_t> g_offered{0}, g_requested{0};
std::atomic<uint32_t> g_accepted{0}, g_refused{0}, g_taken{0};

}  // namespace

extern "C" {

int vd_cutscene_skip_offer(int offer) {
  int previous = g_offered.exchange(offer != 0 ? 1 : 0);
  if (offer != 0) return previous;
  // A request dropped here is not counted as taken.
  return g_requested.exchange(0) != 0 ? 1 : 0;
}

int vd_cutscene_skip_available() { return g_offered.load(std::memory_order_relaxed); }

int vd_cutscene_skip_request() {
  if (g_offered.load(std::memory_order_relaxed) == 0) {
    g_refused.fetch_add(1);
    return 0;
  }
  // Repeated requests merge into one pending flag, though each is counted as accepted.
  g_requested.exchange(1);
  g_accepted.fetch_add(1);
  return 1;
}

int vd_cutscene_skip_take_request() {
  // The exchange reads and clears in one step, so one request is not taken twice.
  if (g_requested.exchange(0) == 0) return 0;
  g_taken.fetch_add(1);
  return 1;
}

VDCutsceneSkipCounts vd_cutscene_skip_counts() {
  return VDCutsceneSkipCounts{g_accepted.load(std::memory_order_relaxed), g_refused.load(std::memory_order_relaxed),
                              g_taken.load(std::memory_order_relaxed)};
}

void vd_cutscene_skip_reset() {
  g_offered.exchange(0);
  g_requested.exchange(0);
  g_accepted.exchange(0);
  g_refused.exchange(0);
  g_taken.exchange(0);
}

}  // extern "C"

namespace vd::input {

using vd::presentation::LayoutViewport;
using vd::presentation::Rect;

Rect SkipButton::place(const LayoutViewport& v) {
  const float c = 0.035f * v.height, h = 0.11f * v.height;
  // At 2000 x 1000 without insets the margin is 35 and the height 110, so the button spans 1701 to
  // 1965 across and 35 to 145 down.
  const float r = v.width - v.right_inset - c;
  return Rect{r - 2.4f * h, v.safe_top + c, r, v.safe_top + c + h};
}

bool SkipButton::offered() { return vd_cutscene_skip_available() != 0; }

bool SkipButton::press(int64_t contact, float x, float y, tarsel::touch::Phase phase, const LayoutViewport& v) {
  using tarsel::touch::Phase;
  // The holding contact is consumed until it lifts, even outside the button or after the offer
  // ends.
  if (held) {
    if (contact != held_contact) return false;
    if (phase == Phase::up || phase == Phase::cancel) held = false;
    return true;
  }
  if (phase != Phase::down || !offered()) return false;
  Rect b = place(v);
  if (!(b.left <= x && x < b.right && b.top <= y && y < b.bottom)) return false;
  held = true;
  held_contact = contact;
  vd_cutscene_skip_request();
  return true;
}

}  // namespace vd::input
