// The configuration directory and directory_create.
#include "config/config_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Checks where the configuration directory is looked up and how directory_create builds a path, in
// scratch directories named after the process so that parallel runs do not meet. The look-up reads
// the environment on each call, so changing HOME between calls changes the answer.
TEST(ConfigDirectory, FollowsTheUserDataDirectory) {
  const char* home = getenv("HOME");
  // Copied, because a later setenv may invalidate the pointer getenv returned.
  std::string saved = home ? home : "";
  const char* xdg = getenv("XDG_CONFIG_HOME");
  std::string xdg_saved = xdg ? xdg : "";
  fs::path root = fs::path(testing::TempDir()) / ("vd_cfgdir_" + std::to_string(getpid()));
  fs::remove_all(root);
  // XDG_CONFIG_HOME would take the place of HOME/.config, so it has to be out of the way.
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", root.c_str(), 1);
  EXPECT_EQ(std::string(vd::config::config_directory()), (root / ".config" / "vordo").string());
  EXPECT_FALSE(fs::exists(root)) << "the look-up creates nothing";
  EXPECT_EQ(vd::config::config_directory_ensure(), 1);
  EXPECT_TRUE(fs::is_directory(root / ".config" / "vordo"));
  setenv("HOME", "relative", 1);
  EXPECT_EQ(vd::config::config_directory(), nullptr);
  // With no usable path there is nothing to create, so ensure reports failure.
  EXPECT_EQ(vd::config::config_directory_ensure(), 0);
  setenv("HOME", saved.c_str(), 1);
  if (xdg) setenv("XDG_CONFIG_HOME", xdg_saved.c_str(), 1);
  fs::remove_all(root);
}

TEST(ConfigDirectory, DirectoryCreate) {
  fs::path root = fs::path(testing::TempDir()) / ("vd_mkdir_" + std::to_string(getpid()));
  fs::remove_all(root);
  EXPECT_EQ(vd::config::directory_create((root / "a" / "b" / "c").c_str()), 1);
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  EXPECT_EQ(vd::config::directory_create(((root / "a" / "d").string() + "/").c_str()), 1) << "trailing separator";
  EXPECT_EQ(vd::config::directory_create((root / "a").c_str()), 1) << "already there";
  EXPECT_EQ(vd::config::directory_create(nullptr), 0);
  EXPECT_EQ(vd::config::directory_create(""), 0);
  // A plain file in the middle of the path cannot hold a directory.
  std::ofstream(root / "file") << "x";
  EXPECT_EQ(vd::config::directory_create((root / "file" / "below").c_str()), 0);

  std::string base = (root / "long").string() + "/";
  // 511 characters is the longest path accepted and 512 is refused. The separators put in below
  // need the base to be shorter than 211 characters.
  std::string p511 = base + std::string(511 - base.size(), 'x');
  std::string p512 = base + std::string(512 - base.size(), 'y');
  // Component names are limited to 255 bytes, so split the long tails.
  for (size_t at : {base.size() + 150, base.size() + 300}) p511[at] = p512[at] = '/';
  EXPECT_EQ(vd::config::directory_create(p511.c_str()), 1);
  EXPECT_EQ(vd::config::directory_create(p512.c_str()), 0);
  // The different filling letter keeps this check apart from the path created just before.
  EXPECT_FALSE(fs::exists(p512));
  fs::remove_all(root);
}

}  // namespace
