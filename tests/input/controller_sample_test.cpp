// The pad sample the DirectInput read takes and writes: captured from a host pad, written
// over a neutral state without clearing anything, cut at the buffer's end.
#include "input/controller_sample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "input_test_support.h"

using namespace vd::input;

namespace {

// Checks both directions of the pad sample: writing it into a DirectInput state buffer and
// capturing it from a host pad. A field is written only if it fits in the given length, and bytes
// for released buttons are left alone. The buffer starts as 0x11 and is longer than any length
// passed, so an untouched byte and a write past the end both show.
TEST(ControllerSample, WriteSetsAxesPovAndButtonsAsFarAsTheBufferReaches) {
  DirectInputControllerSample s{};
  s.device_id = 1;
  for (int a = 0; a < 6; ++a) s.axes[a] = 100 * (a + 1);
  s.pov = 9000;
  s.buttons = 0x0201;  // buttons 0 and 9
  struct Case {
    size_t length;
    bool pov;
    std::vector<size_t> pressed;
  };
  // The POV takes bytes 32 to 35 and button n is byte 48 + n. A length of 50 therefore reaches
  // button 0 but not button 9 at byte 57, and 24 holds just the six axes.
  const Case cases[] = {
      {176, true, {48, 57}}, {80, true, {48, 57}}, {50, true, {48}}, {48, true, {}}, {24, false, {}}, {12, false, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> state(200, 0x11);
    directinput_controller_write(s, state.data(), c.length);
    for (int a = 0; a < 6; ++a) {
      int32_t v;
      memcpy(&v, state.data() + 4 * a, 4);
      // An axis is written only when all four bytes fit. With length 12, axis 2 ends at byte 12
      // and is written, while axis 3 would end at 16 and keeps its fill.
      EXPECT_EQ(v, 4u * a + 4 <= c.length ? 100 * (a + 1) : 0x11111111) << a;
    }
    uint32_t pov;
    memcpy(&pov, state.data() + 32, 4);
    EXPECT_EQ(pov, c.pov ? 9000u : 0x11111111u);
    for (size_t i = 48; i < 200; ++i) {
      bool pressed = std::find(c.pressed.begin(), c.pressed.end(), i) != c.pressed.end();
      EXPECT_EQ(state[i], pressed ? 0x80 : 0x11) << i << ": set, never cleared, never past the end";
    }
  }
}

TEST(ControllerSample, CaptureTakesTheHostPadOrNothing) {
  inputtest::sdl_once();
  inputtest::reset_input();
  DirectInputControllerSample s;
  // The non-zero fill shows that a failed capture clears the caller's sample instead of leaving it
  // as it was.
  memset(&s, 0x5A, sizeof s);
  EXPECT_EQ(directinput_controller_capture(0, 0, 65535, &s), 0);
  DirectInputControllerSample zero{};
  EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0) << "no pad: an all-zero sample";
  {
    inputtest::TestPad pad;
    dinput_pad_refresh();
    pad.button(9, true);  // rightshoulder: DirectInput button 5
    pad.axis(5, 32767);   // right trigger
    pad.hat(SDL_HAT_DOWN);
    // The inputs changed after the first refresh, so the state is refreshed again before the
    // capture reads it.
    dinput_pad_refresh_state();
    ASSERT_EQ(directinput_controller_capture(0, -1000, 1000, &s), 1);
    EXPECT_EQ(s.device_id, dinput_pad_device_id(0));
    EXPECT_NE(s.device_id, 0u);
    EXPECT_EQ(s.buttons, 1u << 5);
    EXPECT_EQ(s.axes[2], -1000) << "Z = LT - RT";
    EXPECT_EQ(s.axes[0], 0);
    EXPECT_EQ(s.pov, 18000u);
    EXPECT_FLOAT_EQ(s.right_trigger, 1.0f);
    EXPECT_FLOAT_EQ(s.left_trigger, 0.0f);
  }
  inputtest::reset_input();
}

}  // namespace
