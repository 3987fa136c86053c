// The native touch menu controller: it lays out the touch menu view built from the game's
// live menu, follows one finger and answers taps with deliveries (a click at a game client
// point, or taps, presses and releases of menu actions). Everything but `state` runs on the
// guest thread; `state` copies the published picture under the controller's mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "tarsel/touch.h"
#include "touch/presentation.h"
#include "touch/touch_action.h"
#include "touch/touch_menu_view.h"

namespace vd::input {

struct TouchMenuButton {
  uint8_t part = 0;
  int32_t index = 0;
  vd::presentation::Rect rect;
};

struct TouchMenuLayout {
  float scale = 1.0f;
  vd::presentation::Rect title_rect, tabs_rect, list_rect, detail_rect;
  bool detail_only = false;
  float detail_top = 0, line_height = 0;
  vd::presentation::Rect detail_clip;
  float detail_scroll = 0, detail_max_scroll = 0;
  vd::presentation::Rect footer_rect;
  std::vector<TouchMenuButton> buttons;
  float scroll = 0, max_scroll = 0;
};

struct TouchMenuDelivery {
  enum Kind : uint8_t { click = 0, tap = 1, press = 2, release = 3 };
  uint8_t kind = tap;
  int32_t x = 0, y = 0;  // game client coordinates (click)
  TouchAction action = TouchAction::forward;
};

struct TouchMenuState {
  bool visible = false;
  vd::presentation::LayoutViewport viewport;
  TouchMenuView view;
  TouchMenuLayout layout;
  int32_t pressed = -1;
  int32_t held = -1;
};

class TouchMenu {
 public:
  std::vector<TouchMenuDelivery> set_view(std::optional<TouchMenuView> view, uint64_t now);
  void set_viewport(const vd::presentation::LayoutViewport& viewport);
  std::vector<TouchMenuDelivery> contact(int64_t contact, tarsel::touch::Point point, tarsel::touch::Phase phase,
                                         uint64_t now);
  std::vector<TouchMenuDelivery> cancel();
  TouchMenuState state();

  bool has_view() const { return view_.has_value(); }
  bool viewport_valid() const { return viewport_valid_; }

 private:
  void publish();

  std::optional<TouchMenuView> view_;
  vd::presentation::LayoutViewport viewport_;
  bool viewport_valid_ = false;
  std::mutex lock_;
  TouchMenuState published_;
};

}  // namespace vd::input
