// Host-to-guest calls and their frame stack. A host-to-guest call pushes the sentinel
// return address 0xDEADBEEF and runs the target until it returns with ESP past the
// sentinel; afterwards ESP must be exactly its value before the sentinel plus the argument
// bytes the callee popped (0 for cdecl), or the process ends naming both sides. Calls nest
// freely; each has a frame on the calling host thread's stack of frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest/boundary.h"  // x86_guest_call_args, x86_guest_call, x86_guest_body_try

struct X86pCpu;

namespace vd::native {

struct X86GuestCallFrame {
  X86GuestCallFrame* previous;  // toward the outermost
  X86pCpu* cpu;
  uint32_t target;
  uint32_t return_address;  // the guest word at the entry ESP
  uint32_t entry_esp;
  uint32_t depth;  // 1 for a thread's outermost call
};

void x86_guest_call_push(X86GuestCallFrame* frame, X86pCpu* cpu, uint32_t target, uint32_t return_address,
                         uint32_t entry_esp);
// Ends the process when the frame is not the top.
void x86_guest_call_pop(X86GuestCallFrame* frame);
// Makes the frame the top again (after a guest longjmp unwound the frames above it).
void x86_guest_call_restore(X86GuestCallFrame* frame);
X86GuestCallFrame* x86_guest_call_top();
uint32_t x86_guest_call_depth();
uint32_t x86_guest_call_deepest();
void x86_guest_call_reset_deepest();

}  // namespace vd::native

// Runs the game's own body of a routine from inside the override that replaced it: 1, or
// the process ends when it cannot.
int x86_guest_body(X86pCpu* cpu, const char* module, uint32_t linked_address);
// The same with an explicit entry ESP.
int x86_guest_body_resume(X86pCpu* cpu, const char* module, uint32_t linked_address, uint32_t entry_esp);
