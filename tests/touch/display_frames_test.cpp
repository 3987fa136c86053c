// Frames of the host Direct3D 8 device on lavapipe, made and drawn through its vtables as the
// d3d8 frames program does (160 x 120, its first clear colour, its red triangle from a vertex
// buffer), read back headless and kept as PPMs in build/display-shots: before and after a
// live change to 640 x 480, and with the boot blackout armed and lifted.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gpu/capture.h"
#include "gpu/present.h"
#include "tests/d3d8/d3d8_test_support.h"
#include "touch/display.h"

using namespace d3d8test;

namespace {

constexpr int kPresent = 15, kCreateVertexBuffer = 23, kBeginScene = 34, kEndScene = 35, kClear = 36,
              kSetRenderState = 50, kDrawPrimitive = 70, kSetVertexShader = 76, kSetStreamSource = 83;
constexpr int kBufferLock = 11, kBufferUnlock = 12;
constexpr uint32_t kClearColour = 0xFF2040C0u;  // the program's first
constexpr uint32_t kRed = 0x00FF0000u;

struct Transformed {
  float x, y, z, rhw;
  uint32_t colour;
};

class DisplayFrames : public D3d8GpuTest {
 protected:
  D3D8Object* dev = nullptr;
  uint32_t buffer = 0;

  void SetUp() override {
    D3d8GpuTest::SetUp();
    vd::presentation::boot_blackout_reset_for_tests();
    // Headless frames follow the back buffer, as a window follows a live change.
    gpu_device_headless(1, 0, 0);
    D3DPRESENT_PARAMETERS p{};
    p.back_buffer_width = 160;
    p.back_buffer_height = 120;
    p.back_buffer_format = 22;  // X8R8G8B8
    p.back_buffer_count = 1;
    p.windowed = 1;
    p.enable_auto_depth_stencil = 1;
    p.auto_depth_stencil_format = 75;  // D24S8
    dev = d3d8_device_create(0, kHal, 0, kD3dCreateSoftwareVertexProcessing, &p);
    ASSERT_NE(dev, nullptr) << log_.text();
    note_environment();
    // Draw a: a red pre-transformed triangle from a vertex buffer filled through Lock.
    const uint32_t out = scratch(4);
    ASSERT_EQ(call(dev, kCreateVertexBuffer, {3 * sizeof(Transformed), 0, 0x44, 1, out}), kD3dOk) << log_.text();
    buffer = get32(out);
    const uint32_t data = scratch(4);
    ASSERT_EQ(call(buffer, kBufferLock, {0, 0, data, 0}), kD3dOk);
    const Transformed a[3] = {{10, 10, 0.5f, 1, 0xFFFF0000u}, {70, 10, 0.5f, 1, 0xFFFF0000u},
                              {10, 50, 0.5f, 1, 0xFFFF0000u}};
    memcpy(at(get32(data)), a, sizeof a);
    ASSERT_EQ(call(buffer, kBufferUnlock), kD3dOk);
    ASSERT_EQ(call(dev, kSetRenderState, {7, 0}), kD3dOk);    // ZENABLE off
    ASSERT_EQ(call(dev, kSetRenderState, {137, 0}), kD3dOk);  // LIGHTING off
    ASSERT_EQ(call(dev, kSetRenderState, {22, 1}), kD3dOk);   // CULLMODE none
  }
  void TearDown() override {
    vd::presentation::boot_blackout_reset_for_tests();
    D3d8GpuTest::TearDown();
  }

  // One frame of the clear and draw a, read back: its pixels and size.
  std::vector<uint32_t> frame(uint32_t* w, uint32_t* h) {
    EXPECT_EQ(call(dev, kBeginScene), kD3dOk) << log_.text();
    EXPECT_EQ(call(dev, kClear, {0, 0, 3, kClearColour, bits(1.0f), 0}), kD3dOk);
    EXPECT_EQ(call(dev, kSetVertexShader, {0x44}), kD3dOk);
    EXPECT_EQ(call(dev, kSetStreamSource, {0, buffer, sizeof(Transformed)}), kD3dOk);
    EXPECT_EQ(call(dev, kDrawPrimitive, {4, 0, 1}), kD3dOk);
    EXPECT_EQ(call(dev, kEndScene), kD3dOk);
    EXPECT_EQ(call(dev, kPresent, {0, 0, 0, 0}), kD3dOk);
    *w = vd::gpu::gpu_headless_width();
    *h = vd::gpu::gpu_headless_height();
    return read_headless();
  }
  static void keep(const char* name, const std::vector<uint32_t>& px, uint32_t w, uint32_t h) {
    const std::string dir = std::string(VD_BINARY_DIR) + "/display-shots";
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(vd::gpu::gpu_shot_write_ppm((dir + "/" + name).c_str(), reinterpret_cast<const uint8_t*>(px.data()),
                                          w, h),
              1)
        << dir << "/" << name;
  }
  static uint32_t rgb(const std::vector<uint32_t>& px, uint32_t w, uint32_t x, uint32_t y) {
    return px[size_t(y) * w + x] & 0x00FFFFFFu;
  }
};

TEST_F(DisplayFrames, LiveResolutionFramesBeforeAndAfterAChangeTo640x480) {
  uint32_t w = 0, h = 0;
  std::vector<uint32_t> px = frame(&w, &h);
  ASSERT_EQ(w, 160u);
  ASSERT_EQ(h, 120u);
  EXPECT_EQ(rgb(px, w, 20, 20), kRed);
  EXPECT_EQ(rgb(px, w, 150, 110), kClearColour & 0x00FFFFFFu);
  keep("live-before.ppm", px, w, h);

  char message[96] = "";
  ASSERT_EQ(vd::d3d8::d3d8_live_resolution_apply(640, 480, message, sizeof message), 1) << message;
  px = frame(&w, &h);
  ASSERT_EQ(w, 640u);
  ASSERT_EQ(h, 480u);
  EXPECT_EQ(rgb(px, w, 20, 20), kRed) << "the game's pixels, now in a larger picture";
  EXPECT_EQ(rgb(px, w, 600, 400), kClearColour & 0x00FFFFFFu);
  keep("live-after.ppm", px, w, h);
}

TEST_F(DisplayFrames, BootBlackoutFramesArmedAndLifted) {
  vd::presentation::boot_blackout_arm("continue");
  uint32_t w = 0, h = 0;
  std::vector<uint32_t> px = frame(&w, &h);
  ASSERT_EQ(w, 160u);
  ASSERT_EQ(h, 120u);
  size_t lit = 0;
  for (uint32_t p : px) lit += (p & 0x00FFFFFFu) != 0;
  EXPECT_EQ(lit, 0u) << "every pixel black while armed";
  keep("blackout-armed.ppm", px, w, h);
  char report[256];
  ASSERT_GT(vd::presentation::boot_blackout_report(report, sizeof report), 0u);
  EXPECT_STREQ(report, "boot blackout: ARMED (continue boot), 1 frame(s) presented black\n");

  vd::presentation::boot_blackout_disarm("the boot's map load returned");
  px = frame(&w, &h);
  EXPECT_EQ(rgb(px, w, 150, 110), kClearColour & 0x00FFFFFFu);
  EXPECT_EQ(rgb(px, w, 20, 20), kRed);
  keep("blackout-lifted.ppm", px, w, h);
}

}  // namespace
