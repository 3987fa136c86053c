// KERNEL32 TLS rows, time sources and thread attributes.
#include "win32/kernel32/kernel32_tls.h"

#include <time.h>

#include <cstdint>
#include <vector>

#include "win32/kernel32/kernel32_test_support.h"
#include "guest/guest_clock.h"
#include "guest/dll_boundary.h"
#include "win32/winmm/winmm.h"

using namespace vd::native;
using k32test::GuestCall;

namespace {

// Kept at file scope because the hook that updates it is a plain function and cannot carry state;
// a test zeroes it before use.
int g_guest_calls = 0;
// Takes the place of running guest code: it counts the call, ignores the target and arguments, and
// answers 0.
uint32_t count_calls(uint32_t, const uint32_t*, int) {
  ++g_guest_calls;
  return 0;
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    k32_tls_reset_for_tests();
    winmm_reset_for_tests();
    guest_clock_set_unbounded(1);
    // Cleared so that an error seen in a test was set by that test.
    g_last_error = 0;
    testing::FLAGS_gtest_death_test_style = "threadsafe";
  }
  // Each call starts with a fresh CPU record whose EAX is a marker, so an entry point that fails
  // to write its result cannot pass on an old one.
  uint32_t run(HostImportFn fn, std::initializer_list<uint32_t> args) {
    g.call(fn, args);
    return g.eax();
  }
  GuestCall g;
};

TEST_F(Tls, IndexesAreReusedLowestFirstAndClearedInEveryRow) {
  EXPECT_EQ(run(imp_KERNEL32_TlsAlloc, {}), 0u);
  EXPECT_EQ(run(imp_KERNEL32_TlsAlloc, {}), 1u);
  EXPECT_EQ(run(imp_KERNEL32_TlsSetValue, {0, 0x1111}), 1u);
  // The value above went into row 16, the row in use after a reset, as the peek below confirms.
  // Moving to row 3 gives index 0 a second value in another row.
  k32_tls_switch(3);
  EXPECT_EQ(run(imp_KERNEL32_TlsSetValue, {0, 0x3333}), 1u);
  EXPECT_EQ(run(imp_KERNEL32_TlsFree, {0}), 1u);
  EXPECT_EQ(k32_tls_peek(16, 0), 0x1111u);  // freed values stay until the index is taken again
  // Index 1 is still taken, so 0 is the lowest free one. Taking it again must wipe both 0x1111 and
  // 0x3333, or a new owner would read a former owner's data.
  EXPECT_EQ(run(imp_KERNEL32_TlsAlloc, {}), 0u);
  for (int row = 0; row < kTlsSlots; ++row) EXPECT_EQ(k32_tls_peek(row, 0), 0u);
}

TEST_F(Tls, EachThreadSlotHasItsOwnRow) {
  uint32_t index = run(imp_KERNEL32_TlsAlloc, {});
  k32_tls_switch(16);
  run(imp_KERNEL32_TlsSetValue, {index, 0xAAAA});
  k32_tls_switch(0);
  EXPECT_EQ(run(imp_KERNEL32_TlsGetValue, {index}), 0u);
  run(imp_KERNEL32_TlsSetValue, {index, 0xBBBB});
  k32_tls_switch(16);
  EXPECT_EQ(run(imp_KERNEL32_TlsGetValue, {index}), 0xAAAAu);
  // Row 16 is current here, so the peek reads row 0 without switching to it.
  EXPECT_EQ(k32_tls_peek(0, index), 0xBBBBu);
  // A slot handed to a new thread starts cleared.
  k32_tls_clear_row(0);
  EXPECT_EQ(k32_tls_peek(0, index), 0u);
  EXPECT_EQ(k32_tls_peek(16, index), 0xAAAAu);
  // One past the last row, and below one past the last index; both answer 0.
  EXPECT_EQ(k32_tls_peek(32, 0), 0u);
  EXPECT_EQ(k32_tls_peek(0, 128), 0u);
  EXPECT_EQ(k32_tls_slot_count(), 32);
}

TEST_F(Tls, GetValueClearsTheLastErrorAndRefusesUnallocatedIndexes) {
  uint32_t index = run(imp_KERNEL32_TlsAlloc, {});
  // A stored 0 and a failure both return 0, so only the last error tells them apart. Success must
  // therefore overwrite this stale 5.
  g_last_error = 5;
  EXPECT_EQ(run(imp_KERNEL32_TlsGetValue, {index}), 0u);
  EXPECT_EQ(g_last_error, 0u);
  // The cases are an index within the table but not allocated, the first index past the table, and
  // the value TlsAlloc returns on failure. Each must give error 87, ERROR_INVALID_PARAMETER.
  for (uint32_t bad : {index + 1, 128u, 0xFFFFFFFFu}) {
    g_last_error = 0;
    EXPECT_EQ(run(imp_KERNEL32_TlsGetValue, {bad}), 0u);
    EXPECT_EQ(g_last_error, 87u);
    g_last_error = 0;
    EXPECT_EQ(run(imp_KERNEL32_TlsSetValue, {bad, 1}), 0u);
    EXPECT_EQ(g_last_error, 87u);
    g_last_error = 0;
    EXPECT_EQ(run(imp_KERNEL32_TlsFree, {bad}), 0u);
    EXPECT_EQ(g_last_error, 87u);
  }
}

TEST_F(Tls, TheTableHoldsOneHundredTwentyEightIndexes) {
  // No index is freed in between, so they come out in order from 0 to 127 and the next request
  // finds the table full.
  for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(run(imp_KERNEL32_TlsAlloc, {}), i);
  EXPECT_EQ(run(imp_KERNEL32_TlsAlloc, {}), 0xFFFFFFFFu);
  EXPECT_EQ(g_last_error, 87u);
}

TEST_F(Tls, SwitchOutsideTheRowsStops) {
  // Valid rows are 0 to 31, so these are the nearest values outside each end.
  EXPECT_DEATH(k32_tls_switch(32), "k32_tls_switch\\(32\\) is outside the 32 TLS slot");
  EXPECT_DEATH(k32_tls_switch(-1), "k32_tls_switch\\(-1\\)");
}

TEST_F(Tls, CountersFollowTheGuestClock) {
  uint32_t out = g.alloc(8);
  uint64_t before = guest_clock_ns();
  EXPECT_EQ(run(imp_KERNEL32_QueryPerformanceCounter, {out}), 1u);
  uint64_t counter = GuestCall::get32(out) | (uint64_t(GuestCall::get32(out + 4)) << 32);
  EXPECT_GE(counter, before);
  EXPECT_LE(counter, guest_clock_ns());
  run(imp_KERNEL32_QueryPerformanceFrequency, {out});
  // At a billion counts a second one count is one nanosecond, which is why the counter can be
  // compared directly with guest_clock_ns.
  EXPECT_EQ(GuestCall::get32(out), 1000000000u);
  EXPECT_EQ(GuestCall::get32(out + 4), 0u);
  // The tick count is the guest clock's milliseconds, between the readings around it.
  const uint32_t first_ms = static_cast<uint32_t>(guest_clock_ns() / 1000000u);
  uint32_t ticks = run(imp_KERNEL32_GetTickCount, {});
  EXPECT_GE(ticks, first_ms);
  EXPECT_LE(ticks, static_cast<uint32_t>(guest_clock_ns() / 1000000u));
  // Ten seconds of idle guest time later the tick count is ten thousand higher, plus the
  // host time these lines took.
  guest_clock_skip_idle_to(guest_clock_now_s() + 10);
  uint32_t later = run(imp_KERNEL32_GetTickCount, {});
  const uint32_t last_ms = static_cast<uint32_t>(guest_clock_ns() / 1000000u);
  EXPECT_GE(later - ticks, 10000u);
  // Since ticks is at least first_ms and later at most last_ms, their difference cannot exceed the
  // outer one. With readings 100, 100, 10101 and 10102 that is 10001 against 10002.
  EXPECT_LE(later - ticks, last_ms - first_ms);
}

TEST_F(Tls, QueryPerformanceCounterPumpsDueTimers) {
  win_set_guest_caller_for_tests(count_calls);
  g_guest_calls = 0;
  uint32_t out = g.alloc(8);
  // A periodic timer of 2 ms; its callback address 0x4000 is never executed, as count_calls
  // receives the call.
  g.call(imp_WINMM_timeSetEvent, {2, 0, 0x4000, 0, 1});
  for (int i = 0; i < 3; ++i) {
    // A step of 3 ms exceeds the 2 ms period, so the timer is due at each query.
    guest_clock_skip_idle_to(guest_clock_now_s() + 0.003);
    run(imp_KERNEL32_QueryPerformanceCounter, {out});
  }
  win_set_guest_caller_for_tests(nullptr);
  // One call per query: the 9 ms hold four full periods, yet missed ones are not made up.
  EXPECT_EQ(g_guest_calls, 3);
}

TEST_F(Tls, FileTimeAndProcessTimes) {
  uint32_t ft = g.alloc(8);
  // The system time in 100 ns units from 1601, between the host's readings around the call.
  auto realtime_100ns = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The constant is the 11644473600 seconds from 1601 to 1970, times ten million.
    return uint64_t(ts.tv_sec) * 10000000ull + uint64_t(ts.tv_nsec) / 100 + 116444736000000000ull;
  };
  const uint64_t before = realtime_100ns();
  run(imp_KERNEL32_GetSystemTimeAsFileTime, {ft});
  const uint64_t after = realtime_100ns();
  uint64_t v = GuestCall::get32(ft) | (uint64_t(GuestCall::get32(ft + 4)) << 32);
  // Dropping the digits below a microsecond loses up to 9 units: a reading ending in 1239 becomes
  // 1230, and adding 10 brings it back above.
  EXPECT_GE(v + 10, before) << "microsecond resolution";
  EXPECT_LE(v, after);
  uint32_t times = g.alloc(32);
  // Filled with ones so that a field the call leaves unwritten shows up below.
  memset(g_guest_memory_base + times, 0xFF, 32);
  EXPECT_EQ(run(imp_KERNEL32_GetThreadTimes, {0xFFFFFFFE, times, times + 8, times + 16, times + 24}), 1u);
  for (uint32_t off : {0u, 8u, 16u}) EXPECT_EQ(GuestCall::get32(times + off) | GuestCall::get32(times + off + 4), 0u);
  // The last field depends on processor time used, so only the overwriting of its high word is
  // checked.
  EXPECT_NE(GuestCall::get32(times + 28), 0xFFFFFFFFu);
}

TEST_F(Tls, ThreadAndProcessAttributes) {
  EXPECT_EQ(run(imp_KERNEL32_GetCurrentThread, {}), 0xFFFFFFFEu);
  EXPECT_EQ(run(imp_KERNEL32_GetCurrentThreadId, {}), 999u);
  EXPECT_EQ(run(imp_KERNEL32_GetPriorityClass, {0xFFFFFFFF}), 0x20u);
  run(imp_KERNEL32_SetPriorityClass, {0xFFFFFFFF, 0x80});
  EXPECT_EQ(run(imp_KERNEL32_GetPriorityClass, {0xFFFFFFFF}), 0x80u);
  // Set through an arbitrary handle and read back through the current thread's pseudo-handle, so
  // the two handles reach the same priority.
  run(imp_KERNEL32_SetThreadPriority, {0x1234, 2});
  EXPECT_EQ(run(imp_KERNEL32_GetThreadPriority, {0xFFFFFFFE}), 2u);
  EXPECT_EQ(run(imp_KERNEL32_SetThreadAffinityMask, {0xFFFFFFFE, 1}), 1u);
  EXPECT_EQ(run(imp_KERNEL32_SetThreadPriorityBoost, {0xFFFFFFFE, 1}), 1u);
}

}  // namespace
