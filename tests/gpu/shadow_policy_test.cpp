// The shadow frame policy and cascade fitting: the split arithmetic, the light basis, which
// light and which draws give a policy, the camera's depth range for both projections, and
// the stability of a cascade under small changes of the view.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "gpu/draw.h"
#include "gpu/shadow_policy.h"

namespace vd::gpu {
namespace {

// Matrices here are row-major and multiply row vectors, so a translation sits in elements 12 to 14
// and a column gives one output axis.
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A left-handed perspective projection (clip w = view z) and an orthographic one.
void perspective(float n, float f, float* m) {
  // The matrix is cleared first because only the non-zero elements are written below.
  std::memset(m, 0, 16 * sizeof(float));
  m[0] = 1.0f;
  m[5] = 1.0f;
  // Together with element 14 this sends view z = n to depth 0 and z = f to depth 1 after the
  // divide by w = z: at z = f, (f*f - n*f) / (f - n) / f = 1.
  m[10] = f / (f - n);
  m[11] = 1.0f;
  m[14] = -n * f / (f - n);
}
void orthographic(float n, float f, float* m) {
  std::memset(m, 0, 16 * sizeof(float));
  // The view box is 40 wide and 30 high: x from -20 to 20 lands on -1 to 1.
  m[0] = 2.0f / 40.0f;
  m[5] = 2.0f / 30.0f;
  // Depth is (z - n) / (f - n), linear because w stays 1; with 5 and 105, z = 5 gives 0 and z =
  // 105 gives 1.
  m[10] = 1.0f / (f - n);
  m[14] = -n / (f - n);
  m[15] = 1.0f;
}

GpuLight light_of(int32_t type, float x, float y, float z) {
  // Value initialisation zeroes the fields a case does not set, so a light differs only in type
  // and direction.
  GpuLight l{};
  l.type = type;
  l.direction[0] = x;
  l.direction[1] = y;
  l.direction[2] = z;
  return l;
}

// A lit draw with identity world and a 1..100 perspective camera, lit by one light.
GpuDraw lit_draw(GpuLight light) {
  // Starting from zero keeps programmable at 0, which the policy requires; DrawsThatGiveNoPolicy
  // shows that setting it refuses the draw.
  GpuDraw d{};
  std::memcpy(d.world, kIdentity, sizeof kIdentity);
  perspective(1.0f, 100.0f, d.mvp);
  d.lighting = 1;
  d.light_count = 1;
  d.lights[0] = light;
  return d;
}

TEST(RendererShadowPolicy, PracticalSplitsOfANearAndFarRange) {
  float s[5];
  // The expected first split of 54.5 lies between the logarithmic one, 0.1 * 10000^(1/4) = 1.0,
  // and the even one, 0.1 + 999.9 / 4 = 250.1, so neither scheme alone would pass.
  practical_splits(0.1f, 1000.0f, s);
  EXPECT_FLOAT_EQ(s[0], 0.1f);
  EXPECT_NEAR(s[1], 54.5f, 0.05f);
  EXPECT_FLOAT_EQ(s[4], 1000.0f);
  // Four cascades need five boundaries: the outer two are the range's own ends, and the inner ones
  // must rise strictly or a slice would be empty.
  EXPECT_LT(s[1], s[2]);
  EXPECT_LT(s[2], s[3]);
  EXPECT_LT(s[3], s[4]);
}

TEST(RendererShadowPolicy, InverseUndoesTheMatrixAndRefusesSingularOnes) {
  // Element 5, the second diagonal entry, is zero although the matrix is invertible, so
  // elimination that divides by the diagonal without reordering rows would fail here.
  const float m[16] = {2, 0, 0, 0, 0, 0, 3, 0, 0, 1, 0, 0, 5, -4, 7, 1};  // needs a row swap
  float inv[16], product[16];
  ASSERT_EQ(matrix_inverse(m, inv), 1);
  gpu_matrix_multiply(m, inv, product);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(product[i], kIdentity[i], 1e-5f) << i;

  float zero[16] = {};
  float nan[16];
  std::memcpy(nan, kIdentity, sizeof nan);
  nan[5] = std::nanf("");
  // A scale of 1e-9 still has an inverse on paper, but the function must refuse a matrix this
  // close to singular as it refuses the zero and NaN ones.
  float tiny[16];
  std::memcpy(tiny, kIdentity, sizeof tiny);
  tiny[10] = 1e-9f;
  for (const float* bad : {zero, nan, tiny}) {
    // The 42 is a marker: a refused matrix must leave the caller's output as it was.
    float out[16] = {42};
    EXPECT_EQ(matrix_inverse(bad, out), 0);
    EXPECT_EQ(out[0], 42.0f);
  }
}

TEST(RendererShadowPolicy, PerspectiveCameraDepthRangeAndCascades) {
  GpuDraw d = lit_draw(light_of(kGpuLightDirectional, 1, -1, 0.5f));
  // This replaces the helper's 1..100 camera with the range of the split test above, so the first
  // cascade must end at the same 54.5.
  perspective(0.1f, 1000.0f, d.mvp);
  GpuShadowFramePolicy p;
  ASSERT_EQ(gpu_shadow_frame_policy(&d, 1024, &p), 1);
  EXPECT_NEAR(p.camera_near, 0.1f, 1e-4f);
  // The tolerance is wide because element 10 is about 1.0001 here: a float step near 1 is about
  // 1.2e-7, roughly a thousandth of that 0.0001, which moves the far plane by about 1 in 1000.
  EXPECT_NEAR(p.camera_far, 1000.0f, 1.0f);
  EXPECT_NEAR(p.cascade[0].split_far, 54.5f, 0.1f);
  // Neighbouring cascades share their boundary, which leaves no depth between them uncovered.
  EXPECT_FLOAT_EQ(p.cascade[1].split_near, p.cascade[0].split_far);
  for (int i = 0; i < kGpuShadowCascades; ++i) {
    const GpuShadowCascade& c = p.cascade[i];
    SCOPED_TRACE(i);
    // The blend band is the last tenth of the slice: a slice from 10 to 20 would start blending at
    // 19. The tolerance grows with the distance, as float error does.
    EXPECT_NEAR(c.blend_start, c.split_far - 0.1f * (c.split_far - c.split_near), 1e-3f * c.split_far);
    // The 1024 is the tile size passed to the policy call, so a texel is the world width one
    // shadow map texel covers.
    EXPECT_FLOAT_EQ(c.texel, c.width / 1024.0f);
    // The bias is one texel expressed in the cascade's normalised depth, hence the division by the
    // depth extent.
    EXPECT_FLOAT_EQ(c.depth_bias, c.texel / c.depth_extent);
    EXPECT_FLOAT_EQ(c.normal_offset, 1.5f * c.texel);
    EXPECT_GE(c.step_scale, 1.0f);
    EXPECT_LE(c.step_scale, 1.5f);
  }
  EXPECT_FLOAT_EQ(p.cascade[0].step_scale, 1.5f);
  EXPECT_GT(p.cascade[3].width, p.cascade[0].width);
  // The length is sqrt(2.25) = 1.5, so the stored direction is about (0.667, -0.667, 0.333): the
  // policy normalises the light's direction.
  const float len = std::sqrt(1 + 1 + 0.25f);
  EXPECT_NEAR(p.light_dir[0], 1 / len, 1e-6f);
  EXPECT_NEAR(p.light_dir[1], -1 / len, 1e-6f);
}

TEST(RendererShadowPolicy, EveryCameraCornerOfACascadeSliceLandsInsideItsTile) {
  GpuDraw d = lit_draw(light_of(kGpuLightDirectional, 0.3f, -1, 0.2f));
  GpuShadowFramePolicy p;
  ASSERT_EQ(gpu_shadow_frame_policy(&d, 512, &p), 1);
  // Points on the camera's view axis at each cascade's middle depth (view z = depth here).
  for (int i = 0; i < kGpuShadowCascades; ++i) {
    const float z = 0.5f * (p.cascade[i].split_near + p.cascade[i].split_far);
    // With the helper's camera, x = 0.5z and y = -0.5z project to (0.5, -0.5), halfway from the
    // centre to the right and bottom edges of the view.
    const float pt[4] = {0.5f * z, -0.5f * z, z, 1};
    const float* m = p.cascade[i].matrix;
    float r[3];
    // A row vector times the cascade matrix. There is no divide by w because a directional light's
    // projection is orthographic and leaves w at 1.
    for (int c = 0; c < 3; ++c) r[c] = pt[0] * m[c] + pt[1] * m[4 + c] + pt[2] * m[8 + c] + m[12 + c];
    EXPECT_LT(std::fabs(r[0]), 1.0f) << i;
    EXPECT_LT(std::fabs(r[1]), 1.0f) << i;
    EXPECT_GT(r[2], 0.0f) << i;
    EXPECT_LT(r[2], 1.0f) << i;
  }
}

TEST(RendererShadowPolicy, StraightDownLightTakesXAsItsReferenceUp) {
  // This direction is parallel to the y axis, so a cross product with y as the reference up would
  // be zero and give no right vector.
  GpuDraw d = lit_draw(light_of(kGpuLightDirectional, 0, -1, 0));
  GpuShadowFramePolicy p;
  ASSERT_EQ(gpu_shadow_frame_policy(&d, 512, &p), 1);
  // right = normalize(cross((1, 0, 0), (0, -1, 0))) = (0, 0, -1): column 0 of the matrix.
  const float* m = p.cascade[0].matrix;
  EXPECT_FLOAT_EQ(m[0], 0.0f);
  EXPECT_FLOAT_EQ(m[4], 0.0f);
  // Only the sign is checked, since the size of the element depends on the cascade's scale.
  EXPECT_LT(m[8], 0.0f);
  // up = cross(direction, right) = (1, 0, 0): column 1.
  EXPECT_GT(m[1], 0.0f);
  EXPECT_FLOAT_EQ(m[5], 0.0f);
  EXPECT_FLOAT_EQ(m[9], 0.0f);
}

TEST(RendererShadowPolicy, TheFirstUsableDirectionalLightIsChosen) {
  // Light 0 has a usable direction but is a point light, so its type alone must rule it out.
  GpuDraw d = lit_draw(light_of(kGpuLightPoint, 0, -1, 0));
  d.lights[1] = light_of(kGpuLightDirectional, 0, 0, 0);  // no direction: passed over
  // The length of (0, -3, 4) is 5, which gives the (0, -0.6, 0.8) expected below.
  d.lights[2] = light_of(kGpuLightDirectional, 0, -3, 4);
  // This one is usable too; picking the last match instead of the first would give a light_dir[0]
  // of 1.
  d.lights[3] = light_of(kGpuLightDirectional, 1, 0, 0);
  d.light_count = 4;
  GpuShadowFramePolicy p;
  ASSERT_EQ(gpu_shadow_frame_policy(&d, 512, &p), 1);
  EXPECT_NEAR(p.light_dir[0], 0.0f, 1e-6f);
  EXPECT_NEAR(p.light_dir[1], -0.6f, 1e-6f);
  EXPECT_NEAR(p.light_dir[2], 0.8f, 1e-6f);
}

// Each row makes one change to a draw that otherwise yields a policy, so a failure points at a
// single condition.
TEST(RendererShadowPolicy, DrawsThatGiveNoPolicy) {
  struct Case {
    const char* what;
    void (*change)(GpuDraw&);
    uint32_t tile;
  };
  const Case cases[] = {
      {"all-zero world matrix", [](GpuDraw& d) { std::memset(d.world, 0, sizeof d.world); }, 512},
      {"lighting off", [](GpuDraw& d) { d.lighting = 0; }, 512},
      {"programmable", [](GpuDraw& d) { d.programmable = 1; }, 512},
      {"no lights", [](GpuDraw& d) { d.light_count = 0; }, 512},
      {"point lights only",
       [](GpuDraw& d) {
         d.lights[0].type = kGpuLightPoint;
         // The spot light has a valid direction, which shows that having one does not make a light
         // directional.
         d.lights[1] = light_of(kGpuLightSpot, 0, -1, 0);
         d.light_count = 2;
       },
       512},
      {"tile below 8", [](GpuDraw&) {}, 4},
      {"MVP that cannot be inverted", [](GpuDraw& d) { std::memset(d.mvp, 0, sizeof d.mvp); }, 512},
      {"non-finite light", [](GpuDraw& d) { d.lights[0].direction[1] = INFINITY; }, 512},
  };
  for (const Case& c : cases) {
    // The draw is built anew for each case so that one change cannot carry over into the next.
    GpuDraw d = lit_draw(light_of(kGpuLightDirectional, 0.2f, -1, 0.1f));
    c.change(d);
    GpuShadowFramePolicy p;
    EXPECT_EQ(gpu_shadow_frame_policy(&d, c.tile, &p), 0) << c.what;
  }
}

TEST(RendererShadowPolicy, OrthographicCameraDepthRunsBetweenFaceCentres) {
  GpuDraw d = lit_draw(light_of(kGpuLightDirectional, 0.2f, -1, 0.1f));
  orthographic(5.0f, 105.0f, d.mvp);
  GpuShadowFramePolicy p;
  ASSERT_EQ(gpu_shadow_frame_policy(&d, 512, &p), 1);
  // Depth starts at 0 on the near face, not at the 5 units between eye and face; the perspective
  // test above gets the eye distance 0.1 instead.
  EXPECT_FLOAT_EQ(p.camera_near, 0.0f);
  EXPECT_NEAR(p.camera_far, 100.0f, 1e-3f);
  // The plane measures depth from the near face along the view axis (+z here).
  EXPECT_NEAR(p.depth_plane[2], 1.0f, 1e-5f);
  // With plane (0, 0, 1, -5), a point at z = 5 has depth 0 and one at z = 105 has depth 100, which
  // matches camera_far.
  EXPECT_NEAR(p.depth_plane[3], -5.0f, 1e-3f);
}

// A box of half size s around (cx, 0, 0) as a slice's eight corners.
void box(float cx, float s, float out[8][3]) {
  // Bits 0, 1 and 2 of i pick the sign on x, y and z: i = 5 is (+, -, +). The corners lie s *
  // sqrt(3) from the centre.
  for (int i = 0; i < 8; ++i) {
    out[i][0] = cx + ((i & 1) ? s : -s);
    out[i][1] = (i & 2) ? s : -s;
    out[i][2] = (i & 4) ? s : -s;
  }
}

// Equal element by element (a zero's sign aside).
void expect_same_matrix(const float* a, const float* b) {
  for (int i = 0; i < 16; ++i) EXPECT_EQ(a[i], b[i]) << i;
}

// The basis of a light shining straight down. It keeps up = cross(direction, right), the same
// relation the policy's own basis has in the test above.
constexpr float kRight[3] = {1, 0, 0}, kUp[3] = {0, 0, 1}, kDir[3] = {0, -1, 0};

TEST(RendererShadowPolicy, CascadeSizeChangesOnlyInEighthOctaveSteps) {
  // radius 10 rounds up to 2^(27/8) = 10.37; 10.2 stays in that step, 10.5 does not.
  const float s = 10.0f / std::sqrt(3.0f);
  GpuShadowCascade a{}, b{}, c{};
  float slice[8][3];
  box(0, s, slice);
  ASSERT_EQ(fit_cascade(slice, kRight, kUp, kDir, 256, 5.0f, &a), 1);
  box(0, s * 1.02f, slice);
  ASSERT_EQ(fit_cascade(slice, kRight, kUp, kDir, 256, 5.0f, &b), 1);
  // Radius 10.5 passes 10.37 and goes up to the next step, 2^(28/8) = 11.31.
  box(0, s * 1.05f, slice);
  ASSERT_EQ(fit_cascade(slice, kRight, kUp, kDir, 256, 5.0f, &c), 1);
  // The rounded radius spans 254 of the 256 texels, leaving one spare on each side: h = 10.37 *
  // 256 / 254 = 10.46 and the width is about 20.91.
  const float h = std::exp2(27.0f / 8.0f) * 256.0f / 254.0f;
  EXPECT_NEAR(a.width, 2 * h, 1e-4f);
  // Equality is exact on purpose: a width that drifted even slightly would make shadow edges
  // shimmer from frame to frame.
  EXPECT_EQ(a.width, b.width);
  expect_same_matrix(a.matrix, b.matrix);
  EXPECT_GT(c.width, a.width);
  // The depth extent is the cascade's width plus the 5.0 passed to fit_cascade.
  EXPECT_FLOAT_EQ(a.depth_extent, 2 * h + 5.0f);
}

TEST(RendererShadowPolicy, ASidewaysMoveUnderATexelLeavesTheMatrixUnchanged) {
  GpuShadowCascade a{}, b{}, c{};
  float slice[8][3];
  box(0, 4, slice);
  ASSERT_EQ(fit_cascade(slice, kRight, kUp, kDir, 256, 1.0f, &a), 1);
  // The centre snaps to whole texels. The corner radius 6.93 rounds to 2^(23/8) = 7.34, so a texel
  // is about 0.058 and this move of 0.017 snaps back to the same place.
  box(0.3f * a.texel, 4, slice);
  ASSERT_EQ(fit_cascade(slice, kRight, kUp, kDir, 256, 1.0f, &b), 1);
  expect_same_matrix(a.matrix, b.matrix);
  box(1.0f * a.texel, 4, slice);
  ASSERT_EQ(fit_cascade(slice, kRight, kUp, kDir, 256, 1.0f, &c), 1);
  // Element 12 is the x translation; a move of one whole texel must show there.
  EXPECT_NE(a.matrix[12], c.matrix[12]);
  // A degenerate slice fails.
  box(0, 0, slice);
  EXPECT_EQ(fit_cascade(slice, kRight, kUp, kDir, 256, 1.0f, &c), 0);
}

TEST(RendererShadowPolicy, CasterMatrixStartsFromWorldOrFromTheUnprojection) {
  GpuDraw d = lit_draw(light_of(kGpuLightDirectional, 0.2f, -1, 0.1f));
  GpuShadowFramePolicy p;
  ASSERT_EQ(gpu_shadow_frame_policy(&d, 512, &p), 1);
  // A scale and a translation replace the identity world, since with the identity a multiply left
  // out or done in the wrong order would go unnoticed.
  const float world[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1};
  std::memcpy(d.world, world, sizeof world);
  float got[16], want[16];
  gpu_shadow_draw_matrix(&p, 2, &d, got);
  gpu_matrix_multiply(world, p.cascade[2].matrix, want);
  // The world matrix comes first and the cascade second, as row vectors need. Bytes can be
  // compared because both sides come from the same multiplication.
  EXPECT_EQ(std::memcmp(got, want, sizeof got), 0);
  // For a programmable draw the policy's unproject matrix takes the place of the world matrix,
  // which is still set here and must be ignored.
  d.programmable = 1;
  gpu_shadow_draw_matrix(&p, 2, &d, got);
  gpu_matrix_multiply(p.unproject, p.cascade[2].matrix, want);
  EXPECT_EQ(std::memcmp(got, want, sizeof got), 0);
}

}  // namespace
}  // namespace vd::gpu
