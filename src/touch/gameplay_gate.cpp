// The gameplay-control gate.
#include "touch/gameplay_gate.h"

#include <atomic>

namespace {

// Plain data on the guest thread; readers elsewhere (the console, the end-of-run report)
// get an advisory answer, and their answers are counted without losing any.
struct Gate {
  double last_hud = 0;
  uint32_t seen = 0;
  uint32_t cutscene_locked = 0;
};

Gate g_gate;
std::atomic<uint32_t> g_answers[4];

int compute(double now) {
  if (!g_gate.seen) return VD_GAMEPLAY_NEVER_SEEN;
  if (now - g_gate.last_hud > kGameplayHudFreshSeconds) return VD_GAMEPLAY_HUD_STALE;
  return g_gate.cutscene_locked ? VD_GAMEPLAY_CUTSCENE_LOCKED : VD_GAMEPLAY_ACTIVE;
}

}  // namespace

extern "C" {

void vd_gameplay_control_hud_drawn(double now) {
  g_gate.last_hud = now;
  g_gate.seen = 1;
}

void vd_gameplay_control_set_cutscene_locked(int locked) { g_gate.cutscene_locked = locked != 0; }

int vd_gameplay_control_state(double now) {
  int state = compute(now);
  g_answers[state].fetch_add(1, std::memory_order_relaxed);
  return state;
}

int vd_gameplay_control_active(double now) { return vd_gameplay_control_state(now) == VD_GAMEPLAY_ACTIVE; }

const char* vd_gameplay_control_name(int state) {
  static const char* const kNames[4] = {"never-seen", "hud-stale", "cutscene-locked", "active"};
  return state >= 0 && state < 4 ? kNames[state] : "invalid";
}

uint32_t vd_gameplay_control_answers(int state) {
  return state >= 0 && state < 4 ? g_answers[state].load(std::memory_order_relaxed) : 0;
}

void vd_gameplay_control_reset() {
  g_gate = Gate{};
  for (auto& a : g_answers) a.store(0, std::memory_order_relaxed);
}

}  // extern "C"
