// The engine's report box (assertion and error reports of libQVCore.dll), shown through the
// host's message box instead of USER32's dialog manager: same title, same buttons, same
// return codes, the "don't tell me again" check box as a fourth button. A run without a
// screen answers Ignore (5), so the game neither exits nor waits for a debugger.
#pragma once

#include <cstdint>

struct X86pCpu;

inline constexpr const char* kReportBoxModule = "libQVCore.dll";
inline constexpr uint32_t kReportBoxLinked = 0x10069C70;
inline constexpr int kReportBoxDefault = 5;  // Ignore

// The override: stdcall, one argument (the report text); pops 4 bytes, EAX = chosen id.
void vd_override_10069c70(X86pCpu* cpu);
// Registers it for libQVCore.dll; run by a static initialiser of the override's file.
int vd_reportbox_register_overrides();
// --dialog-selftest: 0 passed, 1 failed or not run. Start-up hides windows first.
int report_box_selftest();

namespace vd::native {
void report_box_reset_for_tests();
}
