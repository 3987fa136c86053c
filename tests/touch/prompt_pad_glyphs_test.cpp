// Pad glyph names and binding rows through the look-alike game: its pad control name and
// binding row routines, the controller slots its enumeration fills, and host pads plugged
// in as SDL virtual controllers (an Xbox 360 make shows the Xbox glyph set).
#include <gtest/gtest.h>

#include "config/overrides.h"
#include "config/runtime_config.h"
#include "input/lookalike_test_support.h"
#include "input/players.h"
#include "touch/prompt_codepoints.h"
#include "touch/prompt_labels.h"

namespace {

using namespace inputtest;
using inputfixture::at;
using inputfixture::LookAlike;

// Calls the game's pad name and binding row routines on the emulated CPU, with virtual host pads
// behind the controller slots. A test first plugs in its pads, then refreshes the host pad list
// and lets the game enumerate, and only then relies on a slot leading to a pad. Devices count from
// 3 for slot 0, and a name is answered either with a one-character string at 0xA6AEC8 or by the
// game's own routine. Codes and label counters are reset before each test.
constexpr uint16_t kMicrosoft = 0x045E, kXbox360 = 0x028E;

struct PadGlyphsGame : GameInput {
  void SetUp() override {
    static bool registered = [] {
      vd::config::runtime_config_register();
      return true;
    }();
    (void)registered;
    GameInput::SetUp();
    vd::native::prompt_codepoints_reset_for_tests();
    vd::native::prompt_labels_reset_for_tests();
    // 0x4321 is what the game's own routine will return, so seeing it shows that the call was
    // passed on.
    LookAlike::answer(inputfixture::kPadControlName, 0x4321);
  }
  void TearDown() override {
    vd::config::config_override_unset(vd::config::ConfigOverride::VD_PAD_GLYPH_PROBE);
    GameInput::TearDown();
  }
  uint32_t name(uint32_t device, uint32_t control) {
    return vd::input::game::call_thiscall(&cpu, at(inputfixture::kPadNameRoutine), 0, {device, control}).eax;
  }
  static uint8_t name_byte() { return LookAlike::byte(0xA6AEC8); }
};

TEST_F(PadGlyphsGame, XboxPadNamesBecomeTheirPromptCodeAndOtherControlsStayTheGames) {
  TestPad xbox(kXbox360, "Xbox 360 Controller", kMicrosoft), other;
  vd::input::dinput_pad_refresh();
  game_enumerates();
  // A negative number means the slot has no host pad, so the test stops before asking which glyphs
  // that pad uses.
  ASSERT_GE(vd::input::dinput8_controller_host_pad_for_slot(0), 0);
  ASSERT_TRUE(vd::input::dinput_pad_uses_xbox_glyphs(vd::input::dinput8_controller_host_pad_for_slot(0)));
  EXPECT_EQ(name(3, 21), at(0xA6AEC8)) << "slot 0, button A";
  EXPECT_EQ(name_byte(), 128);
  EXPECT_EQ(LookAlike::byte(0xA6AEC9), 0);
  EXPECT_EQ(name(3, 12), 0x4321u) << "no glyph for control 12";
  EXPECT_EQ(name(4, 21), 0x4321u) << "slot 1's pad does not show the Xbox set";
  EXPECT_EQ(name(2, 21), 0x4321u) << "device 2 is no pad";
  // 129 is the code of control 22, the one after the control 21 asked for above.
  vd::native::prompt_glyph_mark_unavailable(129);
  EXPECT_EQ(name(3, 22), 0x4321u) << "a withdrawn code";
  fixture::LogCapture report;
  vd::native::pad_glyphs_report();
  // The four original names are control 12, device 4, device 2 and the withdrawn code of control
  // 22.
  EXPECT_TRUE(report.has("  Xbox prompt names: 1 glyph(s), 4 original name(s); native prompt rendering enabled"))
      << report.text();
}

TEST_F(PadGlyphsGame, ProbeByteReplacesEveryGlyphName) {
  const struct {
    const char* text;
    uint8_t byte;
  } cases[] = {{"0x41", 0x41}, {"7", 0x37}};
  for (const auto& c : cases) {
    vd::native::prompt_labels_reset_for_tests();
    ASSERT_EQ(vd::config::config_override_set(vd::config::ConfigOverride::VD_PAD_GLYPH_PROBE, c.text, 1), 0);
    TestPad xbox(kXbox360, "Xbox 360 Controller", kMicrosoft);
    vd::input::dinput_pad_refresh();
    game_enumerates();
    fixture::LogCapture lines;
    name(3, 21);
    EXPECT_EQ(name_byte(), c.byte) << c.text;
    // Controls 21 and 23 would otherwise give codes 128 and 130; with the probe both give the same
    // byte.
    name(3, 23);
    EXPECT_EQ(name_byte(), c.byte) << c.text;
    EXPECT_EQ(lines.count("PAD-GLYPHS: VD_PAD_GLYPH_PROBE -- every pad prompt will draw byte"), 1) << lines.text();
  }
}

TEST_F(PadGlyphsGame, RowIsAnsweredFromTheSlotOfThePadInUse) {
  TestPad xbox(kXbox360, "Xbox 360 Controller", kMicrosoft);
  vd::input::dinput_pad_refresh();
  game_enumerates();
  const int pad = vd::input::dinput8_controller_host_pad_for_slot(0);
  ASSERT_GE(pad, 0);
  LookAlike::construct_controllers();
  LookAlike::set_binding(0, 7, 0, 1, 0x39);    // the keyboard's space bar
  LookAlike::set_binding(0, 7, 2, 3, 0x2A);    // slot 2: a button of the pad in controller slot 0
  vd::input::players_reset_for_tests();
  // The state is filled by hand as if player 0 had last used this pad; -1 leaves no keyboard as
  // the source.
  vd::input::detail::PlayerState& p = vd::input::detail::player_state();
  p.have_last = true;
  p.pad[0] = pad;
  p.slot[0] = 0;
  p.keyboard[0] = -1;
  Guest g;
  const uint32_t device = g.alloc(4), control = g.alloc(4);
  const uint32_t table = at(LookAlike::binding(0));
  const uint32_t eax_before = cpu.eax;
  X86pCpu after = vd::input::game::call_thiscall(&cpu, at(inputfixture::kBindingRowRoutine), table,
                                                 {7, 0, device, control});
  // Row 7 is bound to both the space bar and the pad, and the pad in use decides: device 3 is slot
  // 0 and 0x2A its button.
  EXPECT_EQ(Guest::get32(device), 3u);
  EXPECT_EQ(Guest::get32(control), 0x2Au);
  EXPECT_EQ(after.eax, eax_before) << "EAX stays";
  EXPECT_TRUE(LookAlike::log(inputfixture::kBindingRowRead).empty()) << "answered without the game";
  // Row 42 and a pad that is not the player's source go to the game.
  vd::input::game::call_thiscall(&cpu, at(inputfixture::kBindingRowRoutine), table, {42, 0, device, control});
  // One past the real number no longer matches the pad in slot 0, so the same row 7 now goes to
  // the game.
  p.pad[0] = pad + 1;
  vd::input::game::call_thiscall(&cpu, at(inputfixture::kBindingRowRoutine), table, {7, 0, device, control});
  EXPECT_EQ(LookAlike::log(inputfixture::kBindingRowRead).size(), 2u);
  fixture::LogCapture report;
  vd::native::pad_glyphs_report();
  // The three reads are the answered row 7, row 42 and row 7 with the mismatched pad.
  EXPECT_TRUE(report.has("  Xbox prompt rows: 3 label read(s) -- 1 answered with the row's pad binding, 2 had none"))
      << report.text();
}

}  // namespace
