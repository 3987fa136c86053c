// The game's side of the display mode, entered from the look-alike game: its settings load
// re-checked against the configured mode (and the run stopped when the game would render
// at another resolution), and the title display rewritten for a live change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/engine_test_support.h"
#include "guest/write_watch.h"
#include "tools/fixture-game/test_support.h"
#include "tools/input-fixture/lookalike.h"
#include "tools/input-fixture/lookalike_display.h"
#include "touch/display.h"
#include "win32/advapi32/registry_store.h"
#include "win32/kernel32/kernel32_test_support.h"

namespace {

namespace fx = inputfixture;
using fx::at;
using fx::LookAlike;

// Runs the display code against a look-alike game held in guest memory and reads back the words it
// leaves there. The engine is started once per process and shared, so the fixture lays out the
// game's state, the registry store and the configured mode again before each test. One group of
// tests calls the game's settings load and checks the arguments its constructor and reader
// received, or that the run stops with a reason. The other fills the title display with known
// values, applies a new mode and checks the rewritten fields, or that a refusal leaves them alone.
void engine_once() {
  static bool ok = [] {
    std::string dir = fixture::make_temp_dir("vd-display-runtime");
    if (!dir.empty()) setenv("VD_SAVE_DIR", dir.c_str(), 1);
    enginetest::configure_small_engine();
    k32test::map_once_with_heap();
    enginetest::register_game_modules(0, 0);
    LookAlike::get();
    return enginetest::start_engine();
  }();
  ASSERT_TRUE(ok);
}

// Image offsets of the title display.
constexpr uint32_t kWidth = 0x609FFC, kHeight = 0x60A000, kObject = 0x60A138, kAspect = 0x60A148,
                   kAspectScale = 0x60A14C, kCopyWidth = 0x60A158, kCopyHeight = 0x60A15C, kPixelA = 0x60A178,
                   kPixelB = 0x60A17C;
// Gives a linked address, the form LookAlike's accessors take. Addresses handed to the CPU or
// stored as pointers go through at() as well.
uint32_t image(uint32_t offset) { return fx::kLinkedBase + offset; }  // linked

struct DisplayGame : ::testing::Test {
  X86pCpu cpu{};
  fixture::LogCapture log;
  // The settings record is shared by the whole process, so TearDown must put this copy back or
  // later tests would see the mode set here.
  vd::config::Settings saved{};
  std::string dir;
  void SetUp() override {
    engine_once();
    LookAlike::get().reset();
    fx::lay_display();
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    saved = vd::config::settings_store();
    dir = fixture::make_temp_dir("vd-display-registry");
    vd::native::advapi32_store_reset_for_tests((dir + "/registry.txt").c_str());
    // The configured mode and the text the game's reader will deliver agree at first; a test
    // creates a mismatch by changing one of them.
    vd::config::settings_store().width = 1280;
    vd::config::settings_store().height = 720;
    LookAlike::set_text(fx::kReaderSource, "1280x720");
    log.clear();
  }
  void TearDown() override { vd::config::settings_store() = saved; }

  // The game calls its settings load; ESP afterwards is the caller's.
  uint32_t settings_load() {
    // The call runs on a copy of the registers, so the fixture's own stay as they were and
    // comparing ESP shows that the call left the stack balanced.
    X86pCpu copy = cpu;
    x86_guest_call_args(&copy, at(fx::kSettingsLoadRoutine), 0);
    EXPECT_EQ(copy.esp, cpu.esp);
    return cpu.esp;  // the settings load's ESP once its own body returned
  }

  static void title_display(uint32_t w, uint32_t h, float aspect, float scale, float pixel_a, float pixel_b) {
    LookAlike::set(image(kWidth), w);
    LookAlike::set(image(kHeight), h);
    LookAlike::set(image(kCopyWidth), w);
    LookAlike::set(image(kCopyHeight), h);
    // The object's first word must hold this address for the display to be accepted; the refusal
    // test overwrites it to look like another type.
    LookAlike::set(image(kObject), at(image(0x2A3A9C)));
    LookAlike::set_float(image(kAspect), aspect);
    LookAlike::set_float(image(kAspectScale), scale);
    LookAlike::set_float(image(kPixelA), pixel_a);
    LookAlike::set_float(image(kPixelB), pixel_b);
  }
  // Copies the bits of the stored word into a float; a plain conversion would turn the bit pattern
  // into a large number.
  static float word_float(uint32_t linked) {
    uint32_t v = LookAlike::word(linked);
    float f;
    memcpy(&f, &v, 4);
    return f;
  }
};

using DisplaySeedSettingsLoad = DisplayGame;

TEST_F(DisplaySeedSettingsLoad, ReadsTheConfiguredModeBack) {
  struct Case {
    const char* what;
    uint8_t alternate_root;
    uint32_t root;
  } cases[] = {{"the usual registry root", 0, 0x2A3A70}, {"the alternate root", 1, 0x2A3A80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Laid out afresh for each root, because the call counts below must read exactly 1 and the
    // records must belong to this pass.
    LookAlike::get().reset();
    fx::lay_display();
    LookAlike::set_text(fx::kReaderSource, "1280x720");
    LookAlike::set_byte(image(0x2F3C2D), c.alternate_root);
    log.clear();
    const uint32_t e = settings_load();
    EXPECT_EQ(LookAlike::word(fx::kSettingsLoadCalls), 1u) << "the game's own routine ran first";
    EXPECT_EQ(LookAlike::word(fx::kCtorRecord + 12), 1u);
    EXPECT_EQ(LookAlike::word(fx::kCtorRecord), e - 0x78) << "the context object lies below ESP";
    EXPECT_EQ(LookAlike::word(fx::kCtorRecord + 4), at(image(0x2A3A64)));
    EXPECT_EQ(LookAlike::word(fx::kCtorRecord + 8), at(image(c.root)));
    // The reader's record holds its five arguments in words 0 to 16 and its call count at 20.
    EXPECT_EQ(LookAlike::word(fx::kReaderRecord + 20), 1u);
    EXPECT_EQ(LookAlike::word(fx::kReaderRecord), e - 0x78);
    EXPECT_EQ(LookAlike::word(fx::kReaderRecord + 4), at(image(0x2A4DCC)));
    EXPECT_EQ(LookAlike::word(fx::kReaderRecord + 8), at(image(0x2A4E40)));
    EXPECT_EQ(LookAlike::word(fx::kReaderRecord + 12), at(image(0x668D9C)));
    // The last argument is 10, which is what a nine-character mode such as 1920x1080 needs with
    // its terminator.
    EXPECT_EQ(LookAlike::word(fx::kReaderRecord + 16), 10u);
    EXPECT_EQ(LookAlike::text(image(0x668D9C)), "1280x720");
    EXPECT_TRUE(log.has("DISPLAY RUNTIME: retail settings resolved configured mode 1280x720 after "
                        "first-run/default initialization."))
        << log.text();
    char stored[32];
    ASSERT_TRUE(vd::native::advapi32_host_get_string(vd::presentation::kDisplayKey,
                                                     vd::presentation::kDisplayValue, stored, sizeof stored));
    EXPECT_STREQ(stored, "1280x720") << "republished";
  }
}

using DisplaySeedSettingsLoadDeathTest = DisplayGame;

TEST_F(DisplaySeedSettingsLoadDeathTest, StopsTheRunWhenTheGameWouldRenderAnotherMode) {
  // The threadsafe style starts the test again in a new process for each EXPECT_DEATH, so a change
  // made in one block does not reach the next.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fixture's log capture would otherwise swallow the message, and EXPECT_DEATH matches only
  // what reaches stderr.
  tarsel::set_sink({});  // the refusal reaches stderr
  EXPECT_DEATH(
      {
        LookAlike::set_text(fx::kReaderSource, "1920x1080");
        settings_load();
      },
      "DISPLAY RUNTIME: REFUSED: retail Resolution reader did not produce the configured mode; expected "
      "'1280x720', got '1920x1080'");
  // 16384x16384 has eleven characters, too long for the game's string although the seed itself can
  // format it. The question mark is escaped because the expected text is a regular expression.
  EXPECT_DEATH(
      {
        vd::config::settings_store().width = 16384;
        vd::config::settings_store().height = 16384;
        settings_load();
      },
      "DISPLAY RUNTIME: REFUSED: configured mode exceeds the retail string capacity; expected '16384x16384', "
      "got '\\?'");
  EXPECT_DEATH(
      {
        LookAlike::set(fx::kCtorDelta, 4);
        settings_load();
      },
      "DISPLAY RUNTIME: REFUSED: retail registry context constructor returned another object; expected "
      "'1280x720'");
}

using LiveResolutionTitleDisplay = DisplayGame;

TEST_F(LiveResolutionTitleDisplay, FollowsTheNewMode) {
  title_display(1280, 720, 1280.0f / 720.0f, 2.0f, 0.5f, 0.25f);
  char watch[32];
  // The watch takes its address as text, and it must be the guest address, hence at().
  snprintf(watch, sizeof watch, "0x%x", at(image(kCopyHeight)));
  x86_write_watch_arm(watch);
  char message[128];
  ASSERT_EQ(vd::native::display_mode_runtime_apply(1920, 1080, message, sizeof message), 1) << message;
  EXPECT_EQ(x86_write_watch_hits(), 1u) << "the stores pass the write watch";
  vd::native::write_watch_reset_for_tests();
  EXPECT_STREQ(message, "title display state is now 1920x1080 (aspect 1.77778)");
  EXPECT_EQ(LookAlike::word(image(kWidth)), 1920u);
  EXPECT_EQ(LookAlike::word(image(kHeight)), 1080u);
  EXPECT_EQ(LookAlike::word(image(kCopyWidth)), 1920u);
  EXPECT_EQ(LookAlike::word(image(kCopyHeight)), 1080u);
  EXPECT_FLOAT_EQ(word_float(image(kAspect)), 1920.0f / 1080.0f);
  EXPECT_FLOAT_EQ(word_float(image(kAspectScale)), 2.0f) << "same shape, same scale";
  // Pixel scales shrink as the height grows: 0.5 * 720 / 1080 = 0.333 for the first and 0.167 for
  // the second.
  EXPECT_FLOAT_EQ(word_float(image(kPixelA)), 0.5f * 720.0f / 1080.0f);
  EXPECT_FLOAT_EQ(word_float(image(kPixelB)), 0.25f * 720.0f / 1080.0f);

  ASSERT_EQ(vd::native::display_mode_runtime_apply(640, 480, message, sizeof message), 1) << message;
  EXPECT_FLOAT_EQ(word_float(image(kAspect)), 640.0f / 480.0f);
  // This change starts from the 1920x1080 state left above: 2.0 * 1.3333 / 1.7778 = 1.5.
  EXPECT_FLOAT_EQ(word_float(image(kAspectScale)), 2.0f * (640.0f / 480.0f) / (1920.0f / 1080.0f))
      << "the aspect-dependent scale follows the shape";
  EXPECT_FLOAT_EQ(word_float(image(kPixelA)), 0.5f * 720.0f / 480.0f);
}

TEST_F(LiveResolutionTitleDisplay, RefusesWhatItCannotTrust) {
  struct Case {
    const char* what;
    uint32_t w, h;
    uint32_t offset, value;  // a word of the title display set after the good state (0: none)
    const char* text;
  } cases[] = {
      {"a zero width", 0, 720, 0, 0, "title display dimensions must be non-zero"},
      {"another object", 1920, 1080, kObject, 0x1234, "title display singleton has an unexpected type"},
      {"no width yet", 1920, 1080, kWidth, 0, "title display dimensions disagree"},
      {"a copy that disagrees", 1920, 1080, kCopyHeight, 768, "title display dimensions disagree"},
      {"a negative aspect", 1920, 1080, kAspect, 0xBF800000u, "title display aspect or pixel scales are invalid"},
      {"an infinite pixel scale", 1920, 1080, kPixelB, 0x7F800000u,
       "title display aspect or pixel scales are invalid"},
      {"a zero scale", 1920, 1080, kAspectScale, 0, "title display aspect or pixel scales are invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The good state is written again each time, since the damage done by the previous case would
    // otherwise remain.
    title_display(1280, 720, 1280.0f / 720.0f, 2.0f, 0.5f, 0.25f);
    if (c.offset) LookAlike::set(image(c.offset), c.value);
    char message[128] = "";
    EXPECT_EQ(vd::native::display_mode_runtime_apply(c.w, c.h, message, sizeof message), 0);
    EXPECT_STREQ(message, c.text);
    // No case damages this word, so any value but 1280 would mean that part of the new mode was
    // written before the refusal.
    EXPECT_EQ(LookAlike::word(image(kCopyWidth)), 1280u) << "nothing is written";
  }
}

}  // namespace
