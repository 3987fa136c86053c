// The touch runtime on a plain window of SDL's dummy driver and the recording pad: finger
// sequences with the pad calls, pointer records and census counts they make (routing to
// each surface, hand-over, minimise, first key after touch, resize), the menu request, the
// deliveries, the visuals and the entry points.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "guest/guest_clock.h"
#include "touch/cutscene_skip.h"
#include "touch/gameplay_gate.h"
#include "touch/touch_census.h"
#include "touch_test_support.h"

using namespace vd::input;
using tarsel::touch::Phase;
using touchtest::FakePad;
using touchtest::finger;

namespace {

// Feeds SDL events straight into the touch runtime and checks where each finger ends up: the skip
// button, the menu pad, the gameplay controls or the guest pointer. Effects are read back from the
// calls the recording pad logged, the pointer records waiting in the runtime, and the census
// counters. Gameplay is switched on and off through the time at which the HUD was last drawn. The
// runtime needs a window before it accepts fingers, so SetUp resets it first and then hands the
// window over.
struct TouchRuntimeTest : ::testing::Test {
  SDL_Window* window = nullptr;

  void SetUp() override {
    touchtest::sdl_once();
    touchtest::fresh_touch(2);
    window = SDL_CreateWindow("touch", 0, 0, 1280, 720, 0);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    touch_runtime_window(window);
  }
  void TearDown() override {
    // The runtime lets go of the window before SDL destroys it. The window can be null here, since
    // TearDown also runs after a failed SetUp.
    touch_runtime_window(nullptr);
    if (window) SDL_DestroyWindow(window);
    touch_runtime_reset_for_tests();
    touch_pad_set_calls_for_tests(nullptr);
  }

  // A HUD time a million seconds ahead cannot go stale while a test runs; gameplay_stale sets one
  // ten seconds old, which counts as gameplay having left the screen.
  static void gameplay_on() { vd_gameplay_control_hud_drawn(guest_clock_now_s() + 1e6); }
  static void gameplay_stale() { vd_gameplay_control_hud_drawn(guest_clock_now_s() - 10); }

  static bool send(const SDL_Event& e) { return touch_runtime_event(&e); }
  static bool tap(int64_t id, float x, float y, Phase phase) { return send(finger(id, x, y, phase)); }

  // Taking the records empties the runtime's queue, so a second call returns only what came in
  // between. Tests also call it just to discard earlier records.
  static std::vector<TouchPointer> pointers() {
    std::vector<TouchPointer> v;
    TouchPointer p{};
    while (touch_runtime_take_pointer(&p)) v.push_back(p);
    return v;
  }
  // The normalised point of a gameplay zone's centre.
  static std::pair<float, float> zone_centre(uint32_t id) {
    // Zone rectangles are in pixels and fingers in fractions of the window, hence the division by
    // the 1280 x 720 that SetUp creates; after a resize the result would be wrong. An unknown id
    // fails the test but still returns a point.
    for (const auto& z : touch_runtime().controls().zone_visuals())
      if (z.id == id) return {(z.rect.left + z.rect.right) / 2 / 1280, (z.rect.top + z.rect.bottom) / 2 / 720};
    ADD_FAILURE() << "no zone " << id;
    return {0, 0};
  }
  static SDL_Event window_event(uint8_t what) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = what;
    return e;
  }
};

constexpr float kMenuA_X = 0.82f, kMenuA_Y = 0.857f;

}  // namespace

// The pad is attached and assigned before the first button is set. The finger then leaves the
// button, yet its motion and up still go to the menu pad, so the up releases "a" and no pointer
// record is made.
TEST_F(TouchRuntimeTest, TheMenuPadTakesItsFingerOutsideGameplay) {
  TouchRuntime& rt = touch_runtime();
  EXPECT_TRUE(rt.menu_visible());
  EXPECT_FALSE(rt.overlay_visible());
  EXPECT_EQ(touch_runtime_has_visuals(), 1);
  EXPECT_TRUE(tap(5, kMenuA_X, kMenuA_Y, Phase::down));
  EXPECT_TRUE(tap(5, 0.5f, 0.5f, Phase::motion)) << "a moved finger keeps belonging to the menu pad";
  EXPECT_TRUE(tap(5, 0.5f, 0.5f, Phase::up));
  EXPECT_EQ(FakePad::calls, (std::vector<std::string>{"attach", "assign 3 0", "set a 1", "release a"}));
  EXPECT_TRUE(pointers().empty());
  const TouchCensus* c = touch_census();
  EXPECT_EQ(c->down_events.load(), 1u);
  EXPECT_EQ(c->motion_events.load(), 1u);
  EXPECT_EQ(c->up_events.load(), 1u);
  EXPECT_EQ(c->zone_actions.load(), 3u);
  EXPECT_EQ(c->pad_attached.load(), 1u);
  EXPECT_EQ(c->player_one_claimed.load(), 1u);
  EXPECT_EQ(rt.menu_contacts(), 0u);
}

// Finger 6 holds the pointer, so finger 7 is consumed but leaves no record, only a refusal. In
// button_change 1 is a press, 0 a release and -1 a plain move; 0.5 and 0.25 of the window become
// 640 and 180.
TEST_F(TouchRuntimeTest, AFingerOffTheMenuPadBecomesTheGuestPointer) {
  EXPECT_TRUE(tap(6, 0.5f, 0.25f, Phase::down));
  EXPECT_TRUE(tap(7, 0.6f, 0.25f, Phase::down)) << "consumed, refused";
  EXPECT_TRUE(tap(6, 0.5f, 0.3f, Phase::motion));
  EXPECT_TRUE(tap(6, 0.5f, 0.3f, Phase::up));
  std::vector<TouchPointer> p = pointers();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].button_change, 1);
  EXPECT_FLOAT_EQ(p[0].x, 640);
  EXPECT_FLOAT_EQ(p[0].y, 180);
  EXPECT_EQ(p[1].button_change, -1);
  EXPECT_EQ(p[2].button_change, 0);
  EXPECT_EQ(p[2].client, 0u);
  EXPECT_EQ(touch_census()->pointer_contacts.load(), 3u);
  EXPECT_EQ(touch_census()->pointer_refused.load(), 1u);
  EXPECT_TRUE(FakePad::presses().empty());
}

// With touch off the skip button is not drawn but still answers at its place, one pixel inside its
// corner. Once the offer is withdrawn, a tap where the menu pad's "a" would be becomes an ordinary
// click, as there is no menu pad.
TEST_F(TouchRuntimeTest, WithTouchOffAFingerStillSkipsAndClicks) {
  vd::config::settings_store().touch_controls = 0;
  EXPECT_FALSE(touch_runtime().menu_visible());
  EXPECT_EQ(touch_runtime_skip_button(nullptr, nullptr), 0) << "not active: no button is drawn";
  vd_cutscene_skip_offer(1);
  Rect r = SkipButton::place(vd::presentation::LayoutViewport{1280, 720, 0, 0, 0, 0});
  EXPECT_TRUE(tap(1, (r.left + 1) / 1280, (r.top + 1) / 720, Phase::down));
  EXPECT_TRUE(tap(1, (r.left + 1) / 1280, (r.top + 1) / 720, Phase::up));
  EXPECT_EQ(vd_cutscene_skip_take_request(), 1);
  EXPECT_TRUE(pointers().empty()) << "the skip button took both phases";
  vd_cutscene_skip_offer(0);
  EXPECT_TRUE(tap(2, kMenuA_X, kMenuA_Y, Phase::down));
  EXPECT_TRUE(tap(2, kMenuA_X, kMenuA_Y, Phase::up));
  std::vector<TouchPointer> p = pointers();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].button_change, 1);
  EXPECT_EQ(p[1].button_change, 0);
  EXPECT_TRUE(FakePad::presses().empty());
}

TEST_F(TouchRuntimeTest, GameplayControlsAndTheirHandOver) {
  gameplay_on();
  ASSERT_TRUE(touch_runtime().overlay_visible());
  auto [jx, jy] = zone_centre(13);
  EXPECT_TRUE(tap(3, jx, jy, Phase::down));
  EXPECT_EQ(FakePad::presses(), (std::vector<std::string>{"set y 1"}));
  EXPECT_EQ(touch_runtime().pressed_zones().count(13), 1u);
  // The result tells the caller whether the event was used up. Finger 9 never went down on a
  // control, so its up is left to others.
  EXPECT_FALSE(tap(9, 0.5f, 0.5f, Phase::up)) << "an up the controls never saw is not consumed";
  // Gameplay leaves the screen: the next event hands over and releases the held jump.
  gameplay_stale();
  // A key-up has nothing to do with touch: any event passed in makes the runtime notice that
  // gameplay is gone. The log then reads "now y", where a normal lift reads "release".
  SDL_Event other{};
  other.type = SDL_KEYUP;
  EXPECT_FALSE(send(other));
  EXPECT_EQ(FakePad::presses(), (std::vector<std::string>{"set y 1", "now y"}));
  EXPECT_EQ(touch_census()->cancel_handover.load(), 1u);
  EXPECT_TRUE(touch_runtime().pressed_zones().empty());
  EXPECT_EQ(touch_runtime().control_contacts(), 0u);
  // Its later up is nobody's: it goes to the guest pointer, which refuses it.
  EXPECT_TRUE(tap(3, jx, jy, Phase::up));
  EXPECT_EQ(touch_census()->pointer_refused.load(), 1u);
}

// No event arrives after gameplay ends here. Asking for pointer records is enough to trigger the
// hand-over, so a held button does not stay down while no finger moves.
TEST_F(TouchRuntimeTest, PointerDrainingAlsoHandsOver) {
  gameplay_on();
  auto [jx, jy] = zone_centre(10);
  ASSERT_TRUE(tap(3, jx, jy, Phase::down));
  gameplay_stale();
  EXPECT_TRUE(pointers().empty());
  EXPECT_EQ(FakePad::presses(), (std::vector<std::string>{"set a 1", "now a"}));
  EXPECT_EQ(touch_census()->cancel_handover.load(), 1u);
}

// Taking the request clears it, so one down gives exactly one 1. Only a new down after the up
// raises it again; the pressed state is kept apart from the request and lasts until the finger
// lifts.
TEST_F(TouchRuntimeTest, ThePortMenuButtonRaisesTheRequestOncePerDown) {
  gameplay_on();
  auto [px, py] = zone_centre(kZonePortMenu);
  ASSERT_TRUE(tap(4, px, py, Phase::down));
  EXPECT_EQ(touch_runtime().pressed_zones().count(kZonePortMenu), 1u);
  ASSERT_TRUE(tap(4, px, py, Phase::motion));
  EXPECT_EQ(touch_runtime_take_menu_request(), 1);
  EXPECT_EQ(touch_runtime_take_menu_request(), 0) << "motion raises nothing";
  EXPECT_EQ(touch_runtime().pressed_zones().count(kZonePortMenu), 1u) << "pressed until its up";
  ASSERT_TRUE(tap(4, px, py, Phase::up));
  EXPECT_TRUE(touch_runtime().pressed_zones().empty());
  ASSERT_TRUE(tap(4, px, py, Phase::down));
  EXPECT_EQ(touch_runtime_take_menu_request(), 1);
  EXPECT_TRUE(FakePad::presses().empty()) << "the port-menu button has no pad meaning";
}

TEST_F(TouchRuntimeTest, MinimiseFocusLossAndTheFirstKeyReleaseEverything) {
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  const struct {
    const char* what;
    uint8_t mode;
    SDL_Event event;
    bool lifecycle;
    // 1 expects the window-lost counter to move, 2 the source-changed counter; the other must stay
    // at 0.
    int cause;
  } cases[] = {
      {"minimise", 2, window_event(SDL_WINDOWEVENT_MINIMIZED), true, 1},
      {"hide", 2, window_event(SDL_WINDOWEVENT_HIDDEN), true, 1},
      {"focus lost", 2, window_event(SDL_WINDOWEVENT_FOCUS_LOST), true, 1},
      {"first key after touch", 1, key, false, 2},
  };
  for (const auto& c : cases) {
    // A fresh runtime for each case puts the census back to zero, so the counts below belong to
    // this case alone. It also needs the window and the HUD time given again.
    touchtest::fresh_touch(c.mode);
    touch_runtime_window(window);
    gameplay_on();
    SDL_Event down = finger(3, 0, 0, Phase::down);
    // The finger makes touch the latest input source. Mode 1 depends on that for the overlay to
    // show, and it is what the key press later ends.
    touch_runtime_note_source(&down);
    ASSERT_TRUE(touch_runtime().overlay_visible()) << c.what;
    auto [sx, sy] = zone_centre(kZoneStick);
    ASSERT_TRUE(tap(3, sx, sy, Phase::down));
    // Dragging 0.05 of the width, 64 pixels, moves the stick off its centre. The calls this makes
    // are cleared so that only the releases are compared.
    ASSERT_TRUE(tap(3, sx + 0.05f, sy, Phase::motion));
    FakePad::calls.clear();
    // Window events and input-source changes have separate entry points, so the case decides which
    // one is called.
    if (c.lifecycle)
      touch_runtime_lifecycle_event(&c.event);
    else
      touch_runtime_note_source(&c.event);
    EXPECT_EQ(FakePad::presses(), (std::vector<std::string>{"release lefty", "release leftx"})) << c.what;
    const TouchCensus* n = touch_census();
    EXPECT_EQ(n->cancel_window_lost.load(), c.cause == 1 ? 1u : 0u) << c.what;
    EXPECT_EQ(n->cancel_source_changed.load(), c.cause == 2 ? 1u : 0u) << c.what;
    EXPECT_EQ(touch_runtime().control_contacts(), 0u);
    EXPECT_FALSE(touch_runtime().controls().stick().engaged());
  }
}

TEST_F(TouchRuntimeTest, AHeldGuestPointerIsReleasedOnCancel) {
  ASSERT_TRUE(tap(6, 0.5f, 0.25f, Phase::down));
  // Takes the press out of the queue, so the one record left after the cancel is the release the
  // runtime made itself.
  pointers();
  touch_runtime_cancel();
  std::vector<TouchPointer> p = pointers();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].button_change, 0);
  EXPECT_EQ(touch_census()->cancel_explicit.load(), 1u);
  // One contact for the finger's down and one for the release made by the cancel.
  EXPECT_EQ(touch_census()->pointer_contacts.load(), 2u);
}

TEST_F(TouchRuntimeTest, AResizeRelaysOutAndReleases) {
  ASSERT_TRUE(tap(5, kMenuA_X, kMenuA_Y, Phase::down));
  SDL_SetWindowSize(window, 1920, 1080);
  SDL_Event resized = window_event(SDL_WINDOWEVENT_RESIZED);
  // No pump runs in this test, so the resize event is handed over by hand; the runtime then takes
  // the new size from the window.
  touch_runtime_lifecycle_event(&resized);
  vd::presentation::LayoutViewport v;
  ASSERT_EQ(touch_runtime_viewport(&v), 1);
  EXPECT_EQ(v.width, 1920);
  EXPECT_EQ(v.height, 1080);
  // The finger is still down, but its button was placed for the old layout, so it is released at
  // once and the contact forgotten.
  EXPECT_EQ(FakePad::presses(), (std::vector<std::string>{"set a 1", "now a"}));
  EXPECT_EQ(touch_runtime().menu_contacts(), 0u);
  // The new layout answers at the new size.
  ASSERT_TRUE(tap(8, kMenuA_X, kMenuA_Y, Phase::down));
  EXPECT_EQ(FakePad::presses().back(), "set a 1");
  EXPECT_EQ(touch_runtime_viewport(nullptr), 0);
}

// The down is counted as an event even though it is dropped, which keeps the two counters
// comparable. Null arguments are also refused with false or 0 instead of being read.
TEST_F(TouchRuntimeTest, WithoutAWindowFingersAreDroppedAndCounted) {
  touch_runtime_window(nullptr);
  EXPECT_FALSE(tap(1, 0.5f, 0.5f, Phase::down));
  EXPECT_EQ(touch_census()->dropped_no_window.load(), 1u);
  EXPECT_EQ(touch_census()->down_events.load(), 1u);
  vd::presentation::LayoutViewport v;
  EXPECT_EQ(touch_runtime_viewport(&v), 0);
  EXPECT_EQ(touch_runtime_has_visuals(), 0);
  EXPECT_FALSE(touch_runtime_event(nullptr));
  EXPECT_EQ(touch_runtime_take_pointer(nullptr), 0);
}

// Deliveries act on the pad without any finger. A tap presses and releases in one call, while a
// press stays in pressed_zones until its own release is delivered.
TEST_F(TouchRuntimeTest, DeliveriesPressReleaseTapAndClick) {
  TouchRuntime& rt = touch_runtime();
  const TouchMenuDelivery tap_a[1] = {{TouchMenuDelivery::tap, 0, 0, TouchAction::menu_a}};
  rt.deliver(tap_a);
  EXPECT_EQ(FakePad::presses(), (std::vector<std::string>{"set a 1", "release a"}));
  EXPECT_TRUE(rt.pressed_zones().empty()) << "the tap's zone ends released";
  FakePad::calls.clear();
  const TouchMenuDelivery hold[2] = {{TouchMenuDelivery::press, 0, 0, TouchAction::menu_left_trigger},
                                     {TouchMenuDelivery::release, 0, 0, TouchAction::menu_left_trigger}};
  // The array holds both halves; each span passes on one of them, so the held state can be checked
  // in between.
  rt.deliver(std::span(hold, 1));
  EXPECT_EQ(rt.pressed_zones().count(kDeliveryZoneBase | 43u), 1u);
  rt.deliver(std::span(hold + 1, 1));
  EXPECT_EQ(FakePad::presses(), (std::vector<std::string>{"set lefttrigger 1", "release lefttrigger"}));
  const TouchMenuDelivery click[1] = {{TouchMenuDelivery::click, 320, 240, TouchAction::forward}};
  rt.deliver(click);
  std::vector<TouchPointer> p = pointers();
  // One click makes three pointer records. Here client is 1 and x arrives as the 320 that was
  // given, while finger records have client 0 and a position scaled from fractions.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[1].client, 1u);
  EXPECT_EQ(p[1].x, 320);
  EXPECT_EQ(touch_census()->menu_taps.load(), 1u);
  EXPECT_EQ(touch_census()->menu_clicks.load(), 1u);
}

TEST_F(TouchRuntimeTest, VisualsAndTheSnapshot) {
  TouchVisual few[3] = {};
  // The return value is the number of visuals there are, not the number written: with room for
  // three it still says 10 and fills three entries.
  EXPECT_EQ(touch_runtime_visuals(few, 3), 10u) << "the menu pad's ten buttons";
  EXPECT_EQ(few[0].zone, 100u);
  EXPECT_EQ(few[2].zone, 102u);
  ASSERT_TRUE(tap(5, kMenuA_X, kMenuA_Y, Phase::down));
  TouchVisual all[16] = {};
  ASSERT_EQ(touch_runtime_visuals(all, 16), 10u);
  // The pressed "a" is the fifth button, at index 4, and the snapshot must agree with the direct
  // call.
  EXPECT_EQ(all[4].pressed, 1u);
  TouchRuntimeSnapshot s = touch_runtime_snapshot();
  EXPECT_TRUE(s.window);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.visuals.size(), 10u);
  EXPECT_EQ(s.visuals[4].pressed, 1u);
  EXPECT_EQ(s.viewport.width, 1280);
  gameplay_on();
  // A slot of -1 has no power and gets no button, so the count is 1 + 4 + 2 + 1 = 8.
  const int32_t icons[4] = {1, 2, -1, -1};
  touch_runtime_power_slots(icons);
  EXPECT_EQ(touch_runtime_visuals(nullptr, 0), 8u) << "stick, four buttons, two powers, port menu";
  EXPECT_EQ(touch_runtime_snapshot().visuals.size(), 8u);
  EXPECT_STREQ(touch_runtime_action_name(31), "port-menu");
  // Numbers past the end and below zero both get the fallback name.
  EXPECT_STREQ(touch_runtime_action_name(99), "unknown-action");
  EXPECT_STREQ(touch_runtime_action_name(-1), "unknown-action");
}

// Regions handed over outside gameplay are dropped, not kept for later, so they must be sent again
// once it starts. A null pointer clears them.
TEST_F(TouchRuntimeTest, HudRegionsReachTheControlsOnlyWhileTheyShow) {
  HudRegions r{};
  r.portraits[0] = Rect{1000, 10, 1060, 70};
  r.portrait_mask = 1;
  touch_runtime_hud_regions(&r);
  EXPECT_EQ(touch_runtime().controls().regions().portrait_mask, 0u) << "outside gameplay";
  gameplay_on();
  touch_runtime_hud_regions(&r);
  EXPECT_EQ(touch_runtime().controls().regions().portrait_mask, 1u);
  // A portrait tap is a guest pointer click at the portrait's centre, not a pad press.
  ASSERT_TRUE(tap(2, 1010.0f / 1280, 20.0f / 720, Phase::down));
  ASSERT_TRUE(tap(2, 1010.0f / 1280, 20.0f / 720, Phase::up));
  std::vector<TouchPointer> p = pointers();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].x, 1030);
  EXPECT_EQ(p[0].y, 40);
  EXPECT_EQ(p[0].button_change, 1);
  EXPECT_EQ(p[1].button_change, 0);
  touch_runtime_hud_regions(nullptr);
  EXPECT_EQ(touch_runtime().controls().regions().portrait_mask, 0u);
}

TEST_F(TouchRuntimeTest, TheSkipButtonEntryAndInjection) {
  EXPECT_FALSE(touch_runtime_snapshot().skip_shown);
  vd_cutscene_skip_offer(1);
  EXPECT_TRUE(touch_runtime_snapshot().skip_shown) << "an offer shows at once to other threads";
  Rect r;
  // Starts at 7, a value the call never gives, so the 0 below proves that it was written.
  int pressed = 7;
  ASSERT_EQ(touch_runtime_skip_button(&r, &pressed), 1);
  EXPECT_EQ(pressed, 0);
  // The button's right edge keeps a margin of 0.035 of the height: 1280 - 25.2 = 1254.8.
  EXPECT_FLOAT_EQ(r.right, 1280 - 0.035f * 720);
  EXPECT_EQ(touch_runtime_skip_button(nullptr, nullptr), 1);
  EXPECT_EQ(touch_inject(1, (r.left + 2) / 1280, (r.top + 2) / 720, kTouchDown), 1);
  ASSERT_EQ(touch_runtime_skip_button(&r, &pressed), 1);
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(vd_cutscene_skip_take_request(), 1);
  vd_cutscene_skip_offer(0);
  gameplay_on();
  // With the skip offer withdrawn and gameplay on, an up without its down belongs to nobody, so
  // the injection reports it as unused.
  EXPECT_EQ(touch_inject(4, 0.5f, 0.5f, kTouchUp), 0) << "an up nothing saw during gameplay";
  EXPECT_EQ(touch_source_is_touch(), 1);
}

// Setting a menu view already attaches and assigns the pad, before any button is delivered, so the
// first press finds it ready. Clearing the view adds no pad call.
TEST_F(TouchRuntimeTest, AMenuViewAttachesAndClaimsBeforeItActs) {
  touch_runtime_set_menu(TouchMenuView{});
  EXPECT_EQ(FakePad::calls, (std::vector<std::string>{"attach", "assign 3 0"}));
  EXPECT_TRUE(touch_menu_state().visible) << "the controller holds the view";
  EXPECT_EQ(touch_menu_state().viewport.width, 1280);
  touch_runtime_set_menu(std::nullopt);
  EXPECT_FALSE(touch_menu_state().visible);
  EXPECT_EQ(FakePad::calls.size(), 2u);
}

// The second thread reads snapshots and menu state while this one sends 300 taps. Its checks are
// loose on purpose, since a copy may be taken between any two events; they only require sizes that
// are possible.
TEST_F(TouchRuntimeTest, OtherThreadsReadCopiesWhileFingersArrive) {
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread console([&] {
    while (!stop.load()) {
      TouchRuntimeSnapshot s = touch_runtime_snapshot();
      TouchMenuState m = touch_menu_state();
      if (s.visuals.size() <= kSnapshotVisuals && m.viewport.width >= 0) reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 300; ++i) {
    // Each round uses a new finger id, and the pointer queue is drained as the game would do it.
    tap(20 + i, kMenuA_X, kMenuA_Y, Phase::down);
    tap(20 + i, kMenuA_X, kMenuA_Y, Phase::up);
    pointers();
  }
  while (reads.load() < 10) std::this_thread::yield();
  // Set only after at least ten good reads, so the reader has certainly run. The join comes before
  // the final checks, which then see no other thread.
  stop = true;
  console.join();
  EXPECT_EQ(touch_census()->down_events.load(), 300u);
  EXPECT_TRUE(touch_runtime_snapshot().visuals.size() == 10u);
}
