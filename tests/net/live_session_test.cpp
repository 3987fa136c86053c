// The live session file: its exact text, its escaping, the exit rewrite, and the refusals of
// directories that are not this user's own; the private temporary and directory modes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "net/live_session.h"
#include "tarsel/log.h"

using namespace vd::native;

namespace {

// A path that cannot be opened gives an empty string, so a file that was never published fails the
// text comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat reports on a link itself and not on its target. The mask keeps the permission bits and
// drops the file type. The tests read 0 as "nothing is there", since a failed lstat also gives 0.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Collects the log while it lives. The sink captures `this`, and the destructor clears the sink
// instead of restoring an earlier one, so two of these must not overlap. The lock covers both the
// text and the error count, which the sink writes.
class Lines {
 public:
  Lines() {
    tarsel::set_sink([this](tarsel::Level level, std::string_view line) {
      std::lock_guard<std::mutex> held(lock_);
      text_ += std::string(line) + "\n";
      if (level == tarsel::Level::error) ++errors_;
    });
  }
  ~Lines() { tarsel::set_sink(nullptr); }
  std::string text() {
    std::lock_guard<std::mutex> held(lock_);
    return text_;
  }
  int errors() {
    std::lock_guard<std::mutex> held(lock_);
    return errors_;
  }

 private:
  std::mutex lock_;
  std::string text_;
  int errors_ = 0;
};

struct NetLiveSession : ::testing::Test {
  std::string root;
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so this has to be a writable array, and root is
    // copied from it only afterwards.
    char pattern[] = "/tmp/vd-live-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }
  std::string pid() const { return std::to_string(getpid()); }
};

TEST_F(NetLiveSession, PublishedRunningThenRewrittenAtStop) {
  // Neither scratch nor run exists yet, so the start has to make both levels; the mode checks
  // below cover each of them.
  const std::string dir = root + "/scratch/run";
  live_session_set_directory(dir.c_str());
  EXPECT_EQ(live_session_record_path(), dir + "/live.json");
  EXPECT_EQ(live_session_overlay(), dir + "/overlay");
  Lines log;
  ASSERT_EQ(live_session_start(8420, nullptr), 1) << log.text();
  // The whole file is compared, which fixes the key order, the indentation, the null for no
  // recording and the final newline.
  EXPECT_EQ(slurp(dir + "/live.json"), "{\n  \"version\": 1,\n  \"running\": true,\n  \"pid\": " + pid() +
                                           ",\n  \"control_port\": 8420,\n  \"input_recording\": null\n}\n");
  EXPECT_EQ(mode_of(dir + "/live.json"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(root + "/scratch"), 0700u);
  EXPECT_EQ(mode_of(dir + "/overlay"), 0700u);
  EXPECT_EQ(mode_of(dir + "/live.json." + pid() + ".new"), 0u) << "the temporary was moved over the file";
  EXPECT_NE(log.text().find("live session: tools/vdctl probe now resolves this pid and port through " + dir +
                            "/live.json"),
            std::string::npos);
  EXPECT_EQ(log.errors(), 0);

  // Only the running flag may differ after the stop; the pid and the port stay as they were
  // published.
  live_session_stop();
  EXPECT_EQ(slurp(dir + "/live.json"), "{\n  \"version\": 1,\n  \"running\": false,\n  \"pid\": " + pid() +
                                           ",\n  \"control_port\": 8420,\n  \"input_recording\": null\n}\n");

  // A directory removed meanwhile is not made again for the exit rewrite.
  std::system(("rm -rf '" + root + "/scratch'").c_str());
  live_session_stop();
  EXPECT_EQ(mode_of(root + "/scratch"), 0u);
}

TEST_F(NetLiveSession, RecordingPathIsEscapedAndEmptyDirectoriesChangeNothing) {
  const std::string dir = root + "/run";
  live_session_set_directory(dir.c_str());
  // An empty and a null directory must leave the one set just before in force, so the file is
  // still looked for under dir.
  live_session_set_directory("");
  live_session_set_directory(nullptr);
  // The path's characters are rec\a "b".jsonl; in the file the backslash and both quotes each gain
  // a backslash in front.
  ASSERT_EQ(live_session_start(9000, "rec\\a \"b\".jsonl"), 1);
  EXPECT_NE(slurp(dir + "/live.json").find("  \"input_recording\": \"rec\\\\a \\\"b\\\".jsonl\"\n}\n"),
            std::string::npos)
      << slurp(dir + "/live.json");
}

// A link planted at the temporary's name is removed, never written through.
TEST_F(NetLiveSession, ThePlantedTemporaryIsNotFollowed) {
  const std::string dir = root + "/run";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string victim = root + "/victim";
  { std::ofstream(victim) << "keep"; }
  // The link takes the exact name the publisher uses for its temporary, which holds this process's
  // pid because the start runs in the process of the test.
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/live.json." + pid() + ".new").c_str()), 0);
  live_session_set_directory(dir.c_str());
  ASSERT_EQ(live_session_start(8421, nullptr), 1);
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_NE(slurp(dir + "/live.json").find("\"control_port\": 8421"), std::string::npos);
  struct stat st;
  // lstat is needed here: had the link itself been moved over live.json, stat would follow it and
  // still report a regular file.
  ASSERT_EQ(lstat((dir + "/live.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(NetLiveSession, DirectoriesOthersControlAreRefused) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> make;  // given the live directory; false: not possible here
    const char* line;
  };
  // The modes are set with chmod after mkdir because the umask can strip bits from the mode given
  // to mkdir.
  const Case cases[] = {
      {"writable by others", [](const std::string& d) { return mkdir(d.c_str(), 0700) == 0 && chmod(d.c_str(), 0777) == 0; },
       "is owned by another user or others may write it"},
      {"writable by its group", [](const std::string& d) { return mkdir(d.c_str(), 0700) == 0 && chmod(d.c_str(), 0770) == 0; },
       "is owned by another user or others may write it"},
      {"owned by another user",
       [](const std::string& d) { return mkdir(d.c_str(), 0700) == 0 && chown(d.c_str(), 65534, 65534) == 0; },
       "is owned by another user or others may write it"},
      {"an overlay writable by others",
       [](const std::string& d) {
         // The live directory itself is private here, so the refusal can only come from the check
         // of the overlay inside it.
         return mkdir(d.c_str(), 0700) == 0 && mkdir((d + "/overlay").c_str(), 0700) == 0 &&
                chmod((d + "/overlay").c_str(), 0777) == 0;
       },
       "/overlay is owned by another user or others may write it"},
      {"a file in its place", [](const std::string& d) { return bool(std::ofstream(d) << "x"); }, "cannot publish"},
      {"under a file", [](const std::string& d) { return bool(std::ofstream(d.substr(0, d.rfind('/'))) << "x"); },
       "cannot publish"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string parent = root + "/case" + std::to_string(i++);
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    // For "under a file" the case cuts "/run" off this path and writes a regular file at
    // parent/file, so no directory can be made beneath it.
    const std::string dir = c.what == std::string("under a file") ? parent + "/file/run" : parent + "/run";
    // Giving a directory to another user normally needs privilege, so that one case may be
    // skipped; a failed setup of any other case ends the test.
    if (!c.make(dir)) {
      ASSERT_STREQ(c.what, "owned by another user") << "only giving a directory away may be impossible here";
      continue;
    }
    live_session_set_directory(dir.c_str());
    // Made anew for each case, so a line logged by an earlier case cannot satisfy this one.
    Lines log;
    EXPECT_EQ(live_session_start(8422, nullptr), 0) << c.what;
    EXPECT_NE(log.text().find(c.line), std::string::npos) << c.what << ": " << log.text();
    EXPECT_EQ(mode_of(dir + "/live.json"), 0u) << c.what << ": nothing was published";
  }
}

TEST_F(NetLiveSession, NoPortIsRefused) {
  live_session_set_directory((root + "/run").c_str());
  Lines log;
  EXPECT_EQ(live_session_start(0, nullptr), 0);
  EXPECT_NE(log.text().find("live session: no control port is open, so this run cannot be published as inspectable."),
            std::string::npos);
  // The port is refused before anything touches the disk: not even the directory was made.
  EXPECT_EQ(mode_of(root + "/run"), 0u);
}

}  // namespace
