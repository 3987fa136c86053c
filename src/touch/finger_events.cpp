// The finger event types.
#include "touch/finger_events.h"

namespace vd::input {

// The static initialiser registers the type once, and later calls return the same value. SDL
// reports (Uint32)-1 when no event numbers are left; SDL_LASTEVENT then stands in, which still
// differs from SDL's own finger types.
uint32_t finger_canceled_event_type() {
  static const uint32_t type = [] {
    uint32_t t = SDL_RegisterEvents(1);
    return t == static_cast<uint32_t>(-1) ? static_cast<uint32_t>(SDL_LASTEVENT) : t;
  }();
  return type;
}

bool is_finger_event(uint32_t type) {
  return type == SDL_FINGERDOWN || type == SDL_FINGERUP || type == SDL_FINGERMOTION ||
         type == finger_canceled_event_type();
}

tarsel::touch::Phase finger_phase(uint32_t type) {
  using tarsel::touch::Phase;
  if (type == SDL_FINGERMOTION) return Phase::motion;
  if (type == SDL_FINGERUP) return Phase::up;
  // Compared at run time, because the registered number is no constant and could not be a case
  // label.
  if (type == finger_canceled_event_type()) return Phase::cancel;
  return Phase::down;
}

SDL_Event make_finger_event(int64_t finger, float x, float y, tarsel::touch::Phase phase) {
  using tarsel::touch::Phase;
  SDL_Event e;
  SDL_zero(e);
  switch (phase) {
    case Phase::down: e.type = SDL_FINGERDOWN; break;
    case Phase::motion: e.type = SDL_FINGERMOTION; break;
    case Phase::up: e.type = SDL_FINGERUP; break;
    // Cancel, and a phase not listed above, becomes the registered type.
    default: e.type = finger_canceled_event_type(); break;
  }
  e.tfinger.fingerId = finger;
  e.tfinger.x = x;
  e.tfinger.y = y;
  return e;
}

}  // namespace vd::input
