// Override registry: host functions that replace routines of the game's own modules,
// registered by (module file name, linked address) from static initialisers all over the
// host and resolved once, after mapping, to the loaded address. The mapped addresses form
// an owned-address set (512 slots, linear probing) with a 2048-bit filter in front of it,
// so that "is this address an override?" is one multiply, one shift and one bit test for
// the common negative answer.
//
// Also here: first-call triggers, one-shot host callbacks run when the guest first calls a
// given address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest/boundary.h"  // X86OverrideFn, x86_register_override

struct X86pCpu;

inline constexpr int kOverrideMax = 128;  // VD_MAX_OVERRIDES in messages
inline constexpr int kOwnedSlots = 512;
inline constexpr int kOverrideFilterWords = 64;
inline constexpr int kTriggerMax = 8;

extern uint32_t g_override_bloom[kOverrideFilterWords];
extern int g_overrides_resolved;

inline uint32_t x86_override_filter_bit(uint32_t address) { return ((address >> 2) * 0x9E3779B1u) % 2048u; }
// A clear bit proves the address is not an override.
inline bool x86_override_filter_test(uint32_t address) {
  uint32_t n = x86_override_filter_bit(address);
  return (g_override_bloom[n / 32] >> (n % 32)) & 1u;
}

// 0 with the mapped address, or 1 with a message in the buffer.
int x86_override_resolve_check(const char* module, uint32_t linked_address, uint32_t* mapped_out, char* message,
                               size_t message_size);
// The resolve pass: every override resolved or the process ends.
void x86_overrides_resolve();
int x86_override_count();
int x86_override_is_bound(const char* module, uint32_t linked_address, X86OverrideFn fn);
uint32_t x86_override_mapped_ep(int index);
// 1 with the override's module and linked address when the address is owned and carries
// no first-call trigger.
int x86_override_at(uint32_t address, const char** module_out, uint32_t* linked_out);

namespace vd::native {
// The override owning a mapped address: its index, or -1.
int x86_override_owner(uint32_t address);
// Runs the override owning the address: 1 when one ran.
int x86_override_call(uint32_t address, X86pCpu* cpu);
// Forgets every override and trigger (tests only).
void overrides_clear_for_tests();
}  // namespace vd::native

// --- First-call triggers ---

typedef int (*X86TriggerFn)();
// The new trigger count; a ninth ends the process.
int x86_at_first_call(uint32_t address, X86TriggerFn fn, const char* label);
// Triggers that never fired, each logged.
int x86_triggers_report();

namespace vd::native {
// Offers the triggers registered on the address their run (before anything else is called).
void x86_triggers_run(uint32_t address);
bool x86_trigger_on(uint32_t address);
}  // namespace vd::native
