// DirectInput shared helpers (see dinput_common.h).
#include "input/dinput_common.h"

#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/win_entry.h"

namespace vd::input {

// These helpers carry DirectInput values between guest and host: a GUID in guest memory becomes a
// device kind, a kind becomes its GUID bytes, and an enumeration record is handed to guest code.
// GUIDs are compared as they lie in memory, with the first three fields little-endian, so the
// bytes 61 2B 1D 6F are printed as 6F1D2B61.
const uint8_t kGuidSysKeyboard[16] = {0x61, 0x2B, 0x1D, 0x6F, 0xA0, 0xD5, 0xCF, 0x11,
                                      0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};
const uint8_t kGuidSysMouse[16] = {0x60, 0x2B, 0x1D, 0x6F, 0xA0, 0xD5, 0xCF, 0x11,
                                   0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};

uint32_t dinput_guid_kind(uint32_t guid_address) {
  if (guid_address == 0) return 0;
  uint8_t g[16];
  win_copy_in(g, guid_address, 16, "DirectInput: device GUID");
  if (memcmp(g, kGuidSysKeyboard, 16) == 0) return kDeviceKeyboard;
  if (memcmp(g, kGuidSysMouse, 16) == 0) return kDeviceMouse;
  return 0;
}

const uint8_t* dinput_guid_of(uint32_t kind) {
  if (kind == kDeviceKeyboard) return kGuidSysKeyboard;
  if (kind == kDeviceMouse) return kGuidSysMouse;
  return nullptr;
}

void dinput_guid_text(const uint8_t g[16], char* out, size_t size) {
  snprintf(out, size, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3], g[2], g[1], g[0],
           g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

// The copy keeps the caller's registers and stack pointer unchanged. With esp at 0x1000, record
// goes to 0xFF8 and pv_ref to 0xFFC, so record is the callback's first argument.
uint32_t dinput_call_enum_callback(const X86pCpu* cpu, uint32_t callback, uint32_t record, uint32_t pv_ref) {
  X86pCpu call = *cpu;
  call.esp -= 8;
  win_store32(call.esp, record, "DirectInput: enumeration callback argument");
  win_store32(call.esp + 4, pv_ref, "DirectInput: enumeration callback argument");
  x86_guest_call_args(&call, callback, 8);
  return call.eax;
}

}  // namespace vd::input
