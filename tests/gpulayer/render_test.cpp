// Rendering through the GPU layer on lavapipe, checked pixel by pixel: clears, each
// topology, y-up coordinates, culling and winding, depth tests and bias, blending,
// viewport and scissor, indexed draws with vertex offsets, and uniform pushes.
#include "gpu_test_support.h"

namespace vd::gpu::test {
namespace {

// Draws small coloured shapes into a 16x16 offscreen target, waits for the GPU, reads the picture
// back and compares pixels with values worked out by hand. The path is the same throughout:
// vertices go into a buffer, uniforms are pushed on a command buffer, a pass clears the target and
// draws, the pass ends, the buffer is submitted and waited for, and then the pixels are read.
// Where one feature has several settings, a case table drives a loop, and each turn gets its own
// target so that no result leaks into the next. The clear colour differs from what is drawn, so a
// missing draw shows as background.
constexpr uint32_t kSize = 16;
// Pixels read back as 32-bit words with alpha in the top byte, then red, green and blue. Clear
// colours are given as floats in r, g, b, a order, so a clear to {0, 0, 1, 1} reads back as
// 0xFF0000FF, kBlue.
constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kBlack = 0xFF000000;

class RenderTest : public GpuTest {
 protected:
  // Clears a 16x16 target to blue, draws the vertices with the pipeline, reads back.
  std::vector<uint32_t> draw(GpuLayerGraphicsPipeline* p, const std::vector<ColorVertex>& v, uint32_t count = 0) {
    GpuLayerTexture* target = make_target(kSize, kSize);
    GpuLayerBuffer* vb = make_buffer(kGpuLayerBufferUsageVertex, v.data(), uint32_t(v.size() * sizeof v[0]));
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    push_identity(cmd);
    GpuLayerRenderPass* pass = begin_draw(cmd, target, {0, 0, 1, 1}, p, vb);
    gpu_layer_draw_primitives(pass, count ? count : uint32_t(v.size()), 1, 0, 0);
    gpu_layer_end_render_pass(pass);
    submit_and_wait(cmd);
    return read_pixels(target, kSize, kSize);
  }
  // Rows count from the top, opposite to the y-up coordinates of the vertices: the centre of row y
  // is at 1 - (y + 0.5) / 8, so row 0 is at 0.9375 and row 15 at -0.9375.
  static uint32_t at(const std::vector<uint32_t>& px, uint32_t x, uint32_t y) { return px[y * kSize + x]; }
};

TEST_F(RenderTest, ClearWritesTheClearColourAndLoadKeepsIt) {
  GpuLayerTexture* target = make_target(kSize, kSize);
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
  GpuLayerRenderPass* pass = begin_clear(cmd, target, {1, 0, 0, 1});
  gpu_layer_end_render_pass(pass);
  submit_and_wait(cmd);
  for (uint32_t p : read_pixels(target, kSize, kSize)) ASSERT_EQ(p, kRed);

  // A pass that loads and draws nothing leaves the picture as it was.
  cmd = gpu_layer_acquire_command_buffer(device_);
  // Only the texture and the load op are set, with no clear colour; the red from the first
  // submission must come through a second command buffer, which shows that the first pass stored
  // its result.
  GpuLayerColorTargetInfo load;
  load.texture = target;
  load.load_op = GpuLayerLoadOp::Load;
  pass = gpu_layer_begin_render_pass(cmd, &load, 1, nullptr);
  ASSERT_NE(pass, nullptr);
  gpu_layer_end_render_pass(pass);
  submit_and_wait(cmd);
  for (uint32_t p : read_pixels(target, kSize, kSize)) ASSERT_EQ(p, kRed);
}

// NDC y points up: (-1, 1) is the top-left pixel of the target.
TEST_F(RenderTest, TriangleListIsDrawnYUp) {
  // The triangle fills the half of the target below the diagonal from top left to bottom right.
  // The centre of pixel (0, 0) lies exactly on that diagonal, so the check beside the corner uses
  // (0, 1): its centre (-0.9375, 0.8125) sums to -0.125, just inside.
  auto px = draw(color_pipeline(), {{-1, -1, 0, 255, 0, 0, 255}, {1, -1, 0, 255, 0, 0, 255}, {-1, 1, 0, 255, 0, 0, 255}});
  EXPECT_EQ(at(px, 1, kSize - 2), kRed);   // bottom left: inside
  EXPECT_EQ(at(px, kSize - 2, 1), kBlue);  // top right: outside
  EXPECT_EQ(at(px, 0, 1), kRed);           // beside the top-left vertex
}

TEST_F(RenderTest, TriangleStripCoversTheQuad) {
  PipelineOptions o;
  o.primitive = GpuLayerPrimitiveType::TriangleStrip;
  // The order is top left, bottom left, top right, bottom right, so the strip's two triangles
  // share the diagonal between the second and third vertices and together fill the square.
  auto px = draw(color_pipeline(o), {{-0.5f, 0.5f, 0, 0, 255, 0, 255},
                                     {-0.5f, -0.5f, 0, 0, 255, 0, 255},
                                     {0.5f, 0.5f, 0, 0, 255, 0, 255},
                                     {0.5f, -0.5f, 0, 0, 255, 0, 255}});
  for (uint32_t y = 0; y < kSize; y++)
    for (uint32_t x = 0; x < kSize; x++) {
      // An edge at -0.5 falls at (-0.5 + 1) * 8 = 4 and one at 0.5 at 12, both on pixel borders.
      // Columns and rows 4 to 11 are therefore covered whole, and no pixel centre lies on an edge.
      bool inside = x >= 4 && x < 12 && y >= 4 && y < 12;
      ASSERT_EQ(at(px, x, y), inside ? kGreen : kBlue) << x << "," << y;
    }
}

TEST_F(RenderTest, LineListDrawsAlongOneRow) {
  PipelineOptions o;
  o.primitive = GpuLayerPrimitiveType::LineList;
  // Row 4's centre is at y = 1 - 4.5 / 8.
  float y = 1.0f - 4.5f / 8.0f;
  // With y = 0.4375 the line runs through the pixel centres of row 4, so rounding cannot push it
  // into row 3 or 5.
  auto px = draw(color_pipeline(o), {{-1, y, 0, 255, 255, 255, 255}, {1, y, 0, 255, 255, 255, 255}});
  // Columns 0 and 15 are left out because whether a line's end pixels are lit depends on the
  // rasteriser's end-point rule.
  for (uint32_t x = 1; x < kSize - 1; x++) EXPECT_EQ(at(px, x, 4), 0xFFFFFFFFu) << x;
  EXPECT_EQ(at(px, 8, 3), kBlue);
  EXPECT_EQ(at(px, 8, 5), kBlue);
}

// One row of the culling table: the pipeline's state, the order the vertices are sent in, and
// whether the triangle should show.
struct CullCase {
  GpuLayerCullMode cull;
  GpuLayerFrontFace front;
  bool counter_clockwise;
  bool drawn;
};

// Turning the y axis over mirrors a triangle and so swaps its winding. If the layer got that
// wrong, the Back and Front rows would come out reversed, while the None rows would still pass.
TEST_F(RenderTest, CullingFollowsWindingInYUpSpace) {
  const CullCase kCases[] = {
      {GpuLayerCullMode::None, GpuLayerFrontFace::CounterClockwise, true, true},
      {GpuLayerCullMode::None, GpuLayerFrontFace::CounterClockwise, false, true},
      {GpuLayerCullMode::Back, GpuLayerFrontFace::CounterClockwise, true, true},
      {GpuLayerCullMode::Back, GpuLayerFrontFace::CounterClockwise, false, false},
      {GpuLayerCullMode::Front, GpuLayerFrontFace::CounterClockwise, true, false},
      {GpuLayerCullMode::Front, GpuLayerFrontFace::CounterClockwise, false, true},
      {GpuLayerCullMode::Back, GpuLayerFrontFace::Clockwise, true, false},
      {GpuLayerCullMode::Back, GpuLayerFrontFace::Clockwise, false, true},
  };
  // Counter-clockwise as seen with y up: bottom left, bottom right, top.
  ColorVertex a{-1, -1, 0, 255, 0, 0, 255}, b{1, -1, 0, 255, 0, 0, 255}, c{0, 1, 0, 255, 0, 0, 255};
  for (const CullCase& k : kCases) {
    PipelineOptions o;
    o.cull = k.cull;
    o.front = k.front;
    // Swapping the last two vertices reverses the winding but covers the same area, so one pixel
    // serves all the cases.
    auto px = draw(color_pipeline(o), k.counter_clockwise ? std::vector<ColorVertex>{a, b, c}
                                                          : std::vector<ColorVertex>{a, c, b});
    // Pixel (8, 12) has its centre at (0.0625, -0.5625), where the triangle reaches about 0.78 to
    // either side of the middle, so it is well inside.
    EXPECT_EQ(at(px, 8, 12), k.drawn ? kRed : kBlue)
        << "cull " << int(k.cull) << " front " << int(k.front) << " ccw " << k.counter_clockwise;
  }
}

// One row of the depth table: the incoming depth z is the left operand of the comparison and the
// stored depth the right, so Less at 0.25 against 0.5 passes.
struct DepthCase {
  GpuLayerCompareOp op;
  float z;
  bool drawn;
};

TEST_F(RenderTest, EveryDepthCompareOpAgainstAClearedDepth) {
  GpuLayerTextureFormat df = depth_format();
  // The format is looked up at run time; without a usable one the pipelines below could not be
  // built, so the test stops here.
  ASSERT_NE(df, GpuLayerTextureFormat::Invalid);
  // Depth cleared to 0.5; quads at 0.25 and at exactly 0.5.
  const DepthCase kCases[] = {
      {GpuLayerCompareOp::Never, 0.25f, false},       {GpuLayerCompareOp::Less, 0.25f, true},
      {GpuLayerCompareOp::Equal, 0.25f, false},       {GpuLayerCompareOp::LessOrEqual, 0.25f, true},
      {GpuLayerCompareOp::Greater, 0.25f, false},     {GpuLayerCompareOp::NotEqual, 0.25f, true},
      {GpuLayerCompareOp::GreaterOrEqual, 0.25f, false}, {GpuLayerCompareOp::Always, 0.25f, true},
      {GpuLayerCompareOp::Less, 0.5f, false},         {GpuLayerCompareOp::Equal, 0.5f, true},
      {GpuLayerCompareOp::LessOrEqual, 0.5f, true},   {GpuLayerCompareOp::Greater, 0.5f, false},
      {GpuLayerCompareOp::NotEqual, 0.5f, false},     {GpuLayerCompareOp::GreaterOrEqual, 0.5f, true},
      {GpuLayerCompareOp::Greater, 0.75f, true},
  };
  // Most operators appear with a nearer and an equal depth, which tells apart pairs such as Less
  // and LessOrEqual. Greater fails both, just as Never would, so the last row gives it a farther
  // depth, 0.75, that it must accept.
  for (const DepthCase& k : kCases) {
    PipelineOptions o;
    o.primitive = GpuLayerPrimitiveType::TriangleStrip;
    o.depth_format = df;
    o.depth.enable_depth_test = true;
    o.depth.compare_op = k.op;
    GpuLayerGraphicsPipeline* p = color_pipeline(o);
    ASSERT_NE(p, nullptr) << gpu_layer_get_error();
    GpuLayerTexture* target = make_target(kSize, kSize);
    // A new depth texture for each case, cleared to 0.5 by the pass, keeps depth written by one
    // case from deciding the next.
    GpuLayerTexture* depth = make_texture(kSize, kSize, df, kGpuLayerTextureUsageDepthStencilTarget);
    ColorVertex q[4] = {{-1, 1, k.z, 255, 0, 0, 255}, {-1, -1, k.z, 255, 0, 0, 255},
                        {1, 1, k.z, 255, 0, 0, 255}, {1, -1, k.z, 255, 0, 0, 255}};
    GpuLayerBuffer* vb = make_buffer(kGpuLayerBufferUsageVertex, q, sizeof q);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    push_identity(cmd);
    GpuLayerRenderPass* pass = begin_draw(cmd, target, {0, 0, 1, 1}, p, vb, depth, 0.5f);
    gpu_layer_draw_primitives(pass, 4, 1, 0, 0);
    gpu_layer_end_render_pass(pass);
    submit_and_wait(cmd);
    // The quad covers the whole target, so one pixel near the middle shows whether the depth test
    // let it through.
    EXPECT_EQ(read_pixels(target, kSize, kSize)[8 * kSize + 8], k.drawn ? kRed : kBlue)
        << "op " << int(k.op) << " z " << k.z;
  }
}

// Two coplanar quads: the second passes a less-than test only with a negative bias; with
// depth writes off on the first the cleared depth decides.
TEST_F(RenderTest, DepthWriteAndDepthBias) {
  GpuLayerTextureFormat df = depth_format();
  ASSERT_NE(df, GpuLayerTextureFormat::Invalid);
  for (bool bias : {false, true}) {
    for (bool write_first : {true, false}) {
      PipelineOptions first;
      first.primitive = GpuLayerPrimitiveType::TriangleStrip;
      first.depth_format = df;
      // The fields are the compare op, the test switch and the write switch. Always lets the first
      // quad draw whatever is stored, and the test stays enabled because depth writes happen only
      // as part of an enabled depth test.
      first.depth = {GpuLayerCompareOp::Always, true, write_first};
      // Copying the first options keeps the topology and the depth format equal, so both pipelines
      // fit the same pass; only the depth state and the bias differ.
      PipelineOptions second = first;
      second.depth = {GpuLayerCompareOp::Less, true, true};
      second.raster_extra.enable_depth_bias = bias;
      // A negative constant moves the second quad's depth slightly towards 0, nearer than the
      // stored 0.5. It is set in both turns of the loop but has an effect only while
      // enable_depth_bias is true.
      second.raster_extra.depth_bias_constant_factor = -200.0f;
      GpuLayerGraphicsPipeline* p1 = color_pipeline(first);
      GpuLayerGraphicsPipeline* p2 = color_pipeline(second);
      ASSERT_TRUE(p1 && p2) << gpu_layer_get_error();
      GpuLayerTexture* target = make_target(kSize, kSize);
      GpuLayerTexture* depth = make_texture(kSize, kSize, df, kGpuLayerTextureUsageDepthStencilTarget);
      ColorVertex q[8] = {{-1, 1, 0.5f, 255, 0, 0, 255}, {-1, -1, 0.5f, 255, 0, 0, 255},
                          {1, 1, 0.5f, 255, 0, 0, 255},  {1, -1, 0.5f, 255, 0, 0, 255},
                          {-1, 1, 0.5f, 0, 255, 0, 255}, {-1, -1, 0.5f, 0, 255, 0, 255},
                          {1, 1, 0.5f, 0, 255, 0, 255},  {1, -1, 0.5f, 0, 255, 0, 255}};
      GpuLayerBuffer* vb = make_buffer(kGpuLayerBufferUsageVertex, q, sizeof q);
      GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
      push_identity(cmd);
      // Depth is cleared to 1, farther than both quads, so if the first quad writes nothing the
      // second is compared with 1 and passes.
      GpuLayerRenderPass* pass = begin_clear(cmd, target, {0, 0, 1, 1}, depth, 1.0f);
      bind_vertices(pass, vb);
      gpu_layer_bind_graphics_pipeline(pass, p1);
      gpu_layer_draw_primitives(pass, 4, 1, 0, 0);
      gpu_layer_bind_graphics_pipeline(pass, p2);
      // First vertex 4 picks the green quad from the same buffer. It must come after the red one,
      // since the test is about what the first draw left in the depth buffer.
      gpu_layer_draw_primitives(pass, 4, 1, 4, 0);
      gpu_layer_end_render_pass(pass);
      submit_and_wait(cmd);
      // Red stays in just one of the four combinations: no bias and a depth write, where the
      // second quad asks 0.5 < 0.5 and fails. Without the write it asks 0.5 < 1, and with the bias
      // slightly less than 0.5 < 0.5.
      bool green = bias || !write_first;
      EXPECT_EQ(read_pixels(target, kSize, kSize)[5 * kSize + 7], green ? kGreen : kRed)
          << "bias " << bias << " write " << write_first;
    }
  }
}

// One row of the blend table; the same factors and op serve colour and alpha, so expect[3] follows
// the same formula as the other three.
struct BlendCase {
  GpuLayerBlendFactor src, dst;
  GpuLayerBlendOp op;
  float expect[4];  // from source (0.8, 0.4, 0.2, 0.6) over destination (0.2, 0.6, 1.0, 0.4)
};

TEST_F(RenderTest, BlendFactorsAndOps) {
  using F = GpuLayerBlendFactor;
  using O = GpuLayerBlendOp;
  const float s[4] = {0.8f, 0.4f, 0.2f, 0.6f}, d[4] = {0.2f, 0.6f, 1.0f, 0.4f};
  // Results are clamped to 0..1. In the first row red is 0.8 * 0.6 + 0.2 * 0.4 = 0.56; with One,
  // One and Add blue would be 1.2 and ends at 1; with Subtract green is 0.4 - 0.6 and ends at 0.
  const BlendCase kCases[] = {
      {F::SrcAlpha, F::OneMinusSrcAlpha, O::Add, {0.56f, 0.48f, 0.52f, 0.52f}},
      {F::One, F::One, O::Add, {1.0f, 1.0f, 1.0f, 1.0f}},
      {F::Zero, F::SrcColor, O::Add, {0.16f, 0.24f, 0.2f, 0.24f}},
      {F::DstColor, F::Zero, O::Add, {0.16f, 0.24f, 0.2f, 0.24f}},
      {F::OneMinusDstAlpha, F::DstAlpha, O::Add, {0.56f, 0.48f, 0.52f, 0.52f}},
      {F::One, F::One, O::Subtract, {0.6f, 0.0f, 0.0f, 0.2f}},
      {F::One, F::One, O::ReverseSubtract, {0.0f, 0.2f, 0.8f, 0.0f}},
      {F::One, F::One, O::Min, {0.2f, 0.4f, 0.2f, 0.4f}},
      {F::One, F::One, O::Max, {0.8f, 0.6f, 1.0f, 0.6f}},
      {F::OneMinusSrcColor, F::OneMinusDstColor, O::Add, {0.32f, 0.48f, 0.16f, 0.48f}},
  };
  // Rounds to the nearest 8-bit value: 0.6 gives 153 and 0.56 gives 143. The argument must lie in
  // 0..1, as the cast to a byte does not clamp.
  auto byte = [](float f) { return uint8_t(f * 255.0f + 0.5f); };
  for (const BlendCase& k : kCases) {
    PipelineOptions o;
    o.blend = true;
    o.blend_state = {k.src, k.dst, k.op, k.src, k.dst, k.op};
    GpuLayerGraphicsPipeline* p = color_pipeline(o);
    ASSERT_NE(p, nullptr) << gpu_layer_get_error();
    GpuLayerTexture* target = make_target(kSize, kSize);
    // A triangle reaching to 3 on both axes covers the whole target in one piece, so each pixel is
    // blended exactly once over the clear colour.
    ColorVertex tri[3] = {{-1, -1, 0, byte(s[0]), byte(s[1]), byte(s[2]), byte(s[3])},
                          {3, -1, 0, byte(s[0]), byte(s[1]), byte(s[2]), byte(s[3])},
                          {-1, 3, 0, byte(s[0]), byte(s[1]), byte(s[2]), byte(s[3])}};
    GpuLayerBuffer* vb = make_buffer(kGpuLayerBufferUsageVertex, tri, sizeof tri);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    push_identity(cmd);
    // The clear colour is the blend destination, so it must carry d, alpha included, for the
    // factors that read destination alpha.
    GpuLayerRenderPass* pass = begin_draw(cmd, target, {d[0], d[1], d[2], d[3]}, p, vb);
    gpu_layer_draw_primitives(pass, 3, 1, 0, 0);
    gpu_layer_end_render_pass(pass);
    submit_and_wait(cmd);
    uint32_t want = argb(byte(k.expect[0]), byte(k.expect[1]), byte(k.expect[2]), byte(k.expect[3]));
    // The tolerance of 3 steps per comparison allows for source and destination being rounded to 8
    // bits before the blend and the result once more after it.
    EXPECT_TRUE(near_pixel(read_pixels(target, kSize, kSize)[8 * kSize + 8], want, 3))
        << "factors " << int(k.src) << "/" << int(k.dst) << " op " << int(k.op);
  }
}

TEST_F(RenderTest, ViewportAndScissorLimitTheDraw) {
  GpuLayerGraphicsPipeline* p = color_pipeline();
  GpuLayerTexture* target = make_target(kSize, kSize);
  ColorVertex tri[3] = {{-1, -1, 0, 255, 0, 0, 255}, {3, -1, 0, 255, 0, 0, 255}, {-1, 3, 0, 255, 0, 0, 255}};
  GpuLayerBuffer* vb = make_buffer(kGpuLayerBufferUsageVertex, tri, sizeof tri);
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
  push_identity(cmd);
  GpuLayerRenderPass* pass = begin_draw(cmd, target, {0, 0, 1, 1}, p, vb);
  // A full-screen triangle into the viewport's right half, cut by a scissor to rows 0..3.
  GpuLayerViewport vp{8, 0, 8, 16, 0, 1};
  gpu_layer_set_viewport(pass, &vp);
  GpuLayerRect scissor{0, 0, 16, 4};
  gpu_layer_set_scissor(pass, &scissor);
  gpu_layer_draw_primitives(pass, 3, 1, 0, 0);
  gpu_layer_end_render_pass(pass);
  submit_and_wait(cmd);
  auto px = read_pixels(target, kSize, kSize);
  // Only the overlap of viewport and scissor may turn red: 8 columns by 4 rows at the top. The
  // clear is not limited by either, so the rest must be blue.
  for (uint32_t y = 0; y < kSize; y++)
    for (uint32_t x = 0; x < kSize; x++) ASSERT_EQ(at(px, x, y), (x >= 8 && y < 4) ? kRed : kBlue) << x << "," << y;
}

// Eight vertices: a red quad on the left, a green one on the right; one index list for
// a quad, moved by the signed vertex offset and the first index.
TEST_F(RenderTest, IndexedDrawsWithSignedVertexOffsets) {
  PipelineOptions o;
  GpuLayerGraphicsPipeline* p = color_pipeline(o);
  std::vector<ColorVertex> v = {
      {-1, 1, 0, 255, 0, 0, 255}, {-1, -1, 0, 255, 0, 0, 255}, {0, -1, 0, 255, 0, 0, 255}, {0, 1, 0, 255, 0, 0, 255},
      {0, 1, 0, 0, 255, 0, 255},  {0, -1, 0, 0, 255, 0, 255},  {1, -1, 0, 0, 255, 0, 255}, {1, 1, 0, 0, 255, 0, 255}};
  GpuLayerBuffer* vb = make_buffer(kGpuLayerBufferUsageVertex, v.data(), uint32_t(v.size() * sizeof v[0]));
  // The list for a quad starts at index 3. The leading 9s match none of the eight vertices, so a
  // draw that ignored first_index would lose half of its quad.
  const uint16_t i16[12] = {9, 9, 9, 0, 1, 2, 0, 2, 3, 4, 5, 6};
  // These indices name the green quad directly; an offset of -4 turns 4, 5, 6, 4, 6, 7 into 0, 1,
  // 2, 0, 2, 3, the red one. An offset treated as unsigned without wrapping would miss the
  // vertices.
  const uint32_t i32[6] = {4, 5, 6, 4, 6, 7};
  GpuLayerBuffer* ib16 = make_buffer(kGpuLayerBufferUsageIndex, i16, sizeof i16);
  GpuLayerBuffer* ib32 = make_buffer(kGpuLayerBufferUsageIndex, i32, sizeof i32);
  struct Case {
    GpuLayerBuffer* ib;
    GpuLayerIndexElementSize size;
    uint32_t first_index;
    int32_t vertex_offset;
    bool left, right;
  };
  const Case kCases[] = {
      {ib16, GpuLayerIndexElementSize::Bits16, 3, 0, true, false},
      {ib16, GpuLayerIndexElementSize::Bits16, 3, 4, false, true},
      {ib32, GpuLayerIndexElementSize::Bits32, 0, 0, false, true},
      {ib32, GpuLayerIndexElementSize::Bits32, 0, -4, true, false},
  };
  for (const Case& k : kCases) {
    GpuLayerTexture* target = make_target(kSize, kSize);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    push_identity(cmd);
    GpuLayerRenderPass* pass = begin_draw(cmd, target, {0, 0, 1, 1}, p, vb);
    GpuLayerBufferBinding ib{k.ib, 0};
    gpu_layer_bind_index_buffer(pass, &ib, k.size);
    // first_index counts indices, not bytes, so 3 skips 6 bytes of the 16-bit list. The vertex
    // offset is added to each index after it is read.
    gpu_layer_draw_indexed_primitives(pass, 6, 1, k.first_index, k.vertex_offset, 0);
    gpu_layer_end_render_pass(pass);
    submit_and_wait(cmd);
    auto px = read_pixels(target, kSize, kSize);
    // Both halves are checked, so a quad drawn on the wrong side fails as well as one that is
    // missing.
    EXPECT_EQ(at(px, 3, 8), k.left ? kRed : kBlue) << "first " << k.first_index << " offset " << k.vertex_offset;
    EXPECT_EQ(at(px, 12, 8), k.right ? kGreen : kBlue) << "first " << k.first_index << " offset " << k.vertex_offset;
  }
}

TEST_F(RenderTest, IndexRangePastTheBufferIsRefused) {
  GpuLayerGraphicsPipeline* p = color_pipeline();
  ColorVertex v[3] = {{-1, -1, 0, 255, 0, 0, 255}, {3, -1, 0, 255, 0, 0, 255}, {-1, 3, 0, 255, 0, 0, 255}};
  GpuLayerBuffer* vb = make_buffer(kGpuLayerBufferUsageVertex, v, sizeof v);
  // The thirteen elements without a value are 0, which makes the last three indices all name
  // vertex 0.
  const uint16_t idx[16] = {0, 1, 2};  // a 32-byte buffer
  GpuLayerBuffer* ib = make_buffer(kGpuLayerBufferUsageIndex, idx, sizeof idx);
  GpuLayerTexture* target = make_target(kSize, kSize);
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
  push_identity(cmd);
  GpuLayerRenderPass* pass = begin_draw(cmd, target, {0, 0, 1, 1}, p, vb);
  GpuLayerBufferBinding binding{ib, 0};
  gpu_layer_bind_index_buffer(pass, &binding, GpuLayerIndexElementSize::Bits16);
  // Clearing before each draw ties the message, or the lack of one, to that draw alone.
  gpu_layer_clear_error();
  gpu_layer_draw_indexed_primitives(pass, 6, 1, 11, 0, 0);  // (11 + 6) * 2 = 34 bytes > 32
  EXPECT_NE(std::string(gpu_layer_get_error()).find("needs 34 bytes"), std::string::npos) << gpu_layer_get_error();
  gpu_layer_clear_error();
  gpu_layer_draw_indexed_primitives(pass, 3, 1, 13, 0, 0);  // exactly 32 bytes: drawn (indices 0)
  EXPECT_STREQ(gpu_layer_get_error(), "");
  gpu_layer_end_render_pass(pass);
  submit_and_wait(cmd);
  // The accepted draw uses vertex 0 three times, a triangle without area, so the pixel keeps the
  // clear colour.
  EXPECT_EQ(read_pixels(target, kSize, kSize)[8 * kSize + 8], kBlue);
}

// Robust buffer access: vertices fetched past the end of the vertex buffer (directly or
// through indices far beyond it) read as zeros or in-range data, never outside the buffer.
TEST_F(RenderTest, VertexReadsPastTheBufferStayInside) {
  GpuLayerGraphicsPipeline* p = color_pipeline();
  ColorVertex v[3] = {{-1, -1, 0, 255, 0, 0, 255}, {3, -1, 0, 255, 0, 0, 255}, {-1, 3, 0, 255, 0, 0, 255}};
  GpuLayerBuffer* vb = make_buffer(kGpuLayerBufferUsageVertex, v, sizeof v);
  const uint32_t idx[6] = {0, 1, 2, 70000, 900000, 0xFFFFFFF0u};
  GpuLayerBuffer* ib = make_buffer(kGpuLayerBufferUsageIndex, idx, sizeof idx);
  GpuLayerTexture* target = make_target(kSize, kSize);
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
  push_identity(cmd);
  GpuLayerRenderPass* pass = begin_draw(cmd, target, {0, 0, 1, 1}, p, vb);
  // The first three of the 30000 vertices are the real triangle; the rest lie past the end of the
  // buffer.
  gpu_layer_draw_primitives(pass, 30000, 1, 0, 0);
  GpuLayerBufferBinding binding{ib, 0};
  gpu_layer_bind_index_buffer(pass, &binding, GpuLayerIndexElementSize::Bits32);
  // The six indices exactly fill the 24-byte index buffer, so the index range itself is valid. The
  // offset of 1048576 moves even indices 0, 1 and 2 far past the three vertices, and the reads of
  // vertex data are what is tested.
  gpu_layer_draw_indexed_primitives(pass, 6, 1, 0, 1 << 20, 0);
  gpu_layer_end_render_pass(pass);
  submit_and_wait(cmd);
  EXPECT_EQ(read_pixels(target, kSize, kSize)[8 * kSize + 8], kRed);  // the in-range triangle
}

// Uniforms belong to the command buffer: pushed before the pass they apply inside it,
// each draw sees the data pushed before it, and a run of large pushes that spills into a
// second ring chunk keeps the other slots' data.
TEST_F(RenderTest, UniformPushesReachEachDraw) {
  GpuLayerGraphicsPipeline* p = color_pipeline();
  // A triangle covering one pixel-sized cell at the origin, moved by the shift slot.
  const float cell = 2.0f / kSize;
  ColorVertex v[3] = {{0, 0, 0, 255, 255, 255, 255}, {cell, 0, 0, 255, 255, 255, 255}, {0, cell, 0, 255, 255, 255, 255}};
  GpuLayerBuffer* vb = make_buffer(kGpuLayerBufferUsageVertex, v, sizeof v);
  GpuLayerTexture* target = make_target(kSize, kSize);
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
  // The scale makes the legs 1.5 cells long. At scale 1 the pixel's centre would lie exactly on
  // the slanted edge; at 1.5 it is inside, and the centres of the neighbouring pixels stay
  // outside.
  const float transform[4] = {1.5f, 1.5f, -1, -1};  // cell (0,0) at the bottom-left pixel
  // Pushed once, before the pass and the loop: each of the 96 draws needs this slot, including
  // those after the ring has moved on to another chunk.
  gpu_layer_push_vertex_uniform_data(cmd, 0, transform, sizeof transform);
  GpuLayerRenderPass* pass = begin_draw(cmd, target, {0, 0, 0, 1}, p, vb);
  std::vector<float> big(kGpuLayerMaxUniformPushBytes / 4, 0.0f);
  const uint32_t kDraws = 96;  // 96 x 16 KiB pushes: more than one 1 MiB chunk
  for (uint32_t i = 0; i < kDraws; i++) {
    uint32_t x = i % kSize, y = i / kSize;
    // Draw 17 has x = 1 and y = 1 and moves one cell right and one up.
    const float shift[4] = {x * cell, y * cell, 0, 0};
    gpu_layer_push_vertex_uniform_data(cmd, 1, shift, sizeof shift);
    // Counting from 1 keeps the first draw different from the black clear. Division by 255 makes
    // the value come back as the same whole number in the red byte: draw 17 reads 18.
    big[0] = float(i + 1) / 255.0f;  // red channel encodes the draw
    big[1] = 0;
    big[2] = 0;
    big[3] = 1;
    // The whole vector is pushed though only its first four floats carry the colour; the size is
    // what uses up the ring, 96 * 16 KiB = 1.5 MiB in all.
    gpu_layer_push_fragment_uniform_data(cmd, 0, big.data(), uint32_t(big.size() * 4));
    gpu_layer_draw_primitives(pass, 3, 1, 0, 0);
  }
  gpu_layer_end_render_pass(pass);
  submit_and_wait(cmd);
  auto px = read_pixels(target, kSize, kSize);
  for (uint32_t i = 0; i < kDraws; i++) {
    // The shift goes upwards while rows are read from the top, so the row is turned over: draw 17
    // is found at column 1, row 14. A draw that saw another draw's data would have the wrong place
    // or the wrong red.
    uint32_t x = i % kSize, y = kSize - 1 - i / kSize;
    ASSERT_EQ(at(px, x, y), argb(uint8_t(i + 1), 0, 0)) << "draw " << i;
  }
}

}  // namespace
}  // namespace vd::gpu::test
