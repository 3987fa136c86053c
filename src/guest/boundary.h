// Entry points of the host/guest boundary, the thread layer and the probes that the
// emulated DLLs (the runtime library above all) call: host-to-guest calls, running the
// game's own body of a routine, the override registry, the x87 fault report, guest threads
// and the two watch cells. Declared here in one place for those callers; the guest files
// that own them define them.
#pragma once

#include <cstddef>
#include <cstdint>

struct X86pCpu;

// A host-to-guest call: the caller has pushed `arg_bytes` of arguments (last first); the
// call pushes the sentinel return address and runs `target` until it returns. Afterwards
// ESP must be its value before the sentinel plus the bytes the callee popped.
void x86_guest_call_args(X86pCpu* cpu, uint32_t target, uint32_t arg_bytes);
// cdecl callee (the caller removes its own arguments).
void x86_guest_call(X86pCpu* cpu, uint32_t target);
// Runs the game's own body at a module's linked address on this CPU record (entered with
// the guest return address at ESP); 1 ran, 0 with the reason in `message`.
int x86_guest_body_try(X86pCpu* cpu, const char* module, uint32_t linked_address, char* message,
                       size_t message_size);

namespace vd::native {
// Two setjmp continuations in one guest call, the older resumed: 1 pass, 0 fail.
int engine_jump_selftest(uint32_t code_address, uint32_t stack_top);
}  // namespace vd::native

// Override registry: a host function replacing the game's routine at a linked address,
// and a leaf the translator may call in place (1: the guest call was completed).
typedef void (*X86OverrideFn)(X86pCpu* cpu);
typedef int (*X86OverrideLeafFn)(X86pCpu* cpu);
int x86_register_override(const char* module, uint32_t linked_address, X86OverrideFn fn);
int x86_register_override_leaf(const char* module, uint32_t linked_address, X86OverrideLeafFn fn);

// A modelled x87 stack fault: the report, then the run stops.
[[noreturn]] void x87_fault(const char* reason);

// The thunk address most recently entered (the guest body now running), 0 when none.
extern uint32_t g_sample_ep;
// The armed guest watch address, 0 when none.
extern uint32_t g_guest_watch_addr;

// Guest threads: a KERNEL32 handle or 0; the new thread id through tid_out when given.
uint32_t guest_thread_create_ex(uint32_t start, uint32_t parameter, uint32_t stack_size, int suspended,
                                uint32_t* tid_out);
// _endthreadex: does not return for a created thread.
void guest_thread_exit(uint32_t code);
