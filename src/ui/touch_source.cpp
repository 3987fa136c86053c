/*
 * Routes each overlay question about the touch area either to a replaceable table of function
 * pointers or to the touch runtime. The choice is made afresh on every call and per member, so a
 * source may fill in only some answers. The window scale has no member of its own and follows
 * whichever viewport answers.
 */
#include "ui/touch_source.h"

#include "touch/touch_runtime.h"

namespace vd::ui {

namespace {
// Borrowed, not copied: the source must stay alive until another one or null is set.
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

// The fallback reads the touch area's own state, so a source that sets only touch_menu_state does
// not change this answer.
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

int ui_touch_viewport(vd::presentation::LayoutViewport* out) {
  return g_source && g_source->viewport ? g_source->viewport(out) : vd::input::touch_runtime_viewport(out);
}

void ui_touch_window_scale(float width, float height, float* kx, float* ky) {
  vd::presentation::LayoutViewport vp;
  // The size checks keep the divisions below from dividing by zero. A 1920 x 1080 target over a
  // 960 x 540 viewport gives 2 and 2.
  const bool known = ui_touch_viewport(&vp) != 0 && vp.width > 0 && vp.height > 0;
  *kx = known ? width / vp.width : 1.0f;
  *ky = known ? height / vp.height : 1.0f;
}

}  // namespace vd::ui
