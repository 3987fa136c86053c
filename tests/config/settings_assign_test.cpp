// Device assignment: one owner per device, the displaced devices moved to the player who
// lost the device (a swap where possible), player 0 keeping a keyboard and a gamepad, and
// every refused change leaving the record as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "config/settings.h"

namespace {

using namespace vd::config;

// "k[0 1 - -] c[X:2 Y:- _ _]": keyboard owners, then controller records (id:owner, "_" empty).
std::string describe(const Settings& s) {
  std::ostringstream out;
  out << "k[";
  for (unsigned k = 0; k < 4; ++k) {
    if (k) out << ' ';
    // The owner is an 8-bit integer, which a stream would print as a character, hence the int.
    if (s.keyboard_owner[k] < 0) out << '-';
    else out << int{s.keyboard_owner[k]};
  }
  out << "] c[";
  for (unsigned r = 0; r < 4; ++r) {
    if (r) out << ' ';
    const ControllerAssignment& c = s.controllers[r];
    // Only a record with neither id nor owner prints as "_". One that has an owner but no id
    // prints as ":1", so this broken state stays visible in a comparison.
    if (!c.id[0] && c.owner < 0) {
      out << '_';
      continue;
    }
    out << c.id << ':';
    if (c.owner < 0) out << '-';
    else out << int{c.owner};
  }
  out << ']';
  return out.str();
}

// The reverse of describe(): fills the device part from the text and leaves the other settings at
// their defaults. It does not ask for a valid assignment, because the validity tests use it to
// build broken ones.
Settings make(const std::string& text) {
  Settings s;
  settings_defaults(&s);
  std::istringstream in(text);
  std::string token;
  in >> token;  // "k[0"
  std::string owners[4];
  // Reading by blanks splits "k[0 1 - -] c[X:2 _ _ _]" into "k[0", "1", "-", "-]", "c[X:2", "_",
  // "_" and "_]". The first piece of each group therefore loses two characters and the last piece
  // loses its bracket.
  owners[0] = token.substr(2);
  for (int k = 1; k < 4; ++k) in >> owners[k];
  owners[3].pop_back();  // "]"
  for (int k = 0; k < 4; ++k) s.keyboard_owner[k] = static_cast<std::int8_t>(owners[k] == "-" ? -1 : std::stoi(owners[k]));
  std::string records[4];
  in >> records[0];
  records[0] = records[0].substr(2);
  for (int r = 1; r < 4; ++r) in >> records[r];
  records[3].pop_back();
  for (int r = 0; r < 4; ++r) {
    // Clearing the whole field first means the copy below needs no terminator of its own and
    // leaves no bytes of a default id behind.
    std::memset(s.controllers[r].id, 0, sizeof s.controllers[r].id);
    s.controllers[r].owner = -1;
    if (records[r] == "_") continue;
    const std::size_t colon = records[r].find(':');
    // The colon's position is the length of the id. It must be less than the field size so that at
    // least one zero byte remains after the copy.
    if (colon == std::string::npos || colon >= sizeof s.controllers[r].id) {
      ADD_FAILURE() << "fixture record \"" << records[r] << "\" is not id:owner with a short id";
      continue;
    }
    std::memcpy(s.controllers[r].id, records[r].data(), colon);
    const std::string owner = records[r].substr(colon + 1);
    s.controllers[r].owner = static_cast<std::int8_t>(owner == "-" ? -1 : std::stoi(owner));
  }
  // Printing the record back must give the same text, so a typing error in a fixture is reported
  // here and not as a wrong result of the function under test.
  EXPECT_EQ(describe(s), text) << "fixture parse";
  return s;
}

// One call and its outcome. Keyboard rows use device and leave id null; gamepad rows use id and
// carry 0 as device. Player -1 releases the device.
struct Row {
  const char* name;
  const char* before;
  bool keyboard;    // true: keyboard `device` to `player`; false: gamepad `id` to `player`
  unsigned device;  // keyboard index
  const char* id;   // gamepad id
  int player;
  bool ok;
  const char* after;  // expected record (the same as before when refused)
};

// A device that changes hands is paid for with the taker's old one. In the first row keyboard 1
// goes from player 1 to player 2, so player 2's gamepad X goes to player 1. Player 0 may hold a
// keyboard and a gamepad together; the other players hold one device. If player 0 gives up its
// keyboard but still has gamepad Y, it needs nothing in return, and the taker's X is forgotten. A
// change that would leave player 0 with no device is refused.
const Row kRows[] = {
    {"keyboard swap with a gamepad owner", "k[0 1 - -] c[X:2 _ _ _]", true, 1, nullptr, 2, true,
     "k[0 2 - -] c[X:1 _ _ _]"},
    {"player 0's keyboard to a gamepad owner while player 0 has a gamepad", "k[0 - - -] c[Y:0 X:1 _ _]", true, 0,
     nullptr, 1, true, "k[1 - - -] c[Y:0 _ _ _]"},
    {"player 0's keyboard to a keyboard owner: the keyboards swap", "k[0 1 - -] c[_ _ _ _]", true, 0, nullptr, 1, true,
     "k[1 0 - -] c[_ _ _ _]"},
    {"releasing player 0's only device fails", "k[0 - - -] c[_ _ _ _]", true, 0, nullptr, -1, false,
     "k[0 - - -] c[_ _ _ _]"},
    {"releasing player 0's keyboard while it has a gamepad", "k[0 - - -] c[P:0 _ _ _]", true, 0, nullptr, -1, true,
     "k[- - - -] c[P:0 _ _ _]"},
    {"a free keyboard to player 0 who has one: the old one is freed", "k[0 - - -] c[_ _ _ _]", true, 2, nullptr, 0,
     true, "k[- - 0 -] c[_ _ _ _]"},
    {"a free keyboard to a player with a gamepad forgets the gamepad", "k[0 - - -] c[X:2 _ _ _]", true, 3, nullptr, 2,
     true, "k[0 - - 2] c[_ _ _ _]"},
    {"a keyboard out of range", "k[0 - - -] c[_ _ _ _]", true, 4, nullptr, 1, false, "k[0 - - -] c[_ _ _ _]"},
    {"a player out of range", "k[0 - - -] c[_ _ _ _]", true, 1, nullptr, 4, false, "k[0 - - -] c[_ _ _ _]"},
    {"the same keyboard to its owner changes nothing", "k[0 1 - -] c[_ _ _ _]", true, 1, nullptr, 1, true,
     "k[0 1 - -] c[_ _ _ _]"},
    {"a new gamepad to a keyboard user takes a free record and frees the keyboard", "k[0 - 2 -] c[_ _ _ _]", false, 0,
     "NEW", 2, true, "k[0 - - -] c[NEW:2 _ _ _]"},
    {"a new gamepad to a gamepad user forgets the old gamepad", "k[0 - - -] c[OLD:2 _ _ _]", false, 0, "NEW", 2, true,
     "k[0 - - -] c[_ NEW:2 _ _]"},
    {"a new gamepad to player 0 keeps its keyboard", "k[0 - - -] c[_ _ _ _]", false, 0, "P", 0, true,
     "k[0 - - -] c[P:0 _ _ _]"},
    {"a new gamepad reuses a remembered unassigned record", "k[0 - - -] c[A:1 R:- B:2 C:3]", false, 0, "NEW", 0, true,
     "k[0 - - -] c[A:1 NEW:0 B:2 C:3]"},
    {"a fifth gamepad replaces the one the same player owned", "k[- - - -] c[A:0 B:1 C:2 D:3]", false, 0, "E", 2, true,
     "k[- - - -] c[A:0 B:1 E:2 D:3]"},
    {"a fifth gamepad for a player without one fails", "k[0 - - -] c[A:1 B:2 C:3 D:1]", false, 0, "E", 0, false,
     "k[0 - - -] c[A:1 B:2 C:3 D:1]"},
    {"a gamepad taken from another player: the swap gives them the taker's gamepad", "k[0 - - -] c[X:1 Y:2 _ _]",
     false, 0, "X", 2, true, "k[0 - - -] c[X:2 Y:1 _ _]"},
    {"a gamepad taken from another player: the taker's keyboard moves over", "k[0 - 2 -] c[X:1 _ _ _]", false, 0, "X",
     2, true, "k[0 - 1 -] c[X:2 _ _ _]"},
    {"giving a gamepad to its owner changes nothing", "k[0 - - -] c[X:1 _ _ _]", false, 0, "X", 1, true,
     "k[0 - - -] c[X:1 _ _ _]"},
    {"releasing a gamepad forgets it", "k[0 - - -] c[X:1 _ _ _]", false, 0, "X", -1, true, "k[0 - - -] c[_ _ _ _]"},
    {"releasing an unknown gamepad succeeds without change", "k[0 - - -] c[X:1 _ _ _]", false, 0, "Q", -1, true,
     "k[0 - - -] c[X:1 _ _ _]"},
    {"releasing player 0's only device (a gamepad) fails", "k[- - - -] c[X:0 _ _ _]", false, 0, "X", -1, false,
     "k[- - - -] c[X:0 _ _ _]"},
    {"an empty id is refused", "k[0 - - -] c[_ _ _ _]", false, 0, "", 1, false, "k[0 - - -] c[_ _ _ _]"},
    {"a 64-character id is refused", "k[0 - - -] c[_ _ _ _]", false, 0,
     "0123456789012345678901234567890123456789012345678901234567890123", 1, false, "k[0 - - -] c[_ _ _ _]"},
};

// The gamepad rows also fix where a new id is stored: in a free record, over a remembered unowned
// one when none is free, or over the taker's own when all four are owned. If the taker owns none
// either, the call fails. The old gamepad is dropped only after the new one has its record, so OLD
// in record 0 leaves NEW in record 1.
TEST(SettingsAssign, Table) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Settings s = make(row.before);
    const int rc = row.keyboard ? settings_assign_keyboard(&s, row.device, row.player)
                                : settings_assign_controller(&s, row.id, row.player);
    EXPECT_EQ(rc, row.ok ? 1 : 0);
    // Compared for refused rows as well, where it shows that nothing was changed before the
    // refusal.
    EXPECT_EQ(describe(s), row.after);
    // Validity is asked only after an accepted change, since a refused row may start from an
    // invalid record: in the row with the failing fifth gamepad, player 1 owns both A and D.
    if (row.ok) {
      EXPECT_TRUE(settings_valid(&s)) << "an accepted change keeps the record valid";
    }
  }
}

// A null argument gives the ordinary failure value of each function: 0 for a change or a validity
// check, -1 for an index, and a null pointer for an id.
TEST(SettingsAssign, NullArguments) {
  Settings s;
  settings_defaults(&s);
  EXPECT_EQ(settings_assign_keyboard(nullptr, 0, 0), 0);
  EXPECT_EQ(settings_assign_controller(nullptr, "X", 0), 0);
  EXPECT_EQ(settings_assign_controller(&s, nullptr, 0), 0);
  EXPECT_EQ(settings_controller_player(&s, nullptr), -1);
  EXPECT_EQ(settings_player_controller(nullptr, 0), nullptr);
  EXPECT_EQ(settings_player_keyboard(nullptr, 0), -1);
  EXPECT_EQ(input_assignments_valid(nullptr), 0);
  EXPECT_EQ(settings_valid(nullptr), 0);
}

TEST(SettingsAssign, Queries) {
  // The keyboard query returns the keyboard's index and not its owner, so player 0 gets 1 and
  // player 1 gets 2. A remembered gamepad without an owner, here R, gives -1 just like the unknown
  // Z. Player numbers past 3 find nothing.
  Settings s = make("k[- 0 1 -] c[R:- X:0 Y:3 _]");
  EXPECT_EQ(settings_controller_player(&s, "X"), 0);
  EXPECT_EQ(settings_controller_player(&s, "Y"), 3);
  EXPECT_EQ(settings_controller_player(&s, "R"), -1);
  EXPECT_EQ(settings_controller_player(&s, "Z"), -1);
  EXPECT_EQ(settings_controller_player(&s, ""), -1);
  EXPECT_STREQ(settings_player_controller(&s, 0), "X");
  EXPECT_EQ(settings_player_controller(&s, 1), nullptr);
  EXPECT_EQ(settings_player_controller(&s, 4), nullptr);
  EXPECT_EQ(settings_player_keyboard(&s, 0), 1);
  EXPECT_EQ(settings_player_keyboard(&s, 1), 2);
  EXPECT_EQ(settings_player_keyboard(&s, 2), -1);
  EXPECT_EQ(settings_player_keyboard(&s, 9), -1);
}

TEST(SettingsValidity, Rules) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. An edit may change
    // one field or replace the whole record with one from make().
    void (*edit)(Settings&);
    bool valid;
  };
  // An owner may be -1 for nobody or a player from 0 to 3, so 4 and -2 are both refused. The enum
  // values are cast from numbers outside the named ones, as a damaged file could supply.
  const Case cases[] = {
      {"defaults", [](Settings&) {}, true},
      {"player 0 with a keyboard and a gamepad", [](Settings& s) { s = make("k[0 - - -] c[X:0 _ _ _]"); }, true},
      {"player 0 without a device", [](Settings& s) { s = make("k[- 1 - -] c[_ _ _ _]"); }, false},
      {"player 1 with a keyboard and a gamepad", [](Settings& s) { s = make("k[0 1 - -] c[X:1 _ _ _]"); }, false},
      {"one player with two keyboards", [](Settings& s) { s = make("k[0 0 - -] c[_ _ _ _]"); }, false},
      {"one player with two gamepads", [](Settings& s) { s = make("k[- - - -] c[X:0 Y:0 _ _]"); }, false},
      {"one id in two records", [](Settings& s) { s = make("k[0 - - -] c[X:- X:1 _ _]"); }, false},
      {"a remembered unassigned gamepad", [](Settings& s) { s = make("k[0 - - -] c[X:- _ _ _]"); }, true},
      {"an assigned record without an id", [](Settings& s) { s.controllers[2].owner = 1; }, false},
      {"a keyboard owner of 4", [](Settings& s) { s.keyboard_owner[3] = 4; }, false},
      {"a controller owner of -2", [](Settings& s) { s.controllers[0].owner = -2; }, false},
      {"an id without its terminator", [](Settings& s) { std::memset(s.controllers[1].id, 'a', 64); }, false},
      {"boot mode 3", [](Settings& s) { s.boot_mode = static_cast<BootMode>(3); }, false},
      {"touch controls 3", [](Settings& s) { s.touch_controls = 3; }, false},
      {"extraction revive 3", [](Settings& s) { s.extraction_revive = static_cast<ExtractionRevive>(3); }, false},
      {"dynamic shadows 2", [](Settings& s) { s.dynamic_shadows = 2; }, false},
      {"shadow resolution 1536", [](Settings& s) { s.shadow_resolution = 1536; }, false},
      {"shadow resolution 4096", [](Settings& s) { s.shadow_resolution = 4096; }, true},
      {"HUD layout 3", [](Settings& s) { s.hud.layout = static_cast<VDHudLayout>(3); }, false},
      {"HUD scale 49", [](Settings& s) { s.hud.potions_scale_percent = 49; }, false},
      {"HUD inset 11", [](Settings& s) { s.hud.safe_inset_percent = 11; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    // Each case starts again from the valid defaults, so only its own edit can decide the result.
    settings_defaults(&s);
    c.edit(s);
    EXPECT_EQ(settings_valid(&s), c.valid ? 1 : 0);
  }
}

// Values outside an enum still give a usable text, but not in one manner: window and boot modes
// and the HUD layout say they are invalid, while the revive name falls back to "off" and the touch
// label to "Automatic".
TEST(SettingsNames, NamesLabelsAndParsers) {
  EXPECT_STREQ(window_mode_name(WindowMode::borderless), "borderless");
  EXPECT_STREQ(window_mode_name(static_cast<WindowMode>(7)), "invalid");
  EXPECT_STREQ(boot_mode_name(BootMode::continue_), "continue");
  EXPECT_STREQ(boot_mode_label(BootMode::menu), "Boot to menu");
  EXPECT_STREQ(boot_mode_label(static_cast<BootMode>(3)), "Invalid boot mode");
  EXPECT_STREQ(extraction_revive_name(static_cast<ExtractionRevive>(9)), "off");
  EXPECT_STREQ(extraction_revive_label(ExtractionRevive::free), "Free full restore");
  EXPECT_STREQ(touch_controls_label(2), "Always");
  EXPECT_STREQ(touch_controls_label(9), "Automatic");
  EXPECT_STREQ(vd_hud_layout_name(VD_HUD_LAYOUT_RETAIL), "retail");
  EXPECT_STREQ(vd_hud_layout_label(VD_HUD_LAYOUT_RETAIL), "Original");
  EXPECT_STREQ(vd_hud_layout_label(static_cast<VDHudLayout>(3)), "Invalid");

  // The start value differs from the one parsed, so the check shows that success stored something.
  // The output pointer may be null, in which case the call only tells whether the text is known.
  BootMode mode = BootMode::normal;
  EXPECT_EQ(boot_mode_parse("continue", &mode), 1);
  EXPECT_EQ(mode, BootMode::continue_);
  EXPECT_EQ(boot_mode_parse("Menu", &mode), 0) << "case-sensitive";
  EXPECT_EQ(boot_mode_parse("menu ", &mode), 0) << "the whole text";
  EXPECT_EQ(mode, BootMode::continue_) << "a refused text stores nothing";
  EXPECT_EQ(boot_mode_parse("menu", nullptr), 1);
  WindowMode window = WindowMode::windowed;
  EXPECT_EQ(window_mode_parse("fullscreen", &window), 1);
  EXPECT_EQ(window, WindowMode::fullscreen);
  ExtractionRevive revive = ExtractionRevive::off;
  EXPECT_EQ(extraction_revive_parse("paid", &revive), 1);
  EXPECT_EQ(revive, ExtractionRevive::paid);
  EXPECT_EQ(extraction_revive_parse(nullptr, &revive), 0);
}

TEST(SettingsProfiles, RestoreRows) {
  KeyboardProfile p;
  // Fills both arrays with a byte that is not zero, so a cleared row stands out from one that was
  // left alone.
  std::memset(&p, 0xAB, sizeof p);
  // Row 41 is the last one. Its neighbour 40 must keep the fill byte, which shows that only the
  // named row is reset.
  keyboard_profile_restore_row(&p, 41);
  EXPECT_EQ(p.binding[41], 0);
  EXPECT_EQ(p.overridden[41], 0);
  EXPECT_EQ(p.overridden[40], 0xAB);
  keyboard_profile_restore_row(&p, 42);  // out of range: nothing
  keyboard_profile_restore_row(nullptr, 0);
  keyboard_profile_restore_all(&p);
  // The OR is zero only when both the binding and its override mark are zero.
  for (unsigned r = 0; r < kKeyboardProfileRows; ++r) EXPECT_EQ(p.binding[r] | p.overridden[r], 0);
}

}  // namespace
