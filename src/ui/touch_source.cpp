#include "ui/touch_source.h"

#include "touch/touch_runtime.h"

namespace vd::ui {

namespace {
const UiTouchSource* g_source = nullptr;
}

void ui_touch_source_set_for_tests(const UiTouchSource* source) { g_source = source; }

int ui_touch_has_visuals() {
  return g_source && g_source->has_visuals ? g_source->has_visuals() : vd::input::touch_runtime_has_visuals();
}

int ui_touch_take_menu_request() {
  return g_source && g_source->take_menu_request ? g_source->take_menu_request()
                                                 : vd::input::touch_runtime_take_menu_request();
}

int ui_touch_skip_button(vd::presentation::Rect* rect, int* pressed) {
  return g_source && g_source->skip_button ? g_source->skip_button(rect, pressed)
                                           : vd::input::touch_runtime_skip_button(rect, pressed);
}

bool ui_touch_menu_visible() {
  return g_source && g_source->touch_menu_visible ? g_source->touch_menu_visible()
                                                  : vd::input::touch_menu_state().visible;
}

size_t ui_touch_visuals(vd::input::TouchVisual* out, size_t capacity) {
  return g_source && g_source->visuals ? g_source->visuals(out, capacity)
                                       : vd::input::touch_runtime_visuals(out, capacity);
}

vd::input::TouchMenuState ui_touch_menu_state() {
  return g_source && g_source->touch_menu_state ? g_source->touch_menu_state() : vd::input::touch_menu_state();
}

}  // namespace vd::ui
