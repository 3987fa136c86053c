// KERNEL32 thread-local storage, time and thread attributes.
//
// TLS is a fixed table of 32 rows (one per guest thread slot of the thread layer) by 128
// indexes; the thread layer switches to the row of whichever guest thread holds the guest
// lock (k32_tls_switch), so the TLS entry points act on the calling thread's row. A thread
// slot that is given to a new thread starts with a cleared row: k32_tls_switch clears a row
// when a different guest thread id than its last user switches to it (k32_tls_clear_row
// does the same on request). Time comes from the guest clock, except the wall-clock file time;
// QueryPerformanceCounter is also a pump point of the multimedia timers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest/host_imports.h"
#include "guest/services.h"

struct X86pCpu;

inline constexpr int kTlsSlots = 32;
inline constexpr int kTlsIndexes = 128;
inline constexpr int kTlsMainSlot = 16;

// TlsGetValue for the calling thread (last error 0 on success).
uint32_t k32_tls_get_value(uint32_t index);

namespace vd::native {
// Every value of a row to 0: a thread slot handed to a new thread.
void k32_tls_clear_row(int slot);
// Indexes free, rows cleared, row 16 in use, priority class normal (tests only).
void k32_tls_reset_for_tests();

extern const HostImport kKernel32TlsImports[];
extern const size_t kKernel32TlsImportCount;
}  // namespace vd::native

void imp_KERNEL32_TlsAlloc(X86pCpu* cpu);
void imp_KERNEL32_TlsFree(X86pCpu* cpu);
void imp_KERNEL32_TlsGetValue(X86pCpu* cpu);
void imp_KERNEL32_TlsSetValue(X86pCpu* cpu);
void imp_KERNEL32_GetTickCount(X86pCpu* cpu);
void imp_KERNEL32_QueryPerformanceCounter(X86pCpu* cpu);
void imp_KERNEL32_QueryPerformanceFrequency(X86pCpu* cpu);
void imp_KERNEL32_GetSystemTimeAsFileTime(X86pCpu* cpu);
void imp_KERNEL32_GetProcessTimes(X86pCpu* cpu);
void imp_KERNEL32_GetThreadTimes(X86pCpu* cpu);
void imp_KERNEL32_GetCurrentThread(X86pCpu* cpu);
void imp_KERNEL32_GetCurrentThreadId(X86pCpu* cpu);
void imp_KERNEL32_GetPriorityClass(X86pCpu* cpu);
void imp_KERNEL32_SetPriorityClass(X86pCpu* cpu);
void imp_KERNEL32_GetThreadPriority(X86pCpu* cpu);
void imp_KERNEL32_SetThreadPriority(X86pCpu* cpu);
void imp_KERNEL32_SetThreadPriorityBoost(X86pCpu* cpu);
void imp_KERNEL32_SetThreadAffinityMask(X86pCpu* cpu);
