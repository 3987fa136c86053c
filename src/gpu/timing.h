// Frame timing: the wall time between frame ends with a 13-bucket histogram and a ring of
// the last 262,144 intervals for percentiles, slow frames (over 160 ms) reported as they
// happen, swapchain waits, and host draw and upload timers (gpu.host_timing). Written on
// the frame thread; the heartbeat and the console read the same fields without a lock.
#pragma once

#include <cstdint>

namespace vd::gpu {

inline constexpr uint32_t kGpuTimingBuckets = 13;
inline constexpr uint32_t kGpuTimingRing = 0x40000;  // 262,144 intervals
inline constexpr uint64_t kGpuSlowFrameNs = 160000000;

using GpuSlowFrameHook = void (*)(uint32_t frame, uint64_t interval_ns);
extern GpuSlowFrameHook gpu_frame_timing_slow_hook;

struct GpuHostTimerTotals {
  uint64_t draw, upload, alloc, record;
};
struct GpuHostTimerFrame {
  uint64_t draw, upload;
};

// The histogram bucket of an interval.
uint32_t gpu_frame_timing_bucket(uint64_t interval_ns);

void gpu_frame_timing_note(uint64_t now_ns, uint32_t frame);
void gpu_frame_timing_note_swapchain_wait(uint64_t ns);
void gpu_frame_timing_reset();
void gpu_frame_timing_perf(uint64_t* total_ns, uint64_t* min_ns, uint64_t* max_ns, uint32_t* intervals,
                           uint32_t histogram[kGpuTimingBuckets]);
void gpu_frame_timing_swapchain_wait(uint64_t* total_ns, uint32_t* acquisitions, uint32_t* fast, uint64_t* longest_ns);
void gpu_frame_timing_percentiles(uint64_t* p50, uint64_t* p95, uint64_t* p99, uint32_t* count);
void gpu_frame_timing_window_percentiles(uint64_t* p50, uint64_t* p95, uint64_t* p99, uint32_t* count);
void gpu_frame_timing_report_install();
void gpu_frame_timing_report_interval();

int gpu_host_timer_armed();
uint64_t gpu_host_timer_ns();
void gpu_host_timer_draw(uint64_t start);
void gpu_host_timer_upload(uint64_t start, uint64_t mid);
GpuHostTimerTotals gpu_host_timer_totals();
GpuHostTimerFrame gpu_host_timer_frame();
void gpu_host_timer_frame_reset();
// Forgets the cached gpu.host_timing reading.
void gpu_host_timer_forget();

// The monotonic clock in nanoseconds.
uint64_t gpu_monotonic_ns();

}  // namespace vd::gpu
