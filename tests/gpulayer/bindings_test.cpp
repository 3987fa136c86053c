// Descriptor bindings across draws: each draw samples the textures it was given and reads
// the uniforms pushed for it, whether the layer binds a set again, joins sets into one
// bind, reuses a set it wrote earlier (also from an earlier command buffer), or has to
// drop sets whose textures were released. Each draw fills one pixel (a one-pixel scissor
// over a full-target quad) so that every draw is checked on its own.
#include <algorithm>

#include "gpu_test_support.h"

namespace vd::gpu::test {
namespace {

constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kWhite = 0xFFFFFFFF, kBlack = 0xFF000000;

class BindingTest : public GpuTest {
 protected:
  GpuLayerTexture* solid(uint32_t colour) {
    GpuLayerTexture* t = make_texture(1, 1, GpuLayerTextureFormat::B8G8R8A8Unorm, kGpuLayerTextureUsageSampler);
    upload_texture(t, 0, 0, 1, 1, &colour, 4);
    return t;
  }
  static void only_pixel(GpuLayerRenderPass* pass, uint32_t i, uint32_t width) {
    GpuLayerRect r{int32_t(i % width), int32_t(i / width), 1, 1};
    gpu_layer_set_scissor(pass, &r);
  }
  // The released texture leaves the fixture's list, which would release it again.
  void release_texture(GpuLayerTexture* t) {
    textures_.erase(std::find(textures_.begin(), textures_.end(), t));
    gpu_layer_release_texture(device_, t);
  }
  // One draw per entry of `textures` with the one-sampler pipeline, pixel i for draw i.
  std::vector<uint32_t> draw_each(const std::vector<GpuLayerTexture*>& textures, GpuLayerSampler* s, uint32_t w,
                                  uint32_t h) {
    GpuLayerGraphicsPipeline* p = textured_pipeline();
    GpuLayerBuffer* quad = quad_buffer();
    GpuLayerTexture* target = make_target(w, h);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    GpuLayerRenderPass* pass = begin_draw(cmd, target, {0, 0, 0, 1}, p, quad);
    for (uint32_t i = 0; i < textures.size(); i++) {
      only_pixel(pass, i, w);
      GpuLayerTextureSamplerBinding b{textures[i], s};
      gpu_layer_bind_fragment_samplers(pass, 0, &b, 1);
      gpu_layer_draw_primitives(pass, 4, 1, 0, 0);
    }
    gpu_layer_end_render_pass(pass);
    submit_and_wait(cmd);
    return read_pixels(target, w, h);
  }
};

// Textures that come back draw after draw, and again in a second command buffer, where
// every set is one the device wrote before.
TEST_F(BindingTest, EachDrawSamplesItsOwnTexturesWhenSetsComeBack) {
  GpuLayerSampler* s = nearest();
  GpuLayerTexture* red = solid(kRed);
  GpuLayerTexture* green = solid(kGreen);
  GpuLayerTexture* white = solid(kWhite);
  const std::vector<GpuLayerTexture*> order = {red, green, red, red, white, green, white, red};
  for (int frame = 0; frame < 2; frame++) {
    auto px = draw_each(order, s, 8, 1);
    const uint32_t want[8] = {kRed, kGreen, kRed, kRed, kWhite, kGreen, kWhite, kRed};
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(px[i], want[i]) << "frame " << frame << " draw " << i;
  }
}

// A texture made after another was released (often at the same address) is sampled, not
// the released one through a set written for it.
TEST_F(BindingTest, ATextureMadeAfterAReleaseIsSampledThroughAFreshSet) {
  GpuLayerSampler* s = nearest();
  for (uint32_t colour : {kRed, kGreen, kWhite, kRed}) {
    GpuLayerTexture* t = solid(colour);
    auto px = draw_each({t, t}, s, 2, 1);
    EXPECT_EQ(px[0], colour);
    EXPECT_EQ(px[1], colour);
    release_texture(t);
  }
}

// More distinct texture-and-sampler pairs than the device keeps sets for, all in one
// command buffer (none can be dropped), then once more in a second one (the idle ones can).
TEST_F(BindingTest, MoreDistinctSetsThanTheDeviceKeepsStillDrawRight) {
  constexpr uint32_t kTextures = 72, kSamplers = 60;  // 4320 pairs
  std::vector<GpuLayerTexture*> textures;
  for (uint32_t t = 0; t < kTextures; t++) textures.push_back(solid(0xFF000000u | (t * 3) << 16 | 0x40));
  std::vector<GpuLayerSampler*> samplers;
  for (uint32_t i = 0; i < kSamplers; i++) samplers.push_back(nearest());
  GpuLayerGraphicsPipeline* p = textured_pipeline();
  GpuLayerBuffer* quad = quad_buffer();
  for (int frame = 0; frame < 2; frame++) {
    GpuLayerTexture* target = make_target(kTextures, kSamplers);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    GpuLayerRenderPass* pass = begin_draw(cmd, target, {0, 0, 0, 1}, p, quad);
    for (uint32_t i = 0; i < kTextures * kSamplers; i++) {
      // The second frame pairs them differently, so that it needs new sets too.
      const uint32_t t = i % kTextures, s = (i / kTextures + uint32_t(frame) * t) % kSamplers;
      only_pixel(pass, i, kTextures);
      GpuLayerTextureSamplerBinding b{textures[t], samplers[s]};
      gpu_layer_bind_fragment_samplers(pass, 0, &b, 1);
      gpu_layer_draw_primitives(pass, 4, 1, 0, 0);
    }
    gpu_layer_end_render_pass(pass);
    submit_and_wait(cmd);
    auto px = read_pixels(target, kTextures, kSamplers);
    for (uint32_t i = 0; i < kTextures * kSamplers; i++)
      ASSERT_EQ(px[i], 0xFF000000u | (i % kTextures * 3) << 16 | 0x40) << "frame " << frame << " draw " << i;
  }
}

// The four-sampler fragment program with its uniform block: per draw the textures, the
// block, both or neither change, and the pipeline changes to one of the same layout (the
// sets stay bound) or of another layout (they are bound again).
TEST_F(BindingTest, SamplerAndUniformChangesInAnyMixReachEachDraw) {
  GpuLayerShader* four = make_shader(device_, k_four_frag, GpuLayerShaderStage::Fragment, 4, 1);
  ASSERT_NE(four, nullptr) << gpu_layer_get_error();
  GpuLayerTextureFormat df = GpuLayerTextureFormat::Invalid;
  for (auto f : {GpuLayerTextureFormat::D32Float, GpuLayerTextureFormat::D16Unorm, GpuLayerTextureFormat::D24Unorm})
    if (df == GpuLayerTextureFormat::Invalid &&
        gpu_layer_texture_supports_format(device_, f, GpuLayerTextureType::Texture2D,
                                          kGpuLayerTextureUsageSampler | kGpuLayerTextureUsageDepthStencilTarget))
      df = f;
  ASSERT_NE(df, GpuLayerTextureFormat::Invalid);
  GpuLayerTexture* depth = make_texture(1, 1, df, kGpuLayerTextureUsageSampler | kGpuLayerTextureUsageDepthStencilTarget);
  GpuLayerTexture* cube = make_texture(1, 1, GpuLayerTextureFormat::B8G8R8A8Unorm, kGpuLayerTextureUsageSampler, 1, true);
  for (uint32_t face = 0; face < 6; face++) upload_texture(cube, 0, face, 1, 1, &kBlack, 4);
  GpuLayerTexture* red = solid(kRed);
  GpuLayerTexture* green = solid(kGreen);
  GpuLayerTexture* white = solid(kWhite);
  GpuLayerSampler* plain = nearest();
  GpuLayerSampler* compare = compare_sampler();
  GpuLayerGraphicsPipeline* four_a = textured_pipeline(four);
  GpuLayerGraphicsPipeline* four_b = textured_pipeline(four);  // same layout, another pipeline
  GpuLayerGraphicsPipeline* single = textured_pipeline();      // one sampler, no uniforms
  GpuLayerBuffer* quad = quad_buffer();

  enum Pipe { kA, kB, kSingle };
  struct Step {
    Pipe pipe;
    GpuLayerTexture* tex0;
    float weight;  // of tex0 (alpha too); ignored by the one-sampler pipeline
    uint32_t want;
  };
  const Step steps[] = {
      {kA, red, 1.0f, kRed},           {kA, red, 0.5f, 0x80800000},     // block only
      {kA, green, 0.5f, 0x80008000},   {kA, red, 1.0f, kRed},           // textures only, then both
      {kA, red, 1.0f, kRed},           {kB, red, 1.0f, kRed},           // neither; same layout
      {kB, green, 1.0f, kGreen},       {kSingle, white, 0.0f, kWhite},  // another layout
      {kSingle, red, 0.0f, kRed},      {kA, red, 1.0f, kRed},           // back: all bound again
      {kA, white, 0.5f, 0x80808080},   {kB, green, 0.5f, 0x80008000},
  };
  constexpr uint32_t kSteps = sizeof steps / sizeof steps[0];
  GpuLayerTexture* target = make_target(kSteps, 1);
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
  {
    // The depth map is cleared to 1, so the comparison sampler reads 1 everywhere.
    GpuLayerDepthStencilTargetInfo ds;
    ds.texture = depth;
    ds.load_op = GpuLayerLoadOp::Clear;
    ds.clear_depth = 1.0f;
    GpuLayerRenderPass* clear = gpu_layer_begin_render_pass(cmd, nullptr, 0, &ds);
    ASSERT_NE(clear, nullptr) << gpu_layer_get_error();
    gpu_layer_end_render_pass(clear);
  }
  GpuLayerRenderPass* pass = begin_clear(cmd, target, {0, 0, 0, 1});
  bind_vertices(pass, quad);
  for (uint32_t i = 0; i < kSteps; i++) {
    const Step& s = steps[i];
    gpu_layer_bind_graphics_pipeline(pass, s.pipe == kA ? four_a : s.pipe == kB ? four_b : single);
    only_pixel(pass, i, kSteps);
    if (s.pipe == kSingle) {
      GpuLayerTextureSamplerBinding b{s.tex0, plain};
      gpu_layer_bind_fragment_samplers(pass, 0, &b, 1);
    } else {
      const float block[12] = {s.weight, 0, 0, 0, 1, 0, 0, 0, 0.5f, 0, 0, 0};
      gpu_layer_push_fragment_uniform_data(cmd, 0, block, sizeof block);
      GpuLayerTextureSamplerBinding b[4] = {{s.tex0, plain}, {cube, plain}, {white, plain}, {depth, compare}};
      gpu_layer_bind_fragment_samplers(pass, 0, b, 4);
    }
    gpu_layer_draw_primitives(pass, 4, 1, 0, 0);
  }
  gpu_layer_end_render_pass(pass);
  submit_and_wait(cmd);
  auto px = read_pixels(target, kSteps, 1);
  for (uint32_t i = 0; i < kSteps; i++) EXPECT_TRUE(near_pixel(px[i], steps[i].want, 1)) << "step " << i;
  gpu_layer_release_shader(device_, four);
}

}  // namespace
}  // namespace vd::gpu::test
