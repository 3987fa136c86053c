// KERNEL32 synchronisation as the guest sees it: critical-section words, semaphore and
// mutex refusals, wait results (0, 258, WAIT_ABANDONED, indexes), multimedia timers run in
// wait slices and after Sleep, and the INFINITE-wait stop that happens only when no guest
// thread can make progress. The 30 s stall threshold is shortened to a fifth of a second so
// that the stall paths run quickly.
#include "win32/kernel32/kernel32_sync.h"

#include <vector>

#include "win32/kernel32/kernel32_test_support.h"
#include "guest/guest_clock.h"
#include "guest/dll_boundary.h"
#include "win32/kernel32/kernel32_handles.h"
#include "win32/winmm/winmm.h"

// The guest lock, when the thread layer is linked: waits release and retake it, so a test
// thread holds it like a guest thread does.
void guest_lock() __attribute__((weak));
void guest_unlock() __attribute__((weak));

using namespace vd::native;
using k32test::GuestCall;
using k32test::LogCapture;

namespace {

struct GuestCallRecord {
  uint32_t fn;
  std::vector<uint32_t> args;
  double at;
};
std::vector<GuestCallRecord> g_calls;
uint32_t g_signal_on_call = 0;  // an event the fake guest callback sets, 0 none
int g_signal_after = 0;

uint32_t fake_guest(uint32_t fn, const uint32_t* args, int count) {
  g_calls.push_back({fn, std::vector<uint32_t>(args, args + count), guest_clock_now_s()});
  if (g_signal_on_call && static_cast<int>(g_calls.size()) >= g_signal_after) {
    GuestCall inner;
    inner.call(imp_KERNEL32_SetEvent, {g_signal_on_call});
  }
  return 0;
}

constexpr double kStall = 0.2;

class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    k32_handles_reset_for_tests();
    k32_sync_reset_for_tests();
    k32_sync_set_stall_seconds_for_tests(kStall);
    winmm_reset_for_tests();
    guest_clock_set_unbounded(1);
    win_set_guest_caller_for_tests(fake_guest);
    g_calls.clear();
    g_signal_on_call = 0;
    g_signal_after = 0;
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    if (guest_lock) guest_lock();
  }
  void TearDown() override {
    if (guest_unlock) guest_unlock();
    win_set_guest_caller_for_tests(nullptr);
  }

  uint32_t make(HostImportFn fn, std::initializer_list<uint32_t> args) {
    g.call(fn, args);
    return g.eax();
  }
  uint32_t event(bool manual, bool set) { return make(imp_KERNEL32_CreateEventA, {0, manual, set, 0}); }
  uint32_t wait(uint32_t h, uint32_t ms) { return make(imp_KERNEL32_WaitForSingleObject, {h, ms}); }
  GuestCall g;
};

TEST_F(Sync, CriticalSectionWordsFollowEnterAndLeave) {
  uint32_t cs = g.alloc(24);
  g.call(imp_KERNEL32_InitializeCriticalSection, {cs});
  EXPECT_EQ(GuestCall::get32(cs + 4), 0xFFFFFFFFu);
  g.call(imp_KERNEL32_EnterCriticalSection, {cs});
  g.call(imp_KERNEL32_EnterCriticalSection, {cs});
  EXPECT_EQ(GuestCall::get32(cs + 8), 2u);
  EXPECT_EQ(GuestCall::get32(cs + 12), 999u);
  g.call(imp_KERNEL32_LeaveCriticalSection, {cs});
  EXPECT_EQ(GuestCall::get32(cs + 8), 1u);
  EXPECT_EQ(GuestCall::get32(cs + 12), 999u);  // still owned
  g.call(imp_KERNEL32_TryEnterCriticalSection, {cs});
  EXPECT_EQ(g.eax(), 1u);
  g.call(imp_KERNEL32_LeaveCriticalSection, {cs});
  g.call(imp_KERNEL32_LeaveCriticalSection, {cs});
  EXPECT_EQ(GuestCall::get32(cs + 12), 0u);
  EXPECT_EQ(GuestCall::get32(cs + 4), 0xFFFFFFFFu);
  // Another thread's section cannot be taken.
  GuestCall::put32(cs + 12, 1000);
  GuestCall::put32(cs + 8, 1);
  g.call(imp_KERNEL32_TryEnterCriticalSection, {cs});
  EXPECT_EQ(g.eax(), 0u);
}

TEST_F(Sync, ForeignAndOrphanLeavesChangeNothingAndAreNamedOnce) {
  LogCapture log;
  uint32_t cs = g.alloc(24);
  g.call(imp_KERNEL32_InitializeCriticalSection, {cs});
  GuestCall::put32(cs + 12, 1000);
  GuestCall::put32(cs + 8, 3);
  for (int i = 0; i < 3; ++i) g.call(imp_KERNEL32_LeaveCriticalSection, {cs});
  EXPECT_EQ(GuestCall::get32(cs + 12), 1000u);
  EXPECT_EQ(GuestCall::get32(cs + 8), 3u);
  EXPECT_EQ(log.count("which guest thread 1000 owns"), 1);
  uint32_t orphan = g.alloc(24);
  g.call(imp_KERNEL32_InitializeCriticalSection, {orphan});
  g.call(imp_KERNEL32_LeaveCriticalSection, {orphan});
  g.call(imp_KERNEL32_LeaveCriticalSection, {orphan});
  EXPECT_EQ(log.count("which nobody owns"), 1);
  k32_critsec_report();
  EXPECT_EQ(log.count("2 Leave(s) found no owner, 3 named another thread's section, 0 Delete(s)"), 1);
}

TEST_F(Sync, DeleteWhileHeldIsCountedNamedOnceAndResets) {
  LogCapture log;
  uint32_t cs = g.alloc(24);
  g.call(imp_KERNEL32_InitializeCriticalSectionAndSpinCount, {cs, 4000});
  EXPECT_EQ(g.eax(), 1u);
  g.call(imp_KERNEL32_EnterCriticalSection, {cs});
  g.call(imp_KERNEL32_DeleteCriticalSection, {cs});
  EXPECT_EQ(GuestCall::get32(cs + 12), 0u);
  EXPECT_EQ(GuestCall::get32(cs + 8), 0u);
  EXPECT_EQ(GuestCall::get32(cs + 4), 0xFFFFFFFFu);
  EXPECT_EQ(log.count("while guest thread 999 still owns it (1 deep)"), 1);
  g.call(imp_KERNEL32_LeaveCriticalSection, {cs});  // the owner's Leave now finds no owner
  EXPECT_EQ(log.count("which nobody owns"), 0);    // the section was already named once
  k32_critsec_report();
  EXPECT_EQ(log.count("1 enter(s), 0 of which had to WAIT"), 1);
  EXPECT_EQ(log.count("1 Leave(s) found no owner, 0 named another thread's section, 1 Delete(s)"), 1);
}

TEST_F(Sync, SemaphoreRefusesToPassItsMaximum) {
  uint32_t sem = make(imp_KERNEL32_CreateSemaphoreA, {0, 1, 1, 0});
  uint32_t prev = g.alloc(4);
  struct Case {
    uint32_t count;
    uint32_t eax;
    uint32_t error;
  } const cases[] = {{1, 0, 87}, {0, 0, 87}, {0xFFFFFFFF, 0, 87}};
  for (const Case& c : cases) {
    g_last_error = 0;
    g.call(imp_KERNEL32_ReleaseSemaphore, {sem, c.count, prev});
    EXPECT_EQ(g.eax(), c.eax);
    EXPECT_EQ(g_last_error, c.error);
  }
  EXPECT_EQ(wait(sem, 0), 0u);  // the count stayed 1
  EXPECT_EQ(wait(sem, 0), 258u);
  g.call(imp_KERNEL32_ReleaseSemaphore, {sem, 1, prev});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(GuestCall::get32(prev), 0u);
}

TEST_F(Sync, MutexOwnershipAndRecursion) {
  uint32_t m = make(imp_KERNEL32_CreateMutexA, {0, 1, g.str("ring")});
  EXPECT_EQ(wait(m, 0), 0u);  // the owner takes it again: depth 2
  g.call(imp_KERNEL32_ReleaseMutex, {m});
  EXPECT_EQ(g.eax(), 1u);
  g.call(imp_KERNEL32_ReleaseMutex, {m});
  EXPECT_EQ(g.eax(), 1u);
  g_last_error = 0;
  g.call(imp_KERNEL32_ReleaseMutex, {m});  // not held any more
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(g_last_error, 288u);
  // Held by another thread: not releasable here, not takeable.
  Handle* h = k32_handle_get(m, kHandleMutex);
  h->owner = 1000;
  h->state = 1;
  g.call(imp_KERNEL32_ReleaseMutex, {m});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(wait(m, 0), 258u);
  // That thread ends holding it: the next take says WAIT_ABANDONED, the one after 0.
  k32_mutexes_abandon(1000);
  EXPECT_EQ(wait(m, 0), 0x80u);
  EXPECT_EQ(h->owner, 999u);
  g.call(imp_KERNEL32_ReleaseMutex, {m});
  EXPECT_EQ(wait(m, 0), 0u);
  g.call(imp_KERNEL32_ReleaseMutex, {m});
  // In a wait for any of several, the abandoned one's index comes with 0x80.
  uint32_t e = event(false, false);
  h->owner = 1000;
  h->state = 1;
  k32_mutexes_abandon(1000);
  uint32_t arr = g.alloc(8);
  GuestCall::put32(arr, e);
  GuestCall::put32(arr + 4, m);
  g.call(imp_KERNEL32_WaitForMultipleObjects, {2, arr, 0, 0});
  EXPECT_EQ(g.eax(), 0x81u);
}

TEST_F(Sync, EventResetKinds) {
  struct Case {
    bool manual;
    uint32_t second;
  } const cases[] = {{false, 258}, {true, 0}};
  for (const Case& c : cases) {
    uint32_t e = event(c.manual, true);
    EXPECT_EQ(wait(e, 0), 0u);
    EXPECT_EQ(wait(e, 0), c.second);
    g.call(imp_KERNEL32_ResetEvent, {e});
    EXPECT_EQ(wait(e, 0), 258u);
  }
}

TEST_F(Sync, ZeroTimeoutAnswersAtOnceAndRunsNoTimer) {
  uint32_t e = event(false, false);
  g.call(imp_WINMM_timeSetEvent, {1, 0, 0x5000, 0, 1});
  g_timer[0].due = 0;  // overdue
  EXPECT_EQ(wait(e, 0), 258u);
  EXPECT_TRUE(g_calls.empty());
}

// The timer fires about every 10 ms through the wait. Its times are judged by the guest
// clock readings its calls carry: a periodic timer is next due a period after the pump that
// ran it, and a slice ends at the ms after the timer is due (idle slices are skipped in
// unbounded mode), so a gap between calls is at most 11 ms plus whatever host time the wait
// spent; and the last call is within a period of the wait's end.
TEST_F(Sync, FiniteWaitRunsAPeriodicTimerInItsSlices) {
  uint32_t e = event(false, false);
  const uint64_t host_before = guest_clock_host_ns();
  const double set_at = guest_clock_now_s();
  g.call(imp_WINMM_timeSetEvent, {10, 0, 0x5000, 0x77, 1});
  uint32_t id = g.eax();
  double start = guest_clock_now_s();
  EXPECT_EQ(wait(e, 100), 258u);
  const double end = guest_clock_now_s();
  const double host_spent = double(guest_clock_host_ns() - host_before) / 1e9;
  EXPECT_GE(end - start, 0.1);
  ASSERT_FALSE(g_calls.empty());
  EXPECT_LE(double(g_calls.size()), (end - set_at) / 0.01 + 1e-6) << "more than once a period";
  double previous = set_at;
  for (const GuestCallRecord& call : g_calls) {
    EXPECT_LE(call.at - previous, 0.011 + host_spent + 1e-6) << "a period passed without a call";
    previous = call.at;
  }
  EXPECT_GT(g_calls.back().at, start + 0.09 - 1e-9) << "the timer stopped before the wait ended";
  EXPECT_EQ(g_calls[0].fn, 0x5000u);
  EXPECT_EQ(g_calls[0].args, (std::vector<uint32_t>{id, 0, 0x77, 0, 0}));
  EXPECT_EQ(k32_handle_get(e, kHandleEvent)->waiters, 0);
  uint32_t sleeps = 0;
  kernel32_wait_counts(&sleeps, nullptr, nullptr, nullptr);
  EXPECT_GE(sleeps, g_calls.size()) << "one call at most per slice";
}

TEST_F(Sync, WaitForMultipleObjects) {
  uint32_t a = event(false, true), b = event(false, true);
  uint32_t arr = g.alloc(8);
  GuestCall::put32(arr, a);
  GuestCall::put32(arr + 4, b);
  g.call(imp_KERNEL32_WaitForMultipleObjects, {2, arr, 0, 0});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(wait(b, 0), 0u);  // only the first was taken
  g.call(imp_KERNEL32_WaitForMultipleObjects, {2, arr, 0, 0});
  EXPECT_EQ(g.eax(), 258u);
  g.call(imp_KERNEL32_SetEvent, {b});
  g.call(imp_KERNEL32_WaitForMultipleObjects, {2, arr, 0, 0});
  EXPECT_EQ(g.eax(), 1u);
  // Wait all: nothing is taken until every one is ready.
  g.call(imp_KERNEL32_SetEvent, {a});
  g.call(imp_KERNEL32_WaitForMultipleObjects, {2, arr, 1, 0});
  EXPECT_EQ(g.eax(), 258u);
  EXPECT_EQ(wait(a, 0), 0u);
  g.call(imp_KERNEL32_SetEvent, {a});
  g.call(imp_KERNEL32_SetEvent, {b});
  g.call(imp_KERNEL32_WaitForMultipleObjects, {2, arr, 1, 0});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(wait(a, 0), 258u);
  EXPECT_EQ(wait(b, 0), 258u);
  for (uint32_t bad : {0u, 257u}) {
    g_last_error = 0;
    g.call(imp_KERNEL32_WaitForMultipleObjects, {bad, arr, 0, 0});
    EXPECT_EQ(g.eax(), 0xFFFFFFFFu);
    EXPECT_EQ(g_last_error, 87u);
  }
}

TEST_F(Sync, PulseWithNobodyWaitingIsLostAndSaidOnce) {
  LogCapture log;
  uint32_t e = event(true, false);
  g.call(imp_KERNEL32_PulseEvent, {e});
  g.call(imp_KERNEL32_PulseEvent, {e});
  EXPECT_EQ(wait(e, 0), 258u);
  EXPECT_EQ(log.count("with NOBODY waiting"), 1);
  uint32_t sent = 0, lost = 0;
  kernel32_pulse_counts(&sent, &lost);
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(lost, 2u);
}

TEST_F(Sync, SleepZeroStillRunsDueTimersAndIsCensused) {
  g.call(imp_WINMM_timeSetEvent, {5, 0, 0x6000, 0, 0});
  g_timer[0].due = guest_clock_now_s() - 1;
  g.call(imp_KERNEL32_Sleep, {0});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(g_calls.size(), 1u);
  LogCapture log;
  g.call(imp_KERNEL32_Sleep, {20});
  kernel32_sleep_site_report();
  EXPECT_EQ(log.count("Sleep from guest 0x00401234: 2 call(s), 20 ms asked"), 1);
}

TEST_F(Sync, InfiniteWaitOutlastsTheStallWhileATimerCanStillSignal) {
  LogCapture log;
  uint32_t e = event(false, false);
  g.call(imp_WINMM_timeSetEvent, {10, 0, 0x7000, 0, 1});  // periodic: progress stays possible
  g_signal_on_call = e;
  g_signal_after = 40;  // about 0.4 s: after the stall report
  double start = guest_clock_now_s();
  EXPECT_EQ(wait(e, 0xFFFFFFFF), 0u);
  EXPECT_GE(guest_clock_now_s() - start, kStall);
  EXPECT_GE(g_calls.size(), 40u);
  EXPECT_EQ(log.count("has waited 30 seconds and nothing has signalled it"), 1);
  EXPECT_EQ(log.count("the wait goes on"), 1);
}

TEST_F(Sync, InfiniteWaitWithNoPossibleProgressStopsNamingTheWait) {
  uint32_t e = make(imp_KERNEL32_CreateEventA, {0, 0, 0, g.str("loader ready")});
  EXPECT_DEATH(wait(e, 0xFFFFFFFF),
               "no guest thread can make progress.*guest thread 999 waits on handle 0x00000001: event \"loader ready\"");
}

TEST_F(Sync, SectionHeldByAThreadThatCannotRunIsADeadlock) {
  uint32_t cs = g.alloc(24);
  g.call(imp_KERNEL32_InitializeCriticalSection, {cs});
  GuestCall::put32(cs + 12, 1003);  // owned by a thread that no longer runs
  GuestCall::put32(cs + 8, 2);
  EXPECT_DEATH(g.call(imp_KERNEL32_EnterCriticalSection, {cs}),
               "has waited 30s to enter the critical section at 0x[0-9a-f]+, owned by guest thread 1003 with a "
               "recursion count of 2.*EnterCriticalSection: no guest thread can make progress.*guest thread 999 "
               "waits to enter the critical section at 0x[0-9a-f]+, owned by guest thread 1003");
}

TEST_F(Sync, ALiveTimerDoesNotSaveASectionWaitBecauseNothingPumpsIt) {
  uint32_t cs = g.alloc(24);
  g.call(imp_KERNEL32_InitializeCriticalSection, {cs});
  GuestCall::put32(cs + 12, 1003);
  GuestCall::put32(cs + 8, 1);
  g.call(imp_WINMM_timeSetEvent, {1000, 0, 0x7000, 0, 1});
  EXPECT_DEATH(g.call(imp_KERNEL32_EnterCriticalSection, {cs}), "no guest thread can make progress");
}

TEST_F(Sync, ResumeOfANonThreadHandleIsRefusedAndSaidOncePerHandle) {
  LogCapture log;
  uint32_t e = event(false, false);
  for (int i = 0; i < 3; ++i) {
    g_last_error = 0;
    g.call(imp_KERNEL32_ResumeThread, {e});
    EXPECT_EQ(g.eax(), 0xFFFFFFFFu);
    EXPECT_EQ(g_last_error, 6u);
  }
  EXPECT_EQ(log.count("ResumeThread(0x1) -- that handle names no guest thread"), 1);
  g.call(imp_KERNEL32_SuspendThread, {e});
  EXPECT_EQ(g.eax(), 0xFFFFFFFFu);
}

TEST_F(Sync, InterlockedWords) {
  uint32_t w = g.alloc(4);
  GuestCall::put32(w, 0xFFFFFFFF);
  g.call(imp_KERNEL32_InterlockedIncrement, {w});
  EXPECT_EQ(g.eax(), 0u);
  g.call(imp_KERNEL32_InterlockedDecrement, {w});
  EXPECT_EQ(g.eax(), 0xFFFFFFFFu);
  g.call(imp_KERNEL32_InterlockedExchange, {w, 42});
  EXPECT_EQ(g.eax(), 0xFFFFFFFFu);
  EXPECT_EQ(GuestCall::get32(w), 42u);
  uint32_t odd = g.alloc(8) + 1;  // unaligned words work too
  GuestCall::put32(odd, 41);
  g.call(imp_KERNEL32_InterlockedIncrement, {odd});
  EXPECT_EQ(g.eax(), 42u);
  g.call(imp_KERNEL32_InterlockedExchange, {odd, 7});
  EXPECT_EQ(g.eax(), 42u);
  EXPECT_EQ(GuestCall::get32(odd), 7u);
  EXPECT_DEATH(g.call(imp_KERNEL32_InterlockedIncrement, {0}), "InterlockedIncrement word: guest pointer 0x00000000");
}

}  // namespace
