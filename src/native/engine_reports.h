// Engine reports: the live JIT snapshot the heartbeat requests once per beat and the guest
// thread prints at its next pass through the engine glue, and the end-of-run JIT totals.
#pragma once

#include "native/engine_glue.h"
#include "native/engine_glue_services.h"

namespace vd::native {
// Sets the live-report request; whether it was already set (unserved).
int x86_engine_report_request();
void x86_engine_report_jit_totals(X86EngineJitPool* pool);
}  // namespace vd::native
