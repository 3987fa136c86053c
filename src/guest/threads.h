// Guest threads under the one guest lock. Every guest thread runs on a host thread of its
// own (8 MiB host stack, a guest stack with a guard page below it, its TIB on the guest
// heap), but guest code runs only on the host thread holding the guest lock: a recursive
// lock (the depth kept in the thread's record over a plain mutex) with one condition
// variable under every guest wait, suspension and thread end. The lock changes hands at JIT
// quantum ends (guest_quantum), Sleep(0), guest waits and blocking host calls. State of the
// current guest thread (the KERNEL32 TLS row, the FS base) is switched on every acquisition.
//
// The KERNEL32/WINMM callers see this layer through thread_layer.h; the engine glue
// through engine_glue_services.h; the runtime library through boundary.h.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "guest/boundary.h"
#include "guest/engine_glue_services.h"
#include "guest/thread_layer.h"

namespace vd::native {

inline constexpr int kMaxThreads = 16;  // MAX_THREADS in messages
inline constexpr int kMainThreadSlot = 16;
inline constexpr int kThreadRecords = 17;
inline constexpr uint32_t kMainThreadId = 999;
inline constexpr uint32_t kFirstThreadId = 1000;
inline constexpr uint32_t kDefaultQuantum = 20000;
inline constexpr uint32_t kQuantumDisabled = 0xFFFFFFFFu;
inline constexpr uint32_t kDefaultGuestStack = 0x40000;
inline constexpr uint32_t kGuestTibSize = 4096;
inline constexpr size_t kGuestThreadHostStack = 0x800000;
inline constexpr uint32_t kResumeNoopReportAt = 100000;

enum GuestThreadState : uint32_t {
  kThreadNew = 0,
  kThreadRunning = 1,
  kThreadRunnable = 2,
  kThreadWaiting = 3,
  kThreadBlocking = 4,
  kThreadSuspended = 5,
  kThreadFinished = 6,
};

struct GuestThread {
  uint32_t in_use;
  uint32_t finished;
  int32_t suspend_count;
  uint32_t slot;
  uint32_t is_main;
  uint32_t handle;
  uint32_t tid;
  uint32_t start;
  uint32_t parameter;
  uint32_t stack;
  uint32_t stack_size;
  uint32_t tib;
  uint32_t exit_code;
  uint32_t suspends;
  uint32_t resumes;
  uint32_t turns;
  uint32_t reaped;
  uint32_t state;
  double state_since;
  double wait_deadline;
  uint32_t signalled;
  const char* last_crossing_name;
  uint32_t last_crossing_address;
  double last_crossing_time;
  pthread_t host_thread;
  int32_t lock_depth;
  int32_t priority;
};

struct GuestThreadTotals {
  uint32_t created, exited, reaped, suspends, resumes, resume_noops, resume_unknown, suspend_unknown;
  uint32_t switches, quanta, quantum, contended;
};

const char* guest_thread_state_name(uint32_t state);
GuestThread* guest_thread_table();
GuestThread* guest_thread_self_record();
void guest_thread_totals(GuestThreadTotals* out);
void guest_yield_counts(uint32_t* parks, uint32_t* worst_ms, uint32_t* signalled, uint32_t* timed_out);
bool guest_thread_ready_to_run(const GuestThread* t, double now);
bool guest_thread_any_ready(const GuestThread* self);
bool guest_thread_others_live(int live, const GuestThread* self);
// With the guest lock held: -INFINITY when a guest thread other than `self` can run at
// `now`, else the earliest deadline among the other waiting threads (INFINITY: none).
double guest_thread_next_ready_s(const GuestThread* self, double now);
void guest_yield_turn();
// Stack size as allocated: the program image's reserve (guest_stack_image_reserve), or the
// size asked rounded up to 4096 when that is larger.
uint32_t guest_thread_stack_bytes(uint32_t asked);

// Forgets every record and counter (tests only; no guest thread may be running).
void guest_threads_reset_for_tests();

}  // namespace vd::native

// The guest lock.
void guest_lock();
void guest_unlock();
int scheduler_has_waiter();
void guest_quantum_from_env();
uint32_t guest_quantum_count();
void guest_blocking_begin();
void guest_blocking_end();

uint32_t guest_thread_create(uint32_t start, uint32_t parameter, uint32_t stack_size, uint32_t* tid_out);
uint32_t guest_thread_finished(uint32_t handle, uint32_t* exit_code_out);
uint32_t guest_thread_join(uint32_t handle, uint32_t ms);
int guest_thread_last_crossing(const char** name, uint32_t* address, double* seconds_ago);

void guest_thread_report();
void guest_engine_thread_report();
