// The touch pad and the touch input source. The synthetic gamepad carries touch input to
// the game: it is attached at most once per run (when a window is set while touch is on, or
// automatic on a touch-capable host, else at the first publication or touch menu) and
// claimed for player one at most once. The input source says whether the player's last
// significant input was a finger, which decides automatic touch play. Guest thread.
#pragma once

#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>

#include "input/host_pads.h"

namespace vd::input {

// The synthetic pad and player assignment calls the touch pad and the pad publisher make;
// the input devices' own unless a test replaces them.
struct TouchPadCalls {
  int (*attach_for_touch)();
  uint32_t (*joystick_id)();
  int (*slot)();
  int (*set)(const char* name, float value, double hold_seconds, char* reason, size_t reason_size);
  int (*release)(const char* name);
  int (*release_now)(const char* name);
  void (*poll_counts)(VDPadPollCounts* out);
  int (*has_assignment)(unsigned player);
  int (*assign)(int pad, unsigned player);
  int (*pad_for_persistent_id)(const char* id);
  int (*host_devices)();
  int (*host_capable)();
};
const TouchPadCalls& touch_pad_calls();
// Null restores the input devices' calls (tests only).
void touch_pad_set_calls_for_tests(const TouchPadCalls* calls);

enum TouchPhase : uint32_t { kTouchDown = 0, kTouchMotion = 1, kTouchUp = 2, kTouchCancel = 3 };

namespace touch_pad {
void prepare_for_host();
void ensure();
void claim_player_one();
// The host's touch devices and capability as read at the first window (-1 before).
int host_devices();
int host_capable();
void reset_for_tests();
}  // namespace touch_pad

void touch_source_note(const SDL_Event* event);
int touch_source_is_touch();
// The synthetic pad's device id: its SDL joystick instance id + 1 (SDL2 counts from 0), 0 for
// none. Its own presses and stick never end touch play.
void touch_source_set_own_pad(uint32_t device_id);
void touch_source_reset();

// A synthetic touch (normalised window point) routed like a real finger: the source, the
// revive prompt, then the touch runtime. 1 when something took it.
int touch_inject(int64_t contact, float x, float y, TouchPhase phase);

}  // namespace vd::input
