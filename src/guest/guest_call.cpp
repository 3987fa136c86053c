// Host-to-guest calls with the stack contract, the per-thread frame stack, and running an
// override's own guest body.
#include "guest/guest_call.h"

#include <cstdio>
#include <cstdlib>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "diagnostics/run_log.h"
#include "guest/engine_glue.h"
#include "guest/modules.h"
#include "guest/overrides.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {
// Keeps a linked list of guest call frames for each host thread, and runs guest routines on a CPU
// record with their stack effect checked. Push, pop and restore only move the top pointer through
// frames that the caller supplies. x86_guest_call_args writes the sentinel below ESP, dispatches
// the target and accepts only the exact final ESP. The body functions take another path: they
// resolve a module and linked address to a mapped one and hand it to the execution engine.
// x86_guest_body_try reports a failure to its caller, while the other two end the process.
thread_local X86GuestCallFrame* t_top = nullptr;
// One value for the whole process, unlike t_top: a push on any thread can raise it.
uint32_t g_deepest = 0;
}  // namespace

// The frame is linked in place, not copied, so its storage must outlive its stay on the stack.
void x86_guest_call_push(X86GuestCallFrame* frame, X86pCpu* cpu, uint32_t target, uint32_t return_address,
                         uint32_t entry_esp) {
  frame->previous = t_top;
  frame->cpu = cpu;
  frame->target = target;
  frame->return_address = return_address;
  frame->entry_esp = entry_esp;
  // Counted from the frame below, so the outermost call gets 1 and a call made inside depth 2 gets
  // 3.
  frame->depth = t_top ? t_top->depth + 1 : 1;
  if (frame->depth > g_deepest) g_deepest = frame->depth;
  t_top = frame;
}

void x86_guest_call_pop(X86GuestCallFrame* frame) {
  // Frames must leave in the reverse order of their pushes. Unlinking one from the middle would
  // drop the frames above it from the chain while their calls still run.
  if (t_top != frame) {
    vd_log_error("engine: guest call frame 0x%08x (depth %u) popped while 0x%08x (depth %u) is the top of this "
                 "thread's frame stack\n",
                 frame ? frame->target : 0, frame ? frame->depth : 0, t_top ? t_top->target : 0,
                 t_top ? t_top->depth : 0);
    abort();
  }
  t_top = frame->previous;
}

// Drops the frames above in one step, without popping them. Nothing is checked here, so the frame
// must still be alive and belong to the calling thread.
void x86_guest_call_restore(X86GuestCallFrame* frame) { t_top = frame; }
X86GuestCallFrame* x86_guest_call_top() { return t_top; }
uint32_t x86_guest_call_depth() { return t_top ? t_top->depth : 0; }
uint32_t x86_guest_call_deepest() { return g_deepest; }
void x86_guest_call_reset_deepest() { g_deepest = 0; }

}  // namespace vd::native

// Staying out of line keeps __builtin_return_address(0) pointing at the call into this function,
// which the failure report resolves to a module and offset.
__attribute__((noinline)) void x86_guest_call_args(X86pCpu* cpu, uint32_t target, uint32_t arg_bytes) {
  const void* host_caller = __builtin_return_address(0);
  uint32_t entry = cpu->esp;
  // With entry 0x1000 and 8 argument bytes, the sentinel goes to 0xFFC. The callee's return pops
  // it and the 8 bytes, so ESP must end at 0x1008.
  uint32_t expected = entry + arg_bytes;
  uint32_t sentinel = kGuestCallSentinel;
  vd_write_watch_store_check(entry - 4, sentinel);
  if (!guest_memory_try_write(entry - 4, &sentinel, 4)) {
    vd_log_error("x86_guest_call: 0x%08x cannot be called: the guest stack at 0x%08x is not writable.\n", target,
                 entry - 4);
    x86_diag_dump();
    abort();
  }
  cpu->esp = entry - 4;
  x86_dispatch(cpu, target);
  // Equality is required because popping too little is as wrong as popping too much: either would
  // shift every later ESP-relative access of the caller.
  if (cpu->esp == expected) return;
  const char* name = x86_native_name_at(target);
  vd_log_error("x86_guest_call: 0x%08x (%s) violated its stack contract: ESP %08x -> %08x, expected %08x after "
               "popping %u argument byte(s).\n",
               target, name ? name : "?", entry, cpu->esp, expected, arg_bytes);
  vd::diagnostics::HostCodeLocation where{};
  if (vd::diagnostics::host_code_location(host_caller, &where))
    vd_log_error("  host caller: %s %s 0x%llx\n", "llvm-symbolizer --relative-address --obj", where.module,
                 static_cast<unsigned long long>(where.offset));
  else
    vd_log_error("  host caller could not be resolved (return address 0x%llx).\n",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(host_caller)));
  x86_diag_dump();
  abort();
}

void x86_guest_call(X86pCpu* cpu, uint32_t target) { x86_guest_call_args(cpu, target, 0); }

int x86_guest_body_try(X86pCpu* cpu, const char* module, uint32_t linked_address, char* message,
                       size_t message_size) {
  uint32_t mapped = 0;
  // The resolver answers nonzero for failure, the reverse of this function's own result, and has
  // then been given the message buffer for its reason.
  if (x86_override_resolve_check(module, linked_address, &mapped, message, message_size) != 0) return 0;
  if (vd::native::engine_call(mapped, cpu)) return 1;
  if (message && message_size)
    snprintf(message, message_size, "the execution engine declined %s 0x%08x (mapped 0x%08x)", module,
             linked_address, mapped);
  return 0;
}

// Returns only with a resolved address, so its callers need no failure path of their own.
static uint32_t resolve_body_or_stop(const char* module, uint32_t linked_address) {
  char why[256];
  uint32_t mapped = 0;
  if (x86_override_resolve_check(module, linked_address, &mapped, why, sizeof why) != 0) {
    tarsel_log_error("vd",
                     "x86_guest_body: %s 0x%08x could not be resolved: %s\n    A native override asked for the "
                     "guest's own body and\n    there is no address to run it at. Continuing would skip\n    the "
                     "function entirely.\n",
                     module ? module : "(null)", linked_address, why);
    abort();
  }
  return mapped;
}

// Being noreturn, it lets the two callers end with this call and no return value.
[[noreturn]] static void body_declined(const char* module, uint32_t linked_address, uint32_t mapped) {
  vd_log_error("x86_guest_body: the execution engine declined %s 0x%08x (mapped 0x%08x).\n    It is the only thing "
               "that can run guest bytes in this build, so there is no second answer to fall back on.\n",
               module, linked_address, mapped);
  abort();
}

int x86_guest_body(X86pCpu* cpu, const char* module, uint32_t linked_address) {
  uint32_t mapped = resolve_body_or_stop(module, linked_address);
  if (vd::native::engine_call(mapped, cpu)) return 1;
  body_declined(module, linked_address, mapped);
}

// Differs from x86_guest_body in passing the caller's entry ESP to the engine, instead of leaving
// cpu->esp as the only source.
int x86_guest_body_resume(X86pCpu* cpu, const char* module, uint32_t linked_address, uint32_t entry_esp) {
  uint32_t mapped = resolve_body_or_stop(module, linked_address);
  if (vd::native::engine_resume(mapped, cpu, entry_esp)) return 1;
  body_declined(module, linked_address, mapped);
}
