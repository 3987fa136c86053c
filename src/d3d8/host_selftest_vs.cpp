// The battery's VS 1.1 step: one program drawn by the GPU interpreter and by the CPU
// executor must give the same pixels. Every constant and vertex value is a short binary
// fraction, so both produce exact results whatever order the arithmetic takes.
#include <cstring>
#include <memory>
#include <unordered_set>

#include "cpu/guest_memory.h"
#include "d3d8/com.h"
#include "d3d8/d3d8_log.h"
#include "d3d8/draw.h"
#include "d3d8/host_selftest.h"
#include "d3d8/host_selftest_support.h"
#include "d3d8/resource.h"
#include "d3d8/vertex_shader.h"
#include "guest/guest_heap.h"

using vd::gpu::GpuDraw;

namespace vd::d3d8 {

using namespace selftest;

namespace {

// Builds one draw that uses a vertex shader, makes a second version of it whose vertices come from
// the CPU executor, and compares the two off-screen images pixel by pixel. The program, constants,
// quad and texture are chosen so that positions, colours and coordinates all reach the final
// pixel. The comparison is accepted after two checks: the first draw must really have taken the
// GPU path, and the image must be varied enough for agreement to mean something.
constexpr const char* kPrefix = "d3d8 VS GPU selftest:";
constexpr uint32_t kStride = 28, kConstants = 13;
constexpr uint32_t kRsCull = 22;
constexpr uint32_t kTssColorOp = 1, kTssColorArg1 = 2, kTssColorArg2 = 3;
constexpr uint32_t kTopModulate = 4, kTaDiffuse = 0, kTaTexture = 2;
constexpr int kLockRect = 16, kUnlockRect = 17;
constexpr uint32_t kFormatA8R8G8B8 = 21, kPoolManaged = 1;
// A quarter of the 4096 pixels must be covered, with at least 32 different values among them.
constexpr uint32_t kMinCovered = 1024, kMinDistinct = 32;

// Token encodings of a VS 1.1 program and its declaration.
constexpr uint32_t kVersion = 0xFFFE0101u, kEnd = 0x0000FFFFu, kXyzw = 0xE4;
constexpr uint32_t kOpMad = 4, kOpMul = 5, kOpDp4 = 9;
constexpr uint32_t kTemp = 0, kInput = 1, kConst = 2, kRastOut = 4, kAttrOut = 5, kTexCrdOut = 6;
// Bit 31 marks a parameter token, the register type starts at bit 28 and the write mask at bit 16.
// A mask of 1, 2, 4 or 8 writes x, y, z or w alone, so dst(kTemp, 0, 2) is 0x80020000 and writes
// r0.y.
constexpr uint32_t dst(uint32_t type, uint32_t number, uint32_t mask = 0xF) {
  return 0x80000000u | type << 28 | number | mask << 16;
}
// The swizzle 0xE4 selects x, y, z, w in order, so src(kConst, 8) is 0xA0E40008, meaning c8
// unchanged.
constexpr uint32_t src(uint32_t type, uint32_t number) { return 0x80000000u | type << 28 | number | kXyzw << 16; }
// Declares that input register r reads the next element of the stream with the given data type:
// reg(1, 4) is 0x40040001.
constexpr uint32_t reg(uint32_t r, uint32_t type) { return 0x40000000u | type << 16 | r; }

// v0 FLOAT4 position, v1 D3DCOLOR, v2 FLOAT2 coordinates: 28 bytes.
constexpr uint32_t kDeclaration[] = {0x20000000u, reg(0, 3), reg(1, 4), reg(2, 1), 0xFFFFFFFFu};
// r0 = v0 through c0..c3; oPos = r0 through c4..c7; oD0 = v1 * c8;
// r1 = v2 * c9 + c10; oT0 = r1 * c11 + c12.
constexpr uint32_t kProgram[] = {
    kVersion,
    kOpDp4, dst(kTemp, 0, 1), src(kInput, 0), src(kConst, 0),
    kOpDp4, dst(kTemp, 0, 2), src(kInput, 0), src(kConst, 1),
    kOpDp4, dst(kTemp, 0, 4), src(kInput, 0), src(kConst, 2),
    kOpDp4, dst(kTemp, 0, 8), src(kInput, 0), src(kConst, 3),
    kOpDp4, dst(kRastOut, 0, 1), src(kTemp, 0), src(kConst, 4),
    kOpDp4, dst(kRastOut, 0, 2), src(kTemp, 0), src(kConst, 5),
    kOpDp4, dst(kRastOut, 0, 4), src(kTemp, 0), src(kConst, 6),
    kOpDp4, dst(kRastOut, 0, 8), src(kTemp, 0), src(kConst, 7),
    kOpMul, dst(kAttrOut, 0), src(kInput, 1), src(kConst, 8),
    kOpMad, dst(kTemp, 1), src(kInput, 2), src(kConst, 9), src(kConst, 10),
    kOpMad, dst(kTexCrdOut, 0), src(kTemp, 1), src(kConst, 11), src(kConst, 12),
    kEnd,
};
// The corner (-1, -1, 0.5, 1) becomes (-0.25, 0.625, 0.5, 1) after the first transform and
// (-0.21875, -0.9375, 0.5, 1) after the second. A coordinate of 1 goes to 0.75 and then back to 1,
// while 0 goes to 0.25 and back to 0, so the texture still spans the quad once. A change to these
// values must keep the fractions short and enough pixels covered.
constexpr float kConstantValues[kConstants][4] = {
    {0.5f, 0, 0, 0.25f}, {0, -0.5f, 0, 0.125f}, {0, 0, 1, 0}, {0, 0, 0, 1},      // first transform
    {1.5f, 0.25f, 0, 0}, {0, -1.5f, 0, 0}, {0, 0, 0.5f, 0.25f}, {0, 0, 0, 1},    // second transform
    {1, 0.5f, 1, 1},                                                               // colour scale
    {0.5f, 0.5f, 0, 0}, {0.25f, 0.25f, 0, 0}, {2, 2, 0, 0}, {-0.5f, -0.5f, 0, 0},  // coordinates
};

struct Vertex {
  float position[4];
  uint32_t colour;
  float uv[2];
};
static_assert(sizeof(Vertex) == kStride);

// Corners shared by the two triangles repeat the same colour and coordinates, so interpolation is
// continuous across the diagonal.
constexpr Vertex kQuad[6] = {
    {{-1, -1, 0.5f, 1}, 0xFFFFFFFFu, {0, 1}}, {{-1, 1, 0.5f, 1}, 0xFF00FFFFu, {0, 0}},
    {{1, -1, 0.5f, 1}, 0xFFFFFF00u, {1, 1}},  {{1, -1, 0.5f, 1}, 0xFFFFFF00u, {1, 1}},
    {{-1, 1, 0.5f, 1}, 0xFF00FFFFu, {0, 0}},  {{1, 1, 0.5f, 1}, 0xFFFF00FFu, {1, 0}},
};

// Sixteen distinct opaque texels, filled through the texture's LockRect and UnlockRect.
bool fill_texture(uint32_t texture) {
  const uint32_t locked = guest_malloc(8);
  if (!locked) return false;
  // Cleared so that a lock which writes no pointer reads as 0 and is rejected below.
  d3d8_put32(locked + 4, 0);
  const uint32_t hr = call(texture, kLockRect, {0, locked, 0, 0});
  const uint32_t pitch = word(locked), bits = word(locked + 4);
  guest_free(locked);
  // A row holds four 4-byte texels, so a pitch under 16 would make rows overlap.
  if (hr != kOk || !bits || pitch < 16) return false;
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      const uint32_t i = y * 4 + x;
      // Texel 5, for example, has red 5 * 16 + 8 = 88, green 255 - 80 = 175 and blue 265 & 0xFF =
      // 9, giving 0xFF58AF09.
      const uint32_t texel = 0xFF000000u | (i * 16 + 8) << 16 | (255 - i * 16) << 8 | ((i * 53) & 0xFF);
      memcpy(g_guest_memory_base + bits + y * pitch + x * 4, &texel, 4);
    }
  return call(texture, kUnlockRect, {0}) == kOk;
}

// Both images must have the same size, which draw_frame ensures. The frames are cleared to 0, so
// any non-zero pixel counts as covered.
int compare(const std::vector<uint32_t>& gpu, const std::vector<uint32_t>& cpu) {
  uint32_t covered = 0;
  std::unordered_set<uint32_t> values;
  for (uint32_t v : gpu)
    if (v) {
      ++covered;
      values.insert(v);
    }
  const uint32_t total = uint32_t(gpu.size());
  if (covered < kMinCovered || values.size() < kMinDistinct) {
    D3D8_ERROR("%s FAILED -- the image covers %u of %u pixels with %u distinct value(s); agreement on it would prove "
               "little.\n",
               kPrefix, covered, total, unsigned(values.size()));
    return 1;
  }
  uint32_t differ = 0, first = 0;
  // The increment runs on mismatches alone, and its old value is 0 just once, so first keeps the
  // earliest differing index.
  for (uint32_t i = 0; i < total; ++i)
    if (gpu[i] != cpu[i] && !differ++) first = i;
  if (!differ) return 0;
  D3D8_ERROR("%s FAILED -- %u of %u pixels differ; the first, (%u,%u), is 0x%08x on the GPU and 0x%08x from the CPU "
             "executor.\n",
             kPrefix, differ, total, first % kSize, first / kSize, gpu[first], cpu[first]);
  return 1;
}

// The draw on a state bound to the buffer, shader and texture; its failures.
int draw_both_ways(D3D8State* s) {
  D3D8DrawRequest r;
  GpuDraw gpu_path, cpu_path;
  if (!fill_request(&r, s, kD3dPtTriangleList, 2, 0, 1) || !d3d8_build_draw(s, &r, &gpu_path)) {
    D3D8_ERROR("%s FAILED -- the draw was not built.\n", kPrefix);
    return 1;
  }
  // If the build had chosen the CPU executor, both images would come from it and agree whatever
  // the GPU does.
  if (!gpu_path.programmable || !gpu_path.vs_program) {
    D3D8_ERROR("%s FAILED -- the program did not take the GPU path; the comparison would be the executor with "
               "itself.\n",
               kPrefix);
    d3d8_release_draw(&gpu_path);
    return 1;
  }
  // The copy carries over the built draw, and the call below then sets the CPU executor as its
  // vertex source.
  cpu_path = gpu_path;
  if (!d3d8_vs_draw_source_on(s, &r, kD3d8VsCpu, &cpu_path)) {
    D3D8_ERROR("%s FAILED -- the CPU executor's draw could not be made.\n", kPrefix);
    d3d8_release_draw(&gpu_path);
    return 1;
  }
  std::vector<uint32_t> gpu_px, cpu_px;
  const bool gpu_drawn = draw_frame({&gpu_path}, kTransparentBlack, &gpu_px);
  // Both frames are drawn before either result is tested, because draw_frame also releases its
  // draw. Skipping the second after a failure would leave cpu_path unreleased.
  const bool cpu_drawn = draw_frame({&cpu_path}, kTransparentBlack, &cpu_px);
  if (!gpu_drawn || !cpu_drawn) {
    D3D8_ERROR("%s FAILED -- a draw was refused or could not be read back.\n", kPrefix);
    return 1;
  }
  return compare(gpu_px, cpu_px);
}

// Setup failures and finished comparisons both run through the cleanup at the end, which copes
// with objects that were never made.
int vs_gpu_steps() {
  if (!gpu_available()) {
    D3D8_ERROR("%s FAILED -- no GPU device.\n", kPrefix);
    return 1;
  }
  // The format code is 0 because the shader's declaration describes the vertex layout.
  const uint32_t vb = vertex_buffer(sizeof kQuad, 0, kQuad);
  const uint32_t shader = d3d8_vs_create(kDeclaration, kProgram, 0);
  D3D8Object* texture = d3d8_texture_new(4, 4, 1, 0, kFormatA8R8G8B8, kPoolManaged);
  if (texture) d3d8_resource_attach_destructor(texture);
  const uint32_t tex = texture ? d3d8_object_guest(texture) : 0;
  int failures;
  if (!vb || !shader || !tex || !fill_texture(tex)) {
    D3D8_ERROR("%s FAILED -- setup: vertex bytes 0x%08x, shader 0x%08x, texture %u.\n", kPrefix,
               vb ? d3d8_resource_guest_bytes(d3d8_object_from_guest(vb)) : 0u, shader,
               texture ? d3d8_resource_texture(texture) : 0u);
    failures = 1;
  } else {
    auto s = std::make_unique<D3D8State>();
    d3d8_state_reset(s.get());
    s->vertex_shader = shader;
    s->streams[0] = {vb, kStride};
    // Fills c0 to c12, the registers the program reads.
    memcpy(s->vs_constants, kConstantValues, sizeof kConstantValues);
    s->render[kRsCull] = {1, 1};
    s->textures[0] = tex;
    // Texture times diffuse makes each pixel depend on both oT0 and oD0, so an error in either
    // output can show.
    s->stage[0][kTssColorOp] = {1, kTopModulate};
    s->stage[0][kTssColorArg1] = {1, kTaTexture};
    s->stage[0][kTssColorArg2] = {1, kTaDiffuse};
    failures = draw_both_ways(s.get());
  }
  // The shader, texture and buffer go after the last draw that uses them; release ignores 0, while
  // the shader handle needs its own test.
  if (shader) d3d8_vs_delete(shader);
  release(tex);
  release(vb);
  return failures;
}

}  // namespace

// Returns the failure count, 0 when the images agree.
int d3d8_vs_gpu_selftest() {
  banner("d3d8 VS GPU selftest: the GPU's program against the CPU executor");
  return result(vs_gpu_steps(), kPrefix, "PASSED -- the GPU's program and the CPU executor drew the same pixels");
}

}  // namespace vd::d3d8
