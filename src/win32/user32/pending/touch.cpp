// Stand-in for the touch runtime and the revive prompt until they exist (weak, so the real
// ones replace them): no touch menu, no pointer records, no event is consumed.
#include "win32/user32/window_services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void vd::native::refresh_touch_menu() {}
VD_WEAK void vd::input::touch_runtime_note_source(const SDL_Event*) {}
VD_WEAK void vd::input::touch_runtime_lifecycle_event(const SDL_Event*) {}
VD_WEAK bool vd::input::touch_runtime_event(const SDL_Event*) { return false; }
VD_WEAK void vd::input::touch_runtime_cancel() {}
VD_WEAK void vd::input::touch_runtime_window(SDL_Window*) {}
VD_WEAK int vd::input::touch_runtime_take_pointer(vd::input::TouchPointer*) { return 0; }
VD_WEAK bool vd::input::revive_prompt_event(const SDL_Event*) { return false; }
