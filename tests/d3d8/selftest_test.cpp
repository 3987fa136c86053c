// The --d3d8-selftest battery and the host report, run the way the start-up runs them: the
// whole battery on lavapipe, the battery with no GPU device, the pixel checks on images
// that show each fault, and a broken draw road caught by its step.
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "d3d8/draw.h"
#include "d3d8/host_selftest.h"
#include "d3d8_test_support.h"
#include "gpu/draw.h"

namespace {

using d3d8test::D3d8GpuTest;
using d3d8test::D3d8Test;

// Pixels are packed with alpha in the top byte, then red, green and blue, so the values compare
// directly with what the offscreen read returns.
constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF;

// The steps of the battery after GetDirect3D, each needing the GPU device.
constexpr const char* kDrawingBanners[] = {
    "=== d3d8 texture-level selftest: through the texture vtable ===",
    "=== d3d8 cube selftest: six faces, through the vtable ===",
    "=== d3d8 draw selftest: through the COM vtables ===",
    "=== d3d8 VS GPU selftest: the GPU's program against the CPU executor ===",
    "=== d3d8 depth selftest: the far draw must NOT win ===",
    "=== d3d8 TRIANGLEFAN selftest: all four corners, not just one triangle's worth ===",
    "=== d3d8 multi-stage counter selftest: it must be able to count ===",
    "=== d3d8 lighting selftest: N.L, both ways ===",
};
// Entries pair by position with kDrawingBanners: eight steps in the same order. A new drawing step
// needs an entry in both, because the number of banners is also the failure count expected when
// there is no device.
constexpr const char* kDrawingPassed[] = {
    "d3d8 texlevel selftest: PASSED -- a level surface is a VIEW on the texture's own bytes",
    "d3d8 cube selftest: PASSED -- six faces with separate storage",
    "d3d8 draw selftest: PASSED -- a vertex buffer locked and filled through the COM vtables was rasterised",
    "d3d8 VS GPU selftest: PASSED -- the GPU's program and the CPU executor drew the same pixels",
    "d3d8 depth selftest: PASSED -- a far quad drawn AFTER a near one does not cover it",
    "d3d8 fan selftest: PASSED -- a four-triangle fan covers all four corners",
    "d3d8 multi-stage counter selftest: PASSED -- the counter moves when a draw enables stage 1",
    "d3d8 lighting selftest: PASSED -- lit toward the light, black away from it, from the same vertices",
};
// Result lines of the steps that need no GPU device. They are expected both on lavapipe and when
// device creation fails.
constexpr const char* kInterfacePassed[] = {
    "d3d8: caps self-test passed",
    "d3d8 ps selftest: PASSED",
    "d3d8 VS selftest: PASSED",
    "d3d8 light-slot selftest: PASSED",
    "d3d8 gamma selftest: PASSED",
    "d3d8 GetDirect3D selftest: PASSED",
};

// What the bone-matrix probe's own check answers in this binary; the battery adds it.
int probe_failures() { return vd::d3d8::d3d8_constants_probe_selftest(); }

// Failure lines ("... FAILED -- what was seen"), not counting the total line.
template <typename Log>
int failure_lines(const Log& log) {
  // The battery's closing line, "SELF-TEST FAILED -- N failure(s)", also contains "FAILED -- ", so
  // it is subtracted. A closing line that says PASSED matches neither pattern.
  return log.count("FAILED -- ") - log.count("SELF-TEST FAILED -- ");
}

// Builds the battery's closing line for a given count: 0 gives "d3d8: SELF-TEST PASSED -- 0
// failure(s)" and 3 gives "d3d8: SELF-TEST FAILED -- 3 failure(s)".
std::string total_line(int total) {
  return std::string("d3d8: SELF-TEST ") + (total ? "FAILED" : "PASSED") + " -- " + std::to_string(total) +
         " failure(s)";
}

// Fixture for checks that work on plain memory or on the d3d8 state and ask for no GPU device. The
// reset comes after the base set-up, so a host enabled or a light stored by an earlier test does
// not leak into the next one.
class D3d8Selftest : public D3d8Test {
 protected:
  void SetUp() override {
    D3d8Test::SetUp();
    vd::d3d8::d3d8_reset_for_tests();
  }
};

// The battery on lavapipe, started as --d3d8-selftest starts it: no Direct3DCreate8 has
// installed the method tables.
class D3d8SelftestGpu : public D3d8GpuTest {
 protected:
  void SetUp() override {
    D3d8GpuTest::SetUp();
    vd::d3d8::d3d8_reset_for_tests();
    // The device is brought up here, before the battery runs, so the battery finds one ready and
    // the test can check afterwards that it is still there.
    gpu();
    // The probe's count is a baseline: the battery includes the same check, so totals are compared
    // with this number and not with 0. It has to run before the log is cleared, or its own lines
    // would be counted together with the battery's.
    probe_ = probe_failures();
    log_.clear();
  }
  int probe_ = 0;
};

TEST_F(D3d8SelftestGpu, TheWholeBatteryPassesOnTheSoftwareDriver) {
  const int total = vd::d3d8::d3d8_host_selftest();
  EXPECT_EQ(total, probe_) << log_.text();
  // The closing line must carry the same number that the call returned, and appear once.
  EXPECT_EQ(log_.count(total_line(probe_)), 1) << log_.text();
  // Every failure line is the probe's: the rest of the battery passed.
  EXPECT_EQ(failure_lines(log_), probe_) << log_.text();
  // A count of exactly 1 catches a step that was skipped as well as one that ran twice.
  for (const char* banner : kDrawingBanners) EXPECT_EQ(log_.count(banner), 1) << banner;
  for (const char* passed : kDrawingPassed) EXPECT_EQ(log_.count(passed), 1) << passed << "\n" << log_.text();
  for (const char* passed : kInterfacePassed) EXPECT_EQ(log_.count(passed), 1) << passed;
  // The renderer's device stays the renderer's.
  EXPECT_TRUE(gpu_device_ready());
}

TEST_F(D3d8SelftestGpu, GetDirect3DPassesWhenTheObjectAlreadyExists) {
  // Creates the object ahead of the battery, so its GetDirect3D step meets an existing one and
  // must still pass, with the same total as on a fresh start.
  d3d8_the_direct3d8_ensure();
  EXPECT_EQ(vd::d3d8::d3d8_host_selftest(), probe_) << log_.text();
  EXPECT_EQ(log_.count("d3d8 GetDirect3D selftest: PASSED"), 1) << log_.text();
}

// A machine without a Vulkan driver: the battery cannot make its device.
class D3d8SelftestNoGpu : public D3d8GpuTest {
 protected:
  void SetUp() override {
    D3d8GpuTest::SetUp();
    vd::d3d8::d3d8_reset_for_tests();
    // Both variables steer the Vulkan loader to its driver manifests, so both are pointed at a
    // path that does not exist. This must happen before anything asks for a device, which is why
    // this set-up does not call gpu().
    for (const char* name : {"VK_ICD_FILENAMES", "VK_DRIVER_FILES"}) {
      const char* v = getenv(name);
      // The value is copied into a string because the pointer from getenv may not survive the
      // setenv below. An unset variable is stored as an empty string.
      saved_.push_back(v ? v : "");
      setenv(name, "/nonexistent/vd-no-driver.json", 1);
    }
    probe_ = probe_failures();
    log_.clear();
  }
  void TearDown() override {
    // The order must match the list in SetUp, since saved_ is indexed by position.
    const char* names[] = {"VK_ICD_FILENAMES", "VK_DRIVER_FILES"};
    for (int i = 0; i < 2; ++i) {
      // An empty entry stands for a variable that was not set, so it is removed again and not set
      // to an empty value.
      if (saved_[size_t(i)].empty())
        unsetenv(names[i]);
      else
        setenv(names[i], saved_[size_t(i)].c_str(), 1);
    }
    D3d8GpuTest::TearDown();
  }
  std::vector<std::string> saved_;
  int probe_ = 0;
};

TEST_F(D3d8SelftestNoGpu, EveryDrawingStepCountsOneFailureAndTheInterfaceStepsStillRun) {
  const int total = vd::d3d8::d3d8_host_selftest();
  // One failure is expected for each banner: with eight drawing steps and a probe count of 0 the
  // battery returns 8.
  const int drawing = int(std::size(kDrawingBanners));
  EXPECT_EQ(total, drawing + probe_) << log_.text();
  EXPECT_EQ(log_.count("FAILED -- no GPU device."), drawing) << log_.text();
  // The status is the number of failed checks, each with its own line.
  EXPECT_EQ(failure_lines(log_), total) << log_.text();
  EXPECT_EQ(log_.count("gpu: SDL_CreateGPUDevice FAILED"), 1) << "one attempt for the whole battery";
  EXPECT_EQ(log_.count(total_line(total)), 1) << log_.text();
  for (const char* banner : kDrawingBanners) EXPECT_EQ(log_.count(banner), 1) << banner;
  for (const char* passed : kInterfacePassed) EXPECT_EQ(log_.count(passed), 1) << passed << "\n" << log_.text();
  EXPECT_FALSE(gpu_device_ready());
}

// Images of the draw step's target: the triangle (32,2), (62,62), (2,62) on the green clear,
// the same upside down, or one colour everywhere.
enum class Image { kTriangle, kMirrored, kAllRed, kAllGreen };
// Paints the picture on the CPU, so the pixel check can be tested without a renderer. The
// triangle's coordinates are fixed; a smaller target just cuts it off.
std::vector<uint32_t> image(Image kind, uint32_t w, uint32_t h) {
  std::vector<uint32_t> px(size_t(w) * h, kind == Image::kAllRed ? kRed : kGreen);
  if (kind != Image::kTriangle && kind != Image::kMirrored) return px;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Mirroring swaps row y with row 64 - y: row 62 gets the apex from row 2, and row 0 maps to
      // 64, outside the triangle, so it stays green.
      const float fy = kind == Image::kMirrored ? 64.0f - float(y) : float(y);
      // Half the width at this row. Row 2 gives 0, just x = 32; row 32 gives 15, x from 17 to 47;
      // row 62 gives 30, x from 2 to 62.
      const float half = (fy - 2.0f) / 2.0f;  // the triangle widens by one pixel a row
      if (fy >= 2 && fy <= 62 && std::fabs(float(x) - 32.0f) <= half) px[size_t(y) * w + x] = kRed;
    }
  return px;
}

// Each case states both the number of failures and one line that must appear. For the two cases
// with two failures the line names one of them, and the count of "FAILED -- " covers the other.
TEST_F(D3d8Selftest, TheScreenSpaceCheckNamesEachFault) {
  const struct {
    const char* what;
    Image kind;
    uint32_t w, h;
    int failures;
    const char* line;
  } cases[] = {
      {"the right image", Image::kTriangle, 64, 64, 0, nullptr},
      {"a target too small", Image::kTriangle, 54, 64, 1, "XYZRHW orientation check needs at least a 55x55"},
      {"Y mirrored", Image::kMirrored, 64, 64, 1,
       "XYZRHW Y orientation is mirrored: upper-left 0xffff0000 (expected green), lower-left 0xff00ff00"},
      {"the whole target filled", Image::kAllRed, 64, 64, 2, "the corner is 0xffff0000, not the green clear"},
      {"nothing drawn", Image::kAllGreen, 64, 64, 2, "the centre is 0xff00ff00, not the red triangle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    const std::vector<uint32_t> px = image(c.kind, c.w, c.h);
    EXPECT_EQ(vd::d3d8::d3d8_screen_space_pixels_check(px.data(), c.w, c.h), c.failures) << log_.text();
    if (c.line) {
      EXPECT_EQ(log_.count(c.line), 1) << log_.text();
    }
    EXPECT_EQ(log_.count("FAILED -- "), c.failures) << log_.text();
  }
}

// Unwritten dwords count as one failure together, however many there are, while each wrong value
// counts on its own. In the last case dwords 0 and 7 give one failure for the pair, and dword 0
// gives a second because the filler is not the device type either.
TEST_F(D3d8Selftest, TheCapsCheckCountsEachWrongDwordAndTheUnwrittenOnesOnce) {
  const struct {
    const char* what;
    std::vector<std::pair<int, uint32_t>> change;
    int failures;
    const char* line;
  } cases[] = {
      {"as filled", {}, 0, nullptr},
      {"three dwords never written", {{5, 0xAAAAAAAAu}, {30, 0xAAAAAAAAu}, {52, 0xAAAAAAAAu}}, 1,
       "FAIL: 3 caps dword(s) were never written by d3d8_caps_fill"},
      {"another device type", {{0, 2}}, 1, "FAIL: dword 0 is 0x00000002, not the device type"},
      {"a texture width of 0", {{22, 0}}, 1, "FAIL: dword 22 is 0x00000000, not MaxTextureWidth"},
      {"vertex shaders 1.0", {{49, 0xFFFE0100u}}, 1, "FAIL: dword 49 is 0xfffe0100, not VertexShaderVersion 1.1"},
      {"unwritten and wrong", {{0, 0xAAAAAAAAu}, {7, 0xAAAAAAAAu}}, 2, "FAIL: 2 caps dword(s) were never written"},
  };
  D3D8CapsLimits limits;
  d3d8_caps_limits_default(&limits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    D3DCAPS8 caps;
    // The filler 0xAA marks dwords that d3d8_caps_fill leaves alone; the check recognises them by
    // the value 0xAAAAAAAA. It must be laid down before the fill.
    memset(&caps, 0xAA, sizeof caps);
    d3d8_caps_fill(&caps, 0, 1, &limits);
    // Damage is applied after a correct fill, so the listed dwords are the sole difference from
    // the "as filled" case.
    for (const auto& [dword, value] : c.change) caps.dw[dword] = value;
    EXPECT_EQ(vd::d3d8::d3d8_caps_check(&caps, &limits), c.failures) << log_.text();
    if (c.line) {
      EXPECT_EQ(log_.count(c.line), 1) << log_.text();
    }
  }
}

// The drawing steps on lavapipe when the road under them is broken.
class D3d8SelftestBrokenRoad : public D3d8GpuTest {
 protected:
  void SetUp() override {
    D3d8GpuTest::SetUp();
    gpu();
  }
};

TEST_F(D3d8SelftestBrokenRoad, TheDepthStepCatchesARendererWithoutDepthTests) {
  // The switch stays in force until it is turned back, so it is restored right after the step and
  // before any expectation is evaluated.
  gpu_draw_diagnostic_disable_depth(1);
  const int failures = vd::d3d8::d3d8_depth_selftest();
  gpu_draw_diagnostic_disable_depth(0);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(log_.count("d3d8 depth selftest: FAILED -- the centre is BLUE, so the far quad drawn second covered the "
                       "near one."),
            1)
      << log_.text();
  EXPECT_EQ(log_.count("d3d8 depth selftest: FAILED"), 2) << "the failure line and the result line";
  log_.clear();
  // The same step passes once depth tests are back, which ties the failure above to the switch and
  // not to the scene.
  EXPECT_EQ(vd::d3d8::d3d8_depth_selftest(), 0) << log_.text();
}

TEST_F(D3d8SelftestBrokenRoad, TheFanCheckCatchesAPartialExpansion) {
  struct V {
    float x, y, z, rhw;
    uint32_t colour;
  };
  // The centre comes first, then the four corners, with the first corner repeated to close the
  // fan. Four triangles need 4 + 2 = 6 vertices.
  const V fan[6] = {{32, 32, 0.5f, 1, kRed}, {0, 0, 0.5f, 1, kRed},   {64, 0, 0.5f, 1, kRed},
                    {64, 64, 0.5f, 1, kRed}, {0, 64, 0.5f, 1, kRed}, {0, 0, 0.5f, 1, kRed}};
  const uint32_t vb = gpu_buffer_create(vd::gpu::kGpuBufferVertex, sizeof fan);
  ASSERT_NE(vb, 0u);
  ASSERT_EQ(gpu_buffer_upload(vb, 0, fan, sizeof fan), 1);
  D3D8State s;
  d3d8_state_reset(&s);
  // The vertex format must agree with V: a position with rhw, already in screen space, followed by
  // one colour.
  s.vertex_shader = 0x44;
  s.render[22] = {1, 1};
  // The whole fan, then the expansion cut to the first triangle, as a builder that stopped
  // early would hand it over.
  for (uint32_t triangles : {4u, 1u}) {
    SCOPED_TRACE(triangles);
    D3D8DrawRequest r{};
    r.vertex_buffer = vb, r.vertex_bytes = sizeof fan, r.stride = sizeof(V);
    r.primitive_type = kD3dPtTriangleFan, r.primitive_count = 4;
    vd::gpu::GpuDraw d;
    ASSERT_EQ(d3d8_build_draw(&s, &r, &d), 1) << log_.text();
    // The request still asks for four triangles; the count is cut after the build, so the vertices
    // are the same in both rounds and just the number drawn differs.
    d.primitive_count = triangles;
    // The target is cleared to opaque blue, so a pixel that no triangle reached can be told from
    // the red fan.
    ASSERT_EQ(gpu_offscreen_begin(64, 64, 0, 0, 1, 1), 1);
    EXPECT_EQ(gpu_draw(&d), 1) << log_.text();
    std::vector<uint32_t> px(64 * 64);
    ASSERT_EQ(gpu_offscreen_read(px.data(), uint32_t(px.size() * 4)), 1);
    gpu_offscreen_end();
    d3d8_release_draw(&d);
    const int red = vd::d3d8::d3d8_fan_corners_red(px.data(), 64, 0);
    if (triangles == 4)
      EXPECT_EQ(red, 4);
    else
      EXPECT_LT(red, 4);
    // This is row 32, column 12, inside the left wedge, which the fan's last triangle covers. It
    // is red after four triangles and keeps the blue clear after one, since the first triangle
    // covers just the top wedge.
    EXPECT_EQ(px[32 * 64 + 32 - 20] == kBlue, triangles == 1) << "the left of the centre is outside the wedge";
  }
  gpu_buffer_destroy(vb);
}

// The order matters: the first report relies on the reset in SetUp to find the host disabled, and
// the second must print the full heading once it has been enabled.
TEST_F(D3d8Selftest, TheReportSaysWhetherTheHostWasEnabled) {
  vd::d3d8::d3d8_host_report();
  EXPECT_EQ(log_.count("d3d8: the host Direct3D 8 was NOT enabled this run, so nothing here was exercised."), 1);
  EXPECT_EQ(log_.count("=== host Direct3D 8 ==="), 0);
  vd::d3d8::d3d8_host_enable();
  vd::d3d8::d3d8_host_report();
  EXPECT_EQ(log_.count("=== host Direct3D 8 ==="), 1) << log_.text();
}

TEST_F(D3d8Selftest, TheLightSlotRetainsItsDiffuse) {
  EXPECT_EQ(vd::d3d8::d3d8_light_selftest(), 0) << log_.text();
  float diffuse[3] = {};
  // Reads back the light the self-test left in slot 51. Three different components are compared,
  // so swapped or repeated channels would show.
  ASSERT_TRUE(d3d8_last_setlight_diffuse(51, diffuse));
  EXPECT_FLOAT_EQ(diffuse[0], 0.25f);
  EXPECT_FLOAT_EQ(diffuse[1], 0.5f);
  EXPECT_FLOAT_EQ(diffuse[2], 0.75f);
}

}  // namespace
