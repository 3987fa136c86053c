// The load-game menu's autosave rows on the look-alike game's popup and save manager.
#include "game/load_game_menu.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "game/continue_menu.h"
#include "game_test_support.h"
#include "guest/boundary.h"

using namespace gametest;
using namespace vd::native;
namespace fs = std::filesystem;
namespace fx = inputfixture;

namespace {

// Builds a save manager and a load popup in guest memory and autosave files in a temporary
// directory, then calls the game's routines to see what the load-game menu does to the popup. A
// test sets the scene with autosaves() and slots(), runs the list build through game_calls(), and
// reads rows back with label() and action(), or the menu's own state with report(). That state
// lasts between calls, so SetUp resets it.
struct GameLoadMenuGuest : GameTest {
  fs::path dir;
  uint32_t manager = 0, popup = 0;
  void SetUp() override {
    GameTest::SetUp();
    ASSERT_EQ(load_game_menu_registered(), 4);
    load_game_menu_reset_for_tests();
    continue_menu_reset_for_tests();
    char tmpl[] = "/tmp/vd_loadmenu_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    load_game_menu_directory_set_for_tests(dir.c_str());
    manager = alloc(0x800);
    put32(manager + 0xD4, 3);
    // Slot records lie 0xA8 bytes apart from manager + 0xE4, with the empty flag at 0xA4 inside
    // each. For slot 9 that is 0xE4 + 0x5E8 + 0xA4 = 0x770, still within the 0x800 bytes
    // allocated.
    for (uint32_t s = 0; s < 10; ++s) put8(manager + 0xE4 + 0xA8 * s + 0xA4, 1);  // empty
    popup = alloc(0x4100);
    LookAlike::set(fx::kPopupPointerWord, popup);
    fx::save_answer(fx::kSaveManager, manager);
    fx::save_answer(fx::kFileReader, alloc(0x40));
    fx::save_answer(fx::kReadHeader, 1);
    LookAlike::set(fx::kDispatchState, 0x1C);
    fx::clear_save_log();
  }
  void TearDown() override {
    load_game_menu_directory_set_for_tests(nullptr);
    fs::remove_all(dir);
  }
  // Autosaves of the given slots, the first the oldest.
  void autosaves(std::initializer_list<int> slots) {
    int64_t t = 1000;
    for (int s : slots) {
      const fs::path p = dir / ("autosave" + std::to_string(s) + ".save");
      std::ofstream(p) << "x";
      // The menu orders autosaves by age, and files written in quick succession could tie, so the
      // times are set by hand. For {0, 1, 2} they are 1000, 1010 and 1020, which makes autosave2
      // the newest.
      struct timespec times[2] = {{t, 0}, {t, 0}};
      utimensat(AT_FDCWD, p.c_str(), times, 0);
      t += 10;
    }
  }
  // The game's slot options in the popup (slot s labelled "Slot s").
  void slots(std::initializer_list<uint32_t> used) {
    // k counts popup rows and s names the slot, so gaps close up: {0, 2, 5} gives rows 0 to 2,
    // bits 0b111 and a count of 3.
    uint32_t k = 0;
    for (uint32_t s : used) {
      put8(manager + 0xE4 + 0xA8 * s + 0xA4, 0);
      put_text(popup + 0x418 + 128 * k, "Slot " + std::to_string(s));
      put_text(popup + 0x919 + 128 * k, "saveloadChooseFile(" + std::to_string(s) + ")");
      put32(popup + 0x131C, get32(popup + 0x131C) | (1u << k));
      ++k;
    }
    put8(popup + 0x1570, uint8_t(k));
  }
  void game_calls(uint32_t routine, uint32_t ecx) {
    X86pCpu copy = cpu;
    copy.ecx = ecx;
    x86_guest_call(&copy, at(routine));
    EXPECT_EQ(copy.esp, cpu.esp);
  }
  std::string label(uint32_t j) const { return std::string(reinterpret_cast<char*>(g_guest_memory_base + popup + 0x418 + 128 * j)); }
  std::string action(uint32_t j) const { return std::string(reinterpret_cast<char*>(g_guest_memory_base + popup + 0x919 + 128 * j)); }
  static std::string report() {
    char line[512];
    EXPECT_GT(load_game_menu_runtime_report(line, sizeof line), 0u);
    return line;
  }
};

TEST_F(GameLoadMenuGuest, ThreeSlotsAndFiveAutosaves) {
  autosaves({0, 1, 2, 3, 4});  // autosave4 is the newest
  slots({0, 2, 5});
  put32(manager + 0xCC, 3);
  game_calls(fx::kListSizingRoutine, manager);
  EXPECT_EQ(get32(manager + 0xCC), 8u) << "the list grows by the autosaves";
  game_calls(fx::kListBuildRoutine, manager);
  EXPECT_EQ(fx::save_calls(fx::kListBuild), 1u);
  EXPECT_EQ(get8(popup + 0x1570), 8);
  EXPECT_EQ(get8(popup + 0x1571), 10);
  EXPECT_EQ(get8(popup + 0x1573), 0);
  EXPECT_EQ(label(0), "Slot 0");
  EXPECT_EQ(label(2), "Slot 5");
  EXPECT_EQ(label(3), "AUTOSAVE 1 - autosave4.save");
  EXPECT_EQ(label(7), "AUTOSAVE 5 - autosave0.save");
  // The action number is 10 plus the autosave's rank, newest first, not the number in its file
  // name: row 3 shows autosave4.save but passes 10. Starting at 10 keeps it apart from slots 0 to
  // 9.
  for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(action(3 + k), "saveloadChooseFile(" + std::to_string(10 + k) + ")");
  EXPECT_EQ(get32(popup + 0x131C), 0xFFu);
  // 0xF8 has bits 3 to 7 set, the five autosave rows, while 0xFF above covers all eight.
  EXPECT_EQ(get32(popup + 0x1324), 0xF8u);
  EXPECT_EQ(report(),
            "load-menu logical=8 resident=8 first=0 selected=0 leaf=saveslot0.save manager-selected=-1 refresh=1 "
            "manual=0 autosave=0\n");
}

TEST_F(GameLoadMenuGuest, AnUnreadableAutosaveIsLeftOut) {
  autosaves({0, 1, 2});
  slots({1});
  // Headers are read newest first, so the answers go to autosave2, autosave1 and autosave0. 0x100
  // is a failure although it is not zero, because its low byte is. Ranks close up over the gap, so
  // autosave0 becomes number 2 with action 11.
  LookAlike::answer_queue(fx::Stub(uint32_t(fx::kReadHeader)), {1, 0x100, 1});  // the middle one fails
  game_calls(fx::kListBuildRoutine, manager);
  EXPECT_EQ(get8(popup + 0x1570), 3);
  EXPECT_EQ(label(1), "AUTOSAVE 1 - autosave2.save");
  EXPECT_EQ(label(2), "AUTOSAVE 2 - autosave0.save");
  EXPECT_EQ(action(2), "saveloadChooseFile(11)");
}

TEST_F(GameLoadMenuGuest, NothingChangesWithoutAutosavesOrWithAMismatch) {
  struct Case {
    const char* what;
    bool autosave;
    uint8_t option_count;  // 0: as the slots say
    uint32_t mode;
  } cases[] = {{"no autosaves", false, 0, 3}, {"the popup disagrees", true, 4, 3}, {"not loading", true, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load_game_menu_reset_for_tests();
    fs::remove_all(dir);
    fs::create_directory(dir);
    if (c.autosave) autosaves({3});
    slots({0, 1});
    // Two slots are in use, so a count of 4 contradicts them and the menu must leave the list
    // alone.
    if (c.option_count) put8(popup + 0x1570, c.option_count);
    put32(manager + 0xD4, c.mode);
    game_calls(fx::kListBuildRoutine, manager);
    EXPECT_EQ(label(2), "");
    EXPECT_EQ(report().rfind("load-menu logical=0 resident=0 first=0 selected=-1 ", 0), 0u) << report();
  }
}

TEST_F(GameLoadMenuGuest, TheWindowScrollsOverFifteenRows) {
  autosaves({0, 1, 2, 3, 4});
  slots({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  game_calls(fx::kListBuildRoutine, manager);
  EXPECT_EQ(get8(popup + 0x1570), 10);
  // The player is on the last visible row and steps down.
  put8(popup + 0x1573, 9);
  // The step takes the focus from row 9 to row 10, outside the window of rows 0 to 9. The window
  // becomes 1 to 10, so the cursor byte stays 9 while the texts change.
  LookAlike::set_byte(fx::kNavStep, 1);
  game_calls(fx::kPopupNavigationRoutine, popup);
  EXPECT_EQ(fx::save_calls(fx::kPopupNavigation), 0u) << "the game's navigation does not run";
  EXPECT_EQ(fx::save_calls(fx::kPopupRedraw), 1u);
  EXPECT_EQ(fx::save_calls(fx::kNavigated), 1u);
  EXPECT_EQ(get8(popup + 0x1570), 10);
  EXPECT_EQ(get8(popup + 0x1573), 9);
  EXPECT_EQ(label(0), "Slot 1");
  EXPECT_EQ(label(9), "AUTOSAVE 1 - autosave4.save");
  EXPECT_NE(report().find("first=1 selected=10 leaf=autosave4.save"), std::string::npos) << report();
  // No step: nothing moves.
  LookAlike::set_byte(fx::kNavStep, 0);
  game_calls(fx::kPopupNavigationRoutine, popup);
  EXPECT_EQ(fx::save_calls(fx::kPopupRedraw), 1u);
  // Up by one from the window's top row scrolls back.
  put8(popup + 0x1573, 0);
  // 0xFF is the signed byte -1. The cursor comes from the popup: window start 1 plus row 0 is row
  // 1, and one up is row 0, which pulls the window back.
  LookAlike::set_byte(fx::kNavStep, 0xFF);
  game_calls(fx::kPopupNavigationRoutine, popup);
  EXPECT_EQ(label(0), "Slot 0");
  EXPECT_NE(report().find("first=0 selected=0 leaf=saveslot0.save"), std::string::npos) << report();
  // Another popup runs the game's own navigation.
  game_calls(fx::kPopupNavigationRoutine, alloc(0x4100));
  EXPECT_EQ(fx::save_calls(fx::kPopupNavigation), 1u);
}

TEST_F(GameLoadMenuGuest, ChoosingAnAutosaveLoadsItExactly) {
  autosaves({0, 1, 2});
  slots({3});
  game_calls(fx::kListBuildRoutine, manager);
  const uint32_t object = alloc(0x20);
  put32(object, at(fx::kArgumentVtable));
  fx::save_answer(fx::kArgumentGetter, object);
  put8(manager + 0xDD, 4);
  struct Case {
    uint32_t n;
    bool autosave;
    const char* report_part;
  } cases[] = {{11, true, "manual=0 autosave=1"}, {3, false, "manual=1 autosave=1"}, {13, false, "manual=2 autosave=1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    put32(object + 8, c.n);
    fx::clear_save_log();
    X86pCpu copy = cpu;
    // One argument is pushed and the routine pops none, so ESP must come back still pointing at
    // it.
    copy.esp -= 4;
    put32(copy.esp, alloc(0x10));
    const uint32_t esp = copy.esp;
    x86_guest_call_args(&copy, at(fx::kChooseFileRoutine), 0);
    EXPECT_EQ(copy.esp, esp);
    EXPECT_EQ(fx::save_calls(fx::kChooseFile), c.autosave ? 0u : 1u);
    EXPECT_NE(report().find(c.report_part), std::string::npos) << report();
    if (c.autosave) {
      EXPECT_EQ(copy.eax, 0u);
      EXPECT_TRUE(exact_save_load_pending());
      // The autosave is loaded through slot 0: the dispatch receives that number, and the file
      // name stands in that slot's record at manager + 0xE4.
      EXPECT_EQ(fx::save_log(fx::kDispatchLoad).at(0).arg[0], 0u);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(g_guest_memory_base + manager + 0xE4)), "autosave1.save");
      EXPECT_NE(report().find("manager-selected=4 "), std::string::npos);
    }
  }
  // While that load is pending another autosave choice is refused and says so.
  put32(object + 8, 10);
  X86pCpu copy = cpu;
  copy.esp -= 4;
  put32(copy.esp, alloc(0x10));
  x86_guest_call_args(&copy, at(fx::kChooseFileRoutine), 0);
  EXPECT_EQ(copy.eax, 0u);
  EXPECT_TRUE(log.has("[vd:warn] load-menu: exact autosave transaction refused; the retail manager state was not "
                      "changed"))
      << log.text();
  // Both counters keep their values, so a refused choice counts neither as an autosave load nor as
  // a manual one.
  EXPECT_NE(report().find("manual=2 autosave=1"), std::string::npos) << report();
}

}  // namespace
