// The one-slot mailbox between the console's server thread and the guest thread (see
// mailbox.h and control.h). A post writes its parameters and the command code under the lock
// and waits on the condition variable until the guest thread (or, for a screenshot, the frame
// observer) has carried the command out, or until its deadline; then it empties the slot, so a
// command the guest never took is withdrawn and never carried out later. The guest thread
// does all of a command's work while it holds the lock, so a poster never sees a half-done one.
#include "net/mailbox.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "game/save_trace.h"
#include "gpu/frame.h"
#include "gpu/timing.h"
#include "input/input_probe.h"
#include "input/key_injection.h"
#include "input/players.h"
#include "input/synthetic_pad.h"
#include "net/control.h"
#include "net/screenshot.h"
#include "tarsel/log.h"
#include "touch/touch_pad.h"

namespace vd::native {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_lock;
std::condition_variable g_done;
// Posts are one at a time: the server thread posts one command and waits for it, and a second
// poster (a test, a bench) queues here rather than overwriting a slot in use.
std::mutex g_post_lock;

uint32_t g_cmd = kControlNone;
char g_cmd_key[kControlKeyNameSize] = "";
double g_cmd_hold = 0;
double g_cmd_value = 0;
uint32_t g_cmd_controller = 0;
double g_cmd_x = 0, g_cmd_y = 0;
int32_t g_cmd_phase = 0;
void (*g_cmd_work)(void*) = nullptr;
void* g_cmd_context = nullptr;
int32_t g_cmd_ok = 0;
char g_cmd_why[kControlResultSize] = "";
char* g_probe = nullptr;
uint64_t g_probe_len = 0;
ControlScreenshot g_screenshot{};
bool g_shot_abandoned = false;

void bump(std::atomic<uint32_t>& counter) { counter.store(counter.load(std::memory_order_relaxed) + 1); }
ControlCounterCells& g_counts = control_counter_cells();

void copy_text(char* out, size_t size, const char* text) {
  if (!out || size == 0) return;
  std::snprintf(out, size, "%s", text ? text : "");
}

// Sets the code (the parameters were written by `fill` under the same lock), waits for the
// guest thread until the deadline and empties the slot. True when the command was carried
// out; false when it was withdrawn. `withdrawn` runs under the lock when it was.
template <typename Fill, typename Withdrawn>
bool post_and_wait(uint32_t code, std::unique_lock<std::mutex>& held, Fill fill, Withdrawn withdrawn) {
  fill();
  g_cmd = code;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(control_command_deadline_s(code));
  while (g_cmd != kControlNone)
    if (g_done.wait_until(held, deadline) == std::cv_status::timeout) break;
  const bool still_set = g_cmd != kControlNone;
  g_cmd = kControlNone;
  if (still_set) withdrawn();
  return !still_set;
}

// The common post of the commands whose answer is g_cmd_ok and g_cmd_why.
template <typename Fill>
int post(uint32_t code, char* result, size_t size, Fill fill) {
  std::lock_guard<std::mutex> one_at_a_time(g_post_lock);
  std::unique_lock<std::mutex> held(g_lock);
  if (!post_and_wait(code, held, fill, [] {})) return -1;
  copy_text(result, size, g_cmd_why);
  return g_cmd_ok;
}

// Allocates the shared report buffer on first use; false when it cannot.
bool probe_buffer() {
  if (!g_probe) g_probe = static_cast<char*>(std::malloc(kControlReportSize));
  return g_probe != nullptr;
}

void refuse(const char* format, unsigned bytes) {
  g_cmd_ok = 0;
  std::snprintf(g_cmd_why, sizeof g_cmd_why, format, bytes);
}

void input_probe(X86pCpu* cpu) {
  if (!probe_buffer()) return refuse("could not allocate the %u-byte report buffer", unsigned(kControlReportSize));
  g_probe_len = vd::input::input_probe_report(cpu, g_cmd_controller, g_probe, kControlReportSize);
  g_cmd_ok = g_probe_len != 0;
  if (g_cmd_ok) {
    g_cmd_why[0] = '\0';
    bump(g_counts.probes);
  } else {
    copy_text(g_cmd_why, sizeof g_cmd_why,
              "the input probe wrote nothing, which it is written not to do -- treat this as a bug in the probe");
  }
}

void save_report() {
  if (!probe_buffer())
    return refuse("could not allocate the %u-byte save report buffer", unsigned(kControlReportSize));
  g_probe_len = vd::save::save_trace_runtime_report(g_probe, kControlReportSize);
  g_cmd_ok = g_probe_len != 0;
  if (g_cmd_ok) {
    g_cmd_why[0] = '\0';
    bump(g_counts.save_probes);
  } else {
    refuse("the save report exceeded its %u-byte bound; collect fewer events or increase the production bound",
           unsigned(kControlReportSize));
  }
}

void assignment() {
  if (g_cmd_value < 0) {
    vd::input::transient_controller_clear_player(g_cmd_controller);
    g_cmd_ok = 1;
    copy_text(g_cmd_why, sizeof g_cmd_why, "session assignment cleared");
    return;
  }
  // Pad numbers beyond an int are no pad at all; the assignment refuses them.
  const int pad = g_cmd_value < 2147483647.0 ? int(g_cmd_value) : -1;
  g_cmd_ok = vd::input::transient_controller_assign(pad, g_cmd_controller) ? 1 : 0;
  copy_text(g_cmd_why, sizeof g_cmd_why,
            g_cmd_ok ? "session assignment applied" : "that live pad cannot be assigned to that player");
}

void touch() {
  g_cmd_ok = vd::input::touch_inject(1, float(g_cmd_x), float(g_cmd_y), vd::input::TouchPhase(g_cmd_phase)) ? 1 : 0;
  copy_text(g_cmd_why, sizeof g_cmd_why,
            g_cmd_ok ? "the contact was routed"
                     : "NOTHING routed it: there is no window, the contact was not a finger event, or this is a "
                       "release or cancel for a contact that never arrived");
}

// A screenshot poll's outcome (under the lock): 0 leaves the command waiting for a later
// frame; otherwise it is finished and its poster released.
void finish_screenshot(int r) {
  if (r == 0) return;
  g_cmd_ok = r == 1;
  if (r == 1) {
    g_cmd_why[0] = '\0';
    bump(g_counts.shots);
  }
  g_cmd = kControlNone;
  g_done.notify_one();
}

}  // namespace

int control_command_deadline_s(uint32_t code) {
  switch (code) {
    case kControlKey:
    case kControlPad:
    case kControlAssignment:
    case kControlTouch: return kControlShortDeadlineS;
    default: return kControlLongDeadlineS;
  }
}

int control_command_key(const char* name, double hold_s, char* result, size_t size) {
  return post(kControlKey, result, size, [&] {
    copy_text(g_cmd_key, sizeof g_cmd_key, name);
    g_cmd_hold = hold_s;
  });
}

int control_command_pad(const char* control, double value, double hold_s, char* result, size_t size) {
  return post(kControlPad, result, size, [&] {
    copy_text(g_cmd_key, sizeof g_cmd_key, control);
    g_cmd_value = value;
    g_cmd_hold = hold_s;
  });
}

int control_command_touch(double x, double y, int phase, char* result, size_t size) {
  return post(kControlTouch, result, size, [&] {
    g_cmd_x = x;
    g_cmd_y = y;
    g_cmd_phase = phase;
  });
}

int control_command_assignment(uint32_t player, double pad, char* result, size_t size) {
  return post(kControlAssignment, result, size, [&] {
    g_cmd_controller = player;
    g_cmd_value = pad;
  });
}

int control_command_performance_reset(char* result, size_t size) {
  return post(kControlPerformanceReset, result, size, [] {});
}

int control_command_save(const char** report, size_t* length, char* result, size_t size) {
  std::lock_guard<std::mutex> one_at_a_time(g_post_lock);
  std::unique_lock<std::mutex> held(g_lock);
  if (!post_and_wait(kControlSave, held, [] {}, [] {})) return -1;
  copy_text(result, size, g_cmd_why);
  if (g_cmd_ok) {
    if (report) *report = g_probe;
    if (length) *length = size_t(g_probe_len);
  }
  return g_cmd_ok;
}

int control_command_input_probe(uint32_t controller, const char** report, size_t* length, char* result,
                                size_t size) {
  std::lock_guard<std::mutex> one_at_a_time(g_post_lock);
  std::unique_lock<std::mutex> held(g_lock);
  if (!post_and_wait(kControlInputProbe, held, [&] { g_cmd_controller = controller; }, [] {})) return -1;
  copy_text(result, size, g_cmd_why);
  if (g_cmd_ok) {
    if (report) *report = g_probe;
    if (length) *length = size_t(g_probe_len);
  }
  return g_cmd_ok;
}

int control_command_guest_read(void (*work)(void* context), void* context) {
  std::lock_guard<std::mutex> one_at_a_time(g_post_lock);
  std::unique_lock<std::mutex> held(g_lock);
  const bool done = post_and_wait(
      kControlGuestRead, held,
      [&] {
        g_cmd_work = work;
        g_cmd_context = context;
      },
      [] {});
  g_cmd_work = nullptr;
  g_cmd_context = nullptr;
  return done ? 1 : -1;
}

int control_command_screenshot(const uint8_t** png, size_t* length, char* result, size_t size) {
  std::lock_guard<std::mutex> one_at_a_time(g_post_lock);
  std::unique_lock<std::mutex> held(g_lock);
  // A time-out leaves the abandon flag: the next frame boundary discards the capture that
  // was started for this request, so no later request receives its image.
  if (!post_and_wait(kControlScreenshot, held, [] {}, [] { g_shot_abandoned = true; })) return -1;
  copy_text(result, size, g_cmd_why);
  if (g_cmd_ok) {
    uint64_t bytes = 0;
    const uint8_t* image = control_screenshot_png(&g_screenshot, &bytes);
    if (png) *png = image;
    if (length) *length = size_t(bytes);
  }
  return g_cmd_ok;
}

void control_mailbox_service(X86pCpu* cpu, double t) {
  std::lock_guard<std::mutex> held(g_lock);
  switch (g_cmd) {
    case kControlNone: return;
    case kControlScreenshot:
      // The frame observer completes a screenshot. Without a GPU device there is no frame
      // and so no observer: the input poll asks the renderer, which refuses with its reason.
      if (gpu_device_ready()) return;
      finish_screenshot(control_screenshot_poll(&g_screenshot, g_cmd_why, int(sizeof g_cmd_why)));
      return;
    case kControlKey:
      if (vd::input::dinput_inject_press(g_cmd_key, t, g_cmd_hold, "control", g_cmd_why, sizeof g_cmd_why)) {
        g_cmd_ok = 1;
        g_cmd_why[0] = '\0';
        bump(g_counts.keys_pressed);
      } else {
        g_cmd_ok = 0;
        bump(g_counts.keys_refused);
      }
      break;
    case kControlPad:
      g_cmd_ok = vd::input::dinput_pad_virtual_set(g_cmd_key, float(g_cmd_value), g_cmd_hold, g_cmd_why,
                                                   sizeof g_cmd_why)
                     ? 1
                     : 0;
      bump(g_cmd_ok ? g_counts.pad_ok : g_counts.pad_refused);
      break;
    case kControlInputProbe: input_probe(cpu); break;
    case kControlSave: save_report(); break;
    case kControlAssignment: assignment(); break;
    case kControlTouch: touch(); break;
    case kControlPerformanceReset:
      vd::gpu::gpu_frame_timing_reset();
      bump(g_counts.resets);
      g_cmd_ok = 1;
      copy_text(g_cmd_why, sizeof g_cmd_why, "frame-time qualification window reset at the guest input boundary");
      break;
    case kControlGuestRead:
      if (g_cmd_work) g_cmd_work(g_cmd_context);
      g_cmd_ok = 1;
      break;
    default:
      g_cmd_ok = 0;
      copy_text(g_cmd_why, sizeof g_cmd_why, "the mailbox held a command code it does not know");
      break;
  }
  g_cmd = kControlNone;
  g_done.notify_one();
}

void control_frame_pump() {
  std::lock_guard<std::mutex> held(g_lock);
  if (g_shot_abandoned) {
    control_screenshot_abandon(&g_screenshot);
    g_shot_abandoned = false;
  }
  if (g_cmd != kControlScreenshot) return;
  finish_screenshot(control_screenshot_poll(&g_screenshot, g_cmd_why, int(sizeof g_cmd_why)));
}

}  // namespace vd::native
