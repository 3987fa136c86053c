// What the overlay reads of the touch area, through one replaceable source: the touch
// runtime's visuals, its menu request and skip button, and the touch menu's published state.
// Tests put their own source in instead of defining the touch area's entry points; a null
// member of a test's source answers as the touch area does.
#pragma once

#include <cstddef>

#include "touch/touch_menu.h"
#include "touch/touch_outputs.h"


namespace vd::ui {

struct UiTouchSource {
  int (*has_visuals)();
  int (*take_menu_request)();
  int (*skip_button)(vd::presentation::Rect* rect, int* pressed);
  bool (*touch_menu_visible)();
  // Writes at most capacity visuals (out may be null) and answers their count.
  size_t (*visuals)(vd::input::TouchVisual* out, size_t capacity);
  vd::input::TouchMenuState (*touch_menu_state)();
  // The window viewport the touch geometry is laid out in: 1 with it, 0 without.
  int (*viewport)(vd::presentation::LayoutViewport* out);
};

// Null puts the touch area's own answers back.
void ui_touch_source_set_for_tests(const UiTouchSource* source);

int ui_touch_has_visuals();
int ui_touch_take_menu_request();
int ui_touch_skip_button(vd::presentation::Rect* rect, int* pressed);
bool ui_touch_menu_visible();
size_t ui_touch_visuals(vd::input::TouchVisual* out, size_t capacity);
vd::input::TouchMenuState ui_touch_menu_state();
int ui_touch_viewport(vd::presentation::LayoutViewport* out);
// Window pixels of the touch geometry in target pixels for a width x height target: the
// target over the touch viewport, 1 without a viewport.
void ui_touch_window_scale(float width, float height, float* kx, float* ky);

}  // namespace vd::ui
