// The guest clock and its idle skip.
#include "guest/guest_clock.h"

#include <time.h>

#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace {

// Derives guest time from host readings plus an accumulated skew, and moves it forward when an
// idle wait can be skipped. A reading taken for guest time stores the host nanoseconds and
// refreshes the coarse value. A skip raises the skew and refreshes the coarse value again, so
// precise and coarse time share one skew. The report reads the host clock directly and leaves this
// state as it was.
double g_start_real = 0;  // host seconds at the first reading, 0 = not yet
double g_skew = 0;        // guest seconds skipped so far
uint64_t g_last_real_ns = 0;

// The coarse clock's seconds follow every new reading and every skip.
void coarse_update() { guest_clock_detail::g_coarse_s = double(g_last_real_ns) / 1e9 + g_skew; }
// -1 means that the runtime variable has not been consulted yet; afterwards it holds 0 or 1.
int g_unbounded = -1;

uint64_t g_idle_calls = 0;
uint64_t g_refused_backwards = 0;
uint64_t g_skips = 0;
double g_skipped_s = 0;
double g_largest_skip = 0;

// A host reading, remembered for the coarse clock; the first one fixes the start.
double host_seconds() {
  uint64_t ns = guest_clock_host_ns();
  g_last_real_ns = ns;
  coarse_update();
  double s = double(ns) / 1e9;
  // Zero marks an unset start, so only the first reading fixes it.
  if (g_start_real == 0) g_start_real = s;
  return s;
}

}  // namespace

double guest_clock_detail::g_coarse_s = 0;

double guest_clock_detail::coarse_first_reading() {
  host_seconds();
  return g_coarse_s;
}

uint64_t guest_clock_host_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

double guest_clock_now_s() { return host_seconds() + g_skew; }

double guest_clock_elapsed_s() {
  // The reading must come before g_start_real is used. On a first call it sets the start, and
  // without that the result would be the host's whole monotonic time.
  double s = host_seconds();
  return s + g_skew - g_start_real;
}

uint64_t guest_clock_ns() {
  uint64_t ns = guest_clock_host_ns();
  g_last_real_ns = ns;
  coarse_update();
  if (g_start_real == 0) g_start_real = double(ns) / 1e9;
  // The host part stays an integer and is not rounded through a double. Only the skew is
  // converted: 1.5 s adds 1500000000.
  return ns + (g_skew > 0 ? uint64_t(g_skew * 1e9) : 0);
}

int guest_clock_unbounded() {
  // A program without the runtime variables (a unit test's) runs bounded.
  if (g_unbounded < 0) g_unbounded = tarsel::cvar::find("unbounded") && tarsel_cvar_flag("unbounded", 0) ? 1 : 0;
  return g_unbounded;
}

// Setting the flag before its first use also keeps the runtime variable from being read.
void guest_clock_set_unbounded(int flag) { g_unbounded = flag ? 1 : 0; }

int guest_clock_skip_idle_to(double deadline_s) {
  ++g_idle_calls;
  if (!guest_clock_unbounded()) return 0;
  // For a deadline of 12.0 and a guest time of 11.25, x is 0.75. Adding it to the skew puts the
  // clock at the deadline.
  double x = deadline_s - (host_seconds() + g_skew);
  // A deadline already reached adds nothing, which keeps the skew from shrinking and guest time
  // from running backwards.
  if (x <= 0) {
    ++g_refused_backwards;
    return 0;
  }
  g_skew += x;
  // Without this refresh, coarse readings would stay behind the deadline until the next host
  // reading.
  coarse_update();
  g_skipped_s += x;
  if (x > g_largest_skip) g_largest_skip = x;
  ++g_skips;
  return 1;
}

void guest_clock_report() { guest_clock_report_at(1); }

void guest_clock_exit_report() { guest_clock_report_at(1); }

void guest_clock_report_at(TarselLogLevel level) {
  auto say = [level](const char* format, ...) {
    va_list args;
    va_start(args, format);
    vd_log_message(level, format, args);
    va_end(args);
  };
  // Uses the raw host clock so that reporting neither fixes the start nor moves the coarse clock;
  // before any reading the elapsed time is 0.
  double real_elapsed = g_start_real != 0 ? double(guest_clock_host_ns()) / 1e9 - g_start_real : 0;
  if (!guest_clock_unbounded()) {
    say("  clock: wall-clock paced (unbounded mode OFF). The scheduler went idle %lu time(s) and slept "
                     "through each one for real. --unbounded (or VD_UNBOUNDED=1) skips those waits.\n",
                     static_cast<unsigned long>(g_idle_calls));
    return;
  }
  say("  clock: UNBOUNDED. %lu of %lu idle wait(s) skipped, %.1fs of guest time not spent (largest single "
                   "skip %.3fs); %lu wait(s) had already expired so there was nothing to skip.\n         %.1fs real "
                   "elapsed, %.1fs guest elapsed -- the difference IS the skipped idle, and no guest work was removed "
                   "to get it: the skip only ever covers an interval in which no thread was runnable.\n",
                   static_cast<unsigned long>(g_skips), static_cast<unsigned long>(g_idle_calls), g_skipped_s,
                   g_largest_skip, static_cast<unsigned long>(g_refused_backwards), real_elapsed,
                   real_elapsed + g_skew);
}

void guest_clock_reset_for_tests() {
  g_start_real = 0;
  g_skew = 0;
  g_last_real_ns = 0;
  guest_clock_detail::g_coarse_s = 0;
  g_unbounded = -1;
  g_idle_calls = g_refused_backwards = g_skips = 0;
  g_skipped_s = g_largest_skip = 0;
}

GuestClockCounters guest_clock_counters() {
  return {g_idle_calls, g_refused_backwards, g_skips, g_skipped_s, g_largest_skip, g_skew};
}
