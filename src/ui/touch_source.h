// What the overlay reads of the touch area, through one replaceable source: the touch
// runtime's visuals, its menu request and skip button, and whether the touch menu shows.
// Tests put their own source in instead of defining the touch area's entry points.
#pragma once

namespace vd::presentation {
struct Rect;
}

namespace vd::ui {

struct UiTouchSource {
  int (*has_visuals)();
  int (*take_menu_request)();
  int (*skip_button)(vd::presentation::Rect* rect, int* pressed);
  bool (*touch_menu_visible)();
};

// Null puts the touch area's own answers back.
void ui_touch_source_set_for_tests(const UiTouchSource* source);

int ui_touch_has_visuals();
int ui_touch_take_menu_request();
int ui_touch_skip_button(vd::presentation::Rect* rect, int* pressed);
bool ui_touch_menu_visible();

}  // namespace vd::ui
