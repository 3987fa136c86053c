// The SDL event pump's share of the touch runtime (events, explicit cancels, pointer
// records), on its own so that a test of the pump can put recording fakes in its place.
#include "touch/touch_runtime.h"

namespace vd::input {

bool touch_runtime_event(const SDL_Event* event) {
  if (!event) return false;
  bool taken = touch_runtime().handle(*event);
  touch_runtime_published_changes();
  return taken;
}

void touch_runtime_cancel() {
  touch_runtime().cancel(kCancelExplicit);
  touch_runtime_published_changes();
}

int touch_runtime_take_pointer(TouchPointer* out) {
  if (!out) return 0;
  TouchRuntime& rt = touch_runtime();
  const bool held = rt.control_contacts() || rt.menu_contacts();
  const bool taken = rt.take_pointer(*out);
  if (held && !(rt.control_contacts() || rt.menu_contacts())) touch_runtime_published_changes();  // a hand-over
  return taken ? 1 : 0;
}

}  // namespace vd::input
