// The GPU self-test battery's shared helpers.
#include "gpu/selftest_support.h"

#include <cstring>

#include "gpu/frame.h"
#include "gpu/present.h"
#include "gpu/resources.h"
#include "tarsel/log.h"

namespace vd::gpu::selftest {

// Gives the tests their scaffolding: a device and resources tied to scope, draw records with known
// defaults, and readback with pixel checks. A test creates the device, makes buffers that the
// resource holder remembers, fills a record from the helpers, draws, and reads the frame into a
// vector. The holder must be declared after the device so that it is destroyed first.
TestDevice::TestDevice() : ok_(gpu_device_create() != 0) {}
// Ends any off-screen frame a test left open on an early return, and does so before the device it
// belongs to goes away. It also runs when creation failed.
TestDevice::~TestDevice() {
  gpu_offscreen_end();
  gpu_device_destroy();
}

TestResources::~TestResources() {
  // Without a ready device there is nothing to release the handles through, so they are left
  // alone.
  if (!gpu_device_ready()) return;
  for (uint32_t b : buffers_) gpu_buffer_destroy(b);
  for (uint32_t t : textures_) gpu_texture_destroy(t);
}

uint32_t TestResources::buffer(uint32_t kind, const void* data, uint32_t bytes) {
  const uint32_t h = gpu_buffer_create(kind, bytes);
  if (!h) return 0;
  // Recorded before the upload, so a buffer whose upload fails is still released although the
  // caller gets 0.
  buffers_.push_back(h);
  if (data && !gpu_buffer_upload(h, 0, data, bytes)) return 0;
  return h;
}

uint32_t TestResources::texture(uint32_t handle) {
  // A zero handle is passed back but not stored, which lets callers wrap a create call directly
  // and test the result.
  if (handle) textures_.push_back(handle);
  return handle;
}

void banner(const char* text) { vd_log_info("\n=== %s ===\n", text); }

GpuDraw plain_draw(uint32_t vertex_buffer, uint32_t stride, uint32_t triangles) {
  GpuDraw d;
  // Fields not set below are zero, so tests name only what they change.
  std::memset(&d, 0, sizeof d);
  d.vertex_buffer = vertex_buffer;
  d.stride = stride;
  d.primitive = kGpuTriangleList;
  d.primitive_count = triangles;
  d.position_offset = 0;
  // Offset 0 is a valid position in a vertex, so -1 marks an attribute as absent.
  d.diffuse_offset = d.specular_offset = d.texcoord_offset = d.normal_offset = -1;
  for (float* m : {d.mvp, d.world, d.worldview, d.texture_matrix, d.texture_matrix1})
    std::memcpy(m, kIdentity, sizeof kIdentity);
  d.color_arg1 = 2;
  d.color_arg2 = 1;
  d.alpha_arg1 = 2;
  d.alpha_arg2 = 1;
  d.min_filter = d.min_filter1 = 2;
  d.depth_func = 8;
  d.cull = 1;
  d.color_write_mask = 0xF;
  return d;
}

GpuDraw screen_draw(uint32_t vertex_buffer, uint32_t triangles) {
  GpuDraw d = plain_draw(vertex_buffer, sizeof(ScreenVert), triangles);
  d.pretransformed = 1;
  // The colour follows four floats, 4 x 4 = 16 bytes.
  d.diffuse_offset = 16;
  return d;
}

void screen_triangle(ScreenVert out[3], float x0, float y0, float x1, float y1, float x2, float y2, uint32_t color,
                     float z) {
  out[0] = {x0, y0, z, 1.0f, color};
  out[1] = {x1, y1, z, 1.0f, color};
  out[2] = {x2, y2, z, 1.0f, color};
}

bool read_frame(uint32_t w, uint32_t h, std::vector<uint32_t>* pixels) {
  // Sizes the vector for the whole frame, 64 x 64 x 4 = 16384 bytes in the larger tests, and
  // clears old pixels so that none survive a failed read.
  pixels->assign(size_t(w) * h, 0);
  return gpu_offscreen_read(pixels->data(), uint32_t(pixels->size() * 4)) != 0;
}

bool expect_pixel(const std::vector<uint32_t>& px, uint32_t w, int x, int y, uint32_t want, const char* what) {
  const uint32_t got = pixel(px, w, uint32_t(x), uint32_t(y));
  if (got == want) return true;
  vd_log_error("gpu selftest: FAILED -- pixel (%d,%d) is 0x%08x, expected 0x%08x (%s)\n", x, y, got, want, what);
  return false;
}

}  // namespace vd::gpu::selftest
