// What the game bridges take from the areas above them: the gameplay-control gate and the
// revive prompt (touch), the boot blackout (display), the settings overlay (user interface)
// and the LAN session (network). Each area defines these entry points; until it does, the
// weak stand-ins in pending/ answer as an idle one would. Tests put their own gate and prompt
// through the replaceable sources below instead of defining the entry points.
#pragma once

#include <cstdint>

struct X86pCpu;

// --- Gameplay-control gate (flat C entry points, as the touch area defines them) ---
extern "C" {
// 0 never-seen, 1 hud-stale, 2 cutscene-locked, 3 active, at the guest time `now`.
int vd_gameplay_control_state(double now);
// "never-seen", "hud-stale", "cutscene-locked", "active"; "invalid" outside 0-3.
const char* vd_gameplay_control_name(int state);
}

// --- Revive prompt ---
namespace vd::input {
// Puts a revive on offer with its sentence and whether it can be paid now.
void revive_prompt_offer(const char* text, int affordable);
// Takes the offer (and an unanswered request) away.
void revive_prompt_withdraw();
// 1 when the player asked for the offered revive since the last call (the request is used up).
int revive_prompt_take_request();
// Shows a one-line result for a while.
void revive_prompt_announce(const char* text);
}  // namespace vd::input

// --- Boot blackout ---
namespace vd::presentation {
void boot_blackout_arm(const char* boot_name);
void boot_blackout_disarm(const char* reason);
}  // namespace vd::presentation

// --- Settings overlay ---
namespace vd::ui {
void settings_overlay_show();
}  // namespace vd::ui

// --- LAN session ---
namespace vd::native {
// The LAN Join label, null while no LAN game is offered.
const char* lan_session_join_label();
// After the game's map load returned: its loader object and whether it succeeded.
void lan_session_map_loaded(uint32_t loader, int succeeded);
// The body of the game console command "port_lan_join".
void lan_join_command(X86pCpu* cpu);
}  // namespace vd::native

namespace vd::game {

// The gate as the bridges ask it: the test's source when one is set, else the gate's.
typedef int (*GateSource)(double now);
int gameplay_control_state(double now);
void gameplay_control_source_set_for_tests(GateSource source);

// The revive prompt as the bridges reach it: the test's source when one is set.
struct RevivePromptSource {
  void (*offer)(const char* text, int affordable);
  void (*withdraw)();
  int (*take_request)();
  void (*announce)(const char* text);
};
void revive_prompt_offer(const char* text, bool affordable);
void revive_prompt_withdraw();
bool revive_prompt_take_request();
void revive_prompt_announce(const char* text);
void revive_prompt_source_set_for_tests(const RevivePromptSource* source);

// The LAN Join label as the bridges ask it: the test's source when one is set.
typedef const char* (*JoinLabelSource)();
const char* lan_session_join_label();
void lan_join_label_source_set_for_tests(JoinLabelSource source);

}  // namespace vd::game
