// The game's storage device check (Vordo.exe 0x4AEE50, thiscall) without its 0.7 s settle
// spin: the override makes the routine's own entry steps (ECX, ESI and EDI saved, ESI = ECX)
// and runs the rest of the game's routine from 0x4AEE86, which returns to the caller as the
// routine would. No switch, no leaf, no verify mode.
#pragma once

#include <cstdint>

struct X86pCpu;

namespace vd::native {

inline constexpr uint32_t kDeviceCheck = 0x4AEE50;
inline constexpr uint32_t kDeviceCheckAfterSpin = 0x4AEE86;

void device_check(X86pCpu* cpu);
int register_device_check();
// Device checks answered so far.
uint64_t device_check_count();
void device_check_reset_for_tests();

}  // namespace vd::native
