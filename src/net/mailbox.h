// The console's one-slot mailbox as its own routes and the frame observer see it: the
// command codes, the screenshot and input-probe posts, the guest thread's servicing step and
// the counters. The posts that the other routes use are declared in control.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct X86pCpu;

namespace vd::native {

enum ControlCommand : uint32_t {
  kControlNone = 0,
  kControlKey = 1,
  kControlScreenshot = 2,
  kControlPad = 3,
  kControlInputProbe = 4,
  kControlSave = 5,
  kControlAssignment = 6,
  kControlTouch = 7,
  kControlPerformanceReset = 8,
  kControlGuestRead = 9,
};

inline constexpr int kControlShortDeadlineS = 5;   // key, pad, touch, assignment
inline constexpr int kControlLongDeadlineS = 10;   // the rest
inline constexpr size_t kControlKeyNameSize = 32;
inline constexpr size_t kControlResultSize = 192;
inline constexpr size_t kControlReportSize = 16384;

// The whole seconds a command may wait for the guest thread.
int control_command_deadline_s(uint32_t code);

// The next presented frame as a PNG: 1 with the image (valid until the next screenshot),
// 0 refused with the reason, -1 when no frame completed it in time (the capture it started is
// discarded at the next frame boundary).
int control_command_screenshot(const uint8_t** png, size_t* length, char* result, size_t size);
// The input probe of a controller: 1 with the report (valid until the next post), 0 refused.
int control_command_input_probe(uint32_t controller, const char** report, size_t* length, char* result,
                                size_t size);

// The guest thread's step at its input poll: carries out the posted command, if any (not a
// screenshot, which the frame observer completes).
void control_mailbox_service(X86pCpu* cpu, double t);

struct ControlCounters {
  uint32_t keys_pressed, keys_refused, pad_ok, pad_refused, probes, save_probes, shots, resets;
};
ControlCounters control_counters();

// The counters themselves: written under the mailbox lock on the guest thread, read whole
// without it (kept beside the report, so that a report does not bring the mailbox along).
struct ControlCounterCells {
  std::atomic<uint32_t> keys_pressed, keys_refused, pad_ok, pad_refused, probes, save_probes, shots, resets;
};
ControlCounterCells& control_counter_cells();

}  // namespace vd::native
