// The touch pad and the touch input source. The synthetic gamepad carries touch input to
// the game: it is attached at most once per run (when a window is set while touch is on, or
// automatic on a touch-capable host, else at the first publication or touch menu) and
// claimed for player one at most once. The input source says whether the player's last
// significant input was a finger, which decides automatic touch play. Guest thread.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>

namespace vd::input {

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
void touch_source_set_own_pad(uint32_t joystick_id);
void touch_source_reset();

// A synthetic touch (normalised window point) routed like a real finger: the source, the
// revive prompt, then the touch runtime. 1 when something took it.
int touch_inject(int64_t contact, float x, float y, TouchPhase phase);

}  // namespace vd::input
