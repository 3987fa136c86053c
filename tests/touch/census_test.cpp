// The touch census report's sentences, the touch pad's attach and player-one claim
// outcomes, the input source's rule and injected touches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "touch/gameplay_gate.h"
#include "touch/touch_census.h"
#include "touch/touch_pad.h"
#include "touch_test_support.h"

using namespace vd::input;
using touchtest::FakePad;

namespace {

// The report's texts without time stamps and channel.
std::vector<std::string> texts(const fixture::LogCapture& log) {
  // Keeps just the lines of the touch channel and cuts everything up to and including the
  // ten-character marker "] [touch] ", so the comparisons below don't depend on time stamps. Lines
  // from other channels are skipped, which means the counts and indexes the tests use refer to
  // touch lines alone.
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) {
    size_t at = line.find("] [touch] ");
    if (at != std::string::npos) out.push_back(line.substr(at + 10));
  }
  return out;
}

// Each test starts from fresh touch state in mode 1, which the report prints as AUTO. TearDown
// takes the test call table out of the touch pad again, so it doesn't stay installed after the
// test.
struct TouchCensusReport : ::testing::Test {
  void SetUp() override { touchtest::fresh_touch(1); }
  void TearDown() override { touch_pad_set_calls_for_tests(nullptr); }
};

}  // namespace

TEST_F(TouchCensusReport, NoContactIsOneSentence) {
  // The rows cover modes 0, 1 and 2, printed as OFF, AUTO and ALWAYS. For capable, only 0 reads as
  // "cannot produce touch"; both 1 and -1 read as "CAN". A device count of -1 is printed as it is,
  // and a null prefix gives the same text as an empty one.
  struct Case {
    const char* prefix;
    int window, devices, capable;
    uint8_t mode;
    const char* want;
  } cases[] = {
      {"", 1, 0, 0, 1,
       "no contact reached the port this run -- touch_controls=AUTO, source says not touch, gate never-seen, a window "
       "was present, and this host reports 0 touch device(s) and cannot produce touch. Nothing was dropped; nothing "
       "arrived"},
      {"[HB] ", 0, -1, -1, 2,
       "[HB] no contact reached the port this run -- touch_controls=ALWAYS, source says not touch, gate never-seen, "
       "there was NO window, and this host reports -1 touch device(s) and CAN produce touch. Nothing was dropped; "
       "nothing arrived"},
      {nullptr, 1, 2, 1, 0,
       "no contact reached the port this run -- touch_controls=OFF, source says not touch, gate never-seen, a window "
       "was present, and this host reports 2 touch device(s) and CAN produce touch. Nothing was dropped; nothing "
       "arrived"},
  };
  for (const Case& c : cases) {
    vd::config::settings_store().touch_controls = c.mode;
    // The capture lives inside the loop body, so each row sees its own report only and the
    // comparison with a single sentence holds.
    fixture::LogCapture log;
    touch_census_report(c.prefix, c.window, c.devices, c.capable);
    EXPECT_EQ(texts(log), std::vector<std::string>{c.want});
  }
}

TEST_F(TouchCensusReport, ContactsGiveTheFullAccount) {
  TouchCensus* c = touch_census();
  // The four event counters add up to the total in the first sentence: 3 + 4 + 2 + 1 = 10.
  // Pointer, menu and zone counts are reported separately and don't enter that sum.
  c->down_events.bump(3);
  c->motion_events.bump(4);
  c->up_events.bump(2);
  c->cancel_events.bump(1);
  c->dropped_no_window.bump(2);
  c->pointer_contacts.bump(5);
  c->pointer_refused.bump(1);
  c->menu_events.bump(6);
  c->menu_clicks.bump(2);
  c->menu_taps.bump(3);
  c->zone_actions.bump(9);
  // The zone releases are summed by cause as well: 1 + 2 + 4 gives the expected 7, and the cause
  // left at zero is still named in the sentence.
  c->cancel_handover.bump(1);
  c->cancel_window_lost.bump(2);
  c->cancel_explicit.bump(4);
  c->button_changes.bump(7);
  c->button_refused.bump(1);
  c->axis_changes.bump(8);
  c->pad_attached.bump();
  c->player_one_claimed.bump();
  fixture::LogCapture log;
  touch_census_report("> ", 1, 1, 1);
  const std::vector<std::string> want = {
      "> 10 contact event(s): 3 down, 4 moved, 2 up, 1 canceled",
      "> 2 of 10 contact(s) were dropped before routing: a window was present, so the no-window cause does not "
      "explain them (touch_controls=AUTO, source says not touch, gate never-seen)",
      "> 5 contact(s) became the retail GUI pointer because no control was drawn (gate never-seen); 1 refused, held by "
      "another finger",
      "> 6 contact event(s) went to the touch menu; it delivered 2 retail click(s) and 3 menu pad tap(s)",
      "> 9 zone action(s) routed; held zones let go 7 time(s): 1 with the overlay hidden, 2 with the window gone, 0 "
      "because the input source stopped being touch, 4 on a window or layout change",
      "> published to the pad: 7 button change(s) (1 refused), 8 axis change(s) (0 refused)",
      "> the touch pad was claimed for player one",
  };
  EXPECT_EQ(texts(log), want);
  TouchCensus copy;
  touch_census_read(&copy);
  EXPECT_EQ(copy.axis_changes.load(), 8u);
  // A null destination has to be tolerated; the check is simply that the call returns.
  touch_census_read(nullptr);
}

TEST_F(TouchCensusReport, PadAndPlayerOneSentences) {
  touch_census()->up_events.bump();
  struct Case {
    void (*arrange)(TouchCensus*);
    // The pad sentence appears when no pad was asked for or when none could be had. Once
    // pad_attached is counted the report leaves it out, so those rows hold null here.
    const char* pad_line;    // null: none
    const char* player_line;
  } cases[] = {
      {[](TouchCensus*) {}, "the overlay has not asked for a pad yet -- nothing has been routed to one",
       "player one was never asked for -- no contact reached the publish path, so this says nothing about who owns "
       "the player"},
      {[](TouchCensus* c) {
         c->pad_missing.bump(2);
         c->player_one_refused.bump();
       },
       "THERE IS NO PAD: the overlay asked for a synthetic gamepad 2 time(s) and did not get one, so every press below "
       "reached nothing",
       "the touch pad was REFUSED -- touch cannot reach gameplay in this run for player one"},
      {[](TouchCensus* c) {
         c->pad_attached.bump();
         c->player_one_held_by_chosen.bump(3);
       },
       nullptr,
       "a controller chosen in this run already holds player one (3 time(s) asked), so the touch pad was not claimed "
       "for it -- if nothing moves, THAT controller is what the guest is reading"},
      {[](TouchCensus* c) {
         c->pad_attached.bump();
         c->player_one_reserved.bump(2);
       },
       nullptr,
       "a stored controller reservation holds player one (2 time(s) asked), so the touch pad was not claimed for it -- "
       "clear it in the settings to play by touch"},
      {[](TouchCensus* c) {
         c->pad_attached.bump();
         c->player_one_no_slot.bump(1);
       },
       nullptr,
       "the touch pad had no inventory slot when player one was asked for (1 time(s)), so nothing was claimed and touch "
       "cannot reach gameplay"},
  };
  for (const Case& k : cases) {
    touch_census_reset_for_tests();
    // At least one contact is needed, because without any the report shrinks to the single
    // sentence tested above and the pad and player lines never appear. It comes after the reset,
    // which clears the counters of the previous row.
    touch_census()->up_events.bump();
    k.arrange(touch_census());
    fixture::LogCapture log;
    touch_census_report("", 0, 0, 0);
    std::vector<std::string> t = texts(log);
    // A full report has seven sentences, and the optional pad sentence makes eight. It sits at
    // index 5, after total, drops, pointer, menu and zones; the player-one sentence stays last in
    // both layouts, hence back() below.
    ASSERT_EQ(t.size(), k.pad_line ? 8u : 7u);
    // The report is called with window 0 here, yet with no drops it must not blame the missing
    // window.
    EXPECT_EQ(t[1].find("there was no window to route them into") == std::string::npos, true) << "nothing dropped";
    if (k.pad_line) {
      EXPECT_EQ(t[5], k.pad_line);
    }
    EXPECT_EQ(t.back(), k.player_line);
  }
}

TEST_F(TouchCensusReport, DroppedWithoutAWindow) {
  touch_census()->down_events.bump();
  touch_census()->dropped_no_window.bump();
  fixture::LogCapture log;
  // With window 0 the drop is put down to the missing window. The full account above passes window
  // 1 for the same counter and expects that cause to be ruled out.
  touch_census_report("", 0, 0, 0);
  EXPECT_EQ(texts(log)[1],
            "1 of 1 contact(s) were dropped before routing: there was no window to route them into (touch_controls=AUTO, "
            "source says not touch, gate never-seen)");
}

// Adds nothing to the base fixture; it gives the pad tests their own suite name with the same
// set-up and tear-down.
struct TouchCensusPad : TouchCensusReport {};

TEST_F(TouchCensusPad, PrepareAttachesOnlyWhenTouchIsOnOrTheHostHasTouch) {
  struct Case {
    uint8_t mode;
    int devices;
    // Mode 0 never attaches in advance, even with 2 devices; mode 1 needs at least one device;
    // mode 2 attaches with none.
    bool attaches;
  } cases[] = {{0, 2, false}, {1, 0, false}, {1, 1, true}, {2, 0, true}};
  for (const Case& c : cases) {
    touchtest::fresh_touch(c.mode);
    FakePad::devices = c.devices;
    touch_pad::prepare_for_host();
    EXPECT_EQ(FakePad::calls.size(), c.attaches ? 1u : 0u) << int(c.mode) << " " << c.devices;
    EXPECT_EQ(touch_pad::host_devices(), c.devices);
    touch_pad::prepare_for_host();
    // ensure() attaches whatever the mode. In the rows where preparing did nothing this is the
    // first attempt, and in the others it must add no second one, so the count ends at 1 for each
    // row.
    touch_pad::ensure();
    EXPECT_EQ(FakePad::calls.size(), 1u) << "one attempt per run";
    EXPECT_EQ(touch_census()->pad_attached.load(), 1u);
  }
  touchtest::fresh_touch(2);
  EXPECT_EQ(touch_pad::host_devices(), -1) << "before the first window";
  FakePad::attach_ok = false;
  fixture::LogCapture log;
  touch_pad::ensure();
  touch_pad::ensure();
  EXPECT_EQ(touch_census()->pad_missing.load(), 1u) << "a failed attach is not retried";
  EXPECT_TRUE(log.has("touch: no synthetic gamepad could be attached"));
}

TEST_F(TouchCensusPad, PlayerOneIsClaimedOnceWhenNothingHoldsIt) {
  FakePad::has_assignment = 1;
  touch_pad::claim_player_one();
  touch_pad::claim_player_one();
  // A chosen controller holding player one is not a final answer: both calls look again and both
  // are counted.
  EXPECT_EQ(touch_census()->player_one_held_by_chosen.load(), 2u) << "asked again next time";
  FakePad::has_assignment = 0;
  // A stored id with owner 0 reserves player one. The claim yields to it only while the reserved
  // pad can be found, here as pad 2.
  snprintf(vd::config::settings_store().controllers[0].id, 64, "sdl-1234");
  vd::config::settings_store().controllers[0].owner = 0;
  FakePad::reserved_pad = 2;
  touch_pad::claim_player_one();
  EXPECT_EQ(touch_census()->player_one_reserved.load(), 1u);
  FakePad::reserved_pad = -1;  // reserved, but that pad is not connected
  FakePad::slot = -1;
  touch_pad::claim_player_one();
  EXPECT_EQ(touch_census()->player_one_no_slot.load(), 1u);
  FakePad::slot = 4;
  FakePad::assign_ok = false;
  fixture::LogCapture log;
  touch_pad::claim_player_one();
  touch_pad::claim_player_one();
  // A refused assignment is final, unlike the outcomes before it: two claims give one refusal and
  // one recorded call. In "assign 4 0" the 4 is the slot and 0 is the player's index, which the
  // log prints as player 1.
  EXPECT_EQ(touch_census()->player_one_refused.load(), 1u);
  EXPECT_EQ(FakePad::calls, std::vector<std::string>{"assign 4 0"});
  EXPECT_TRUE(log.has("touch: could not assign the touch pad (slot 4) to player 1"));
  // The settings store outlives the test, so the reservation is cleared by hand to keep it from
  // reaching later tests.
  vd::config::settings_store().controllers[0].id[0] = 0;
  vd::config::settings_store().controllers[0].owner = -1;
}

TEST(TouchCensusSource, TheLastSignificantInputDecides) {
  touch_source_reset();
  touch_source_set_own_pad(42 + 1);  // joystick 42
  auto make = [](uint32_t type) {
    SDL_Event e{};
    e.type = type;
    return e;
  };
  SDL_Event finger = touchtest::finger(1, 0.5f, 0.5f, tarsel::touch::Phase::down);
  SDL_Event key = make(SDL_KEYDOWN), key_up = make(SDL_KEYUP);
  SDL_Event touch_mouse = make(SDL_MOUSEMOTION);
  // SDL marks mouse events it makes from touches with this id. If they counted as a real mouse, a
  // finger would switch the source away from touch by itself.
  touch_mouse.motion.which = SDL_TOUCH_MOUSEID;
  SDL_Event real_mouse = make(SDL_MOUSEMOTION);
  SDL_Event real_click = make(SDL_MOUSEBUTTONDOWN);
  SDL_Event stick40 = make(SDL_CONTROLLERAXISMOTION);
  // 13107 of 32767 is 40% deflection, below the limit for a significant input. The -19660 used
  // further down is 60%, past it, and negative to show that the size counts and not the sign.
  stick40.caxis.value = 13107;
  stick40.caxis.which = 3;
  SDL_Event stick60 = stick40;
  stick60.caxis.value = -19660;
  SDL_Event own60 = stick60;
  own60.caxis.which = 42;
  SDL_Event joystick_zero = make(SDL_JOYBUTTONDOWN);  // SDL2's first joystick is not the own pad
  joystick_zero.jbutton.which = 0;
  SDL_Event own_button = make(SDL_CONTROLLERBUTTONDOWN);
  own_button.cbutton.which = 42;
  SDL_Event other_button = own_button;
  other_button.cbutton.which = 3;
  SDL_Event hat = make(SDL_JOYHATMOTION);
  hat.jhat.which = 3;
  struct Case {
    const char* what;
    const SDL_Event* event;
    // Starting from touch, 1 means the event was ignored and 0 means it took the source over.
    int after;  // from touch
  } cases[] = {
      {"key down", &key, 0},          {"key up", &key_up, 1},         {"touch-made mouse", &touch_mouse, 1},
      {"real mouse", &real_mouse, 0}, {"real click", &real_click, 0}, {"stick at 40%", &stick40, 1},
      {"stick at 60%", &stick60, 0},  {"own pad's stick", &own60, 1}, {"own pad's button", &own_button, 1},
      {"other pad's button", &other_button, 0}, {"other pad's hat", &hat, 0},
      {"joystick 0's button", &joystick_zero, 0},
  };
  for (const Case& c : cases) {
    // Every row begins with a finger event, since an earlier row may have moved the source away
    // from touch.
    touch_source_note(&finger);
    ASSERT_EQ(touch_source_is_touch(), 1);
    touch_source_note(c.event);
    EXPECT_EQ(touch_source_is_touch(), c.after) << c.what;
  }
  touch_source_note(nullptr);
  touch_source_reset();
  EXPECT_EQ(touch_source_is_touch(), 0);
}
