// Engine glue: the one execution engine over the guest address space, kept in step with
// every change of guest mappings, and the only way guest code is ever run. Host code asks
// it to call a guest address (engine_call, engine_resume, x86_dispatch, x86_guest_call_args
// in guest_call.h); it drives the engine in passes of at most 200000 block executions until
// the call returns to its caller, while the engine's hooks hand every arrival at a host
// function (a thunk or an override) to the dispatcher.
//
// Fixed guest pages: 0x80000 is the return page (filled with 0xCC; EIP 0x80000 ends any
// run); 0x70000 is the self-test's scratch page, released after the test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/jit/jit_engine.h"
#include "cpu/mem_view.h"

struct X86pCpu;

inline constexpr uint32_t kEngineReturnPage = 0x80000;
inline constexpr uint32_t kEngineSelftestPage = 0x70000;
inline constexpr uint32_t kGuestCallSentinel = 0xDEADBEEF;
inline constexpr uint64_t kEnginePassBudget = 200000;
inline constexpr uint64_t kEngineStepCap = 200000001;  // passes before a call counts as not finishing
// Host-reserved low range: no guest body lives in 0x80000-0xCFFFF.
inline constexpr uint32_t kHostLowStart = 0x80000;
inline constexpr uint32_t kHostLowEnd = 0xD0000;

// The guest FS and GS bases of the guest thread running on this host thread; every call
// loads them into the CPU record.
extern thread_local uint32_t g_fsbase;
extern thread_local uint32_t g_gsbase;

// Calls the guest or host body at target: 1 (a body that cannot be run is reported and the
// process ends).
int x86_dispatch(X86pCpu* cpu, uint32_t target);
// The engine diagnostic dump written by every fatal report.
void x86_diag_dump();
void x86_diag_dump_at(int level);

namespace vd::native {

struct X86EngineJitPool {
  X86pMem mem;
  X86pJitEngine* engine;  // this build keeps exactly one, shared by every guest thread
  X86pJitEngineStats totals;
};

struct EngineCounters {
  uint64_t calls;
  uint64_t callouts;
  uint64_t setjmps;
  uint64_t longjmps;
};

// --- Life ---
int engine_init(char* message, size_t message_size);
void engine_invalidate_memory(uint32_t address, uint32_t length);
// The code-write observer: a write reached guest pages translated blocks were made from;
// their blocks are dropped (safe in the fault handler).
void engine_code_written(uint32_t address, uint32_t length);
void engine_detach_thread();
int engine_active();
const char* engine_name();
void engine_program_entry(uint32_t address);
void engine_note_callout();
void engine_enter_service();
int engine_in_service();
EngineCounters engine_counters();
void engine_where();
void engine_report();
void x86_engine_diagnostic_install();

// --- The JIT pool ---
X86EngineJitPool* x86_engine_jit_pool_create(const X86pMem* mem, char* message, size_t message_size);
X86pJitEngine* x86_engine_jit_pool_current(X86EngineJitPool* pool);
X86pJitEngine* x86_engine_jit_pool_primary(X86EngineJitPool* pool);
void x86_engine_jit_pool_publish_stats(X86EngineJitPool* pool);
void x86_engine_jit_pool_detach_current(X86EngineJitPool* pool);
int x86_engine_jit_pool_invalidate(X86EngineJitPool* pool, uint32_t address, uint32_t length, char* message,
                                   size_t message_size);
void x86_engine_jit_pool_stats(const X86EngineJitPool* pool, X86pJitEngineStats* out);
X86EngineJitPool* x86_engine_pool();

// --- Running guest code ---
// engine_resume with the CPU's current ESP as the entry ESP.
int engine_call(uint32_t target, X86pCpu* cpu);
// 1 when the call ran and returned; 0 when no engine is active; anything else ends the
// process after its message.
int engine_resume(uint32_t target, X86pCpu* cpu, uint32_t entry_esp);
// The start-up check of the engine: 1 pass, 0 fail (logged).
int engine_selftest();
// Two setjmp continuations in one guest call, the older resumed: 1 pass, 0 fail.
int engine_jump_selftest(uint32_t code_address, uint32_t stack_top);

// --- Engine hooks (the frame is the run's X86GuestCallFrame) ---
int x86_engine_jit_intercept(X86pCpu* cpu, void* user, void* frame);
int x86_engine_jit_dispatch(X86pCpu* cpu, void* user, void* frame);
int x86_engine_jit_boundary(uint32_t address, void* user);
uint32_t x86_engine_jit_run_stop(void* frame);
int x86_engine_host_body_at(uint32_t address, uint32_t target);
int x86_engine_intercepts_addr(uint32_t address);
void x86_engine_run_host_at(X86pCpu* cpu, void* frame);

}  // namespace vd::native
