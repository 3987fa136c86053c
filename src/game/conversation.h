// The game's conversation manager, run natively: launching a record's scripts, finding the
// next line, choosing a response, the two flag predicates and the per-frame update that
// shows the current line, reads the accept button and moves the selection. Every address
// is relative to the mapped executable; there is no fallback to the game's own bodies.
#pragma once

#include <cstdint>

struct X86pCpu;

namespace vd::native {

// The conversation player, created through the game when there is none yet.
uint32_t conv_singleton(const X86pCpu* cpu);

struct ConversationCounters {
  uint32_t launches = 0, launch_empty = 0, launched = 0;
  uint32_t next_line = 0, lines_found = 0, childless = 0, no_eligible = 0;
  uint32_t choose = 0, applied = 0, refused = 0, past_count = 0;
  uint32_t response_records = 0;
  uint32_t updates = 0, disabled = 0, not_visible = 0, response_applied = 0, ended = 0, no_line = 0;
  uint32_t accept_evaluations = 0, button_down = 0, debounced = 0, advanced = 0;
  uint32_t polls = 0, flag_changes = 0, changes_unprinted = 0;
};
ConversationCounters conversation_counters();

}  // namespace vd::native

// The end-of-run paragraph of the conversation port.
void conversation_report();

void vd_override_00455600(X86pCpu* cpu);
void vd_override_0045a100(X86pCpu* cpu);
void vd_override_004559e0(X86pCpu* cpu);
void vd_override_0045b6d0(X86pCpu* cpu);
void vd_override_0045d5d0(X86pCpu* cpu);
void vd_override_00458010(X86pCpu* cpu);
void vd_override_00458020(X86pCpu* cpu);
void vd_override_0045d1a0(X86pCpu* cpu);
