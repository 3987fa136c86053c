// KERNEL32 critical sections, kernel objects, waits, Sleep and interlocked operations.
#include "win32/kernel32/kernel32_sync.h"

#include <cmath>
#include <cstring>
#include <string>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/diag_dump.h"
#include "guest/guest_clock.h"
#include "guest/dll_boundary.h"
#include "win32/kernel32/kernel32_handles.h"
#include "guest/thread_layer.h"
#include "guest/win_entry.h"
#include "win32/winmm/winmm.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// Seconds an unbounded wait or a contended EnterCriticalSection lasts before it is reported and
// the deadlock test begins.
constexpr double kStallReportSeconds = 30.0;
double g_stall_seconds = kStallReportSeconds;  // shortened by tests
// An INFINITE wait sleeps in slices of at most one second, so its stall test runs about once a
// second even if no wakeup arrives.
constexpr uint32_t kSliceCapMs = 1000;
constexpr int kResumeReportedMax = 8;
constexpr int kWaitRegistryMax = 32;
// Handles kept per blocked thread for the deadlock report. A longer wait still records its full
// count, so the report can say how many were left out.
constexpr int kWaitRegistryHandles = 8;
// WAIT_ABANDONED on its own; a wait-any adds the index, so an abandoned mutex at index 2 answers
// 0x82.
constexpr uint32_t kWaitAbandoned = 0x80;

// Sections already named in a log line, with 0 marking a free slot. Orphan leaves, foreign leaves
// and held deletes share it, so a section gets one message in total, not one per kind.
uint32_t g_cs_named[kCsNamedMax];
uint64_t g_cs_enters, g_cs_contended, g_cs_orphan_leave, g_cs_foreign_leave, g_cs_delete_held;
// Lost pulses are a subset of those sent: both counters go up when PulseEvent finds no waiter.
uint32_t g_pulse_sent, g_pulse_lost;
// Totals shared by wait slices and Sleep: how often the host slept, how long was asked and how
// long it took.
uint32_t g_wait_sleeps;
uint64_t g_wait_asked_ms, g_wait_slept_ms;
uint32_t g_wait_worst_oversleep_ms;
bool g_pulse_lost_said;

// One guest call site of Sleep, keyed by the return address. Address 0 marks a free slot, and
// slots fill from the front.
struct SleepSite {
  uint32_t address;
  uint32_t calls;
  uint64_t asked_ms;
};
SleepSite g_sleep_site[kSleepSites];
uint32_t g_sleep_sites_refused;

uint32_t g_resume_reported[kResumeReportedMax];
int g_nresume_reported;

// Guest threads now blocked in an unbounded wait or a critical section: what a deadlock
// report names, and how "no thread can make progress" is decided.
struct BlockedWait {
  int used;
  uint32_t tid;
  uint32_t section;  // critical section address, 0 for a handle wait
  int count;
  uint32_t handles[kWaitRegistryHandles];
};
BlockedWait g_blocked[kWaitRegistryMax];

// Registers a thread as blocked and returns its slot for blocked_leave. With the table full it
// returns -1: the thread then goes uncounted, so progress_possible sees one more runnable thread
// than there is and no deadlock is declared.
int blocked_enter(uint32_t tid, uint32_t section, const uint32_t* handles, int count) {
  for (int i = 0; i < kWaitRegistryMax; ++i) {
    if (g_blocked[i].used) continue;
    BlockedWait& b = g_blocked[i];
    b = BlockedWait{};
    b.used = 1;
    b.tid = tid;
    b.section = section;
    b.count = count;
    for (int k = 0; k < count && k < kWaitRegistryHandles; ++k) b.handles[k] = handles[k];
    return i;
  }
  return -1;
}

// Accepts -1, so a caller that got no slot, or a timed wait that never asked for one, can call it
// unconditionally.
void blocked_leave(int slot) {
  if (slot >= 0) g_blocked[slot].used = 0;
}

int blocked_count() {
  int n = 0;
  for (const BlockedWait& b : g_blocked) n += b.used;
  return n;
}

// Whether any guest thread could still change something a blocked thread waits for: one
// that is not blocked, or a live multimedia timer with a handle wait to pump it (critical-
// section waits run no timers).
bool progress_possible() {
  // Threads in Sleep or in a timed wait are not in the registry, so they count as able to run:
  // their wait ends by itself. With 3 live threads and 2 registered, the third may still signal
  // something.
  if (guest_thread_live_count() > blocked_count()) return true;
  if (winmm_counts(nullptr, nullptr, nullptr) == 0) return false;
  for (const BlockedWait& b : g_blocked)
    if (b.used && !b.section) return true;
  return false;
}

// The owner is fetched with the try-read, so a section in unreadable guest memory leaves it at 0
// instead of disturbing the report.
void blocked_report() {
  for (const BlockedWait& b : g_blocked) {
    if (!b.used) continue;
    if (b.section) {
      uint32_t owner = 0;
      guest_memory_try_read(b.section + kCsOwner, &owner, 4);
      vd_log_error("  guest thread %u waits to enter the critical section at 0x%08x, owned by guest thread %u\n", b.tid,
                   b.section, owner);
      continue;
    }
    for (int k = 0; k < b.count && k < kWaitRegistryHandles; ++k) {
      uint32_t h = b.handles[k];
      // Handles are table index plus one. Handle 0 wraps to 0xFFFFFFFF here and fails the range
      // test along with other values outside the table.
      uint32_t index = h - 1;
      const Handle* rec = index < static_cast<uint32_t>(kHandleMax) ? &g_h[index] : nullptr;
      vd_log_error("  guest thread %u waits on handle 0x%08x: %s \"%s\"\n", b.tid, h,
                   rec && rec->kind == kHandleThread ? "thread" : k32_waitable_kind_name(rec ? rec->kind : 0),
                   rec ? rec->name : "(closed)");
    }
    if (b.count > kWaitRegistryHandles)
      vd_log_error("  guest thread %u waits on %d more handle(s)\n", b.tid, b.count - kWaitRegistryHandles);
  }
}

// The length limit is one less than the buffer, which leaves room for the terminator that memcpy
// copies too. The name is what the stall and deadlock reports print.
void name_into(Handle* h, uint32_t name_ptr, const char* what) {
  std::string name = name_ptr ? win_string(name_ptr, what, sizeof h->name - 1) : std::string("(unnamed)");
  memcpy(h->name, name.c_str(), name.size() + 1);
}

// The take rule shared by both waits. 1 taken, 2 taken as an abandoned mutex.
int try_take(Handle* h, uint32_t tid) {
  // Taking changes the object: a semaphore loses one count, an auto-reset event is cleared, a
  // mutex gains an owner or a level. The test and the change are plain accesses, so callers must
  // be serialised by the guest lock.
  switch (h->kind) {
    case kHandleSemaphore:
      if (h->state > 0) {
        --h->state;
        return 1;
      }
      return 0;
    case kHandleEvent:
      if (h->state == 1) {
        // An auto-reset event lets one waiter through and closes again; a manual-reset event stays
        // set until ResetEvent.
        if (!h->manual_reset) h->state = 0;
        return 1;
      }
      return 0;
    case kHandleMutex:
      // For a mutex, state is the recursion depth: 0 is free, and 2 means the owner must release
      // it twice.
      if (h->state <= 0) {
        h->owner = tid;
        h->state = 1;
        // The abandoned mark is handed to one taker and cleared, so the next owner sees an
        // ordinary mutex.
        if (h->abandoned) {
          h->abandoned = 0;
          return 2;
        }
        return 1;
      }
      if (h->owner == tid) {
        ++h->state;
        return 1;
      }
      return 0;
    case kHandleThread:
      // A thread handle is signalled by state 1 and nothing is consumed, so any number of waits on
      // it succeed.
      return h->state == 1 ? 1 : 0;
    default:
      return 0;
  }
}

// Wait-all readiness without taking: a mutex free or the caller's, any other kind state > 0.
bool ready_for_all(const Handle* h, uint32_t tid) {
  if (h->kind == kHandleMutex) return h->state <= 0 || h->owner == tid;
  // try_take has no case for these kinds and would never take them, so they must not count as
  // ready whatever their state holds.
  if (h->kind == kHandleFile || h->kind == kHandleFind || h->kind == kHandleFileMapping) return false;
  return h->state > 0;
}

// One slice of a wait: sleep up to the cap (cut at the next due timer), count it, run the
// due timers. A slice that ends where the wait times out or a timer is due ends at a
// deadline (an idle one may be skipped in unbounded mode); the slice of a wait without a
// timeout and without a due timer does not.
void wait_slice(uint32_t cap_ms, bool cap_is_deadline) {
  // The slice never needs to outlast the next timer: with a cap of 1000 ms and a timer due in 16
  // ms, it becomes 16 and counts as a deadline because it is shorter than the cap.
  uint32_t slice = winmm_next_due_ms(cap_ms);
  double before = guest_clock_now_s();
  if (cap_is_deadline || slice < cap_ms) guest_deadline_wait_us(uint64_t(slice) * 1000);
  else guest_cond_wait_us(uint64_t(slice) * 1000);
  double measured = (guest_clock_now_s() - before) * 1000.0;
  // The clock difference is clamped at zero before the unsigned conversion, and fractions of a
  // millisecond are dropped.
  uint64_t measured_ms = measured > 0 ? static_cast<uint64_t>(measured) : 0;
  ++g_wait_sleeps;
  g_wait_asked_ms += slice;
  g_wait_slept_ms += measured_ms;
  if (measured_ms > slice && measured_ms - slice > g_wait_worst_oversleep_ms)
    g_wait_worst_oversleep_ms = static_cast<uint32_t>(measured_ms - slice);
  // Due timers run on the waiting thread, after the sleep and before the caller tests its objects
  // again, so a timer callback that signals the object is noticed in the same pass.
  winmm_timers_pump();
}

// The slice cap of a wait that began at `start` for `timeout` ms.
uint32_t slice_cap(uint32_t timeout, double start) {
  // An INFINITE wait gets the fixed cap; a timed wait gets all the time it has left, measured from
  // its start so that early wakeups do not extend it.
  if (timeout == kWaitInfinite) return kSliceCapMs;
  double left = timeout - (guest_clock_now_s() - start) * 1000.0;
  if (left <= 0) return 0;
  // Rounded up so that a rest below one millisecond still sleeps instead of spinning with
  // zero-length slices. With a timeout of 50 and 20.3 ms gone, 29.7 is left and the slice is 30.
  return static_cast<uint32_t>(std::ceil(left));
}

bool timed_out(uint32_t timeout, double start) {
  return timeout != kWaitInfinite && static_cast<double>(timeout) <= (guest_clock_now_s() - start) * 1000.0;
}

// Logs which thread waits for what, then the thread states and the CPU dump, and asks for the stop
// last so that the evidence is written first.
void deadlock_stop(const char* wait) {
  vd_log_error("kernel32: %s: no guest thread can make progress -- every live guest thread is blocked in an "
               "unbounded wait or a critical section, and no multimedia timer is live. This is a deadlock:\n",
               wait);
  blocked_report();
  guest_thread_state_report();
  x86_diag_dump();
  win_stop();
}

// The free state of a section: lock count -1, no recursion, owner 0. Both Initialize calls and
// Delete write it, and cs_try_take needs the owner word to be 0 before it grants a section.
void cs_init(uint32_t section, const char* what) {
  win_store32(section + kCsLockCount, 0xFFFFFFFFu, what);
  win_store32(section + kCsRecursion, 0, what);
  win_store32(section + kCsOwner, 0, what);
}

void publish_runtime_exports() {
  x86_native_export("KERNEL32.DLL", "TryEnterCriticalSection", imp_KERNEL32_TryEnterCriticalSection);
}

}  // namespace

// TryEnterCriticalSection is also a native export, so that GetProcAddress finds it.
static const int kernel32_runtime_exports = (publish_runtime_exports(), 0);

// The one place where a section is granted; Enter and TryEnter both go through it. Owner 0 means
// free, so a guest thread id must not be 0. Returns 1 when the caller now holds the section, 0
// when another thread does, and it does not wait.
int cs_try_take(uint32_t section, uint32_t tid) {
  const char* what = "kernel32: critical section";
  uint32_t owner = win_load32(section + kCsOwner, what);
  if (owner == 0) {
    win_store32(section + kCsOwner, tid, what);
    win_store32(section + kCsRecursion, 1, what);
    win_store32(section + kCsLockCount, 0, what);
    return 1;
  }
  // Re-entry by the owner adds a level: after two enters recursion is 2, and the first Leave
  // brings it to 1 without freeing the section.
  if (owner == tid) {
    win_store32(section + kCsRecursion, win_load32(section + kCsRecursion, what) + 1, what);
    return 1;
  }
  return 0;
}

// Returns 1 the first time a section is seen, which is the caller's leave to log. Address 0 is
// refused because it marks free slots. Once the table is full, new sections also get 0: they are
// still counted by the callers but not named.
int cs_name_once(uint32_t section) {
  if (section == 0) return 0;
  for (uint32_t s : g_cs_named)
    if (s == section) return 0;
  for (uint32_t& s : g_cs_named) {
    if (s == 0) {
      s = section;
      return 1;
    }
  }
  return 0;
}

// Either pointer may be null when the caller wants just the other count.
void kernel32_pulse_counts(uint32_t* sent, uint32_t* lost) {
  if (sent) *sent = g_pulse_sent;
  if (lost) *lost = g_pulse_lost;
}

void kernel32_wait_counts(uint32_t* sleeps, uint64_t* asked_ms, uint64_t* slept_ms, uint32_t* worst_oversleep_ms) {
  if (sleeps) *sleeps = g_wait_sleeps;
  if (asked_ms) *asked_ms = g_wait_asked_ms;
  if (slept_ms) *slept_ms = g_wait_slept_ms;
  if (worst_oversleep_ms) *worst_oversleep_ms = g_wait_worst_oversleep_ms;
}

// Also restores the normal stall time, so a test that shortens it must do so after this reset, not
// before.
void k32_sync_reset_for_tests() {
  memset(g_cs_named, 0, sizeof g_cs_named);
  g_cs_enters = g_cs_contended = g_cs_orphan_leave = g_cs_foreign_leave = g_cs_delete_held = 0;
  g_pulse_sent = g_pulse_lost = 0;
  g_wait_sleeps = 0;
  g_wait_asked_ms = g_wait_slept_ms = 0;
  g_wait_worst_oversleep_ms = 0;
  g_pulse_lost_said = false;
  memset(g_sleep_site, 0, sizeof g_sleep_site);
  g_sleep_sites_refused = 0;
  memset(g_resume_reported, 0, sizeof g_resume_reported);
  g_nresume_reported = 0;
  memset(g_blocked, 0, sizeof g_blocked);
  g_stall_seconds = kStallReportSeconds;
}

void k32_sync_set_stall_seconds_for_tests(double seconds) { g_stall_seconds = seconds; }

}  // namespace vd::native

using namespace vd::native;

// Enters include re-entries by the owner, but not TryEnterCriticalSection, which touches none of
// these counters. The second line is logged at a higher level as soon as one of the three mismatch
// counts is not zero.
void k32_critsec_report() {
  vd_log_info("  critical sections: %lu enter(s), %lu of which had to WAIT for another guest thread%s\n",
              static_cast<unsigned long>(g_cs_enters), static_cast<unsigned long>(g_cs_contended),
              g_cs_contended ? "" : " -- none did, so nothing in this run actually overlapped inside one");
  bool any = g_cs_orphan_leave || g_cs_foreign_leave || g_cs_delete_held;
  tarsel_log(any ? 2 : 1, "vd",
             "         %lu Leave(s) found no owner, %lu named another thread's section, %lu Delete(s) hit one still "
             "held%s",
             static_cast<unsigned long>(g_cs_orphan_leave), static_cast<unsigned long>(g_cs_foreign_leave),
             static_cast<unsigned long>(g_cs_delete_held),
             any ? " -- see the named sections above" : " -- every pair balanced");
}

// Sites are printed in the order in which they first called Sleep, since that is how the table
// fills.
void kernel32_sleep_site_report() {
  bool any = false;
  for (const SleepSite& s : g_sleep_site) {
    if (!s.address) continue;
    any = true;
    vd_log_info("[HB]             Sleep from guest 0x%08x: %lu call(s), %llu ms asked\n", s.address,
                static_cast<unsigned long>(s.calls), static_cast<unsigned long long>(s.asked_ms));
  }
  if (!any) vd_log_info("[HB]             no guest code has called Sleep at all\n");
  if (g_sleep_sites_refused)
    vd_log_info("[HB]             %lu Sleep call(s) came from a site beyond the %d this census holds, so the "
                "ranking above may miss the hot one\n",
                static_cast<unsigned long>(g_sleep_sites_refused), kSleepSites);
}

// --- Critical sections ---

void imp_KERNEL32_InitializeCriticalSection(X86pCpu* cpu) {
  cs_init(win_arg(cpu, 1), "kernel32: InitializeCriticalSection section");
  win_ret(cpu, 0, 1);
}

void imp_KERNEL32_InitializeCriticalSectionAndSpinCount(X86pCpu* cpu) {
  cs_init(win_arg(cpu, 1), "kernel32: InitializeCriticalSectionAndSpinCount section");
  win_ret(cpu, 1, 2);
}

// Deleting puts the section back into the free state even when it is held. The old owner's next
// Leave then finds owner 0 and is counted as an orphan leave.
void imp_KERNEL32_DeleteCriticalSection(X86pCpu* cpu) {
  uint32_t section = win_arg(cpu, 1);
  const char* what = "kernel32: DeleteCriticalSection section";
  uint32_t owner = win_load32(section + kCsOwner, what);
  if (owner != 0) {
    ++g_cs_delete_held;
    if (cs_name_once(section))
      vd_log_warn("kernel32: DeleteCriticalSection at 0x%08x while guest thread %u still owns it (%u deep). Windows "
                  "does not stop this either -- and it is what makes that owner's next Leave find no owner.\n",
                  section, owner, win_load32(section + kCsRecursion, what));
  }
  cs_init(section, what);
  win_ret(cpu, 0, 1);
}

// Tries the section once, and if another thread holds it, joins the blocked registry and retries
// after each wakeup until it gets in. There is no timeout: the loop ends by taking the section, or
// the deadlock stop asks for the run to end.
void imp_KERNEL32_EnterCriticalSection(X86pCpu* cpu) {
  uint32_t section = win_arg(cpu, 1);
  const char* what = "kernel32: EnterCriticalSection section";
  ++g_cs_enters;
  uint32_t tid = guest_current_tid();
  if (cs_try_take(section, tid)) return win_ret(cpu, 0, 1);
  ++g_cs_contended;
  win_store32(section + kCsLockCount, win_load32(section + kCsLockCount, what) + 1, what);
  double start = guest_clock_now_s();
  bool said = false;
  // The section address, not a handle list, marks this as a critical-section wait;
  // progress_possible relies on that, because this loop does not pump timers.
  int slot = blocked_enter(tid, section, nullptr, 0);
  for (;;) {
    if (cs_try_take(section, tid)) {
      win_store32(section + kCsLockCount, win_load32(section + kCsLockCount, what) - 1, what);
      blocked_leave(slot);
      return win_ret(cpu, 0, 1);
    }
    // The warning is given once per call, but the deadlock test repeats on later passes, since the
    // other threads may become blocked after the warning.
    if (guest_clock_now_s() - start > g_stall_seconds) {
      if (!said) {
        said = true;
        vd_log_warn("kernel32: guest thread %u has waited 30s to enter the critical section at 0x%08x, owned by "
                    "guest thread %u with a recursion count of %u. That owner is not running, or is blocked on "
                    "something this thread holds.\n",
                    tid, section, win_load32(section + kCsOwner, what), win_load32(section + kCsRecursion, what));
      }
      if (!progress_possible()) deadlock_stop("EnterCriticalSection");
    }
    // Sleeps until a broadcast, such as the one in LeaveCriticalSection, or for one second at
    // most, so the stall test above still runs when nobody leaves.
    guest_cond_wait_us(1000000);
  }
}

// A failed try returns 0 at once and leaves the section words untouched.
void imp_KERNEL32_TryEnterCriticalSection(X86pCpu* cpu) {
  uint32_t section = win_arg(cpu, 1);
  win_ret(cpu, cs_try_take(section, guest_current_tid()) ? 1 : 0, 1);
}

void imp_KERNEL32_LeaveCriticalSection(X86pCpu* cpu) {
  uint32_t section = win_arg(cpu, 1);
  const char* what = "kernel32: LeaveCriticalSection section";
  uint32_t tid = guest_current_tid();
  uint32_t owner = win_load32(section + kCsOwner, what);
  if (owner == tid) {
    uint32_t recursion = win_load32(section + kCsRecursion, what);
    // With more than one level left, just the count goes down. A count of 1, or an odd one of 0 or
    // below, falls to the full release.
    if (static_cast<int32_t>(recursion) > 1) {
      win_store32(section + kCsRecursion, recursion - 1, what);
    } else {
      win_store32(section + kCsRecursion, 0, what);
      win_store32(section + kCsOwner, 0, what);
      win_store32(section + kCsLockCount, 0xFFFFFFFFu, what);
      // Wakes the waiters so that they retry the section; whichever runs cs_try_take first gets it
      // and the others go back to sleep. An inner Leave needs no wakeup because the section stays
      // held.
      guest_cond_broadcast();
    }
  } else if (owner == 0) {
    ++g_cs_orphan_leave;
    if (cs_name_once(section))
      vd_log_warn("kernel32: LeaveCriticalSection at 0x%08x, which nobody owns -- guest thread %u is leaving a "
                  "section that was Deleted or re-Initialized under it. Counted, not fatal; Windows does not fault "
                  "here either. Reported once per section.\n",
                  section, tid);
  } else {
    ++g_cs_foreign_leave;
    if (cs_name_once(section))
      vd_log_error("kernel32: guest thread %u left the critical section at 0x%08x, which guest thread %u owns. The "
                   "owner keeps it -- releasing it here would let two threads inside at once. Reported once per "
                   "section.\n",
                   tid, section, owner);
  }
  win_ret(cpu, 0, 1);
}

// --- Kernel objects ---

void imp_KERNEL32_CreateSemaphoreA(X86pCpu* cpu) {
  // Handle 0 means the table gave out no record. It must be tested before use, because the record
  // sits at index handle - 1.
  int handle = k32_handle_alloc(kHandleSemaphore);
  if (handle == 0) return win_ret(cpu, 0, 4);
  Handle* h = &g_h[handle - 1];
  h->state = static_cast<int32_t>(win_arg(cpu, 2));
  h->maximum = static_cast<int32_t>(win_arg(cpu, 3));
  name_into(h, win_arg(cpu, 4), "kernel32: CreateSemaphoreA name");
  win_ret(cpu, static_cast<uint32_t>(handle), 4);
}

// Adds to the count as a whole or not at all. With state 1 and maximum 4, releasing 3 gives 4 and
// reports 1 as the previous count; releasing 4 would give 5, so it is refused and the count stays
// 1.
void imp_KERNEL32_ReleaseSemaphore(X86pCpu* cpu) {
  Handle* h = k32_handle_get(win_arg(cpu, 1), kHandleSemaphore);
  int32_t count = static_cast<int32_t>(win_arg(cpu, 2));
  uint32_t previous = win_arg(cpu, 3);
  // The sum is made in 64 bits because a large count could overflow a 32-bit state and slip under
  // the maximum.
  if (count <= 0 || static_cast<int64_t>(h->state) + count > h->maximum) {
    g_last_error = kErrorInvalidParameter;
    return win_ret(cpu, 0, 3);
  }
  int32_t before = h->state;
  h->state += count;
  if (previous) win_store32(previous, static_cast<uint32_t>(before), "kernel32: ReleaseSemaphore previous count");
  // The wakeup names no object, so sleepers on other objects may wake too; they test their own
  // objects again and go back to sleep. It is skipped when no wait is registered on this one.
  if (h->waiters > 0) guest_cond_broadcast();
  win_ret(cpu, 1, 3);
}

void imp_KERNEL32_CreateEventA(X86pCpu* cpu) {
  int handle = k32_handle_alloc(kHandleEvent);
  if (handle == 0) return win_ret(cpu, 0, 4);
  Handle* h = &g_h[handle - 1];
  h->manual_reset = static_cast<int32_t>(win_arg(cpu, 2));
  h->state = win_arg(cpu, 3) ? 1 : 0;
  // The guest code that created the event, printed by the stall warnings so that the object can be
  // traced to its origin.
  h->creator = win_return_address(cpu);
  name_into(h, win_arg(cpu, 4), "kernel32: CreateEventA name");
  win_ret(cpu, static_cast<uint32_t>(handle), 4);
}

// Setting an event that is already set changes nothing but set_count, so two sets in a row before
// a wait release one auto-reset waiter, not two.
void imp_KERNEL32_SetEvent(X86pCpu* cpu) {
  Handle* h = k32_handle_get(win_arg(cpu, 1), kHandleEvent);
  ++h->set_count;
  h->state = 1;
  if (h->waiters > 0) guest_cond_broadcast();
  win_ret(cpu, 1, 1);
}

void imp_KERNEL32_ResetEvent(X86pCpu* cpu) {
  k32_handle_get(win_arg(cpu, 1), kHandleEvent)->state = 0;
  win_ret(cpu, 1, 1);
}

// Depends on the waiters count that the wait functions raise before they sleep: with nobody
// registered, the pulse is counted as lost and leaves no trace in the event's state. It returns
// success either way.
void imp_KERNEL32_PulseEvent(X86pCpu* cpu) {
  Handle* h = k32_handle_get(win_arg(cpu, 1), kHandleEvent);
  ++g_pulse_sent;
  ++h->pulse_count;
  if (h->waiters <= 0) {
    ++h->lost_pulses;
    ++g_pulse_lost;
    if (!g_pulse_lost_said) {
      g_pulse_lost_said = true;
      vd_log_info("kernel32: PulseEvent on \"%s\" with NOBODY waiting -- the pulse is lost, which is what Windows "
                  "does too. Reported once; if a handshake stalls, this is where the missing wakeup went.\n",
                  h->name);
    }
    return win_ret(cpu, 1, 1);
  }
  // A manual-reset pulse moves the generation on, which releases the WaitForSingleObject callers
  // that noted the old one, and leaves the state alone so that later waits do not pass. An
  // auto-reset pulse sets the state, which the first taker clears.
  if (h->manual_reset) ++h->pulse_gen;
  else h->state = 1;
  guest_cond_broadcast();
  win_ret(cpu, 1, 1);
}

void imp_KERNEL32_CreateMutexA(X86pCpu* cpu) {
  int handle = k32_handle_alloc(kHandleMutex);
  if (handle == 0) return win_ret(cpu, 0, 3);
  Handle* h = &g_h[handle - 1];
  // With initial ownership the creator holds one level and owes one ReleaseMutex. Otherwise the
  // record stays as the allocator returned it.
  if (win_arg(cpu, 2)) {
    h->owner = guest_current_tid();
    h->state = 1;
  }
  name_into(h, win_arg(cpu, 3), "kernel32: CreateMutexA name");
  win_ret(cpu, static_cast<uint32_t>(handle), 3);
}

// Just the owning thread may release. Any other caller gets 0 with the not-owner error, and the
// mutex is unchanged.
void imp_KERNEL32_ReleaseMutex(X86pCpu* cpu) {
  Handle* h = k32_handle_get(win_arg(cpu, 1), kHandleMutex);
  uint32_t tid = guest_current_tid();
  if (h->state > 0 && h->owner == tid) {
    // At depth 2 the first release leaves 1 and the mutex stays owned. The owner is cleared and
    // waiters are woken when the depth reaches 0.
    if (--h->state == 0) {
      h->owner = 0;
      if (h->waiters > 0) guest_cond_broadcast();
    }
    return win_ret(cpu, 1, 1);
  }
  vd_log_error("kernel32: ReleaseMutex on \"%s\" by guest thread %u, which does not hold it (owner %u, depth %d)\n",
               h->name, tid, h->owner, h->state);
  g_last_error = kErrorNotOwner;
  win_ret(cpu, 0, 1);
}

// --- Waits ---

void imp_KERNEL32_WaitForSingleObject(X86pCpu* cpu) {
  uint32_t handle = win_arg(cpu, 1);
  uint32_t timeout = win_arg(cpu, 2);
  Handle* h = k32_handle_get(handle, kHandleFree);
  uint32_t tid = guest_current_tid();
  // The object is tried before anything is registered, so a signalled object costs no sleep, and a
  // timeout of 0 becomes a pure poll.
  if (int taken = try_take(h, tid)) return win_ret(cpu, taken == 2 ? kWaitAbandoned : 0, 2);
  if (timeout == 0) return win_ret(cpu, kWaitTimeout, 2);
  // Must be raised before the first slice: the signalling calls look at it to decide whether a
  // wakeup is needed, and PulseEvent to decide whether the pulse is lost.
  ++h->waiters;
  ++h->wait_count;
  // Noted before sleeping, so a pulse during the wait shows up as a different value even though
  // the event's state never changed.
  int32_t generation = h->pulse_gen;
  double start = guest_clock_now_s();
  // A timed wait ends by itself and cannot be part of a deadlock, so it takes no slot; the timeout
  // exit below therefore has nothing to free.
  int slot = timeout == kWaitInfinite ? blocked_enter(tid, 0, &handle, 1) : -1;
  bool reported = false;
  for (;;) {
    wait_slice(slice_cap(timeout, start), timeout != kWaitInfinite);
    // The record may have been reused meanwhile; waits do not detect a closed handle.
    int taken = try_take(h, tid);
    // The take comes before the timeout test, so an object signalled during the last slice wins
    // over the timeout.
    if (taken || h->pulse_gen != generation) {
      --h->waiters;
      blocked_leave(slot);
      return win_ret(cpu, taken == 2 ? kWaitAbandoned : 0, 2);
    }
    if (timed_out(timeout, start)) {
      --h->waiters;
      return win_ret(cpu, kWaitTimeout, 2);
    }
    if (timeout == kWaitInfinite && guest_clock_now_s() - start >= g_stall_seconds) {
      bool stuck = !progress_possible();
      // After the first report the wait continues quietly while some thread can still run. If that
      // changes, the full report is printed again before the deadlock stop.
      if (reported && !stuck) continue;
      vd_log_warn("kernel32: WaitForSingleObject(INFINITE) on %s \"%s\" has waited 30 seconds and nothing has "
                  "signalled it.\n  Reporting rather than hanging: either the guest thread that would signal it is "
                  "not running, or this host never signals that object.\n",
                  h->kind == kHandleThread ? "thread" : k32_waitable_kind_name(h->kind), h->name);
      vd_log_warn("  handle 0x%08x, created by guest 0x%08x, %s-reset\n  signalled %lu time(s) by SetEvent; pulsed "
                  "%lu time(s), of which %lu found NO waiter and were LOST\n  waited on %lu time(s); %d thread(s) "
                  "waiting on it now\n",
                  handle, h->creator, h->manual_reset ? "manual" : "auto", static_cast<unsigned long>(h->set_count),
                  static_cast<unsigned long>(h->pulse_count), static_cast<unsigned long>(h->lost_pulses),
                  static_cast<unsigned long>(h->wait_count), h->waiters);
      if (h->set_count == 0 && h->pulse_count == 0)
        vd_log_warn("  it has NEVER been signalled or pulsed, so nothing was lost -- whatever should signal it has "
                    "not run at all.\n");
      if (stuck) deadlock_stop("WaitForSingleObject(INFINITE)");
      vd_log_warn("  other guest threads can still run, so the wait goes on; it stops the run only if every guest "
                  "thread ends up blocked.\n");
      guest_thread_state_report();
      reported = true;
    }
  }
}

void imp_KERNEL32_WaitForMultipleObjects(X86pCpu* cpu) {
  uint32_t count = win_arg(cpu, 1);
  uint32_t array = win_arg(cpu, 2);
  uint32_t wait_all = win_arg(cpu, 3);
  uint32_t timeout = win_arg(cpu, 4);
  // The upper limit is the size of the two local arrays below. It also keeps count * 4 from
  // overflowing.
  if (count == 0 || count > static_cast<uint32_t>(kHandleMax)) {
    g_last_error = kErrorInvalidParameter;
    return win_ret(cpu, kWaitFailed, 4);
  }
  uint32_t handles[kHandleMax];
  win_copy_in(handles, array, count * 4, "kernel32: WaitForMultipleObjects handle array");
  Handle* recs[kHandleMax];
  for (uint32_t i = 0; i < count; ++i) recs[i] = k32_handle_get(handles[i], kHandleFree);
  uint32_t tid = guest_current_tid();

  // The test made after every slice: the answer, or -1.
  auto attempt = [&]() -> int64_t {
    // Wait-all takes nothing until all objects are ready. Taking them one by one would hold some
    // while waiting for the rest.
    if (wait_all) {
      for (uint32_t i = 0; i < count; ++i)
        if (!ready_for_all(recs[i], tid)) return -1;
      bool abandoned = false;
      for (uint32_t i = 0; i < count; ++i) abandoned |= try_take(recs[i], tid) == 2;
      return abandoned ? kWaitAbandoned : 0;
    }
    // Wait-any takes the first ready object in array order and leaves the others untouched. If
    // indexes 1 and 3 are ready, the answer is 1 and object 3 keeps its signal.
    for (uint32_t i = 0; i < count; ++i)
      if (int taken = try_take(recs[i], tid)) return (taken == 2 ? kWaitAbandoned : 0) + i;
    return -1;
  };

  int64_t got = attempt();
  if (got >= 0) return win_ret(cpu, static_cast<uint32_t>(got), 4);
  if (timeout == 0) return win_ret(cpu, kWaitTimeout, 4);
  // Raised per array entry, and lowered the same way on the one exit of the loop, so the counts
  // balance even when a handle is listed twice.
  for (uint32_t i = 0; i < count; ++i) ++recs[i]->waiters;
  double start = guest_clock_now_s();
  int slot = timeout == kWaitInfinite ? blocked_enter(tid, 0, handles, static_cast<int>(count)) : -1;
  bool reported = false;
  for (;;) {
    wait_slice(slice_cap(timeout, start), timeout != kWaitInfinite);
    got = attempt();
    // A successful take in the last slice is returned even if the timeout has also passed, because
    // got is looked at first when the answer is chosen.
    if (got >= 0 || timed_out(timeout, start)) {
      for (uint32_t i = 0; i < count; ++i) --recs[i]->waiters;
      blocked_leave(slot);
      return win_ret(cpu, got >= 0 ? static_cast<uint32_t>(got) : kWaitTimeout, 4);
    }
    if (timeout == kWaitInfinite && guest_clock_now_s() - start >= g_stall_seconds) {
      bool stuck = !progress_possible();
      if (reported && !stuck) continue;
      vd_log_warn("kernel32: WaitForMultipleObjects(INFINITE, waitAll=%u) on %u object(s) has waited 30 seconds. Each "
                  "of them:\n",
                  wait_all, count);
      for (uint32_t i = 0; i < count; ++i) {
        const Handle* h = recs[i];
        vd_log_warn("  [%u] handle 0x%08x %s \"%s\" count %d, created by guest 0x%08x, set %lu pulsed %lu (%lu lost), "
                    "waited on %lu\n",
                    i, handles[i], h->kind == kHandleThread ? "thread" : k32_waitable_kind_name(h->kind), h->name,
                    h->state, h->creator, static_cast<unsigned long>(h->set_count),
                    static_cast<unsigned long>(h->pulse_count), static_cast<unsigned long>(h->lost_pulses),
                    static_cast<unsigned long>(h->wait_count));
      }
      if (stuck) deadlock_stop("WaitForMultipleObjects(INFINITE)");
      guest_thread_state_report();
      reported = true;
    }
  }
}

void imp_KERNEL32_Sleep(X86pCpu* cpu) {
  uint32_t ms = win_arg(cpu, 1);
  uint32_t site = win_return_address(cpu);
  SleepSite* slot = nullptr;
  // Finds this caller's slot or the first free one. Stopping at a free slot is correct because
  // slots are filled in order and not freed during a run. With no slot left, just the refused
  // count goes up.
  for (SleepSite& s : g_sleep_site) {
    if (s.address == site || s.address == 0) {
      slot = &s;
      break;
    }
  }
  if (slot) {
    slot->address = site;
    ++slot->calls;
    slot->asked_ms += ms;
  } else {
    ++g_sleep_sites_refused;
  }
  double before = guest_clock_now_s();
  guest_sleep_ms(ms);
  double measured = (guest_clock_now_s() - before) * 1000.0;
  // Rounded to the nearest millisecond, unlike wait slices, which drop the fraction: a Sleep
  // measured at 10.6 ms counts as 11.
  uint64_t measured_ms = measured > 0 ? static_cast<uint64_t>(std::llround(measured)) : 0;
  ++g_wait_sleeps;
  g_wait_asked_ms += ms;
  g_wait_slept_ms += measured_ms;
  if (measured_ms > ms && measured_ms - ms > g_wait_worst_oversleep_ms)
    g_wait_worst_oversleep_ms = static_cast<uint32_t>(measured_ms - ms);
  // Timers that came due during the sleep run here, on the sleeping thread, before the guest gets
  // control back.
  winmm_timers_pump();
  win_ret(cpu, 0, 1);
}

// --- Threads ---

void imp_KERNEL32_ResumeThread(X86pCpu* cpu) {
  uint32_t handle = win_arg(cpu, 1);
  // 0xFFFFFFFF is the failure answer, both for a handle that names no guest thread and for a
  // resume that fails, so one test below covers the two cases.
  uint32_t previous = guest_thread_is_thread(handle) ? guest_thread_resume(handle) : 0xFFFFFFFFu;
  if (previous == 0xFFFFFFFFu) {
    bool known = false;
    for (int i = 0; i < g_nresume_reported; ++i) known |= g_resume_reported[i] == handle;
    if (!known) {
      if (g_nresume_reported < kResumeReportedMax) g_resume_reported[g_nresume_reported++] = handle;
      vd_log_error("kernel32: ResumeThread(0x%x) -- that handle names no guest thread. Said once for this handle; a "
                   "spin loop would otherwise print it millions of times. The total is in the thread report.\n",
                   handle);
    }
    g_last_error = kErrorInvalidHandle;
  }
  win_ret(cpu, previous, 1);
}

void imp_KERNEL32_SuspendThread(X86pCpu* cpu) {
  uint32_t handle = win_arg(cpu, 1);
  if (!guest_thread_is_thread(handle)) {
    vd_log_error("kernel32: SuspendThread(0x%x) -- that handle names no guest thread. If it is the MAIN thread, this "
                 "host has no way to suspend it (it is the process) and will not pretend to have done so.\n",
                 handle);
    g_last_error = kErrorInvalidHandle;
    return win_ret(cpu, 0xFFFFFFFFu, 1);
  }
  uint32_t previous = guest_thread_suspend(handle);
  // A real thread handle can still fail to suspend; the same failure value is then returned with
  // the last error set.
  if (previous == 0xFFFFFFFFu) g_last_error = kErrorInvalidHandle;
  win_ret(cpu, previous, 1);
}

// --- Interlocked words: one locked host instruction each, not passed through the watch ---

// The word's host address; an unaligned word (legal on x86, rare) is changed with plain
// accesses, which the guest lock already serialises.
static uint32_t* interlocked_word(uint32_t address, const char* what) {
  // Checks the whole four-byte word before a host pointer is formed, because the caller will
  // access host memory directly through it.
  if (address == 0 || !guest_memory_is_writable(address, 4)) win_guest_fault(what, address, 4, true);
  return reinterpret_cast<uint32_t*>(g_guest_memory_base + address);
}

// Returns the new value and wraps modulo 2^32. The split between atomic and plain access looks at
// the guest address, so it relies on the guest memory base being a multiple of 4.
static uint32_t interlocked_add(uint32_t address, uint32_t delta, const char* what) {
  uint32_t* w = interlocked_word(address, what);
  if (address & 3) {
    uint32_t v;
    memcpy(&v, w, 4);
    v += delta;
    memcpy(w, &v, 4);
    return v;
  }
  return __atomic_add_fetch(w, delta, __ATOMIC_SEQ_CST);
}

void imp_KERNEL32_InterlockedIncrement(X86pCpu* cpu) {
  win_ret(cpu, interlocked_add(win_arg(cpu, 1), 1u, "kernel32: InterlockedIncrement word"), 1);
}

// Adding 0xFFFFFFFF is subtracting 1 modulo 2^32: 5 becomes 4, and 0 becomes 0xFFFFFFFF, which the
// guest reads as -1.
void imp_KERNEL32_InterlockedDecrement(X86pCpu* cpu) {
  win_ret(cpu, interlocked_add(win_arg(cpu, 1), 0xFFFFFFFFu, "kernel32: InterlockedDecrement word"), 1);
}

// Returns the old value, while the increment and decrement calls return the new one.
void imp_KERNEL32_InterlockedExchange(X86pCpu* cpu) {
  uint32_t address = win_arg(cpu, 1);
  uint32_t value = win_arg(cpu, 2);
  uint32_t* w = interlocked_word(address, "kernel32: InterlockedExchange word");
  uint32_t old;
  if (address & 3) {
    memcpy(&old, w, 4);
    memcpy(w, &value, 4);
  } else {
    old = __atomic_exchange_n(w, value, __ATOMIC_SEQ_CST);
  }
  win_ret(cpu, old, 2);
}

namespace vd::native {
const HostImport kKernel32SyncImports[] = {
    {"InitializeCriticalSection", 0, imp_KERNEL32_InitializeCriticalSection},
    {"InitializeCriticalSectionAndSpinCount", 0, imp_KERNEL32_InitializeCriticalSectionAndSpinCount},
    {"DeleteCriticalSection", 0, imp_KERNEL32_DeleteCriticalSection},
    {"EnterCriticalSection", 0, imp_KERNEL32_EnterCriticalSection},
    {"TryEnterCriticalSection", 0, imp_KERNEL32_TryEnterCriticalSection},
    {"LeaveCriticalSection", 0, imp_KERNEL32_LeaveCriticalSection},
    {"CreateEventA", 0, imp_KERNEL32_CreateEventA},
    {"SetEvent", 0, imp_KERNEL32_SetEvent},
    {"ResetEvent", 0, imp_KERNEL32_ResetEvent},
    {"PulseEvent", 0, imp_KERNEL32_PulseEvent},
    {"CreateSemaphoreA", 0, imp_KERNEL32_CreateSemaphoreA},
    {"ReleaseSemaphore", 0, imp_KERNEL32_ReleaseSemaphore},
    {"CreateMutexA", 0, imp_KERNEL32_CreateMutexA},
    {"ReleaseMutex", 0, imp_KERNEL32_ReleaseMutex},
    {"WaitForSingleObject", 0, imp_KERNEL32_WaitForSingleObject},
    {"WaitForMultipleObjects", 0, imp_KERNEL32_WaitForMultipleObjects},
    {"Sleep", 0, imp_KERNEL32_Sleep},
    {"ResumeThread", 0, imp_KERNEL32_ResumeThread},
    {"SuspendThread", 0, imp_KERNEL32_SuspendThread},
    {"InterlockedIncrement", 0, imp_KERNEL32_InterlockedIncrement},
    {"InterlockedDecrement", 0, imp_KERNEL32_InterlockedDecrement},
    {"InterlockedExchange", 0, imp_KERNEL32_InterlockedExchange},
};
// Derived from the array, so a new row needs no second edit.
const size_t kKernel32SyncImportCount = sizeof kKernel32SyncImports / sizeof kKernel32SyncImports[0];
}  // namespace vd::native
