// The guest thread layer's entry points that the KERNEL32 and WINMM families call: the
// calling thread's id and record, the one guest condition variable, sleeping with the guest
// lock released, and suspension, resumption and handle bookkeeping of guest threads.
// Declared here for the callers in these families; the thread layer defines them.
#pragma once

#include <cstdint>

namespace vd::native {
struct GuestThread;
// Guest threads in use and not finished, the main thread included.
int guest_thread_live_count();
}  // namespace vd::native

// The calling guest thread's id (999 for the main thread) and record.
uint32_t guest_current_tid();
vd::native::GuestThread* guest_thread_current_record();

// Releases the guest lock, waits on the guest condition variable for at most `us`
// microseconds (all ones: without limit) or until a broadcast, retakes the lock.
void guest_cond_wait_us(uint64_t us);
void guest_cond_broadcast();
// A wait that ends at a deadline (Sleep, a timed wait, a multimedia timer's due time):
// guest_cond_wait_us, offered first to guest_idle_skip_to.
void guest_deadline_wait_us(uint64_t us);
// For a guest thread holding the guest lock, about to wait until a guest deadline
// (seconds): when no other guest thread can run before it, the wait is idle and is offered
// to the guest clock (guest_clock_skip_idle_to), which in unbounded mode jumps to the
// deadline; 1 then, and the caller does not wait. When another thread's wait ends first
// the clock may jump to that one instead (that thread is woken); 0 then, as when the
// caller must wait for real.
int guest_idle_skip_to(double deadline_s);
// The guest Sleep: the lock is released meanwhile; 0 only yields to a ready thread.
void guest_sleep_ms(uint32_t ms);

// Previous suspend count, or 0xFFFFFFFF when the handle names no live guest thread.
uint32_t guest_thread_resume(uint32_t handle);
uint32_t guest_thread_suspend(uint32_t handle);
int guest_thread_is_thread(uint32_t handle);
// Told before a thread handle is released.
void guest_thread_handle_closed(uint32_t handle);

void guest_thread_priority_set(int value);
int guest_thread_priority_get();
// One log line per live guest thread.
void guest_thread_state_report();
