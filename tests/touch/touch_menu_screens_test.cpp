// The touch views of the shop, codex, world map, review, region and training menus.
#include <gtest/gtest.h>

#include "touch/touch_menu_view.h"
#include "touch_menu_fixture.h"

using namespace vd::input;
using tmenu::kLit;
using tmenu::kShown;
using tmenu::Snap;

namespace {

// Keeps the view's order, so comparing the result checks the order and number of tabs as well as
// their text.
std::vector<std::string> tab_labels(const TouchMenuView& v) {
  std::vector<std::string> out;
  for (const TouchMenuTab& t : v.tabs) out.push_back(t.label);
  return out;
}

// The digit that ends each option name becomes its label, so shop_option02 reads Shop 2. Shield
// has one value column against Sword's two, which exercises rows of unequal length.
Snap shop(uint32_t mode, int selected) {
  Snap m("CMenuShop", "shop");
  m.s.mode = mode;
  m.list("list", {"Sword", "Shield"}, selected, {{"100", "x1"}, {"50"}});
  for (const char* t : {"shop_option01", "shop_option02", "shop_option03"}) m.item(t, std::string("Shop ") + t[12]);
  for (const char* t : {"stash_option01", "stash_option02"}) m.item(t, std::string("Stash ") + t[13]);
  return m;
}

TEST(ScreenViews, ShopTabsByModeFactsWarningsAndTheFocusedCost) {
  // Even modes show the shop tabs and odd ones the stash tabs, although the snapshot holds both
  // sets each time.
  for (uint32_t mode : {0u, 2u, 1u, 3u}) {
    auto v = build_touch_menu_view(shop(mode, -1).s, tmenu::plane());
    ASSERT_TRUE(v) << mode;
    EXPECT_EQ(tab_labels(*v), mode % 2 ? std::vector<std::string>({"Stash 1", "Stash 2"})
                                       : std::vector<std::string>({"Shop 1", "Shop 2", "Shop 3"}));
  }
  Snap m = shop(0, 1);
  m.item("label_cost", "Cost", 0);  // a label item need not be shown
  // The ~ and two digits are a prefix to strip, and the $ goes too, leaving 120. In the next item
  // only ~02 is stripped, so ~0280 reads 80. Of these two prefixes, ~06 is the one that sets the
  // warning.
  m.item("item_cost_value", "~06$120");
  m.item("money_value", "~0280");
  // A value that is blank, or a label without a value item, adds no fact, so only cost and money
  // remain below.
  m.item("label_inventory_count", "Bag");
  m.item("inventory_count", "  ");
  m.item("label_owner", "Ana", kShown | vd::menu::kItemHidden);
  m.item("item_desc", "Sturdy.\n~01Blocks arrows.");
  m.item("desctext0", "$MENU_BACK Back");
  auto v = build_touch_menu_view(m.s, tmenu::plane());
  ASSERT_TRUE(v);
  ASSERT_EQ(v->facts.size(), 2u);
  EXPECT_EQ(v->facts[0].label, "Cost");
  EXPECT_EQ(v->facts[0].value, "120");
  EXPECT_TRUE(v->facts[0].warn);
  // No label_money item exists, so the label comes from the item's name without its _value ending.
  EXPECT_EQ(v->facts[1].label, "money");
  EXPECT_EQ(v->facts[1].value, "80");
  EXPECT_FALSE(v->facts[1].warn);
  EXPECT_EQ(v->detail, (std::vector<std::string>{"Sturdy.", "Blocks arrows."}));
  ASSERT_EQ(v->rows.size(), 2u);
  EXPECT_EQ(v->rows[0].value, "100 x1");
  // The price item replaces the entry's own column, 50, on the focused row only; row 0 keeps its
  // joined columns.
  EXPECT_EQ(v->rows[1].value, "120") << "the focused entry shows its price";
  EXPECT_FALSE(v->wraps);
  EXPECT_EQ(v->footers.size(), 1u);
  // Without a selection every row keeps its columns.
  Snap unselected = shop(0, -1);
  unselected.item("item_cost_value", "120");
  auto u = build_touch_menu_view(unselected.s, tmenu::plane());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->rows[1].value, "50");
  // No mode, or no shown list: no view; an empty list still gives one.
  Snap unmoded = shop(0, 0);
  unmoded.s.mode.reset();
  EXPECT_FALSE(build_touch_menu_view(unmoded.s, tmenu::plane()));
  Snap empty("CMenuShop");
  empty.s.mode = 0;
  empty.list("list", {}, -1);
  EXPECT_TRUE(build_touch_menu_view(empty.s, tmenu::plane()));
  // The list is the only item here, so index 0 is the list; without the enabled flag it no longer
  // counts as shown.
  empty.at(0).flags = 0;
  EXPECT_FALSE(build_touch_menu_view(empty.s, tmenu::plane()));
}

TEST(ScreenViews, CodexListActivatesAndEntryPagesNeedText) {
  Snap list("CMenuCodex");
  list.s.mode = 0;
  list.list("list", {"Wolves", "Bears"}, 0);
  auto v = build_touch_menu_view(list.s, tmenu::plane());
  ASSERT_TRUE(v);
  // Row 1 is not the focused row, so confirm does not depend on focus.
  EXPECT_TRUE(v->rows[1].confirm) << "every tap opens the entry";
  Snap none("CMenuCodex");
  none.s.mode = 0;
  none.list("list", {}, -1);
  // Unlike the shop, an empty codex list gives no view.
  EXPECT_FALSE(build_touch_menu_view(none.s, tmenu::plane()));

  Snap page("CMenuCodex");
  page.s.mode = 1;
  page.item("name", "~03Wolves");
  // Only white space is left once the prefix is stripped, and that counts as no text.
  int desc = page.item("desc", " \n~01 ");
  EXPECT_FALSE(build_touch_menu_view(page.s, tmenu::plane())) << "a blank description";
  page.at(desc).label = "Grey.\nHunt in packs.";
  auto p = build_touch_menu_view(page.s, tmenu::plane());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->title, "Wolves");
  EXPECT_EQ(p->detail.size(), 2u);
  EXPECT_TRUE(p->rows.empty());
  // The page still has its name and description, so mode 2 alone is what denies the view.
  page.s.mode = 2;
  EXPECT_FALSE(build_touch_menu_view(page.s, tmenu::plane()));
}

TEST(ScreenViews, WorldMapPointsRegionAndDescription) {
  Snap m("CMenuWorldMap");
  m.item("option01_text", "Act I", kShown | kLit);
  int a = m.item("list01_01", "Harbour", kShown | vd::menu::kItemHidden);
  // The gap after list01_01 is deliberate input: points are found by the names present, not by an
  // unbroken run of numbers.
  int b = m.item("list01_03", "~02Forest");
  m.item("map_title", "Northlands");
  m.item("extract_description", "Leave here.");
  m.focus(b);
  auto v = build_touch_menu_view(m.s, tmenu::plane());
  ASSERT_TRUE(v);
  ASSERT_EQ(v->rows.size(), 1u);
  EXPECT_EQ(v->rows[0].label, "Forest");
  EXPECT_TRUE(v->rows[0].focused);
  EXPECT_TRUE(v->rows[0].confirm);
  // The focused item has index 2 in the snapshot but is row 0 of the view, because the hidden
  // point makes no row. Focus has to be translated, not copied.
  EXPECT_EQ(v->focused_row, 0);
  EXPECT_FALSE(v->wraps);
  ASSERT_EQ(v->facts.size(), 1u);
  // The map title becomes a fact with an empty label.
  EXPECT_EQ(v->facts[0].label, "");
  EXPECT_EQ(v->facts[0].value, "Northlands");
  EXPECT_EQ(v->detail, (std::vector<std::string>{"Leave here."}));
  EXPECT_EQ(tab_labels(*v), (std::vector<std::string>{"Act I"}));
  // Hiding the last point removes the whole view, even though the tab, title and description are
  // still there.
  m.at(b).flags |= vd::menu::kItemHidden;
  (void)a;
  EXPECT_FALSE(build_touch_menu_view(m.s, tmenu::plane())) << "every point hidden";
}

TEST(ScreenViews, ReviewRegionAndTrainingLists) {
  Snap review("CMenuReviewPaths");
  review.item("option02_text", "Paths");
  review.list("list", {}, -1);
  review.item("desctext0", "$MENU_BACK Back");
  auto r = build_touch_menu_view(review.s, tmenu::plane());
  ASSERT_TRUE(r) << "an empty list still gives its tabs and footers";
  EXPECT_EQ(r->tabs.size(), 1u);
  EXPECT_EQ(r->footers.size(), 1u);

  Snap region("CMenuRegion");
  // A letter-spaced title is closed up to one word.
  region.item("text_title", "R E G I O N S");
  region.list("text_list", {"North", "South"}, 1);
  auto g = build_touch_menu_view(region.s, tmenu::plane());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->title, "REGIONS");
  EXPECT_EQ(g->focused_row, 1);
  // Region rows carry no confirm of their own, in contrast to codex rows and map points.
  EXPECT_FALSE(g->rows[0].confirm);

  Snap training("CMenuKestrum");
  training.item("option_text1", "Drills");
  // Number 2 is left out: a missing tab is skipped and does not end the search.
  training.item("option_text3", "Duels");
  training.list("list", {}, -1);
  training.item("desc", "Practice.");
  auto k = build_touch_menu_view(training.s, tmenu::plane());
  ASSERT_TRUE(k);
  EXPECT_EQ(tab_labels(*k), (std::vector<std::string>{"Drills", "Duels"}));
  EXPECT_EQ(k->detail, (std::vector<std::string>{"Practice."}));
  EXPECT_EQ(k->list_count, 0);

  // Taking the list box away differs from leaving it empty: the empty lists of review and training
  // gave views above, but without a box none of the three does.
  for (Snap* s : {&review, &region, &training}) {
    for (auto& it : s->s.items)
      if (it.list_box) it.list_box.reset();
    EXPECT_FALSE(build_touch_menu_view(s->s, tmenu::plane())) << s->s.class_name;
  }
}

}  // namespace
