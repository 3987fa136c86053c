// The SDL event pump's share of the revive prompt, on its own so that a test of the pump
// can put a recording fake in its place.
#include "touch/revive_prompt.h"
#include "win32/user32/window_services.h"

namespace vd::input {

bool revive_prompt_event(const SDL_Event* event) { return event && revive_prompt().handle_event(*event); }

}  // namespace vd::input
