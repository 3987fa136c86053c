// The settings record: defaults, the names and labels of its enumerations, the HUD
// settings, the validity rules and the device-assignment operations.
#include "config/settings.h"

#include <cstring>

namespace {

// Shared by the validity check and the parser, so that a parsed scale also passes
// vd_hud_settings_valid. A default must stay inside its range, or the default record would be
// invalid.
constexpr std::uint32_t kHudScaleMin = 50, kHudScaleMax = 150, kHudScaleDefault = 100;
constexpr std::uint32_t kHudInsetMax = 10, kHudInsetDefault = 2;

// One row per layout: `name` is the text stored in the settings file, `label` the text for
// display. Changing a name makes files that hold the old one fail to load.
struct HudNames {
  const char* name;
  const char* label;
};
// The position in this table is the VDHudLayout value: the parser casts the index to the enum, and
// the name and label lookups index with it. The order must follow the enum.
constexpr HudNames kHudLayouts[] = {{"auto", "Automatic"}, {"retail", "Original"}, {"mobile", "Mobile"}};

// Unsigned decimal, digits only, within low..high.
bool hud_number(const char* text, std::uint32_t low, std::uint32_t high, std::uint32_t* out) {
  if (!text || !*text) return false;
  std::uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned>(*p - '0');
    // Checking the upper bound after each digit also prevents overflow. With a limit of 150, the
    // largest value reached before refusal is 150 * 10 + 9 = 1509, however long the text is.
    if (value > high) return false;
  }
  // The lower bound can only be judged once all digits are read, since "100" passes through 1 and
  // 10. `out` is written after this test, so a refused text leaves it unchanged.
  if (value < low) return false;
  *out = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

void vd_hud_settings_defaults(VDHudSettings* hud) {
  if (!hud) return;
  hud->layout = VD_HUD_LAYOUT_AUTO;
  hud->vitals_scale_percent = kHudScaleDefault;
  hud->potions_scale_percent = kHudScaleDefault;
  hud->portraits_scale_percent = kHudScaleDefault;
  hud->safe_inset_percent = kHudInsetDefault;
}

// A null record is invalid. The layout and the inset need only an upper bound because both are
// unsigned.
int vd_hud_settings_valid(const VDHudSettings* hud) {
  if (!hud) return 0;
  auto scale_ok = [](std::uint32_t v) { return v >= kHudScaleMin && v <= kHudScaleMax; };
  return hud->layout <= VD_HUD_LAYOUT_MOBILE && scale_ok(hud->vitals_scale_percent) &&
         scale_ok(hud->potions_scale_percent) && scale_ok(hud->portraits_scale_percent) &&
         hud->safe_inset_percent <= kHudInsetMax;
}

// Changes at most one field, and only when the value is accepted; a refused value leaves the
// record as it was.
int vd_hud_settings_parse(VDHudSettings* hud, const char* suffix, const char* value) {
  if (!hud || !suffix || !value) return 0;
  if (std::strcmp(suffix, "layout") == 0) {
    for (std::uint32_t i = 0; i < 3; ++i) {
      if (std::strcmp(value, kHudLayouts[i].name) == 0) {
        hud->layout = static_cast<VDHudLayout>(i);
        return 1;
      }
    }
    return 0;
  }
  std::uint32_t* field = nullptr;
  // The scale range serves the three scale fields; the inset branch replaces both bounds with
  // 0..10.
  std::uint32_t low = kHudScaleMin, high = kHudScaleMax;
  if (std::strcmp(suffix, "vitals_scale_percent") == 0) field = &hud->vitals_scale_percent;
  else if (std::strcmp(suffix, "potions_scale_percent") == 0) field = &hud->potions_scale_percent;
  else if (std::strcmp(suffix, "portraits_scale_percent") == 0) field = &hud->portraits_scale_percent;
  else if (std::strcmp(suffix, "safe_inset_percent") == 0) {
    field = &hud->safe_inset_percent;
    low = 0;
    high = kHudInsetMax;
  }
  // An unknown suffix leaves `field` null, and the short circuit then keeps hud_number from
  // storing through it.
  return field && hud_number(value, low, high, field) ? 1 : 0;
}

int vd_hud_settings_write(const VDHudSettings* hud, FILE* file) {
  // The validity check also covers a null record, and keeps the "invalid" layout name out of the
  // file.
  if (!file || !vd_hud_settings_valid(hud)) return 0;
  int rc = std::fprintf(file,
                        "ui.hud.layout=%s\nui.hud.vitals_scale_percent=%u\nui.hud.potions_scale_percent=%u\n"
                        "ui.hud.portraits_scale_percent=%u\nui.hud.safe_inset_percent=%u\n",
                        vd_hud_layout_name(hud->layout), hud->vitals_scale_percent, hud->potions_scale_percent,
                        hud->portraits_scale_percent, hud->safe_inset_percent);
  // Success here means that the text was formatted and accepted by the stream. An error on
  // buffered data may appear only at the flush, which settings_save checks.
  return rc > 0 ? 1 : 0;
}

// The bound keeps a bad enum value from reading past the table. The fallback "invalid" is not a
// name that the parser accepts.
const char* vd_hud_layout_name(VDHudLayout layout) {
  return layout <= VD_HUD_LAYOUT_MOBILE ? kHudLayouts[layout].name : "invalid";
}

const char* vd_hud_layout_label(VDHudLayout layout) {
  return layout <= VD_HUD_LAYOUT_MOBILE ? kHudLayouts[layout].label : "Invalid";
}

namespace vd::config {

namespace {

// In each of these tables the index is the enum or mode value, because parse_name and table_entry
// convert directly between the two. Reordering entries changes the meaning of existing files.
constexpr const char* kWindowModeNames[] = {"windowed", "borderless", "fullscreen"};
constexpr const char* kBootModeNames[] = {"normal", "menu", "continue"};
constexpr const char* kBootModeLabels[] = {"Boot normally", "Boot to menu", "Boot to continue"};
constexpr const char* kExtractionReviveNames[] = {"off", "free", "paid"};
constexpr const char* kExtractionReviveLabels[] = {"Off", "Free full restore", "Paid revive"};
constexpr const char* kTouchControlLabels[] = {"Off", "Automatic", "Always"};

// Taking the table as a reference to an array of exactly three makes a table of another length
// fail to compile, which guards the fixed loop bound. A null `out` only tests the text.
template <typename Enum>
int parse_name(const char* text, const char* const (&names)[3], Enum* out) {
  if (!text) return 0;
  for (std::uint32_t i = 0; i < 3; ++i) {
    if (std::strcmp(text, names[i]) == 0) {
      if (out) *out = static_cast<Enum>(i);
      return 1;
    }
  }
  return 0;
}

// The entry of a name or label table for an enum value, or the fallback past its end.
template <typename Enum>
const char* table_entry(Enum value, const char* const (&table)[3], const char* fallback) {
  // The conversion to unsigned turns a negative value into a large one, so a single upper bound
  // covers both ends.
  const auto i = static_cast<std::uint32_t>(value);
  return i <= 2 ? table[i] : fallback;
}

// A result equal to kControllerIdBytes means that the field holds no terminator; callers use that
// to refuse the id.
std::size_t id_length(const ControllerAssignment& record) { return strnlen(record.id, kControllerIdBytes); }
bool id_empty(const ControllerAssignment& record) { return record.id[0] == '\0'; }

// Clears the whole field and not just its first byte, so nothing of a former id remains behind the
// terminator.
void empty_record(ControllerAssignment& record) {
  std::memset(record.id, 0, sizeof record.id);
  record.owner = -1;
}

// A free record matches no id, not even an empty one, and an unterminated record matches nothing
// either.
bool id_equals(const ControllerAssignment& record, const char* id) {
  return !id_empty(record) && id_length(record) < kControllerIdBytes &&
         std::strncmp(record.id, id, kControllerIdBytes) == 0;
}

// `skip` leaves out the keyboard being assigned, so the search finds only another one held by the
// player. The default -1 equals no index and so skips nothing.
int first_keyboard_of(const Settings& s, int player, int skip = -1) {
  for (int k = 0; k < static_cast<int>(kKeyboardCount); ++k)
    if (k != skip && s.keyboard_owner[k] == player) return k;
  return -1;
}

// The counterpart for gamepad records; the lowest matching index wins, and `skip` names the record
// being assigned.
int first_record_of(const Settings& s, int player, int skip = -1) {
  for (int r = 0; r < static_cast<int>(kControllerRecordCount); ++r)
    if (r != skip && s.controllers[r].owner == player) return r;
  return -1;
}

bool owns_keyboard(const Settings& s, int player) { return first_keyboard_of(s, player) >= 0; }
bool owns_gamepad(const Settings& s, int player) { return first_record_of(s, player) >= 0; }

// Hands keyboard j and record c, which the new owner gave up, to `previous` (the player who
// lost the device) where that player can take them; otherwise j is left unassigned and the
// gamepad of c is forgotten.
void relocate_displaced(Settings& s, int j, int c, int previous) {
  // The device is released before the ownership tests, so that its old owner entry cannot
  // influence who may take it. Player 0 needs only to lack a keyboard, while players 1..3 must
  // have no device at all. A `previous` of -1 meets neither condition.
  if (j >= 0) {
    s.keyboard_owner[j] = -1;
    const bool take = (previous == 0 && !owns_keyboard(s, 0)) ||
                      (previous >= 1 && previous <= 3 && !owns_keyboard(s, previous) && !owns_gamepad(s, previous));
    if (take) s.keyboard_owner[j] = static_cast<std::int8_t>(previous);
  }
  // Runs after the keyboard step, so a player 1..3 who has just received keyboard j counts as
  // having a device and does not get the gamepad too.
  if (c >= 0) {
    s.controllers[c].owner = -1;
    const bool take = (previous == 0 && !owns_gamepad(s, 0)) ||
                      (previous >= 1 && previous <= 3 && !owns_keyboard(s, previous) && !owns_gamepad(s, previous));
    if (take) s.controllers[c].owner = static_cast<std::int8_t>(previous);
    else empty_record(s.controllers[c]);
  }
}

bool shadow_resolution_valid(std::uint16_t r) { return r == 512 || r == 1024 || r == 2048 || r == 4096; }

}  // namespace

// Produces a record that passes settings_valid. The initial clearing matters: fields not set
// below, the profiles among them, rely on being zero.
void settings_defaults(Settings* s) {
  if (!s) return;
  std::memset(s, 0, sizeof *s);
  s->width = 1280;
  s->height = 720;
  s->window_mode = WindowMode::windowed;
  s->dynamic_shadows = 1;
  s->shadow_resolution = 2048;
  s->text_scale = 0.0f;
  s->boot_mode = BootMode::normal;
  s->touch_controls = 1;
  s->extraction_revive = ExtractionRevive::free;
  vd_hud_settings_defaults(&s->hud);
  // Player 0 must own at least one device, and this keyboard meets that rule without any gamepad
  // known.
  s->keyboard_owner[0] = 0;
  for (unsigned k = 1; k < kKeyboardCount; ++k) s->keyboard_owner[k] = -1;
  for (ControllerAssignment& record : s->controllers) empty_record(record);
  // Profiles: nothing overridden (zeroed above).
}

int input_owner_valid(int owner) { return owner >= -1 && owner <= 3 ? 1 : 0; }

// Counts keyboards and gamepads together per player, so players 1..3 may have one or the other but
// not both. Owners outside 0..3 are left out of the count, which keeps the index in range;
// settings_valid refuses bad owners itself.
int input_assignments_valid(const Settings* s) {
  if (!s) return 0;
  int devices[kPlayerCount] = {};
  for (std::int8_t owner : s->keyboard_owner)
    if (owner >= 0 && owner <= 3) ++devices[owner];
  for (const ControllerAssignment& record : s->controllers)
    if (record.owner >= 0 && record.owner <= 3) ++devices[record.owner];
  if (devices[0] < 1) return 0;
  for (unsigned p = 1; p < kPlayerCount; ++p)
    if (devices[p] > 1) return 0;
  return 1;
}

// Joins the per-field limits with the rules across devices. The ranges of window size, window mode
// and text scale are enforced where the file is read and written.
int settings_valid(const Settings* s) {
  if (!s || !vd_hud_settings_valid(&s->hud)) return 0;
  if (static_cast<std::uint32_t>(s->boot_mode) > 2 || s->touch_controls > 2 ||
      static_cast<std::uint32_t>(s->extraction_revive) > 2 || s->dynamic_shadows > 1 ||
      !shadow_resolution_valid(s->shadow_resolution))
    return 0;
  int keyboards[kPlayerCount] = {};
  for (std::int8_t owner : s->keyboard_owner) {
    // The owner must be known to be in range before it indexes the counters on the next line.
    if (!input_owner_valid(owner)) return 0;
    if (owner >= 0 && ++keyboards[owner] > 1) return 0;
  }
  int gamepads[kPlayerCount] = {};
  for (unsigned r = 0; r < kControllerRecordCount; ++r) {
    const ControllerAssignment& record = s->controllers[r];
    if (!input_owner_valid(record.owner)) return 0;
    if (id_length(record) >= kControllerIdBytes) return 0;  // not terminated within its field
    // An assigned record needs an id, and a player may own one gamepad at most. Together with the
    // keyboard limit above, player 0 can hold one of each.
    if (record.owner >= 0 && (id_empty(record) || ++gamepads[record.owner] > 1)) return 0;
    // Free records are skipped, as several empty ids are normal and not duplicates.
    if (id_empty(record)) continue;
    // Comparing only with later records visits each pair once. The later id may not have been
    // checked for its terminator yet, so the comparison is bounded by the field size.
    for (unsigned other = r + 1; other < kControllerRecordCount; ++other)
      if (std::strncmp(record.id, s->controllers[other].id, kControllerIdBytes) == 0) return 0;
  }
  return input_assignments_valid(s);
}

// Works on a copy that replaces the record only if the result is valid. Example: player 0 has
// keyboard 0 and player 1 keyboard 1. Giving keyboard 0 to player 1 finds j = 1 and previous = 0;
// keyboard 1 is freed and handed to player 0, so the two swap.
int settings_assign_keyboard(Settings* s, unsigned keyboard, int player) {
  if (!s || keyboard >= kKeyboardCount || !input_owner_valid(player)) return 0;
  Settings copy = *s;
  const int k = static_cast<int>(keyboard);
  const int previous = copy.keyboard_owner[k];
  int j = -1, c = -1;
  if (player >= 0) {
    // The player's other devices are looked up before the new owner is written, with keyboard k
    // itself left out.
    j = first_keyboard_of(copy, player, k);
    c = player == 0 ? -1 : first_record_of(copy, player);  // player 0 keeps a gamepad beside a keyboard
  }
  copy.keyboard_owner[k] = static_cast<std::int8_t>(player);
  // Assigning a keyboard to the player who already has it must displace nothing.
  if (player != previous) relocate_displaced(copy, j, c, previous);
  // Refuses, for example, to release keyboard 0 from a default record, which would leave player 0
  // without a device.
  if (!input_assignments_valid(&copy)) return 0;
  *s = copy;
  return 1;
}

// The id must have 1..63 characters, so that it fits its field with a terminator. As with
// keyboards, the changes are made on a copy and stored only when valid.
int settings_assign_controller(Settings* s, const char* id, int player) {
  if (!s || !id || !*id || strnlen(id, kControllerIdBytes) >= kControllerIdBytes || !input_owner_valid(player))
    return 0;
  Settings copy = *s;
  int r = -1;
  for (int i = 0; i < static_cast<int>(kControllerRecordCount); ++i) {
    if (id_equals(copy.controllers[i], id)) {
      r = i;
      break;
    }
  }
  if (player == -1) {
    if (r >= 0) empty_record(copy.controllers[r]);  // the gamepad is forgotten
  } else {
    // A gamepad without a record has no previous owner, so whatever the new owner gives up goes to
    // nobody: a keyboard becomes unassigned and a gamepad record is emptied.
    const int previous = r >= 0 ? copy.controllers[r].owner : -1;
    // Record r is left out, so c is a different gamepad of the same player.
    int c = first_record_of(copy, player, r);
    const int j = player == 0 ? -1 : first_keyboard_of(copy, player);
    if (r < 0) {
      for (int i = 0; i < static_cast<int>(kControllerRecordCount); ++i) {
        // A record with an id but no owner counts as available too; its remembered gamepad is
        // replaced.
        if (id_empty(copy.controllers[i]) || copy.controllers[i].owner == -1) {
          r = i;
          break;
        }
      }
      if (r < 0) {
        // Every record holds an assigned gamepad: replace the one this player owns.
        if (c < 0) return 0;
        empty_record(copy.controllers[c]);
        r = c;
        // Record c is now the target itself. Without this reset, relocate_displaced would clear
        // the gamepad stored just below.
        c = -1;
      }
    }
    ControllerAssignment& record = copy.controllers[r];
    std::memset(record.id, 0, sizeof record.id);
    // At most 63 bytes are copied into a field cleared to zero, so the id stays terminated.
    std::memcpy(record.id, id, strnlen(id, kControllerIdBytes - 1));
    record.owner = static_cast<std::int8_t>(player);
    if (player != previous) relocate_displaced(copy, j, c, previous);
  }
  if (!input_assignments_valid(&copy)) return 0;
  *s = copy;
  return 1;
}

// Gives -1 both for an unknown gamepad and for a known one without an owner.
int settings_controller_player(const Settings* s, const char* id) {
  if (!s || !id || !*id) return -1;
  for (const ControllerAssignment& record : s->controllers)
    if (id_equals(record, id)) return record.owner;
  return -1;
}

// The returned text lies inside `s`, so it changes with later assignments and must not outlive the
// record.
const char* settings_player_controller(const Settings* s, unsigned player) {
  if (!s || player >= kPlayerCount) return nullptr;
  const int r = first_record_of(*s, static_cast<int>(player));
  return r >= 0 ? s->controllers[r].id : nullptr;
}

int settings_player_keyboard(const Settings* s, unsigned player) {
  if (!s || player >= kPlayerCount) return -1;
  return first_keyboard_of(*s, static_cast<int>(player));
}

// Clearing `overridden` is what brings the game's own binding back; a binding of 0 with the flag
// still set would mean an unbound key.
void keyboard_profile_restore_row(KeyboardProfile* profile, unsigned row) {
  if (!profile || row >= kKeyboardProfileRows) return;
  profile->binding[row] = 0;
  profile->overridden[row] = 0;
}

void keyboard_profile_restore_all(KeyboardProfile* profile) {
  // An all-zero profile has no row overridden, the same state that settings_defaults leaves.
  if (profile) std::memset(profile, 0, sizeof *profile);
}

const char* window_mode_name(WindowMode mode) { return table_entry(mode, kWindowModeNames, "invalid"); }
int window_mode_parse(const char* text, WindowMode* out) { return parse_name(text, kWindowModeNames, out); }

// The mode is a plain number here, so the table order must follow 0 off, 1 automatic, 2 always.
const char* touch_controls_label(unsigned mode) { return table_entry(mode, kTouchControlLabels, "Automatic"); }

// Unlike the window and boot names, the fallback is itself a valid name, so a bad value reads as
// "off". settings_save refuses such a value before asking for the name.
const char* extraction_revive_name(ExtractionRevive rule) { return table_entry(rule, kExtractionReviveNames, "off"); }
const char* extraction_revive_label(ExtractionRevive rule) {
  return table_entry(rule, kExtractionReviveLabels, "Off");
}
int extraction_revive_parse(const char* text, ExtractionRevive* out) {
  return parse_name(text, kExtractionReviveNames, out);
}

const char* boot_mode_name(BootMode mode) { return table_entry(mode, kBootModeNames, "invalid"); }
const char* boot_mode_label(BootMode mode) { return table_entry(mode, kBootModeLabels, "Invalid boot mode"); }
int boot_mode_parse(const char* text, BootMode* out) { return parse_name(text, kBootModeNames, out); }

}  // namespace vd::config
