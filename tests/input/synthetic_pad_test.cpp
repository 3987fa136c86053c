// The synthetic pad as automated runs, the touch controls and the control console drive
// it: the runtime variables, attach and scheduled unplug, presses held until the game has
// read them, trigger rest values, the d-pad and the read-back texts.
#include "input/synthetic_pad.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "config/runtime_config.h"
#include "guest/guest_clock.h"
#include "input_test_support.h"
#include "tarsel/cvar.h"

using namespace vd::input;

namespace {

// Presses controls on a synthetic gamepad and checks what comes out on the DirectInput side that
// the game reads. A value goes in through set(), passes through SDL's mapping and shows up as a
// button, axis or d-pad angle after dinput_pad_refresh_state(). Reading is part of the protocol: a
// plain release acts at once if the press has been read, and otherwise waits for a read followed
// by a tick, or for a deadline. SetUp empties both runtime variables and resets the input layer,
// so a test that wants a pad has to attach one itself.
struct SyntheticPad : ::testing::Test {
  void SetUp() override {
    inputtest::sdl_once();
    // A static local is initialised once per process, so the variables are registered a single
    // time however many tests run.
    static bool vars = [] {
      vd::config::runtime_config_register();
      return true;
    }();
    (void)vars;
    // The values outlast a test, so one left by an earlier test, such as the schedule "f100-500",
    // is emptied before the reset.
    tarsel::cvar::set_arg("virtual_pad", "");
    tarsel::cvar::set_arg("virtual_pad_id", "");
    inputtest::reset_input();
  }
  void TearDown() override { inputtest::reset_input(); }

  // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. The
  // slot is not fixed at 0: it is 1 when a hardware pad came first.
  int attach() {
    EXPECT_EQ(dinput_pad_virtual_attach(), 1);
    return dinput_pad_virtual_slot();
  }
  std::string reason;
  // Keeps the answer text in reason for the checks that follow. The tests pass a hold of 0 for a
  // press that ends by itself after 0.3 s, and -1 for one they release themselves.
  int set(const char* name, float v, double hold) {
    char text[512];
    int r = dinput_pad_virtual_set(name, v, hold, text, sizeof text);
    reason = text;
    return r;
  }
  // What the game sees of DirectInput button i now (one counted read after a refresh).
  int game_reads(int i) {
    dinput_pad_refresh_state();
    return dinput_pad_button(dinput_pad_virtual_slot(), i);
  }
};

TEST_F(SyntheticPad, AttachesAsAnXbox360PadWithItsOwnMappingAndRestingTriggers) {
  // Capturing starts before attach(), since the lines checked below are logged while the pad is
  // being attached.
  inputtest::LogCapture log;
  int slot = attach();
  ASSERT_EQ(slot, 0);
  EXPECT_STREQ(dinput_pad_name(slot), "VD Virtual Pad") << "SDL names a controller after its mapping";
  EXPECT_EQ(dinput_pad_uses_xbox_glyphs(slot), 1);
  EXPECT_TRUE(log.has("SDL_IsGamepad=1; the mapping IN FORCE is: ")) << log.text();
  EXPECT_TRUE(log.has(",VD Virtual Pad,a:b0,b:b1,x:b2,y:b3,back:b4,start:b5,"));
  EXPECT_TRUE(log.has("a SYNTHETIC gamepad is attached"));
  dinput_pad_refresh_state();
  EXPECT_EQ(dinput_pad_axis(slot, 2, -1000, 1000), 0) << "triggers at rest: Z centred";
  EXPECT_FLOAT_EQ(dinput_pad_trigger_pressure(slot, 0), 0.0f);
  EXPECT_EQ(dinput_pad_virtual_attach_for_touch(), 1) << "already attached";
  EXPECT_EQ(dinput_pad_count(), 1);
}

TEST_F(SyntheticPad, EveryNamedControlReachesTheGameThroughTheMapping) {
  int slot = attach();
  // The position in this array is the DirectInput button number, which can differ from the
  // joystick button in the mapping: back is b4 there but button 6 here, and start is b5 but button
  // 7.
  const char* buttons[10] = {"a", "b", "x", "y", "leftshoulder", "rightshoulder", "back", "start", "leftstick",
                             "rightstick"};
  for (int di = 0; di < 10; ++di) {
    SCOPED_TRACE(buttons[di]);
    ASSERT_EQ(set(buttons[di], 1, -1), 1) << reason;
    EXPECT_NE(reason.find("now reads DOWN"), std::string::npos) << reason;
    // Looks at all ten buttons for each press, so a name that also moved a second button would
    // fail.
    for (int other = 0; other < 10; ++other) EXPECT_EQ(game_reads(other), other == di ? 1 : 0) << other;
    EXPECT_EQ(dinput_pad_virtual_release_now(buttons[di]), 1);
  }
  // Sticks read without any dead zone.
  ASSERT_EQ(set("leftx", 0.2f, -1), 1) << reason;
  dinput_pad_refresh_state();
  // 0.2 of 32767 is 6553.4, cut to 6553, and the requested range passes it on unscaled. A dead
  // zone would make the result smaller.
  EXPECT_EQ(dinput_pad_axis(slot, 0, -32767, 32767), 6553);
}

TEST_F(SyntheticPad, AxisValuesAndTriggerRest) {
  int slot = attach();
  struct Case {
    const char* name;
    float value;
    int raw;  // what the joystick is set to
  };
  // Triggers map 0..1 onto -32768..32767, so 0.5 lands on 0 and -1 is clamped to rest. Sticks map
  // -1..1 onto -32767..32767: 0.5 gives 16383.5, cut to 16383, and 2.0 is clamped to full travel.
  const Case cases[] = {
      {"lefttrigger", 0.0f, -32768}, {"lefttrigger", 0.5f, 0},   {"lefttrigger", 1.0f, 32767},
      {"righttrigger", -1.0f, -32768}, {"leftx", -1.0f, -32767}, {"righty", 2.0f, 32767},
      {"rightx", 0.5f, 16383},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    ASSERT_EQ(set(c.name, c.value, -1), 1) << reason;
    char want[64];
    snprintf(want, sizeof want, "set to %d; joystick reads %d", c.raw, c.raw);
    EXPECT_NE(reason.find(want), std::string::npos) << reason;
  }
  set("lefttrigger", 0.0f, -1);
  set("righttrigger", 0.0f, -1);
  // The table left the left trigger fully pulled, so both were put back to 0 before this refresh.
  dinput_pad_refresh_state();
  EXPECT_FLOAT_EQ(dinput_pad_trigger_pressure(slot, 0), 0.0f) << "a trigger set to 0 reads released";
  // Z rests in the middle of whatever range is asked for: half of 65535 is 32767.5, cut to 32767.
  EXPECT_EQ(dinput_pad_axis(slot, 2, 0, 65535), 32767);
}

TEST_F(SyntheticPad, TheDpadHoldsOneDirectionAtATime) {
  int slot = attach();
  ASSERT_EQ(set("up", 1, -1), 1) << reason;
  EXPECT_EQ(reason, "virtual d-pad direction up is down");
  dinput_pad_refresh_state();
  // The hat angle is in hundredths of a degree clockwise from up: up is 0, left is 27000, and
  // 0xFFFFFFFF means centred.
  EXPECT_EQ(dinput_pad_pov(slot), 0u);
  ASSERT_EQ(set("left", 1, -1), 1);
  dinput_pad_refresh_state();
  EXPECT_EQ(dinput_pad_pov(slot), 27000u) << "the new direction replaces the old";
  EXPECT_EQ(dinput_pad_virtual_release("left"), 1);
  dinput_pad_refresh_state();
  EXPECT_EQ(dinput_pad_pov(slot), 0xFFFFFFFFu) << "read since the press, so released at once";
}

TEST_F(SyntheticPad, UnknownNamesAndAMissingPadSayWhy) {
  EXPECT_EQ(set("a", 1, -1), 0);
  EXPECT_NE(reason.find("this run has no synthetic pad to press"), std::string::npos);
  EXPECT_EQ(dinput_pad_virtual_release("a"), 0);
  attach();
  EXPECT_EQ(set("select", 1, -1), 0);
  EXPECT_EQ(reason,
            "\"select\" is not a button or axis on this pad. Buttons: a b x y back start leftstick rightstick "
            "leftshoulder rightshoulder | axes: leftx lefty rightx righty lefttrigger righttrigger");
  EXPECT_EQ(dinput_pad_virtual_release("select"), 0);
  EXPECT_EQ(dinput_pad_virtual_release(nullptr), 0);
}

TEST_F(SyntheticPad, AReleaseWaitsUntilTheGameHasReadThePress) {
  attach();
  ASSERT_EQ(set("a", 1, -1), 1);
  EXPECT_EQ(dinput_pad_virtual_release("a"), 1);
  EXPECT_EQ(dinput_pad_virtual_deferred_releases(), 1u);
  // Nothing has read the button since the press, so this tick must leave the release waiting. The
  // read below counts, and the tick after it lifts the button.
  dinput_pad_virtual_tick(0);
  EXPECT_EQ(game_reads(0), 1) << "released before any read: still down for the reader";
  dinput_pad_virtual_tick(0);
  EXPECT_EQ(game_reads(0), 0) << "the keyboard read after the pad read lets it go";

  // Read once before the release: the release is immediate.
  ASSERT_EQ(set("b", 1, -1), 1);
  EXPECT_EQ(game_reads(1), 1);
  EXPECT_EQ(dinput_pad_virtual_release("b"), 1);
  EXPECT_EQ(game_reads(1), 0);

  // Taken back at once whether read or not.
  ASSERT_EQ(set("x", 1, -1), 1);
  EXPECT_EQ(dinput_pad_virtual_release_now("x"), 1);
  EXPECT_EQ(game_reads(2), 0);
}

TEST_F(SyntheticPad, TimedPressesEndAtTheirDeadlineWhetherReadOrNot) {
  attach();
  // Taken before the press, so the age worked out below may be too long but not too short. A slow
  // machine then skips the check instead of failing it.
  const double set_at = guest_clock_now_s();
  ASSERT_EQ(set("start", 1, 0), 1);
  ASSERT_EQ(set("y", 1, -1), 1);
  ASSERT_EQ(dinput_pad_virtual_release("y"), 1) << "held for the reader, with the safety deadline";
  dinput_pad_virtual_tick(0);
  // An uncounted read does not pass for the game's own, so the deadline alone ends these presses.
  // Button 7 is start and button 3 is y.
  const int start_held = dinput_pad_button_uncounted(dinput_pad_virtual_slot(), 7);
  // The tick came inside the 0.3 s unless the machine stalled that long since the press:
  // judged whenever the clock readings around it show it did.
  if (guest_clock_now_s() - set_at < kSyntheticReleaseDelay) {
    EXPECT_EQ(start_held, 1) << "start is still inside its 0.3 s";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(320));
  dinput_pad_virtual_tick(0);
  dinput_pad_refresh_state();
  EXPECT_EQ(dinput_pad_button_uncounted(dinput_pad_virtual_slot(), 7), 0);
  EXPECT_EQ(dinput_pad_button_uncounted(dinput_pad_virtual_slot(), 3), 0) << "the unread hold ends at 0.3 s too";
  uint64_t presses = 0, sets = 0, clears = 0;
  dinput_pad_virtual_counts(&presses, &sets, &clears);
  EXPECT_EQ(presses, 2u);
  // One clear for each press: the early release of y was only deferred and is not counted a second
  // time.
  EXPECT_EQ(clears, 2u);
}

TEST_F(SyntheticPad, AnAxisReleaseAlsoWaitsForItsReader) {
  int slot = attach();
  ASSERT_EQ(set("lefty", 1.0f, -1), 1);
  EXPECT_EQ(dinput_pad_virtual_release("lefty"), 1);
  dinput_pad_refresh_state();
  EXPECT_EQ(dinput_pad_axis(slot, 1, -100, 100), 100) << "not read yet: still held";
  dinput_pad_virtual_tick(0);
  dinput_pad_refresh_state();
  EXPECT_EQ(dinput_pad_axis(slot, 1, -100, 100), 0);
}

TEST_F(SyntheticPad, TheReadBackReadsTheSyntheticPadsOwnSlot) {
  inputtest::TestPad hardware;
  // The hardware pad must be found before attach() so that it takes slot 0. With the synthetic pad
  // in slot 1, a read-back from the wrong slot would show.
  dinput_pad_refresh();
  ASSERT_EQ(hardware.slot(), 0);
  ASSERT_EQ(attach(), 1);
  ASSERT_EQ(set("a", 1, -1), 1);
  EXPECT_NE(reason.find("gamepad \"a\" (enum 0) now reads DOWN"), std::string::npos) << reason;
  EXPECT_EQ(dinput_pad_button_uncounted(0, 0), 0) << "the hardware pad is untouched";
  ASSERT_EQ(set("leftx", 1.0f, -1), 1);
  EXPECT_NE(reason.find("gamepad \"leftx\" reads 32767"), std::string::npos) << reason;
}

TEST_F(SyntheticPad, ProbeLinesAreWrittenAFewTimesThenCounted) {
  inputtest::LogCapture log;
  attach();
  for (int i = 0; i < 6; ++i) {
    set("a", 1, -1);
    dinput_pad_virtual_release_now("a");
  }
  // Six presses give three logged lines and three counted ones, and release_now adds to neither.
  EXPECT_EQ(log.count("DINPUT-PAD: probe -- "), 3);
  EXPECT_EQ(dinput_pad_virtual_probe_lines_counted(), 3u);
  log.clear();
  dinput_pad_report();
  EXPECT_TRUE(log.has("3 more synthetic-pad probe line(s) were counted, not logged.")) << log.text();
}

TEST_F(SyntheticPad, AScheduleAttachesAtFrameNAndUnplugsAtFrameM) {
  tarsel::cvar::set_arg("virtual_pad", "f100-500");
  inputtest::LogCapture log;
  dinput_pad_virtual_from_env();
  EXPECT_TRUE(log.has("will be attached at frame 100 and unplugged again later"));
  int32_t at = 0, detach = 0;
  dinput_pad_virtual_schedule(&at, &detach);
  EXPECT_EQ(at, 100);
  EXPECT_EQ(detach, 500);
  struct Step {
    uint64_t frame;
    int pads;
    uint64_t generation;
  };
  // The frames sit on both sides of each boundary. The generation rises once for the attach and
  // once for the unplug, and frame 900 shows that a finished schedule does not attach again.
  const Step steps[] = {{0, 0, 0}, {99, 0, 0}, {100, 1, 1}, {101, 1, 1}, {499, 1, 1}, {500, 0, 2}, {900, 0, 2}};
  for (const Step& s : steps) {
    dinput_pad_virtual_tick(s.frame);
    EXPECT_EQ(dinput_pad_count(), s.pads) << "frame " << s.frame;
    EXPECT_EQ(dinput_pad_generation(), s.generation) << "frame " << s.frame;
  }
  EXPECT_TRUE(log.has("UNPLUGGING the synthetic pad at frame 500"));
  EXPECT_EQ(dinput_pad_virtual_joystick_id(), 0u);
  EXPECT_EQ(dinput_pad_virtual_slot(), -1);
}

TEST_F(SyntheticPad, RuntimeVariablesChooseNothingNowOrAnIdentity) {
  struct Case {
    const char* value;
    int pads;
  };
  const Case cases[] = {{"", 0}, {"0", 0}, {"0x", 0}, {"1", 1}, {"yes", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Drops the pad of the round before, which would otherwise still be counted for a value that
    // should attach none.
    inputtest::reset_input();
    tarsel::cvar::set_arg("virtual_pad", c.value);
    dinput_pad_virtual_from_env();
    EXPECT_EQ(dinput_pad_count(), c.pads);
  }
  inputtest::reset_input();
  tarsel::cvar::set_arg("virtual_pad", "1");
  tarsel::cvar::set_arg("virtual_pad_id", "sdl-045e-028e-00000000000000aa");
  dinput_pad_virtual_from_env();
  int slot = dinput_pad_virtual_slot();
  ASSERT_GE(slot, 0);
  EXPECT_STREQ(dinput_pad_persistent_id(slot), "sdl-045e-028e-00000000000000aa");
  // The identity works both ways: from slot to text, and from text back to the same slot.
  EXPECT_EQ(dinput_pad_for_persistent_id("sdl-045e-028e-00000000000000aa"), slot);
  uint8_t guid[16], zero[16] = {};
  ASSERT_EQ(dinput_pad_instance_guid(slot, guid), 1);
  EXPECT_EQ(memcmp(guid, zero, 16), 0) << "an identity override leaves the instance GUID zero";
}

}  // namespace
