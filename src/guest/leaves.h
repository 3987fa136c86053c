// JIT leaves: host functions the translator may call directly from inside a translated
// block at the guest call site, as long as they never run guest code and never let another
// guest thread in. A leaf either completes the guest call in place (the CPU record exactly
// as a dispatched host function would leave it) or declines and leaves the record as it
// found it; the block then takes the normal exit. Three kinds of target have leaves:
// overrides registered as leaves, thunks registered as leaf-safe, and imports with a
// leaf-safe fast path (import_fast.h), also when reached through an FF 25 import stub.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/jit/block_cache.h"
#include "guest/boundary.h"  // X86OverrideLeafFn, x86_register_override_leaf

struct X86pCpu;
struct X86pJitEngine;

inline constexpr int kOverrideLeafMax = 16;  // VD_MAX_OVERRIDE_LEAVES in messages

// Marks a bound thunk leaf-safe; its name. Misuse ends the process.
const char* x86_register_thunk_leaf(uint32_t thunk_address);
// 1 when the thunk is marked leaf-safe.
int x86_thunk_leaf_marked(uint32_t thunk_address);
// Called by every host path that can run guest code or release the guest lock: inside a
// leaf it ends the process.
void x86_override_leaf_forbid(const char* reason);
// The leaf entry for a call target, or null (the engine's leaf resolver).
X86pJitLeafFn x86_override_leaf_at(uint32_t address, void* context);
// 1, or 0 with the engine's message; nothing is installed with "jit.leaves" off or
// VD_STACKCHECK set.
int x86_override_leaves_install(X86pJitEngine* engine, char* message, size_t message_size);
void x86_override_leaves_report();

namespace vd::native {
// The guest address of the leaf running on this host thread, 0 when none.
uint32_t x86_leaf_running();
// Counters of override leaf i: completed and declined calls.
void x86_override_leaf_counts(int index, uint64_t* completed, uint64_t* declined);
uint64_t x86_thunk_leaf_completed(uint32_t thunk_address);
// Forgets every leaf registration (tests only).
void leaves_clear_for_tests();
}  // namespace vd::native
