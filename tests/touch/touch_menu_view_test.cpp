// The touch menu view model: text cleaning, line splitting, titles, footers, tabs, list
// entries, the row menus, the class dispatch and the same-screen test.
#include <gtest/gtest.h>

#include "touch/touch_menu_view.h"
#include "touch_menu_fixture.h"

using namespace vd::input;
using tmenu::kLit;
using tmenu::kShown;
using tmenu::Snap;

namespace {

// One row of the table: the label as the game stores it and the text expected after cleaning.
struct CleanCase {
  const char* raw;
  const char* clean;
};

TEST(TouchMenuText, CleaningTable) {
  const CleanCase cases[] = {
      {"~07Continue", "Continue"},                      // colour code
      {"~~12Gold", "12Gold"},                           // "~~" pair dropped, digits kept
      {"a~~b", "ab"},                                   // a pair anywhere
      {"$MENU_ACCEPT Select", "Select"},                // placeholder and its word
      {"Back $MENU_BACK", "Back"},                      // placeholder at the end
      {"$MENU_X\tDrop", "Drop"},                        // white space other than a space ends it
      {"$120", "120"},                                  // a lone dollar before a price
      {"$", ""},                                        // a lone dollar
      {"    ", ""},                                     // only spaces
      {"O P T I O N S", "OPTIONS"},                     // letter-spaced word closed up
      {"N E W   G A M E", "NEW GAME"},                  // three spaces leave one
      {"A B", "AB"},                                    // two single letters close up
      {"A  B", "A B"},                                  // an even position spaced: plain collapse
      {"  two   words \n here ", "two words here"},     // trimmed and collapsed
      {"Level~7", "Level~7"},                           // a final tilde and digit kept
      {"x~", "x~"},                                     // a final tilde kept
      {"~1", "~1"},                                     // tilde and one digit
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},       // high bytes pass through
      {"$MENU_", ""},                                   // the bare placeholder
      {"$MENU", "MENU"},                                // too short for a placeholder
  };
  // EXPECT lets the remaining rows run after a failure. The quotes around the raw text keep inputs
  // made only of spaces readable in the failure message.
  for (const CleanCase& c : cases) EXPECT_EQ(touch_menu_text(c.raw), c.clean) << '"' << c.raw << '"';
}

// Splitting gives one piece more than there are line breaks, so positions are kept. The cleaned
// variant runs the text cleaning on the pieces and drops those that end up empty.
TEST(TouchMenuText, LinesKeepEmptyPiecesAndCleanedLinesDropThem) {
  auto raw = menu_raw_lines("a\n\nb");
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw[0], "a");
  EXPECT_EQ(raw[1], "");
  EXPECT_EQ(raw[2], "b");
  EXPECT_EQ(menu_text_lines("a\n\nb"), (std::vector<std::string>{"a", "b"}));
  // Text without a line break is one piece even when it is empty, so the raw result is not an
  // empty vector here.
  EXPECT_EQ(menu_raw_lines("").size(), 1u);
  auto trailing = menu_raw_lines("x\n");
  ASSERT_EQ(trailing.size(), 2u);
  EXPECT_EQ(trailing[1], "");
  // The first line loses its colour code and then the space after it. The second is only a
  // placeholder and the third only spaces, so both clean to nothing and drop out.
  EXPECT_EQ(menu_text_lines("~01 Strength 5\n$MENU_A \n  "), (std::vector<std::string>{"Strength 5"}));
}

TEST(TouchMenuView, TitlePrefersTheLabelItemAndSkipsHiddenItems) {
  Snap m("CMenuMain", "main");
  m.item("title_big", "Title Item");
  m.item("label_main", "Hidden Label", kShown | vd::menu::kItemHidden);
  EXPECT_EQ(menu_title(m.s), "Title Item");
  // The label item is looked up by the menu's name, "label_" plus "main", and wins although
  // title_big was added before it. The colour code has to go before the letter-spacing test, or "M
  // A I N" would not close up to "MAIN".
  m.item("label_main", "~05M A I N");
  EXPECT_EQ(menu_title(m.s), "MAIN");
  Snap n("CMenuMain", "main");
  n.item("title", "Hidden", vd::menu::kItemHidden);
  // A label that cleans to an empty string counts as no title, so the search goes on past it and
  // past the hidden item to title2.
  n.item("label_main", "   ");
  n.item("title2", "Second");
  EXPECT_EQ(menu_title(n.s), "Second");
  Snap none("CMenuMain", "main");
  // This label belongs to another menu name and there is no title item to fall back on, which
  // leaves the title empty.
  none.item("label_other", "Other");
  EXPECT_EQ(menu_title(none.s), "");
  // Disabled but not hidden still gives the title.
  Snap disabled("CMenuMain", "main");
  disabled.item("label_main", "Off", 0);
  EXPECT_EQ(menu_title(disabled.s), "Off");
}

TEST(TouchMenuView, FootersOnePerTokenWithTheDropAction) {
  Snap m("CMenuMain");
  m.row("r", "Row");
  m.item("desctext0", "$MENU_BACK Back");
  m.item("desctext1", "$MENU_DROP Drop item");
  // The token repeats that of desctext0, so this item adds no footer and the first label, "Back",
  // stays.
  m.item("desctext2", "Back again $MENU_BACK");
  m.item("desctext3", "No placeholder here");
  // The hidden flag wins even when the shown flag is set beside it.
  m.item("desctext4", "$MENU_OK Hidden", vd::menu::kItemHidden | kShown);
  m.item("other", "$MENU_OTHER Not a desctext");
  TouchMenuView v;
  append_menu_footers(m.s, tmenu::plane(), v);
  ASSERT_EQ(v.footers.size(), 2u);
  EXPECT_EQ(v.footers[0].token, "$MENU_BACK");
  EXPECT_EQ(v.footers[0].label, "Back");
  EXPECT_FALSE(v.footers[0].has_action);
  EXPECT_EQ(v.footers[1].token, "$MENU_DROP");
  EXPECT_EQ(v.footers[1].label, "Drop item");
  EXPECT_TRUE(v.footers[1].has_action);
  EXPECT_EQ(v.footers[1].action, 41);
  EXPECT_FALSE(v.footers[1].hold);
  const auto centre = menu_item_centre(m.at(2).rect, tmenu::plane());
  EXPECT_EQ(v.footers[0].point.x, centre.x);
  EXPECT_EQ(v.footers[0].point.y, centre.y);
}

TEST(TouchMenuView, FooterNeedsAShownItemAndAPlaceholder) {
  vd::menu::MenuItem item;
  item.flags = kShown;
  // Without the underscore this is plain text: cleaning would keep "MENU", but there is no token
  // to make a footer from.
  item.label = "$MENU";
  EXPECT_FALSE(menu_footer(item, tmenu::plane()));
  // The token ends at the line break, while the label is cleaned from the whole text: the
  // placeholder goes and the break becomes a single space, giving "Drop next".
  item.label = "Drop $MENU_DROP\nnext";
  auto f = menu_footer(item, tmenu::plane());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->token, "$MENU_DROP");
  EXPECT_EQ(f->label, "Drop next");
  item.flags = 0;
  EXPECT_FALSE(menu_footer(item, tmenu::plane()));
}

TEST(TouchMenuView, CentreMapsTheRectangleMiddleThroughThePlane) {
  auto p = tmenu::plane();
  vd::menu::SceneRect r{0, 0, 0, 0};
  auto bottom_left = menu_item_centre(r, p);
  // Scene y grows upwards and client y downwards, so scene y 0 lands on the bottom client row,
  // 1079.
  EXPECT_EQ(bottom_left.y, 1079);
  // The four numbers are edges, not a position and a size. The odd sums check that the half
  // survives: (100 + 201) / 2 is 150.5 and (100 + 141) / 2 is 120.5, which integer division would
  // cut to 150 and 120.
  r = {100, 100, 201, 141};
  auto c = menu_item_centre(r, p);
  auto expect = p.to_client({150.5f, 120.5f});
  EXPECT_EQ(c.x, expect.x);
  EXPECT_EQ(c.y, expect.y);
  // Extreme guest values do not overflow.
  r = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
  // Adding two such edges does not fit in 32 bits, so the middle cannot be taken with plain int
  // addition. The result is held at the last client column, 1919.
  auto far = menu_item_centre(r, p);
  EXPECT_EQ(far.x, 1919);
}

TEST(TouchMenuView, TabsTakeShownLabelledItemsInTheGivenOrder) {
  Snap m("CMenuShop");
  m.item("tab_b", "~01Armour", kShown | kLit);
  m.item("tab_a", "Weapons");
  m.item("tab_c", "Hidden", kShown | vd::menu::kItemHidden);
  m.item("tab_d", "$MENU_X");
  m.item("tab_e", "Disabled", 0);
  // This order decides the order of the tabs: tab_a comes first although tab_b was added before
  // it. A name without an item is passed over.
  const std::string_view names[] = {"tab_a", "tab_b", "tab_c", "tab_d", "tab_e", "tab_missing"};
  TouchMenuView v;
  append_menu_tabs(m.s, tmenu::plane(), names, v);
  ASSERT_EQ(v.tabs.size(), 2u);
  EXPECT_EQ(v.tabs[0].label, "Weapons");
  EXPECT_FALSE(v.tabs[0].lit);
  EXPECT_EQ(v.tabs[1].label, "Armour");
  EXPECT_TRUE(v.tabs[1].lit);
}

TEST(TouchMenuView, ListEntriesJoinColumnsAndMarkTheSelection) {
  Snap m("CMenuCodex");
  // The columns are listed per row: the first row has three, the second two and the third none,
  // which gives it an empty value.
  int l = m.list("list", {"~02First", "Second", "Third"}, 1, {{"a", "", "b"}, {"", "c"}});
  m.at(l).slot = 17;
  for (ListTap tap : {ListTap::select, ListTap::activate}) {
    TouchMenuView v;
    append_list_entries(m.at(l), tap, v);
    EXPECT_FALSE(v.wraps);
    ASSERT_EQ(v.rows.size(), 3u);
    EXPECT_EQ(v.rows[0].label, "First");
    EXPECT_EQ(v.rows[0].value, "a b");  // the empty column adds a space, collapsed
    EXPECT_EQ(v.rows[1].value, "c");    // no space before the first non-empty column
    EXPECT_EQ(v.rows[2].value, "");
    EXPECT_EQ(v.focused_row, 1);
    EXPECT_TRUE(v.rows[1].focused);
    EXPECT_TRUE(v.rows[1].confirm);
    // A tap on the row already selected confirms in both modes. Another row confirms only under
    // activate; under select it does not.
    EXPECT_EQ(v.rows[0].confirm, tap == ListTap::activate);
    EXPECT_EQ(v.rows[2].slot, 17);
    // Rows of one list share its slot, so the entry index is what tells them apart.
    EXPECT_EQ(v.rows[2].entry, 2);
    EXPECT_EQ(v.list_count, 0);
  }
}

TEST(TouchMenuView, RowMenuTakesShownRowsTheirValuesAndFills) {
  Snap m("CMenuOptions", "options");
  m.item("label_options", "O P T I O N S");
  int a = m.row("music", "Music");
  int b = m.row("sound", "Sound");
  int hidden = m.row("gone", "Gone", kShown | vd::menu::kItemHidden);
  int c = m.row("start", "Start");
  int va = m.item("music_value", "~0370%");
  int vb = m.item("sound_value", "Loud");
  // A row refers to its value by item index, so the value's text and fill come from a separate
  // item.
  m.at(a).value_item = va;
  m.at(a).fill = 0.25f;
  m.at(va).fill = 0.7f;
  m.at(b).value_item = vb;
  m.at(b).fill = 0.5f;
  m.at(a).left = "dec";
  m.at(c).use = "go";
  m.at(b).slot = 40;
  m.focus(b);
  m.item("desctext0", "$MENU_BACK Back");
  (void)hidden;
  auto v = build_touch_menu_view(m.s, tmenu::plane());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->title, "OPTIONS");
  EXPECT_EQ(v->class_name, "CMenuOptions");
  EXPECT_EQ(v->menu, "options");
  EXPECT_EQ(v->address, 0x1000u);
  // The hidden row drops out, so "start" is at index 2 here and view rows must not be indexed by
  // item number.
  ASSERT_EQ(v->rows.size(), 3u);
  EXPECT_EQ(v->rows[0].value, "70%");
  EXPECT_FLOAT_EQ(v->rows[0].fill.value_or(-1), 0.7f);  // the value item's fill wins
  EXPECT_FLOAT_EQ(v->rows[1].fill.value_or(-1), 0.5f);  // a value item without a fill keeps the row's
  // A left command makes a row step and a use command makes it click; each is set without the
  // other here.
  EXPECT_TRUE(v->rows[0].steps);
  EXPECT_FALSE(v->rows[0].clicks);
  EXPECT_TRUE(v->rows[2].clicks);
  EXPECT_FALSE(v->rows[2].steps);
  EXPECT_EQ(v->focused_row, 1);
  EXPECT_TRUE(v->rows[1].focused);
  EXPECT_EQ(v->rows[1].slot, 40);
  // An entry of -1 marks a row that is a menu item of its own rather than an entry of a list.
  EXPECT_EQ(v->rows[1].entry, -1);
  EXPECT_TRUE(v->wraps);
  auto centre = menu_item_centre(m.at(c).rect, tmenu::plane());
  EXPECT_EQ(v->rows[2].point.x, centre.x);
  EXPECT_EQ(v->rows[2].point.y, centre.y);
  ASSERT_EQ(v->footers.size(), 1u);
}

TEST(TouchMenuView, DispatchGivesNoViewForPopupsOtherClassesAndEmptyMenus) {
  Snap m("CMenuMain");
  m.row("a", "A");
  // The same snapshot gives a view first, so the refusals below come from the popup flag or the
  // class name alone.
  EXPECT_TRUE(build_touch_menu_view(m.s, tmenu::plane()));
  m.s.popup = true;
  EXPECT_FALSE(build_touch_menu_view(m.s, tmenu::plane()));
  m.s.popup = false;
  // The class name must match exactly: a longer name, another letter case and an empty name find
  // no builder.
  for (const char* other : {"CMenuOptionsController", "cmenumain", "CMenuMainX", ""}) {
    m.s.class_name = other;
    EXPECT_FALSE(build_touch_menu_view(m.s, tmenu::plane())) << other;
  }
  Snap empty("CMenuPDA");
  empty.row("a", "A", vd::menu::kItemHidden | kShown);
  empty.row("b", "B", 0);
  // A footer alone does not make a view; without a shown row the result is empty.
  empty.item("desctext0", "$MENU_BACK Back");
  EXPECT_FALSE(build_touch_menu_view(empty.s, tmenu::plane()));
  // Every replaced class has a builder, and the row menus are the first three.
  for (int i = 0; i < 3; ++i) {
    // The snapshot still holds its shown row, which these builders need to give a view.
    m.s.class_name = kReplacedClasses[i].class_name;
    EXPECT_TRUE(build_touch_menu_view(m.s, tmenu::plane())) << kReplacedClasses[i].class_name;
  }
  for (const ReplacedClass& c : kReplacedClasses) EXPECT_NE(c.build, nullptr);
}

TEST(TouchMenuView, SameScreenComparesRowsNotTexts) {
  Snap m("CMenuMain");
  int a = m.row("a", "A");
  m.row("b", "B");
  auto first = build_row_menu_view(m.s, tmenu::plane());
  m.at(a).label = "Changed";
  m.item("desctext0", "$MENU_BACK Back");
  auto values = build_row_menu_view(m.s, tmenu::plane());
  // Both results are optionals and are dereferenced below, so the test has to stop here if either
  // is empty.
  ASSERT_TRUE(first && values);
  EXPECT_TRUE(first->same_screen(*values));
  m.row("c", "C");
  auto more = build_row_menu_view(m.s, tmenu::plane());
  EXPECT_FALSE(first->same_screen(*more));
  // This copy and those below differ from the first view in one field each, so each check shows
  // that this field alone makes another screen.
  TouchMenuView moved = *first;
  moved.address = 0x2000;
  EXPECT_FALSE(first->same_screen(moved));
  TouchMenuView retitled = *first;
  retitled.title = "Other";
  EXPECT_FALSE(first->same_screen(retitled));
  TouchMenuView reslotted = *first;
  reslotted.rows[1].slot = 99;
  EXPECT_FALSE(first->same_screen(reslotted));
  TouchMenuView entry = *first;
  entry.rows[0].entry = 0;
  EXPECT_FALSE(first->same_screen(entry));
}

}  // namespace
