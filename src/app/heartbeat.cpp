// The heartbeat thread: liveness beats, the stall diagnosis, and the end of an interrupted
// or frame-limited run (see heartbeat.h). The end-of-run sequence is heartbeat_reports.cpp.
#include "app/heartbeat.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "config/overrides.h"
#include "guest/engine_reports.h"
#include "guest/guest_clock.h"
#include "guest/host_thread.h"
#include "guest/modules.h"
#include "guest/fault.h"
#include "app/heartbeat_services.h"
#include "win32/kernel32/kernel32_sync.h"
#include "guest/probes.h"
#include "guest/threads.h"
#include "guest/thunks.h"
#include "win32/winmm/winmm.h"
#include "tarsel/log.h"

namespace vd::native {

namespace {

// Prints periodic progress lines for a running guest and finally ends the process. heartbeat_start
// reads the period, sets the shared settings and starts heartbeat_thread, which sleeps in short
// slices so that it notices a stop request or the frame limit quickly. After each full wait
// one_beat reads the counters, prints them against the values kept in BeatMemory or in function
// statics, and lets heartbeat_stall_observe decide whether the normal line is replaced by a stall
// warning. When report_now is set, the thread prints the closing reports and calls _exit.
constexpr uint32_t kTopImports = 5;
constexpr uint32_t kTopBodies = 5;

// The period, g_silent and g_t0 are plain variables: heartbeat_start writes them before it creates
// the thread, which then reads them without a lock.
double g_period = kHeartbeatDefaultPeriod;
bool g_silent = false;
std::atomic<bool> g_running{false};
double g_t0 = 0;
// Consecutive beats on which a device existed but presented nothing; a present or a missing device
// sets it back to 0.
int g_present_stalled = 0;
// Latches after the first ring dump, so later stalls do not dump again until
// heartbeat_stall_reset.
bool g_dumped = false;

double monotonic_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// clock_nanosleep returns EINTR itself rather than through errno and writes the unslept time back
// to left, so a signal neither shortens nor restarts the 250 ms.
void sleep_slice() {
  timespec left{0, 250 * 1000 * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

// What one beat remembers of the previous printed one.
struct BeatMemory {
  bool first = true;
  uint64_t crossings = 0, scenes = 0, presents = 0, clears = 0, draws = 0, gpu_draws = 0, refused = 0;
  uint64_t multistage = 0;
  uint32_t unlocks = 0, moved = 0, relocks = 0, generations = 0;
  // Created on the first beat and kept from then on. probe_failed stops a failed allocation from
  // being tried and logged again on each beat.
  X86ThunkProbe* probe = nullptr;
  bool probe_failed = false;
};

void top_imports(BeatMemory& m) {
  if (!m.probe && !m.probe_failed) {
    m.probe = x86_thunk_probe_create();
    if (!m.probe) {
      m.probe_failed = true;
      vd_log_error("[HB] import probe: allocation failed, disabled\n");
    }
  }
  if (!m.probe) return;
  const char* dlls[kTopImports];
  const char* names[kTopImports];
  uint32_t calls[kTopImports];
  uint64_t ns[kTopImports];
  // Set by the probe to tell which ranking it used, so the heading matches the order of the rows.
  int by_time = 0;
  uint32_t n = x86_thunk_probe_top(m.probe, dlls, names, calls, ns, kTopImports, &by_time);
  if (n == 0) return;
  vd_log_info("[HB]           top imports by %s:\n", by_time ? "TIME" : "CALLS -- arm VD_HOTEP to rank by time");
  for (uint32_t i = 0; i < n; ++i)
    vd_log_info("[HB]             %s!%s: %.1f ms in %lu call(s)\n", dlls[i] ? dlls[i] : "?", names[i] ? names[i] : "?",
                double(ns[i]) / 1e6, (unsigned long)calls[i]);
}

void hot_bodies() {
  uint32_t eps[kTopBodies], calls[kTopBodies];
  uint64_t ns[kTopBodies];
  uint32_t n = x86_hotep_sorted(eps, ns, calls, kTopBodies);
  for (uint32_t i = 0; i < n; ++i) {
    const char* name = x86_native_name_at(eps[i]);
    const char* module = nullptr;
    // An address with no known native name falls back to its module; the offset is not asked for,
    // hence the null and the bare " +offset" in the text.
    if (!name) x86_guest_addr_of(eps[i], &module, nullptr);
    vd_log_info("[HB]           HOT body %s0x%08x (%s%s): %.1f ms in %lu dispatch(es)\n", name ? "" : "unresolved ",
                eps[i], name ? name : (module ? module : "???"), (!name && module) ? " +offset" : "",
                double(ns[i]) / 1e6, (unsigned long)calls[i]);
  }
  if (n > 0 && x86_hotep_collisions() > 0)
    vd_log_info("[HB]           HOTEP: %u hash collision(s) -- new keys refused, probe may miss the top\n",
                x86_hotep_collisions());
}

void time_split() {
  uint64_t host = 0, guest = 0;
  x86_probe_time_delta(&host, &guest);
  // A zero sum is taken as an unarmed probe, and leaving here also avoids dividing by zero below.
  // With 300 ms host and 100 ms guest the line shows 75% and 25%.
  if (host + guest == 0) {
    vd_log_info(
        "[HB]           wall-time split: probe unarmed (VD_HOTEP) -- set it to attribute where frame time goes\n");
    return;
  }
  double sum = double(host + guest);
  vd_log_info(
      "[HB]           wall-time split this interval: host imports %.1f ms (%.0f%%), guest bodies %.1f ms (%.0f%%)\n",
      double(host) / 1e6, 100.0 * double(host) / sum, double(guest) / 1e6, 100.0 * double(guest) / sum);
}

// Completes the line that one_beat has begun, then adds its own. It compares the arguments with
// the old values in m and leaves storing those to one_beat; it stores just the counts it fetches
// itself.
void device_lines(BeatMemory& m, uint64_t scenes, uint64_t presents, uint64_t clears, uint64_t draws,
                  uint64_t gpu_draws, uint64_t refused) {
  vd_log_info("  scenes %lu (+%lu)  clears %lu (+%lu)  draws %lu (+%lu)  presents %lu (+%lu)\n", (unsigned long)scenes,
              (unsigned long)(scenes - m.scenes), (unsigned long)clears, (unsigned long)(clears - m.clears),
              (unsigned long)draws, (unsigned long)(draws - m.draws), (unsigned long)presents,
              (unsigned long)(presents - m.presents));
  if (presents == m.presents)
    vd_log_info(
        "[HB]           ... and NO frame was presented in that time (still %lu) -- the guest is running, but not "
        "reaching Present.\n",
        (unsigned long)presents);
  if (draws == m.draws)
    vd_log_info(
        "[HB]           ... and NOTHING was drawn in that time (still %lu) -- whatever frames ran submitted no "
        "geometry.\n",
        (unsigned long)draws);
  uint64_t multi = 0;
  int extra = 0;
  d3d8_drawcall_multistage(&multi, &extra);
  vd_log_info(
      "[HB]           %lu of %lu draw(s) (+%lu) wanted a texture stage beyond 0 (up to %d extra); stage 1 is "
      "implemented and stage 2+ is refused\n",
      (unsigned long)multi, (unsigned long)draws, (unsigned long)(multi - m.multistage), extra);
  // Stored after the line above has used the old value; the buffer counts at the end follow the
  // same order.
  m.multistage = multi;
  uint64_t dflt = 0, other = 0;
  uint32_t first[4] = {};
  d3d8_drawcall_combiner_args(&dflt, &other, first);
  vd_log_info("[HB]           combiner args: %lu default, %lu other%s\n", (unsigned long)dflt, (unsigned long)other,
              other == 0 ? " -- the shader's assumption holds" : "");
  if (other)
    vd_log_info("[HB]             first non-default: COLORARG1 %u COLORARG2 %u ALPHAARG1 %u ALPHAARG2 %u\n", first[0],
                first[1], first[2], first[3]);
  // The suffix needs both conditions: the guest's draw count rose while the backend's stood still.
  // If neither moved, the line about nothing being drawn has already said so.
  vd_log_info("[HB]           gpu draws %lu (+%lu)  refused %lu (+%lu)%s\n", (unsigned long)gpu_draws,
              (unsigned long)(gpu_draws - m.gpu_draws), (unsigned long)refused, (unsigned long)(refused - m.refused),
              (gpu_draws == m.gpu_draws && draws != m.draws) ? "  -- the engine asked and the BACKEND drew none" : "");
  vd::gpu::gpu_frame_timing_report_interval();
  char line[256];
  d3d8_vertex_shader_binding_line(line, sizeof line);
  vd_log_info("[HB]           %s\n", line);
  char callers[192];
  d3d8_vsconst_caller_line(callers, sizeof callers);
  vd_log_info("[HB]           %s\n", callers);
  uint32_t locks = 0, discard = 0, noover = 0, unlocks = 0, moved = 0, relocks = 0, gens = 0;
  d3d8_buffer_lock_counts(&locks, &discard, &noover, &unlocks, &moved, &relocks, &gens);
  // The shift by 20 turns bytes into whole MB. Deltas are taken in bytes first, and unsigned
  // subtraction holds across a wrap: from 4,294,000,000 to 1,000,000 is 1,967,296 bytes, shown as
  // 1 MB.
  vd_log_info(
      "[HB]           buffer locks %lu (%lu DISCARD, %lu NOOVERWRITE); %lu unlock(s) (+%lu) moved %lu MB (+%lu MB); %lu "
      "(+%lu) relocked in one frame\n",
      (unsigned long)locks, (unsigned long)discard, (unsigned long)noover, (unsigned long)unlocks,
      (unsigned long)(unlocks - m.unlocks), (unsigned long)(moved >> 20), (unsigned long)((moved - m.moved) >> 20),
      (unsigned long)relocks, (unsigned long)(relocks - m.relocks));
  vd_log_info(
      "[HB]           of those unlocks, %lu (+%lu) needed a NEW BUFFER GENERATION after an earlier draw -- SDL_GPU "
      "cycling preserves both\n",
      (unsigned long)gens, (unsigned long)(gens - m.generations));
  m.unlocks = unlocks;
  m.moved = moved;
  m.relocks = relocks;
  m.generations = gens;
}

// Reads each device and crossing counter once, so the values printed are the very ones stored for
// the next beat's deltas. Reading again at the end would lose whatever the guest did in between.
void one_beat(BeatMemory& m) {
  if (x86_engine_report_request()) vd_log_info("[HB] JIT snapshot pending: no guest boundary since the previous request");
  double now = monotonic_s();
  uint64_t crossings = x86_crossings();
  uint64_t scenes = 0, presents = 0, clears = 0, draws = 0, gpu_draws = 0, refused = 0;
  int device = d3d8_device_counts(&scenes, &presents, &clears, &draws);
  gpu_draw_counts(&gpu_draws, &refused);
  heartbeat_winmm_report();
  heartbeat_wait_report();
  // Statics serve as the previous values here; that works because one thread alone runs the beats.
  static uint32_t pulse_sent = 0, pulse_lost = 0;
  uint32_t sent = 0, lost = 0;
  kernel32_pulse_counts(&sent, &lost);
  if (sent)
    vd_log_info("[HB]           PulseEvent %lu sent (+%lu), %lu LOST with no waiter (+%lu)\n", (unsigned long)sent,
                (unsigned long)(sent - pulse_sent), (unsigned long)lost, (unsigned long)(lost - pulse_lost));
  pulse_sent = sent;
  pulse_lost = lost;
  guest_thread_state_report();
  static uint32_t preemptions = 0;
  uint32_t q = guest_quantum_count();
  vd_log_info("[HB]           %lu preemption(s) (+%lu); a stretch that crosses nothing is cut at %lu JIT step(s)\n",
              (unsigned long)q, (unsigned long)(q - preemptions), (unsigned long)guest_quantum_size());
  preemptions = q;
  top_imports(m);
  hot_bodies();
  time_split();
  heartbeat_subsystem_reports();
  double elapsed = now - g_t0;
  // The first beat has nothing to compare with, so it prints totals and skips the stall check.
  // Otherwise its zeroed memory would make the whole start-up look like one interval.
  if (m.first) {
    m.first = false;
    vd_log_info("[HB] %6.1fs  the first line is a baseline; the deltas below are per %.1fs.\n", elapsed, g_period);
    vd_log_info("[HB] %6.1fs  crossings %lu (%s)%s\n", elapsed, (unsigned long)crossings, x86_crossings_what(),
                device ? "" : "  -- no D3D8 device exists yet");
  } else if (heartbeat_stall_observe(elapsed, g_period, crossings, crossings != m.crossings, device,
                                     presents != m.presents)) {
    // Presents are stored even on a stalled beat, since the present check works beat by beat. The
    // other counters keep their older values, so the next normal line's deltas reach back to the
    // last printed one.
    m.presents = presents;
    return;
  } else {
    // No newline here: device_lines or the branch without a device finishes the line, so nothing
    // may be logged in between.
    vd_log_info("[HB] %6.1fs  crossings %lu (+%lu)", elapsed, (unsigned long)crossings,
                (unsigned long)(crossings - m.crossings));
    if (device)
      device_lines(m, scenes, presents, clears, draws, gpu_draws, refused);
    else
      vd_log_info("  -- no D3D8 device exists, so there are no frame counters to show yet.\n");
  }
  m.crossings = crossings;
  m.scenes = scenes;
  m.presents = presents;
  m.clears = clears;
  m.draws = draws;
  m.gpu_draws = gpu_draws;
  m.refused = refused;
}

}  // namespace

// One line at the given level (1 info, 2 warn).
__attribute__((format(printf, 2, 3))) static void vd_log_message_line(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vd_log_message(level, format, args);
  va_end(args);
}

// A missing or empty text gives 5 s. Text that is no number gives 0 from strtod, which
// heartbeat_start treats as off: "2.5" gives 2.5, "abc" gives 0.
double heartbeat_period_from_text(const char* text) {
  if (!text || !text[0]) return kHeartbeatDefaultPeriod;
  return strtod(text, nullptr);
}

int heartbeat_slices_per_beat(double period) {
  int n = 0;
  for (double sum = 0; sum < period; sum += kHeartbeatSlice) ++n;
  return n;
}

// Tells whether the thread was started; it drops back to 0 if its creation failed.
int heartbeat_running() { return g_running.load() ? 1 : 0; }

void heartbeat_stall_reset() {
  g_present_stalled = 0;
  g_dumped = false;
}

// Makes two separate checks: presents that stopped, and crossings that stopped. The result covers
// the second alone: 1 means its warning has replaced the normal line, so a guest that crosses but
// does not present still gets its counters printed.
int heartbeat_stall_observe(double elapsed, double period, uint64_t crossings, int crossed, int device,
                            int presented) {
  if (device && !presented) {
    int before = g_present_stalled++;
    // The old count is tested, so the dump comes on the second silent beat in a row: before is 0
    // on the first and 1 on the second. At a period of 5 s the message says 10.0 s.
    if (before == 1 && !g_dumped) {
      g_dumped = true;
      vd_log_warn(
          "[HB] the device has presented nothing for %.1fs while the guest %s. Dumping the boundary ring as a snapshot "
          "-- a line may be torn. Reported once.\n",
          2 * period,
          crossed ? "kept crossing the host boundary"
                  : "crossed the host boundary not once, so the ring's tail is the last thing it did");
      x86_ring_dump_at(2);
    }
  } else {
    g_present_stalled = 0;
  }
  if (crossed) return 0;
  vd_log_warn(
      "[HB] %6.1fs  the guest crossed the host boundary NOT ONCE in the last %.1fs (crossings unchanged at %lu). This "
      "beat counts crossings only, so that is stopped, blocked inside host code, OR spinning in guest code that never "
      "crosses -- the engine's block-entry line below says which.\n",
      elapsed, period, (unsigned long)crossings);
  return 1;
}

void heartbeat_winmm_report() {
  static uint32_t fires_then = 0, pumps_then = 0;
  uint32_t fires = 0, pumps = 0;
  int live = 0;
  winmm_counts(&fires, &pumps, &live);
  // With nothing fired, pumped or live there is no line, and the old values return to 0 so that
  // later deltas start from nothing.
  if (fires == 0 && pumps == 0 && live == 0) {
    fires_then = pumps_then = 0;
    return;
  }
  vd_log_info("[HB]           winmm %lu fire(s) (+%lu), %lu pump(s) (+%lu), %d timer(s) live\n", (unsigned long)fires,
              (unsigned long)(fires - fires_then), (unsigned long)pumps, (unsigned long)(pumps - pumps_then), live);
  fires_then = fires;
  pumps_then = pumps;
}

void heartbeat_wait_report() {
  static uint32_t sleeps_then = 0;
  static uint64_t asked_then = 0, slept_then = 0;
  static uint32_t signalled_then = 0, timed_then = 0, parks_then = 0;
  uint32_t sleeps = 0, worst = 0;
  uint64_t asked = 0, slept = 0;
  kernel32_wait_counts(&sleeps, &asked, &slept, &worst);
  // The sleep line is left out until a sleep has happened; the parks line below is printed on each
  // beat.
  if (sleeps)
    vd_log_info(
        "[HB]           wait sleeps %lu (+%lu), asked %llu ms (+%llu), slept %llu ms (+%llu), worst oversleep %lu ms\n",
        (unsigned long)sleeps, (unsigned long)(sleeps - sleeps_then), (unsigned long long)asked,
        (unsigned long long)(asked - asked_then), (unsigned long long)slept, (unsigned long long)(slept - slept_then),
        (unsigned long)worst);
  uint32_t parks = 0, worst_ms = 0, signalled = 0, timed = 0;
  guest_yield_counts(&parks, &worst_ms, &signalled, &timed);
  vd_log_info(
      "[HB]           parks %lu signalled (+%lu), %lu timed out (+%lu); hand-offs waited %lu (+%lu), longest %lu ms\n",
      (unsigned long)signalled, (unsigned long)(signalled - signalled_then), (unsigned long)timed,
      (unsigned long)(timed - timed_then), (unsigned long)parks, (unsigned long)(parks - parks_then),
      (unsigned long)worst_ms);
  kernel32_sleep_site_report();
  // All previous values move forward together after both lines are printed, including when the
  // sleep line was skipped.
  sleeps_then = sleeps;
  asked_then = asked;
  slept_then = slept;
  signalled_then = signalled;
  timed_then = timed;
  parks_then = parks;
}

void heartbeat_subsystem_reports() {
  x86_peek_report_at(1);
  guest_clock_report();
  control_report();
  dinput_pad_poll_report();
  vd::input::touch_runtime_report("[HB] ");
  dsound_audio_beat_report();
  movie_beat_report();
  d3d8_vs_beat_report();
}

// Does not return: the loop ends on a stop request, and the process ends from this thread.
void* heartbeat_thread(void*) {
  vd::fault::thread_altstack_init();
  BeatMemory memory;
  for (;;) {
    // Both end conditions are tested before each slice, so at 5 s the wait is up to 20 sleeps and
    // a request is seen after about 250 ms, not a whole period.
    for (double sum = 0; sum < g_period && report_now.load() == kReportNone; sum += kHeartbeatSlice) {
      if (gpu_frame_limit_reached()) break;
      sleep_slice();
    }
    if (report_now.load() == kReportNone && gpu_frame_limit_reached()) {
      // An interrupt may arrive between the test above and this step. The exchange succeeds only
      // if the value is still kReportNone; a plain store would overwrite the interrupt and turn
      // its exit status into 0.
      int expected = kReportNone;
      report_now.compare_exchange_strong(expected, kReportFrameLimit);
    }
    if (report_now.load() != kReportNone) break;
    // A silent run keeps looping for the sake of the end-of-run reports and skips just the beat.
    if (g_silent) continue;
    one_beat(memory);
  }
  // Read once, so that the message, the reports and the exit status agree even if report_now
  // changes meanwhile.
  bool interrupted = report_now.load() == kReportInterrupted;
  if (interrupted)
    vd_log_info(
        "\n[HB] interrupted -- the shutdown reports follow, taken while the guest is STILL RUNNING, so every count is "
        "a snapshot rather than a final total.\n");
  else
    vd_log_info(
        "\n[HB] the frame limit was reached -- the shutdown reports follow. The guest is still running, so every "
        "count is a snapshot rather than a final total.\n");
  interrupt_reports(interrupted ? 1 : 0);
  // _exit runs no destructors or exit handlers, which could pull state from under the guest
  // threads still running; it does not flush stdio either, so that is done here.
  fflush(nullptr);
  _exit(interrupted ? vd::fault::kInterruptExitStatus : 0);
}

void heartbeat_start() {
  const char* text = vd::config::config_override_get(vd::config::ConfigOverride::VD_HEARTBEAT);
  heartbeat_stall_reset();
  g_period = heartbeat_period_from_text(text);
  g_silent = false;
  // Zero, a negative number and unreadable text all arrive here. A missing or empty text does not,
  // because it has already become the default period.
  if (g_period <= 0) {
    g_silent = true;
    // "0" or a negative number is a choice; a text that is no number is a mistake to fix.
    char* end = nullptr;
    strtod(text ? text : "", &end);
    // strtod leaves end at the start of the text when it reads no number: "0" moves it and logs at
    // info, "abc" does not and logs a warning.
    bool number = text && end != text;
    vd_log_message_line(number ? 1 : 2,
                        "[HB] the liveness line is off (VD_HEARTBEAT=%s). The thread still runs, because the "
                        "END-OF-RUN report is printed from it; a run that stops producing output will say nothing "
                        "about whether it is alive.\n",
                        text ? text : "");
    // The thread still needs a positive wait. With 0 its slice loop would not sleep, and the
    // silent branch would spin at full speed.
    g_period = kHeartbeatDefaultPeriod;
  }
  g_t0 = monotonic_s();
  // Set before the thread exists, so code running in it cannot see 0; a failed start takes it back
  // below.
  g_running = true;
  int rc = vd::native::host_thread_start_detached(heartbeat_thread, nullptr, 0);
  if (rc != 0) {
    vd_log_error("[HB] could not start the heartbeat thread (%s) -- this run has NO liveness reporting.\n",
                 strerror(rc));
    g_running = false;
    return;
  }
  if (g_silent) return;  // the line above already said what this run does
  vd_log_info(
      "[HB] a liveness line every %.1fs, counting guest %s and the D3D8 frame counters (VD_HEARTBEAT=<seconds>, 0 to "
      "disable).\n",
      g_period, x86_crossings_what());
}

}  // namespace vd::native
