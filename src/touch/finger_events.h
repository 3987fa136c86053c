// SDL2's finger events: down, up and motion keep SDL's own types; a cancelled finger is one
// event type registered with SDL once (its payload is the finger event's).
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>

#include "tarsel/touch.h"

namespace vd::input {

// The registered type of a cancelled finger (registered on first use; the runtime asks at
// start-up).
uint32_t finger_canceled_event_type();
bool is_finger_event(uint32_t type);
// The phase of a finger event (down for anything else).
tarsel::touch::Phase finger_phase(uint32_t type);
// An SDL event of a finger's phase: type and finger id, every other field 0.
SDL_Event make_finger_event(int64_t finger, float x, float y, tarsel::touch::Phase phase);

}  // namespace vd::input
