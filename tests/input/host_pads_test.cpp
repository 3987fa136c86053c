// Host gamepads as the DirectInput layer reads them: identities, slots and the generation,
// dead zones and ranges, the trigger pair on Z, the POV, and what is counted.
#include "input/host_pads.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "input_test_support.h"

using namespace vd::input;
using inputtest::TestPad;

namespace {

// The persistent-id hash, written out independently of the host's.
uint64_t reference_hash(const std::string& kind, const std::string& source, const uint8_t guid[16], uint32_t k) {
  uint64_t h = 0x14650FB0739D0383ull;
  // Bytes are xored in before the multiply, the FNV-1a order, and the product wraps modulo 2^64.
  // Swapping the two steps would give other ids.
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  };
  // The kind goes in ahead of the source, so a serial and a path with the same text still hash to
  // different ids. No separator or terminator is mixed in.
  mix(reinterpret_cast<const uint8_t*>(kind.data()), kind.size());
  mix(reinterpret_cast<const uint8_t*>(source.data()), source.size());
  mix(guid, 16);
  // The number is split low byte first by shifts, so the hash does not depend on the byte order of
  // the machine running the test.
  uint8_t kb[4] = {uint8_t(k), uint8_t(k >> 8), uint8_t(k >> 16), uint8_t(k >> 24)};
  mix(kb, 4);
  return h;
}

// Hex fields are lower case and zero padded. The longer session form takes 12 + 4 + 1 + 4 + 1 + 16
// = 38 characters, which fits the 64-byte buffer.
std::string expected_id(bool session, uint16_t v, uint16_t p, uint64_t h) {
  char text[64];
  snprintf(text, sizeof text, session ? "sdl-session-%04x-%04x-%016llx" : "sdl-%04x-%04x-%016llx", v, p,
           static_cast<unsigned long long>(h));
  return text;
}

TEST(HostPadIdentity, PersistentIdsFollowSerialThenPathThenSession) {
  const uint8_t guid[16] = {3, 0, 0, 0, 0x5E, 4, 0, 0, 0x8E, 2, 0, 0, 0x14, 1, 0, 0};
  struct Case {
    const char* serial;
    const char* path;
    uint32_t joystick;
    const char* kind;
    const char* source;
  };
  // A serial wins even when a path is present, and an empty string counts the same as a null
  // pointer. With neither, the name is the source and the id becomes a session id.
  const Case cases[] = {
      {"A1B2", "/dev/input/event7", 5, "serial", "A1B2"},
      {"", "/dev/input/event7", 5, "path", "/dev/input/event7"},
      {nullptr, "/dev/input/event7", 9, "path", "/dev/input/event7"},
      {"", "", 5, "session", "Pad Name"},
      {nullptr, nullptr, 6, "session", "Pad Name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + std::string(" ") + c.source);
    char id[64];
    dinput_pad_make_persistent_id(c.serial, c.path, "Pad Name", guid, c.joystick, 0x045E, 0x028E, id, sizeof id);
    bool session = strcmp(c.kind, "session") == 0;
    // The joystick id enters the expected hash for session ids alone; serial and path ids mix in
    // 0, which is what keeps them the same across reconnects.
    EXPECT_EQ(id, expected_id(session, 0x045E, 0x028E, reference_hash(c.kind, c.source, guid, session ? c.joystick : 0)));
  }
  // Stable ids do not depend on the joystick id; two identical pads differ by serial.
  char a[64], b[64], c[64];
  dinput_pad_make_persistent_id("S1", "", "Pad", guid, 1, 1, 2, a, sizeof a);
  dinput_pad_make_persistent_id("S1", "", "Pad", guid, 77, 1, 2, b, sizeof b);
  dinput_pad_make_persistent_id("S2", "", "Pad", guid, 1, 1, 2, c, sizeof c);
  EXPECT_STREQ(a, b);
  EXPECT_STRNE(a, c);
  dinput_pad_make_persistent_id("", "", "Pad", guid, 1, 1, 2, a, sizeof a);
  dinput_pad_make_persistent_id("", "", "Pad", guid, 2, 1, 2, b, sizeof b);
  EXPECT_STRNE(a, b) << "a session id includes the joystick id";
}

TEST(HostPadIdentity, GuidsMixTheJoystickIdAndSpellVendorAndProduct) {
  uint8_t sdl[16];
  // The bytes run 0x00, 0x11, up to 0xFF, all different, so a swapped byte or word in the result
  // cannot go unnoticed.
  for (int i = 0; i < 16; ++i) sdl[i] = uint8_t(i * 17);
  uint8_t out[16];
  dinput_pad_make_instance_guid(sdl, 3, out);
  const uint32_t mix[4] = {0x9E3779B9u, 0x24234424u, 0xAA0F0E8Fu, 0x2FFAD8FAu};
  for (int w = 0; w < 4; ++w) {
    uint32_t in, got;
    memcpy(&in, sdl + 4 * w, 4);
    memcpy(&got, out + 4 * w, 4);
    // Each 32-bit word is xored with the joystick id times that word's constant, the product
    // wrapping modulo 2^32. The id here is 3, so word 0 is xored with 3 * 0x9E3779B9.
    EXPECT_EQ(got, in ^ (3u * mix[w])) << w;
  }
  dinput_pad_make_product_guid(0x045E, 0x028E, out);
  // Vendor and product are stored low byte first, 0x045E as 5E 04 and 0x028E as 8E 02, followed by
  // four zero bytes and the PIDVID marker that DirectInput product GUIDs carry.
  const uint8_t want[16] = {0x5E, 0x04, 0x8E, 0x02, 0, 0, 0, 0, 'P', 'I', 'D', 'V', 'I', 'D', 0, 0};
  EXPECT_EQ(memcmp(out, want, 16), 0);
}

// The pad table is process-wide state, so it is reset on both sides of a test; the exact
// generations and counts expected below start from that reset. SDL has to be up first because the
// reset itself updates the joysticks.
struct HostPadTable : ::testing::Test {
  void SetUp() override {
    inputtest::sdl_once();
    inputtest::reset_input();
  }
  void TearDown() override { inputtest::reset_input(); }
};

TEST_F(HostPadTable, ArrivalsTakeTheLowestFreeSlotAndEachChangeRaisesTheGeneration) {
  auto first = std::make_unique<TestPad>(0x1001);
  auto second = std::make_unique<TestPad>(0x1002);
  dinput_pad_refresh();
  ASSERT_EQ(dinput_pad_count(), 2);
  EXPECT_EQ(first->slot(), 0);
  EXPECT_EQ(second->slot(), 1);
  // The generation counts changes, not refreshes: two arrivals seen by one refresh raise it by
  // two. The departure below makes it 3 and the third pad 4.
  EXPECT_EQ(dinput_pad_generation(), 2u);
  EXPECT_STREQ(dinput_pad_name(0), "Test Pad");
  EXPECT_EQ(dinput_pad_button_count(0), 10);
  uint8_t product[16];
  ASSERT_EQ(dinput_pad_product_guid(1, product), 1);
  // The product id sits in bytes 2 and 3 of the product GUID, low byte first. The shift binds
  // tighter than the or, so no parentheses are needed.
  EXPECT_EQ(product[2] | product[3] << 8, 0x1002);

  // Unplugging clears the pad's joystick handle, so the destructor that runs later finds nothing
  // left to detach.
  first->unplug();
  dinput_pad_refresh();
  EXPECT_EQ(dinput_pad_count(), 1);
  EXPECT_EQ(second->slot(), 1) << "the pad that stays keeps its slot";
  EXPECT_EQ(dinput_pad_name(0), nullptr);
  EXPECT_EQ(dinput_pad_generation(), 3u);

  TestPad third(0x1003);
  dinput_pad_refresh();
  EXPECT_EQ(third.slot(), 0) << "the freed slot is reused";
  EXPECT_EQ(dinput_pad_generation(), 4u);
  uint64_t opens = 0, closes = 0;
  dinput_pad_device_counts(&opens, &closes);
  EXPECT_EQ(opens, 3u);
  EXPECT_EQ(closes, 1u);

  // The instance GUID names the pad; a session id (a virtual pad has no serial or path) is
  // never matched by persistent id.
  uint8_t guid[16];
  ASSERT_EQ(dinput_pad_instance_guid(0, guid), 1);
  // The lookup by GUID is the inverse of the read above: the GUID taken from slot 0 leads back to
  // slot 0.
  EXPECT_EQ(dinput_pad_for_guid(guid), 0);
  ASSERT_NE(dinput_pad_persistent_id(0), nullptr);
  EXPECT_EQ(strncmp(dinput_pad_persistent_id(0), "sdl-session-", 12), 0);
  EXPECT_EQ(dinput_pad_persistent_id_is_stable(0), 0);
  EXPECT_EQ(dinput_pad_for_persistent_id(dinput_pad_persistent_id(0)), -1);
}

TEST_F(HostPadTable, ANinthPadIsTurnedAwayNamingSdlsCountAFewTimes) {
  inputtest::LogCapture log;
  std::vector<std::unique_ptr<TestPad>> pads;
  // The nine pads are attached before the first refresh, and the last one attached is the one left
  // without a slot. They are held by pointer because a TestPad cannot be copied.
  for (int i = 0; i < 9; ++i) pads.push_back(std::make_unique<TestPad>(0x2000 + i));
  for (int i = 0; i < 5; ++i) dinput_pad_refresh();
  EXPECT_EQ(dinput_pad_count(), 8);
  // The ninth pad is turned away at each of the five refreshes, but the line is written three
  // times; the report below still gives the full 5.
  EXPECT_EQ(log.count("a 9-th pad appeared and there is no slot for it"), 3);
  EXPECT_EQ(pads[8]->slot(), -1);
  log.clear();
  dinput_pad_report();
  EXPECT_TRUE(log.has("turned away 5 time(s) in all")) << log.text();
}

// One set of raw SDL axis values and the DirectInput value expected from it. A trigger at rest is
// -32768, not 0, so that value stands in the rows where a trigger is not pulled.
struct Reading {
  const char* what;
  int axis;
  int32_t min, max;
  int16_t lx, ly, rx, ry, lt, rt;
  int32_t want;
};

TEST_F(HostPadTable, AxesScaleIntoTheRangeAfterARadialDeadZone) {
  TestPad pad;
  dinput_pad_refresh();
  ASSERT_EQ(pad.slot(), 0);
  // The centre of 0 to 65535 is 32767 and half the range is 32767 as well, so full right gives
  // 65534 rather than 65535. Z is the left trigger minus the right: on -1000 to 1000 the left
  // alone gives 1000, both together 0.
  const Reading cases[] = {
      {"centre, default range", 0, 0, 65535, 0, 0, 0, 0, -32768, -32768, 32767},
      {"left stick 0.2 inside the dead zone", 0, 0, 65535, 6553, 0, 0, 0, -32768, -32768, 32767},
      {"full right", 0, 0, 65535, 32767, 0, 0, 0, -32768, -32768, 65534},
      {"full left", 0, 0, 65535, -32768, 0, 0, 0, -32768, -32768, 0},
      {"full down on Y", 1, 0, 65535, 0, 32767, 0, 0, -32768, -32768, 65534},
      {"right stick 0.25 inside its larger zone", 3, 0, 65535, 0, 0, 8192, 0, -32768, -32768, 32767},
      {"left stick 0.25 is outside its zone", 0, 0, 65535, 8192, 0, 0, 0, -32768, -32768, 32767 + 472},
      {"Ry full up", 4, -1000, 1000, 0, 0, 0, -32768, -32768, -32768, -1000},
      {"left trigger pulled: Z up", 2, -1000, 1000, 0, 0, 0, 0, 32767, -32768, 1000},
      {"right trigger pulled: Z down", 2, -1000, 1000, 0, 0, 0, 0, -32768, 32767, -1000},
      {"both triggers: Z centred", 2, -1000, 1000, 0, 0, 0, 0, 32767, 32767, 0},
      {"Rz is always the centre", 5, -1000, 1000, 32767, 32767, 32767, 32767, 32767, -32768, 0},
      {"an axis beyond Rz answers the centre", 6, 0, 100, 32767, 0, 0, 0, -32768, -32768, 50},
  };
  for (const Reading& c : cases) {
    SCOPED_TRACE(c.what);
    // These are the virtual joystick's axis numbers, where 2 is right X, while c.axis counts in
    // DirectInput order, where 2 is Z. All six are set in each case so nothing carries over from
    // the one before.
    pad.axis(0, c.lx), pad.axis(1, c.ly), pad.axis(2, c.rx), pad.axis(3, c.ry), pad.axis(4, c.lt),
        pad.axis(5, c.rt);
    dinput_pad_refresh_state();
    int32_t got = dinput_pad_axis(0, c.axis, c.min, c.max);
    // The sum 32767 + 472 only marks this row. What is checked is that the result lies from 32768
    // to 33766.
    if (c.want == 32767 + 472) {
      // (0.25 - dz) / (1 - dz) of the half range: just outside the zone, just off centre.
      EXPECT_GT(got, 32767);
      EXPECT_LT(got, 32767 + 1000);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_EQ(dinput_pad_axis(3, 0, -1000, 1000), 0) << "no pad: the centre";
}

TEST_F(HostPadTable, TheDpadReadsAsOnePovAngle) {
  TestPad pad;
  dinput_pad_refresh();
  struct Case {
    uint8_t hat;
    uint32_t pov;
  };
  // Angles are hundredths of a degree clockwise from up, so right-up is 4500 and left 27000. A
  // centred hat gives 0xFFFFFFFF, because 0 already means up.
  const Case cases[] = {
      {SDL_HAT_CENTERED, 0xFFFFFFFFu}, {SDL_HAT_UP, 0},         {SDL_HAT_RIGHTUP, 4500},   {SDL_HAT_RIGHT, 9000},
      {SDL_HAT_RIGHTDOWN, 13500},      {SDL_HAT_DOWN, 18000},   {SDL_HAT_LEFTDOWN, 22500}, {SDL_HAT_LEFT, 27000},
      {SDL_HAT_LEFTUP, 31500},
  };
  for (const Case& c : cases) {
    pad.hat(c.hat);
    dinput_pad_refresh_state();
    EXPECT_EQ(dinput_pad_pov(0), c.pov) << int(c.hat);
  }
  EXPECT_EQ(dinput_pad_pov(5), 0xFFFFFFFFu);
  // Nine hat positions and the read of empty slot 5 make ten; a read that finds no pad is counted
  // too.
  EXPECT_EQ(dinput_pad_pov_read_count(), 10u);
}

TEST_F(HostPadTable, ButtonsFollowTheXbox360OrderAndEveryReadIsCounted) {
  TestPad pad;
  dinput_pad_refresh();
  // The virtual pad's buttons b0..b9 are a, b, x, y, back, start, leftstick, rightstick,
  // leftshoulder, rightshoulder; DirectInput's order is A B X Y LB RB Back Start LS RS.
  const int joystick_for_di[10] = {0, 1, 2, 3, 8, 9, 4, 5, 6, 7};
  // One button is held per round and all ten are read, which shows both that it arrives in the
  // right place and that nothing else does. For example, DirectInput button 4 is LB, so b8 is
  // pressed.
  for (int di = 0; di < 10; ++di) {
    pad.button(joystick_for_di[di], true);
    dinput_pad_refresh_state();
    for (int other = 0; other < 10; ++other)
      EXPECT_EQ(dinput_pad_button(0, other), other == di ? 1 : 0) << "pressed " << di << ", read " << other;
    pad.button(joystick_for_di[di], false);
  }
  VDPadPollCounts before{};
  dinput_pad_poll_counts(&before);
  EXPECT_EQ(dinput_pad_button(0, 10), 0);
  EXPECT_EQ(dinput_pad_button(4, 0), 0);
  VDPadPollCounts after{};
  dinput_pad_poll_counts(&after);
  EXPECT_EQ(after.button_reads, before.button_reads + 2) << "button 10 and an empty slot still count a read";
  // Button 10 was asked of slot 0, which has a pad, so only the read of empty slot 4 adds to this
  // count.
  EXPECT_EQ(after.no_pad, before.no_pad + 1);
  // Ten rounds each found exactly one button down, so 100 reads saw 10 presses.
  EXPECT_EQ(before.buttons_down, 10u);
  EXPECT_EQ(dinput_pad_button_read_count(0), 11u) << "ten on the pad, one on the empty slot";
  EXPECT_EQ(dinput_pad_button_read_count(10), 0u);
  EXPECT_EQ(dinput_pad_button_uncounted(0, 0), 0);
  EXPECT_EQ(dinput_pad_button_read_count(0), 11u) << "uncounted reads leave the counters alone";
}

TEST_F(HostPadTable, TriggerPressuresAndTheOpenControllerReadings) {
  TestPad pad;
  dinput_pad_refresh();
  pad.axis(4, 32767);
  pad.axis(5, -32768);
  dinput_pad_refresh_state();
  EXPECT_FLOAT_EQ(dinput_pad_trigger_pressure(0, 0), 1.0f);
  // A resting trigger is -32768 raw, and that end of the scale reads as pressure 0, not as a half
  // pull. There are two triggers, so index 2 answers 0.
  EXPECT_FLOAT_EQ(dinput_pad_trigger_pressure(0, 1), 0.0f);
  EXPECT_FLOAT_EQ(dinput_pad_trigger_pressure(0, 2), 0.0f);
  EXPECT_EQ(dinput_pad_open_gamepad_axis(0, SDL_CONTROLLER_AXIS_TRIGGERLEFT), 32767);
  EXPECT_EQ(dinput_pad_open_gamepad_button(0, 21), -1) << "SDL2 has buttons 0..20 only";
  // An empty slot answers -1 here, which a caller can tell from 0, a button that is up.
  EXPECT_EQ(dinput_pad_open_gamepad_button(1, 0), -1);
  // The conversion back from pressure covers the full signed range, so 0 maps to the resting value
  // and not to the middle.
  EXPECT_EQ(trigger_raw(0.0f), -32768);
  EXPECT_EQ(trigger_raw(1.0f), 32767);
}

TEST_F(HostPadTable, ReportsNameWhatWasConnectedAndRead) {
  inputtest::LogCapture log;
  {
    TestPad pad;
    dinput_pad_refresh();
    dinput_pad_report();
    dinput_pad_report();
  }
  EXPECT_EQ(log.count("gamepads: 1 connected (1 connect(s), 0 disconnect(s) this run)"), 1) << "at most once";
  EXPECT_TRUE(log.has("pad 0  \"Test Pad\"  10 button(s), presented as an Xbox 360 DirectInput pad; prompts: game text"));
  // The first report is cleared away so that the next check sees the poll report alone. No axis or
  // button was read in this test, hence its line about zero reads.
  log.clear();
  dinput_pad_poll_report();
  EXPECT_TRUE(log.has("ZERO reads: the game is not polling the pad at all")) << log.text();
  EXPECT_EQ(host_touch_capable(), host_touch_devices() > 0 ? 1 : 0);
}

}  // namespace
