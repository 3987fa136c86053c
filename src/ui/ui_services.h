// What the overlay host takes from the subsystems above or beside it that are not built yet
// (weak stand-ins under src/ui/pending answer "nothing to show"): the touch runtime's
// visuals, its settings-menu request and skip button. All on the guest thread.
#pragma once

namespace vd::presentation {
struct Rect;
}

namespace vd::input {
// 1 when the touch overlay or the menu pad is visible.
int touch_runtime_has_visuals();
// The touch menu button's request to open the settings overlay; cleared by the call.
int touch_runtime_take_menu_request();
// 1 with the skip button's rectangle and pressed flag while it is shown (null pointers are
// not written), else 0.
int touch_runtime_skip_button(vd::presentation::Rect* rect, int* pressed);
}  // namespace vd::input
