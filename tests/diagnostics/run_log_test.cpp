// Run log: file names, rotation, the tee sink, the crash report and the abort handler.
#include "diagnostics/run_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tarsel/log.h"

namespace fs = std::filesystem;
using vd::diagnostics::CrashReport;
using vd::diagnostics::RunLog;

namespace {

// Reads the whole file unchanged. A file that cannot be opened gives an empty string, not an
// error, so a missing file shows up as a failed comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names of the direct entries, directories and links included. It throws if dir does not exist.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The text without each line's time stamp, "[YYYY-MM-DDTHH:MM:SS.mmmZ] "; a line without
// one is kept whole behind "NO STAMP: ".
std::string without_stamps(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The stamp is '[', 24 characters of time, ']' and a space, 27 in all, which puts 'T' at index
    // 11 and 'Z' at 24. The size test comes first so that short lines are not indexed past their
    // end.
    const bool stamped = line.size() >= 27 && line[0] == '[' && line[5] == '-' && line[11] == 'T' &&
                         line[24] == 'Z' && line.compare(25, 2, "] ") == 0;
    out += (stamped ? line.substr(27) : "NO STAMP: " + line) + "\n";
  }
  return out;
}

// 2026-12-17T10:04:38Z
std::chrono::system_clock::time_point fixed_time() {
  // A fixed start time makes the file names predictable, as they are built from it and the process
  // id.
  return std::chrono::system_clock::from_time_t(1797501878);
}

// RunLog is used through static calls and so is shared by the whole process. Each test therefore
// has to leave it stopped.
class RunLogTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's
    // directories; what an earlier process with the same id left is removed.
    dir_ = fs::path(testing::TempDir()) / ("vd_runlog_" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // Stops the log before its directory is deleted, and also after a test that failed halfway.
    RunLog::stop();
    fs::remove_all(dir_);
  }
  RunLog::Options options(uint32_t pid = 4242) {
    RunLog::Options o;
    // The directory does not exist yet at this point; start() is expected to create it.
    o.directory = (dir_ / "logs").string();
    o.keep = 10;
    o.start = fixed_time();
    o.process_id = pid;
    return o;
  }
  fs::path dir_;
};

TEST_F(RunLogTest, NamesTheFilesAndTeesEveryLine) {
  std::string error;
  ASSERT_TRUE(RunLog::start(options(), error)) << error;
  fs::path log = dir_ / "logs" / "vdnative-20261217T100438Z-4242.log";
  EXPECT_EQ(RunLog::log_path(), log.string());
  EXPECT_EQ(RunLog::crash_path(), (dir_ / "logs" / "crash-20261217T100438Z-4242.txt").string());
  // Owner read and write only: other users must not be able to read the log.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  testing::internal::CaptureStderr();
  tarsel_log_info("vd", "first line");
  // One call with a line break must come out as two log lines, each with its own prefix.
  vd_log_error("second\nline");
  std::string err = testing::internal::GetCapturedStderr();
  std::string text = slurp(log);
  EXPECT_NE(text.find("[vd] first line\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[vd:error] second line\n"), std::string::npos) << text;
  // Capturing began after start(), so equality also shows that start() itself put nothing in the
  // file.
  EXPECT_EQ(err, text) << "every line reaches stderr and the run log alike";
  // The crash report's path is known from the start, but the file must not appear until there is a
  // crash.
  EXPECT_EQ(listing(dir_ / "logs"), std::set<std::string>{log.filename().string()}) << "no crash report";
  RunLog::stop();
  EXPECT_EQ(RunLog::log_descriptor(), -1);
  testing::internal::CaptureStderr();
  tarsel_log_info("vd", "after stop");
  testing::internal::GetCapturedStderr();
  // After stop() lines may still go to stderr, but the closed run's file no longer grows.
  EXPECT_EQ(slurp(log).find("after stop"), std::string::npos);
}

TEST_F(RunLogTest, KeepsOnlyTheNewestRuns) {
  fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  // Fifteen earlier runs, each with a crash report, plus names that are never touched.
  for (int i = 0; i < 15; ++i) {
    char stem[64];
    snprintf(stem, sizeof stem, "20260101T0000%02dZ-100", i);
    std::ofstream(logs / ("vdnative-" + std::string(stem) + ".log")) << "x";
    std::ofstream(logs / ("crash-" + std::string(stem) + ".txt")) << "x";
  }
  for (const char* other : {"vdnative-.log", "other.log", "vdnative-20200101T000000Z-1.txt", "notes"})
    std::ofstream(logs / other) << "keep";
  std::string error;
  ASSERT_TRUE(RunLog::start(options(), error)) << error;
  std::set<std::string> names = listing(logs);
  for (int i = 0; i < 15; ++i) {
    char stem[64];
    snprintf(stem, sizeof stem, "20260101T0000%02dZ-100", i);
    // Ten runs are kept and the new one is among them, so nine of the fifteen old ones stay:
    // numbers 6 to 14. A crash report goes together with its run.
    bool kept = i >= 6;
    EXPECT_EQ(names.count("vdnative-" + std::string(stem) + ".log"), kept ? 1u : 0u) << i;
    EXPECT_EQ(names.count("crash-" + std::string(stem) + ".txt"), kept ? 1u : 0u) << i;
  }
  for (const char* other : {"vdnative-.log", "other.log", "vdnative-20200101T000000Z-1.txt", "notes"})
    EXPECT_EQ(names.count(other), 1u) << other;
  EXPECT_EQ(names.count("vdnative-20261217T100438Z-4242.log"), 1u);
}

TEST_F(RunLogTest, OnlyRegularFilesNamedAsRunLogsCountAsRuns) {
  fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  fs::path outside = dir_ / "outside.txt";
  std::ofstream(outside) << "not a log";
  // Nine earlier runs: with the new one, exactly the ten kept.
  std::vector<std::string> runs;
  // Numbered seconds keep the names in age order, and the varying process ids show that these do
  // not disturb it.
  for (int i = 0; i < 9; ++i) {
    char name[64];
    snprintf(name, sizeof name, "vdnative-20260301T0000%02dZ-%d.log", i, 100 + i);
    runs.push_back(name);
    std::ofstream(logs / name) << "x";
  }
  // Older by name than every run, so each would push a run out if it counted.
  struct Other {
    const char* name;
    // Selects what is created under the name. The directory and the link have valid run-log names
    // and must be passed over for their kind alone; the plain files must be passed over for a flaw
    // in the name, such as a missing Z or an 11-digit process id.
    enum { file, directory, link } kind;
  } const others[] = {
      {"vdnative-20200101T000000Z-1.log", Other::directory},
      {"vdnative-20200101T000001Z-1.log", Other::link},
      {"vdnative-20200101T000002Z-x.log", Other::file},
      {"vdnative-2020-01-01.log", Other::file},
      {"vdnative-20200101T000003-1.log", Other::file},
      {"vdnative-20200101T000004Z.log", Other::file},
      {"vdnative-20200101T000005Z-.log", Other::file},
      {"vdnative-20200101X000006Z-1.log", Other::file},
      {"vdnative-notes.log", Other::file},
      {"vdnative-20200101T000007Z-12345678901.log", Other::file},
  };
  for (const Other& o : others) {
    // The inner directory lets the test see that the contents survived too, not just the name.
    if (o.kind == Other::directory) fs::create_directories(logs / o.name / "inside");
    if (o.kind == Other::link) fs::create_symlink(outside, logs / o.name);
    if (o.kind == Other::file) std::ofstream(logs / o.name) << "keep";
  }
  // A crash-report name that is a directory is not removed with its run either.
  fs::create_directories(logs / "crash-20190101T000000Z-1.txt");
  // The eleventh real run: nine above, this one and the new one. Exactly one has to go, and this
  // is the oldest by name.
  std::ofstream(logs / "vdnative-20190101T000000Z-1.log") << "oldest";
  std::string error;
  ASSERT_TRUE(RunLog::start(options(), error)) << error;
  std::set<std::string> names = listing(logs);
  for (const std::string& run : runs) EXPECT_EQ(names.count(run), 1u) << run;
  for (const Other& o : others) EXPECT_EQ(names.count(o.name), 1u) << o.name;
  EXPECT_EQ(names.count("vdnative-20190101T000000Z-1.log"), 0u) << "the oldest real run goes";
  // Its run was removed, but an entry that is not a regular file stays even under the matching
  // crash-report name.
  EXPECT_TRUE(fs::is_directory(logs / "crash-20190101T000000Z-1.txt"));
  EXPECT_TRUE(fs::is_directory(logs / "vdnative-20200101T000000Z-1.log" / "inside"));
  EXPECT_EQ(slurp(outside), "not a log") << "a link's target is never touched";
}

TEST_F(RunLogTest, SameSecondSortsByProcessIdText) {
  fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  std::ofstream(logs / "vdnative-20260101T000000Z-10.log") << "x";
  std::ofstream(logs / "vdnative-20260101T000000Z-9.log") << "x";
  RunLog::Options o = options();
  // The new run takes one of the two places, so just one of the old pair can stay.
  o.keep = 2;
  std::string error;
  ASSERT_TRUE(RunLog::start(o, error));
  std::set<std::string> names = listing(logs);
  // The names are compared as text: "10" sorts before "9", so process 10 counts as the older run
  // and is removed.
  EXPECT_EQ(names.count("vdnative-20260101T000000Z-10.log"), 0u);
  EXPECT_EQ(names.count("vdnative-20260101T000000Z-9.log"), 1u);
}

TEST_F(RunLogTest, FailuresLeaveNoRunLog) {
  fs::create_directories(dir_);
  // A regular file where a parent directory is needed makes creation fail whatever the user's
  // permissions, root included.
  std::ofstream(dir_ / "file") << "x";
  RunLog::Options o = options();
  o.directory = (dir_ / "file" / "logs").string();
  std::string error;
  EXPECT_FALSE(RunLog::start(o, error));
  // rfind at position 0 is a prefix test; the system's own error text follows and is left
  // unchecked.
  EXPECT_EQ(error.rfind("cannot create " + o.directory + ": ", 0), 0u) << error;
  EXPECT_EQ(RunLog::log_descriptor(), -1);

  // Eighteen components of 250 characters, each short enough for a file name, add up to more than
  // 4500 bytes, past the 4096-byte path limit on Linux.
  o.directory = (dir_ / std::string(250, 'd') / std::string(250, 'e') / std::string(250, 'f') /
                 std::string(250, 'g') / std::string(250, 'h') / std::string(250, 'i') / std::string(250, 'j') /
                 std::string(250, 'k') / std::string(250, 'l') / std::string(250, 'm') / std::string(250, 'n') /
                 std::string(250, 'o') / std::string(250, 'p') / std::string(250, 'q') / std::string(250, 'r') /
                 std::string(250, 's') / std::string(250, 't') / std::string(250, 'u'))
                    .string();
  // Emptied so that the message checked below must come from the second failure.
  error.clear();
  EXPECT_FALSE(RunLog::start(o, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(RunLog::log_descriptor(), -1);
}

TEST_F(RunLogTest, CrashReportGetsTheCrashLineAndLaterLines) {
  std::string error;
  ASSERT_TRUE(RunLog::start(options(), error)) << error;
  testing::internal::CaptureStderr();
  tarsel_log_info("vd", "before the fault");
  // Writes the crash line and opens the report. Lines logged from here on go to the crash report
  // as well, while the earlier info line stays in the run log only.
  CrashReport::begin("ACCESS_VIOLATION", -1073741819, 1, 0x1234, 0xdeadbeefcafe);
  tarsel_log_error("vd", "after the fault");
  std::string err = testing::internal::GetCapturedStderr();
  std::string crash = without_stamps(slurp(RunLog::crash_path()));
  const std::string line = "[vd:error] *** CRASH ACCESS_VIOLATION (-1073741819) code=1 addr=0x1234 pc=0xdeadbeefcafe\n";
  // An exact match, so the line logged before the fault must be absent.
  EXPECT_EQ(crash, line + "[vd:error] after the fault\n");
  EXPECT_NE(without_stamps(slurp(RunLog::log_path())).find(line), std::string::npos);
  EXPECT_NE(without_stamps(err).find(line), std::string::npos) << err;
  // A second call must neither fail nor close the report that is already open.
  RunLog::mark_fatal();  // again: harmless
  EXPECT_GE(RunLog::crash_descriptor(), 0);
}

// The lines a fault report writes with plain writes carry the log's prefix like every other
// line, in stderr, the run log and the crash report; empty lines are left out, and a line
// longer than the writer's buffer still arrives whole.
TEST_F(RunLogTest, FatalLinesCarryTheLogPrefix) {
  std::string error;
  ASSERT_TRUE(RunLog::start(options(), error)) << error;
  // The length of this text is used below to cut off what start-up wrote, leaving only the fatal
  // lines to compare.
  const std::string log_before = slurp(RunLog::log_path());
  testing::internal::CaptureStderr();
  RunLog::mark_fatal();
  // Blank lines at both ends should vanish, while the indentation of the second line is kept.
  const std::string report = "\n*** the stop\n    its second line\n\n";
  RunLog::write_fatal(report.data(), report.size());
  const std::string long_line(3000, 'w');
  // The text does not end in a line break, yet it must still come out as one complete line and not
  // be held back.
  RunLog::write_fatal(long_line.data(), long_line.size());
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string want = "[vd:error] *** the stop\n[vd:error]     its second line\n[vd:error] " + long_line + "\n";
  EXPECT_EQ(without_stamps(err), want);
  EXPECT_EQ(without_stamps(slurp(RunLog::crash_path())), want);
  EXPECT_EQ(without_stamps(slurp(RunLog::log_path()).substr(log_before.size())), want);
}

TEST(CrashLine, Format) {
  // Covers the ends of the number formatting: INT32_MIN, whose negation does not fit in 32 bits, a
  // 64-bit address of all ones, zeros, and an empty name that leaves two spaces.
  struct Case {
    std::string what;
    int32_t signo, code;
    uint64_t addr, pc;
    std::string line;
  } cases[] = {
      {"SIGABRT", SIGABRT, 0, 0, 0, "*** CRASH SIGABRT (6) code=0 addr=0x0 pc=0x0\n"},
      {"", 1, -2, 0xff, 0x10, "*** CRASH  (1) code=-2 addr=0xff pc=0x10\n"},
      {"X", INT32_MIN, INT32_MAX, UINT64_MAX, 1, "*** CRASH X (-2147483648) code=2147483647 addr=0xffffffffffffffff pc=0x1\n"},
  };
  for (const Case& c : cases) {
    char buf[vd::diagnostics::kCrashLineLimit];
    // The text is taken by the returned length, so the check does not depend on a terminating
    // zero.
    size_t n = CrashReport::format_line(buf, c.what.c_str(), c.signo, c.code, c.addr, c.pc);
    EXPECT_EQ(std::string(buf, n), c.line);
  }
  char buf[vd::diagnostics::kCrashLineLimit];
  std::string what(300, 'w');
  size_t n = CrashReport::format_line(buf, what.c_str(), 1, 2, 3, 4);
  // An overlong name is cut at 256 bytes: the 10 of "*** CRASH " and 246 of the name. The numbers
  // and the line break are lost in that case.
  EXPECT_EQ(n, 256u);
  EXPECT_EQ(std::string(buf, n), "*** CRASH " + std::string(246, 'w'));
}

TEST_F(RunLogTest, AbortWritesTheCrashReportAndExitsWithStatus3) {
  fs::path logs = dir_ / "logs";
  // EXPECT_EXIT runs the statement in a child process, so its environment change, its run log and
  // its abort handler do not touch this one. Status 3 shows that the handler ended the process,
  // not the signal itself.
  EXPECT_EXIT(
      {
        setenv("VD_LOG_DIR", logs.c_str(), 1);
        vd::diagnostics::Startup::begin(nullptr);
        abort();
      },
      testing::ExitedWithCode(3), "\\*\\*\\* CRASH SIGABRT \\(6\\) code=0 addr=0x0 pc=0x0");
  // The child names its files after its own start time and process id, which are unknown here, so
  // they are found by prefix.
  std::string crash_name, log_name;
  for (const std::string& name : listing(logs)) {
    if (name.rfind("crash-", 0) == 0) crash_name = name;
    if (name.rfind("vdnative-", 0) == 0) log_name = name;
  }
  ASSERT_FALSE(crash_name.empty());
  EXPECT_EQ(without_stamps(slurp(logs / crash_name)), "[vd:error] *** CRASH SIGABRT (6) code=0 addr=0x0 pc=0x0\n");
  std::string log = slurp(logs / log_name);
  EXPECT_NE(log.find("[vd] run log: " + (logs / log_name).string() + " (crash reports: " +
                     (logs / crash_name).string() + ")"),
            std::string::npos)
      << log;
}

// A stop logs its message, maybe a dump, and aborts: the crash report begins with those
// lines of the stopping thread, not with what it or another thread said before.
TEST_F(RunLogTest, AStopsCrashReportBeginsWithItsOwnLastWords) {
  using vd::diagnostics::StopLines;
  struct Case {
    const char* why;
    // A plain function pointer, so the lambdas below cannot capture anything; they run in the
    // child process.
    void (*stop)();
    const char* lines;  // the crash report before its crash line
  } cases[] = {
      {"a message and a dump",
       [] {
         // An error, but the info line after it shows that the thread went on, so it must not
         // count as part of the stop.
         tarsel_log_error("vd", "an earlier failure");
         tarsel_log_info("vd", "going on");
         tarsel_log_error("vd", "*** the stop's message");
         tarsel_log_warn("vd", "  and its second line");
         // Info lines normally end the collected stop message. Between dump_begins() and
         // dump_ends() they belong to it, so "where it was" is kept.
         StopLines::dump_begins();
         tarsel_log_info("engine", "where it was");
         // Joined at once, so the line certainly falls in the middle of the dump and is left out
         // only because another thread wrote it.
         std::thread([] { tarsel_log_error("vd", "another thread's line"); }).join();
         tarsel_log_error("vd", "[TRACE] the last crossing");
         StopLines::dump_ends();
       },
       "[vd:error] *** the stop's message\n[vd:warn]   and its second line\n[engine] where it was\n"
       "[vd:error] [TRACE] the last crossing\n"},
      {"a message alone",
       [] {
         tarsel_log_info("vd", "going on");
         // The leading line break makes an empty first line, which must not reach the report.
         tarsel_log_error("vd", "\n*** missing export");
       },
       "[vd:error] *** missing export\n"},
      {"an old dump the thread logged past",
       [] {
         StopLines::dump_begins();
         tarsel_log_info("vd", "an exit ring");
         StopLines::dump_ends();
         // Logging after a finished dump means the thread survived it, so that dump is dropped and
         // only the later error remains.
         tarsel_log_info("vd", "going on");
         tarsel_log_error("vd", "*** refused");
       },
       "[vd:error] *** refused\n"},
      {"nothing said", [] { tarsel_log_info("vd", "going on"); }, ""},
  };
  for (const Case& c : cases) {
    fs::path logs = dir_ / "logs";
    // Each case starts without files, or the search below could pick up the crash report of the
    // case before.
    fs::remove_all(logs);
    EXPECT_EXIT(
        {
          setenv("VD_LOG_DIR", logs.c_str(), 1);
          vd::diagnostics::Startup::begin(nullptr);
          c.stop();
          abort();
        },
        testing::ExitedWithCode(3), "")
        << c.why;
    std::string crash;
    for (const std::string& name : listing(logs))
      if (name.rfind("crash-", 0) == 0) crash = slurp(logs / name);
    // The whole report is compared, so a stray line before or after the expected ones fails the
    // case.
    EXPECT_EQ(without_stamps(crash), std::string(c.lines) + "[vd:error] *** CRASH SIGABRT (6) code=0 addr=0x0 pc=0x0\n")
        << c.why;
  }
}

TEST_F(RunLogTest, AbortWithoutARunLogStillExitsWithStatus3AndTheCrashLine) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "a file where the log directory would be made\n";
  struct Case {
    const char* why;
    const char* log_dir;  // VD_LOG_DIR, or null for none
    const char* user_data;
  };
  // Has to outlive the table below, which keeps a pointer into this string.
  std::string blocked = (dir_ / "file" / "logs").string();
  const Case cases[] = {
      {"no user-data directory", nullptr, nullptr},
      {"a log directory that cannot be made", blocked.c_str(), nullptr},
  };
  for (const Case& c : cases) {
    // The child exits with 9 if a run log was opened after all; that differs from the expected 3
    // and fails the case instead of hiding a wrong setup.
    EXPECT_EXIT(
        {
          if (c.log_dir)
            setenv("VD_LOG_DIR", c.log_dir, 1);
          else
            unsetenv("VD_LOG_DIR");
          vd::diagnostics::Startup::begin(c.user_data);
          if (RunLog::log_descriptor() != -1) _exit(9);
          abort();
        },
        testing::ExitedWithCode(3), "\\*\\*\\* CRASH SIGABRT \\(6\\)")
        << c.why;
  }
}

TEST_F(RunLogTest, StartupChoosesTheDirectory) {
  // With neither the variable nor a user-data directory there must be no run log, just a warning
  // on stderr. The child reports its finding as exit status, 0 for the expected result.
  EXPECT_EXIT(
      {
        unsetenv("VD_LOG_DIR");
        vd::diagnostics::Startup::begin(nullptr);
        _exit(RunLog::log_descriptor() == -1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "\\[vd:warn\\] run log: no user-data directory; logging to stderr only");
  // A user-data directory alone gets a "logs" directory inside it.
  EXPECT_EXIT(
      {
        unsetenv("VD_LOG_DIR");
        vd::diagnostics::Startup::begin(dir_.c_str());
        _exit(RunLog::log_path().rfind((dir_ / "logs" / "vdnative-").string(), 0) == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "run log: ");
  // VD_LOG_DIR wins over the user-data directory and is used as given, including parents that have
  // to be created.
  EXPECT_EXIT(
      {
        setenv("VD_LOG_DIR", (dir_ / "a" / "b").c_str(), 1);
        vd::diagnostics::Startup::begin(dir_.c_str());
        _exit(RunLog::log_path().rfind((dir_ / "a" / "b" / "vdnative-").string(), 0) == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "run log: ");
  // The child's files remain after it exits, so the parent can check that no "logs" level was
  // added; TearDown then removes them.
  EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "logs"));
}

TEST(HostCodeLocation, NamesTheImage) {
  vd::diagnostics::HostCodeLocation where{};
  // A function linked into this test program, so the image found must be the test binary itself.
  ASSERT_TRUE(vd::diagnostics::host_code_location(reinterpret_cast<const void*>(&CrashReport::format_line), &where));
  EXPECT_NE(std::string(where.module).find("diagnostics_run_log_test"), std::string::npos) << where.module;
  EXPECT_GT(where.offset, 0u);
  // Address 16 lies in no loaded image, so the lookup must report failure.
  EXPECT_FALSE(vd::diagnostics::host_code_location(reinterpret_cast<const void*>(16), &where));
}

}  // namespace
