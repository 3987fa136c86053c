// The native touch menu controller: it lays out the touch menu view built from the game's
// live menu inside the window's safe area, follows one finger to scroll its lists and hit its
// buttons, and answers taps with deliveries (a click at a game client point, or taps,
// presses and releases of menu actions). A row is selected by walking the game's own focus
// there with menu-up and menu-down taps, one per view that shows the focus moved. Everything
// but `state` runs on the guest thread; `state` copies the published picture under the
// controller's mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "tarsel/touch.h"
#include "touch/presentation.h"
#include "touch/touch_action.h"
#include "touch/touch_menu_view.h"

namespace vd::input {

// The part of the view a button stands for.
enum TouchMenuPart : uint8_t { kPartRow = 0, kPartStepLeft = 1, kPartStepRight = 2, kPartFooter = 3, kPartTab = 4 };
// "row", "step-left", "step-right", "footer", "tab"; "row" for any other value.
std::string_view touch_menu_part_name(uint8_t part);

struct TouchMenuButton {
  uint8_t part = kPartRow;
  int32_t index = 0;  // into rows, footers or tabs, by part
  vd::presentation::Rect rect;
};

// The geometry of one laid-out view, in window pixels.
struct TouchMenuLayout {
  float scale = 1.0f;
  vd::presentation::Rect title_rect, tabs_rect, list_rect, detail_rect;
  bool detail_only = false;  // no rows, only detail lines: they scroll with the row scroll
  float detail_top = 0, line_height = 0;
  vd::presentation::Rect detail_clip;
  float detail_scroll = 0, detail_max_scroll = 0;
  vd::presentation::Rect footer_rect;
  std::vector<TouchMenuButton> buttons;  // rows (with their step buttons), tabs, footers
  float scroll = 0, max_scroll = 0;

  // The button under a point: inside the list any button, outside only footers and tabs.
  std::optional<int32_t> hit(float x, float y) const;
};

TouchMenuLayout layout_touch_menu(const TouchMenuView& view, const vd::presentation::LayoutViewport& viewport,
                                  float want_scroll, float want_detail_scroll);
// The row scroll that brings a row into the list.
float touch_menu_scroll_to(const TouchMenuLayout& layout, int32_t row);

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
  int32_t pressed = -1;  // button under a finger that is down and not dragging
  int32_t held = -1;     // footer whose action is held
};

class TouchMenu {
 public:
  std::vector<TouchMenuDelivery> set_view(std::optional<TouchMenuView> view, uint64_t now);
  void set_viewport(const vd::presentation::LayoutViewport& viewport);
  std::vector<TouchMenuDelivery> contact(int64_t contact, tarsel::touch::Point point, tarsel::touch::Phase phase,
                                         uint64_t now);
  std::vector<TouchMenuDelivery> activate(const TouchMenuButton& button, uint64_t now);
  std::vector<TouchMenuDelivery> advance_walk(uint64_t now);
  std::vector<TouchMenuDelivery> cancel();
  void release_held(std::vector<TouchMenuDelivery>& out);
  void relayout();
  void publish();
  TouchMenuState state();

  bool has_view() const { return view_.has_value(); }
  bool viewport_valid() const { return viewport_valid_; }
  const TouchMenuLayout& layout() const { return layout_; }

 private:
  struct Finger {
    int64_t contact = 0;
    tarsel::touch::Point down;
    float scroll_at_down = 0;
    std::optional<int32_t> hit;
    bool dragging = false;
    bool detail_drag = false;
    bool active = false;
  };
  struct Walk {
    bool active = false;
    uint32_t menu = 0;
    int32_t slot = 0, entry = -1;
    uint16_t final_action = 0;  // action code in the low byte, bit 8: tap it on arrival
    uint64_t start_ms = 0, last_step_ms = 0;
    int32_t focus_at_step = -2;
    bool step_sent = false;
  };

  std::optional<TouchMenuView> view_;
  vd::presentation::LayoutViewport viewport_;
  bool viewport_valid_ = false;
  TouchMenuLayout layout_;
  float want_scroll_ = 0, want_detail_scroll_ = 0;
  int32_t last_auto_scrolled_ = -1;
  Finger finger_;
  Walk walk_;
  TouchAction held_action_ = TouchAction::forward;
  bool holding_ = false;
  uint32_t held_menu_ = 0;
  std::mutex lock_;
  TouchMenuState published_;
};

}  // namespace vd::input
