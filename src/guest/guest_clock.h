// The guest clock: the one source of guest time for every time-related emulated call.
// Guest time is host monotonic time plus a skew that only grows, and only when an idle
// wait is skipped in unbounded mode (runtime variable "unbounded" or --unbounded): the
// clock then jumps to the wait's deadline instead of the host sleeping through it.
//
// Plain variables, no atomics: callers hold the guest lock; the exit report reads the
// counters from another thread as snapshots.
#pragma once

#include <cstdint>

#include "tarsel/log.h"

// Guest seconds: host monotonic seconds + skew (the first call fixes the start).
double guest_clock_now_s();
// The last host reading (one is taken only if none ever was) + skew, without reading the
// host clock: for bookkeeping on hot paths (every thunk call), so it is one load.
namespace guest_clock_detail {
extern double g_coarse_s;  // 0 until the first host reading
double coarse_first_reading();
}  // namespace guest_clock_detail
inline double guest_clock_coarse_now_s() {
  const double s = guest_clock_detail::g_coarse_s;
  return __builtin_expect(s != 0, 1) ? s : guest_clock_detail::coarse_first_reading();
}
// Guest seconds since the start.
double guest_clock_elapsed_s();
// Guest nanoseconds: host monotonic nanoseconds + the skew in whole nanoseconds.
uint64_t guest_clock_ns();

// 0 or 1; the runtime variable "unbounded" is read once, on first use, unless set before.
int guest_clock_unbounded();
void guest_clock_set_unbounded(int flag);

// 1 when the clock was advanced to the deadline (guest seconds) instead of waiting, 0 when
// the caller must wait for real (not unbounded, or the deadline has passed).
int guest_clock_skip_idle_to(double deadline_s);

// The clock report (channel "vd"): at info level for the heartbeat, the interrupt and the
// exit reports, or at the level given.
void guest_clock_report();
void guest_clock_exit_report();
void guest_clock_report_at(TarselLogLevel level);

struct GuestClockCounters {
  uint64_t idle_calls;        // idle waits offered
  uint64_t refused_backwards; // waits already expired
  uint64_t skips;             // waits skipped
  double skipped_s;           // seconds skipped in total
  double largest_skip_s;
  double skew_s;
};
GuestClockCounters guest_clock_counters();

// Back to the state before the first reading (tests only).
void guest_clock_reset_for_tests();

// Host monotonic time in nanoseconds.
uint64_t guest_clock_host_ns();
