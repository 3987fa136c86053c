// The heartbeat: a detached host thread started right before the game's entry point runs,
// that prints a paragraph of "[HB]" liveness lines every VD_HEARTBEAT seconds (5 by
// default) -- crossings, frame counters, waits, threads, top imports and hot bodies, stalls
// -- and that ends the run: at an interrupt (report_now 1, set by the interrupt waiter) or
// at the renderer's frame limit (report_now 2) it prints the end-of-run reports of every
// subsystem in their fixed order and ends the process with status 4 or 0.
//
// It takes no lock: every counter it reads is a word read while the guest runs, so its
// lines and the end-of-run reports are snapshots.
#pragma once

#include <atomic>
#include <cstdint>

#include "guest/fault.h"
#include "guest/services.h"

namespace vd::native {

inline constexpr double kHeartbeatDefaultPeriod = 5.0;
inline constexpr double kHeartbeatSlice = 0.25;

void heartbeat_start();
void* heartbeat_thread(void* unused);
void heartbeat_subsystem_reports();
void heartbeat_winmm_report();
void heartbeat_wait_report();
int heartbeat_stall_observe(double elapsed, double period, uint64_t crossings, int crossed, int device,
                            int presented);
void heartbeat_stall_reset();
// The end-of-run report sequence.
void interrupt_reports(int interrupted);
void guest_layout_report();

// The period a VD_HEARTBEAT text asks for (0 or less: silent), and the number of 250 ms
// slices one beat waits.
double heartbeat_period_from_text(const char* text);
int heartbeat_slices_per_beat(double period);

}  // namespace vd::native
