// The --d3d8-selftest battery and the host report, run the way the start-up runs them.
#include "d3d8/draw.h"
#include "d3d8_test_support.h"

namespace vd::d3d8 {
int d3d8_host_selftest();
void d3d8_host_report();
int d3d8_gamma_selftest();
int d3d8_light_selftest();
}  // namespace vd::d3d8

namespace {

using d3d8test::D3d8Test;

class D3d8Selftest : public D3d8Test {
 protected:
  void SetUp() override {
    D3d8Test::SetUp();
    vd::d3d8::d3d8_reset_for_tests();
  }
};

TEST_F(D3d8Selftest, TheBatteryPassesAndItsTotalIsTheFailureCount) {
  EXPECT_EQ(vd::d3d8::d3d8_host_selftest(), 0) << log_.text();
  EXPECT_EQ(log_.count("d3d8: SELF-TEST PASSED -- 0 failure(s)"), 1) << log_.text();
  EXPECT_EQ(log_.count("FAILED"), 0) << log_.text();
  for (const char* banner : {"=== d3d8 pixel-shader selftest: through the device vtable ===",
                             "=== d3d8 gamma selftest: through the device vtable ===",
                             "=== d3d8 light-slot selftest: stock index 51 through the device vtable ===",
                             "=== d3d8 GetDirect3D selftest: through the device vtable ==="})
    EXPECT_EQ(log_.count(banner), 1) << banner;
}

TEST_F(D3d8Selftest, GetDirect3DPassesWhenTheObjectAlreadyExists) {
  d3d8_the_direct3d8_ensure();
  EXPECT_EQ(vd::d3d8::d3d8_host_selftest(), 0) << log_.text();
}

TEST_F(D3d8Selftest, TheLightSlotRetainsItsDiffuse) {
  EXPECT_EQ(vd::d3d8::d3d8_light_selftest(), 0) << log_.text();
  float diffuse[3] = {};
  ASSERT_TRUE(d3d8_last_setlight_diffuse(51, diffuse));
  EXPECT_FLOAT_EQ(diffuse[0], 0.25f);
  EXPECT_FLOAT_EQ(diffuse[1], 0.5f);
  EXPECT_FLOAT_EQ(diffuse[2], 0.75f);
}

TEST_F(D3d8Selftest, TheReportSaysWhetherTheHostWasEnabled) {
  vd::d3d8::d3d8_host_report();
  EXPECT_EQ(log_.count("d3d8: the host Direct3D 8 was NOT enabled this run, so nothing here was exercised."), 1);
  EXPECT_EQ(log_.count("=== host Direct3D 8 ==="), 0);
  vd::d3d8::d3d8_host_enable();
  vd::d3d8::d3d8_host_report();
  EXPECT_EQ(log_.count("=== host Direct3D 8 ==="), 1) << log_.text();
}

}  // namespace
