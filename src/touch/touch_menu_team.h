// The team menu's touch views: the party summary, the hero roster and the detail pages of
// one hero (stats, skills, gear, AI settings), told apart by the menu's mode; and the helpers
// they share with the other screen views (facts, labelled rows, rank pips).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "game/guest_readers.h"
#include "touch/touch_menu_view.h"

namespace vd::input {

// A row's label item and value item, by name.
struct LabelledValue {
  std::string_view label;
  std::string_view value;
};

// The detail pages (modes 2 to 6).
std::optional<TouchMenuView> build_team_details_view(const vd::menu::MenuSnapshot& snapshot,
                                                     const vd::presentation::RetailScenePlane& plane);

// "Level 5"; a fallen hero also shows the price of a revive.
std::string hero_level(const vd::native::HeroRecord& hero);
// "rank 2/3" from a run of the game's rank pips (U+00D7 .. U+00DB); none for anything else.
std::optional<std::string> skill_rank_text(std::string_view text);
// A fact of that label with the shown value item's cleaned label; nothing when either is empty.
void append_fact(const vd::menu::MenuSnapshot& snapshot, std::string_view label, std::string_view value_item,
                 TouchMenuView& view);
// One row per pair whose label item is shown; the lit label item holds the focus.
void append_labelled_rows(const vd::menu::MenuSnapshot& snapshot, std::span<const LabelledValue> pairs,
                          TouchMenuView& view);
// The icon tokens of a skill text spelled out ("$DMG_FIRE" is "fire damage").
std::string expand_icon_tokens(std::string_view line);

}  // namespace vd::input
