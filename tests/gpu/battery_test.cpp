// The GPU self-test battery: the runner's status and tally for rows that pass, skip and
// fail, and the whole battery on this machine's software driver.
#include "gpu/battery.h"
#include "gpu/selftest_support.h"
#include "renderer_test_support.h"

namespace vd::gpu::test {
namespace {

// The runner takes a row's return value as its outcome: 0 is a pass, 77 a skip, anything else a
// failure. The two failing stubs return different codes so that a test can tell whose code came
// back.
int pass() { return 0; }
int skip() { return 77; }
int fail3() { return 3; }
int fail5() { return 5; }

class RendererBattery : public ::testing::Test {
 protected:
  LogCapture log_;
};

TEST_F(RendererBattery, StatusIsTheFirstFailureElsePassElseUnproven) {
  // In "failures" rows b and d fail with 3 and 5, and the status is 3 because b runs first. A skip
  // ahead of a failure does not hide it, and one pass among skips is enough for 0.
  const struct {
    const char* what;
    std::vector<GpuBatteryRow> rows;
    int status;
    const char* tally;
    int unproven;
  } cases[] = {
      {"only skips", {{"a", skip}, {"b", skip}}, 77, "gpu selftests: 0 of 2 passed, 2 skipped, 0 failed.", 1},
      {"failures", {{"a", pass}, {"b", fail3}, {"c", skip}, {"d", fail5}}, 3,
       "gpu selftests: 1 of 4 passed, 1 skipped, 2 failed.", 0},
      {"failure without a pass", {{"a", skip}, {"b", fail5}}, 5, "gpu selftests: 0 of 2 passed, 1 skipped, 1 failed.",
       0},
      {"passes and skips", {{"a", skip}, {"b", pass}}, 0, "gpu selftests: 1 of 2 passed, 1 skipped, 0 failed.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log outlives a case, so the unproven line from "only skips" would otherwise be counted
    // again in later cases that expect 0.
    log_.clear();
    EXPECT_EQ(gpu_battery_run(c.rows.data(), c.rows.size()), c.status);
    EXPECT_EQ(log_.count(c.tally), 1) << log_.text();
    EXPECT_EQ(log_.count("gpu selftests: none of the 2 checks could run, so this build's renderer is unproven rather "
                         "than working."),
              c.unproven);
  }
  log_.clear();
  const GpuBatteryRow rows[] = {{"shade", fail3}, {"window", skip}};
  gpu_battery_run(rows, 2);
  EXPECT_EQ(log_.count("gpu selftests: shade FAILED (3)."), 1);
  EXPECT_EQ(log_.count("gpu selftests: window could not run on this build."), 1);
}

TEST_F(RendererBattery, TheWholeBatteryPassesOnTheSoftwareDriver) {
  renderer_environment();
  EXPECT_EQ(gpu_host_selftest(), 0) << log_.text();
  // The passed count is left open because checks may skip here; only the row total of 16 and zero
  // failures are fixed.
  EXPECT_EQ(log_.count(" of 16 passed, "), 1) << log_.text();
  EXPECT_EQ(log_.count(", 0 failed."), 1) << log_.text();
}

TEST_F(RendererBattery, TheFrameDrawCheckNamesTheWrongPixel) {
  std::vector<uint32_t> px(64 * 64, selftest::kBlue);
  // Pixels are indexed y * 64 + x, so this is the centre, where red is accepted.
  px[32 * 64 + 32] = selftest::kRed;
  EXPECT_EQ(check_image(px, 64, 64), 0);
  px[1 * 64 + 1] = selftest::kRed;
  EXPECT_EQ(check_image(px, 64, 64), 1);
  EXPECT_EQ(log_.count("gpu frame-draw selftest: FAILED -- scene pixel (1,1) is 0xffff0000, expected 0xff0000ff (a "
                       "corner outside the triangle, which must still be the clear colour)"),
            1)
      << log_.text();
}

}  // namespace
}  // namespace vd::gpu::test
