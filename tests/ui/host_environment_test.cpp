// What the overlay host reads from the environment, in a program of its own that starts no
// GPU driver (the variables are set between tests, with no driver thread running):
// VD_SETTINGS_OPEN on the first frame only, and the UI resource folder of
// VD_UI_RESOURCE_DIR or the build's default, and the window icon taken from it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/renderer_test_support.h"
#include "ui/ui_host.h"
#include "win32/user32/window_services.h"

namespace vd::ui {
namespace {

class UiHostEnvironment : public ::testing::Test {
 protected:
  void SetUp() override { ui_reset_for_test(); }
  void TearDown() override {
    unsetenv("VD_SETTINGS_OPEN");
    unsetenv("VD_UI_RESOURCE_DIR");
    ui_reset_for_test();
  }
  vd::gpu::test::LogCapture log_;
};

TEST_F(UiHostEnvironment, SettingsOpenOnTheFirstFrameUnlessEmptyOrZero) {
  struct Case {
    const char* value;  // null: unset
    int opens;
  };
  const Case cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"00", 0}, {"1", 1}, {"yes", 1}, {" ", 1}, {"10", 1}};
  for (const Case& c : cases) {
    ui_reset_for_test();
    log_.clear();
    if (c.value) setenv("VD_SETTINGS_OPEN", c.value, 1);
    else unsetenv("VD_SETTINGS_OPEN");
    // The environment is read before the frame's pieces are looked at: a frame without a
    // device still reads it.
    ui_render(nullptr, nullptr, nullptr, 0, 0, nullptr);
    const std::string what = c.value ? std::string("\"") + c.value + "\"" : "unset";
    EXPECT_EQ(settings_overlay_visible(), c.opens) << what;
    EXPECT_EQ(log_.count("UI: VD_SETTINGS_OPEN requested the settings overlay at startup."), c.opens) << what;
    // Once per process: hidden again, the variable does not reopen it.
    settings_overlay_hide();
    ui_render(nullptr, nullptr, nullptr, 0, 0, nullptr);
    EXPECT_EQ(settings_overlay_visible(), 0) << what;
    EXPECT_EQ(log_.count("VD_SETTINGS_OPEN"), c.opens) << what;
  }
}

TEST_F(UiHostEnvironment, ResourcePathsFromTheVariableOrTheBuildsFolder) {
  EXPECT_EQ(std::string(ui_resource_path("app_icon.svg")), std::string(VD_BINARY_DIR) + "/ui/app_icon.svg");
  setenv("VD_UI_RESOURCE_DIR", "", 1);
  EXPECT_EQ(std::string(ui_resource_path("x")), std::string(VD_BINARY_DIR) + "/ui/x") << "empty: the default";
  setenv("VD_UI_RESOURCE_DIR", "/opt/vordo/ui", 1);
  EXPECT_STREQ(ui_resource_path("LatoLatin-Bold.ttf"), "/opt/vordo/ui/LatoLatin-Bold.ttf");
  EXPECT_STREQ(ui_resource_path(nullptr), "/opt/vordo/ui/");
  // One shared buffer, cut at 4095 characters.
  const char* first = ui_resource_path("a");
  EXPECT_EQ(ui_resource_path("b"), first);
  EXPECT_STREQ(first, "/opt/vordo/ui/b");
  const std::string long_name(5000, 'n');
  const char* cut = ui_resource_path(long_name.c_str());
  EXPECT_EQ(strlen(cut), 4095u);
  EXPECT_EQ(std::string(cut).substr(0, 14), "/opt/vordo/ui/");
}

TEST_F(UiHostEnvironment, TheWindowIconLoadsFromTheResourceFolder) {
  {
    WindowIcon icon;
    icon.apply(nullptr);
  }
  EXPECT_EQ(log_.count("window icon:"), 0) << log_.text();
  setenv("VD_UI_RESOURCE_DIR", "/nonexistent-vd-ui", 1);
  {
    WindowIcon icon;
    icon.apply(nullptr);
  }
  EXPECT_EQ(log_.count("window icon: /nonexistent-vd-ui/app_icon.svg: "), 1) << log_.text();
}

}  // namespace
}  // namespace vd::ui
