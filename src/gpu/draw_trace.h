// The draw trace: a gate in front of every draw that counts the draws of each frame, dumps
// the draws of a chosen frame as text (VD_FRAME_DUMP) and can restrict frames to a range of
// draws (VD_DRAW_RANGE) or to draws of named textures (VD_DRAW_TEXTURES). A draw a filter
// rejects is skipped, not refused.
#pragma once

#include <cstdint>
#include <cstdio>

#include "gpu/draw_record.h"

namespace vd::gpu {

inline constexpr uint32_t kGpuDumpMaxDraws = 400;
inline constexpr uint32_t kGpuTextureFilterMax = 16;

// 1 submit, 0 skip. frame: the count of frames presented so far.
int gpu_draw_trace_consider(const GpuDraw* draw, uint32_t frame);
uint32_t gpu_draw_trace_draws_so_far();
// Switches the frame dump to busy mode (0 means 100); answers the minimum used.
unsigned long gpu_draw_trace_arm_busy_frame(unsigned long min_draws);
void gpu_draw_trace_disarm_frame_dump();
void gpu_draw_trace_report();
// The text form of one draw (up to six lines).
void print_draw(FILE* out, const GpuDraw* draw, unsigned long index);
// Draws skipped by the filters during the run.
uint64_t gpu_draw_trace_skipped();
// Forgets every switch reading and count, as at process start.
void gpu_draw_trace_reset_for_test();

}  // namespace vd::gpu
