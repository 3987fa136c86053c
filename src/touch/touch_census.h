// The touch census: process-wide counters of everything that happened to touch input, and
// the end-of-run report that says in sentences why touch did or did not reach the game.
// Counted on the guest thread, read from any (the heartbeat prints the report): each
// counter is a relaxed atomic.
#pragma once

#include <atomic>
#include <cstdint>

namespace vd::input {

class TouchCounter {
 public:
  TouchCounter() = default;
  TouchCounter(const TouchCounter& other) : value_(other.load()) {}
  TouchCounter& operator=(const TouchCounter& other) {
    value_.store(other.load(), std::memory_order_relaxed);
    return *this;
  }
  void bump(uint32_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint32_t load() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> value_{0};
};

struct TouchCensus {
  TouchCounter down_events, motion_events, up_events, cancel_events;
  TouchCounter dropped_no_window;
  TouchCounter pointer_contacts, pointer_refused;
  TouchCounter menu_events, menu_clicks, menu_taps;
  TouchCounter zone_actions;
  TouchCounter button_changes, button_refused, axis_changes, axis_refused;
  TouchCounter pad_attached, pad_missing;
  TouchCounter player_one_claimed, player_one_refused, player_one_held_by_chosen, player_one_reserved,
      player_one_no_slot;
  TouchCounter cancel_handover, cancel_window_lost, cancel_source_changed, cancel_explicit;
};
static_assert(sizeof(TouchCensus) == 26 * sizeof(uint32_t));

// The one census, and a copy of it (null: nothing).
TouchCensus* touch_census();
void touch_census_read(TouchCensus* out);
// Info lines on channel "touch", each starting with the prefix (null: none).
void touch_census_report(const char* prefix, int window_present, int host_devices, int host_capable);
// Every counter back to 0 (tests only).
void touch_census_reset_for_tests();

}  // namespace vd::input
