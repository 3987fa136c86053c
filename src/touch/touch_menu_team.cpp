/*
 * Builds the touch view of the team menu, whose content depends on the snapshot's mode: 0 lists
 * the party slots, 1 the hero roster, and 2 to 6 are the detail pages of one hero.
 * `build_team_view` picks the builder, which starts from `start_menu_view` and adds rows, facts
 * and detail lines from items looked up by name. Footers come after the content, and the detail
 * pages then adjust them. A builder returns nothing when the rows or tabs it depends on are
 * missing. The snapshot is only read, so no state passes from one call to the next.
 */
#include "touch/touch_menu_team.h"

#include <cctype>

#include "game/extraction_revive.h"

namespace vd::input {

namespace {

using vd::menu::MenuItem;
using vd::menu::MenuSnapshot;
using vd::presentation::RetailScenePlane;

constexpr std::string_view kPartySummaries[] = {"char_summary01", "char_summary02", "char_summary03",
                                                "char_summary04"};
constexpr std::string_view kRosterList = "roster_portrait01";
constexpr std::string_view kRosterMiddleCard = "roster_summary02";
constexpr std::string_view kDetailTabs[] = {"detail_option01_text", "detail_option02_text", "detail_option03_text",
                                            "detail_option04_text"};
constexpr LabelledValue kStats[] = {
    {"label_body", "body"}, {"label_focus", "focus"}, {"label_strike", "strike"}, {"label_speed", "speed"}};
constexpr LabelledValue kDerivedStats[] = {{"label_hp", "health"},
                                           {"label_ep", "energy"},
                                           {"label_dmg", "damage"},
                                           {"label_atk", "attack"},
                                           {"label_def", "defense"}};
// A token prefix found in description text, and the words written after the name that follows it.
struct IconToken {
  std::string_view token, suffix;
};
constexpr IconToken kIconTokens[] = {{"$DMG_", " damage"}, {"$RES_", " resistance"}};
constexpr std::string_view kGearLists[] = {"equipment", "equipment_inv"};
constexpr LabelledValue kAiSettings[] = {{"label_ai_heal_pickup", "ai_heal_pickup"},
                                         {"label_ai_heal", "ai_heal"},
                                         {"label_ai_level", "ai_level"},
                                         {"label_ai_power", "ai_power"},
                                         {"label_ai_auto_traits", "ai_auto_traits"},
                                         {"label_ai_auto_skills", "ai_auto_skills"},
                                         {"label_ai_auto_equip", "ai_auto_equip"}};
constexpr std::string_view kAssignHelp = "assign_help";

// The cleaned label of the named item when it is shown, else empty.
std::string shown_label(const MenuSnapshot& snapshot, std::string_view name) {
  const MenuItem* item = find_menu_item(snapshot, name);
  return item && menu_item_shown(*item) ? touch_menu_text(item->label) : std::string();
}

const MenuItem* shown_item(const MenuSnapshot& snapshot, std::string_view name) {
  const MenuItem* item = find_menu_item(snapshot, name);
  return item && menu_item_shown(*item) ? item : nullptr;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 0x7F can have.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Makes a footer that sends a menu action of its own and is not read from a menu item. With `hold`
// set, the action is meant to be held and not tapped.
TouchMenuFooter action_footer(std::string label, TouchAction action, bool hold = false) {
  TouchMenuFooter f;
  f.label = std::move(label);
  f.action = static_cast<uint8_t>(action);
  f.has_action = true;
  f.hold = hold;
  return f;
}

// One stat description line: a "($RES_KEY)" reference becomes the label of "resist_key".
std::string stat_line(const MenuSnapshot& snapshot, std::string_view line) {
  const size_t open = line.find("($RES_");
  // A missing opening makes `close` npos as well, so the one test below covers both a line without
  // a reference and one whose bracket is never closed.
  const size_t close = open == std::string_view::npos ? open : line.find(')', open + 6);
  if (close == std::string_view::npos) return touch_menu_text(line);
  std::string out = touch_menu_text(line.substr(0, open));
  // The opening "($RES_" is 6 characters long. In "Raises ($RES_FIRE)" open is 7 and close is 17,
  // so the key is the 4 characters from 13, and the label looked up is "resist_fire". Text after
  // the bracket is dropped, and a hidden label leaves just the text before it.
  std::string resist = shown_label(snapshot, "resist_" + lowered(line.substr(open + 6, close - open - 6)));
  if (!resist.empty()) {
    out += ' ';
    out += resist;
  }
  return out;
}

std::optional<TouchMenuView> build_party_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  TouchMenuView view = start_menu_view(snapshot);
  for (std::string_view name : kPartySummaries) {
    const MenuItem* item = shown_item(snapshot, name);
    if (!item) continue;
    TouchMenuRow row;
    // The hero's name comes first, then the item's own label; a shown slot with neither still gets
    // a row, so it can be tapped.
    if (item->hero)
      row.label = item->hero->display_name;
    else if (!item->label.empty())
      row.label = touch_menu_text(item->label);
    else
      row.label = "Empty slot";
    if (item->hero) row.value = hero_level(*item->hero);
    // These rows are answered with a click, so they carry the item's centre in `point`; roster
    // rows carry a list entry instead.
    row.clicks = true;
    // Bit 0 of the item's flags marks the focus, here and in append_labelled_rows.
    row.focused = (item->flags & 0x01) != 0;
    if (row.focused) view.focused_row = static_cast<int32_t>(view.rows.size());
    row.slot = static_cast<int32_t>(item->slot);
    row.point = menu_item_centre(item->rect, plane);
    view.rows.push_back(std::move(row));
  }
  if (view.rows.empty()) return std::nullopt;
  append_menu_footers(snapshot, plane, view);
  return view;
}

std::optional<TouchMenuView> build_roster_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  const MenuItem* list = find_menu_item(snapshot, kRosterList);
  const MenuItem* card = find_menu_item(snapshot, kRosterMiddleCard);
  // Only the presence of both items matters here, not whether they are shown. The card is needed
  // for its masks_locked flag.
  if (!list || !card || !list->list_box) return std::nullopt;
  const size_t n = list->list_box->entries.size();
  // Heroes are indexed in step with the list entries, so the two counts must agree. Refusing zero
  // also keeps the modulo below from dividing by zero.
  if (n == 0 || list->heroes.size() != n) return std::nullopt;
  TouchMenuView view = start_menu_view(snapshot);
  view.list_count = static_cast<int32_t>(n);
  // The focused hero is the one after the list's selected entry, wrapping at the end: with 5
  // entries, selected 1 gives 2 and selected 4 gives 0. The sum is widened to 64 bits so that
  // adding 1 cannot overflow.
  view.list_focus = static_cast<int32_t>((int64_t{list->list_box->selected} + 1) % static_cast<int64_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const std::optional<vd::native::HeroRecord>& hero = list->heroes[i];
    // Locked heroes are left out only while the card masks them. list_count and `entry` still
    // count them: if hero 1 is skipped, row 1 has entry 2. Should the focused entry be skipped, no
    // row is marked as focused.
    if (!hero || (!hero->unlocked && card->masks_locked)) continue;
    TouchMenuRow row;
    row.label = hero->display_name;
    row.value = hero_level(*hero);
    row.slot = static_cast<int32_t>(list->slot);
    row.entry = static_cast<int32_t>(i);
    row.focused = static_cast<int32_t>(i) == view.list_focus;
    if (row.focused) view.focused_row = static_cast<int32_t>(view.rows.size());
    view.rows.push_back(std::move(row));
  }
  if (view.rows.empty()) return std::nullopt;
  append_menu_footers(snapshot, plane, view);
  return view;
}

}  // namespace

// Level 12 reads "Level 12". A fallen hero's text adds the revive cost, which revive_cost works
// out from the level.
std::string hero_level(const vd::native::HeroRecord& hero) {
  if (hero.fallen)
    return "Fallen, level " + std::to_string(hero.level) + ", revive " +
           std::to_string(vd::extraction::revive_cost(hero.level));
  return "Level " + std::to_string(hero.level);
}

// Turns a string of rank pips into words. Each pip is two bytes, 0xC3 and then 0x97 to 0x9B;
// anything else gives no value, which lets callers treat the string as ordinary text. Second bytes
// 0x99, 0x99, 0x97, 0x9B give "rank 2/3": two filled, three counted, the last one ignored.
std::optional<std::string> skill_rank_text(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  int filled = 0, all = 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    const unsigned char lead = static_cast<unsigned char>(text[i]), pip = static_cast<unsigned char>(text[i + 1]);
    if (lead != 0xC3 || pip < 0x97 || pip > 0x9B) return std::nullopt;
    // Accepted as part of the string but not counted as a rank.
    if (pip == 0x9B) continue;
    ++all;
    if (pip == 0x99 || pip == 0x9A) ++filled;
  }
  // A string made only of ignored pips gives no rank, not "rank 0/0".
  if (all == 0) return std::nullopt;
  return "rank " + std::to_string(filled) + "/" + std::to_string(all);
}

// Adds nothing when the label is empty or the value is hidden or blank. The label is copied into
// the fact, so callers may pass the temporary string that shown_label returns.
void append_fact(const MenuSnapshot& snapshot, std::string_view label, std::string_view value_item,
                 TouchMenuView& view) {
  std::string value = shown_label(snapshot, value_item);
  if (label.empty() || value.empty()) return;
  view.facts.push_back({std::string(label), std::move(value), false});
}

// The label item decides whether there is a row, its slot and its focus. A hidden value item
// leaves the value empty but keeps the row. Both lists of pairs give rows in their own order.
void append_labelled_rows(const MenuSnapshot& snapshot, std::span<const LabelledValue> pairs, TouchMenuView& view) {
  for (const LabelledValue& pair : pairs) {
    const MenuItem* label = shown_item(snapshot, pair.label);
    if (!label) continue;
    TouchMenuRow row;
    row.label = touch_menu_text(label->label);
    row.value = shown_label(snapshot, pair.value);
    row.focused = row.confirm = (label->flags & 0x01) != 0;
    row.slot = static_cast<int32_t>(label->slot);
    if (row.focused) view.focused_row = static_cast<int32_t>(view.rows.size());
    view.rows.push_back(std::move(row));
  }
}

// Replaces tokens from left to right, so "Adds $RES_COLD and $DMG_FIRE." becomes "Adds cold
// resistance and fire damage." Text between tokens is copied unchanged.
std::string expand_icon_tokens(std::string_view line) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t best = std::string_view::npos;
    const IconToken* token = nullptr;
    // Looks for the nearest token of either kind from `at` on; taking the first kind that matches
    // would skip over an earlier token of the other kind.
    for (const IconToken& t : kIconTokens) {
      size_t p = line.find(t.token, at);
      if (p != std::string_view::npos && p < best) {
        best = p;
        token = &t;
      }
    }
    if (!token) {
      out.append(line.substr(at));
      return out;
    }
    out.append(line.substr(at, best - at));
    size_t p = best + token->token.size();
    // The name runs over letters and underscores, so a digit, space or full stop ends it and stays
    // in the text. `at` then moves past the whole token, so the loop makes progress even when the
    // name is empty.
    while (p < line.size() && (std::isalpha(static_cast<unsigned char>(line[p])) || line[p] == '_')) {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(line[p]))));
      ++p;
    }
    out.append(token->suffix);
    at = p;
  }
}

// Any mode above 1 goes to the details builder, which itself turns down the ones it has no page
// for.
std::optional<TouchMenuView> build_team_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  if (!snapshot.mode) return std::nullopt;
  if (*snapshot.mode == 0) return build_party_view(snapshot, plane);
  if (*snapshot.mode == 1) return build_roster_view(snapshot, plane);
  return build_team_details_view(snapshot, plane);
}

// Mode 2 is the stats page, 4 the gear, 5 the AI settings, and 3 and 6 both the skills. Other
// modes give no view, and neither does a page without tabs.
std::optional<TouchMenuView> build_team_details_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  if (!snapshot.mode) return std::nullopt;
  const uint32_t mode = *snapshot.mode;
  TouchMenuView view = start_menu_view(snapshot);
  // Replaces the title even when the name is hidden, in which case the title is empty.
  view.title = shown_label(snapshot, "name");
  append_menu_tabs(snapshot, plane, kDetailTabs, view);
  append_fact(snapshot, "Level", "level", view);
  const bool skills = mode == 3 || mode == 6;
  if (mode == 2) {
    append_labelled_rows(snapshot, kStats, view);
    append_fact(snapshot, shown_label(snapshot, "label_statpoints"), "points_stats", view);
    for (const LabelledValue& pair : kDerivedStats) {
      std::string a = shown_label(snapshot, pair.label), b = shown_label(snapshot, pair.value);
      if (!a.empty() && !b.empty()) view.detail.push_back(a + " " + b);
    }
    if (const MenuItem* desc = shown_item(snapshot, "stat_desc")) {
      // Raw lines are needed because stat_line has to find the "($RES_" reference before the text
      // is cleaned.
      for (std::string_view line : menu_raw_lines(desc->label)) {
        std::string text = stat_line(snapshot, line);
        if (!text.empty()) view.detail.push_back(std::move(text));
      }
    }
  } else if (mode == 4) {
    for (std::string_view name : kGearLists) {
      const MenuItem* list = find_menu_item(snapshot, name);
      // A gear list is used only while it has the focus, so the rows follow the player from one
      // list to the other.
      if (list && list->list_box && list->focused && menu_item_shown(*list))
        append_list_entries(*list, ListTap::select, view);
    }
    for (TouchMenuRow& row : view.rows) {
      const std::string& l = row.label;
      // Strips the frame from heading entries. Prefix and suffix are 6 characters each, so "--- [
      // Weapons ] ---", 19 long, leaves the 7 characters from 6. The length test requires at least
      // one character between them.
      if (l.size() > 12 && l.compare(0, 6, "--- [ ") == 0 && l.compare(l.size() - 6, 6, " ] ---") == 0)
        row.label = l.substr(6, l.size() - 12);
    }
    append_fact(snapshot, shown_label(snapshot, "inventory_count_title"), "inventory_count", view);
    if (const MenuItem* desc = shown_item(snapshot, "equipment_desc")) view.detail = menu_text_lines(desc->label);
  } else if (mode == 5) {
    append_labelled_rows(snapshot, kAiSettings, view);
    if (const MenuItem* desc = shown_item(snapshot, "ai_desc")) view.detail = menu_text_lines(desc->label);
  } else if (skills) {
    if (const MenuItem* desc = shown_item(snapshot, "skill_desc")) {
      // The title and rank are added only along with a shown description, and go ahead of its
      // lines.
      std::string title = shown_label(snapshot, "skill_title");
      if (!title.empty()) view.detail.push_back(std::move(title));
      if (const MenuItem* ranks = shown_item(snapshot, "skill_ranks"))
        if (std::optional<std::string> rank = skill_rank_text(ranks->label)) view.detail.push_back(std::move(*rank));
      for (std::string_view line : menu_raw_lines(desc->label)) {
        // Tokens are expanded first, so the cleaning works on words and not on raw tokens.
        std::string text = touch_menu_text(expand_icon_tokens(line));
        if (!text.empty()) view.detail.push_back(std::move(text));
      }
    }
    const MenuItem* list = find_menu_item(snapshot, "skill_list");
    if (list && list->list_box && menu_item_shown(*list)) {
      const size_t first = view.rows.size();
      append_list_entries(*list, ListTap::select, view);
      const vd::menu::ListBoxState& box = *list->list_box;
      for (size_t r = first; r < view.rows.size(); ++r) {
        // A negative entry turns into a very large index here, fails the bounds check below and
        // leaves the value empty.
        const size_t entry = static_cast<size_t>(view.rows[r].entry);
        std::string value;
        if (entry < box.values.size()) {
          for (const std::string& column : box.values[entry]) {
            // A column of pips is shown as a rank and other columns as cleaned text. Non-empty
            // parts are joined with commas, as in "rank 2/3, Passive", and replace the value the
            // row had.
            std::optional<std::string> rank = skill_rank_text(column);
            std::string part = rank ? *rank : touch_menu_text(column);
            if (part.empty()) continue;
            if (!value.empty()) value += ", ";
            value += part;
          }
        }
        view.rows[r].value = std::move(value);
      }
      append_fact(snapshot, shown_label(snapshot, "label_skillpoints"), "points_skills", view);
    }
  } else {
    return std::nullopt;
  }
  if (view.tabs.empty()) return std::nullopt;
  append_menu_footers(snapshot, plane, view);
  // While a skill is being assigned, the footers are replaced by the three power choices and the
  // back footer, renamed but with its own action kept. Returning here also leaves out the help and
  // "Next hero" footers.
  if (skills && snapshot.assigning_skill) {
    std::vector<TouchMenuFooter> kept;
    kept.push_back(action_footer("Power 1", TouchAction::menu_a));
    kept.push_back(action_footer("Power 2", TouchAction::menu_b));
    kept.push_back(action_footer("Power 3", TouchAction::menu_x));
    for (TouchMenuFooter& f : view.footers) {
      if (f.token != "$MENU_BACK") continue;
      f.label = "Cancel";
      kept.push_back(std::move(f));
    }
    // Assigned after the loop, because the loop still moves footers out of the old vector.
    view.footers = std::move(kept);
    return view;
  }
  if (skills) {
    for (TouchMenuFooter& f : view.footers) {
      if (f.token != "$MENU_DETAILS") continue;
      // The details footer holds the left trigger for as long as it is pressed, instead of sending
      // the action it came with.
      f.action = static_cast<uint8_t>(TouchAction::menu_left_trigger);
      f.has_action = f.hold = true;
    }
    if (const MenuItem* help = find_menu_item(snapshot, kAssignHelp))
      if (std::optional<TouchMenuFooter> f = menu_footer(*help, plane)) view.footers.push_back(std::move(*f));
  }
  // Added last, on each detail page that is not assigning a skill.
  view.footers.push_back(action_footer("Next hero", TouchAction::menu_right_trigger));
  return view;
}

}  // namespace vd::input
