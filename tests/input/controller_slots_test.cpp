// The game's controller slots and pad hot-plug, run against the look-alike game: its
// enumeration routine is learnt from the first enumeration, the slots map to host pads by
// instance GUID, and a keyboard read calls the routine once per inventory change.
#include "lookalike_test_support.h"

#include "input/dinput_common.h"

using namespace vd::input;
using inputfixture::kManager;
using inputtest::GameInput;
using inputtest::LookAlike;
using inputtest::TestPad;
using inputfixture::at;

namespace {

using ControllerSlot = GameInput;
using PadHotplug = GameInput;

TEST_F(ControllerSlot, TheGameEnumerationFillsItsSlotsAndTheyMapToHostPads) {
  TestPad a, b;
  dinput_pad_refresh();
  game_enumerates();
  EXPECT_EQ(dinput8_controller_manager(), at(kManager));
  EXPECT_EQ(dinput8_hotplug_routine(), at(inputfixture::kEnumRoutine)) << "recognised by its call site";
  // The look-alike stores each pad's device interface and GUID in slot order.
  EXPECT_NE(LookAlike::word(kManager + 0x0C), 0u);
  EXPECT_NE(LookAlike::word(kManager + 0x10), 0u);
  // Going from slot to pad and back makes the check hold whichever of the two pads landed in slot
  // 0.
  for (int slot = 0; slot < 2; ++slot) {
    int pad = dinput8_controller_host_pad_for_slot(slot);
    ASSERT_GE(pad, 0);
    EXPECT_EQ(dinput8_controller_slot_for_host_pad(pad), slot);
  }
  // Three ways to name no pad: slot 2 is in the table but empty, 10 is one past the last of the
  // ten slots, and -1 lies below the first.
  EXPECT_EQ(dinput8_controller_host_pad_for_slot(2), -1);
  EXPECT_EQ(dinput8_controller_host_pad_for_slot(10), -1);
  EXPECT_EQ(dinput8_controller_host_pad_for_slot(-1), -1);
}

TEST_F(ControllerSlot, AGuidInASlotThatIsNotAttachedNamesNoSlot) {
  TestPad a;
  dinput_pad_refresh();
  game_enumerates();
  ASSERT_EQ(dinput8_controller_slot_for_host_pad(a.slot()), 0);
  // This clears the attached mark and leaves the slot's GUID in place. Both directions of the
  // lookup must then fail, so a GUID left behind in a slot is not enough to name a pad.
  LookAlike::set_byte(kManager + 0x4E4, 0);
  EXPECT_EQ(dinput8_controller_slot_for_host_pad(a.slot()), -1);
  EXPECT_EQ(dinput8_controller_host_pad_for_slot(0), -1);
}

TEST_F(ControllerSlot, NoManagerMeansNoSlotAndTheProbeSaysSo) {
  TestPad a;
  dinput_pad_refresh();
  // Without game_enumerates() there is no manager address to read slots from, even though the pad
  // itself is connected.
  EXPECT_EQ(dinput8_controller_slot_for_host_pad(a.slot()), -1);
  char text[512];
  size_t n = dinput8_controller_slots_probe(text, sizeof text);
  EXPECT_EQ(n, strlen(text));
  EXPECT_NE(std::string(text).find("has not been published to this host yet"), std::string::npos);
  EXPECT_EQ(dinput8_controller_slots_probe(nullptr, 10), 0u);
  EXPECT_EQ(dinput8_controller_slots_probe(text, 0), 0u);
}

TEST_F(ControllerSlot, TheSlotsProbeListsEverySlotAndStopsAtTheBufferSize) {
  TestPad a;
  dinput_pad_refresh();
  game_enumerates();
  // Bit 0 stands for slot 0, which gives READ on that slot's line, "not read" on slot 9's, and the
  // mask 0x00000001 in the summary.
  LookAlike::set(kManager + 0x129CC, 0x1);
  char text[4096];
  size_t n = dinput8_controller_slots_probe(text, sizeof text);
  std::string t(text, n);
  EXPECT_NE(t.find("slot 0  device 0x"), std::string::npos);
  EXPECT_NE(t.find("attached-table yes  last frame READ"), std::string::npos);
  EXPECT_NE(t.find("slot 9  device 0x00000000  NULL -- SKIPPED by the poll loop  attached-table no   last frame "
                   "not read"),
            std::string::npos);
  EXPECT_NE(t.find("1 of 10 slot(s) hold a device interface, 1 named by the attached table, 1 read last frame (mask "
                   "0x00000001). 1 host pad(s) are connected."),
            std::string::npos);
  char small[40];
  // The result counts the characters written, not the length the full text would have needed as
  // snprintf reports it. With 40 bytes it is therefore at most 39.
  size_t m = dinput8_controller_slots_probe(small, sizeof small);
  EXPECT_LT(m, sizeof small);
  EXPECT_EQ(m, strlen(small));
}

TEST_F(PadHotplug, APadPluggedInLaterIsAdmittedOnceAtTheNextKeyboardRead) {
  TestPad a;
  dinput_pad_refresh();
  game_enumerates();
  LookAlike::clear_log();
  dinput8_hotplug_pump(&cpu);
  EXPECT_EQ(LookAlike::calls(inputfixture::kEnum), 0u) << "the game's own enumeration stored this generation";

  // The new pad changes the inventory generation, and the test makes no refresh call of its own
  // before the pump has to act on it.
  TestPad b;
  dinput8_hotplug_pump(&cpu);
  EXPECT_EQ(log.count("DINPUT8: HOTSWAP -- controller inventory generation"), 1);
  auto calls = LookAlike::log(inputfixture::kEnum);
  ASSERT_EQ(calls.size(), 1u);
  // The routine is entered like a member function, with the manager in ecx and one stack argument.
  EXPECT_EQ(calls[0].ecx, at(kManager));
  EXPECT_EQ(calls[0].arg[0], 1u);
  EXPECT_EQ(dinput8_hotplug_admissions(), 1u);
  EXPECT_GE(dinput8_controller_host_pad_for_slot(1), 0) << "the game re-admitted both pads";

  dinput8_hotplug_pump(&cpu);
  EXPECT_EQ(LookAlike::calls(inputfixture::kEnum), 1u);
  EXPECT_EQ(log.count("HOTSWAP"), 1);

  // Unplugging is a further generation change, so the routine runs a second time and slot 1,
  // filled a moment ago, becomes empty.
  b.unplug();
  dinput8_hotplug_pump(&cpu);
  EXPECT_EQ(LookAlike::calls(inputfixture::kEnum), 2u) << "a departure is admitted the same way";
  EXPECT_EQ(dinput8_controller_host_pad_for_slot(1), -1);
}

// The same through the game's keyboard GetDeviceState, the road every frame takes.
TEST_F(PadHotplug, TheKeyboardReadRunsThePump) {
  inputtest::FakeSource keys;
  input_source_set(&keys);
  uint32_t out = g.alloc(4);
  g.com(root, 3, {g.bytes(kGuidSysKeyboard, 16), out, 0});
  uint32_t keyboard = inputtest::Guest::get32(out);
  ASSERT_NE(keyboard, 0u);
  // A DIDATAFORMAT of six words: its own size, the object size, flags, the state size of 256, then
  // no objects. Acquire needs it set first.
  uint32_t format = g.alloc(24);
  const uint32_t words[6] = {24, 16, 0, 256, 0, 0};
  memcpy(g_guest_memory_base + format, words, sizeof words);
  g.com(keyboard, 11, {format});
  ASSERT_EQ(g.com(keyboard, 7, {}), 0u);
  uint32_t buffer = g.alloc(256);
  TestPad a;
  dinput_pad_refresh();
  game_enumerates();
  LookAlike::clear_log();
  EXPECT_EQ(g.com(keyboard, 9, {256, buffer}), 0u);
  EXPECT_EQ(LookAlike::calls(inputfixture::kEnum), 0u);
  TestPad b;
  EXPECT_EQ(g.com(keyboard, 9, {256, buffer}), 0u);
  EXPECT_EQ(LookAlike::calls(inputfixture::kEnum), 1u);
  EXPECT_EQ(g.popped(), 16u) << "stdcall of three words, the nested call left the stack as it was";
  EXPECT_EQ(g.com(keyboard, 9, {256, buffer}), 0u);
  EXPECT_EQ(LookAlike::calls(inputfixture::kEnum), 1u);
  EXPECT_EQ(log.count("HOTSWAP"), 1);
  // The fake source is a local, so it must be detached before it goes out of scope or later reads
  // would use a dead object.
  input_source_set(nullptr);
}

TEST_F(PadHotplug, AnotherCallerOfTheEnumerationIsNotAdmitted) {
  TestPad a;
  dinput_pad_refresh();
  game_enumerates(inputfixture::kOtherEnumRoutine);
  EXPECT_EQ(log.count("not to the enumeration routine's call site"), 1);
  EXPECT_TRUE(log.has("in Vordo.exe"));
  EXPECT_EQ(dinput8_hotplug_routine(), 0u);
  // Recognition is still open after the foreign caller was turned down, so a later call from the
  // right site is learnt as usual.
  game_enumerates();
  uint32_t routine = dinput8_hotplug_routine();
  EXPECT_EQ(routine, at(inputfixture::kEnumRoutine));
  game_enumerates(inputfixture::kOtherEnumRoutine);
  EXPECT_EQ(dinput8_hotplug_routine(), routine) << "a foreign caller does not change the recognised routine";
}

TEST_F(PadHotplug, ABrokenTableIsReadmittedInTheSameReadAndSaidOnce) {
  TestPad a;
  dinput_pad_refresh();
  game_enumerates();
  LookAlike::clear_log();
  // A restored save's table: the slot names a pad that is not here.
  memset(g_guest_memory_base + at(kManager + 0x27E8), 0x5A, 16);
  dinput8_hotplug_pump(&cpu);
  EXPECT_EQ(log.count("names NO live pad while 1 pad(s) are connected"), 1);
  EXPECT_EQ(LookAlike::calls(inputfixture::kEnum), 1u);
  EXPECT_EQ(dinput8_controller_host_pad_for_slot(0), a.slot());
  // The table is broken again with the generation unchanged. This time neither the line nor the
  // call count moves, so the repair above happens once here.
  memset(g_guest_memory_base + at(kManager + 0x27E8), 0x5A, 16);
  dinput8_hotplug_pump(&cpu);
  EXPECT_EQ(log.count("names NO live pad"), 1) << "later broken checks say nothing";
  EXPECT_EQ(LookAlike::calls(inputfixture::kEnum), 1u);
}

TEST_F(PadHotplug, WithoutTheRoutineAGenerationChangeIsSaidOnce) {
  dinput8_hotplug_pump(&cpu);
  EXPECT_EQ(log.count("the game never enumerated controllers"), 1);
  {
    // The block ends the pad's life before the next pump, which gives an arrival and a departure
    // without a second line.
    TestPad a;
    dinput8_hotplug_pump(&cpu);
  }
  dinput8_hotplug_pump(&cpu);
  EXPECT_EQ(log.count("the game never enumerated controllers"), 1);

  // A manager known from a foreign caller, no routine.
  game_enumerates(inputfixture::kOtherEnumRoutine);
  // Two more arrivals, each followed by a pump, must share one line. It differs from the earlier
  // one because a manager is now known.
  TestPad b;
  dinput8_hotplug_pump(&cpu);
  TestPad c;
  dinput8_hotplug_pump(&cpu);
  EXPECT_EQ(log.count("this host never identified the game's enumeration routine"), 1);
  dinput8_hotplug_pump(nullptr);
}

TEST(PadHotplugRecord, AGenerationNeedsAdmissionOnceUntilInvalidated) {
  ControllerHotplug h{};
  // Asking also records the generation: the first question about 3 answers 1, the same question
  // again answers 0.
  EXPECT_EQ(controller_hotplug_needs_admission(&h, 3), 1);
  EXPECT_EQ(controller_hotplug_needs_admission(&h, 3), 0);
  controller_hotplug_invalidate(&h);
  EXPECT_EQ(controller_hotplug_needs_admission(&h, 3), 1);
  // An enumeration by the game itself settles generation 4 in advance, so nothing is left to admit
  // for it.
  controller_hotplug_enumerated(&h, 4, 2, 2);
  EXPECT_EQ(controller_hotplug_needs_admission(&h, 4), 0);
  EXPECT_EQ(h.pads, 2);
  // The counter moves here and not in the question above, which had already answered 1 twice while
  // admissions stayed at 0.
  controller_hotplug_admitted(&h);
  EXPECT_EQ(h.admissions, 1u);
  EXPECT_EQ(controller_hotplug_needs_admission(nullptr, 1), 0);
  controller_hotplug_invalidate(nullptr);
  controller_hotplug_admitted(nullptr);
}

}  // namespace
