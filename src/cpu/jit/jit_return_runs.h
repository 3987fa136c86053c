// Return runs: the taken side of a conditional branch that is a short straight run ending
// in a RET (see x86p_jit_return_run_end) is translated on the side exit's own path, after
// the block's code, from the translation state at the branch, and leaves through that
// RET's exit. A recursion's leaf (fib's `je out` to `out: mov eax, 1; ret`) then takes one
// transfer where the branch's exit and the RET's took two. Internal to the recompiler.
#pragma once
#include <cstdint>

#include "cpu/jit/jit_conventions.h"

// The room a side exit that translates a run is counted with in place of kColdExitRoom
// (the RET's exit, the flags stored, each instruction's code and fault trampoline), and the
// worst case of the branch that makes one in place of kInsnWorstCase.
inline constexpr uint64_t kReturnRunRoom = kColdExitRoom + 192;
inline constexpr uint64_t kReturnRunWorstCase = kInsnWorstCase + (kReturnRunRoom - kColdExitRoom);

// Whether the side exit (or the exit of a join arm that never joined) of the conditional
// branch to `target` translates the run there: the
// run's shape, within the block's span, no address of it one the block's boundary
// predicate stops at nor the run's stop address, room for it, a run left to the block.
bool return_run_at(const X86pTranslateContext* c, uint32_t target);
// Counts the run at `target` among the block's (its bytes in the block's guest range).
void note_return_run(X86pTranslateContext* c, uint32_t target);
// The side exit's code: the run at `target` and its RET's exit (its own chain slot), from
// the state at the branch with the registers kept back there stored; the lazy flags held
// back to the branch are stored unless the run overwrites every flag first.
void emit_return_run(X86pTranslateContext* c, uint32_t target);
