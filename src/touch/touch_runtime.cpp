// The touch runtime and its flat entry points (the SDL pump's three are in
// touch_runtime_pump.cpp).
#include "touch/touch_runtime.h"

#include <memory>

#include "config/settings.h"
#include "guest/guest_clock.h"
#include "touch/finger_events.h"
#include "touch/gameplay_gate.h"
#include "touch/touch_census.h"
#include "touch/touch_pad.h"

namespace vd::input {

namespace {

using tarsel::touch::Phase;

// A cancelled finger ends its contact just as a lifted one does, so neither leaves anything held.
bool lifts(Phase p) { return p == Phase::up || p == Phase::cancel; }

// Hands out the owning pointer itself so that the test reset can swap in a new runtime. References
// taken from touch_runtime() before such a swap dangle.
std::unique_ptr<TouchRuntime>& instance() {
  static std::unique_ptr<TouchRuntime> runtime = std::make_unique<TouchRuntime>();
  return runtime;
}

// Guards g_snapshot alone. The runtime has no lock of its own, which is why other threads must go
// through the copy.
std::mutex g_snapshot_lock;
TouchRuntimeSnapshot g_snapshot;

}  // namespace

TouchRuntime& touch_runtime() { return *instance(); }

// --- Visibility ---

bool TouchRuntime::active() const {
  // Read on every call, so a settings change takes effect at the next query. With mode 0 the
  // result is false even while the last input was a finger.
  uint8_t mode = vd::config::settings_store().touch_controls;
  return mode == 2 || (mode == 1 && touch_source_is_touch());
}

// This predicate and the next two split the screen between surfaces: at most one holds at a given
// moment, and none does without a window or while touch is inactive. The touch menu takes
// precedence, then the gameplay gate chooses between controls and menu pad.
bool TouchRuntime::touch_menu_shown() const {
  return window_ && active() && touch_menu_.has_view() && touch_menu_.viewport_valid();
}

bool TouchRuntime::overlay_visible() const {
  return window_ && active() && !touch_menu_shown() && vd_gameplay_control_active(guest_clock_now_s());
}

bool TouchRuntime::menu_visible() const {
  return window_ && active() && !touch_menu_shown() && !vd_gameplay_control_active(guest_clock_now_s());
}

// --- Events ---

void TouchRuntime::count_contact(uint32_t type) {
  TouchCensus* c = touch_census();
  if (type == SDL_FINGERDOWN) c->down_events.bump();
  else if (type == SDL_FINGERMOTION) c->motion_events.bump();
  else if (type == SDL_FINGERUP) c->up_events.bump();
  else if (type == finger_canceled_event_type()) c->cancel_events.bump();
}

// Writes the outputs only on success; a zero width or height counts as having no size.
bool TouchRuntime::window_size(int& width, int& height) const {
  if (!window_) return false;
  int w = 0, h = 0;
  SDL_GetWindowSizeInPixels(window_, &w, &h);
  if (w <= 0 || h <= 0) return false;
  width = w;
  height = h;
  return true;
}

bool TouchRuntime::viewport(vd::presentation::LayoutViewport& out) const {
  if (!window_) return false;
  out = viewport_;
  return true;
}

bool TouchRuntime::finger_point(const SDL_Event& e, tarsel::touch::Point& out) const {
  int w = 0, h = 0;
  if (!window_size(w, h)) return false;
  // SDL gives finger positions as fractions of the window: x 0.25 and y 0.5 in a 1280 by 720
  // window become (320, 180 * 2), that is (320, 360).
  out = tarsel::touch::Point{e.tfinger.x * static_cast<float>(w), e.tfinger.y * static_cast<float>(h)};
  return true;
}

std::vector<tarsel::touch::Contact> TouchRuntime::contact_list(std::map<uint64_t, Contact>& contacts, uint64_t finger,
                                                               Phase phase) const {
  std::vector<tarsel::touch::Contact> list;
  // The surfaces receive the whole set of contacts, not just the one that changed. If finger 3 is
  // held while finger 7 lifts, the list is 3 with motion and 7 with up, so the lift does not look
  // like the loss of finger 3.
  for (const auto& [id, c] : contacts) {
    if (id == finger)
      list.push_back({static_cast<int64_t>(id), c.point, phase});
    else if (c.held)
      list.push_back({static_cast<int64_t>(id), c.point, Phase::motion});
  }
  return list;
}

// First lets go of whatever a surface that is no longer shown still holds, then routes the finger.
// Events other than fingers also reach the release steps, so a hand-over need not wait for the
// next touch. Returns true when a surface took the event.
bool TouchRuntime::handle(const SDL_Event& e) {
  const bool finger = is_finger_event(e.type);
  if (finger) {
    count_contact(e.type);
    if (!window_) touch_census()->dropped_no_window.bump();
  }
  if (!window_) return false;
  if (touch_menu_shown()) {
    // The old surface's presses must be published as released before the menu takes over, or a
    // button held during the change would stay down on the synthetic pad.
    if (!control_contacts_.empty()) cancel(kCancelHandover);
    if (!menu_contacts_.empty()) release_menu();
    if (pointer_.release_if_held()) touch_census()->pointer_contacts.bump();
    if (!finger) return false;
    // The skip button is asked before the menu. After that the menu swallows every finger event,
    // whether or not it hits something.
    if (route_to_skip(e)) return true;
    route_to_touch_menu(e);
    return true;
  }
  if (overlay_visible()) {
    if (!menu_contacts_.empty()) release_menu();
    if (pointer_.release_if_held()) touch_census()->pointer_contacts.bump();
    if (!finger) return false;
    // During gameplay neither the skip button nor the guest pointer is tried: a finger the
    // controls decline is reported as not taken.
    return route_to_controls(e);
  }
  if (!control_contacts_.empty()) cancel(kCancelHandover);
  // Reached with the menu pad showing or with touch inactive; only in the second case are its
  // contacts dropped.
  if (!menu_visible() && !menu_contacts_.empty()) release_menu();
  if (!finger) return false;
  if (route_to_skip(e)) return true;
  // Whatever the menu pad declines falls through to the guest pointer, which also receives fingers
  // while touch is inactive.
  if (menu_visible() && route_to_menu(e)) return true;
  return route_to_pointer(e);
}

bool TouchRuntime::route_to_skip(const SDL_Event& e) {
  tarsel::touch::Point p;
  // Without a usable size the event is declined here, so the next surface gets its turn.
  if (!finger_point(e, p)) return false;
  return skip_.press(e.tfinger.fingerId, p.x, p.y, finger_phase(e.type), viewport_);
}

bool TouchRuntime::route_to_touch_menu(const SDL_Event& e) {
  tarsel::touch::Point p;
  if (!finger_point(e, p)) return true;
  std::vector<TouchMenuDelivery> d = touch_menu_.contact(e.tfinger.fingerId, p, finger_phase(e.type), SDL_GetTicks64());
  touch_census()->menu_events.bump();
  deliver(d);
  return true;
}

bool TouchRuntime::route_to_controls(const SDL_Event& e) {
  tarsel::touch::Point p;
  if (!finger_point(e, p)) return true;
  const Phase phase = finger_phase(e.type);
  const bool held = !lifts(phase);
  const uint64_t id = static_cast<uint64_t>(e.tfinger.fingerId);
  // A lift from a finger the controls do not know, for example one whose contact a hand-over
  // cleared, is declined instead of creating an entry just to release it.
  if (!held && !control_contacts_.count(id)) return false;
  // The entry is written before contact_list reads the map and erased only after routing. Erasing
  // a lifted finger earlier would drop its up phase from the list and the release would be lost.
  Contact& c = control_contacts_[id];
  c.point = p;
  c.held = held;
  std::vector<ActionEvent> events = controls_.route(contact_list(control_contacts_, id, phase));
  touch_census()->zone_actions.bump(static_cast<uint32_t>(events.size()));
  publish(events);
  if (!held) control_contacts_.erase(id);
  return true;
}

bool TouchRuntime::route_to_menu(const SDL_Event& e) {
  tarsel::touch::Point p;
  if (!finger_point(e, p)) return false;
  const Phase phase = finger_phase(e.type);
  const uint64_t id = static_cast<uint64_t>(e.tfinger.fingerId);
  // The menu pad adopts a finger only when it goes down on one of its zones. From then on the
  // finger belongs to it until it lifts, even if it slides outside; a finger that starts elsewhere
  // and slides in stays with the pointer.
  if (!menu_contacts_.count(id) && (phase != Phase::down || !menu_pad_.hit(p))) return false;
  const bool held = !lifts(phase);
  Contact& c = menu_contacts_[id];
  c.point = p;
  c.held = held;
  std::vector<ActionEvent> events = menu_pad_.route(contact_list(menu_contacts_, id, phase));
  touch_census()->zone_actions.bump(static_cast<uint32_t>(events.size()));
  publish(events);
  if (!held) menu_contacts_.erase(id);
  return true;
}

bool TouchRuntime::route_to_pointer(const SDL_Event& e) {
  tarsel::touch::Point p;
  if (!finger_point(e, p)) return true;
  if (pointer_.contact(e.tfinger.fingerId, p, finger_phase(e.type)))
    touch_census()->pointer_contacts.bump();
  else
    touch_census()->pointer_refused.bump();
  return true;
}

// --- What the surfaces produce ---

void TouchRuntime::publish(std::span<const ActionEvent> events) {
  // The common outlet for surface events: the portrait pointer may turn some into guest pointer
  // input, pressed_ tracks zones for drawing, and the full list goes to the synthetic pad.
  if (events.empty()) return;
  for (const ActionEvent& e : portrait_pointer_.route(events)) pointer_.resolved(e.point, e.phase);
  for (const ActionEvent& e : events) {
    // Only the down phase raises the request, so holding the zone does not repeat it. The event
    // still goes on to the pad with the others.
    if (e.action == TouchAction::port_menu && e.phase == Phase::down) {
      menu_request_ = true;
      pressed_.insert(e.zone);
    } else if (lifts(e.phase)) {
      pressed_.erase(e.zone);
    } else {
      pressed_.insert(e.zone);
    }
  }
  pad_.publish(events);
}

void TouchRuntime::deliver(std::span<const TouchMenuDelivery> deliveries) {
  for (const TouchMenuDelivery& d : deliveries) {
    // Menu deliveries have no zone of their own, so one is built from the action: action code 5
    // gives 0x7F000005. Press and release build the same number, which lets the release erase what
    // the press put into pressed_.
    ActionEvent e{kDeliveryContact, kDeliveryZoneBase | static_cast<uint32_t>(d.action), d.action, 1.0f, {}, Phase::down};
    switch (d.kind) {
      case TouchMenuDelivery::click:
        pointer_.click_client(d.x, d.y);
        touch_census()->menu_clicks.bump();
        break;
      case TouchMenuDelivery::press:
        publish(std::span(&e, 1));
        break;
      case TouchMenuDelivery::release:
        e.phase = Phase::up;
        publish(std::span(&e, 1));
        break;
      default: {
        // A tap sends down and up in one batch, so pressed_ does not keep the zone once publish
        // returns.
        ActionEvent pair[2] = {e, e};
        pair[1].phase = Phase::up;
        publish(pair);
        touch_census()->menu_taps.bump();
        break;
      }
    }
  }
}

void TouchRuntime::set_touch_menu(std::optional<TouchMenuView> view) {
  // Prepares the pad only when a view arrives while the menu is not yet showing. This has to
  // precede set_view, which can change what touch_menu_shown answers, and ensure has to precede
  // the claim, which needs the pad's slot.
  if (view && window_ && !touch_menu_shown()) {
    touch_pad::ensure();
    touch_pad::claim_player_one();
  }
  std::vector<TouchMenuDelivery> d = touch_menu_.set_view(std::move(view), SDL_GetTicks64());
  deliver(d);
}

// --- Layout and releases ---

void TouchRuntime::set_window(SDL_Window* window) {
  // Everything held is released while the old layout still applies, since the contacts refer to
  // its zones. Resizes come through here too, so fingers held during a resize are let go.
  publish(controls_.cancel());
  control_contacts_.clear();
  release_menu();
  deliver(touch_menu_.cancel());
  publish(controls_.set_hud(HudRegions{}));
  window_ = window;
  if (!window) {
    touch_menu_.set_viewport(vd::presentation::LayoutViewport{});
    return;
  }
  finger_canceled_event_type();
  touch_pad::prepare_for_host();
  int w = 0, h = 0;
  // Without a usable size the previous viewport_ stays in place.
  if (!window_size(w, h)) return;
  // SDL2 reports no safe area: it is the whole window.
  viewport_ = vd::presentation::LayoutViewport{static_cast<float>(w), static_cast<float>(h), 0, 0, 0, 0};
  // A new layout can itself yield events, so the results of both calls are published and not
  // dropped.
  publish(controls_.set_viewport(viewport_));
  publish(menu_pad_.set_viewport(viewport_));
  touch_menu_.set_viewport(viewport_);
}

void TouchRuntime::cancel(TouchCancelCause cause) {
  TouchCensus* c = touch_census();
  switch (cause) {
    case kCancelHandover: c->cancel_handover.bump(); break;
    case kCancelWindowLost: c->cancel_window_lost.bump(); break;
    case kCancelSourceChanged: c->cancel_source_changed.bump(); break;
    default: c->cancel_explicit.bump(); break;
  }
  // A hand-over leaves the pointer alone here, because handle releases it where the new surface
  // requires that. Other causes end pointer input as well.
  if (cause != kCancelHandover && pointer_.release_if_held()) c->pointer_contacts.bump();
  // The releases must go out before the contacts and pressed_ are cleared, as publish is what lets
  // go of the synthetic buttons.
  publish(controls_.cancel());
  publish(controls_.set_hud(HudRegions{}));
  publish(controls_.set_hud_placement(nullptr));
  control_contacts_.clear();
  release_menu();
  // Clears the drawn state for zones whose lift was not among the published events.
  pressed_.clear();
  skip_.held = false;
  deliver(touch_menu_.cancel());
}

// Publishes the pad's releases first, then forgets the fingers. A finger still on the glass is not
// adopted again until it goes down anew.
void TouchRuntime::release_menu() {
  publish(menu_pad_.cancel());
  menu_contacts_.clear();
}

void TouchRuntime::handle_lifecycle(const SDL_Event& e) {
  if (!window_ || e.type != SDL_WINDOWEVENT) return;
  switch (e.window.event) {
    case SDL_WINDOWEVENT_HIDDEN:
    case SDL_WINDOWEVENT_MINIMIZED:
    case SDL_WINDOWEVENT_FOCUS_LOST:
      cancel(kCancelWindowLost);
      break;
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      // Passing the same window again rebuilds the layout at the new size. SDL can send both
      // events for one resize, so this may run twice in a row.
      set_window(window_);
      break;
    default:
      break;
  }
}

void TouchRuntime::note_source(const SDL_Event& e) {
  // Compares before and after so that only the change away from touch cancels. Further mouse or
  // key events, with the source already off, cancel nothing.
  bool was = touch_source_is_touch() != 0;
  touch_source_note(&e);
  if (was && !touch_source_is_touch()) cancel(kCancelSourceChanged);
}

void TouchRuntime::set_hud_regions(const HudRegions* regions) {
  // A null pointer or a hidden overlay gives empty regions, so regions meant for gameplay do not
  // stay active behind a menu.
  publish(controls_.set_hud(regions && overlay_visible() ? *regions : HudRegions{}));
}

void TouchRuntime::set_hud_placement(const HudPlacement* placement) {
  publish(controls_.set_hud_placement(overlay_visible() ? placement : nullptr));
}

void TouchRuntime::set_power_slots(const int32_t cells[4]) { publish(controls_.set_power_icons(cells)); }

// Reading clears the flag, so several presses between two polls count as one request.
bool TouchRuntime::take_menu_request() {
  bool was = menu_request_;
  menu_request_ = false;
  return was;
}

bool TouchRuntime::take_pointer(TouchPointer& out) {
  // Surfaces can change without any SDL event, since the gameplay gate is asked with the current
  // time. Checking at each poll releases held controls even when the fingers stay still.
  if (!overlay_visible() && !control_contacts_.empty()) cancel(kCancelHandover);
  if (!menu_visible() && !menu_contacts_.empty()) release_menu();
  return pointer_.take(out);
}

// --- Queries ---

bool TouchRuntime::has_visuals() const { return overlay_visible() || menu_visible(); }

size_t TouchRuntime::visuals(TouchVisual* out, size_t capacity) const {
  std::span<const TouchControls::ZoneVisual> zones;
  if (overlay_visible())
    zones = controls_.zone_visuals();
  else if (menu_visible())
    zones = menu_pad_.zone_visuals();
  // With neither surface visible the zone span is empty. The stick values come from the gameplay
  // controls in either case.
  return overlay_visuals(zones, pressed_, controls_.stick().deflection(), controls_.stick_ring(), out, capacity);
}

bool TouchRuntime::skip_button(Rect& rect, bool& pressed) const {
  // The outputs are written only when the result is true.
  if (!window_ || !active() || !SkipButton::offered()) return false;
  rect = SkipButton::place(viewport_);
  pressed = skip_.held;
  return true;
}

// --- The snapshot for other threads ---

namespace {

void republish() {
  TouchRuntime& rt = touch_runtime();
  TouchRuntimeSnapshot s;
  s.window = rt.window() != nullptr;
  rt.viewport(s.viewport);
  s.active = rt.active();
  s.overlay_visible = rt.overlay_visible();
  // The vector is sized before the call because visuals writes into its storage, then cut to what
  // was produced: 5 results leave 5 entries, and a count of 20 would be limited to 13.
  s.visuals.resize(kSnapshotVisuals);
  size_t n = rt.visuals(s.visuals.data(), s.visuals.size());
  s.visuals.resize(std::min(n, kSnapshotVisuals));
  s.skip_shown = rt.skip_button(s.skip_rect, s.skip_pressed);
  // The copy is built before the lock is taken, so readers wait only for the move.
  std::lock_guard<std::mutex> hold(g_snapshot_lock);
  g_snapshot = std::move(s);
}

}  // namespace

TouchRuntimeSnapshot touch_runtime_snapshot() {
  TouchRuntimeSnapshot s;
  {
    std::lock_guard<std::mutex> hold(g_snapshot_lock);
    s = g_snapshot;
  }
  // The cutscene runner offers and withdraws skips without the runtime: the flag is read now.
  s.skip_shown = s.window && s.active && SkipButton::offered();
  // The place is worked out again from the copied viewport, because the stored rectangle is not
  // filled in when no skip was offered at publication.
  if (s.skip_shown) s.skip_rect = SkipButton::place(s.viewport);
  else s.skip_pressed = false;
  return s;
}

void touch_runtime_published_changes() { republish(); }

void touch_runtime_reset_for_tests() {
  instance() = std::make_unique<TouchRuntime>();
  touch_census_reset_for_tests();
  touch_pad::reset_for_tests();
  touch_source_reset();
  vd_gameplay_control_reset();
  vd_cutscene_skip_reset();
  std::lock_guard<std::mutex> hold(g_snapshot_lock);
  g_snapshot = TouchRuntimeSnapshot{};
}

// --- Flat entry points ---

void touch_runtime_lifecycle_event(const SDL_Event* event) {
  if (!event || !touch_runtime().window()) return;
  touch_runtime().handle_lifecycle(*event);
  republish();
}

void touch_runtime_note_source(const SDL_Event* event) {
  if (!event) return;
  touch_runtime().note_source(*event);
  republish();
}

void touch_runtime_window(SDL_Window* window) {
  touch_runtime().set_window(window);
  republish();
}

int touch_runtime_viewport(vd::presentation::LayoutViewport* out) {
  // The condition groups as (out && viewport), so a null pointer gives 0 without asking the
  // runtime.
  return out && touch_runtime().viewport(*out) ? 1 : 0;
}

void touch_runtime_cancel_because(TouchCancelCause cause) {
  touch_runtime().cancel(cause);
  republish();
}

void touch_runtime_hud_regions(const HudRegions* regions) {
  touch_runtime().set_hud_regions(regions);
  republish();
}

void touch_runtime_hud_placement(const HudPlacement* placement) {
  touch_runtime().set_hud_placement(placement);
  republish();
}

void touch_runtime_power_slots(const int32_t* cells) {
  // The array bound in set_power_slots is not enforced by the language: callers must supply four
  // readable cells.
  if (!cells) return;
  touch_runtime().set_power_slots(cells);
  republish();
}

// No republish is needed, as the request flag is not part of the snapshot.
int touch_runtime_take_menu_request() { return touch_runtime().take_menu_request() ? 1 : 0; }

size_t touch_runtime_visuals(TouchVisual* out, size_t capacity) { return touch_runtime().visuals(out, capacity); }

int touch_runtime_has_visuals() { return touch_runtime().has_visuals() ? 1 : 0; }

const char* touch_runtime_action_name(int code) {
  // Negative codes get a fixed name and large ones are limited to 255 before the cast, so 300 is
  // looked up as 255.
  return code < 0 ? "unknown-action" : touch_action_name(static_cast<TouchAction>(code > 255 ? 255 : code));
}

int touch_runtime_skip_button(Rect* rect, int* pressed) {
  Rect r;
  bool p = false;
  // Uses locals so that callers may pass null for either output and still learn whether the button
  // is offered.
  if (!touch_runtime().skip_button(r, p)) return 0;
  if (rect) *rect = r;
  if (pressed) *pressed = p ? 1 : 0;
  return 1;
}

int touch_runtime_active() { return touch_runtime().active() ? 1 : 0; }

int touch_runtime_overlay_visible() { return touch_runtime().overlay_visible() ? 1 : 0; }

// The heartbeat thread may print it while the guest thread runs: the window comes from the
// snapshot.
void touch_runtime_report(const char* prefix) {
  // The two host figures are atomics, so reading them here needs no lock.
  touch_census_report(prefix, touch_runtime_snapshot().window ? 1 : 0, touch_pad::host_devices(),
                      touch_pad::host_capable());
}

void touch_runtime_set_menu(std::optional<TouchMenuView> view) {
  touch_runtime().set_touch_menu(std::move(view));
  republish();
}

TouchMenuState touch_menu_state() { return touch_runtime().touch_menu_state(); }

}  // namespace vd::input
