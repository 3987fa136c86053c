// The main menu's Continue and Join rows, the boot's continue and the exact save load on
// the look-alike game's main menu and save manager.
#include "game/continue_menu.h"

#include <filesystem>
#include <fstream>

#include "game/boot_modes.h"
#include "game/save_trace.h"
#include "game/services.h"
#include "game_test_support.h"
#include "guest/boundary.h"

using namespace gametest;
using namespace vd::native;
namespace fs = std::filesystem;
namespace fx = inputfixture;

namespace {

// The label keeps at most 31 bytes, turns control characters into question marks and never splits
// a UTF-8 character. With 29 letters a two-byte character ends exactly at byte 31 and stays, as
// does a three-byte one after 28; the letter behind it is dropped. Null gives an empty label.
TEST(GameContinue, TheJoinLabelIsCutAndCleaned) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Kestrum's game", "Kestrum's game"},
      {"tab\there\nand bell\x07", "tab?here?and bell?"},
      {std::string(40, 'a'), std::string(31, 'a')},
      // 30 ASCII bytes, then a two-byte character that would end at byte 32: cut before it.
      {std::string(30, 'a') + "\xc3\xa9", std::string(30, 'a')},
      {std::string(29, 'a') + "\xc3\xa9" + "b", std::string(29, 'a') + "\xc3\xa9"},
      {std::string(28, 'a') + "\xe2\x82\xac" + "z", std::string(28, 'a') + "\xe2\x82\xac"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lan_join_label_clean(c.in.c_str()), c.out) << c.in;
  EXPECT_EQ(lan_join_label_clean(nullptr), "");
}

// The save manager is a block of guest memory that the look-alike hands out. Its mode is at 0xD4,
// its state at 0xD8, and the slot records follow from 0xE4.
struct GameContinueGuest : GameTest {
  fs::path dir;
  uint32_t manager = 0, pads_before = 0;
  void SetUp() override {
    GameTest::SetUp();
    // Without the four overrides the calls below would run the look-alike's own bodies, so the
    // setup stops here if one is missing.
    ASSERT_EQ(continue_menu_registered(), 4);
    continue_menu_reset_for_tests();
    boot_modes_reset_for_tests();
    char tmpl[] = "/tmp/vd_continue_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    continue_menu_directory_set_for_tests(dir.c_str());
    // Slot 9 starts at 0xE4 + 9 * 0xA8 = 0x6CC and ends at 0x774, inside the 0x800 bytes
    // allocated.
    manager = alloc(0x800);
    fx::save_answer(fx::kSaveManager, manager);
    fx::save_answer(fx::kFileReader, alloc(0x40));
    fx::save_answer(fx::kReadHeader, 1);
    // A dispatch counts as accepted when it leaves the manager in state 0x1C; tests change this
    // value to have it refused.
    LookAlike::set(fx::kDispatchState, 0x1C);
    fx::clear_save_log();
  }
  void TearDown() override {
    // The override holds a pointer into dir, so it is taken back before the folder and the string
    // go away.
    continue_menu_directory_set_for_tests(nullptr);
    fs::remove_all(dir);
  }
  uint32_t record(uint32_t slot) const { return manager + 0xE4 + 0xA8 * slot; }
  void save_file(const std::string& name) { std::ofstream(dir / name) << "x"; }
};

// Every row breaks one precondition of a load. The mode the manager must be in depends on the
// owner: Continue needs it idle at 0, while the load menu needs the load mode 3 that it has set
// itself.
TEST_F(GameContinueGuest, TheExactLoadRefuses) {
  const uint32_t image = LookAlike::image();
  struct Case {
    const char* what;
    bool null_cpu;
    uint32_t image;
    const char* name;
    uint32_t slot, owner, mode;
  } cases[] = {
      {"a null CPU", true, image, "saveslot1.save", 1, kOwnerContinue, 0},
      {"no image", false, 0, "saveslot1.save", 1, kOwnerContinue, 0},
      {"slot 10", false, image, "saveslot1.save", 10, kOwnerContinue, 0},
      {"owner 3", false, image, "saveslot1.save", 1, 3, 0},
      {"a 16-character name", false, image, "saveslot1.saveXY", 1, kOwnerContinue, 0},
      {"an empty name", false, image, "", 1, kOwnerContinue, 0},
      {"Continue while the manager loads", false, image, "saveslot1.save", 1, kOwnerContinue, 3},
      {"the load menu while the manager is idle", false, image, "saveslot1.save", 1, kOwnerLoadMenu, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put32(manager + 0xD4, c.mode);
    EXPECT_FALSE(exact_save_load_start(c.null_cpu ? nullptr : &cpu, c.image, c.name, c.slot, c.owner, nullptr));
    EXPECT_FALSE(exact_save_load_pending());
    EXPECT_EQ(get32(manager + 0xD4), c.mode) << "the manager is left as it was";
  }
  // The refusals come before the game is asked for anything, so no row has reached the dispatch.
  EXPECT_EQ(fx::save_calls(fx::kDispatchLoad), 0u);
}

// A load changes the slot's record and the manager's mode before it knows whether the game agrees.
// Both failures, the header and the dispatch, have to put the old values back.
TEST_F(GameContinueGuest, ARefusedHeaderOrDispatchRestoresTheManager) {
  // The marker stands in the record that the header would be read into, so a missing restore shows
  // at once.
  put32(record(4), 0xABCDEF01);
  fx::save_answer(fx::kReadHeader, 0x100);  // AL = 0
  EXPECT_FALSE(exact_save_load_start(&cpu, LookAlike::image(), "saveslot4.save", 4, kOwnerContinue, nullptr));
  EXPECT_EQ(get32(record(4)), 0xABCDEF01u);
  EXPECT_EQ(get32(manager + 0xD4), 0u);

  fx::save_answer(fx::kReadHeader, 1);
  LookAlike::set(fx::kDispatchState, 0x05);
  EXPECT_FALSE(exact_save_load_start(&cpu, LookAlike::image(), "saveslot4.save", 4, kOwnerContinue, nullptr));
  EXPECT_TRUE(log.has("exact-save-load: retail manager refused mode3/state1c dispatch (mode=3 state=5)")) << log.text();
  EXPECT_EQ(get32(record(4)), 0xABCDEF01u);
  EXPECT_EQ(get32(manager + 0xD4), 0u);
  // A refused load must not stay pending, since one pending load blocks every later start.
  EXPECT_FALSE(exact_save_load_pending());
}

// The completion callback is a plain function pointer, so its result comes back through globals.
// The first flag tells a callback that reported failure from one that never ran.
bool g_completed = false, g_completion_ok = false;
void completed(bool ok) {
  g_completed = true;
  g_completion_ok = ok;
}

// The game knows slots and not file names. The load is dispatched for slot 2, and when the game
// then asks for that slot's file, the override loads the chosen file in its place, reports
// completion and clears the pending load.
TEST_F(GameContinueGuest, TheSlotLoadTakesTheChosenFile) {
  put32(manager + 0xD4, 3);  // the load-game menu has the manager in load mode
  g_completed = false;
  ASSERT_TRUE(exact_save_load_start(&cpu, LookAlike::image(), "autosave3.save", 2, kOwnerLoadMenu, completed));
  EXPECT_TRUE(exact_save_load_pending());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_guest_memory_base + record(2))), "autosave3.save")
      << "the file's header was read into slot 2's record";
  EXPECT_EQ(fx::save_log(fx::kDispatchLoad).at(0).arg[0], 2u);
  EXPECT_FALSE(exact_save_load_start(&cpu, LookAlike::image(), "autosave1.save", 1, kOwnerLoadMenu, nullptr))
      << "one load at a time";

  // The game loads the current slot's file: the chosen name goes in its place.
  fx::save_answer(fx::kTraceLoadNamed, 1);
  const uint32_t slot_name = text("saveslot2.save");
  X86pCpu copy = cpu;
  copy.esp -= 8;
  put32(copy.esp, 7);
  put32(copy.esp + 4, slot_name);
  const uint32_t esp = copy.esp;
  x86_guest_call_args(&copy, at(fx::kSlotFileLoadRoutine), 8);
  // The override has to remove both arguments, 8 bytes, just as the game's routine would.
  EXPECT_EQ(copy.esp, esp + 8);
  EXPECT_EQ(fx::save_calls(fx::kSlotFileLoad), 0u) << "the game's slot load does not run";
  ASSERT_EQ(fx::save_log(fx::kTraceLoadNamed).size(), 1u);
  // The slot's own name begins with 's' and the chosen one with 'a', so the first letter is enough
  // to tell which one was loaded.
  EXPECT_EQ(get8(fx::save_log(fx::kTraceLoadNamed)[0].arg[1]), 'a');
  vd::save::SaveTraceEvent e{};
  ASSERT_TRUE(vd::save::save_trace_event_at(vd::save::save_trace(), vd::save::save_trace_event_count(vd::save::save_trace()) - 1, &e));
  EXPECT_STREQ(e.label, "autosave3.save") << "the save trace sees the file that loads";
  EXPECT_TRUE(g_completed);
  EXPECT_TRUE(g_completion_ok);
  EXPECT_FALSE(exact_save_load_pending());
  // Nothing pending: the game's own slot load.
  copy = cpu;
  copy.esp -= 8;
  put32(copy.esp + 4, slot_name);
  x86_guest_call_args(&copy, at(fx::kSlotFileLoadRoutine), 8);
  EXPECT_EQ(fx::save_calls(fx::kSlotFileLoad), 1u);
}

// This follows a boot continue through its three steps: the dispatch, the game's request for the
// slot file, and the acknowledgement that selects the primary player. The last step is done once,
// so an acknowledgement of a later load changes nothing.
TEST_F(GameContinueGuest, TheBootContinueLoadsTheNewestSaveAndIsAcknowledged) {
  save_file("autosave1.save");
  // The runtime has to decide first; the dispatch takes the file name from the leaf stored here.
  boot_mode_runtime_prepare(vd::config::BootMode::continue_, dir.c_str());
  ASSERT_TRUE(continue_boot_dispatch(&cpu));
  EXPECT_EQ(boot_mode_runtime_continue_leaf(), nullptr) << "the boot's continue has started";
  EXPECT_EQ(get32(manager + 0xD4), 3u);
  EXPECT_EQ(fx::save_log(fx::kDispatchLoad).at(0).arg[0], 0u) << "an autosave loads through slot 0";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_guest_memory_base + record(0))), "autosave1.save");

  // The game loads the slot and acknowledges with mode 3 and state 1.
  X86pCpu copy = cpu;
  copy.esp -= 8;
  put32(copy.esp + 4, text("saveslot0.save"));
  fx::save_answer(fx::kTraceLoadNamed, 1);
  x86_guest_call_args(&copy, at(fx::kSlotFileLoadRoutine), 8);
  // The mode has been 3 since the dispatch, so setting the state to 1 completes the pair that the
  // acknowledgement looks for.
  put32(manager + 0xD8, 1);
  copy = cpu;
  copy.ecx = manager;
  x86_guest_call(&copy, at(fx::kLoadAckRoutine));
  EXPECT_EQ(fx::save_calls(fx::kLoadAck), 1u);
  EXPECT_EQ(fx::save_calls(fx::kTraceLoadState), 1u) << "0x49F140 runs after the acknowledged continue";
  EXPECT_EQ(fx::save_log(fx::kSetPrimary).at(0).arg[0], 0u);
  EXPECT_TRUE(log.has("BOOT PLAYER: title/menu presentation was bypassed; CPadManager selected primary local player 1"));
  // A second acknowledgement finds nothing armed.
  x86_guest_call(&copy, at(fx::kLoadAckRoutine));
  EXPECT_EQ(fx::save_calls(fx::kTraceLoadState), 1u);
}

// Players are numbered from 0, and 4 is out of range. An empty entry in the manager's vtable is
// refused too, as calling it would jump to address 0.
TEST_F(GameContinueGuest, ThePrimaryPlayer) {
  EXPECT_TRUE(boot_player_select_primary(&cpu, 2));
  EXPECT_EQ(LookAlike::word(fx::kPads + 0x34), 2u);
  EXPECT_FALSE(boot_player_select_primary(&cpu, 4));
  EXPECT_FALSE(boot_player_select_primary(nullptr, 0));
  LookAlike::set(fx::kPadsVtable + 0x68, 0);
  EXPECT_FALSE(boot_player_select_primary(&cpu, 1));
}

// The menu has six items, whose commands start as 0x100 to 0x105, so the lists below show which of
// the game's rows moved and which one gave way.
struct GameContinueMenu : GameContinueGuest {
  uint32_t menu = 0;
  uint32_t items[6] = {};
  void SetUp() override {
    GameContinueGuest::SetUp();
    menu = alloc(0x100);
    for (uint32_t i = 0; i < 6; ++i) {
      items[i] = alloc(0x40);
      put32(items[i] + 0x24, 0x100 + i);  // the game's commands
    }
    fx::save_answer(fx::kStringTable, alloc(0x40));
    // The queue gives one item per look-up, in the order of the menu positions.
    LookAlike::answer_queue(fx::kFindItem, {items[0], items[1], items[2], items[3], items[4], items[5]});
    LookAlike::answer_queue(fx::Stub(uint32_t(fx::kIntern)), {0x600, 0x700});  // Continue, then port_lan_join
  }
  void build() {
    X86pCpu copy = cpu;
    copy.ecx = menu;
    x86_guest_call(&copy, at(fx::kMenuBuildRoutine));
    EXPECT_EQ(copy.esp, cpu.esp);
  }
  std::vector<uint32_t> commands() const {
    std::vector<uint32_t> out;
    for (uint32_t i : items) out.push_back(get32(i + 0x24));
    return out;
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    // The labels are listed in the order in which they were set, which is the order of the rows.
    for (const fx::Call& c : fx::save_log(fx::kSetLabel)) {
      EXPECT_EQ(c.arg[0], menu);
      out.push_back(std::string(reinterpret_cast<char*>(g_guest_memory_base + c.arg[2])));
    }
    return out;
  }
};

// Without a save the six rows keep their commands. The menu still counts as planned, so the
// Continue handler is the host's and quietly does nothing.
TEST_F(GameContinueMenu, NoSaveKeepsTheGamesRows) {
  build();
  EXPECT_EQ(fx::save_calls(fx::kMenuBuild), 1u);
  EXPECT_EQ(commands(), (std::vector<uint32_t>{0x100, 0x101, 0x102, 0x103, 0x104, 0x105}));
  EXPECT_EQ(labels(), (std::vector<std::string>{"new game", "load game", "kestrum", "review", "options", "Play Online"}));
  EXPECT_EQ(get32(img(0x2E6628)), img(0x2A1290)) << "kestrum stays at position 2";
  EXPECT_EQ(get32(img(0x2E662C)), img(0x2A1280));
  EXPECT_EQ(fx::save_log(fx::kSetOffered).at(0).arg[1], 1u);
  // Continue chosen on a planned menu without a save does nothing; the game's handler stays out.
  X86pCpu copy = cpu;
  copy.esp -= 4;
  x86_guest_call_args(&copy, at(fx::kContinueHandlerRoutine), 0);
  EXPECT_EQ(fx::save_calls(fx::kContinueHandler), 0u);
}

// Continue takes the first row and the game's rows move down by one. The menu has no seventh row,
// so the last one, the online row with command 0x105, gives way.
TEST_F(GameContinueMenu, ASaveAddsContinueAndChoosingItLoadsIt) {
  save_file("saveslot6.save");
  build();
  EXPECT_EQ(commands(), (std::vector<uint32_t>{0x600, 0x100, 0x101, 0x102, 0x103, 0x104}));
  EXPECT_EQ(labels(), (std::vector<std::string>{"Continue", "new game", "load game", "kestrum", "review", "options"}));
  EXPECT_EQ(get32(img(0x2E6628)), img(0x2A12D8)) << "kestrum moved to position 3";
  EXPECT_EQ(get32(img(0x2E662C)), img(0x281968)) << "the online row was replaced";
  X86pCpu copy = cpu;
  copy.esp -= 4;
  put32(copy.esp, 0);
  const uint32_t esp = copy.esp;
  x86_guest_call_args(&copy, at(fx::kContinueHandlerRoutine), 0);
  // ESP is back where it was before the call: the handler takes no arguments, and the word on the
  // stack is left in place.
  EXPECT_EQ(copy.esp, esp);
  EXPECT_EQ(copy.eax, 0u);
  EXPECT_EQ(fx::save_calls(fx::kContinueHandler), 0u) << "the game's handler does not run";
  EXPECT_TRUE(exact_save_load_pending());
  // A numbered save loads through the slot in its name, here 6, whereas an autosave goes through
  // slot 0.
  EXPECT_EQ(fx::save_log(fx::kDispatchLoad).at(0).arg[0], 6u);
}


const char* g_label = nullptr;
const char* join_label() { return g_label; }

// The join row comes first, ahead of Continue. Alone it displaces the online row; together with
// Continue it costs a second row, and that is "review" with command 0x103, so the options stay
// reachable.
TEST_F(GameContinueMenu, AnOfferedLanGameAddsTheJoinRow) {
  struct Case {
    bool save;
    std::vector<uint32_t> commands;
    std::vector<std::string> labels;
    uint32_t kestrum_rva;
  } cases[] = {
      {false, {0x700, 0x100, 0x101, 0x102, 0x103, 0x104},
       {"Join\tPellamarch's game, lobby of six", "new game", "load game", "kestrum", "review", "options"}, 0x2A12D8},
      {true, {0x700, 0x600, 0x100, 0x101, 0x102, 0x104},
       {"Join\tPellamarch's game, lobby of six", "Continue", "new game", "load game", "kestrum", "options"}, 0x2A133C},
  };
  g_label = "Join\tPellamarch's game, lobby of six players";
  vd::game::lan_join_label_source_set_for_tests(join_label);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.save);
    continue_menu_reset_for_tests();
    fx::clear_save_log();
    // The file stays in the folder for the rest of the test, so the row without a save has to run
    // first.
    if (c.save) save_file("saveslot1.save");
    // The build before used up the queued answers and overwrote the items' commands, so both are
    // set up again for each row.
    LookAlike::answer_queue(fx::Stub(uint32_t(fx::kFindItem)), {items[0], items[1], items[2], items[3], items[4], items[5]});
    LookAlike::answer_queue(fx::Stub(uint32_t(fx::kIntern)), {0x600, 0x700});
    for (uint32_t i = 0; i < 6; ++i) put32(items[i] + 0x24, 0x100 + i);
    build();
    EXPECT_EQ(commands(), c.commands);
    std::vector<std::string> l = labels();
    ASSERT_EQ(l.size(), 6u);
    // The label reaches the guest cut to 31 bytes, its tab as "?".
    EXPECT_EQ(l[0], "Join?Pellamarch's game, lobby o");
    // The first label is checked in its cleaned form above; the table holds it raw, so the
    // comparison starts at the second row.
    EXPECT_EQ(std::vector<std::string>(l.begin() + 1, l.end()), std::vector<std::string>(c.labels.begin() + 1, c.labels.end()));
    EXPECT_EQ(get32(img(0x2E6628)), img(c.kestrum_rva));
  }
  vd::game::lan_join_label_source_set_for_tests(nullptr);
}

// When the boot has decided to continue but has not started, building the main menu starts the
// load by itself, with no choice by the player.
TEST_F(GameContinueMenu, APendingBootContinueStartsFromTheMenuBuild) {
  save_file("autosave2.save");
  boot_mode_runtime_prepare(vd::config::BootMode::continue_, dir.c_str());
  build();
  EXPECT_EQ(fx::save_log(fx::kSetPrimary).at(0).arg[0], 0u) << "player 1 becomes the primary player";
  EXPECT_EQ(fx::save_calls(fx::kPrepareContinue), 1u);
  EXPECT_EQ(fx::save_log(fx::kPrepareContinue).at(0).ecx, menu);
  EXPECT_EQ(fx::save_calls(fx::kContinueHandler), 0u) << "the game's Continue handler is the host's";
  EXPECT_TRUE(exact_save_load_pending());
  // This is the record of slot 0, the slot through which an autosave loads.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_guest_memory_base + manager + 0xE4)), "autosave2.save");
  EXPECT_EQ(boot_mode_runtime_continue_leaf(), nullptr);
}

// No menu has been built since the reset in the setup, so nothing is planned and the override
// passes the call on to the game. After a build the same call would stay with the host.
TEST_F(GameContinueMenu, UnplannedMenusRunTheGamesHandler) {
  X86pCpu copy = cpu;
  copy.esp -= 4;
  x86_guest_call_args(&copy, at(fx::kContinueHandlerRoutine), 0);
  EXPECT_EQ(fx::save_calls(fx::kContinueHandler), 1u);
}

}  // namespace
