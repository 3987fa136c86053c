// The settings overlay's panes and the changes their controls make.
#include "ui/settings_pages.h"

#include <cstdio>
#include <cstring>

#include "input/dinput_device.h"
#include "input/host_pads.h"
#include "input/players.h"
#include "touch/presentation.h"

namespace vd::ui {

using Kind = PageItem::Kind;

// The HUD pane and hud_settings_document_change both walk this table, so a control's id, field and
// range are stated once. In each row the range is a whole number of steps, so stepping up from the
// minimum lands exactly on the maximum before it wraps.
const HudControl controls[4] = {
    {"hud-vitals", "Health and energy size", &VDHudSettings::vitals_scale_percent, 50, 150, 25},
    {"hud-potions", "Potion size", &VDHudSettings::potions_scale_percent, 50, 150, 25},
    {"hud-portraits", "Portrait size", &VDHudSettings::portraits_scale_percent, 50, 150, 25},
    {"hud-inset", "Screen edge spacing", &VDHudSettings::safe_inset_percent, 0, 10, 2},
};

namespace {

PageItem text_item(Kind kind, std::string text) {
  PageItem item{};
  item.kind = kind;
  item.caption = std::move(text);
  return item;
}

PageItem select(const char* id, const char* caption, std::string value) {
  PageItem item{};
  item.kind = Kind::select;
  item.id = id;
  item.caption = caption;
  item.value = std::move(value);
  return item;
}

PageItem status_item() {
  PageItem item{};
  item.kind = Kind::status;
  item.id = "status";
  item.klass = "status";
  return item;
}

}  // namespace

// None of the four display ids is in the controls table, so hud_settings_document_change answers
// false for them and leaves the HUD record alone.
Page display_settings_document_rml(const vd::config::Settings& s) {
  Pane display;
  display.items.push_back(text_item(Kind::heading, "Display"));
  char label[32] = "";
  vd::presentation::resolution_label(s.height, label, sizeof label);
  display.items.push_back(select("resolution", "Resolution",
                                 std::string(label) + " (" + std::to_string(s.width) + "x" + std::to_string(s.height) + ")"));
  display.items.push_back(select("window-mode", "Window mode", vd::config::window_mode_name(s.window_mode)));
  display.items.push_back(select("dynamic-shadows", "Dynamic shadows", s.dynamic_shadows ? "On" : "Off"));
  display.items.push_back(select("shadow-resolution", "Shadow quality", std::to_string(s.shadow_resolution)));
  display.items.push_back(text_item(
      Kind::help,
      "The resolution setting is a height; the width follows your display's shape. Windowed uses the selected client "
      "size. Borderless uses the desktop mode. Exclusive fullscreen switches the display to the selected resolution."));
  display.items.push_back(status_item());
  display.items.push_back(text_item(Kind::spacer, ""));
  Page page;
  page.panes.push_back(std::move(display));
  page.panes.push_back(hud_settings_document_rml(s.hud));
  return page;
}

Pane hud_settings_document_rml(const VDHudSettings& hud) {
  Pane pane;
  pane.items.push_back(text_item(Kind::heading, "HUD"));
  pane.items.push_back(select("hud-layout", "Layout", vd_hud_layout_label(hud.layout)));
  for (const HudControl& c : controls) pane.items.push_back(select(c.id, c.caption, std::to_string(hud.*c.field) + "%"));
  pane.items.push_back(text_item(Kind::help,
                                 "Automatic uses the mobile layout while touch controls are active. Mobile moves the HUD "
                                 "above the controls. Size and edge spacing apply to the mobile layout."));
  pane.items.push_back(text_item(Kind::spacer, ""));
  return pane;
}

Pane gameplay_settings_document_rml(const vd::config::Settings& s) {
  Pane pane;
  pane.items.push_back(text_item(Kind::heading, "Gameplay"));
  pane.items.push_back(select("gameplay-extraction-revive", "Extraction point revive",
                              vd::config::extraction_revive_label(s.extraction_revive)));
  pane.items.push_back(text_item(
      Kind::help,
      "Off keeps the original rule: a fallen hero stays down. Free, the default, revives every fallen character and "
      "refills the party's health and energy when a hero steps on an extraction point. Paid offers to revive the "
      "fallen party on an extraction point for the original revive cost: press F3, the controller's left shoulder "
      "(LB), or tap the prompt."));
  pane.items.push_back(text_item(Kind::spacer, ""));
  return pane;
}

bool gameplay_settings_document_change(vd::config::Settings& s, const std::string& id) {
  if (id != "gameplay-extraction-revive") return false;
  // Steps 0 to 1, 1 to 2 and 2 back to 0. The remainder also brings a value outside the three back
  // into range: 7 becomes 2.
  s.extraction_revive = vd::config::ExtractionRevive((unsigned(s.extraction_revive) + 1) % 3);
  return true;
}

bool hud_settings_document_change(VDHudSettings& hud, const std::string& id) {
  if (id == "hud-layout") {
    hud.layout = VDHudLayout((unsigned(hud.layout) + 1) % 3);
    return true;
  }
  for (const HudControl& c : controls) {
    if (id != c.id) continue;
    // The values are unsigned, so a value below the minimum must not reach the subtraction in the
    // next statement, where it would wrap to a huge step count.
    const std::uint32_t value = hud.*c.field;
    // The next grid point above the value (a value below the minimum goes to the minimum),
    // wrapping to the minimum past the maximum.
    const std::uint32_t steps = value > c.minimum ? (value - c.minimum) / c.step : 0;
    // For a range of 50 to 150 by 25, 60 gives 0 whole steps and moves to 75, 75 gives 1 and moves
    // to 100, and 150 gives 4, whose 175 is past the maximum and wraps to 50.
    std::uint32_t next = c.minimum + c.step * (steps + 1);
    // Without this a value of 30 would count 0 steps and skip the minimum, going to 75 instead of
    // 50.
    if (value < c.minimum) next = c.minimum;
    if (next > c.maximum) next = c.minimum;
    hud.*c.field = next;
    return true;
  }
  return false;
}

// Zero in either argument means no binding, whatever the other holds. A key without a usable name
// falls through to the generic text, so code 16 of device 1 then reads Device 1 code 0x10.
std::string device_code_label(unsigned device, unsigned code) {
  if (device == 0 || code == 0) return "Unbound";
  char text[48];
  if (device == 1 && code < 256) {
    const char* name = vd::input::dinput_system_dik_name(code);
    if (name && *name) return name;
  }
  if (device == 2) snprintf(text, sizeof text, "Mouse %u", code);
  else snprintf(text, sizeof text, "Device %u code 0x%02x", device, code);
  return text;
}

// The profile's own override wins over the game's binding, and the fixed text is the last resort.
// An override whose code is 0 reads Unbound, which keeps it apart from a row that is not
// overridden.
std::string keyboard_binding_label(const vd::config::KeyboardProfile& profile, unsigned row) {
  if (row >= vd::config::kKeyboardProfileRows) return "Game default";
  if (profile.overridden[row]) return device_code_label(1, profile.binding[row]);
  uint32_t device = 0, value = 0;
  if (vd::input::player_input_game_keyboard_binding(row, &device, &value)) return device_code_label(device, value);
  return "Game default";
}

// Row 0 stands for the whole table: the answer is whether a binding can be read for that one row.
bool keyboard_bindings_game_known() {
  uint32_t device = 0, value = 0;
  return vd::input::player_input_game_keyboard_binding(0, &device, &value) != 0;
}

std::vector<PageItem> keyboard_bindings_document_rml(const vd::config::KeyboardProfile& profile) {
  std::vector<PageItem> items;
  PageItem all{};
  all.kind = Kind::button;
  all.id = kRestoreAll;
  all.caption = "Restore all defaults";
  items.push_back(std::move(all));
  items.push_back(text_item(Kind::heading, "Actions"));
  for (unsigned row = 0; row < vd::config::kKeyboardProfileRows; ++row) {
    PageItem item{};
    item.kind = Kind::binding;
    item.klass = "binding";
    const char* caption = vd::input::input_binding_row_display_label(row);
    item.caption = caption && *caption ? caption : "Unknown";
    item.id = "kb-" + std::to_string(row);
    item.value = keyboard_binding_label(profile, row);
    // Only an overridden row gets a restore id. Row 5 gets binding-reset-5, the form that
    // keyboard_bindings_document_restore parses.
    if (profile.overridden[row]) item.restore_id = std::string(kRestorePrefix) + std::to_string(row);
    items.push_back(std::move(item));
  }
  return items;
}

bool keyboard_bindings_document_restore(vd::config::KeyboardProfile& profile, const std::string& id) {
  if (id == kRestoreAll) {
    vd::config::keyboard_profile_restore_all(&profile);
    return true;
  }
  const std::size_t prefix = std::strlen(kRestorePrefix);
  // At least one digit is needed, or the bare prefix would parse as row 0, and at most two are
  // taken, which keeps the number below 100 and free of overflow. binding-reset-41 gives 4 * 10 +
  // 1 = 41.
  if (id.size() <= prefix || id.compare(0, prefix, kRestorePrefix) != 0 || id.size() > prefix + 2) return false;
  unsigned row = 0;
  for (std::size_t i = prefix; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return false;
    row = row * 10 + unsigned(id[i] - '0');
  }
  // Two digits still reach 99, so the bound has to be checked before the row is used.
  if (row >= vd::config::kKeyboardProfileRows) return false;
  vd::config::keyboard_profile_restore_row(&profile, row);
  return true;
}

// Merges three sources in a fixed order: session assignments of the players, then stored records,
// then the pads connected now. The id is the key, so a later source skips or updates the row an
// earlier one made instead of adding a second.
std::vector<ControllerAssignmentRow> controller_assignment_rows(const vd::config::Settings& s) {
  using namespace vd::input;
  std::vector<ControllerAssignmentRow> rows;
  // The pointer goes into the vector and may be invalid once a row is added, so use it before the
  // next push_back.
  auto find = [&rows](const std::string& id) -> ControllerAssignmentRow* {
    for (ControllerAssignmentRow& r : rows)
      if (r.id == id) return &r;
    return nullptr;
  };
  for (unsigned p = 0; p < kPlayers; ++p) {
    const char* id = transient_controller_id(p);
    if (!id) continue;
    ControllerAssignmentRow row;
    row.id = id;
    row.session = true;
    row.saved = false;
    row.owner = int(p);
    row.pad = transient_controller_resolve(p);
    const char* name = row.pad >= 0 ? dinput_pad_name(row.pad) : nullptr;
    row.label = name ? std::string(name) + " (session assignment; not saved)"
                     : "Disconnected session controller: " + row.id;
    rows.push_back(std::move(row));
  }
  for (const vd::config::ControllerAssignment& record : s.controllers) {
    // Skips empty slots and ids that already have a row, so a session assignment hides the stored
    // record of the same device.
    if (!record.id[0] || find(record.id)) continue;
    ControllerAssignmentRow row;
    row.id = record.id;
    row.label = "Disconnected: " + row.id;
    row.saved = true;
    row.session = false;
    row.pad = -1;
    row.owner = record.owner;
    // The test is on the player, not the device: a record stored for player 1 loses its owner when
    // a session assignment, even of another pad, holds that player. 254 lies outside 0 to 3, so
    // the row no longer counts as that player's.
    if (record.owner >= 0 && unsigned(record.owner) < kPlayers && transient_controller_has_assignment(unsigned(record.owner)))
      row.owner = 254;
    rows.push_back(std::move(row));
  }
  for (int k = 0; k < kHostPadMax; ++k) {
    const char* id = dinput_pad_persistent_id(k);
    const char* name = dinput_pad_name(k);
    if (!id || !*id || !name) continue;
    const bool stable = dinput_pad_persistent_id_is_stable(k) != 0;
    // A known device keeps the owner and session mark it got above; being connected changes its
    // slot, its label and whether it can be saved.
    if (ControllerAssignmentRow* row = find(id)) {
      row->pad = k;
      row->saved = stable;
      row->label = std::string(name) + (row->session ? " (session assignment; not saved)" : "");
      continue;
    }
    ControllerAssignmentRow row;
    row.id = id;
    row.label = std::string(name) + (stable ? "" : " (session only; not saved)");
    row.saved = stable;
    row.session = false;
    row.pad = k;
    row.owner = transient_controller_player_for_pad(k);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vd::ui
