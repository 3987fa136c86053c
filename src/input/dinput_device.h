// DirectInput devices: the one system keyboard, the one system mouse and one object per
// gamepad, all behind one vtable of 32 native callbacks, shared by both roots. The guest
// object is 8 guest bytes {vtable, 0}; the reference count and the rest live in the host
// record. GetDeviceState is the road of all host input: it reads the keyboard, mouse or
// pad straight into the game's buffer, and every keyboard read also runs the host's
// per-poll work first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/controller_instance.h"

struct X86pCpu;

namespace vd::native {

struct DInputDevice {
  uint32_t kind;  // 1 keyboard, 2 mouse, 3 gamepad
  uint32_t object;
  int32_t refs;
  uint32_t state_size;  // the last SetDataFormat's size, 0 before any
  int32_t acquired;
  uint32_t reads;
  uint32_t polls;
  uint32_t acquires;
  vd::input::ControllerInstance pad;
  int32_t axis_min;
  int32_t axis_max;
  uint32_t range_set;
};

}  // namespace vd::native

namespace vd::input {

using vd::native::DInputDevice;

inline constexpr int kDeviceVtableSlots = 32;
inline constexpr uint32_t kDeviceUnimplementedSlots = 0xFDFFD020u;
inline constexpr uint32_t kPadStateSize = 176;     // DIJOYSTATE2
inline constexpr uint32_t kPadStateMinimum = 80;   // DIJOYSTATE, DIJOYSTATE2's prefix
inline constexpr int kDikMapSize = 102;

struct DikPair {
  int32_t scancode;
  uint32_t dik;
};
extern const DikPair DIK_MAP[kDikMapSize];

const char* dinput_device_kind_name(uint32_t kind);

// Guest address of the keyboard or mouse object (shared, its count raised), or 0.
uint32_t dinput_device_new(uint32_t kind);
// Guest address of the pad object for a connected pad's instance GUID, or 0.
uint32_t dinput_device_new_pad(const uint8_t guid[16]);

// The registry.
DInputDevice* dinput_device_registry_find(uint32_t object);
DInputDevice* dinput_device_registry_find_system(uint32_t kind);
DInputDevice* dinput_device_registry_find_controller(const uint8_t guid[16]);
int dinput_device_registry_count();
DInputDevice* dinput_device_registry_at(int i);

// The GetDeviceState body after the registered-object check: the HRESULT.
uint32_t dinput_device_get_state(X86pCpu* cpu, DInputDevice* device, uint32_t length, uint32_t buffer);

uint32_t dinput_system_dik(int scancode);
const char* dinput_system_dik_name(uint32_t dik);
int dinput_system_available();
uint64_t dinput_system_blind_reads();

// State fillers on host buffers of `length` bytes (zeroed first).
void dinput_system_keyboard_state(uint8_t* state, uint32_t length);
void dinput_system_mouse_state(uint8_t* state, uint32_t length);
// 1 when a pad state was written (at least DIJOYSTATE's 80 bytes).
int dinput_joystick_state(int pad, int32_t minimum, int32_t maximum, uint8_t* state, uint32_t length);
int joystick_write_neutral(uint8_t* state, uint32_t length, int32_t minimum, int32_t maximum);
int joystick_active(const uint8_t* state, uint32_t length, int32_t minimum, int32_t maximum);

// The pad objects offered to EnumObjects, as the game sees them.
uint32_t dinput_joystick_enum_objects(X86pCpu* cpu, int pad, uint32_t callback, uint32_t pv_ref, uint32_t flags);

// Forgets every device and the vtable (tests only; guest memory is not given back).
void dinput_device_reset_for_tests();

}  // namespace vd::input

void dinput_device_report();
