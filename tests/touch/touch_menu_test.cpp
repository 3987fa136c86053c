// The touch menu controller: the layout in the safe area, hit tests, scrolling by drag and to
// the focus, focus walks, footers that hold their action, and the published state.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "touch/touch_menu.h"

using namespace vd::input;
using tarsel::touch::Phase;
using vd::presentation::LayoutViewport;
using vd::presentation::Rect;

namespace {

// Zero insets make the whole window usable, so expected positions can be worked out from its size
// alone.
LayoutViewport window(float w, float h) { return LayoutViewport{w, h, 0, 0, 0, 0}; }

// The fixed address makes successive views count as the same menu, which walks, held footers and
// scrolling depend on. Slot 10 + i identifies a row across refreshes, and the differing points
// show which row was clicked. A focus of -1 matches no row.
TouchMenuView rows_view(int n, int focus = -1) {
  TouchMenuView v;
  v.address = 0x1000;
  v.menu = "menu";
  for (int i = 0; i < n; ++i) {
    TouchMenuRow r;
    r.label = "row " + std::to_string(i);
    r.slot = 10 + i;
    r.focused = i == focus;
    r.point = {100 + i, 200 + i};
    v.rows.push_back(r);
  }
  v.focused_row = focus;
  return v;
}

// The reference screen: a title, three tabs, five rows, facts and two footers.
TouchMenuView reference_view() {
  // The two footers cover both kinds: Back has no action and is clicked at its point, while Drop
  // has action 41, which is sent in place of a click.
  TouchMenuView v = rows_view(5);
  v.title = "Title";
  for (const char* t : {"A", "B", "C"}) v.tabs.push_back({t, false, {}});
  v.facts.push_back({"Money", "100", false});
  v.detail = {"line"};
  v.footers.push_back({"$MENU_BACK", "Back", {5, 6}, 0, false, false});
  v.footers.push_back({"$MENU_DROP", "Drop", {7, 8}, 41, true, false});
  return v;
}

// The pointers lead into the layout's own button vector, so the layout has to outlive them and
// stay unchanged; don't pass a temporary.
std::vector<const TouchMenuButton*> of_part(const TouchMenuLayout& l, uint8_t part) {
  std::vector<const TouchMenuButton*> out;
  for (const TouchMenuButton& b : l.buttons)
    if (b.part == part) out.push_back(&b);
  return out;
}

// The panel is 960 wide and centred, (1280 - 960) / 2 = 160, with 24 px margins above and below.
// Title, tabs, list, detail and footer are stacked with 12 px between them, the list taking what
// the others leave.
TEST(TouchMenuLayout, ReferenceLayoutAt1280x720) {
  TouchMenuLayout l = layout_touch_menu(reference_view(), window(1280, 720), 0, 0);
  EXPECT_FLOAT_EQ(l.scale, 1.0f);
  EXPECT_EQ(l.title_rect, (Rect{160, 24, 1120, 96}));
  EXPECT_EQ(l.tabs_rect, (Rect{160, 108, 1120, 172}));
  auto tabs = of_part(l, kPartTab);
  ASSERT_EQ(tabs.size(), 3u);
  // Tabs share the panel's width without gaps: 960 / 3 = 320 each.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tabs[i]->rect, (Rect{160.0f + 320 * i, 108, 480.0f + 320 * i, 172}));
  EXPECT_EQ(l.footer_rect, (Rect{160, 600, 1120, 696}));
  auto footers = of_part(l, kPartFooter);
  ASSERT_EQ(footers.size(), 2u);
  // Two footers of 300 with a gap of 12 take 612, centred in the panel: 160 + (960 - 612) / 2 =
  // 334.
  EXPECT_EQ(footers[0]->rect, (Rect{334, 614, 634, 682}));
  EXPECT_EQ(footers[1]->rect, (Rect{646, 614, 946, 682}));
  EXPECT_EQ(l.detail_rect, (Rect{160, 412, 1120, 588}));
  // The detail text begins 57 px below the panel's top, leaving room for the fact above it.
  EXPECT_FLOAT_EQ(l.detail_top, 469);
  EXPECT_FLOAT_EQ(l.line_height, 32);
  EXPECT_FLOAT_EQ(l.detail_clip.top, 469);
  EXPECT_FLOAT_EQ(l.detail_max_scroll, 0);
  EXPECT_EQ(l.list_rect, (Rect{160, 184, 1120, 400}));
  auto rows = of_part(l, kPartRow);
  ASSERT_EQ(rows.size(), 5u);
  // Row rectangles aren't cut at the list: row 4 reaches 592 although the list ends at 400. Hit
  // tests therefore have to look at the list's bounds too.
  for (int j = 0; j < 5; ++j) EXPECT_EQ(rows[j]->rect, (Rect{160, 184.0f + 84 * j, 1120, 256.0f + 84 * j})) << j;
  // Five rows take 4 * 84 + 72 = 408 px and the list shows 216, which leaves 192 to scroll.
  EXPECT_FLOAT_EQ(l.max_scroll, 192);
  EXPECT_FALSE(l.detail_only);
  // Buttons: rows, then tabs, then footers.
  EXPECT_EQ(l.buttons[0].part, kPartRow);
  // This order matters to callers, since hit() returns an index into the buttons: here 0 to 4 are
  // rows, 5 to 7 tabs and 8 to 9 footers.
  EXPECT_EQ(l.buttons[5].part, kPartTab);
  EXPECT_EQ(l.buttons[8].part, kPartFooter);
}

// The scale is the smaller of width / 1280 and height / 720, but at least 0.75. For 480 x 270 the
// ratio is 0.375, so 0.75 applies: margins become 18 and the panel 480 - 36 = 444. With insets the
// panel is centred in the usable area, 50 + 160 = 210.
TEST(TouchMenuLayout, ScaleFollowsTheSmallerUsableSideAndNeverGoesBelowThreeQuarters) {
  struct Case {
    LayoutViewport vp;
    float scale, panel_left, panel_width, row_height, row_pitch;
  } cases[] = {
      {window(1920, 1080), 1.5f, 240, 1440, 108, 126},
      {window(960, 540), 0.75f, 120, 720, 54, 63},
      {window(480, 270), 0.75f, 18, 444, 54, 63},  // the panel shrinks to the window less its margins
      {{1380, 820, 50, 40, 50, 60}, 1.0f, 210, 960, 72, 84},  // insets: a 1280 x 720 usable area
  };
  for (const Case& c : cases) {
    TouchMenuLayout l = layout_touch_menu(rows_view(3), c.vp, 0, 0);
    EXPECT_FLOAT_EQ(l.scale, c.scale) << c.vp.width;
    EXPECT_FLOAT_EQ(l.list_rect.left, c.panel_left) << c.vp.width;
    EXPECT_FLOAT_EQ(l.list_rect.right - l.list_rect.left, c.panel_width) << c.vp.width;
    // Stops before the pitch is measured from the second button if the rows are missing.
    ASSERT_GE(l.buttons.size(), 2u);
    EXPECT_FLOAT_EQ(l.buttons[0].rect.bottom - l.buttons[0].rect.top, c.row_height) << c.vp.width;
    EXPECT_FLOAT_EQ(l.buttons[1].rect.top - l.buttons[0].rect.top, c.row_pitch) << c.vp.width;
  }
}

TEST(TouchMenuLayout, StepRowsDetailOnlyViewsAndScrollClamping) {
  TouchMenuView v = rows_view(2);
  v.rows[1].steps = true;
  TouchMenuLayout l = layout_touch_menu(v, window(1280, 720), 0, 0);
  // A step row contributes three buttons in the order left, row, right, so a button's position in
  // the vector is not its row index; use the button's own index field.
  ASSERT_EQ(l.buttons.size(), 4u);
  EXPECT_EQ(l.buttons[1].part, kPartStepLeft);
  // Each step button is 96 wide with a gap of 10, so the row itself shrinks to 266 to 1014.
  EXPECT_EQ(l.buttons[1].rect, (Rect{160, 108, 256, 180}));
  EXPECT_EQ(l.buttons[2].part, kPartRow);
  EXPECT_EQ(l.buttons[2].rect, (Rect{266, 108, 1014, 180}));
  EXPECT_EQ(l.buttons[3].part, kPartStepRight);
  EXPECT_EQ(l.buttons[3].rect, (Rect{1024, 108, 1120, 180}));
  EXPECT_EQ(l.list_rect, (Rect{160, 24, 1120, 696})) << "no title, tabs, footers or detail";

  // With nothing but detail text the list area becomes the text panel, and the main scroll moves
  // the text, not the separate detail scroll.
  TouchMenuView text;
  text.detail.assign(40, "line");
  TouchMenuLayout d = layout_touch_menu(text, window(1280, 720), 100, 0);
  EXPECT_TRUE(d.detail_only);
  EXPECT_EQ(d.detail_rect, d.list_rect);
  // 40 lines of 32 plus 13 px of padding at either end make 1306; less the 672 px between the
  // margins, 634 remain to scroll.
  EXPECT_FLOAT_EQ(d.max_scroll, 40 * 32 + 26 - 672);
  EXPECT_FLOAT_EQ(d.scroll, 100);
  EXPECT_FLOAT_EQ(d.detail_top, 24 + 13 - 100);

  // A scroll offset may come in as any float. Finite values are clamped to 0 and 192, but NaN and
  // infinity go to 0, not to the far end.
  for (float want : {-5.0f, 1e9f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    TouchMenuLayout c = layout_touch_menu(reference_view(), window(1280, 720), want, want);
    EXPECT_GE(c.scroll, 0);
    EXPECT_LE(c.scroll, 192);
    EXPECT_FLOAT_EQ(c.scroll, want > 1 && std::isfinite(want) ? 192 : 0) << want;
    EXPECT_FLOAT_EQ(c.detail_scroll, 0);
  }
  // Detail lines beyond the panel scroll on their own.
  TouchMenuView more = reference_view();
  more.detail.assign(6, "line");
  TouchMenuLayout m = layout_touch_menu(more, window(1280, 720), 0, 50);
  // The panel doesn't grow for extra lines: six take 192 px, 119 are visible, so 73 can be
  // scrolled. An offset of 50 lifts the text's top from 469 to 419.
  EXPECT_FLOAT_EQ(m.detail_max_scroll, 6 * 32 - (588 - 469));
  EXPECT_FLOAT_EQ(m.detail_scroll, 50);
  EXPECT_FLOAT_EQ(m.detail_top, 419);
}

TEST(TouchMenuLayout, HitOnlyFindsRowsInsideTheListAndScrollToBringsARowIn) {
  TouchMenuLayout l = layout_touch_menu(reference_view(), window(1280, 720), 0, 0);
  EXPECT_EQ(l.hit(200, 190), 0);
  EXPECT_EQ(l.hit(200, 268), 1);
  EXPECT_EQ(l.hit(200, 260), std::nullopt) << "the gap between rows";
  // The row with index 2 spans 352 to 424, so this point is on its rectangle but beneath the
  // list's bottom at 400. Being on a button isn't enough for a row.
  EXPECT_EQ(l.hit(200, 420), std::nullopt) << "row 3 lies below the list";
  EXPECT_EQ(l.hit(200, 400), std::nullopt) << "the list's bottom edge is outside it";
  // Rectangles include their left edge and exclude their right one, so x = 480 belongs to one tab
  // alone. Index 6 is five rows plus the second tab.
  EXPECT_EQ(l.hit(480, 140), 6) << "the second tab starts at its left edge";
  EXPECT_EQ(l.hit(646, 620), 9);
  EXPECT_EQ(l.hit(640, 620), std::nullopt) << "between the footers";
  // Row 4 ends at 592 and the list at 400, so the smallest scroll that shows the whole row is 192.
  EXPECT_FLOAT_EQ(touch_menu_scroll_to(l, 4), 592 - 400);
  EXPECT_FLOAT_EQ(touch_menu_scroll_to(l, 0), 0);
  EXPECT_FLOAT_EQ(touch_menu_scroll_to(l, 9), 0) << "no such row: the current scroll";
  TouchMenuLayout scrolled = layout_touch_menu(reference_view(), window(1280, 720), 150, 0);
  EXPECT_FLOAT_EQ(touch_menu_scroll_to(scrolled, 0), 0);
  // At a scroll of 150 row 2 lies at 202 to 274, wholly inside the list, so the offset stays as it
  // is.
  EXPECT_FLOAT_EQ(touch_menu_scroll_to(scrolled, 2), 150);
  EXPECT_EQ(touch_menu_part_name(kPartStepRight), "step-right");
  EXPECT_EQ(touch_menu_part_name(kPartTab), "tab");
  // A number without a name of its own falls back to "row".
  EXPECT_EQ(touch_menu_part_name(7), "row");
}

struct TouchMenuController : ::testing::Test {
  TouchMenu menu;
  // Time is passed in with each call and moves just when a test moves it, so delays are exact and
  // nothing sleeps.
  uint64_t now = 1000;

  void SetUp() override { menu.set_viewport(window(1280, 720)); }

  // Joins what was sent on the way down with what was sent on the way up, so a delivery made too
  // early shows in the result as well.
  std::vector<TouchMenuDelivery> tap(float x, float y, int64_t finger = 1) {
    auto a = menu.contact(finger, {x, y}, Phase::down, now);
    auto b = menu.contact(finger, {x, y}, Phase::up, now);
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // The centre of the first button of that part and index.
  tarsel::touch::Point centre(uint8_t part, int32_t index) {
    // Reads the present layout, so ask again after anything that scrolls or replaces the view. The
    // index is the one within the part, such as the row number, not the position among all
    // buttons.
    for (const TouchMenuButton& b : menu.layout().buttons)
      if (b.part == part && b.index == index)
        return {(b.rect.left + b.rect.right) / 2, (b.rect.top + b.rect.bottom) / 2};
    ADD_FAILURE() << "no button";
    return {};
  }
  // Turns deliveries into one line in the order sent, so a comparison covers kind, target and
  // order together. An empty string means that nothing was sent.
  static std::string text(const std::vector<TouchMenuDelivery>& d) {
    std::string s;
    for (const TouchMenuDelivery& x : d) {
      if (!s.empty()) s += ' ';
      // Indexed by the delivery kind, so the names have to stay in the enum's order.
      const char* kind[] = {"click", "tap", "press", "release"};
      s += kind[x.kind];
      if (x.kind == TouchMenuDelivery::click)
        s += "@" + std::to_string(x.x) + "," + std::to_string(x.y);
      else
        s += ":" + std::string(touch_action_name(x.action));
    }
    return s;
  }
};

// A walk sends one step at a time and waits for a view that shows the focus moved before the next.
// On arrival it sends menu-a, unless the row asks for no confirm.
TEST_F(TouchMenuController, WalksTheShorterWayRoundAndConfirms) {
  menu.set_view(rows_view(10, 0), now);
  EXPECT_EQ(text(tap(centre(kPartRow, 2).x, centre(kPartRow, 2).y)), "tap:menu-down");
  now += 33;
  EXPECT_EQ(text(menu.set_view(rows_view(10, 1), now)), "tap:menu-down");
  now += 33;
  EXPECT_EQ(text(menu.set_view(rows_view(10, 2), now)), "tap:menu-a");
  now += 33;
  EXPECT_EQ(text(menu.set_view(rows_view(10, 2), now)), "") << "the walk has ended";

  // Nine below in a wrapping menu of ten: one step up.
  menu.set_view(rows_view(10, 0), now);
  auto p = centre(kPartRow, 9);
  EXPECT_EQ(text(tap(p.x, p.y)), "") << "row 9 is scrolled out of the list";
  // Ten rows take 828 px in a list of 672, so the scroll stops at 156 however far the finger goes.
  // That puts row 9 at 624 to 696, just inside, and its centre has to be fetched again.
  menu.contact(1, {p.x, 300}, Phase::down, now);
  menu.contact(1, {p.x, 0}, Phase::motion, now);
  menu.contact(1, {p.x, 0}, Phase::up, now);
  p = centre(kPartRow, 9);
  EXPECT_EQ(text(tap(p.x, p.y)), "tap:menu-up");
  now += 33;
  EXPECT_EQ(text(menu.set_view(rows_view(10, 9), now)), "tap:menu-a");

  // Without wrapping the walk goes the long way.
  TouchMenuView straight = rows_view(10, 0);
  straight.wraps = false;
  menu.set_view(straight, now);
  // activate() names its target directly, so row 9 needn't be scrolled into view first.
  menu.activate({kPartRow, 9, {}}, now);
  straight.focused_row = 5;
  auto d = menu.set_view(straight, now + 33);
  EXPECT_EQ(text(d), "tap:menu-down");
}

// A refresh without a moved focus resends the step once 600 ms have passed since the last one
// sent: 1100 is 500 after the resend at 600 and stays silent, 1200 isn't. A late refresh, as at
// 4800, sends one step and doesn't make up for those missed.
TEST_F(TouchMenuController, AStepIsResentEvery600MsAndTheWalkEndsAfter5000) {
  menu.set_view(rows_view(10, 0), now);
  const uint64_t start = now;
  EXPECT_EQ(text(menu.activate({kPartRow, 3, {}}, now)), "tap:menu-down");
  EXPECT_EQ(text(menu.set_view(rows_view(10, 0), start + 599)), "");
  EXPECT_EQ(text(menu.set_view(rows_view(10, 0), start + 600)), "tap:menu-down");
  EXPECT_EQ(text(menu.set_view(rows_view(10, 0), start + 1100)), "");
  EXPECT_EQ(text(menu.set_view(rows_view(10, 0), start + 1200)), "tap:menu-down");
  EXPECT_EQ(text(menu.set_view(rows_view(10, 0), start + 4800)), "tap:menu-down");
  EXPECT_EQ(text(menu.set_view(rows_view(10, 0), start + 5001)), "") << "given up";
  // By now 1200 ms have passed since the last step, so a walk still running would have resent it.
  // At 5001 it was just 201 ms.
  EXPECT_EQ(text(menu.set_view(rows_view(10, 0), start + 6000)), "");
  // A moved focus gets the next step at once.
  menu.activate({kPartRow, 3, {}}, now);
  EXPECT_EQ(text(menu.set_view(rows_view(10, 1), now + 1)), "tap:menu-down");
}

TEST_F(TouchMenuController, WalksEndWhenTheMenuChangesOrTheRowVanishes) {
  menu.set_view(rows_view(5, 0), now);
  menu.activate({kPartRow, 3, {}}, now);
  TouchMenuView other = rows_view(5, 0);
  other.address = 0x2000;
  // 700 ms is past the resend time, so silence shows that the walk has ended and isn't merely
  // waiting.
  EXPECT_EQ(text(menu.set_view(other, now + 700)), "");
  menu.set_view(rows_view(5, 0), now + 700);
  EXPECT_EQ(text(menu.set_view(rows_view(5, 0), now + 1400)), "") << "the walk stays ended";
  menu.activate({kPartRow, 4, {}}, now);
  // The target is remembered by its slot: row 4 has slot 14, and the three rows left carry 10 to
  // 12.
  EXPECT_EQ(text(menu.set_view(rows_view(3, 0), now + 700)), "") << "slot 14 is gone";
}

// The rows share one slot and differ by entry, and the focused entry 5 has no row at all.
// Distances are therefore counted over list_count entries, and they wrap even though the menu's
// own wraps is false: 5 to 1 is two steps down through 0, against four up.
TEST_F(TouchMenuController, ListWalksCountEntriesAndSelectRowsDoNotConfirm) {
  TouchMenuView list;
  list.address = 0x3000;
  list.wraps = false;
  list.list_count = 6;
  list.list_focus = 5;
  for (int i = 0; i < 3; ++i) {
    TouchMenuRow r;
    r.slot = 4;
    r.entry = i;
    r.confirm = false;
    list.rows.push_back(r);
  }
  menu.set_view(list, now);
  EXPECT_EQ(text(menu.activate({kPartRow, 1, {}}, now)), "tap:menu-down") << "5 -> 1 wraps down over 6 entries";
  list.list_focus = 0;
  EXPECT_EQ(text(menu.set_view(list, now + 33)), "tap:menu-down");
  list.list_focus = 1;
  EXPECT_EQ(text(menu.set_view(list, now + 66)), "") << "arrived, no confirm";
  // A step button on an unfocused row first walks there and then sends left, where a tap on the
  // row itself would have confirmed.
  EXPECT_EQ(text(menu.activate({kPartStepLeft, 2, {}}, now)), "tap:menu-down");
  list.list_focus = 2;
  EXPECT_EQ(text(menu.set_view(list, now + 99)), "tap:menu-left");
}

TEST_F(TouchMenuController, ClicksTabsAndFooters) {
  TouchMenuView v = reference_view();
  v.rows[1].clicks = true;
  menu.set_view(v, now);
  auto p = centre(kPartRow, 1);
  // A row with clicks set is clicked at its own point, 100 + 1 and 200 + 1, without walking the
  // focus to it.
  EXPECT_EQ(text(tap(p.x, p.y)), "click@101,201");
  p = centre(kPartFooter, 0);
  EXPECT_EQ(text(tap(p.x, p.y)), "click@5,6");
  p = centre(kPartFooter, 1);
  EXPECT_EQ(text(tap(p.x, p.y)), "tap:menu-right-shoulder");
  v.tabs[2].point = {9, 9};
  menu.set_view(v, now);
  p = centre(kPartTab, 2);
  EXPECT_EQ(text(tap(p.x, p.y)), "click@9,9");
}

// A held action has to be released on every way out tested here: a second tap, a tap elsewhere,
// another menu, no view and cancel(). Otherwise the game would go on seeing the trigger as
// pressed.
TEST_F(TouchMenuController, AHoldFooterIsPressedByOneTapAndReleasedByTheNextOrAnotherMenu) {
  TouchMenuView v = rows_view(3);
  v.footers.push_back({"$MENU_DETAILS", "Details", {}, 43, true, true});
  v.footers.push_back({"$MENU_NEXT", "Next", {}, 42, true, false});
  menu.set_view(v, now);
  auto hold = centre(kPartFooter, 0);
  EXPECT_EQ(text(tap(hold.x, hold.y)), "press:menu-left-trigger");
  // held is the index of the footer, so 0 means that the first is down and -1 that none is.
  EXPECT_EQ(menu.state().held, 0);
  EXPECT_EQ(text(tap(hold.x, hold.y)), "release:menu-left-trigger");
  EXPECT_EQ(menu.state().held, -1);
  // Another tap on anything else releases it first.
  tap(hold.x, hold.y);
  auto next = centre(kPartFooter, 1);
  // The release comes before the new action, so the game doesn't receive the tap while the trigger
  // is still down.
  EXPECT_EQ(text(tap(next.x, next.y)), "release:menu-left-trigger tap:menu-right-trigger");
  // The same menu keeps it held, another releases it, as does no view.
  tap(hold.x, hold.y);
  EXPECT_EQ(text(menu.set_view(v, now)), "");
  TouchMenuView other = v;
  other.address = 0x4000;
  EXPECT_EQ(text(menu.set_view(other, now)), "release:menu-left-trigger");
  tap(hold.x, hold.y);
  EXPECT_EQ(text(menu.set_view(std::nullopt, now)), "release:menu-left-trigger");
  menu.set_view(other, now);
  tap(hold.x, hold.y);
  EXPECT_EQ(text(menu.cancel()), "release:menu-left-trigger");
  // The release was already sent, so a second cancel() has nothing to add.
  EXPECT_EQ(text(menu.cancel()), "");
  // A hold footer without an action does nothing.
  TouchMenuView idle = rows_view(1);
  // The footer has a point, but a hold footer doesn't fall back to clicking it.
  idle.footers.push_back({"$MENU_X", "X", {3, 3}, 0, false, true});
  menu.set_view(idle, now);
  auto x = centre(kPartFooter, 0);
  EXPECT_EQ(text(tap(x.x, x.y)), "");
}

TEST_F(TouchMenuController, DragsScrollAndSuppressTapsSecondFingersAndMovedTapsDoNothing) {
  TouchMenuView v = reference_view();
  v.focused_row = 0;
  menu.set_view(v, now);
  auto row0 = centre(kPartRow, 0);
  // 14 px is still a tap (the focus is there: only the confirm).
  menu.contact(1, row0, Phase::down, now);
  EXPECT_EQ(menu.state().pressed, 0);
  EXPECT_EQ(text(menu.contact(1, {row0.x, row0.y + 14}, Phase::up, now)), "tap:menu-a");
  // 15 px is a drag: it scrolls and taps nothing.
  menu.contact(1, {row0.x, 300}, Phase::down, now);
  // The scroll follows the finger's whole movement, including the 15 px that made it a drag. From
  // here the press is dropped and lifting sends nothing.
  menu.contact(1, {row0.x, 285}, Phase::motion, now);
  EXPECT_EQ(menu.state().pressed, -1);
  EXPECT_FLOAT_EQ(menu.state().layout.scroll, 15);
  EXPECT_EQ(text(menu.contact(1, {row0.x, 285}, Phase::up, now)), "");
  // A second finger is ignored entirely.
  menu.contact(1, {row0.x, 300}, Phase::down, now);
  menu.contact(2, {row0.x, 200}, Phase::down, now);
  EXPECT_EQ(text(menu.contact(2, {row0.x, 100}, Phase::motion, now)), "");
  EXPECT_FLOAT_EQ(menu.state().layout.scroll, 15);
  EXPECT_EQ(text(menu.contact(2, {row0.x, 200}, Phase::up, now)), "");
  menu.contact(1, {row0.x, 300}, Phase::up, now);
  // A tap that ends on another row does nothing.
  auto r1 = centre(kPartRow, 1);
  const float scroll = menu.state().layout.scroll;
  // At a scroll of 15, row 1 ends at 340 - 15 = 325 and row 2 begins at 352 - 15 = 337, so the
  // finger goes down at 324 and lifts at 337.
  menu.contact(1, {r1.x, 339 - scroll}, Phase::down, now);  // the last line of row 1
  EXPECT_EQ(text(menu.contact(1, {r1.x + 400, 339 - scroll}, Phase::motion, now)), "");
  EXPECT_EQ(text(menu.contact(1, {r1.x, 352 - scroll}, Phase::up, now)), "") << "the first line of row 2";
  menu.contact(1, r1, Phase::down, now);
  EXPECT_EQ(text(menu.contact(1, {r1.x, r1.y + 13}, Phase::up, now)), "tap:menu-down");
  menu.cancel();
  // A drag from outside the list does not scroll; a cancelled finger taps nothing.
  auto tab = centre(kPartTab, 0);
  menu.contact(1, tab, Phase::down, now);
  // The finger is now over the list, but where it went down decides what a drag moves.
  menu.contact(1, {tab.x, tab.y + 100}, Phase::motion, now);
  EXPECT_FLOAT_EQ(menu.state().layout.scroll, 15);
  menu.contact(1, tab, Phase::cancel, now);
  EXPECT_EQ(menu.state().pressed, -1);
  // A list that fits never scrolls, and a drag there still suppresses the tap.
  menu.set_view(rows_view(3, 0), now);
  auto f = centre(kPartRow, 1);
  menu.contact(1, f, Phase::down, now);
  menu.contact(1, {f.x, f.y - 30}, Phase::motion, now);
  EXPECT_FLOAT_EQ(menu.state().layout.max_scroll, 0);
  EXPECT_FLOAT_EQ(menu.state().layout.scroll, 0);
  // The finger is back where it started, yet a touch that has once been a drag doesn't turn into a
  // tap again.
  EXPECT_EQ(text(menu.contact(1, f, Phase::up, now)), "");
}

TEST_F(TouchMenuController, ScrollIsKeptOnTheSameScreenAndTheFocusIsScrolledIn) {
  TouchMenuView v = reference_view();
  v.detail.assign(8, "text");
  v.focused_row = 4;
  menu.set_view(v, now);
  EXPECT_FLOAT_EQ(menu.state().layout.scroll, 192) << "the focused row is brought into the list";
  // A drag moves it; a refresh of the same screen keeps it (the focus was scrolled to once).
  auto p = centre(kPartRow, 2);
  menu.contact(1, p, Phase::down, now);
  // Moving the finger down lowers the offset: 192 - 100 = 92. Row 4 is then partly out of the
  // list, which is what the refresh below must leave alone.
  menu.contact(1, {p.x, p.y + 100}, Phase::motion, now);
  menu.contact(1, {p.x, p.y + 100}, Phase::up, now);
  EXPECT_FLOAT_EQ(menu.state().layout.scroll, 92);
  v.rows[0].value = "changed";
  menu.set_view(v, now);
  EXPECT_FLOAT_EQ(menu.state().layout.scroll, 92);
  // A detail drag scrolls the detail; changed detail text resets only that.
  auto d = menu.state().layout.detail_rect;
  menu.contact(1, {600, d.top + 20}, Phase::down, now);
  // The finger leaves the detail panel on the way, and the text still follows it for the full 40
  // px.
  menu.contact(1, {600, d.top - 20}, Phase::motion, now);
  menu.contact(1, {600, d.top - 20}, Phase::up, now);
  EXPECT_FLOAT_EQ(menu.state().layout.detail_scroll, 40);
  // New text would make the old offset meaningless, so it returns to the top while the list stays
  // at 92.
  v.detail[0] = "other";
  menu.set_view(v, now);
  EXPECT_FLOAT_EQ(menu.state().layout.detail_scroll, 0);
  EXPECT_FLOAT_EQ(menu.state().layout.scroll, 92);
  // Another screen starts at the top (and scrolls to its focus).
  v.rows.pop_back();
  v.focused_row = 1;
  menu.set_view(v, now);
  EXPECT_FLOAT_EQ(menu.state().layout.scroll, 0);
}

TEST_F(TouchMenuController, StateIsPublishedWithVisibilityAndCleared) {
  // A separate controller, because the fixture's own has already been given a viewport.
  TouchMenu fresh;
  TouchMenuState empty = fresh.state();
  EXPECT_FALSE(empty.visible);
  EXPECT_EQ(empty.view.focused_row, -1);
  EXPECT_TRUE(empty.view.wraps);
  EXPECT_FLOAT_EQ(empty.layout.scale, 1.0f);
  // The view is kept although nothing can be laid out yet, so setting the viewport later is enough
  // to show it. Until then there are no buttons for a touch to find.
  fresh.set_view(rows_view(2), now);
  EXPECT_FALSE(fresh.state().visible) << "no viewport yet";
  EXPECT_TRUE(fresh.state().layout.buttons.empty());
  EXPECT_EQ(text(fresh.contact(1, {10, 10}, Phase::down, now)), "");
  fresh.set_viewport(window(1280, 720));
  TouchMenuState s = fresh.state();
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.view.rows.size(), 2u);
  EXPECT_EQ(s.layout.buttons.size(), 2u);
  EXPECT_EQ(s.viewport, window(1280, 720));
  // A window without width hides the menu even though its view is still set.
  fresh.set_viewport(window(0, 720));
  EXPECT_FALSE(fresh.state().visible);
  fresh.set_viewport(window(1280, 720));
  fresh.set_view(std::nullopt, now);
  EXPECT_FALSE(fresh.state().visible);
  EXPECT_TRUE(fresh.state().view.rows.empty());
}

}  // namespace
