// The attribute-stack resets of libQVSg.dll answered natively (thiscall, no stack arguments,
// EAX untouched, no x87, no leaf): one stack 0x10034D10 and a whole attribute set
// 0x10034D30, which still calls the game's light-handle clearing 0x10035950 where the game's
// body does. In verify mode the set reset replays: the native work is done, the state it
// changed is put back, and the game's body runs on it, leaving the final state.
#pragma once

#include <cstdint>

struct X86pCpu;

namespace vd::native {

inline constexpr uint32_t kAttrStackReset = 0x10034D10;
inline constexpr uint32_t kAttrSetReset = 0x10034D30;
inline constexpr uint32_t kClearLightHandles = 0x10035950;
inline constexpr uint32_t kAttrStackVerifyStacks = 128;

// What a verified set reset saves before any change.
struct AttrStackVerify {
  bool active;
  uint32_t set;
  uint32_t stacks;
  struct Stack {
    uint32_t address, count, index, current, word48;
    uint8_t flag32, flag40;
  } stack[kAttrStackVerifyStacks];
  struct Side {
    uint32_t address, word;
  } side[6];  // the objects at set +24, +28, +44, +64, +36, +40
};

bool attr_stack_enabled();
void attr_stack_custom_reset(uint32_t stack);
void attr_stack_verify_begin(AttrStackVerify* record, uint32_t set);
void attr_stack_verify_end(X86pCpu* cpu, const AttrStackVerify& record, uint32_t set);
void override_10034d10(X86pCpu* cpu);
void override_10034d30(X86pCpu* cpu);
int register_attr_stack_overrides();
// Forgets the cached switches and the light-handle routine's address (tests only).
void attr_stack_reset_for_tests();

}  // namespace vd::native
