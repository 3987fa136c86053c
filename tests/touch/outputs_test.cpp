// The pad publisher's chords, holder counts, axes and log lines on a recording pad; the
// menu pad's zones; the retail pointer's owner and records; the overlay visuals.
#include <gtest/gtest.h>

#include <vector>

#include "touch/touch_census.h"
#include "touch/touch_outputs.h"
#include "touch_test_support.h"

using namespace vd::input;
using tarsel::touch::Contact;
using tarsel::touch::Phase;
using tarsel::touch::Point;
using touchtest::FakePad;

namespace {

// A lifted finger must not carry strength, so up and cancel force the value to zero whatever the
// caller passed. With the default value of 1, a down event carries 1 and the matching up carries
// 0.
float lifts_value(Phase p, float v) { return p == Phase::up || p == Phase::cancel ? 0 : v; }

ActionEvent ev(int64_t contact, uint32_t zone, TouchAction a, Phase phase, float value = 1) {
  return ActionEvent{contact, zone, a, lifts_value(phase, value), Point{}, phase};
}

// Each test gets its own publisher, so holder counts start fresh. TearDown passes a null table so
// that the calls installed for one test do not stay behind for the next. Each send is one publish
// call, which lets a test choose whether events arrive in one batch or in several.
struct PadPublisherOnAFakePad : ::testing::Test {
  PadPublisher pad;
  void SetUp() override { touchtest::fresh_touch(2); }
  void TearDown() override { touch_pad_set_calls_for_tests(nullptr); }
  void send(std::vector<ActionEvent> events) { pad.publish(events); }
};

}  // namespace

// The comparison is between vectors, so order matters as well as content: power_3 must name
// righttrigger before x. Movement, camera, hero selection and port_menu have no chord, and neither
// does the bare 60 cast to the enum, so the lookup has to answer an empty list for them.
TEST(PadPublisher, ChordsAndTheirButtons) {
  struct Case {
    TouchAction action;
    std::vector<std::string> buttons;
  } cases[] = {
      {TouchAction::light_attack, {"a"}},
      {TouchAction::power_3, {"righttrigger", "x"}},
      {TouchAction::health_pack, {"rightshoulder"}},
      {TouchAction::stats, {"back"}},
      {TouchAction::menu_up, {"up"}},
      {TouchAction::menu_left_trigger, {"lefttrigger"}},
      {TouchAction::move_left, {}},
      {TouchAction::camera_up, {}},
      {TouchAction::select_hero_1, {}},
      {TouchAction::port_menu, {}},
      {static_cast<TouchAction>(60), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const char* b : touch_action_buttons(c.action)) got.push_back(b);
    EXPECT_EQ(got, c.buttons) << touch_action_name(c.action);
  }
}

// Both chords contain righttrigger, so the second press raises its holder count to 2 and sends
// only b to the pad. Lifting the first finger drops the count to 1 and releases a alone; the
// trigger goes out when the count reaches 0.
TEST_F(PadPublisherOnAFakePad, SharedTriggerHeldUntilBothPowerFingersLift) {
  send({ev(1, 20, TouchAction::power_1, Phase::down)});
  send({ev(2, 21, TouchAction::power_2, Phase::down)});
  send({ev(1, 20, TouchAction::power_1, Phase::up)});
  EXPECT_EQ(pad.holders("righttrigger"), 1);
  send({ev(2, 21, TouchAction::power_2, Phase::up)});
  EXPECT_EQ(FakePad::presses(), (std::vector<std::string>{"set righttrigger 1", "set a 1", "set b 1", "release a",
                                                          "release righttrigger", "release b"}));
  EXPECT_EQ(pad.holders("righttrigger"), 0);
  // The first publication attached the pad and claimed player one, once.
  EXPECT_EQ(FakePad::calls[0], "attach");
  // Attaching has to come before claiming the player, so the order of the first two calls is part
  // of the check.
  EXPECT_EQ(FakePad::calls[1], "assign 3 0");
  EXPECT_EQ(touch_census()->player_one_claimed.load(), 1u);
  // Three sets and three releases reached the pad. The second press of the shared trigger and the
  // first lift of it changed no button, so they are not counted.
  EXPECT_EQ(touch_census()->button_changes.load(), 6u);
}

// Motion events of a held contact must not raise the holder count, or one lift would no longer
// free the button. A cancel goes through the pad's immediate release, recorded as "now a", where
// an ordinary up is recorded as "release a".
TEST_F(PadPublisherOnAFakePad, MotionDoesNotPressAgainAndCancelReleasesAtOnce) {
  send({ev(1, 10, TouchAction::light_attack, Phase::down)});
  send({ev(1, 10, TouchAction::light_attack, Phase::motion)});
  send({ev(1, 10, TouchAction::light_attack, Phase::motion)});
  send({ev(1, 10, TouchAction::light_attack, Phase::cancel)});
  send({ev(1, 10, TouchAction::light_attack, Phase::up)});  // no longer held: nothing
  EXPECT_EQ(FakePad::presses(), (std::vector<std::string>{"set a 1", "now a"}));
  // A touch-menu tap: press and release in one call.
  FakePad::calls.clear();
  // Both events travel in one batch, so the publisher has to apply them in order. Comparing just
  // the state before and after the batch would show no change and lose the tap.
  send({ev(-2, 0x7F000024, TouchAction::menu_a, Phase::down), ev(-2, 0x7F000024, TouchAction::menu_a, Phase::up)});
  EXPECT_EQ(FakePad::presses(), (std::vector<std::string>{"set a 1", "release a"}));
  FakePad::calls.clear();
  send({ev(-2, 0x7F00001F, TouchAction::port_menu, Phase::down), ev(-2, 0x7F00001F, TouchAction::port_menu, Phase::up)});
  EXPECT_TRUE(FakePad::presses().empty()) << "no chord, no pad change";
}

TEST_F(PadPublisherOnAFakePad, StickAxesSetOnceAndReleaseOnLift) {
  auto stick = [](Phase p, float fwd, float right) {
    return std::vector<ActionEvent>{ev(1, 1, TouchAction::forward, p, fwd), ev(1, 1, TouchAction::backward, p, 0),
                                    ev(1, 1, TouchAction::move_left, p, 0), ev(1, 1, TouchAction::move_right, p, right)};
  };
  send(stick(Phase::motion, 0.5f, 0.75f));
  EXPECT_EQ(FakePad::presses(), (std::vector<std::string>{"set lefty -0.5", "set leftx 0.75"}));
  FakePad::calls.clear();
  // A lift hands the axes back with a release instead of setting them to 0. Two sets and two
  // releases make the four changes counted below.
  send(stick(Phase::up, 0, 0));
  EXPECT_EQ(FakePad::presses(), (std::vector<std::string>{"release lefty", "release leftx"}));
  EXPECT_EQ(touch_census()->axis_changes.load(), 4u);
}

TEST_F(PadPublisherOnAFakePad, RefusalsAreCountedAndTheFirstLinesWrittenOnce) {
  fixture::LogCapture log;
  // The pad's read counters are running totals, so the log line must report the difference across
  // the hold: 14 - 10 = 4 reads, of which 5 - 2 = 3 saw the button down.
  FakePad::button_reads = 10;
  FakePad::buttons_down = 2;
  send({ev(1, 10, TouchAction::light_attack, Phase::down)});
  FakePad::button_reads = 14;
  FakePad::buttons_down = 5;
  send({ev(1, 10, TouchAction::light_attack, Phase::up)});
  // Another action goes down and up here to show that the first-press lines are not repeated: the
  // total stays at two, one for the press and one for the release of "a".
  send({ev(1, 11, TouchAction::heavy_attack, Phase::down)});
  send({ev(1, 11, TouchAction::heavy_attack, Phase::up)});
  EXPECT_EQ(log.count("touch: first press of \"a\" published -- pad says set"), 1);
  EXPECT_EQ(log.count("touch: first press of \"a\" released -- the game read a button 4 time(s) while it was held, 3 "
                      "of them DOWN"),
            1);
  EXPECT_EQ(log.count("first press"), 2);
  // From here the pad turns down each set and release. The failed press still counts as a holder,
  // which is why the lift goes on to attempt a release and gives the second button refusal.
  FakePad::set_ok = FakePad::release_ok = false;
  send({ev(2, 12, TouchAction::use, Phase::down)});
  send({ev(2, 12, TouchAction::use, Phase::up)});
  send({ev(2, 1, TouchAction::move_left, Phase::motion, 0.4f)});
  EXPECT_TRUE(log.has("touch: could not press virtual button x: pad says no"));
  EXPECT_TRUE(log.has("touch: could not release virtual button x"));
  EXPECT_TRUE(log.has("touch: could not move virtual axis leftx: pad says no"));
  // A refusing pad is reported without any entry marked as an error.
  EXPECT_EQ(log.count(":error"), 0);
  EXPECT_EQ(touch_census()->button_refused.load(), 2u);
  EXPECT_EQ(touch_census()->axis_refused.load(), 1u);
  EXPECT_EQ(pad.holders("x"), 0) << "counted as if it had worked";
}

TEST(MenuControls, TenZonesHitsAndRoutes) {
  MenuControls m;
  EXPECT_FALSE(m.hit(Point{1049.6f, 617.4f})) << "no viewport, no zones";
  m.set_viewport(Viewport{1280, 720, 0, 0, 0, 0});
  ASSERT_EQ(m.zone_visuals().size(), 10u);
  EXPECT_EQ(m.zone_visuals()[4].id, 104u);
  EXPECT_EQ(m.zone_visuals()[4].action, TouchAction::menu_a);
  EXPECT_EQ(m.zone_visuals()[9].action, TouchAction::menu_right_shoulder);
  // This lands at (1049.6, 617.04), well inside the "a" zone, whose centre at this size is
  // (1049.6, 617.4).
  Point a{0.82f * 1280, 0.857f * 720};
  EXPECT_TRUE(m.hit(a));
  EXPECT_FALSE(m.hit(Point{640, 100}));
  Contact down{5, a, Phase::down};
  std::vector<ActionEvent> e = m.route(std::span(&down, 1));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].action, TouchAction::menu_a);
  EXPECT_EQ(e[0].value, 1.0f);
  // Changing the viewport rebuilds the zones under a finger that is still down. The held action
  // comes back as a cancel with value 0, which the caller has to publish or the button stays
  // pressed. A further cancel then finds nothing to end.
  std::vector<ActionEvent> released = m.set_viewport(Viewport{1920, 1080, 0, 0, 0, 0});
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].phase, Phase::cancel);
  EXPECT_EQ(released[0].value, 0);
  EXPECT_TRUE(m.cancel().empty());
  m.set_viewport(Viewport{0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(m.zone_visuals().empty());
}

// The first contact to go down owns the pointer until it lifts or is released, and refused
// contacts leave no record. Six records result: down, motion and release from the owner, then
// three from the click.
TEST(RetailPointer, OneOwnerAndItsRecords) {
  RetailPointer p;
  EXPECT_TRUE(p.contact(1, Point{10, 20}, Phase::down));
  EXPECT_FALSE(p.contact(2, Point{30, 40}, Phase::down));
  EXPECT_FALSE(p.contact(2, Point{30, 40}, Phase::up)) << "its up is refused as well";
  EXPECT_TRUE(p.contact(1, Point{11, 21}, Phase::motion));
  // The owner is let go without an up event of its own, so the release record reuses the last
  // point, (11, 21). The owner's late up is then refused, which prevents a second release in the
  // queue.
  EXPECT_TRUE(p.release_if_held());
  EXPECT_FALSE(p.release_if_held());
  EXPECT_FALSE(p.contact(1, Point{11, 21}, Phase::up)) << "ownership ended";
  p.click_client(300, 200);
  std::vector<TouchPointer> got;
  TouchPointer r{};
  while (p.take(r)) got.push_back(r);
  ASSERT_EQ(got.size(), 6u);
  // 1 is a press, 0 a release and -1 a record that leaves the button alone. The click therefore
  // moves to its place first, then presses and releases there, with one shared time stamp.
  const int buttons[6] = {1, -1, 0, -1, 1, 0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(got[i].kind, 1u);
    EXPECT_EQ(got[i].button_change, buttons[i]) << i;
  }
  EXPECT_EQ(got[2].x, 11) << "the release is at the last point";
  for (int i = 3; i < 6; ++i) {
    EXPECT_EQ(got[i].client, 1u);
    EXPECT_EQ(got[i].x, 300);
    EXPECT_EQ(got[i].y, 200);
    EXPECT_EQ(got[i].time_ms, got[3].time_ms);
  }
  EXPECT_EQ(got[0].client, 0u);
  EXPECT_FALSE(p.take(r));
}

TEST(OverlayVisuals, CountBeyondCapacity) {
  std::vector<TouchControls::ZoneVisual> zones = {
      {1, Rect{0, 0, 10, 10}, 0, TouchAction::move_left, true, true, -1},
      {10, Rect{20, 20, 30, 30}, 20, TouchAction::light_attack, false, true, -1},
      {2, Rect{0, 0, 100, 100}, -10, TouchAction::camera_left, false, false, -1},
      {20, Rect{40, 40, 50, 50}, 20, TouchAction::power_1, false, true, 6},
  };
  std::set<uint32_t> pressed = {10};
  TouchVisual out[4] = {};
  // Zone 2 has its second flag off and is dropped without leaving a gap, so four zones give three
  // visuals. The stick takes the ring rectangle passed in, hence a left of 1 where its own zone
  // starts at 0, and the deflection goes to the stick alone.
  EXPECT_EQ(overlay_visuals(zones, pressed, ThumbStick::Deflection{0.5f, -0.25f}, Rect{1, 2, 3, 4}, out, 4), 3u);
  EXPECT_EQ(out[0].stick, 1u);
  EXPECT_EQ(out[0].left, 1) << "the stick draws its ring";
  EXPECT_EQ(out[0].deflect_x, 0.5f);
  EXPECT_EQ(out[1].pressed, 1u);
  EXPECT_EQ(out[1].deflect_x, 0);
  EXPECT_EQ(out[2].zone, 20u);
  EXPECT_EQ(out[2].icon, 6);
  TouchVisual one[1] = {};
  one[0].zone = 99;
  // The result is the number of visuals available, not the number written, so a caller can see
  // that its array was too small.
  EXPECT_EQ(overlay_visuals(zones, pressed, {}, Rect{}, one, 0), 3u);
  EXPECT_EQ(one[0].zone, 99u) << "capacity 0 writes nothing";
  // A null array is accepted even with a nonzero capacity: nothing is written and the count still
  // comes back.
  EXPECT_EQ(overlay_visuals(zones, pressed, {}, Rect{}, nullptr, 5), 3u);
}
