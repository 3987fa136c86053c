// Log line format, destinations and debug-channel filtering.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarsel/config.h"
#include "tarsel/log.h"

namespace {

// Holds an owned copy of the text, because the sink is handed a string_view and the checks read
// the line after the logging call has returned.
struct Captured {
  tarsel::Level level;
  std::string line;
};

// Installs a capturing sink for the scope of one test.
class SinkCapture {
 public:
  // The sink lambda keeps `this`, so the object has to stay at one address while it is installed.
  // Each line is appended in the order the sink receives it, which lets tests index `lines` by
  // call order.
  SinkCapture() {
    tarsel::set_sink([this](tarsel::Level level, std::string_view line) {
      lines.push_back({level, std::string(line)});
    });
  }
  // The sink has to go before `lines` is destroyed, and a destructor body runs ahead of member
  // destruction. It sets null and does not bring back an earlier sink, so two captures cannot be
  // nested.
  ~SinkCapture() { tarsel::set_sink(nullptr); }
  std::vector<Captured> lines;
};

// Matches 27 characters: the opening bracket, 23 of date and time, `Z`, the closing bracket and
// one space. `body` cuts at that same length, so the two must change together.
const std::regex kStamp(R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z\] )");

// The line without its leading newlines and timestamp.
std::string body(const std::string& line) {
  // Leading newlines of a message come out ahead of the timestamp, so the stamp is looked for
  // after them. The line must hold some other character, since `substr` throws when the search
  // finds none.
  size_t nl = line.find_first_not_of('\n');
  std::string rest = line.substr(nl);
  EXPECT_TRUE(std::regex_search(rest, kStamp)) << rest;
  // A line shorter than the prefix is returned as it is. The caller's comparison then fails with
  // readable text where `substr(27)` would have thrown.
  return rest.size() >= 27 ? rest.substr(27) : rest;
}

// Null unsets the variable while an empty string sets it to nothing, so tests can tell the two
// states apart.
void set_debug_env(const char* value) {
  if (value)
    setenv("TARSEL_DEBUG", value, 1);
  else
    unsetenv("TARSEL_DEBUG");
  // The channel list is remembered after its first use, so without this reset a changed variable
  // would have no effect on the next lookup.
  tarsel::config::reset_cache();
}

TEST(LogLine, FormatOfLevelsAndChannels) {
  struct Case {
    int level;
    const char* channel;
    const char* message;
    // Counts the newlines that open the finished line. For "\n\nafter two" the line is two
    // newlines, the stamp, then "[net] after two". "\r\nkeeps cr" starts with a carriage return,
    // so its newline stays in the body and the count is 0.
    size_t newlines;
    const char* body;
    // Numbers outside the known range, 4 and -1 here, arrive at the sink as info and get no level
    // suffix.
    tarsel::Level sink_level;
  } cases[] = {
      {1, "vd", "hello", 0, "[vd] hello", tarsel::Level::info},
      {2, "vd", "careful", 0, "[vd:warn] careful", tarsel::Level::warn},
      {3, "vd", "broken", 0, "[vd:error] broken", tarsel::Level::error},
      {1, "net", "\n\nafter two", 2, "[net] after two", tarsel::Level::info},
      {1, "net", "\r\nkeeps cr", 0, "[net] \r\nkeeps cr", tarsel::Level::info},
      {3, "d3d8", "closing newlines\n\n", 0, "[d3d8:error] closing newlines", tarsel::Level::error},
      {1, nullptr, "no channel", 0, "[] no channel", tarsel::Level::info},
      {2, "", "empty channel", 0, "[:warn] empty channel", tarsel::Level::warn},
      {4, "x", "odd level", 0, "[x] odd level", tarsel::Level::info},
      {-1, "x", "negative level", 0, "[x] negative level", tarsel::Level::info},
  };
  for (const Case& c : cases) {
    // A fresh capture for each row keeps the count at one line and puts this row's line at index
    // 0.
    SinkCapture cap;
    tarsel_log(c.level, c.channel, "%s", c.message);
    ASSERT_EQ(cap.lines.size(), 1u) << c.message;
    const std::string& line = cap.lines[0].line;
    EXPECT_EQ(line.find_first_not_of('\n'), c.newlines) << c.message;
    EXPECT_EQ(body(line), c.body);
    EXPECT_EQ(cap.lines[0].level, c.sink_level);
    EXPECT_NE(line.back(), '\n') << "a sink gets the line without its newline";
  }
}

// Brackets the logging call between two clock readings and turns the printed stamp back into a
// time point to compare with them.
TEST(LogLine, TimestampIsCurrentUtcTruncatedToMilliseconds) {
  SinkCapture cap;
  auto before = std::chrono::system_clock::now();
  tarsel::log(tarsel::Level::info, "t", "x");
  auto after = std::chrono::system_clock::now();
  ASSERT_EQ(cap.lines.size(), 1u);
  // Skips the opening bracket and takes the 23 characters up to, but not including, the `Z`.
  std::string stamp = cap.lines[0].line.substr(1, 23);
  struct tm tmv = {};
  int ms = 0;
  ASSERT_EQ(sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &tmv.tm_year, &tmv.tm_mon, &tmv.tm_mday,
                   &tmv.tm_hour, &tmv.tm_min, &tmv.tm_sec, &ms),
            7);
  // sscanf stored the calendar year and a month from 1 to 12, whereas `struct tm` counts years
  // from 1900 and months from 0.
  tmv.tm_year -= 1900;
  tmv.tm_mon -= 1;
  // timegm reads the fields as UTC. mktime would apply the local time zone and shift the result on
  // most machines.
  auto at = std::chrono::system_clock::from_time_t(timegm(&tmv)) + std::chrono::milliseconds(ms);
  // Truncation can put the stamp up to a millisecond before the real moment. A line written at
  // .1237 s is stamped .123, which may lie before `before`, so the lower bound is tested on the
  // stamp plus one millisecond: .124 must be later than `before`.
  EXPECT_LE(at, after);
  EXPECT_GT(at + std::chrono::milliseconds(1), before);
}

// The prefix a signal handler writes: the civil date by hand, across leap days, centuries and
// the ends of days, and cut where the buffer ends.
TEST(LogLine, PrefixOfAGivenTime) {
  struct Case {
    // The rows sit on calendar edges. 2000 is a leap year, so February 29 exists, while 2100 is
    // not: 4107542399999 is the last millisecond of February 28 and one more gives March 1. -1
    // must round down to 23:59:59.999 of the previous day, not towards zero.
    int64_t unix_ms;
    tarsel::Level level;
    const char* channel;
    const char* prefix;
  } cases[] = {
      {0, tarsel::Level::info, "vd", "[1970-01-01T00:00:00.000Z] [vd] "},
      {1797501878123, tarsel::Level::error, "vd", "[2026-12-17T10:04:38.123Z] [vd:error] "},
      {951782400000, tarsel::Level::warn, "net", "[2000-02-29T00:00:00.000Z] [net:warn] "},
      {4107542399999, tarsel::Level::debug, "x", "[2100-02-28T23:59:59.999Z] [x] "},
      {4107542400000, tarsel::Level::info, "", "[2100-03-01T00:00:00.000Z] [] "},
      {-1, tarsel::Level::info, "vd", "[1969-12-31T23:59:59.999Z] [vd] "},
  };
  for (const Case& c : cases) {
    char out[tarsel::kPrefixLimit];
    // The text is taken by the returned length, so the check does not depend on a zero byte after
    // it.
    const size_t n = tarsel::format_prefix(out, sizeof out, c.level, c.channel, c.unix_ms);
    EXPECT_EQ(std::string(out, n), c.prefix) << c.unix_ms;
  }
  // The full prefix needs more than 10 bytes, so the result is its first 10 characters. They fill
  // the whole buffer and leave no room for a terminator, and the returned count is 10.
  char small[10];
  EXPECT_EQ(std::string(small, tarsel::format_prefix(small, sizeof small, tarsel::Level::info, "vd", 0)),
            "[1970-01-0");
}

TEST(LogLine, FlatEntryPointsFormatShortAndLongMessagesWhole) {
  // 511 characters and a zero byte fill 512 bytes exactly, and 512 characters need one more. The
  // lengths also cover an empty message and one far beyond that size; none may be cut.
  for (size_t len : {size_t(0), size_t(511), size_t(512), size_t(3000)}) {
    SinkCapture cap;
    std::string msg(len, 'm');
    tarsel_log_info("c", "%s", msg.c_str());
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(body(cap.lines[0].line), "[c] " + msg) << len;
  }
}

TEST(LogLine, VdMessagesBecomeOneLine) {
  SinkCapture cap;
  // Carriage returns and newlines each become one space, so "\r\n" leaves two spaces between
  // "second" and "third". The spaces and the newline at the end are trimmed.
  vd_log_error("kernel32: first\nsecond\r\nthird \n  ");
  // A message of nothing but spaces is trimmed to empty and still produces a line, unlike flushing
  // an empty `Line`.
  vd_log_info("   ");
  vd_log_info("n=%d", 7);
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_EQ(body(cap.lines[0].line), "[vd:error] kernel32: first second  third");
  EXPECT_EQ(body(cap.lines[1].line), "[vd] ");
  EXPECT_EQ(body(cap.lines[2].line), "[vd] n=7");
}

TEST(LogLine, LineTruncatesAt4096AndFlushEmpties) {
  SinkCapture cap;
  tarsel::Line line;
  // 3000 and 2000 characters exceed the limit of 4096, so 1096 of the second piece are kept. The
  // three dots are added on top, giving 4099, and text appended after the cut is dropped.
  line.append(std::string(3000, 'a'));
  line.append(std::string(2000, 'b'));
  line.append("ignored");
  EXPECT_TRUE(line.truncated());
  EXPECT_EQ(line.text().size(), 4099u);
  // Flushing writes the text and also clears the truncation mark, which makes the same object
  // usable for another line.
  line.flush(tarsel::Level::info, "t");
  EXPECT_TRUE(line.text().empty());
  EXPECT_FALSE(line.truncated());
  line.flush(tarsel::Level::info, "t");  // empty: nothing written
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(body(cap.lines[0].line), "[t] " + std::string(3000, 'a') + std::string(1096, 'b') + "...");
}

// Entries are split at commas, spaces around them are trimmed and empty entries are skipped, so
// ",vd," does not switch on the empty channel. A tab is not trimmed: "vd\t" remains a name of its
// own. Lookups compare the exact name, including case, and only lowercase "all" matches
// everything.
TEST(LogChannels, EnvironmentListSelectsDebugChannels) {
  struct Case {
    const char* env;
    std::vector<std::string> on;
    std::vector<std::string> off;
  } cases[] = {
      {nullptr, {}, {"vd", "sdl", ""}},
      {"", {}, {"vd", "sdl"}},
      {" vd ,, sdl ", {"vd", "sdl"}, {"net", " vd", "VD"}},
      {",vd,", {"vd"}, {""}},
      {"all", {"vd", "anything", ""}, {}},
      {"ALL", {"ALL"}, {"vd"}},
      {"vd\t,net", {"vd\t", "net"}, {"vd"}},
      {"Engine", {"Engine"}, {"engine"}},
  };
  for (const Case& c : cases) {
    set_debug_env(c.env);
    for (const std::string& name : c.on) EXPECT_TRUE(tarsel::channel_on(name)) << (c.env ? c.env : "(unset)") << " / " << name;
    for (const std::string& name : c.off) EXPECT_FALSE(tarsel::channel_on(name)) << (c.env ? c.env : "(unset)") << " / " << name;
  }
  // Leaves the variable unset and the cache cleared, so the last row's list does not carry over
  // into later tests in this process.
  set_debug_env(nullptr);
}

TEST(LogChannels, DebugLinesFollowChannels) {
  set_debug_env("sdl");
  SinkCapture cap;
  tarsel_log_debug("sdl", "shown %d", 1);
  tarsel_log_debug("vd", "hidden");
  // Level 0 is debug, and this entry point filters it by channel just as `tarsel_log_debug` does.
  // `tarsel::log` below writes whatever it is given, so its callers have to ask `channel_on`
  // themselves.
  tarsel_log(0, "sdl", "shown too");
  tarsel_log(0, "net", "hidden too");
  tarsel::log(tarsel::Level::debug, "net", "tarsel::log does not filter");
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_EQ(body(cap.lines[0].line), "[sdl] shown 1");
  EXPECT_EQ(body(cap.lines[1].line), "[sdl] shown too");
  EXPECT_EQ(body(cap.lines[2].line), "[net] tarsel::log does not filter");
  EXPECT_EQ(cap.lines[0].level, tarsel::Level::debug);
  set_debug_env(nullptr);
}

TEST(LogChannels, EnvironmentIsReadOnceUntilReset) {
  set_debug_env("vd");
  EXPECT_TRUE(tarsel::channel_on("vd"));
  // Changes the variable without a reset, so the two checks that follow must still see the list
  // read earlier.
  setenv("TARSEL_DEBUG", "net", 1);
  EXPECT_TRUE(tarsel::channel_on("vd"));
  EXPECT_FALSE(tarsel::channel_on("net"));
  tarsel::config::reset_cache();
  EXPECT_FALSE(tarsel::channel_on("vd"));
  EXPECT_TRUE(tarsel::channel_on("net"));
  set_debug_env(nullptr);
}

TEST(LogChannels, ChannelHandleCachesUntilConfigurationChanges) {
  set_debug_env("hud");
  // The same two handles are asked before and after the configuration changes. A cached answer
  // that ignored the reset would pass the first checks and fail the last two.
  static tarsel::Channel hud("hud");
  static tarsel::Channel menu("menu");
  EXPECT_TRUE(hud.on());
  EXPECT_FALSE(menu.on());
  SinkCapture cap;
  tarsel::Line line;
  line.append("placed");
  line.flush_debug(hud);
  line.append("dropped");
  // The channel is off, so the text is discarded, yet the line is emptied all the same. Otherwise
  // "dropped" would lead the next line built in this object.
  line.flush_debug(menu);
  EXPECT_TRUE(line.text().empty());
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(body(cap.lines[0].line), "[hud] placed");
  set_debug_env("menu");
  EXPECT_FALSE(hud.on());
  EXPECT_TRUE(menu.on());
  set_debug_env(nullptr);
}

// Process-once behaviour (explicit channels, the chosen output stream) runs in a child.
TEST(LogChannelsDeathTest, RuntimeChannelsReplaceTheEnvironmentForGood) {
  // The statement runs in a child process, because an explicit channel set stays for the life of a
  // process and would affect the other tests. The lookups are folded into `ok`, and the exit code
  // carries the answer back to the parent.
  EXPECT_EXIT(
      {
        set_debug_env("vd");
        tarsel::enable_channels("net , d3d8");
        bool ok = !tarsel::channel_on("vd") && tarsel::channel_on("net") && tarsel::channel_on("d3d8");
        set_debug_env("vd");  // environment is no longer consulted
        ok = ok && !tarsel::channel_on("vd") && tarsel::channel_on("net");
        tarsel::enable_channel("vd", true);
        tarsel::enable_channel("net", false);
        ok = ok && tarsel::channel_on("vd") && !tarsel::channel_on("net");
        tarsel::enable_channels("all");
        tarsel::enable_channel("vd", false);
        ok = ok && tarsel::channel_on("vd");  // switching one off under "all" changes nothing
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// `enable_channel` by itself keeps the environment's list, in contrast to `enable_channels`, which
// replaces it. So "vd" from the variable and "sdl" from the call are both on.
TEST(LogChannelsDeathTest, EnableChannelAddsOnTopOfEnvironment) {
  EXPECT_EXIT(
      {
        set_debug_env("vd");
        tarsel::enable_channel("sdl", true);
        _exit(tarsel::channel_on("vd") && tarsel::channel_on("sdl") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// search in the caller.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogOutputDeathTest, LogFileVariableChoosesTheStreamOnce) {
  // The process id keeps test runs that share a temporary directory from using each other's files.
  std::string path = testing::TempDir() + "tarsel_log_file_" + std::to_string(getpid()) + ".log";
  std::string other = path + ".other";
  unlink(path.c_str());
  unlink(other.c_str());
  // The child picks its stream with the first line. Pointing the variable at another file and
  // resetting the cache must not move later output, and removing the sink must bring output back
  // to the first file.
  EXPECT_EXIT(
      {
        setenv("TARSEL_LOG_FILE", path.c_str(), 1);
        tarsel::config::reset_cache();
        tarsel_log_info("a", "first");
        setenv("TARSEL_LOG_FILE", other.c_str(), 1);
        tarsel::config::reset_cache();
        tarsel_log_warn("b", "second");
        std::string sunk;
        tarsel::set_sink([&](tarsel::Level, std::string_view l) { sunk = l; });
        tarsel_log_info("c", "to the sink only");
        tarsel::set_sink(nullptr);
        tarsel_log_info("d", "back to the file");
        _exit(sunk.find("to the sink only") != std::string::npos ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // `_exit` does not flush stdio buffers, so finding the lines here shows they had reached the
  // file before the child ended.
  std::string text = read_file(path);
  EXPECT_NE(text.find("[a] first\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[b:warn] second\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("to the sink only"), std::string::npos) << text;
  EXPECT_NE(text.find("[d] back to the file\n"), std::string::npos) << text;
  // The second path must not even have been created, which rules out an open without a write.
  EXPECT_EQ(access(other.c_str(), F_OK), -1);
  unlink(path.c_str());
}

TEST(LogOutputDeathTest, StderrStaysChosenAfterTheFirstLine) {
  std::string path = testing::TempDir() + "tarsel_log_late_" + std::to_string(getpid()) + ".log";
  unlink(path.c_str());
  // The pattern is matched against the child's stderr, so both lines have to appear there and in
  // this order.
  EXPECT_EXIT(
      {
        unsetenv("TARSEL_LOG_FILE");
        tarsel::config::reset_cache();
        tarsel_log_info("e", "on stderr");
        setenv("TARSEL_LOG_FILE", path.c_str(), 1);
        tarsel::config::reset_cache();
        tarsel_log_info("e", "still stderr");
        _exit(0);
      },
      testing::ExitedWithCode(0), R"(\[e\] on stderr.*\[e\] still stderr)");
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

// Lines written from several threads to the log file arrive whole, one per line.
TEST(LogOutputDeathTest, ThreadsNeverInterleaveLines) {
  std::string path = testing::TempDir() + "tarsel_log_threads_" + std::to_string(getpid()) + ".log";
  unlink(path.c_str());
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // The threads start inside the child, since the output stream is chosen once per process and
  // this one has to be the file.
  EXPECT_EXIT(
      {
        setenv("TARSEL_LOG_FILE", path.c_str(), 1);
        tarsel::config::reset_cache();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back([t] {
            // Gives each thread its own letter and length, from 100 times `a` for thread 0 to 359
            // times `h` for thread 7, so a piece of another thread's line would show.
            std::string filler(100 + t * 37, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) tarsel_log_info("t", "%d %d %s", t, i, filler.c_str());
          });
        for (auto& th : threads) th.join();
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
  std::ifstream in(path);
  std::string line;
  int count = 0;
  // Holds the line number expected next from each thread. Threads may mix in any order, but the
  // numbers of one thread have to rise by one without gaps.
  std::vector<int> next(kThreads, 0);
  // Has to match the whole line, so two lines run together or a broken one fail. The 24 characters
  // in brackets are the date, the time and the `Z`.
  const std::regex shape(R"(^\[[0-9T:.Z-]{24}\] \[t\] ([0-9]+) ([0-9]+) ([a-h]+)$)");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "a thread's lines keep their order";
    EXPECT_EQ(m[3].length(), static_cast<size_t>(100 + t * 37));
    ++count;
  }
  // 8 threads with 300 lines give 2400. This catches lines lost at the end, which the order check
  // cannot notice.
  EXPECT_EQ(count, kThreads * kLines);
  unlink(path.c_str());
}

}  // namespace
