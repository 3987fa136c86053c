// Stand-in for the touch menu controller until it is built: it never holds a view, so the
// touch menu is never shown and delivers nothing; the viewport is kept and published.
#include "touch/touch_menu.h"

namespace vd::input {

std::vector<TouchMenuDelivery> TouchMenu::set_view(std::optional<TouchMenuView>, uint64_t) {
  view_.reset();
  publish();
  return {};
}

void TouchMenu::set_viewport(const vd::presentation::LayoutViewport& viewport) {
  viewport_ = viewport;
  viewport_valid_ = viewport.width > 0 && viewport.height > 0;
  publish();
}

std::vector<TouchMenuDelivery> TouchMenu::contact(int64_t, tarsel::touch::Point, tarsel::touch::Phase, uint64_t) {
  return {};
}

std::vector<TouchMenuDelivery> TouchMenu::cancel() { return {}; }

void TouchMenu::publish() {
  std::lock_guard<std::mutex> hold(lock_);
  published_ = TouchMenuState{};
  published_.visible = view_.has_value() && viewport_valid_;
  published_.viewport = viewport_;
  if (view_) published_.view = *view_;
}

TouchMenuState TouchMenu::state() {
  std::lock_guard<std::mutex> hold(lock_);
  return published_;
}

}  // namespace vd::input
