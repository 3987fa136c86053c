// What the input and host-UI routes (net/control_routes.h) share with their tests: the
// mailbox posts they make, how a number argument is read, and the /controls text over the
// touch runtime's published copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "touch/touch_runtime.h"

namespace vd::native {

// The mailbox posts the routes make (net/control.h), as one table that tests replace to
// script the guest's answers.
struct ControlPosts {
  int (*key)(const char* name, double hold_s, char* result, size_t size);
  int (*pad)(const char* control, double value, double hold_s, char* result, size_t size);
  int (*touch)(double x, double y, int phase, char* result, size_t size);
  int (*assignment)(uint32_t player, double pad, char* result, size_t size);
  int (*guest_read)(void (*work)(void* context), void* context);
};
const ControlPosts& control_posts();
// Null restores the mailbox's posts (tests only).
void control_posts_set_for_tests(const ControlPosts* posts);

// The longest hold a /key or /pad command may ask for, in seconds.
inline constexpr double kLongestHold = 3600;
// /ui/click coordinates are window pixels within this distance of the origin.
inline constexpr double kLargestClickCoordinate = 32767;

// A decimal fraction: text that is no number reads as 0; false for NaN and infinities
// (1e999 included), which no route accepts.
bool parse_number(const char* text, double* out);

// The /controls text (at most 2,047 bytes) for a snapshot and the gameplay gate's state name.
std::string controls_text(const vd::input::TouchRuntimeSnapshot& snapshot, const char* gate_name);

}  // namespace vd::native
