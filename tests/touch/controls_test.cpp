// The gameplay controls: zones in their table order, the thumb stick's dead zone and drag,
// the camera band, HUD regions taken whole or dropped, rebuilds only on change, the
// port-menu button beside the game's menu buttons, and the portrait pointer's one finger.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "touch/touch_controls.h"

using namespace vd::input;
using tarsel::touch::Contact;
using tarsel::touch::Phase;
using tarsel::touch::Point;

namespace {

// Drives the touch controls as fingers would and compares the zones and action events that come
// back. Tests that need zones set a viewport first, because the layout comes from it, then may add
// power icons or HUD regions and send single contacts through route(). The stick maths, the
// portrait pointer and the axis helper are also tried without zones. A controls object keeps held
// contacts and its zone list between calls, so the steps inside a test depend on their order.
Viewport whole(float w, float h) { return Viewport{w, h, 0, 0, 0, 0}; }

// Keeps the ids in list order, so one vector comparison catches a wrong order, a missing zone and
// an extra one.
std::vector<uint32_t> ids(const TouchControls& c) {
  std::vector<uint32_t> v;
  for (const auto& z : c.zone_visuals()) v.push_back(z.id);
  return v;
}

// Points into the list behind zone_visuals(), so use the result at once or copy its rect: a
// viewport or HUD call may rebuild the list. An unknown id gives nullptr.
const TouchControls::ZoneVisual* find(const TouchControls& c, uint32_t id) {
  for (const auto& z : c.zone_visuals())
    if (z.id == id) return &z;
  return nullptr;
}

Point centre(const Rect& r) { return Point{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

std::vector<ActionEvent> touch(TouchControls& c, int64_t id, Point p, Phase phase) {
  Contact contact{id, p, phase};
  return c.route(std::span(&contact, 1));
}

// Takes the first event for the action. Absence gives -1, which no test expects, so a match with 0
// proves that a zero event was really sent.
float value_of(const std::vector<ActionEvent>& events, TouchAction a) {
  for (const ActionEvent& e : events)
    if (e.action == a) return e.value;
  return -1;
}

// Mask bit n stands for array slot n: portrait mask 3 marks slots 0 and 1, potion mask 1 marks
// slot 0.
HudRegions regions_with_portraits() {
  HudRegions r{};
  r.portraits[0] = Rect{1000, 10, 1060, 70};
  r.portraits[1] = Rect{1070, 10, 1130, 70};
  r.portrait_mask = 3;
  r.potions[0] = Rect{10, 80, 60, 130};
  r.potion_mask = 1;
  return r;
}

}  // namespace

TEST(TouchControlsStick, DeadZoneMinimumOutputAndDrag) {
  ThumbStick s;
  s.set_travel(100);
  auto at = [&](float dx, Phase phase) {
    return s.track(tarsel::touch::Event{1, kZoneStick, Point{500 + dx, 500}, Point{500, 500}, phase});
  };
  // Up to 8 percent of travel the output is 0; beyond that it starts at 0.33 and rises evenly to
  // 1. For 50 of 100: (0.50 - 0.08) / 0.92 = 0.457, times 0.67 plus 0.33 gives 0.636.
  struct Case {
    float dx, want_x;
  } cases[] = {{0, 0}, {5, 0}, {8, 0}, {8.5f, 0.33f + 0.67f * (0.085f - 0.08f) / 0.92f},
               {50, 0.33f + 0.67f * 0.42f / 0.92f}, {100, 1.0f}};
  for (const Case& c : cases) {
    ThumbStick::Deflection d = at(c.dx, Phase::down);
    EXPECT_NEAR(d.x, c.want_x, 1e-4f) << c.dx;
    EXPECT_EQ(d.y, 0);
  }
  // This down begins the drag sequence. The motions below share one stick, so each sees the origin
  // where the one before left it.
  EXPECT_NEAR(at(50, Phase::down).x, 0.636f, 5e-4f);
  // Beyond full travel the origin follows: 150 right moves it 50 right.
  EXPECT_NEAR(at(150, Phase::motion).x, 1.0f, 1e-5f);
  EXPECT_NEAR(s.origin().x, 550, 1e-3f);
  // Back towards the origin deflects the other way at once: 540 is 10 left of 550.
  EXPECT_NEAR(at(40, Phase::motion).x, -(0.33f + 0.67f * 0.02f / 0.92f), 1e-4f);
  ThumbStick::Deflection up = at(40, Phase::up);
  EXPECT_EQ(up.x, 0);
  EXPECT_FALSE(s.engaged());
  // Without set_travel there is no length to scale by, so even a finger 400 away from its start
  // yields 0.
  ThumbStick none;
  EXPECT_EQ(none.track(tarsel::touch::Event{1, 1, Point{900, 500}, Point{500, 500}, Phase::down}).x, 0) << "no travel";
}

TEST(TouchControls, ARejectedViewportHasNoZones) {
  TouchControls c;
  // Refused in turn: a zero size, a width that is not a number, and a trailing field as large as
  // the whole 1280 width.
  for (Viewport v : {whole(0, 0), whole(NAN, 720), Viewport{1280, 720, 0, 0, 1280, 0}}) {
    c.set_viewport(v);
    EXPECT_TRUE(c.zone_visuals().empty());
    EXPECT_TRUE(touch(c, 1, Point{100, 600}, Phase::down).empty());
  }
}

TEST(TouchControls, ZonesInTheirTableOrderWithPowersAndHud) {
  TouchControls c;
  c.set_viewport(whole(1280, 720));
  EXPECT_EQ(ids(c), (std::vector<uint32_t>{1, 10, 11, 12, 13, 40, 2}));
  // An icon of -1 leaves its slot without a zone. Slots 0 and 2 become ids 20 and 22, so the id
  // follows the slot, not the count of powers shown.
  const int32_t icons[4] = {5, -1, 7, -1};
  c.set_power_icons(icons);
  EXPECT_EQ(ids(c), (std::vector<uint32_t>{1, 10, 11, 12, 13, 20, 22, 40, 2}));
  EXPECT_EQ(find(c, 22)->icon, 7);
  EXPECT_EQ(find(c, 22)->action, TouchAction::power_3);
  EXPECT_FALSE(find(c, 2)->visible);
  c.set_hud(regions_with_portraits());
  EXPECT_EQ(ids(c), (std::vector<uint32_t>{1, 10, 11, 12, 13, 20, 22, 40, 2, 50, 51, 60}));
  EXPECT_EQ(find(c, 60)->action, TouchAction::health_pack);
  // Buttons beat the stick's reach; the stick zone is the reach.
  EXPECT_EQ(find(c, 1)->action, TouchAction::move_left);
  EXPECT_TRUE(find(c, 1)->stick);
}

TEST(TouchControls, StickAndButtonEvents) {
  TouchControls c;
  c.set_viewport(whole(1280, 720));
  // The stick slot is 273.6 square: travel 136.8; 68.4 to the right is half travel.
  Point start{200, 600};
  std::vector<ActionEvent> down = touch(c, 1, start, Phase::down);
  ASSERT_EQ(down.size(), 4u);
  EXPECT_EQ(down[0].action, TouchAction::forward);
  EXPECT_EQ(down[3].action, TouchAction::move_right);
  std::vector<ActionEvent> moved = touch(c, 1, Point{start.x + 68.4f, start.y}, Phase::motion);
  EXPECT_NEAR(value_of(moved, TouchAction::move_right), 0.636f, 1e-3f);
  // The idle directions arrive as explicit zeros; a missing event would read -1 here.
  EXPECT_EQ(value_of(moved, TouchAction::move_left), 0);
  EXPECT_EQ(value_of(moved, TouchAction::forward), 0);
  EXPECT_EQ(value_of(moved, TouchAction::backward), 0);
  EXPECT_TRUE(c.stick().engaged());
  // The ring is centred on the point of the down. The finger moved 68.4, less than the travel of
  // 136.8, so the origin was not dragged along.
  Rect ring = c.stick_ring();
  EXPECT_NEAR((ring.left + ring.right) / 2, start.x, 1e-3f);
  std::vector<ActionEvent> up = touch(c, 1, Point{start.x + 68.4f, start.y}, Phase::up);
  EXPECT_EQ(value_of(up, TouchAction::move_right), 0);
  EXPECT_FALSE(c.stick().engaged());

  const Rect jump = find(c, 13)->rect;
  std::vector<ActionEvent> j = touch(c, 2, centre(jump), Phase::down);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].action, TouchAction::jump);
  EXPECT_EQ(j[0].value, 1.0f);
  EXPECT_EQ(j[0].zone, 13u);
  // Finger 1 was lifted above, so only the held jump is left to cancel, and it is released with
  // value 0.
  std::vector<ActionEvent> cancelled = c.cancel();
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].phase, Phase::cancel);
  EXPECT_EQ(cancelled[0].value, 0);
}

TEST(TouchControls, CameraBandDragsAndLetsGo) {
  TouchControls c;
  c.set_viewport(whole(1280, 720));
  const Rect band = find(c, kZoneCamera)->rect;
  EXPECT_EQ(band.top, 0);
  EXPECT_FLOAT_EQ(band.bottom, 720 - 43.2f - 273.6f) << "down to the stick slot";
  // Full deflection is 22 percent of the band's shorter side; the band is 403.2 high, so this is
  // at most 88.7.
  const float o = 0.22f * std::min(band.right - band.left, band.bottom - band.top);
  Point start{600, 200};
  ASSERT_EQ(touch(c, 3, start, Phase::down).size(), 4u);
  struct Case {
    float dx, dy;
    TouchAction action;
    float want;
  } cases[] = {{0, -o / 2, TouchAction::camera_up, 0.5f},
               {0, -o * 1.2f, TouchAction::camera_up, 1.0f},
               {o / 4, 0, TouchAction::camera_right, 0.25f},
               {-o, 0, TouchAction::camera_left, 1.0f}};
  for (const Case& k : cases) {
    // Motion counts from the down point, not from the previous motion: going from 0.5 to 1.2 of
    // full deflection would otherwise read 0.7. Past full deflection the value stays at 1.
    std::vector<ActionEvent> e = touch(c, 3, Point{start.x + k.dx, start.y + k.dy}, Phase::motion);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_NEAR(value_of(e, k.action), k.want, 1e-4f) << touch_action_name(k.action);
  }
  std::vector<ActionEvent> up = touch(c, 3, Point{start.x, start.y - o}, Phase::up);
  ASSERT_EQ(up.size(), 4u);
  for (const ActionEvent& e : up) EXPECT_EQ(e.value, 0) << touch_action_name(e.action);
}

TEST(TouchControls, HudGroupsAreTakenWholeOrDropped) {
  TouchControls c;
  c.set_viewport(whole(1280, 720));
  HudRegions r = regions_with_portraits();
  r.portraits[1] = Rect{1250, 10, 1300, 70};  // beyond the window's right edge
  c.set_hud(r);
  // One bad portrait empties the whole group, portrait 0 included, while the potion group is
  // judged by itself.
  EXPECT_EQ(c.regions().portrait_mask, 0u);
  EXPECT_EQ(c.regions().potion_mask, 1u);
  EXPECT_EQ(find(c, 50), nullptr);
  ASSERT_NE(find(c, 60), nullptr);
  HudRegions bad_mask = regions_with_portraits();
  bad_mask.potion_mask = 4;
  c.set_hud(bad_mask);
  EXPECT_EQ(c.regions().potion_mask, 0u);
  EXPECT_EQ(c.regions().portrait_mask, 3u);

  Rect out[2];
  // The second rectangle has no width (5 to 5). Mask 1 does not select it, so the first call
  // passes; mask 3 does, and that refusal also clears the out[0] written before.
  const Rect in[2] = {Rect{0, 0, 10, 10}, Rect{5, 5, 5, 9}};
  EXPECT_EQ(c.accept_regions(in, 1, out), 1u);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(c.accept_regions(in, 3, out), 0u) << "an empty rectangle";
  EXPECT_EQ(out[0], Rect{});
  Rect three[3];
  EXPECT_EQ(c.accept_regions(in, 1, three), 0u) << "lengths differ";
}

TEST(TouchControls, IdenticalRegionsNeitherRebuildNorRelease) {
  TouchControls c;
  c.set_viewport(whole(1280, 720));
  HudRegions r = regions_with_portraits();
  c.set_hud(r);
  const uint64_t rebuilds = c.rebuilds();
  std::vector<ActionEvent> held = touch(c, 7, centre(r.portraits[0]), Phase::down);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].action, TouchAction::select_hero_1);
  EXPECT_EQ(held[0].point.x, 1030) << "portrait events carry the zone's centre";
  for (int frame = 0; frame < 5; ++frame) EXPECT_TRUE(c.set_hud(r).empty());
  EXPECT_EQ(c.rebuilds(), rebuilds);
  EXPECT_EQ(touch(c, 7, Point{1031, 40}, Phase::motion).size(), 1u) << "still held";
  // A real change releases what the HUD router held.
  r.portrait_mask = 1;
  // Only portrait 1 leaves the mask, yet finger 7 on portrait 0 is cancelled too, and the change
  // costs exactly one rebuild.
  std::vector<ActionEvent> released = c.set_hud(r);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].phase, Phase::cancel);
  EXPECT_EQ(c.rebuilds(), rebuilds + 1);
  // The same placement twice changes nothing.
  vd::presentation::HudPlacement p{};
  p.vitals = Rect{10, 10, 200, 50};
  c.set_hud_placement(&p);
  const uint64_t after = c.rebuilds();
  EXPECT_TRUE(c.set_hud_placement(&p).empty());
  EXPECT_EQ(c.rebuilds(), after);
  EXPECT_FLOAT_EQ(find(c, kZoneCamera)->rect.top, 50) << "the band starts under the vitals";
}

TEST(TouchControls, PortMenuContinuesTheGamesMenuButtons) {
  TouchControls c;
  c.set_viewport(whole(1280, 720));
  const Rect slot = find(c, kZonePortMenu)->rect;
  HudRegions r{};
  r.menu_buttons[0] = Rect{800, 10, 850, 60};
  r.menu_buttons[1] = Rect{900, 10, 950, 60};
  r.menu_button_mask = 3;
  c.set_hud(r);
  // The buttons' left edges are 100 apart, so the port menu takes the next step at 900 + 100 =
  // 1000 and keeps their width of 50.
  EXPECT_EQ(find(c, kZonePortMenu)->rect, (Rect{1000, 10, 1050, 60}));
  EXPECT_EQ(find(c, 71)->action, TouchAction::retail_team_menu);
  r.menu_buttons[0] = Rect{1000, 10, 1050, 60};
  r.menu_buttons[1] = Rect{1200, 10, 1250, 60};  // 200 apart: no room on the right
  c.set_hud(r);
  // The next step would start at 1200 + 200 = 1400, outside the 1280 wide window, so the button
  // goes back to its own slot.
  EXPECT_EQ(find(c, kZonePortMenu)->rect, slot);
  // A single button gives no spacing to continue, so the slot is used again.
  r.menu_button_mask = 1;
  c.set_hud(r);
  EXPECT_EQ(find(c, kZonePortMenu)->rect, slot);
}

TEST(TouchControls, OneFingerAtATimeOwnsThePortraitPointer) {
  PortraitPointer p;
  // Each event carries zone 50, the jump included, so the action must decide what passes.
  auto ev = [](int64_t id, TouchAction a, Phase ph) { return ActionEvent{id, 50, a, 1, Point{1, 2}, ph}; };
  std::vector<ActionEvent> first = {ev(1, TouchAction::select_hero_1, Phase::down), ev(1, TouchAction::jump, Phase::down)};
  EXPECT_EQ(p.route(first).size(), 1u) << "only portrait and menu-button actions";
  std::vector<ActionEvent> second = {ev(2, TouchAction::select_hero_2, Phase::down)};
  EXPECT_TRUE(p.route(second).empty());
  // The second finger's up is dropped as well and must not free the pointer that finger 1 still
  // holds.
  std::vector<ActionEvent> second_up = {ev(2, TouchAction::select_hero_2, Phase::up)};
  EXPECT_TRUE(p.route(second_up).empty());
  std::vector<ActionEvent> lift = {ev(1, TouchAction::select_hero_1, Phase::up)};
  EXPECT_EQ(p.route(lift).size(), 1u);
  EXPECT_EQ(p.route(second).size(), 1u) << "free again";
}

TEST(TouchControls, ActionNamesAndAxisValues) {
  EXPECT_STREQ(touch_action_name(TouchAction::forward), "forward");
  EXPECT_STREQ(touch_action_name(TouchAction::port_menu), "port-menu");
  EXPECT_STREQ(touch_action_name(TouchAction::menu_left_trigger), "menu-left-trigger");
  EXPECT_STREQ(touch_action_name(static_cast<TouchAction>(44)), "unknown-action");
  auto ev = [](TouchAction a, float v) { return ActionEvent{1, 1, a, v, {}, Phase::motion}; };
  std::vector<ActionEvent> none = {ev(TouchAction::jump, 1)};
  EXPECT_FALSE(touch_axis_value(none, TouchAction::move_left, TouchAction::move_right));
  // The later move_left replaces the earlier one: 0.9 - 0.5 = 0.4, where the first would give 0.7.
  std::vector<ActionEvent> both = {ev(TouchAction::move_left, 0.2f), ev(TouchAction::move_right, 0.9f),
                                   ev(TouchAction::move_left, 0.5f)};
  EXPECT_NEAR(*touch_axis_value(both, TouchAction::move_left, TouchAction::move_right), 0.4f, 1e-6f);
  // A missing side counts as 0, and the action named first is the negative side: 0 - 1 = -1.
  std::vector<ActionEvent> neg = {ev(TouchAction::forward, 1.0f)};
  EXPECT_EQ(*touch_axis_value(neg, TouchAction::forward, TouchAction::backward), -1.0f);
}
