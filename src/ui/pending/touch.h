// What the overlay takes from the touch runtime, the revive prompt and the touch menu, which
// are not built yet: the weak stand-ins in touch.cpp beside this header answer "nothing to
// show" until the real ones replace them (and their header replaces this one). All on the
// guest thread, apart from the copies the touch menu and the revive prompt hand out.
#pragma once

#include <string>

namespace vd::presentation {
struct Rect;
}

namespace vd::input {

// 1 when the touch overlay or the menu pad is visible.
int touch_runtime_has_visuals();
// The touch menu button's request to open the settings overlay; cleared by the call.
int touch_runtime_take_menu_request();
// 1 with the skip button's rectangle (window pixels) and pressed flag while it is shown,
// else 0; null pointers are not written.
int touch_runtime_skip_button(vd::presentation::Rect* rect, int* pressed);

// The revive prompt's visible state, copied out under the prompt's own lock.
struct RevivePromptView {
  bool offered = false;
  bool affordable = false;
  std::string text;
  std::string announcement;  // empty once the announcement has run out
};

// The process-wide revive prompt (only what the overlay reads of it).
class RevivePrompt {
 public:
  RevivePromptView view();
};
RevivePrompt& revive_prompt();

// The touch menu's published picture (only what the overlay reads of it): whether a menu
// view is held and the viewport has a positive size.
struct TouchMenuState {
  bool visible = false;
};
TouchMenuState touch_menu_state();

}  // namespace vd::input
