/*
 * Turns one menu snapshot into the rows, tabs, footers and title that a touch screen draws.
 * build_touch_menu_view picks a builder by the menu's class name; the builder starts from
 * start_menu_view, which fills the header, and the append helpers then add to that same view. Game
 * text goes through touch_menu_text before it is shown, while positions go through the scene plane
 * to become client points. Nothing is kept between calls, so same_screen is there to compare two
 * separately built views.
 */
#include "touch/touch_menu_view.h"

#include <cstring>

namespace vd::input {

namespace {

using vd::menu::MenuItem;
using vd::menu::MenuSnapshot;
using vd::presentation::ClientPoint;
using vd::presentation::RetailScenePlane;

// Plain comparisons keep the locale out of it, and bytes of 0x80 and up, negative where char is
// signed, simply count as neither space nor digit.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

constexpr std::string_view kPlaceholder = "$MENU_";

// Markup removed: colour codes, "~~" pairs, "$MENU_" words and other dollar signs.
std::string strip_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // Both digits must be present: "~12Fire" becomes "Fire", while the tilde of "~1" at the end of
    // a text falls through and is kept.
    if (c == '~' && i + 2 < text.size() && is_digit(text[i + 1]) && is_digit(text[i + 2])) {
      i += 3;
    } else if (c == '~' && i + 1 < text.size() && text[i + 1] == '~') {
      i += 2;
    } else if (c == '$' && starts_with(text.substr(i), kPlaceholder)) {
      // The word runs up to the next white space, which stays in the output; touch_menu_text trims
      // or collapses it later. This test has to come before the plain dollar case, which would
      // drop only the sign and leave "MENU_" visible.
      i += kPlaceholder.size();
      while (i < text.size() && !is_space(text[i])) ++i;
    } else if (c == '$') {
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string touch_menu_text(std::string_view text) {
  // Markup goes first because removing a button word can leave spaces at the ends, which the
  // trimming below then takes off. t points into stripped, so stripped has to outlive it.
  std::string stripped = strip_markup(text);
  std::string_view t = stripped;
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  const size_t k = t.size();
  bool letter_spaced = k >= 3;
  // A heading counts as letter-spaced when each odd position holds a space, as in "T E A M". After
  // trimming the last byte is not a space, so a text of even length fails here.
  for (size_t i = 1; letter_spaced && i < k; i += 2) letter_spaced = t[i] == ' ';
  std::string out;
  out.reserve(k);
  if (letter_spaced) {
    // Trimmed, so runs of spaces lie between kept bytes.
    size_t run = 0;
    for (char c : t) {
      if (c == ' ') {
        ++run;
        continue;
      }
      // One or two spaces only separate letters and are dropped; three or more mark a word gap. "T
      // E A M   M E N U" becomes "TEAM MENU".
      if (run >= 3) out.push_back(' ');
      run = 0;
      out.push_back(c);
    }
  } else {
    bool in_space = false;
    for (char c : t) {
      if (is_space(c)) {
        in_space = true;
        continue;
      }
      // The space is written only once another kept byte follows, so a run of mixed white space
      // gives exactly one.
      if (in_space) out.push_back(' ');
      in_space = false;
      out.push_back(c);
    }
  }
  return out;
}

// The views point into the caller's text and are valid only as long as it is. There is at least
// one line: an empty text gives one empty line, and "a\n" gives "a" and an empty one.
std::vector<std::string_view> menu_raw_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string> menu_text_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view raw : menu_raw_lines(text)) {
    std::string line = touch_menu_text(raw);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

// The first item of that name wins. The pointer leads into the snapshot, so it must not outlive
// it; null means no such item.
const MenuItem* find_menu_item(const MenuSnapshot& snapshot, std::string_view name) {
  for (const MenuItem& item : snapshot.items)
    if (item.name == name) return &item;
  return nullptr;
}

bool menu_item_shown(const MenuItem& item) {
  return (item.flags & vd::menu::kItemEnabled) && !(item.flags & vd::menu::kItemHidden);
}

ClientPoint menu_item_centre(const vd::menu::SceneRect& rect, const RetailScenePlane& plane) {
  // Summed as 64-bit integers so that no pair of guest values can overflow.
  const int64_t sx = int64_t{rect.left} + rect.right, sy = int64_t{rect.bottom} + rect.top;
  return plane.to_client({static_cast<float>(sx) / 2.0f, static_cast<float>(sy) / 2.0f});
}

// Tries the item named "label_" plus the menu's name first, then items whose names start with
// "title". Hidden items and labels that clean to nothing are passed over, and the result is empty
// if neither pass finds text. The enabled flag is not asked for here, unlike in menu_item_shown.
std::string menu_title(const MenuSnapshot& snapshot) {
  const std::string key = "label_" + snapshot.name;
  for (const MenuItem& item : snapshot.items) {
    if (item.name != key || (item.flags & vd::menu::kItemHidden)) continue;
    std::string t = touch_menu_text(item.label);
    if (!t.empty()) return t;
  }
  for (const MenuItem& item : snapshot.items) {
    if (!starts_with(item.name, "title") || (item.flags & vd::menu::kItemHidden)) continue;
    std::string t = touch_menu_text(item.label);
    if (!t.empty()) return t;
  }
  return {};
}

TouchMenuView start_menu_view(const MenuSnapshot& snapshot) {
  TouchMenuView view;
  view.address = snapshot.address;
  view.menu = snapshot.name;
  view.class_name = snapshot.class_name;
  view.title = menu_title(snapshot);
  return view;
}

// For "$MENU_DROP Drop item" the token is "$MENU_DROP" and the label "Drop item". Only the first
// button word becomes the token; cleaning removes any later ones from the label too.
std::optional<TouchMenuFooter> menu_footer(const MenuItem& item, const RetailScenePlane& plane) {
  if (!menu_item_shown(item) || item.label.size() < kPlaceholder.size()) return std::nullopt;
  const std::string_view label = item.label;
  const size_t at = label.find(kPlaceholder);
  if (at == std::string_view::npos) return std::nullopt;
  size_t end = at + kPlaceholder.size();
  while (end < label.size() && !is_space(label[end])) ++end;
  TouchMenuFooter footer;
  footer.token = std::string(label.substr(at, end - at));
  footer.label = touch_menu_text(label);
  footer.point = menu_item_centre(item.rect, plane);
  if (footer.token == "$MENU_DROP") {
    footer.action = static_cast<uint8_t>(TouchAction::menu_right_shoulder);
    footer.has_action = true;
  }
  return footer;
}

void append_menu_footers(const MenuSnapshot& snapshot, const RetailScenePlane& plane, TouchMenuView& view) {
  for (const MenuItem& item : snapshot.items) {
    if (!starts_with(item.name, "desctext")) continue;
    std::optional<TouchMenuFooter> footer = menu_footer(item, plane);
    if (!footer) continue;
    bool seen = false;
    // Compares against what the view already holds, so footers added by an earlier step also block
    // a repeat of their token.
    for (const TouchMenuFooter& f : view.footers) seen = seen || f.token == footer->token;
    if (!seen) view.footers.push_back(std::move(*footer));
  }
}

// Tabs come out in the order of names, not of the snapshot; a name that is absent, not shown or
// without text leaves no gap.
void append_menu_tabs(const MenuSnapshot& snapshot, const RetailScenePlane& plane,
                      std::span<const std::string_view> names, TouchMenuView& view) {
  for (std::string_view name : names) {
    const MenuItem* item = find_menu_item(snapshot, name);
    if (!item || !menu_item_shown(*item)) continue;
    std::string label = touch_menu_text(item->label);
    if (label.empty()) continue;
    view.tabs.push_back({std::move(label), (item->flags & 0x01) != 0, menu_item_centre(item->rect, plane)});
  }
}

void append_list_entries(const MenuItem& list, ListTap tap, TouchMenuView& view) {
  // Set before the list box is checked, so the view stops wrapping even when the item has no list.
  view.wraps = false;
  if (!list.list_box) return;
  const vd::menu::ListBoxState& box = *list.list_box;
  for (size_t i = 0; i < box.entries.size(); ++i) {
    TouchMenuRow row;
    row.label = touch_menu_text(box.entries[i]);
    // There may be fewer value rows than entries; the entries beyond them keep an empty value.
    if (i < box.values.size()) {
      std::string joined;
      for (const std::string& column : box.values[i]) {
        if (!joined.empty()) joined.push_back(' ');
        joined += column;
      }
      row.value = touch_menu_text(joined);
    }
    // Compared as a signed 64-bit number, so a negative selection matches no entry.
    row.focused = static_cast<int64_t>(i) == box.selected;
    // With ListTap::select, a tap on an unselected entry only moves the selection; the entry
    // confirms once it is the selected one.
    row.confirm = row.focused || tap == ListTap::activate;
    row.slot = static_cast<int32_t>(list.slot);
    row.entry = static_cast<int32_t>(i);
    // The index is the row's place in the view, not the entry number, because the view may hold
    // rows already.
    if (row.focused) view.focused_row = static_cast<int32_t>(view.rows.size());
    view.rows.push_back(std::move(row));
  }
}

std::optional<TouchMenuView> build_row_menu_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  TouchMenuView view = start_menu_view(snapshot);
  for (int32_t index : snapshot.rows) {
    // Row indices come from the snapshot and are range-checked before use, as is value_item below.
    if (index < 0 || static_cast<size_t>(index) >= snapshot.items.size()) continue;
    const MenuItem& item = snapshot.items[index];
    if (!menu_item_shown(item)) continue;
    TouchMenuRow row;
    row.label = touch_menu_text(item.label);
    row.fill = item.fill;
    if (item.value_item >= 0 && static_cast<size_t>(item.value_item) < snapshot.items.size()) {
      const MenuItem& value = snapshot.items[item.value_item];
      row.value = touch_menu_text(value.label);
      // A fill on the value item overrides the row item's own; without one, the item's fill stays.
      if (value.fill) row.fill = value.fill;
    }
    row.clicks = !item.use.empty();
    row.steps = !item.left.empty() || !item.right.empty();
    row.focused = index == snapshot.focus;
    // Skipped rows shift the positions: with rows 3, 5 and 7, item 5 hidden and the focus on 7,
    // focused_row is 1.
    if (row.focused) view.focused_row = static_cast<int32_t>(view.rows.size());
    row.slot = static_cast<int32_t>(item.slot);
    row.point = menu_item_centre(item.rect, plane);
    view.rows.push_back(std::move(row));
  }
  if (view.rows.empty()) return std::nullopt;
  append_menu_footers(snapshot, plane, view);
  return view;
}

// The header's extern declaration gives this const array external linkage. Its size is fixed at 10
// there as well, so a new class means changing both places.
const ReplacedClass kReplacedClasses[10] = {
    {"CMenuMain", build_row_menu_view},         {"CMenuOptions", build_row_menu_view},
    {"CMenuPDA", build_row_menu_view},          {"CMenuTeam", build_team_view},
    {"CMenuShop", build_shop_view},             {"CMenuCodex", build_codex_view},
    {"CMenuWorldMap", build_worldmap_view},     {"CMenuReviewPaths", build_review_view},
    {"CMenuRegion", build_region_view},         {"CMenuKestrum", build_kestrum_view},
};

// An empty result can also come from the builder itself, as when build_row_menu_view finds no row
// to show.
std::optional<TouchMenuView> build_touch_menu_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  if (snapshot.popup) return std::nullopt;
  for (const ReplacedClass& c : kReplacedClasses)
    if (snapshot.class_name == c.class_name) return c.build(snapshot, plane);
  return std::nullopt;
}

bool TouchMenuView::same_screen(const TouchMenuView& other) const {
  // The row counts are compared first, which lets the loop below index both vectors with one
  // counter. Focus, tabs and footers do not count as a change of screen.
  if (address != other.address || menu != other.menu || title != other.title || rows.size() != other.rows.size())
    return false;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].slot != other.rows[i].slot || rows[i].entry != other.rows[i].entry) return false;
  return true;
}

}  // namespace vd::input
