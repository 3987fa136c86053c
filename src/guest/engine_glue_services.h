// What the engine glue and the thunk dispatcher call in the layers around them: the guest
// thread layer (quantum ends, crossings), the boundary probes (timing spans, per-import
// counters, the stack check file, the peek report and the ring dump) and the engine
// diagnostics (live snapshot, missing-body report, JIT switches, x87 census). Each layer
// defines its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct X86pCpu;
struct X86pJitEngine;

// Guest thread layer (the crossing note is guest_thread_note_crossing in threads_internal.h).
void guest_quantum();
uint32_t guest_quantum_size();

// Boundary probes. The switches and counters every thunk call reads are read in place.
namespace vd::native {
inline constexpr int kThunkProbeSlots = 2048;
extern uint32_t g_calls[kThunkProbeSlots];
extern uint64_t g_ns[kThunkProbeSlots];
extern uint32_t g_hotep_cap;  // 0: the hot-entry probe is off
extern FILE* g_sc_out;        // the stack check file, when armed
extern int g_sc_armed;
}  // namespace vd::native
inline int x86_hotep_armed() { return vd::native::g_hotep_cap != 0 ? 1 : 0; }
int x86_probe_span_push();
void x86_probe_guest_body_end(uint32_t entry_point);
void x86_probe_host_import_end();
inline int x86_stackcheck_writing() { return vd::native::g_sc_armed && vd::native::g_sc_out ? 1 : 0; }
void x86_stackcheck_write(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The peek report at the level of the diagnostic dump under way, like the ring below.
void x86_peek_report();
// The same at a level of its own (1 info: the heartbeat's report).
void x86_peek_report_at(int level);
// The boundary ring at the level of the diagnostic dump under way (error unless an
// interrupt asked for its dump as information).
void x86_ring_dump();
// The same at a level of its own (2 warn: the heartbeat's snapshot of a stalled device).
void x86_ring_dump_at(int level);
// This thread's dump level: 3 (error) by default; x86_diag_dump_at sets it for the length
// of its dump.
extern thread_local int g_x86_dump_level;

namespace vd::native {
struct X86EngineJitPool;
uint64_t x86_thunk_probe_clock_ns();
// One call of thunk slot `slot`, with its time (counted only while the probe is armed).
inline void x86_thunk_probe_note(uint32_t slot, uint64_t ns) {
  if (slot >= static_cast<uint32_t>(kThunkProbeSlots)) return;
  g_calls[slot]++;
  if (g_hotep_cap) g_ns[slot] += ns;
}

// Engine diagnostics.
void x86_engine_report_live_if_requested(X86EngineJitPool* pool, uint64_t handed_back);
bool x86_engine_jit_diag_configure(X86pJitEngine* engine, char* message, size_t message_size);
void x86_engine_attach_x87_diagnostics(X86pCpu* cpu);
void x86_report_missing_body(X86pCpu* cpu, uint32_t address);
void x86_engine_report_totals(X86EngineJitPool* pool);
}  // namespace vd::native
