// The battery's lighting step: the same full-target quad lit by one directional light, once
// with its normals toward the light and once away from it.
#include <memory>

#include "d3d8/d3d8_log.h"
#include "d3d8/draw.h"
#include "d3d8/host_selftest.h"
#include "d3d8/host_selftest_support.h"

using vd::gpu::GpuDraw;

namespace vd::d3d8 {

using namespace selftest;

namespace {

// Draws a quad twice through the D3D8 draw path and checks the centre pixel of each frame, so that
// a lighting term that ignores the normal shows up. One state and one vertex buffer serve both
// frames, and between them just the buffer's bytes are rewritten with the normal's sign flipped.
// Failures are counted along the way, and the entry point turns the count into the printed
// verdict.
constexpr const char* kPrefix = "d3d8 lighting selftest:";
constexpr uint32_t kFvfNormal = 0x12, kStride = 24, kLight = 51;
constexpr uint32_t kRsCull = 22, kRsLighting = 137, kRsAmbient = 139;
constexpr uint32_t kLightDirectional = 3;

struct Vertex {
  float x, y, z;
  float nx, ny, nz;
};
static_assert(sizeof(Vertex) == kStride);

// Two triangles cover clip space from -1 to 1 at depth 0.5, and all six vertices share the normal
// (0, 0, nz).
void quad(Vertex out[6], float nz) {
  const float corner[6][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, -1}, {-1, 1}, {1, 1}};
  for (int i = 0; i < 6; ++i) out[i] = {corner[i][0], corner[i][1], 0.5f, 0, 0, nz};
}

// The quad drawn with the step's state; false when it could not be drawn.
bool lit_frame(const D3D8State* s, std::vector<uint32_t>* px, int* failures) {
  D3D8DrawRequest r;
  GpuDraw d;
  if (!fill_request(&r, s, kD3dPtTriangleList, 2, 0, 1) || !d3d8_build_draw(s, &r, &d)) return false;
  // The normal follows three position floats, hence offset 12. One light is expected although it
  // sits at index 51. A mismatch is counted but the frame is still drawn, so the pixels get judged
  // too.
  if (d.normal_offset != 12 || !d.lighting || d.light_count != 1) {
    D3D8_ERROR("%s FAILED -- the draw came out with the normal at %d, lighting %u and %d light(s); expected 12, 1 and "
               "1.\n",
               kPrefix, d.normal_offset, d.lighting, d.light_count);
    ++*failures;
  }
  return draw_frame({&d}, kBlue, px);
}

int lighting_steps() {
  if (!gpu_available()) {
    D3D8_ERROR("%s FAILED -- no GPU device.\n", kPrefix);
    return 1;
  }
  Vertex v[6];
  quad(v, -1.0f);
  const uint32_t vb = vertex_buffer(sizeof v, kFvfNormal, v);
  if (!vb) {
    D3D8_ERROR("%s FAILED -- the vertex buffer could not be made, or its Lock handed back no pointer.\n", kPrefix);
    return 1;
  }
  auto s = std::make_unique<D3D8State>();
  d3d8_state_reset(s.get());
  s->vertex_shader = kFvfNormal;
  s->streams[0] = {vb, kStride};
  s->render[kRsLighting] = {1, 1};
  // With no ambient light, the reversed quad has nothing to lift it above black.
  s->render[kRsAmbient] = {1, 0};
  s->render[kRsCull] = {1, 1};
  s->material.diffuse = {1, 0, 0, 1};
  s->material_set = 1;
  d3d8_light_selftest_configure(s.get());
  int failures = 0;
  std::vector<uint32_t> toward, away;
  bool drawn = lit_frame(s.get(), &toward, &failures);
  quad(v, 1.0f);
  // The first frame has already been read back, so refilling the same buffer cannot alter it.
  drawn = drawn && vertex_buffer_fill(vb, v, sizeof v) && lit_frame(s.get(), &away, &failures);
  release(vb);
  if (!drawn) {
    D3D8_ERROR("%s FAILED -- a draw was refused or could not be read back.\n", kPrefix);
    return failures + 1;
  }
  // The light travels along +z. Normal -1 gives N.L = 1, so red material times white light is red;
  // normal +1 gives -1, which clamps to 0 and leaves black. The blue clear keeps black distinct
  // from an empty frame.
  const uint32_t lit = pixel(toward, kSize / 2, kSize / 2), unlit = pixel(away, kSize / 2, kSize / 2);
  if (lit != kRed) {
    D3D8_ERROR("%s FAILED -- the quad facing the light came back 0x%08x, not red (0xffff0000).\n", kPrefix, lit);
    ++failures;
  }
  if (unlit != kBlack) {
    D3D8_ERROR("%s FAILED -- the SAME quad with its normal reversed came back 0x%08x, not black. %s\n", kPrefix, unlit,
               unlit == kBlue ? "That is the clear colour: nothing was drawn at all." : "N.L is not being applied.");
    ++failures;
  }
  return failures;
}

}  // namespace

void d3d8_light_selftest_configure(D3D8State* state) {
  D3DLIGHT8& l = state->lights[kLight];
  l = {};
  l.type = kLightDirectional;
  l.diffuse = {1, 1, 1, 1};
  l.direction = {0, 0, 1};
  l.range = 1000.0f;
  state->light_set[kLight] = 1;
  state->light_enable[kLight] = 1;
  // The light was written straight into the state, so the change has to be announced after the
  // last write.
  d3d8_state_changed(kD3d8ChangedLights);
}

int d3d8_lighting_selftest() {
  banner("d3d8 lighting selftest: N.L, both ways");
  return result(lighting_steps(), kPrefix, "PASSED -- lit toward the light, black away from it, from the same vertices");
}

}  // namespace vd::d3d8
