// One pad reading as DirectInput hands it to the game: taken from a host pad, then written
// into the game's DIJOYSTATE2 over the neutral state already there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd::input {

struct DirectInputControllerSample {
  uint32_t device_id;  // 0: no pad
  int32_t axes[6];     // X, Y, Z, Rx, Ry, Rz scaled into the device's range
  uint32_t pov;        // hundredths of a degree, 0xFFFFFFFF centred
  uint16_t buttons;    // bit i = button i, at most 10
  float left_trigger;  // 0..1
  float right_trigger;
};

// 1 with the sample of the host pad; 0 and an all-zero sample when it has no device.
int directinput_controller_capture(int pad, int32_t minimum, int32_t maximum, DirectInputControllerSample* out);
// Sets the axes (offsets 0..20), the POV (32) and 0x80 for each pressed button from byte
// 48, as far as `length` reaches; never clears a byte.
void directinput_controller_write(const DirectInputControllerSample& sample, uint8_t* state, size_t length);

}  // namespace vd::input
