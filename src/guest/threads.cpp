// The guest thread table: creation (a guest stack with its guard page, the TIB on the
// guest heap, a KERNEL32
// handle, a detached host thread), the body of a created thread, _endthreadex, suspension
// and resumption, reaping at the last handle close, and the thread accessors.
#include <setjmp.h>
#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/engine_glue.h"
#include "guest/fault.h"
#include "guest/guest_clock.h"
#include "guest/guest_heap.h"
#include "guest/guest_stacks.h"
#include "guest/host_thread.h"
#include "guest/services.h"
#include "guest/teb.h"
#include "guest/threads.h"
#include "guest/threads_internal.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// These flags limit each message to once per run.
bool g_first_thread_logged = false;
bool g_first_suspend_logged = false;
bool g_first_resume_logged = false;
bool g_noop_reported = false;
// Where _endthreadex leaves the guest call of a created thread: back into its thread_main,
// so the host thread ends there without unwinding through translated code.
thread_local jmp_buf* t_exit_point = nullptr;

// A finished thread still passes while its slot is in use; only reaping or a failed creation
// clears in_use.
GuestThread* live_record(uint32_t handle) {
  GuestThread* t = k32_thread_record(handle);
  if (!t || !t->in_use) return nullptr;
  return t;
}

// Releases whatever the record holds; a zero field is skipped and both are zeroed at the end, so a
// second call does nothing. The TLS goes before the TIB because the detach reads the array pointer
// out of the TIB.
void free_thread_memory(GuestThread* t) {
  if (t->tib) {
    guest_teb_tls_detach(t->tib);
    guest_free(t->tib);
  }
  if (t->stack) {
    guest_stack_forget(t->stack);
    guest_stack_unmap(t->stack, t->stack_size);
  }
  t->tib = 0;
  t->stack = 0;
}

// Steps shared by a returning start routine and _endthreadex: the thread ends, its
// handles are signalled, its waiters woken, and its one lock level released.
void thread_finish(GuestThread* t, bool stamp) {
  // Set before the waiters are woken below, since a joining thread tests this flag when it wakes
  // and would otherwise go back to waiting.
  t->finished = 1;
  g_live_threads.fetch_sub(1);
  if (stamp) {
    thread_set_state(t, kThreadFinished);
  } else {
    t->state = kThreadFinished;
  }
  g_counters.exited++;
  k32_mutexes_abandon(t->tid);
  k32_handle_thread_done(t);
  thread_wake_waiters();
  // The depth is cleared while the mutex is still held; after the unlock another thread may use
  // the record.
  if (t->lock_depth > 0) {
    t->lock_depth = 0;
    pthread_mutex_unlock(&g_lock);
  }
}

void* thread_main(void* argument) {
  auto* t = static_cast<GuestThread*>(argument);
  g_self = t;
  // A new host thread inherits its creator's x87 control word; guest code and its
  // translations expect the default one.
  const uint16_t default_x87_control = 0x37F;
  __asm__ volatile("fldcw %0" : : "m"(default_x87_control));
  vd::fault::thread_altstack_init();
  guest_lock();
  // A thread created suspended starts with a count of 1 and stays here until a resume brings it to
  // 0. The loop rechecks the count because a wakeup may be meant for another thread.
  while (t->suspend_count > 0) {
    thread_set_state(t, kThreadSuspended);
    thread_cond_wait_raw(nullptr);
  }
  thread_set_state(t, kThreadRunning);
  g_fsbase = t->tib;
  // The head of the exception chain is the first word of the TIB. Creation left it zero, but an
  // empty chain is marked by all ones.
  uint32_t empty_chain = 0xFFFFFFFFu;
  guest_memory_try_write(t->tib, &empty_chain, 4);
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  // A stack at 0x20000000 of 0x10000 bytes gives ESP 0x2000FFF0. The parameter is stored there,
  // and the call below is told of 4 argument bytes.
  cpu.esp = t->stack + t->stack_size - 16;
  vd_write_watch_store_check(cpu.esp, t->parameter);
  guest_memory_try_write(cpu.esp, &t->parameter, 4);
  // The buffer lives in this frame, so t_exit_point may point at it only while the frame is
  // active; it is cleared once the guest call is over.
  jmp_buf exit_point;
  // Zero on the first pass, nonzero when guest_thread_exit jumps back. In that case the exit code
  // is already in the record and must not be replaced by EAX.
  bool ended_early = setjmp(exit_point) != 0;
  if (!ended_early) {
    t_exit_point = &exit_point;
    x86_guest_call_args(&cpu, t->start, 4);
    t->exit_code = cpu.eax;
  }
  t_exit_point = nullptr;
  engine_detach_thread();
  thread_finish(t, !ended_early);
  return nullptr;
}

}  // namespace

// Rounds up to whole 4096-byte pages, with the image's reserve as the minimum: 5000 becomes 8192
// if the reserve is smaller, and 0 yields the reserve. The sum is 64-bit because 0xFFFFFFFF would
// otherwise wrap to 0; it is capped at 0xFFFFF000 instead.
uint32_t guest_thread_stack_bytes(uint32_t asked) {
  uint32_t image = guest_stack_image_reserve();
  uint64_t rounded = (uint64_t(asked) + 4095) & ~uint64_t(4095);
  if (rounded > 0xFFFFF000u) rounded = 0xFFFFF000u;
  return rounded > image ? static_cast<uint32_t>(rounded) : image;
}

GuestThread* guest_thread_table() { return g_thread; }
GuestThread* guest_thread_self_record() { return g_self; }

void guest_thread_totals(GuestThreadTotals* out) {
  if (!out) return;
  *out = GuestThreadTotals{g_counters.created,    g_counters.exited,          g_counters.reaped,
                           g_counters.suspends,   g_counters.resumes,         g_counters.resume_noop,
                           g_counters.resume_unknown, g_counters.suspend_unknown, g_counters.switches,
                           g_counters.quanta,     g_quantum,                  g_counters.contended};
}

void guest_yield_counts(uint32_t* parks, uint32_t* worst_ms, uint32_t* signalled, uint32_t* timed_out) {
  if (parks) *parks = g_yield_parks.load();
  if (worst_ms) *worst_ms = g_counters.yield_worst_ms;
  if (signalled) *signalled = g_park_signalled.load();
  if (timed_out) *timed_out = g_park_timed_out.load();
}

int guest_thread_live_count() { return g_live_threads.load(); }

// Clears records and counters only. Host threads, guest stacks and TIBs are not released, so no
// created thread may still be running.
void guest_threads_reset_for_tests() {
  for (GuestThread& t : g_thread) t = GuestThread{};
  g_self = nullptr;
  g_live_threads = 0;
  g_waiters = 0;
  g_cond_waiters = 0;
  g_acquires = 0;
  g_yielders = 0;
  g_yield_parks = 0;
  g_park_signalled = 0;
  g_park_timed_out = 0;
  g_quantum = kDefaultQuantum;
  g_next_tid = kFirstThreadId;
  g_counters = ThreadCounters{};
  g_first_thread_logged = g_first_suspend_logged = g_first_resume_logged = g_noop_reported = false;
}

}  // namespace vd::native

using namespace vd::native;

// Gathers the stack, TIB, TLS, handle and host thread in that order; each failure gives back what
// came before and returns 0. The id is written to tid_out only on success.
uint32_t guest_thread_create_ex(uint32_t start, uint32_t parameter, uint32_t stack_size, int suspended,
                                uint32_t* tid_out) {
  thread_self_or_main();
  GuestThread* t = nullptr;
  // A finished thread keeps its slot until its last handle is closed, so exited threads can also
  // fill the table.
  for (int i = 0; i < kMaxThreads && !t; ++i)
    if (!g_thread[i].in_use) t = &g_thread[i];
  if (!t) {
    vd_log_error(
        "threads: all %d guest thread slots are live. This is a fixed table, not a leak report -- raise MAX_THREADS "
        "in src/guest/threads.\n",
        kMaxThreads);
    return 0;
  }
  uint32_t slot = static_cast<uint32_t>(t - g_thread);
  *t = GuestThread{};
  // Set again because clearing the record wiped it.
  t->slot = slot;
  uint32_t bytes = guest_thread_stack_bytes(stack_size);
  t->stack_size = bytes;
  t->stack = guest_stack_map(bytes);
  t->tib = guest_malloc(kGuestTibSize);
  // Either one may have succeeded alone, so each is released on its own.
  if (!t->stack || !t->tib) {
    vd_log_error("threads: no guest memory for a %u-byte stack and a TIB; the thread is NOT created and the caller is "
                 "told so.\n",
                 bytes);
    if (t->stack) guest_stack_unmap(t->stack, bytes);
    if (t->tib) guest_free(t->tib);
    *t = GuestThread{};
    return 0;
  }
  // The heap block is cleared before the TLS attach, which then stores its array pointer in it.
  // Doing it later would erase that pointer.
  static const uint8_t kZeroTib[kGuestTibSize] = {};
  guest_memory_try_write(t->tib, kZeroTib, kGuestTibSize);
  if (!guest_teb_tls_attach(t->tib)) {
    // A failed attach has already freed its blocks and zeroed the pointer, so this finds nothing
    // to free.
    guest_teb_tls_detach(t->tib);
    guest_free(t->tib);
    guest_stack_unmap(t->stack, bytes);
    *t = GuestThread{};
    return 0;
  }
  t->in_use = 1;
  t->state = kThreadNew;
  t->state_since = guest_clock_now_s();
  // This first count holds the new thread in the loop of thread_main until guest_thread_resume
  // takes it away.
  t->suspend_count = suspended ? 1 : 0;
  t->start = start;
  t->parameter = parameter;
  // Ids only count up, so a reused slot gets a new id.
  t->tid = g_next_tid++;
  guest_stack_note(t->stack, t->stack_size, t->tid, false);
  // Made before the host thread starts, because a thread that ends signals its handles through
  // k32_handle_thread_done.
  t->handle = static_cast<uint32_t>(k32_handle_for_thread(t));
  if (t->handle == 0) {
    // The handle table is full (KERNEL32 said so): the caller is told the thread could
    // not be created, and nothing of it is left.
    t->in_use = 0;
    // From here on the stack has been noted, so cleanup must also forget it, which the plain unmap
    // of the earlier failures does not do.
    free_thread_memory(t);
    *t = GuestThread{};
    return 0;
  }

  // The record has to be complete by now: thread_main reads its suspend count, TIB, stack, start
  // address and parameter.
  int rc = vd::native::host_thread_start_detached(vd::native::thread_main, t, kGuestThreadHostStack, &t->host_thread);
  if (rc != 0) {
    vd_log_error("threads: pthread_create failed (%s); the guest is told the thread could not be created.\n",
                 strerror(rc));
    // The handle made for it is released too: nothing will ever signal it.
    uint32_t handle = t->handle;
    t->in_use = 0;
    free_thread_memory(t);
    if (handle) k32_handle_free(handle);
    return 0;
  }
  g_live_threads.fetch_add(1);
  g_counters.created++;
  if (tid_out) *tid_out = t->tid;
  if (!g_first_thread_logged) {
    g_first_thread_logged = true;
    vd_log_info(
        "threads: the first GUEST THREAD exists (start 0x%08x, %u-byte guest stack, 8 MB host stack). Guest pthreads "
        "are serialized by one mutex and wait on condition variables -- see src/guest/threads.\n",
        start, bytes);
  }
  return t->handle;
}

uint32_t guest_thread_create(uint32_t start, uint32_t parameter, uint32_t stack_size, uint32_t* tid_out) {
  return guest_thread_create_ex(start, parameter, stack_size, 0, tid_out);
}

// For a created thread this does not return: it jumps back into thread_main, dropping the host
// frames of the guest call. On the main thread it only logs and returns.
void guest_thread_exit(uint32_t code) {
  GuestThread* t = g_self;
  if (!t || t->is_main) {
    vd_log_error(
        "threads: _endthreadex on the MAIN thread, which Win32 does not allow and this host cannot honour -- the main "
        "thread is the process.\n");
    return;
  }
  // Stored before the jump, because thread_main takes EAX as the exit code only when the start
  // routine returns.
  t->exit_code = code;
  if (t_exit_point) longjmp(*t_exit_point, 1);
  // A created thread always runs under its thread_main; this is not reached.
  engine_detach_thread();
  thread_finish(t, false);
  pthread_exit(nullptr);
}

// Returns the count before the call, so the first suspend answers 0 and leaves 1. For another
// thread only the count is raised here, and the call returns at once.
uint32_t guest_thread_suspend(uint32_t handle) {
  GuestThread* t = live_record(handle);
  if (!t) {
    g_counters.suspend_unknown++;
    return 0xFFFFFFFFu;
  }
  int32_t previous = t->suspend_count++;
  g_counters.suspends++;
  t->suspends++;
  bool self = t == g_self;
  if (!g_first_suspend_logged) {
    g_first_suspend_logged = true;
    vd_log_info("threads: the first SuspendThread -- tid %u %s.\n", t->tid,
                self ? "suspended ITSELF and is now waiting to be resumed" : "was suspended by another thread");
  }
  // Comes last because the thread may stop here until it is resumed; the counters and the log line
  // must be done by then.
  if (self) thread_suspend_point(t);
  return static_cast<uint32_t>(previous);
}

uint32_t guest_thread_resume(uint32_t handle) {
  GuestThread* t = live_record(handle);
  if (!t) {
    g_counters.resume_unknown++;
    return 0xFFFFFFFFu;
  }
  int32_t previous = t->suspend_count;
  // Keeps the count from going below zero when the thread was not suspended.
  if (previous > 0) t->suspend_count--;
  g_counters.resumes++;
  t->resumes++;
  // The increment runs only when the previous count was 0, so real resumes are not counted as
  // no-ops.
  if (previous == 0 && ++g_counters.resume_noop == kResumeNoopReportAt && !g_noop_reported) {
    g_noop_reported = true;
    vd_log_warn(
        "threads: ResumeThread has been called %lu times on tid %u (start 0x%08x), which was NOT suspended on any of "
        "them -- so every one was a no-op.\n  Something is spinning on it while waiting for something else. Reported "
        "once, at the hundred-thousandth.\n",
        static_cast<unsigned long>(kResumeNoopReportAt), t->tid, t->start);
  }
  if (!g_first_resume_logged) {
    g_first_resume_logged = true;
    vd_log_info("threads: the first ResumeThread -- tid %u, previous suspend count %d%s.\n", t->tid, previous,
                previous >= 2   ? " (one nested suspend remains)"
                : previous == 1 ? " (now runnable)"
                                : " (already runnable; no change)");
  }
  // Only the step from 1 to 0 makes the thread runnable. From 2 the count drops to 1, nobody is
  // woken and 2 is returned.
  if (previous == 1) {
    thread_wake_waiters();
    return 1;
  }
  return static_cast<uint32_t>(previous);
}

void guest_thread_handle_closed(uint32_t handle) {
  GuestThread* t = live_record(handle);
  if (!t) return;
  if (t->handle == handle) t->handle = 0;
  // Runs before the handle is released, so a count of 1 means this is the last one. An unfinished
  // thread is left alone, as it still runs on this stack and TIB.
  if (t->finished && k32_thread_handle_count(t) == 1) {
    free_thread_memory(t);
    t->reaped = 1;
    // The slot is offered for reuse only after its memory has been released.
    t->in_use = 0;
    g_counters.reaped++;
  }
}

int guest_thread_is_thread(uint32_t handle) { return live_record(handle) ? 1 : 0; }

// Returns 0 both for a running thread and for a handle that names no thread. The exit code is
// written only once the thread has finished.
uint32_t guest_thread_finished(uint32_t handle, uint32_t* exit_code_out) {
  GuestThread* t = k32_thread_record(handle);
  if (!t) return 0;
  if (t->finished && exit_code_out) *exit_code_out = t->exit_code;
  return t->finished;
}

uint32_t guest_thread_join(uint32_t handle, uint32_t ms) {
  GuestThread* t = k32_thread_record(handle);
  if (!t) return 0;
  // A zero timeout is a plain poll.
  if (ms == 0 || t->finished) return t->finished;
  // The condition variable is shared by all guest waits, so a wakeup proves nothing about this
  // thread and the flag is tested each time.
  if (ms == 0xFFFFFFFFu) {
    while (!t->finished) guest_cond_wait_us(~uint64_t(0));
  } else {
    // Widened before multiplying: 5000000 ms is 5000000000 microseconds, which does not fit in 32
    // bits.
    guest_deadline_wait_us(uint64_t(ms) * 1000);
  }
  return t->finished;
}

// A host thread without a record gets the main thread's id.
uint32_t guest_current_tid() { return g_self ? g_self->tid : kMainThreadId; }

GuestThread* guest_thread_current_record() { return thread_self_or_main(); }

void guest_thread_priority_set(int value) {
  GuestThread* t = thread_self_or_main();
  if (t) t->priority = value;
}

// Reads g_self directly, so a caller without a record gets 0.
int guest_thread_priority_get() { return g_self ? g_self->priority : 0; }

// Describes the calling thread only. Returns 0 and leaves the outputs untouched when no crossing
// is recorded; each output pointer may be null.
int guest_thread_last_crossing(const char** name, uint32_t* address, double* seconds_ago) {
  GuestThread* t = g_self;
  if (!t || !t->last_crossing_name) return 0;
  if (name) *name = t->last_crossing_name;
  if (address) *address = t->last_crossing_address;
  if (seconds_ago) *seconds_ago = guest_clock_coarse_now_s() - t->last_crossing_time;
  return 1;
}
