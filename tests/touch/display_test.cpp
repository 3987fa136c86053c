// Window modes on SDL's dummy video driver, the display-mode seed against a private registry
// store, live resolution changes through recording steps, and the boot blackout on a clock
// the test moves.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "d3d8/services.h"
#include "tools/fixture-game/test_support.h"
#include "touch/display.h"
#include "touch/presentation.h"
#include "touch_test_support.h"
#include "win32/advapi32/registry_store.h"

using namespace vd::presentation;
using vd::config::Settings;
using vd::config::WindowMode;

namespace {

// Checks how the configured video mode reaches the window, the registry value the game reads and a
// running session, and how the boot blackout opens and closes. Window tests use a real hidden SDL
// window, while the others replace what they depend on: a display of chosen size, a registry store
// in a temporary directory, recording steps and a clock moved by hand. Much of the state is global
// to the process, so fixtures reset it before a test and restore it afterwards. Within a test the
// order of calls matters, because publishing, arming and rolling back all build on what went
// before.
SDL_DisplayMode mode(int w, int h, int hz) {
  SDL_DisplayMode m{};
  m.format = SDL_PIXELFORMAT_RGB888;
  m.w = w;
  m.h = h;
  m.refresh_rate = hz;
  return m;
}

// SDL2 keeps refresh rates as whole hertz: a 59.94 Hz mode reads 59.
TEST(WindowModes, ExclusiveModeIsTheExactSizeAtTheHighestRefreshFirstOfEquals) {
  // The result is an index into the mode list, or -1 without an exact size match. In the third
  // case the 144 Hz and 75 Hz modes lose to 50 Hz because their sizes differ.
  struct Case {
    const char* what;
    std::vector<SDL_DisplayMode> modes;
    uint32_t w, h;
    int pick;
  } cases[] = {
      {"59.94 and 60 Hz", {mode(1920, 1080, 59), mode(1920, 1080, 60)}, 1920, 1080, 1},
      {"60 and 60 Hz", {mode(1920, 1080, 60), mode(1920, 1080, 60)}, 1920, 1080, 0},
      {"other sizes around it", {mode(2560, 1440, 144), mode(1920, 1080, 50), mode(1920, 1200, 75)}, 1920, 1080, 1},
      {"no mode of that size", {mode(1920, 1080, 60), mode(1280, 1024, 60)}, 1280, 720, -1},
      {"no modes", {}, 1920, 1080, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(window_fullscreen_mode_pick(c.modes.data(), int(c.modes.size()), c.w, c.h), c.pick);
  }
}

struct WindowModesWindow : ::testing::Test {
  SDL_Window* window = nullptr;
  Settings settings{};
  char message[256] = "";
  void SetUp() override {
    touchtest::sdl_once();
    vd::config::settings_defaults(&settings);
    // 320 x 240 is a size no test asks for, so a matching size later can only come from the
    // settings being applied.
    window = SDL_CreateWindow("modes", 0, 0, 320, 240, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
  }
  void TearDown() override { SDL_DestroyWindow(window); }
};

TEST_F(WindowModesWindow, WindowedTakesTheVideoSizeAndTheGeometry) {
  settings.window_mode = WindowMode::windowed;
  settings.width = 800;
  settings.height = 600;
  ASSERT_EQ(window_settings_apply(window, settings, message, sizeof message), 1) << message;
  EXPECT_STREQ(message, "windowed 800x600");
  int w = 0, h = 0;
  SDL_GetWindowSize(window, &w, &h);
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 600);
  EXPECT_TRUE(window_settings_owns_geometry()) << "and stays so for the run";
  EXPECT_EQ(SDL_GetWindowFlags(window) & SDL_WINDOW_BORDERLESS, 0u);
}

TEST_F(WindowModesWindow, BorderlessIsTheDesktopFullscreen) {
  settings.window_mode = WindowMode::borderless;
  settings.width = 1920;
  settings.height = 1080;
  ASSERT_EQ(window_settings_apply(window, settings, message, sizeof message), 1) << message;
  EXPECT_STREQ(message, "borderless 1920x1080");
  // (SDL's dummy driver has no frame to take away, so the borderless flag is not looked at.)
  EXPECT_EQ(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP, uint32_t(SDL_WINDOW_FULLSCREEN_DESKTOP));
  settings.window_mode = WindowMode::windowed;
  settings.width = 640;
  settings.height = 480;
  ASSERT_EQ(window_settings_apply(window, settings, message, sizeof message), 1) << message;
  // The plain fullscreen bit is part of both fullscreen kinds, so this zero rules out either one.
  EXPECT_EQ(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN, 0u) << "back to a window";
  int w = 0, h = 0;
  SDL_GetWindowSize(window, &w, &h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
}

TEST_F(WindowModesWindow, RefusalsNameTheirReason) {
  // Each refusal returns 0 and leaves its reason in the message; the window flag selects between
  // the real window and a null one.
  struct Case {
    const char* what;
    WindowMode mode;
    uint32_t w, h;
    bool window;
    const char* text;
  } cases[] = {
      {"no window", WindowMode::windowed, 800, 600, false, "window and settings are required"},
      {"an unknown mode", WindowMode(7), 800, 600, true, "unknown window mode 7"},
      {"an exclusive size the display lacks", WindowMode::fullscreen, 1234, 567, true,
       "display has no 1234x567 exclusive mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings.window_mode = c.mode;
    settings.width = c.w;
    settings.height = c.h;
    EXPECT_EQ(window_settings_apply(c.window ? window : nullptr, settings, message, sizeof message), 0);
    EXPECT_STREQ(message, c.text);
  }
}

TEST_F(WindowModesWindow, ExclusiveFullscreenAtTheDisplaysOwnMode) {
  // Exclusive fullscreen needs a mode of exactly the requested size, so the test asks the display
  // for its own size instead of assuming one.
  SDL_DisplayMode desktop{};
  ASSERT_EQ(SDL_GetDesktopDisplayMode(0, &desktop), 0) << SDL_GetError();
  settings.window_mode = WindowMode::fullscreen;
  settings.width = uint32_t(desktop.w);
  settings.height = uint32_t(desktop.h);
  ASSERT_EQ(window_settings_apply(window, settings, message, sizeof message), 1) << message;
  EXPECT_EQ(std::string(message), "fullscreen " + std::to_string(desktop.w) + "x" + std::to_string(desktop.h));
  EXPECT_NE(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN, 0u);
}

// --- The seed ---

TEST(DisplaySeed, FormatAndPlan) {
  // Both sides must lie between 1 and 16384, and the size counts the terminator: 1280x720 has
  // eight characters, so 8 bytes fail and 9 are enough.
  struct Case {
    uint32_t w, h;
    size_t size;
    int ok;
    const char* text;
  } cases[] = {
      {1280, 720, 32, 1, "1280x720"},     {16384, 16384, 32, 1, "16384x16384"}, {1, 1, 32, 1, "1x1"},
      {0, 720, 32, 0, ""},                {1280, 0, 32, 0, ""},                 {16385, 720, 32, 0, ""},
      {1280, 16385, 32, 0, ""},           {1280, 720, 8, 0, ""},                {1280, 720, 9, 1, "1280x720"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " + std::to_string(c.size));
    // Starts with other text so that the empty string expected after a failure proves the buffer
    // was cleared.
    char text[64] = "junk";
    EXPECT_EQ(display_mode_seed_format(c.w, c.h, text, c.size), c.ok);
    EXPECT_STREQ(text, c.text);
  }
  char text[32];
  // A plan of 1 means the value has to be written. 0 covers both a value that is already right and
  // a mode that is invalid, as neither leads to a write.
  EXPECT_EQ(display_mode_seed_plan(nullptr, 1280, 720, text, sizeof text), 1) << "nothing stored yet";
  EXPECT_EQ(display_mode_seed_plan("1920x1080", 1280, 720, text, sizeof text), 1);
  EXPECT_EQ(display_mode_seed_plan("1280x720", 1280, 720, text, sizeof text), 0);
  EXPECT_EQ(display_mode_seed_plan(nullptr, 0, 720, text, sizeof text), 0) << "an invalid mode is never planned";
}

TEST(DisplaySeed, SeededWidthsStayInsideTheSettingsRange) {
  struct Case {
    const char* what;
    // The exact column is the display's shape at the given height, the seeded one is that width
    // held between 640 and 7680. 2160 * 5760 / 1080 = 11520 becomes 7680; 720 * 1080 / 1920 = 405
    // is made even as 404 and then raised to 640. With no display the shape is 16:9.
    uint32_t height, dw, dh, exact, seeded;
  } cases[] = {
      {"16:9", 1080, 1920, 1080, 1920, 1920},
      {"triple wide at 2160 lines", 2160, 5760, 1080, 11520, 7680},
      {"portrait at 720 lines", 720, 1080, 1920, 404, 640},
      {"no display", 720, 0, 0, 1280, 1280},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resolution_width_for(c.height, c.dw, c.dh), c.exact) << "the geometry stays exact";
    EXPECT_EQ(display_mode_seed_width_for(c.height, c.dw, c.dh), c.seeded);
    EXPECT_EQ(display_mode_seed_width_for(c.height, c.dw, c.dh) % 2, 0u);
  }
}

int g_display_w = 0, g_display_h = 0;
int fake_display(int* w, int* h) {
  // A width of 0 stands for no known display: the call returns 0 and leaves both outputs
  // untouched.
  if (!g_display_w) return 0;
  *w = g_display_w;
  *h = g_display_h;
  return 1;
}

// Gives each seed test its own registry file, no recorded seed and no display until the test sets
// one. Settings, store and display source are global, so TearDown has to restore them even when a
// test fails half way.
struct DisplaySeedStore : ::testing::Test {
  std::string dir;
  Settings saved{};
  fixture::LogCapture log;
  void SetUp() override {
    touchtest::private_settings_once();
    dir = fixture::make_temp_dir("vd-seed");
    vd::native::advapi32_store_reset_for_tests((dir + "/registry.txt").c_str());
    saved = vd::config::settings_store();
    display_mode_seed_reset_for_tests();
    g_display_w = g_display_h = 0;
    display_size_source_set_for_tests(fake_display);
    log.clear();
  }
  void TearDown() override {
    vd::config::settings_store() = saved;
    display_size_source_set_for_tests(nullptr);
    vd::native::advapi32_store_reset_for_tests((dir + "/registry.txt").c_str());
  }
  static std::string stored() {
    char text[64];
    // A missing value reads as "(none)", which cannot be mistaken for a stored mode or an empty
    // string.
    return vd::native::advapi32_host_get_string(kDisplayKey, kDisplayValue, text, sizeof text) ? text : "(none)";
  }
};

TEST_F(DisplaySeedStore, PublishWritesOnlyWhenTheValueDiffers) {
  // A reference to the live settings record, so the assignments below are what the publish call
  // reads.
  Settings& s = vd::config::settings_store();
  s.width = 1600;
  s.height = 900;
  EXPECT_FALSE(display_mode_seed_is_current());
  EXPECT_EQ(display_mode_seed_width(), 0u) << "nothing published yet";
  // Returns 1 only when it wrote to the store; the two later calls return 0, one for a value
  // already there and one for an invalid mode.
  EXPECT_EQ(display_mode_seed_publish(), 1);
  EXPECT_EQ(stored(), "1600x900");
  EXPECT_TRUE(display_mode_seed_is_current());
  EXPECT_EQ(display_mode_seed_width(), 1600u);
  EXPECT_EQ(display_mode_seed_height(), 900u);

  const unsigned long writes = vd::native::advapi32_counters().writes;
  // Forgets the recorded seed but not the registry value, so the next publish has to find out from
  // the store that nothing needs writing.
  display_mode_seed_reset_for_tests();
  EXPECT_EQ(display_mode_seed_publish(), 0) << "already current: no write";
  EXPECT_EQ(vd::native::advapi32_counters().writes, writes);
  EXPECT_EQ(display_mode_seed_width(), 1600u) << "the seed is recorded all the same";

  s.width = 0;
  EXPECT_EQ(display_mode_seed_publish(), 0);
  EXPECT_EQ(stored(), "1600x900") << "an invalid mode is never written";
  // The stored text is still a good mode, but it no longer matches the settings, whose width is
  // now 0.
  EXPECT_FALSE(display_mode_seed_is_current());
}

TEST_F(DisplaySeedStore, BootPublishesThenFindsNothingToChange) {
  Settings& s = vd::config::settings_store();
  s.width = 1280;
  s.height = 720;
  // The fixture's display is unknown here, so 720 lines give the 16:9 width of 1280 and the
  // settings keep their mode.
  display_mode_seed_boot();
  EXPECT_TRUE(log.has("DISPLAY SEED: published video 1280x720 against retail Display\\Resolution; the runtime "
                      "settings-load bridge will verify the parsed value."))
      << log.text();
  // Cleared so that the second boot is judged by its own line only.
  log.clear();
  display_mode_seed_boot();
  EXPECT_TRUE(log.has("DISPLAY SEED: no change needed for video 1280x720")) << log.text();
  EXPECT_EQ(stored(), "1280x720");
}

TEST_F(DisplaySeedStore, BootFitsTheWidthToTheDisplayWithinTheSettingsRange) {
  struct Case {
    int dw, dh;
    uint32_t height, width;
  } cases[] = {{5760, 1080, 2160, 7680}, {1080, 1920, 720, 640}, {2560, 1080, 1080, 2560}};
  Settings& s = vd::config::settings_store();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dw) + "x" + std::to_string(c.dh));
    g_display_w = c.dw;
    g_display_h = c.dh;
    s.height = c.height;
    display_mode_seed_boot();
    // Boot writes the fitted width back into the settings as well as into the registry, so the two
    // agree afterwards.
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(stored(), std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(vd::config::settings_valid(&s), 1) << "the record still saves";
  }
}

// --- Live resolution ---

struct LiveResolution : ::testing::Test {
  // Static because the steps below are lambdas without captures and have no fixture object to
  // reach; SetUp must therefore empty all three lists for each test.
  static inline std::vector<std::string> calls;
  static inline std::vector<std::string> failing;  // steps that fail, by call text
  static inline std::vector<std::string> silent;   // failing steps that leave no text
  SDL_Window* window = reinterpret_cast<SDL_Window*>(0x10);  // never touched by the fake steps
  Settings settings{}, previous{};
  char message[512] = "";

  // Stands in for one real step. It records the call before deciding the outcome, so a failing
  // step still appears in the list. A step named in failing returns 0 with its text, and one also
  // named in silent returns 0 with an empty text, which makes the caller fall back on its own
  // wording.
  static int step(const std::string& call, char* text, size_t size, const char* failure) {
    calls.push_back(call);
    for (const std::string& f : failing)
      if (f == call) {
        bool quiet = false;
        for (const std::string& q : silent) quiet = quiet || q == call;
        if (text && size) snprintf(text, size, "%s", quiet ? "" : failure);
        return 0;
      }
    return 1;
  }
  static std::string mode(uint32_t w, uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }
  void SetUp() override {
    calls.clear();
    failing.clear();
    silent.clear();
    // The table is handed over by address, so it is static and outlives SetUp. Its entries are, in
    // order, the back buffer, the title display, the window, the save and the font rescale.
    static const LiveResolutionSteps steps = {
        [](uint32_t w, uint32_t h, char* t, int n) {
          return step("buffer " + mode(w, h), t, size_t(n), "buffer says no");
        },
        [](uint32_t w, uint32_t h, char* t, size_t n) { return step("title " + mode(w, h), t, n, "title says no"); },
        [](SDL_Window*, const Settings& s, char* t, size_t n) {
          return step("window " + mode(s.width, s.height), t, n, "window says no");
        },
        [](char* t, size_t n) { return step("save", t, n, "disk says no"); },
        [] { calls.push_back("fonts"); },
    };
    live_resolution_steps_set_for_tests(&steps);
    vd::config::settings_defaults(&previous);
    previous.width = 1280;
    previous.height = 720;
    // Both records are equal except for the size, so the previous mode is always 1280x720 and the
    // new one 1920x1080 in the recorded calls.
    settings = previous;
    settings.width = 1920;
    settings.height = 1080;
  }
  void TearDown() override { live_resolution_steps_set_for_tests(nullptr); }
  int apply() { return live_resolution_apply(window, settings, previous, message, sizeof message); }
};

TEST_F(LiveResolution, ASuccessfulChangeRunsEveryStepThenRescalesTheFonts) {
  EXPECT_EQ(apply(), 1);
  EXPECT_STREQ(message, "Saved; game renders at 1920x1080 now");
  // The save comes after the three steps that can still refuse the mode, and the fonts follow only
  // once the save has succeeded.
  EXPECT_EQ(calls, (std::vector<std::string>{"buffer 1920x1080", "title 1920x1080", "window 1920x1080", "save",
                                             "fonts"}));
  EXPECT_EQ(settings.width, 1920u);
}

TEST_F(LiveResolution, FailuresRollBackAsFarAsTheyGot) {
  // Undoing runs in the order window, title display, buffer. A title failure undoes only the
  // buffer, since the window was not touched, while a window failure also sets the window itself
  // back. One failed undo does not stop the rest. Silent undo failures get a default text, and in
  // the last case the title display's text stands alone although the window's undo failed too.
  struct Case {
    const char* what;
    std::vector<std::string> failing, silent;
    const char* text;
    std::vector<std::string> calls;
  } cases[] = {
      {"the back buffer", {"buffer 1920x1080"}, {}, "buffer says no", {"buffer 1920x1080"}},
      {"the title display: the window is left alone",
       {"title 1920x1080"},
       {},
       "title says no",
       {"buffer 1920x1080", "title 1920x1080", "buffer 1280x720"}},
      {"the title display and the buffer's way back",
       {"title 1920x1080", "buffer 1280x720"},
       {"buffer 1280x720"},
       "title says no; rollback failed (D3D8 rollback failed)",
       {"buffer 1920x1080", "title 1920x1080", "buffer 1280x720"}},
      {"the window",
       {"window 1920x1080"},
       {},
       "window says no; previous resolution restored",
       {"buffer 1920x1080", "title 1920x1080", "window 1920x1080", "window 1280x720", "title 1280x720",
        "buffer 1280x720"}},
      {"the save, and the window's way back",
       {"save", "window 1280x720"},
       {},
       "disk says no; rollback failed (window says no)",
       {"buffer 1920x1080", "title 1920x1080", "window 1920x1080", "save", "window 1280x720", "title 1280x720",
        "buffer 1280x720"}},
      {"the save, and both the window's and the buffer's way back",
       {"save", "window 1280x720", "buffer 1280x720"},
       {"window 1280x720", "buffer 1280x720"},
       "disk says no; rollback failed (window rollback failed; D3D8 rollback failed)",
       {"buffer 1920x1080", "title 1920x1080", "window 1920x1080", "save", "window 1280x720", "title 1280x720",
        "buffer 1280x720"}},
      {"the save, and the title display's way back",
       {"save", "title 1280x720", "window 1280x720"},
       {"title 1280x720"},
       "disk says no; rollback failed (title display rollback failed)",
       {"buffer 1920x1080", "title 1920x1080", "window 1920x1080", "save", "window 1280x720", "title 1280x720",
        "buffer 1280x720"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    failing = c.failing;
    silent = c.silent;
    // The apply call puts the previous settings back into this record when it fails, so the new
    // mode has to be set again for each case.
    settings = previous;
    settings.width = 1920;
    settings.height = 1080;
    EXPECT_EQ(apply(), 0);
    EXPECT_STREQ(message, c.text);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(settings.width, 1280u) << "the previous settings are back";
    EXPECT_EQ(settings.height, 720u);
  }
}

// A missing window is refused before the first step, so there is nothing to roll back.
TEST_F(LiveResolution, WithoutAWindowNothingRuns) {
  EXPECT_EQ(live_resolution_apply(nullptr, settings, previous, message, sizeof message), 0);
  EXPECT_STREQ(message, "window, settings and previous settings are required");
  EXPECT_TRUE(calls.empty());
}

TEST(LiveResolutionSelect, StepsThroughTheHeightsAtTheDisplaysShape) {
  // Heights go 720, 1080, 1440, 2160 and then start over. Those above the display's own height are
  // passed over, which is why 1080 on a 1080-line display leads back to 720; without a display no
  // height is skipped. Widths follow the display's shape within 640 to 7680: 1080 lines on the
  // portrait display come to about 607 and are raised to 640.
  struct Case {
    int dw, dh;
    uint32_t from, height, width;
  } cases[] = {
      {1920, 1080, 720, 1080, 1920}, {1920, 1080, 1080, 720, 1280},  {3840, 2160, 1440, 2160, 3840},
      {5760, 1080, 720, 1080, 5760}, {11520, 2160, 1440, 2160, 7680}, {1080, 1920, 720, 1080, 640},
      {1080, 1920, 2160, 720, 640},  {0, 0, 1080, 1440, 2560},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dw) + "x" + std::to_string(c.dh) + " from " + std::to_string(c.from));
    g_display_w = c.dw;
    g_display_h = c.dh;
    display_size_source_set_for_tests(fake_display);
    Settings s{};
    vd::config::settings_defaults(&s);
    // Only the height matters as a starting point; the width is worked out anew from the height
    // that is chosen.
    s.height = c.from;
    live_resolution_select_next(s);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.width, c.width);
  }
  // The display source is global and this test has no fixture to put it back.
  display_size_source_set_for_tests(nullptr);
}

// --- Boot blackout ---

double g_now = 0;
// Time moves only when a test assigns g_now, so expiry can be checked at exact moments without
// waiting.
double test_clock() { return g_now; }

struct BootBlackout : ::testing::Test {
  fixture::LogCapture log;
  void SetUp() override {
    // The clock is set to 100 rather than 0, so the limit has to be measured from the moment of
    // arming: it falls at 130 and not at 30.
    g_now = 100;
    boot_blackout_clock_set_for_tests(test_clock);
    boot_blackout_reset_for_tests();
  }
  void TearDown() override {
    boot_blackout_reset_for_tests();
    boot_blackout_clock_set_for_tests(nullptr);
  }
  static std::string report() {
    char text[256];
    return boot_blackout_report(text, sizeof text) ? text : "";
  }
};

TEST_F(BootBlackout, ArmedUntilTheMapReturns) {
  EXPECT_EQ(boot_blackout_active(), 0) << "never armed";
  boot_blackout_arm("continue");
  EXPECT_TRUE(log.has("boot blackout: armed for the continue boot -- branding and loading screens present black "
                      "until the destination map is up (self expires at 30s or 5000 frames)."))
      << log.text();
  // Arming while already armed is ignored. The report further down still names the continue boot
  // and not the menu one.
  boot_blackout_arm("menu");
  EXPECT_EQ(log.count("boot blackout: armed"), 1) << "armed once";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(boot_blackout_active(), 1);
    boot_blackout_frame_presented();
  }
  EXPECT_EQ(report(), "boot blackout: ARMED (continue boot), 3 frame(s) presented black\n");
  boot_blackout_disarm("the boot's map load returned");
  EXPECT_TRUE(log.has("boot blackout: lifted after 3 frame(s) -- the boot's map load returned.")) << log.text();
  EXPECT_EQ(boot_blackout_active(), 0);
  // A frame presented after the blackout has closed is not counted, so the report stays at 3.
  boot_blackout_frame_presented();
  EXPECT_EQ(report(), "boot blackout: closed (continue boot), 3 frame(s) presented black; the boot's map load "
                      "returned\n");
  boot_blackout_disarm("again");
  EXPECT_EQ(log.count("lifted"), 1) << "disarming a closed blackout does nothing";

  // Without a boot name the report shows a question mark, and without a reason for lifting it says
  // "disarmed".
  boot_blackout_arm(nullptr);
  EXPECT_EQ(report(), "boot blackout: ARMED (? boot), 0 frame(s) presented black\n") << "armed again, counted anew";
  boot_blackout_disarm(nullptr);
  EXPECT_EQ(report(), "boot blackout: closed (? boot), 0 frame(s) presented black; disarmed\n");
}

TEST_F(BootBlackout, SelfExpiresAtFrame5000OrAfter30Seconds) {
  boot_blackout_arm("continue");
  // Stops one frame short of the limit: 4999 presented frames leave the blackout active and the
  // next one ends it.
  for (int i = 0; i < 4999; ++i) boot_blackout_frame_presented();
  EXPECT_EQ(boot_blackout_active(), 1) << "frame 4999";
  boot_blackout_frame_presented();
  EXPECT_EQ(boot_blackout_active(), 0) << "frame 5000";
  EXPECT_TRUE(log.has("boot blackout: lifted after 5000 frame(s) -- SELF-EXPIRED without a map return -- the boot "
                      "load never completed or its return was never observed."))
      << log.text();
  EXPECT_NE(report().find("; SELF-EXPIRED without a map return -- the boot load never completed or its return was "
                          "never observed\n"),
            std::string::npos)
      << "the whole reason is kept";

  // Arming again after an expiry starts a new count and a new time span, so the 5000 earlier
  // frames do not matter here.
  boot_blackout_arm("menu");
  g_now = 129.9;
  EXPECT_EQ(boot_blackout_active(), 1);
  // Exactly 30 seconds after arming already counts as expired, while 29.9 did not. No frame is
  // presented in between, so asking whether the blackout is active is enough to close it.
  g_now = 130.0;
  EXPECT_EQ(boot_blackout_active(), 0) << "30 s of guest time";
  // One line for the frame limit and one for the time limit: each expiry is logged once.
  EXPECT_EQ(log.count("SELF-EXPIRED"), 2);
}

TEST_F(BootBlackout, ReportFitsItsBuffer) {
  boot_blackout_arm("continue");
  char text[16];
  // The return value is the length actually written, not the length of the full report: 16 bytes
  // hold 15 characters and the terminator. A null buffer or a size of 0 gives 0.
  EXPECT_EQ(boot_blackout_report(text, sizeof text), 15u);
  EXPECT_STREQ(text, "boot blackout: ");
  EXPECT_EQ(boot_blackout_report(nullptr, 16), 0u);
  EXPECT_EQ(boot_blackout_report(text, 0), 0u);
}

}  // namespace
