// "vdnative.conf": lines accepted and refused (the whole file or nothing), the older
// per-player input form, the exact text the writer produces, and the property that a
// saved file always loads back to the record that was saved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "config/settings.h"

namespace {

namespace fs = std::filesystem;
using namespace vd::config;

// Every test works in a directory of its own, named from the process id and the test name, so
// tests running side by side in different processes do not touch each other's files. SetUp only
// names the settings file; it does not exist until a test calls write() or saves to it.
class SettingsFile : public ::testing::Test {
 public:
  fs::path dir;
  std::string path;
  // Shared by all calls within one test, so a check on it speaks of the latest load or save only.
  char message[512] = {};

  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("vd-settings-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused. A directory left by an earlier run with the same name could hold a
    // settings file, and the tests that count on a missing one would fail.
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "vdnative.conf").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Binary mode keeps "\r\n" and other bytes exactly as given. The stream is a temporary, so the
  // file is flushed and closed before the statement ends and a load on the next line sees all of
  // it.
  void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  // A file that cannot be opened reads as an empty string, so a comparison with expected text
  // fails instead of throwing.
  std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

Settings defaults() {
  Settings s;
  settings_defaults(&s);
  return s;
}

// Compares raw bytes, not fields: the characters after the terminator of a controller id and any
// padding count too. Floats are compared by their bits, so 0.0 and -0.0 would differ here.
bool same(const Settings& a, const Settings& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A record that no load produces, to show that a failed load leaves its output alone.
Settings sentinel() {
  Settings s;
  // Filling every byte makes any later write by the loader visible. The width, for one, becomes
  // 0x5A5A5A5A, which is far beyond the largest width the loader takes.
  std::memset(&s, 0x5A, sizeof s);
  return s;
}

// One whole settings file and what loading it must give. The message is compared in full for
// accepted and refused rows alike.
struct LineCase {
  const char* name;
  std::string text;
  bool ok;
  std::string message;  // "%s" stands for the path
  // Left null in refused rows, where the output must stay untouched, and in accepted rows where
  // being accepted is all that matters.
  std::function<void(const Settings&)> check = nullptr;
};

std::vector<LineCase> line_cases() {
  auto fail_at = [](unsigned line) { return "%s:" + std::to_string(line) + " has an unknown key or invalid value"; };
  const std::string ok = "settings loaded";
  // Limits are tested from both sides where possible. For line length, "#" plus 509 fillers is 510
  // characters and passes, while "#" plus 510 is 511 and fails, with or without a line end. Some
  // refused rows start with a valid line, so that a loader which stored values as it went would be
  // caught changing its output.
  return {
      {"comments and blank lines only", "# a comment\n\n   \t\n#video.width=1\n\r\n", true, ok,
       [](const Settings& s) { EXPECT_TRUE(same(s, defaults())); }},
      {"white space around key and value, CRLF line ends", "  video.width = 1920 \r\n\tvideo.height=1080\r\n", true, ok,
       [](const Settings& s) {
         // The carriage return has to go with the other white space. If it stayed, the value would
         // be a number with trailing text, which is refused just as "800px" is.
         EXPECT_EQ(s.width, 1920u);
         EXPECT_EQ(s.height, 1080u);
       }},
      {"a later line for a key wins", "video.width=800\nvideo.width=1024\n", true, ok,
       [](const Settings& s) { EXPECT_EQ(s.width, 1024u); }},
      {"range ends", "video.width=640\nvideo.height=4320\nvideo.shadow_resolution=512\n", true, ok,
       [](const Settings& s) {
         // 640 is the smallest width taken, since the row for 639 is refused. The height and the
         // shadow resolution sit at ends of their own ranges.
         EXPECT_EQ(s.width, 640u);
         EXPECT_EQ(s.height, 4320u);
         EXPECT_EQ(s.shadow_resolution, 512);
       }},
      {"text scale exactly 0", "ui.text_scale=0\n", true, ok, [](const Settings& s) { EXPECT_EQ(s.text_scale, 0.0f); }},
      {"text scale exactly 4", "ui.text_scale=4\n", true, ok, [](const Settings& s) { EXPECT_EQ(s.text_scale, 4.0f); }},
      {"text scale in exponent form", "ui.text_scale=1.25e0\n", true, ok,
       [](const Settings& s) { EXPECT_EQ(s.text_scale, 1.25f); }},
      {"every enumeration and the HUD",
       "video.mode=borderless\nboot.mode=continue\ngameplay.extraction_revive=paid\ninput.touch_controls=2\n"
       "ui.hud.layout=mobile\nui.hud.vitals_scale_percent=150\nui.hud.potions_scale_percent=50\n"
       "ui.hud.portraits_scale_percent=77\nui.hud.safe_inset_percent=0\nvideo.dynamic_shadows=0\n",
       true, ok,
       [](const Settings& s) {
         // Several values here are the last ones accepted: touch controls 3 and a HUD scale of 151
         // are refused further down.
         EXPECT_EQ(s.window_mode, WindowMode::borderless);
         EXPECT_EQ(s.boot_mode, BootMode::continue_);
         EXPECT_EQ(s.extraction_revive, ExtractionRevive::paid);
         EXPECT_EQ(s.touch_controls, 2);
         EXPECT_EQ(s.hud.layout, VD_HUD_LAYOUT_MOBILE);
         EXPECT_EQ(s.hud.vitals_scale_percent, 150u);
         EXPECT_EQ(s.hud.potions_scale_percent, 50u);
         EXPECT_EQ(s.hud.portraits_scale_percent, 77u);
         EXPECT_EQ(s.hud.safe_inset_percent, 0u);
         EXPECT_EQ(s.dynamic_shadows, 0);
       }},
      {"current assignment keys and bindings",
       "input.assignment_version=2\ninput.keyboard0.player=unassigned\ninput.keyboard2.player=1\n"
       "input.controller1.id=usb:045e:028e=serial\ninput.controller1.player=0\ninput.controller3.id=remembered\n"
       "input.controller3.player=unassigned\ninput.profile3.row41=65535\ninput.profile0.row0=0\n",
       true, ok,
       [](const Settings& s) {
         // "unassigned" is stored as owner -1. Taking keyboard 0 away is allowed here because
         // controller 1 goes to player 0; a file that leaves player 0 without a device is refused
         // as a whole.
         EXPECT_EQ(s.keyboard_owner[0], -1);
         EXPECT_EQ(s.keyboard_owner[2], 1);
         EXPECT_STREQ(s.controllers[1].id, "usb:045e:028e=serial") << "the value runs past a later '='";
         EXPECT_EQ(s.controllers[1].owner, 0);
         EXPECT_STREQ(s.controllers[3].id, "remembered");
         EXPECT_EQ(s.controllers[3].owner, -1);
         // Profile 3 and row 41 are the last valid indexes and 65535 is the largest binding. One
         // step further in any of the three is refused in the rows below.
         EXPECT_EQ(s.profiles[3].binding[41], 65535);
         EXPECT_EQ(s.profiles[3].overridden[41], 1);
         EXPECT_EQ(s.profiles[0].binding[0], 0);
         EXPECT_EQ(s.profiles[0].overridden[0], 1) << "a row bound to 0 is still overridden";
       }},
      {"a line of 510 characters", "#" + std::string(509, 'x') + "\nvideo.width=800\n", true, ok,
       [](const Settings& s) { EXPECT_EQ(s.width, 800u); }},
      {"a last line of 510 characters without a line end", "#" + std::string(509, 'x'), true, ok},
      {"a line of 511 characters", "video.width=800\n#" + std::string(510, 'x') + "\n", false,
       "%s:2 is longer than 510 bytes"},
      {"a last line of 511 characters", "#" + std::string(510, 'x'), false, "%s:1 is longer than 510 bytes"},
      {"width 7681", "video.height=600\nvideo.width=7681\n", false, fail_at(2)},
      {"width 639", "video.width=639\n", false, fail_at(1)},
      {"width with a sign", "video.width=+800\n", false, fail_at(1)},
      {"width with trailing text", "video.width=800px\n", false, fail_at(1)},
      {"width overflowing 64 bits", "video.width=184467440737095516160800\n", false, fail_at(1)},
      {"empty width", "video.width=\n", false, fail_at(1)},
      {"shadow resolution 1536", "video.shadow_resolution=1536\n", false, fail_at(1)},
      {"shadow resolution 8192", "video.shadow_resolution=8192\n", false, fail_at(1)},
      {"dynamic shadows 2", "video.dynamic_shadows=2\n", false, fail_at(1)},
      {"text scale 0.4", "\n\nui.text_scale=0.4\n", false, fail_at(3)},
      {"text scale 4.01", "ui.text_scale=4.01\n", false, fail_at(1)},
      {"text scale nan", "ui.text_scale=nan\n", false, fail_at(1)},
      {"text scale in hexadecimal", "ui.text_scale=0x1p1\n", false, fail_at(1)},
      {"text scale with trailing text", "ui.text_scale=1.5x\n", false, fail_at(1)},
      {"window mode in capitals", "video.mode=Windowed\n", false, fail_at(1)},
      {"boot mode unknown", "boot.mode=fast\n", false, fail_at(1)},
      {"touch controls 3", "input.touch_controls=3\n", false, fail_at(1)},
      {"assignment version 3", "input.assignment_version=3\n", false, fail_at(1)},
      {"keyboard 4", "input.keyboard4.player=1\n", false, fail_at(1)},
      {"keyboard owner 4", "input.keyboard1.player=4\n", false, fail_at(1)},
      {"controller id of 64 characters", "input.controller0.id=" + std::string(64, 'i') + "\n", false, fail_at(1)},
      {"binding for row 42", "input.profile0.row1=5\ninput.profile0.row42=5\n", false, fail_at(2)},
      {"binding for profile 4", "input.profile4.row1=5\n", false, fail_at(1)},
      {"binding above 65535", "input.profile0.row1=65536\n", false, fail_at(1)},
      {"binding key with a tail", "input.profile0.row1x=5\n", false, fail_at(1)},
      {"unknown HUD key", "ui.hud.opacity=5\n", false, fail_at(1)},
      {"HUD scale 151", "ui.hud.vitals_scale_percent=151\n", false, fail_at(1)},
      {"unknown key", "video.widthx=800\n", false, fail_at(1)},
      {"keys are case-sensitive", "Video.Width=800\n", false, fail_at(1)},
      {"no '='", "video.width 800\n", false, fail_at(1)},
      {"comment after a value", "video.width=800 # wide\n", false, fail_at(1)},
      {"no device for player 0", "input.keyboard0.player=1\n", false,
       "%s has invalid settings or conflicting device assignments"},
      {"legacy and current keys mixed", "input.player0.device=keyboard\ninput.keyboard0.player=0\n", false,
       "%s has invalid settings or conflicting device assignments"},
      {"legacy gamepad id too long", "input.player1.device=gamepad:" + std::string(64, 'g') + "\n", false, fail_at(1)},
      {"legacy gamepad without an id", "input.player1.device=gamepad:\n", false, fail_at(1)},
      {"legacy player 0 with no device", "input.player0.device=none\n", false,
       "%s has invalid settings or conflicting device assignments"},
      {"legacy players sharing profile 0",
       "input.player0.device=keyboard\ninput.player0.profile=0\ninput.player1.device=keyboard\n"
       "input.player1.profile=0\ninput.profile0.row5=30\ninput.profile1.row7=31\n",
       true, ok,
       [](const Settings& s) {
         // Both players name profile 0, but each keyboard has a profile of its own. Player 0 keeps
         // keyboard 0, and player 1 moves to keyboard 1 with a copy of profile 0.
         EXPECT_EQ(s.keyboard_owner[0], 0);
         EXPECT_EQ(s.keyboard_owner[1], 1);
         EXPECT_EQ(s.profiles[1].binding[5], 30) << "profile 0 as read is copied into keyboard 1's profile";
         // The copy replaces the whole of profile 1, so the binding the file gave for its row 7 is
         // gone and the row counts as not overridden.
         EXPECT_EQ(s.profiles[1].overridden[7], 0);
       }},
      {"legacy sharing with the next profile claimed",
       "input.player0.device=auto\ninput.player1.device=keyboard\ninput.player1.profile=0\n"
       "input.player2.device=keyboard\ninput.player2.profile=1\ninput.profile0.row3=9\n",
       true, ok,
       [](const Settings& s) {
         // Player 0 holds keyboard 0 and player 2 asks for profile 1 by name, so keyboard 1 is
         // spoken for even though player 1 comes earlier in the file. Player 1, sharing profile 0,
         // therefore lands on keyboard 2, and the row 3 binding follows into profile 2.
         EXPECT_EQ(s.keyboard_owner[0], 0);
         EXPECT_EQ(s.keyboard_owner[1], 2);
         EXPECT_EQ(s.keyboard_owner[2], 1);
         EXPECT_EQ(s.keyboard_owner[3], -1);
         EXPECT_EQ(s.profiles[2].binding[3], 9);
         EXPECT_EQ(s.profiles[2].overridden[3], 1);
       }},
      {"legacy gamepad for player 0 and keyboard for player 1",
       "input.player0.device=gamepad:PAD-1\ninput.player1.device=keyboard\n", true, ok,
       [](const Settings& s) {
         // The defaults give keyboard 0 to player 0. Naming a gamepad for that player takes the
         // keyboard away, and the gamepad's id fills the first controller slot.
         EXPECT_EQ(s.keyboard_owner[0], -1);
         EXPECT_EQ(s.keyboard_owner[1], 1);
         EXPECT_STREQ(s.controllers[0].id, "PAD-1");
         EXPECT_EQ(s.controllers[0].owner, 0);
       }},
      {"legacy profile 4", "input.player0.profile=4\n", false, fail_at(1)},
  };
}

// Replaces the first "%s" only and returns text without one unchanged, as with "settings loaded".
// The text is taken by value, so the table row keeps its placeholder.
std::string with_path(std::string text, const std::string& path) {
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, path);
  return text;
}

TEST_F(SettingsFile, LinesAcceptedAndRefused) {
  // All rows write to the same path, each replacing the file of the row before, and each starts
  // from a fresh sentinel so that no result carries over.
  for (const LineCase& c : line_cases()) {
    SCOPED_TRACE(c.name);
    write(c.text);
    Settings out = sentinel();
    const int rc = settings_load(&out, path.c_str(), message, sizeof message);
    EXPECT_EQ(rc, c.ok ? 1 : 0);
    EXPECT_EQ(std::string(message), with_path(c.message, path));
    if (!c.ok) EXPECT_TRUE(same(out, sentinel())) << "a refused file changes nothing";
    // Calling an empty std::function throws, so accepted rows without a check have to be skipped
    // here.
    if (c.ok && c.check) c.check(out);
  }
}

TEST_F(SettingsFile, MissingAndUnreadableFiles) {
  Settings out = sentinel();
  // A missing file is not an error: the call returns 1 and fills in the defaults. Starting from
  // the sentinel shows that the whole record was written, not just some fields.
  EXPECT_EQ(settings_load(&out, path.c_str(), message, sizeof message), 1);
  EXPECT_STREQ(message, "settings file does not exist; defaults loaded");
  EXPECT_TRUE(same(out, defaults()));

  // Makes the path a regular file, so the path built below uses a file as if it were a directory.
  // That must be reported as a failure and not mistaken for a missing file, which would load the
  // defaults.
  write("video.width=800\n");
  const std::string under_file = path + "/inner.conf";
  // The first load filled the record with defaults. From here on the three refused loads share one
  // sentinel, which is checked once after the last of them.
  out = sentinel();
  EXPECT_EQ(settings_load(&out, under_file.c_str(), message, sizeof message), 0);
  EXPECT_EQ(std::string(message), "cannot open " + under_file + ": Not a directory");
  EXPECT_EQ(settings_load(&out, dir.c_str(), message, sizeof message), 0);
  EXPECT_EQ(std::string(message), "cannot open " + dir.string() + ": Is a directory");
  // A FIFO in the file's place is refused at once (a plain open would wait for a writer).
  const std::string fifo = (dir / "fifo.conf").string();
  // Nothing in this test opens the FIFO for writing, so a loader that waited for a writer would
  // hang here instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(settings_load(&out, fifo.c_str(), message, sizeof message), 0);
  EXPECT_EQ(std::string(message), "cannot open " + fifo + ": not a regular file");
  unlink(fifo.c_str());
  EXPECT_TRUE(same(out, sentinel()));

  // The path still holds the valid file written above, so both of the last loads succeed and only
  // the handling of the message buffer is at stake.
  EXPECT_EQ(settings_load(&out, path.c_str(), nullptr, 0), 1) << "no message buffer is needed";
  // Eight bytes hold seven characters of "settings loaded" and the terminator. The buffer is not
  // initialized, so the terminator must come from the loader.
  char tiny[8];
  EXPECT_EQ(settings_load(&out, path.c_str(), tiny, sizeof tiny), 1);
  EXPECT_STREQ(tiny, "setting") << "a short buffer gets a truncated message";
}

TEST_F(SettingsFile, DefaultsAreWrittenInTheFileFormat) {
  const Settings s = defaults();
  ASSERT_EQ(settings_save(&s, path.c_str(), message, sizeof message), 1) << message;
  EXPECT_STREQ(message, "settings saved");
  // The text is compared whole, so a new key, a changed default or a different order must be
  // entered here too. Empty controller slots are written with an empty id, but there are no
  // profile lines because no binding is overridden by default.
  EXPECT_EQ(read(path),
            "# vdnative settings -- edited by the in-game RmlUi menu\n"
            "video.width=1280\nvideo.height=720\nvideo.mode=windowed\n"
            "video.dynamic_shadows=1\nvideo.shadow_resolution=2048\n"
            "ui.text_scale=0\n"
            "ui.hud.layout=auto\nui.hud.vitals_scale_percent=100\nui.hud.potions_scale_percent=100\n"
            "ui.hud.portraits_scale_percent=100\nui.hud.safe_inset_percent=2\n"
            "boot.mode=normal\ngameplay.extraction_revive=free\ninput.touch_controls=1\n"
            "input.assignment_version=2\n"
            "input.keyboard0.player=0\ninput.keyboard1.player=unassigned\n"
            "input.keyboard2.player=unassigned\ninput.keyboard3.player=unassigned\n"
            "input.controller0.id=\ninput.controller0.player=unassigned\n"
            "input.controller1.id=\ninput.controller1.player=unassigned\n"
            "input.controller2.id=\ninput.controller2.player=unassigned\n"
            "input.controller3.id=\ninput.controller3.player=unassigned\n");
  // Saving writes to this neighbouring name first and then moves the result onto the real path, so
  // after a success nothing may be left under it.
  EXPECT_FALSE(fs::exists(path + ".new"));
}

TEST_F(SettingsFile, EveryFieldRoundTrips) {
  // Starting from the defaults gives known contents to every byte that is not set below, which the
  // whole-record comparison at the end relies on.
  Settings s = defaults();
  s.width = 2560;
  s.height = 1440;
  s.window_mode = WindowMode::fullscreen;
  s.dynamic_shadows = 0;
  s.shadow_resolution = 4096;
  s.text_scale = 1.25f;
  s.boot_mode = BootMode::menu;
  s.touch_controls = 0;
  s.extraction_revive = ExtractionRevive::off;
  // The three scales and the inset all differ, so a writer or loader that swapped two of them
  // would fail the comparison.
  s.hud = VDHudSettings{VD_HUD_LAYOUT_RETAIL, 55, 140, 99, 10};
  ASSERT_EQ(settings_assign_controller(&s, "sdl:030000005e0400008e02000010010000", 0), 1);
  ASSERT_EQ(settings_assign_keyboard(&s, 2, 1), 1);
  ASSERT_EQ(settings_assign_controller(&s, "pad two", 3), 1);
  ASSERT_EQ(settings_assign_controller(&s, "remembered", 2), 1);
  ASSERT_EQ(settings_assign_controller(&s, "remembered", -1), 1);
  // An id without an owner must survive as well. strcpy changes only the text and its terminator;
  // the rest of the buffer stays as it was and is part of the final comparison.
  std::strcpy(s.controllers[3].id, "kept but unassigned");
  s.controllers[3].owner = -1;
  // The first row of the first profile and the last row of the last one, the latter with the
  // largest value, catch index loops that start or stop one step off.
  s.profiles[0].binding[0] = 0x1E;
  s.profiles[0].overridden[0] = 1;
  s.profiles[3].binding[41] = 0xFFFF;
  s.profiles[3].overridden[41] = 1;
  s.profiles[2].binding[7] = 99;  // not overridden: not written, so it loads back as 0
  ASSERT_EQ(settings_save(&s, path.c_str(), message, sizeof message), 1) << message;
  EXPECT_NE(read(path).find("ui.text_scale=1.25\n"), std::string::npos);
  Settings back = sentinel();
  ASSERT_EQ(settings_load(&back, path.c_str(), message, sizeof message), 1) << message;
  // The file cannot carry a binding that is not overridden. Without this line the records would
  // differ here, 99 against 0.
  s.profiles[2].binding[7] = 0;
  EXPECT_TRUE(same(back, s));
}

TEST_F(SettingsFile, SaveRefusesWhatWouldNotLoadBack) {
  // The edits capture nothing, so they convert to plain function pointers.
  struct Case {
    const char* name;
    void (*edit)(Settings&);
  };
  // Each edit spoils one thing in an otherwise valid record, so the refusal can have no other
  // cause. The two id cases would damage the file itself: a line break would start a second line
  // reading "video.width=1", and a trailing space would be trimmed on loading, giving back "pad"
  // for "pad ".
  const Case cases[] = {
      {"conflicting devices", [](Settings& s) { s.keyboard_owner[0] = -1; }},
      {"HUD out of range", [](Settings& s) { s.hud.safe_inset_percent = 11; }},
      {"width below the loader's range", [](Settings& s) { s.width = 600; }},
      {"height above the loader's range", [](Settings& s) { s.height = 5000; }},
      {"window mode 3", [](Settings& s) { s.window_mode = static_cast<WindowMode>(3); }},
      {"text scale 0.3", [](Settings& s) { s.text_scale = 0.3f; }},
      {"text scale NaN", [](Settings& s) { s.text_scale = std::nanf(""); }},
      {"gamepad id with a line break", [](Settings& s) { std::strcpy(s.controllers[1].id, "pad\nvideo.width=1"); }},
      {"gamepad id with a trailing space", [](Settings& s) { std::strcpy(s.controllers[1].id, "pad "); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = defaults();
    c.edit(s);
    EXPECT_EQ(settings_save(&s, path.c_str(), message, sizeof message), 0);
    EXPECT_STREQ(message, "settings contain invalid values or conflicting device assignments");
    // Neither the file nor its temporary neighbour may appear, which means the record has to be
    // checked before anything is opened for writing.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".new"));
  }
  EXPECT_EQ(settings_save(nullptr, path.c_str(), message, sizeof message), 0);
}

TEST_F(SettingsFile, SaveFailuresNameTheirCause) {
  const Settings s = defaults();
  // The directory, one slash and the filler add up to 1196 characters; a directory name of 60 gets
  // 1135 fillers, and 60 + 1 + 1135 = 1196. The ".new" suffix would bring that to 1200. On Linux
  // such a long file name could not be opened anyway, so the message shows that the length is
  // checked first.
  const std::string long_path = (dir / std::string(1195 - dir.string().size(), 'p')).string();
  ASSERT_EQ(long_path.size(), 1196u);
  EXPECT_EQ(settings_save(&s, long_path.c_str(), message, sizeof message), 0);
  EXPECT_STREQ(message, "settings path is too long");

  // Saving does not create missing directories. The message names the temporary file, since that
  // is the one being opened.
  const std::string missing = (dir / "no-such-dir/vdnative.conf").string();
  EXPECT_EQ(settings_save(&s, missing.c_str(), message, sizeof message), 0);
  EXPECT_EQ(std::string(message), "cannot write " + missing + ".new: No such file or directory");

  fs::create_directory(path);  // the target is a directory: the replacement cannot land
  EXPECT_EQ(settings_save(&s, path.c_str(), message, sizeof message), 0);
  // Only the beginning is compared: rfind with position 0 answers 0 exactly when the message
  // starts with this text. What follows is the system's own reason and may vary.
  EXPECT_EQ(std::string(message).rfind("cannot publish " + path + ": ", 0), 0u) << message;
  EXPECT_TRUE(fs::exists(path + ".new")) << "the temporary file stays behind";
}

TEST_F(SettingsFile, SavingReplacesAnInvalidFile) {
  // Loading this file would fail because of its width. Saving must not depend on the old contents,
  // or a broken file could never be replaced from within the program.
  write("video.width=1\n");
  Settings s = defaults();
  s.width = 1920;
  ASSERT_EQ(settings_save(&s, path.c_str(), message, sizeof message), 1) << message;
  Settings back;
  ASSERT_EQ(settings_load(&back, path.c_str(), message, sizeof message), 1) << message;
  EXPECT_EQ(back.width, 1920u);
}

// Random records built through the assignment operations and random field values: whatever
// save accepts must load back to exactly the same record.
TEST_F(SettingsFile, SaveThenLoadProperty) {
  // The fixed seed repeats the same rounds on every run of one build. Another standard library may
  // draw other numbers, because the distribution's algorithm is not standardized.
  std::mt19937 rng(1218);
  // Both ends are included.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int saved = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    Settings s = defaults();
    // Deliberately wider than the loader's range, where 639 and 7681 are already refused, so that
    // some rounds exercise the refusal.
    s.width = static_cast<std::uint32_t>(pick(600, 8000));
    s.height = static_cast<std::uint32_t>(pick(400, 4400));
    s.window_mode = static_cast<WindowMode>(pick(0, 2));
    s.dynamic_shadows = static_cast<std::uint8_t>(pick(0, 1));
    // Gives 512, 1024, 2048 or 4096.
    s.shadow_resolution = static_cast<std::uint16_t>(512 << pick(0, 3));
    // Some of these do not survive six digits: 1.3333334 is written as 1.33333, and 3.9999998 is
    // rounded up to 4, which must still load as the end of the range.
    static const float kScales[] = {0.0f, 0.5f, 0.75f, 1.0f, 1.1f, 1.3333334f, 2.5f, 3.9999998f, 4.0f, 0.45f};
    s.text_scale = kScales[pick(0, 9)];
    s.boot_mode = static_cast<BootMode>(pick(0, 2));
    s.touch_controls = static_cast<std::uint8_t>(pick(0, 2));
    s.extraction_revive = static_cast<ExtractionRevive>(pick(0, 2));
    s.hud = VDHudSettings{static_cast<VDHudLayout>(pick(0, 2)), static_cast<std::uint32_t>(pick(50, 150)),
                          static_cast<std::uint32_t>(pick(50, 150)), static_cast<std::uint32_t>(pick(50, 150)),
                          static_cast<std::uint32_t>(pick(0, 10))};
    // The last id holds "=", ":" and a space inside, all of which must come back unchanged.
    static const char* kPads[] = {"pad-a", "pad-b", "pad-c", "pad-d", "pad-e", "a=b:c d"};
    for (int op = pick(0, 12); op > 0; --op) {
      // Results are ignored on purpose, since a refused assignment is as good a start as an
      // accepted one. Owner -1 takes the device away. The order in which the two arguments are
      // drawn is up to the compiler, so the records can differ between compilers.
      if (pick(0, 1)) settings_assign_keyboard(&s, static_cast<unsigned>(pick(0, 3)), pick(-1, 3));
      else settings_assign_controller(&s, kPads[pick(0, 5)], pick(-1, 3));
    }
    for (int b = pick(0, 20); b > 0; --b) {
      KeyboardProfile& p = s.profiles[pick(0, 3)];
      const int row = pick(0, 41);
      p.binding[row] = static_cast<std::uint16_t>(pick(0, 65535));
      // Needed for the property to hold: a binding without this mark is not written and would load
      // back as 0. If a row is drawn twice, the later value stands.
      p.overridden[row] = 1;
    }
    // Nothing from this round was written, so a load now would not tell anything about this
    // record.
    if (!settings_save(&s, path.c_str(), message, sizeof message)) {
      ++refused;
      continue;
    }
    ++saved;
    Settings back = sentinel();
    ASSERT_EQ(settings_load(&back, path.c_str(), message, sizeof message), 1) << "round " << round << ": " << message;
    // The scale is written with "%g" (six significant digits, as a person would write it).
    EXPECT_NEAR(back.text_scale, s.text_scale, 1e-5) << "round " << round;
    // With the scale already checked within its tolerance, copying it over lets the byte
    // comparison demand exact equality of everything else.
    back.text_scale = s.text_scale;
    ASSERT_TRUE(same(back, s)) << "round " << round;
  }
  // Guards against a hollow pass: if nearly every record were refused, the loop would have
  // compared next to nothing.
  EXPECT_GT(saved, 100);
  EXPECT_GT(refused, 0) << "out-of-range sizes and scales are refused at save";
}

}  // namespace
