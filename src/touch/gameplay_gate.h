// The gameplay-control gate: whether gameplay is on screen. Every draw of the party HUD
// stamps the guest time; the gate answers "active" only while the HUD was drawn within the
// last 0.25 s and no cutscene holds the controls. Plain data on the guest thread; readers on
// other threads get an advisory answer.
#pragma once

#include <cstdint>

enum VDGameplayControlState : int {
  VD_GAMEPLAY_NEVER_SEEN = 0,
  VD_GAMEPLAY_HUD_STALE = 1,
  VD_GAMEPLAY_CUTSCENE_LOCKED = 2,
  VD_GAMEPLAY_ACTIVE = 3,
};

inline constexpr double kGameplayHudFreshSeconds = 0.25;

extern "C" {
void vd_gameplay_control_hud_drawn(double now);
void vd_gameplay_control_set_cutscene_locked(int locked);
// The state at `now` (guest seconds); each answer is counted.
int vd_gameplay_control_state(double now);
int vd_gameplay_control_active(double now);
// "never-seen", "hud-stale", "cutscene-locked", "active"; "invalid" otherwise.
const char* vd_gameplay_control_name(int state);
uint32_t vd_gameplay_control_answers(int state);
void vd_gameplay_control_reset();
}
