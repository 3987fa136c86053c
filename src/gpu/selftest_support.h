// Shared by the GPU self-test battery's tests: the device each test makes and destroys,
// hand-built draw records, and the off-screen frame read back as 0xAARRGGBB words.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/draw_record.h"

namespace vd::gpu::selftest {

inline constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kBlack = 0xFF000000,
                          kWhite = 0xFFFFFFFF;
inline constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Screen-space XYZRHW and a colour word, 20 bytes.
struct ScreenVert {
  float x, y, z, rhw;
  uint32_t color;
};

// The GPU device for one test, destroyed on every path.
class TestDevice {
 public:
  TestDevice();
  ~TestDevice();
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Buffers and textures of one test, destroyed with it.
class TestResources {
 public:
  ~TestResources();
  uint32_t buffer(uint32_t kind, const void* data, uint32_t bytes);  // 0 on failure
  uint32_t texture(uint32_t handle);                                  // takes ownership
 private:
  std::vector<uint32_t> buffers_, textures_;
};

void banner(const char* text);
// A record with everything off: pre-transformed 20-byte vertices with the colour at 16,
// identity matrices, depth function always, no culling.
GpuDraw screen_draw(uint32_t vertex_buffer, uint32_t triangles);
// A record of untransformed vertices with the given stride and identity transforms.
GpuDraw plain_draw(uint32_t vertex_buffer, uint32_t stride, uint32_t triangles);
// Three screen vertices of one colour.
void screen_triangle(ScreenVert out[3], float x0, float y0, float x1, float y1, float x2, float y2, uint32_t color,
                     float z = 0.5f);
// Reads the open off-screen frame of w x h into pixels; false when it could not.
bool read_frame(uint32_t w, uint32_t h, std::vector<uint32_t>* pixels);
inline uint32_t pixel(const std::vector<uint32_t>& px, uint32_t w, uint32_t x, uint32_t y) { return px[y * w + x]; }
// Logs "gpu selftest: FAILED -- pixel (%d,%d) is 0x%08x, expected 0x%08x (%s)" on a mismatch.
bool expect_pixel(const std::vector<uint32_t>& px, uint32_t w, int x, int y, uint32_t want, const char* what);

}  // namespace vd::gpu::selftest

// The battery's tests, each returning 0 passed, 77 unable to run, else failed.
int gpu_device_selftest();
int gpu_upload_reuse_selftest();
int gpu_upload_order_selftest();
int gpu_index_upload_order_selftest();
int gpu_frame_init_selftest();
int gpu_midframe_clear_selftest();
int gpu_cube_texgen_selftest();
int gpu_tfactor_selftest();
int gpu_bc1_texture_selftest();
int gpu_multistage_selftest();
int gpu_draw_selftest();
int gpu_lit_mvp_selftest();
int gpu_frame_draw_selftest();
// The frame-draw test's pixel check of a 64x64 scene: 0 when the triangle and the clear
// colour are where they belong.
int check_image(const std::vector<uint32_t>& pixels, uint32_t width, uint32_t height);
int gpu_host_selftest();
