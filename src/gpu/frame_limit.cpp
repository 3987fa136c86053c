// The heartbeat's poll of the frame limit. In an object of its own, so a test of the
// heartbeat can put its own answer in its place.
#include "gpu/frame_state.h"

int gpu_frame_limit_reached() { return vd::gpu::g_frame_limit_hit.load(std::memory_order_relaxed) ? 1 : 0; }
