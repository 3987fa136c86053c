// Guest clock: paced mode, idle skips in unbounded mode, expired waits, the nanosecond
// clock, the runtime variable, and both report texts.
#include "guest/guest_clock.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/fixture-game/test_support.h"
#include "config/runtime_config.h"

namespace {

class GuestClock : public ::testing::Test {
 protected:
  void SetUp() override { guest_clock_reset_for_tests(); }
  void TearDown() override { guest_clock_reset_for_tests(); }
};

// Paced, guest time is host time: every reading lies between the host readings around it.
TEST_F(GuestClock, PacedModeFollowsTheHostAndNeverSkips) {
  guest_clock_set_unbounded(0);
  const double eps = 1e-6;
  double host = double(guest_clock_host_ns()) / 1e9;
  double now = guest_clock_now_s();
  double host_after = double(guest_clock_host_ns()) / 1e9;
  EXPECT_GE(now, host - eps);
  EXPECT_LE(now, host_after + eps);
  EXPECT_GE(guest_clock_now_s(), now);
  // The start is the first reading (now): elapsed is the host time since it.
  double elapsed = guest_clock_elapsed_s();
  EXPECT_GE(elapsed, 0.0);
  EXPECT_LE(elapsed, double(guest_clock_host_ns()) / 1e9 - host + eps);
  EXPECT_EQ(guest_clock_skip_idle_to(now + 2), 0);
  EXPECT_EQ(guest_clock_skip_idle_to(now + 5), 0);
  GuestClockCounters c = guest_clock_counters();
  EXPECT_EQ(c.idle_calls, 2u) << "idle waits are counted even when not skipped";
  EXPECT_EQ(c.skips, 0u);
  EXPECT_EQ(c.skew_s, 0.0);
  double last = guest_clock_now_s();
  EXPECT_LE(last, double(guest_clock_host_ns()) / 1e9 + eps) << "a refused skip moved the clock";
}

TEST_F(GuestClock, UnboundedWaitJumpsTheClockToItsDeadline) {
  guest_clock_set_unbounded(1);
  EXPECT_EQ(guest_clock_unbounded(), 1);
  // Every bound below allows for the host time these lines take (span), however busy the
  // machine: the skip is the deadline less the guest time already gone by at the call.
  uint64_t host_first = guest_clock_host_ns();
  double before = guest_clock_now_s();
  uint64_t host_before = guest_clock_host_ns();
  uint64_t guest_before = guest_clock_ns();
  ASSERT_EQ(guest_clock_skip_idle_to(before + 2.0), 1);
  double after = guest_clock_now_s();
  uint64_t host_after = guest_clock_host_ns();
  uint64_t guest_after = guest_clock_ns();
  const double span = double(host_after - host_first) / 1e9;
  EXPECT_GE(after, before + 2.0);
  EXPECT_LE(after, before + 2.0 + span + 1e-6) << "no real time was spent";
  int64_t extra = int64_t(guest_after - guest_before) - int64_t(host_after - host_before);
  EXPECT_LE(extra, 2000000000 + 1000);
  EXPECT_GE(double(extra), 2e9 - span * 1e9 - 1000);
  EXPECT_GE(guest_clock_elapsed_s(), 2.0);
  EXPECT_GE(guest_clock_coarse_now_s(), before + 2.0);

  // A deadline that has passed is counted as expired and skips nothing.
  EXPECT_EQ(guest_clock_skip_idle_to(after - 1.0), 0);
  GuestClockCounters c = guest_clock_counters();
  EXPECT_EQ(c.idle_calls, 2u);
  EXPECT_EQ(c.skips, 1u);
  EXPECT_EQ(c.refused_backwards, 1u);
  for (double v : {c.skipped_s, c.largest_skip_s, c.skew_s}) {
    EXPECT_LE(v, 2.0 + 1e-6);
    EXPECT_GE(v, 2.0 - span - 1e-6);
  }
}

TEST_F(GuestClock, CoarseClockReadsWithoutTheHost) {
  guest_clock_set_unbounded(0);
  double first = guest_clock_coarse_now_s();  // takes the one reading it needs
  EXPECT_GT(first, 0.0);
  EXPECT_EQ(guest_clock_coarse_now_s(), first) << "no new host reading";
  double now = guest_clock_now_s();
  EXPECT_EQ(guest_clock_coarse_now_s(), now);
}

// Every host reading moves the coarse clock to it, whichever clock took it, and a skip moves
// it by the skip; between readings it stands still.
TEST_F(GuestClock, CoarseClockFollowsEveryReadingAndEverySkip) {
  guest_clock_set_unbounded(1);
  struct Row {
    const char* reader;
    double (*read)();  // the guest seconds the reading stands for; null: not a point in time
    void (*take)();
  };
  const Row rows[] = {
      {"guest_clock_now_s", [] { return guest_clock_now_s(); }, nullptr},
      {"guest_clock_ns", [] { return double(guest_clock_ns()) / 1e9; }, nullptr},
      {"guest_clock_elapsed_s", nullptr, [] { guest_clock_elapsed_s(); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reader);
    const double before = guest_clock_coarse_now_s();
    timespec pause{0, 3000000};
    nanosleep(&pause, nullptr);
    EXPECT_EQ(guest_clock_coarse_now_s(), before) << "no reading, no change";
    const double read = r.read ? r.read() : 0;
    if (r.take) r.take();
    const double coarse = guest_clock_coarse_now_s();
    EXPECT_GE(coarse - before, 0.003) << "the reading after the pause";
    if (r.read) { EXPECT_NEAR(coarse, read, 1e-6); }
  }
  // The skip lands 4 s past the reading it was given, so the coarse clock moves by 4 s plus
  // the host time between the two readings, which the host readings around them bound.
  const uint64_t host_before = guest_clock_host_ns();
  const double before = guest_clock_now_s();
  EXPECT_EQ(guest_clock_coarse_now_s(), before);
  ASSERT_EQ(guest_clock_skip_idle_to(guest_clock_now_s() + 4.0), 1);
  const double span = double(guest_clock_host_ns() - host_before) / 1e9;
  EXPECT_GE(guest_clock_coarse_now_s() - before, 4.0);
  EXPECT_LE(guest_clock_coarse_now_s() - before, 4.0 + span + 1e-6);
}

TEST_F(GuestClock, ModeComesFromTheRuntimeVariableOnce) {
  EXPECT_EXIT(
      {
        setenv("VD_UNBOUNDED", "1", 1);
        vd::config::runtime_config_register();
        int first = guest_clock_unbounded();
        unsetenv("VD_UNBOUNDED");
        exit(first == 1 ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST_F(GuestClock, ReportsNameTheMode) {
  const uint64_t host_start = guest_clock_host_ns();  // before the first reading: the start
  fixture::LogCapture log;
  guest_clock_set_unbounded(0);
  guest_clock_skip_idle_to(guest_clock_now_s() + 1);
  guest_clock_report();
  EXPECT_TRUE(log.has("  clock: wall-clock paced (unbounded mode OFF). The scheduler went idle 1 time(s) and slept "
                      "through each one for real. --unbounded (or VD_UNBOUNDED=1) skips those waits."))
      << log.text();
  log.clear();
  guest_clock_set_unbounded(1);
  // The skip is 3 s less the host time between the reading and the skip's own reading, so
  // the report's figures are judged against the counters it prints and the host readings.
  const uint64_t host_first = guest_clock_host_ns();
  double now = guest_clock_now_s();
  guest_clock_skip_idle_to(now + 3);
  guest_clock_skip_idle_to(now - 3);
  const double span = double(guest_clock_host_ns() - host_first) / 1e9;
  const GuestClockCounters c = guest_clock_counters();
  EXPECT_LE(c.skipped_s, 3.0 + 1e-6);
  EXPECT_GE(c.skipped_s, 3.0 - span - 1e-6);
  EXPECT_EQ(c.largest_skip_s, c.skipped_s);
  guest_clock_report();
  const double real_most = double(guest_clock_host_ns() - host_start) / 1e9 + 1e-6;
  char line[256];
  snprintf(line, sizeof line,
           "  clock: UNBOUNDED. 1 of 3 idle wait(s) skipped, %.1fs of guest time not spent (largest single "
           "skip %.3fs); 1 wait(s) had already expired",
           c.skipped_s, c.largest_skip_s);
  EXPECT_TRUE(log.has(line)) << log.text();
  const std::string text = log.text();
  const size_t at = text.find("s real elapsed, ");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t from = text.find_last_of(' ', at) + 1;
  double real = -1, guest = -1;
  ASSERT_EQ(sscanf(text.c_str() + from, "%lfs real elapsed, %lfs guest elapsed -- the difference IS the skipped idle",
                   &real, &guest),
            2)
      << text;
  // Both figures are rounded to a tenth: the guest's is the real one plus the skew.
  EXPECT_GE(real, 0.0);
  EXPECT_LE(real, real_most + 0.05);
  EXPECT_NEAR(guest - real, c.skew_s, 0.1 + 1e-9);
}

}  // namespace
