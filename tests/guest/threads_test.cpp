// Guest threads under the real execution engine: two threads spinning in guest code take
// turns at quantum ends, waits hand the lock over and end at their deadline or at a
// broadcast, a thread created suspended runs only once resumed, and the slot table and the
// thread accessors keep their limits.
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "guest/engine_test_support.h"
#include "config/runtime_config.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/engine_glue.h"
#include "guest/guest_clock.h"
#include "guest/guest_heap.h"
#include "guest/guest_stacks.h"
#include "guest/host_imports.h"
#include "win32/kernel32/kernel32_handles.h"
#include "guest/modules.h"
#include "guest/threads.h"
#include "guest/thread_layer.h"
#include "guest/overrides.h"
#include "guest/thunks.h"
#include "tarsel/cvar.h"
#include "tools/fixture-game/test_support.h"

namespace {

using namespace vd::native;

constexpr uint32_t kCode = 0x00400000;
constexpr uint32_t kCodeSize = 0x00300000;  // the stand-in Vordo.exe, at its linked base
constexpr uint32_t kIat = 0x00408000;
constexpr uint32_t kSpinner = 0x00401000;  // 10 x {note(param); spin 20000}; return param
constexpr uint32_t kQuick = 0x00401100;    // note(param); return param
constexpr uint32_t kEnder = 0x00401200;    // _endthreadex(42); ud2

// Every note: which guest thread crossed, with which parameter.
std::mutex g_notes_mutex;
std::vector<std::pair<uint32_t, uint32_t>> g_notes;
int g_broadcast_on_note = 0;

void note(X86pCpu* cpu) {
  uint32_t param = 0;
  guest_memory_try_read(cpu->esp + 4, &param, 4);
  {
    std::lock_guard<std::mutex> lock(g_notes_mutex);
    g_notes.emplace_back(guest_current_tid(), param);
  }
  if (g_broadcast_on_note) guest_cond_broadcast();
  if (param == 88) guest_sleep_ms(20);  // waits inside the import, in the middle of its engine run
  if (param == 77) {  // suspends itself; returns only once another thread resumes it
    uint32_t previous = guest_thread_suspend(guest_thread_current_record()->handle);
    std::lock_guard<std::mutex> lock(g_notes_mutex);
    g_notes.emplace_back(guest_current_tid(), 1000 + previous);
  }
  cpu->esp += 8;  // stdcall, one argument
}

void put(uint32_t address, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(guest_memory_try_write(address, bytes.data(), bytes.size()), 1);
}

std::vector<uint8_t> d32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

void write_code() {
  std::vector<uint8_t> s = {0xBE, 0x0A, 0x00, 0x00, 0x00,  // mov esi, 10
                            0xFF, 0x74, 0x24, 0x04,        // loop: push dword [esp+4]
                            0xFF, 0x15};                   // call [iat]
  for (uint8_t b : d32(kIat)) s.push_back(b);
  s.insert(s.end(), {0xB9, 0x20, 0x4E, 0x00, 0x00,  // mov ecx, 20000
                     0x49, 0x75, 0xFD,              // spin: dec ecx; jnz spin
                     0x4E, 0x75, 0xEB,              // dec esi; jnz loop
                     0x8B, 0x44, 0x24, 0x04,        // mov eax, [esp+4]
                     0xC2, 0x04, 0x00});            // ret 4
  put(kSpinner, s);
  std::vector<uint8_t> q = {0xFF, 0x74, 0x24, 0x04, 0xFF, 0x15};
  for (uint8_t b : d32(kIat)) q.push_back(b);
  q.insert(q.end(), {0x8B, 0x44, 0x24, 0x04, 0xC2, 0x04, 0x00});
  put(kQuick, q);
  std::vector<uint8_t> e = {0x6A, 0x2A, 0xFF, 0x15};
  for (uint8_t b : d32(kIat + 4)) e.push_back(b);
  e.insert(e.end(), {0x0F, 0x0B});
  put(kEnder, e);
}


bool setup_once() {
  static bool ok = [] {
    enginetest::configure_small_engine();
    tarsel::cvar::set_arg("quantum", "64");
    if (guest_memory_init() != 0) return false;
    const int rwx = kGuestProtRead | kGuestProtWrite | kGuestProtExec;
    if (guest_memory_map_fixed(kCode, kCodeSize, rwx) != 0) return false;
    if (guest_heap_init(kGuestHeapBase, 0x01000000) != 0) return false;
    host_imports_register_all();
    uint32_t thunk = x86_native_callback(note, "test", "note", nullptr);
    if (!thunk) return false;
    guest_memory_try_write(kIat, &thunk, 4);
    uint32_t ender = x86_native_thunk("MSVCR71.dll", "_endthreadex");
    if (!ender) return false;
    guest_memory_try_write(kIat + 4, &ender, 4);
    // Vordo.exe is mapped here; the other game modules are records far from everything.
    enginetest::register_game_modules(kCode, kCodeSize);
    if (!enginetest::start_engine()) return false;
    g_fsbase = 0xA0000;
    write_code();
    return true;
  }();
  return ok;
}

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

class GuestThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_once());
    guest_lock();  // the main thread runs under the lock, as main does around the entry point
    g_notes.clear();
    g_broadcast_on_note = 0;
  }
  void TearDown() override {
    for (uint32_t h : handles_) {
      guest_thread_join(h, 0xFFFFFFFFu);
      guest_thread_handle_closed(h);
      k32_handle_free(h);
    }
    guest_unlock();
  }
  uint32_t create(uint32_t start, uint32_t param, int suspended = 0) {
    uint32_t h = guest_thread_create_ex(start, param, 0, suspended, nullptr);
    if (h) handles_.push_back(h);
    return h;
  }
  std::vector<uint32_t> handles_;
};

TEST_F(GuestThreads, TwoSpinningThreadsTakeTurnsAtQuantumEnds) {
  guest_quantum_from_env();
  ASSERT_EQ(guest_quantum_size(), 64u);
  uint32_t before = guest_quantum_count();
  uint32_t a = create(kSpinner, 1), b = create(kSpinner, 2);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(guest_thread_join(a, 0xFFFFFFFFu), 1u);
  EXPECT_EQ(guest_thread_join(b, 0xFFFFFFFFu), 1u);
  uint32_t code = 0;
  EXPECT_EQ(guest_thread_finished(a, &code), 1u);
  EXPECT_EQ(code, 1u) << "the start routine's EAX is the exit code";
  ASSERT_EQ(g_notes.size(), 20u);
  // Neither thread ran its ten rounds in one stretch: they alternated within the run.
  size_t first_two = 0, last_one = 0;
  for (size_t i = 0; i < g_notes.size(); ++i) {
    if (g_notes[i].second == 2 && first_two == 0) first_two = i + 1;
    if (g_notes[i].second == 1) last_one = i + 1;
  }
  EXPECT_LT(first_two, last_one) << "thread 2 never ran before thread 1 finished";
  EXPECT_GT(guest_quantum_count(), before);
  EXPECT_NE(g_notes[0].first, kMainThreadId);
}

TEST_F(GuestThreads, TimedWaitEndsAtItsDeadlineOrAtABroadcast) {
  uint32_t timed_before = 0, signalled_before = 0;
  guest_yield_counts(nullptr, nullptr, &signalled_before, &timed_before);
  double t0 = now_s();
  guest_cond_wait_us(50000);
  double waited = now_s() - t0;
  EXPECT_GE(waited, 0.045);
  uint32_t timed = 0, signalled = 0;
  guest_yield_counts(nullptr, nullptr, &signalled, &timed);
  EXPECT_EQ(timed, timed_before + 1) << "the wait ended at its deadline";

  // A thread's broadcast ends a long wait early; the wait is where it gets the lock. Each
  // wait is a minute long, so one that ended by its deadline is told apart by the counts.
  g_broadcast_on_note = 1;
  uint32_t h = create(kQuick, 7);
  ASSERT_NE(h, 0u);
  t0 = now_s();
  while (g_notes.empty() && now_s() - t0 < 120) guest_cond_wait_us(60000000);
  ASSERT_FALSE(g_notes.empty());
  EXPECT_EQ(g_notes[0].second, 7u);
  uint32_t timed_after = 0, signalled_after = 0;
  guest_yield_counts(nullptr, nullptr, &signalled_after, &timed_after);
  EXPECT_EQ(timed_after, timed) << "a wait ran to its deadline: the broadcast did not end it";
  EXPECT_GT(signalled_after, signalled);
}

// In unbounded mode a wait for a deadline, with no other guest thread able to run, is
// skipped: the guest clock jumps to the deadline. A thread that can run keeps the wait real;
// without unbounded mode the wait is counted as idle and slept.
TEST_F(GuestThreads, UnboundedModeSkipsOnlyWaitsNoOtherThreadCanUse) {
  struct Restore {
    ~Restore() { guest_clock_set_unbounded(0); }
  } restore;
  guest_clock_set_unbounded(1);
  GuestClockCounters before = guest_clock_counters();
  // What was skipped is counted: the deadline less the host time spent before the skip,
  // which the host readings around the sleep bound.
  double real0 = now_s(), guest0 = guest_clock_now_s();
  guest_sleep_ms(3000);
  double guest_spent = guest_clock_now_s() - guest0, real_spent = now_s() - real0;
  GuestClockCounters after = guest_clock_counters();
  EXPECT_EQ(after.skips, before.skips + 1);
  EXPECT_GE(guest_spent, 3.0);
  EXPECT_LE(after.skipped_s - before.skipped_s, 3.0 + 1e-6);
  EXPECT_GE(after.skipped_s - before.skipped_s, 3.0 - real_spent - 1e-6)
      << "the sleep was spent for real: " << real_spent << " s";

  // A timed join of a thread that cannot run (created suspended) is idle too.
  uint32_t h = create(kQuick, 4, 1);
  ASSERT_NE(h, 0u);
  before = guest_clock_counters();
  real0 = now_s();
  guest0 = guest_clock_now_s();
  EXPECT_EQ(guest_thread_join(h, 5000), 0u);
  EXPECT_GE(guest_clock_now_s() - guest0, 5.0);
  real_spent = now_s() - real0;
  EXPECT_EQ(guest_clock_counters().skips, before.skips + 1);
  EXPECT_LE(guest_clock_counters().skipped_s - before.skipped_s, 5.0 + 1e-6);
  EXPECT_GE(guest_clock_counters().skipped_s - before.skipped_s, 5.0 - real_spent - 1e-6)
      << real_spent << " s real";

  // Once resumed it can run: no skip, whoever waits.
  EXPECT_EQ(guest_thread_resume(h), 1u);
  before = guest_clock_counters();
  EXPECT_EQ(guest_idle_skip_to(guest_clock_now_s() + 1.0), 0);
  EXPECT_EQ(guest_clock_counters().skips, before.skips);
  EXPECT_EQ(guest_thread_join(h, 0xFFFFFFFFu), 1u);
  ASSERT_EQ(g_notes.size(), 1u);

  // Not unbounded: offered and counted, never skipped.
  guest_clock_set_unbounded(0);
  before = guest_clock_counters();
  EXPECT_EQ(guest_idle_skip_to(guest_clock_now_s() + 1.0), 0);
  after = guest_clock_counters();
  EXPECT_EQ(after.idle_calls, before.idle_calls + 1);
  EXPECT_EQ(after.skips, before.skips);
  EXPECT_EQ(after.skew_s, before.skew_s);
}

TEST_F(GuestThreads, SuspendedThreadRunsOnlyOnceResumed) {
  uint32_t h = create(kQuick, 9, 1);
  ASSERT_NE(h, 0u);
  guest_sleep_ms(30);
  EXPECT_TRUE(g_notes.empty()) << "a suspended thread ran";
  EXPECT_EQ(guest_thread_finished(h, nullptr), 0u);
  EXPECT_EQ(guest_thread_suspend(h), 1u) << "previous count of a created-suspended thread";
  EXPECT_EQ(guest_thread_resume(h), 2u);
  guest_sleep_ms(10);
  EXPECT_TRUE(g_notes.empty()) << "one nested suspend remains";
  EXPECT_EQ(guest_thread_resume(h), 1u) << "now runnable";
  EXPECT_EQ(guest_thread_join(h, 0xFFFFFFFFu), 1u);
  ASSERT_EQ(g_notes.size(), 1u);
  EXPECT_EQ(guest_thread_resume(h), 0u) << "resuming a thread that is not suspended changes nothing";
  GuestThreadTotals t{};
  guest_thread_totals(&t);
  EXPECT_GE(t.resume_noops, 1u);
  EXPECT_EQ(guest_thread_suspend(0x7777), 0xFFFFFFFFu);
  EXPECT_EQ(guest_thread_resume(0x7777), 0xFFFFFFFFu);
}

TEST_F(GuestThreads, ThreadSuspendingItselfWaitsForAResume) {
  uint32_t h = create(kQuick, 77);
  ASSERT_NE(h, 0u);
  GuestThread* t = k32_thread_record(h);
  for (double t0 = now_s(); t->state != kThreadSuspended && now_s() - t0 < 60;) guest_sleep_ms(5);
  ASSERT_EQ(t->state, uint32_t(kThreadSuspended));
  EXPECT_EQ(g_notes.size(), 1u) << "the suspend has not returned";
  EXPECT_EQ(guest_thread_finished(h, nullptr), 0u);
  EXPECT_EQ(guest_thread_resume(h), 1u);
  EXPECT_EQ(guest_thread_join(h, 0xFFFFFFFFu), 1u);
  ASSERT_EQ(g_notes.size(), 2u);
  EXPECT_EQ(g_notes[1].second, 1000u) << "SuspendThread answered the previous count 0";
}

TEST_F(GuestThreads, AThreadWaitingInsideAnImportLetsAnotherRunGuestCode) {
  uint32_t a = create(kQuick, 88), b = create(kSpinner, 2);
  EXPECT_EQ(guest_thread_join(a, 0xFFFFFFFFu), 1u);
  EXPECT_EQ(guest_thread_join(b, 0xFFFFFFFFu), 1u);
  uint32_t code = 0;
  guest_thread_finished(a, &code);
  EXPECT_EQ(code, 88u) << "the waiting thread's guest state survived the other's run";
  guest_thread_finished(b, &code);
  EXPECT_EQ(code, 2u);
  EXPECT_EQ(g_notes.size(), 11u);
}

TEST_F(GuestThreads, EngineThreadReportFindsNoManagerInUnmappedMemory) {
  testing::internal::CaptureStderr();
  guest_engine_thread_report();
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("engine threads: the singleton slot computes to 0x4"), std::string::npos) << out;
  EXPECT_NE(out.find("which is not readable guest memory (libQVCore.dll at 0x"), std::string::npos) << out;
  uint32_t h = create(kQuick, 1);
  guest_thread_join(h, 0xFFFFFFFFu);
  testing::internal::CaptureStderr();
  guest_thread_report();
  out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("created,"), std::string::npos) << out;
  EXPECT_NE(out.find("the guest mutex was contended"), std::string::npos);
}

TEST_F(GuestThreads, SlotTableIsBoundedAndReapingFreesASlot) {
  std::vector<uint32_t> mine;
  for (int i = 0; i < kMaxThreads; ++i) {
    uint32_t h = create(kQuick, 100 + i, 1);
    if (h) mine.push_back(h);
  }
  ASSERT_EQ(mine.size(), size_t(kMaxThreads));
  EXPECT_EQ(guest_thread_create_ex(kQuick, 0, 0, 1, nullptr), 0u) << "the 17th concurrent thread";
  for (uint32_t h : mine) guest_thread_resume(h);
  for (uint32_t h : mine) EXPECT_EQ(guest_thread_join(h, 0xFFFFFFFFu), 1u);
  // Finished threads keep their slots until their last handle closes.
  EXPECT_EQ(guest_thread_create_ex(kQuick, 0, 0, 1, nullptr), 0u);
  uint32_t h0 = mine[0];
  guest_thread_handle_closed(h0);
  k32_handle_free(h0);
  handles_.erase(handles_.begin());
  uint32_t tid = 0;
  uint32_t again = create(kQuick, 55, 0);
  ASSERT_NE(again, 0u);
  (void)tid;
  EXPECT_EQ(guest_thread_join(again, 0xFFFFFFFFu), 1u);
}

TEST_F(GuestThreads, IdsStacksAndTheMainThread) {
  EXPECT_EQ(guest_current_tid(), kMainThreadId);
  // The image's reserve (rounded to 64 KiB; 0x40000 when none was read), or the thread's
  // own size (rounded to 4 KiB) when larger.
  struct Row {
    uint32_t image, asked, bytes;
  };
  const Row rows[] = {{0, 0, 0x40000},          {0, 5000, 0x40000},         {0, 0x50001, 0x51000},
                      {0x100000, 0, 0x100000},  {0x100000, 0x80000, 0x100000}, {0x100000, 0x200000, 0x200000},
                      {0x12345, 0, 0x20000},    {0x12345, 0x20001, 0x21000}};
  for (const Row& r : rows) {
    guest_stack_set_image_reserve(r.image);
    EXPECT_EQ(guest_thread_stack_bytes(r.asked), r.bytes) << std::hex << r.image << " " << r.asked;
  }
  guest_stack_set_image_reserve(0x100000);
  uint32_t t1 = 0, t2 = 0;
  uint32_t a = guest_thread_create_ex(kQuick, 1, 5000, 0, &t1);
  uint32_t b = guest_thread_create_ex(kQuick, 2, 0x180000, 0, &t2);
  guest_stack_set_image_reserve(0);
  handles_.push_back(a);
  handles_.push_back(b);
  EXPECT_EQ(t2, t1 + 1) << "ids in creation order";
  EXPECT_GE(t1, kFirstThreadId);
  const GuestThread* ra = k32_thread_record(a);
  EXPECT_EQ(ra->stack_size, 0x100000u);
  EXPECT_EQ(k32_thread_record(b)->stack_size, 0x180000u);
  // Each stack has a no-access guard page right below it, which names its thread.
  EXPECT_EQ(guest_memory_page_state(ra->stack - 1), kGuestPageMapped) << "mapped, no access";
  EXPECT_TRUE(guest_memory_is_writable(ra->stack, ra->stack_size));
  GuestStackOwner owner{};
  ASSERT_TRUE(guest_stack_guard_hit(ra->stack - 4, &owner));
  EXPECT_EQ(owner.tid, t1);
  EXPECT_FALSE(owner.is_main);
  EXPECT_EQ(owner.high, ra->stack + ra->stack_size);
  EXPECT_FALSE(guest_stack_guard_hit(ra->stack, nullptr));
  EXPECT_FALSE(guest_stack_guard_hit(ra->stack - 4097, nullptr));
  // _endthreadex on the main thread is refused and returns.
  guest_thread_exit(5);
  EXPECT_EQ(guest_current_tid(), kMainThreadId);
  EXPECT_STREQ(guest_thread_state_name(3), "in a WAIT (condition variable)");
  EXPECT_STREQ(guest_thread_state_name(9), "new");
}

// The thread's last crossing as the heartbeat and the watch line read it: the thunk's name and
// address, and its time on the coarse clock, which moves only with a host reading: right after
// the crossing it was 0.0s ago, after a reading it is the time since.
TEST_F(GuestThreads, TheLastCrossingIsWhatTheReportsShow) {
  uint32_t thunk = 0;
  ASSERT_EQ(guest_memory_try_read(kIat, &thunk, 4), 1);
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  cpu.esp = kCode + kCodeSize - 0x100;
  put(cpu.esp + 4, d32(5));
  const double real0 = now_s();
  guest_clock_now_s();
  ASSERT_EQ(x86_native_thunk_call(thunk, &cpu), 1);
  const char* name = nullptr;
  uint32_t address = 0;
  double ago = -1;
  ASSERT_EQ(guest_thread_last_crossing(&name, &address, &ago), 1);
  EXPECT_STREQ(name, "note");
  EXPECT_EQ(address, thunk);
  EXPECT_EQ(ago, 0.0) << "no host reading since the crossing";
  {
    fixture::LogCapture log;
    guest_thread_state_report();
    char line[96];
    snprintf(line, sizeof line, "last crossed into note at guest 0x%08x, 0.0s ago", thunk);
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
  }
  timespec pause{0, 30000000};
  nanosleep(&pause, nullptr);
  guest_clock_now_s();
  ASSERT_EQ(guest_thread_last_crossing(nullptr, nullptr, &ago), 1);
  EXPECT_GE(ago, 0.03);
  EXPECT_LE(ago, now_s() - real0 + 1e-6) << "more than the host time since before the crossing";
}

TEST_F(GuestThreads, EndthreadexEndsOnlyTheCreatedThread) {
  uint32_t h = create(kEnder, 0);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(guest_thread_join(h, 0xFFFFFFFFu), 1u);
  uint32_t code = 0;
  EXPECT_EQ(guest_thread_finished(h, &code), 1u);
  EXPECT_EQ(code, 42u);
  // The lock went with it: another thread runs afterwards.
  uint32_t after = create(kQuick, 3);
  EXPECT_EQ(guest_thread_join(after, 0xFFFFFFFFu), 1u);
  ASSERT_EQ(g_notes.size(), 1u);
  EXPECT_EQ(g_notes[0].second, 3u);
}

TEST(GuestThreadReadiness, WhichRecordsAreReady) {
  struct Case {
    uint32_t state;
    int32_t suspend;
    uint32_t signalled;
    double deadline;
    bool ready;
  };
  const Case cases[] = {
      {kThreadNew, 0, 0, 0, true},         {kThreadNew, 1, 0, 0, false},
      {kThreadSuspended, 0, 0, 0, true},   {kThreadSuspended, 2, 0, 0, false},
      {kThreadWaiting, 0, 1, INFINITY, true}, {kThreadWaiting, 0, 0, 5.0, true},
      {kThreadWaiting, 0, 0, 50.0, false}, {kThreadRunning, 0, 0, 0, false},
      {kThreadBlocking, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    GuestThread t{};
    t.in_use = 1;
    t.state = c.state;
    t.suspend_count = c.suspend;
    t.signalled = c.signalled;
    t.wait_deadline = c.deadline;
    EXPECT_EQ(guest_thread_ready_to_run(&t, 10.0), c.ready) << c.state << " " << c.suspend;
    t.finished = 1;
    EXPECT_FALSE(guest_thread_ready_to_run(&t, 10.0));
  }
  GuestThread self{};
  self.in_use = 1;
  EXPECT_FALSE(guest_thread_others_live(1, &self));
  EXPECT_TRUE(guest_thread_others_live(2, &self));
  EXPECT_TRUE(guest_thread_others_live(1, nullptr));
}

}  // namespace
