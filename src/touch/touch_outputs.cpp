// The pad publisher, the menu pad, the retail pointer and the overlay visuals.
#include "touch/touch_outputs.h"

#include <SDL2/SDL.h>

#include <iterator>

#include "input/host_pads.h"
#include "tarsel/log.h"
#include "touch/touch_census.h"
#include "touch/touch_pad.h"

namespace vd::input {

namespace {

using tarsel::touch::Phase;
using TA = TouchAction;

// Both ways a contact can end; callers that need to tell a cancel from an ordinary lift check the
// phase themselves.
bool lifts(Phase p) { return p == Phase::up || p == Phase::cancel; }

// Different actions may share a button, as light_attack and menu_a share "a", which is why
// PadPublisher counts holders per button. The last field is the number of names in use, so the
// nullptr filler is not read.
constexpr ActionButtons kActionButtons[] = {
    {TA::light_attack, {"a", nullptr}, 1},
    {TA::heavy_attack, {"b", nullptr}, 1},
    {TA::jump, {"y", nullptr}, 1},
    {TA::use, {"x", nullptr}, 1},
    {TA::power_1, {"righttrigger", "a"}, 2},
    {TA::power_2, {"righttrigger", "b"}, 2},
    {TA::power_3, {"righttrigger", "x"}, 2},
    {TA::power_4, {"righttrigger", "y"}, 2},
    {TA::energy_pack, {"lefttrigger", nullptr}, 1},
    {TA::health_pack, {"rightshoulder", nullptr}, 1},
    {TA::next_hero, {"up", nullptr}, 1},
    {TA::previous_hero, {"down", nullptr}, 1},
    {TA::decrease_aggr, {"left", nullptr}, 1},
    {TA::increase_aggr, {"right", nullptr}, 1},
    {TA::map_toggle, {"rightstick", nullptr}, 1},
    {TA::pause, {"start", nullptr}, 1},
    {TA::stats, {"back", nullptr}, 1},
    {TA::menu_up, {"up", nullptr}, 1},
    {TA::menu_down, {"down", nullptr}, 1},
    {TA::menu_left, {"left", nullptr}, 1},
    {TA::menu_right, {"right", nullptr}, 1},
    {TA::menu_a, {"a", nullptr}, 1},
    {TA::menu_b, {"b", nullptr}, 1},
    {TA::menu_x, {"x", nullptr}, 1},
    {TA::menu_y, {"y", nullptr}, 1},
    {TA::menu_left_shoulder, {"leftshoulder", nullptr}, 1},
    {TA::menu_right_shoulder, {"rightshoulder", nullptr}, 1},
    {TA::menu_right_trigger, {"righttrigger", nullptr}, 1},
    {TA::menu_left_trigger, {"lefttrigger", nullptr}, 1},
};

// Indexed by action - 4: actions 4-20 and 32-43 have a record.
struct ChordTable {
  const ActionButtons* by_action[kTouchActionCount - 4] = {};
  ChordTable() {
    // Each action in the table must have a code from 4 up to below kTouchActionCount, or this
    // writes outside the array. Actions without a record keep a null pointer.
    for (const ActionButtons& r : kActionButtons) by_action[static_cast<int>(r.action) - 4] = &r;
  }
};
const ChordTable kChords;

// Indexed by menu slot, so the order must match that of the rectangles layout_build_menu fills in.
constexpr TA kSlotActions[vd::presentation::kMenuSlots] = {TA::menu_up, TA::menu_down, TA::menu_left,
                                                           TA::menu_right, TA::menu_a, TA::menu_b,
                                                           TA::menu_x, TA::menu_y, TA::menu_left_shoulder,
                                                           TA::menu_right_shoulder};

// One stick axis of the pad and the two actions that push it either way; forward, for example, is
// the negative side of "lefty".
struct Axis {
  const char* name;
  TA negative, positive;
};
constexpr Axis kAxes[4] = {{"lefty", TA::forward, TA::backward},
                           {"leftx", TA::move_left, TA::move_right},
                           {"righty", TA::camera_up, TA::camera_down},
                           {"rightx", TA::camera_left, TA::camera_right}};

// Presses stay down until released: no deadline of their own.
constexpr double kHeldUntilReleased = -1;

VDPadPollCounts poll_counts() {
  VDPadPollCounts c{};
  touch_pad_calls().poll_counts(&c);
  return c;
}

}  // namespace

// Empty for an action without a chord, which callers take as "not a button". The span points into
// the static table and stays valid for the whole run.
std::span<const char* const> touch_action_buttons(TouchAction action) {
  int i = static_cast<int>(action) - 4;
  if (i < 0 || i >= static_cast<int>(std::size(kChords.by_action)) || !kChords.by_action[i]) return {};
  const ActionButtons* r = kChords.by_action[i];
  return std::span<const char* const>(r->buttons, static_cast<size_t>(r->count));
}

// --- Pad publisher ---

int PadPublisher::holders(const std::string& button) const {
  // Uses find rather than the subscript operator, so asking about a button does not add an entry.
  auto it = holders_.find(button);
  return it == holders_.end() ? 0 : it->second;
}

// Buttons are handled event by event, but each axis is worked out from the whole batch, since its
// two directions may come from different events. An empty batch returns before the pad is touched.
void PadPublisher::publish(std::span<const ActionEvent> events) {
  if (events.empty()) return;
  touch_pad::ensure();
  touch_pad::claim_player_one();
  for (const ActionEvent& e : events) publish_button(e);
  for (const Axis& a : kAxes) publish_axis(events, a.name, a.negative, a.positive);
}

void PadPublisher::publish_button(const ActionEvent& e) {
  std::span<const char* const> chord = touch_action_buttons(e.action);
  if (chord.empty()) return;
  // A press is identified by finger and zone, not by action. The lifting event must therefore
  // carry the same action as the press, because the chord to release is looked up from it again.
  std::pair<int64_t, uint32_t> key{e.contact, e.zone};
  if (!lifts(e.phase)) {
    // Only the first event of a held key presses; later motion events of the same finger and zone
    // stop here and cannot raise the counts.
    if (!held_.insert(key).second) return;
    for (const char* b : chord)
      if (holders_[b]++ == 0) press(b, e.value);
    return;
  }
  // A lift without a matching press is ignored, so a repeated lift cannot take away another
  // finger's hold.
  if (held_.erase(key) == 0) return;
  for (const char* b : chord) {
    int& n = holders_[b];
    // Released by the last holder only: lifting power_2 while power_1 is held takes "righttrigger"
    // from 2 to 1 and releases just "b". A cancel asks for an immediate release.
    if (n-- == 1) release(b, e.phase == Phase::cancel);
    // Keeps the count from going below zero, since the press test above needs exactly 0 to see a
    // first holder.
    if (n < 0) n = 0;
  }
}

void PadPublisher::publish_axis(std::span<const ActionEvent> events, const char* name, TouchAction negative,
                                TouchAction positive) {
  std::optional<float> v = touch_axis_value(events, negative, positive);
  // No value for this pair of actions in the batch leaves the axis as it was.
  if (!v) return;
  bool lifted = false;
  for (const ActionEvent& e : events)
    if ((e.action == negative || e.action == positive) && lifts(e.phase)) lifted = true;
  TouchCensus* c = touch_census();
  // A lift of either direction takes precedence over the value computed from the batch: the axis
  // is released, not set.
  if (lifted) {
    if (touch_pad_calls().release(name)) {
      c->axis_changes.bump();
    } else {
      c->axis_refused.bump();
      vd_log_warn("touch: could not release virtual axis %s\n", name);
    }
    return;
  }
  char reason[256];
  if (touch_pad_calls().set(name, *v, kHeldUntilReleased, reason, sizeof reason)) {
    c->axis_changes.bump();
  } else {
    c->axis_refused.bump();
    vd_log_warn("touch: could not move virtual axis %s: %s\n", name, reason);
  }
}

void PadPublisher::press(const char* name, float value) {
  char message[256];
  TouchCensus* c = touch_census();
  // A refused press is counted and logged, and returns before the first-press record, so that
  // record describes a press the pad accepted.
  if (!touch_pad_calls().set(name, value, kHeldUntilReleased, message, sizeof message)) {
    c->button_refused.bump();
    vd_log_warn("touch: could not press virtual button %s: %s\n", name, message);
    return;
  }
  c->button_changes.bump();
  if (first_press_reads_ == 0) {
    VDPadPollCounts counts = poll_counts();
    // Stored one higher so that 0 can go on meaning "no press yet", even if the counter itself
    // reads 0.
    first_press_reads_ = counts.button_reads + 1;
    first_press_down_ = counts.buttons_down;
    vd_log_info("touch: first press of \"%s\" published -- %s\n", name, message);
  }
}

void PadPublisher::release(const char* name, bool now) {
  TouchCensus* c = touch_census();
  int ok = now ? touch_pad_calls().release_now(name) : touch_pad_calls().release(name);
  if (!ok) {
    c->button_refused.bump();
    vd_log_warn("touch: could not release virtual button %s\n", name);
    return;
  }
  c->button_changes.bump();
  // Logged once per publisher. The + 1 below undoes the offset stored at the press: a counter
  // going from 500 to 530 was stored as 501 and reports 530 - 501 + 1 = 30 reads.
  if (first_press_reads_ != 0 && !first_release_logged_) {
    first_release_logged_ = true;
    VDPadPollCounts counts = poll_counts();
    vd_log_info("touch: first press of \"%s\" released -- the game read a button %lu time(s) while it was held, %lu of "
                "them DOWN\n",
                name, static_cast<unsigned long>(counts.button_reads - first_press_reads_ + 1),
                static_cast<unsigned long>(counts.buttons_down - first_press_down_));
  }
}

// --- Menu pad ---

std::vector<ActionEvent> MenuControls::set_viewport(const Viewport& viewport) {
  // The order matters: translate finds each event's action in zones_, so held contacts have to be
  // cancelled and translated before the old zones are cleared. The caller gets those lifts back; a
  // PadPublisher that saw the presses keeps the buttons down until it receives them.
  std::vector<tarsel::touch::Event> cancelled = router_.cancel();
  std::vector<ActionEvent> released = translate(cancelled);
  zones_.clear();
  Rect slots[vd::presentation::kMenuSlots];
  std::vector<tarsel::touch::Zone> list;
  // If no layout can be built, both lists stay empty: hit answers false everywhere and the router
  // is left without zones.
  if (vd::presentation::layout_build_menu(viewport, slots)) {
    for (int i = 0; i < vd::presentation::kMenuSlots; ++i) {
      // The same id goes into both lists; it is the only link between a router event and its
      // action.
      zones_.push_back({kMenuZoneFirst + i, slots[i], 20, kSlotActions[i], false, true, -1});
      list.push_back({kMenuZoneFirst + i, slots[i].left, slots[i].top, slots[i].right, slots[i].bottom, 20});
    }
  }
  router_.set_zones(list);
  return released;
}

bool MenuControls::hit(tarsel::touch::Point p) const {
  // Left and top edges are inside, right and bottom outside, so a point on an edge shared by two
  // buttons belongs to just one.
  for (const auto& z : zones_)
    if (z.rect.left <= p.x && p.x < z.rect.right && z.rect.top <= p.y && p.y < z.rect.bottom) return true;
  return false;
}

std::vector<ActionEvent> MenuControls::route(std::span<const tarsel::touch::Contact> contacts) {
  std::vector<tarsel::touch::Event> events = router_.route(contacts);
  return translate(events);
}

std::vector<ActionEvent> MenuControls::cancel() {
  std::vector<tarsel::touch::Event> events = router_.cancel();
  return translate(events);
}

// Events for a zone not in zones_ are dropped. Down and motion both carry 1.0 and a lift carries
// 0.0.
std::vector<ActionEvent> MenuControls::translate(std::span<const tarsel::touch::Event> events) {
  std::vector<ActionEvent> out;
  for (const tarsel::touch::Event& e : events)
    for (const auto& z : zones_)
      if (z.id == e.zone) {
        out.push_back(ActionEvent{e.contact, e.zone, z.action, lifts(e.phase) ? 0.0f : 1.0f, e.position, e.phase});
        break;
      }
  return out;
}

// --- Retail pointer ---

namespace {
// The pointer records' button code: 1 presses, 0 releases and -1 moves without changing the
// button.
int button_of(Phase p) { return p == Phase::down ? 1 : p == Phase::motion ? -1 : 0; }
}  // namespace

void RetailPointer::push(float x, float y, int button, uint32_t client, uint32_t time) {
  // The record takes time before client, the reverse of this method's parameters.
  queue_.push_back(TouchPointer{1, x, y, button, time, client});
}

bool RetailPointer::contact(int64_t id, tarsel::touch::Point point, Phase phase) {
  if (!owner_.accepts(id, phase)) return false;
  // Remembered so that release_if_held can let go at the finger's last accepted position.
  last_ = point;
  push(point.x, point.y, button_of(phase), 0, SDL_GetTicks());
  return true;
}

// Bypasses the ownership check and leaves last_ alone, so release_if_held knows nothing of a press
// queued this way.
void RetailPointer::resolved(tarsel::touch::Point point, Phase phase) {
  push(point.x, point.y, button_of(phase), 0, SDL_GetTicks());
}

void RetailPointer::click_client(int x, int y) {
  // Read once so that the three records share one time. The move comes first, putting the pointer
  // in place before the press.
  uint32_t now = SDL_GetTicks();
  float fx = static_cast<float>(x), fy = static_cast<float>(y);
  push(fx, fy, -1, 1, now);
  push(fx, fy, 1, 1, now);
  push(fx, fy, 0, 1, now);
}

void RetailPointer::queue(tarsel::touch::Point point, int button) { push(point.x, point.y, button, 0, SDL_GetTicks()); }

bool RetailPointer::release_if_held() {
  if (!owner_.owned) return false;
  // Ownership is cleared before the release is queued, so a second call finds nothing held and
  // queues nothing.
  owner_.owned = false;
  push(last_.x, last_.y, 0, 0, SDL_GetTicks());
  return true;
}

// Hands out records oldest first, which keeps a press ahead of its release; out is left unchanged
// when the queue is empty.
bool RetailPointer::take(TouchPointer& out) {
  if (queue_.empty()) return false;
  out = queue_.front();
  queue_.pop_front();
  return true;
}

// --- Visuals ---

size_t overlay_visuals(std::span<const TouchControls::ZoneVisual> zones, const std::set<uint32_t>& pressed,
                       ThumbStick::Deflection deflection, const Rect& ring, TouchVisual* out, size_t capacity) {
  size_t k = 0;
  for (const auto& z : zones) {
    if (!z.visible) continue;
    // Records past the capacity are not written but still counted: 12 visible zones with room for
    // 10 write 10 and answer 12. A first call with a null out therefore gives the size needed.
    if (out && k < capacity) {
      // A stick is drawn at the ring passed in, not at its touch zone, and is the only kind of
      // zone to carry a deflection.
      const Rect& r = z.stick ? ring : z.rect;
      out[k] = TouchVisual{z.id,
                           r.left,
                           r.top,
                           r.right,
                           r.bottom,
                           static_cast<uint32_t>(z.action),
                           pressed.count(z.id) ? 1u : 0u,
                           z.stick ? 1u : 0u,
                           z.stick ? deflection.x : 0.0f,
                           z.stick ? deflection.y : 0.0f,
                           z.icon};
    }
    ++k;
  }
  return k;
}

}  // namespace vd::input
