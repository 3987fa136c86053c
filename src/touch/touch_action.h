// Touch actions and action events: the common currency of all touch input, from the
// gameplay controls, the menu pad and the touch menu to the pad publisher.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tarsel/touch.h"
#include "touch/presentation.h"

namespace vd::input {

enum class TouchAction : uint8_t {
  forward = 0, backward, move_left, move_right,
  light_attack, heavy_attack, jump, use,
  power_1, power_2, power_3, power_4,
  energy_pack, health_pack,
  next_hero, previous_hero, decrease_aggr, increase_aggr, map_toggle, pause, stats,
  camera_up, camera_down, camera_left, camera_right,
  select_hero_1, select_hero_2, select_hero_3, select_hero_4,
  retail_pause_menu, retail_team_menu,
  port_menu,
  menu_up, menu_down, menu_left, menu_right, menu_a, menu_b, menu_x, menu_y,
  menu_left_shoulder, menu_right_shoulder, menu_right_trigger, menu_left_trigger,
};

inline constexpr int kTouchActionCount = 44;

// The action's name; "unknown-action" above 43.
const char* touch_action_name(TouchAction action);

struct ActionEvent {
  int64_t contact = 0;  // finger id; -2 for touch-menu deliveries
  uint32_t zone = 0;
  TouchAction action = TouchAction::forward;
  float value = 0;  // 1 pressed, 0 released, else a deflection
  tarsel::touch::Point point;
  tarsel::touch::Phase phase = tarsel::touch::Phase::down;
};

// (last positive value or 0) - (last negative value or 0), clamped to -1..1; empty when
// neither action occurs.
std::optional<float> touch_axis_value(std::span<const ActionEvent> events, TouchAction negative,
                                      TouchAction positive);

using Viewport = vd::presentation::LayoutViewport;

}  // namespace vd::input
