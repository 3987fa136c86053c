// The settings overlay's state and dispatch without drawing: the settings store in a private
// save directory (saves made to fail by a directory at "vdnative.conf.new"), real pads as SDL
// virtual joysticks, session assignments of the players. Covers the shadow-quality cycle,
// the rollbacks of a failing save, keyboard and pad assignments with the session pads they
// move, the pad inventory rebuilding the Input tab, the key capture, the profile cycle, the
// binding resets, the display controls' refusals and ids that change nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>

#include "config/settings.h"
#include "input/host_pads.h"
#include "input/input_test_support.h"
#include "input/players.h"
#include "touch/display.h"
#include "ui/documents.h"
#include "win32/user32/window_services.h"
#include "ui/settings_document.h"

namespace vd::ui {
namespace {

using vd::config::Settings;
namespace fs = std::filesystem;

// The save directory is chosen once per process: a private one, set before anything runs.
class SaveDirectory : public ::testing::Environment {
 public:
  // Clearing first matters because a crashed run whose process id is reused may have left files
  // here. The variable is exported before the SDL setup and before the first test asks the store
  // for its path.
  void SetUp() override {
    dir_ = "/tmp/vd-settings-doc-" + std::to_string(getpid());
    fs::remove_all(dir_);
    setenv("VD_SAVE_DIR", dir_.c_str(), 1);
    inputtest::sdl_once();
  }
  void TearDown() override { fs::remove_all(dir_); }

 private:
  std::string dir_;
};
// The initializer does the registering: it runs during static initialization, ahead of
// RUN_ALL_TESTS. GoogleTest takes ownership of the environment and deletes it, so nothing here may
// free it.
const auto* const g_dir = ::testing::AddGlobalTestEnvironment(new SaveDirectory);

// The window's and presentation's display services, scripted: window modes answer from a
// list (true when it runs out), live resolution steps to 1080p and applies or refuses.
namespace displaytest {
// These globals outlive a test and the fixture does not reset them, so a test that reads them
// clears or sets them itself.
std::deque<bool> answers;
std::vector<vd::config::WindowMode> applied;
std::vector<SDL_Window*> windows;
bool live_ok = true;
SDL_Window* live_window = nullptr;
uint32_t live_previous_height = 0;
}  // namespace displaytest

// A made-up address that must never be dereferenced. The scripted services only record it, so
// tests can check which window was passed on.
SDL_Window* const kWindow = reinterpret_cast<SDL_Window*>(0x5EED);

}  // namespace
}  // namespace vd::ui

namespace vd::ui {
namespace {

// Consumes one answer per call and writes the reason only on refusal. With answers {false, true}
// the first call returns 0 and the second 1; any further call finds the list empty and returns 1.
int scripted_window_settings_apply(SDL_Window* window, const vd::config::Settings& s, char* reason, size_t size) {
  using namespace vd::ui::displaytest;
  applied.push_back(s.window_mode);
  windows.push_back(window);
  const bool ok = answers.empty() || answers.front();
  if (!answers.empty()) answers.pop_front();
  if (!ok) snprintf(reason, size, "mode %s refused", vd::config::window_mode_name(s.window_mode));
  return ok ? 1 : 0;
}

void scripted_live_resolution_select_next(vd::config::Settings& s) {
  s.width = 1920;
  s.height = 1080;
}

// On refusal this service itself puts the previous record back into s, so the caller gets the old
// resolution without a rollback of its own. Both outcomes fill the message.
int scripted_live_resolution_apply(SDL_Window* window, vd::config::Settings& s, const vd::config::Settings& previous,
                                   char* message, size_t size) {
  using namespace vd::ui::displaytest;
  live_window = window;
  live_previous_height = previous.height;
  if (live_ok) {
    snprintf(message, size, "applied %ux%u", s.width, s.height);
    return 1;
  }
  // The message must be written before s is overwritten: it has to name the refused height, 1080,
  // not the 720 that s holds afterwards.
  snprintf(message, size, "%up refused", s.height);
  s = previous;
  return 0;
}

const SettingsDisplayServices kScriptedDisplay = {scripted_window_settings_apply, scripted_live_resolution_select_next,
                                                  scripted_live_resolution_apply};

SDL_Event key_down(SDL_Keycode sym, int repeat = 0) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.repeat = uint8_t(repeat);
  e.key.keysym.sym = sym;
  // The scancode is derived from the key symbol so both fields describe the same key, whichever of
  // them the handler reads.
  e.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
  return e;
}

class SettingsDocument : public ::testing::Test {
 protected:
  // The order counts. Input state and record go back to defaults, and the save makes the file
  // agree with them, so later on_disk checks see only what the test changed. The document is shut
  // down before it is loaded, so no tab, status or capture carries over from the previous test.
  void SetUp() override {
    inputtest::reset_input();
    vd::input::players_reset_for_tests();
    vd::config::settings_defaults(&store());
    ASSERT_NE(vd::config::settings_store_path(), nullptr);
    char message[256];
    ASSERT_EQ(vd::config::settings_store_save(message, sizeof message), 1) << message;
    settings_document_shutdown();
    settings_document_display_services_set_for_tests(&kScriptedDisplay);
    ASSERT_TRUE(settings_document_load(kWindow));
  }
  void TearDown() override {
    settings_document_display_services_set_for_tests(nullptr);
    // The error_code overload keeps a missing blocker, the usual case, from throwing. A blocker
    // left behind would make the save in the next SetUp fail.
    std::error_code ec;
    fs::remove_all(blocker(), ec);
    settings_document_shutdown();
    vd::input::players_reset_for_tests();
    inputtest::reset_input();
  }

  static Settings& store() { return vd::config::settings_store(); }
  static const SettingsDocumentView& view() { return settings_document_view(); }
  static std::string blocker() { return std::string(vd::config::settings_store_path()) + ".new"; }
  // Saves fail from now on: the temporary sibling cannot be written.
  static void block_saves() { ASSERT_EQ(mkdir(blocker().c_str(), 0755), 0); }
  // The record as the file holds it.
  static Settings on_disk() {
    // Loads into a separate record, so checking the file never disturbs the store in memory.
    // EXPECT is used because ASSERT cannot return from a function that yields a value.
    Settings s;
    char message[256];
    EXPECT_EQ(vd::config::settings_load(&s, vd::config::settings_store_path(), message, sizeof message), 1) << message;
    return s;
  }
  static std::string value(const std::string& id) {
    const PageItem* item = settings_document_item(id);
    // A missing row yields a readable text instead of a null dereference, so the comparison fails
    // and names the id.
    return item ? item->value : "<missing " + id + ">";
  }
  static void go(const char* id) { settings_document_dispatch(id); }
};

TEST_F(SettingsDocument, LoadingShowsTheGeneralTab) {
  EXPECT_TRUE(view().loaded);
  EXPECT_EQ(view().active_tab, 0);
  EXPECT_EQ(view().capture_row, -1);
  EXPECT_EQ(value("boot-mode"), "Boot normally");
  EXPECT_EQ(value("gameplay-extraction-revive"), "Free full restore");
  ASSERT_EQ(view().content.panes.size(), 3u);
  EXPECT_EQ(view().content.panes[1].items[0].caption, "Boot behavior");
  // Three steps walk the whole cycle, which checks the wrap as well as each single step.
  for (const char* id : {"boot-mode", "boot-mode", "boot-mode"}) go(id);
  EXPECT_EQ(value("boot-mode"), "Boot normally") << "normal, menu, continue, normal";
  EXPECT_EQ(view().status, "Saved");
  // One step from the default, free full restore, reaches paid. The file is read back rather than
  // the store, proving the gameplay row saves too.
  go("gameplay-extraction-revive");
  EXPECT_EQ(on_disk().extraction_revive, vd::config::ExtractionRevive::paid);
}

TEST_F(SettingsDocument, ShadowQualityCyclesThroughItsFiveSteps) {
  go("tab-video");
  ASSERT_EQ(view().active_tab, 1);
  EXPECT_EQ(value("shadow-resolution"), "2048");
  // Starting at 2048, the dispatches give 4096, wrap to 512, then 1024, 2048 and 4096 again. The
  // last one shows that the cycle still advances after a full round. Store, row text and file are
  // compared after every step, so none of them may lag behind.
  for (unsigned want : {4096u, 512u, 1024u, 2048u, 4096u}) {
    go("shadow-resolution");
    EXPECT_EQ(store().shadow_resolution, want);
    EXPECT_EQ(value("shadow-resolution"), std::to_string(want));
    EXPECT_EQ(on_disk().shadow_resolution, want);
    EXPECT_EQ(view().status, "Saved");
  }
  go("dynamic-shadows");
  EXPECT_EQ(value("dynamic-shadows"), "Off");
  EXPECT_EQ(on_disk().dynamic_shadows, 0);
  go("hud-inset");
  EXPECT_EQ(value("hud-inset"), "4%");
  EXPECT_EQ(on_disk().hud.safe_inset_percent, 4u);
}

TEST_F(SettingsDocument, AFailingSaveShowsTheStoresMessageAndRollsBackWhereItShould) {
  // Starts keyboard 2 without an owner, so finding player index 1 there later can only come from
  // the dispatch.
  store().keyboard_owner[1] = -1;
  block_saves();
  struct Case {
    const char* tab;
    const char* id;
    bool kept;  // the change stays in memory although it was not saved
    // Compares the record before and after the dispatch. Most cases test for a difference; the
    // keyboard case tests for the exact new owner.
    bool (*changed)(const Settings& before, const Settings& now);
  };
  const Case cases[] = {
      {"tab-input", "touch-controls", false, [](const Settings& b, const Settings& n) { return b.touch_controls != n.touch_controls; }},
      {"tab-input", "assign-kb-1-2", true, [](const Settings&, const Settings& n) { return n.keyboard_owner[1] == 1; }},
      {"tab-general", "boot-mode", false, [](const Settings& b, const Settings& n) { return b.boot_mode != n.boot_mode; }},
      {"tab-general", "gameplay-extraction-revive", false,
       [](const Settings& b, const Settings& n) { return b.extraction_revive != n.extraction_revive; }},
      {"tab-video", "hud-potions", false,
       [](const Settings& b, const Settings& n) { return b.hud.potions_scale_percent != n.hud.potions_scale_percent; }},
      {"tab-video", "shadow-resolution", false,
       [](const Settings& b, const Settings& n) { return b.shadow_resolution != n.shadow_resolution; }},
      {"tab-video", "dynamic-shadows", false, [](const Settings& b, const Settings& n) { return b.dynamic_shadows != n.dynamic_shadows; }},
  };
  for (const Case& c : cases) {
    go(c.tab);
    // The snapshot is taken per case, after the tab switch, because the keyboard assignment stays
    // in memory and would otherwise count as a change in the cases after it.
    const Settings before = store();
    go(c.id);
    EXPECT_EQ(c.changed(before, store()), c.kept) << c.id;
    // rfind with position 0 is a prefix test. Only the start of the message is fixed here; what
    // follows it is left open.
    EXPECT_EQ(view().status.rfind("cannot write ", 0), 0u) << c.id << ": " << view().status;
  }
  // A restore of a binding is put back too; a captured key stays.
  store().profiles[0].overridden[7] = 1;
  // Set straight in the store and never saved, so the file still holds the default for this row.
  // The failing reset has to bring back the override from memory, not from the file.
  store().profiles[0].binding[7] = 0x30;
  go("tab-input");
  go("binding-reset-7");
  EXPECT_EQ(store().profiles[0].overridden[7], 1);
  EXPECT_EQ(view().status.rfind("cannot write ", 0), 0u);
  go("kb-8");
  SDL_Event k = key_down(SDLK_k);
  EXPECT_TRUE(settings_document_handle_event(&k));
  // Unlike the reset, a captured key is kept in memory when the save fails, so the override is set
  // here while the file still has 0 for it.
  EXPECT_EQ(store().profiles[0].overridden[8], 1);
  EXPECT_EQ(view().status.rfind("cannot write ", 0), 0u);
  EXPECT_EQ(on_disk().profiles[0].overridden[8], 0) << "nothing reached the file";
}

TEST_F(SettingsDocument, KeyboardTwoToPlayerThreeMovesPlayerThreesSessionPad) {
  using namespace vd::input;
  inputtest::TestPad pad;
  dinput_pad_refresh();
  struct Case {
    // Owners are player indices from 0, while ids carry the player number from 1 and use 0 for
    // nobody. So assign-kb-1-3 gives keyboard index 1 to player index 2.
    int previous;  // keyboard 2's owner before
    int pad_after;  // the player holding the session pad after, -1 none
  };
  // The pad goes to whoever gave up the keyboard. With previous owner 1 the two players swap:
  // index 2 gets the keyboard and index 1 the pad. With -1 there is nobody to swap with and the
  // pad ends up with no player. With 3 it moves to player index 3.
  for (const Case& c : {Case{1, 1}, Case{-1, -1}, Case{3, 3}}) {
    // Drops the session assignment the previous pass left on another player, so each case starts
    // with the pad held by player index 2 alone.
    players_reset_for_tests();
    store().keyboard_owner[1] = int8_t(c.previous);
    ASSERT_EQ(transient_controller_assign(pad.slot(), 2), 1);
    go("tab-input");
    go("assign-kb-1-3");
    EXPECT_EQ(store().keyboard_owner[1], 2) << c.previous;
    EXPECT_EQ(transient_controller_has_assignment(2), 0) << c.previous;
    // All four players are checked, so a pad that was copied instead of moved would show up as a
    // second holder.
    for (unsigned p = 0; p < 4; ++p)
      EXPECT_EQ(transient_controller_resolve(p), int(p) == c.pad_after ? pad.slot() : -1) << c.previous << " player " << p;
    EXPECT_EQ(view().status, "Saved");
    EXPECT_EQ(on_disk().keyboard_owner[1], 2);
    // The grid marks keyboard 2 under P3 now that P3 has no session pad.
    bool found = false;
    for (const PageItem& item : view().content.panes[0].items)
      if (item.kind == PageItem::Kind::assign_row && item.caption == "Keyboard 2") {
        found = true;
        EXPECT_EQ(item.columns[3], "assign-kb-1-3");
        // Column 0 stands for nobody and columns 1 to 4 for the players, so exactly one mark, in
        // column 3, is expected.
        for (int col = 0; col < 5; ++col) EXPECT_EQ(item.marks[size_t(col)], col == 3) << col;
      }
    EXPECT_TRUE(found);
    store().keyboard_owner[1] = -1;
  }
  // A player whose session pad overrides the keyboard shows no mark for it.
  store().keyboard_owner[2] = 3;
  ASSERT_EQ(transient_controller_assign(pad.slot(), 3), 1);
  go("tab-input");
  for (const PageItem& item : view().content.panes[0].items) {
    if (item.caption != "Keyboard 3") continue;
    // Column 0 is included: the keyboard still has an owner in the record, so it must not be shown
    // as belonging to nobody either.
    for (int col = 0; col < 5; ++col) EXPECT_FALSE(item.marks[size_t(col)]) << col;
  }
}

TEST_F(SettingsDocument, PadRowsSessionAssignmentsAndTheirStatus) {
  using namespace vd::input;
  inputtest::TestPad pad(0x6001, "Wheel");
  dinput_pad_refresh();
  snprintf(store().controllers[0].id, sizeof store().controllers[0].id, "%s", "sdl-1234-5678-00000000000000aa");
  store().controllers[0].owner = 1;
  // Leaves player index 1 with the stored controller and no keyboard 2, so what the session pad
  // overrides is the stored pad alone.
  store().keyboard_owner[1] = -1;
  go("tab-input");
  ASSERT_EQ(view().visible_controllers.size(), 2u);
  EXPECT_EQ(view().visible_controllers[0].label, "Disconnected: sdl-1234-5678-00000000000000aa");
  EXPECT_EQ(view().visible_controllers[1].label, "Wheel (session only; not saved)");

  // A pad without a stable id is assigned for the session only; it overrides P2's stored pad.
  go("assign-pad-1-2");
  EXPECT_EQ(view().status, "Assigned for this session only; not saved");
  // Column 2 of the id is player index 1.
  EXPECT_EQ(transient_controller_resolve(1), pad.slot());
  EXPECT_EQ(store().controllers[0].owner, 1) << "the stored record is not touched";
  ASSERT_EQ(view().visible_controllers.size(), 2u);
  EXPECT_TRUE(view().visible_controllers[0].session) << "the session row comes first";
  EXPECT_EQ(view().visible_controllers[0].label, "Wheel (session assignment; not saved)");
  // The overridden stored row reports a value outside the player indices 0 to 3, and the loop
  // below expects no mark in any of its columns.
  EXPECT_EQ(view().visible_controllers[1].owner, 254);
  for (const PageItem& item : view().content.panes[0].items) {
    if (item.kind != PageItem::Kind::assign_row || item.columns[0].rfind("assign-pad-", 0) != 0) continue;
    // The pad was assigned through row 1 and is now row 0. Row numbers in ids follow the current
    // list, so an id is good only until the next rebuild.
    const bool session = item.columns[0] == "assign-pad-0-0";
    for (int col = 0; col < 5; ++col) EXPECT_EQ(item.marks[size_t(col)], session && col == 2) << item.caption << " " << col;
  }
}

TEST_F(SettingsDocument, SessionAssignmentsReportWhatReallyHappened) {
  using namespace vd::input;
  auto pad = std::make_unique<inputtest::TestPad>(0x6002, "Wheel");
  dinput_pad_refresh();
  go("tab-input");
  ASSERT_EQ(view().visible_controllers.size(), 1u);
  go("assign-pad-0-2");
  EXPECT_EQ(view().status, "Assigned for this session only; not saved");
  EXPECT_EQ(transient_controller_resolve(1), pad->slot());
  // Unplugged before the tab noticed: the row still names the slot, the assignment is refused.
  pad->unplug();
  // Refreshes the pad inventory but not the tab, which creates the gap being tested: the row still
  // holds a slot that no longer has a pad.
  dinput_pad_refresh();
  go("assign-pad-0-4");
  EXPECT_EQ(view().status, "Not assigned: the controller could not be given to that player.");
  EXPECT_EQ(transient_controller_has_assignment(3), 0);
  // Once the tab has seen it go, the session row names no pad.
  settings_document_update();
  // The session assignment outlives its pad, which is why the row remains after the update. It can
  // still be cleared, as the last dispatch shows.
  ASSERT_EQ(view().visible_controllers.size(), 1u);
  EXPECT_EQ(view().visible_controllers[0].pad, -1);
  go("assign-pad-0-3");
  EXPECT_EQ(view().status, "Not assigned: that controller is not connected.");
  EXPECT_EQ(transient_controller_has_assignment(2), 0);
  go("assign-pad-0-0");
  EXPECT_EQ(view().status, "Cleared session assignment");
  EXPECT_EQ(transient_controller_has_assignment(1), 0);
}

TEST_F(SettingsDocument, AStoredControllerIsAssignedAndSaved) {
  snprintf(store().controllers[0].id, sizeof store().controllers[0].id, "%s", "sdl-1234-5678-00000000000000aa");
  store().controllers[0].owner = 1;
  store().keyboard_owner[1] = -1;
  go("tab-input");
  ASSERT_EQ(view().visible_controllers.size(), 1u);
  // The controller is not plugged in, yet it can be assigned because the record is keyed by its
  // stored id. Column 3 is saved as owner 2.
  go("assign-pad-0-3");
  EXPECT_EQ(view().status, "Saved");
  EXPECT_EQ(on_disk().controllers[0].owner, 2);
  const PageItem* row = settings_document_item("assign-pad-0-0");
  ASSERT_NE(row, nullptr);
  for (int col = 0; col < 5; ++col) EXPECT_EQ(row->marks[size_t(col)], col == 3) << col;
  go("assign-pad-0-0");
  EXPECT_EQ(view().status, "Saved");
  EXPECT_EQ(vd::config::settings_player_controller(&store(), 2), nullptr);
  // Kept in a named local because the lookup takes the address of the record.
  const Settings saved = on_disk();
  EXPECT_EQ(vd::config::settings_player_controller(&saved, 2), nullptr);
}

TEST_F(SettingsDocument, APadArrivingOrLeavingRebuildsTheInputTab) {
  go("tab-input");
  settings_document_update();
  EXPECT_TRUE(view().visible_controllers.empty());
  {
    inputtest::TestPad pad(0x6003, "Arriving Pad");
    // No explicit inventory refresh precedes this call, so the update has to notice the new pad by
    // itself.
    settings_document_update();
    ASSERT_EQ(view().visible_controllers.size(), 1u);
    EXPECT_EQ(view().visible_controllers[0].label, "Arriving Pad (session only; not saved)");
    // During a key capture the tab is left as it is.
    go("kb-2");
  }
  // The pad was destroyed at the end of the block above, yet the row stays. Rebuilding now would
  // replace the rows while one of them waits for a key.
  settings_document_update();
  EXPECT_EQ(view().visible_controllers.size(), 1u);
  EXPECT_EQ(value("kb-2"), "Press a control...");
  // Cancelling catches up on the postponed rebuild at once: the list is empty below without
  // another update.
  settings_document_cancel_capture();
  EXPECT_FALSE(settings_document_capturing());
  EXPECT_TRUE(view().visible_controllers.empty());
  // Another tab is not rebuilt.
  go("tab-general");
  inputtest::TestPad later(0x6004, "Later Pad");
  settings_document_update();
  EXPECT_EQ(value("boot-mode"), "Boot normally");
  // Entering the tab builds it from the pads present now, so the pad that arrived while another
  // tab was open appears.
  go("tab-input");
  EXPECT_EQ(view().visible_controllers.size(), 1u);
}

TEST_F(SettingsDocument, KeyCaptureStoresAKeyDeleteUnbindsAndKeysWithoutCodeWait) {
  go("tab-input");
  SDL_Event idle = key_down(SDLK_k);
  EXPECT_FALSE(settings_document_handle_event(&idle)) << "no capture: not taken";
  go("kb-5");
  EXPECT_TRUE(settings_document_capturing());
  EXPECT_EQ(value("kb-5"), "Press a control...");
  SDL_Event up = key_down(SDLK_k);
  up.type = SDL_KEYUP;
  SDL_Event repeat = key_down(SDLK_k, 1);
  SDL_Event no_code = key_down(SDLK_F13);
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  // While capturing, each of these events is swallowed, so nothing else acts on it, but none ends
  // the capture: a release, an auto-repeat, a key without a storable code and a mouse movement.
  for (SDL_Event* e : {&up, &repeat, &no_code, &motion}) {
    EXPECT_TRUE(settings_document_handle_event(e));
    EXPECT_TRUE(settings_document_capturing()) << "still waiting after event " << e->type;
  }
  EXPECT_EQ(store().profiles[0].overridden[5], 0);
  SDL_Event del = key_down(SDLK_DELETE);
  EXPECT_TRUE(settings_document_handle_event(&del));
  EXPECT_FALSE(settings_document_capturing());
  EXPECT_EQ(store().profiles[0].overridden[5], 1);
  // An override holding 0 means deliberately unbound. That differs from no override, which shows
  // as the game default.
  EXPECT_EQ(store().profiles[0].binding[5], 0);
  EXPECT_EQ(value("kb-5"), "Unbound");
  EXPECT_EQ(view().status, "Saved");
  EXPECT_EQ(on_disk().profiles[0].overridden[5], 1);
  ASSERT_NE(settings_document_item("binding-reset-5"), nullptr) << "a row of its own gets its Reset";

  // Moves the editing from profile 0 to profile 1, so the next capture has to land in the second
  // profile.
  go("profile");
  go("kb-41");
  SDL_Event k = key_down(SDLK_k);
  EXPECT_TRUE(settings_document_handle_event(&k));
  EXPECT_EQ(store().profiles[1].binding[41], 0x25) << "DIK_K, in the profile being edited";
  EXPECT_EQ(value("kb-41"), "K");
  EXPECT_EQ(store().profiles[0].overridden[41], 0);
  // Rows end at 41, so 42 is the first number out of range. The others have no number, no digit,
  // or text after the digits; a lenient parser would take kb-1x for row 1.
  for (const char* id : {"kb-42", "kb-", "kb-x", "kb-1x"}) {
    go(id);
    EXPECT_FALSE(settings_document_capturing()) << id;
  }
}

TEST_F(SettingsDocument, ProfileCyclesKeyboardOneToFourAndShowsItsBindings) {
  // Only the third profile gets an override, so the first row reads A (0x1E) for Keyboard 3 and
  // the game default for the others.
  store().profiles[2].overridden[0] = 1;
  store().profiles[2].binding[0] = 0x1E;
  go("tab-input");
  const char* want[] = {"Keyboard 2", "Keyboard 3", "Keyboard 4", "Keyboard 1"};
  EXPECT_EQ(value("profile"), "Keyboard 1");
  for (const char* w : want) {
    go("profile");
    EXPECT_EQ(value("profile"), w);
    EXPECT_EQ(value("kb-0"), std::string(w) == "Keyboard 3" ? "A" : "Game default") << w;
  }
}

TEST_F(SettingsDocument, BindingResetsRestoreOnlyWhatTheirIdNames) {
  for (unsigned r : {7u, 8u}) {
    store().profiles[0].overridden[r] = 1;
    store().profiles[0].binding[r] = 0x30;
  }
  go("tab-input");
  const Settings before = store();
  go("binding-reset-7x");
  // Comparing the whole record catches a change in any field, not just in the bindings.
  EXPECT_EQ(memcmp(&before, &store(), sizeof before), 0);
  EXPECT_EQ(view().status, "") << "nothing changed, nothing said";
  go("binding-reset-7");
  EXPECT_EQ(store().profiles[0].overridden[7], 0);
  EXPECT_EQ(store().profiles[0].overridden[8], 1);
  EXPECT_EQ(view().status, "Saved");
  // Once the override is gone the row has nothing to restore, so its Reset disappears from the
  // tab.
  EXPECT_EQ(settings_document_item("binding-reset-7"), nullptr);
  go(kRestoreAll);
  EXPECT_EQ(store().profiles[0].overridden[8], 0);
  EXPECT_EQ(on_disk().profiles[0].overridden[8], 0);
}

TEST_F(SettingsDocument, WindowModeAppliesThenSavesOrPutsTheOldModeBack) {
  go("tab-video");
  struct Case {
    std::vector<bool> answers;  // window_settings_apply's, call by call
    bool blocked;               // saving fails
    vd::config::WindowMode mode;
    std::vector<vd::config::WindowMode> applied;
    const char* status;
    bool rollback_error;
  };
  using M = vd::config::WindowMode;
  // Each dispatch steps from windowed to borderless. If that is accepted, one apply call is made
  // and the record is saved. If refused, a second call asks for windowed again, so two modes are
  // recorded. When that call fails too, the record still returns to windowed, the status keeps the
  // first refusal and the second goes to the log.
  const Case cases[] = {
      {{true}, false, M::borderless, {M::borderless}, "Saved", false},
      {{false, true}, false, M::windowed, {M::borderless, M::windowed}, "mode borderless refused", false},
      {{false, false}, false, M::windowed, {M::borderless, M::windowed}, "mode borderless refused", true},
      // Applied but not saved: the window has the mode, so the record keeps it.
      {{true}, true, M::borderless, {M::borderless}, "cannot write ", false},
  };
  for (const Case& c : cases) {
    // Written directly to the store, so the tab has to be entered again for its row to show the
    // starting mode.
    store().window_mode = M::windowed;
    go("tab-video");
    if (c.blocked) block_saves();
    displaytest::answers.assign(c.answers.begin(), c.answers.end());
    displaytest::applied.clear();
    // A fresh capture per case keeps a rollback error logged in one case from being counted in the
    // next.
    fixture::LogCapture log;
    go("window-mode");
    EXPECT_EQ(store().window_mode, c.mode) << c.status;
    EXPECT_EQ(displaytest::applied, c.applied) << c.status;
    EXPECT_EQ(displaytest::windows, std::vector<SDL_Window*>(c.applied.size(), kWindow)) << c.status;
    displaytest::windows.clear();
    EXPECT_EQ(view().status.rfind(c.status, 0), 0u) << view().status;
    EXPECT_EQ(log.count("UI: display rollback also failed: mode windowed refused"), c.rollback_error ? 1 : 0);
    EXPECT_EQ(value("window-mode"), c.answers[0] ? vd::config::window_mode_name(c.mode) : "windowed");
    if (c.blocked) fs::remove(blocker());
  }
  // Only the first case saves borderless. The refused ones leave the file alone and the last one
  // cannot write.
  EXPECT_EQ(on_disk().window_mode, M::borderless) << "the one saved change";
}

TEST_F(SettingsDocument, ResolutionStepsAndLetsThePresentationApplyIt) {
  go("tab-video");
  EXPECT_EQ(value("resolution"), "720p (1280x720)");
  // The service alone decides the outcome: accepted, the record stays at 1920x1080; refused, it
  // has already been put back to 1280x720. The document has to show that record and the message as
  // given.
  for (const bool ok : {true, false}) {
    displaytest::live_ok = ok;
    const Settings before = store();
    go("resolution");
    EXPECT_EQ(displaytest::live_window, kWindow);
    EXPECT_EQ(displaytest::live_previous_height, before.height) << "the copy before the step";
    EXPECT_EQ(view().status, ok ? "applied 1920x1080" : "1080p refused");
    EXPECT_EQ(value("resolution"), ok ? "1080p (1920x1080)" : "720p (1280x720)") << "the tab shows the outcome";
    // Undoes the accepted step by hand, so the refusal pass also starts from 720p.
    store().width = 1280;
    store().height = 720;
    go("tab-video");
  }
}

TEST_F(SettingsDocument, IdsThatNameNothingChangeNothing) {
  go("tab-input");
  const Settings before = store();
  // Covers a keyboard past index 3, a missing or too large player, trailing text and a negative
  // number. With no controllers listed, the pad ids name rows that do not exist. Bare prefixes and
  // plain text must be ignored as well.
  for (const char* id : {"", "assign-kb-4-1", "assign-kb-1", "assign-kb-1-5", "assign-kb-1-2x", "assign-kb--1-2",
                         "assign-pad-0-1", "assign-pad-9-1", "hud-", "gameplay-", "binding-reset-42", "unknown",
                         "status"}) {
    go(id);
    EXPECT_EQ(memcmp(&before, &store(), sizeof before), 0) << id;
    EXPECT_EQ(view().status, "") << id;
    EXPECT_EQ(view().active_tab, 2) << id;
  }
  EXPECT_FALSE(settings_document_take_close_request());
  go("close");
  // Reading the request also clears it, so a close is acted on once.
  EXPECT_TRUE(settings_document_take_close_request());
  EXPECT_FALSE(settings_document_take_close_request()) << "taken once";
}

TEST_F(SettingsDocument, PadsOfOneStrangeNameStayTwoRowsShownAsWritten) {
  inputtest::TestPad a(0x6005, "50% <P> ##2");
  inputtest::TestPad b(0x6006, "50% <P> ##2");
  go("tab-input");
  // Points into the document's own rows, so nothing may be dispatched or updated while these are
  // in use.
  std::vector<const PageItem*> rows;
  for (const PageItem& item : view().content.panes[0].items)
    if (item.kind == PageItem::Kind::assign_row && item.columns[0].rfind("assign-pad-", 0) == 0) rows.push_back(&item);
  ASSERT_EQ(rows.size(), 2u);
  for (const PageItem* row : rows) EXPECT_EQ(row->caption, "50% <P> ##2 (session only; not saved)");
  // The captions are equal, so the ids have to tell the pads apart; they do so by row number.
  EXPECT_NE(rows[0]->columns[2], rows[1]->columns[2]);
}

}  // namespace
}  // namespace vd::ui
