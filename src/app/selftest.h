// Self-test modes run inside the real process against the mapped game images: the
// override self-test (--override-selftest) checks how override addresses resolve, and the
// battery runs guest bodies and host imports with known inputs and checks their results
// and stack effects. Both log at info level and give the process exit status.
#pragma once
#include <cstdint>

namespace vd::native {

inline constexpr uint32_t kBatteryScratch = 0x26200000;
inline constexpr uint32_t kBatteryPageA = 0x6FE01000;
inline constexpr uint32_t kBatteryPageB = 0x6FE02000;

// Set by the start-up: --selftest (a control run with every body skipped first) and the
// top of the main guest stack.
extern int g_selftest;
extern uint32_t g_guest_stack_top;

// The number of failed checks.
int override_selftest();
// 0 when every check passed, 1 otherwise.
int run_battery();

}  // namespace vd::native
