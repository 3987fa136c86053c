// The console's observing routes: /status, /screenshot, /input, /save, /performance/reset and
// /performance/probe. Those that need the game or the renderer go through the mailbox.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/frame.h"
#include "guest/guest_clock.h"
#include "guest/probes.h"
#include "input/input_recording.h"
#include "net/control.h"
#include "net/control_routes.h"
#include "net/mailbox.h"
#include "net/status.h"
#include "tarsel/json_string.h"

namespace vd::native {

namespace {

// Answers the console's observing requests on the socket each handler is given. The status route
// formats counters and renderer statistics directly into a stack buffer. The screenshot, input,
// save and performance reset routes each issue one command and share a result convention: negative
// becomes 504, 1 becomes 200 with the result, and anything else becomes 409 with the reason the
// command wrote. The performance probe route instead sets its switch from the calling thread.
constexpr const char* kOk = "OK";
constexpr const char* kTimeout = "Gateway Timeout";
constexpr const char* kConflict = "Conflict";
// Room for the recording path as a JSON string. It equals the whole status body's size, so a path
// can fit here and still make the finished body too long, which the final length check catches.
constexpr size_t kRecordingJsonSize = 4096;
constexpr size_t kBackendJsonSize = 128;

// Nanoseconds to milliseconds: 16,666,667 becomes about 16.667.
double ms(uint64_t ns) { return double(ns) / 1e6; }

}  // namespace

int control_status_format(char* buffer, size_t size, uint32_t requests, uint32_t keys_pressed,
                          uint32_t keys_refused, uint32_t shots) {
  if (!buffer || size == 0) return 0;
  char recording[kRecordingJsonSize];
  char backend[kBackendJsonSize];
  // The template prints both strings with a bare %s, so they must already be quoted and escaped
  // here. One that does not fit ends the call with 0 instead of putting broken JSON in the body.
  if (!json_string_format(recording, sizeof recording, vd::input::input_record_path()) ||
      !json_string_format(backend, sizeof backend, gpu_device_backend()))
    return 0;
  uint32_t width = 0, height = 0;
  gpu_device_presentation_size(&width, &height);
  uint64_t total = 0, lo = 0, hi = 0;
  uint32_t intervals = 0, histogram[13];
  gpu_device_perf(&total, &lo, &hi, &intervals, histogram, nullptr);
  uint64_t p50 = 0, p95 = 0, p99 = 0;
  uint32_t samples = 0;
  gpu_device_frame_percentiles(&p50, &p95, &p99, &samples);
  // With no intervals yet the average is 0.0; dividing would give a NaN or infinity, which JSON
  // cannot express. For example 1,000,000,000 ns over 60 intervals gives 16.667 ms.
  const double average = intervals ? double(total) / intervals / 1e6 : 0.0;
  const int n = std::snprintf(
      buffer, size,
      "{\n"
      "  \"frames_presented\": %u,\n"
      "  \"guest_time_s\": %.3f,\n"
      "  \"unbounded\": %s,\n"
      "  \"renderer_ready\": %s,\n"
      "  \"renderer_backend\": %s,\n"
      "  \"presentation_width\": %u,\n"
      "  \"presentation_height\": %u,\n"
      "  \"frame_ms_avg\": %.3f,\n"
      "  \"frame_ms_min\": %.3f,\n"
      "  \"frame_ms_max\": %.3f,\n"
      "  \"frame_ms_p50\": %.3f,\n"
      "  \"frame_ms_p95\": %.3f,\n"
      "  \"frame_ms_p99\": %.3f,\n"
      "  \"frame_sample_count\": %u,\n"
      "  \"frame_intervals\": %u,\n"
      "  \"pid\": %ld,\n"
      "  \"input_recording\": { \"path\": %s, \"events\": %u },\n"
      "  \"control\": { \"requests\": %u, \"keys_pressed\": %u, \"keys_refused\": %u, \"screenshots\": %u }\n"
      "}\n",
      unsigned(gpu_frames_presented()), guest_clock_elapsed_s(), guest_clock_unbounded() ? "true" : "false",
      gpu_device_ready() ? "true" : "false", backend, unsigned(width), unsigned(height), average, ms(lo), ms(hi),
      ms(p50), ms(p95), ms(p99), unsigned(samples), unsigned(intervals), long(getpid()), recording,
      unsigned(vd::input::input_record_event_count()), unsigned(requests), unsigned(keys_pressed),
      unsigned(keys_refused), unsigned(shots));
  // snprintf returns the length the full text needed, not what it wrote, so n equal to size
  // already means a lost character. A 4096-byte buffer holds at most 4095 characters and the NUL.
  if (n <= 0 || size_t(n) >= size) return 0;
  return n;
}

void control_status_route(int sock, uint32_t requests, uint32_t keys_pressed, uint32_t keys_refused,
                          uint32_t shots) {
  // The body lives on this stack frame and is sent before returning. The formatter's 0 becomes a
  // 500, so a truncated body is never sent as JSON.
  char body[kControlStatusSize];
  const int n = control_status_format(body, sizeof body, requests, keys_pressed, keys_refused, shots);
  if (n == 0)
    return control_reply_text(sock, 500, "Internal Server Error", "live status exceeded its bounded response buffer\n");
  control_reply_json(sock, 200, kOk, body, size_t(n));
}

void route_shot(int sock, const char*) {
  const uint8_t* png = nullptr;
  size_t length = 0;
  char why[kControlResultSize] = "";
  // On success the command lends a pointer and length; this route sends those bytes and does not
  // free them.
  const int r = control_command_screenshot(&png, &length, why, sizeof why);
  if (r < 0)
    return control_reply_text(sock, 504, kTimeout,
                              "the renderer did not complete a capturable frame within 10s.\nThe run is stuck, still "
                              "loading, or not presenting -- ask /status for its frame count.\n");
  if (r == 1) return control_reply_bytes(sock, 200, kOk, "image/png", png, length);
  control_reply_text(sock, 409, kConflict, "%s\n", why);
}

void route_input(int sock, const char* query) {
  char text[16] = "";
  uint32_t controller = 0;
  // Without the argument controller 0 is probed. strtoul also gives 0 for text that has no leading
  // digits, so "controller=abc" probes 0 as well, while "controller=2" probes 2.
  if (control_query_arg(query, "controller", text, sizeof text)) controller = uint32_t(std::strtoul(text, nullptr, 10));
  const char* report = nullptr;
  size_t length = 0;
  char why[kControlResultSize] = "";
  const int r = control_command_input_probe(controller, &report, &length, why, sizeof why);
  if (r < 0)
    return control_reply_text(sock, 504, kTimeout,
                              "the guest did not reach an input poll within 10s, so its binding table was not read.\n"
                              "That is a statement about the RUN: it is stuck, still loading, or has not reached its "
                              "input loop.\n");
  // The reply takes an explicit length, so the report is sent as it is and not run through a
  // format string.
  if (r == 1) return control_reply_bytes(sock, 200, kOk, "text/plain; charset=utf-8", report, length);
  control_reply_text(sock, 409, kConflict, "%s\n", why);
}

void control_save_route(int sock, const char*) {
  const char* report = nullptr;
  size_t length = 0;
  char why[kControlResultSize] = "";
  const int r = control_command_save(&report, &length, why, sizeof why);
  if (r < 0)
    return control_reply_text(sock, 504, kTimeout,
                              "the guest did not reach an input poll within 10s, so the save trace was not read. The "
                              "run is stuck, still loading, or has not reached its input loop.\n");
  // The precision limits the read to length characters, so the report needs no terminating NUL,
  // and passing it as an argument keeps any percent sign in it literal.
  if (r == 1) return control_reply_text(sock, 200, kOk, "%.*s", int(length), report);
  control_reply_text(sock, 409, kConflict, "%s\n", why);
}

void control_performance_reset_route(int sock, const char*) {
  char why[kControlResultSize] = "";
  // The buffer serves both outcomes: on 1 it holds the text of the 200 reply, otherwise the reason
  // for the 409. It starts empty, so a command that writes nothing still leaves a valid string.
  const int r = control_command_performance_reset(why, sizeof why);
  if (r < 0)
    return control_reply_text(sock, 504, kTimeout,
                              "the guest did not reach an input poll within 10s; the frame-time window was NOT reset.\n");
  if (r == 1) return control_reply_text(sock, 200, kOk, "%s\n", why);
  control_reply_text(sock, 409, kConflict, "%s\n", why);
}

void control_performance_probe_route(int sock, const char* query) {
  // A missing query and one without "n=" both get the 400 reply that explains the usage, and the
  // probe's switch is left as it was.
  const char* n = query ? std::strstr(query, "n=") : nullptr;
  if (!n)
    return control_reply_text(sock, 400, "Bad Request",
                              "give the number of entry points to track: /performance/probe?n=4096 (n=0 disarms)\n");
  const char* digits = n + 2;
  // This number only shapes the reply; the probe is given the digits as text. strtoul stops at the
  // first character that is not a digit, so "4096&x" counts as 4096.
  const unsigned long count = std::strtoul(digits, nullptr, 10);
  // The probe's own switch is safe to flip from this thread (it is read whole).
  x86_hotep_arm(digits);
  // Zero is the documented way to disarm, so it gets its own wording instead of claiming a probe
  // armed for no entry points.
  if (count == 0) return control_reply_text(sock, 200, kOk, "hot-entry-point probe disarmed (%lu).\n", count);
  control_reply_text(sock, 200, kOk,
                     "hot-entry-point probe armed for %lu entry point(s); the next heartbeat prints the wall-time "
                     "split.\n",
                     count);
}

}  // namespace vd::native
