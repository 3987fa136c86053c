// What the embedded programs compute, read back from headless frames: pre-transformed
// positions, fixed-function lighting, generated and transformed coordinates, the combiner,
// the alpha test, the VS 1.1 interpreter; and that all six programs are accepted.
#include "draw_test_support.h"
#include <array>

#include "gpu/shader_code.h"

namespace vd::gpu::test {
namespace {

using RendererShader = DrawTest;

// Colours are packed as 0xAARRGGBB, the form in which the frame's pixels are compared.
constexpr uint32_t kGreen = 0xFF00FF00;

// Two 8-pixel triangles sit in opposite corners of the target. A flipped axis, a wrong scale or a
// swapped width and height would move them to the corners that must stay black.
TEST_F(RendererShader, PretransformedCornersLandAtTheCorners) {
  start(640, 480);
  const std::vector<ScreenVert> v = {{0, 0, 0.5f, 1, kGreen},       {8, 0, 0.5f, 1, kGreen},
                                     {0, 8, 0.5f, 1, kGreen},       {640, 480, 0.5f, 1, kGreen},
                                     {632, 480, 0.5f, 1, kGreen},   {640, 472, 0.5f, 1, kGreen}};
  const uint32_t vb = vertex_buffer(v);
  auto px = frame([&] {
    GpuDraw d = blank_draw(vb, sizeof(ScreenVert), 2);
    d.pretransformed = 1;
    // The colour follows the four floats x, y, z and w, hence 16.
    d.diffuse_offset = 16;
    std::memset(d.mvp, 0, sizeof d.mvp);  // not used for screen-space vertices
    EXPECT_EQ(gpu_draw(&d), 1) << log_.text();
  });
  EXPECT_EQ(px[0], kGreen);                        // (0, 0): top left
  EXPECT_EQ(px[479 * 640 + 639], kGreen);          // (640, 480): bottom right
  EXPECT_EQ(px[479 * 640 + 0], kOpaqueBlack);      // bottom left untouched
  EXPECT_EQ(px[0 * 640 + 639], kOpaqueBlack);      // top right untouched
  EXPECT_EQ(px[240 * 640 + 320], kOpaqueBlack);
}

// One lit quad facing the viewer (normal -z), lit per vertex: its four corners at
// (+-1, +-1, 0.5) are all sqrt(3) from a light at (0, 0, -0.5).
TEST_F(RendererShader, LightingGivesKnownColours) {
  start(8, 8);
  const float dist = std::sqrt(3.0f);
  // From a corner to the light each axis differs by 1, so the distance is sqrt(1 + 1 + 1) = 1.732.
  // The unit vector to the light has z = -0.577, and its dot product with the normal (0, 0, -1) is
  // 0.577. With all four corners equal, interpolation leaves the quad in one flat colour.
  const float facing = 1.0f / dist;
  // Types are 1 point, 2 spot and 3 directional. With a range of 0.5 the light at distance 1.732
  // adds neither diffuse nor ambient, leaving the global 0.25. Linear attenuation divides by 0 + 1
  // * 1.732, so red is 0.577 / 1.732 = 0.333.
  struct Case {
    const char* name;
    int32_t type;
    float pos_z, range, att0, att1;
    float light_diffuse[3], light_ambient[3];
    float global_ambient;
    uint32_t color_vertex;
    float expect[3];
  } cases[] = {
      {"directional", 3, 0, 0, 0, 0, {0.5f, 0.25f, 1}, {0, 0, 0}, 0, 0, {0.5f, 0.25f, 1}},
      {"point beyond its range adds nothing", 1, -0.5f, 0.5f, 1, 0, {1, 1, 1}, {1, 1, 1}, 0.25f, 0, {0.25f, 0.25f, 0.25f}},
      {"point", 1, -0.5f, 10, 1, 0, {1, 0, 0}, {0, 0.25f, 0}, 0, 0, {facing, 0.25f, 0}},
      {"spot lights as a point", 2, -0.5f, 10, 1, 0, {1, 0, 0}, {0, 0.25f, 0}, 0, 0, {facing, 0.25f, 0}},
      {"linear attenuation", 1, -0.5f, 10, 0, 1, {1, 0, 0}, {0, 0, 0}, 0, 0, {facing / dist, 0, 0}},
      {"vertex colour as the material", 3, 0, 0, 0, 0, {1, 1, 1}, {0, 0, 0}, 0, 1, {0, 1, 0}},
  };
  const uint32_t vb = vertex_buffer(full_quad(LitVert{0, 0, 0, 0, 0, -1, kGreen, 0, 0}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto px = frame([&] {
      GpuDraw d = blank_draw(vb, sizeof(LitVert), 2);
      d.normal_offset = 12;
      d.diffuse_offset = 24;
      d.lighting = 1;
      // diffuse_source is 1 in every case, so this switch alone decides whether the green vertex
      // colour replaces the white material.
      d.color_vertex = c.color_vertex;
      d.diffuse_source = 1;
      d.light_count = 1;
      for (int i = 0; i < 3; ++i) d.global_ambient[i] = c.global_ambient;
      d.global_ambient[3] = 1;
      // A white material leaves the lights' sum unscaled, so the expected colours can be worked
      // out from the light alone.
      for (float* m : {d.mat_diffuse, d.mat_ambient}) m[0] = m[1] = m[2] = m[3] = 1;
      GpuLight& l = d.lights[0];
      l.type = c.type;
      std::memcpy(l.diffuse, c.light_diffuse, 12);
      std::memcpy(l.ambient, c.light_ambient, 12);
      l.position[2] = c.pos_z;
      // The directional light travels along +z, straight at a normal of -z, which gives a factor
      // of exactly 1. The spot case carries the same direction and must still match the point
      // light.
      l.direction[2] = 1;
      l.range = c.range;
      l.attenuation0 = c.att0;
      l.attenuation1 = c.att1;
      EXPECT_EQ(gpu_draw(&d), 1) << log_.text();
    });
    const uint32_t want = pack_bgra(c.expect[0], c.expect[1], c.expect[2], 1);
    // One step per channel is allowed for rounding to 8 bits. The sampled pixel is row 4, column 4
    // of the 8x8 target.
    EXPECT_LE(channel_distance(px[4 * 8 + 4], want), 1) << std::hex << px[4 * 8 + 4] << " want " << want;
  }
}

// A 2x2 texture, point sampled and clamped: top left red, top right green, bottom left
// blue, bottom right white.
TEST_F(RendererShader, GeneratedAndTransformedCoordinates) {
  start(8, 8);
  const uint32_t texels[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
  const uint32_t tex = gpu_texture_create(2, 2, kGpuFormatBGRA8, 1);
  ASSERT_EQ(gpu_texture_upload(tex, 0, texels, sizeof texels), 1);
  // texgen 2 takes the normal as the coordinate, 3 the camera-space position. The sampled pixel's
  // centre is at x = 4.5 / 8 * 2 - 1 = 0.125 and, with y up, y = -0.125. Moving by 0.5 gives
  // (0.625, 0.375), the top right texel. Moving by 0.25 gives (0.375, 0.125), top left; divided by
  // z = 0.5 that becomes (0.75, 0.25), top right.
  struct Case {
    const char* name;
    float nx, ny, nz;
    uint32_t texgen, transform;
    float tx, ty;  // translation row of the texture matrix
    uint32_t expect;
  } cases[] = {
      {"normal to the top left", -0.5f, -0.5f, -1, 2, 0, 0, 0, texels[0]},
      {"normal to the right", 1, 0.2f, -0.2f, 2, 0, 0, 0, texels[1]},
      {"normal to the bottom right", 1, 1, -0.5f, 2, 0, 0, 0, texels[3]},
      {"camera position", 0, 0, -1, 3, 0, 0, 0, texels[0]},
      {"camera position moved by the matrix", 0, 0, -1, 3, 2, 0.5f, 0.5f, texels[1]},
      {"three coordinates, not projected", 0, 0, -1, 3, 3, 0.25f, 0.25f, texels[0]},
      {"three coordinates divided by z", 0, 0, -1, 3, 3 | 256, 0.25f, 0.25f, texels[1]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The normal is part of the vertex, so the quad is rebuilt for each case and destroyed once
    // its frame has been read.
    const uint32_t vb = vertex_buffer(full_quad(LitVert{0, 0, 0, c.nx, c.ny, c.nz, 0xFFFFFFFF, 0, 0}));
    auto px = frame([&] {
      GpuDraw d = blank_draw(vb, sizeof(LitVert), 2);
      d.normal_offset = 12;
      d.texcoord_offset = 28;
      d.texture0 = tex;
      // Operation 2 selects one argument instead of mixing two, so the output is the texel itself.
      d.texture_op = 2;
      d.texgen = c.texgen;
      // The low part is the number of coordinates; the added 256 asks for the division by the last
      // one.
      d.texture_transform = c.transform;
      d.texture_matrix[12] = c.tx;
      d.texture_matrix[13] = c.ty;
      // Clamping matters for the negative coordinates: v = -0.125 would wrap to 0.875 and hit the
      // bottom row. Point sampling keeps texels unmixed, which is why the comparison below needs
      // no tolerance.
      d.clamp = 1;
      d.point = 1;
      d.min_filter = 1;
      EXPECT_EQ(gpu_draw(&d), 1) << log_.text();
    });
    EXPECT_EQ(px[4 * 8 + 4], c.expect) << std::hex << px[4 * 8 + 4];
    gpu_buffer_destroy(vb);
  }
}

// Diffuse D = 0x80FF8040, texture factor T = (0.5, 0.25, 1, 0.25), the white placeholder as
// the texel. Argument codes: 1 diffuse, 2 texture, 3 factor, 4 current.
TEST_F(RendererShader, TheCombinerTable) {
  start(8, 8);
  // D is the packed diffuse colour taken apart as red, green, blue, alpha: 0xFF, 0x80, 0x40 and
  // 0x80 over 255.
  const float D[4] = {1, 128 / 255.0f, 64 / 255.0f, 128 / 255.0f}, T[4] = {0.5f, 0.25f, 1, 0.25f};
  // Operations are 1 modulate, 2 select argument 1, 3 add and 4 select argument 2. Adding clamps:
  // red 1 + 0.5 stays 1, green is 0.502 + 0.25 = 0.752, and alpha stays 0.502 instead of being
  // summed. Select argument 2 gives colour and alpha different arguments, so mixing up the two
  // sets would show in the alpha.
  struct Case {
    const char* name;
    uint32_t op;
    int32_t a1, a2;
    uint32_t aop;
    int32_t aa1, aa2;
    float expect[4];
  } cases[] = {
      {"modulate", 1, 1, 3, 1, 1, 3, {D[0] * T[0], D[1] * T[1], D[2] * T[2], D[3] * T[3]}},
      {"select argument 1", 2, 3, 1, 2, 3, 1, {T[0], T[1], T[2], T[3]}},
      {"add keeps argument 1's alpha", 3, 1, 3, 3, 1, 3, {1, D[1] + T[1], 1, D[3]}},
      {"select argument 2", 4, 2, 3, 4, 3, 1, {T[0], T[1], T[2], D[3]}},
      {"texture times diffuse", 1, 2, 1, 1, 2, 1, {D[0], D[1], D[2], D[3]}},
      {"current is the diffuse colour at stage 0", 2, 4, 3, 2, 4, 3, {D[0], D[1], D[2], D[3]}},
      {"alpha operation 0 follows the colour operation", 1, 1, 3, 0, 1, 3, {D[0] * T[0], D[1] * T[1], D[2] * T[2], D[3] * T[3]}},
  };
  uint32_t vb = 0;
  const GpuDraw base = color_quad(0x80FF8040, &vb);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto px = frame([&] {
      // Each case starts from a fresh copy of the base draw, so no setting carries over to the
      // next.
      GpuDraw d = base;
      d.texture_op = c.op;
      d.color_arg1 = c.a1;
      d.color_arg2 = c.a2;
      d.alpha_op = c.aop;
      d.alpha_arg1 = c.aa1;
      d.alpha_arg2 = c.aa2;
      std::memcpy(d.tfactor, T, sizeof T);
      EXPECT_EQ(gpu_draw(&d), 1) << log_.text();
    });
    const uint32_t want = pack_bgra(c.expect[0], c.expect[1], c.expect[2], c.expect[3]);
    EXPECT_LE(channel_distance(px[4 * 8 + 4], want), 1) << std::hex << px[4 * 8 + 4] << " want " << want;
  }
  // Stage 1 modulates its texture with what stage 0 left.
  const uint32_t grey = 0xFF808080;
  const uint32_t tex1 = gpu_texture_create(1, 1, kGpuFormatBGRA8, 1);
  ASSERT_EQ(gpu_texture_upload(tex1, 0, &grey, 4), 1);
  // Stage 0 passes the diffuse colour on unchanged; stage 1 multiplies its texture (2) by the
  // current colour (4). Red becomes 1 * 0.502, while alpha stays 0.502 because the grey texel is
  // opaque.
  auto px = frame([&] {
    GpuDraw d = base;
    d.texture_op = 2;
    d.color_arg1 = d.alpha_arg1 = 1;
    d.texture1 = tex1;
    d.stage1_color_op = d.stage1_alpha_op = 1;
    d.stage1_color_arg1 = d.stage1_alpha_arg1 = 2;
    d.stage1_color_arg2 = d.stage1_alpha_arg2 = 4;
    EXPECT_EQ(gpu_draw(&d), 1) << log_.text();
  });
  const float g = 128 / 255.0f;
  EXPECT_LE(channel_distance(px[4 * 8 + 4], pack_bgra(D[0] * g, D[1] * g, D[2] * g, D[3])), 1) << std::hex << px[36];
}

TEST_F(RendererShader, AlphaTestKeepsAlphaAtOrAboveTheReference) {
  start(8, 8);
  uint32_t vb = 0;
  const GpuDraw base = color_quad(0x4000FF00, &vb);  // alpha 64/255
  // The middle case sets the reference to exactly the fragment's alpha, 64/255, which must pass:
  // the test is "at or above", not "above". At 0.5 the fragment is dropped and the cleared black
  // remains.
  struct Case {
    float ref;
    bool kept;
  } cases[] = {{0.5f, false}, {64 / 255.0f, true}, {0.1f, true}};
  for (const Case& c : cases) {
    auto px = frame([&] {
      GpuDraw d = base;
      d.alpha_test = 1;
      d.alpha_ref = c.ref;
      EXPECT_EQ(gpu_draw(&d), 1);
    });
    // A kept pixel is written with its own alpha of 0x40, so the comparison can be exact.
    EXPECT_EQ(px[4 * 8 + 4], c.kept ? 0x4000FF00u : kOpaqueBlack) << c.ref;
  }
}

// Vertices a shader computed on the host: clip-space position, float colour, coordinate.
TEST_F(RendererShader, HostExecutedShaderVerticesAreTakenAsTheyAre) {
  start(8, 8);
  struct HostVert {
    float pos[4], color[4], uv[2];
  };
  // The draw below uses hard-coded offsets: colour at 16 and coordinate at 32, in a stride of 40.
  static_assert(sizeof(HostVert) == 40);
  std::vector<HostVert> v;
  const float xy[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
  // With w = 2, the corners at +-2 land on +-1 after the perspective divide and depth becomes 0.5.
  // Forcing w to 1 would put z on the far plane instead.
  for (const auto& p : xy) v.push_back({{p[0] * 2, p[1] * 2, 1.0f, 2.0f}, {0.2f, 0.4f, 0.6f, 0.8f}, {0, 0}});
  const uint32_t vb = vertex_buffer(v);
  auto px = frame([&] {
    GpuDraw d = blank_draw(vb, 40, 2);
    // Programmable without a vs_program means the vertices are already shaded, so the colour and
    // coordinate are read at the given offsets.
    d.programmable = 1;
    // Hands the vertex buffer to the draw: d3d8_release_draw destroys it, so the test must not
    // destroy it too. The release comes after gpu_draw has used it.
    d.owns_vertex_buffer = 1;
    d.diffuse_offset = 16;
    d.texcoord_offset = 32;
    std::memset(d.mvp, 0, sizeof d.mvp);  // the position is already clip space
    EXPECT_EQ(gpu_draw(&d), 1) << log_.text();
    d3d8_release_draw(&d);
  });
  EXPECT_LE(channel_distance(px[4 * 8 + 4], pack_bgra(0.2f, 0.4f, 0.6f, 0.8f)), 1) << std::hex << px[36];
  EXPECT_EQ(gpu_buffer_serial(vb), 0u);  // released with the draw
}

// Interpreter programs over ColorVert vertices: v0 the position, v1 the colour.
uint32_t ins(uint32_t op, uint32_t mask, uint32_t dst) { return op | mask << 8 | dst << 16; }
// The swizzle holds two bits per component, x lowest: 0xE4 is 11 10 01 00, the identity xyzw, and
// 0x1B is 00 01 10 11, which reads wzyx. It sits in bits 9 to 16, with the negate flag at 17 and
// the relative flag at 18.
uint32_t src(uint32_t index, uint32_t swizzle = 0xE4, bool negate = false, bool relative = false) {
  return index | swizzle << 9 | uint32_t(negate) << 17 | uint32_t(relative) << 18;
}
// Absolute constants follow the other registers in one numbering. A relative source takes the bare
// constant number instead, as in src(1, 0xE4, false, true) for c1.
uint32_t cst(uint32_t n) { return kGpuVsRegConst + n; }

TEST_F(RendererShader, TheInterpreter) {
  start(8, 8);
  const uint32_t vb = vertex_buffer(full_quad(ColorVert{0, 0, 0, 0xFF336699}));
  // dst builds (1, a.y * b.y, a.z, b.w), here (1, 0.5 * 0.5, 0.25, 0.75), and an unknown op must
  // give the same. A relative index of 1 + 300 lies outside the constants and reads zeros, alpha
  // included. The colour input is stored blue first, so 0xFF336699 must arrive as red 0x33, green
  // 0x66, blue 0x99.
  struct Case {
    const char* name;
    std::vector<std::array<uint32_t, 4>> code;  // after mov oPos, v0
    float a0;
    float expect[4];
  } cases[] = {
      {"dst (op 17)", {{ins(17, 0xF, kGpuVsRegOD0), src(cst(0)), src(cst(1)), src(cst(1))}}, 0, {1, 0.25f, 0.25f, 0.75f}},
      {"an unknown op computes the distance vector", {{ins(40, 0xF, kGpuVsRegOD0), src(cst(0)), src(cst(1)), src(cst(1))}}, 0,
       {1, 0.25f, 0.25f, 0.75f}},
      {"relative constant at a0 0", {{ins(1, 0xF, kGpuVsRegOD0), src(1, 0xE4, false, true), 0, 0}}, 0, {0.7f, 0.5f, 0.1f, 0.75f}},
      {"relative constant at a0 300 reads zeros", {{ins(1, 0xF, kGpuVsRegOD0), src(1, 0xE4, false, true), 0, 0}}, 300, {0, 0, 0, 0}},
      {"a colour input is swizzled", {{ins(1, 0xF, kGpuVsRegOD0), src(13), 0, 0}}, 0, {0x33 / 255.0f, 0x66 / 255.0f, 0x99 / 255.0f, 1}},
      {"negated wzyx swizzle", {{ins(1, 0xF, kGpuVsRegOD0), src(cst(3), 0x1B, true), 0, 0}}, 0, {0.8f, 0.6f, 0.4f, 0.2f}},
      {"mad then a masked write", {{ins(4, 0xF, kGpuVsRegOD0), src(cst(0)), src(cst(1)), src(cst(4))},
                                   {ins(1, 0x8, kGpuVsRegOD0), src(cst(1)), 0, 0}}, 0,
       {0.3f * 0.7f + 0.1f, 0.5f * 0.5f + 0.1f, 0.25f * 0.1f + 0.1f, 0.75f}},
      {"dp3 replicated, max and min", {{ins(8, 0xF, 0), src(cst(0)), src(cst(1)), 0},
                                       {ins(11, 0xF, 1), src(0), src(cst(4)), 0},
                                       {ins(10, 0xF, kGpuVsRegOD0), src(1), src(cst(1)), 0}}, 0,
       {0.485f, 0.485f, 0.1f, 0.485f}},
      {"rcp and rsq of w", {{ins(6, 0x3, kGpuVsRegOD0), src(cst(5)), 0, 0}, {ins(7, 0xC, kGpuVsRegOD0), src(cst(5)), 0, 0}}, 0,
       {0.5f, 0.5f, 1 / std::sqrt(2.0f), 1 / std::sqrt(2.0f)}},
  };
  // The mad case first leaves w = 0.9 * 0.75 + 0.1 = 0.775, then mask 0x8 overwrites w alone with
  // 0.75. dp3 gives 0.21 + 0.25 + 0.025 = 0.485 in all components; op 11 keeps the larger of that
  // and 0.1, and op 10 the smaller against c1, so only blue falls, to 0.1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpuVsProgram prog;
    std::memset(&prog, 0, sizeof prog);
    // Register v0 reads three floats at byte 0 and v1 the packed colour at byte 12, the layout of
    // ColorVert.
    gpu_vs_program_set_input(&prog, 0, kGpuVsInputFloat3, 0);
    gpu_vs_program_set_input(&prog, 1, kGpuVsInputColor, 12);
    uint32_t n = 0;
    // Without a written position the quad would not cover the sampled pixel, so this move leads
    // each program. Register 12 is v0, and 13 is v1.
    const uint32_t mov_pos[4] = {ins(1, 0xF, kGpuVsRegOPos), src(12), 0, 0};
    std::memcpy(prog.program.insn[n++], mov_pos, 16);
    // a0 (register 29) is written just for a non-zero value, so the case at a0 0 also shows that
    // the address register starts at zero.
    if (c.a0 != 0) {
      const uint32_t mov_a0[4] = {ins(1, 0x1, 29), src(cst(2)), 0, 0};
      std::memcpy(prog.program.insn[n++], mov_a0, 16);
    }
    for (const auto& i : c.code) std::memcpy(prog.program.insn[n++], i.data(), 16);
    // The interpreter takes its instruction count from here, so this is set after the last one has
    // been copied in.
    prog.program.info[0] = n;
    // Constants not set below stay zero. That makes c5 = (0, 0, 0, 2), so rcp and rsq give 0.5 and
    // 0.707 just when they read w; any other component would divide by zero.
    Vs11Constants k{};
    const float c0[4] = {0.3f, 0.5f, 0.25f, 0.9f}, c1[4] = {0.7f, 0.5f, 0.1f, 0.75f}, c3[4] = {-0.2f, -0.4f, -0.6f, -0.8f};
    std::memcpy(k.c[0], c0, 16);
    std::memcpy(k.c[1], c1, 16);
    // c2.x is the source of the move into a0 above.
    k.c[2][0] = c.a0;
    std::memcpy(k.c[3], c3, 16);
    k.c[4][0] = k.c[4][1] = k.c[4][2] = k.c[4][3] = 0.1f;
    k.c[5][3] = 2.0f;
    auto px = frame([&] {
      GpuDraw d = blank_draw(vb, sizeof(ColorVert), 2);
      d.programmable = 1;
      d.vs_program = &prog;
      d.vs_constants = &k.c[0][0];
      // The program's own input list says where the attributes are, so the draw's offsets are all
      // left at 0.
      d.position_offset = d.diffuse_offset = d.texcoord_offset = 0;
      EXPECT_EQ(gpu_draw(&d), 1) << log_.text();
    });
    const uint32_t want = pack_bgra(c.expect[0], c.expect[1], c.expect[2], c.expect[3]);
    EXPECT_LE(channel_distance(px[4 * 8 + 4], want), 1) << std::hex << px[4 * 8 + 4] << " want " << want;
  }
  // The answer is still available after the last frame has ended.
  EXPECT_EQ(gpu_frame_had_programmable(), 1);
}

// Creates a shader from each embedded program with its stage and resource counts, after checking
// that the bytes look like SPIR-V.
TEST_F(RendererShader, AllSixProgramsAreAccepted) {
  start(4, 4);
  struct Case {
    const char* name;
    GpuShaderCode (*code)();
    GpuLayerShaderStage stage;
    uint32_t samplers, uniforms;
  } cases[] = {
      {"fixed vertex", gpu_code_d3d8_fixed_vert, GpuLayerShaderStage::Vertex, 0, 1},
      {"fixed fragment", gpu_code_d3d8_fixed_frag, GpuLayerShaderStage::Fragment, 4, 1},
      {"interpreter", gpu_code_d3d8_vs11_vert, GpuLayerShaderStage::Vertex, 0, 3},
      {"shadow vertex", gpu_code_shadow_depth_vert, GpuLayerShaderStage::Vertex, 0, 1},
      {"shadow fragment", gpu_code_shadow_depth_frag, GpuLayerShaderStage::Fragment, 1, 1},
      {"shadow interpreter", gpu_code_shadow_vs11_vert, GpuLayerShaderStage::Vertex, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GpuShaderCode code = c.code();
    // A SPIR-V header is five words, 20 bytes, so a larger size means that something follows it. A
    // failure here ends the test before the header is read.
    ASSERT_GT(code.size, 20u);
    uint32_t magic = 0;
    std::memcpy(&magic, code.code, 4);
    // The magic number also proves the byte order: swapped words would read 0x03022307. It is
    // copied out with memcpy because the code is a byte array with no promised alignment.
    EXPECT_EQ(magic, 0x07230203u);
    uint32_t version = 0;
    std::memcpy(&version, code.code + 4, 4);
    EXPECT_EQ(version, 0x00010000u);  // SPIR-V 1.0
    GpuLayerShaderCreateInfo info;
    info.code = code.code;
    info.code_size = code.size;
    info.stage = c.stage;
    // The sampler and uniform buffer counts are given beside the code, so a program that gains or
    // loses one needs its row in the table changed.
    info.num_samplers = c.samplers;
    info.num_uniform_buffers = c.uniforms;
    GpuLayerShader* s = gpu_layer_create_shader(g_gpu, &info);
    EXPECT_NE(s, nullptr) << gpu_layer_get_error();
    // These shaders are not added to shaders_, so TearDown would not release them.
    if (s) gpu_layer_release_shader(g_gpu, s);
  }
}

}  // namespace
}  // namespace vd::gpu::test
