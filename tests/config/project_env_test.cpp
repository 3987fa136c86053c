// The ".env" loader: search order, parsing, precedence and the trust check.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/project_env.h"
#include "tarsel/log.h"

namespace fs = std::filesystem;

namespace {

// Drives the loader with real files in a scratch directory and judges it by its return code, the
// process environment afterwards and the captured log. SetUp builds bin/sub and work, clears the
// variables under test and points the log sink at log_; TearDown undoes this so that tests in one
// process do not see each other's values. write() makes a file with a chosen mode, and load() puts
// one in bin and searches from there. A result of 1 means a file was read, -1 that one was
// refused, 0 that none was found.
class ProjectEnv : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) / ("vd_env_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin" / "sub");
    fs::create_directories(root_ / "work");
    // A variable inherited from the shell would count as a launcher value and beat the file, so
    // the names are cleared before a test as well as after it.
    for (const char* n : kNames) unsetenv(n);
    tarsel::set_sink([this](tarsel::Level, std::string_view line) { log_ += std::string(line) + "\n"; });
  }
  void TearDown() override {
    // The sink's lambda holds this fixture's address, so it is taken out before the fixture goes
    // away.
    tarsel::set_sink(nullptr);
    for (const char* n : kNames) unsetenv(n);
    fs::remove_all(root_);
  }

  fs::path write(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    // The temporary stream closes at the end of this statement, so the text is written before the
    // mode changes. chmod then sets the exact bits, whatever the umask. Binary mode keeps a "\r\n"
    // as given.
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
    return path;
  }

  // Runs the loader on a ".env" of the given text placed beside the program.
  int load(const std::string& text) {
    write(root_ / "bin" / ".env", text);
    // try_ancestors moves its argument up the tree, so it gets a local copy of the path.
    std::string dir = (root_ / "bin").string();
    return vd::native::try_ancestors(dir);
  }

  // A variable that a test may set belongs in this list, or it leaks into the next test. The last
  // entry is the key of a line that lacks the blank after "export".
  static constexpr const char* kNames[] = {"VD_HEARTBEAT", "VD_SHOT", "VD_SCRIPTS", "VD_QUANTUM",
                                           "VD_ASSETS", "VD_MAX_FRAMES", "TARSEL_DEBUG", "VD_JIT_CACHE",
                                           "exportVD_SHOT"};
  fs::path root_;
  std::string log_;
};

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "(unset)";
}

TEST_F(ProjectEnv, ValueForms) {
  struct Case {
    const char* line;
    const char* value;  // of VD_SHOT
  } cases[] = {
      {"VD_SHOT=plain", "plain"},
      {"  VD_SHOT  =  spaced  ", "spaced"},
      {"export VD_SHOT=exported", "exported"},
      {"export\tVD_SHOT=tab", "tab"},
      {"VD_SHOT=before # a comment", "before"},
      {"VD_SHOT=glued#kept", "glued#kept"},
      {"VD_SHOT=# only a comment", "(unset)"},
      {"VD_SHOT=", "(unset)"},
      {"VD_SHOT=\"with  blanks\"", "with  blanks"},
      {"VD_SHOT='single # quoted'", "single # quoted"},
      {"VD_SHOT=\"a\"b\"", "a\"b"},
      {"VD_SHOT=a=b=c", "a=b=c"},
      {"VD_SHOT=crlf\r", "crlf"},
      {"# comment\n\n   \nVD_SHOT=after blanks", "after blanks"},
      {"VD_SHOT=no line end at all", "no line end at all"},
  };
  for (const Case& c : cases) {
    // Values already present win over the file, so without this the second case would still read
    // "plain" from the first.
    unsetenv("VD_SHOT");
    // The case holding "at all" is loaded without a line end; the others get one. An empty value,
    // as in "VD_SHOT=", leaves the variable unset, yet the load still returns 1.
    EXPECT_EQ(load(std::string(c.line) + (std::string(c.line).find("at all") == std::string::npos ? "\n" : "")), 1)
        << c.line;
    EXPECT_EQ(env("VD_SHOT"), c.value) << c.line;
  }
}

TEST_F(ProjectEnv, MalformedFilesAreRefused) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"VD_SHOT\n", ":1 has no '='"},
      {"VD_SHOT=1\n=2\n", ":2 has an invalid variable name"},
      {"1VD=2\n", ":1 has an invalid variable name"},
      {"VD-SHOT=2\n", ":1 has an invalid variable name"},
      {"\xEF\xBB\xBFVD_SHOT=1\n", ":1 has an invalid variable name"},
      {"VD_SHOT=\"open\n", ":1 has an unterminated or trailed quoted value"},
      {"VD_SHOT=\"x\" # trailing\n", ":1 has an unterminated or trailed quoted value"},
      {"VD_SHOT='x\"\n", ":1 has an unterminated or trailed quoted value"},
      {"VD_SHOT=" + std::string(8191 - 8, 'x') + "\n", ":1 exceeds 8191 bytes"},
  };
  for (const Case& c : cases) {
    log_.clear();
    EXPECT_EQ(load(c.text), -1) << c.text.substr(0, 40);
    EXPECT_NE(log_.find(c.message), std::string::npos) << log_;
    EXPECT_NE(log_.find((root_ / "bin" / ".env").string()), std::string::npos) << log_;
  }
  // 8190 characters and the line end fit.
  unsetenv("VD_SHOT");
  // "VD_SHOT=" takes 8 bytes, so 8182 letters make 8190 and the line end 8191, the limit. The
  // refused case above has one letter more and comes to 8192.
  EXPECT_EQ(load("VD_SHOT=" + std::string(8190 - 8, 'y') + "\n"), 1);
  EXPECT_EQ(env("VD_SHOT").size(), 8182u);
}

TEST_F(ProjectEnv, LauncherValuesWinAndUnknownNamesAreSkipped) {
  setenv("VD_HEARTBEAT", "launcher", 1);
  EXPECT_EQ(load("VD_HEARTBEAT=file\nVD_SCRIPTS=s\nTARSEL_DEBUG=all\nVD_JIT_CACHE=0\nexportVD_SHOT=1\nVD_QUANTUM=7\n"), 1);
  EXPECT_EQ(env("VD_HEARTBEAT"), "launcher");
  EXPECT_EQ(env("VD_SCRIPTS"), "s");
  EXPECT_EQ(env("VD_QUANTUM"), "7");
  EXPECT_EQ(env("TARSEL_DEBUG"), "(unset)");
  EXPECT_EQ(env("VD_JIT_CACHE"), "(unset)");
  EXPECT_NE(log_.find(":3 ignored unregistered configuration 'TARSEL_DEBUG'"), std::string::npos) << log_;
  EXPECT_NE(log_.find(":5 ignored unregistered configuration 'exportVD_SHOT'"), std::string::npos) << log_;
  EXPECT_NE(log_.find("loaded 2 registered variable(s) from " + (root_ / "bin" / ".env").string() +
                      "; preserved 1 launcher value(s), ignored 3 unregistered key(s)"),
            std::string::npos)
      << log_;
}

TEST_F(ProjectEnv, NearestFileBesideTheProgramWins) {
  write(root_ / "bin" / ".env", "VD_SHOT=beside\n");
  write(root_ / "work" / ".env", "VD_SHOT=workdir\nVD_ASSETS=workdir\n");
  fs::path old = fs::current_path();
  fs::current_path(root_ / "work");
  EXPECT_EQ(vd::native::load_project_env((root_ / "bin" / "sub" / ".." / "vdnative").c_str()), 1);
  EXPECT_EQ(env("VD_SHOT"), "beside");
  EXPECT_EQ(env("VD_ASSETS"), "(unset)") << "only the first .env found is read";
  unsetenv("VD_SHOT");
  // From a program in bin/sub, the search climbs to bin.
  EXPECT_EQ(vd::native::load_project_env((root_ / "bin" / "sub" / "vdnative").c_str()), 1);
  EXPECT_EQ(env("VD_SHOT"), "beside");
  unsetenv("VD_SHOT");
  // A program started without a directory is searched from the working directory.
  EXPECT_EQ(vd::native::load_project_env("vdnative"), 1);
  EXPECT_EQ(env("VD_SHOT"), "workdir");
  fs::current_path(old);
}

TEST_F(ProjectEnv, UntrustedFilesAreRefused) {
  struct Case {
    mode_t mode;
    uid_t owner;
    const char* why;
  } cases[] = {
      {0620, 0, "writable by group or others"},
      {0602, 0, "writable by group or others"},
      {0644, 0, nullptr},
      {0400, 0, nullptr},
      {0600, 12345, "owned by uid 12345"},
  };
  for (const Case& c : cases) {
    fs::path file = write(root_ / "bin" / ".env", "VD_MAX_FRAMES=3\n", c.mode);
    // Owner 0 in the table stands for the running user, whatever its uid. Giving a file away needs
    // root, so a plain user skips at the last row, after the mode rows have run.
    if (c.owner != 0) {
      if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
      ASSERT_EQ(chown(file.c_str(), c.owner, 0), 0);
    } else {
      ASSERT_EQ(chown(file.c_str(), geteuid(), getegid()), 0);
    }
    unsetenv("VD_MAX_FRAMES");
    log_.clear();
    std::string dir = (root_ / "bin").string();
    int result = vd::native::try_ancestors(dir);
    if (c.why) {
      EXPECT_EQ(result, -1) << std::oct << c.mode;
      EXPECT_EQ(env("VD_MAX_FRAMES"), "(unset)");
      EXPECT_NE(log_.find("refusing " + file.string() + ": it is " + c.why), std::string::npos) << log_;
    } else {
      EXPECT_EQ(result, 1) << std::oct << c.mode;
      EXPECT_EQ(env("VD_MAX_FRAMES"), "3");
    }
  }
}

TEST_F(ProjectEnv, DirectoryNamedEnvAndUnreadableFileAreRefused) {
  fs::create_directory(root_ / "bin" / ".env");
  std::string dir = (root_ / "bin").string();
  EXPECT_EQ(vd::native::try_ancestors(dir), -1);
  EXPECT_NE(log_.find("it is not a regular file"), std::string::npos) << log_;
  fs::remove(root_ / "bin" / ".env");
  // Root can read a file of mode 0000, so this part means something only for other users.
  if (geteuid() != 0) {
    write(root_ / "bin" / ".env", "VD_SHOT=1\n", 0000);
    dir = (root_ / "bin").string();
    EXPECT_EQ(vd::native::try_ancestors(dir), -1);
    EXPECT_NE(log_.find("refusing to run with an unknown environment"), std::string::npos) << log_;
  }
}

TEST_F(ProjectEnv, MissingFileClimbsToTheRoot) {
  // Only meaningful when no ancestor of the scratch directory holds a ".env".
  for (fs::path p = root_; ; p = p.parent_path()) {
    if (fs::exists(p / ".env")) GTEST_SKIP() << "a .env exists in " << p;
    // The parent of "/" is "/" itself, which ends the climb after the root has been checked too.
    if (p == p.parent_path()) break;
  }
  std::string dir = (root_ / "bin" / "sub").string();
  EXPECT_EQ(vd::native::try_ancestors(dir), 0);
  EXPECT_EQ(dir, "/");
  EXPECT_TRUE(log_.empty()) << log_;
}

}  // namespace
