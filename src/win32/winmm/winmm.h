// WINMM multimedia timers. There is no timer thread: a timer is a slot with a due time on
// the guest clock, and due callbacks run as guest code on whichever guest thread reaches a
// pump point (a slice of a KERNEL32 wait, the end of Sleep, QueryPerformanceCounter). So a
// timer is late by up to one poll interval; the lateness is summed and reported. Waits cut
// their slices to end when the next timer is due (winmm_next_due_ms).
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest/host_imports.h"

#include "guest/services.h"

struct X86pCpu;

namespace vd::native {

inline constexpr int kTimerSlots = 16;

struct TimerSlot {
  int32_t live;
  int32_t periodic;     // TIME_PERIODIC (flags bit 0)
  uint32_t callback;    // guest address
  uint32_t user;
  uint32_t period_ms;   // at least 1
  double due;           // guest-clock seconds
  uint32_t fires;
};

extern TimerSlot g_timer[kTimerSlots];

// Milliseconds until the earliest live timer is due, at most cap; 0 when one is overdue;
// cap when none is live.
uint32_t winmm_next_due_ms(uint32_t cap);
// Runs the due timers at the guest clock's current time, or at time t (guest seconds).
void winmm_timers_pump();
void winmm_timers_pump_at(double t);
// The live count; each out pointer may be null.
int winmm_counts(uint32_t* fires, uint32_t* pumps, int* live);

// Every slot free and every counter 0 (tests only).
void winmm_reset_for_tests();

extern const HostImport kWinmmImports[];
extern const size_t kWinmmImportCount;

}  // namespace vd::native

void imp_WINMM_timeSetEvent(X86pCpu* cpu);
void imp_WINMM_timeKillEvent(X86pCpu* cpu);
void imp_WINMM_timeBeginPeriod(X86pCpu* cpu);
void imp_WINMM_timeEndPeriod(X86pCpu* cpu);
