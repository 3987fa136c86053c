// The gameplay controls, the thumb stick and the single-finger pointer owners.
#include "touch/touch_controls.h"

#include <algorithm>
#include <cmath>

namespace vd::input {

namespace {

using tarsel::touch::Phase;
using vd::presentation::kLayoutSlots;

// A cancel ends a contact just as an up does, so held values must return to zero on either.
bool lifts(Phase p) { return p == Phase::up || p == Phase::cancel; }

tarsel::touch::Zone router_zone(const TouchControls::ZoneVisual& v) {
  return tarsel::touch::Zone{v.id, v.rect.left, v.rect.top, v.rect.right, v.rect.bottom, v.priority};
}

// Tests a range of enum values, so it depends on the order of TouchAction: an action inserted
// between these two names becomes a pointer action.
bool is_pointer_action(TouchAction a) {
  auto c = static_cast<unsigned>(a);
  return c >= static_cast<unsigned>(TouchAction::select_hero_1) &&
         c <= static_cast<unsigned>(TouchAction::retail_team_menu);
}

// Works only while the actions that follow first are consecutive in the enum, as the four powers
// and the four heroes must be.
TouchAction action_at(TouchAction first, int offset) {
  return static_cast<TouchAction>(static_cast<int>(first) + offset);
}

}  // namespace

// --- Thumb stick ---

ThumbStick::Deflection ThumbStick::track(const tarsel::touch::Event& e) {
  // Travel is the divisor below, so a stick without travel is released instead of tracked.
  if (lifts(e.phase) || travel_ <= 0) {
    release();
    return deflection_;
  }
  // The origin is where the finger first touched, not where it is now, so a move that arrives
  // while the stick is disengaged still measures the full drag.
  if (e.phase == Phase::down || !engaged_) {
    engaged_ = true;
    origin_ = e.start;
  }
  // The offset is in units of travel, so length 1 means full deflection whatever the size of the
  // stick.
  float vx = (e.position.x - origin_.x) / travel_, vy = (e.position.y - origin_.y) / travel_;
  float g = std::sqrt(vx * vx + vy * vy);
  float dx = 0, dy = 0;
  // With travel 100 and the finger 150 to the right, g is 1.5 and the origin moves 100 * 1.5 * 0.5
  // / 1.5 = 50, leaving the finger exactly 100 away. Turning back therefore takes effect at once.
  if (g > 1) {
    // The origin follows the finger so that it sits at full travel.
    origin_.x += travel_ * vx * (g - 1) / g;
    origin_.y += travel_ * vy * (g - 1) / g;
    dx = vx / g;
    dy = vy / g;
    g = 1;
  } else if (g > 0) {
    dx = vx / g;
    dy = vy / g;
  }
  if (g <= kDeadZone) {
    deflection_ = Deflection{};
  } else {
    // Rescales what lies past the dead zone to 0..1, then lifts it above the minimum output. For g
    // = 0.54, l is 0.5 and the length is 0.33 + 0.67 * 0.5 = 0.665. Output jumps from 0 to about
    // 0.33 at the edge of the dead zone.
    float l = std::min((g - kDeadZone) / (1 - kDeadZone), 1.0f);
    float length = kMinimumOutput + (1 - kMinimumOutput) * l;
    deflection_ = Deflection{dx * length, dy * length};
  }
  return deflection_;
}

// The old origin is left in place; clearing engaged_ is what makes the next tracked event set a
// new one.
void ThumbStick::release() {
  engaged_ = false;
  deflection_ = Deflection{};
}

// --- Pointer owners ---

bool PointerOwner::accepts(int64_t id, Phase phase) {
  if (phase == Phase::down && !owned) {
    owned = true;
    contact = id;
    return true;
  }
  // The owner's own lift still answers true after freeing the pointer, so the caller gets to
  // deliver the release.
  if (!owned || contact != id) return false;
  if (lifts(phase)) owned = false;
  return true;
}

// The action is tested first, so a contact on any other control never takes ownership. Input order
// is kept.
std::vector<ActionEvent> PortraitPointer::route(std::span<const ActionEvent> events) {
  std::vector<ActionEvent> out;
  for (const ActionEvent& e : events)
    if (is_pointer_action(e.action) && owner.accepts(e.contact, e.phase)) out.push_back(e);
  return out;
}

// --- Controls ---

const TouchControls::ZoneVisual* TouchControls::zone(uint32_t id) const {
  for (const ZoneVisual& z : zones_)
    if (z.id == id) return &z;
  return nullptr;
}

// All or nothing: one bad rectangle among those in the mask rejects the whole group, so a
// half-valid set never becomes zones.
uint32_t TouchControls::accept_regions(std::span<const Rect> rects, uint32_t mask, std::span<Rect> out) const {
  std::fill(out.begin(), out.end(), Rect{});
  // The count must stay below 32 because the shift by it would otherwise be undefined, and a mask
  // bit without a rectangle is refused.
  if (out.size() != rects.size() || rects.size() >= 32 || (mask >> rects.size()) != 0) return 0;
  for (size_t i = 0; i < rects.size(); ++i) {
    if (!(mask & (1u << i))) continue;
    const Rect& r = rects[i];
    bool finite = std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) && std::isfinite(r.bottom);
    if (!finite || r.left < 0 || r.top < 0 || r.right > viewport_.width || r.bottom > viewport_.height ||
        !(r.left < r.right) || !(r.top < r.bottom)) {
      // Earlier rectangles may already have been copied, so out is cleared again.
      std::fill(out.begin(), out.end(), Rect{});
      return 0;
    }
    out[i] = r;
  }
  return mask;
}

// Continues the row of the two HUD menu buttons by one more step. With left edges at 100 and 150
// and the second ending at 190, d is 50 and the result spans 200 to 240. Falls back to the slot
// unless both buttons are known, run left to right and leave room before the right inset.
Rect TouchControls::port_menu_rect(const Rect& slot) const {
  if (regions_.menu_button_mask == 3) {
    const Rect& a = regions_.menu_buttons[0];
    const Rect& b = regions_.menu_buttons[1];
    float d = b.left - a.left;
    if (d > 0 && b.right + d <= viewport_.width - viewport_.right_inset)
      return Rect{b.left + d, b.top, b.right + d, b.bottom};
  }
  return slot;
}

// Fills zones_ with the controls first and the HUD zones after them, and gives each router its own
// part. The ids must be unique across both parts, because translate() finds a zone by id alone.
void TouchControls::rebuild_zones() {
  ++rebuilds_;
  zones_.clear();
  Rect slots[kLayoutSlots];
  // Without a layout both routers are emptied, so no zone of the previous layout can still be hit.
  if (!vd::presentation::layout_build(viewport_, has_placement_ ? &placement_ : nullptr, slots)) {
    controls_router_.set_zones({});
    hud_router_.set_zones({});
    return;
  }
  stick_slot_ = slots[vd::presentation::kSlotStick];
  Rect reach = vd::presentation::layout_stick_reach(viewport_, slots);
  zones_.push_back({kZoneStick, reach, 0, TouchAction::move_left, true, true, -1});
  const TouchAction buttons[4] = {TouchAction::light_attack, TouchAction::heavy_attack, TouchAction::use,
                                  TouchAction::jump};
  for (int i = 0; i < 4; ++i) zones_.push_back({10u + i, slots[4 + i], 20, buttons[i], false, true, -1});
  // A negative icon means no button for that power, so the slot gets no zone.
  for (int i = 0; i < 4; ++i)
    if (power_icons_[i] >= 0)
      zones_.push_back({20u + i, slots[8 + i], 20, action_at(TouchAction::power_1, i), false, true, power_icons_[i]});
  zones_.push_back({kZonePortMenu, port_menu_rect(slots[vd::presentation::kSlotPortMenu]), 20, TouchAction::port_menu,
                    false, true, -1});
  // The band runs from below the vitals, or from the safe top without a placement, down to the top
  // of the stick slot. It has the lowest priority here and is not drawn.
  Rect band{viewport_.safe_left, has_placement_ ? slots[vd::presentation::kSlotVitals].bottom : viewport_.safe_top,
            viewport_.width - viewport_.right_inset, stick_slot_.top};
  if (band.bottom > band.top && band.right > band.left)
    zones_.push_back({kZoneCamera, band, -10, TouchAction::camera_left, false, false, -1});

  std::vector<tarsel::touch::Zone> list;
  list.reserve(zones_.size());
  for (const ZoneVisual& z : zones_) list.push_back(router_zone(z));
  controls_router_.set_zones(list);

  // Entries from this index on belong to the HUD router; the controls list was already handed over
  // above.
  size_t hud_first = zones_.size();
  for (int i = 0; i < 4; ++i)
    if (regions_.portrait_mask & (1u << i))
      zones_.push_back({50u + i, regions_.portraits[i], 30, action_at(TouchAction::select_hero_1, i), false, true, -1});
  const TouchAction potions[2] = {TouchAction::health_pack, TouchAction::energy_pack};
  for (int i = 0; i < 2; ++i)
    if (regions_.potion_mask & (1u << i)) zones_.push_back({60u + i, regions_.potions[i], 30, potions[i], false, true, -1});
  const TouchAction menus[2] = {TouchAction::retail_pause_menu, TouchAction::retail_team_menu};
  for (int i = 0; i < 2; ++i)
    if (regions_.menu_button_mask & (1u << i))
      zones_.push_back({70u + i, regions_.menu_buttons[i], 30, menus[i], false, true, -1});
  list.clear();
  for (size_t i = hud_first; i < zones_.size(); ++i) list.push_back(router_zone(zones_[i]));
  hud_router_.set_zones(list);
}

// Cancels first because translate() needs the old zones to build the releases. Regions and
// placement were measured in the old viewport, so they are dropped and must be set again; the
// power icons stay.
std::vector<ActionEvent> TouchControls::set_viewport(const Viewport& viewport) {
  std::vector<ActionEvent> released = cancel();
  viewport_ = viewport;
  regions_ = HudRegions{};
  placement_ = HudPlacement{};
  has_placement_ = false;
  rebuild_zones();
  return released;
}

std::vector<ActionEvent> TouchControls::set_hud(const HudRegions& in) {
  HudRegions v{};
  v.portrait_mask = accept_regions(in.portraits, in.portrait_mask, v.portraits);
  v.potion_mask = accept_regions(in.potions, in.potion_mask, v.potions);
  v.menu_button_mask = accept_regions(in.menu_buttons, in.menu_button_mask, v.menu_buttons);
  // Unchanged regions return before the cancel, so sending the same HUD again does not break off a
  // held touch.
  if (v == regions_) return {};
  std::vector<tarsel::touch::Event> cancelled = hud_router_.cancel();
  std::vector<ActionEvent> released = translate(cancelled);
  regions_ = v;
  rebuild_zones();
  return released;
}

std::vector<ActionEvent> TouchControls::set_hud_placement(const HudPlacement* placement) {
  bool present = placement != nullptr;
  HudPlacement value = present ? *placement : HudPlacement{};
  // Presence is compared too, so a default placement still differs from none.
  if (present == has_placement_ && value == placement_) return {};
  std::vector<tarsel::touch::Event> cancelled = controls_router_.cancel();
  std::vector<ActionEvent> released = translate(cancelled);
  placement_ = value;
  has_placement_ = present;
  rebuild_zones();
  return released;
}

std::vector<ActionEvent> TouchControls::set_power_icons(const int32_t cells[4]) {
  if (std::equal(cells, cells + 4, power_icons_)) return {};
  std::vector<tarsel::touch::Event> cancelled = controls_router_.cancel();
  std::vector<ActionEvent> released = translate(cancelled);
  std::copy(cells, cells + 4, power_icons_);
  rebuild_zones();
  return released;
}

// Contacts go one at a time so that each is offered to the HUD router first and the output keeps
// their order. An empty answer from that router passes the contact on to the controls.
std::vector<ActionEvent> TouchControls::route(std::span<const tarsel::touch::Contact> contacts) {
  std::vector<tarsel::touch::Event> events;
  for (const tarsel::touch::Contact& c : contacts) {
    std::vector<tarsel::touch::Event> got = hud_router_.route(std::span(&c, 1));
    if (got.empty()) got = controls_router_.route(std::span(&c, 1));
    events.insert(events.end(), got.begin(), got.end());
  }
  return translate(events);
}

std::vector<ActionEvent> TouchControls::cancel() {
  std::vector<tarsel::touch::Event> events = controls_router_.cancel();
  std::vector<tarsel::touch::Event> hud = hud_router_.cancel();
  events.insert(events.end(), hud.begin(), hud.end());
  return translate(events);
}

// The camera and the stick turn one router event into four actions, one per direction. Opposite
// directions are both sent, one of them as 0, so reversing a drag clears the side it left.
std::vector<ActionEvent> TouchControls::translate(std::span<const tarsel::touch::Event> events) {
  std::vector<ActionEvent> out;
  for (const tarsel::touch::Event& e : events) {
    const ZoneVisual* z = zone(e.zone);
    // An event whose zone is gone yields nothing, which is why callers translate cancellations
    // before they rebuild.
    if (!z) continue;
    auto emit = [&](TouchAction action, float value, tarsel::touch::Point point) {
      out.push_back(ActionEvent{e.contact, e.zone, action, value, point, e.phase});
    };
    if (z->id == kZoneCamera) {
      // Full camera speed is reached at 22% of the band's shorter side: in a 1000 by 400 band that
      // is 88, so a drag of 44 gives 0.5. The value depends on the distance from the start, so it
      // persists while the finger rests there.
      float o = 0.22f * std::min(z->rect.right - z->rect.left, z->rect.bottom - z->rect.top);
      float u = 0, w = 0;
      if (o > 0 && !lifts(e.phase)) {
        u = std::clamp((e.position.x - e.start.x) / o, -1.0f, 1.0f);
        w = std::clamp((e.position.y - e.start.y) / o, -1.0f, 1.0f);
      }
      emit(TouchAction::camera_up, std::max(0.0f, -w), e.position);
      emit(TouchAction::camera_down, std::max(0.0f, w), e.position);
      emit(TouchAction::camera_left, std::max(0.0f, -u), e.position);
      emit(TouchAction::camera_right, std::max(0.0f, u), e.position);
      continue;
    }
    if (z->stick) {
      if (z->id != kZoneStick) continue;
      // Travel is half the slot's shorter side and must be set before track(), which divides by
      // it.
      stick_.set_travel(std::min(stick_slot_.right - stick_slot_.left, stick_slot_.bottom - stick_slot_.top) / 2);
      ThumbStick::Deflection d = stick_.track(e);
      // Screen y grows downward, so forward is the negative y half.
      emit(TouchAction::forward, std::min(1.0f, std::max(0.0f, -d.y)), e.position);
      emit(TouchAction::backward, std::min(1.0f, std::max(0.0f, d.y)), e.position);
      emit(TouchAction::move_left, std::min(1.0f, std::max(0.0f, -d.x)), e.position);
      emit(TouchAction::move_right, std::min(1.0f, std::max(0.0f, d.x)), e.position);
      continue;
    }
    float value = lifts(e.phase) ? 0.0f : 1.0f;
    if (is_pointer_action(z->action)) {
      // Pointer actions report the middle of the zone, so a tap near the edge still points at the
      // centre of the HUD element.
      tarsel::touch::Point centre{(z->rect.left + z->rect.right) / 2, (z->rect.top + z->rect.bottom) / 2};
      emit(z->action, value, centre);
    } else {
      emit(z->action, value, e.position);
    }
  }
  return out;
}

// While engaged, the ring keeps the slot's size but is centred on the moving origin, so it follows
// the finger.
Rect TouchControls::stick_ring() const {
  if (!stick_.engaged()) return stick_slot_;
  float hw = (stick_slot_.right - stick_slot_.left) / 2, hh = (stick_slot_.bottom - stick_slot_.top) / 2;
  tarsel::touch::Point o = stick_.origin();
  return Rect{o.x - hw, o.y - hh, o.x + hw, o.y + hh};
}

}  // namespace vd::input
