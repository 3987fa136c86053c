// Keys no keyboard pressed: presses by name in the eight hold slots, the input FIFO read at
// every keyboard read, the control pump's presses, and the VD_INPUT_SCRIPT grammar and its
// timed events, seen in the keyboard state and the log.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/overrides.h"
#include "guest/guest_clock.h"
#include "input/dinput_common.h"
#include "input/dinput_device_internal.h"
#include "input/input_services.h"
#include "input/key_injection.h"
#include "input_test_support.h"
#include "win32/user32/window_services.h"

using namespace vd::input;
using vd::config::ConfigOverride;
using vd::config::config_override_set;
using vd::config::config_override_unset;

// The frame seam, the settings overlay and the control pump, as the tests set them.
namespace {
// The presented frame count that the injection code sees through test_frames; frame-based script
// events are timed by it.
uint32_t g_frames = 0;
// While true, the code under test believes the settings overlay holds the input.
bool g_overlay = false;
int g_pump_runs = 0;
// What the control pump does on a run, set by a test that wants presses placed from there; empty
// means the pump does nothing but count.
std::function<void(double)> g_pump;
}  // namespace
uint32_t test_frames() { return g_frames; }
bool vd::ui::ui_captures_input() { return g_overlay; }
// The keyboard read calls this function for its pump step. The count goes up before the hook runs,
// so a hook sees 1 on its first run.
void control_pump(X86pCpu*, double t) {
  ++g_pump_runs;
  if (g_pump) g_pump(t);
}

namespace {

constexpr uint32_t kKeyboardSize = 256;
constexpr uint8_t kDikEscape = 0x01, kDikReturn = 0x1C, kDikA = 0x1E, kDikSpace = 0x39;

// The DIK codes whose byte is 0x80.
std::vector<int> down(const uint8_t* state, uint32_t length = kKeyboardSize) {
  // The index of a byte is its DIK code, so keys come out in ascending code order and expected
  // lists must be written that way: Escape 0x01, then Return 0x1C, then Space 0x39.
  std::vector<int> keys;
  for (uint32_t i = 0; i < length; ++i)
    if (state[i] == 0x80) keys.push_back(static_cast<int>(i));
  return keys;
}

// Base of the fixtures here. It leaves the script and FIFO settings unset, the frame count at 0
// and the overlay off, so a test turns on just what it needs.
struct Injection : ::testing::Test {
  X86pCpu cpu{};
  uint8_t state[kKeyboardSize] = {};

  void SetUp() override {
    config_override_unset(ConfigOverride::VD_INPUT_SCRIPT);
    config_override_unset(ConfigOverride::VD_INPUT_FIFO);
    // The reset follows the unsetting, so that a script already parsed or a FIFO already opened
    // for an earlier test is forgotten and not picked up again.
    key_injection_reset_for_tests();
    dinput_frames_source_set_for_tests(test_frames);
    g_frames = 0;
    g_overlay = false;
    g_pump_runs = 0;
    g_pump = nullptr;
  }
  void TearDown() override {
    key_injection_reset_for_tests();
    config_override_unset(ConfigOverride::VD_INPUT_SCRIPT);
    config_override_unset(ConfigOverride::VD_INPUT_FIFO);
    // Undoes the clock mode that the script clock test switches on; left set, it would carry over
    // into later tests.
    guest_clock_set_unbounded(0);
    dinput_frames_source_set_for_tests(nullptr);
    g_pump = nullptr;
  }
  // One keyboard read of the FIFO, pump and slots at script time t; the keys it left down.
  std::vector<int> read_at(double t) {
    // The buffer is cleared so that down() reports what this read put there; a key left from the
    // read before would otherwise look as if it were still held.
    memset(state, 0, sizeof state);
    // The time is handed in directly, so hold and retry times are exact in these tests and do not
    // depend on how fast they run.
    dinput_fifo_apply(&cpu, state, sizeof state, t);
    return down(state);
  }
  // One whole keyboard read step (script clock and frame count as they are).
  std::vector<int> read_script() {
    memset(state, 0, sizeof state);
    // This entry takes its time from the script clock and its frames from g_frames, so a test
    // steers it through those two instead of an argument.
    dinput_script_apply(&cpu, state, sizeof state);
    return down(state);
  }
  static const ScriptEvent* script(const char* text, int* count) {
    // The script is parsed once and then kept, so the reset has to come after the new text is set
    // and before the events are asked for. The count pointer may be null.
    config_override_set(ConfigOverride::VD_INPUT_SCRIPT, text, 1);
    key_injection_reset_for_tests();
    return dinput_script_events(count);
  }
};

// --- Presses by name and the hold slots ---

using KeyInjection = Injection;

TEST_F(KeyInjection, APressIsHeldFromTheNextReadUntilItsReleaseTime) {
  inputtest::LogCapture log;
  // The marker text shows that the reason buffer is written on a refusal and left alone on
  // success.
  char reason[160] = "untouched";
  ASSERT_EQ(dinput_inject_press("return", 1.0, 0, "lan", reason, sizeof reason), 1);
  EXPECT_STREQ(reason, "untouched");
  // A hold of 0 asks for the default of 0.3 s. The end is exclusive: pressed at 1.0, the key is
  // down at 1.29 and up at 1.3.
  EXPECT_EQ(read_at(1.0), std::vector<int>{kDikReturn});
  EXPECT_EQ(read_at(1.29), std::vector<int>{kDikReturn}) << "the default hold is 0.3 s";
  EXPECT_TRUE(read_at(1.3).empty());
  EXPECT_EQ(log.count("INJECTING \"Return\" (DIK 0x1c) at t=1.00s, frame 0  [lan]"), 1) << log.text();
  EXPECT_EQ(log.count("released \"Return\" at t=1.30s, frame 0  [lan]"), 1) << log.text();

  ASSERT_EQ(dinput_inject_press("Space", 2.0, 0.05, nullptr, reason, sizeof reason), 1);
  EXPECT_EQ(read_at(2.04), std::vector<int>{kDikSpace});
  EXPECT_TRUE(read_at(2.05).empty());
  // The line gives the time of the read that first showed the key, 2.04, not the 2.0 at which the
  // press was placed.
  EXPECT_TRUE(log.has("INJECTING \"Space\" (DIK 0x39) at t=2.04s, frame 0  [fifo]")) << "no tag reads as fifo";
}

TEST_F(KeyInjection, UnknownAndUnmappedNamesAreRefusedWithTheReason) {
  inputtest::LogCapture log;
  for (const char* name : {"Bogus", "F13", ""}) {
    char reason[160] = {};
    EXPECT_EQ(dinput_inject_press(name, 0, 0, "control", reason, sizeof reason), 0) << name;
    std::string want = std::string("\"") + name + "\" has no DirectInput mapping";
    // rfind with position 0 can match at the start of the text alone, so this is a prefix test and
    // leaves the rest of the reason open.
    EXPECT_EQ(std::string(reason).rfind(want, 0), 0u) << reason;
    EXPECT_TRUE(log.has(std::string("DINPUT8: ") + reason + " [control]")) << log.text();
  }
  // A refused name takes no slot, so the read after the three refusals shows no key.
  EXPECT_TRUE(read_at(0).empty());
}

// Eight presses fill the slots; a ninth before any read finds none free, because a slot
// whose press has not been applied yet is never taken over. Once all eight are down,
// presses are refused until a hold expires.
TEST_F(KeyInjection, NinePressesBeforeAReadLoseNone) {
  const char* keys[] = {"A", "B", "C", "D", "E", "F", "G", "H"};
  char reason[160];
  for (const char* k : keys) ASSERT_EQ(dinput_inject_press(k, 0, 1.0, "fifo", reason, sizeof reason), 1) << k;
  EXPECT_EQ(dinput_inject_press("Return", 0, 1.0, "fifo", reason, sizeof reason), 0);
  EXPECT_STREQ(reason,
               "all 8 injection slots are currently held down; DIK 0x1c was NOT pressed. Wait for a hold to expire.");
  EXPECT_EQ(read_at(0.1).size(), 8u) << "every placed press reaches the game";
  // By now the read at 0.1 has put the eight keys down, so this refusal comes from running holds
  // rather than from presses still waiting.
  EXPECT_EQ(dinput_inject_press("Return", 0.1, 1.0, "fifo", reason, sizeof reason), 0);
  // The holds were placed at 0 for 1.0 s and end exactly here, which makes the slots free for the
  // press at the same time below.
  EXPECT_TRUE(read_at(1.0).empty());
  EXPECT_EQ(dinput_inject_press("Return", 1.0, 0, "fifo", reason, sizeof reason), 1) << "expired slots are free";
  EXPECT_EQ(read_at(1.0), std::vector<int>{kDikReturn});
}

TEST_F(KeyInjection, TwoPressesOfOneKeyTakeTwoSlots) {
  char reason[160];
  ASSERT_EQ(dinput_inject_press("A", 0, 0.2, "fifo", reason, sizeof reason), 1);
  ASSERT_EQ(read_at(0).size(), 1u);
  ASSERT_EQ(dinput_inject_press("A", 0.1, 0.5, "fifo", reason, sizeof reason), 1);
  // The first press ends at 0.2 and the second runs from 0.1 to 0.6. At 0.3 the expired slot must
  // not lift a key that the other slot still holds.
  EXPECT_EQ(read_at(0.3), std::vector<int>{kDikA}) << "the second press keeps A down past the first's release";
  EXPECT_TRUE(read_at(0.6).empty());
}

// The control pump runs after the FIFO and before the slots: what it places is in the
// state of the same read.
TEST_F(KeyInjection, AControlPumpPressIsAppliedInTheSameRead) {
  inputtest::LogCapture log;
  g_pump = [](double t) {
    char reason[160];
    // The narrow window makes the hook press on the read at 2.0 and not on the one at 1.0, so the
    // key seen there was placed during that same read.
    if (t >= 2.0 && t < 2.005) {
      EXPECT_EQ(dinput_inject_press("Escape", t, 0.5, "control", reason, sizeof reason), 1);
    }
  };
  EXPECT_TRUE(read_at(1.0).empty());
  EXPECT_EQ(read_at(2.0), std::vector<int>{kDikEscape});
  EXPECT_EQ(g_pump_runs, 2);
  EXPECT_TRUE(log.has("INJECTING \"Escape\" (DIK 0x01) at t=2.00s, frame 0  [control]")) << log.text();
}

// --- The input FIFO ---

struct InputFifo : Injection {
  std::string dir;
  std::string path;
  int writer = -1;
  void SetUp() override {
    Injection::SetUp();
    // mkdtemp writes the chosen name over the X characters, so it needs this writable array and
    // not a string literal.
    char tmpl[] = "/tmp/vd-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/keys";
    config_override_set(ConfigOverride::VD_INPUT_FIFO, path.c_str(), 1);
  }
  void TearDown() override {
    if (writer >= 0) close(writer);
    Injection::TearDown();
    // The directory can be removed only once it is empty, so the pipe or file goes first.
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  // Makes the pipe, lets the first read open it, and connects a writer.
  void open_pipe(double t = 0) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    read_at(t);
    // Opening a FIFO for writing without blocking fails when nobody has it open for reading. The
    // open therefore succeeds only if the read just above really opened the pipe.
    writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0) << "the first keyboard read opens the FIFO";
  }
  void put(const std::string& text) {
    // A non-blocking write may take just part of the text when the pipe is short of room, so the
    // full length is checked; a cut text would change the counts the tests expect.
    ASSERT_EQ(write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
};

TEST_F(InputFifo, NamesArePressedAsTheyAreCompleted) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;  // one keyboard read after each
    std::vector<std::vector<int>> down_after;
    int injecting;
  };
  // A name is pressed once a separator ends it: "Ret" alone presses nothing, and the "urn" and
  // newline of the next write complete Return. Separators in a row make empty names, which are
  // dropped without a complaint.
  const Case cases[] = {
      {"two lines in one write", {"Return\nEscape\n"}, {{kDikEscape, kDikReturn}}, 2},
      {"a name split across writes", {"Ret", "urn\n"}, {{}, {kDikReturn}}, 1},
      {"spaces, commas and CRLF end names", {"Return,Escape Space\r\n"}, {{kDikEscape, kDikReturn, kDikSpace}}, 3},
      {"empty names are ignored", {"\n\n , Space\n"}, {{kDikSpace}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting the fixture over gives each case its own pipe and empty hold slots, so keys held
    // from one case cannot show up in the next.
    TearDown();
    SetUp();
    open_pipe();
    inputtest::LogCapture log;
    double t = 0.01;
    // Reads are 0.01 s apart, well inside the default hold of 0.3 s, so a key pressed by one write
    // would still be down at the following reads.
    for (size_t i = 0; i < c.writes.size(); ++i, t += 0.01) {
      put(c.writes[i]);
      EXPECT_EQ(read_at(t), c.down_after[i]) << "after write " << i;
    }
    EXPECT_EQ(log.count("DINPUT8: INJECTING"), c.injecting) << log.text();
    EXPECT_EQ(log.count("  [fifo]"), c.injecting) << log.text();
  }
}

TEST_F(InputFifo, ALongNameIsCutAt63Characters) {
  open_pipe();
  inputtest::LogCapture log;
  put(std::string(64, 'x') + "Return\n");
  // The 64th x ends the cut name and is dropped. Were it carried over, the next name would be
  // "xReturn" and no key would be pressed.
  EXPECT_EQ(read_at(0.01), std::vector<int>{kDikReturn});
  std::string cut = "DINPUT8: VD_INPUT_FIFO: \"" + std::string(63, 'x') + "\" has no DirectInput mapping";
  EXPECT_EQ(log.count(cut), 1) << log.text();
  EXPECT_EQ(log.count(std::string(64, 'x')), 0) << "the 64th character is not part of any name";
}

TEST_F(InputFifo, NinePressesInOneReadAndPressesWhileAllSlotsAreHeld) {
  open_pipe();
  inputtest::LogCapture log;
  put("A B C D E F G H Return\n");
  // Names are taken in order, so A to H get the eight slots and Return, the ninth, is the one
  // refused.
  EXPECT_EQ(read_at(0.01).size(), 8u);
  EXPECT_EQ(log.count("DINPUT8: VD_INPUT_FIFO: all 8 injection slots are currently held down; DIK 0x1c was NOT"), 1)
      << log.text();
  put("Space\n");
  EXPECT_EQ(read_at(0.1).size(), 8u);
  EXPECT_EQ(log.count("DIK 0x39 was NOT pressed"), 1) << log.text();
  // The eight presses were placed at 0.01 with the default hold, so they end at 0.31. The refused
  // Return and Space were not queued and do not appear once slots are free.
  EXPECT_TRUE(read_at(0.4).empty()) << "the default holds ended";
  EXPECT_EQ(log.count("DINPUT8: released"), 8);
  put("Space\n");
  EXPECT_EQ(read_at(0.5), std::vector<int>{kDikSpace});
}

TEST_F(InputFifo, AMissingFifoIsRetriedOnceASecond) {
  inputtest::LogCapture log;
  EXPECT_TRUE(read_at(0).empty());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // The failed attempt was at 0, so this read at 0.5 leaves the new FIFO alone and the one at 1.0
  // opens it.
  read_at(0.5);
  EXPECT_FALSE(log.has("is OPEN")) << "not tried again within the second";
  read_at(1.0);
  EXPECT_EQ(log.count("DINPUT8: VD_INPUT_FIFO=" + path + " is OPEN -- write a key name per line to press it."), 1)
      << log.text();
  writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  put("Return\n");
  EXPECT_EQ(read_at(1.1), std::vector<int>{kDikReturn});
}

TEST_F(InputFifo, AnUnsetFifoIsNeverOpened) {
  config_override_unset(ConfigOverride::VD_INPUT_FIFO);
  inputtest::LogCapture log;
  read_at(0);
  config_override_set(ConfigOverride::VD_INPUT_FIFO, path.c_str(), 1);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // The setting was absent at the first read, and that answer stands until a reset. Five seconds
  // is well past the one-second retry, so a retry would have opened the pipe by now.
  read_at(5);
  EXPECT_FALSE(log.has("is OPEN")) << log.text();
}

// Only a FIFO or a regular file is read. Anything else is refused with one warn line saying
// what it is, however often the keyboard is read; a missing one is said once and looked for
// again every second.
TEST_F(InputFifo, OnlyAFifoOrARegularFileIsRead) {
  struct Case {
    const char* what;
    std::function<std::string(InputFifo&)> make;  // the path VD_INPUT_FIFO names
    std::string line;                             // written exactly once
    bool opened;
  };
  // What the path leads to decides, so a link to a device is refused like the device itself. A
  // path below a regular file fails with "Not a directory", which is refused for good, while a
  // missing file is looked for again.
  const Case cases[] = {
      {"/dev/zero", [](InputFifo&) { return std::string("/dev/zero"); }, "=/dev/zero is a character device; it is not read.",
       false},
      {"/dev/urandom", [](InputFifo&) { return std::string("/dev/urandom"); }, "=/dev/urandom is a character device",
       false},
      {"a link to /dev/zero",
       [](InputFifo& f) {
         EXPECT_EQ(symlink("/dev/zero", f.path.c_str()), 0);
         return f.path;
       },
       "/keys is a character device; it is not read. It must name a FIFO or a regular file.", false},
      {"a directory",
       [](InputFifo& f) {
         EXPECT_EQ(mkdir(f.path.c_str(), 0700), 0);
         return f.path;
       },
       "/keys is a directory; it is not read.", false},
      {"a socket",
       [](InputFifo& f) {
         int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         snprintf(a.sun_path, sizeof a.sun_path, "%s", f.path.c_str());
         EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         // Closing the socket leaves the file that bind made, and that file is what the read
         // finds.
         close(s);
         return f.path;
       },
       "/keys is a socket; it is not read.", false},
      {"below a regular file",
       [](InputFifo& f) {
         std::ofstream(f.path) << "Return\n";
         return f.path + "/inner";
       },
       "/keys/inner cannot be looked at: Not a directory; it is not read.", false},
      {"missing", [](InputFifo& f) { return f.path; }, "/keys does not exist (yet); it is looked for again every second.",
       false},
      {"a FIFO",
       [](InputFifo& f) {
         EXPECT_EQ(mkfifo(f.path.c_str(), 0600), 0);
         return f.path;
       },
       "/keys is OPEN", true},
      {"a regular file",
       [](InputFifo& f) {
         std::ofstream(f.path) << "Return\n";
         return f.path;
       },
       "/keys is OPEN", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // The path is made after SetUp has created this case's directory, and it then replaces the
    // name SetUp put in the setting.
    const std::string named = c.make(*this);
    config_override_set(ConfigOverride::VD_INPUT_FIFO, named.c_str(), 1);
    inputtest::LogCapture log;
    bool pressed = false;
    // Fourteen reads from 0 to 3.25 s leave room for several of the one-second retries, so a line
    // repeated on each read or each retry would be counted more than once.
    for (double t = 0; t < 3.5; t += 0.25) pressed |= !read_at(t).empty();
    EXPECT_EQ(log.count(c.line), 1) << log.text();
    EXPECT_EQ(log.count("VD_INPUT_FIFO"), 1) << "one line, once: " << log.text();
    EXPECT_EQ(log.count("is OPEN"), c.opened ? 1 : 0) << log.text();
    // The FIFO case is opened too but has no writer, so the regular file is the single case that
    // brings a key.
    EXPECT_EQ(pressed, std::string(c.what) == "a regular file") << "the regular file's Return is pressed";
    // The cases leave different things behind: unlink removes a file, link, socket or pipe but
    // fails on a directory, which rmdir then removes. Calls that find nothing simply fail. The
    // path must be gone before TearDown can remove the directory.
    unlink((path + "/inner").c_str());
    unlink(path.c_str());
    rmdir(path.c_str());
  }
}

// A stream that brings no key name in 4 KiB is no longer read, with one line counting the
// complaints about its names; the first 8 complaints are written, the rest counted. A
// stream with a key name now and then is read on, whatever else it holds.
TEST_F(InputFifo, AStreamWithoutKeyNamesIsRefusedWithItsComplaintsCounted) {
  std::string noise;
  uint32_t seed = 12345;
  // A fixed seed makes the noise the same on every run. The top byte is used because the low bits
  // of such a generator repeat after short periods.
  for (int i = 0; i < (1 << 20); ++i) noise += static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  std::string unknown;
  for (int i = 0; i < 1000; ++i) unknown += "Bogus\n";
  std::string sometimes;
  // Each round is 500 * 6 + 6 = 3006 bytes, so a key name turns up before 4096 bytes have passed
  // without one. The 1500 bad names less the 8 written leave 1492 counted.
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 500; ++i) sometimes += "Bogus\n";
    sometimes += "Space\n";
  }
  struct Case {
    const char* what;
    bool pipe;  // else a regular file
    std::string content;
    const char* refusal;     // null: never refused
    int written;             // complaints written one by one
    // All bits set means the number is not checked, as for the noise, where it depends on how the
    // bytes happen to split into names.
    uint64_t not_written;    // counted for the end report
    bool space_pressed;
  };
  // The expected numbers follow from the 4096-byte limit: 4096 / 64 = 64 names of zero bytes, 8
  // written and 56 counted; 4096 / 6 gives 682 whole "Bogus" lines, 8 written and 674 counted.
  const Case cases[] = {
      // Every 64th byte ends a name of 63 zero bytes, which names no key.
      {"a file of zero bytes", false, std::string(1 << 20, '\0'),
       "brought no key name in 4096 bytes: it is not a list of key names and is no longer read (64 complaint(s) about "
       "its names, 56 of them not written).",
       8, 56, false},
      {"a file of noise", false, noise, "brought no key name in 4096 bytes", 8, ~uint64_t(0), false},
      // 682 whole names fit in 4096 bytes.
      {"a FIFO of unknown names", true, unknown, "(682 complaint(s) about its names, 674 of them not written).", 8, 674,
       false},
      {"a FIFO of unknown names and a key now and then", true, sometimes, nullptr, 8, 1492, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.pipe) {
      // The pipe needs its reader before text can be put in, so it is opened by a first read; a
      // regular file is simply written before the reads start.
      open_pipe();
      put(c.content);
    } else {
      std::ofstream(path, std::ios::binary) << c.content;
    }
    inputtest::LogCapture log;
    bool space = false;
    // Twenty reads half a second apart let the stream be taken in over several reads, and the
    // pressed Space may show up in any of them.
    for (double t = 0; t < 10; t += 0.5)
      for (int k : read_at(t)) space |= k == kDikSpace;
    EXPECT_EQ(space, c.space_pressed);
    if (c.refusal) {
      EXPECT_EQ(log.count(c.refusal), 1) << log.text();
      EXPECT_EQ(log.count("DINPUT8: VD_INPUT_FIFO=" + path + " brought no key name"), 1) << log.text();
    } else {
      EXPECT_EQ(log.count("brought no key name"), 0) << log.text();
    }
    EXPECT_EQ(log.count("has no DirectInput mapping"), c.written) << log.text();
    EXPECT_EQ(log.count("(further complaints are counted, not written)"), c.written == 8 ? 1 : 0) << log.text();
    if (c.not_written != ~uint64_t(0)) {
      EXPECT_EQ(dinput_fifo_complaints_not_written(), c.not_written);
      key_injection_report();
      EXPECT_EQ(log.count("  VD_INPUT_FIFO: " + std::to_string(c.not_written) +
                          " more complaint(s) about its names, not logged one by one."),
                1)
          << "the end-of-run report counts them";
    }
    // Names from a file of zero bytes or noise are quoted in the complaints, so their raw bytes
    // must be made printable before they reach the log.
    for (char ch : log.text()) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << "an unprintable byte was written";
  }
}

// --- The script ---

using InputScript = Injection;

// One expected event. Start and end are frame numbers when frames is 1 and seconds when it is 0.
struct Scheduled {
  double start, end;
  int frames;
  int dik;
  const char* name;
};

TEST_F(InputScript, Grammar) {
  struct Case {
    const char* text;
    std::vector<Scheduled> events;
    std::vector<const char*> lines;  // each logged once
    // Whether the line announcing the presses is expected. It is written when the whole script was
    // accepted and holds at least one event; events kept from before an error are not announced.
    bool summary;
  };
  // Without a hold an entry lasts 0.1 s, or 10 frames after an F. A hold is in milliseconds for
  // seconds, so 1.0+300 ends at 1.3, and in frames for F entries, so F300+20 ends at 320. A repeat
  // includes its end only if a step lands on it: F0-25/10 gives 0, 10 and 20. Parsing stops at the
  // first error and keeps what came before.
  const Case cases[] = {
      {"2.5:Return", {{2.5, 2.6, 0, kDikReturn, "Return"}}, {}, true},
      {"F300+20:Escape", {{300, 320, 1, kDikEscape, "Escape"}}, {}, true},
      {"f5:A", {{5, 15, 1, kDikA, "A"}}, {}, true},
      {"1.0+300:Escape", {{1.0, 1.3, 0, kDikEscape, "Escape"}}, {}, true},
      {"10-20/5+500:Space",
       {{10, 10.5, 0, kDikSpace, "Space"}, {15, 15.5, 0, kDikSpace, "Space"}, {20, 20.5, 0, kDikSpace, "Space"}},
       {"DINPUT8: VD_INPUT_SCRIPT -- \"Space\" repeats 3 time(s), every 5 second(s) from 10 to 20."},
       true},
      {"F0-25/10:A",
       {{0, 10, 1, kDikA, "A"}, {10, 20, 1, kDikA, "A"}, {20, 30, 1, kDikA, "A"}},
       {"\"A\" repeats 3 time(s), every 10 frame(s) from 0 to 20."},
       true},
      {"0-0/1:A", {{0, 0.1, 0, kDikA, "A"}}, {}, true},
      {" 0.5:Return,,1:Escape\t\tF2:A ",
       {{0.5, 0.6, 0, kDikReturn, "Return"}, {1, 1.1, 0, kDikEscape, "Escape"}, {2, 12, 1, kDikA, "A"}},
       {"DINPUT8: VD_INPUT_SCRIPT -- 3 scripted key press(es) will be INJECTED; each is reported as it fires."},
       true},
      {"", {}, {}, false},
      {"5-1/1:A",
       {},
       {"DINPUT8: VD_INPUT_SCRIPT has the repeat \"5-1/1:A\", whose window is empty (from 5 to 1 every 1). Refusing "
        "rather than scheduling a press that never happens."},
       false},
      {"1-2/0:A", {}, {"whose window is empty (from 1 to 2 every 0)"}, false},
      {"2.5:Return soon:Escape 3:A",
       {{2.5, 2.6, 0, kDikReturn, "Return"}},
       {"DINPUT8: VD_INPUT_SCRIPT could not be read at \"soon:Escape 3:A\" -- expected <time>[+<hold>]:<key> or a "
        "repeat window. NOTHING after it was scheduled."},
       false},
      {"1:Return 2:", {{1, 1.1, 0, kDikReturn, "Return"}}, {"could not be read at \"2:\""}, false},
      {"1:NoSuchKey 2:A",
       {},
       {"DINPUT8: VD_INPUT_SCRIPT names the key \"NoSuchKey\", which SDL does not know. Refusing."},
       false},
      {"1:F13",
       {},
       {"DINPUT8: \"F13\" has no DirectInput DIK mapping, so the game could never see it. Refusing."},
       false},
      {"1:A 0-200/1:B",
       {{1, 1.1, 0, kDikA, "A"}},
       {"DINPUT8: VD_INPUT_SCRIPT needs 201 more event(s) for \"B\" and only 127 of 128 slot(s) are left. Refusing "
        "rather than cutting off the tail."},
       false},
      {"0-1e300/1e-300:A", {}, {"needs 2147483647 more event(s) for \"A\" and only 128 of 128"}, false},
  };
  // In the last cases a repeat that does not fit is refused whole: 0-200/1 needs 201 events and
  // 127 slots are left. For 0-1e300/1e-300 the division overflows a double, and the count is
  // reported as the largest int.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    inputtest::LogCapture log;
    int n = -1;
    const ScriptEvent* e = script(c.text, &n);
    ASSERT_EQ(n, static_cast<int>(c.events.size()));
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      EXPECT_DOUBLE_EQ(e[i].start, c.events[i].start);
      EXPECT_DOUBLE_EQ(e[i].end, c.events[i].end);
      EXPECT_EQ(e[i].frame_based, c.events[i].frames);
      EXPECT_EQ(e[i].dik, c.events[i].dik);
      EXPECT_STREQ(e[i].name, c.events[i].name);
      // Parsing only schedules; an event is not down until a keyboard read falls inside its
      // window.
      EXPECT_EQ(e[i].down, 0);
    }
    for (const char* line : c.lines) EXPECT_EQ(log.count(line), 1) << line << "\n" << log.text();
    EXPECT_EQ(log.has("scripted key press(es) will be INJECTED"), c.summary) << log.text();
    size_t lines = log.lines().size();
    // Asking again must return the kept events. A second parse would write its lines again and
    // raise the line count.
    dinput_script_events(&n);
    EXPECT_EQ(log.lines().size(), lines) << "parsed once";
  }
}

TEST_F(InputScript, The129thItemIsRefused) {
  std::string text;
  for (int i = 0; i < 129; ++i) text += std::to_string(i) + ":A ";
  inputtest::LogCapture log;
  int n = 0;
  const ScriptEvent* e = script(text.c_str(), &n);
  // Items 0 to 127 fill the 128 slots and stay scheduled; the last item, starting at 128, is the
  // one refused.
  EXPECT_EQ(n, kScriptEventLimit);
  EXPECT_DOUBLE_EQ(e[127].start, 127);
  EXPECT_EQ(log.count("needs 1 more event(s) for \"A\" and only 0 of 128 slot(s) are left"), 1) << log.text();
  EXPECT_FALSE(log.has("will be INJECTED"));
}

// F60:A keeps A down from frame 60 to frame 70; the INJECTING line names the first frame
// the keyboard was read at inside the window.
TEST_F(InputScript, FrameEventsFollowThePresentedFrames) {
  script("F60:A", nullptr);
  inputtest::LogCapture log;
  // Frame 60 itself is skipped on purpose: a key must go down at the first read inside the window
  // even if its start was missed. The end is exclusive, down at 69 and up at 70.
  const struct {
    uint32_t frame;
    bool down;
  } reads[] = {{0, false}, {59, false}, {62, true}, {69, true}, {70, false}, {75, false}};
  for (const auto& r : reads) {
    g_frames = r.frame;
    EXPECT_EQ(read_script(), r.down ? std::vector<int>{kDikA} : std::vector<int>{}) << "frame " << r.frame;
  }
  EXPECT_EQ(log.count("DINPUT8: INJECTING \"A\" (DIK 0x1e) at t="), 1) << log.text();
  EXPECT_TRUE(log.has(", frame 62")) << log.text();
  EXPECT_EQ(log.count("DINPUT8: released \"A\" at t="), 1) << log.text();
  EXPECT_TRUE(log.has(", frame 70")) << log.text();
  EXPECT_FALSE(log.has("[fifo]")) << "script lines carry no tag";
}

// Seconds run from dinput_script_start; the clock is moved by skipping idle waits.
TEST_F(InputScript, SecondEventsFollowTheScriptClock) {
  config_override_set(ConfigOverride::VD_INPUT_SCRIPT, "0.5:Return 1.0+300:Escape", 1);
  key_injection_reset_for_tests();
  // Lets the test move the guest clock forward by skipping idle time, so it does not have to wait
  // out the script's seconds.
  guest_clock_set_unbounded(1);
  inputtest::LogCapture log;
  // The script's clock starts between these two readings; each skip lands exactly on its
  // time from the later one, and the script reads the clock a little after that.
  const double start_first = guest_clock_now_s();
  dinput_script_start();
  // Taken just after the script clock started, so t0 + t is at or slightly past script time t.
  const double t0 = guest_clock_now_s();
  EXPECT_TRUE(log.has("DINPUT8: the script's clock starts NOW; its times are seconds from here.")) << log.text();
  auto at = [&](double t) {
    ASSERT_EQ(guest_clock_skip_idle_to(t0 + t), 1);
  };
  // The script time a line reports (rounded to 1/100 s) for a read made after the skip to
  // t: at least t, at most the guest time since the clock started when the read was over.
  auto reported_within = [&](const std::string& line, double t, double read_over) {
    const std::string text = log.text();
    const size_t at_line = text.find(line);
    ASSERT_NE(at_line, std::string::npos) << text;
    // Neither start value can pass the checks below, so a line whose numbers were not read cannot
    // look correct.
    double reported = -1;
    unsigned long frame = 99;
    ASSERT_EQ(sscanf(text.c_str() + at_line + line.size(), "%lfs, frame %lu", &reported, &frame), 2) << text;
    // The log rounds to hundredths, which can move a time by up to 0.005 either way; the extra
    // 1e-9 absorbs floating-point error.
    EXPECT_GE(reported, t - 0.005 - 1e-9) << line;
    EXPECT_LE(reported, read_over - start_first + 0.005 + 1e-9) << line;
    EXPECT_EQ(frame, 0u) << line;
  };
  EXPECT_TRUE(read_script().empty());
  // The reads fall 0.05 s inside or past the windows, Return from 0.5 to 0.6 and Escape from 1.0
  // to 1.3, so the short delay after each skip cannot carry one across an edge.
  at(0.55);
  EXPECT_EQ(read_script(), std::vector<int>{kDikReturn});
  // Read right after the keyboard read, this is the latest time its log line can honestly report.
  const double return_read = guest_clock_now_s();
  at(0.65);
  EXPECT_TRUE(read_script().empty());
  at(1.05);
  EXPECT_EQ(read_script(), std::vector<int>{kDikEscape});
  const double escape_read = guest_clock_now_s();
  at(1.35);
  EXPECT_TRUE(read_script().empty());
  EXPECT_EQ(log.count("DINPUT8: INJECTING \"Return\" (DIK 0x1c) at t="), 1) << log.text();
  EXPECT_EQ(log.count("DINPUT8: INJECTING \"Escape\" (DIK 0x01) at t="), 1) << log.text();
  reported_within("DINPUT8: INJECTING \"Return\" (DIK 0x1c) at t=", 0.55, return_read);
  reported_within("DINPUT8: INJECTING \"Escape\" (DIK 0x01) at t=", 1.05, escape_read);
  EXPECT_EQ(log.count("DINPUT8: released"), 2);
}

TEST_F(InputScript, AnEmptyScriptSaysNothingAtTheStart) {
  inputtest::LogCapture log;
  dinput_script_start();
  EXPECT_FALSE(log.has("DINPUT8")) << log.text();
}

// --- Through GetDeviceState ---

// The game's keyboard read applies the injection after SDL's keys; while the settings
// overlay captures input nothing is injected and the pump does not run, and a press whose
// hold is still running is applied once the overlay lets go.
struct KeyboardRead : Injection {
  inputtest::Guest g;
  inputtest::FakeSource keys;
  uint32_t keyboard = 0;
  uint32_t buffer = 0;
  void SetUp() override {
    Injection::SetUp();
    // SDL must be running before the reset, which updates its joysticks, and the fake source goes
    // in last so that the reset cannot undo it.
    inputtest::sdl_once();
    inputtest::reset_input();
    input_source_set(&keys);
    // The DLL's functions are installed only when the address lookup finds none.
    if (!x86_native_export_addr("DINPUT8.DLL", "DirectInput8Create")) dinput8_install();
    uint32_t out = g.alloc(4);
    ASSERT_EQ(g.call(x86_native_export_addr("DINPUT8.DLL", "DirectInput8Create"), {0, 0x800, 0, out, 0}), 0u);
    uint32_t root = inputtest::Guest::get32(out);
    uint32_t dev = g.alloc(4);
    // Slot 3 of IDirectInput8 is CreateDevice; the pointer to the new keyboard device is written
    // to dev.
    ASSERT_EQ(g.com(root, 3, {g.bytes(kGuidSysKeyboard, 16), dev, 0}), 0u);
    keyboard = inputtest::Guest::get32(dev);
    uint32_t format = g.alloc(24);
    // The six words of a DIDATAFORMAT: its size, the size of an object entry, flags, 256 bytes of
    // data, and no object list.
    const uint32_t words[6] = {24, 16, 0, kKeyboardSize, 0, 0};
    memcpy(g_guest_memory_base + format, words, sizeof words);
    // Slot 11 of the device is SetDataFormat and slot 7 Acquire. DirectInput wants the format set
    // before the device is acquired.
    ASSERT_EQ(g.com(keyboard, 11, {format}), 0u);
    ASSERT_EQ(g.com(keyboard, 7, {}), 0u);
    buffer = g.alloc(kKeyboardSize);
  }
  void TearDown() override {
    // The fake source is a member of this fixture, so it is taken out before the fixture is
    // destroyed; a pointer left behind would dangle.
    input_source_set(nullptr);
    inputtest::reset_input();
    Injection::TearDown();
  }
  std::vector<int> game_read() {
    // Slot 9 is GetDeviceState, called as the game would call it, with the buffer size matching
    // the 256 bytes of the data format.
    EXPECT_EQ(g.com(keyboard, 9, {kKeyboardSize, buffer}), 0u);
    return down(inputtest::Guest::at(buffer));
  }
};

using KeyInjectionRead = KeyboardRead;

TEST_F(KeyInjectionRead, TheSettingsOverlayWithholdsInjectionAndThePump) {
  // The hold of 600000 ms keeps B down for 600 s, so the result does not depend on how long the
  // test takes.
  config_override_set(ConfigOverride::VD_INPUT_SCRIPT, "0+600000:B", 1);
  key_injection_reset_for_tests();
  dinput_script_start();
  keys.keys[SDL_SCANCODE_Q] = 1;
  g_pump = [](double t) {
    char reason[160];
    // Space is pressed on the first pump run alone. When it shows up again at the last read, it is
    // the same hold still running and not a new press.
    if (g_pump_runs == 1) {
      EXPECT_EQ(dinput_inject_press("Space", t, 600.0, "control", reason, sizeof reason), 1);
    }
  };
  g_overlay = true;
  // The captured read hides SDL's own Q as well, not just the injected keys.
  EXPECT_TRUE(game_read().empty());
  EXPECT_EQ(g_pump_runs, 0);
  g_overlay = false;
  EXPECT_EQ(game_read(), (std::vector<int>{0x10, 0x30, kDikSpace})) << "SDL's Q, the script's B, the pump's Space";
  EXPECT_EQ(g_pump_runs, 1);
  g_overlay = true;
  EXPECT_TRUE(game_read().empty());
  EXPECT_EQ(g_pump_runs, 1);
  g_overlay = false;
  EXPECT_EQ(game_read(), (std::vector<int>{0x10, 0x30, kDikSpace})) << "the running hold is applied again";
}

}  // namespace
