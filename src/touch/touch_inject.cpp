// Synthetic touches (the control console's touch command), routed like a real finger.
#include "touch/finger_events.h"
#include "touch/touch_pad.h"
#include "win32/user32/window_services.h"

namespace vd::input {

int touch_inject(int64_t contact, float x, float y, TouchPhase phase) {
  tarsel::touch::Phase p = phase <= kTouchCancel ? static_cast<tarsel::touch::Phase>(phase) : tarsel::touch::Phase::cancel;
  SDL_Event e = make_finger_event(contact, x, y, p);
  touch_runtime_note_source(&e);
  if (revive_prompt_event(&e)) return 1;
  return touch_runtime_event(&e) ? 1 : 0;
}

}  // namespace vd::input
