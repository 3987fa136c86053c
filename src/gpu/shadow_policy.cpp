// Shadow frame policy and cascade fitting: the first directional light of one lit draw,
// the camera recovered from its world and MVP matrices, four practical-split slices of the
// camera's depth range, and a texel-snapped orthographic light matrix around each slice.
#include "gpu/shadow_policy.h"

#include <cmath>
#include <cstring>

#include "gpu/draw.h"

namespace vd::gpu {
namespace {

// Turns one lit draw into the shadow setup for a whole frame, each step feeding the next: camera
// matrix and inverse, eight frustum corners, light axes, depth range, split depths, then one light
// matrix per cascade. The work goes into a local policy that is copied to the caller only at the
// end, so a failing step returns 0 and leaves the caller's copy alone. Afterwards
// gpu_shadow_draw_matrix joins the finished policy with a single draw. No state is kept between
// calls.
constexpr float kSplitLambda = 0.8f;
constexpr float kBlendFraction = 0.1f;

float dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Computes into locals first, so out may be the same array as a or b.
void cross3(const float* a, const float* b, float* out) {
  const float x = a[1] * b[2] - a[2] * b[1];
  const float y = a[2] * b[0] - a[0] * b[2];
  const float z = a[0] * b[1] - a[1] * b[0];
  out[0] = x;
  out[1] = y;
  out[2] = z;
}

// p (x, y, z, 1) times m, divided by w: 0 when w is degenerate.
int unproject_point(const float* m, float x, float y, float z, float out[3]) {
  const float in[4] = {x, y, z, 1.0f};
  float r[4];
  for (int c = 0; c < 4; ++c) r[c] = in[0] * m[c] + in[1] * m[4 + c] + in[2] * m[8 + c] + in[3] * m[12 + c];
  if (!std::isfinite(r[3]) || std::fabs(r[3]) < 1e-7f) return 0;
  for (int i = 0; i < 3; ++i) out[i] = r[i] / r[3];
  return 1;
}

float clip_w(const float* w_column, const float* p) {
  return p[0] * w_column[0] + p[1] * w_column[1] + p[2] * w_column[2] + w_column[3];
}

}  // namespace

// Reduces the left half of [m | identity] to the identity, which turns the right half into the
// inverse. It works on a double copy and writes out last, so out may alias m.
int matrix_inverse(const float* m, float* out) {
  double a[4][8];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      a[r][c] = m[r * 4 + c];
      a[r][4 + c] = r == c ? 1.0 : 0.0;
    }
  }
  for (int col = 0; col < 4; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 4; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    const double p = a[pivot][col];
    if (!std::isfinite(p) || std::fabs(p) < 1e-8) return 0;
    if (pivot != col)
      for (int c = 0; c < 8; ++c) std::swap(a[pivot][c], a[col][c]);
    for (int c = 0; c < 8; ++c) a[col][c] /= p;
    for (int r = 0; r < 4; ++r) {
      if (r == col) continue;
      const double f = a[r][col];
      if (f == 0.0) continue;
      for (int c = 0; c < 8; ++c) a[r][c] -= f * a[col][c];
    }
  }
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[r * 4 + c] = float(a[r][4 + c]);
  return 1;
}

int vector_normalize(float* v) {
  const float len = std::sqrt(dot3(v, v));
  if (!std::isfinite(len) || len < 1e-6f) return 0;
  for (int i = 0; i < 3; ++i) v[i] /= len;
  return 1;
}

// Under perspective, clip w already grows linearly with distance, so its column serves as the
// plane. An orthographic w is the same at both ends and tells nothing, so distance along the
// near-to-far axis replaces it.
int fit_depth_plane(const float* view_proj, const float corners[8][3], float plane[4], float* near_depth,
                    float* far_depth) {
  const float w_column[4] = {view_proj[3], view_proj[7], view_proj[11], view_proj[15]};
  const float w_near = clip_w(w_column, corners[0]);
  const float w_far = clip_w(w_column, corners[4]);
  const float larger = std::fmax(std::fabs(w_near), std::fabs(w_far));
  float near_d, far_d;
  if (std::fabs(w_near - w_far) <= 1e-4f * larger) {
    // Orthographic: depth runs from the near face's centre to the far face's.
    float nc[3] = {0, 0, 0}, fc[3] = {0, 0, 0};
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 3; ++k) {
        nc[k] += corners[i][k] * 0.25f;
        fc[k] += corners[4 + i][k] * 0.25f;
      }
    float n[3] = {fc[0] - nc[0], fc[1] - nc[1], fc[2] - nc[2]};
    const float dist = std::sqrt(dot3(n, n));
    if (!std::isfinite(dist) || dist < 1e-6f) return 0;
    for (int k = 0; k < 3; ++k) n[k] /= dist;
    plane[0] = n[0];
    plane[1] = n[1];
    plane[2] = n[2];
    plane[3] = -dot3(n, nc);
    near_d = 0.0f;
    far_d = dist;
  } else {
    std::memcpy(plane, w_column, sizeof w_column);
    near_d = w_near;
    far_d = w_far;
    // Negated comparisons, so that a NaN fails too.
    if (!(near_d > 0.0f) || !(far_d > near_d)) return 0;
  }
  // slice_corners divides by this range, so it must not shrink to nothing.
  if (!(far_d - near_d >= 1e-4f)) return 0;
  *near_depth = near_d;
  *far_depth = far_d;
  return 1;
}

void practical_splits(float near_depth, float far_depth, float s[5]) {
  // The logarithmic split needs a positive start. With near 0, as in the orthographic case, and
  // far 10, it starts from 0.01.
  const float n = std::fmax(near_depth, 0.001f * far_depth);
  s[0] = near_depth;
  s[4] = far_depth;
  for (int i = 1; i < 4; ++i) {
    const float f = float(i) / 4.0f;
    const float log_split = n * std::pow(far_depth / n, f);
    const float uniform_split = near_depth + (far_depth - near_depth) * f;
    // Near 1, far 100, i = 1: the log split is 3.16, the uniform one 25.75, and the mix 0.8 x 3.16
    // + 0.2 x 25.75 is about 7.68.
    s[i] = kSplitLambda * log_split + (1.0f - kSplitLambda) * uniform_split;
  }
}

void slice_corners(const float corners[8][3], float near_depth, float far_depth, float depth, float out[4][3]) {
  const float t = (depth - near_depth) / (far_depth - near_depth);
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 3; ++k) out[j][k] = corners[j][k] + (corners[4 + j][k] - corners[j][k]) * t;
}

int fit_cascade(const float slice[8][3], const float right[3], const float up[3], const float dir[3], uint32_t tile,
                float margin, GpuShadowCascade* out) {
  float centre[3] = {0, 0, 0};
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 3; ++k) centre[k] += slice[i][k] / 8.0f;
  // A sphere has the same extent from every side, so turning the camera does not resize the
  // cascade.
  float radius = 0.0f;
  for (int i = 0; i < 8; ++i) {
    const float d[3] = {slice[i][0] - centre[0], slice[i][1] - centre[1], slice[i][2] - centre[2]};
    radius = std::fmax(radius, std::sqrt(dot3(d, d)));
  }
  if (!std::isfinite(radius) || radius < 1e-6f) return 0;
  // Steps of 2^(1/8), so a slightly larger slice keeps its cascade size.
  const float rounded = std::exp2(std::ceil(8.0f * std::log2(radius)) / 8.0f);
  // A radius of 10 was rounded up to 2^(27/8), about 10.37. In a 1024 tile that sphere spans 1022
  // texels, and h grows to about 10.4. The tile must exceed 2, which the caller's minimum of 8
  // ensures.
  const float h = rounded * float(tile) / float(tile - 2);  // one texel of border each side
  const float texel = 2.0f * h / float(tile);
  const float depth = 2.0f * h + margin;
  // Moves the centre in whole texels, so shadow edges do not crawl as the camera slides. The shift
  // is at most half a texel along each axis, which the border absorbs.
  const float c_r = std::round(dot3(right, centre) / texel) * texel;
  const float c_u = std::round(dot3(up, centre) / texel) * texel;
  const float c_d = std::round(dot3(dir, centre) / texel) * texel;
  float* m = out->matrix;
  std::memset(m, 0, sizeof out->matrix);
  for (int k = 0; k < 3; ++k) {
    m[k * 4 + 0] = right[k] / h;
    m[k * 4 + 1] = up[k] / h;
    m[k * 4 + 2] = dir[k] / depth;
  }
  m[12] = -c_r / h;
  m[13] = -c_u / h;
  // Light depth 0 lies h + margin before the centre and 1 lies h beyond it. The margin reaches
  // back towards the light, so casters in front of the slice still land in range.
  m[14] = -(c_d - h - margin) / depth;
  m[15] = 1.0f;
  out->width = out->height = 2.0f * h;
  out->texel = texel;
  out->depth_extent = depth;
  out->depth_bias = texel / depth;
  out->normal_offset = 1.5f * texel;
  return 1;
}

int gpu_shadow_frame_policy(const GpuDraw* d, uint32_t tile, GpuShadowFramePolicy* out) {
  if (!d || !out || tile < 8 || !d->lighting || d->programmable || d->light_count < 1) return 0;
  const GpuLight* light = nullptr;
  const int lights = d->light_count < kGpuDrawMaxLights ? d->light_count : kGpuDrawMaxLights;
  for (int i = 0; i < lights && !light; ++i) {
    const GpuLight& l = d->lights[i];
    if (l.type == kGpuLightDirectional && (l.direction[0] != 0 || l.direction[1] != 0 || l.direction[2] != 0))
      light = &l;
  }
  if (!light) return 0;

  GpuShadowFramePolicy p;
  std::memset(&p, 0, sizeof p);
  float world_inverse[16], view_proj[16];
  if (!matrix_inverse(d->world, world_inverse)) return 0;
  // With row vectors mvp is world x view x projection, so the world inverse on the left cancels
  // the first factor.
  gpu_matrix_multiply(world_inverse, d->mvp, view_proj);
  if (!matrix_inverse(view_proj, p.unproject)) return 0;

  // Corners i and i + 4 must be the two ends of one frustum edge: slice_corners interpolates
  // between them and fit_depth_plane compares 0 with 4.
  static const float kNdc[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
  float corners[8][3];
  for (int i = 0; i < 8; ++i)
    if (!unproject_point(p.unproject, kNdc[i & 3][0], kNdc[i & 3][1], i < 4 ? 0.0f : 1.0f, corners[i])) return 0;

  float dir[3] = {light->direction[0], light->direction[1], light->direction[2]};
  if (!vector_normalize(dir)) return 0;
  float ref_up[3] = {0, 1, 0};
  // Within about 11 degrees of vertical the y axis is nearly parallel to the light and the cross
  // product would shrink towards zero, so x takes its place.
  if (std::fabs(dir[1]) > 0.98f) {
    ref_up[0] = 1;
    ref_up[1] = 0;
  }
  float right[3], up[3];
  cross3(ref_up, dir, right);
  if (!vector_normalize(right)) return 0;
  cross3(dir, right, up);
  if (!vector_normalize(up)) return 0;

  float near_d, far_d;
  if (!fit_depth_plane(view_proj, corners, p.depth_plane, &near_d, &far_d)) return 0;
  float s[5];
  practical_splits(near_d, far_d, s);
  for (int i = 0; i < kGpuShadowCascades; ++i) {
    GpuShadowCascade& c = p.cascade[i];
    float slice[8][3];
    slice_corners(corners, near_d, far_d, s[i], slice);
    slice_corners(corners, near_d, far_d, s[i + 1], slice + 4);
    if (!fit_cascade(slice, right, up, dir, tile, far_d - near_d, &c)) return 0;
    c.split_near = s[i];
    c.split_far = s[i + 1];
    // A cascade from 10 to 20 starts blending at 19.
    c.blend_start = c.split_far - kBlendFraction * (c.split_far - c.split_near);
  }
  for (int i = 0; i < kGpuShadowCascades; ++i) {
    // A cascade with texels 1.2 times the first one's gets 1.25; from 1.5 times upwards it stays
    // at 1.
    const float scale = 1.5f * p.cascade[0].texel / p.cascade[i].texel;
    p.cascade[i].step_scale = std::fmin(std::fmax(scale, 1.0f), 1.5f);
  }
  std::memcpy(p.light_dir, dir, sizeof dir);
  p.camera_near = near_d;
  p.camera_far = far_d;
  *out = p;
  return 1;
}

void gpu_shadow_draw_matrix(const GpuShadowFramePolicy* policy, int cascade, const GpuDraw* d, float* out) {
  // A program's output is already in clip space, so the unprojection takes it back to the world
  // before the light matrix applies.
  const float* base = d->programmable ? policy->unproject : d->world;
  gpu_matrix_multiply(base, policy->cascade[cascade].matrix, out);
}

}  // namespace vd::gpu
