// The battery's shared helpers: vtable calls, lines, its GPU device, buffers and frames.
#include "d3d8/host_selftest_support.h"

#include <cstring>

#include "cpu/guest_memory.h"
#include "d3d8/com.h"
#include "d3d8/d3d8_log.h"
#include "d3d8/resource.h"
#include "d3d8/surface.h"
#include "gpu/frame.h"
#include "gpu/present.h"
#include "guest/guest_heap.h"

namespace vd::d3d8::selftest {

namespace {

// Gives the battery's steps their way of acting like a guest program: calls by vtable slot, guest
// memory for out-parameters, and buffers filled through their own methods. It also keeps two flags
// about the GPU device, which gpu_available sets and gpu_release_own clears, so one device or one
// failed attempt serves several steps. Frames are drawn off-screen and copied into host vectors,
// where a step can compare pixels.
constexpr int kLock = 11, kUnlock = 12;
constexpr uint32_t kArgsMax = 8;
constexpr uint32_t kPoolManaged = 1;

bool g_own_device = false;
bool g_no_device = false;  // the battery's attempt failed; the later steps do not retry

// Maps one byte of a packed colour to 0..1: for 0xFF0000FF, shift 0 gives 1.0 and shift 16 gives
// 0.0.
float channel(uint32_t colour, int shift) { return float((colour >> shift) & 0xFF) / 255.0f; }

}  // namespace

uint32_t call(uint32_t object, int slot, std::initializer_list<uint32_t> args) {
  uint32_t words[kArgsMax] = {};
  int n = 0;
  // Arguments past the eighth are dropped, and n counts the words kept.
  for (uint32_t a : args)
    if (n < int(kArgsMax)) words[n++] = a;
  return d3d8_selftest_call(object, slot, words, n);
}

uint32_t call_refused(uint32_t object, int slot, std::initializer_list<uint32_t> args) {
  D3d8ExpectedRefusals refused;
  return call(object, slot, args);
}

void banner(const char* text) {
  D3D8_INFO("\n");
  D3D8_INFO("=== %s ===\n", text);
}

int result(int failures, const char* prefix, const char* passed) {
  if (failures)
    D3D8_ERROR("%s FAILED\n", prefix);
  else
    D3D8_INFO("%s %s\n", prefix, passed);
  return failures;
}

// The caller owns the word and must pass it to guest_free.
uint32_t out_word() {
  const uint32_t a = guest_malloc(4);
  if (a) d3d8_put32(a, kUnwritten);
  return a;
}

uint32_t word(uint32_t address) { return d3d8_get32(address); }

void install_tables() {
  d3d8_resource_install();
  d3d8_surface_install();
}

bool gpu_available() {
  if (gpu_device_ready()) return true;
  if (g_no_device) return false;
  // Only off-screen frames are drawn, so the battery's own device needs no window.
  gpu_device_headless(1, kSize, kSize);
  if (gpu_device_create()) {
    g_own_device = true;
    return true;
  }
  // A failed creation takes the headless setting back before the failure is remembered.
  gpu_device_headless(0, 0, 0);
  g_no_device = true;
  return false;
}

void gpu_release_own() {
  g_no_device = false;
  if (!g_own_device) return;
  g_own_device = false;
  gpu_device_destroy();
  gpu_device_headless(0, 0, 0);
}

bool vertex_buffer_fill(uint32_t buffer, const void* data, uint32_t bytes) {
  const uint32_t out = out_word();
  if (!out) return false;
  const uint32_t hr = call(buffer, kLock, {0, bytes, out, 0});
  const uint32_t at = word(out);
  guest_free(out);
  // A Lock that reports success without writing its pointer leaves kUnwritten behind, which must
  // not be used as an address.
  if (hr != kOk || !at || at == kUnwritten) return false;
  memcpy(g_guest_memory_base + at, data, bytes);
  return call(buffer, kUnlock) == kOk;
}

uint32_t vertex_buffer(uint32_t bytes, uint32_t fvf, const void* data) {
  D3D8Object* vb = d3d8_vertexbuffer_new(bytes, 0, fvf, kPoolManaged);
  if (!vb) return 0;
  d3d8_resource_attach_destructor(vb);
  const uint32_t guest = d3d8_object_guest(vb);
  if (!vertex_buffer_fill(guest, data, bytes)) {
    // A buffer that could not be filled is released here, since the caller receives just 0.
    release(guest);
    return 0;
  }
  return guest;
}

void release(uint32_t object) {
  if (object) call(object, kRelease);
}

bool draw_frame(std::initializer_list<vd::gpu::GpuDraw*> draws, uint32_t clear, std::vector<uint32_t>* pixels) {
  pixels->assign(size_t(kSize) * kSize, 0);
  bool ok = gpu_offscreen_begin(kSize, kSize, channel(clear, 16), channel(clear, 8), channel(clear, 0),
                                channel(clear, 24)) != 0;
  for (vd::gpu::GpuDraw* d : draws) {
    if (ok && !gpu_draw(d)) ok = false;
    // Runs even after a failure has stopped the drawing, so a caller must not release its draws
    // again.
    d3d8_release_draw(d);
  }
  if (ok) ok = gpu_offscreen_read(pixels->data(), uint32_t(pixels->size() * 4)) != 0;
  gpu_offscreen_end();
  return ok;
}

}  // namespace vd::d3d8::selftest
