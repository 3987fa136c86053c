// Vertex shaders 1.1: the shader table and its handles, translation (matrix expansion, the
// instruction limit, declarations), the GPU program or the CPU executor as a draw's vertex
// source, the executor's arithmetic, and one program drawn both ways giving the same pixels.
#include <cmath>

#include "d3d8/device_draw.h"
#include "d3d8/draw.h"
#include "d3d8/vertex_shader.h"
#include "tests/d3d8/d3d8_test_support.h"

using namespace d3d8test;

namespace {

// kEnd closes a bytecode stream. kXyzw is the identity swizzle, two bits per component with x
// lowest: 0xE4 is 11 10 01 00, so each component reads itself.
constexpr uint32_t kEnd = 0x0000FFFFu, kXyzw = 0xE4, kVersion = 0xFFFE0101u;
// Method numbers for call(). They are positions in the D3D8 device interface, so a wrong number
// reaches a different method instead of failing to build.
constexpr int kBeginScene = 34, kClear = 36, kPresent = 15, kDrawPrimitiveUP = 72, kCreateVertexShader = 75,
              kSetVertexShader = 76, kGetVertexShader = 77, kDeleteVertexShader = 78, kSetVertexShaderConstant = 79,
              kGetVertexShaderFunction = 82;

// Builds a destination token: bit 31 set, register type from bit 28, write mask from bit 16.
// dst(4, 0, 0x3) gives 0xC0030000, which is oPos with only x and y written. Nothing is
// range-checked, so a mask above 0xF would spill into the neighbouring bits.
uint32_t dst(uint32_t type, uint32_t number, uint32_t mask = 0xF) {
  return 0x80000000u | type << 28 | number | mask << 16;
}
// Builds a source token: two swizzle bits per component from bit 16, relative addressing in bit
// 13, negation in bit 24. src(2, 8, kXyzw, true) gives 0xA0E42008, which is c[a0.x + 8].
uint32_t src(uint32_t type, uint32_t number, uint32_t swizzle = kXyzw, bool relative = false, bool negate = false) {
  return 0x80000000u | type << 28 | number | swizzle << 16 | (relative ? 1u << 13 : 0u) | (negate ? 1u << 24 : 0u);
}
// Declaration token that feeds input register r from the stream. The types used in these tests are
// 2 for FLOAT3, 3 for FLOAT4, 4 for D3DCOLOR and 6 for SHORT2, so reg(3, 4) is 0x40040003.
uint32_t reg(uint32_t r, uint32_t type) { return 0x40000000u | type << 16 | r; }

// v0 FLOAT4 only.
const std::vector<uint32_t> kDecl4 = {0x20000000u, reg(0, 3), 0xFFFFFFFFu};

// Reaches the shader table, the translator and the CPU executor by direct calls, without going
// through a device.
class D3d8Vs : public D3d8Test {
 protected:
  void SetUp() override {
    D3d8Test::SetUp();
    // Each test needs an empty table: shaders left by an earlier one would hold slots, and the
    // test that creates 64 would run out early.
    vd::d3d8::d3d8_vs_reset_for_tests();
  }
  // Empty code is passed as null, meaning a shader with a declaration only. The explicit test is
  // needed because data() of an empty vector need not be null.
  uint32_t create(const std::vector<uint32_t>& decl, const std::vector<uint32_t>& code) {
    return d3d8_vs_create(decl.data(), code.empty() ? nullptr : code.data(), 0);
  }
  // Goes from handle to translated program. A live handle may still give null, which is how the
  // tests tell a refused translation from a refused creation.
  const D3D8VsProgram* program(uint32_t h) { return vd::d3d8::d3d8_vs_program(d3d8_vs_get(h, "draw")); }
  // Runs a one-input program over FLOAT4 vertices.
  std::vector<D3D8VSOutput> run(uint32_t h, const std::vector<float>& v, int* ok = nullptr) {
    // Four floats make one vertex, matching the 16-byte stride below, so the vertex count is size
    // / 4.
    std::vector<D3D8VSOutput> out(v.size() / 4);
    const int r = d3d8_vs_execute(h, &c_[0][0], reinterpret_cast<const uint8_t*>(v.data()), uint32_t(v.size() * 4),
                                  16, 0, uint32_t(out.size()), out.data());
    if (ok) *ok = r;
    return out;
  }
  // The constant registers handed to each run, all zero until a test fills them in.
  float c_[256][4] = {};
};

TEST_F(D3d8Vs, SelfTestPasses) {
  EXPECT_EQ(d3d8_vs_selftest(), 0) << log_.text();
  EXPECT_TRUE(log_.count("d3d8 VS selftest: PASSED") > 0);
}

TEST_F(D3d8Vs, SlotsGenerationsAndTheFullTable) {
  std::vector<uint32_t> handles;
  for (int i = 0; i < 64; ++i) handles.push_back(create(kDecl4, {}));
  for (uint32_t h : handles) ASSERT_GT(h, 0xF0000000u);
  // With all 64 slots live, creation answers handle 0 and must not evict a shader.
  EXPECT_EQ(create(kDecl4, {}), 0u);
  EXPECT_TRUE(log_.count("found all 64 shader slots live") > 0);
  ASSERT_EQ(d3d8_vs_delete(handles[5]), 1);
  const uint32_t again = create(kDecl4, {});
  // The low byte of handle - 1 is the slot number, so the freed slot 5 is taken again. The rest of
  // the handle has to differ, or the stale handle would now reach the new shader.
  EXPECT_EQ((again - 1) & 0xFF, 5u);
  EXPECT_NE(again, handles[5]);
  EXPECT_EQ(d3d8_vs_get(handles[5], "SetVertexShader"), nullptr);
  EXPECT_TRUE(log_.count("names no live vertex shader (slot 5") > 0);
  // FVF codes share the SetVertexShader argument with handles, so a small value such as 0x142 gets
  // a message of its own.
  EXPECT_EQ(d3d8_vs_get(0x142, "SetVertexShader"), nullptr);
  EXPECT_TRUE(log_.count("an FVF value rather than a created vertex-shader handle") > 0);
}

TEST_F(D3d8Vs, CreationRefusesUnterminatedStreams) {
  // 300 zero tokens with no end marker: longer than the 256-token limit, so the scan stops at its
  // limit and still inside this buffer.
  std::vector<uint32_t> decl(300, 0);
  EXPECT_EQ(create(decl, {}), 0u);
  EXPECT_TRUE(log_.count("scanned 256 declaration token(s) but found no D3DVSD_END") > 0);
  // A properly ended stream whose version token says 2.0 instead of 1.1.
  EXPECT_EQ(create(kDecl4, {0xFFFE0200u, kEnd}), 0u);
  std::vector<uint32_t> code(4200, 0);
  // The version has to be right, or creation would fail on it before the scan for the end token
  // reached its 4096-dword limit.
  code[0] = kVersion;
  EXPECT_EQ(create(kDecl4, code), 0u);
  EXPECT_TRUE(log_.count("scanned 4096 bytecode dword(s) but found no D3DSIO_END") > 0);
}

TEST_F(D3d8Vs, MatrixExpansionAndTheInstructionLimit) {
  // Opcode 20 is M4x4, which becomes one DP4 per written component. The mask 0x3 keeps x and y, so
  // two instructions remain: x from row c8 and y from row c9.
  const uint32_t h = create(kDecl4, {kVersion, 20, dst(4, 0, 0x3), src(1, 0), src(2, 8), kEnd});
  const D3D8VsProgram* p = program(h);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->count, 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(p->insn[i].opcode, kVsDp4);
    EXPECT_EQ(p->insn[i].write_mask, 1u << i);
    EXPECT_EQ(p->insn[i].src[1].index, kD3d8VsRegConst0 + 8 + i);
  }
  std::vector<uint32_t> movs = {kVersion};
  // 129 MOVs are one past the limit of 128.
  for (int i = 0; i < 129; ++i) movs.insert(movs.end(), {1, dst(0, 0), src(1, 0)});
  movs.push_back(kEnd);
  EXPECT_EQ(program(create(kDecl4, movs)), nullptr);
  // The limit applies after expansion: 32 matrices become 32 * 4 = 128 DP4s, and the closing MOV
  // is number 129, although the stream itself holds only 33 instructions.
  std::vector<uint32_t> matrices = {kVersion};
  for (int i = 0; i < 32; ++i) matrices.insert(matrices.end(), {20, dst(0, 0), src(1, 0), src(2, 0)});
  matrices.insert(matrices.end(), {1, dst(4, 0), src(0, 0), kEnd});
  EXPECT_EQ(program(create(kDecl4, matrices)), nullptr);
  EXPECT_TRUE(log_.count("more than the 128 instruction slots the model allows") >= 2);
  // A matrix whose rows leave the constant file.
  EXPECT_EQ(program(create(kDecl4, {kVersion, 20, dst(4, 0), src(1, 0), src(2, 254), kEnd})), nullptr);
  // Rows start at c254, so row 2 would be c256, one past the last register, c255.
  EXPECT_TRUE(log_.count("matrix row 2 of register") > 0);
}

TEST_F(D3d8Vs, RelativeAddressRounding) {
  // MOV a0.x, v0.x; MOV oPos, c[a0.x + 8]: c[k] = k, so x reads 8 + round(a0).
  const uint32_t h = create(kDecl4, {kVersion, 1, dst(3, 0, 1), src(1, 0, 0), 1, dst(4, 0), src(2, 8, kXyzw, true),
                                     kEnd});
  for (int k = 0; k < 256; ++k) c_[k][0] = float(k);
  // The values separate the rounding rules. -0.5 reads c[8], where floor or rounding halves away
  // from zero would read c[7]; -0.6 reads c[7], where truncation would read c[8].
  struct Case {
    float a0;
    float want;
  } cases[] = {{1.5f, 10}, {-0.5f, 8}, {-0.6f, 7}, {0.49f, 8}, {2.0f, 10}};
  for (const Case& c : cases) {
    int ok = 0;
    const auto out = run(h, {c.a0, 0, 0, 1}, &ok);
    ASSERT_EQ(ok, 1) << c.a0;
    EXPECT_EQ(out[0].position[0], c.want) << c.a0;
  }
  // Starts at 1 so that the 0 checked below must come from the executor. An address of 300 gives
  // index 308, and the run has to fail instead of reading past the constants.
  int ok = 1;
  run(h, {300.0f, 0, 0, 1}, &ok);
  EXPECT_EQ(ok, 0);
  EXPECT_TRUE(log_.count("VS 1.1 indexed constant c[308] is outside the 256-register file") > 0);
}

TEST_F(D3d8Vs, ArithmeticEdges) {
  // RSQ oPos, v0.w; MIN and MAX of a NaN; DST.
  const uint32_t rsq = create(kDecl4, {kVersion, 7, dst(4, 0), src(1, 0, 0xFF), kEnd});
  // Swizzle 0xFF feeds w to all components. RSQ works on the absolute value, so -4 and 4 both give
  // 1 / sqrt(4) = 0.5, and zero gives infinity instead of an error.
  struct Case {
    float w, want;
  } cases[] = {{1, 1}, {-4, 0.5f}, {4, 0.5f}, {0, INFINITY}};
  for (const Case& c : cases) EXPECT_EQ(run(rsq, {0, 0, 0, c.w})[0].position[0], c.want) << c.w;
  // Without oD0 or oT0 written: diffuse (1, 1, 1, 1) and texture coordinates (0, 0).
  const auto out = run(rsq, {0, 0, 0, 4});
  for (float d : out[0].diffuse) EXPECT_EQ(d, 1.0f);
  EXPECT_EQ(out[0].texcoord[0], 0.0f);
  EXPECT_EQ(out[0].texcoord[1], 0.0f);
  // DST oPos, v0, -v0 (negated source).
  const uint32_t d = create(kDecl4, {kVersion, 17, dst(4, 0), src(1, 0), src(1, 0, kXyzw, false, true), kEnd});
  const auto o = run(d, {2, 3, 4, 5})[0];
  // DST yields (1, a.y * b.y, a.z, b.w). With a = (2, 3, 4, 5) and b = -a that is (1, 3 * -3, 4,
  // -5), so y and w also show that the negation reached the second source.
  EXPECT_EQ(o.position[0], 1.0f);
  EXPECT_EQ(o.position[1], -9.0f);
  EXPECT_EQ(o.position[2], 4.0f);
  EXPECT_EQ(o.position[3], -5.0f);
}

TEST_F(D3d8Vs, SixtyFiveVerticesAsOneBatchAndOne) {
  // MAD oPos, v0, c0, c1 then DP4 oT0.x, v0, c2.
  const uint32_t h = create(kDecl4, {kVersion, 4, dst(4, 0), src(1, 0), src(2, 0), src(2, 1), 9, dst(6, 0, 1),
                                     src(1, 0), src(2, 2), kEnd});
  c_[0][0] = 0.3f, c_[0][1] = -1.7f, c_[0][2] = 2.1f, c_[0][3] = 0.9f;
  c_[1][0] = 0.1f, c_[1][1] = 0.2f, c_[1][2] = 0.3f, c_[1][3] = 0.4f;
  c_[2][0] = 1.1f, c_[2][1] = 1.3f, c_[2][2] = -0.7f, c_[2][3] = 0.01f;
  std::vector<float> v;
  // Every vertex gets different values, so a result stored under the wrong index shows up as a
  // mismatch.
  for (int i = 0; i < 65; ++i) v.insert(v.end(), {i * 0.37f, i * -1.1f, 3.0f / (i + 1), 1.0f + i});
  const auto all = run(h, v);
  for (int i = 0; i < 65; ++i) {
    const auto one = run(h, std::vector<float>(v.begin() + 4 * i, v.begin() + 4 * i + 4));
    // Compares bytes, not values: a last-bit rounding difference, or 0 against -0, counts as a
    // failure. A vertex must not depend on how many others run with it.
    EXPECT_EQ(memcmp(&one[0], &all[size_t(i)], sizeof(D3D8VSOutput)), 0) << i;
  }
  uint64_t executions = 0, invocations = 0;
  vd::d3d8::d3d8_vs_execution_counts(&executions, &invocations);
  // 65 vertices in the batch and 65 run singly make 130.
  EXPECT_GE(invocations, 130u);
}

TEST_F(D3d8Vs, StreamSelectorAndExtent) {
  // The low bits of the first token select stream 1. Creation still succeeds and only translation
  // refuses, hence a nonzero handle with a null program.
  const uint32_t h1 = create({0x20000001u, reg(0, 3), 0xFFFFFFFFu}, {});
  ASSERT_NE(h1, 0u);
  EXPECT_EQ(program(h1), nullptr);
  EXPECT_TRUE(log_.count("vertex declaration selects stream 1") > 0);
  const uint32_t h = create({0x20000000u, reg(0, 2), reg(3, 4), 0xFFFFFFFFu}, {});
  const D3D8VsProgram* p = program(h);
  ASSERT_NE(p, nullptr);
  // FLOAT3 takes 12 bytes and D3DCOLOR 4, so the declaration reads 16 bytes. Inputs are indexed by
  // register number, not by order in the declaration: v3 is the second element, at offset 12.
  EXPECT_EQ(p->extent, 16u);
  EXPECT_EQ(p->inputs[3].offset, 12u);
}

// On the GPU: the vertex source a draw gets, and one program drawn both ways.
class D3d8VsDraw : public D3d8GpuTest {
 protected:
  void SetUp() override {
    D3d8GpuTest::SetUp();
    vd::d3d8::d3d8_vs_reset_for_tests();
    dev_ = device();
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can use
    // dev_ unchecked.
    ASSERT_NE(dev_, nullptr);
  }
  // Copies tokens into guest memory and returns their guest address, because device methods take
  // guest addresses and not host pointers.
  uint32_t guest_words(const std::vector<uint32_t>& w) {
    const uint32_t a = scratch(uint32_t(w.size() * 4));
    memcpy(at(a), w.data(), w.size() * 4);
    return a;
  }
  uint32_t create(const std::vector<uint32_t>& decl, const std::vector<uint32_t>& code) {
    const uint32_t out = scratch(4);
    // EXPECT, not ASSERT: the fatal form returns void and cannot be used in a function that
    // returns a value.
    EXPECT_EQ(call(dev_, kCreateVertexShader, {guest_words(decl), code.empty() ? 0 : guest_words(code), out, 0}),
              kD3dOk)
        << log_.text();
    return get32(out);
  }
  D3D8Object* dev_ = nullptr;
};

TEST_F(D3d8VsDraw, ExtentShortAndGpuOrCpuSource) {
  const uint32_t h = create({0x20000000u, reg(0, 2), reg(3, 4), 0xFFFFFFFFu},
                            {kVersion, 1, dst(4, 0), src(1, 0), 1, dst(5, 0), src(1, 3), kEnd});
  ASSERT_NE(h, 0u);
  ASSERT_EQ(call(dev_, kSetVertexShader, {h}), kD3dOk);
  const uint32_t out = scratch(4);
  ASSERT_EQ(call(dev_, kGetVertexShader, {out}), kD3dOk);
  EXPECT_EQ(get32(out), h);
  const uint32_t vb = gpu_buffer_create(vd::gpu::kGpuBufferVertex, 64);
  const uint32_t bytes = scratch(64);
  D3D8DrawRequest r{};
  // Type 4 is a triangle list, so one primitive needs three vertices: 3 * 16 = 48 bytes.
  r.vertex_buffer = vb, r.vertex_guest = bytes, r.vertex_bytes = 48, r.primitive_type = 4, r.primitive_count = 1;
  vd::gpu::GpuDraw d{};
  // The declaration reads 16 bytes per vertex, so with stride 12 each vertex would run into the
  // next one; the source is refused.
  r.stride = 12;
  EXPECT_EQ(vd::d3d8::d3d8_vs_draw_source(d3d8_device_state(), &r, &d), 0);
  EXPECT_TRUE(logged("the vertex declaration reads to byte 16, past stride 12"));
  r.stride = 16;
  ASSERT_EQ(vd::d3d8::d3d8_vs_draw_source(d3d8_device_state(), &r, &d), 1);
  EXPECT_NE(d.vs_program, nullptr);
  EXPECT_EQ(d.stride, 16u);
  // SHORT2 goes to the executor: a 40-byte stride in a buffer of the draw's own.
  const uint32_t s = create({0x20000000u, reg(0, 6), 0xFFFFFFFFu}, {kVersion, 1, dst(4, 0), src(1, 0), kEnd});
  ASSERT_EQ(call(dev_, kSetVertexShader, {s}), kD3dOk);
  r.stride = 4, r.vertex_bytes = 12;
  // Cleared so that the null vs_program and the ownership flag checked below come from this call
  // and not from the GPU source set up before it.
  d = {};
  ASSERT_EQ(vd::d3d8::d3d8_vs_draw_source(d3d8_device_state(), &r, &d), 1) << log_.text();
  EXPECT_EQ(d.stride, 40u);
  EXPECT_EQ(d.owns_vertex_buffer, 1u);
  EXPECT_EQ(d.vs_program, nullptr);
  EXPECT_TRUE(logged("which the GPU program cannot fetch, so its draws run on the CPU executor"));
  // The executor's output buffer belongs to the draw and must be given back here; vb stays the
  // test's own.
  d3d8_release_draw(&d);
  // Deleting the current shader leaves GetVertexShader answering 0.
  ASSERT_EQ(call(dev_, kDeleteVertexShader, {s}), kD3dOk);
  ASSERT_EQ(call(dev_, kGetVertexShader, {out}), kD3dOk);
  EXPECT_EQ(get32(out), 0u);
  // GetVertexShaderFunction: the length, then a buffer one byte short.
  const uint32_t size = scratch(4);
  ASSERT_EQ(call(dev_, kGetVertexShaderFunction, {h, 0, size}), kD3dOk);
  // Version, two MOVs of three dwords each and the end token: 8 dwords, 32 bytes.
  EXPECT_EQ(get32(size), 32u);
  put32(size, 31);
  const uint32_t buffer = scratch(32);
  EXPECT_EQ(call(dev_, kGetVertexShaderFunction, {h, buffer, size}), kD3dErrInvalidCall);
  // The refused call must not write a partial function; the scratch memory still shows its fill
  // pattern.
  EXPECT_EQ(get32(buffer), 0xA5A5A5A5u);
  gpu_buffer_destroy(vb);
}

// The SetVertexShader report names the census overflow on its first line, not on a line of its own.
TEST_F(D3d8VsDraw, TheValueCensusReportKeepsItsOverflowOnItsLine) {
  ASSERT_EQ(call(dev_, kSetVertexShader, {0x002u}), kD3dOk);
  testing::internal::CaptureStdout();
  d3d8_vertex_shader_binding_report();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(logged("d3d8 SetVertexShader: 1 distinct value(s)")) << log_.text();
  // 17 further values make 18 distinct ones. The table keeps 16, so two calls are counted as
  // overflow.
  for (uint32_t v = 1; v < 18; ++v) ASSERT_EQ(call(dev_, kSetVertexShader, {0x002u + 0x10u * v}), kD3dOk);
  // Drops the first report, so the count of one below covers the second report alone.
  log_.clear();
  testing::internal::CaptureStdout();
  d3d8_vertex_shader_binding_report();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(logged("d3d8 SetVertexShader: 16 distinct value(s), and 2 call(s) with further values this table "
                     "could not hold"))
      << log_.text();
  EXPECT_EQ(log_.count("this table could not hold"), 1);
}

// A build refused after the executor made the draw's own vertex buffer gives that buffer back.
TEST_F(D3d8VsDraw, ARefusedBuildKeepsNoExecutorBuffer) {
  const uint32_t s = create({0x20000000u, reg(0, 6), 0xFFFFFFFFu}, {kVersion, 1, dst(4, 0), src(1, 0), kEnd});
  ASSERT_NE(s, 0u);
  ASSERT_EQ(call(dev_, kSetVertexShader, {s}), kD3dOk);
  const uint32_t vb = gpu_buffer_create(vd::gpu::kGpuBufferVertex, 64);
  D3D8DrawRequest r{};
  r.vertex_buffer = vb, r.vertex_guest = scratch(12), r.vertex_bytes = 12, r.stride = 4;
  r.primitive_type = kD3dPtTriangleList, r.primitive_count = 1;
  struct Case {
    uint32_t state, value;  // one stage-2 colour operation or one blend factor
    bool stage;
    const char* message;
  } cases[] = {
      {1, 4, true, "texture stage 2 is enabled"},
      {19, 0, false, "blend factors 0/1 are not ones this backend has"},
  };
  for (const Case& c : cases) {
    D3D8State* st = d3d8_device_state();
    // Undoes the previous case, so that each build is refused for its own reason only.
    st->stage[2][1] = {};
    st->render[27] = {};
    st->render[19] = {};
    if (c.stage) {
      st->stage[2][c.state] = {1, c.value};
    } else {
      // Render state 27 turns alpha blending on; the factor in state 19 matters only then.
      st->render[27] = {1, 1};
      st->render[c.state] = {1, c.value};
    }
    // The state was written directly, past the device methods, so the change has to be announced
    // before a build can be relied on to see it.
    d3d8_state_changed(kD3d8ChangedAll);
    vd::gpu::GpuDraw d{};
    EXPECT_EQ(d3d8_build_draw(st, &r, &d), 0) << c.message;
    EXPECT_TRUE(logged(c.message)) << log_.text();
    // The caller does not release a refused draw, so neither the flag nor the buffer handle may be
    // left behind.
    EXPECT_EQ(d.owns_vertex_buffer, 0u) << c.message;
    EXPECT_EQ(d.vertex_buffer, 0u) << c.message;
  }
  gpu_buffer_destroy(vb);
}

TEST_F(D3d8VsDraw, TheInterpreterAndTheExecutorDrawTheSamePixels) {
  // M4x4 oPos, v0, c0; MUL oD0, v1, c4.
  const uint32_t h = create({0x20000000u, reg(0, 2), reg(1, 4), 0xFFFFFFFFu},
                            {kVersion, 20, dst(4, 0), src(1, 0), src(2, 0), 5, dst(5, 0), src(1, 1), src(2, 4), kEnd});
  ASSERT_NE(h, 0u);
  ASSERT_EQ(call(dev_, kSetVertexShader, {h}), kD3dOk);
  const float a = 0.5235988f, k = 0.83f;
  // Rows of a 30-degree rotation scaled by 0.83, with a small offset. The fourth row makes w vary
  // across the quad, which brings in the perspective divide. In c4, blue is scaled by 1.1: 0xF0
  // becomes 264, past 255, so handling of out-of-range colours is compared too.
  const float consts[5][4] = {{k * std::cos(a), k * std::sin(a), 0, 0.07f},
                              {-k * std::sin(a), k * std::cos(a), 0, -0.03f},
                              {0, 0, 1, 0},
                              {0.011f, -0.013f, 0.5f, 1},
                              {0.9f, 0.7f, 1.1f, 1}};
  const uint32_t cdata = scratch(sizeof consts);
  memcpy(at(cdata), consts, sizeof consts);
  ASSERT_EQ(call(dev_, kSetVertexShaderConstant, {0, cdata, 5}), kD3dOk);
  // 12 bytes of position and 4 of colour, matching the declaration and the stride of 16 used by
  // both draws.
  struct V {
    float x, y, z;
    uint32_t colour;
  } quad[4] = {{-1, -1, 0, 0xFF2080C0u}, {-1, 1, 0, 0xFF10F030u}, {1, -1, 0, 0xFFE04010u}, {1, 1, 0, 0xFF7070F0u}};
  const uint32_t data = scratch(sizeof quad);
  memcpy(at(data), quad, sizeof quad);
  call(dev_, 22 + 28, {22, 1});  // SetRenderState(CULLMODE, NONE)
  // Draws one frame with the same clear and present on both paths, so that only the vertex source
  // differs.
  auto frame = [&](bool cpu) {
    EXPECT_EQ(call(dev_, kBeginScene), kD3dOk);
    EXPECT_EQ(call(dev_, kClear, {0, 0, 7, 0xFF000000u, bits(1.0f), 0}), kD3dOk);
    if (!cpu) {
      EXPECT_EQ(call(dev_, kDrawPrimitiveUP, {5, 2, data, 16}), kD3dOk) << log_.text();
    } else {
      const uint32_t vb = gpu_buffer_create(vd::gpu::kGpuBufferVertex, sizeof quad);
      EXPECT_EQ(gpu_buffer_upload(vb, 0, quad, sizeof quad), 1);
      D3D8DrawRequest r;
      fill_request(&r, d3d8_device_state(), 5, 2, 0, 0);
      r.vertex_buffer = vb, r.vertex_guest = data, r.vertex_bytes = sizeof quad, r.stride = 16;
      vd::gpu::GpuDraw d;
      EXPECT_EQ(d3d8_build_draw(d3d8_device_state(), &r, &d), 1) << log_.text();
      // The build has already filled in the rest of the draw. This call then replaces just the
      // vertex source with the executor's, and the 40-byte stride confirms that it took effect.
      EXPECT_EQ(vd::d3d8::d3d8_vs_draw_source_on(d3d8_device_state(), &r, vd::d3d8::kD3d8VsCpu, &d), 1);
      EXPECT_EQ(d.stride, 40u);
      EXPECT_EQ(gpu_draw(&d), 1) << log_.text();
      d3d8_release_draw(&d);
      gpu_buffer_destroy(vb);
    }
    EXPECT_EQ(call(dev_, kPresent, {0, 0, 0, 0}), kD3dOk);
    return read_headless();
  };
  // Initialisers in one declaration run left to right, so the GPU frame is finished before the CPU
  // frame starts.
  const std::vector<uint32_t> gpu = frame(false), cpu = frame(true);
  ASSERT_EQ(gpu.size(), cpu.size());
  size_t lit = 0, differ = 0;
  for (size_t i = 0; i < gpu.size(); ++i) {
    // Alpha is masked off because cleared pixels are 0xFF000000 and would otherwise count as lit.
    lit += (gpu[i] & 0xFFFFFF) != 0;
    differ += gpu[i] != cpu[i];
  }
  // Keeps two black frames from passing as equal. The scaled quad covers roughly 0.83 * 0.83 =
  // 0.69 of the target, well over a third.
  EXPECT_GT(lit, gpu.size() / 3);
  EXPECT_EQ(differ, 0u);
}

}  // namespace
