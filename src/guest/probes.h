// Probes and watches of the host/guest boundary, each off unless its switch arms it: the
// hot-entry probe (self time of guest bodies, with timing spans that separate nested host
// and guest time), per-import call and time counters read as deltas by the heartbeat, the
// sampling profiler, the stack check file, the register dump, the peek report, the
// boundary-ring dump and the entry-point count report. They only observe.
#pragma once

#include <cstdint>

#include "guest/engine_glue_services.h"

inline constexpr uint32_t kHotepCapacity = 4096;
inline constexpr uint32_t kHotepCollisionCap = 16;
inline constexpr int kSpanDepthMax = 64;
inline constexpr int kProfileEntries = 1024;
inline constexpr int kProfileReportTop = 14;
inline constexpr int kEpcountMax = 8;

void x86_hotep_arm(const char* decimal);
void x86_hotep_count(uint32_t entry_point, uint64_t ns);
uint32_t x86_hotep_sorted(uint32_t* entry_points, uint64_t* ns, uint32_t* calls, uint32_t max);
uint32_t x86_hotep_collisions();
void x86_probe_time_delta(uint64_t* host_import_ns, uint64_t* guest_body_ns);
// Closes a host-import span (the dispatcher's side of the timing spans).
void x86_probe_host_import_span_end();

void x86_profiler_start(const char* text);
void x86_profiler_report();
// The sleep between two samples of a period in milliseconds.
void x86_profiler_period(long ms, long* seconds, long* nanoseconds);
void x86_stackcheck_arm(int on);
void x86_regs_dump();
// Forgets that the peek list was announced (with the other probe state).
void probes_peek_forget();
void x86_epcount_report();
const char* x86_crossings_what();

// The /GS cookie watch of the game executable (registered before main).
struct X86pCpu;
int vd_security_register_overrides();
int cookie_intact_leaf(X86pCpu* cpu);
void vd_override_00672161(X86pCpu* cpu);
void vd_override_0046b750_watch(X86pCpu* cpu);

namespace vd::native {


struct X86ThunkProbe {
  uint32_t calls_then[kThunkProbeSlots];
  uint64_t ns_then[kThunkProbeSlots];
  uint64_t key[kThunkProbeSlots];
  uint32_t ranked[kThunkProbeSlots];
};

extern uint32_t g_calls[kThunkProbeSlots];
extern uint64_t g_ns[kThunkProbeSlots];

X86ThunkProbe* x86_thunk_probe_create();
void x86_thunk_probe_destroy(X86ThunkProbe* probe);
uint32_t x86_thunk_probe_top(X86ThunkProbe* probe, const char** dlls, const char** names, uint32_t* calls,
                             uint64_t* ns, uint32_t max, int* by_time);

// Forgets every counter and disarms every probe (tests only).
void probes_reset_for_tests();

}  // namespace vd::native
