// Frame timing statistics. Every field the heartbeat or the console reads from its own
// thread is a relaxed atomic: a report may mix values of two neighbouring frames, but no
// read is torn.
#include "gpu/timing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>

#include "gpu/resources.h"
#include "gpu/upload.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace vd::gpu {

// Turns frame-end times into wall intervals and keeps running sums, a histogram and a ring of
// recent intervals, beside separate totals for swapchain waits and timed host work.
// gpu_frame_timing_note feeds the interval fields, then calls this hook for a slow frame; the
// logger that gpu_frame_timing_report_install puts here also reads the per-frame host sums, so
// those must be reset after the note, not before. gpu_frame_timing_report_interval gathers the
// figures into two log lines. Percentile queries copy from the ring into one shared buffer under a
// lock that the noting path does not take.
GpuSlowFrameHook gpu_frame_timing_slow_hook = nullptr;

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
// Masking stands in for a modulo on ring positions, which works only while kGpuTimingRing is a
// power of two.
constexpr uint32_t kRingMask = kGpuTimingRing - 1;

// Upper bounds (exclusive) of buckets 0..11; bucket 12 is everything from 200 ms.
constexpr uint64_t kBucketBelowNs[kGpuTimingBuckets - 1] = {
    1000000,  2000000,  4000000,  6000000,  10000000,  16000000,
    25000000, 40000000, 60000000, 80000000, 120000000, 200000000,
};

// Zero means no frame end is known yet, so the next note only records its time.
std::atomic<uint64_t> g_last_frame_end_ns{0};
std::atomic<uint64_t> g_frame_ns{0};
std::atomic<uint64_t> g_frame_ns_min{0}, g_frame_ns_max{0};
std::atomic<uint32_t> g_frame_intervals{0};
std::atomic<uint32_t> g_hist[kGpuTimingBuckets];
// g_recent_next is the slot the next interval goes to. Both counts stop at kGpuTimingRing; a reset
// clears them both, and an answered window query clears g_window_count as well.
std::atomic<uint32_t> g_recent_count{0}, g_recent_next{0}, g_window_count{0};
std::atomic<uint64_t> g_recent[kGpuTimingRing];
// Bumped by every noted interval and every reset: a percentile answer computed at one
// generation holds until the next.
std::atomic<uint64_t> g_generation{1};

// The selection buffer and the last answer, shared by every reader (heartbeat, console).
struct PercentileAnswer {
  // g_generation starts at 1 and counts up, so this zero keeps the initial empty answer from being
  // served as a cached one.
  uint64_t generation = 0;
  uint32_t count = 0;
  uint64_t p50 = 0, p95 = 0, p99 = 0;
};
std::mutex g_percentile_lock;
// Takes 2 MiB (262,144 values of 8 bytes), so it is kept off the stack. g_percentile_lock guards
// it and g_answer.
uint64_t g_sorted[kGpuTimingRing];
PercentileAnswer g_answer;

std::atomic<uint64_t> g_swap_wait_ns{0}, g_swap_wait_longest{0};
std::atomic<uint32_t> g_swap_acquisitions{0}, g_swap_fast{0};

// The cached gpu.host_timing setting: -1 means not read yet, otherwise 0 or 1.
std::atomic<int> g_armed{-1};
std::atomic<uint64_t> g_total_draw{0}, g_total_upload{0}, g_total_alloc{0}, g_total_record{0};
std::atomic<uint64_t> g_frame_draw{0}, g_frame_upload{0};

// The load and the store are two steps, so two threads adding to the same counter could lose an
// addition. Each counter needs a single writer thread.
void add(std::atomic<uint64_t>& a, uint64_t v) { a.store(a.load(kRelaxed) + v, kRelaxed); }

// Nearest rank over the last `count` intervals of the ring. Only the three ranks are
// selected (each selection leaves the larger values after it, so the next one searches the
// rest), and the answer is kept until an interval is noted or the window is reset.
void percentiles_of(uint32_t count, uint64_t* p50, uint64_t* p95, uint64_t* p99) {
  if (count == 0) {
    *p50 = *p95 = *p99 = 0;
    return;
  }
  std::lock_guard<std::mutex> held(g_percentile_lock);
  // Read before the ring is copied: an interval noted during the copy moves the generation on, so
  // the answer stored below no longer matches and the next query selects afresh. The acquire pairs
  // with the release in gpu_frame_timing_note and makes the ring writes before that bump visible.
  const uint64_t generation = g_generation.load(std::memory_order_acquire);
  // The count is part of the key because the two public queries can ask for different spans at the
  // same generation.
  if (g_answer.generation == generation && g_answer.count == count) {
    *p50 = g_answer.p50;
    *p95 = g_answer.p95;
    *p99 = g_answer.p99;
    return;
  }
  const uint32_t next = g_recent_next.load(kRelaxed);
  // Unsigned wrap plus the mask steps back across the start of the ring: with next 2 and count 5
  // this gives slot 262141, and the copy reads 262141 to 262143, then 0 and 1.
  const uint32_t oldest = (next - count) & kRingMask;
  for (uint32_t i = 0; i < count; ++i) g_sorted[i] = g_recent[(oldest + i) & kRingMask].load(kRelaxed);
  uint64_t* const end = g_sorted + count;
  uint64_t* searched = g_sorted;  // everything before it is placed and below what follows
  // Ask for ranks in rising order, since the searched range only shrinks from the left. With 10
  // intervals p50 is rank 5 (index 4) and p95 is rank 10 (index 9); p99 is rank 10 too, already
  // placed, so it is returned without another selection.
  auto rank = [&](uint32_t p) {
    const uint64_t r = (uint64_t(count) * p + 99) / 100;  // ceil(count * p / 100)
    uint64_t* nth = g_sorted + (r == 0 ? 0 : r - 1);
    if (nth >= searched) {
      std::nth_element(searched, nth, end);
      searched = nth + 1;
    }
    return *nth;
  };
  g_answer.p50 = *p50 = rank(50);
  g_answer.p95 = *p95 = rank(95);
  g_answer.p99 = *p99 = rank(99);
  g_answer.count = count;
  g_answer.generation = generation;
}

double ms(uint64_t ns) { return double(ns) / 1e6; }

void slow_frame_report(uint32_t frame, uint64_t interval_ns) {
  if (!gpu_host_timer_armed()) {
    tarsel_log_warn("vd", "gpu: frame %lu took %.0f ms; its host draw and upload share was not timed "
                          "(gpu.host_timing=1 times it)",
                    (unsigned long)frame, ms(interval_ns));
    return;
  }
  // These sums run since the last gpu_host_timer_frame_reset, so they describe this frame alone
  // only if that reset followed the previous frame's note.
  GpuHostTimerFrame f = gpu_host_timer_frame();
  tarsel_log_warn("vd", "gpu: frame %lu took %.0f ms; host draw %.1f ms + upload %.1f ms, the rest is guest logic "
                        "and the submit",
                  (unsigned long)frame, ms(interval_ns), ms(f.draw), ms(f.upload));
}

}  // namespace

// Only the difference between two readings means anything; setting the system time does not make
// this clock jump.
uint64_t gpu_monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// The first bound above the interval wins, so a value equal to a bound goes one bucket up:
// 16,000,000 ns is bucket 6, and 200,000,000 ns passes every bound and lands in bucket 12.
uint32_t gpu_frame_timing_bucket(uint64_t interval_ns) {
  for (uint32_t i = 0; i < kGpuTimingBuckets - 1; ++i)
    if (interval_ns < kBucketBelowNs[i]) return i;
  return kGpuTimingBuckets - 1;
}

void gpu_frame_timing_note(uint64_t now_ns, uint32_t frame) {
  const uint64_t last = g_last_frame_end_ns.load(kRelaxed);
  g_last_frame_end_ns.store(now_ns, kRelaxed);
  if (last == 0) return;
  // The subtraction is unsigned, so now_ns must not be earlier than the previous call's value, or
  // the interval becomes huge.
  const uint64_t interval = now_ns - last;
  add(g_frame_ns, interval);
  g_frame_intervals.store(g_frame_intervals.load(kRelaxed) + 1, kRelaxed);
  const uint64_t min = g_frame_ns_min.load(kRelaxed);
  // A zero minimum stands for "none yet"; without that test the initial zero would stay the
  // minimum.
  if (min == 0 || interval < min) g_frame_ns_min.store(interval, kRelaxed);
  if (interval > g_frame_ns_max.load(kRelaxed)) g_frame_ns_max.store(interval, kRelaxed);
  std::atomic<uint32_t>& bucket = g_hist[gpu_frame_timing_bucket(interval)];
  bucket.store(bucket.load(kRelaxed) + 1, kRelaxed);
  const uint32_t slot = g_recent_next.load(kRelaxed);
  g_recent[slot].store(interval, kRelaxed);
  g_recent_next.store((slot + 1) & kRingMask, kRelaxed);
  if (g_recent_count.load(kRelaxed) < kGpuTimingRing) g_recent_count.store(g_recent_count.load(kRelaxed) + 1, kRelaxed);
  if (g_window_count.load(kRelaxed) < kGpuTimingRing) g_window_count.store(g_window_count.load(kRelaxed) + 1, kRelaxed);
  // Comes after the slot and index writes, so a reader that sees the new generation also sees this
  // interval.
  g_generation.fetch_add(1, std::memory_order_release);
  // Runs on the calling thread once the figures include this interval. An interval of exactly 160
  // ms is not reported.
  if (interval > kGpuSlowFrameNs && gpu_frame_timing_slow_hook) gpu_frame_timing_slow_hook(frame, interval);
}

void gpu_frame_timing_note_swapchain_wait(uint64_t ns) {
  add(g_swap_wait_ns, ns);
  g_swap_acquisitions.store(g_swap_acquisitions.load(kRelaxed) + 1, kRelaxed);
  if (ns < 1000000) g_swap_fast.store(g_swap_fast.load(kRelaxed) + 1, kRelaxed);
  if (ns > g_swap_wait_longest.load(kRelaxed)) g_swap_wait_longest.store(ns, kRelaxed);
}

// Clearing the last frame end keeps the time across the reset from counting as an interval. Old
// ring values can stay, because the zero counts put them out of reach. Swapchain and host timer
// figures keep running.
void gpu_frame_timing_reset() {
  g_frame_ns.store(0, kRelaxed);
  g_frame_ns_min.store(0, kRelaxed);
  g_frame_ns_max.store(0, kRelaxed);
  g_last_frame_end_ns.store(0, kRelaxed);
  g_frame_intervals.store(0, kRelaxed);
  for (auto& h : g_hist) h.store(0, kRelaxed);
  g_recent_count.store(0, kRelaxed);
  g_recent_next.store(0, kRelaxed);
  g_window_count.store(0, kRelaxed);
  g_generation.fetch_add(1, std::memory_order_release);
}

void gpu_frame_timing_perf(uint64_t* total_ns, uint64_t* min_ns, uint64_t* max_ns, uint32_t* intervals,
                           uint32_t histogram[kGpuTimingBuckets]) {
  if (total_ns) *total_ns = g_frame_ns.load(kRelaxed);
  if (min_ns) *min_ns = g_frame_ns_min.load(kRelaxed);
  if (max_ns) *max_ns = g_frame_ns_max.load(kRelaxed);
  if (intervals) *intervals = g_frame_intervals.load(kRelaxed);
  if (histogram)
    for (uint32_t i = 0; i < kGpuTimingBuckets; ++i) histogram[i] = g_hist[i].load(kRelaxed);
}

void gpu_frame_timing_swapchain_wait(uint64_t* total_ns, uint32_t* acquisitions, uint32_t* fast,
                                     uint64_t* longest_ns) {
  if (total_ns) *total_ns = g_swap_wait_ns.load(kRelaxed);
  if (acquisitions) *acquisitions = g_swap_acquisitions.load(kRelaxed);
  if (fast) *fast = g_swap_fast.load(kRelaxed);
  if (longest_ns) *longest_ns = g_swap_wait_longest.load(kRelaxed);
}

void gpu_frame_timing_percentiles(uint64_t* p50, uint64_t* p95, uint64_t* p99, uint32_t* count) {
  // With any output null nothing is written at all, unlike the two getters above, which skip null
  // outputs one by one.
  if (!p50 || !p95 || !p99 || !count) return;
  *count = g_recent_count.load(kRelaxed);
  percentiles_of(*count, p50, p95, p99);
}

// An answer restarts the window by dropping its count while the ring keeps its values, so a second
// caller would shorten the span the first one sees.
void gpu_frame_timing_window_percentiles(uint64_t* p50, uint64_t* p95, uint64_t* p99, uint32_t* count) {
  if (!p50 || !p95 || !p99 || !count) return;
  *count = g_window_count.load(kRelaxed);
  percentiles_of(*count, p50, p95, p99);
  g_window_count.store(0, kRelaxed);
}

void gpu_frame_timing_report_install() { gpu_frame_timing_slow_hook = slow_frame_report; }

// Average, minimum and maximum run since the start or the last reset, while the percentile line
// covers one window and starts the next.
void gpu_frame_timing_report_interval() {
  uint64_t total = 0, min = 0, max = 0;
  uint32_t count = 0;
  gpu_frame_timing_perf(&total, &min, &max, &count, nullptr);
  char host[192];
  if (gpu_host_timer_armed()) {
    GpuHostTimerTotals t = gpu_host_timer_totals();
    // Guards the division before the first interval; 30 ms of draw over 20 intervals gives 1.50
    // ms/frame.
    auto per = [count](uint64_t ns) { return count ? ms(ns) / count : 0.0; };
    std::snprintf(host, sizeof host, "host draw %.2f ms/frame, host upload %.2f ms/frame (alloc %.2f + record %.2f)",
                  per(t.draw), per(t.upload), per(t.alloc), per(t.record));
  } else {
    std::snprintf(host, sizeof host, "host draw and upload not timed (gpu.host_timing=1 times them)");
  }
  uint64_t wait = 0, longest = 0;
  uint32_t acquisitions = 0, fast = 0;
  gpu_frame_timing_swapchain_wait(&wait, &acquisitions, &fast, &longest);
  uint32_t pages = 0;
  uint64_t page_allocs = 0, staged = 0;
  gpu_staging_ring_stats(&pages, &page_allocs, &staged);
  vd_log_info("[HB]           perf: frame wall avg %.1f ms min %.1f max %.1f (of %lu intervals) -- %s, %lu uploads "
              "and %lu transfer-buffer alloc(s) batched into %lu copy command buffer(s), swapchain wait %.2f "
              "ms/frame over %lu acquisition(s), %lu of which returned in under 1 ms and the longest took %.1f ms",
              count ? ms(total) / count : 0.0, ms(min), ms(max), (unsigned long)count, host,
              (unsigned long)gpu_resource_uploads(), (unsigned long)page_allocs,
              (unsigned long)gpu_upload_batch_submits(), acquisitions ? ms(wait) / acquisitions : 0.0,
              (unsigned long)acquisitions, (unsigned long)fast, ms(longest));
  uint64_t p50 = 0, p95 = 0, p99 = 0;
  uint32_t window = 0;
  gpu_frame_timing_window_percentiles(&p50, &p95, &p99, &window);
  vd_log_info("[HB]           frame ms p50 %.2f p95 %.2f p99 %.2f over %lu interval(s) since the last heartbeat",
              ms(p50), ms(p95), ms(p99), (unsigned long)window);
}

// The setting is read once, so a later change goes unnoticed until gpu_host_timer_forget.
int gpu_host_timer_armed() {
  int armed = g_armed.load(kRelaxed);
  if (armed < 0) {
    armed = tarsel_cvar_flag("gpu.host_timing", 0) ? 1 : 0;
    g_armed.store(armed, kRelaxed);
  }
  return armed;
}

void gpu_host_timer_forget() { g_armed.store(-1, kRelaxed); }

// Zero marks a start taken while timing was off. The stop functions drop it; otherwise arming the
// timer midway would add the whole clock reading as one duration.
uint64_t gpu_host_timer_ns() { return gpu_host_timer_armed() ? gpu_monotonic_ns() : 0; }

void gpu_host_timer_draw(uint64_t start) {
  if (!gpu_host_timer_armed() || start == 0) return;
  const uint64_t d = gpu_monotonic_ns() - start;
  add(g_total_draw, d);
  add(g_frame_draw, d);
}

void gpu_host_timer_upload(uint64_t start, uint64_t mid) {
  if (!gpu_host_timer_armed() || start == 0) return;
  const uint64_t now = gpu_monotonic_ns();
  // Keeps both parts non-negative and adding up to the whole: start 100, mid 0 and now 150 count
  // as 0 of alloc and 50 of record.
  if (mid < start) mid = start;
  add(g_total_alloc, mid - start);
  add(g_total_record, now - mid);
  add(g_total_upload, now - start);
  add(g_frame_upload, now - start);
}

GpuHostTimerTotals gpu_host_timer_totals() {
  return {g_total_draw.load(kRelaxed), g_total_upload.load(kRelaxed), g_total_alloc.load(kRelaxed),
          g_total_record.load(kRelaxed)};
}

GpuHostTimerFrame gpu_host_timer_frame() { return {g_frame_draw.load(kRelaxed), g_frame_upload.load(kRelaxed)}; }

void gpu_host_timer_frame_reset() {
  g_frame_draw.store(0, kRelaxed);
  g_frame_upload.store(0, kRelaxed);
}

}  // namespace vd::gpu
