// KERNEL32 thread-local storage, time and thread attributes.
#include "win32/kernel32/kernel32_tls.h"

#include <sys/time.h>
#include <time.h>

#include <cstring>

#include "cpu/cpu.h"
#include "guest/guest_clock.h"
#include "guest/thread_layer.h"
#include "guest/win_entry.h"
#include "win32/winmm/winmm.h"
#include "tarsel/log.h"

namespace {

// Serves the guest's TLS, clock and thread-attribute calls from process-wide tables and the guest
// clock. k32_tls_switch points g_tls at the current thread's row, and TlsGetValue and TlsSetValue
// then work through that pointer, so the switch has to come before a thread touches its values.
// TlsAlloc and TlsFree act on one index table that all rows share. Time calls read the guest clock
// or the host's, and QueryPerformanceCounter also drives the multimedia timers. Priority class is
// a single remembered value, while thread priority goes to the thread layer.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

// Shared by all rows: an index allocated by one thread is valid in every thread, and only the
// values differ per row.
bool g_tls_used[kTlsIndexes];
uint32_t g_tls_store[kTlsSlots][kTlsIndexes];
// Row of the thread now running. It starts on the main slot, so TLS calls made before the first
// switch land there.
uint32_t* g_tls = g_tls_store[kTlsMainSlot];
uint32_t g_slot_tid[kTlsSlots];  // the guest thread that last used each row, 0 none yet
uint32_t g_priority_class = 0x20;

}  // namespace

void k32_tls_switch(int slot) {
  if (slot < 0 || slot >= kTlsSlots) {
    vd_log_error("kernel32: k32_tls_switch(%d) is outside the %d TLS slot(s) this host has. The thread would share "
                 "another thread's TLS, so it is refused rather than aliased.\n",
                 slot, kTlsSlots);
    win_stop();
  }
  // The thread layer switches on the thread that takes the lock: a row first used by another
  // thread id belonged to an earlier thread of that slot, and a new thread starts cleared.
  uint32_t tid = guest_current_tid();
  if (g_slot_tid[slot] != tid) {
    // A recorded id of 0 means no switch has claimed the row yet, so it is kept as it is. Values
    // stored in the main row before its first switch survive this way.
    if (g_slot_tid[slot] != 0) memset(g_tls_store[slot], 0, sizeof g_tls_store[slot]);
    g_slot_tid[slot] = tid;
  }
  g_tls = g_tls_store[slot];
}

// Reads any row without moving g_tls, logging or changing the last error. An out-of-range slot or
// index gives 0, and so does a value that is really 0; whether the index is allocated is not
// checked.
uint32_t k32_tls_peek(int slot, uint32_t index) {
  if (slot < 0 || slot >= kTlsSlots || index >= static_cast<uint32_t>(kTlsIndexes)) return 0;
  return g_tls_store[slot][index];
}

int k32_tls_slot_count() { return kTlsSlots; }

uint32_t k32_tls_get_value(uint32_t index) {
  if (index < static_cast<uint32_t>(kTlsIndexes) && g_tls_used[index]) {
    // A stored value may itself be 0, so the last error is cleared to tell that result from the
    // failure below, which also returns 0.
    g_last_error = 0;
    return g_tls[index];
  }
  vd_log_error("kernel32: TlsGetValue(%u) on an unallocated index\n", index);
  g_last_error = kErrorInvalidParameter;
  return 0;
}

// Leaves g_slot_tid alone, so the row still counts as used by its last thread. An out-of-range
// slot is ignored.
void vd::native::k32_tls_clear_row(int slot) {
  if (slot >= 0 && slot < kTlsSlots) memset(g_tls_store[slot], 0, sizeof g_tls_store[slot]);
}

void vd::native::k32_tls_reset_for_tests() {
  memset(g_tls_used, 0, sizeof g_tls_used);
  memset(g_tls_store, 0, sizeof g_tls_store);
  memset(g_slot_tid, 0, sizeof g_slot_tid);
  g_tls = g_tls_store[kTlsMainSlot];
  g_priority_class = 0x20;
}

void imp_KERNEL32_TlsAlloc(X86pCpu* cpu) {
  for (int i = 0; i < kTlsIndexes; ++i) {
    if (g_tls_used[i]) continue;
    g_tls_used[i] = true;
    // TlsFree leaves old values in place, so the column is zeroed in every row here; otherwise a
    // reused index would show threads what its previous user stored.
    for (auto& row : g_tls_store) row[i] = 0;
    return win_ret(cpu, static_cast<uint32_t>(i), 0);
  }
  g_last_error = kErrorInvalidParameter;
  // 0xFFFFFFFF is TLS_OUT_OF_INDEXES; 0 could not signal failure because it is a valid index.
  win_ret(cpu, 0xFFFFFFFFu, 0);
}

void imp_KERNEL32_TlsFree(X86pCpu* cpu) {
  uint32_t index = win_arg(cpu, 1);
  if (index < static_cast<uint32_t>(kTlsIndexes) && g_tls_used[index]) {
    g_tls_used[index] = false;
    return win_ret(cpu, 1, 1);
  }
  vd_log_error("kernel32: TlsFree(%u) on an index that was never allocated\n", index);
  g_last_error = kErrorInvalidParameter;
  win_ret(cpu, 0, 1);
}

void imp_KERNEL32_TlsGetValue(X86pCpu* cpu) { win_ret(cpu, k32_tls_get_value(win_arg(cpu, 1)), 1); }

void imp_KERNEL32_TlsSetValue(X86pCpu* cpu) {
  uint32_t index = win_arg(cpu, 1);
  if (index < static_cast<uint32_t>(kTlsIndexes) && g_tls_used[index]) {
    g_tls[index] = win_arg(cpu, 2);
    return win_ret(cpu, 1, 2);
  }
  vd_log_error("kernel32: TlsSetValue(%u) on an unallocated index\n", index);
  g_last_error = kErrorInvalidParameter;
  win_ret(cpu, 0, 2);
}

void imp_KERNEL32_GetTickCount(X86pCpu* cpu) {
  // Nanoseconds to milliseconds, cut to 32 bits as on Windows, so the count wraps to 0 after 2^32
  // ms, about 49.7 days.
  win_ret(cpu, static_cast<uint32_t>(guest_clock_ns() / 1000000u), 0);
}

void imp_KERNEL32_QueryPerformanceCounter(X86pCpu* cpu) {
  uint32_t counter = win_arg(cpu, 1);
  uint64_t ns = guest_clock_ns();
  // The timers are pumped with the same reading that the guest receives, converted to seconds, so
  // both agree on the current time.
  vd::native::winmm_timers_pump_at(static_cast<double>(ns) / 1e9);
  win_store64(counter, ns, "kernel32: QueryPerformanceCounter counter");
  win_ret(cpu, 1, 1);
}

void imp_KERNEL32_QueryPerformanceFrequency(X86pCpu* cpu) {
  // The counter is stored in plain nanoseconds, so the frequency must stay at 10^9 per second;
  // changing one without the other would skew the guest's timing.
  win_store64(win_arg(cpu, 1), 1000000000ull, "kernel32: QueryPerformanceFrequency frequency");
  win_ret(cpu, 1, 1);
}

void imp_KERNEL32_GetSystemTimeAsFileTime(X86pCpu* cpu) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // FILETIME counts 100 ns units from 1601, so the Unix time is scaled and shifted. For 1 s and 5
  // us: 10000000 + 50 + the epoch offset = 116444736010000050.
  uint64_t ft = uint64_t(tv.tv_sec) * 10000000ull + uint64_t(tv.tv_usec) * 10ull + kFileTimeUnixEpoch;
  win_store64(win_arg(cpu, 1), ft, "kernel32: GetSystemTimeAsFileTime FILETIME");
  win_ret(cpu, 0, 1);
}

// The creation, exit and kernel times are 0; the user time is the whole host process's CPU
// time (the thread form reports the process too).
static void process_times(X86pCpu* cpu) {
  const char* what = "kernel32: GetProcessTimes FILETIME";
  for (int n = 2; n <= 4; ++n)
    if (uint32_t p = win_arg(cpu, n)) win_store64(p, 0, what);
  if (uint32_t user = win_arg(cpu, 5)) {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Also in 100 ns units: 1.5 s of CPU time gives 10000000 + 5000000 = 15000000.
    win_store64(user, uint64_t(ts.tv_sec) * 10000000ull + uint64_t(ts.tv_nsec) / 100u, what);
  }
  win_ret(cpu, 1, 5);
}

void imp_KERNEL32_GetProcessTimes(X86pCpu* cpu) { process_times(cpu); }
void imp_KERNEL32_GetThreadTimes(X86pCpu* cpu) { process_times(cpu); }
// The fixed pseudo-handle -2 that Windows uses for the calling thread, not an entry in a handle
// table.
void imp_KERNEL32_GetCurrentThread(X86pCpu* cpu) { win_ret(cpu, 0xFFFFFFFEu, 0); }
void imp_KERNEL32_GetCurrentThreadId(X86pCpu* cpu) { win_ret(cpu, guest_current_tid(), 0); }
void imp_KERNEL32_GetPriorityClass(X86pCpu* cpu) { win_ret(cpu, g_priority_class, 1); }

void imp_KERNEL32_SetPriorityClass(X86pCpu* cpu) {
  // Only remembered so that GetPriorityClass can return it; no host priority is changed here.
  g_priority_class = win_arg(cpu, 2);
  win_ret(cpu, 1, 2);
}

void imp_KERNEL32_GetThreadPriority(X86pCpu* cpu) {
  win_ret(cpu, static_cast<uint32_t>(guest_thread_priority_get()), 1);
}

void imp_KERNEL32_SetThreadPriority(X86pCpu* cpu) {
  // Priorities are signed: the guest's 0xFFFFFFFF is passed on as -1, and GetThreadPriority casts
  // the other way.
  guest_thread_priority_set(static_cast<int>(win_arg(cpu, 2)));
  win_ret(cpu, 1, 2);
}

void imp_KERNEL32_SetThreadPriorityBoost(X86pCpu* cpu) { win_ret(cpu, 1, 2); }
void imp_KERNEL32_SetThreadAffinityMask(X86pCpu* cpu) { win_ret(cpu, 1, 2); }

namespace vd::native {
const HostImport kKernel32TlsImports[] = {
    {"TlsAlloc", 0, imp_KERNEL32_TlsAlloc},
    {"TlsFree", 0, imp_KERNEL32_TlsFree},
    {"TlsGetValue", 0, imp_KERNEL32_TlsGetValue},
    {"TlsSetValue", 0, imp_KERNEL32_TlsSetValue},
    {"GetTickCount", 0, imp_KERNEL32_GetTickCount},
    {"QueryPerformanceCounter", 0, imp_KERNEL32_QueryPerformanceCounter},
    {"QueryPerformanceFrequency", 0, imp_KERNEL32_QueryPerformanceFrequency},
    {"GetSystemTimeAsFileTime", 0, imp_KERNEL32_GetSystemTimeAsFileTime},
    {"GetProcessTimes", 0, imp_KERNEL32_GetProcessTimes},
    {"GetThreadTimes", 0, imp_KERNEL32_GetThreadTimes},
    {"GetCurrentThread", 0, imp_KERNEL32_GetCurrentThread},
    {"GetCurrentThreadId", 0, imp_KERNEL32_GetCurrentThreadId},
    {"GetPriorityClass", 0, imp_KERNEL32_GetPriorityClass},
    {"SetPriorityClass", 0, imp_KERNEL32_SetPriorityClass},
    {"GetThreadPriority", 0, imp_KERNEL32_GetThreadPriority},
    {"SetThreadPriority", 0, imp_KERNEL32_SetThreadPriority},
    {"SetThreadPriorityBoost", 0, imp_KERNEL32_SetThreadPriorityBoost},
    {"SetThreadAffinityMask", 0, imp_KERNEL32_SetThreadAffinityMask},
};
// The header declares the table without a bound, so other files need this count; it is derived
// from the array and follows when a row is added.
const size_t kKernel32TlsImportCount = sizeof kKernel32TlsImports / sizeof kKernel32TlsImports[0];
}  // namespace vd::native
