// The battery's drawing steps on fixed-function vertices: a vertex buffer filled through its
// vtable drawn through d3d8_build_draw (with the cull control), the depth test, the
// triangle-fan expansion, and the multi-stage draw counter.
#include <memory>

#include "d3d8/d3d8_log.h"
#include "d3d8/draw.h"
#include "d3d8/host_selftest.h"
#include "d3d8/host_selftest_support.h"

using vd::gpu::GpuDraw;

namespace vd::d3d8 {

using namespace selftest;

namespace {

// Flexible vertex format bits: 0x40 is a diffuse colour, 0x04 a position already in screen space
// with its rhw, and 0x02 a position that still goes through the transforms.
constexpr uint32_t kFvfScreen = 0x44, kFvfModel = 0x42;
constexpr uint32_t kRsZEnable = 7, kRsZWrite = 14, kRsCull = 22, kRsZFunc = 23;
constexpr uint32_t kTssColorOp = 1, kTopModulate = 4;

// Laid out in the order its FVF prescribes: four position floats, then the colour at byte 16, the
// offset that draw_steps expects the build to decode.
struct ScreenVertex {
  float x, y, z, rhw;
  uint32_t colour;
};
struct ModelVertex {
  float x, y, z;
  uint32_t colour;
};
// These sizes are passed as stream strides and the arrays are copied whole into vertex buffers, so
// padding would shift every vertex after the first.
static_assert(sizeof(ScreenVertex) == 20);
static_assert(sizeof(ModelVertex) == 16);

// The state a step draws with: reset, with one FVF and stream 0.
std::unique_ptr<D3D8State> fresh_state(uint32_t fvf, uint32_t buffer, uint32_t stride) {
  auto s = std::make_unique<D3D8State>();
  d3d8_state_reset(s.get());
  // With fixed-function vertices, the vertex-shader handle is the FVF code itself.
  s->vertex_shader = fvf;
  // The state refers to the buffer by its guest address, so the steps release the buffer only
  // after their last build or draw.
  s->streams[0] = {buffer, stride};
  return s;
}

// A draw of stream 0 as DrawPrimitive asks for it; 0 when the request or the build failed.
int build(const D3D8State* s, uint32_t type, uint32_t count, uint32_t start, GpuDraw* d) {
  D3D8DrawRequest r;
  if (!fill_request(&r, s, type, count, 0, 1)) return 0;
  // Lets one buffer hold several shapes: depth_steps keeps its far quad in vertices 6 to 11 and
  // builds it with start 6.
  r.start_vertex = start;
  return d3d8_build_draw(s, &r, d);
}

// Builds and draws a single-draw frame and reads its pixels into `px`; false when either part
// failed. `built` gets a copy for checking decoded fields such as offsets and primitive type.
// Callers don't release that copy.
bool draw_one(const D3D8State* s, uint32_t type, uint32_t count, uint32_t start, uint32_t clear,
              std::vector<uint32_t>* px, GpuDraw* built = nullptr) {
  GpuDraw d;
  if (!build(s, type, count, start, &d)) return false;
  if (built) *built = d;
  return draw_frame({&d}, clear, px);
}

// This and the two helpers below log the reason and answer 1, so a step can return the call
// directly as its failure count.
int no_gpu(const char* prefix) {
  D3D8_ERROR("%s FAILED -- no GPU device.\n", prefix);
  return 1;
}
int no_buffer(const char* prefix) {
  D3D8_ERROR("%s FAILED -- the vertex buffer could not be made, or its Lock handed back no pointer.\n", prefix);
  return 1;
}
int not_drawn(const char* prefix) {
  D3D8_ERROR("%s FAILED -- a draw was refused or could not be read back.\n", prefix);
  return 1;
}

// Two triangles sharing the diagonal from (0,0) to (s,s), wound the same way, that cover the whole
// target at one depth. Six vertices are written, so `out` needs room for all of them.
void screen_quad(ScreenVertex out[6], float z, uint32_t colour) {
  const float s = float(kSize);
  out[0] = {0, 0, z, 1, colour}, out[1] = {s, 0, z, 1, colour}, out[2] = {s, s, z, 1, colour};
  out[3] = {0, 0, z, 1, colour}, out[4] = {s, s, z, 1, colour}, out[5] = {0, s, z, 1, colour};
}

// Draws a triangle that goes through the transforms with clockwise culling on. Its corners run
// top, lower left, lower right, which is counter-clockwise, so it must survive. A winding flipped
// on the way to the screen would leave the green clear at the centre.
int cull_control() {
  const char* p = "d3d8 draw selftest:";
  const ModelVertex tri[3] = {{0, 0.8f, 0, kRed}, {-0.8f, -0.8f, 0, kRed}, {0.8f, -0.8f, 0, kRed}};
  const uint32_t vb = vertex_buffer(sizeof tri, kFvfModel, tri);
  if (!vb) return no_buffer(p);
  auto s = fresh_state(kFvfModel, vb, sizeof(ModelVertex));
  // Value 2 is D3DCULL_CW; the steps that want no culling use 1, D3DCULL_NONE.
  s->render[kRsCull] = {1, 2};
  std::vector<uint32_t> px;
  const bool drawn = draw_one(s.get(), kD3dPtTriangleList, 1, 0, kGreen, &px);
  // Released before the result is examined, so both the failing and the passing return leave no
  // buffer behind.
  release(vb);
  if (!drawn) return not_drawn(p);
  const uint32_t centre = pixel(px, kSize / 2, kSize / 2);
  if (centre == kRed) return 0;
  D3D8_ERROR("%s FAILED -- model-space D3DCULL_CW removed the front face (centre 0x%08x).\n", p, centre);
  return 1;
}

// Checks the decoded draw first and its pixels second, then adds the culling control. A missing
// GPU, buffer or frame ends the step early with one failure, since there are no pixels to judge.
int draw_steps(const char* p) {
  if (!gpu_available()) return no_gpu(p);
  const ScreenVertex tri[3] = {{32, 2, 0.5f, 1, kRed}, {62, 62, 0.5f, 1, kRed}, {2, 62, 0.5f, 1, kRed}};
  const uint32_t vb = vertex_buffer(sizeof tri, kFvfScreen, tri);
  if (!vb) return no_buffer(p);
  auto s = fresh_state(kFvfScreen, vb, sizeof(ScreenVertex));
  GpuDraw built;
  std::vector<uint32_t> px;
  const bool drawn = draw_one(s.get(), kD3dPtTriangleList, 1, 0, kGreen, &px, &built);
  release(vb);
  if (!drawn) return not_drawn(p);
  int failures = 0;
  // The colour follows x, y, z and rhw: 4 floats of 4 bytes put it at offset 16.
  if (built.position_offset != 0 || built.diffuse_offset != 16 || built.pretransformed != 1) {
    D3D8_ERROR("%s FAILED -- FVF 0x%04x decoded to pos=%d colour=%d pretransformed=%d; expected 0, 16, 1.\n", p,
               kFvfScreen, built.position_offset, built.diffuse_offset, int(built.pretransformed));
    ++failures;
  }
  failures += d3d8_screen_space_pixels_check(px.data(), kSize, kSize);
  return failures + cull_control();
}

// Draws a near red quad and then a far blue one over the same area in one frame. Submission order
// alone would leave blue on top, so red at the centre shows that the depth comparison decided.
int depth_steps(const char* p) {
  if (!gpu_available()) return no_gpu(p);
  ScreenVertex quads[12];
  screen_quad(quads, 0.25f, kRed);
  screen_quad(quads + 6, 0.75f, kBlue);
  const uint32_t vb = vertex_buffer(sizeof quads, kFvfScreen, quads);
  if (!vb) return no_buffer(p);
  auto s = fresh_state(kFvfScreen, vb, sizeof(ScreenVertex));
  s->render[kRsZEnable] = {1, 1};
  s->render[kRsZWrite] = {1, 1};
  // Value 4 is D3DCMP_LESSEQUAL: the far quad's 0.75 is not less than or equal to the stored 0.25,
  // so its pixels are rejected. That needs depth writing on for the near quad.
  s->render[kRsZFunc] = {1, 4};
  s->render[kRsCull] = {1, 1};
  GpuDraw near_draw, far_draw;
  const int near_built = build(s.get(), kD3dPtTriangleList, 2, 0, &near_draw);
  // The far draw is built only if the near one was, which leaves a single partial case to clean
  // up: near built and far refused.
  const int far_built = near_built && build(s.get(), kD3dPtTriangleList, 2, 6, &far_draw);
  std::vector<uint32_t> px;
  bool drawn = false;
  int failures = 0;
  if (near_built && far_built) {
    // Looks at the flags before drawing, so a state that was lost in the build is told apart from
    // a depth test that fails on the GPU. The frame is drawn even after a failure here, and the
    // pixel check may add another.
    for (const GpuDraw* d : {&near_draw, &far_draw})
      if (!d->depth_test || !d->depth_write) {
        D3D8_ERROR("%s FAILED -- the state said ZENABLE and ZWRITEENABLE and the draw came out with test=%d "
                   "write=%d.\n",
                   p, int(d->depth_test), int(d->depth_write));
        ++failures;
        break;
      }
    drawn = draw_frame({&near_draw, &far_draw}, kBlack, &px);
  } else if (near_built) {
    // The near draw will not reach draw_frame, so it has to be released here.
    d3d8_release_draw(&near_draw);
  }
  release(vb);
  if (!drawn) return failures + not_drawn(p);
  const uint32_t centre = pixel(px, kSize / 2, kSize / 2);
  if (centre == kBlue) {
    D3D8_ERROR("%s FAILED -- the centre is BLUE, so the far quad drawn second covered the near one. There is no "
               "working depth test, and every scene will paint back to front by submission order.\n",
               p);
    ++failures;
  } else if (centre != kRed) {
    D3D8_ERROR("%s FAILED -- the centre is 0x%08x, neither the near red quad (0xffff0000) nor the far blue one.\n", p,
               centre);
    ++failures;
  }
  return failures;
}

// Draws a fan that covers the target, then the same buffer as a triangle list for control. The
// control has to miss a corner; otherwise four red corners would say nothing about the fan.
int fan_steps(const char* p) {
  if (!gpu_available()) return no_gpu(p);
  const float e = float(kSize), c = e / 2;
  // The hub is the centre, and the rim goes round the corners and repeats (0,0) to close. A fan of
  // n triangles takes n + 2 vertices, so 4 triangles use all 6.
  const ScreenVertex fan[6] = {{c, c, 0.5f, 1, kRed}, {0, 0, 0.5f, 1, kRed}, {e, 0, 0.5f, 1, kRed},
                               {e, e, 0.5f, 1, kRed}, {0, e, 0.5f, 1, kRed}, {0, 0, 0.5f, 1, kRed}};
  const uint32_t vb = vertex_buffer(sizeof fan, kFvfScreen, fan);
  if (!vb) return no_buffer(p);
  auto s = fresh_state(kFvfScreen, vb, sizeof(ScreenVertex));
  // No culling, so a missing wedge points to the fan expansion and not to the winding of a
  // triangle.
  s->render[kRsCull] = {1, 1};
  GpuDraw built;
  std::vector<uint32_t> fan_px, list_px;
  const bool drawn = draw_one(s.get(), kD3dPtTriangleFan, 4, 0, kBlue, &fan_px, &built) &&
                     draw_one(s.get(), kD3dPtTriangleList, 2, 0, kBlue, &list_px);
  release(vb);
  if (!drawn) return not_drawn(p);
  int failures = 0;
  if (built.primitive != vd::gpu::kGpuTriangleList) {
    D3D8_ERROR("%s FAILED -- the fan was built as primitive %u, not a triangle list (1).\n", p, built.primitive);
    ++failures;
  }
  const int red = d3d8_fan_corners_red(fan_px.data(), kSize, 0);
  if (red != 4) {
    D3D8_ERROR("%s FAILED -- %d of 4 corners are red. A fan of four triangles covers the whole target; a partial "
               "expansion covers a wedge of it, which reads as a modelling bug rather than a missing primitive.\n",
               p, red);
    // The first count was silent; the corners are gone through again with logging only now that
    // one is known to be wrong.
    d3d8_fan_corners_red(fan_px.data(), kSize, 1);
    ++failures;
  }
  if (d3d8_fan_corners_red(list_px.data(), kSize, 0) == 4) {
    D3D8_ERROR("%s FAILED -- the CONTROL (the same six vertices as a triangle list) also covers all four corners, so "
               "covering them proves nothing about the fan expansion.\n",
               p);
    ++failures;
  }
  return failures;
}

// Checks that the counter behind d3d8_drawcall_multistage moves. The draw is built and released
// without being drawn, so the count has to rise during the build.
int multistage_steps(const char* p) {
  if (!gpu_available()) return no_gpu(p);
  const ScreenVertex tri[3] = {{32, 2, 0.5f, 1, kRed}, {62, 62, 0.5f, 1, kRed}, {2, 62, 0.5f, 1, kRed}};
  const uint32_t vb = vertex_buffer(sizeof tri, kFvfScreen, tri);
  if (!vb) return no_buffer(p);
  auto s = fresh_state(kFvfScreen, vb, sizeof(ScreenVertex));
  s->stage[1][kTssColorOp] = {1, kTopModulate};
  uint64_t before = 0, after = 0;
  int most = 0;
  // The counter may already hold draws from earlier, so only the difference counts: from 5 it must
  // reach exactly 6.
  d3d8_drawcall_multistage(&before, nullptr);
  GpuDraw d;
  const int built = build(s.get(), kD3dPtTriangleList, 1, 0, &d);
  if (built) d3d8_release_draw(&d);
  d3d8_drawcall_multistage(&after, &most);
  release(vb);
  if (!built) {
    D3D8_ERROR("%s FAILED -- the draw with stage 1 enabled was not built.\n", p);
    return 1;
  }
  if (after == before + 1 && most > 0) return 0;
  D3D8_ERROR("%s FAILED -- a draw with stage 1 enabled moved the count from %lu to %lu (max extra %d). The zero this "
             "reports on the game would mean nothing.\n",
             p, (unsigned long)before, (unsigned long)after, most);
  return 1;
}

}  // namespace

// For a target of 64 by 64, row y of the triangle spans 32 - (y - 2) / 2 to 32 + (y - 2) / 2. Row
// 32 covers 17 to 47, so the centre is red, while (1,1) lies above the apex and stays green.
int d3d8_screen_space_pixels_check(const uint32_t* px, uint32_t width, uint32_t height) {
  // The lowest pixel read below is in row 54, so a smaller target would be read out of bounds.
  if (width < 55 || height < 55) {
    D3D8_ERROR("d3d8 draw selftest: FAILED -- XYZRHW orientation check needs at least a 55x55 pixel target.\n");
    return 1;
  }
  auto at = [&](uint32_t x, uint32_t y) { return px[size_t(y) * width + x]; };
  int failures = 0;
  const uint32_t centre = at(width / 2, height / 2);
  if (centre != kRed) {
    D3D8_ERROR("d3d8 draw selftest: FAILED -- the centre is 0x%08x, not the red triangle (0xffff0000).\n", centre);
    ++failures;
  }
  if (at(1, 1) != kGreen) {
    D3D8_ERROR("d3d8 draw selftest: FAILED -- the corner is 0x%08x, not the green clear (0xff00ff00); something "
               "filled the whole target.\n",
               at(1, 1));
    ++failures;
  }
  // The centre and corner tests also pass on an upside-down picture, so this pair settles the
  // direction. Column 10 is outside the triangle in row 10 (28 to 36) but inside in row 54 (6 to
  // 58); mirrored, the two colours swap.
  if (at(10, 10) != kGreen || at(10, 54) != kRed) {
    D3D8_ERROR("d3d8 draw selftest: FAILED -- XYZRHW Y orientation is mirrored: upper-left 0x%08x (expected green), "
               "lower-left 0x%08x (expected red).\n",
               at(10, 10), at(10, 54));
    ++failures;
  }
  return failures;
}

// The corners are fixed for a 64x64 target, 4 pixels in from each edge (63 - 4 = 59). `width`
// serves only as the row length, so the caller must supply at least 60 rows and 60 columns.
int d3d8_fan_corners_red(const uint32_t* px, uint32_t width, int log_corners) {
  static constexpr uint32_t kCorners[4][2] = {{4, 4}, {59, 4}, {4, 59}, {59, 59}};
  int red = 0;
  for (const auto& c : kCorners) {
    const uint32_t v = px[size_t(c[1]) * width + c[0]];
    red += v == kRed;
    if (log_corners) D3D8_ERROR("    corner (%d,%d) = 0x%08x\n", int(c[0]), int(c[1]), v);
  }
  return red;
}

int d3d8_draw_selftest() {
  banner("d3d8 draw selftest: through the COM vtables");
  const char* p = "d3d8 draw selftest:";
  return result(draw_steps(p), p, "PASSED -- a vertex buffer locked and filled through the COM vtables was rasterised");
}

int d3d8_depth_selftest() {
  banner("d3d8 depth selftest: the far draw must NOT win");
  const char* p = "d3d8 depth selftest:";
  return result(depth_steps(p), p, "PASSED -- a far quad drawn AFTER a near one does not cover it");
}

int d3d8_fan_selftest() {
  banner("d3d8 TRIANGLEFAN selftest: all four corners, not just one triangle's worth");
  const char* p = "d3d8 fan selftest:";
  return result(fan_steps(p), p,
                "PASSED -- a four-triangle fan covers all four corners and the same vertices as a list do not");
}

int d3d8_multistage_counter_selftest() {
  banner("d3d8 multi-stage counter selftest: it must be able to count");
  const char* p = "d3d8 multi-stage counter selftest:";
  return result(multistage_steps(p), p,
                "PASSED -- the counter moves when a draw enables stage 1, so its zero on the game is a measurement");
}

}  // namespace vd::d3d8
