// Textures through the GPU layer: a textured quad per colour format (BC1-3 included),
// cube faces by direction, mip levels and LOD limits, address and filter modes, depth
// comparison sampling in the renderer's four-sampler layout, downloads and blits.
#include "gpu_test_support.h"

namespace vd::gpu::test {
namespace {

// The tests upload known texels, draw a quad that samples them into a fresh target, and compare
// the pixels read back, mostly for exact equality. Expected colours are written as 0xAARRGGBB
// words; on a little-endian machine these are the bytes of a B8G8R8A8 texel, so the same arrays
// can be uploaded and compared unchanged. The first fixture's sample() serves the single-texture
// tests, while the derived fixture's draw() binds four textures at once and selects one by weight.
// Both submit the draw before they read the target, and the shadow test also depends on the order
// in which two command buffers are submitted.
constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kWhite = 0xFFFFFFFF,
                   kBlack = 0xFF000000;

class TextureTest : public GpuTest {
 protected:
  // Draws a full-target quad sampling the texture and reads the target back.
  std::vector<uint32_t> sample(GpuLayerTexture* tex, GpuLayerSampler* sampler, uint32_t w, uint32_t h,
                               float u_max = 1.0f, float v_max = 1.0f) {
    // A u_max or v_max above 1 carries the coordinates past the texture's edge, which is how the
    // address modes are reached. With u_max 2 on a target 4 pixels wide, the pixel centres sample
    // u = 0.25, 0.75, 1.25 and 1.75.
    GpuLayerGraphicsPipeline* p = textured_pipeline();
    GpuLayerBuffer* quad = quad_buffer(u_max, v_max);
    GpuLayerTexture* target = make_target(w, h);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    GpuLayerRenderPass* pass = begin_draw(cmd, target, {0, 0, 0, 1}, p, quad);
    GpuLayerTextureSamplerBinding b{tex, sampler};
    gpu_layer_bind_fragment_samplers(pass, 0, &b, 1);
    gpu_layer_draw_primitives(pass, 4, 1, 0, 0);
    gpu_layer_end_render_pass(pass);
    // The draw has to be submitted before the readback, or the pixels returned would not contain
    // it.
    submit_and_wait(cmd);
    return read_pixels(target, w, h);
  }
};

// A solid 4x4 block in each format: BC1 colour end points equal with index 0; BC2 with
// explicit alpha 0x8 per texel; BC3 with both alpha end points 0x40.
std::vector<uint8_t> solid_block(GpuLayerTextureFormat f, uint16_t rgb565) {
  // The 5:6:5 colour is stored low byte first, twice, followed by four zero index bytes, so all
  // sixteen texels take end point 0. Red 0xF800 gives 00 F8 00 F8 00 00 00 00. Equal end points
  // put BC1 in its three-colour mode, where only index 3 is transparent, so index 0 stays opaque.
  std::vector<uint8_t> color = {uint8_t(rgb565), uint8_t(rgb565 >> 8), uint8_t(rgb565), uint8_t(rgb565 >> 8), 0, 0, 0, 0};
  std::vector<uint8_t> out;
  // Sixteen 4-bit alphas fill these eight bytes. A value of 8 expands to 8 * 17 = 136, which is
  // the 0x88 the test expects.
  if (f == GpuLayerTextureFormat::Bc2RgbaUnorm) out.assign(8, 0x88);
  // Two alpha end points are followed by 48 bits of 3-bit indices. Zero indices choose the first
  // end point, so alpha is exactly 0x40 with no interpolation.
  if (f == GpuLayerTextureFormat::Bc3RgbaUnorm) out = {0x40, 0x40, 0, 0, 0, 0, 0, 0};
  // In BC2 and BC3 the alpha half comes before the colour half. A block is therefore 8 bytes for
  // BC1 and 16 for the other two.
  out.insert(out.end(), color.begin(), color.end());
  return out;
}

TEST_F(TextureTest, TexturedQuadForEveryColourFormat) {
  struct Case {
    GpuLayerTextureFormat format;
    // Used for the expected pixels of the block-compressed formats only; the two uncompressed
    // formats vary alpha from texel to texel.
    uint8_t alpha;
  };
  const Case kCases[] = {{GpuLayerTextureFormat::B8G8R8A8Unorm, 255}, {GpuLayerTextureFormat::R8G8B8A8Unorm, 255},
                         {GpuLayerTextureFormat::Bc1RgbaUnorm, 255}, {GpuLayerTextureFormat::Bc2RgbaUnorm, 0x88},
                         {GpuLayerTextureFormat::Bc3RgbaUnorm, 0x40}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(int(k.format));
    ASSERT_TRUE(gpu_layer_texture_supports_format(device_, k.format, GpuLayerTextureType::Texture2D,
                                                  kGpuLayerTextureUsageSampler));
    GpuLayerTexture* tex = make_texture(8, 8, k.format, kGpuLayerTextureUsageSampler);
    std::vector<uint8_t> data;
    std::vector<uint32_t> want(64);
    if (k.format == GpuLayerTextureFormat::B8G8R8A8Unorm || k.format == GpuLayerTextureFormat::R8G8B8A8Unorm) {
      bool bgra = k.format == GpuLayerTextureFormat::B8G8R8A8Unorm;
      for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 8; x++) {
          // Red follows x and green follows y, so swapped axes show up, and the fixed blue of 128
          // exposes swapped channels. Texel (1, 2) has r 32, g 64, b 128 and a 253, and is
          // expected as 0xFD204080. The smallest alpha is 255 - 49 = 206, so the subtraction
          // cannot wrap.
          uint8_t r = uint8_t(x * 32), g = uint8_t(y * 32), b = 128, a = uint8_t(255 - x * y);
          if (bgra)
            data.insert(data.end(), {b, g, r, a});
          else
            data.insert(data.end(), {r, g, b, a});
          want[y * 8 + x] = argb(r, g, b, a);
        }
    } else {
      // Blocks in reading order: red, green / blue, white.
      const uint16_t colours[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF};
      const uint32_t rgb[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
      for (uint16_t c : colours) {
        auto block = solid_block(k.format, c);
        data.insert(data.end(), block.begin(), block.end());
      }
      // Each 4x4 block covers one quadrant. Texel (5, 2) gives (2 / 4) * 2 + 5 / 4 = 1, the green
      // block.
      for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 8; x++) want[y * 8 + x] = uint32_t(k.alpha) << 24 | rgb[(y / 4) * 2 + x / 4];
    }
    // Checks the layer's size calculation against data built by hand: 256 bytes for the
    // uncompressed formats, 32 for four BC1 blocks and 64 for four BC2 or BC3 blocks.
    ASSERT_EQ(data.size(), gpu_layer_texture_format_size(k.format, 8, 8, 1));
    upload_texture(tex, 0, 0, 8, 8, data.data(), uint32_t(data.size()));
    // Texture and target are both 8x8, so each pixel centre falls on a texel centre and nearest
    // filtering returns that texel unmixed.
    auto px = sample(tex, nearest(), 8, 8);
    for (uint32_t i = 0; i < 64; i++) ASSERT_EQ(px[i], want[i]) << "texel " << i % 8 << "," << i / 8;
  }
}

TEST_F(TextureTest, MipLevelsFollowFootprintBiasAndMaxLod) {
  // Four levels take 8x8 down to 1x1. Each is filled with its own colour, so the colour that comes
  // out names the level that was sampled.
  GpuLayerTexture* tex = make_texture(8, 8, GpuLayerTextureFormat::B8G8R8A8Unorm,
                                      kGpuLayerTextureUsageSampler | kGpuLayerTextureUsageColorTarget, 4);
  const uint32_t level_colour[4] = {kRed, kGreen, kBlue, kWhite};
  for (uint32_t level = 0; level < 4; level++) {
    // The edge halves per level: 8, 4, 2, 1. The uploads are therefore 256, 64, 16 and 4 bytes.
    uint32_t e = 8 >> level;
    std::vector<uint32_t> texels(e * e, level_colour[level]);
    upload_texture(tex, level, 0, e, e, texels.data(), e * e * 4);
  }
  // Reading level 1 directly first shows that uploads reach the intended level, so a later
  // mismatch points to level selection.
  for (uint32_t p : read_pixels(tex, 4, 4, 1)) ASSERT_EQ(p, kGreen);
  struct Case {
    uint32_t target;
    float bias, max_lod;
    uint32_t want;
  };
  // One pixel covers 8 / target texels, and the level is the base-2 logarithm of that plus the
  // bias. A 2x2 target covers 4 texels per pixel, so level 2 (blue); a bias of -1 moves it to
  // level 1 (green). A 1x1 target reaches level 3 (white). A maximum LOD of 0 holds the 2x2 target
  // at red. All these levels are whole numbers, so no blend of two levels is expected.
  const Case kCases[] = {{8, 0, 1000, kRed},   {2, 0, 1000, kBlue}, {2, -1, 1000, kGreen},
                         {1, 0, 1000, kWhite}, {8, 0, 0, kRed},     {2, 0, 0, kRed}};
  for (const Case& k : kCases) {
    GpuLayerSamplerCreateInfo s;
    s.address_mode_u = s.address_mode_v = GpuLayerAddressMode::ClampToEdge;
    s.mip_lod_bias = k.bias;
    s.max_lod = k.max_lod;
    auto px = sample(tex, make_sampler(s), k.target, k.target);
    // One pixel is enough, because each level is a single colour.
    EXPECT_EQ(px[0], k.want) << "target " << k.target << " bias " << k.bias << " max lod " << k.max_lod;
  }
}

TEST_F(TextureTest, AddressAndFilterModes) {
  GpuLayerTexture* rg = make_texture(2, 1, GpuLayerTextureFormat::B8G8R8A8Unorm, kGpuLayerTextureUsageSampler);
  const uint32_t red_green[2] = {kRed, kGreen};
  upload_texture(rg, 0, 0, 2, 1, red_green, sizeof red_green);
  struct AddressCase {
    GpuLayerAddressMode mode;
    uint32_t want[4];
  };
  // The four pixels sample u = 0.25, 0.75, 1.25 and 1.75, and the modes differ only in the last
  // two. Repeat wraps them to 0.25 and 0.75, clamping holds both on the green edge texel, and
  // mirroring folds them back to 0.75 and 0.25.
  const AddressCase kAddress[] = {{GpuLayerAddressMode::Repeat, {kRed, kGreen, kRed, kGreen}},
                                  {GpuLayerAddressMode::ClampToEdge, {kRed, kGreen, kGreen, kGreen}},
                                  {GpuLayerAddressMode::MirroredRepeat, {kRed, kGreen, kGreen, kRed}}};
  for (const AddressCase& k : kAddress) {
    auto px = sample(rg, nearest(k.mode), 4, 1, 2.0f, 1.0f);
    for (int i = 0; i < 4; i++) EXPECT_EQ(px[i], k.want[i]) << "mode " << int(k.mode) << " pixel " << i;
  }

  GpuLayerTexture* bw = make_texture(2, 1, GpuLayerTextureFormat::B8G8R8A8Unorm, kGpuLayerTextureUsageSampler);
  const uint32_t black_white[2] = {kBlack, kWhite};
  upload_texture(bw, 0, 0, 2, 1, black_white, sizeof black_white);
  struct FilterCase {
    GpuLayerFilter filter;
    bool anisotropic;
    uint8_t want[4];
    int tolerance;  // anisotropic filtering is the driver's own approximation
  };
  // Pixel centres at u = 0.125, 0.375, 0.625 and 0.875 lie at -0.25, 0.25, 0.75 and 1.25 measured
  // between the two texel centres. Clamped and multiplied by 255, these give 0, 64, 191 and 255.
  // Nearest filtering switches from black to white halfway across.
  const FilterCase kFilter[] = {{GpuLayerFilter::Nearest, false, {0, 0, 255, 255}, 2},
                                {GpuLayerFilter::Linear, false, {0, 64, 191, 255}, 2},
                                {GpuLayerFilter::Linear, true, {0, 64, 191, 255}, 24}};
  for (const FilterCase& k : kFilter) {
    GpuLayerSamplerCreateInfo s;
    s.min_filter = s.mag_filter = k.filter;
    // Clamping matters for the outer pixels. With repeat, the first would blend in a quarter of
    // the white texel from the other side and read about 64 instead of 0.
    s.address_mode_u = s.address_mode_v = GpuLayerAddressMode::ClampToEdge;
    s.enable_anisotropy = k.anisotropic;
    s.max_anisotropy = 16.0f;
    auto px = sample(bw, make_sampler(s), 4, 1);
    for (int i = 0; i < 4; i++)
      EXPECT_TRUE(near_pixel(px[i], argb(k.want[i], k.want[i], k.want[i]), k.tolerance))
          << "filter " << int(k.filter) << " aniso " << k.anisotropic << " pixel " << i;
  }
}

// The renderer's fragment layout: tex0, texcube, tex1 and a depth map sampled with a
// less-or-equal comparison. The weights pick which one reaches the output.
class FourSamplerTest : public TextureTest {
 protected:
  // The base SetUp runs first because the shader and the format queries below use device_.
  void SetUp() override {
    TextureTest::SetUp();
    four_fs_ = make_shader(device_, k_four_frag, GpuLayerShaderStage::Fragment, 4, 1);
    ASSERT_NE(four_fs_, nullptr) << gpu_layer_get_error();
    df_ = GpuLayerTextureFormat::Invalid;
    // Takes the first format that can be both rendered to and sampled, since the maps here are
    // written by one pass and read by another. If none qualifies, df_ stays Invalid and the
    // assertion stops the test before any map is made.
    for (auto f : {GpuLayerTextureFormat::D32Float, GpuLayerTextureFormat::D16Unorm, GpuLayerTextureFormat::D24Unorm})
      if (gpu_layer_texture_supports_format(device_, f, GpuLayerTextureType::Texture2D,
                                            kGpuLayerTextureUsageSampler | kGpuLayerTextureUsageDepthStencilTarget)) {
        df_ = f;
        break;
      }
    ASSERT_NE(df_, GpuLayerTextureFormat::Invalid);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so the shader may still be
    // null here. It is released before the base class tears down, while device_ is still in use.
    if (four_fs_) gpu_layer_release_shader(device_, four_fs_);
    TextureTest::TearDown();
  }

  // A depth texture filled by a depth-only pass.
  GpuLayerTexture* depth_map(float value) {
    GpuLayerTexture* t = make_texture(4, 4, df_, kGpuLayerTextureUsageSampler | kGpuLayerTextureUsageDepthStencilTarget);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    // No geometry is drawn. The clear on load is what gives every texel of the map the requested
    // depth.
    GpuLayerDepthStencilTargetInfo ds;
    ds.texture = t;
    ds.load_op = GpuLayerLoadOp::Clear;
    ds.clear_depth = value;
    GpuLayerRenderPass* pass = gpu_layer_begin_render_pass(cmd, nullptr, 0, &ds);
    EXPECT_NE(pass, nullptr) << gpu_layer_get_error();
    gpu_layer_end_render_pass(pass);
    // Submitted without waiting, since the draws that sample the map are submitted afterwards.
    EXPECT_TRUE(gpu_layer_submit_command_buffer(cmd));
    return t;
  }

  // Draws with one set of shader inputs and returns a single pixel. The weights choose the
  // texture, dir is the cube lookup direction, and ref is the depth compared with the map.
  uint32_t draw(const float weights[4], const float dir[4], float ref, GpuLayerTexture* cube, GpuLayerTexture* depth) {
    GpuLayerTexture* white = make_texture(1, 1, GpuLayerTextureFormat::B8G8R8A8Unorm, kGpuLayerTextureUsageSampler);
    upload_texture(white, 0, 0, 1, 1, &kWhite, 4);
    GpuLayerSampler* plain = nearest();
    GpuLayerSampler* compare = compare_sampler();
    GpuLayerGraphicsPipeline* p = textured_pipeline(four_fs_);
    GpuLayerBuffer* quad = quad_buffer();
    GpuLayerTexture* target = make_target(4, 4);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    // Three groups of four floats, 48 bytes in all: the weights, the direction, then the reference
    // depth. The fourth element of dir is not used, and the unused places are zero.
    float block[12] = {weights[0], weights[1], weights[2], weights[3], dir[0], dir[1], dir[2], 0, ref, 0, 0, 0};
    gpu_layer_push_fragment_uniform_data(cmd, 0, block, sizeof block);
    GpuLayerRenderPass* pass = begin_draw(cmd, target, {0, 0, 0, 1}, p, quad);
    // The array order is the shader's slot order. All four slots are bound even when a weight is
    // zero, because the shader was created with four samplers.
    GpuLayerTextureSamplerBinding b[4] = {{white, plain}, {cube, plain}, {white, plain}, {depth, compare}};
    gpu_layer_bind_fragment_samplers(pass, 0, b, 4);
    gpu_layer_draw_primitives(pass, 4, 1, 0, 0);
    gpu_layer_end_render_pass(pass);
    submit_and_wait(cmd);
    // Index 5 is column 1 of row 1, a pixel away from the target's border.
    return read_pixels(target, 4, 4)[5];
  }

  GpuLayerTexture* faces_cube() {
    GpuLayerTexture* cube = make_texture(4, 4, GpuLayerTextureFormat::B8G8R8A8Unorm, kGpuLayerTextureUsageSampler, 1,
                                         true);
    // Each face is one 4x4 layer of a single colour: 16 texels, 64 bytes.
    for (uint32_t face = 0; face < 6; face++) {
      std::vector<uint32_t> texels(16, kFaceColours[face]);
      upload_texture(cube, 0, face, 4, 4, texels.data(), 64);
    }
    return cube;
  }

  // The order is +X, -X, +Y, -Y, +Z, -Z, the layer order of a cube map. The six colours all
  // differ, so a wrong face cannot pass for the right one.
  static constexpr uint32_t kFaceColours[6] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF,
                                               0xFFFFFF00, 0xFF00FFFF, 0xFFFF00FF};
  GpuLayerShader* four_fs_ = nullptr;
  GpuLayerTextureFormat df_;
};

TEST_F(FourSamplerTest, CubeFacesAreSampledByDirection) {
  GpuLayerTexture* cube = faces_cube();
  GpuLayerTexture* depth = depth_map(1.0f);
  // Each direction runs along one axis, well inside its face, and its row number equals the layer
  // it should select. The fourth element only fills the array.
  const float kDirs[6][4] = {{1, 0, 0, 0}, {-1, 0, 0, 0}, {0, 1, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0}, {0, 0, -1, 0}};
  // Only the cube's weight is set, so the depth map and the 0.5 reference have no effect on the
  // result.
  const float weights[4] = {0, 1, 0, 0};
  for (uint32_t face = 0; face < 6; face++)
    EXPECT_EQ(draw(weights, kDirs[face], 0.5f, cube, depth), kFaceColours[face]) << "face " << face;
}

TEST_F(FourSamplerTest, DepthComparisonSampling) {
  GpuLayerTexture* cube = faces_cube();
  GpuLayerTexture* depth = depth_map(0.5f);
  const float weights[4] = {0, 0, 0, 1};
  const float dir[4] = {1, 0, 0, 0};
  EXPECT_EQ(draw(weights, dir, 0.25f, cube, depth), kWhite);  // 0.25 <= 0.5: lit
  // Black is also the colour this target is cleared to, so it is the lit case above that shows the
  // quad was drawn.
  EXPECT_EQ(draw(weights, dir, 0.75f, cube, depth), kBlack);  // 0.75 > 0.5: shadowed
}

// The renderer's frame: the receivers are recorded into the frame's command buffer
// before the caster pass is recorded into the shadow command buffer, which is submitted
// first. A depth-only pass with depth bias writes the left half of the map at 0.3; the
// frame compares 0.4 against it: shadowed on the left, lit on the right.
TEST_F(FourSamplerTest, ShadowPassRecordedAfterItsReceiversRunsFirst) {
  GpuLayerTexture* cube = faces_cube();
  // Starting at 1.0 makes the order visible. If the frame read the map before the caster pass ran,
  // 0.4 <= 1.0 would light the left side too and the kBlack check would fail.
  GpuLayerTexture* atlas = depth_map(1.0f);
  GpuLayerShader* depth_fs = make_shader(device_, k_depth_write_frag, GpuLayerShaderStage::Fragment, 0, 0);
  ASSERT_NE(depth_fs, nullptr);
  GpuLayerVertexBufferDescription vb{0, sizeof(ColorVertex)};
  // The colour starts at byte 12, after the three position floats.
  GpuLayerVertexAttribute attrs[2] = {{0, 0, GpuLayerVertexElementFormat::Float3, 0},
                                      {1, 0, GpuLayerVertexElementFormat::Ubyte4Norm, 12}};
  GpuLayerGraphicsPipelineCreateInfo info;
  info.vertex_shader = color_vs_;
  info.fragment_shader = depth_fs;
  info.vertex_input_state = {&vb, 1, attrs, 2};
  info.primitive_type = GpuLayerPrimitiveType::TriangleStrip;
  // The caster is flat in depth, so the slope term adds nothing. The constant term is on the order
  // of one depth step, about 0.00002 in a 16-bit map, far too small to close the 0.1 gap between
  // 0.3 and 0.4.
  info.rasterizer_state.enable_depth_bias = true;
  info.rasterizer_state.depth_bias_constant_factor = 1.25f;
  info.rasterizer_state.depth_bias_slope_factor = 1.75f;
  info.depth_stencil_state = {GpuLayerCompareOp::LessOrEqual, true, true};
  // Only a depth format is described, which matches the caster pass below: it has no colour
  // targets.
  info.target_info.has_depth_stencil_target = true;
  info.target_info.depth_stencil_format = df_;
  GpuLayerGraphicsPipeline* caster = gpu_layer_create_graphics_pipeline(device_, &info);
  ASSERT_NE(caster, nullptr) << gpu_layer_get_error();
  // The test does not release this pipeline itself; it goes on the fixture's list, after the null
  // check.
  pipelines_.push_back(caster);
  // x runs from -1 to 0, the left half of clip space, which is columns 0 and 1 of the 4x4 map. The
  // rest keeps the clear depth.
  ColorVertex q[4] = {{-1, 1, 0.3f, 0, 0, 0, 255}, {-1, -1, 0.3f, 0, 0, 0, 255},
                      {0, 1, 0.3f, 0, 0, 0, 255},  {0, -1, 0.3f, 0, 0, 0, 255}};
  GpuLayerBuffer* casters = make_buffer(kGpuLayerBufferUsageVertex, q, sizeof q);

  GpuLayerCommandBuffer* frame = gpu_layer_acquire_command_buffer(device_);
  GpuLayerCommandBuffer* shadow = gpu_layer_acquire_command_buffer(device_);
  GpuLayerTexture* white = make_texture(1, 1, GpuLayerTextureFormat::B8G8R8A8Unorm, kGpuLayerTextureUsageSampler);
  upload_texture(white, 0, 0, 1, 1, &kWhite, 4);
  GpuLayerSampler* compare = compare_sampler();
  GpuLayerSampler* plain = nearest();
  GpuLayerTexture* target = make_target(4, 4);
  // The same layout as in draw(): only the depth map has weight, the direction is +X, and the
  // reference depth is 0.4.
  float block[12] = {0, 0, 0, 1, 1, 0, 0, 0, 0.4f, 0, 0, 0};
  gpu_layer_push_fragment_uniform_data(frame, 0, block, sizeof block);
  // Clearing to blue means a pixel the quad missed matches neither of the expected colours.
  GpuLayerRenderPass* fp = begin_clear(frame, target, {0, 0, 1, 1});
  gpu_layer_bind_graphics_pipeline(fp, textured_pipeline(four_fs_));
  bind_vertices(fp, quad_buffer());
  GpuLayerTextureSamplerBinding b[4] = {{white, plain}, {cube, plain}, {white, plain}, {atlas, compare}};
  gpu_layer_bind_fragment_samplers(fp, 0, b, 4);
  gpu_layer_draw_primitives(fp, 4, 1, 0, 0);
  gpu_layer_end_render_pass(fp);

  // The identity transform leaves the caster's vertices at the clip-space positions given above.
  push_identity(shadow);
  GpuLayerDepthStencilTargetInfo ds;
  ds.texture = atlas;
  ds.load_op = GpuLayerLoadOp::Clear;
  ds.clear_depth = 1.0f;
  ds.stencil_load_op = GpuLayerLoadOp::DontCare;
  GpuLayerRenderPass* sp = gpu_layer_begin_render_pass(shadow, nullptr, 0, &ds);
  ASSERT_NE(sp, nullptr) << gpu_layer_get_error();
  gpu_layer_bind_graphics_pipeline(sp, caster);
  bind_vertices(sp, casters);
  gpu_layer_draw_primitives(sp, 4, 1, 0, 0);
  gpu_layer_end_render_pass(sp);

  // Submission order decides what the frame sees, not recording order. Swapping these two
  // submissions would make the receivers sample the map before the caster is in it.
  ASSERT_TRUE(gpu_layer_submit_command_buffer(shadow));
  submit_and_wait(frame);
  gpu_layer_release_shader(device_, depth_fs);
  auto px = read_pixels(target, 4, 4);
  for (uint32_t y = 0; y < 4; y++) {
    // Only the outer columns are checked. Columns 1 and 2 lie next to the caster's edge, where
    // filtering of the comparison could mix lit and shadowed texels.
    EXPECT_EQ(px[y * 4 + 0], kBlack) << "row " << y;
    EXPECT_EQ(px[y * 4 + 3], kWhite) << "row " << y;
  }
}

TEST_F(TextureTest, BlitScalesWithLinearFilterClearsAndFlips) {
  GpuLayerTexture* src = make_texture(2, 2, GpuLayerTextureFormat::B8G8R8A8Unorm, kGpuLayerTextureUsageSampler);
  const uint32_t quad[4] = {kRed, kGreen, kBlue, kWhite};
  upload_texture(src, 0, 0, 2, 2, quad, sizeof quad);
  for (bool flip : {false, true}) {
    GpuLayerTexture* dst = make_target(8, 8);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    GpuLayerBlitInfo blit;
    blit.source = {src, 0, 0, 0, 0, 2, 2};
    // The 2x2 source is doubled into columns and rows 2 to 5 of the 8x8 target, leaving a border
    // that only the clear can fill.
    blit.destination = {dst, 0, 0, 2, 2, 4, 4};
    blit.load_op = GpuLayerLoadOp::Clear;
    blit.clear_color = {0, 0, 0, 1};
    blit.filter = GpuLayerFilter::Linear;
    blit.flip_mode = flip ? GpuLayerFlipMode::Vertical : GpuLayerFlipMode::None;
    // The blit is checked through the error text alone, so a message left by an earlier call has
    // to be removed first.
    gpu_layer_clear_error();
    gpu_layer_blit_texture(cmd, &blit);
    EXPECT_STREQ(gpu_layer_get_error(), "");
    submit_and_wait(cmd);
    auto px = read_pixels(dst, 8, 8);
    EXPECT_EQ(px[0 * 8 + 0], kBlack);
    EXPECT_EQ(px[7 * 8 + 7], kBlack);
    // Column 4 of row 1 is directly above the destination rectangle, so this catches a blit that
    // spills by one row.
    EXPECT_EQ(px[1 * 8 + 4], kBlack);
    // Corner pixels lie a quarter texel outside the outer texel centres, where clamping gives the
    // pure source colour. A vertical flip exchanges the red and green row with the blue and white
    // row.
    EXPECT_EQ(px[2 * 8 + 2], flip ? kBlue : kRed);
    EXPECT_EQ(px[2 * 8 + 5], flip ? kWhite : kGreen);
    EXPECT_EQ(px[5 * 8 + 2], flip ? kRed : kBlue);
    EXPECT_EQ(px[5 * 8 + 5], flip ? kGreen : kWhite);
    // Between the texel centres the filter mixes red and green.
    uint32_t mid = px[2 * 8 + 3];
    // Column 3 is a quarter of the way between two texel centres. Unflipped, that is about 191 red
    // and 64 green; flipped, blue mixed with a quarter of white gives about 64 in both channels.
    // Each value is well above 0x20, while nearest filtering would leave at least one of them at
    // 0.
    EXPECT_GT(mid >> 16 & 0xFF, 0x20u);
    EXPECT_GT(mid >> 8 & 0xFF, 0x20u);
  }
}

TEST_F(TextureTest, BadUploadsAndTexturesAreRefusedWithAMessage) {
  GpuLayerTexture* tex = make_texture(8, 8, GpuLayerTextureFormat::Bc1RgbaUnorm, kGpuLayerTextureUsageSampler, 2);
  GpuLayerTransferBufferCreateInfo ti{GpuLayerTransferUsage::Upload, 64};
  // Level 0 is four BC1 blocks, 32 bytes, so it fits this 64-byte buffer at offset 0 but not at
  // offset 40.
  GpuLayerTransferBuffer* tb = gpu_layer_create_transfer_buffer(device_, &ti);
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
  GpuLayerCopyPass* copy = gpu_layer_begin_copy_pass(cmd);
  struct Case {
    uint32_t level, x, w, h, offset;
    const char* message;
  };
  // Each row breaks one rule: level 2 of a texture that has levels 0 and 1, a height of 9 in an
  // 8-texel level, x = 2 inside a 4-texel block, offset 4 where blocks are 8 bytes, and 40 + 32 =
  // 72 bytes from a 64-byte buffer.
  const Case kCases[] = {
      {2, 0, 2, 2, 0, "level 2"},          {0, 0, 8, 9, 0, "outside"},
      {0, 2, 4, 4, 0, "block aligned"},    {0, 0, 8, 8, 4, "multiple"},
      {0, 0, 8, 8, 40, "needs 32 bytes at offset 40"},
  };
  for (const Case& k : kCases) {
    GpuLayerTextureTransferInfo src{tb, k.offset, 0, 0};
    GpuLayerTextureRegion dst;
    dst.texture = tex;
    dst.mip_level = k.level;
    dst.x = k.x;
    dst.w = k.w;
    dst.h = k.h;
    // Clearing before each case keeps one refusal's message from satisfying the next check.
    gpu_layer_clear_error();
    gpu_layer_upload_to_texture(copy, &src, &dst, false);
    EXPECT_NE(std::string(gpu_layer_get_error()).find(k.message), std::string::npos) << gpu_layer_get_error();
  }
  // BC1 level 1 of an 8x8 texture is one 8-byte block; the last byte of the buffer fits it.
  GpuLayerTextureTransferInfo ok_src{tb, 56, 0, 0};
  GpuLayerTextureRegion ok_dst;
  ok_dst.texture = tex;
  ok_dst.mip_level = 1;
  ok_dst.w = 4;
  ok_dst.h = 4;
  gpu_layer_clear_error();
  // The valid upload uses the same copy pass as the refused ones, so it also shows that a refusal
  // leaves the pass usable. It reads bytes 56 to 63.
  gpu_layer_upload_to_texture(copy, &ok_src, &ok_dst, false);
  EXPECT_STREQ(gpu_layer_get_error(), "");
  gpu_layer_end_copy_pass(copy);
  submit_and_wait(cmd);
  // Released only after the command buffer that reads from it has finished.
  gpu_layer_release_transfer_buffer(device_, tb);

  GpuLayerTextureCreateInfo bad;
  bad.format = GpuLayerTextureFormat::B8G8R8A8Unorm;
  bad.width = 64;
  bad.height = 32;
  bad.type = GpuLayerTextureType::Cube;
  bad.layer_count_or_depth = 6;
  EXPECT_EQ(gpu_layer_create_texture(device_, &bad), nullptr);
  EXPECT_NE(std::string(gpu_layer_get_error()).find("square"), std::string::npos);
  // The same description is reused, so each step first puts back what the previous case broke.
  // Otherwise the cube rule could answer in place of the size limit.
  bad.type = GpuLayerTextureType::Texture2D;
  bad.layer_count_or_depth = 1;
  bad.width = 1u << 20;
  EXPECT_EQ(gpu_layer_create_texture(device_, &bad), nullptr);
  EXPECT_NE(std::string(gpu_layer_get_error()).find("larger than"), std::string::npos) << gpu_layer_get_error();
  bad.width = 64;
  bad.layer_count_or_depth = 1;
  // The longer side decides the count: 64, 32, 16, 8, 4, 2, 1 makes seven levels.
  bad.num_levels = 8;  // 64x32 has 7
  EXPECT_EQ(gpu_layer_create_texture(device_, &bad), nullptr);
  EXPECT_NE(std::string(gpu_layer_get_error()).find("at most 7"), std::string::npos) << gpu_layer_get_error();
}

}  // namespace
}  // namespace vd::gpu::test
