// The team menu's touch views: party summary, roster and the hero detail pages.
#include <gtest/gtest.h>

#include "game/extraction_revive.h"
#include "touch/touch_menu_team.h"
#include "touch_menu_fixture.h"

using namespace vd::input;
using tmenu::kLit;
using tmenu::kShown;
using tmenu::Snap;
using vd::native::HeroRecord;

namespace {

// The defaults give an unlocked, living hero, so a caller spells out a flag just where the case
// depends on it. Reaching fallen means passing unlocked too, as in hero("A", 7, true, true).
HeroRecord hero(std::string name, int level, bool unlocked = true, bool fallen = false) {
  HeroRecord h;
  h.display_name = std::move(name);
  h.level = level;
  h.unlocked = unlocked;
  h.fallen = fallen;
  return h;
}

// The mode picks the page to build: 0 is the party summary, 1 the roster, 2 the stats, 3 and 6 the
// skills, 4 the gear and 5 the AI page. Mode 9 gives no view.
Snap team(uint32_t mode) {
  Snap m("CMenuTeam", "team");
  m.s.mode = mode;
  return m;
}

// Keeps the order of the footers, so comparing the result with a list checks their sequence as
// well as their labels.
std::vector<std::string> footer_labels(const TouchMenuView& v) {
  std::vector<std::string> out;
  for (const TouchMenuFooter& f : v.footers) out.push_back(f.label);
  return out;
}

// Four slots go in and three rows come out, because the hidden one is dropped while the empty one
// stays as a placeholder. A hero's name keeps its "~01" prefix, but the plain item text
// "~02Recruit" loses its own.
TEST(TeamView, PartySummaryShowsHeroesAsStoredAndEmptySlots) {
  Snap m = team(0);
  // item() returns an index that at() takes, which is how a hero is attached afterwards. With a
  // hero present the row shows the hero's name and level and not this text.
  int a = m.item("char_summary01", "ignored");
  m.at(a).hero = hero("~01Ana", 4);  // the display name is shown as stored
  m.item("char_summary02", "");
  m.item("char_summary03", "~02Recruit", kShown | kLit);
  m.item("char_summary04", "Hidden", kShown | vd::menu::kItemHidden);
  m.item("desctext0", "$MENU_BACK Back");
  auto v = build_touch_menu_view(m.s, tmenu::plane());
  ASSERT_TRUE(v);
  ASSERT_EQ(v->rows.size(), 3u);
  EXPECT_EQ(v->rows[0].label, "~01Ana");
  EXPECT_EQ(v->rows[0].value, "Level 4");
  EXPECT_EQ(v->rows[1].label, "Empty slot");
  EXPECT_EQ(v->rows[1].value, "");
  EXPECT_EQ(v->rows[2].label, "Recruit");
  EXPECT_TRUE(v->rows[2].clicks);
  EXPECT_EQ(v->focused_row, 2);
  EXPECT_EQ(v->footers.size(), 1u);
  // A summary without any slot item yields no view, and neither does the snapshot below, which has
  // a slot but was given neither the second name nor a mode.
  Snap none = team(0);
  EXPECT_FALSE(build_touch_menu_view(none.s, tmenu::plane()));
  Snap unmoded("CMenuTeam");
  unmoded.item("char_summary01", "x");
  EXPECT_FALSE(build_touch_menu_view(unmoded.s, tmenu::plane()));
}

// Runs twice because a locked hero is left out just when the middle card, roster_summary02, has
// masks_locked set. An entry without a hero is left out in both runs.
TEST(TeamView, RosterFocusFollowsTheMiddleCardAndLockedHeroesAreLeftOut) {
  for (bool masks : {true, false}) {
    Snap m = team(1);
    // The list stands at entry 3 while the expected focus is entry 0: the middle card is one
    // further on, and 3 + 1 wraps round the four entries to 0.
    int l = m.list("roster_portrait01", {"a", "b", "c", "d"}, 3);
    m.at(l).slot = 9;
    // The heroes run parallel to the entries, one optional record for each. The third has none, so
    // "c" never becomes a row.
    m.at(l).heroes = {hero("Ana", 1), hero("Bo", 2, false), std::nullopt, hero("Dee", 3)};
    int card = m.item("roster_summary02", "");
    m.at(card).masks_locked = masks;
    auto v = build_touch_menu_view(m.s, tmenu::plane());
    ASSERT_TRUE(v);
    // The count and the focus are in list entries, including those without a row, since the
    // controller has to step over them as well. focused_row is an index into the rows; both are 0
    // here because Ana comes first in each.
    EXPECT_EQ(v->list_count, 4);
    EXPECT_EQ(v->list_focus, 0);
    EXPECT_EQ(v->focused_row, 0);
    EXPECT_TRUE(v->rows[0].focused);
    std::vector<std::string> names;
    for (const TouchMenuRow& r : v->rows) names.push_back(r.label);
    EXPECT_EQ(names, masks ? std::vector<std::string>({"Ana", "Dee"}) : std::vector<std::string>({"Ana", "Bo", "Dee"}));
    // Dee is row 1 or row 2 depending on the run, yet her entry stays 3. The entry and not the row
    // index is the position in the game's list.
    EXPECT_EQ(v->rows.back().entry, 3);
    EXPECT_EQ(v->rows.back().slot, 9);
    EXPECT_TRUE(v->rows.back().confirm);
  }
  // One hero for two entries is refused as a whole, with no partial roster. Adding the second
  // makes the same snapshot valid.
  Snap bad = team(1);
  int l = bad.list("roster_portrait01", {"a", "b"}, 0);
  bad.at(l).heroes = {hero("Ana", 1)};
  bad.item("roster_summary02", "");
  EXPECT_FALSE(build_touch_menu_view(bad.s, tmenu::plane())) << "hero count differs from the entries";
  bad.at(l).heroes.push_back(hero("Bo", 1));
  EXPECT_TRUE(build_touch_menu_view(bad.s, tmenu::plane()));
  // Removes the item added last, the middle card, without which the focus can't be told.
  bad.s.items.pop_back();
  EXPECT_FALSE(build_touch_menu_view(bad.s, tmenu::plane())) << "no middle card";
}

TEST(TeamView, HeroLevelText) {
  EXPECT_EQ(hero_level(hero("A", 12)), "Level 12");
  // The expected cost comes from revive_cost itself, so a new price formula needs no change here;
  // just the wording and the level are fixed.
  EXPECT_EQ(hero_level(hero("A", 7, true, true)), "Fallen, level 7, revive " + std::to_string(vd::extraction::revive_cost(7)));
  // The roster shows it too.
  Snap m = team(1);
  int l = m.list("roster_portrait01", {"a"}, 0);
  m.at(l).heroes = {hero("Ana", 7, true, true)};
  m.item("roster_summary02", "");
  auto v = build_touch_menu_view(m.s, tmenu::plane());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->rows[0].value, "Fallen, level 7, revive " + std::to_string(vd::extraction::revive_cost(7)));
}

// A pip takes two bytes. The first case has four pips but a total of 3, because its last one is of
// the ignored kind that the third case holds alone. Text that can't be read as pips gives nullopt,
// not an empty rank.
TEST(TeamView, RankTextsFromPips) {
  struct Case {
    std::string text;
    std::optional<std::string> rank;
  } cases[] = {
      {"\xC3\x99\xC3\x9A\xC3\x97\xC3\x9B", "rank 2/3"},
      {"\xC3\x98\xC3\x98", "rank 0/2"},
      {"\xC3\x9B", std::nullopt},           // only ignored pips
      {"\xC3\x99\xC3", std::nullopt},       // odd length
      {"\xC3\x99x\x99", std::nullopt},      // another byte
      {"\xC3\x96", std::nullopt},           // below the pips
      {"", std::nullopt},
  };
  // The printed length narrows a failure down but doesn't always name the case: lengths 4 and 2
  // each occur twice in the table.
  for (const Case& c : cases) EXPECT_EQ(skill_rank_text(c.text), c.rank) << c.text.size();
}

// Rows are made from label items paired with the value item of the matching name. Other pairs go
// elsewhere: level and points become facts, while health becomes the first detail line.
TEST(TeamView, StatsPageRowsFactsAndResistanceLines) {
  Snap m = team(2);
  m.item("name", "~03Ana");
  m.item("detail_option01_text", "Stats", kShown | kLit);
  m.item("detail_option02_text", "Skills");
  m.item("level", "7");
  m.item("label_body", "Body");
  m.item("body", "10");
  m.item("label_focus", "Focus", kShown | kLit);
  // A hidden value leaves its row in place with an empty value. The label decides whether there is
  // a row, and its kLit flag makes this one focused and confirmable.
  m.item("focus", "8", kShown | vd::menu::kItemHidden);
  // With flags 0 the label isn't shown, so Strike gets no row and the page has two.
  m.item("label_strike", "Strike", 0);
  m.item("label_statpoints", "Points");
  m.item("points_stats", "3");
  m.item("label_hp", "Health");
  m.item("health", "120");
  // Energy has no value item, so it adds no detail line, unlike Health.
  m.item("label_ep", "Energy");
  m.item("resist_fire", "40%");
  // The first line takes its value from resist_fire and loses the text after the bracket. The
  // unclosed bracket stays as text without its dollar sign, the blank line goes, and the last
  // bracket is dropped because there is no resist_ice item.
  m.item("stat_desc", "Hardy ($RES_FIRE) rest\nCold ($RES_COLD\n\nNo resist ($RES_ICE)");
  m.item("desctext0", "$MENU_BACK Back");
  auto v = build_touch_menu_view(m.s, tmenu::plane());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->title, "Ana");
  ASSERT_EQ(v->tabs.size(), 2u);
  ASSERT_EQ(v->rows.size(), 2u);
  EXPECT_EQ(v->rows[0].label, "Body");
  EXPECT_EQ(v->rows[0].value, "10");
  EXPECT_FALSE(v->rows[0].confirm);
  EXPECT_EQ(v->rows[1].value, "");
  EXPECT_TRUE(v->rows[1].confirm);
  EXPECT_EQ(v->focused_row, 1);
  ASSERT_EQ(v->facts.size(), 2u);
  EXPECT_EQ(v->facts[0].label, "Level");
  EXPECT_EQ(v->facts[0].value, "7");
  EXPECT_EQ(v->facts[1].label, "Points");
  EXPECT_EQ(v->detail, (std::vector<std::string>{"Health 120", "Hardy 40%", "Cold (RES_COLD", "No resist"}));
  EXPECT_EQ(footer_labels(*v), (std::vector<std::string>{"Back", "Next hero"}));
  // No item supplies "Next hero"; the page adds it after the footers read from the items. The
  // controller tests show action 42 as menu-right-trigger.
  EXPECT_EQ(v->footers[1].action, 42);
  EXPECT_TRUE(v->footers[1].has_action);
  // No shown tab: no view.
  for (auto& it : m.s.items)
    if (it.name.rfind("detail_option", 0) == 0) it.flags |= vd::menu::kItemHidden;
  EXPECT_FALSE(build_touch_menu_view(m.s, tmenu::plane()));
  m.s.mode = 9;
  EXPECT_FALSE(build_touch_menu_view(m.s, tmenu::plane()));
}

TEST(TeamView, SkillPagesExpandTokensAndAssigningLeavesOnlyThePowerFooters) {
  for (uint32_t mode : {3u, 6u}) {
    Snap m = team(mode);
    m.item("detail_option03_text", "Skills", kShown | kLit);
    m.item("skill_title", "Blaze");
    m.item("skill_ranks", "\xC3\x99\xC3\x97");
    // A token's prefix gives the closing word and the rest is lower-cased with its underscore
    // kept: $RES_COLD_ICE becomes "cold_ice resistance". The full stop and the exclamation mark
    // end the token and survive.
    m.item("skill_desc", "Deals $DMG_FIRE.\nResists $RES_COLD_ICE!");
    // The two columns of an entry are joined with a comma into the row's value, the first one read
    // as pips. An empty first column leaves no comma behind, so Frost shows just "x".
    int l = m.list("skill_list", {"Blaze", "Frost"}, 0, {{"\xC3\x99\xC3\x99\xC3\x97", "Lv 2"}, {"", "~01x"}});
    m.at(l).flags = kShown;
    m.item("label_skillpoints", "Skill points");
    m.item("points_skills", "2");
    m.item("desctext0", "$MENU_BACK Back");
    m.item("desctext1", "$MENU_DETAILS Details");
    m.item("assign_help", "$MENU_ASSIGN Assign");
    auto v = build_touch_menu_view(m.s, tmenu::plane());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->detail,
              (std::vector<std::string>{"Blaze", "rank 1/2", "Deals fire damage.", "Resists cold_ice resistance!"}));
    ASSERT_EQ(v->rows.size(), 2u);
    EXPECT_EQ(v->rows[0].value, "rank 2/3, Lv 2");
    EXPECT_EQ(v->rows[1].value, "x");
    ASSERT_EQ(v->facts.size(), 1u);
    EXPECT_EQ(v->facts[0].label, "Skill points");
    EXPECT_EQ(footer_labels(*v), (std::vector<std::string>{"Back", "Details", "Assign", "Next hero"}));
    EXPECT_EQ(v->footers[1].action, 43);
    EXPECT_TRUE(v->footers[1].hold);
    EXPECT_TRUE(v->footers[1].has_action);
    // The assign token has no action of its own, unlike the details token, which maps to 43 and is
    // held.
    EXPECT_FALSE(v->footers[2].has_action);

    // While a skill is being assigned the page's own footers all give way to three power choices
    // and a cancel, which carries the same $MENU_BACK token as the Back item.
    m.s.assigning_skill = 1;
    auto a = build_touch_menu_view(m.s, tmenu::plane());
    ASSERT_TRUE(a);
    EXPECT_EQ(footer_labels(*a), (std::vector<std::string>{"Power 1", "Power 2", "Power 3", "Cancel"}));
    EXPECT_EQ(a->footers[0].action, 36);
    EXPECT_EQ(a->footers[1].action, 37);
    EXPECT_EQ(a->footers[2].action, 38);
    EXPECT_TRUE(a->footers[0].has_action && !a->footers[0].hold);
    EXPECT_EQ(a->footers[3].token, "$MENU_BACK");
  }
}

// Of the two lists the one marked focused supplies the rows, so Sword from the equipment list
// doesn't appear.
TEST(TeamView, GearPageListsTheFocusedListWithPlainHeadings) {
  Snap m = team(4);
  m.item("detail_option04_text", "Gear", kShown | kLit);
  m.list("equipment", {"Sword"}, 0);
  // A heading needs 6 bytes of marks on either side, 12 in all. The last entry has 12, but
  // cleaning joins its two spaces and leaves 11, so it stays ordinary text.
  int inv = m.list("equipment_inv", {"--- [ Weapons ] ---", "Axe", "--- [  ] ---"}, 1);
  m.at(inv).focused = true;
  m.item("inventory_count_title", "Items");
  m.item("inventory_count", "2/30");
  m.item("equipment_desc", "A sharp axe.\n\n~01Heavy");
  auto v = build_touch_menu_view(m.s, tmenu::plane());
  ASSERT_TRUE(v);
  ASSERT_EQ(v->rows.size(), 3u);
  EXPECT_EQ(v->rows[0].label, "Weapons");
  EXPECT_EQ(v->rows[1].label, "Axe");
  EXPECT_EQ(v->rows[2].label, "--- [ ] ---") << "a cleaned 11-byte heading is not a heading";
  EXPECT_FALSE(v->wraps);
  EXPECT_EQ(v->focused_row, 1);
  ASSERT_EQ(v->facts.size(), 1u) << "no level item, no level fact";
  EXPECT_EQ(v->facts[0].label, "Items");
  EXPECT_EQ(v->facts[0].value, "2/30");
  EXPECT_EQ(v->detail, (std::vector<std::string>{"A sharp axe.", "Heavy"}));
}

// The rows pair label_ai_ items with ai_ items of the same ending. Auto equip has no value item
// and still gets its row.
TEST(TeamView, AiPageRows) {
  Snap m = team(5);
  m.item("detail_option02_text", "AI", kShown | kLit);
  m.item("label_ai_heal", "Heal at", kShown | kLit);
  m.item("ai_heal", "50%");
  m.item("label_ai_auto_equip", "Auto equip");
  m.item("ai_desc", "How the hero fights.");
  auto v = build_touch_menu_view(m.s, tmenu::plane());
  ASSERT_TRUE(v);
  ASSERT_EQ(v->rows.size(), 2u);
  EXPECT_EQ(v->rows[0].value, "50%");
  EXPECT_EQ(v->focused_row, 0);
  EXPECT_EQ(v->detail, (std::vector<std::string>{"How the hero fights."}));
}

}  // namespace
