// Engine reports: the live JIT snapshot the heartbeat requests once per beat and the guest
// thread prints at its next pass through the engine glue, and the end-of-run JIT totals.
#pragma once

#include "guest/engine_glue.h"
#include "guest/engine_glue_services.h"

namespace vd::native {
// Sets the live-report request; whether it was already set (unserved).
int x86_engine_report_request();
void x86_engine_report_jit_totals(X86EngineJitPool* pool);
// Stores and host writes over translated code the page watch caught (part of the totals;
// also an exit handler, as a guest's ExitProcess ends the run without the totals).
void x86_engine_code_write_report();
void x86_engine_report_chain_census(X86EngineJitPool* pool, const char* prefix);
void x86_engine_report_hot_blocks(X86EngineJitPool* pool, const char* prefix);
void x86_engine_report_hot_blocks_from(X86pJitProfile* profile, const char* prefix);
// Rows of eight words at the address (count clamped to 1..256), never faulting.
void guest_inspect_words(uint32_t address, uint32_t count, const char* prefix);
void x86_engine_x87_census_attach(X86pCpu* cpu);
void x86_engine_x87_precision_attach(X86pCpu* cpu);
void x86_engine_x87_census_report(const char* prefix);
// Rows of words at the address, then each word named when it points into a module.
void guest_inspect_stack(uint32_t address, uint32_t count, const char* prefix);
// Where a guest address lies: an unbound import, a module, or nowhere.
void x86_report_where(uint32_t address);
}  // namespace vd::native
