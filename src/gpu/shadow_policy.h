// The shadow maps' per-frame light and cascades: pure float arithmetic on one lit draw's
// matrices and lights, no GPU calls. Every step can fail on a degenerate input; the frame
// then has no shadows. Matrices are 16 floats in Direct3D's row-vector convention.
#pragma once

#include <cstdint>

#include "gpu/draw_record.h"

namespace vd::gpu {

inline constexpr int kGpuShadowCascades = 4;

struct GpuShadowCascade {
  float matrix[16];  // light view-projection, orthographic
  float split_near;
  float blend_start;
  float split_far;
  float width, height;    // world units
  float texel;            // world units per texel
  float depth_extent;     // world units
  float depth_bias;       // texel / depth_extent
  float normal_offset;    // 1.5 x texel
  float step_scale;       // PCF step scale
};
static_assert(sizeof(GpuShadowCascade) == 104);

struct GpuShadowFramePolicy {
  GpuShadowCascade cascade[kGpuShadowCascades];
  float unproject[16];  // inverse camera view-projection
  float light_dir[3];   // normalised, the way the light travels
  float depth_plane[4];
  float camera_near, camera_far;
};
static_assert(sizeof(GpuShadowFramePolicy) == 516);

// out = inverse(m) by Gauss-Jordan with partial pivoting: 0 when a pivot's magnitude is
// below 1e-8 or not finite (out untouched).
int matrix_inverse(const float* m, float* out);
// v normalised in place: 0 when its length is below 1e-6 or not finite.
int vector_normalize(float* v);
// The camera's depth plane from its view-projection and frustum corners (near 0..3, far
// 4..7): plane (a, b, c, d) with depth = a x + b y + c z + d, and the depth range.
int fit_depth_plane(const float* view_proj, const float corners[8][3], float plane[4], float* near_depth,
                    float* far_depth);
// s[0] = near, s[4] = far, s[1..3] the practical split (lambda 0.8).
void practical_splits(float near_depth, float far_depth, float s[5]);
// The four corners of the frustum's cross-section at depth, interpolated along the
// near-to-far corner edges.
void slice_corners(const float corners[8][3], float near_depth, float far_depth, float depth, float out[4][3]);
// A texel-snapped orthographic light matrix around the slice's bounding sphere; fills
// everything but split depths and step_scale. 0 on a degenerate slice.
int fit_cascade(const float slice[8][3], const float right[3], const float up[3], const float dir[3], uint32_t tile,
                float margin, GpuShadowCascade* out);

// The frame's light and cascades from one lit, non-programmable draw: 1, or 0 with no policy.
int gpu_shadow_frame_policy(const GpuDraw* draw, uint32_t tile, GpuShadowFramePolicy* out);
// out = (the unprojection for a programmable draw, the draw's world otherwise) x the
// cascade's light matrix.
void gpu_shadow_draw_matrix(const GpuShadowFramePolicy* policy, int cascade, const GpuDraw* draw, float* out);

}  // namespace vd::gpu
