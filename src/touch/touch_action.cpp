// Touch action names and the axis helper.
#include "touch/touch_action.h"

#include <algorithm>

namespace vd::input {

namespace {

// Maps touch actions to names and reduces a batch of action events to one signed axis value. The
// table is indexed by the enum's numeric value, so its order must follow TouchAction exactly:
// previous_hero is 15 and so is its entry.
constexpr const char* kActionNames[kTouchActionCount] = {
    "forward",       "backward",       "move-left",          "move-right",          "light-attack",
    "heavy-attack",  "jump",           "use",                "power-1",             "power-2",
    "power-3",       "power-4",        "energy-pack",        "health-pack",         "next-hero",
    "previous-hero", "decrease-aggr",  "increase-aggr",      "map-toggle",          "pause",
    "stats",         "camera-up",      "camera-down",        "camera-left",         "camera-right",
    "select-hero-1", "select-hero-2",  "select-hero-3",      "select-hero-4",       "retail-pause-menu",
    "retail-team-menu", "port-menu",   "menu-up",            "menu-down",           "menu-left",
    "menu-right",    "menu-a",         "menu-b",             "menu-x",              "menu-y",
    "menu-left-shoulder", "menu-right-shoulder", "menu-right-trigger", "menu-left-trigger"};

}  // namespace

const char* touch_action_name(TouchAction action) {
  // The unsigned cast lets one comparison guard the table against values outside the enum.
  auto code = static_cast<unsigned>(action);
  return code < kTouchActionCount ? kActionNames[code] : "unknown-action";
}

std::optional<float> touch_axis_value(std::span<const ActionEvent> events, TouchAction negative,
                                      TouchAction positive) {
  std::optional<float> neg, pos;
  for (const ActionEvent& e : events) {
    // Later events overwrite earlier ones, so the batch must be in time order.
    if (e.action == negative) neg = e.value;
    if (e.action == positive) pos = e.value;
  }
  // A release with value 0 still counts as present and gives 0, which callers can tell from no
  // event at all. With negative at 1 and positive at 0.25 the result is -0.75.
  if (!neg && !pos) return std::nullopt;
  return std::clamp(pos.value_or(0.0f) - neg.value_or(0.0f), -1.0f, 1.0f);
}

}  // namespace vd::input
