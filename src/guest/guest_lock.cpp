// The guest lock and the scheduling rules on top of it: acquisition with the suspension
// point, hand-over at quantum ends and Sleep(0) (the yield), guest waits on the one
// condition variable, and the blocking-call bracket. See threads.h.
#include <time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>

#include "config/runtime_config.h"
#include "guest/guest_clock.h"
#include "guest/services.h"
#include "guest/leaves.h"
#include "guest/threads.h"
#include "guest/threads_internal.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace vd::native {

GuestThread g_thread[kThreadRecords];
thread_local constinit GuestThread* g_self = nullptr;

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
std::atomic<int32_t> g_live_threads{0};
std::atomic<int32_t> g_waiters{0};
std::atomic<int32_t> g_cond_waiters{0};
std::atomic<uint32_t> g_acquires{0};
std::atomic<int32_t> g_yielders{0};
std::atomic<uint32_t> g_yield_parks{0};
std::atomic<uint32_t> g_park_signalled{0};
std::atomic<uint32_t> g_park_timed_out{0};
uint32_t g_quantum = kDefaultQuantum;
uint32_t g_next_tid = kFirstThreadId;
ThreadCounters g_counters{};

namespace {

pthread_mutex_t g_yield_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_yield_cond = PTHREAD_COND_INITIALIZER;
constexpr long kYieldSliceNs = 10 * 1000 * 1000;

const char* const kStateNames[] = {
    "new", "running guest code", "runnable, waiting its turn", "in a WAIT (condition variable)",
    "in a blocking host call", "SUSPENDED", "finished",
};

timespec realtime_after_ns(uint64_t ns) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += static_cast<time_t>(ns / 1000000000ull);
  ts.tv_nsec += static_cast<long>(ns % 1000000000ull);
  if (ts.tv_nsec > 999999999) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000;
  }
  return ts;
}

}  // namespace

const char* guest_thread_state_name(uint32_t state) { return kStateNames[state < 7 ? state : 0]; }

void thread_set_state(GuestThread* t, uint32_t state) {
  if (t->state == state) return;
  t->state = state;
  t->state_since = guest_clock_now_s();
}

GuestThread* thread_self_or_main() {
  if (g_self) return g_self;
  GuestThread* m = &g_thread[kMainThreadSlot];
  if (m->in_use) return nullptr;
  *m = GuestThread{};
  m->in_use = 1;
  m->is_main = 1;
  m->slot = kMainThreadSlot;
  m->tid = kMainThreadId;
  m->state = kThreadRunning;
  m->state_since = guest_clock_now_s();
  m->host_thread = pthread_self();
  g_live_threads.fetch_add(1);
  g_self = m;
  k32_tls_switch(kMainThreadSlot);
  return m;
}

void thread_turn_taken() {
  g_acquires.fetch_add(1);
  if (g_yielders.load() > 0) {
    pthread_mutex_lock(&g_yield_lock);
    pthread_cond_broadcast(&g_yield_cond);
    pthread_mutex_unlock(&g_yield_lock);
  }
}

// Waits on the guest condition variable (the lock held at the host level), counted and
// noted as an acquisition on return.
void thread_cond_wait_raw(const timespec* deadline) {
  g_cond_waiters.fetch_add(1);
  int rc = deadline ? pthread_cond_timedwait(&g_cond, &g_lock, deadline) : pthread_cond_wait(&g_cond, &g_lock);
  g_cond_waiters.fetch_sub(1);
  if (deadline) (rc == ETIMEDOUT ? g_park_timed_out : g_park_signalled).fetch_add(1);
  thread_turn_taken();
}

void thread_suspend_point(GuestThread* t) {
  if (!t || t->suspend_count <= 0) return;
  thread_set_state(t, kThreadSuspended);
  while (t->suspend_count > 0) thread_cond_wait_raw(nullptr);
  k32_tls_switch(static_cast<int>(t->slot));
  thread_set_state(t, kThreadRunning);
}

void thread_wake_waiters() {
  for (GuestThread& t : g_thread)
    if (t.in_use && !t.finished && t.state == kThreadWaiting) t.signalled = 1;
  if (g_cond_waiters.load() > 0) pthread_cond_broadcast(&g_cond);
}

bool guest_thread_ready_to_run(const GuestThread* t, double now) {
  if (!t->in_use || t->finished) return false;
  if ((t->state == kThreadNew || t->state == kThreadSuspended) && t->suspend_count == 0) return true;
  if (t->state == kThreadWaiting) return t->signalled || t->wait_deadline <= now;
  return false;
}

bool guest_thread_any_ready(const GuestThread* self) {
  double now = NAN;
  for (const GuestThread& t : g_thread) {
    if (&t == self || !t.in_use || t.finished) continue;
    if (t.state == kThreadWaiting && !t.signalled && std::isnan(now)) now = guest_clock_now_s();
    if (guest_thread_ready_to_run(&t, std::isnan(now) ? -INFINITY : now)) return true;
  }
  return false;
}

bool guest_thread_others_live(int live, const GuestThread* self) {
  return (self && self->in_use && !self->finished) ? live > 1 : live > 0;
}

}  // namespace vd::native

using namespace vd::native;

int scheduler_has_waiter() {
  if (g_waiters.load() != 0) return 1;
  return guest_thread_others_live(g_live_threads.load(), g_self) && guest_thread_any_ready(g_self) ? 1 : 0;
}

void guest_lock() {
  GuestThread* t = thread_self_or_main();
  if (!t) return;  // a host thread that is not a guest thread never holds the guest lock
  if (t->lock_depth++ > 0) return;
  if (pthread_mutex_trylock(&g_lock) != 0) {
    g_counters.contended++;
    // A suspended thread (one created suspended on its way to park) takes the lock only to
    // wait for its resume: it is not one that can run, and an idle wait may skip past it.
    // Its count changes under the lock; a resume while it queues makes it ready by its state.
    bool parks = __atomic_load_n(&t->suspend_count, __ATOMIC_RELAXED) > 0;
    if (!parks) {
      g_waiters.fetch_add(1);
      thread_set_state(t, kThreadRunnable);
    }
    pthread_mutex_lock(&g_lock);
    if (!parks) g_waiters.fetch_sub(1);
  }
  thread_turn_taken();
  k32_tls_switch(static_cast<int>(t->slot));
  thread_suspend_point(t);
  t->turns++;
  thread_set_state(t, kThreadRunning);
}

void guest_unlock() {
  GuestThread* t = g_self;
  if (!t || t->lock_depth <= 0) return;
  x86_override_leaf_forbid("released the guest lock");
  if (--t->lock_depth == 0) pthread_mutex_unlock(&g_lock);
}

void vd::native::guest_yield_turn() {
  uint32_t before = g_acquires.load();
  guest_unlock();
  if (g_acquires.load() == before) {
    pthread_mutex_lock(&g_yield_lock);
    if (scheduler_has_waiter()) {
      g_yielders.fetch_add(1);
      double t0 = guest_clock_now_s();
      if (g_acquires.load() != before || !scheduler_has_waiter()) {
        g_yielders.fetch_sub(1);
        pthread_mutex_unlock(&g_yield_lock);
      } else {
        for (;;) {
          timespec deadline = realtime_after_ns(kYieldSliceNs);
          pthread_cond_timedwait(&g_yield_cond, &g_yield_lock, &deadline);
          if (g_acquires.load() != before || !scheduler_has_waiter()) break;
        }
        g_yielders.fetch_sub(1);
        pthread_mutex_unlock(&g_yield_lock);
        g_yield_parks.fetch_add(1);
        double ms = (guest_clock_now_s() - t0) * 1000.0;
        if (ms > 0 && ms < 4294967295.0 && static_cast<uint32_t>(ms) > g_counters.yield_worst_ms)
          g_counters.yield_worst_ms = static_cast<uint32_t>(ms);
      }
    } else {
      pthread_mutex_unlock(&g_yield_lock);
    }
  }
  guest_lock();
}

void guest_quantum() {
  GuestThread* t = g_self;
  if (!t || t->lock_depth != 1) return;
  if (g_waiters.load() == 0 && !(guest_thread_others_live(g_live_threads.load(), t) && guest_thread_any_ready(t)))
    return;
  g_counters.quanta++;
  g_counters.switches++;
  guest_yield_turn();
}

void guest_quantum_from_env() {
  int32_t q = tarsel_cvar_number("quantum", static_cast<int32_t>(kDefaultQuantum));
  if (q != 0) {
    g_quantum = static_cast<uint32_t>(q);
    vd_log_info("threads: preemption quantum set to %lu JIT step(s).\n", static_cast<unsigned long>(g_quantum));
  } else {
    g_quantum = kQuantumDisabled;
    vd_log_info(
        "threads: VD_QUANTUM=0 -- preemption DISABLED. Two guest threads that both spin cannot take turns; this is "
        "the control for issue #57, not a configuration to run in.\n");
  }
}

uint32_t guest_quantum_size() { return g_quantum; }
uint32_t guest_quantum_count() { return g_counters.quanta; }

void guest_cond_wait_us(uint64_t us) {
  GuestThread* t = thread_self_or_main();
  x86_override_leaf_forbid("waited, releasing the guest lock");
  bool unbounded = us == ~uint64_t(0);
  if (t) {
    t->signalled = 0;
    t->wait_deadline = unbounded ? INFINITY : guest_clock_now_s() + double(us) / 1e6;
    thread_set_state(t, kThreadWaiting);
  }
  g_counters.switches++;
  // A caller that holds no level (a host thread) still waits with the mutex it needs.
  bool held = t && t->lock_depth > 0;
  if (!held) pthread_mutex_lock(&g_lock);
  if (unbounded) {
    thread_cond_wait_raw(nullptr);
  } else {
    timespec deadline = realtime_after_ns(0);
    deadline.tv_sec += static_cast<time_t>(us / 1000000);
    deadline.tv_nsec += static_cast<long>((us % 1000000) * 1000);
    if (deadline.tv_nsec > 999999999) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
    thread_cond_wait_raw(&deadline);
  }
  if (!held) pthread_mutex_unlock(&g_lock);
  if (!t) return;
  t->signalled = 0;
  t->wait_deadline = 0;
  k32_tls_switch(static_cast<int>(t->slot));
  thread_set_state(t, kThreadRunning);
  thread_suspend_point(t);
}

void guest_cond_broadcast() { thread_wake_waiters(); }

// The earliest moment another guest thread could run, for a caller holding the guest lock:
// -INFINITY when one can run now (it holds or wants the lock, is in a blocking host call,
// is new or resumed, or was woken or is due), else the earliest deadline among the waiting
// ones (INFINITY when none has one).
double vd::native::guest_thread_next_ready_s(const GuestThread* self, double now) {
  if (g_waiters.load() != 0) return -INFINITY;
  double earliest = INFINITY;
  for (const GuestThread& t : g_thread) {
    if (&t == self || !t.in_use || t.finished) continue;
    if (t.state == kThreadRunning || t.state == kThreadRunnable || t.state == kThreadBlocking) return -INFINITY;
    if (guest_thread_ready_to_run(&t, now)) return -INFINITY;
    if (t.state == kThreadWaiting && t.wait_deadline < earliest) earliest = t.wait_deadline;
  }
  return earliest;
}

int guest_idle_skip_to(double deadline_s) {
  GuestThread* t = g_self;
  if (!t || t->lock_depth <= 0) return 0;
  double now = guest_clock_now_s();
  if (!(deadline_s > now)) return 0;
  double other = guest_thread_next_ready_s(t, now);
  if (other <= now) return 0;  // another guest thread can run: the wait is not idle
  if (other < deadline_s) {
    // Another thread's wait ends first: the clock goes there, that thread is woken, and
    // the caller waits on for what is left of its own.
    if (guest_clock_skip_idle_to(other) && g_cond_waiters.load() > 0) pthread_cond_broadcast(&g_cond);
    return 0;
  }
  return guest_clock_skip_idle_to(deadline_s);
}

void guest_deadline_wait_us(uint64_t us) {
  GuestThread* t = g_self;
  if (us != 0 && us != ~uint64_t(0) && t && t->lock_depth > 0) {
    double deadline = guest_clock_now_s() + double(us) / 1e6;
    if (guest_idle_skip_to(deadline)) {
      g_counters.switches++;
      thread_suspend_point(t);
      return;
    }
    // Part of the wait may have been skipped for another thread: what is left of it.
    double left = deadline - guest_clock_now_s();
    us = left > 0 ? static_cast<uint64_t>(std::ceil(left * 1e6)) : 0;
  }
  guest_cond_wait_us(us);
}

void guest_sleep_ms(uint32_t ms) {
  GuestThread* t = thread_self_or_main();
  if (ms != 0) {
    guest_deadline_wait_us(uint64_t(ms) * 1000);
    thread_suspend_point(t);
    return;
  }
  if (!t || t->lock_depth != 1) return;
  if (g_waiters.load() == 0 && !(guest_thread_others_live(g_live_threads.load(), t) && guest_thread_any_ready(t)))
    return;
  g_counters.switches++;
  guest_yield_turn();
}

void guest_blocking_begin() {
  GuestThread* t = g_self;
  if (!t) return;
  thread_set_state(t, kThreadBlocking);
  if (t->lock_depth > 0) {
    x86_override_leaf_forbid("released the guest lock");
    if (--t->lock_depth == 0) pthread_mutex_unlock(&g_lock);
  }
}

void guest_blocking_end() {
  guest_lock();
  thread_suspend_point(g_self);
}
