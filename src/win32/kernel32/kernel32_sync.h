// KERNEL32 synchronisation: critical sections (in guest memory), semaphores, events and
// mutexes (handle-table records), waits on those and on thread handles, Sleep, the
// interlocked word operations, ResumeThread and SuspendThread.
//
// Guest threads run one at a time under the guest lock; a blocking call gives the lock up
// only inside the thread layer's waits (guest_cond_wait_us, guest_sleep_ms). Every object
// change that can release a waiter broadcasts, and each waiter re-tests its own object.
// Waits are cut into slices of at most 1 s that end when the next multimedia timer is due,
// and the due timers run on the waiting thread after every slice.
//
// An INFINITE wait (or a critical-section wait) that has seen nothing for 30 s stops the run
// only when no guest thread can make progress: every live guest thread is itself blocked in
// an unbounded wait or a critical section, and no multimedia timer is live. The stop names
// the threads and the objects they wait on. Otherwise the wait is reported once and goes on.
//
// A mutex whose owner ended holding it (k32_mutexes_abandon) is free; the wait that takes
// it next answers WAIT_ABANDONED (0x80, or 0x80 + index for WaitForMultipleObjects).
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest/host_imports.h"

struct X86pCpu;

namespace vd::native {

// CRITICAL_SECTION words the host uses (byte offsets).
inline constexpr uint32_t kCsLockCount = 4;
inline constexpr uint32_t kCsRecursion = 8;
inline constexpr uint32_t kCsOwner = 12;
inline constexpr int kCsNamedMax = 16;
inline constexpr int kSleepSites = 8;
inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// 1 when the section was taken (or re-entered) by that thread.
int cs_try_take(uint32_t section, uint32_t tid);
// 1 when the section is named for the first time (16 are remembered).
int cs_name_once(uint32_t section);

void kernel32_pulse_counts(uint32_t* sent, uint32_t* lost);
void kernel32_wait_counts(uint32_t* sleeps, uint64_t* asked_ms, uint64_t* slept_ms, uint32_t* worst_oversleep_ms);

// Counters, tables and the wait registry back to the start (tests only).
void k32_sync_reset_for_tests();
// How long an unbounded wait goes unreported (30 s; tests shorten it).
void k32_sync_set_stall_seconds_for_tests(double seconds);

extern const HostImport kKernel32SyncImports[];
extern const size_t kKernel32SyncImportCount;

}  // namespace vd::native

// End-of-run and heartbeat reports.
void k32_critsec_report();
void kernel32_sleep_site_report();

void imp_KERNEL32_InitializeCriticalSection(X86pCpu* cpu);
void imp_KERNEL32_InitializeCriticalSectionAndSpinCount(X86pCpu* cpu);
void imp_KERNEL32_DeleteCriticalSection(X86pCpu* cpu);
void imp_KERNEL32_EnterCriticalSection(X86pCpu* cpu);
void imp_KERNEL32_TryEnterCriticalSection(X86pCpu* cpu);
void imp_KERNEL32_LeaveCriticalSection(X86pCpu* cpu);
void imp_KERNEL32_CreateEventA(X86pCpu* cpu);
void imp_KERNEL32_SetEvent(X86pCpu* cpu);
void imp_KERNEL32_ResetEvent(X86pCpu* cpu);
void imp_KERNEL32_PulseEvent(X86pCpu* cpu);
void imp_KERNEL32_CreateSemaphoreA(X86pCpu* cpu);
void imp_KERNEL32_ReleaseSemaphore(X86pCpu* cpu);
void imp_KERNEL32_CreateMutexA(X86pCpu* cpu);
void imp_KERNEL32_ReleaseMutex(X86pCpu* cpu);
void imp_KERNEL32_WaitForSingleObject(X86pCpu* cpu);
void imp_KERNEL32_WaitForMultipleObjects(X86pCpu* cpu);
void imp_KERNEL32_Sleep(X86pCpu* cpu);
void imp_KERNEL32_ResumeThread(X86pCpu* cpu);
void imp_KERNEL32_SuspendThread(X86pCpu* cpu);
void imp_KERNEL32_InterlockedIncrement(X86pCpu* cpu);
void imp_KERNEL32_InterlockedDecrement(X86pCpu* cpu);
void imp_KERNEL32_InterlockedExchange(X86pCpu* cpu);
