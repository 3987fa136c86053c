// Shared between the device methods and the state reads.
#pragma once

#include "input/dinput_common.h"

namespace vd::input {

// Lines that would otherwise be written on every call or read.
struct DeviceLines {
  RepeatLine size_mismatch;
  RepeatLine data_format;
  RepeatLine enum_objects;
  RepeatLine exclusive;
  RepeatLine small_pad_state;
};
extern DeviceLines g_lines;

void dinput_device_state_reset_for_tests();

// Where a read takes the presented-frame count (null: the renderer's again).
typedef uint32_t (*FrameSource)();
extern FrameSource g_frames_source;
void dinput_frames_source_set_for_tests(FrameSource source);

}  // namespace vd::input
