// Frame pacing: the game's clock accessor answered natively (from translated code through a
// leaf), the busy-waiting frame limiter replaced by a host sleep that ends 250 us before the
// frame is due, or, with the runtime variable "unpaced", the frame cap zeroed before every
// clock read. Guest thread only.
#pragma once

#include <cstdint>

struct X86pCpu;

namespace vd::native {

inline constexpr uint32_t kClockAccessor = 0x55B610;  // linked, Vordo.exe
// Image offsets.
inline constexpr uint32_t kClockConstructedFlag = 0x3AC288, kClockObject = 0x3AC248, kFrameLimiter = 0x2F3AC4,
                          kLimiterCallReturn = 0x1FF5;
inline constexpr uint32_t kLimiterCapOffset = 24, kLimiterLastOffset = 28;
inline constexpr uint32_t kLimiterLeadUs = 250;

// Microseconds to sleep before the frame is due (0 when it is due or the cap is passed).
uint32_t frame_limiter_sleep_us(float cap, float last, float now);

struct FramePacingCounters {
  uint64_t calls, leaf_answers, leaf_declines, sleeps, sleep_us, cap_zeroed;
  int mode;  // -1 until first use, 0 paced, 1 unpaced
};
FramePacingCounters frame_pacing_counters();

// The override and the leaf (declared for the bench and tests).
void frame_clock_accessor(X86pCpu* cpu);
int frame_clock_leaf(X86pCpu* cpu);

// Back to before first use (tests only).
void frame_pacing_reset_for_tests();

}  // namespace vd::native
