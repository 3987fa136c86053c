// Pad samples (see controller_sample.h).
#include "input/controller_sample.h"

#include <cstring>

#include "input/host_pads.h"

namespace vd::input {

// Capture reads one host pad into a flat sample, and write lays such a sample over a state buffer
// the caller has already filled. A refused capture leaves only zeros, and a POV of 0 is not the
// centred value, so callers must test the return value before they use the sample.
int directinput_controller_capture(int pad, int32_t minimum, int32_t maximum, DirectInputControllerSample* out) {
  if (!out) return 0;
  memset(out, 0, sizeof *out);
  uint32_t id = dinput_pad_device_id(pad);
  if (id == 0) return 0;
  out->device_id = id;
  for (int a = 0; a < 6; ++a) out->axes[a] = dinput_pad_axis(pad, a, minimum, maximum);
  out->pov = dinput_pad_pov(pad);
  int count = dinput_pad_button_count(pad);
  for (int i = 0; i < count && i <= 9; ++i)
    if (dinput_pad_button(pad, i)) out->buttons = static_cast<uint16_t>(out->buttons | (1u << i));
  out->left_trigger = dinput_pad_trigger_pressure(pad, 0);
  out->right_trigger = dinput_pad_trigger_pressure(pad, 1);
  return 1;
}

void directinput_controller_write(const DirectInputControllerSample& sample, uint8_t* state, size_t length) {
  if (!state) return;
  for (int a = 0; a < 6; ++a)
    if (length >= 4u * a + 4) memcpy(state + 4 * a, &sample.axes[a], 4);
  if (length >= 36) memcpy(state + 32, &sample.pov, 4);
  if (length <= 48) return;
  // Buttons start at byte 48: a length of 50 leaves room for 2, while 80 leaves 32 and is capped
  // at 10.
  size_t limit = length - 48 < 10 ? length - 48 : 10;
  for (size_t i = 0; i < limit; ++i)
    if (sample.buttons & (1u << i)) state[48 + i] = 0x80;
}

}  // namespace vd::input
