// The pipeline and sampler caches, the blend factor mapping, the interpreter's input
// layout and attributes, and the texture format report.
#include "draw_test_support.h"

namespace vd::gpu::test {
namespace {

using RendererPipeline = DrawTest;

// Repeating a draw must reuse its pipeline, so the cached count stays at 1 after two equal draws.
// Setting pretransformed changes the key and adds a second entry. The cached count tells how many
// pipelines are held and the built count how many were made; both being 2 shows that nothing was
// made twice.
TEST_F(RendererPipeline, ThePretransformedFlagMakesTwoEntries) {
  start(8, 8);
  uint32_t vb = 0;
  GpuDraw d = color_quad(0xFF00FF00, &vb);
  ASSERT_EQ(gpu_frame_begin(), 1);
  ASSERT_EQ(gpu_draw(&d), 1) << log_.text();
  ASSERT_EQ(gpu_draw(&d), 1);
  EXPECT_EQ(gpu_pipelines_cached(), 1);
  d.pretransformed = 1;
  ASSERT_EQ(gpu_draw(&d), 1);
  EXPECT_EQ(gpu_pipelines_cached(), 2);
  EXPECT_EQ(gpu_pipelines_built(), 2u);
  gpu_frame_end();

  // The two keys start with different contents, a uninitialised and b filled with 0xAB, so equal
  // bytes afterwards can only come from the builder. A byte left unwritten could make two keys for
  // one state differ, and the cache would then miss on a state it already holds.
  PipeKey a, b;
  std::memset(&b, 0xAB, sizeof b);
  gpu_pipe_key_from_draw(&d, 0, &a);
  gpu_pipe_key_from_draw(&d, 0, &b);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);  // every byte is written, unused ones zero
  // d still carries pretransformed = 1 from above, the state in which the key asks for a
  // four-float position.
  EXPECT_EQ(a.position_float4, 1u);
  EXPECT_EQ(a.gpu_program, 0u);
  d.depth_test = 1;
  gpu_pipe_key_from_draw(&d, 1, &a);
  EXPECT_EQ(a.depth_test, 0u);  // the diagnostic switch turns it off in the key
}

// Factor 11 lies one past the supported range of 1 to 10. The draw returns 0, and both counters
// stay at 0, so the factor is checked before the cache is asked for a pipeline and a refused state
// takes up no entry.
TEST_F(RendererPipeline, BlendElevenIsRefusedBeforeAnyPipelineIsMade) {
  start(8, 8);
  GpuDraw d = color_quad(0xFF00FF00);
  d.blend = 1;
  d.src_blend = 11;
  // The destination factor is within the range, so the source factor alone causes the refusal.
  d.dest_blend = 1;
  ASSERT_EQ(gpu_frame_begin(), 1);
  EXPECT_EQ(gpu_draw(&d), 0);
  gpu_frame_end();
  EXPECT_EQ(gpu_pipelines_built(), 0u);
  EXPECT_EQ(gpu_pipelines_cached(), 0);
}

// A green quad at depth 0.5 (written unless said otherwise), then a red one at 0.7 with the
// case's test; and culling of the quad, which is counter-clockwise as seen.
TEST_F(RendererPipeline, DepthAndCullStateReachThePipeline) {
  start(8, 8);
  const uint32_t near_vb = vertex_buffer(full_quad(ColorVert{0, 0, 0, 0xFF00FF00}, 0.5f));
  const uint32_t far_vb = vertex_buffer(full_quad(ColorVert{0, 0, 0, 0xFFFF0000}, 0.7f));
  // func is the red quad's comparison, first_writes tells whether the green quad stores its depth,
  // and disable is the diagnostic switch. With "less" the red quad asks 0.7 < 0.5 and stays
  // hidden. Without the green quad's write it is compared with the cleared depth instead, passes
  // and shows. With depth switched off the comparison does not count, and the quad drawn last
  // wins.
  struct Case {
    const char* name;
    uint32_t func, first_writes, disable;
    bool far_visible;
  } cases[] = {
      {"less", 2, 1, 0, false},         {"greater", 5, 1, 0, true},     {"never", 1, 1, 0, false},
      {"always", 8, 1, 0, true},        {"less, no write", 2, 0, 0, true}, {"less-equal", 4, 1, 0, false},
      {"less, depth switched off", 2, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, 0 included, so that one case's value does not carry over into the next.
    gpu_draw_diagnostic_disable_depth(int(c.disable));
    auto px = frame([&] {
      GpuDraw first = blank_draw(near_vb, sizeof(ColorVert), 2);
      // The colour follows three position floats of 4 bytes each, hence offset 12.
      first.diffuse_offset = 12;
      first.depth_test = 1;
      first.depth_write = c.first_writes;
      // Function 8 passes against any stored depth, so the green quad is drawn in each case and
      // varies only in whether it writes.
      first.depth_func = 8;
      GpuDraw second = blank_draw(far_vb, sizeof(ColorVert), 2);
      second.diffuse_offset = 12;
      second.depth_test = 1;
      second.depth_func = c.func;
      EXPECT_EQ(gpu_draw(&first), 1) << log_.text();
      EXPECT_EQ(gpu_draw(&second), 1) << log_.text();
    });
    // Index 4 * 8 + 4 is column 4 of row 4 in the 8-pixel-wide image, well inside both quads.
    EXPECT_EQ(px[4 * 8 + 4], c.far_visible ? 0xFFFF0000u : 0xFF00FF00u);
  }
  // The switch stays as it was last set, so it is put back before the cull cases run.
  gpu_draw_diagnostic_disable_depth(0);
  struct Cull {
    uint32_t cull;
    bool drawn;
  } culls[] = {{1, true}, {2, true}, {3, false}, {0, true}};
  for (const Cull& c : culls) {
    auto px = frame([&] {
      GpuDraw d = blank_draw(near_vb, sizeof(ColorVert), 2);
      d.diffuse_offset = 12;
      d.cull = c.cull;
      // A draw whose triangles are all culled still succeeds and returns 1, so the pixel alone
      // tells whether the mode reached the pipeline.
      EXPECT_EQ(gpu_draw(&d), 1);
    });
    EXPECT_EQ(px[4 * 8 + 4], c.drawn ? 0xFF00FF00u : kOpaqueBlack) << "cull " << c.cull;
  }
}

// The cache answers from its last two entries before it hashes the key: draws that
// alternate between states, or come back to one after a third, each get the pipeline of
// their own state. Every draw but the last has no area; the last, a green quad, shows
// unless its own cull mode removes it (3 culls this counter-clockwise quad).
TEST_F(RendererPipeline, DrawsAlternatingBetweenStatesEachGetTheirOwn) {
  start(8, 8);
  const uint32_t quad = vertex_buffer(full_quad(ColorVert{0, 0, 0, 0xFF00FF00}));
  // Six equal vertices make two triangles without area: such a draw looks up and binds its
  // pipeline but covers no pixel. Its colour is red, so it could not pass for the green quad if it
  // did leave a mark.
  const uint32_t dot = vertex_buffer(std::vector<ColorVert>(6, ColorVert{0, 0, 0.5f, 0xFFFF0000}));
  struct Case {
    const char* name;
    // The cull mode of each draw in the frame, in order; the last one belongs to the visible quad.
    std::vector<uint32_t> culls;
  };
  const Case cases[] = {
      {"one state", {1}},
      {"culled", {3}},
      {"back to the one before", {1, 3, 1}},
      {"back to the culled one", {3, 1, 3}},
      {"a third between", {1, 3, 2, 1}},
      {"a third between, then the second", {1, 3, 2, 3}},
      {"the third after two alternations", {3, 1, 3, 1, 2}},
      {"alternating", {1, 3, 1, 3, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto px = frame([&] {
      for (size_t i = 0; i < c.culls.size(); ++i) {
        // The last index picks the quad, the earlier ones the dot. With {1, 3, 1} the first two
        // draws use the dot and the third draws the quad under mode 1, so the pixel must be green.
        // If the cache answered with the pipeline of the draw just before, mode 3 would apply and
        // the pixel would stay black.
        GpuDraw d = blank_draw(i + 1 < c.culls.size() ? dot : quad, sizeof(ColorVert), 2);
        d.diffuse_offset = 12;
        d.cull = c.culls[i];
        EXPECT_EQ(gpu_draw(&d), 1) << log_.text();
      }
    });
    EXPECT_EQ(px[4 * 8 + 4], c.culls.back() == 3 ? kOpaqueBlack : 0xFF00FF00u);
  }
  // The lists use cull modes 1, 2 and 3 and the draws differ in nothing else that the key holds,
  // so three pipelines serve the whole table. A higher count would mean that a state was rebuilt
  // after another came between.
  EXPECT_EQ(gpu_pipelines_built(), 3u);
}

// Two draws in a row, the second differing from the first in one state its pipeline or a
// sampler is chosen from: the second gets what the caches answer for its own state (a draw
// repeating the last one's state may take the last one's without looking them up).
TEST_F(RendererPipeline, ADrawChangingOneStateGetsItsOwnPipelineAndSamplers) {
  start(8, 8);
  const GpuDraw base = color_quad(0xFF00FF00);
  using Change = void (*)(GpuDraw*);
  struct Case {
    const char* name;
    // Edits a copy of base. Some cases set fields that take effect together, such as blend with
    // its two factors or the depth test with its function.
    Change change;
    int depth_off;  // the diagnostic switch, for the second draw
  };
  const Case cases[] = {
      {"nothing", [](GpuDraw*) {}, 0},
      {"texture coordinates", [](GpuDraw* d) { d->texcoord_offset = 4; }, 0},
      {"normal", [](GpuDraw* d) { d->normal_offset = 0; }, 0},
      {"specular", [](GpuDraw* d) { d->specular_offset = 12; }, 0},
      {"diffuse", [](GpuDraw* d) { d->diffuse_offset = -1; }, 0},
      {"primitive", [](GpuDraw* d) { d->primitive = kGpuTriangleStrip; }, 0},
      {"pretransformed", [](GpuDraw* d) { d->pretransformed = 1; }, 0},
      {"blend", [](GpuDraw* d) { d->blend = 1, d->src_blend = 5, d->dest_blend = 6; }, 0},
      {"depth test", [](GpuDraw* d) { d->depth_test = 1, d->depth_func = 4; }, 0},
      {"depth write", [](GpuDraw* d) { d->depth_write = 1; }, 0},
      {"depth function", [](GpuDraw* d) { d->depth_func = 2; }, 0},
      {"depth switched off", [](GpuDraw* d) { d->depth_test = 1, d->depth_func = 4; }, 1},
      {"cull", [](GpuDraw* d) { d->cull = 3; }, 0},
      {"clamp", [](GpuDraw* d) { d->clamp = 1; }, 0},
      {"point", [](GpuDraw* d) { d->point = 1; }, 0},
      {"min filter", [](GpuDraw* d) { d->min_filter = 1; }, 0},
      {"mip filter", [](GpuDraw* d) { d->mip_filter = 2; }, 0},
      {"anisotropy", [](GpuDraw* d) { d->min_filter = 3, d->max_anisotropy = 4; }, 0},
      {"lod bias", [](GpuDraw* d) { d->lod_bias = 0.5f; }, 0},
      {"stage 1 clamp", [](GpuDraw* d) { d->clamp1 = 1; }, 0},
      {"stage 1 point", [](GpuDraw* d) { d->point1 = 1; }, 0},
      {"stage 1 min filter", [](GpuDraw* d) { d->min_filter1 = 1; }, 0},
      {"stage 1 mip filter", [](GpuDraw* d) { d->mip_filter1 = 2; }, 0},
      {"stage 1 anisotropy", [](GpuDraw* d) { d->min_filter1 = 3, d->max_anisotropy1 = 4; }, 0},
      {"stage 1 lod bias", [](GpuDraw* d) { d->lod_bias1 = 0.5f; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both draws begin as base, so what change does is the whole difference between them.
    GpuDraw first = base, second = base;
    c.change(&second);
    ASSERT_EQ(gpu_frame_begin(), 1);
    ASSERT_EQ(gpu_draw(&first), 1) << log_.text();
    // Switched between the two draws, so the first is always made with depth allowed. In the case
    // "depth switched off" the fields match those of "depth test", and the switch alone must lead
    // to another pipeline.
    gpu_draw_diagnostic_disable_depth(c.depth_off);
    ASSERT_EQ(gpu_draw(&second), 1) << log_.text();
    PipeKey key;
    // The key is built afresh with the switch value that the second draw saw. Asking the cache
    // with it gives the expected pipeline independently of any shortcut the draw may have taken.
    gpu_pipe_key_from_draw(&second, c.depth_off, &key);
    // Read while the frame is still open, since it tells what the current pass has bound.
    const GpuPassBinds* binds = gpu_pass_binds();
    EXPECT_EQ(binds->pipeline, gpu_pipeline_for(&key));
    // The caches return the same pointer for the same state, so comparing pointers is enough. Slot
    // 0 is chosen from the first stage's fields.
    EXPECT_EQ(binds->samplers[0].sampler, gpu_sampler_for(second.clamp, second.point, second.min_filter,
                                                          second.mip_filter, second.lod_bias,
                                                          second.max_anisotropy));
    // The second stage's sampler sits in slot 2, not slot 1.
    EXPECT_EQ(binds->samplers[2].sampler, gpu_sampler_for(second.clamp1, second.point1, second.min_filter1,
                                                          second.mip_filter1, second.lod_bias1,
                                                          second.max_anisotropy1));
    // Back to 0 before the next case, whose first draw needs the switch off.
    gpu_draw_diagnostic_disable_depth(0);
    gpu_frame_end();
  }
  // The caches released between two frames: the same draw again looks up what the
  // caches make anew, not what it was given before.
  GpuDraw d = base;
  auto px = frame([&] { EXPECT_EQ(gpu_draw(&d), 1) << log_.text(); });
  // Taken after a frame with base, so its pipeline is certain to be in the cache and the next
  // count shows just what the shutdown causes.
  const uint64_t built = gpu_pipelines_built();
  gpu_pipeline_shutdown();
  px = frame([&] { EXPECT_EQ(gpu_draw(&d), 1) << log_.text(); });
  // The shutdown drops the pipelines but not the built counter, so one more than before means that
  // exactly one was made again. An unchanged count would mean that the draw reused a pointer to a
  // released pipeline.
  EXPECT_EQ(gpu_pipelines_built(), built + 1);
  EXPECT_EQ(px[4 * 8 + 4], 0xFF00FF00u);
}

TEST(RendererPipelineBlend, FactorsMapOneToTen) {
  using B = GpuLayerBlendFactor;
  // Indexed by the factor number. The Invalid entries at 0 and 11 take in both edges, so the loop
  // checks the limits of the range along with the mapping.
  const B expect[12] = {B::Invalid,        B::Zero,     B::One,          B::SrcAlpha,
                        B::OneMinusSrcAlpha, B::SrcColor, B::OneMinusSrcColor, B::DstAlpha,
                        B::OneMinusDstAlpha, B::DstColor, B::OneMinusDstColor, B::Invalid};
  for (uint32_t i = 0; i < 12; ++i) {
    EXPECT_EQ(gpu_blend_factor(i), expect[i]) << i;
    EXPECT_EQ(gpu_blend_supported(i), i >= 1 && i <= 10 ? 1 : 0) << i;
  }
}

// Source alpha over one minus source alpha: half red over green.
TEST_F(RendererPipeline, BlendingMixesWithTheTarget) {
  start(8, 8);
  GpuDraw under = color_quad(0xFF00FF00);
  GpuDraw over = color_quad(0x80FF0000);
  over.blend = 1;
  over.src_blend = kGpuBlendSrcAlpha;
  over.dest_blend = kGpuBlendInvSrcAlpha;
  auto px = frame([&] {
    EXPECT_EQ(gpu_draw(&under), 1);
    EXPECT_EQ(gpu_draw(&over), 1) << log_.text();
  });
  // Alpha 0x80 is 128 of 255, about 0.502, so red keeps 0.502 and the green beneath 0.498, or 128
  // and 127 in 8 bits.
  const float a = 128 / 255.0f;
  // Alpha is masked off on both sides because blending changes it too and the expected value
  // carries none. A distance of 1 leaves room for rounding.
  EXPECT_LE(channel_distance(px[4 * 8 + 4] & 0xFFFFFF, pack_bgra(a, 1 - a, 0, 0) & 0xFFFFFF), 1)
      << std::hex << px[4 * 8 + 4];
}

TEST_F(RendererPipeline, SamplerCacheRules) {
  start(4, 4);
  // The arguments are clamp, point, min filter, mip filter, lod bias and anisotropy. A state
  // already held gives back the same pointer, so comparing pointers tells a hit from a new entry.
  GpuLayerSampler* a0 = gpu_sampler_for(0, 0, 2, 2, 0.0f, 0);
  GpuLayerSampler* a1 = gpu_sampler_for(0, 0, 2, 2, 0.0f, 1);
  ASSERT_NE(a0, nullptr);
  EXPECT_EQ(a0, a1);  // anisotropy 0 and 1 are the same state
  EXPECT_EQ(gpu_samplers_cached(), 1);
  EXPECT_NE(gpu_sampler_for(0, 0, 2, 2, 0.0f, 2), a0);
  EXPECT_NE(gpu_sampler_for(0, 0, 2, 2, 0.5f, 1), a0);
  // NaN is unequal even to itself, so a bias compared by value finds no match, and two identical
  // calls give two samplers.
  const float nan = std::nanf("");
  GpuLayerSampler* n1 = gpu_sampler_for(0, 0, 2, 2, nan, 1);
  GpuLayerSampler* n2 = gpu_sampler_for(0, 0, 2, 2, nan, 1);
  EXPECT_NE(n1, n2);  // a NaN bias never matches

  // The first six fields are the arguments, the others what the create info must hold. Without a
  // mip filter the bias is still passed on, but a max_lod of 0 keeps sampling at level 0. Min
  // filter 3 is the one that turns anisotropy on, here with a ratio of 8.
  struct Case {
    uint32_t clamp, point, min, mip;
    float bias;
    uint32_t aniso;
    GpuLayerFilter min_f, mag_f;
    GpuLayerMipmapMode mip_mode;
    GpuLayerAddressMode address;
    float max_lod;
    bool anisotropic;
  } cases[] = {
      {0, 0, 2, 0, 3.0f, 1, GpuLayerFilter::Linear, GpuLayerFilter::Linear, GpuLayerMipmapMode::Nearest,
       GpuLayerAddressMode::Repeat, 0.0f, false},  // no mip filter: level 0 only, whatever the bias
      {1, 1, 1, 1, 0.0f, 1, GpuLayerFilter::Nearest, GpuLayerFilter::Nearest, GpuLayerMipmapMode::Nearest,
       GpuLayerAddressMode::ClampToEdge, 1000.0f, false},
      {0, 0, 3, 2, -1.0f, 8, GpuLayerFilter::Linear, GpuLayerFilter::Linear, GpuLayerMipmapMode::Linear,
       GpuLayerAddressMode::Repeat, 1000.0f, true},
  };
  for (const Case& c : cases) {
    // Each case has to be a state not asked for before in this test, because
    // gpu_sampler_last_created describes the last sampler made. A cache hit would leave the
    // previous one's description there.
    ASSERT_NE(gpu_sampler_for(c.clamp, c.point, c.min, c.mip, c.bias, c.aniso), nullptr);
    const GpuLayerSamplerCreateInfo* s = gpu_sampler_last_created();
    EXPECT_EQ(s->min_filter, c.min_f);
    EXPECT_EQ(s->mag_filter, c.mag_f);
    EXPECT_EQ(s->mipmap_mode, c.mip_mode);
    EXPECT_EQ(s->address_mode_u, c.address);
    EXPECT_EQ(s->address_mode_w, c.address);
    EXPECT_EQ(s->max_lod, c.max_lod);
    EXPECT_EQ(s->min_lod, 0.0f);
    EXPECT_EQ(s->mip_lod_bias, c.bias);
    EXPECT_EQ(s->enable_anisotropy, c.anisotropic);
    EXPECT_EQ(s->max_anisotropy, float(c.aniso));
    EXPECT_FALSE(s->enable_compare);
  }
}

// The cache grows past the old 64 states and refuses only beyond its limit, logged once.
TEST_F(RendererPipeline, SamplerCacheRefusesOnlyBeyondItsLimit) {
  start(4, 4);
  // Dividing by 64 is exact in a float, so the biases, from 0 to 1023 / 64, are distinct and each
  // takes an entry of its own.
  for (uint32_t i = 0; i < kGpuMaxSamplers; ++i)
    ASSERT_NE(gpu_sampler_for(0, 0, 2, 2, float(i) / 64.0f, 1), nullptr) << i << "\n" << log_.text();
  EXPECT_EQ(gpu_samplers_cached(), int(kGpuMaxSamplers));
  // Negative biases were not used above, so both calls miss while the cache is full. Two refusals
  // with one log line show that the message is not repeated.
  EXPECT_EQ(gpu_sampler_for(0, 0, 2, 2, -1.0f, 1), nullptr);
  EXPECT_EQ(gpu_sampler_for(0, 0, 2, 2, -2.0f, 1), nullptr);
  EXPECT_EQ(log_.count("gpu: more than 1024 distinct sampler states."), 1);
  EXPECT_NE(gpu_sampler_for(0, 0, 2, 2, 0.0f, 1), nullptr);  // a cached state still answers
}

// A mip filter of 0 samples level 0 even with a bias that would pick level 1.
TEST_F(RendererPipeline, MipZeroSamplesLevelZeroUnderABias) {
  start(4, 4);
  const uint32_t tex = gpu_texture_create(2, 2, kGpuFormatBGRA8, 2);
  // Red at level 0 and blue at level 1, so the colour read back names the level that was sampled.
  const uint32_t level0[4] = {0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 0xFFFF0000}, level1 = 0xFF0000FF;
  ASSERT_EQ(gpu_texture_upload(tex, 0, level0, sizeof level0), 1);
  ASSERT_EQ(gpu_texture_upload(tex, 1, &level1, 4), 1);
  std::vector<LitVert> quad = full_quad(LitVert{0, 0, 0, 0, 0, 0, 0xFFFFFFFF, 0, 0});
  for (LitVert& v : quad) v.u = (v.x + 1) / 2, v.v = (1 - v.y) / 2;  // the texture once over 4x4 pixels
  const uint32_t vb = vertex_buffer(quad);
  for (uint32_t mip : {0u, 1u}) {
    auto px = frame([&] {
      GpuDraw d = blank_draw(vb, sizeof(LitVert), 2);
      // Six floats, 24 bytes, and a 4-byte colour come before the texture coordinates.
      d.texcoord_offset = 28;
      d.texture0 = tex;
      d.texture_op = 2;
      d.mip_filter = mip;
      // Two texels over four pixels are half a texel per pixel, a level of detail of -1. The bias
      // lifts it to 3, which ends at the last level, 1. With mip filter 0 the sampler's max_lod of
      // 0 holds it at level 0 instead.
      d.lod_bias = 4.0f;
      EXPECT_EQ(gpu_draw(&d), 1) << log_.text();
    });
    // Index 5 is column 1 of row 1 in the 4x4 image.
    EXPECT_EQ(px[5], mip ? 0xFF0000FFu : 0xFFFF0000u) << "mip " << mip;
  }
}

TEST_F(RendererPipeline, TwoHundredDistinctStatesAllDraw) {
  start(8, 8);
  // Sized for the largest stride below: 12 + 4 * 49 = 208 bytes for six vertices is 1248, and the
  // buffer has 1536. The zeros put all vertices on one point, as only the states matter here.
  std::vector<uint8_t> bytes(6 * 256, 0);
  const uint32_t vb = gpu_buffer_create(kGpuBufferVertex, uint32_t(bytes.size()));
  ASSERT_EQ(gpu_buffer_upload(vb, 0, bytes.data(), uint32_t(bytes.size())), 1);
  ASSERT_EQ(gpu_frame_begin(), 1);
  int ok = 0;
  for (uint32_t i = 0; i < 200; ++i) {
    // Fifty strides times four blocks of fifty draws give 200 states. The blocks use cull modes 1,
    // 2, 3 and 1 again, and from i = 150 on the depth write sets the last block apart from the
    // first.
    GpuDraw d = blank_draw(vb, 12 + 4 * (i % 50), 2);
    d.cull = 1 + (i / 50) % 3;
    d.depth_write = i >= 150;
    ok += gpu_draw(&d);
  }
  gpu_frame_end();
  EXPECT_EQ(ok, 200) << log_.text();
  EXPECT_EQ(gpu_pipelines_cached(), 200);
  EXPECT_EQ(log_.count("distinct pipeline states"), 0);
}

TEST(RendererPipelineProgram, InputLayoutAndAttributes) {
  GpuVsProgram p;
  std::memset(&p, 0, sizeof p);
  struct Case {
    uint32_t input, type, offset;
    uint16_t stored_offset;
    GpuLayerVertexElementFormat format;
  } cases[] = {
      {0, kGpuVsInputFloat3, 0, 0, GpuLayerVertexElementFormat::Float3},
      {1, kGpuVsInputColor, 12, 12, GpuLayerVertexElementFormat::Ubyte4Norm},
      {2, kGpuVsInputFloat2, 16, 16, GpuLayerVertexElementFormat::Float2},
      {3, kGpuVsInputNone, 24, 0, GpuLayerVertexElementFormat::Float},  // no type: offset 0
      {5, kGpuVsInputUbyte4, 28, 28, GpuLayerVertexElementFormat::Ubyte4Norm},
      {6, kGpuVsInputFloat1, 32, 32, GpuLayerVertexElementFormat::Float},
      {15, kGpuVsInputFloat4, 36, 36, GpuLayerVertexElementFormat::Float4},
  };
  // One call fills two places: the layout, from which the vertex attributes are made, and the
  // program's own table of input types.
  for (const Case& c : cases) gpu_vs_program_set_input(&p, c.input, c.type, c.offset);
  gpu_vs_program_set_input(&p, 16, kGpuVsInputFloat4, 4);  // beyond the inputs: ignored
  GpuLayerVertexAttribute attrs[kGpuVsInputs];
  // Entry n describes input n, so the array needs room for kGpuVsInputs entries even when few are
  // set.
  gpu_vs_program_attributes(&p.layout, attrs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(p.layout.type[c.input], c.type);
    EXPECT_EQ(p.layout.offset[c.input], c.stored_offset);
    // Types are packed four to a row: input 5 is at [1][1] and input 15 at [3][3]. Input 16 would
    // fall in a row after the last.
    EXPECT_EQ(p.program.input_type[c.input >> 2][c.input & 3], c.type);
    EXPECT_EQ(attrs[c.input].location, c.input);
    EXPECT_EQ(attrs[c.input].offset, c.stored_offset);
    // A colour and a ubyte4 share one attribute format, so the type table is what keeps them
    // apart.
    EXPECT_EQ(attrs[c.input].format, c.format);
  }
}

// A request made without a device is remembered and answered by start, once. With a device the
// report comes at once, adding six more lines, one for each format, to the six already logged.
TEST_F(RendererPipeline, FormatReportRequestedBeforeTheDeviceIsPrintedAtCreation) {
  gpu_texture_request_format_support_report();
  EXPECT_EQ(log_.count("gpu: texture format"), 0);
  start(4, 4);
  EXPECT_EQ(log_.count("gpu: texture format"), 6) << log_.text();
  EXPECT_EQ(log_.count("2D sampler: supported"), 6) << log_.text();
  gpu_texture_request_format_support_report();  // with a device: at once
  EXPECT_EQ(log_.count("gpu: texture format"), 12);
}

}  // namespace
}  // namespace vd::gpu::test
