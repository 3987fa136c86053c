// The DirectInput roots: DirectInputCreateEx (DINPUT) gives an IDirectInput7 that offers the
// system keyboard and mouse; DirectInput8Create (DINPUT8) gives an IDirectInput8 that
// offers the connected gamepads and opens the keyboard and mouse by GUID. One root object
// of each interface for the whole run, never freed; both create the same device objects.
#pragma once

#include <cstdint>

struct X86pCpu;

namespace vd::input {

inline constexpr int kDirectInput7Slots = 10;
inline constexpr int kDirectInput8Slots = 11;
inline constexpr int kEnumSignatureMax = 8;
inline constexpr uint32_t kDeviceInstanceSize = 580;

// The root objects, 0 before their first create call.
uint32_t dinput7_root();
uint32_t dinput8_root();

// Forgets both roots, their records and signatures (tests only; guest memory is kept).
void dinput_roots_reset_for_tests();

}  // namespace vd::input

// Host import entry points (stdcall, 5 argument words).
void imp_DINPUT_DirectInputCreateEx(X86pCpu* cpu);
void imp_DINPUT8_DirectInput8Create(X86pCpu* cpu);

// Publishes DirectInput8Create as the native export of DINPUT8.DLL.
void dinput8_install();
void dinput_report();
void dinput8_report();
