// State shared by the guest-lock and thread-table files of the guest thread layer.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "guest/guest_clock.h"
#include "guest/threads.h"

namespace vd::native {

struct ThreadCounters {
  uint32_t contended, quanta, switches, created, exited, reaped, suspends, resumes, resume_noop;
  uint32_t suspend_unknown, resume_unknown, yield_worst_ms;
};

extern GuestThread g_thread[kThreadRecords];
extern thread_local constinit GuestThread* g_self;
extern pthread_mutex_t g_lock;
extern pthread_cond_t g_cond;
extern std::atomic<int32_t> g_live_threads;
extern std::atomic<int32_t> g_waiters;
extern std::atomic<int32_t> g_cond_waiters;
extern std::atomic<uint32_t> g_acquires;
extern std::atomic<int32_t> g_yielders;
extern std::atomic<uint32_t> g_yield_parks;
extern std::atomic<uint32_t> g_park_signalled;
extern std::atomic<uint32_t> g_park_timed_out;
extern uint32_t g_quantum;
extern uint32_t g_next_tid;
extern ThreadCounters g_counters;

void thread_set_state(GuestThread* t, uint32_t state);
// The caller's record, making the main record when the caller has none and slot 16 is free.
GuestThread* thread_self_or_main();
void thread_turn_taken();
void thread_cond_wait_raw(const timespec* deadline);
void thread_suspend_point(GuestThread* t);
// Sets the signalled flag of every waiting record and wakes the guest condition variable.
void thread_wake_waiters();

}  // namespace vd::native

// The running guest thread's last crossing into the host: its name, address and the coarse
// clock's time (nothing on a host thread). Every thunk call notes one, in place.
inline void guest_thread_note_crossing(const char* name, uint32_t address) {
  vd::native::GuestThread* t = vd::native::g_self;
  if (!t) return;
  t->last_crossing_name = name;
  t->last_crossing_address = address;
  t->last_crossing_time = guest_clock_coarse_now_s();
}
