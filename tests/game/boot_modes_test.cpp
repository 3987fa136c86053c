// The boot modes: the decision and the boot runtime, the splash refusal, and the four
// start-up overrides entered from the look-alike game.
#include "game/boot_modes.h"

#include <filesystem>
#include <fstream>

#include "config/settings.h"
#include "game_test_support.h"
#include "guest/boundary.h"
#include "guest/thunks.h"

using namespace gametest;
using namespace vd::native;
using vd::config::BootMode;
namespace fs = std::filesystem;
namespace fx = inputfixture;

namespace {

// Only a request to continue with no save in reach counts as a fall-back. The value 7 lies outside
// the enumerators and is turned into normal with fell_back still false, so a bad setting and a
// missing save can be told apart.
TEST(GameBoot, TheDecision) {
  struct Case {
    BootMode mode;
    bool save;
    BootMode effective;
    bool fell_back;
  } cases[] = {{BootMode::normal, false, BootMode::normal, false}, {BootMode::menu, true, BootMode::menu, false},
               {BootMode::continue_, true, BootMode::continue_, false},
               {BootMode::continue_, false, BootMode::menu, true}, {BootMode(7), true, BootMode::normal, false}};
  for (const Case& c : cases) {
    BootDecision d = boot_mode_decide(c.mode, c.save);
    // The request is kept exactly as it was passed, even the 7 that takes effect as normal.
    EXPECT_EQ(d.requested, c.mode);
    EXPECT_EQ(d.effective, c.effective);
    EXPECT_EQ(d.fell_back, c.fell_back);
  }
  // The match covers the whole string: one trailing space or a missing tail is enough to let a
  // command through, and a null pointer is answered with false instead of being read.
  EXPECT_TRUE(boot_mode_is_intro_command("runscript menus/intro_normal"));
  EXPECT_FALSE(boot_mode_is_intro_command("runscript menus/intro_normal "));
  EXPECT_FALSE(boot_mode_is_intro_command("runscript menus/intro"));
  EXPECT_FALSE(boot_mode_is_intro_command(nullptr));
}

// The boot runtime keeps its decision for the whole process, so each test starts from a reset
// runtime as well as from a folder of its own.
struct GameBootFolder : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // mkdtemp writes the generated name over the six X's, which is why this is a writable array
    // and why dir is assigned after the call.
    char tmpl[] = "/tmp/vd_boot_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    boot_modes_reset_for_tests();
  }
  void TearDown() override { fs::remove_all(dir); }
};

// The first prepare looks through the folder and stores its decision; the rows reset the runtime
// in between, because otherwise the first row's answer would serve for all of them.
TEST_F(GameBootFolder, TheRuntimeDecidesOnceFromTheCatalogue) {
  struct Case {
    const char* what;
    const char* save;  // a file to put into the folder, or null
    bool unreadable;
    BootMode effective;
    bool catalog_failed;
    // Null means that no save is waiting to be continued.
    const char* leaf;
  } cases[] = {
      {"an empty folder", nullptr, false, BootMode::menu, false, nullptr},
      {"an unreadable folder", nullptr, true, BootMode::menu, true, nullptr},
      {"an autosave", "autosave2.save", false, BootMode::continue_, false, "autosave2.save"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boot_modes_reset_for_tests();
    fs::remove_all(dir);
    fs::create_directory(dir);
    // The stream is a temporary, so the file is closed at the end of this statement, before the
    // runtime looks into the folder.
    if (c.save) std::ofstream(dir / c.save) << "x";
    std::string folder = dir.string();
    if (c.unreadable) {
      // A plain file named as the folder cannot be listed by any user. Removed permission bits
      // would not stop a test that runs as root.
      std::ofstream(dir / "plain") << "x";
      folder += "/plain";
    }
    BootDecision d = boot_mode_runtime_prepare(BootMode::continue_, folder.c_str());
    EXPECT_EQ(d.effective, c.effective);
    EXPECT_EQ(boot_mode_runtime_catalog_failed(), c.catalog_failed);
    if (c.leaf) {
      ASSERT_NE(boot_mode_runtime_continue_leaf(), nullptr);
      EXPECT_STREQ(boot_mode_runtime_continue_leaf(), c.leaf);
      // Reporting the start uses up the pending leaf. That makes the null check after this block
      // hold for the autosave row too, while the other rows never had a leaf.
      boot_mode_runtime_continue_started();
    }
    EXPECT_EQ(boot_mode_runtime_continue_leaf(), nullptr);
    // Later calls answer the stored decision.
    EXPECT_EQ(boot_mode_runtime_prepare(BootMode::normal, nullptr).effective, c.effective);
  }
  boot_modes_reset_for_tests();
  EXPECT_TRUE(boot_mode_runtime_prepare(BootMode::continue_, nullptr).fell_back);
  EXPECT_TRUE(boot_mode_runtime_catalog_failed()) << "no folder counts as a failed catalogue";
}

// Arming opens a window that closes in one of two ways: with the first refusal, or after sixteen
// commands that were something else. The test goes through both, and arms again in between because
// the refusal has closed the first window.
TEST(GameBoot, TheSplashRefusalWindow) {
  boot_modes_reset_for_tests();
  k32test::map_once_with_heap();
  // The texts are 64 bytes apart; "openmenu loading" takes 17 bytes with its terminator, so the
  // second text does not overwrite the first.
  const uint32_t loading = k32test::kScratchBase, other = k32test::kScratchBase + 64;
  put_text(loading, "openmenu loading");
  put_text(other, "openmenu main");
  fixture::LogCapture log;
  EXPECT_FALSE(boot_splash_refuse(loading)) << "not armed";
  boot_splash_arm();
  EXPECT_TRUE(boot_splash_refuse(loading));
  EXPECT_FALSE(boot_splash_refuse(loading)) << "refused once";
  EXPECT_TRUE(log.has("BOOT SPLASH: refused \"openmenu loading\""));
  boot_splash_arm();
  // Commands that do not match still use up the window. The sixteenth closes it and logs the
  // notice, so the notice is there before a seventeenth command arrives.
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(boot_splash_refuse(other));
  EXPECT_TRUE(log.has("BOOT SPLASH: no \"openmenu loading\" arrived within 16 command(s)")) << log.text();
  EXPECT_FALSE(boot_splash_refuse(loading)) << "the 17th is not looked at";
}

// The map source is a plain function without a context argument, so a test hands over its map name
// through this pointer. The text is borrowed and has to outlive the guest calls that read it.
const char* g_boot_map = "";
const char* boot_map() { return g_boot_map; }

struct GameBootGuest : GameTest {
  fs::path dir;
  // The settings store is shared by the whole process; TearDown puts this value back so that a
  // boot mode set here does not reach other tests.
  BootMode saved_mode{};
  uint32_t intro = 0, loading = 0, other = 0;
  void SetUp() override {
    GameTest::SetUp();
    saved_mode = vd::config::settings_store().boot_mode;
    boot_modes_reset_for_tests();
    g_boot_map = "";
    boot_map_source_set_for_tests(boot_map);
    fx::clear_save_log();
    intro = text("runscript menus/intro_normal");
    loading = text("openmenu loading");
    other = text("exec something");
  }
  void TearDown() override {
    vd::config::settings_store().boot_mode = saved_mode;
    boot_map_source_set_for_tests(nullptr);
  }
  // The game executes a console command: EAX afterwards, ESP checked.
  uint32_t execute(uint32_t text_address) {
    // Working on a copy keeps the fixture's CPU record unchanged, so a test can execute several
    // commands in a row from the same stack position.
    X86pCpu copy = cpu;
    copy.esp -= 4;
    put32(copy.esp, text_address);
    const uint32_t esp = copy.esp;
    // A filler that is neither 1 (taken by the host) nor 0x77 (the tests' canned answer of the
    // game) shows up if the routine leaves EAX unset.
    copy.eax = 0xCCCC;
    x86_guest_call_args(&copy, at(fx::kExecuteCommandRoutine), 4);
    // The callee has to remove its one 4-byte argument from the stack.
    EXPECT_EQ(copy.esp, esp + 4);
    return copy.eax;
  }
};

TEST_F(GameBootGuest, NormalBootRunsEveryCommandThroughTheGame) {
  vd::config::settings_store().boot_mode = BootMode::normal;
  // The look-alike's own routine answers 0x77, so that value in EAX proves that the command went
  // through to the game.
  fx::save_answer(fx::kExecuteCommand, 0x77);
  EXPECT_EQ(execute(intro), 0x77u);
  EXPECT_EQ(execute(loading), 0x77u);
  EXPECT_EQ(fx::save_calls(fx::kExecuteCommand), 2u);
  EXPECT_EQ(fx::save_calls(fx::kMenuOpen), 0u);
  EXPECT_FALSE(log.has("BOOT MODE"));
}

// Each row runs a whole boot in order: an unrelated command passes, the intro is swallowed and
// opens the menu, which also arms the splash refusal, and the following loading menu is refused.
// The command count therefore stays at 1, from the unrelated command alone.
TEST_F(GameBootGuest, MenuAndContinueBootsOpenTheMainMenu) {
  struct Case {
    BootMode mode;
    const char* line;
  } cases[] = {
      {BootMode::menu, "BOOT MODE: skipping the introduction and opening the retail main menu."},
      // The test's save folder does not exist: no save.
      {BootMode::continue_, "BOOT MODE: Continue was requested but no valid save exists; opening the retail main menu."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vd::config::boot_mode_name(c.mode));
    boot_modes_reset_for_tests();
    fx::clear_save_log();
    log.clear();
    vd::config::settings_store().boot_mode = c.mode;
    fx::save_answer(fx::kExecuteCommand, 0x77);
    EXPECT_EQ(execute(other), 0x77u);
    EXPECT_EQ(execute(intro), 1u) << "the intro command is consumed";
    EXPECT_EQ(fx::save_calls(fx::kExecuteCommand), 1u);
    EXPECT_EQ(fx::save_calls(fx::kMenuOpen), 1u);
    EXPECT_TRUE(log.has(c.line)) << log.text();
    EXPECT_EQ(execute(loading), 1u) << "the boot splash is refused";
    EXPECT_EQ(fx::save_calls(fx::kExecuteCommand), 1u);
    EXPECT_EQ(execute(intro), 1u) << "a second intro command uses the stored decision";
    EXPECT_EQ(fx::save_calls(fx::kMenuOpen), 2u);
  }
}

TEST_F(GameBootGuest, BootMapRunsTheNewGameInitializerThenLoadsTheMap) {
  vd::config::settings_store().boot_mode = BootMode::menu;  // boot_map takes precedence
  g_boot_map = "kestrum_01";
  // The look-alike initializer now requests its new-game script. Without that request the boot map
  // gives up and the intro runs, as the first row of the next test shows.
  LookAlike::set(fx::kInitializerAsks, 1);
  EXPECT_EQ(execute(intro), 1u);
  EXPECT_EQ(fx::save_calls(fx::kNewGame), 1u);
  EXPECT_EQ(fx::save_calls(fx::kExecuteCommand), 0u) << "the new-game script is not run";
  ASSERT_EQ(fx::save_log(fx::kCommandExecutor).size(), 1u);
  const fx::Call load = fx::save_log(fx::kCommandExecutor)[0];
  EXPECT_EQ(load.ecx, 0x7AC290u);
  EXPECT_EQ(load.arg[0], 0x110000u);
  // The buffer is zeroed and at most 63 of its 64 bytes are read, so the text is terminated
  // whatever follows it in guest memory.
  char command[64] = {};
  ASSERT_TRUE(guest_memory_try_read(0x110000, command, sizeof command - 1) == 1);
  EXPECT_STREQ(command, "loadmap kestrum_01 0 0");
  EXPECT_EQ(fx::save_calls(fx::kMenuOpen), 0u);
  EXPECT_TRUE(log.has("VD_BOOT_MAP: startFirstMission installed the retail default party"));
}

// The length limit lies between 115 and 116 letters: "loadmap " plus 115 letters plus " 0 0" is 8
// + 115 + 4 = 127 bytes, or 128 with the terminator. The last two rows show that "0" switches the
// boot map off as a whole word and not as a first letter.
TEST_F(GameBootGuest, BootMapFallsBackToTheNormalIntro) {
  struct Case {
    std::string map;
    bool asks;
    const char* line;  // null: the map loads
  } cases[] = {
      {"kestrum_01", false, "the retail startFirstMission function returned without requesting its new-game script"},
      {std::string(115, 'm'), true, nullptr},
      {std::string(116, 'm'), true, "the requested map name is too long"},
      {"0", true, ""},  // off: no line at all
      {"0kestrum", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map);
    boot_modes_reset_for_tests();
    fx::clear_save_log();
    log.clear();
    vd::config::settings_store().boot_mode = BootMode::normal;
    // The pointer goes into the cases array, which lives until the loop has ended.
    g_boot_map = c.map.c_str();
    LookAlike::set(fx::kInitializerAsks, c.asks ? 1 : 0);
    fx::save_answer(fx::kExecuteCommand, 0x77);
    const uint32_t result = execute(intro);
    if (!c.line) {
      EXPECT_EQ(result, 1u);
      EXPECT_EQ(fx::save_calls(fx::kCommandExecutor), 1u);
      continue;
    }
    EXPECT_EQ(result, 0x77u) << "the intro runs normally";
    EXPECT_EQ(fx::save_calls(fx::kCommandExecutor), 0u);
    if (*c.line) EXPECT_TRUE(log.has(c.line)) << log.text();
    else EXPECT_FALSE(log.has("VD_BOOT_MAP")) << log.text();
  }
}

// The presence check is replaced outright, while the splash tick still runs the game's body and
// merely has its start stamp changed beforehand or left alone.
TEST_F(GameBootGuest, ThePresenceCheckAndTheSplashTick) {
  X86pCpu copy = cpu;
  // The upper 24 bits are filled so that the result 0x12345601 proves that AL alone was written.
  copy.eax = 0x12345600;
  x86_guest_call(&copy, at(fx::kPresenceCheckRoutine));
  EXPECT_EQ(copy.eax, 0x12345601u);
  EXPECT_EQ(copy.esp, cpu.esp);
  copy = cpu;
  x86_guest_call(&copy, at(fx::kPresenceCheckRoutine));
  EXPECT_EQ(fx::save_calls(fx::kPresenceCheck), 0u) << "the game's check never runs";
  EXPECT_EQ(log.count("the DirectX 9.0c presence check, is REPLACED"), 1);
  EXPECT_TRUE(log.has("Declared in src/game/boot_modes.cpp."));

  struct Case {
    BootMode mode;
    uint32_t stamp_after;
  } cases[] = {{BootMode::normal, 0x3F800000}, {BootMode::menu, 0xCE6E6B28}, {BootMode::continue_, 0xCE6E6B28}};
  // The tick follows the setting directly, with no runtime reset between rows. Normal has to come
  // first: only the first tick logs, and the checks after the loop expect its message. The stamps
  // are float bits: 0x3F800000 is the 1.0 stored below, 0xCE6E6B28 is -1e9.
  for (const Case& c : cases) {
    vd::config::settings_store().boot_mode = c.mode;
    const uint32_t phase = alloc(0x40);
    putf(phase + 0x24, 1.0f);
    copy = cpu;
    copy.ecx = phase;
    x86_guest_call(&copy, at(fx::kSplashTickRoutine));
    EXPECT_EQ(get32(phase + 0x24), c.stamp_after);
  }
  EXPECT_EQ(fx::save_calls(fx::kSplashTick), 3u) << "the game's tick always runs";
  EXPECT_EQ(log.count("BOOT SPLASH: retail splash wait left intact (boot mode normal, phase present)."), 1);
  EXPECT_FALSE(log.has("BOOT SPLASH: intro phase start stamp")) << "only the first tick speaks";
}

TEST_F(GameBootGuest, TheOptionsRoutineRegistersTheTwoCommandsOnce) {
  // A nonzero AL tells the host that the game accepted the command; the next test answers with AL
  // zero and the run ends.
  fx::save_answer(fx::kRegisterCommand, 1);
  for (int run = 0; run < 2; ++run) {
    X86pCpu copy = cpu;
    x86_guest_call(&copy, at(fx::kOptionsRoutineAddress));
    EXPECT_EQ(copy.esp, cpu.esp);
  }
  EXPECT_EQ(fx::save_calls(fx::kOptionsRoutine), 2u);
  std::vector<fx::Call> calls = fx::save_log(fx::kRegisterCommand);
  // Two runs of the options routine give two registrations and not four, one for each command.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ecx, at(fx::kConsoleObject));
  EXPECT_NE(calls[0].arg[1], calls[1].arg[1]) << "each command has its own callback";
  EXPECT_TRUE(log.has("registered the console commands `port_settings` and `port_lan_join`")) << log.text();
  // The names were copied into blocks freed after each call; the callbacks are host code.
  EXPECT_TRUE(x86_is_thunk_addr(calls[0].arg[1]));
  // port_settings returns to the game popping its return address only.
  X86pCpu copy = cpu;
  copy.esp -= 4;
  const uint32_t esp = copy.esp;
  port_settings_command(&copy);
  EXPECT_EQ(copy.esp, esp + 4);
}

// EXPECT_EXIT runs the statement in a child process, so the abort ends that child and not the test
// program. The answer 0x100 is nonzero in EAX but zero in AL, which shows that AL alone is looked
// at.
TEST_F(GameBootGuest, ARejectedRegistrationEndsTheRun) {
  fx::save_answer(fx::kRegisterCommand, 0x100);  // AL = 0
  EXPECT_EXIT(
      {
        X86pCpu copy = cpu;
        x86_guest_call(&copy, at(fx::kOptionsRoutineAddress));
      },
      testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
