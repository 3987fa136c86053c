// What the DirectInput roots and devices share: result codes, the system device GUIDs,
// the call of a guest enumeration callback, GUID text and the repeat-line counter.
#pragma once

#include <cstddef>
#include <cstdint>

struct X86pCpu;

namespace vd::input {

inline constexpr uint32_t kDiOk = 0;
inline constexpr uint32_t kDiNoEffect = 1;  // also DI_NOTATTACHED
inline constexpr uint32_t kEInvalidArg = 0x80070057;
inline constexpr uint32_t kEOutOfMemory = 0x8007000E;
inline constexpr uint32_t kDiErrNotAcquired = 0x8007000C;
inline constexpr uint32_t kDiErrInputLost = 0x8007001E;
inline constexpr uint32_t kDiErrDeviceNotReg = 0x80040154;

// Device kinds (DInputDeviceKind).
inline constexpr uint32_t kDeviceKeyboard = 1;
inline constexpr uint32_t kDeviceMouse = 2;
inline constexpr uint32_t kDeviceGamepad = 3;

// GUID_SysKeyboard and GUID_SysMouse as stored in memory.
extern const uint8_t kGuidSysKeyboard[16];
extern const uint8_t kGuidSysMouse[16];

// 1 keyboard, 2 mouse, 0 anything else (and address 0).
uint32_t dinput_guid_kind(uint32_t guid_address);
const uint8_t* dinput_guid_of(uint32_t kind);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from the 16 stored bytes.
void dinput_guid_text(const uint8_t guid[16], char* out, size_t size);

// Calls a guest stdcall callback(record, pvRef) on a copy of the calling CPU record; its answer.
uint32_t dinput_call_enum_callback(const X86pCpu* cpu, uint32_t callback, uint32_t record, uint32_t pv_ref);

// A line written for the first few occurrences; the rest are counted for the end report.
struct RepeatLine {
  static constexpr uint64_t kShown = 3;
  uint64_t seen = 0;
  bool show() { return ++seen <= kShown; }
  uint64_t counted() const { return seen > kShown ? seen - kShown : 0; }
};

}  // namespace vd::input
