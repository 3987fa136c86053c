// The shadow maps: the settings, which draws cast and receive, the frame's policy taken
// from the first draw that yields one, a frame with no caster, and the self-test's
// occlusion images through the production draw path.
#include "draw_test_support.h"
#include "gpu/depth_binding.h"
#include "gpu/services.h"
#include "gpu/shadow.h"

namespace vd::gpu::test {
namespace {

TEST(RendererShadowSettings, ResolutionsOutsidePowersOfTwoFrom512To4096BecomeTheDefault) {
  // 3000 lies in range but is no power of two, while 256 and 8192 are powers of two outside the
  // range; each falls back to 2048 instead of being rounded or clamped.
  const struct {
    uint32_t asked, got;
  } cases[] = {{3000, 2048}, {256, 2048}, {4096, 4096}, {512, 512}, {1024, 1024}, {8192, 2048}, {0, 2048}};
  for (const auto& c : cases) {
    gpu_shadow_configure(1, c.asked);
    EXPECT_EQ(gpu_shadow_resolution(), c.got) << c.asked;
  }
  EXPECT_EQ(gpu_shadow_enabled(), 1);
  gpu_shadow_configure(0, 2048);
  EXPECT_EQ(gpu_shadow_enabled(), 0);
  // The settings are global to the process, so they are put back for the tests that follow.
  gpu_shadow_reset_for_test();
}

// A solid, lit, depth-writing triangle list of untransformed positions.
GpuDraw solid_draw() {
  // Buffer handle 1, a stride of 24 bytes and two primitives. The handle can be arbitrary because
  // this draw is only asked for its roles and never submitted.
  GpuDraw d = blank_draw(1, 24, 2);
  d.position_offset = 0;
  d.depth_test = d.depth_write = 1;
  d.lighting = 1;
  return d;
}

// Each row changes the solid draw and gives the exact role mask: 0 means neither role, and no row
// receives without casting.
TEST(RendererShadowRoles, WhichDrawsCastAndReceive) {
  const struct {
    const char* what;
    void (*change)(GpuDraw&);
    uint32_t roles;
  } cases[] = {
      {"solid lit draw", [](GpuDraw&) {}, kGpuShadowCaster | kGpuShadowReceiver},
      {"emissive lit draw", [](GpuDraw& d) { d.mat_emissive[1] = 0.5f; }, kGpuShadowCaster},
      {"unlit draw", [](GpuDraw& d) { d.lighting = 0; }, kGpuShadowCaster},
      {"unlit programmable draw",
       [](GpuDraw& d) {
         // Without lighting a fixed-function draw loses the receiver role, but a programmable one
         // keeps it: the lighting flag does not decide for it.
         d.lighting = 0;
         d.programmable = 1;
       },
       kGpuShadowCaster | kGpuShadowReceiver},
      {"alpha-tested with coordinates",
       [](GpuDraw& d) {
         d.alpha_test = 1;
         // The coordinates are what make the difference: the same alpha-tested draw without them,
         // further down, gets no role at all.
         d.texcoord_offset = 12;
       },
       kGpuShadowCaster | kGpuShadowReceiver},
      {"triangle strip", [](GpuDraw& d) { d.primitive = kGpuTriangleStrip; }, kGpuShadowCaster | kGpuShadowReceiver},
      {"blended", [](GpuDraw& d) { d.blend = 1; }, 0},
      {"alpha-tested without coordinates", [](GpuDraw& d) { d.alpha_test = 1; }, 0},
      {"pre-transformed", [](GpuDraw& d) { d.pretransformed = 1; }, 0},
      {"line list", [](GpuDraw& d) { d.primitive = kGpuLineList; }, 0},
      {"no depth write", [](GpuDraw& d) { d.depth_write = 0; }, 0},
      {"no depth test", [](GpuDraw& d) { d.depth_test = 0; }, 0},
      {"no primitives", [](GpuDraw& d) { d.primitive_count = 0; }, 0},
      {"no position", [](GpuDraw& d) { d.position_offset = -1; }, 0},
  };
  for (const auto& c : cases) {
    GpuDraw d = solid_draw();
    c.change(d);
    EXPECT_EQ(gpu_shadow_draw_roles(&d), c.roles) << c.what;
  }
}

// The layout must match what lit() tells the draw: 24 bytes per vertex, the position at offset 0
// and the normal at 12.
struct LitVertex {
  float x, y, z;
  float nx, ny, nz;
};

// Gives each test a 64x64 target, shadows on at 512 and one lit quad in vb_, which the draws from
// lit() share. The shadow state is process-wide, so it is reset before and after each test, which
// lets the tests check absolute counter values.
class RendererShadowFrame : public DrawTest {
 protected:
  void SetUp() override {
    DrawTest::SetUp();
    gpu_shadow_reset_for_test();
    start(64, 64);
    gpu_shadow_configure(1, 512);
    std::vector<LitVertex> v;
    // The normals point to -z, against the light's mostly +z direction, so the quad faces the
    // light.
    for (const auto& p : full_quad(ColorVert{0, 0, 0, 0}, 5.0f)) v.push_back({p.x, p.y, p.z, 0, 0, -1});
    vb_ = vertex_buffer(v);
  }
  void TearDown() override {
    // The buffer is released before the base class tears down the device it belongs to.
    gpu_buffer_destroy(vb_);
    DrawTest::TearDown();
    gpu_shadow_reset_for_test();
  }
  // A lit, depth-writing quad seen by an orthographic camera over depth 0..10.
  GpuDraw lit(int32_t light_type, bool solid = true) {
    GpuDraw d = blank_draw(vb_, sizeof(LitVertex), 2);
    d.position_offset = 0;
    d.normal_offset = 12;
    // Depth is z * 0.1 with w at 1, so z = 10 reaches depth 1; the report test reads this back as
    // a view 0..10 deep.
    d.mvp[10] = 0.1f;
    d.lighting = 1;
    d.light_count = 1;
    d.lights[0].type = light_type;
    // The direction (0.2, 0, 1) has length sqrt(1.04), so its normalised x is about 0.196.
    d.lights[0].direction[0] = 0.2f;
    d.lights[0].direction[2] = 1.0f;
    d.lights[0].diffuse[0] = d.lights[0].diffuse[1] = d.lights[0].diffuse[2] = 1;
    d.depth_test = 1;
    // Turning depth writes off is the one change that takes away the caster role; the light can
    // still give the frame its policy.
    d.depth_write = solid ? 1 : 0;
    d.depth_func = 4;
    return d;
  }
  uint32_t vb_ = 0;
};

TEST_F(RendererShadowFrame, ALaterDirectionalLightSetsTheFramesPolicy) {
  EXPECT_EQ(gpu_frame_begin(), 1);
  GpuDraw point = lit(kGpuLightPoint);
  EXPECT_EQ(gpu_draw(&point), 1);
  // A point light yields no policy, so the frame goes on looking and takes it from a later draw.
  EXPECT_EQ(gpu_shadow_frame_policy_current(), nullptr);
  GpuDraw sun = lit(kGpuLightDirectional);
  EXPECT_EQ(gpu_draw(&sun), 1);
  ASSERT_NE(gpu_shadow_frame_policy_current(), nullptr);
  EXPECT_NEAR(gpu_shadow_frame_policy_current()->light_dir[0], 0.2f / std::sqrt(1.04f), 1e-5f);
  // The pass is open because the sun draw is also a caster; the test without a caster below has a
  // policy but no open pass.
  EXPECT_EQ(gpu_shadow_pass_open(), 1);
  // A receiver after the first caster gets the frame's sample and the atlas.
  GpuShadowSample sample;
  // The question is put after the caster has been drawn: until a frame has a caster, the same call
  // answers 0.
  EXPECT_EQ(gpu_shadow_sample(&sun, &sample), 1);
  EXPECT_EQ(sample.block.shadow_enabled, 1u);
  EXPECT_FLOAT_EQ(sample.block.shadow_darkness, 0.55f);
  EXPECT_FLOAT_EQ(sample.block.shadow_light[3], 1.0f / 256.0f);
  GpuLayerTextureSamplerBinding binding;
  gpu_shadow_binding(&binding, 1);
  EXPECT_EQ(binding.texture, gpu_shadow_atlas_binding().texture);
  // The neutral depth binding is what draws get when they do not receive, so the atlas has to be a
  // different texture.
  EXPECT_NE(binding.texture, gpu_depth_binding_get().texture);
  gpu_frame_end();
  const GpuShadowCounters c = gpu_shadow_counters();
  EXPECT_EQ(c.frames_with_light, 1u);
  EXPECT_EQ(c.frames_submitted, 1u);
  // Two solid draws were submitted but one counts: the point-lit one came before the frame had a
  // policy.
  EXPECT_EQ(c.casters, 1u);
  EXPECT_EQ(c.resource_failures, 0u);
  // The next frame starts without a policy.
  EXPECT_EQ(gpu_frame_begin(), 1);
  EXPECT_EQ(gpu_shadow_frame_policy_current(), nullptr);
  gpu_frame_end();
}

TEST_F(RendererShadowFrame, AFrameWithoutACasterCancelsItsPassAndBindsTheNeutralDepth) {
  // Taken before the frame so that the check at the end shows this frame submitted no shadow pass.
  const uint64_t submitted = gpu_shadow_counters().frames_submitted;
  EXPECT_EQ(gpu_frame_begin(), 1);
  for (int i = 0; i < 3; ++i) {
    GpuDraw d = lit(kGpuLightDirectional, false);  // no depth write: never a caster
    EXPECT_EQ(gpu_draw(&d), 1);
    GpuShadowSample sample;
    const int receives = gpu_shadow_sample(&d, &sample);
    EXPECT_EQ(receives, 0);
    // A refused sample still has its enabled flag written as 0, so a caller that reads it finds
    // shadows off.
    EXPECT_EQ(sample.enabled, 0u);
    GpuLayerTextureSamplerBinding binding;
    gpu_shadow_binding(&binding, receives);
    EXPECT_EQ(binding.texture, gpu_depth_binding_get().texture);
  }
  // The light was accepted from a draw that casts nothing: choosing the policy and opening the
  // pass are separate steps.
  EXPECT_NE(gpu_shadow_frame_policy_current(), nullptr);
  EXPECT_EQ(gpu_shadow_pass_open(), 0);
  gpu_frame_end();
  EXPECT_EQ(gpu_shadow_counters().frames_submitted, submitted);
  EXPECT_EQ(gpu_shadow_counters().casters, 0u);
}

TEST_F(RendererShadowFrame, ReportNamesTheLastMapsSpans) {
  EXPECT_EQ(gpu_frame_begin(), 1);
  GpuDraw sun = lit(kGpuLightDirectional);
  EXPECT_EQ(gpu_draw(&sun), 1);
  gpu_frame_end();
  // Clearing the log here limits the counts below to what the report itself writes.
  log_.clear();
  gpu_shadow_report();
  EXPECT_EQ(log_.count("gpu shadow: enabled, 512x512; 1/1 frames selected a title directional light, 1 submitted; 1 "
                       "caster (0 programmable)"),
            1)
      << log_.text();
  EXPECT_EQ(log_.count("last map spans [0] depth 0..1:"), 1) << log_.text();
  EXPECT_EQ(log_.count("; camera view 0..10 deep"), 1) << log_.text();
}

// Uses the plain RendererTest base because the test only calls the self-test and reads the log; it
// draws nothing itself.
class RendererShadowSelftest : public RendererTest {};

TEST_F(RendererShadowSelftest, OcclusionFollowsTheCasterAndTheVs11CasterMatchesIt) {
  gpu_shadow_reset_for_test();
  EXPECT_EQ(gpu_shadow_selftest(), 0) << log_.text();
  // The return value alone would not show that the self-test reached its verdict, so the log line
  // is checked as well.
  EXPECT_EQ(log_.count("gpu shadow selftest: PASSED"), 1) << log_.text();
  gpu_shadow_reset_for_test();
}

}  // namespace
}  // namespace vd::gpu::test
