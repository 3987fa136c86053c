// The game's stick-axis routine answered natively, and the input probe: a text report of
// everything between the host pads and the game's actions for one controller object.
#pragma once

#include <cstddef>
#include <cstdint>

struct X86pCpu;

namespace vd::native {
// The override of the game's action-value routine.
void resolve_action(X86pCpu* cpu);
int stick_axis_register_overrides();
void stick_axis_report();
}  // namespace vd::native

namespace vd::input {

struct StickAxisCounts {
  uint64_t axis_calls;    // values resolved natively
  uint64_t below_retail;  // of those, magnitude at most 0.75
  uint64_t other_calls;   // left to the game's body
};
StickAxisCounts stick_axis_counts();
void stick_axis_reset_for_tests();

// The name of a pad code 1..52 ("?" outside).
const char* pad_code_name(uint32_t code);
// The text length (0 for a buffer below 64 bytes or none).
size_t input_probe_report(X86pCpu* cpu, unsigned controller, char* buffer, size_t size);
size_t input_probe_lifecycle_report(char* buffer, size_t size);

}  // namespace vd::input
