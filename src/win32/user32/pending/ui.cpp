// Stand-in for the in-game overlay host until it exists (weak, so the real one replaces
// it): no overlay is shown, so none consumes an event or captures input, there are no GPU
// objects to release and no icon to set. It lives beside the window layer because the
// overlay's own area links this one, not the other way round.
#include "win32/user32/window_services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK bool vd::ui::ui_handle_event(const SDL_Event*) { return false; }
VD_WEAK bool vd::ui::ui_captures_input() { return false; }
VD_WEAK void vd::ui::ui_gpu_shutdown() {}
VD_WEAK vd::ui::WindowIcon::WindowIcon() {}
VD_WEAK vd::ui::WindowIcon::~WindowIcon() {}
VD_WEAK void vd::ui::WindowIcon::apply(SDL_Window*) {}
