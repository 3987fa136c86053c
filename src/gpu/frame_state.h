// The frame's process-wide state, for the renderer's own files (the draw path reads the
// open pass and colour target from here). Written only on the guest thread; the counters
// the heartbeat and the console read from their own threads are relaxed atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "gpu/frame.h"

namespace vd::gpu {

extern GpuLayerDevice* g_gpu;
extern SDL_Window* g_win;
extern bool g_win_claimed;  // false while headless: the window is remembered, not claimed
extern SDL_Window* (*g_window_provider)();
extern GpuLayerCommandBuffer* g_cmd;
extern GpuLayerRenderPass* g_pass;
extern GpuLayerTexture* g_swap;
extern uint32_t g_swap_w, g_swap_h;
extern GpuLayerTexture* g_output;
extern uint32_t g_output_w, g_output_h;
extern GpuLayerTexture* g_offscreen;
extern GpuPassClear g_clear;
extern GpuPassBinds g_binds;
extern GpuLayerTextureFormat g_depth_fmt;
extern std::atomic<uint32_t> g_frames_presented;
extern std::atomic<uint64_t> g_frame_end_submits;
extern std::atomic<uint32_t> g_frames_no_window, g_frames_no_swapchain, g_late_clears;
extern std::atomic<bool> g_frame_limit_hit;

// Ends the open pass, if any.
void frame_pass_end();
// Forgets the frame-limit reading (the next frame end reads VD_MAX_FRAMES again), the
// presented count, the viewport and the notices given once, as at process start.
void frame_reset_for_test();

}  // namespace vd::gpu
