// The touch views of the shop and stash, the codex, the world map, the path review, the
// region list and the training menu: one list each, with tabs, facts and a description.
#include <string_view>

#include "touch/touch_menu_view.h"

namespace vd::input {

namespace {

using vd::menu::MenuItem;
using vd::menu::MenuSnapshot;
using vd::presentation::RetailScenePlane;

constexpr std::string_view kShopList = "list";
constexpr std::string_view kShopTabs[] = {"shop_option01", "shop_option02", "shop_option03"};
constexpr std::string_view kStashTabs[] = {"stash_option01", "stash_option02", "stash_option03"};
// Says where a fact's text comes from. A non-empty label_item names the item that holds the label;
// when it is empty, fixed_label is used as written, and that may be empty too.
struct FactRecord {
  std::string_view label_item, value_item, fixed_label;
};
// Facts appear in the order of these records. The last record has neither a label item nor a fixed
// label, so its value stands with an empty label.
constexpr FactRecord kFacts[] = {{"label_cost", "item_cost_value", ""},
                                 {"", "money_value", "money"},
                                 {"label_inventory_count", "inventory_count", ""},
                                 {"", "label_owner", ""}};
constexpr std::string_view kCost = "item_cost_value";
constexpr std::string_view kShopDescription = "item_desc";
constexpr std::string_view kCodexList = "list";
constexpr std::string_view kCodexDescription = "desc";
constexpr std::string_view kEntryName = "name";
constexpr std::string_view kActTabs[] = {"option01_text", "option02_text", "option03_text", "option04_text",
                                         "option05_text"};
constexpr std::string_view kPointRows[] = {"list01_01", "list01_02", "list01_03", "list01_04",
                                           "list01_05", "list01_06", "list01_07"};
constexpr std::string_view kRegion = "map_title";
constexpr std::string_view kWorldMapDescription = "extract_description";
constexpr std::string_view kReviewList = "list";
constexpr std::span<const std::string_view> kReviewTabs = kActTabs;
constexpr std::string_view kRegionList = "text_list";
constexpr std::string_view kRegionTitle = "text_title";
constexpr std::string_view kKestrumList = "list";
constexpr std::string_view kKestrumTabs[] = {"option_text1", "option_text2", "option_text3"};
constexpr std::string_view kKestrumDescription = "desc";

// Null both when no item has this name and when the item is hidden, so callers need a single test
// before they use the label.
const MenuItem* shown_item(const MenuSnapshot& snapshot, std::string_view name) {
  const MenuItem* item = find_menu_item(snapshot, name);
  return item && menu_item_shown(*item) ? item : nullptr;
}

// Also null for a shown item without list box state, so a list that passes this test has a
// list_box to read.
const MenuItem* shown_list(const MenuSnapshot& snapshot, std::string_view name) {
  const MenuItem* item = shown_item(snapshot, name);
  return item && item->list_box ? item : nullptr;
}

}  // namespace

// Needs both a mode and the shown list. Tabs, facts, description and cost are optional and are
// left out when their items are missing or hidden.
std::optional<TouchMenuView> build_shop_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  const MenuItem* list = shown_list(snapshot, kShopList);
  if (!snapshot.mode || !list) return std::nullopt;
  TouchMenuView view = start_menu_view(snapshot);
  // The parity of the mode picks the tab set: modes 0 and 2 use the shop tabs, mode 1 the stash
  // tabs.
  if (*snapshot.mode % 2 == 0)
    append_menu_tabs(snapshot, plane, kShopTabs, view);
  else
    append_menu_tabs(snapshot, plane, kStashTabs, view);
  append_list_entries(*list, ListTap::select, view);
  for (const FactRecord& record : kFacts) {
    const MenuItem* value_item = shown_item(snapshot, record.value_item);
    if (!value_item) continue;
    std::string value = touch_menu_text(value_item->label);
    if (value.empty()) continue;
    // Tested on the raw label, because `value` has already been through touch_menu_text. A label
    // such as "~06250" sets the warning; one shorter than three characters cannot.
    const bool warn = value_item->label.size() >= 3 && value_item->label.compare(0, 3, "~06") == 0;
    std::string label;
    if (!record.label_item.empty()) {
      // A label item is read even when it is hidden. If it is missing, the label stays empty and
      // the value is still added.
      if (const MenuItem* label_item = find_menu_item(snapshot, record.label_item))
        label = touch_menu_text(label_item->label);
    } else {
      label = std::string(record.fixed_label);
    }
    view.facts.push_back({std::move(label), std::move(value), warn});
  }
  if (const MenuItem* desc = shown_item(snapshot, kShopDescription)) view.detail = menu_text_lines(desc->label);
  // The cost is used twice: as a fact above and as the value of the focused row, replacing what
  // that row held. This has to follow append_list_entries, since it indexes the rows, and the
  // check on focused_row keeps a negative index out.
  if (const MenuItem* cost = shown_item(snapshot, kCost); cost && view.focused_row >= 0)
    view.rows[static_cast<size_t>(view.focused_row)].value = touch_menu_text(cost->label);
  append_menu_footers(snapshot, plane, view);
  return view;
}

// Mode 0 gives the list of entries and mode 1 the text of one entry, for which no rows are added.
// In other modes, or without a mode, there is no touch view.
std::optional<TouchMenuView> build_codex_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  if (!snapshot.mode) return std::nullopt;
  if (*snapshot.mode == 0) {
    const MenuItem* list = shown_list(snapshot, kCodexList);
    if (!list) return std::nullopt;
    TouchMenuView view = start_menu_view(snapshot);
    append_list_entries(*list, ListTap::activate, view);
    // A list without entries gives up the view here, while the shop keeps a view with no rows.
    if (view.rows.empty()) return std::nullopt;
    append_menu_footers(snapshot, plane, view);
    return view;
  }
  if (*snapshot.mode == 1) {
    const MenuItem* desc = shown_item(snapshot, kCodexDescription);
    if (!desc) return std::nullopt;
    TouchMenuView view = start_menu_view(snapshot);
    // The entry's name replaces the title set by start_menu_view, which remains when the name is
    // hidden.
    if (const MenuItem* name = shown_item(snapshot, kEntryName)) view.title = touch_menu_text(name->label);
    view.detail = menu_text_lines(desc->label);
    if (view.detail.empty()) return std::nullopt;
    append_menu_footers(snapshot, plane, view);
    return view;
  }
  return std::nullopt;
}

// The points are separate menu items, not entries of one list box, so their rows are filled in
// here. A hidden point gets no row, so a row's index can be lower than its place in kPointRows.
std::optional<TouchMenuView> build_worldmap_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  TouchMenuView view = start_menu_view(snapshot);
  append_menu_tabs(snapshot, plane, kActTabs, view);
  for (std::string_view name : kPointRows) {
    const MenuItem* item = find_menu_item(snapshot, name);
    if (!item || !menu_item_shown(*item)) continue;
    TouchMenuRow row;
    row.label = touch_menu_text(item->label);
    // The item's position in snapshot.items, to compare with snapshot.focus. The subtraction holds
    // only while find_menu_item returns a pointer into that same array; an item at items[5] is
    // focused when focus is 5.
    const int32_t index = static_cast<int32_t>(item - snapshot.items.data());
    row.focused = row.confirm = index == snapshot.focus;
    // Taken before the push, so the size is the index this row is about to get: with two rows
    // already added, it is 2.
    if (row.focused) view.focused_row = static_cast<int32_t>(view.rows.size());
    row.slot = static_cast<int32_t>(item->slot);
    view.rows.push_back(std::move(row));
  }
  if (view.rows.empty()) return std::nullopt;
  view.wraps = false;
  if (const MenuItem* region = shown_item(snapshot, kRegion)) {
    std::string value = touch_menu_text(region->label);
    if (!value.empty()) view.facts.push_back({"", std::move(value), false});
  }
  if (const MenuItem* desc = shown_item(snapshot, kWorldMapDescription)) view.detail = menu_text_lines(desc->label);
  append_menu_footers(snapshot, plane, view);
  return view;
}

// Looks for its tabs under the same item names as the world map. An empty list still makes a view;
// a hidden or missing one does not.
std::optional<TouchMenuView> build_review_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  const MenuItem* list = shown_list(snapshot, kReviewList);
  if (!list) return std::nullopt;
  TouchMenuView view = start_menu_view(snapshot);
  append_menu_tabs(snapshot, plane, kReviewTabs, view);
  append_list_entries(*list, ListTap::select, view);
  append_menu_footers(snapshot, plane, view);
  return view;
}

std::optional<TouchMenuView> build_region_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  const MenuItem* list = shown_list(snapshot, kRegionList);
  if (!list) return std::nullopt;
  TouchMenuView view = start_menu_view(snapshot);
  // A shown title item wins even when its cleaned text is empty; a hidden one leaves the title
  // from start_menu_view.
  if (const MenuItem* title = shown_item(snapshot, kRegionTitle)) view.title = touch_menu_text(title->label);
  append_list_entries(*list, ListTap::select, view);
  append_menu_footers(snapshot, plane, view);
  return view;
}

std::optional<TouchMenuView> build_kestrum_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  const MenuItem* list = shown_list(snapshot, kKestrumList);
  if (!list) return std::nullopt;
  TouchMenuView view = start_menu_view(snapshot);
  append_menu_tabs(snapshot, plane, kKestrumTabs, view);
  append_list_entries(*list, ListTap::select, view);
  // A hidden description leaves the detail as it was and does not cost the view, unlike a missing
  // list.
  if (const MenuItem* desc = shown_item(snapshot, kKestrumDescription)) view.detail = menu_text_lines(desc->label);
  append_menu_footers(snapshot, plane, view);
  return view;
}

}  // namespace vd::input
