// The settings overlay's panes as view models and the changes their controls make: the Video,
// HUD and gameplay panes in order, the stepped HUD controls on their grids, the binding reset
// ids, the binding labels before and after the look-alike game's binding table is seen, and
// the controller rows from session assignments, stored controllers and connected pads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "input/lookalike_test_support.h"
#include "ui/settings_pages.h"

namespace vd::ui {
namespace {

using Kind = PageItem::Kind;
using vd::config::Settings;

// The settings store of the look-alike fixture lives in a private save directory, chosen
// before anything runs.
class SaveDirectory : public ::testing::Environment {
 public:
  // The process id keeps test runs that go on at the same time apart. The directory itself is not
  // made here, only its name is passed on.
  void SetUp() override {
    dir_ = "/tmp/vd-settings-pages-" + std::to_string(getpid());
    // The last argument replaces a VD_SAVE_DIR that is already set, so a save directory from the
    // caller's environment is not the one used.
    setenv("VD_SAVE_DIR", dir_.c_str(), 1);
  }
  // Removing a path that does not exist counts as removing nothing, so this also works when no
  // test wrote a file.
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::string dir_;
};
// The initializer registers the environment before main, while its SetUp runs only once the tests
// are started. GoogleTest owns the object and deletes it, so nothing may delete it through g_dir.
const auto* const g_dir = ::testing::AddGlobalTestEnvironment(new SaveDirectory);

// One expected row. A null caption means the caption is not compared here, used for long help
// texts, while "" demands an empty one. The id and value are compared in each row, so they must
// not be null.
struct Expect {
  Kind kind;
  const char* id;
  const char* caption;
  const char* value;
};

// A size mismatch returns from this helper before the loop, so items is not indexed past its end.
// The text in `what` tells the two panes apart in a failure message.
void expect_items(const std::vector<PageItem>& items, const std::vector<Expect>& want, const char* what) {
  ASSERT_EQ(items.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(items[i].kind, want[i].kind) << what << " item " << i;
    EXPECT_EQ(items[i].id, want[i].id) << what << " item " << i;
    if (want[i].caption) {
      EXPECT_EQ(items[i].caption, want[i].caption) << what << " item " << i;
    }
    EXPECT_EQ(items[i].value, want[i].value) << what << " item " << i;
  }
}

Settings defaults() {
  Settings s;
  vd::config::settings_defaults(&s);
  return s;
}

// Fields the test does not set, such as the shadow quality's 2048 and the 100% sizes, show what
// settings_defaults gave them, so a changed default has to be changed here as well.
TEST(SettingsPages, TheVideoTabHoldsTheDisplayPaneThenTheHudPane) {
  Settings s = defaults();
  s.width = 2560;
  s.height = 1440;
  s.window_mode = vd::config::WindowMode::borderless;
  s.dynamic_shadows = 0;
  s.hud.layout = VD_HUD_LAYOUT_MOBILE;
  s.hud.potions_scale_percent = 125;
  s.hud.safe_inset_percent = 6;
  const Page page = display_settings_document_rml(s);
  ASSERT_EQ(page.panes.size(), 2u);
  expect_items(page.panes[0].items,
               {{Kind::heading, "", "Display", ""},
                {Kind::select, "resolution", "Resolution", "1440p (2560x1440)"},
                {Kind::select, "window-mode", "Window mode", "borderless"},
                {Kind::select, "dynamic-shadows", "Dynamic shadows", "Off"},
                {Kind::select, "shadow-resolution", "Shadow quality", "2048"},
                {Kind::help, "", nullptr, ""},
                {Kind::status, "status", "", ""},
                {Kind::spacer, "", "", ""}},
               "display");
  // rfind with position 0 can match only at the start, which makes this a prefix test: the rest of
  // the help text can be reworded without touching the test.
  EXPECT_EQ(page.panes[0].items[5].caption.rfind("The resolution setting is a height;", 0), 0u);
  expect_items(page.panes[1].items,
               {{Kind::heading, "", "HUD", ""},
                {Kind::select, "hud-layout", "Layout", "Mobile"},
                {Kind::select, "hud-vitals", "Health and energy size", "100%"},
                {Kind::select, "hud-potions", "Potion size", "125%"},
                {Kind::select, "hud-portraits", "Portrait size", "100%"},
                {Kind::select, "hud-inset", "Screen edge spacing", "6%"},
                {Kind::help, "", nullptr, ""},
                {Kind::spacer, "", "", ""}},
               "hud");
  EXPECT_EQ(page.panes[1].items[6].caption.rfind("Automatic uses the mobile layout", 0), 0u);
  // Only this field changes between the two calls, so item 3 going from "Off" to "On" shows that
  // the page is built from the settings passed in.
  s.dynamic_shadows = 1;
  EXPECT_EQ(display_settings_document_rml(s).panes[0].items[3].value, "On");

  // This pane comes from its own function and is not among the page's two panes. The revive
  // setting is still at its default here, which reads "Free full restore".
  const Pane gameplay = gameplay_settings_document_rml(s);
  ASSERT_EQ(gameplay.items.size(), 4u);
  EXPECT_EQ(gameplay.items[0].caption, "Gameplay");
  EXPECT_EQ(gameplay.items[1].id, "gameplay-extraction-revive");
  EXPECT_EQ(gameplay.items[1].caption, "Extraction point revive");
  EXPECT_EQ(gameplay.items[1].value, "Free full restore");
  EXPECT_NE(gameplay.items[2].caption.find("press F3, the controller's left shoulder (LB), or tap the prompt."),
            std::string::npos);
}

// A step goes to the next grid point strictly above the current value, and from the top back to
// the bottom. Sizes lie on multiples of 25 from 50 to 150, the inset on even numbers from 0 to 10:
// 110 gives 125, 7 gives 8, 150 gives 50 and 10 gives 0.
TEST(SettingsPages, HudControlsStepOnTheirGridAndWrap) {
  struct Case {
    const char* id;
    // The pointer to member lets one loop set, read and put back whichever field the case is
    // about.
    uint32_t VDHudSettings::*field;
    uint32_t from, to;
  };
  const Case cases[] = {
      {"hud-vitals", &VDHudSettings::vitals_scale_percent, 50, 75},
      {"hud-vitals", &VDHudSettings::vitals_scale_percent, 125, 150},
      {"hud-vitals", &VDHudSettings::vitals_scale_percent, 150, 50},
      {"hud-vitals", &VDHudSettings::vitals_scale_percent, 110, 125},  // off the grid: the next point above
      {"hud-potions", &VDHudSettings::potions_scale_percent, 150, 50},
      {"hud-portraits", &VDHudSettings::portraits_scale_percent, 100, 125},
      {"hud-inset", &VDHudSettings::safe_inset_percent, 7, 8},
      {"hud-inset", &VDHudSettings::safe_inset_percent, 0, 2},
      {"hud-inset", &VDHudSettings::safe_inset_percent, 10, 0},
      {"hud-inset", &VDHudSettings::safe_inset_percent, 9, 10},
  };
  for (const Case& c : cases) {
    VDHudSettings hud;
    vd_hud_settings_defaults(&hud);
    hud.*c.field = c.from;
    // The copy is taken after the starting value is written, so `before` holds c.from and differs
    // from the changed struct only by what the step did.
    const VDHudSettings before = hud;
    EXPECT_TRUE(hud_settings_document_change(hud, c.id)) << c.id << " " << c.from;
    EXPECT_EQ(hud.*c.field, c.to) << c.id << " " << c.from;
    // With the stepped field put back, any byte that still differs belongs to a field the control
    // had no business changing.
    hud.*c.field = before.*c.field;
    EXPECT_EQ(memcmp(&hud, &before, sizeof hud), 0) << c.id << ": only its own field changes";
  }
  VDHudSettings hud;
  vd_hud_settings_defaults(&hud);
  // The same struct is carried through the loop, so the list is the cycle's order: the first press
  // leaves the default for retail, the second gives mobile and the third automatic.
  for (VDHudLayout next : {VD_HUD_LAYOUT_RETAIL, VD_HUD_LAYOUT_MOBILE, VD_HUD_LAYOUT_AUTO}) {
    EXPECT_TRUE(hud_settings_document_change(hud, "hud-layout"));
    EXPECT_EQ(hud.layout, next);
  }
  // Ids must match whole and in exact case: a bare prefix, a longer id, another pane's id and an
  // empty one are all refused. One comparison after the loop is enough, since a change made by any
  // of them would still be there.
  const VDHudSettings before = hud;
  for (const char* id : {"hud-", "hud-inset2", "hud-Layout", "gameplay-extraction-revive", ""})
    EXPECT_FALSE(hud_settings_document_change(hud, id)) << id;
  EXPECT_EQ(memcmp(&hud, &before, sizeof hud), 0);
}

// Each step starts from the last one's result, and the label is read back from the pane, so the
// change and its display are checked together. The third step returns to "Off".
TEST(SettingsPages, ExtractionReviveCyclesOffFreePaid) {
  Settings s = defaults();
  s.extraction_revive = vd::config::ExtractionRevive::off;
  const char* labels[] = {"Free full restore", "Paid revive", "Off"};
  for (const char* label : labels) {
    EXPECT_TRUE(gameplay_settings_document_change(s, "gameplay-extraction-revive"));
    EXPECT_EQ(gameplay_settings_document_rml(s).items[1].value, label);
  }
  // The id with a trailing space shows that the text is not trimmed before it is matched.
  const Settings before = s;
  for (const char* id : {"gameplay-", "gameplay-extraction-revive ", "hud-layout"})
    EXPECT_FALSE(gameplay_settings_document_change(s, id)) << id;
  EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
}

TEST(SettingsPages, RestoreIdsNameOneRowOrAllAndNothingElse) {
  struct Case {
    const char* id;
    bool restores;
    // Read only when `restores` is true; the refused cases carry 0 as a filler.
    int row;  // -1: every row
  };
  // Rows run from 0 to 41, so 42 is the first one refused. 4294967303 is 2^32 + 7 and would turn
  // into row 7 if it were cut to 32 bits. The sign and the blank are there because common number
  // parsers accept both.
  const Case cases[] = {
      {"binding-reset-7", true, 7},    {"binding-reset-0", true, 0},    {"binding-reset-41", true, 41},
      {"binding-reset-all", true, -1}, {"binding-reset-42", false, 0},  {"binding-reset-7x", false, 0},
      {"binding-reset-", false, 0},    {"binding-reset--1", false, 0},  {"binding-reset- 7", false, 0},
      {"binding-reset-4294967303", false, 0}, {"binding-reset-All", false, 0}, {"kb-7", false, 0},
  };
  for (const Case& c : cases) {
    vd::config::KeyboardProfile p{};
    // Each row starts overridden with its own nonzero code, row 7 with 0x17 for example, so a
    // cleared row, an untouched one and one holding a neighbour's code all look different.
    for (unsigned r = 0; r < 42; ++r) {
      p.binding[r] = uint16_t(0x10 + r);
      p.overridden[r] = 1;
    }
    EXPECT_EQ(keyboard_bindings_document_restore(p, c.id), c.restores) << c.id;
    for (unsigned r = 0; r < 42; ++r) {
      // The negative row is tested before the cast, so -1 selects each row and is not compared as
      // a huge unsigned number. For a refused id nothing counts as cleared, which makes the loop
      // check that the profile is unchanged.
      const bool cleared = c.restores && (c.row < 0 || unsigned(c.row) == r);
      EXPECT_EQ(p.overridden[r], cleared ? 0 : 1) << c.id << " row " << r;
      EXPECT_EQ(p.binding[r], cleared ? 0 : 0x10 + r) << c.id << " row " << r;
    }
  }
}

TEST(SettingsPages, DeviceCodeLabels) {
  struct Case {
    unsigned device, code;
    const char* label;
  };
  // Code 0 and device 0 both read as unbound. A pair without a name falls back to the numbers,
  // with at least two hex digits, so 5 becomes 0x05. The code 0x1FE must keep its high bit and not
  // be shown as 0xfe.
  const Case cases[] = {
      {1, 0x1E, "A"},   {1, 0x39, "Space"},  {1, 0, "Unbound"},  {0, 0x1E, "Unbound"},
      {2, 3, "Mouse 3"}, {3, 5, "Device 3 code 0x05"}, {1, 0xFE, "Device 1 code 0xfe"},
      {1, 0x1FE, "Device 1 code 0x1fe"},
  };
  for (const Case& c : cases) EXPECT_EQ(device_code_label(c.device, c.code), c.label) << c.device << "/" << c.code;
}

// Labels and the binding list against the look-alike game's binding table.
struct SettingsPagesGame : inputtest::GameInput {};

// The label is taken from the profile if the row is overridden, then from the game's table, and is
// "Game default" while that table is not yet known. An override with code 0 still counts as one.
TEST_F(SettingsPagesGame, BindingLabelsFollowTheProfileThenTheGamesOwnTable) {
  vd::config::KeyboardProfile p{};
  p.overridden[3] = 1;
  p.binding[3] = 0;  // set and unbound
  p.overridden[4] = 1;
  p.binding[4] = 0x1E;
  // These checks have to come before the controllers are built and synced below, as they cover the
  // state in which the game's table is unknown.
  EXPECT_FALSE(keyboard_bindings_game_known());
  EXPECT_EQ(keyboard_binding_label(p, 0), "Game default");
  EXPECT_EQ(keyboard_binding_label(p, 3), "Unbound");
  EXPECT_EQ(keyboard_binding_label(p, 4), "A");

  // The game builds its controllers with its own keys (row r: DIK r + 2) and the host sees them.
  inputtest::LookAlike::construct_controllers();
  // Row 0 gets code 2, the "1" key. Rows 3 and 4 get codes 5 and 6, which the overrides in the
  // profile must hide.
  for (unsigned row = 0; row < 42; ++row) inputtest::LookAlike::set_binding(0, row, 0, 1, row + 2);
  // This follows the loop because it replaces the key the loop gave row 5.
  inputtest::LookAlike::set_binding(0, 5, 0, 2, 1);  // the game binds row 5 to a mouse button
  vd::input::player_input_sync(&cpu);
  EXPECT_TRUE(keyboard_bindings_game_known());
  EXPECT_EQ(keyboard_binding_label(p, 0), "1") << "DIK 2";
  EXPECT_EQ(keyboard_binding_label(p, 5), "Mouse 1");
  EXPECT_EQ(keyboard_binding_label(p, 3), "Unbound") << "the profile's own binding wins";
  EXPECT_EQ(keyboard_binding_label(p, 4), "A");

  const std::vector<PageItem> list = keyboard_bindings_document_rml(p);
  // The restore button and the heading come before the 42 rows, which makes 44 items and puts row
  // r at index r + 2.
  ASSERT_EQ(list.size(), 44u);
  EXPECT_EQ(list[0].kind, Kind::button);
  EXPECT_EQ(list[0].id, kRestoreAll);
  EXPECT_EQ(list[0].caption, "Restore all defaults");
  EXPECT_EQ(list[1].kind, Kind::heading);
  EXPECT_EQ(list[1].caption, "Actions");
  for (unsigned row = 0; row < 42; ++row) {
    const PageItem& item = list[row + 2];
    EXPECT_EQ(item.kind, Kind::binding);
    EXPECT_EQ(item.id, "kb-" + std::to_string(row));
    EXPECT_EQ(item.caption, vd::input::input_binding_row_display_label(row));
    EXPECT_EQ(item.value, keyboard_binding_label(p, row));
    // Only the overridden rows offer a restore, row 3 among them although it is unbound; the
    // others have an empty restore id.
    EXPECT_EQ(item.restore_id, row == 3 || row == 4 ? "binding-reset-" + std::to_string(row) : "") << row;
  }
}

// Session assignments are listed first, then the stored records in their order, then connected
// pads that neither has named. Two pads share a name on purpose, so the id has to tell their rows
// apart.
TEST_F(SettingsPagesGame, ControllerRowsFromSessionsStoredRecordsAndConnectedPads) {
  using namespace vd::input;
  inputtest::TestPad first(0x5001, "Arcade Stick");
  inputtest::TestPad second(0x5002, "Arcade Stick");
  inputtest::TestPad third(0x5003, "Wheel");
  dinput_pad_refresh();
  // The ids are copied while the pads are connected; first_id is needed again after that pad is
  // unplugged.
  const std::string first_id = dinput_pad_persistent_id(first.slot());
  const std::string third_id = dinput_pad_persistent_id(third.slot());
  // Owners count from 0, so 2 is player 3.
  ASSERT_EQ(transient_controller_assign(first.slot(), 2), 1);
  Settings& s = settings();
  snprintf(s.controllers[0].id, sizeof s.controllers[0].id, "%s", "sdl-1234-5678-00000000000000aa");
  s.controllers[0].owner = 1;
  snprintf(s.controllers[1].id, sizeof s.controllers[1].id, "%s", "sdl-1234-5678-00000000000000bb");
  // The stored owner 2 clashes with the session assignment above, so this record's row is expected
  // to report 254 in place of 2, while the record with owner 1 keeps its own.
  s.controllers[1].owner = 2;  // player 3 has a session pad
  snprintf(s.controllers[2].id, sizeof s.controllers[2].id, "%s", third_id.c_str());
  s.controllers[2].owner = 3;

  const std::vector<ControllerAssignmentRow> rows = controller_assignment_rows(s);
  struct Want {
    std::string id, label;
    bool saved, session;
    int pad, owner;
  };
  const Want want[] = {
      {first_id, "Arcade Stick (session assignment; not saved)", false, true, first.slot(), 2},
      {"sdl-1234-5678-00000000000000aa", "Disconnected: sdl-1234-5678-00000000000000aa", true, false, -1, 1},
      {"sdl-1234-5678-00000000000000bb", "Disconnected: sdl-1234-5678-00000000000000bb", true, false, -1, 254},
      // A stored controller that is connected is listed once, by its pad's name; its id is not
      // stable, so it cannot be stored.
      {third_id, "Wheel", false, false, third.slot(), 3},
      {dinput_pad_persistent_id(second.slot()), "Arcade Stick (session only; not saved)", false, false, second.slot(), -1},
  };
  // The sizes must agree before the loop, which indexes both lists with the same i.
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, want[i].id) << i;
    EXPECT_EQ(rows[i].label, want[i].label) << i;
    EXPECT_EQ(rows[i].saved, want[i].saved) << i;
    EXPECT_EQ(rows[i].session, want[i].session) << i;
    EXPECT_EQ(rows[i].pad, want[i].pad) << i;
    EXPECT_EQ(rows[i].owner, want[i].owner) << i;
  }

  // The session pad unplugged: its row stays, named by its id.
  first.unplug();
  // The pad list is refreshed after the unplugging and before the rows are built again. The count
  // stays at five because the session assignment outlives its pad, whose row now has pad -1.
  dinput_pad_refresh();
  const std::vector<ControllerAssignmentRow> after = controller_assignment_rows(s);
  ASSERT_EQ(after.size(), std::size(want));
  EXPECT_EQ(after[0].label, "Disconnected session controller: " + first_id);
  EXPECT_EQ(after[0].pad, -1);
  EXPECT_TRUE(after[0].session);
}

}  // namespace
}  // namespace vd::ui
