/*
 * Turns a description of a game menu into large touch buttons, and taps on them into clicks, pad
 * taps and held presses. The layout is a pure function of view, viewport and wanted scroll, and
 * the menu object recomputes it whenever one of these changes. Contacts become drags or taps; a
 * tapped button either delivers at once or starts a walk that moves the game's focus step by step
 * as new views arrive. Deliveries are returned to the caller, while a snapshot for readers is
 * published under a lock.
 */
#include "touch/touch_menu.h"

#include <algorithm>
#include <cmath>

namespace vd::input {

namespace {

using vd::presentation::Rect;

// Right and bottom edges are excluded, so a point on the border of two touching tabs hits only
// one.
bool contains(const Rect& r, float x, float y) { return r.left <= x && x < r.right && r.top <= y && y < r.bottom; }

// The limit is raised to at least 0, because clamp needs its bounds in order; a wanted value that
// is not finite becomes 0.
float clamp_scroll(float want, float max) {
  if (!std::isfinite(want)) want = 0;
  return std::clamp(want, 0.0f, std::max(0.0f, max));
}

// A flag above the low 8 bits, which hold the action itself, so the action must fit in those 8
// bits.
constexpr uint16_t kTapOnArrival = 0x100;
constexpr uint64_t kStepRepeatMs = 600, kWalkTimeoutMs = 5000;

TouchMenuDelivery tap_of(TouchAction action) { return {TouchMenuDelivery::tap, 0, 0, action}; }
TouchMenuDelivery click_at(vd::presentation::ClientPoint p) { return {TouchMenuDelivery::click, p.x, p.y, TouchAction::forward}; }

// The % operator keeps the sign of its left side, so n is added back: -7 with n = 10 gives 3. n
// must not be 0.
int32_t wrap_mod(int64_t v, int64_t n) { return static_cast<int32_t>(((v % n) + n) % n); }

}  // namespace

std::string_view touch_menu_part_name(uint8_t part) {
  switch (part) {
    case kPartStepLeft: return "step-left";
    case kPartStepRight: return "step-right";
    case kPartFooter: return "footer";
    case kPartTab: return "tab";
    default: return "row";
  }
}

// Scrolled rows can lie beneath the tabs or footers, so row parts count only when the point is
// inside the list. The answer is an index into buttons, not a row number.
std::optional<int32_t> TouchMenuLayout::hit(float x, float y) const {
  const bool in_list = contains(list_rect, x, y);
  for (size_t i = 0; i < buttons.size(); ++i) {
    const TouchMenuButton& b = buttons[i];
    const bool outside_part = b.part == kPartFooter || b.part == kPartTab;
    if (!in_list && !outside_part) continue;
    if (contains(b.rect, x, y)) return static_cast<int32_t>(i);
  }
  return std::nullopt;
}

TouchMenuLayout layout_touch_menu(const TouchMenuView& view, const vd::presentation::LayoutViewport& vp,
                                  float want_scroll, float want_detail) {
  TouchMenuLayout out;
  const float L = vp.safe_left, T = vp.safe_top, R = vp.width - vp.right_inset, B = vp.height - vp.bottom_inset;
  const float uw = std::max(1.0f, R - L), uh = std::max(1.0f, B - T);
  // The scale is 1 at a shorter side of 720 and 1.5 at 1080, and never drops below 0.75.
  const float s = std::max(0.75f, std::min(uw, uh) / 720.0f);
  const float m = 24 * s, g = 12 * s;
  out.scale = s;
  const float W = std::min(960 * s, uw - 2 * m);
  const float x0 = L + (uw - W) / 2, x1 = x0 + W;

  const bool has_title = !view.title.empty(), has_tabs = !view.tabs.empty(), has_footers = !view.footers.empty();
  const float title_top = T + m;
  out.title_rect = {x0, title_top, x1, title_top + (has_title ? 72 * s : 0)};
  const float tabs_top = out.title_rect.bottom + (has_title ? g : 0);
  out.tabs_rect = {x0, tabs_top, x1, tabs_top + (has_tabs ? std::max(48.0f, 64 * s) : 0)};
  const float footer_bottom = B - m;
  out.footer_rect = {x0, footer_bottom - (has_footers ? 96 * s : 0), x1, footer_bottom};
  // Title and tabs stack from the top and footers from the bottom; the list and the detail panel
  // share what is left between u and v. Absent parts take neither height nor gap.
  const float u = out.tabs_rect.bottom + (has_tabs ? g : 0);
  const float v = out.footer_rect.top - (has_footers ? g : 0);

  const bool has_panel = !view.facts.empty() || !view.detail.empty();
  const float lines = static_cast<float>(view.detail.size());
  const float E = std::max(48.0f, 72 * s);
  out.detail_only = view.rows.empty() && !view.detail.empty();
  if (out.detail_only) {
    out.detail_rect = {x0, u, x1, v};
    out.list_rect = out.detail_rect;
  } else {
    // Without a panel the detail rectangle has zero height at the bottom, so the list reaches all
    // the way down.
    out.detail_rect = has_panel ? Rect{x0, v - 176 * s, x1, v} : Rect{x0, v, x1, v};
    out.list_rect = {x0, u, x1, out.detail_rect.top - (has_panel ? g : 0)};
  }
  out.line_height = 32 * s;
  const float D = out.detail_rect.top + 13 * s + (view.facts.empty() ? 0 : 44 * s);
  out.detail_clip = out.detail_rect;
  float content = 0;
  if (!out.detail_only) {
    out.detail_clip.top = D;
    // Without a detail panel there is nothing to scroll.
    out.detail_max_scroll = has_panel ? std::max(0.0f, 32 * s * lines - (out.detail_rect.bottom - D)) : 0;
    out.detail_scroll = clamp_scroll(want_detail, out.detail_max_scroll);
    out.detail_top = D - out.detail_scroll;
    // The last row has no gap after it: five rows at scale 1 need 5 * 84 - 12 = 408. With no rows
    // this is negative, and max_scroll clamps it to 0.
    content = static_cast<float>(view.rows.size()) * (E + g) - g;
  } else {
    content = lines * 32 * s + 26 * s;
  }
  out.max_scroll = std::max(0.0f, content - (out.list_rect.bottom - out.list_rect.top));
  out.scroll = clamp_scroll(want_scroll, out.max_scroll);
  // When there is only detail text, it moves with the list's scroll and not with the detail
  // scroll.
  if (out.detail_only) out.detail_top = D - out.scroll;

  const float P = std::max(48.0f, 96 * s);
  for (size_t j = 0; j < view.rows.size(); ++j) {
    // Rows scrolled out of view still get buttons; touch_menu_scroll_to needs their positions.
    const float y = out.list_rect.top - out.scroll + static_cast<float>(j) * (E + g);
    const int32_t index = static_cast<int32_t>(j);
    if (view.rows[j].steps) {
      out.buttons.push_back({kPartStepLeft, index, {x0, y, x0 + P, y + E}});
      out.buttons.push_back({kPartRow, index, {x0 + P + 10 * s, y, x1 - P - 10 * s, y + E}});
      out.buttons.push_back({kPartStepRight, index, {x1 - P, y, x1, y + E}});
    } else {
      out.buttons.push_back({kPartRow, index, {x0, y, x1, y + E}});
    }
  }
  if (has_tabs) {
    const float w = W / static_cast<float>(view.tabs.size());
    for (size_t i = 0; i < view.tabs.size(); ++i) {
      const float left = x0 + static_cast<float>(i) * w;
      out.buttons.push_back(
          {kPartTab, static_cast<int32_t>(i), {left, out.tabs_rect.top, left + w, out.tabs_rect.bottom}});
    }
  }
  if (has_footers) {
    const float n = static_cast<float>(view.footers.size());
    const float K = std::max(48.0f, 68 * s);
    // Footers share the width but stop at 300 * s. Two at scale 1 in a width of 960 are 300 wide,
    // and the pair starts at (960 - 612) / 2 = 174 to be centred.
    const float w = std::min((W - (n - 1) * g) / n, 300 * s);
    const float top = out.footer_rect.top + (out.footer_rect.bottom - out.footer_rect.top - K) / 2;
    float left = x0 + (W - (n * w + (n - 1) * g)) / 2;
    for (size_t i = 0; i < view.footers.size(); ++i, left += w + g)
      out.buttons.push_back({kPartFooter, static_cast<int32_t>(i), {left, top, left + w, top + K}});
  }
  return out;
}

// Finds the smallest scroll change that brings the row fully into view. Button positions already
// include the current scroll, so only the overhang is added: a row ending 30 below the list at
// scroll 40 gives 70.
float touch_menu_scroll_to(const TouchMenuLayout& layout, int32_t row) {
  for (const TouchMenuButton& b : layout.buttons) {
    if (b.part != kPartRow || b.index != row) continue;
    float scroll = layout.scroll;
    if (b.rect.top < layout.list_rect.top)
      scroll -= layout.list_rect.top - b.rect.top;
    else if (b.rect.bottom > layout.list_rect.bottom)
      scroll += b.rect.bottom - layout.list_rect.bottom;
    return clamp_scroll(scroll, layout.max_scroll);
  }
  return layout.scroll;
}

void TouchMenu::relayout() {
  if (view_ && viewport_valid_) {
    layout_ = layout_touch_menu(*view_, viewport_, want_scroll_, want_detail_scroll_);
    // The clamped values are written back so that the next drag starts from the offset really
    // shown.
    want_scroll_ = layout_.scroll;
    want_detail_scroll_ = layout_.detail_scroll;
  } else {
    layout_ = TouchMenuLayout{};
  }
}

// Pairs with the press sent by activate(); holding_ ensures that each press is released once.
void TouchMenu::release_held(std::vector<TouchMenuDelivery>& out) {
  if (!holding_) return;
  out.push_back({TouchMenuDelivery::release, 0, 0, held_action_});
  holding_ = false;
}

std::vector<TouchMenuDelivery> TouchMenu::set_view(std::optional<TouchMenuView> view, uint64_t now) {
  std::vector<TouchMenuDelivery> out;
  // On the same screen the list scroll and the finger survive an update. A new screen drops the
  // finger, so lifting it cannot activate a button that was not there when it went down.
  if (view && view_ && view->same_screen(*view_)) {
    if (view->detail != view_->detail) want_detail_scroll_ = 0;
  } else {
    want_scroll_ = 0;
    want_detail_scroll_ = 0;
    last_auto_scrolled_ = -1;
    finger_ = Finger{};
  }
  if (holding_ && (!view || view->address != held_menu_)) release_held(out);
  view_ = std::move(view);
  relayout();
  // Scrolls only when the focused row has changed, so the user can scroll away from it. While a
  // finger is down the row is not recorded either, so a later view can still scroll to it.
  if (view_ && view_->focused_row >= 0 && view_->focused_row != last_auto_scrolled_ && !finger_.active) {
    last_auto_scrolled_ = view_->focused_row;
    want_scroll_ = touch_menu_scroll_to(layout_, view_->focused_row);
    relayout();
  }
  // Must run after view_ is replaced, because the walk judges its progress by the new focus.
  std::vector<TouchMenuDelivery> step = advance_walk(now);
  out.insert(out.end(), step.begin(), step.end());
  publish();
  return out;
}

void TouchMenu::set_viewport(const vd::presentation::LayoutViewport& viewport) {
  viewport_ = viewport;
  viewport_valid_ = viewport.width > 0 && viewport.height > 0;
  // The finger's button index and start point belong to the old layout.
  finger_ = Finger{};
  relayout();
  publish();
}

std::vector<TouchMenuDelivery> TouchMenu::contact(int64_t contact, tarsel::touch::Point point,
                                                  tarsel::touch::Phase phase, uint64_t now) {
  using tarsel::touch::Phase;
  if (!view_ || !viewport_valid_) {
    finger_ = Finger{};
    return {};
  }
  if (phase == Phase::down) {
    // One finger at a time drives the menu; a second one is ignored until the first lifts.
    if (finger_.active) return {};
    finger_ = Finger{};
    finger_.active = true;
    finger_.contact = contact;
    finger_.down = point;
    finger_.hit = layout_.hit(point.x, point.y);
    finger_.detail_drag = layout_.detail_max_scroll > 0 && contains(layout_.detail_rect, point.x, point.y);
    finger_.scroll_at_down = finger_.detail_drag ? want_detail_scroll_ : want_scroll_;
    publish();
    return {};
  }
  if (!finger_.active || finger_.contact != contact) return {};
  const float dy = point.y - finger_.down.y;
  // Movement beyond 14 * scale, 21 at scale 1.5, turns the touch into a drag for good, so
  // returning to the start no longer counts as a tap.
  if (!finger_.dragging && std::fabs(dy) > 14 * layout_.scale &&
      (finger_.detail_drag || contains(layout_.list_rect, finger_.down.x, finger_.down.y)))
    finger_.dragging = true;
  if (finger_.dragging) {
    (finger_.detail_drag ? want_detail_scroll_ : want_scroll_) = finger_.scroll_at_down - dy;
    relayout();
  }
  std::vector<TouchMenuDelivery> out;
  if (phase == Phase::up || phase == Phase::cancel) {
    const Finger ended = finger_;
    finger_ = Finger{};
    // A tap must lift on the same button it pressed; sliding off or a cancel does nothing.
    if (phase == Phase::up && !ended.dragging && ended.hit) {
      std::optional<int32_t> now_hit = layout_.hit(point.x, point.y);
      if (now_hit == ended.hit) out = activate(layout_.buttons[static_cast<size_t>(*ended.hit)], now);
    }
  }
  publish();
  return out;
}

std::vector<TouchMenuDelivery> TouchMenu::activate(const TouchMenuButton& button, uint64_t now) {
  std::vector<TouchMenuDelivery> out;
  if (!view_) return out;
  // A hold footer works as a toggle: the first tap presses, the next one releases.
  if (button.part == kPartFooter) {
    if (button.index < 0 || static_cast<size_t>(button.index) >= view_->footers.size()) return out;
    const TouchMenuFooter& f = view_->footers[static_cast<size_t>(button.index)];
    const TouchAction action = static_cast<TouchAction>(f.action);
    bool repeat = false;
    if (f.hold) {
      if (holding_)
        repeat = f.has_action && action == held_action_;
      else if (!f.has_action)
        return out;
    }
    // The repeat test comes before this call because it reads holding_, which is cleared here.
    // Tapping a different footer thus ends the old hold before its own delivery.
    release_held(out);
    if (repeat) return out;
    if (f.hold && f.has_action) {
      out.push_back({TouchMenuDelivery::press, 0, 0, action});
      holding_ = true;
      held_action_ = action;
      held_menu_ = view_->address;
    } else if (f.has_action) {
      out.push_back(tap_of(action));
    } else {
      out.push_back(click_at(f.point));
    }
    return out;
  }
  release_held(out);
  if (button.part == kPartTab) {
    walk_ = Walk{};
    if (button.index >= 0 && static_cast<size_t>(button.index) < view_->tabs.size())
      out.push_back(click_at(view_->tabs[static_cast<size_t>(button.index)].point));
    return out;
  }
  if (button.index < 0 || static_cast<size_t>(button.index) >= view_->rows.size()) return out;
  const TouchMenuRow& row = view_->rows[static_cast<size_t>(button.index)];
  if (button.part == kPartRow && row.clicks) {
    walk_ = Walk{};
    out.push_back(click_at(row.point));
    return out;
  }
  // A row that cannot be clicked directly is reached by walking the focus to it. The target is
  // kept as slot and entry, not as a row number, so it is found again if the rows shift.
  walk_ = Walk{};
  walk_.active = true;
  walk_.menu = view_->address;
  walk_.slot = row.slot;
  walk_.entry = row.entry;
  if (button.part == kPartStepLeft)
    walk_.final_action = static_cast<uint16_t>(TouchAction::menu_left) | kTapOnArrival;
  else if (button.part == kPartStepRight)
    walk_.final_action = static_cast<uint16_t>(TouchAction::menu_right) | kTapOnArrival;
  else if (row.confirm)
    walk_.final_action = static_cast<uint16_t>(TouchAction::menu_a) | kTapOnArrival;
  walk_.start_ms = now;
  walk_.last_step_ms = 0;
  walk_.focus_at_step = -2;
  walk_.step_sent = false;
  // The first step goes out at once instead of waiting for the next view.
  std::vector<TouchMenuDelivery> step = advance_walk(now);
  out.insert(out.end(), step.begin(), step.end());
  return out;
}

// Sends at most one tap per call, so the game can answer each step. The walk ends if the menu
// changes, the row disappears or 5 seconds pass.
std::vector<TouchMenuDelivery> TouchMenu::advance_walk(uint64_t now) {
  if (!walk_.active) return {};
  int32_t target_row = -1;
  if (view_ && view_->address == walk_.menu && now - walk_.start_ms <= kWalkTimeoutMs) {
    for (size_t i = 0; i < view_->rows.size() && target_row < 0; ++i)
      if (view_->rows[i].slot == walk_.slot && view_->rows[i].entry == walk_.entry) target_row = static_cast<int32_t>(i);
  }
  if (target_row < 0) {
    walk_ = Walk{};
    return {};
  }
  // In a list, entry numbers are compared with the list focus; otherwise row numbers are compared
  // with the focused row.
  const bool list = view_->list_count > 0;
  const int32_t target = list ? view_->rows[static_cast<size_t>(target_row)].entry : target_row;
  const int32_t focus = list ? view_->list_focus : view_->focused_row;
  if (focus == target) {
    const uint16_t final_action = walk_.final_action;
    walk_ = Walk{};
    if (final_action & kTapOnArrival) return {tap_of(static_cast<TouchAction>(final_action & 0xFF))};
    return {};
  }
  // Waits until the focus has moved. After a step at 1000 ms with no change, a call at 1300 sends
  // nothing and one at 1600 repeats the step.
  if (walk_.step_sent && focus == walk_.focus_at_step && now - walk_.last_step_ms < kStepRepeatMs) return {};
  bool down = false;
  if (list || view_->wraps) {
    const int64_t n = list ? view_->list_count : static_cast<int64_t>(view_->rows.size());
    // Takes the shorter way round: with n = 10, focus 8 and target 1, down is 3 steps and up is 7.
    // A tie or an unknown focus goes down.
    down = focus < 0 || wrap_mod(int64_t{target} - focus, n) <= wrap_mod(int64_t{focus} - target, n);
  } else {
    down = focus < target;
  }
  walk_.step_sent = true;
  walk_.last_step_ms = now;
  walk_.focus_at_step = focus;
  return {tap_of(down ? TouchAction::menu_down : TouchAction::menu_up)};
}

// Hands back the release of a held action, which the caller must deliver or the press stays open.
// The view itself is kept.
std::vector<TouchMenuDelivery> TouchMenu::cancel() {
  std::vector<TouchMenuDelivery> out;
  release_held(out);
  finger_ = Finger{};
  walk_ = Walk{};
  publish();
  return out;
}

void TouchMenu::publish() {
  TouchMenuState next;
  next.visible = view_.has_value() && viewport_valid_;
  next.viewport = viewport_;
  if (view_) next.view = *view_;
  next.layout = layout_;
  // A drag clears the highlight, since lifting will no longer activate the button.
  next.pressed = finger_.active && finger_.hit && !finger_.dragging ? *finger_.hit : -1;
  if (holding_ && view_) {
    for (size_t i = 0; i < view_->footers.size(); ++i) {
      const TouchMenuFooter& f = view_->footers[i];
      if (f.hold && f.has_action && static_cast<TouchAction>(f.action) == held_action_)
        next.held = static_cast<int32_t>(i);
    }
  }
  // The snapshot is built before locking, so a reader waits only for the move.
  std::lock_guard<std::mutex> hold(lock_);
  published_ = std::move(next);
}

// Returns a copy, so the caller can use it without holding the lock.
TouchMenuState TouchMenu::state() {
  std::lock_guard<std::mutex> hold(lock_);
  return published_;
}

}  // namespace vd::input
