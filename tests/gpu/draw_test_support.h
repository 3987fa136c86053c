// Shared by the draw tests: a fixture that forgets the draw path's counters and switches,
// hand-built GpuDraw records of a few vertex layouts, and full-target geometry.
#pragma once

#include <cmath>
#include <cstring>

#include "gpu/draw.h"
#include "gpu/draw_trace.h"
#include "gpu/pipeline.h"
#include "gpu/selftest_support.h"
#include "renderer_test_support.h"

namespace vd::gpu::test {

inline constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Position and a Direct3D colour (0xAARRGGBB), 16 bytes.
struct ColorVert {
  float x, y, z;
  uint32_t color;
};
// Screen-space XYZRHW and a colour, 20 bytes.
struct ScreenVert {
  float x, y, z, rhw;
  uint32_t color;
};
// Position, normal, colour and one coordinate set, 36 bytes.
struct LitVert {
  float x, y, z;
  float nx, ny, nz;
  uint32_t color;
  float u, v;
};

// Two triangles over the whole target in normalised device coordinates (y up, counter-
// clockwise as seen).
template <typename V>
std::vector<V> full_quad(V proto, float z = 0.5f) {
  const float xy[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
  std::vector<V> out;
  for (const auto& p : xy) {
    V v = proto;
    v.x = p[0];
    v.y = p[1];
    v.z = z;
    out.push_back(v);
  }
  return out;
}

// A record with everything off: identity matrices, depth function always, no culling,
// linear filtering, no optional vertex elements.
inline GpuDraw blank_draw(uint32_t vertex_buffer, uint32_t stride, uint32_t triangles) {
  return vd::gpu::selftest::plain_draw(vertex_buffer, stride, triangles);
}

template <typename V>
uint32_t vertex_buffer(const std::vector<V>& v) {
  const uint32_t bytes = uint32_t(v.size() * sizeof(V));
  const uint32_t h = gpu_buffer_create(kGpuBufferVertex, bytes);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(gpu_buffer_upload(h, 0, v.data(), bytes), 1);
  return h;
}

// A full-target quad of one colour (position and colour vertices).
inline GpuDraw color_quad(uint32_t color, uint32_t* buffer_out = nullptr) {
  const uint32_t vb = vertex_buffer(full_quad(ColorVert{0, 0, 0, color}));
  if (buffer_out) *buffer_out = vb;
  GpuDraw d = blank_draw(vb, sizeof(ColorVert), 2);
  d.diffuse_offset = 12;
  return d;
}

// Per-channel distance of two BGRA pixels.
inline int channel_distance(uint32_t a, uint32_t b) {
  int worst = 0;
  for (int s = 0; s < 32; s += 8) worst = std::max(worst, std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)));
  return worst;
}

inline uint32_t pack_bgra(float r, float g, float b, float a) {
  auto c = [](float v) { return uint32_t(std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255.0f)); };
  return c(a) << 24 | c(r) << 16 | c(g) << 8 | c(b);
}

class DrawTest : public RendererTest {
 protected:
  void SetUp() override {
    RendererTest::SetUp();
    gpu_draw_reset_for_test();
  }
  void TearDown() override {
    RendererTest::TearDown();
    gpu_draw_reset_for_test();
  }
  // One headless frame of w x h cleared to opaque black, drawn by body, read back.
  template <typename F>
  std::vector<uint32_t> frame(F body) {
    EXPECT_EQ(gpu_frame_begin(), 1);
    gpu_frame_clear(kGpuClearColor | kGpuClearDepth, 0, 0, 0, 1, 1, 0);
    body();
    gpu_frame_end();
    return read_headless();
  }
  uint64_t drawn() {
    uint64_t d = 0, r = 0;
    gpu_draw_counts(&d, &r);
    return d;
  }
  uint64_t refused() {
    uint64_t d = 0, r = 0;
    gpu_draw_counts(&d, &r);
    return r;
  }
};

}  // namespace vd::gpu::test
