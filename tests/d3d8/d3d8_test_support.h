// Shared set-up of the host Direct3D 8 tests: guest memory with a heap, the d3d8 state and
// the thunk table back to the start of a run, calls through the guest vtables on the x86
// dispatcher (d3d8_selftest_call), guest scratch blocks, and a fixture on lavapipe with a
// headless renderer for the tests that need GPU objects.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "cpu/guest_memory.h"
#include "d3d8/com.h"
#include "d3d8/device.h"
#include "d3d8/direct3d8.h"
#include "d3d8/resource.h"
#include "d3d8/state.h"
#include "d3d8/surface.h"
#include "guest/guest_heap.h"
#include "guest/leaves.h"
#include "guest/thunks.h"
#include "tests/gpu/renderer_test_support.h"
#include "win32/kernel32/kernel32_test_support.h"

namespace d3d8test {

inline void reset_d3d8() {
  k32test::map_once_with_heap();
  vd::native::thunks_clear_for_tests();
  vd::native::leaves_clear_for_tests();
  vd::d3d8::d3d8_reset_for_tests();
}

// The tables the first Direct3DCreate8 installs (without the thunk leaves).
inline void install_all() {
  d3d8_d3d_install();
  d3d8_device_install();
  vd::d3d8::d3d8_surface_install();
  d3d8_resource_install();
}

// Method `slot` of the object at `object`, called as guest code calls it; EAX.
inline uint32_t call(uint32_t object, int slot, std::initializer_list<uint32_t> args = {}) {
  std::vector<uint32_t> words(args);
  return vd::d3d8::d3d8_selftest_call(object, slot, words.data(), int(words.size()));
}
inline uint32_t call(D3D8Object* object, int slot, std::initializer_list<uint32_t> args = {}) {
  return call(d3d8_object_guest(object), slot, args);
}

inline uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
inline uint32_t get32(uint32_t a) {
  uint32_t v;
  memcpy(&v, g_guest_memory_base + a, 4);
  return v;
}
inline void put32(uint32_t a, uint32_t v) { memcpy(g_guest_memory_base + a, &v, 4); }
inline uint8_t* at(uint32_t a) { return g_guest_memory_base + a; }

// A guest heap block filled with 0xA5, so that a missed write shows.
inline uint32_t scratch(uint32_t bytes) {
  const uint32_t a = guest_malloc(bytes);
  EXPECT_NE(a, 0u);
  memset(at(a), 0xA5, bytes);
  return a;
}
// A D3DRECT in guest memory.
inline uint32_t rect(int32_t l, int32_t t, int32_t r, int32_t b) {
  const uint32_t a = scratch(16);
  const int32_t v[4] = {l, t, r, b};
  memcpy(at(a), v, 16);
  return a;
}

// A directional light of diffuse (r, g, b) shining along +z (toward a viewer's back), copied
// into guest memory with the 12 bytes a caller may read past it: its guest address.
inline uint32_t guest_directional_light(float r, float g, float b) {
  D3DLIGHT8 l{};
  l.type = 3;
  l.diffuse = {r, g, b, 1};
  l.direction = {0, 0, 1};
  const uint32_t a = scratch(sizeof l + 12);
  memcpy(at(a), &l, sizeof l);
  return a;
}

inline constexpr uint32_t kHal = 1;

// Host Direct3D 8 without a GPU: tables installed, log captured.
class D3d8Test : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_d3d8();
    install_all();
  }
  fixture::LogCapture log_;
};

// The same on lavapipe with a headless renderer of the given size; GPU objects can be made.
class D3d8GpuTest : public vd::gpu::test::RendererTest {
 protected:
  void SetUp() override {
    RendererTest::SetUp();
    reset_d3d8();
    install_all();
  }
  void gpu(uint32_t width = 64, uint32_t height = 64) { start(width, height); }
  bool logged(const std::string& fragment) const { return log_.count(fragment) > 0; }
  // A device made as CreateDevice makes it: back buffer width x height in `format`, with
  // the automatic depth surface when `depth` is not 0 (its format).
  D3D8Object* device(uint32_t width = 64, uint32_t height = 48, uint32_t format = 22, uint32_t depth = 75) {
    gpu_device_headless(1, width, height);
    D3DPRESENT_PARAMETERS p{};
    p.back_buffer_width = width;
    p.back_buffer_height = height;
    p.back_buffer_format = format;
    p.back_buffer_count = 1;
    p.windowed = 1;
    p.enable_auto_depth_stencil = depth ? 1 : 0;
    p.auto_depth_stencil_format = depth;
    D3D8Object* dev = d3d8_device_create(0, kHal, 0, kD3dCreateSoftwareVertexProcessing, &p);
    EXPECT_NE(dev, nullptr) << log_.text();
    note_environment();
    return dev;
  }
};

}  // namespace d3d8test
