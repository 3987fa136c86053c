// The override table and its process-environment accessors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "config/overrides.h"

using vd::config::ConfigOverride;

namespace {

TEST(Overrides, TableHasSeventyFiveDistinctNamesInOrder) {
  std::set<std::string> names;
  for (int i = 0; i < vd::config::kConfigOverrideCount; ++i) {
    const char* name = vd::config::config_override_name(static_cast<ConfigOverride>(i));
    ASSERT_NE(name, nullptr) << i;
    names.insert(name);
    ConfigOverride back;
    ASSERT_EQ(vd::config::config_override_from_name(name, &back), 1) << name;
    EXPECT_EQ(static_cast<int>(back), i);
  }
  EXPECT_EQ(names.size(), 75u);
  EXPECT_STREQ(vd::config::config_override_name(ConfigOverride::DISPLAY), "DISPLAY");
  EXPECT_STREQ(vd::config::config_override_name(ConfigOverride::GAME_PC_DIR), "GAME_PC_DIR");
  EXPECT_STREQ(vd::config::config_override_name(ConfigOverride::VD_LOG_DIR), "VD_LOG_DIR");
  EXPECT_EQ(static_cast<int>(ConfigOverride::VK_ICD_FILENAMES), 63);
  EXPECT_EQ(vd::config::config_override_name(static_cast<ConfigOverride>(75)), nullptr);
}

TEST(Overrides, LookUpByNameIsExact) {
  ConfigOverride out = ConfigOverride::DISPLAY;
  for (const char* name : {"vd_log_dir", "VD_LOG_DIR ", "TARSEL_DEBUG", "VD_JIT_CACHE", "", "VD_LOG"}) {
    EXPECT_EQ(vd::config::config_override_from_name(name, &out), 0) << name;
  }
  EXPECT_EQ(vd::config::config_override_from_name(nullptr, &out), 0);
  EXPECT_EQ(vd::config::config_override_from_name("VD_SHOT", nullptr), 0);
  EXPECT_EQ(out, ConfigOverride::DISPLAY);
}

TEST(Overrides, SetGetAndOverwriteRules) {
  auto which = ConfigOverride::VD_SHOT_KEEP;
  unsetenv("VD_SHOT_KEEP");
  EXPECT_EQ(vd::config::config_override_get(which), nullptr);
  EXPECT_EQ(vd::config::config_override_set(which, "3", 0), 0);
  EXPECT_STREQ(vd::config::config_override_get(which), "3");
  EXPECT_EQ(vd::config::config_override_set(which, "4", 0), 0);
  EXPECT_STREQ(vd::config::config_override_get(which), "3") << "no overwrite keeps the value";
  EXPECT_EQ(vd::config::config_override_set(which, "5", 1), 0);
  EXPECT_STREQ(getenv("VD_SHOT_KEEP"), "5") << "readers see the change at once";
  EXPECT_EQ(vd::config::config_override_set(which, "", 1), 0);
  EXPECT_EQ(getenv("VD_SHOT_KEEP"), nullptr) << "the empty text removes the name";
  EXPECT_EQ(vd::config::config_override_set(which, nullptr, 1), -1);
  EXPECT_EQ(vd::config::config_override_set(static_cast<ConfigOverride>(75), "x", 1), -1);
  EXPECT_EQ(vd::config::config_override_get(static_cast<ConfigOverride>(75)), nullptr);
  EXPECT_EQ(vd::config::config_override_unset(static_cast<ConfigOverride>(80)), -1);
  setenv("VD_SHOT_KEEP", "9", 1);
  EXPECT_EQ(vd::config::config_override_unset(which), 0);
  EXPECT_EQ(getenv("VD_SHOT_KEEP"), nullptr);
}

TEST(Overrides, GuestEnvironmentIsTheProcessEnvironment) {
  EXPECT_EQ(vd::config::guest_environment_set(nullptr, "x"), -1);
  EXPECT_EQ(vd::config::guest_environment_set("", "x"), -1);
  EXPECT_EQ(vd::config::guest_environment_set("VDTEST_GUEST", "abc"), 0);
  EXPECT_STREQ(vd::config::guest_environment_get("VDTEST_GUEST"), "abc");
  EXPECT_EQ(vd::config::guest_environment_get(nullptr), nullptr);
  std::vector<std::string> seen;
  vd::config::guest_environment_visit(
      [](const char* entry, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(entry); }, &seen);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "VDTEST_GUEST=abc"), seen.end());
  vd::config::guest_environment_visit(nullptr, nullptr);
  EXPECT_EQ(vd::config::guest_environment_set("VDTEST_GUEST", nullptr), 0);
  EXPECT_EQ(getenv("VDTEST_GUEST"), nullptr);
}

}  // namespace
