// WINMM multimedia timers: slots and ids, the refusals, and callbacks fired by the pump at
// the right guest times (once per pump, missed periods not made up, one-shots once).
#include "win32/winmm/winmm.h"

#include <vector>

#include "win32/kernel32/kernel32_test_support.h"
#include "guest/guest_clock.h"
#include "guest/dll_boundary.h"

using namespace vd::native;
using k32test::GuestCall;
using k32test::LogCapture;

namespace {

struct Fired {
  uint32_t fn;
  uint32_t id;
  uint32_t user;
};
std::vector<Fired> g_fired;
GuestCall* g_inner = nullptr;
bool g_set_from_callback = false;

uint32_t fake_guest(uint32_t fn, const uint32_t* args, int count) {
  EXPECT_EQ(count, 5);
  g_fired.push_back({fn, args[0], args[2]});
  if (g_set_from_callback && g_inner) {
    g_set_from_callback = false;
    g_inner->call(imp_WINMM_timeSetEvent, {1, 0, 0x9000, 0, 0});
  }
  return 0;
}

class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    winmm_reset_for_tests();
    guest_clock_set_unbounded(1);
    win_set_guest_caller_for_tests(fake_guest);
    g_fired.clear();
    g_inner = &inner;
  }
  void TearDown() override {
    win_set_guest_caller_for_tests(nullptr);
    g_inner = nullptr;
  }
  uint32_t set(uint32_t delay, uint32_t fn, uint32_t user, uint32_t flags) {
    g.call(imp_WINMM_timeSetEvent, {delay, 1, fn, user, flags});
    return g.eax();
  }
  GuestCall g, inner;
};

TEST_F(Timers, PeriodicTimerFiresOncePerPumpFromThePumpTime) {
  // Due 16 ms after the moment it was set, between these two readings of the clock.
  double before = guest_clock_now_s();
  uint32_t id = set(16, 0x4000, 0xAB, 1);
  double after = guest_clock_now_s();
  ASSERT_EQ(id, 1u);
  EXPECT_GE(g_timer[0].due, before + 0.016 - 1e-9);
  EXPECT_LE(g_timer[0].due, after + 0.016 + 1e-9);
  winmm_timers_pump_at(g_timer[0].due - 0.001);
  EXPECT_TRUE(g_fired.empty());
  double late = g_timer[0].due + 0.0845;  // a 100 ms sleep: once, not six times
  winmm_timers_pump_at(late);
  ASSERT_EQ(g_fired.size(), 1u);
  EXPECT_EQ(g_fired[0].fn, 0x4000u);
  EXPECT_EQ(g_fired[0].id, 1u);
  EXPECT_EQ(g_fired[0].user, 0xABu);
  EXPECT_DOUBLE_EQ(g_timer[0].due, late + 0.016);
  LogCapture log;
  winmm_report();
  EXPECT_EQ(log.count("1 timer callback(s) run from 2 pump(s), 1 timer(s) still live"), 1);
  EXPECT_EQ(log.count("average lateness 84 ms"), 1);
}

TEST_F(Timers, OneShotFiresOnceAndIsThenUnknown) {
  uint32_t id = set(5, 0x4000, 0, 0);
  winmm_timers_pump_at(guest_clock_now_s() + 1);
  winmm_timers_pump_at(guest_clock_now_s() + 2);
  EXPECT_EQ(g_fired.size(), 1u);
  g.call(imp_WINMM_timeKillEvent, {id});
  EXPECT_EQ(g.eax(), 97u);
  EXPECT_EQ(g.esp_delta(), 8u);
}

TEST_F(Timers, RefusalsTakeNoSlot) {
  LogCapture log;
  struct Case {
    uint32_t fn;
    uint32_t flags;
  } const cases[] = {{0x4000, 0x10}, {0x4000, 0x20}, {0, 1}};
  for (const Case& c : cases) EXPECT_EQ(set(10, c.fn, 0, c.flags), 0u);
  EXPECT_EQ(log.count("callback type 0x10"), 1);
  EXPECT_EQ(log.count("callback type 0x20"), 1);
  for (const TimerSlot& s : g_timer) EXPECT_EQ(s.live, 0);
  for (int i = 1; i <= kTimerSlots; ++i) EXPECT_EQ(set(10, 0x4000, 0, 1), static_cast<uint32_t>(i));
  EXPECT_EQ(set(10, 0x4000, 0, 1), 0u);
  EXPECT_EQ(log.count("all 16 timer slots are live"), 1);
  g.call(imp_WINMM_timeKillEvent, {7});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(set(10, 0x4000, 0, 1), 7u);  // the freed slot is taken again
  for (uint32_t bad : {0u, 17u}) {
    g.call(imp_WINMM_timeKillEvent, {bad});
    EXPECT_EQ(g.eax(), 97u);
  }
}

TEST_F(Timers, ZeroDelayIsDueOneMillisecondLater) {
  // Due 1 ms after the moment it was set, somewhere between these two readings of the clock
  // (however long a busy machine takes between them).
  double before = guest_clock_now_s();
  set(0, 0x4000, 0, 0);
  double after = guest_clock_now_s();
  EXPECT_EQ(g_timer[0].period_ms, 1u);
  EXPECT_GE(g_timer[0].due, before + 0.001 - 1e-9);
  EXPECT_LE(g_timer[0].due, after + 0.001 + 1e-9);
}

TEST_F(Timers, NextDueIsCappedAndZeroWhenOverdue) {
  EXPECT_EQ(winmm_next_due_ms(1000), 1000u);
  // A timer due in 5 s: a longer cap gives way to it, a shorter cap holds (whatever time the
  // machine takes between these lines).
  set(5000, 0x4000, 0, 1);
  EXPECT_LE(winmm_next_due_ms(10000), 5000u);
  EXPECT_EQ(winmm_next_due_ms(2), 2u);
  g_timer[0].due = guest_clock_now_s() - 0.5;
  EXPECT_EQ(winmm_next_due_ms(1000), 0u);
}

TEST_F(Timers, TimerSetInsideACallbackIsNotDueInTheSamePump) {
  set(1, 0x4000, 0, 0);
  g_set_from_callback = true;
  double t = guest_clock_now_s() + 0.5;
  winmm_timers_pump_at(t);
  ASSERT_EQ(g_fired.size(), 1u);
  EXPECT_EQ(g_fired[0].fn, 0x4000u);
  // The new one took the freed slot 1 and is due after the time it was set.
  EXPECT_EQ(g_timer[0].callback, 0x9000u);
  EXPECT_EQ(g_timer[0].live, 1);
}

TEST_F(Timers, ReportsNeverAndNeverFired) {
  LogCapture log;
  winmm_report();
  EXPECT_EQ(log.count("no multimedia timer was ever set"), 1);
  set(250, 0x4000, 0, 1);
  winmm_report();
  EXPECT_EQ(log.count("timer 1 (250 ms) has NEVER fired"), 1);
  int live = -1;
  EXPECT_EQ(winmm_counts(nullptr, nullptr, &live), 1);
  EXPECT_EQ(live, 1);
}

}  // namespace
