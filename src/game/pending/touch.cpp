// Stand-ins for the touch area's gameplay-control gate and revive prompt until it exists
// (weak, so the real ones replace them): the gate has never seen gameplay, and the prompt
// shows nothing and is never answered.
#include "game/services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK int vd_gameplay_control_state(double) { return 0; }
VD_WEAK const char* vd_gameplay_control_name(int state) {
  static const char* const kNames[] = {"never-seen", "hud-stale", "cutscene-locked", "active"};
  return state >= 0 && state <= 3 ? kNames[state] : "invalid";
}

VD_WEAK void vd::input::revive_prompt_offer(const char*, int) {}
VD_WEAK void vd::input::revive_prompt_withdraw() {}
VD_WEAK int vd::input::revive_prompt_take_request() { return 0; }
VD_WEAK void vd::input::revive_prompt_announce(const char*) {}
