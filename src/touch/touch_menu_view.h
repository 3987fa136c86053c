// The touch menu view model: what a native touch menu shows of the game's current menu
// (rows, step buttons, tabs, footers, facts and detail lines), built afresh from one menu
// snapshot and the game's scene plane; and the shared helpers of the view builders (text
// cleaning, line splitting, titles, footers, tabs, list entries). Pure values and pure
// functions; the guest thread builds them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "game/menu_model.h"
#include "touch/presentation.h"
#include "touch/touch_action.h"

namespace vd::input {

struct TouchMenuRow {
  std::string label;
  std::string value;
  std::optional<float> fill;
  bool clicks = false;  // a tap clicks the game menu at point instead of walking the focus
  bool steps = false;   // the row carries step-left and step-right buttons
  bool focused = false;
  bool confirm = true;  // menu-a is pressed once a focus walk reaches the row
  int32_t slot = 0;
  int32_t entry = -1;
  vd::presentation::ClientPoint point;
};

struct TouchMenuFooter {
  std::string token;  // the "$MENU_" word that names the button
  std::string label;
  vd::presentation::ClientPoint point;
  uint8_t action = 0;  // a TouchAction code, sent instead of a click when has_action
  bool has_action = false;
  bool hold = false;  // the action is held while the footer is held
};

struct TouchMenuTab {
  std::string label;
  bool lit = false;
  vd::presentation::ClientPoint point;
};

struct TouchMenuFact {
  std::string label;
  std::string value;
  bool warn = false;
};

// One touch menu screen.
struct TouchMenuView {
  uint32_t address = 0;
  std::string menu;
  std::string class_name;
  std::string title;
  std::vector<TouchMenuRow> rows;
  std::vector<TouchMenuFooter> footers;
  std::vector<TouchMenuTab> tabs;
  std::vector<TouchMenuFact> facts;
  std::vector<std::string> detail;
  int32_t focused_row = -1;
  bool wraps = true;
  int32_t list_count = 0;  // > 0: the rows are entries of one game list of this many entries
  int32_t list_focus = -1;

  // The same menu object, name, title and rows (by slot and entry); texts may differ.
  bool same_screen(const TouchMenuView& other) const;
};

// How a tap on a list entry behaves: select walks there and only a tap on the selected entry
// confirms it; activate walks there and confirms every time.
enum class ListTap : uint8_t { select = 0, activate = 1 };

using TouchMenuBuilder = std::optional<TouchMenuView> (*)(const vd::menu::MenuSnapshot&,
                                                          const vd::presentation::RetailScenePlane&);
struct ReplacedClass {
  const char* class_name;
  TouchMenuBuilder build;
};
// The menu classes that get a touch menu, each with its builder.
extern const ReplacedClass kReplacedClasses[10];

// No view for a popup or a menu class without a builder.
std::optional<TouchMenuView> build_touch_menu_view(const vd::menu::MenuSnapshot& snapshot,
                                                   const vd::presentation::RetailScenePlane& plane);

// The header (address, menu, class, title) filled; everything else at its defaults.
TouchMenuView start_menu_view(const vd::menu::MenuSnapshot& snapshot);
std::string menu_title(const vd::menu::MenuSnapshot& snapshot);

// A game text as plain words: colour codes, "~~" pairs, "$MENU_" words and dollar signs
// removed, white space trimmed and collapsed, letter-spaced headings closed up.
std::string touch_menu_text(std::string_view text);
// Split at line feeds, nothing dropped; and the cleaned, non-empty lines.
std::vector<std::string_view> menu_raw_lines(std::string_view text);
std::vector<std::string> menu_text_lines(std::string_view text);

const vd::menu::MenuItem* find_menu_item(const vd::menu::MenuSnapshot& snapshot, std::string_view name);
// Enabled and not hidden.
bool menu_item_shown(const vd::menu::MenuItem& item);
vd::presentation::ClientPoint menu_item_centre(const vd::menu::SceneRect& rect,
                                               const vd::presentation::RetailScenePlane& plane);

std::optional<TouchMenuFooter> menu_footer(const vd::menu::MenuItem& item,
                                           const vd::presentation::RetailScenePlane& plane);
// The footers of the "desctext" items, one per token, in order of first appearance.
void append_menu_footers(const vd::menu::MenuSnapshot& snapshot, const vd::presentation::RetailScenePlane& plane,
                         TouchMenuView& view);
void append_menu_tabs(const vd::menu::MenuSnapshot& snapshot, const vd::presentation::RetailScenePlane& plane,
                      std::span<const std::string_view> names, TouchMenuView& view);
// One row per entry of the item's list box; list_count and list_focus are the caller's.
void append_list_entries(const vd::menu::MenuItem& list, ListTap tap, TouchMenuView& view);

// The main menu, the options and the PDA: one row per shown navigable item.
std::optional<TouchMenuView> build_row_menu_view(const vd::menu::MenuSnapshot& snapshot,
                                                 const vd::presentation::RetailScenePlane& plane);

// The screen builders.
std::optional<TouchMenuView> build_team_view(const vd::menu::MenuSnapshot& snapshot,
                                             const vd::presentation::RetailScenePlane& plane);
std::optional<TouchMenuView> build_shop_view(const vd::menu::MenuSnapshot& snapshot,
                                             const vd::presentation::RetailScenePlane& plane);
std::optional<TouchMenuView> build_codex_view(const vd::menu::MenuSnapshot& snapshot,
                                              const vd::presentation::RetailScenePlane& plane);
std::optional<TouchMenuView> build_worldmap_view(const vd::menu::MenuSnapshot& snapshot,
                                                 const vd::presentation::RetailScenePlane& plane);
std::optional<TouchMenuView> build_review_view(const vd::menu::MenuSnapshot& snapshot,
                                               const vd::presentation::RetailScenePlane& plane);
std::optional<TouchMenuView> build_region_view(const vd::menu::MenuSnapshot& snapshot,
                                               const vd::presentation::RetailScenePlane& plane);
std::optional<TouchMenuView> build_kestrum_view(const vd::menu::MenuSnapshot& snapshot,
                                                const vd::presentation::RetailScenePlane& plane);

}  // namespace vd::input
