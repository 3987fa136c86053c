// Cascaded sun shadows: the settings, the frame's caster pass into a 2x2 depth atlas of
// four cascades (its own command buffer, submitted at frame end before the frame's), the
// roles of a draw and what a receiver gets. The entry points the draw path and the frame
// call are declared in gpu/services.h.
#pragma once

#include <cstdint>

#include "gpu/draw_record.h"
#include "gpu/shadow_policy.h"
#include "gpulayer/gpu_layer.h"

namespace vd::gpu {

inline constexpr uint32_t kGpuShadowDefaultResolution = 2048;
inline constexpr uint32_t kGpuShadowMaxPipelines = 48;
inline constexpr float kGpuShadowDarkness = 0.55f;

enum GpuShadowRole : uint32_t { kGpuShadowCaster = 1u, kGpuShadowReceiver = 2u };

// Bit 0 caster, bit 1 receiver.
uint32_t gpu_shadow_draw_roles(const GpuDraw* draw);

// The depth pipeline key, compared byte for byte.
struct GpuShadowPipeKey {
  uint32_t stride;
  int32_t position_offset;
  int32_t texcoord_offset;
  uint32_t programmable;
  uint32_t primitive;
  uint32_t cull;
  uint32_t gpu_program;
  GpuVsInputLayout layout;  // zero without a program
};
static_assert(sizeof(GpuShadowPipeKey) == 76);

struct GpuShadowCounters {
  uint64_t frames, frames_with_light, frames_submitted;
  uint64_t casters, programmable_casters, receivers, programmable_receivers;
  uint64_t resource_failures;
};

int gpu_shadow_enabled();
uint32_t gpu_shadow_resolution();
GpuShadowCounters gpu_shadow_counters();
// The frame's policy, or null while it has none.
const GpuShadowFramePolicy* gpu_shadow_frame_policy_current();
// 1 while the frame's caster pass is open (a caster was recorded this frame).
int gpu_shadow_pass_open();
// The frame's sample when a receiver gets it (shadows on, a policy, the pass open); counts
// the receiver. 0 otherwise.
int gpu_shadow_frame_sample_take(const GpuDraw* draw, GpuShadowSample* out);
// The atlas with its comparison sampler (null members before it is made).
GpuLayerTextureSamplerBinding gpu_shadow_atlas_binding();
// Counters, policy and resources forgotten, as at process start (resources must be gone).
void gpu_shadow_reset_for_test();

}  // namespace vd::gpu

int gpu_shadow_selftest();
