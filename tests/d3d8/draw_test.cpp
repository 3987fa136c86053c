// Draw building, texture stages, fixed-function lighting and the device's state and draw
// methods, through the vtables on lavapipe where a GPU object is needed.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "config/overrides.h"
#include "d3d8/device_draw.h"
#include "d3d8/draw.h"
#include "tests/d3d8/d3d8_test_support.h"

using namespace d3d8test;
using vd::gpu::GpuDraw;

namespace {

// These are positions in the IDirect3DDevice8 vtable, passed as the slot argument of m(). They
// follow the interface's method order, so a wrong number would silently call another method with
// the same argument words.
constexpr int kSetTransform = 37, kGetTransform = 38, kSetLight = 44, kLightEnable = 46, kSetRenderState = 50, kDrawPrimitive = 70,
              kDrawIndexedPrimitive = 71, kDrawPrimitiveUP = 72, kSetVertexShader = 76, kGetVertexShader = 77,
              kSetVertexShaderConstant = 79, kSetPixelShader = 88, kValidateDevice = 64, kBeginScene = 34, kClear = 36,
              kPresent = 15;

// Exercises stage lowering on a host-side D3D8State with no device involved. In s_.stage[n][k], k
// is the D3DTSS number (1 COLOROP, 2 and 3 the colour arguments, 4 ALPHAOP, 5 and 6 the alpha
// arguments, 24 TEXTURETRANSFORMFLAGS), and the leading 1 in each pair marks the state as set.
class D3d8Stage : public D3d8Test {
 protected:
  void SetUp() override {
    D3d8Test::SetUp();
    d3d8_state_reset(&s_);
    // 0x142 is XYZ (0x002), DIFFUSE (0x040) and one texture coordinate set (0x100), so the vertex
    // supplies both the colour and the coordinates that the stage tests combine.
    s_.vertex_shader = 0x142;
  }
  // Returns what the lowering returns: 1 when the stages can be drawn, 0 when they are refused. d_
  // is cleared first so that a field left over from an earlier call cannot satisfy an expectation.
  // A nonzero texture0 stands for a bound texture, and no GPU texture has to exist for it.
  int lower(uint32_t texture0) {
    memset(&d_, 0, sizeof d_);
    D3D8DrawRequest r{};
    r.texture0 = texture0;
    return d3d8_texture_stages_lower(&s_, &r, &d_);
  }
  D3D8State s_;
  GpuDraw d_;
};

TEST_F(D3d8Stage, DefaultsWithATextureModulate) {
  ASSERT_EQ(lower(7), 1);
  EXPECT_EQ(d_.texture_op, 1u);
  // The totals are compared as absolute values, not as differences, so this relies on the counters
  // standing at zero when the test starts. The single lower(7) above must account for the whole
  // count.
  uint64_t dflt = 0, other = 0;
  uint32_t first[4];
  d3d8_drawcall_combiner_args(&dflt, &other, first);
  EXPECT_EQ(dflt, 1u);
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(d_.color_arg1, 2);
  EXPECT_EQ(d_.color_arg2, 4);
  EXPECT_EQ(d_.alpha_op, 1u);
  EXPECT_EQ(d_.alpha_arg1, 2);
  EXPECT_EQ(d_.alpha_arg2, 4);
  EXPECT_EQ(d_.min_filter, 1u);
  EXPECT_EQ(d_.mip_filter, 0u);
}

TEST_F(D3d8Stage, ColourOperationTable) {
  // The operations are D3DTOP values: 1 DISABLE, 2 SELECTARG1, 3 SELECTARG2, 4 MODULATE, 7 ADD.
  // With no texture bound, an operation that needs TEXTURE (argument 2) yields texture_op 0. {3,
  // 2, 0} still yields 4, because SELECTARG2 picks the diffuse colour and never looks at the
  // TEXTURE in argument 1.
  struct Case {
    uint32_t op, arg1, arg2;
    bool bound;
    uint32_t texture_op;
  } cases[] = {
      {2, 0, 1, false, 2},  // SELECTARG1 of DIFFUSE without a texture selects the diffuse colour
      {2, 2, 1, false, 0}, {3, 2, 2, false, 0}, {3, 2, 0, false, 4}, {1, 2, 1, false, 0},
      {7, 0, 1, false, 3}, {4, 2, 1, false, 0},
  };
  for (const Case& c : cases) {
    // Each case starts again from the default state, so an argument set by the previous row cannot
    // leak into this one.
    d3d8_state_reset(&s_);
    s_.stage[0][1] = {1, c.op};
    s_.stage[0][2] = {1, c.arg1};
    s_.stage[0][3] = {1, c.arg2};
    ASSERT_EQ(lower(c.bound ? 1 : 0), 1) << c.op;
    EXPECT_EQ(d_.texture_op, c.texture_op) << c.op << " " << c.arg1;
  }
}

TEST_F(D3d8Stage, TransformFlagsAndStagesBeyondOne) {
  // 258 is a count of 2 plus the projected bit 256, and 4 is the highest count. 5 is past the
  // counts and 512 is a bit outside the flags, so both refuse. Stage 0's operation is DISABLE in
  // every row, which shows that the flags are checked even when the stage does no combining.
  struct Case {
    uint32_t flags;
    int ok;
  } cases[] = {{0, 1}, {258, 1}, {4, 1}, {5, 0}, {512, 0}};
  for (const Case& c : cases) {
    d3d8_state_reset(&s_);
    s_.stage[0][1] = {1, 1};
    s_.stage[0][24] = {1, c.flags};
    EXPECT_EQ(lower(0), c.ok) << c.flags;
  }
  d3d8_state_reset(&s_);
  s_.stage[0][1] = {1, 1};
  // Setting the operation of stage 2 is not enough to refuse a draw: 1 is DISABLE, so the stage
  // still counts as off. Changing it to 4 (MODULATE) enables the stage, which the lowering must
  // refuse and report.
  s_.stage[2][1] = {1, 1};
  EXPECT_EQ(lower(0), 1);
  s_.stage[2][1] = {1, 4};
  EXPECT_EQ(lower(0), 0);
  EXPECT_GT(log_.count("[vd:warn] d3d8: texture stage 2 is enabled"), 0) << log_.text();
}

TEST_F(D3d8Stage, OtherOperationIsModulateAnnouncedOnce) {
  s_.stage[0][1] = {1, 5};  // MODULATE2X
  s_.stage[0][2] = {1, 0};
  s_.stage[0][3] = {1, 1};
  ASSERT_EQ(lower(0), 1);
  // Lowering the same state twice is the point of the test: both calls succeed with the modulate
  // fallback, while the log line is expected once.
  ASSERT_EQ(lower(0), 1);
  EXPECT_EQ(d_.texture_op, 1u);
  EXPECT_EQ(log_.count("texture stage operation 5 is not one this shader implements"), 1) << log_.text();
}

TEST_F(D3d8Stage, UnsupportedArgumentRefuses) {
  // Only COLORARG2 is unusual here, since MODULATE and DIFFUSE are both supported. Unlike an
  // unknown operation, an unknown argument has no fallback and makes the lowering return 0.
  s_.stage[0][1] = {1, 4};
  s_.stage[0][2] = {1, 0};
  s_.stage[0][3] = {1, 4};  // SPECULAR
  EXPECT_EQ(lower(0), 0);
  EXPECT_GT(log_.count("[vd:warn] d3d8: COLORARG2 = 0x4 is an unsupported combiner argument"), 0) << log_.text();
}

// Default combiner arguments are exactly TEXTURE (and DIFFUSE or CURRENT): an argument that
// names TEXTURE with a modifier bit is another combination.
TEST_F(D3d8Stage, CombinerArgumentStatisticsTakeExactValues) {
  // 0x10 is the complement modifier and 0x20 the alpha-replicate modifier, so 0x12 and 0x22 still
  // name TEXTURE but must not count as default. Second arguments 0 (DIFFUSE) and 1 (CURRENT) both
  // pass as default, while 2 and 3 do not.
  struct Case {
    uint32_t a1, a2, aa1, aa2;
    bool dflt;
  } cases[] = {
      {2, 1, 2, 0, true},   {2, 0, 2, 1, true},  {0x12, 1, 2, 1, false}, {2, 1, 0x22, 1, false},
      {2, 2, 2, 1, false},  {0, 1, 2, 1, false}, {2, 1, 2, 3, false},
  };
  bool first = true;
  for (const Case& c : cases) {
    d3d8_state_reset(&s_);
    s_.stage[0][2] = {1, c.a1};
    s_.stage[0][3] = {1, c.a2};
    s_.stage[0][5] = {1, c.aa1};
    s_.stage[0][6] = {1, c.aa2};
    // The counters keep growing from case to case, so each row reads them before and after its own
    // lowering and compares the differences. Exactly one of the two counters must move by one.
    uint64_t dflt0 = 0, other0 = 0, dflt1 = 0, other1 = 0;
    uint32_t seen[4];
    d3d8_drawcall_combiner_args(&dflt0, &other0, seen);
    lower(7);
    d3d8_drawcall_combiner_args(&dflt1, &other1, seen);
    EXPECT_EQ(dflt1 - dflt0, c.dflt ? 1u : 0u) << std::hex << c.a1 << " " << c.aa1;
    EXPECT_EQ(other1 - other0, c.dflt ? 0u : 1u) << std::hex << c.a1 << " " << c.aa1;
    // The recorded arguments are checked only for the first row that is not default, {0x12, 1, 2,
    // 1}. Entry 0 then holds the first colour argument, 0x12, and entry 2 the first alpha
    // argument, 2.
    if (!c.dflt && first) {
      first = false;
      EXPECT_EQ(seen[0], c.a1);
      EXPECT_EQ(seen[2], c.aa1);
    }
  }
}

TEST(D3d8Build, FvfLayouts) {
  // Offsets follow the fixed FVF order of position, blend weights, normal, diffuse and
  // coordinates, with -1 for an absent element. 0x152 gives 12 + 12 + 4 + 8 = 36 bytes with the
  // normal at 12, the colour at 24 and the coordinates at 28. 0x1E is a position with five
  // weights, 12 + 20 = 32 bytes, so its normal starts at 32 and the stride is 44. 0x000 has no
  // position and is refused.
  struct Case {
    uint32_t fvf;
    int ok;
    uint32_t stride;
    int32_t normal, diffuse, tex;
  } cases[] = {
      {0x002, 1, 12, -1, -1, -1}, {0x152, 1, 36, 12, 24, 28}, {0x144, 1, 28, -1, 16, 20},
      {0x242, 1, 32, -1, 12, 16}, {0x000, 0, 0, -1, -1, -1},  {0x1E, 1, 44, 32, -1, -1},
  };
  for (const Case& c : cases) {
    D3D8FvfLayout l;
    ASSERT_EQ(d3d8_fvf_layout(c.fvf, &l), c.ok) << c.fvf;
    // After a refusal only the return value matters; the layout is not read.
    if (!c.ok) continue;
    EXPECT_EQ(l.stride, c.stride) << c.fvf;
    EXPECT_EQ(l.normal_offset, c.normal) << c.fvf;
    EXPECT_EQ(l.diffuse_offset, c.diffuse) << c.fvf;
    EXPECT_EQ(l.texcoord_offset, c.tex) << c.fvf;
  }
}

TEST(D3d8Build, RangeCheckRefusesPastTheStreamIn64Bits) {
  fixture::LogCapture log;
  vd::d3d8::d3d8_draw_reset_for_tests();
  // 60 bytes at stride 12 hold 5 vertices, 0 to 4. Two listed triangles need 6, so starting at
  // vertex 5 the last fetch is 5 + 6 - 1 = 10. The check works on these numbers alone, and the
  // vertex buffer id of 1 names no real buffer.
  D3D8DrawRequest r{};
  r.vertex_buffer = 1;
  r.vertex_bytes = 60;
  r.primitive_type = kD3dPtTriangleList;
  r.primitive_count = 2;
  r.start_vertex = 5;
  EXPECT_EQ(d3d8_draw_range_ok(&r, 12), 0);
  EXPECT_GT(log.count("would fetch vertex 10 from a stream holding 5"), 0) << log.text();
  r.start_vertex = 0xFFFFFFFCu;  // wraps to 2 in 32 bits
  EXPECT_EQ(d3d8_draw_range_ok(&r, 12), 0);
  r.start_vertex = 0;
  // 72 bytes hold exactly the 6 vertices the two triangles need, so the draw that ends on the last
  // vertex of the stream must pass.
  r.vertex_bytes = 72;
  EXPECT_EQ(d3d8_draw_range_ok(&r, 12), 1);
}

TEST(D3d8Build, ReadsStateTable) {
  // The numbers are D3DRS values: 7 ZENABLE, 14 ZWRITEENABLE, 27 ALPHABLENDENABLE, 60
  // TEXTUREFACTOR, 137 LIGHTING and 148 EMISSIVEMATERIALSOURCE.
  for (uint32_t v : {7u, 14u, 27u, 60u, 137u, 148u}) EXPECT_EQ(d3d8_drawcall_reads_state(v), 1) << v;
  for (uint32_t v : {0u, 8u, 52u, 168u, 256u}) EXPECT_EQ(d3d8_drawcall_reads_state(v), 0) << v;
}

// The device through its vtable, with a GPU.
class D3d8Method : public D3d8GpuTest {
 protected:
  void SetUp() override {
    D3d8GpuTest::SetUp();
    dev_ = device();
    // A fatal assertion returns only from this function. A derived SetUp that calls this one keeps
    // running after a failure here, although the test body is then skipped.
    ASSERT_NE(dev_, nullptr);
  }
  // Arguments travel as plain 32-bit words, as a guest caller would push them: pointers are guest
  // addresses, usually from scratch(), and floats go through bits().
  uint32_t m(int slot, std::initializer_list<uint32_t> args = {}) { return call(dev_, slot, args); }
  uint32_t floats(std::initializer_list<float> v) {
    const uint32_t a = scratch(uint32_t(v.size() * 4 + 16));
    memcpy(at(a), v.begin(), v.size() * 4);
    return a;
  }
  D3D8Object* dev_ = nullptr;
};

TEST_F(D3d8Method, TransformAndConstantBounds) {
  const uint32_t mat = scratch(64);
  // World matrices occupy types 256 to 259, so 259 is the last type accepted and 260 the first
  // refused.
  EXPECT_EQ(m(kSetTransform, {259, mat}), kD3dOk);
  EXPECT_EQ(m(kSetTransform, {260, mat}), kD3dErrInvalidCall);
  const uint32_t data = scratch(16 * 8);
  // The check is on start plus count: 250 + 6 = 256 reaches the end of the constants exactly,
  // while 250 + 7 = 257 passes it. A start of 256 is refused even with a count of 0, although a
  // count of 0 is fine at a valid start.
  EXPECT_EQ(m(kSetVertexShaderConstant, {250, data, 6}), kD3dOk);
  EXPECT_EQ(m(kSetVertexShaderConstant, {250, data, 7}), kD3dErrInvalidCall);
  EXPECT_EQ(m(kSetVertexShaderConstant, {256, data, 0}), kD3dErrInvalidCall);
  EXPECT_EQ(m(kSetVertexShaderConstant, {0, data, 0}), kD3dOk);
  EXPECT_EQ(m(kSetVertexShader, {0x112}), kD3dOk);
  EXPECT_EQ(m(kSetVertexShader, {0xF0000001u}), kD3dErrInvalidCall);
  const uint32_t out = scratch(4);
  EXPECT_EQ(m(kGetVertexShader, {out}), kD3dOk);
  // The refused handle 0xF0000001 must leave the current shader alone, so the getter still returns
  // the 0x112 set before it.
  EXPECT_EQ(get32(out), 0x112u);
  EXPECT_EQ(m(kSetPixelShader, {0}), kD3dOk);
  EXPECT_EQ(m(kSetPixelShader, {1}), kD3dErrInvalidCall);
  EXPECT_TRUE(logged("There is no ps.1.x translator here"));
  EXPECT_EQ(m(kValidateDevice, {0}), kD3dOk);
}

// A transform type past the table is refused before the matrix pointer is looked at: an
// unmapped pointer with it is an INVALIDCALL, not a guest fault.
TEST_F(D3d8Method, TransformTypeIsCheckedBeforeTheMatrix) {
  constexpr uint32_t kUnmapped = 0x10000;
  // The test proves nothing if this address happens to be mapped, so that is checked first.
  ASSERT_FALSE(guest_memory_is_readable(kUnmapped, 64));
  for (int slot : {kSetTransform, kGetTransform})
    for (uint32_t type : {260u, 0xFFFFFFFFu}) EXPECT_EQ(m(slot, {type, kUnmapped}), kD3dErrInvalidCall) << slot;
  // Both arguments are wrong here. The type has to be the one rejected, which the absence of the
  // NULL matrix message confirms, since the return code would be the same either way.
  EXPECT_EQ(m(kSetTransform, {260, 0}), kD3dErrInvalidCall);
  EXPECT_FALSE(logged("was given a NULL matrix")) << log_.text();
}

TEST_F(D3d8Method, DrawPrimitiveUpGrowsItsBufferAndRefusesBadCounts) {
  ASSERT_EQ(m(kBeginScene), kD3dOk);
  m(kSetVertexShader, {0x002});
  const uint32_t data = scratch(400);
  memset(at(data), 0, 400);
  // The arguments are type, primitive count, data and stride. Two listed triangles are 6 vertices
  // of 24 bytes, 144 bytes, and the buffer takes exactly that size.
  EXPECT_EQ(m(kDrawPrimitiveUP, {4, 2, data, 24}), kD3dOk) << log_.text();
  EXPECT_EQ(d3d8_up_capacity(), 144u);
  // A strip of 23 triangles has 25 vertices, and the 100 bytes fit in the 144 already there, so
  // the buffer keeps its size. The next draw has 50 vertices, 200 bytes, and grows it to exactly
  // that.
  EXPECT_EQ(m(kDrawPrimitiveUP, {5, 23, data, 4}), kD3dOk);  // 100 bytes
  EXPECT_EQ(d3d8_up_capacity(), 144u);
  EXPECT_EQ(m(kDrawPrimitiveUP, {5, 48, data, 4}), kD3dOk);  // 200 bytes
  EXPECT_EQ(d3d8_up_capacity(), 200u);
  // 0 and 7 sit just outside the valid primitive types on either side. Each call logs its own
  // error, hence the two messages counted below.
  EXPECT_EQ(m(kDrawPrimitiveUP, {0, 1, data, 12}), kD3dErrInvalidCall);
  EXPECT_EQ(m(kDrawPrimitiveUP, {7, 1, data, 12}), kD3dErrInvalidCall);
  // A value outside D3D8 is a wrong request, unlike a state this host does not build.
  EXPECT_EQ(log_.count("[vd:error] d3d8: DrawPrimitiveUP primitive type"), 2) << log_.text();
  EXPECT_EQ(log_.count("is outside D3D8's 1..6 range"), 2);
  // 0x55555556 times 3 is 0x100000002, which would wrap to 2 vertices in 32 bits and look like a
  // tiny draw. It must be refused as an overflow instead.
  EXPECT_EQ(m(kDrawPrimitiveUP, {4, 0x55555556u, data, 12}), kD3dErrInvalidCall);
  EXPECT_TRUE(logged("vertex count overflow for 1431655766 primitive(s) of type 4"));
}

TEST_F(D3d8Method, IndexedDrawNeedsBothBuffers) {
  // Nothing is bound on this device yet. The message shows that the missing vertex buffer is what
  // stops the indexed draw; DrawPrimitive needs that buffer too and fails the same way.
  EXPECT_EQ(m(kDrawIndexedPrimitive, {4, 0, 3, 0, 1}), kD3dErrInvalidCall);
  EXPECT_TRUE(logged("a draw with no vertex buffer on stream 0"));
  EXPECT_EQ(m(kDrawPrimitive, {4, 0, 1}), kD3dErrInvalidCall);
}

// Republishes m() as public so that the captureless lambdas in the case tables, which receive the
// fixture as a pointer, can call it.
class D3d8Lighting : public D3d8Method {
 public:
  using D3d8Method::m;
};

TEST_F(D3d8Lighting, LightsFillEightSlotsAndRefuseIndex300) {
  const uint32_t light = guest_directional_light(1, 0, 0);
  // Nine lights are set and enabled for the eight slots a draw has. Slots are taken from the
  // lowest index up, so index 8 is the one left out.
  for (uint32_t i = 0; i < 9; ++i) {
    ASSERT_EQ(m(kSetLight, {i, light}), kD3dOk);
    ASSERT_EQ(m(kLightEnable, {i, 1}), kD3dOk);
  }
  EXPECT_EQ(m(kSetLight, {300, light}), kD3dErrInvalidCall);
  EXPECT_EQ(m(kSetRenderState, {137, 1}), kD3dOk);
  GpuDraw d{};
  vd::d3d8::d3d8_fill_lighting(d3d8_device_state(), &d);
  // The second fill of the same state must give the same eight lights without repeating the
  // overflow message, which is expected once in the log.
  vd::d3d8::d3d8_fill_lighting(d3d8_device_state(), &d);
  EXPECT_EQ(d.light_count, 8);
  // The source index is looked up by slot alone, so it describes the most recent fill and must be
  // read before another one runs.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(vd::d3d8::d3d8_light_source_index(i), i);
  EXPECT_EQ(log_.count("more than 8 lights are enabled at once"), 1);
  EXPECT_TRUE(logged("SetLight(300) -- this device holds 256 light(s)"));
}

// Set lights far apart in the 256 indices, at the edges of the sixteen-index groups the
// fill passes over, reach the draw in index order.
TEST_F(D3d8Lighting, SparseIndicesFillSlotsInIndexOrder) {
  const uint32_t light = guest_directional_light(1, 0, 0);
  // With groups of sixteen, 15 and 16 lie on either side of the first boundary, 31 ends the second
  // group and 255 ends the last. Groups such as 32 to 47 hold no light at all, which gives the
  // fill something to pass over.
  const uint32_t indices[] = {15, 16, 31, 200, 255};
  for (uint32_t i : indices) {
    ASSERT_EQ(m(kSetLight, {i, light}), kD3dOk);
    ASSERT_EQ(m(kLightEnable, {i, 1}), kD3dOk);
  }
  ASSERT_EQ(m(kSetRenderState, {137, 1}), kD3dOk);
  GpuDraw d{};
  vd::d3d8::d3d8_fill_lighting(d3d8_device_state(), &d);
  ASSERT_EQ(d.light_count, 5);
  for (int slot = 0; slot < 5; ++slot) EXPECT_EQ(vd::d3d8::d3d8_light_source_index(slot), int(indices[slot])) << slot;
}

// The fill keeps the device's lit indices between draws: every call that changes them
// after a fill reaches the next fill.
TEST_F(D3d8Lighting, AChangeAfterAFillReachesTheNextFill) {
  constexpr int kApplyStateBlock = 54, kCreateStateBlock = 57;
  const uint32_t light = guest_directional_light(1, 0, 0);
  // Each change runs between two fills. sources lists the light indices the second fill must
  // report, in slot order; the first fill has lights 3 and 7 in every case.
  struct Case {
    const char* what;
    void (*change)(D3d8Lighting* t, uint32_t light, uint32_t block);
    std::vector<int> sources;
  } cases[] = {
      {"a light disabled", [](D3d8Lighting* t, uint32_t, uint32_t) { ASSERT_EQ(t->m(kLightEnable, {3, 0}), kD3dOk); },
       {7}},
      {"a light enabled", [](D3d8Lighting* t, uint32_t, uint32_t) { ASSERT_EQ(t->m(kLightEnable, {5, 1}), kD3dOk); },
       {3, 5, 7}},
      {"a state block of the first lights applied",
       [](D3d8Lighting* t, uint32_t, uint32_t block) {
         // Both lights are switched off and a fill is made in that state before the block is
         // applied. Without that fill, the indices kept from the first one would already be 3 and
         // 7, and a block that failed to update them would go unnoticed.
         ASSERT_EQ(t->m(kLightEnable, {3, 0}), kD3dOk);
         ASSERT_EQ(t->m(kLightEnable, {7, 0}), kD3dOk);
         GpuDraw d{};
         vd::d3d8::d3d8_fill_lighting(d3d8_device_state(), &d);
         ASSERT_EQ(d.light_count, 0);
         ASSERT_EQ(t->m(kApplyStateBlock, {block}), kD3dOk);
       },
       {3, 7}},
      {"a light set at a new enabled index",
       [](D3d8Lighting* t, uint32_t l, uint32_t) { ASSERT_EQ(t->m(kSetLight, {4, l}), kD3dOk); }, {3, 4, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases run on one device, so the enables changed by the previous case are cleared before
    // the starting arrangement is built again.
    for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(m(kLightEnable, {i, 0}), kD3dOk);
    // An enabled light that was never set takes no slot, so light 4 stays out of the first fill.
    // The case that sets it has to remain last: the light stays set on the device, and any later
    // case would find 4 lit as well.
    ASSERT_EQ(m(kLightEnable, {4, 1}), kD3dOk);  // enabled, set only by the last case
    // Light 5 is set but left disabled, so that enabling it is the only step its case has to make.
    for (uint32_t i : {3u, 5u, 7u}) ASSERT_EQ(m(kSetLight, {i, light}), kD3dOk);
    for (uint32_t i : {3u, 7u}) ASSERT_EQ(m(kLightEnable, {i, 1}), kD3dOk);
    ASSERT_EQ(m(kSetRenderState, {137, 1}), kD3dOk);
    const uint32_t out = scratch(4);
    // Type 1 is D3DSBT_ALL, so the block captures the light enables as they stand now, with 3 and
    // 7 on, and only the state block case uses it.
    ASSERT_EQ(m(kCreateStateBlock, {1, out}), kD3dOk);
    GpuDraw d{};
    // This fill makes the device keep its list of lit indices. Without it the change would have
    // nothing stale to replace.
    vd::d3d8::d3d8_fill_lighting(d3d8_device_state(), &d);
    ASSERT_EQ(d.light_count, 2);
    c.change(this, light, get32(out));
    vd::d3d8::d3d8_fill_lighting(d3d8_device_state(), &d);
    ASSERT_EQ(d.light_count, int(c.sources.size()));
    for (size_t slot = 0; slot < c.sources.size(); ++slot)
      EXPECT_EQ(vd::d3d8::d3d8_light_source_index(int(slot)), c.sources[slot]) << slot;
  }
}

// The refused share of SetLight/LightEnable calls counts the refused SetLight calls among
// the calls as well.
TEST_F(D3d8Lighting, RefusedIndexesAreAShareOfAllCalls) {
  D3DLIGHT8 l{};
  l.type = 1;
  // A white diffuse keeps this light out of the BLACK count that the last assertion expects to be
  // 0.
  l.diffuse = {1, 1, 1, 1};
  const uint32_t light = scratch(sizeof l + 12);
  memcpy(at(light), &l, sizeof l);
  // The report also writes to standard output. That text is captured and thrown away, and the
  // assertions read the log instead.
  auto report = [&] {
    testing::internal::CaptureStdout();
    vd::d3d8::d3d8_setlight_report();
    testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(m(kSetLight, {300, light}), kD3dErrInvalidCall);
  report();
  EXPECT_TRUE(logged("1 of 1 SetLight/LightEnable call(s) named an index this device cannot hold (capacity 256, "
                     "highest asked for 300)"))
      << log_.text();
  EXPECT_EQ(m(kSetLight, {2, light}), kD3dOk);
  EXPECT_EQ(m(kLightEnable, {2, 1}), kD3dOk);
  // Index 256 is the first one past the capacity. With SetLight(300) this makes two refusals, and
  // the two accepted calls bring the total to four, hence 2 of 4 below.
  EXPECT_EQ(m(kLightEnable, {256, 1}), kD3dErrInvalidCall);
  report();
  EXPECT_TRUE(logged("2 of 4 SetLight/LightEnable call(s)")) << log_.text();
  // The SetLight summary counts only the accepted call for light 2. The refused call for 300 is
  // part of the shared total above but not of this one.
  EXPECT_TRUE(logged("d3d8 SetLight: 1 call(s), 0 of them with a BLACK diffuse, from 1 distinct call site(s)"));
}

// VD_LIGHTLOG names the light log before the device starts and is removed after it is gone:
// the driver's threads read the environment.
class D3d8LightLog : public D3d8Lighting {
 protected:
  void SetUp() override {
    ASSERT_EQ(vd::config::config_override_set(vd::config::ConfigOverride::VD_LIGHTLOG, path_.c_str(), 1), 0);
    D3d8Lighting::SetUp();
  }
  void TearDown() override {
    D3d8Lighting::TearDown();
    vd::config::config_override_unset(vd::config::ConfigOverride::VD_LIGHTLOG);
    std::remove(path_.c_str());
  }
  // The path is ready before SetUp hands it to the override, and the process id keeps test
  // processes running at the same time from writing to one file.
  const std::string path_ = testing::TempDir() + "d3d8_lightlog_" + std::to_string(getpid()) + ".txt";
};

// The light log is line-buffered: each entry is in the file as soon as it is written, so a
// run that ends abruptly keeps every line up to its end.
TEST_F(D3d8LightLog, TheLightLogHoldsEachLineAsItIsWritten) {
  const std::string& path = path_;
  vd::d3d8::d3d8_lighting_reset_for_tests();
  ASSERT_EQ(m(kLightEnable, {4, 1}), kD3dOk);
  EXPECT_TRUE(logged("VD_LIGHTLOG is writing")) << log_.text();
  // The file is opened for reading while the log is still in use and before the reset at the end,
  // so an entry that was still waiting in a buffer would be missing here.
  std::ifstream file(path);
  std::string line;
  EXPECT_TRUE(std::getline(file, line));
  // rfind with position 0 can match only at the start of the line, so this checks the prefix.
  EXPECT_EQ(line.rfind("LIGHTENABLE t=", 0), 0u) << line;
  EXPECT_NE(line.find(" idx=4 on=1"), std::string::npos) << line;
  vd::d3d8::d3d8_lighting_reset_for_tests();
}

// Off-screen frames drawn through the vtable with DrawPrimitiveUP.
class D3d8BuildDraws : public D3d8Method {
 protected:
  struct Vertex {
    float x, y, z;
    float n[3];
  };
  struct Coloured {
    float x, y, z;
    uint32_t colour;
  };
  void begin() {
    ASSERT_EQ(m(kBeginScene), kD3dOk) << log_.text();
    // Flags 7 clear colour, depth and stencil together. The target becomes opaque black and depth
    // 1.0, so a pixel that no draw touched reads as black.
    ASSERT_EQ(m(kClear, {0, 0, 7, 0xFF000000u, bits(1.0f), 0}), kD3dOk);
  }
  std::vector<uint32_t> present() {
    EXPECT_EQ(m(kPresent, {0, 0, 0, 0}), kD3dOk);
    return read_headless();
  }
  template <typename V>
  uint32_t up(const std::vector<V>& v) {
    const uint32_t a = scratch(uint32_t(v.size() * sizeof(V)));
    memcpy(at(a), v.data(), v.size() * sizeof(V));
    return a;
  }
  // Pixels are packed as 0xAARRGGBB, with red in bits 16 to 23 and green in bits 8 to 15.
  static uint32_t red(uint32_t px) { return (px >> 16) & 0xFF; }
  static uint32_t green(uint32_t px) { return (px >> 8) & 0xFF; }
  // A quad over the whole target as a strip, every vertex with normal n.
  std::vector<Vertex> quad(float nz) {
    // No transform is set, so these coordinates reach the target as they are: -1 to 1 spans it in
    // x and y, and 0.5 lies in the middle of the depth range.
    return {{-1, -1, 0.5f, {0, 0, nz}}, {-1, 1, 0.5f, {0, 0, nz}}, {1, -1, 0.5f, {0, 0, nz}}, {1, 1, 0.5f, {0, 0, nz}}};
  }
};

TEST_F(D3d8BuildDraws, ALitQuadIsRedTowardTheLightAndBlackAwayFromIt) {
  const uint32_t light = guest_directional_light(1, 0, 0);
  ASSERT_EQ(m(kSetLight, {0, light}), kD3dOk);
  ASSERT_EQ(m(kLightEnable, {0, 1}), kD3dOk);
  ASSERT_EQ(m(kSetRenderState, {137, 1}), kD3dOk);
  // Render state 22 is CULLMODE and 1 turns culling off, so a black result can come only from the
  // lighting and not from a quad dropped for its winding.
  ASSERT_EQ(m(kSetRenderState, {22, 1}), kD3dOk);
  ASSERT_EQ(m(kSetVertexShader, {0x12}), kD3dOk);
  for (float nz : {-1.0f, 1.0f}) {
    begin();
    ASSERT_EQ(m(kDrawPrimitiveUP, {5, 2, up(quad(nz)), 24}), kD3dOk) << log_.text();
    const std::vector<uint32_t> px = present();
    ASSERT_FALSE(px.empty());
    // The frame is 64 by 48, so half its size is index 1536, the start of row 24. Adding 32 moves
    // to the middle of that row.
    const uint32_t centre = px[px.size() / 2 + 32];
    if (nz < 0) {
      EXPECT_GT(red(centre), 200u) << std::hex << centre;
      EXPECT_LT(green(centre), 10u) << std::hex << centre;
    } else {
      EXPECT_LT(red(centre), 10u) << std::hex << centre;
    }
  }
  uint64_t draws = 0;
  d3d8_device_counts(nullptr, nullptr, nullptr, &draws);
  EXPECT_EQ(draws, 2u);
}

TEST_F(D3d8BuildDraws, AFanCoversTheFourCorners) {
  ASSERT_EQ(m(kSetVertexShader, {0x42}), kD3dOk);
  ASSERT_EQ(m(kSetRenderState, {22, 1}), kD3dOk);
  begin();
  const std::vector<Coloured> fan = {{-1, -1, 0.5f, 0xFF00FF00u}, {1, -1, 0.5f, 0xFF00FF00u},
                                     {1, 1, 0.5f, 0xFF00FF00u}, {-1, 1, 0.5f, 0xFF00FF00u}};
  ASSERT_EQ(m(kDrawPrimitiveUP, {6, 2, up(fan), 16}), kD3dOk) << log_.text();
  const std::vector<uint32_t> px = present();
  ASSERT_EQ(px.size(), 64u * 48u);
  // These indices are the four corners of the 64 by 48 frame. The shared diagonal of the fan runs
  // between two of them, so a missing second triangle would leave the last corner of the fan
  // black.
  for (size_t i : {size_t(0), size_t(63), size_t(64 * 47), size_t(64 * 48 - 1)})
    EXPECT_EQ(px[i] & 0xFFFFFFu, 0x00FF00u) << i;
  // Two triangles need only 24 bytes of indices, so this is the smallest size the fan index buffer
  // is created with.
  EXPECT_EQ(vd::d3d8::d3d8_fan_buffer_capacity(), 4096u);
}

TEST_F(D3d8BuildDraws, TheNearQuadWinsTheDepthTest) {
  ASSERT_EQ(m(kSetVertexShader, {0x42}), kD3dOk);
  ASSERT_EQ(m(kSetRenderState, {22, 1}), kD3dOk);
  begin();
  auto quad_at = [](float z, uint32_t c) {
    return std::vector<Coloured>{{-1, -1, z, c}, {-1, 1, z, c}, {1, -1, z, c}, {1, 1, z, c}};
  };
  // The near quad is drawn first on purpose. Without a depth test the far red quad, drawn later,
  // would cover it.
  ASSERT_EQ(m(kDrawPrimitiveUP, {5, 2, up(quad_at(0.2f, 0xFF00FF00u)), 16}), kD3dOk);
  ASSERT_EQ(m(kDrawPrimitiveUP, {5, 2, up(quad_at(0.8f, 0xFFFF0000u)), 16}), kD3dOk);
  const std::vector<uint32_t> px = present();
  ASSERT_FALSE(px.empty());
  EXPECT_EQ(px[px.size() / 2 + 10] & 0xFFFFFFu, 0x00FF00u);
}

TEST_F(D3d8BuildDraws, OutputStateDefaultsAndClamps) {
  // The values are D3D8's and the wanted ones are the draw's own. ZFUNC 0 and 9 lie outside 1 to 8
  // and fall back to 4, LESSEQUAL, while 3 is kept. CULLMODE 0 falls back to 3. Blend factors are
  // renumbered, such as SRCBLEND 3 to 5, and ZENABLE 2 counts as depth testing on.
  struct Case {
    uint32_t state, value;
    uint32_t GpuDraw::*field;
    uint32_t want;
  } cases[] = {
      {23, 0, &GpuDraw::depth_func, 4}, {23, 9, &GpuDraw::depth_func, 4}, {23, 3, &GpuDraw::depth_func, 3},
      {22, 0, &GpuDraw::cull, 3},       {22, 2, &GpuDraw::cull, 2},       {19, 3, &GpuDraw::src_blend, 5},
      {20, 6, &GpuDraw::dest_blend, 4}, {7, 2, &GpuDraw::depth_test, 1},  {7, 0, &GpuDraw::depth_test, 0},
  };
  const uint32_t vb = gpu_buffer_create(vd::gpu::kGpuBufferVertex, 64);
  ASSERT_NE(vb, 0u);
  for (const Case& c : cases) {
    D3D8State s;
    d3d8_state_reset(&s);
    s.vertex_shader = 0x002;
    s.render[c.state] = {1, c.value};
    D3D8DrawRequest r{};
    r.vertex_buffer = vb, r.vertex_bytes = 64, r.stride = 12, r.primitive_type = 4, r.primitive_count = 1;
    GpuDraw d;
    ASSERT_EQ(d3d8_build_draw(&s, &r, &d), 1) << c.state << log_.text();
    EXPECT_EQ(d.*c.field, c.want) << c.state << "=" << c.value;
  }
  // Blending off: an unknown factor is carried as 0 and does not refuse; on, it does.
  D3D8State s;
  d3d8_state_reset(&s);
  s.vertex_shader = 0x002;
  // State 19 is SRCBLEND and 27, set further down, is ALPHABLENDENABLE. The destination factor is
  // never set, so the message reports the default 1 (ZERO) beside the unknown 11.
  s.render[19] = {1, 11};
  D3D8DrawRequest r{};
  r.vertex_buffer = vb, r.vertex_bytes = 64, r.stride = 12, r.primitive_type = 4, r.primitive_count = 1;
  GpuDraw d;
  EXPECT_EQ(d3d8_build_draw(&s, &r, &d), 1);
  s.render[27] = {1, 1};
  EXPECT_EQ(d3d8_build_draw(&s, &r, &d), 0);
  EXPECT_TRUE(logged("[vd:warn] d3d8: blend factors 11/1 are not ones this backend has"));
  // A point list is refused and announced once; the refusals keep counting.
  r.primitive_type = 1;
  // Blending is switched off again so that the refusal comes from the primitive type and not from
  // the blend factors.
  s.render[27] = {1, 0};
  EXPECT_EQ(d3d8_build_draw(&s, &r, &d), 0);
  EXPECT_EQ(d3d8_build_draw(&s, &r, &d), 0);
  EXPECT_EQ(log_.count("[vd:warn] d3d8: primitive type 1 (a strip of lines, or points) is not implemented"), 1);
  gpu_buffer_destroy(vb);
}

TEST_F(D3d8BuildDraws, FanBufferGrowsToTheExactNeed) {
  const uint32_t vb = gpu_buffer_create(vd::gpu::kGpuBufferVertex, 12 * 1100);
  D3D8State s;
  d3d8_state_reset(&s);
  s.vertex_shader = 0x002;
  D3D8DrawRequest r{};
  r.vertex_buffer = vb, r.vertex_bytes = 12 * 1100, r.stride = 12, r.primitive_type = 6;
  GpuDraw d;
  // Each fan triangle becomes three 32-bit indices, 12 bytes. 341 triangles fill 4,092 of the
  // 4,096 bytes, and one more needs 4,104. A fan of 342 triangles uses 344 vertices, well inside
  // the 1,100 in the stream, so the range check does not interfere.
  r.primitive_count = 341;  // 4,092 bytes
  ASSERT_EQ(d3d8_build_draw(&s, &r, &d), 1) << log_.text();
  EXPECT_EQ(vd::d3d8::d3d8_fan_buffer_capacity(), 4096u);
  EXPECT_EQ(d.primitive, uint32_t(vd::gpu::kGpuTriangleList));
  EXPECT_EQ(d.index_32bit, 1u);
  r.primitive_count = 342;  // 4,104 bytes
  ASSERT_EQ(d3d8_build_draw(&s, &r, &d), 1);
  EXPECT_EQ(vd::d3d8::d3d8_fan_buffer_capacity(), 4104u);
  r.primitive_count = 0;
  EXPECT_EQ(d3d8_build_draw(&s, &r, &d), 0);
  EXPECT_TRUE(logged("a TRIANGLEFAN with 0 primitives"));
  gpu_buffer_destroy(vb);
}

TEST_F(D3d8BuildDraws, IndexedRangesUseTheCacheAndRefuseShortIndexBuffers) {
  const uint32_t ib = gpu_buffer_create(vd::gpu::kGpuBufferIndex, 12);
  const uint16_t idx[6] = {0, 1, 2, 2, 1, 7};
  ASSERT_EQ(gpu_buffer_upload(ib, 0, idx, 12), 1);
  const uint32_t guest = scratch(12);
  memcpy(at(guest), idx, 12);
  D3D8DrawRequest r{};
  // The stream holds 8 vertices, 0 to 7, and the largest index is 7, so the draw just fits at base
  // vertex 0. Any positive base then goes past the end, and -8 puts index 0 below the start.
  r.vertex_buffer = 1, r.vertex_bytes = 12 * 8, r.primitive_type = 4, r.primitive_count = 2;
  r.index_buffer = ib, r.index_guest = guest, r.index_bytes = 12;
  EXPECT_EQ(d3d8_draw_range_ok(&r, 12), 1);
  EXPECT_EQ(d3d8_draw_range_ok(&r, 12), 1);
  r.base_vertex = 1;  // needs vertex 8 of 8
  EXPECT_EQ(d3d8_draw_range_ok(&r, 12), 0);
  r.base_vertex = -8;  // below vertex 0
  EXPECT_EQ(d3d8_draw_range_ok(&r, 12), 0);
  r.base_vertex = 0;
  r.start_index = 1;  // names 7 bytes past the buffer
  EXPECT_EQ(d3d8_draw_range_ok(&r, 12), 0);
  EXPECT_TRUE(logged("an indexed draw's range cannot be checked"));
  testing::internal::CaptureStdout();
  d3d8_drawcall_report();
  testing::internal::GetCapturedStdout();
  // The first check scans the indices. The repeat and both base vertex changes are answered from
  // that scan, since the base is only added to the range found. The request starting at index 1
  // needs 14 of 12 bytes and enters neither count.
  EXPECT_TRUE(logged("index ranges: 3 answered from an earlier scan of the same upload, 1 scanned")) << log_.text();
  gpu_buffer_destroy(ib);
}

TEST_F(D3d8Lighting, WitnessesAndTheUnlitFill) {
  D3DLIGHT8 l{};
  l.type = 1;
  const uint32_t black = scratch(sizeof l + 12);
  memcpy(at(black), &l, sizeof l);
  ASSERT_EQ(m(kSetLight, {2, black}), kD3dOk);
  ASSERT_EQ(m(kLightEnable, {2, 1}), kD3dOk);
  // Light 5 has no contents, so the fill gives it no slot. That is why the later counts show one
  // light, and why the report says none of the compared lights were never set.
  ASSERT_EQ(m(kLightEnable, {5, 1}), kD3dOk);  // enabled, never set
  GpuDraw d{};
  ASSERT_EQ(m(kSetRenderState, {139, 0xFF336699u}), kD3dOk);
  // Render state 137 has not been written yet, so lighting comes out as off with no lights. The
  // ambient colour and the world matrix are still filled: 0xFF336699 gives red 0x33 and blue 0x99
  // over 255, and the matrix is the identity.
  vd::d3d8::d3d8_fill_lighting(d3d8_device_state(), &d);
  EXPECT_EQ(d.lighting, 0u);
  EXPECT_EQ(d.light_count, 0);
  EXPECT_FLOAT_EQ(d.global_ambient[0], 0x33 / 255.0f);
  EXPECT_FLOAT_EQ(d.global_ambient[2], 0x99 / 255.0f);
  EXPECT_EQ(d.world[0], 1.0f);
  EXPECT_EQ(d.world[15], 1.0f);
  ASSERT_EQ(m(kSetRenderState, {137, 1}), kD3dOk);
  vd::d3d8::d3d8_fill_lighting(d3d8_device_state(), &d);
  EXPECT_EQ(d.light_count, 1);
  EXPECT_EQ(vd::d3d8::d3d8_light_source_index(0), 2);
  EXPECT_EQ(d.mat_diffuse[0], 1.0f);  // no material set
  testing::internal::CaptureStdout();
  vd::d3d8::d3d8_lighting_report();
  vd::d3d8::d3d8_setlight_report();
  testing::internal::GetCapturedStdout();
  // Only the fill with lighting on compared a light. Light 2 was written black and arrives black,
  // so it differs in nothing and is not counted among lights that lost a colour.
  EXPECT_TRUE(logged("1 enabled-light read(s) compared, 0 differ from what SetLight last wrote, 0 arrive BLACK at a "
                     "draw although SetLight wrote a colour, 0 were never set at all"))
      << log_.text();
  EXPECT_TRUE(logged("light[2] 1 call(s), 1 black; LAST was type 1 diffuse 0.000 0.000 0.000   <- BLACK"));
  EXPECT_EQ(m(kSetLight, {3, 0}), kD3dErrInvalidCall);
  EXPECT_EQ(m(kLightEnable, {256, 1}), kD3dErrInvalidCall);
}

TEST_F(D3d8Method, StageOneLowering) {
  D3D8State s;
  d3d8_state_reset(&s);
  GpuDraw d{};
  // On stage 1, states 1 and 4 ask for MODULATE in colour and alpha, and 0x10000 in state 11
  // (TEXCOORDINDEX) selects camera-space normals as coordinates.
  s.stage[1][1] = {1, 4};
  s.stage[1][4] = {1, 4};
  s.stage[1][11] = {1, 0x10000};
  // The second argument is the texture for stage 1. With 0 the stage is switched off and the call
  // still succeeds, whatever the stage states ask for.
  EXPECT_EQ(d3d8_texture_stage1_lower(&s, 0, &d), 1);  // no texture on stage 1: off
  EXPECT_EQ(d.texture1, 0u);
  EXPECT_EQ(d3d8_texture_stage1_lower(&s, 9, &d), 1);
  EXPECT_EQ(d.texture1, 9u);
  EXPECT_EQ(d.texgen1, 2u);
  EXPECT_EQ(d.stage1_color_arg1, 1);  // never set: DIFFUSE
  s.stage[1][11] = {1, 0};
  EXPECT_EQ(d3d8_texture_stage1_lower(&s, 9, &d), 0);
  EXPECT_TRUE(logged("[vd:warn] d3d8: stage 1 needs a bound 2D texture and CAMERASPACENORMAL coordinates"));
  // The coordinate source is put back to the supported one, so that the next refusal can come only
  // from the transform flags.
  s.stage[1][11] = {1, 0x10000};
  s.stage[1][24] = {1, 3};
  EXPECT_EQ(d3d8_texture_stage1_lower(&s, 9, &d), 0);
  EXPECT_TRUE(logged("[vd:warn] d3d8: stage 1 asks COLOROP 4, ALPHAOP 4, TEXTURETRANSFORMFLAGS 0x3"));
}

TEST_F(D3d8Method, UnresolvedStageTexturesAreReportedOncePerStage) {
  // Handle 0 means that nothing is bound, which is neither reported nor counted. The three other
  // calls name handles without a texture: all three are counted, but stage 0 logs only for its
  // first, so the log holds two lines.
  EXPECT_EQ(d3d8_texture_stage_resolve(0, 0), 0u);
  EXPECT_EQ(d3d8_texture_stage_resolve(0, 0x1234), 0u);
  EXPECT_EQ(d3d8_texture_stage_resolve(0, 0x1238), 0u);
  EXPECT_EQ(d3d8_texture_stage_resolve(1, 0x1234), 0u);
  EXPECT_EQ(log_.count("but it has no GPU texture"), 2);
  EXPECT_EQ(d3d8_texture_stage_unresolved(nullptr), 3u);
}

TEST_F(D3d8BuildDraws, AnIndexedFanWithBaseVertex100FromBoundBuffers) {
  // Slots 11 and 12 belong to the vertex and index buffer objects, not to the device, and are used
  // with call() on the buffer.
  constexpr int kCreateVertexBuffer = 23, kCreateIndexBuffer = 24, kSetStreamSource = 83, kSetIndices = 85,
                kLock = 11, kUnlock = 12;
  // CreateVertexBuffer and CreateIndexBuffer both take length, usage, a format, pool and an output
  // pointer, so one helper serves both. The format is an FVF such as 0x42 for vertices, and 101
  // (16-bit indices) for the index buffer.
  auto make = [&](int slot, uint32_t length, uint32_t format) {
    const uint32_t out = scratch(4);
    EXPECT_EQ(m(slot, {length, 0, format, 1, out}), kD3dOk) << log_.text();
    return get32(out);
  };
  // Lock stores the guest address of the buffer's bytes in out. The data is copied there and
  // handed over by Unlock.
  auto fill = [&](uint32_t buffer, const void* bytes, uint32_t length) {
    const uint32_t out = scratch(4);
    ASSERT_EQ(call(buffer, kLock, {0, length, out, 0}), kD3dOk);
    memcpy(at(get32(out)), bytes, length);
    ASSERT_EQ(call(buffer, kUnlock), kD3dOk);
  };
  // Vertices 105..108 are the four corners; everything else is off screen.
  std::vector<Coloured> v(110, Coloured{5, 5, 0.5f, 0xFFFF0000u});
  v[105] = {-1, -1, 0.5f, 0xFF0000FFu}, v[106] = {1, -1, 0.5f, 0xFF0000FFu};
  v[107] = {1, 1, 0.5f, 0xFF0000FFu}, v[108] = {-1, 1, 0.5f, 0xFF0000FFu};
  const uint32_t vb = make(kCreateVertexBuffer, uint32_t(v.size() * 16), 0x42);
  fill(vb, v.data(), uint32_t(v.size() * 16));
  // Added to the base vertex of 100, these indices name vertices 105 to 108. If the base were
  // ignored, the draw would use vertices 5 to 8, which are off screen, and the checked pixels
  // would stay black.
  const uint16_t idx[4] = {5, 6, 7, 8};
  const uint32_t ib = make(kCreateIndexBuffer, 8, 101);
  fill(ib, idx, 8);
  ASSERT_EQ(m(kSetVertexShader, {0x42}), kD3dOk);
  ASSERT_EQ(m(kSetRenderState, {22, 1}), kD3dOk);
  ASSERT_EQ(m(kSetStreamSource, {0, vb, 16}), kD3dOk);
  ASSERT_EQ(m(kSetIndices, {ib, 100}), kD3dOk);
  begin();
  // After the type come the lowest index, vertex count, first index and triangle count. A fan of 2
  // triangles reads 4 indices, the whole 8-byte buffer. The base vertex is not an argument,
  // because D3D8 takes it in SetIndices.
  ASSERT_EQ(m(kDrawIndexedPrimitive, {6, 0, 4, 0, 2}), kD3dOk) << log_.text();
  const std::vector<uint32_t> px = present();
  ASSERT_EQ(px.size(), 64u * 48u);
  for (size_t i : {size_t(0), size_t(63), size_t(64 * 47), size_t(64 * 48 - 1), size_t(64 * 24 + 32)})
    EXPECT_EQ(px[i] & 0xFFFFFFu, 0x0000FFu) << i;
  // Base vertex 103 would fetch vertex 111 of 110: refused.
  ASSERT_EQ(m(kSetIndices, {ib, 103}), kD3dOk);
  EXPECT_EQ(m(kDrawIndexedPrimitive, {6, 0, 4, 0, 2}), kD3dErrInvalidCall);
  EXPECT_TRUE(logged("a draw would fetch vertex 111 from a stream holding 110"));
}

}  // namespace

namespace {

// Resident bytes of this process.
uint64_t resident_bytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0, resident = 0;
  const int n = fscanf(f, "%lu %lu", &pages, &resident);
  fclose(f);
  return n == 2 ? uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

// Frames of lit DrawPrimitiveUP strips, each draw with its own world matrix, as the game
// draws its small dynamic geometry. Every draw pushes new uniforms; a driver that builds a
// program per set of uniform values (and keeps them) grows by megabytes a frame here, and
// a staging path that does not reuse its storage grows with the draw count.
TEST_F(D3d8BuildDraws, FramesOfUserPointerDrawsKeepMemoryFlat) {
  // The baseline is taken at the end of frame 4, once start-up allocations have been made. That
  // leaves 24 - 4 - 1 = 19 frames, or 1,900 draws, in which growth is measured.
  constexpr int kFrames = 24, kDraws = 100, kSettled = 4;
  const uint32_t light = guest_directional_light(1, 1, 1);
  ASSERT_EQ(m(kSetLight, {0, light}), kD3dOk);
  ASSERT_EQ(m(kLightEnable, {0, 1}), kD3dOk);
  ASSERT_EQ(m(kSetRenderState, {137, 1}), kD3dOk);
  ASSERT_EQ(m(kSetRenderState, {22, 1}), kD3dOk);
  ASSERT_EQ(m(kSetVertexShader, {0x12}), kD3dOk);
  const float s = 0.1f;
  const uint32_t strip = up(std::vector<Vertex>{
      {-s, -s, 0.5f, {0, 0, -1}}, {-s, s, 0.5f, {0, 0, -1}}, {s, -s, 0.5f, {0, 0, -1}}, {s, s, 0.5f, {0, 0, -1}}});
  const uint32_t world = scratch(64);
  uint64_t settled = 0;
  uint32_t capacity = 0;
  for (int f = 0; f < kFrames; ++f) {
    begin();
    for (int d = 0; d < kDraws; ++d) {
      // The translation is in the last row. x moves by 0.018 per draw, from -0.9 to 0.882, and y
      // by 0.001 per frame, so no two draws of the test share a world matrix.
      const float w[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -0.9f + 0.018f * float(d), 0.001f * float(f), 0, 1};
      memcpy(at(world), w, sizeof w);
      ASSERT_EQ(m(kSetTransform, {256, world}), kD3dOk);
      ASSERT_EQ(m(kDrawPrimitiveUP, {5, 2, strip, 24}), kD3dOk) << log_.text();
    }
    ASSERT_FALSE(present().empty());
    if (f == kSettled) settled = resident_bytes(), capacity = d3d8_up_capacity();
  }
  ASSERT_NE(settled, 0u);
  const int64_t grown = int64_t(resident_bytes()) - int64_t(settled);
#if defined(__SANITIZE_ADDRESS__)
  // Freed blocks wait in the sanitizer's quarantine (256 MiB by default) before reuse.
  constexpr int64_t kAllowance = int64_t(48 + 256) << 20;
#else
  constexpr int64_t kAllowance = int64_t(48) << 20;
#endif
  EXPECT_LT(grown, kAllowance) << "resident memory grew by " << (grown >> 20) << " MiB over "
                                      << (kFrames - kSettled - 1) * kDraws << " draws";
  // Every draw uploads the same 96 bytes, so the user-pointer buffer must still have the size it
  // had at the baseline.
  EXPECT_EQ(d3d8_up_capacity(), capacity);
  uint64_t draws = 0;
  d3d8_device_counts(nullptr, nullptr, nullptr, &draws);
  EXPECT_EQ(draws, uint64_t(kFrames) * kDraws);
}

}  // namespace

namespace {

// The draw keeps what it derives from the device's render and stage states, transforms,
// material, lights and bindings between draws. Every change made after a draw must reach the
// next one: each case draws, changes one input through the device (or a state block), and
// draws again; that draw must equal one built from a copy of the state, of which nothing is
// kept, and must differ from the draw before the change.
class D3d8KeptState : public D3d8Method {
 public:
  using D3d8Method::m;
  static constexpr int kSetMaterial = 42, kApplyStateBlock = 54, kCreateStateBlock = 57, kSetTexture = 61,
                       kSetTextureStageState = 63, kSetStreamSource = 83, kSetIndices = 85, kCreateTexture = 20,
                       kCreateVertexBuffer = 23, kCreateIndexBuffer = 24;
  void SetUp() override {
    D3d8Method::SetUp();
    // 36 * 6 bytes hold six vertices of format 0x152, enough for the two triangles that build()
    // asks for. The second buffer, index buffer and texture exist so that a case can switch to
    // another object of the same kind.
    for (uint32_t& vb : vbs_) vb = make(kCreateVertexBuffer, {36 * 6, 0, 0x152, 1});
    ib_ = make(kCreateIndexBuffer, {12, 0, 101, 1});
    ib2_ = make(kCreateIndexBuffer, {12, 0, 101, 1});
    for (uint32_t& t : textures_) t = make(kCreateTexture, {8, 8, 1, 0, 21, 1});
    ASSERT_EQ(m(kSetVertexShader, {0x152}), kD3dOk);
    ASSERT_EQ(m(kSetStreamSource, {0, vbs_[0], 36}), kD3dOk);
    ASSERT_EQ(m(kSetIndices, {ib_, 0}), kD3dOk);
    ASSERT_EQ(m(kSetTexture, {0, textures_[0]}), kD3dOk);
    ASSERT_EQ(m(kSetLight, {0, guest_directional_light(1, 0, 0)}), kD3dOk);
    // Light 1 is set but stays disabled, so enabling it is a change that LightEnable makes alone.
    ASSERT_EQ(m(kSetLight, {1, guest_directional_light(0, 1, 0)}), kD3dOk);
    ASSERT_EQ(m(kLightEnable, {0, 1}), kD3dOk);
    ASSERT_EQ(m(kSetRenderState, {137, 1}), kD3dOk);
  }
  // Creates an object through the given device slot. The output pointer is the last argument of
  // these methods, so it is appended here and the object's guest address is read back from it.
  uint32_t make(int slot, std::initializer_list<uint32_t> args) {
    const uint32_t out = scratch(4);
    std::vector<uint32_t> a(args);
    a.push_back(out);
    EXPECT_EQ(vd::d3d8::d3d8_selftest_call(d3d8_object_guest(dev_), slot, a.data(), int(a.size())), kD3dOk)
        << log_.text();
    return get32(out);
  }
  // The diagonal scales x and y only, and the last row translates by x and a fixed 0.25 in y. The
  // light origin test depends on that 0.25.
  uint32_t matrix(float diagonal, float x) {
    const float v[16] = {diagonal, 0, 0, 0, 0, diagonal, 0, 0, 0, 0, 1, 0, x, 0.25f, 0, 1};
    const uint32_t a = scratch(64);
    memcpy(at(a), v, 64);
    return a;
  }
  // 1 built, with the draw in *d.
  static int build(const D3D8State* s, GpuDraw* d) {
    D3D8DrawRequest r;
    if (!fill_request(&r, s, 4, 2, 1, 1)) return 0;
    r.vertex_count = 6;
    const int built = d3d8_build_draw(s, &r, d);
    GpuDraw released = *d;  // release clears the vertex buffer, which the cases compare
    d3d8_release_draw(&released);
    return built;
  }
  uint32_t vbs_[2] = {}, ib_ = 0, ib2_ = 0, textures_[2] = {};
};

TEST_F(D3d8KeptState, AChangeAfterADrawReachesTheNextDraw) {
  using Self = D3d8KeptState;
  struct Case {
    const char* what;
    void (*change)(Self* t, uint32_t block);
  };
  const Case cases[] = {
      {"blending on", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetRenderState, {27, 1}), kD3dOk); }},
      {"ZFUNC", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetRenderState, {23, 2}), kD3dOk); }},
      {"CULLMODE", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetRenderState, {22, 2}), kD3dOk); }},
      {"STENCILREF", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetRenderState, {57, 9}), kD3dOk); }},
      {"COLORWRITEENABLE", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetRenderState, {168, 5}), kD3dOk); }},
      {"lighting off", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetRenderState, {137, 0}), kD3dOk); }},
      {"AMBIENT", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetRenderState, {139, 0xFF204060u}), kD3dOk); }},
      {"DIFFUSEMATERIALSOURCE", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetRenderState, {145, 0}), kD3dOk); }},
      {"TEXTUREFACTOR", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetRenderState, {60, 0x80FF0000u}), kD3dOk); }},
      {"a second light enabled", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kLightEnable, {1, 1}), kD3dOk); }},
      {"the lit light set again",
       [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetLight, {0, guest_directional_light(0, 0, 1)}), kD3dOk); }},
      {"the material",
       [](Self* t, uint32_t) {
         D3DMATERIAL8 mat{};
         mat.diffuse = {0.5f, 0.25f, 1, 1};
         mat.emissive = {0, 0, 0.5f, 1};
         const uint32_t a = scratch(sizeof mat);
         memcpy(at(a), &mat, sizeof mat);
         ASSERT_EQ(t->m(kSetMaterial, {a}), kD3dOk);
       }},
      {"stage 0 COLOROP", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetTextureStageState, {0, 1, 2}), kD3dOk); }},
      {"stage 0 ALPHAOP", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetTextureStageState, {0, 4, 1}), kD3dOk); }},
      {"stage 0 MINFILTER", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetTextureStageState, {0, 17, 2}), kD3dOk); }},
      {"stage 0 texture coordinates generated",
       [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetTextureStageState, {0, 11, 0x10000}), kD3dOk); }},
      {"stage 0 TEXTURETRANSFORMFLAGS",
       [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetTextureStageState, {0, 24, 2}), kD3dOk); }},
      {"the world matrix", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetTransform, {256, t->matrix(2, 0.5f)}), kD3dOk); }},
      {"the view matrix", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetTransform, {2, t->matrix(0.5f, 0.1f)}), kD3dOk); }},
      {"the projection matrix",
       [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetTransform, {3, t->matrix(3, 0)}), kD3dOk); }},
      {"the stage 0 texture matrix",
       [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetTransform, {16, t->matrix(0.5f, 0.5f)}), kD3dOk); }},
      {"stream 0", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetStreamSource, {0, t->vbs_[1], 36}), kD3dOk); }},
      {"the index buffer", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetIndices, {t->ib2_, 0}), kD3dOk); }},
      {"the vertex format", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetVertexShader, {0x142}), kD3dOk); }},
      {"stage 0 texture", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetTexture, {0, t->textures_[1]}), kD3dOk); }},
      {"stage 0 texture unbound", [](Self* t, uint32_t) { ASSERT_EQ(t->m(kSetTexture, {0, 0}), kD3dOk); }},
      {"a state block of the first state applied",
       [](Self* t, uint32_t block) { ASSERT_EQ(t->m(kApplyStateBlock, {block}), kD3dOk); }},
  };
  // This block records the state made by SetUp. It is applied at the start of each case, so every
  // change is measured from the same state and changes do not pile up.
  const uint32_t first = scratch(4);
  ASSERT_EQ(m(kCreateStateBlock, {1, first}), kD3dOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(m(kApplyStateBlock, {get32(first)}), kD3dOk);
    const uint32_t out = scratch(4);
    ASSERT_EQ(m(kCreateStateBlock, {1, out}), kD3dOk);
    // The state block case is recognised by its description, so that text must keep the words
    // "state block"; otherwise the extra changes below are skipped and applying the block alters
    // nothing.
    const bool through_block = std::string(c.what).find("state block") != std::string::npos;
    if (through_block) {
      // The block holds the set-up state; what the draw keeps is made from another.
      ASSERT_EQ(m(kSetRenderState, {27, 1}), kD3dOk);
      ASSERT_EQ(m(kLightEnable, {1, 1}), kD3dOk);
      ASSERT_EQ(m(kSetTextureStageState, {0, 1, 2}), kD3dOk);
      ASSERT_EQ(m(kSetTransform, {3, matrix(3, 0)}), kD3dOk);
      ASSERT_EQ(m(kSetStreamSource, {0, vbs_[1], 36}), kD3dOk);
      ASSERT_EQ(m(kSetTexture, {0, textures_[1]}), kD3dOk);
    }
    // The draws are compared as raw bytes and are not initialised here, so the comparison depends
    // on the build writing the whole of GpuDraw.
    GpuDraw before, after, fresh;
    // Building this draw makes the device state keep its derived values, which the change must
    // then invalidate.
    ASSERT_EQ(build(d3d8_device_state(), &before), 1) << log_.text();
    c.change(this, get32(out));
    const int built = build(d3d8_device_state(), &after);
    auto copy = std::make_unique<D3D8State>(*d3d8_device_state());
    // The copy is taken after the change and lies at another address, so its draw is derived from
    // scratch. The result is compared with built and not with 1, since the two must agree even if
    // a change makes the draw refused.
    EXPECT_EQ(build(copy.get(), &fresh), built) << log_.text();
    EXPECT_EQ(memcmp(&after, &fresh, sizeof after), 0) << "the draw after the change is not the one its state makes";
    EXPECT_NE(memcmp(&after, &before, sizeof after), 0) << "the change did not reach the draw";
    if (through_block) {
      // Stream 0 was moved to the second vertex buffer before the first draw, so finding the first
      // buffer again shows that the block restored the binding as well.
      EXPECT_EQ(after.vertex_buffer, d3d8_resource_buffer(d3d8_object_from_guest(vbs_[0])));
    }
  }
}

// The bound index buffer keeps the range its last draw checked. Each new upload of its
// indices, and each other range of them, is checked afresh; the same range of the same
// upload is answered from the buffer.
TEST_F(D3d8KeptState, TheBoundIndexBuffersKeptRangeFollowsEveryUpload) {
  struct Case {
    const char* what;
    uint16_t last;          // the sixth index; the stream holds vertices 0..5
    uint32_t first, count;  // the draw's first index and triangle count
    int built;
  };
  // The indices are 0, 1, 2, 2, 1 and then last. Index 6 is outside the stream, so the full range
  // is refused, but the first triangle (0, 1, 2) and the one from the second index (1, 2, 2) leave
  // it out and pass. A kept result for one range must therefore not answer for another.
  const Case cases[] = {
      {"within the stream", 5, 0, 2, 1},
      {"the same upload again", 5, 0, 2, 1},
      {"an upload naming vertex 6", 6, 0, 2, 0},
      {"the same range of that upload", 6, 0, 2, 0},
      {"its first triangle only", 6, 0, 1, 1},
      {"from the second index", 6, 1, 1, 1},
      {"an upload back within the stream", 4, 0, 2, 1},
  };
  // No case uses 0xFFFF as its last index, so the first row always uploads.
  uint16_t uploaded = 0xFFFF;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows with the same last index as the row before reuse its upload. That is what makes "the
    // same upload again" different from a new upload of equal contents.
    if (c.last != uploaded) {
      const uint16_t idx[6] = {0, 1, 2, 2, 1, c.last};
      const uint32_t out = scratch(4);
      ASSERT_EQ(call(ib_, 11, {0, 12, out, 0}), kD3dOk);
      memcpy(at(get32(out)), idx, 12);
      ASSERT_EQ(call(ib_, 12), kD3dOk);
      uploaded = c.last;
    }
    D3D8DrawRequest r;
    ASSERT_EQ(fill_request(&r, d3d8_device_state(), 4, c.count, 1, 1), 1);
    r.start_index = c.first;
    GpuDraw d;
    EXPECT_EQ(d3d8_build_draw(d3d8_device_state(), &r, &d), c.built) << log_.text();
    d3d8_release_draw(&d);
  }
}

// The camera-space origin a lit draw notes is the fourth row of World x View, whichever
// matrices make it: the draw's own product gives what the light fill computes alone.
TEST_F(D3d8KeptState, TheNotedCameraOriginIsTheWorldViewProducts) {
  struct Case {
    const char* what;
    float world_diagonal, world_x, view_diagonal, view_x;
  };
  // Only the world translation counts, scaled and then moved by the view. In the first case x is
  // 0.5 * 0.5 - 3 = -2.75 and y is 0.25 * 0.5 + 0.25 = 0.375; the world diagonal does not enter.
  const Case cases[] = {
      {"both translated", 2, 0.5f, 0.5f, -3},
      {"a scaled world under a scaled view", 0.3f, 7, 1.7f, 0.1f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(m(kSetTransform, {256, matrix(c.world_diagonal, c.world_x)}), kD3dOk);
    ASSERT_EQ(m(kSetTransform, {2, matrix(c.view_diagonal, c.view_x)}), kD3dOk);
    GpuDraw d;
    ASSERT_EQ(build(d3d8_device_state(), &d), 1) << log_.text();
    float from_draw[3], alone[3];
    // The noted origin is overwritten by the next lit fill, so the draw's value is read before the
    // separate fill below runs.
    vd::d3d8::d3d8_light_noted_viewpos(from_draw);
    GpuDraw fill{};
    vd::d3d8::d3d8_fill_lighting(d3d8_device_state(), &fill);
    vd::d3d8::d3d8_light_noted_viewpos(alone);
    // The comparison is bit for bit, so the product made for the draw and the one made by the fill
    // alone must round the same way.
    EXPECT_EQ(memcmp(from_draw, alone, sizeof alone), 0);
    EXPECT_FLOAT_EQ(from_draw[0], c.world_x * c.view_diagonal + c.view_x);
    EXPECT_FLOAT_EQ(from_draw[1], 0.25f * c.view_diagonal + 0.25f);
  }
}

// The stages beyond stage 0 are counted by every draw that enables one, and an enabled stage
// 2 refuses the draw that follows the change.
TEST_F(D3d8KeptState, StageStatesBeyondStageZeroReachTheNextDraw) {
  GpuDraw d;
  uint64_t before = 0, after = 0;
  // This first build gives the state something kept, and the count is read after it, so only the
  // later builds show in the difference.
  ASSERT_EQ(build(d3d8_device_state(), &d), 1);
  d3d8_drawcall_multistage(&before, nullptr);
  ASSERT_EQ(m(kSetTextureStageState, {3, 1, 4}), kD3dOk);
  ASSERT_EQ(build(d3d8_device_state(), &d), 0);
  EXPECT_TRUE(logged("texture stage 3 is enabled")) << log_.text();
  d3d8_drawcall_multistage(&after, nullptr);
  // The refused draw still counts as one that enabled a further stage. Once stage 3 is set back to
  // DISABLE (1), the next draw is built and the count stays where it was.
  EXPECT_EQ(after, before + 1);
  ASSERT_EQ(m(kSetTextureStageState, {3, 1, 1}), kD3dOk);
  ASSERT_EQ(build(d3d8_device_state(), &d), 1) << log_.text();
  d3d8_drawcall_multistage(&before, nullptr);
  EXPECT_EQ(before, after);
}

}  // namespace
