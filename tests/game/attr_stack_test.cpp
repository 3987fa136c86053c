// The attribute-stack resets answered natively: one stack's fields, a set's stacks in list
// order, its side objects and the light-handle routine between them, sets without stacks or
// side objects, the switch, and the verify replay (the light-handle routine runs twice and
// the game's body leaves the final state). Each against the look-alike libQVSg's own body.
#include "game/attr_stack.h"

#include <gtest/gtest.h>

#include "tests/game/replacement_test_support.h"

using namespace replacementtest;
using namespace vd::native;

namespace {

// These are offsets from the loaded image's base, not guest addresses, so they are read through
// light(). The words lie outside the range state() copies, which is why the tests compare them
// separately.
constexpr uint32_t kLightCalls = 0x7C000, kLightSaw24 = 0x7C004, kLightSaw44 = 0x7C008;

// All guest objects sit at fixed distances from `set`: the list at +0x100, its array at +0x200,
// the stacks from +0x400 and the side objects from +0x800, 0x40 bytes apart. The last side object
// ends at +0x980, inside the 0xA00 bytes state() compares; an object placed further out would
// escape the comparison.
struct GameAttrStack : ::testing::Test {
  X86pCpu cpu{};
  fixture::LogCapture log;
  uint32_t set = 0, list = 0, array = 0, stacks[4] = {}, sides[6] = {};
  // Offsets in the set of the pointers to sides[k]. The order is not ascending, and tests rely on
  // the index: sides[1] hangs at +28 and sides[3] at +64.
  static constexpr uint32_t kSideOffsets[6] = {24, 28, 44, 64, 36, 40};

  void SetUp() override {
    engine_once();
    memset(g_guest_memory_base + k32test::kScratchBase, 0, k32test::kScratchSize);
    // Flags are written before attr_stack_reset_for_tests(), here and in the tests that change
    // one; keep that order when adding a case.
    set_flag("sg.attr_stack", true);
    set_flag("sg.attr_stack_verify", false);
    attr_stack_reset_for_tests();
    const uint32_t base = k32test::kScratchBase + 0x20000;
    set = base, list = base + 0x100, array = base + 0x200;
    for (uint32_t i = 0; i < 4; ++i) stacks[i] = base + 0x400 + 0x40 * i;
    for (uint32_t k = 0; k < 6; ++k) sides[k] = base + 0x800 + 0x40 * k;
    layout(3);
  }
  // A set of `count` stacks (the count word may be 0 or negative) with every field nonzero.
  void layout(int32_t count) {
    // A negative count is stored as its two's complement word, so -2 becomes 0xFFFFFFFE. All four
    // stacks are filled whatever the count, so a reset that runs past it shows up.
    put32(set + 12, uint32_t(count));
    put32(set + 16, list);
    put32(list + 16, array);
    for (uint32_t i = 0; i < 4; ++i) {
      put32(array + 4 * i, stacks[i]);
      // Each word encodes its stack and offset, so a failing value tells where it came from: stack
      // 1 at +8 holds 0x11110108.
      for (uint32_t o = 0; o < 52; o += 4) put32(stacks[i] + o, 0x11110000u + 0x100 * i + o);
    }
    for (uint32_t k = 0; k < 6; ++k) {
      put32(set + kSideOffsets[k], sides[k]);
      for (uint32_t o = 0; o < 32; o += 4) put32(sides[k] + o, 0x22220000u + 0x100 * k + o);
    }
    // The call counter restarts with each layout, so a count read after a run excludes runs made
    // before the last layout().
    put32(qvsg().image.base + kLightCalls, 0);
  }
  void thiscall0(uint32_t target, uint32_t object) {
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    // A recognisable value in EAX lets the tests show that the reset leaves the register alone.
    cpu.eax = 0xEAEAEAEA;
    thiscall(&cpu, target, object, {});
  }
  std::vector<uint8_t> state() const {
    std::vector<uint8_t> s(g_guest_memory_base + set, g_guest_memory_base + set + 0xA00);
    return s;
  }
  uint32_t light(uint32_t offset) const { return get32(qvsg().image.base + offset); }
  static uint32_t routine(uint32_t linked) { return qvsg().mapped(linked); }
  // The same routine kCopyDistance lower in the image; the tests run it as the reference for what
  // the game's body does.
  static uint32_t copy(uint32_t linked) { return qvsg().mapped(linked) - kCopyDistance; }
};

TEST_F(GameAttrStack, AStackResetIsTheGameBodys) {
  thiscall0(copy(kAttrStackReset), stacks[0]);
  const std::vector<uint8_t> guest = state();
  // The first run has changed the fields in place, so the native run needs the same starting state
  // again.
  layout(3);
  thiscall0(routine(kAttrStackReset), stacks[0]);
  EXPECT_EQ(state(), guest);
  EXPECT_EQ(cpu.eax, 0xEAEAEAEAu) << "EAX untouched";
  EXPECT_EQ(get32(stacks[0] + 8), 0u);
  EXPECT_EQ(get32(stacks[0] + 24), 0xFFFFFFFFu);
  EXPECT_EQ(get32(stacks[0] + 36), get32(stacks[0] + 20)) << "the default element is current";
  // Only the low byte is expected to be zero here and at +40; the other three bytes are covered by
  // the comparison with the guest state.
  EXPECT_EQ(get32(stacks[0] + 32) & 0xFF, 0u);
  EXPECT_EQ(get32(stacks[0] + 40) & 0xFF, 0u);
  EXPECT_EQ(get32(stacks[0] + 48), 0u);
  EXPECT_EQ(get32(stacks[0] + 44), 0x1111002Cu) << "other fields stay";
}

TEST_F(GameAttrStack, SetResetsAreTheGameBodysForEveryShape) {
  struct Row {
    const char* what;
    int32_t count;
    bool no28, no_sides;
  } rows[] = {{"three stacks", 3, false, false}, {"no stacks", 0, false, false}, {"a negative count", -2, false, false},
              {"no object at +28", 4, true, false}, {"no side objects", 1, false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto prepare = [&] {
      layout(row.count);
      if (row.no28) put32(set + 28, 0);
      if (row.no_sides)
        for (uint32_t k = 0; k < 6; ++k) put32(set + kSideOffsets[k], 0);
    };
    // Called before both runs: layout() restores the pointers that an earlier row or run cleared,
    // then the row's null pointers are put in.
    prepare();
    thiscall0(copy(kAttrSetReset), set);
    const std::vector<uint8_t> guest = state();
    // Saved now because the second run overwrites both words.
    const uint32_t guest_saw24 = light(kLightSaw24), guest_saw44 = light(kLightSaw44);
    prepare();
    thiscall0(routine(kAttrSetReset), set);
    EXPECT_EQ(state(), guest);
    EXPECT_EQ(cpu.eax, 0xEAEAEAEAu);
    EXPECT_EQ(light(kLightCalls), 1u) << "the light-handle routine runs once";
    EXPECT_EQ(light(kLightSaw24), guest_saw24);
    EXPECT_EQ(light(kLightSaw44), guest_saw44);
    if (!row.no_sides) {
      EXPECT_EQ(light(kLightSaw24), 0u) << "+24 is cleared before the light handles";
      EXPECT_NE(light(kLightSaw44), 0u) << "+44 after them";
    }
    // The comparison is signed, so with a count of 0 or -2 no stack is reset and stack 2, for
    // example, keeps 0x11110218 at +24.
    for (uint32_t i = 0; i < 4; ++i)
      EXPECT_EQ(get32(stacks[i] + 24), int32_t(i) < row.count ? 0xFFFFFFFFu : 0x11110000u + 0x100 * i + 24) << i;
    if (row.no28) {
      EXPECT_EQ(get32(sides[1] + 8), 0x22220108u) << "the object at +28 is not the set's";
    }
  }
}

TEST_F(GameAttrStack, TheSwitchOffRunsTheGameBody) {
  set_flag("sg.attr_stack", false);
  attr_stack_reset_for_tests();
  thiscall0(copy(kAttrSetReset), set);
  const std::vector<uint8_t> guest = state();
  layout(3);
  thiscall0(routine(kAttrSetReset), set);
  EXPECT_EQ(state(), guest);
  EXPECT_FALSE(attr_stack_enabled());
}

TEST_F(GameAttrStack, VerifyReplaysTheGameBodyOverTheSavedState) {
  thiscall0(copy(kAttrSetReset), set);
  const std::vector<uint8_t> guest = state();
  // This also zeroes the light-handle counter, so the two calls expected below exclude the
  // reference run above.
  layout(3);
  set_flag("sg.attr_stack_verify", true);
  attr_stack_reset_for_tests();
  AttrStackVerify record;
  // Called directly just to inspect what gets saved, before the reset changes it; the routine call
  // below does its own replay.
  attr_stack_verify_begin(&record, set);
  EXPECT_TRUE(record.active);
  EXPECT_EQ(record.stacks, 3u);
  EXPECT_EQ(record.stack[1].address, stacks[1]);
  EXPECT_EQ(record.stack[1].count, 0x11110108u);
  EXPECT_EQ(record.side[3].address, sides[3]);
  EXPECT_EQ(record.side[3].word, 0x22220314u) << "the object at +64 saves its word at +20";
  thiscall0(routine(kAttrSetReset), set);
  EXPECT_EQ(state(), guest) << "the game's body leaves the final state";
  EXPECT_EQ(light(kLightCalls), 2u) << "the light-handle routine runs natively and in the game's body";
}

}  // namespace
