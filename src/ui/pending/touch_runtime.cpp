// Stand-ins for the touch runtime until it exists (weak, so the real one replaces them): no
// touch visuals, no menu request, no skip button.
#include "ui/ui_services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK int vd::input::touch_runtime_has_visuals() { return 0; }
VD_WEAK int vd::input::touch_runtime_take_menu_request() { return 0; }
VD_WEAK int vd::input::touch_runtime_skip_button(vd::presentation::Rect*, int*) { return 0; }
