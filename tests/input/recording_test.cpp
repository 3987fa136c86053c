// Input recording: the JSON lines written for fed keyboard, mouse and pad states, the start's
// file name and refusals, and what happens when a write fails.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "input/input_recording.h"
#include "input/input_services.h"
#include "input_test_support.h"

using namespace vd::input;

namespace {

// A file that cannot be opened yields an empty list, so callers must check the size before they
// index. getline also returns a last line that has no newline, so a missing final newline goes
// unnoticed here.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The pid is that of the running test, so the expected text is built at run time and matches only
// recordings made in this same process.
std::string session_line() {
  return "{\"type\":\"session\",\"version\":1,\"pid\":" + std::to_string(getpid()) +
         ",\"clock\":\"guest_seconds\",\"source\":\"DirectInput state returned to Vordo\"}";
}

// The recorder is reached through free functions and keeps its state between calls, so the fixture
// resets it before and after each test. Each test also gets a directory of its own, which keeps
// the line counts exact.
struct InputRecord : ::testing::Test {
  std::string dir;
  std::string file;
  void SetUp() override {
    input_record_reset_for_tests();
    // mkdtemp writes the chosen name over the X's in place, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vd-record-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = dir + "/rec.jsonl";
  }
  void TearDown() override {
    input_record_reset_for_tests();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // The change lines of a finished recording (session and end lines checked and dropped).
  std::vector<std::string> changes() {
    // The report is what closes the recording with its end line, so it has to run before the file
    // is read back.
    input_record_report();
    std::vector<std::string> lines = lines_of(file);
    EXPECT_GE(lines.size(), 2u);
    // EXPECT_GE does not stop the function. Without this return, an empty list would reach front()
    // and back(), and a single line would give the copy below a start past its end.
    if (lines.size() < 2) return {};
    EXPECT_EQ(lines.front(), session_line());
    // The session and end lines are not events: three changes make a file of five lines, and the
    // end line must say 3.
    EXPECT_EQ(lines.back(), "{\"type\":\"end\",\"events\":" + std::to_string(lines.size() - 2) + "}");
    return std::vector<std::string>(lines.begin() + 1, lines.end() - 1);
  }
};

TEST_F(InputRecord, AHeldKeyWritesTheFirstReadItsPressAndItsRelease) {
  ASSERT_EQ(input_record_start(file.c_str()), 1);
  EXPECT_STREQ(input_record_path(), file.c_str());
  uint8_t keys[256] = {};
  // The first read is written even though no key is down, because there is no earlier state for it
  // to equal.
  input_record_keyboard(keys, sizeof keys, 0, 0.0);
  keys[0x1C] = 0x80;
  // Fifty reads of the same held key give one line, from frame 1, whose time 1/60 is printed as
  // 0.016667.
  for (uint64_t f = 1; f <= 50; ++f) input_record_keyboard(keys, sizeof keys, f, f / 60.0);
  keys[0x1C] = 0;
  // The release of key 28 and two presses arrive in one read, so they share one line. down_dik
  // lists the whole set held at that moment, not the difference. 0x81 counts as down just as 0x80
  // does, and 0xFF is the last index of the 256-byte state.
  keys[0x01] = 0x81;
  keys[0xFF] = 0x80;
  input_record_keyboard(keys, sizeof keys, 51, 0.85);
  // Only the frame and time differ from the previous read; neither is part of the comparison, so
  // nothing is written.
  input_record_keyboard(keys, sizeof keys, 52, 0.866);
  EXPECT_EQ(input_record_event_count(), 3u);
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           "{\"type\":\"keyboard\",\"frame\":0,\"guest_time_s\":0.000000,\"down_dik\":[]}",
                           "{\"type\":\"keyboard\",\"frame\":1,\"guest_time_s\":0.016667,\"down_dik\":[28]}",
                           "{\"type\":\"keyboard\",\"frame\":51,\"guest_time_s\":0.850000,\"down_dik\":[1,255]}",
                       }));
}

TEST_F(InputRecord, MouseAndPadLines) {
  ASSERT_EQ(input_record_start(file.c_str()), 1);
  // Mouse: dx, dy, wheel, then 4 button bytes; an 8-byte state has no wheel and no buttons.
  int32_t mouse[4] = {3, -2, 120, 0};
  // The button bytes overlay mouse[3]: byte 12 is button 0 and byte 14 is button 2, hence [0,2] in
  // the expected line.
  uint8_t* m = reinterpret_cast<uint8_t*>(mouse);
  m[12] = 0x80;
  m[14] = 0x80;
  input_record_mouse(m, 16, 7, 1.5);
  input_record_mouse(m, 16, 8, 1.6);
  // The same bytes cut to 8 count as a change because the length is compared too. The buffer still
  // holds 120 and the pressed buttons, but the line must show wheel 0 and no buttons.
  input_record_mouse(m, 8, 9, 1.7);
  // Pads: DIJOYSTATE2's first 176 bytes; an unchanged pad writes nothing, two pads changing in
  // one frame write two lines, pads above 3 are not recorded.
  uint8_t pad[176] = {};
  // Eight 4-byte axes fill bytes 0 to 31, the first POV sits at byte 32 and the buttons start at
  // byte 48. The -5 checks that axes are printed signed, while the POV of all ones must come out
  // unsigned as 4294967295.
  const int32_t axes[8] = {32767, 0, 65535, 1, 2, 3, 4, -5};
  memcpy(pad, axes, sizeof axes);
  const uint32_t pov = 0xFFFFFFFFu;
  memcpy(pad + 32, &pov, 4);
  pad[48] = 0x80;
  // 48 + 127 = 175, the last byte of the state, so this is the highest button it can hold.
  pad[48 + 127] = 0x80;
  input_record_gamepad(0, "sdl-045e-028e-0000000000000001", pad, sizeof pad, 10, 2.0);
  input_record_gamepad(0, "sdl-045e-028e-0000000000000001", pad, sizeof pad, 11, 2.1);
  // Device 1 is compared with its own history, so bytes already written for device 0 still count
  // as its first read. 80 bytes end after button 31, which drops button 127, and the quotes and
  // backslash in the id must be escaped to keep the line valid JSON.
  input_record_gamepad(1, "odd \"id\"\\", pad, 80, 11, 2.1);
  input_record_gamepad(4, "sdl-session-4", pad, sizeof pad, 11, 2.1);
  // 36 bytes end right after the first POV, so the button list is empty. A null id is written as
  // an empty string.
  input_record_gamepad(3, nullptr, pad, 36, 12, 2.2);
  EXPECT_EQ(changes(),
            (std::vector<std::string>{
                "{\"type\":\"mouse\",\"frame\":7,\"guest_time_s\":1.500000,\"dx\":3,\"dy\":-2,\"wheel\":120,"
                "\"buttons\":[0,2]}",
                "{\"type\":\"mouse\",\"frame\":9,\"guest_time_s\":1.700000,\"dx\":3,\"dy\":-2,\"wheel\":0,"
                "\"buttons\":[]}",
                "{\"type\":\"gamepad\",\"frame\":10,\"guest_time_s\":2.000000,\"device\":0,\"persistent_id\":\"sdl-045e-"
                "028e-0000000000000001\",\"axes\":[32767,0,65535,1,2,3,4,-5],\"pov\":4294967295,\"buttons\":[0,127]}",
                "{\"type\":\"gamepad\",\"frame\":11,\"guest_time_s\":2.100000,\"device\":1,\"persistent_id\":\"odd "
                "\\\"id\\\"\\\\\",\"axes\":[32767,0,65535,1,2,3,4,-5],\"pov\":4294967295,\"buttons\":[0]}",
                "{\"type\":\"gamepad\",\"frame\":12,\"guest_time_s\":2.200000,\"device\":3,\"persistent_id\":\"\","
                "\"axes\":[32767,0,65535,1,2,3,4,-5],\"pov\":4294967295,\"buttons\":[]}",
            }));
}

// Only the first 272 bytes of a state are compared; a change beyond them is not a change.
TEST_F(InputRecord, StatesAreComparedOverTheirFirst272Bytes) {
  ASSERT_EQ(input_record_start(file.c_str()), 1);
  std::vector<uint8_t> big(300, 0);
  input_record_keyboard(big.data(), 300, 0, 0);
  big[280] = 0x80;
  input_record_keyboard(big.data(), 300, 1, 0);
  // Byte 271 is the last one inside the compared range, so this change is seen while the one at
  // 280 was not.
  big[271] = 0x80;
  input_record_keyboard(big.data(), 300, 2, 0);
  // The first 256 bytes are unchanged; going from 300 to 256 bytes is what makes this an event.
  input_record_keyboard(big.data(), 256, 3, 0);
  EXPECT_EQ(input_record_event_count(), 3u) << "first read, byte 271, the new length";
  // A null state or a zero length is dropped rather than treated as yet another change of length.
  input_record_keyboard(nullptr, 256, 4, 0);
  input_record_keyboard(big.data(), 0, 5, 0);
  EXPECT_EQ(input_record_event_count(), 3u);
}

TEST_F(InputRecord, TheDefaultNameIsZeroPaddedUtcTimeAndThePid) {
  struct tm when = {};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March and the name reads 20270301.
  // timegm takes the fields as UTC, which makes the result independent of the machine's time zone.
  when.tm_year = 2027 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 1;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 3;
  char name[512];
  ASSERT_EQ(input_record_default_name(name, sizeof name, "scratch/recordings", timegm(&when), 4021), 1);
  EXPECT_STREQ(name, "scratch/recordings/input-20270301-090503-4021.jsonl");
  // The directory alone takes 18 characters, so 20 bytes cannot hold the name, and the call
  // answers 0.
  EXPECT_EQ(input_record_default_name(name, 20, "scratch/recordings", timegm(&when), 4021), 0);

  // A start with the empty path makes the directory and its parents, then the file.
  inputtest::LogCapture log;
  std::string recordings = dir + "/a/b/recordings";
  input_record_set_directory(recordings.c_str());
  // An empty directory leaves the one set just before in force, as the path matched below shows.
  input_record_set_directory("");
  ASSERT_EQ(input_record_start(""), 1) << log.text();
  // The path is copied because input_record_path() answers null once the recording has ended, and
  // the file is read after that.
  std::string path = input_record_path();
  EXPECT_TRUE(std::regex_match(path, std::regex(recordings + "/input-20[0-9]{6}-[0-9]{6}-" +
                                                std::to_string(getpid()) + "\\.jsonl")))
      << path;
  EXPECT_TRUE(log.has("input record: exact game-facing input is being written to " + path)) << log.text();
  EXPECT_EQ(input_record_start(""), 1) << "a start while recording changes nothing";
  EXPECT_EQ(input_record_path(), path);
  input_record_report();
  EXPECT_EQ(lines_of(path), (std::vector<std::string>{session_line(), "{\"type\":\"end\",\"events\":0}"}));
}

TEST_F(InputRecord, StartRefusals) {
  ASSERT_EQ(close(open((dir + "/plain").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  // Each line is a fragment that must be logged exactly once. /dev/full opens normally and then
  // fails every write with "No space left on device", so that case gets past the open and fails on
  // the session line. The directory case fails because its parent is the regular file made above.
  const struct {
    const char* what;
    std::string path;
    std::string directory;
    std::string line;
  } cases[] = {
      {"a file in a missing directory", dir + "/none/rec.jsonl", "",
       "input record: cannot open " + dir + "/none/rec.jsonl: No such file or directory. REFUSING to call this run "
                                            "recorded."},
      {"a default directory that cannot be made", "", dir + "/plain/recordings",
       "input record: cannot create " + dir + "/plain/recordings: "},
      {"a session line that cannot be written", "/dev/full", "",
       "input record: cannot write /dev/full: No space left on device. REFUSING to call this run recorded."},
      {"a path too long to keep", std::string(600, 'p'), "", "File name too long. REFUSING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    input_record_reset_for_tests();
    if (!c.directory.empty()) input_record_set_directory(c.directory.c_str());
    inputtest::LogCapture log;
    EXPECT_EQ(input_record_start(c.path.c_str()), 0);
    EXPECT_EQ(input_record_path(), nullptr);
    EXPECT_EQ(log.count(c.line), 1) << log.text();
    // A state fed after a refused start must not be counted, so a refusal leaves no half-started
    // recording.
    uint8_t keys[256] = {};
    input_record_keyboard(keys, sizeof keys, 0, 0);
    EXPECT_EQ(input_record_event_count(), 0u);
  }
  // Null means no recording was requested, unlike the empty string, which asks for the default
  // name.
  EXPECT_EQ(input_record_start(nullptr), 0) << "no recording asked for";
}

TEST_F(InputRecord, TheEndIsReportedOnce) {
  inputtest::LogCapture log;
  input_record_report();
  input_record_report();
  EXPECT_EQ(log.count("  input record: disabled; this run has no replayable input history."), 1) << log.text();

  // The reset lets the report speak again; without it the end would already count as reported.
  input_record_reset_for_tests();
  ASSERT_EQ(input_record_start(file.c_str()), 1);
  uint8_t keys[256] = {};
  input_record_keyboard(keys, sizeof keys, 0, 0);
  input_record_report();
  input_record_report();
  // Dropping one byte changes the length, so this read would make a new line if the recording were
  // still running.
  input_record_keyboard(keys + 1, sizeof keys - 1, 1, 0);
  EXPECT_EQ(log.count("  input record: 1 changed state(s) in " + file), 1) << log.text();
  EXPECT_EQ(lines_of(file).size(), 3u) << "nothing is written after the end line";
  EXPECT_EQ(input_record_path(), nullptr);
}

// A write that fails after the start is said once; nothing more is written and the end says
// the recording is incomplete instead of counting its changes as written.
TEST_F(InputRecord, AWriteFailureAfterTheStartMarksTheRecordingIncomplete) {
  // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process.
  // Ignoring it lets the write return the "Broken pipe" error that the recorder has to handle.
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
  std::string pipe = dir + "/pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // A blocking open of a FIFO for writing waits for a reader, so the read end is opened first.
  // O_NONBLOCK lets that open return without waiting for a writer.
  int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  inputtest::LogCapture log;
  ASSERT_EQ(input_record_start(pipe.c_str()), 1) << log.text();
  uint8_t keys[256] = {};
  input_record_keyboard(keys, sizeof keys, 0, 0);
  EXPECT_EQ(input_record_event_count(), 1u);
  close(reader);
  // Each pass presses one more key, so all three reads are real changes. The failure must still be
  // logged once, and the count stays at the one change written before the reader closed.
  for (int i = 1; i <= 3; ++i) {
    keys[i] = 0x80;
    input_record_keyboard(keys, sizeof keys, i, 0);
  }
  EXPECT_EQ(input_record_event_count(), 1u);
  EXPECT_EQ(log.count("input record: WRITE FAILED on " + pipe + ": Broken pipe."), 1) << log.text();
  input_record_report();
  EXPECT_EQ(log.count("changed state(s) in"), 0) << log.text();
  EXPECT_EQ(log.count(pipe + " is INCOMPLETE: a write failed after 1 changed state(s)"), 1) << log.text();
  EXPECT_EQ(log.count("WRITE FAILED"), 1);
  // The signal disposition belongs to the whole process, so it is put back for the tests that
  // follow.
  sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
