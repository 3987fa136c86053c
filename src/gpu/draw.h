// Draw execution: gpu_draw (declared with the record in gpu/draw_record.h), its counters
// and report, the draw resources' shutdown and the one 4x4 matrix product.
#pragma once

#include <cstdint>

#include "gpu/draw_record.h"
#include "gpu/timing.h"

namespace vd::gpu {

// out = a x b for row-major 4x4 matrices; out may be a or b.
void gpu_matrix_multiply(const float* a, const float* b, float* out);

// The placeholder textures (0 until first needed).
uint32_t gpu_draw_white_texture();
uint32_t gpu_draw_white_cube();
// Draws refused because their index range ran off the buffer, and depth tests ignored.
uint64_t gpu_draw_refused_index_range();
uint64_t gpu_draw_depth_ignored();
// The fragment uniforms of the last draw that reached the GPU.
const PixelState* gpu_draw_last_pixel_state();
// Forgets the counters and the notices given once, as at process start.
void gpu_draw_reset_for_test();

// A self-test's deliberate bad draw makes the refusal it checks for: while one of these
// lives, a refusal is logged as information, not as an error.
class GpuExpectedRefusals {
 public:
  GpuExpectedRefusals();
  ~GpuExpectedRefusals();
  GpuExpectedRefusals(const GpuExpectedRefusals&) = delete;
  GpuExpectedRefusals& operator=(const GpuExpectedRefusals&) = delete;
};

}  // namespace vd::gpu

void gpu_draw_counts(uint64_t* drawn, uint64_t* refused);
void gpu_draw_perf(vd::gpu::GpuHostTimerTotals* host, uint64_t* staging_allocs, uint64_t* uploads,
                   uint64_t* upload_batches);
void gpu_draw_report();
void gpu_draw_shutdown();
uint32_t gpu_frame_draws_so_far();
int gpu_frame_had_programmable();
// Turns every depth test off (a debugging switch).
void gpu_draw_diagnostic_disable_depth(int on);
