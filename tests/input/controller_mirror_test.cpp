// The controller-manager mirror: the model's slots and observer, the adapter's publication
// of DirectInput samples and its read-back comparison, and the bridge the pad reads feed.
#include <gtest/gtest.h>

#include <vector>

#include "config/runtime_config.h"
#include "input/controller_mirror.h"
#include "input/input_services.h"
#include "input_test_support.h"
#include "tarsel/cvar.h"
#include "tools/fixture-game/test_support.h"

using namespace tessary::input;
using vordo::input::ControllerComparison;
using vordo::input::QvControllerManagerAdapter;
using vd::input::DirectInputControllerSample;

namespace {

// Tests the shared controller model at three levels. The model itself hands out slots and tells an
// observer about connections, which this recorder keeps in order. The adapter publishes a
// DirectInput sample into the model, reads it back and names the first difference as an axis, a
// POV or a broken contract. The bridge feeds the adapter from pad reads and keeps counts for a
// report. In a comparison, retained is the value from the sample and shared is the one the model
// gives back.
struct Recorder : ConnectionObserver {
  std::vector<std::pair<ConnectionChange, SlotId>> events;
  void onConnectionEvent(const ConnectionEvent& e) override { events.push_back({e.change, e.controller.slot}); }
};

// Builds a sample at rest: axes at the middle of the range, POV centred, no buttons or triggers.
// The division rounds down, so 0..65535 gives 32767, while -1000..1000 gives 0.
DirectInputControllerSample neutral(uint32_t device, int32_t minimum, int32_t maximum) {
  DirectInputControllerSample s{};
  s.device_id = device;
  int32_t centre = minimum + (maximum - minimum) / 2;
  for (int32_t& a : s.axes) a = centre;
  s.pov = 0xFFFFFFFFu;
  return s;
}

TEST(ControllerMirrorModel, SlotsFillLowestFirstAndTellTheObserver) {
  Recorder r;
  ControllerManager m(&r);
  // Device id 0 is refused with the same result, 2, as a device that is already connected; a full
  // model gives 3.
  EXPECT_EQ(m.connect({0, 0x107}).result, 2);
  for (DeviceId d = 1; d <= 4; ++d) EXPECT_EQ(m.connect({d, 0x107}).result, 0);
  EXPECT_EQ(m.connect({3, 0x107}).result, 2) << "already connected";
  EXPECT_EQ(m.connect({9, 0x107}).result, 3) << "full";
  EXPECT_TRUE(m.disconnect(2));
  EXPECT_FALSE(m.disconnect(2));
  // Devices 1 to 4 took slots 0 to 3, so removing device 2 freed slot 1, and device 9 goes there.
  ConnectResult c = m.connect({9, 0x107});
  ASSERT_EQ(c.result, 0);
  EXPECT_EQ(c.controller->slot, 1) << "the lowest free slot";
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.controllerAt(1)->device, 9u);
  EXPECT_EQ(m.controllerInSlot(4), nullptr);
  EXPECT_TRUE(m.updateDescriptor({9, 0x200}));
  EXPECT_EQ(m.find(9)->word, 0x200);
  m.disconnectAll();
  EXPECT_EQ(m.size(), 0u);
  // Four connects, one disconnect, one connect and four disconnects from disconnectAll. Refused
  // connects, the repeated disconnect and the descriptor update send no event.
  EXPECT_EQ(r.events.size(), 4u + 1 + 1 + 4);
  EXPECT_EQ(r.events.back().first, ConnectionChange::disconnected);
}

TEST(ControllerMirrorModel, StateKeepsItsRanges) {
  ControllerState s;
  s.setPressure(3, 1.5f);
  s.setPressure(4, -1.0f);
  // Button indexes end at 31, so this write is ignored; it must not wrap round to bit 0. Pressures
  // are held to 0..1 instead, and one read with an index out of range gives 0.
  s.setPressed(32, true);
  s.setPressed(31, true);
  s.setStick(2, 1, 1);
  EXPECT_EQ(s.pressure(3), 1.0f);
  EXPECT_EQ(s.pressure(4), 0.0f);
  EXPECT_EQ(s.pressure(40), 0.0f);
  EXPECT_EQ(s.buttons(), 1u << 31);
  EXPECT_FALSE(s.pressed(32));
  EXPECT_FALSE(ControllerState::buttonIndex(32).valid);
  EXPECT_EQ(s.stick(2).x, 0.0f);
}

TEST(ControllerMirrorAdapter, PublishedSamplesReadBackAsTheyWere) {
  struct Case {
    const char* what;
    int32_t minimum, maximum;
    void (*change)(DirectInputControllerSample&);
  } cases[] = {
      {"X at 500 of -1000..1000", -1000, 1000, [](DirectInputControllerSample& s) { s.axes[0] = 500; }},
      {"X full right of 0..65535", 0, 65535, [](DirectInputControllerSample& s) { s.axes[0] = 65535; }},
      {"X full left of 0..65535", 0, 65535, [](DirectInputControllerSample& s) { s.axes[0] = 0; }},
      {"both triggers, Z at the centre", 0, 65535,
       [](DirectInputControllerSample& s) { s.left_trigger = s.right_trigger = 1.0f; }},
      {"left trigger, Z up", -1000, 1000,
       [](DirectInputControllerSample& s) {
         s.left_trigger = 1.0f;
         // The left trigger alone at 1.0 puts Z at the top of the range, 1000; the sample has to
         // agree with its own triggers to read back as a match.
         s.axes[2] = 1000;
       }},
      {"POV 9000", 0, 65535, [](DirectInputControllerSample& s) { s.pov = 9000; }},
      {"POV 31500", 0, 65535, [](DirectInputControllerSample& s) { s.pov = 31500; }},
      {"every button", 0, 65535, [](DirectInputControllerSample& s) { s.buttons = 0x3FF; }},
      {"right stick", -1000, 1000,
       [](DirectInputControllerSample& s) {
         s.axes[3] = -1000;
         s.axes[4] = 250;
       }},
  };
  for (const Case& c : cases) {
    // A new adapter for each case keeps one case's controller state from reaching the next.
    QvControllerManagerAdapter a({true, 0.5f});
    DirectInputControllerSample s = neutral(7, c.minimum, c.maximum);
    c.change(s);
    ControllerComparison r = a.publish(0, s, c.minimum, c.maximum);
    EXPECT_EQ(r.kind, ControllerComparison::match)
        << c.what << ": kind " << int(r.kind) << " index " << int(r.index) << " " << r.retained << " vs " << r.shared;
  }
}

TEST(ControllerMirrorAdapter, TheModelHoldsWhatTheSampleSays) {
  QvControllerManagerAdapter a({true, 0.5f});
  DirectInputControllerSample s = neutral(7, -1000, 1000);
  s.axes[0] = 500;
  s.pov = 9000;
  s.buttons = 1u << 0 | 1u << 7;
  s.right_trigger = 0.75f;
  // The left trigger is at 0 and the right at 0.75, so Z is -0.75 of 1000, which is -750.
  s.axes[2] = -750;  // LT - RT
  ASSERT_EQ(a.publish(0, s, -1000, 1000).kind, ControllerComparison::match);
  const Controller* c = a.controllers().find(7);
  ASSERT_NE(c, nullptr);
  EXPECT_FLOAT_EQ(c->state.stick(0).x, 0.5f);
  // The model numbers its buttons differently from the sample: sample bits 0 and 7 are set, yet
  // neither of those bits is set here. Bit 5 comes from the POV at 9000, as the release below
  // shows.
  EXPECT_EQ(c->state.buttons(), 1u << 14 | 1u << 3 | 1u << 5 | 1u << 9);
  EXPECT_EQ(c->word, 0x0107);
  s.pov = 0xFFFFFFFFu;
  a.publish(0, s, -1000, 1000);
  EXPECT_FALSE(a.controllers().find(7)->state.pressed(5));
}

TEST(ControllerMirrorAdapter, DifferencesAndBrokenContractsAreNamed) {
  QvControllerManagerAdapter a({true, 0.5f});
  DirectInputControllerSample s = neutral(7, 0, 65535);
  // Three contract failures follow: a host pad index of 4, a range whose ends are equal, and a
  // device id of 0.
  EXPECT_EQ(a.publish(4, s, 0, 65535).kind, ControllerComparison::contract);
  EXPECT_EQ(a.publish(0, s, 100, 100).kind, ControllerComparison::contract);
  DirectInputControllerSample none = s;
  none.device_id = 0;
  EXPECT_EQ(a.publish(0, none, 0, 65535).kind, ControllerComparison::contract);
  // Rz never moves in the model.
  s.axes[5] = 0;
  ControllerComparison r = a.publish(0, s, 0, 65535);
  EXPECT_EQ(r.kind, ControllerComparison::axis);
  EXPECT_EQ(r.index, 5);
  EXPECT_EQ(r.retained, 0);
  // The model's Rz rests at the middle of the range, (65535 - 0) / 2 = 32767, whatever the sample
  // says.
  EXPECT_EQ(r.shared, 32767);
  // Rz goes back to the centre so that the POV is the only difference left.
  s.axes[5] = 32767;
  s.pov = 4501;  // not a direction the model has
  r = a.publish(0, s, 0, 65535);
  EXPECT_EQ(r.kind, ControllerComparison::pov);
  // A direction that the model lacks reads back as centred.
  EXPECT_EQ(r.shared, 0xFFFFFFFFll);
  QvControllerManagerAdapter quiet({false, 0.5f});
  // The sample that just failed on its POV gives a match here, because with the first setting
  // false nothing is compared.
  EXPECT_EQ(quiet.publish(0, s, 0, 65535).kind, ControllerComparison::match);
  EXPECT_EQ(a.compareAgainstDirectInput(99, s, 0, 65535).kind, ControllerComparison::contract);
}

TEST(ControllerMirrorAdapter, ANewDeviceIdReplacesTheHostPadsController) {
  QvControllerManagerAdapter a({true, 0.5f});
  DirectInputControllerSample s = neutral(7, 0, 65535);
  a.publish(0, s, 0, 65535);
  DirectInputControllerSample t = neutral(8, 0, 65535);
  a.publish(1, t, 0, 65535);
  s.device_id = 9;
  // Host pad 0 now reports device 9, so device 7 is removed first; that frees slot 0, while device
  // 8 keeps slot 1.
  a.publish(0, s, 0, 65535);
  EXPECT_EQ(a.controllers().find(7), nullptr);
  ASSERT_NE(a.controllers().find(9), nullptr);
  EXPECT_EQ(a.controllers().find(9)->slot, 0) << "into the lowest free slot";
  a.disconnectHostSlot(1);
  EXPECT_EQ(a.controllers().size(), 1u);
  EXPECT_TRUE(a.synchronize(1, 0));
  EXPECT_FALSE(a.synchronize(5, 1));
}

struct ControllerMirror : ::testing::Test {
  fixture::LogCapture log;
  void SetUp() override {
    inputtest::sdl_once();
    inputtest::reset_input();
    vd::input::tessary_controller_reset_for_tests();
  }
  void TearDown() override {
    // The setting belongs to the whole process and one test turns it off, so it is put back here
    // for the tests that follow.
    tarsel::cvar::set_arg("tessary.input.verify", "1");
    vd::input::tessary_controller_reset_for_tests();
    inputtest::reset_input();
  }
};

TEST_F(ControllerMirror, TheBridgeCountsFollowsThePadsAndLogsTheFirstMismatchesOnly) {
  inputtest::TestPad pad;
  // The pad gets its slot from this refresh, so it must come before the slot is asked for.
  vd::input::dinput_pad_refresh();
  int slot = pad.slot();
  ASSERT_GE(slot, 0);
  DirectInputControllerSample s{};
  ASSERT_EQ(vd::input::directinput_controller_capture(slot, -1000, 1000, &s), 1);
  vd::input::tessary_controller_observe(slot, s, -1000, 1000);
  // Rz stays at 0 in the model for the range -1000..1000, so 900 differs on every observation.
  s.axes[5] = 0 + 900;  // a sample the model cannot hold
  for (int i = 0; i < 10; ++i) vd::input::tessary_controller_observe(slot, s, -1000, 1000);
  // There is no pad 9, and this call is left out of the totals: the 11 observations are 1 match
  // and 10 mismatches.
  vd::input::tessary_controller_observe(9, s, -1000, 1000);
  EXPECT_EQ(log.count("DirectInput A/B mismatch on pad 0 axis[5]: retained=900 shared=0"), 3);
  // The disconnect reaches the model in steps: the pad goes, the refresh notices it, and the
  // inventory sync passes it on.
  pad.unplug();
  vd::input::dinput_pad_refresh();
  vd::input::tessary_controller_sync_inventory();
  // Drops the mismatch lines logged so far, leaving the report alone to be searched. Of the ten
  // mismatches three were logged, so it gives seven as not logged.
  log.clear();
  vd::input::tessary_controller_report();
  EXPECT_TRUE(log.has("shared qvControllerManager adapter: 11 observation(s), A/B enabled, 11 comparison(s), 1 match, "
                      "10 mismatch, 1 connect transition(s), 1 disconnect transition(s)"))
      << log.text();
  EXPECT_TRUE(log.has("7 A/B mismatch line(s) not logged beyond the first 3 per pad"));
}

TEST_F(ControllerMirror, WithVerifyOffNothingIsCompared) {
  tarsel::cvar::set_arg("tessary.input.verify", "0");
  DirectInputControllerSample s = neutral(5, 0, 65535);
  // With a centre of 32767 this axis would be a mismatch if anything were compared.
  s.axes[5] = 0;
  vd::input::tessary_controller_observe(0, s, 0, 65535);
  vd::input::tessary_controller_report();
  EXPECT_TRUE(log.has("1 observation(s), A/B disabled, 0 comparison(s), 0 match, 0 mismatch"));
  EXPECT_FALSE(log.has("A/B mismatch on"));
}

}  // namespace
