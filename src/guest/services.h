// What the guest process calls in the layers above it. Each entry point is declared here,
// where its callers can see it, and defined by the layer named in its group: KERNEL32's
// handle table and TLS rows (src/win32/kernel32), the runtime library's setjmp table and
// import fast paths (src/win32/msvcrt), WINMM's timers (src/win32/winmm) and the program's
// heartbeat (src/app). The headers of those layers include this one rather than declaring
// them again.
#pragma once

#include <setjmp.h>

#include <cstdint>

struct X86pCpu;

// KERNEL32 thread-local storage: one row per guest thread slot of the thread layer.
// Makes row `slot` the one in use; a slot outside 0..31 stops the run.
void k32_tls_switch(int slot);
// The value at an index of a row; 0 outside the table.
uint32_t k32_tls_peek(int slot, uint32_t index);
int k32_tls_slot_count();

// The runtime library's guest setjmp table, driven by the run loop.
// 1 when the address is the thunk of _setjmp3 of MSVCR71.DLL or MSVCRT.DLL.
int x86_setjmp3_thunk(uint32_t address);
// Records the guest jmp_buf at [ESP+4] (CPU record, return address) and returns the slot's
// host jump buffer for the run loop to capture its frame into.
jmp_buf* x86_setjmp_buf(X86pCpu* cpu);
// Completes _setjmp3 after the capture: rc 0 is the first return, anything else a longjmp
// arriving (the CPU record is restored from the slot it came through).
void x86_setjmp_done(X86pCpu* cpu, int rc);
// Live slots, and the reclaim pass (slots whose buffer is 0 or in freed guest heap).
int x86_setjmp_live();
int x86_setjmp_reclaim();

namespace vd::native {

struct GuestThread;

// KERNEL32 thread-handle services for the guest thread layer.
// A guest thread ended: the mutexes it still holds become free and abandoned (the next
// wait that takes one answers WAIT_ABANDONED).
void k32_mutexes_abandon(uint32_t tid);
int k32_handle_for_thread(GuestThread* thread);
GuestThread* k32_thread_record(uint32_t handle);
int k32_thread_handle_count(const GuestThread* thread);
void k32_handle_thread_done(const GuestThread* thread);
// Frees a record (kind 0); the caller has already released what it held.
void k32_handle_free(uint32_t handle);

// Import fast paths, tried by the thunk dispatcher before the regular host function.
// 1 when the thunk at EIP has a fast path and it ran.
int x86_import_fastpath_dispatch(X86pCpu* cpu);
int x86_import_fastpath_leaf_safe(uint32_t thunk_address);

// WINMM: the timer paragraph of the diagnostic dump and the exit report.
void winmm_report();

// The heartbeat thread is running (it then ends an interrupted run itself).
int heartbeat_running();

}  // namespace vd::native
