// The override table and its process-environment accessors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/overrides.h"

using vd::config::ConfigOverride;

namespace {

// Checks the table of override names in both directions, then the two environments behind it. The
// config_override calls work on the process environment itself, so getenv sees their changes at
// once. The guest_environment calls work on a separate table that is filled from the process
// environment once and goes its own way afterwards. Both outlive a test, so the tests set, clear
// and reseed what they depend on.
TEST(Overrides, TableHasSeventyFiveDistinctNamesInOrder) {
  std::set<std::string> names;
  for (int i = 0; i < vd::config::kConfigOverrideCount; ++i) {
    const char* name = vd::config::config_override_name(static_cast<ConfigOverride>(i));
    ASSERT_NE(name, nullptr) << i;
    names.insert(name);
    ConfigOverride back;
    ASSERT_EQ(vd::config::config_override_from_name(name, &back), 1) << name;
    // Name and index must lead back to each other; a duplicate name could not do so for both of
    // its entries.
    EXPECT_EQ(static_cast<int>(back), i);
  }
  EXPECT_EQ(names.size(), 75u);
  EXPECT_STREQ(vd::config::config_override_name(ConfigOverride::DISPLAY), "DISPLAY");
  EXPECT_STREQ(vd::config::config_override_name(ConfigOverride::GAME_PC_DIR), "GAME_PC_DIR");
  EXPECT_STREQ(vd::config::config_override_name(ConfigOverride::VD_LOG_DIR), "VD_LOG_DIR");
  // The round trip alone would also pass on a table whose order had shifted, so one position is
  // pinned.
  EXPECT_EQ(static_cast<int>(ConfigOverride::VK_ICD_FILENAMES), 63);
  // Valid indexes run from 0 to 74, so 75 is the first one outside.
  EXPECT_EQ(vd::config::config_override_name(static_cast<ConfigOverride>(75)), nullptr);
}

TEST(Overrides, LookUpByNameIsExact) {
  // Failed look-ups must leave the output alone, so this starting value has to survive to the end
  // of the test.
  ConfigOverride out = ConfigOverride::DISPLAY;
  // Wrong case, a trailing blank and a mere prefix of a real name all count as unknown.
  for (const char* name : {"vd_log_dir", "VD_LOG_DIR ", "TARSEL_DEBUG", "VD_JIT_CACHE", "", "VD_LOG"}) {
    EXPECT_EQ(vd::config::config_override_from_name(name, &out), 0) << name;
  }
  EXPECT_EQ(vd::config::config_override_from_name(nullptr, &out), 0);
  // The name exists, but without a place for the result the look-up still reports failure.
  EXPECT_EQ(vd::config::config_override_from_name("VD_SHOT", nullptr), 0);
  EXPECT_EQ(out, ConfigOverride::DISPLAY);
}

TEST(Overrides, SetGetAndOverwriteRules) {
  auto which = ConfigOverride::VD_SHOT_KEEP;
  unsetenv("VD_SHOT_KEEP");
  EXPECT_EQ(vd::config::config_override_get(which), nullptr);
  EXPECT_EQ(vd::config::config_override_set(which, "3", 0), 0);
  EXPECT_STREQ(vd::config::config_override_get(which), "3");
  // The return value is 0 even though the old value stays, so success does not mean that the new
  // text was stored.
  EXPECT_EQ(vd::config::config_override_set(which, "4", 0), 0);
  EXPECT_STREQ(vd::config::config_override_get(which), "3") << "no overwrite keeps the value";
  EXPECT_EQ(vd::config::config_override_set(which, "5", 1), 0);
  EXPECT_STREQ(getenv("VD_SHOT_KEEP"), "5") << "readers see the change at once";
  EXPECT_EQ(vd::config::config_override_set(which, "", 1), 0);
  EXPECT_EQ(getenv("VD_SHOT_KEEP"), nullptr) << "the empty text removes the name";
  // Null is an error here, unlike the empty text above, which removes the name.
  EXPECT_EQ(vd::config::config_override_set(which, nullptr, 1), -1);
  EXPECT_EQ(vd::config::config_override_set(static_cast<ConfigOverride>(75), "x", 1), -1);
  EXPECT_EQ(vd::config::config_override_get(static_cast<ConfigOverride>(75)), nullptr);
  EXPECT_EQ(vd::config::config_override_unset(static_cast<ConfigOverride>(80)), -1);
  // The name was removed above, so it is set again to give the unset something to remove.
  setenv("VD_SHOT_KEEP", "9", 1);
  EXPECT_EQ(vd::config::config_override_unset(which), 0);
  EXPECT_EQ(getenv("VD_SHOT_KEEP"), nullptr);
}

// The guest's environment is a copy of the process environment taken once: what the guest
// sets is read back by the guest and never reaches the host's environment.
TEST(Overrides, GuestEnvironmentIsItsOwnCopy) {
  setenv("VDTEST_GUEST_SEED", "host", 1);
  setenv("VD_SHOT", "host.ppm", 1);
  // A copy taken by an earlier test would lack the two names just set, so it is dropped before
  // seeding.
  vd::config::guest_environment_reset_for_tests();
  vd::config::guest_environment_seed();
  setenv("VDTEST_GUEST_LATE", "1", 1);  // after the copy: the guest never sees it
  EXPECT_STREQ(vd::config::guest_environment_get("VDTEST_GUEST_SEED"), "host");
  EXPECT_STREQ(vd::config::guest_environment_get("vdtest_guest_seed"), "host") << "names compare without case";
  EXPECT_EQ(vd::config::guest_environment_get("VDTEST_GUEST_LATE"), nullptr);
  EXPECT_EQ(vd::config::guest_environment_get(nullptr), nullptr);

  struct Bad {
    const char* name;
  } bad[] = {{nullptr}, {""}, {"A=B"}};
  // An entry has the form NAME=value, so a name containing '=' could not be told from its value.
  for (const Bad& b : bad) EXPECT_EQ(vd::config::guest_environment_set(b.name, "x"), -1) << (b.name ? b.name : "null");

  // A guest change, of a name the host has and of one it has not, stays in the guest's table.
  EXPECT_EQ(vd::config::guest_environment_set("VD_SHOT", "guest.ppm"), 0);
  EXPECT_EQ(vd::config::guest_environment_set("VDTEST_GUEST", "abc"), 0);
  EXPECT_EQ(vd::config::guest_environment_set("VDTEST_GUEST_EMPTY", ""), 0);
  EXPECT_STREQ(vd::config::guest_environment_get("VD_SHOT"), "guest.ppm");
  EXPECT_STREQ(vd::config::guest_environment_get("VDTEST_GUEST"), "abc");
  // Here the guest's table differs from config_override_set, where the empty text removes the
  // name.
  EXPECT_STREQ(vd::config::guest_environment_get("VDTEST_GUEST_EMPTY"), "") << "the empty text is a value";
  EXPECT_STREQ(getenv("VD_SHOT"), "host.ppm");
  EXPECT_STREQ(vd::config::config_override_get(ConfigOverride::VD_SHOT), "host.ppm");
  EXPECT_EQ(getenv("VDTEST_GUEST"), nullptr);
  EXPECT_EQ(getenv("VDTEST_GUEST_EMPTY"), nullptr);

  std::vector<std::string> seen;
  vd::config::guest_environment_visit(
      [](const char* entry, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(entry); }, &seen);
  // A null callback is accepted and visits nothing.
  vd::config::guest_environment_visit(nullptr, nullptr);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "VDTEST_GUEST_SEED=host"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "VD_SHOT=guest.ppm"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "VD_SHOT=host.ppm"), seen.end()) << "one entry per name";
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "VDTEST_GUEST_EMPTY=") << "a new name goes last";

  // Removing a name (a null value) removes it from the guest's table only.
  EXPECT_EQ(vd::config::guest_environment_set("vdtest_guest_seed", nullptr), 0);
  EXPECT_EQ(vd::config::guest_environment_get("VDTEST_GUEST_SEED"), nullptr);
  EXPECT_STREQ(getenv("VDTEST_GUEST_SEED"), "host");
  // Removing a name that was never there counts as success.
  EXPECT_EQ(vd::config::guest_environment_set("VDTEST_NEVER_SET", nullptr), 0);

  vd::config::guest_environment_reset_for_tests();
  // No seed call comes between the reset and this look-up, so the look-up takes the new copy
  // itself.
  EXPECT_STREQ(vd::config::guest_environment_get("VD_SHOT"), "host.ppm") << "a fresh copy after the reset";
  for (const char* name : {"VDTEST_GUEST_SEED", "VD_SHOT", "VDTEST_GUEST_LATE"}) unsetenv(name);
  // The copy taken above still holds the test's names; dropping it keeps them from later tests.
  vd::config::guest_environment_reset_for_tests();
}

}  // namespace
