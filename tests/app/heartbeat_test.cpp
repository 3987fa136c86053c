// The heartbeat: its period from VD_HEARTBEAT, the stall diagnosis, the layout report, and
// the end of the run -- at the frame limit (status 0, with the end-of-run sequence ending in
// the "not dumped" line) and at an interrupt (banner, reports, status 4).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

#include "config/runtime_config.h"
#include "guest/fault.h"
#include "app/heartbeat.h"
#include "tarsel/log.h"

// The renderer's frame limit, under the test's control (replaces the stand-in).
std::atomic<int> g_test_frame_limit{0};
int gpu_frame_limit_reached() { return g_test_frame_limit.load(); }

namespace {

using namespace vd::native;

double monotonic_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// In a death test's child: every log line still goes to stderr (for the parent to match),
// and the sink notes when a line holding `fragment` went by.
std::atomic<bool> g_line_seen{false};
void log_to_stderr_noting(const char* fragment) {
  static const char* s_fragment = nullptr;
  s_fragment = fragment;
  tarsel::set_sink([](tarsel::Level, std::string_view line) {
    fprintf(stderr, "%.*s\n", int(line.size()), line.data());
    if (line.find(s_fragment) != std::string_view::npos) g_line_seen = true;
  });
}

TEST(Heartbeat, PeriodAndSlices) {
  struct Case {
    const char* text;
    double period;
    int slices;
  };
  const Case cases[] = {{nullptr, 5.0, 20}, {"", 5.0, 20}, {"0.1", 0.1, 1}, {"0.5", 0.5, 2},
                        {"2", 2.0, 8},     {"0", 0.0, 0},  {"-3", -3.0, 0}, {"abc", 0.0, 0}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(heartbeat_period_from_text(c.text), c.period) << (c.text ? c.text : "(null)");
    EXPECT_EQ(heartbeat_slices_per_beat(heartbeat_period_from_text(c.text)), c.slices)
        << (c.text ? c.text : "(null)");
  }
}

TEST(Heartbeat, StallDiagnosis) {
  heartbeat_stall_reset();
  testing::internal::CaptureStderr();
  // Crossing but presenting nothing: the second such beat dumps the ring, once per run.
  EXPECT_EQ(heartbeat_stall_observe(5, 5, 10, 1, 1, 0), 0);
  EXPECT_EQ(heartbeat_stall_observe(10, 5, 20, 1, 1, 0), 0);
  EXPECT_EQ(heartbeat_stall_observe(15, 5, 30, 1, 1, 0), 0);
  EXPECT_EQ(heartbeat_stall_observe(20, 5, 40, 1, 1, 0), 0);
  // Not crossing at all is a boundary stall.
  EXPECT_EQ(heartbeat_stall_observe(25, 5, 40, 0, 0, 0), 1);
  std::string out = testing::internal::GetCapturedStderr();
  size_t first = out.find("presented nothing for 10.0s while the guest kept crossing");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("presented nothing for", first + 1), std::string::npos) << "dumped twice";
  EXPECT_NE(out.find("crossed the host boundary NOT ONCE in the last 5.0s (crossings unchanged at 40)"),
            std::string::npos);
}

TEST(Heartbeat, LayoutReportNamesEveryRegion) {
  testing::internal::CaptureStderr();
  guest_layout_report();
  std::string out = testing::internal::GetCapturedStderr();
  for (const char* region : {"image", "modules", "reserve", "runtime", "heap", "views", "above"})
    EXPECT_NE(out.find(std::string("guest layout ") + region), std::string::npos) << region;
  EXPECT_NE(out.find("0x35000000-0x100000000: never mapped"), std::string::npos) << out;
}

TEST(HeartbeatDeathTest, FrameLimitEndsTheRunWithTheReports) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vd::config::runtime_config_register();
        setenv("VD_HEARTBEAT", "0.25", 1);
        log_to_stderr_noting("the first line is a baseline");
        heartbeat_start();
        // At least one beat (the baseline) before the limit, however long it takes.
        const double until = monotonic_s() + 120;
        while (!g_line_seen && monotonic_s() < until) usleep(1000);
        g_test_frame_limit = 1;
        sleep(120);  // the heartbeat ends the process long before
        _exit(9);
      },
      ::testing::ExitedWithCode(0),
      "first line is a baseline(.|\n)*-- no D3D8 device exists yet(.|\n)*frame limit was reached -- the shutdown reports follow(.|\n)*guest layout "
      "heap(.|\n)*threads: (.|\n)*boundary ring is not dumped");
}

TEST(HeartbeatDeathTest, SilentHeartbeatStillEndsAnInterruptedRunWithStatus4) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vd::config::runtime_config_register();
        vd::fault::block_interrupts();
        vd::fault::start_interrupt_waiter();
        setenv("VD_HEARTBEAT", "0", 1);
        heartbeat_start();
        kill(getpid(), SIGINT);
        sleep(120);  // the interrupt waiter ends the process long before
        _exit(9);
      },
      ::testing::ExitedWithCode(4),
      "liveness line is off \\(VD_HEARTBEAT=0\\)(.|\n)*INTERRUPTED(.|\n)*\\[HB\\] interrupted -- the shutdown reports "
      "follow");
}

}  // namespace
