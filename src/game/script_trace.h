// A diagnostic layer over the game's script commands: script launches counted by name,
// conversation starts and resets, control locks and spawner callbacks, each printed as it
// happens when VD_SCRIPTS asks for it and summarised at the end of the run; and the spawn
// probe, which pairs a script spawn command with the entity it created.
#pragma once

#include <cstdint>

struct X86pCpu;

namespace vd::native {

int vd_script_trace_register_overrides();
int entity_spawn_probe_register();
// The conversation player's seen-line bitmap (zeros when unreadable).
void seen_bitmap(uint32_t out[5]);
// Whether VD_SCRIPTS asks for per-event lines (read once); tests set the cached answer.
bool script_trace_live();
void script_trace_set_live(bool live);
void script_trace_report();

}  // namespace vd::native

void vd_override_004a1320(X86pCpu* cpu);
void vd_override_004a5660(X86pCpu* cpu);
void vd_override_0049f8c0(X86pCpu* cpu);
void vd_override_0045c950(X86pCpu* cpu);
void vd_override_00455af0(X86pCpu* cpu);
void vd_trace_0048a7d0(X86pCpu* cpu);
void vd_spawn_probe_handler(X86pCpu* cpu);
void vd_spawn_probe_entity(X86pCpu* cpu);
