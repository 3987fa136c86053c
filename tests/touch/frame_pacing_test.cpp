// Frame pacing over the look-alike (mapped 1 MiB above its linked base, so every address the
// pacing derives must come from the mapped image): the sleep computation, the accessor's
// answers, the limiter's frame loop on a fake clock (its timer routine overridden to step
// 2 ms per read), clock reads from translated code through the leaf, and unpaced mode.
#include "touch/frame_pacing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "guest/boundary.h"
#include "tarsel/cvar.h"
#include "tests/game/game_test_support.h"

namespace {

using namespace inputfixture;
using namespace vd::native;

float g_fake_now = 0;
void fake_timer(X86pCpu* cpu) {
  g_fake_now += 0.002f;
  memcpy(g_guest_memory_base + at(kFrameNow), &g_fake_now, 4);
  cpu->esp += 4;
}

TEST(FramePacingSleep, EndsAQuarterMillisecondBeforeTheFrameIsDue) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float cap, last, now;
    uint32_t us;
  } cases[] = {
      {1.0f / 60, 0.010f, 0.012f, 14416},   // min(0.016667, 0.014667) x 10^6 - 250
      {1.0f / 60, 0.010f, 0.030f, 0},       // already past the cap
      {1.0f / 60, 0.012f, 0.010f, 16416},   // a clock that went back waits one cap at most
      {0.0003f, 0.0f, 0.0f, 0},             // 50 us left: below 100 gives 0
      {kNaN, 0.0f, 0.0f, 0},
      {1e5f, 0.0f, 0.0f, 4294967295u},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_limiter_sleep_us(c.cap, c.last, c.now), c.us) << c.cap << " " << c.now;
}

struct FramePacing : gametest::GameTest {
  void SetUp() override {
    GameTest::SetUp();
    static bool timer = [] { return x86_register_override("Vordo.exe", kFrameTimer, fake_timer) > 0; }();
    ASSERT_TRUE(timer);
    tarsel::cvar::set_arg("unpaced", "0");
    frame_pacing_reset_for_tests();
    g_fake_now = 0;
    LookAlike::set_float(kLimiterObject + 24, 1.0f / 60);
    LookAlike::set_float(kLimiterObject + 28, 0);
    clear_hud_log();
  }
  void construct_clock(bool on) { LookAlike::set_byte(kClockFlag, on ? 0x81 : 0x80); }
  void call_with(uint32_t routine, std::initializer_list<uint32_t> args) {
    cpu.esp -= 4 * uint32_t(args.size());
    uint32_t a = cpu.esp;
    for (uint32_t v : args) gametest::put32(a, v), a += 4;
    x86_guest_call_args(&cpu, routine, 0);
    cpu.esp += 4 * uint32_t(args.size());
  }
};

TEST_F(FramePacing, AccessorAnswersTheClockObjectOnceItIsConstructed) {
  hud_answer(kClockAccessorStub, 0x1234);
  construct_clock(false);
  call_with(at(kClockAccessorRoutine), {});
  EXPECT_EQ(cpu.eax, 0x1234u) << "not constructed: the game's own accessor";
  EXPECT_EQ(hud_calls(kClockAccessorStub), 1u);
  construct_clock(true);
  call_with(at(kClockAccessorRoutine), {});
  EXPECT_EQ(cpu.eax, at(kClockObjectAddress));
  EXPECT_EQ(hud_calls(kClockAccessorStub), 1u);
  EXPECT_EQ(frame_pacing_counters().sleeps, 0u) << "only the limiter's call sleeps";
}

// Each frame reads the clock 2 ms after the last one ended: the host sleeps cap - 2 ms less
// the game's own last 250 us, then the game's wait covers the rest.
TEST_F(FramePacing, LimiterCallSleepsUntilAQuarterMillisecondBeforeTheFrameIsDue) {
  construct_clock(true);
  call_with(at(kFrameLoop), {3});
  const FramePacingCounters n = frame_pacing_counters();
  EXPECT_EQ(n.mode, 0);
  EXPECT_EQ(n.sleeps, 3u);
  EXPECT_EQ(n.sleep_us, 3u * 14416u);
  EXPECT_EQ(hud_calls(kClockAccessorStub), 0u);
}

TEST_F(FramePacing, TranslatedReadsAreAnsweredByTheLeaf) {
  construct_clock(true);
  call_with(at(kClockReadLoop), {1000});
  EXPECT_EQ(cpu.eax, at(kClockObjectAddress));
  const FramePacingCounters n = frame_pacing_counters();
  EXPECT_EQ(n.calls + n.leaf_answers, 1000u);
  EXPECT_GE(n.leaf_answers, 990u) << "after the first use the leaf answers in place";
  EXPECT_EQ(hud_calls(kClockAccessorStub), 0u);
  // Not constructed: the leaf declines and the game's accessor runs.
  construct_clock(false);
  call_with(at(kClockReadLoop), {3});
  EXPECT_EQ(hud_calls(kClockAccessorStub), 3u);
}

TEST_F(FramePacing, UnpacedZeroesTheCapBeforeEveryRead) {
  tarsel::cvar::set_arg("unpaced", "1");
  construct_clock(true);
  call_with(at(kFrameLoop), {2});
  const FramePacingCounters n = frame_pacing_counters();
  EXPECT_EQ(n.mode, 1);
  EXPECT_EQ(n.sleeps, 0u);
  EXPECT_EQ(LookAlike::word(kLimiterObject + 24), 0u);
  char line[64];
  snprintf(line, sizeof line, "VD_UNPACED: the game's frame cap at 0x%08x is zeroed", at(kLimiterObject + 24));
  EXPECT_TRUE(log.has(line)) << log.text();
  tarsel::cvar::set_arg("unpaced", "0");
}

}  // namespace
