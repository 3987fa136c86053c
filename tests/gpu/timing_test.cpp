// Frame timing: buckets and their edges, the slow-frame hook at 160 ms, nearest-rank
// percentiles over the ring and the heartbeat window, swapchain waits, host timers and
// the two heartbeat lines.
#include "gpu/timing.h"

#include <algorithm>

#include "renderer_test_support.h"
#include "tarsel/cvar.h"

namespace vd::gpu::test {
namespace {

// Nanoseconds in a millisecond; the timing calls here take and return nanoseconds.
constexpr uint64_t kMs = 1000000;

// The timing state, the slow-frame hook and the host timer setting are global, so the fixture
// clears them around each test. Time is simulated: tests pass their own timestamps, and only the
// host timers read a real clock.
class RendererTiming : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer_environment();
    gpu_frame_timing_reset();
    gpu_frame_timing_slow_hook = nullptr;
  }
  void TearDown() override {
    gpu_frame_timing_slow_hook = nullptr;
    tarsel::cvar::set_arg("gpu.host_timing", "0");
    // The timer keeps the setting it has read; forgetting it makes the next use read
    // gpu.host_timing again.
    gpu_host_timer_forget();
  }
  // Notes frames so that the given intervals follow one another.
  void intervals(const std::vector<uint64_t>& ns) {
    // The first note after a reset only sets the starting point. In a second call without a reset
    // it adds an interval of 1000 ns of its own, which matters to tests that count intervals.
    now_ += 1000;
    gpu_frame_timing_note(now_, frame_++);
    for (uint64_t i : ns) {
      now_ += i;
      gpu_frame_timing_note(now_, frame_++);
    }
  }
  uint64_t now_ = 1000000000;
  uint32_t frame_ = 0;
};

TEST_F(RendererTiming, Buckets) {
  // Lower edges belong to the upper bucket: 1999999 ns is still in bucket 1 and 2000000 opens
  // bucket 2. Bucket 12 has no upper end, so even UINT64_MAX lands there.
  struct Case {
    uint64_t ns;
    uint32_t bucket;
  } cases[] = {{0, 0},          {999999, 0},         {1000000, 1},   {1999999, 1},  {2000000, 2},
               {5999999, 3},    {6000000, 4},        {15999999, 5},  {16000000, 6}, {25000000, 7},
               {59999999, 8},   {60000000, 9},       {80000000, 10}, {120000000, 11}, {199999999, 11},
               {200000000, 12}, {UINT64_MAX, 12}};
  for (const Case& c : cases) EXPECT_EQ(gpu_frame_timing_bucket(c.ns), c.bucket) << c.ns;
  intervals({999999, 1000000, 200000000});
  uint32_t hist[kGpuTimingBuckets] = {};
  uint64_t total = 0, min = 0, max = 0;
  uint32_t count = 0;
  gpu_frame_timing_perf(&total, &min, &max, &count, hist);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(hist[0], 1u);
  EXPECT_EQ(hist[1], 1u);
  EXPECT_EQ(hist[12], 1u);
  EXPECT_EQ(min, 999999u);
  EXPECT_EQ(max, 200000000u);
  EXPECT_EQ(total, 999999u + 1000000u + 200000000u);
}

TEST_F(RendererTiming, TheFirstFrameAndTheFirstAfterAResetAddNoInterval) {
  gpu_frame_timing_note(5 * kMs, 0);
  // Starts at 9 so that the 0 below must have been written by the call; the null pointers skip the
  // other results.
  uint32_t count = 9;
  gpu_frame_timing_perf(nullptr, nullptr, nullptr, &count, nullptr);
  EXPECT_EQ(count, 0u);
  gpu_frame_timing_note(7 * kMs, 1);
  // The reset must also drop the last timestamp, or the next note would record 9 - 7 = 2 ms across
  // it.
  gpu_frame_timing_reset();
  gpu_frame_timing_note(9 * kMs, 2);
  gpu_frame_timing_perf(nullptr, nullptr, nullptr, &count, nullptr);
  EXPECT_EQ(count, 0u);
  gpu_frame_timing_note(12 * kMs, 3);
  uint64_t min = 0;
  gpu_frame_timing_perf(nullptr, &min, nullptr, &count, nullptr);
  EXPECT_EQ(count, 1u);
  // The one interval runs from the note at 9 ms to the note at 12 ms.
  EXPECT_EQ(min, 3 * kMs);
}

// Kept at namespace scope because the hook is set to a lambda that captures nothing.
std::vector<std::pair<uint32_t, uint64_t>> g_slow;

TEST_F(RendererTiming, SlowHookOnlyAbove160Ms) {
  g_slow.clear();
  gpu_frame_timing_slow_hook = [](uint32_t frame, uint64_t ns) { g_slow.emplace_back(frame, ns); };
  // Exactly 160 ms does not fire the hook and one nanosecond more does.
  intervals({160000000, 160000001, 10 * kMs});
  ASSERT_EQ(g_slow.size(), 1u);
  // The starting note is frame 0, so the second interval ends at frame 2, the number the hook
  // receives.
  EXPECT_EQ(g_slow[0].first, 2u);
  EXPECT_EQ(g_slow[0].second, 160000001u);
}

TEST_F(RendererTiming, SlowFrameReportNamesTheHostShare) {
  LogCapture log;
  gpu_frame_timing_report_install();
  intervals({250 * kMs});
  EXPECT_EQ(log.count("took 250 ms; its host draw and upload share was not timed (gpu.host_timing=1 times it)"), 1)
      << log.text();
  tarsel::cvar::set_arg("gpu.host_timing", "1");
  // Without this the timer would go on using the setting it had already read, and the line would
  // again say the share was not timed.
  gpu_host_timer_forget();
  intervals({300 * kMs});
  // The shares are 0.0 because the timer is armed but no draw or upload was timed during the
  // frame.
  EXPECT_EQ(log.count("took 300 ms; host draw 0.0 ms + upload 0.0 ms"), 1) << log.text();
}

TEST_F(RendererTiming, PercentilesAreNearestRank) {
  // The ones show that an empty history really writes zeros.
  uint64_t p50 = 1, p95 = 1, p99 = 1;
  uint32_t count = 1;
  gpu_frame_timing_percentiles(&p50, &p95, &p99, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(p50 + p95 + p99, 0u);
  intervals({7 * kMs});
  gpu_frame_timing_percentiles(&p50, &p95, &p99, &count);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(p50, 7 * kMs);
  EXPECT_EQ(p95, 7 * kMs);
  EXPECT_EQ(p99, 7 * kMs);
  gpu_frame_timing_reset();
  std::vector<uint64_t> ms;
  for (uint64_t i = 100; i >= 1; --i) ms.push_back(i * kMs);  // recorded out of order
  intervals(ms);
  gpu_frame_timing_percentiles(&p50, &p95, &p99, &count);
  EXPECT_EQ(count, 100u);
  // With 100 samples the nearest rank of p is ceil(100 * p / 100), the p-th smallest; as the
  // samples are 1 to 100 ms, the value equals p.
  EXPECT_EQ(p50, 50 * kMs);
  EXPECT_EQ(p95, 95 * kMs);
  EXPECT_EQ(p99, 99 * kMs);
  gpu_frame_timing_percentiles(nullptr, &p95, &p99, &count);  // nothing written
}

TEST_F(RendererTiming, TheRingKeepsTheNewest262144) {
  std::vector<uint64_t> ns;
  // Rising, distinct values make each interval show its own position, so the percentiles reveal
  // which samples the ring kept.
  for (uint64_t i = 1; i <= 300000; ++i) ns.push_back(i);
  intervals(ns);
  uint64_t p50 = 0, p95 = 0, p99 = 0;
  uint32_t count = 0;
  gpu_frame_timing_percentiles(&p50, &p95, &p99, &count);
  ASSERT_EQ(count, kGpuTimingRing);
  const uint64_t oldest = 300000 - kGpuTimingRing + 1;  // 37,857
  // The + 99 rounds the rank up in integer arithmetic and the - 1 makes it an offset from the
  // oldest value: p50 has rank 131072, which gives 37857 + 131072 - 1 = 168928.
  auto rank = [&](uint64_t p) { return oldest + (uint64_t(kGpuTimingRing) * p + 99) / 100 - 1; };
  EXPECT_EQ(p50, rank(50));
  EXPECT_EQ(p95, rank(95));
  EXPECT_EQ(p99, rank(99));
  uint32_t intervals_total = 0;
  gpu_frame_timing_perf(nullptr, nullptr, nullptr, &intervals_total, nullptr);
  // The running totals are not bound by the ring and still count the intervals it has dropped.
  EXPECT_EQ(intervals_total, 300000u);
}

TEST_F(RendererTiming, HeartbeatLinesAndTheirWindow) {
  LogCapture log;
  intervals({10 * kMs, 20 * kMs, 30 * kMs});
  gpu_frame_timing_report_interval();
  EXPECT_EQ(log.count("[HB]           perf: frame wall avg 20.0 ms min 10.0 max 30.0 (of 3 intervals) -- host draw "
                      "and upload not timed (gpu.host_timing=1 times them), "),
            1)
      << log.text();
  // With three samples p50 takes rank ceil(1.5) = 2, which is 20 ms, and p95 and p99 both take
  // rank 3, which is 30 ms.
  EXPECT_EQ(log.count("[HB]           frame ms p50 20.00 p95 30.00 p99 30.00 over 3 interval(s) since the last "
                      "heartbeat"),
            1)
      << log.text();
  gpu_frame_timing_report_interval();  // no frame since: an empty window
  EXPECT_EQ(log.count("frame ms p50 0.00 p95 0.00 p99 0.00 over 0 interval(s)"), 1) << log.text();
}

TEST_F(RendererTiming, SwapchainWaits) {
  uint64_t total0 = 0, longest0 = 0;
  uint32_t n0 = 0, fast0 = 0;
  // These totals survive a reset, so other tests may have added to them; the checks below compare
  // differences.
  gpu_frame_timing_swapchain_wait(&total0, &n0, &fast0, &longest0);
  // One nanosecond under 1 ms counts as a fast wait, while exactly 1 ms does not.
  gpu_frame_timing_note_swapchain_wait(999999);
  gpu_frame_timing_note_swapchain_wait(1000000);
  gpu_frame_timing_reset();  // kept across a reset
  uint64_t total = 0, longest = 0;
  uint32_t n = 0, fast = 0;
  gpu_frame_timing_swapchain_wait(&total, &n, &fast, &longest);
  EXPECT_EQ(n - n0, 2u);
  EXPECT_EQ(fast - fast0, 1u);
  EXPECT_EQ(total - total0, 1999999u);
  // The longest wait covers the whole process, so an earlier, longer one may still hold the
  // record.
  EXPECT_EQ(longest, std::max<uint64_t>(longest0, 1000000));
}

TEST_F(RendererTiming, HostTimersOnlyWhenArmed) {
  gpu_host_timer_forget();
  EXPECT_EQ(gpu_host_timer_armed(), 0);
  // A disarmed timer returns 0 in place of a time, and passing such zeros on to the upload call
  // adds nothing.
  EXPECT_EQ(gpu_host_timer_ns(), 0u);
  const GpuHostTimerTotals before = gpu_host_timer_totals();
  gpu_host_timer_upload(0, 0);
  EXPECT_EQ(gpu_host_timer_totals().upload, before.upload);
  tarsel::cvar::set_arg("gpu.host_timing", "1");
  gpu_host_timer_forget();
  ASSERT_EQ(gpu_host_timer_armed(), 1);
  gpu_host_timer_frame_reset();
  const uint64_t start = gpu_host_timer_ns();
  ASSERT_NE(start, 0u);
  // The first two times bound the allocation, 3000 - 1000 = 2000 ns exactly. Recording runs from
  // the second time to the moment of the call, so only its lower bound of 1000 ns is known.
  gpu_host_timer_upload(start - 3000, start - 1000);
  gpu_host_timer_draw(start - 5000);
  const GpuHostTimerTotals after = gpu_host_timer_totals();
  EXPECT_EQ(after.alloc - before.alloc, 2000u);
  EXPECT_GE(after.record - before.record, 1000u);
  EXPECT_EQ(after.upload - before.upload, (after.alloc - before.alloc) + (after.record - before.record));
  // The draw began 5000 ns before start and ends when the call is made, so at least that much is
  // recorded.
  EXPECT_GE(gpu_host_timer_frame().draw, 5000u);
  EXPECT_EQ(gpu_host_timer_frame().upload, after.upload - before.upload);
  // This clears the per-frame figures; the tests above use the running totals as differences
  // instead.
  gpu_host_timer_frame_reset();
  EXPECT_EQ(gpu_host_timer_frame().upload, 0u);
}

}  // namespace
}  // namespace vd::gpu::test
