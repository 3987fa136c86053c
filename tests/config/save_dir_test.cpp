// The save directory and the settings store on top of it. Both decide once per process,
// so every case runs in a child process of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/settings.h"
#include "config/save_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ExitedWithCode;

// Runs the save directory and settings store code in forked children and reports back through the
// exit code. A failed EXPECT inside a child would not reach the parent, so CHILD_CHECK prints the
// condition to stderr and exits with 1, while a case that gets through ends with 0. The parent
// prepares files under root, and the child calls environment() before its first call into the code
// under test, because the first answer is kept for the rest of the process. _Exit skips static
// destructors and exit handlers.
#define CHILD_CHECK(cond)                                          \
  do {                                                             \
    if (!(cond)) {                                                 \
      std::fprintf(stderr, "child check failed: %s\n", #cond);     \
      std::fflush(stderr);                                         \
      std::_Exit(1);                                               \
    }                                                              \
  } while (0)

class SaveDir : public ::testing::Test {
 public:
  fs::path root;

  // In the fast style the child is a plain fork that goes on from the EXPECT_EXIT statement, with
  // the parent's locals and the root that the parent has already filled.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "fast"); }
  void SetUp() override {
    // The process id and the test name keep parallel runs out of each other's directories.
    root = fs::temp_directory_path() / ("vd-savedir-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  // The environment a child starts from: no inherited save or log redirection.
  void environment(const char* save_dir, const fs::path& config_home) {
    ::unsetenv("TARSEL_LOG_FILE");
    // A null pointer removes the variable, whereas "" sets it to an empty value, the case
    // EmptyOverrideFallsBackToTheUserDataDirectory needs.
    if (save_dir) ::setenv("VD_SAVE_DIR", save_dir, 1);
    else ::unsetenv("VD_SAVE_DIR");
    ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
  }
};

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST_F(SaveDir, OverrideIsCreatedWithItsParentsAndKeptForTheRun) {
  const std::string wanted = (root / "a/b/c/saves").string();
  // None of a, b and c exists yet, so the whole chain has to be made. Changing VD_SAVE_DIR after
  // the first call neither changes the answer nor creates the new directory.
  EXPECT_EXIT(
      {
        environment(wanted.c_str(), root / "config");
        const char* dir = vd::native::save_dir();
        CHILD_CHECK(dir && wanted == dir);
        CHILD_CHECK(is_dir(wanted));
        ::setenv("VD_SAVE_DIR", (root / "elsewhere").c_str(), 1);
        CHILD_CHECK(std::strcmp(vd::native::save_dir(), wanted.c_str()) == 0);
        CHILD_CHECK(!fs::exists(root / "elsewhere"));
        CHILD_CHECK(!fs::exists(root / "config"));  // the user data directory is not made when unused
        std::_Exit(0);
      },
      ExitedWithCode(0), "");
}

TEST_F(SaveDir, EmptyOverrideFallsBackToTheUserDataDirectory) {
  EXPECT_EXIT(
      {
        environment("", root / "config");
        const std::string expect = (root / "config/vordo").string();
        CHILD_CHECK(expect == vd::native::save_dir());
        CHILD_CHECK(is_dir(expect));
        std::_Exit(0);
      },
      ExitedWithCode(0), "");
}

TEST_F(SaveDir, UncreatableDirectoryGivesTheEmptyTextAndTheStoreRunsOnDefaults) {
  // A regular file in the middle of the path makes creation fail even for root, which a permission
  // bit would not. The child asks twice, so the failed answer is checked on the repeated call as
  // well.
  std::ofstream(root / "file") << "not a directory";
  const std::string wanted = (root / "file/saves").string();
  EXPECT_EXIT(
      {
        environment(wanted.c_str(), root / "config");
        CHILD_CHECK(std::strcmp(vd::native::save_dir(), "") == 0);
        CHILD_CHECK(std::strcmp(vd::native::save_dir(), "") == 0);
        vd::config::Settings defaults;
        vd::config::settings_defaults(&defaults);
        CHILD_CHECK(std::memcmp(&vd::config::settings_store(), &defaults, sizeof defaults) == 0);
        CHILD_CHECK(vd::config::settings_store_path() == nullptr);
        char message[128] = {};
        CHILD_CHECK(vd::config::settings_store_save(message, sizeof message) == 0);
        CHILD_CHECK(std::strcmp(message, "settings path is unavailable") == 0);
        std::_Exit(0);
      },
      ExitedWithCode(0),
      "could not create the save directory .*file/saves(.|\n)*SETTINGS: save directory is unavailable; defaults are "
      "active but changes cannot be persisted\\.");
}

TEST_F(SaveDir, StoreLoadsEditsAndSavesTheFile) {
  const fs::path saves = root / "saves";
  fs::create_directories(saves);
  std::ofstream(saves / "vdnative.conf") << "video.width=1920\nboot.mode=menu\n";
  // The store hands out one shared record, which is edited in place and then saved. Reading the
  // file into a separate record gives the 1920 that was loaded and the new height of 1200, so
  // saving keeps the values that were not touched.
  EXPECT_EXIT(
      {
        environment(saves.c_str(), root / "config");
        const std::string path = (saves / "vdnative.conf").string();
        CHILD_CHECK(vd::config::settings_store_path() && path == vd::config::settings_store_path());
        vd::config::Settings& s = vd::config::settings_store();
        CHILD_CHECK(s.width == 1920 && s.boot_mode == vd::config::BootMode::menu);
        CHILD_CHECK(&s == &vd::config::settings_store());
        s.height = 1200;
        char message[256] = {};
        CHILD_CHECK(vd::config::settings_store_save(message, sizeof message) == 1);
        CHILD_CHECK(std::strcmp(message, "settings saved") == 0);
        vd::config::Settings back;
        CHILD_CHECK(vd::config::settings_load(&back, path.c_str(), nullptr, 0) == 1);
        CHILD_CHECK(back.width == 1920 && back.height == 1200);
        std::_Exit(0);
      },
      ExitedWithCode(0), "SETTINGS: settings loaded \\(.*vdnative\\.conf\\)\\.");
}

TEST_F(SaveDir, StoreRejectsAnInvalidFileWhole) {
  const fs::path saves = root / "saves";
  fs::create_directories(saves);
  // The first line is good by itself, but the second is refused, so the width must stay at its
  // default too. The file must also come through unchanged, byte for byte.
  const std::string bad = "video.width=1920\nvideo.height=99999\n";
  std::ofstream(saves / "vdnative.conf") << bad;
  EXPECT_EXIT(
      {
        environment(saves.c_str(), root / "config");
        vd::config::Settings defaults;
        vd::config::settings_defaults(&defaults);
        CHILD_CHECK(std::memcmp(&vd::config::settings_store(), &defaults, sizeof defaults) == 0);
        std::ifstream f(saves / "vdnative.conf");
        CHILD_CHECK(std::string(std::istreambuf_iterator<char>(f), {}) == bad);
        std::_Exit(0);
      },
      ExitedWithCode(0),
      "SETTINGS: .*vdnative\\.conf:2 has an unknown key or invalid value\\. The invalid file was NOT partly applied; "
      "complete defaults are active\\.");
}

TEST_F(SaveDir, StoreRefusesATooLongPath) {
  // Names of 200 letters are added until the path has at least 1190 characters, so it ends below
  // 1400. The system can still create such a directory, so the refusal comes from the store's own
  // limit and not from a failed mkdir.
  fs::path deep = root;
  while (deep.string().size() < 1190) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  EXPECT_EXIT(
      {
        environment(deep.c_str(), root / "config");
        CHILD_CHECK(vd::config::settings_store_path() == nullptr);
        std::_Exit(0);
      },
      ExitedWithCode(0), "SETTINGS: save directory path is too long; defaults are active but changes cannot be persisted\\.");
}

}  // namespace
