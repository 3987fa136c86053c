// The touch runtime: the one owner of touch input. For every SDL finger event it decides
// which surface receives it (skip button, touch menu, gameplay controls, menu pad, guest
// pointer), turns what they produce into synthetic gamepad presses, queued guest pointer
// records and touch-menu deliveries, keeps the window viewport they are laid out in, and
// answers the overlay documents, the HUD hooks and the control console.
//
// Touch is active when input.touch_controls is 2, or 1 and the input source is touch.
// Everything runs on the guest thread; other threads read `touch_runtime_snapshot`, a copy
// the entry points publish under a small mutex whenever they may have changed it.
#pragma once

#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "touch/cutscene_skip.h"
#include "touch/presentation.h"
#include "touch/touch_action.h"
#include "touch/touch_controls.h"
#include "touch/touch_menu.h"
#include "touch/touch_outputs.h"
#include "win32/user32/window_services.h"

namespace vd::input {

enum TouchCancelCause : uint32_t {
  kCancelHandover = 0,      // the surface that owned held contacts is no longer shown
  kCancelWindowLost = 1,    // window hidden, minimised or focus lost
  kCancelSourceChanged = 2, // the input source stopped being touch
  kCancelExplicit = 3,      // the host UI took input, or the window went away
};

inline constexpr uint32_t kDeliveryZoneBase = 0x7F000000;
inline constexpr int64_t kDeliveryContact = -2;

class TouchRuntime {
 public:
  struct Contact {
    tarsel::touch::Point point;
    bool held = false;
  };

  bool active() const;
  bool overlay_visible() const;
  bool touch_menu_shown() const;
  bool menu_visible() const;

  bool handle(const SDL_Event& event);
  void handle_lifecycle(const SDL_Event& event);
  void note_source(const SDL_Event& event);
  void cancel(TouchCancelCause cause);
  void release_menu();
  void set_window(SDL_Window* window);
  bool window_size(int& width, int& height) const;
  bool viewport(vd::presentation::LayoutViewport& out) const;
  void publish(std::span<const ActionEvent> events);
  void deliver(std::span<const TouchMenuDelivery> deliveries);
  void set_touch_menu(std::optional<TouchMenuView> view);
  void set_hud_regions(const HudRegions* regions);
  void set_hud_placement(const HudPlacement* placement);
  void set_power_slots(const int32_t cells[4]);
  bool take_menu_request();
  bool take_pointer(TouchPointer& out);
  bool has_visuals() const;
  size_t visuals(TouchVisual* out, size_t capacity) const;
  bool skip_button(Rect& rect, bool& pressed) const;
  void count_contact(uint32_t event_type);

  bool route_to_touch_menu(const SDL_Event& event);
  bool route_to_controls(const SDL_Event& event);
  bool route_to_menu(const SDL_Event& event);
  bool route_to_skip(const SDL_Event& event);
  bool route_to_pointer(const SDL_Event& event);

  // For tests and the snapshot.
  SDL_Window* window() const { return window_; }
  const TouchControls& controls() const { return controls_; }
  const PadPublisher& pad() const { return pad_; }
  const std::set<uint32_t>& pressed_zones() const { return pressed_; }
  size_t control_contacts() const { return control_contacts_.size(); }
  size_t menu_contacts() const { return menu_contacts_.size(); }
  TouchMenuState touch_menu_state() { return touch_menu_.state(); }

 private:
  // The event's point in window pixels; false without a size.
  bool finger_point(const SDL_Event& e, tarsel::touch::Point& out) const;
  std::vector<tarsel::touch::Contact> contact_list(std::map<uint64_t, Contact>& contacts, uint64_t finger,
                                                   tarsel::touch::Phase phase) const;

  TouchControls controls_;
  MenuControls menu_pad_;
  PadPublisher pad_;
  PortraitPointer portrait_pointer_;
  RetailPointer pointer_;
  SkipButton skip_;
  TouchMenu touch_menu_;
  std::map<uint64_t, Contact> control_contacts_;
  std::map<uint64_t, Contact> menu_contacts_;
  std::set<uint32_t> pressed_;
  SDL_Window* window_ = nullptr;
  vd::presentation::LayoutViewport viewport_;
  bool menu_request_ = false;
};

// The single instance (made on first use).
TouchRuntime& touch_runtime();
// A fresh instance, census, pad, source and gate (tests only).
void touch_runtime_reset_for_tests();

// A consistent copy for threads other than the guest thread.
struct TouchRuntimeSnapshot {
  bool window = false;
  vd::presentation::LayoutViewport viewport;
  bool active = false;
  bool overlay_visible = false;
  std::vector<TouchVisual> visuals;  // at most kSnapshotVisuals
  bool skip_shown = false;
  Rect skip_rect;
  bool skip_pressed = false;
};
inline constexpr size_t kSnapshotVisuals = 13;
TouchRuntimeSnapshot touch_runtime_snapshot();
// Publishes the snapshot again (after an entry point changed the runtime).
void touch_runtime_published_changes();

// The flat entry points (guest thread), beside the pump's own in window_services.h.
int touch_runtime_viewport(vd::presentation::LayoutViewport* out);
void touch_runtime_cancel_because(TouchCancelCause cause);
void touch_runtime_hud_regions(const HudRegions* regions);
void touch_runtime_hud_placement(const HudPlacement* placement);
void touch_runtime_power_slots(const int32_t* cells);
int touch_runtime_take_menu_request();
size_t touch_runtime_visuals(TouchVisual* out, size_t capacity);
int touch_runtime_has_visuals();
const char* touch_runtime_action_name(int code);
int touch_runtime_skip_button(Rect* rect, int* pressed);
int touch_runtime_active();
int touch_runtime_overlay_visible();
void touch_runtime_report(const char* prefix);
void touch_runtime_set_menu(std::optional<TouchMenuView> view);
TouchMenuState touch_menu_state();

}  // namespace vd::input
