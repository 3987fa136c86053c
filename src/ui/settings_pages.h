// The settings overlay's panes as view models: what each pane holds, in drawing order (ids,
// captions, values, classes, help and status texts), built from the settings record, and the
// rules that turn a control's id into a change of the record. Nothing here draws: the
// settings document draws these items with ImGui and dispatches the ids of the controls the
// player activates (a click, Return or pad A). Texts that come from outside (pad and key
// names) are kept exactly as they are; the document never hands them to ImGui as a format or
// a label.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "config/settings.h"

namespace vd::ui {

// One thing a pane shows.
struct PageItem {
  enum class Kind {
    heading,      // text: a section heading (bold)
    select,       // id, caption, value: a select-button that steps its value on activation
    button,       // id, caption (its text), klass
    help,         // text: a paragraph of help
    hint,         // text: a smaller hint
    status,       // id "status": the status line (text filled by the document)
    spacer,       // the end of a pane
    assign_head,  // the assignment grid's head: caption "Device", columns Off, P1..P4
    assign_row,   // caption (device label), ids and marks of the five column buttons
    binding,      // caption (row caption), id "kb-N" with value (binding label), restore_id or empty
  };
  Kind kind;
  std::string id;
  std::string caption;
  std::string value;
  std::string klass;
  std::string restore_id;
  std::array<std::string, 5> columns;  // assign_row: "assign-<kind>-<row>-<column>"
  std::array<bool, 5> marks{};         // assign_row: the column is marked ("assigned")
};

struct Pane {
  std::vector<PageItem> items;
};

// A tab's content: its panes in order.
struct Page {
  std::vector<Pane> panes;
};

// The four stepped HUD controls.
struct HudControl {
  const char* id;
  const char* caption;
  std::uint32_t VDHudSettings::*field;
  std::uint32_t minimum, maximum, step;
};
extern const HudControl controls[4];

inline constexpr const char* kRestoreAll = "binding-reset-all";
inline constexpr const char* kRestorePrefix = "binding-reset-";

// One row of the Input tab's controller list.
struct ControllerAssignmentRow {
  std::string id;     // the device's persistent id
  std::string label;  // the text shown
  bool saved = false;    // the id survives reconnection, so the assignment can be stored
  bool session = false;  // a session-only assignment
  int pad = -1;          // host pad slot holding the device now, -1 when not connected
  int owner = -1;        // player 0..3, -1 none, 254: a stored owner overridden by a session pad
};

// The Video tab: the display pane, then the HUD pane.
Page display_settings_document_rml(const vd::config::Settings& settings);
Pane gameplay_settings_document_rml(const vd::config::Settings& settings);
Pane hud_settings_document_rml(const VDHudSettings& hud);
// The binding list of one profile: "Restore all defaults", the heading and the 42 rows.
std::vector<PageItem> keyboard_bindings_document_rml(const vd::config::KeyboardProfile& profile);

// "gameplay-extraction-revive" steps the revive rule: true; any other id: false, no change.
bool gameplay_settings_document_change(vd::config::Settings& settings, const std::string& id);
// "hud-layout" steps the layout, a stepped control its value: true when something changed.
bool hud_settings_document_change(VDHudSettings& hud, const std::string& id);
// kRestoreAll or kRestorePrefix + a row below 42 (decimal, nothing after it): true after
// restoring; anything else: false.
bool keyboard_bindings_document_restore(vd::config::KeyboardProfile& profile, const std::string& id);
std::string keyboard_binding_label(const vd::config::KeyboardProfile& profile, unsigned row);
// Whether the game's own keyboard bindings have been seen.
bool keyboard_bindings_game_known();
// "Unbound", a DirectInput key name, "Mouse %u" or "Device %u code 0x%02x".
std::string device_code_label(unsigned device, unsigned code);
std::vector<ControllerAssignmentRow> controller_assignment_rows(const vd::config::Settings& settings);

}  // namespace vd::ui
