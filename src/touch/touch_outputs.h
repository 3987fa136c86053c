// Where touch actions go: the pad publisher presses the synthetic gamepad's buttons and
// axes; the menu pad (ten buttons outside gameplay) makes menu actions; the retail pointer
// queues guest mouse records; overlay_visuals lists what is drawn. Guest thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarsel/touch.h"
#include "touch/touch_action.h"
#include "touch/touch_controls.h"
#include "win32/user32/window_services.h"  // TouchPointer

namespace vd::input {

// The pad chord of one action (button names of the synthetic pad).
struct ActionButtons {
  TouchAction action;
  const char* buttons[2];
  int count;
};

// The chords of actions 4-20 and 32-43; every other action has none.
std::span<const char* const> touch_action_buttons(TouchAction action);

class PadPublisher {
 public:
  void publish(std::span<const ActionEvent> events);
  void publish_button(const ActionEvent& event);
  void publish_axis(std::span<const ActionEvent> events, const char* name, TouchAction negative, TouchAction positive);
  void press(const char* name, float value);
  void release(const char* name, bool now);

  int holders(const std::string& button) const;
  size_t held_keys() const { return held_.size(); }

 private:
  uint32_t first_press_reads_ = 0;  // button read count + 1 at the first press; 0 before
  uint32_t first_press_down_ = 0;
  bool first_release_logged_ = false;
  std::set<std::pair<int64_t, uint32_t>> held_;
  std::map<std::string, int> holders_;
};

inline constexpr uint32_t kMenuZoneFirst = 100;

class MenuControls {
 public:
  std::vector<ActionEvent> set_viewport(const Viewport& viewport);
  bool hit(tarsel::touch::Point point) const;
  std::vector<ActionEvent> route(std::span<const tarsel::touch::Contact> contacts);
  std::vector<ActionEvent> translate(std::span<const tarsel::touch::Event> events);
  std::vector<ActionEvent> cancel();
  const std::vector<TouchControls::ZoneVisual>& zone_visuals() const { return zones_; }

 private:
  std::vector<TouchControls::ZoneVisual> zones_;
  tarsel::touch::Router router_;
};

class RetailPointer {
 public:
  // False when another finger owns the pointer.
  bool contact(int64_t contact, tarsel::touch::Point point, tarsel::touch::Phase phase);
  void resolved(tarsel::touch::Point point, tarsel::touch::Phase phase);
  // Move, press and release at a game client point, in one tick.
  void click_client(int x, int y);
  void queue(tarsel::touch::Point point, int button);
  bool release_if_held();
  bool take(TouchPointer& out);
  size_t queued() const { return queue_.size(); }

 private:
  void push(float x, float y, int button, uint32_t client, uint32_t time);

  PointerOwner owner_;
  tarsel::touch::Point last_;
  std::deque<TouchPointer> queue_;
};

// One drawable zone for the overlay document and the control console.
struct TouchVisual {
  uint32_t zone;
  float left, top, right, bottom;
  uint32_t action;
  uint32_t pressed;
  uint32_t stick;
  float deflect_x, deflect_y;
  int32_t icon;
};

// Writes at most capacity records (out may be null) and answers the number of visible zones.
size_t overlay_visuals(std::span<const TouchControls::ZoneVisual> zones, const std::set<uint32_t>& pressed,
                       ThumbStick::Deflection deflection, const Rect& ring, TouchVisual* out, size_t capacity);

}  // namespace vd::input
