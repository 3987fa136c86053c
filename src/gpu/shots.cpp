// Frame shots of headless runs (VD_SHOT and its companions) and the present luma probe.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/overrides.h"
#include "gpu/capture.h"
#include "gpu/frame_state.h"
#include "gpu/present.h"
#include "gpu/services.h"
#include "win32/paths/guest_paths.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace vd::gpu {

namespace {

using vd::config::ConfigOverride;
using vd::config::config_override_get;

// Photographs chosen frames to PPM files and logs how bright presented frames are.
// gpu_capture_frame is the way in: its first call reads the settings, a headless run then reads
// the target and writes the shot at once, while a windowed run requests a capture and collects it
// on a later call. In a window the frame shot and the luma probe can share one pending capture,
// tracked by the outstanding flags in g_window_shot and g_luma. The shot must run first, because
// the probe lets the capture go once it has measured it.
constexpr uint32_t kLumaStaleAfter = 120;

// Filled once by read_shot_settings and kept until gpu_capture_settings_forget. An empty path
// means no shots at all. The off flag is set on errors the next frame would probably meet again: a
// name that does not fit, a file that does not open, a target too large.
struct ShotSettings {
  bool read;
  bool off;  // turned off for the rest of the run
  char path[512];
  long every;
  unsigned long min_draws;
  bool vs_only;
  bool keep_mode;
  long keep;
  bool after_file;
};

ShotSettings g_shot{};
long g_kept = 0;
bool g_keep_done_logged = false;
bool g_first_min_logged = false;
unsigned long g_qualifying = 0;
uint8_t* g_shot_buffer = nullptr;
size_t g_shot_capacity = 0;
unsigned long g_shot_write_failures = 0;

// One probe cycle runs from request to result: outstanding is true in between, and requested_at
// holds the present count that the stale check measures from. An every below 1 keeps the probe
// off.
struct LumaProbe {
  bool read;
  long every;
  unsigned long presents;
  bool outstanding;
  unsigned long requested_at;
  bool arm_failure_logged, stale_logged, capture_failure_logged;
  uint8_t* scene;
  size_t scene_capacity;
};
LumaProbe g_luma{};

bool set(const char* v) { return v && v[0]; }

void read_shot_settings() {
  g_shot.read = true;
  const char* path = config_override_get(ConfigOverride::VD_SHOT);
  if (set(path)) std::snprintf(g_shot.path, sizeof g_shot.path, "%s", path);
  const char* every = config_override_get(ConfigOverride::VD_SHOT_EVERY);
  g_shot.every = set(every) ? std::strtol(every, nullptr, 10) : 60;
  // Text that is not a number parses as 0; that and negative values become 1, which means every
  // frame.
  if (g_shot.every < 1) g_shot.every = 1;
  const char* min = config_override_get(ConfigOverride::VD_SHOT_MIN_DRAWS);
  g_shot.min_draws = set(min) ? std::strtoul(min, nullptr, 10) : 0;
  const char* vs = config_override_get(ConfigOverride::VD_SHOT_VS);
  g_shot.vs_only = set(vs) && std::strcmp(vs, "0") != 0;
  const char* keep = config_override_get(ConfigOverride::VD_SHOT_KEEP);
  g_shot.keep_mode = set(keep);
  g_shot.keep = g_shot.keep_mode ? std::strtol(keep, nullptr, 10) : 1;
  // VD_SHOT_KEEP=0 or 1 still keeps one numbered file, since keep_mode depends only on the
  // variable being set.
  if (g_shot.keep < 2) g_shot.keep = 1;
  const char* after = config_override_get(ConfigOverride::VD_SHOT_AFTER_FILE);
  g_shot.after_file = set(after);
  if (!g_shot.path[0]) return;
  vd_log_info("gpu: VD_SHOT -- the headless target is written to %s every %d frame(s), overwriting.", g_shot.path,
              int(g_shot.every));
  if (g_shot.after_file)
    vd_log_info("gpu: VD_SHOT_AFTER_FILE=%s -- NOTHING is photographed until the game opens a file whose name contains "
                "that. If it never does, no file is written and this run photographed NOTHING.",
                after);
  if (g_shot.min_draws)
    vd_log_info("gpu: VD_SHOT_MIN_DRAWS=%lu -- only frames with at least that many draws are photographed. If none "
                "ever is, NO file is written and this run photographed NOTHING.",
                g_shot.min_draws);
  if (g_shot.vs_only)
    vd_log_info("gpu: VD_SHOT_VS=1 -- only frames that received a programmable draw are photographed. If none ever is, "
                "NO file is written.");
}

// Whether this frame is one to photograph (and its draws so far); counts a qualifying frame.
bool shot_due(uint32_t frame, unsigned long* draws_out) {
  if (!g_shot.path[0] || g_shot.off) return false;
  if (frame % uint32_t(g_shot.every) != 0) return false;
  if (!k32_file_gate_open()) return false;
  const unsigned long draws = gpu_frame_draws_so_far();
  if (draws < g_shot.min_draws) return false;
  if (g_shot.vs_only && !gpu_frame_had_programmable()) return false;
  // Tested after the other filters, so the closing message appears when a further frame would have
  // been taken, not right after the last file.
  if (g_shot.keep_mode && g_kept >= g_shot.keep) {
    if (!g_keep_done_logged) {
      g_keep_done_logged = true;
      vd_log_info("gpu: VD_SHOT_KEEP -- %ld frame(s) kept as %s.000..%s.%03ld; everything after this point is NOT "
                  "photographed.",
                  g_kept, g_shot.path, g_shot.path, g_kept - 1);
    }
    return false;
  }
  if (g_shot.min_draws) ++g_qualifying;
  *draws_out = draws;
  return true;
}

// Writes one photographed frame under the shot's name (numbered when keeping several).
void write_shot(const uint8_t* bgra, uint32_t w, uint32_t h, uint32_t frame, unsigned long draws) {
  char name[512];
  const int length = g_shot.keep_mode ? std::snprintf(name, sizeof name, "%s.%03ld", g_shot.path, g_kept)
                                      : std::snprintf(name, sizeof name, "%s", g_shot.path);
  // A cut-off name could hit some other file. A path of 508 characters fits on its own, but .000
  // brings it to 512 and leaves no room for the terminator.
  if (length < 0 || size_t(length) >= sizeof name) {
    vd_log_error("gpu: VD_SHOT could not open %s", name);
    g_shot.off = true;
    return;
  }
  if (g_shot.keep_mode) {
    if (g_kept == 0)
      vd_log_info("gpu: VD_SHOT_KEEP=%ld -- keeping the first %ld qualifying frame(s) as %s.000 onward rather than "
                  "overwriting one file.",
                  g_shot.keep, g_shot.keep, g_shot.path);
  }
  const int written = gpu_shot_write_ppm(name, bgra, w, h);
  if (written == 0) {
    vd_log_error("gpu: VD_SHOT could not open %s", name);
    g_shot.off = true;
    return;
  }
  // Unlike a failed open, this leaves shots on and g_kept as it was, so the next due frame tries
  // the same number.
  if (written < 0) {
    // A full disk or a device that takes nothing: said once, then counted for the report.
    if (g_shot_write_failures++ == 0)
      vd_log_warn("gpu: VD_SHOT could not write %s (%s): the shot is lost. Later shots that fail are counted, not "
                  "logged; the count is in the end-of-run report.",
                  name, std::strerror(errno));
    return;
  }
  if (g_shot.keep_mode) {
    vd_log_info("gpu: VD_SHOT_KEEP -- %s.%03ld is presented frame %lu (%lu draws).", g_shot.path, g_kept,
                (unsigned long)g_frames_presented.load(std::memory_order_relaxed), draws);
    // Advances only after a complete file, so the numbers have no gaps.
    ++g_kept;
  }
  if (g_shot.min_draws && !g_first_min_logged) {
    g_first_min_logged = true;
    vd_log_info("gpu: VD_SHOT_MIN_DRAWS -- first frame with at least %lu draws photographed (frame %lu, %lu draws).",
                g_shot.min_draws, (unsigned long)frame, draws);
  }
}

void frame_shot(uint32_t frame, uint32_t width, uint32_t height) {
  unsigned long draws = 0;
  if (!shot_due(frame, &draws)) return;
  // The width limit keeps the 64-bit product from wrapping; the second test makes the byte count
  // fit the 32-bit size passed to the read.
  if (width > 0x3FFFFFFFu || uint64_t(width) * 4 * height > UINT32_MAX) {
    vd_log_error("gpu: VD_SHOT refuses overflowing target %ux%u.", unsigned(width), unsigned(height));
    g_shot.off = true;
    return;
  }
  const size_t bytes = size_t(width) * height * 4;
  if (g_shot_capacity < bytes) {
    void* grown = std::realloc(g_shot_buffer, bytes);
    // A failed realloc leaves the old buffer valid, so only this shot is skipped.
    if (!grown) return;
    g_shot_buffer = static_cast<uint8_t*>(grown);
    g_shot_capacity = bytes;
  }
  uint32_t w = 0, h = 0;
  if (!gpu_device_headless_read(g_shot_buffer, uint32_t(bytes), &w, &h)) return;
  write_shot(g_shot_buffer, w, h, frame, draws);
}

// With a real window the shot is the composed picture at the window's pixel size, read
// through the frame capture the luma probe uses: requested on a frame that is due, written
// when a later frame finds it complete.
struct WindowShot {
  bool outstanding;
  // Frame number and draw count of the request. The file is written on a later call, when the
  // current values would no longer fit the picture.
  uint32_t frame;
  unsigned long draws;
  bool request_failure_logged, capture_failure_logged;
};
WindowShot g_window_shot{};

// Alternates between two states. With a capture outstanding it only polls, so due frames that
// arrive meanwhile are passed over; otherwise it asks shot_due and then joins or requests a
// capture.
void window_shot(uint32_t frame) {
  if (!g_shot.path[0] || g_shot.off) return;
  char reason[256] = "";
  if (g_window_shot.outstanding) {
    const uint8_t* pixels = nullptr;
    uint32_t w = 0, h = 0;
    // Idle again: a screenshot taken by someone else used it up; the next due frame asks again.
    const bool taken = gpu_capture_state() == kGpuCaptureIdle;
    const int result = gpu_capture_result(&pixels, &w, &h, reason, sizeof reason);
    if (result == 0) return;
    // Cleared on success and failure alike, so the next due frame can ask again.
    g_window_shot.outstanding = false;
    if (taken) return;
    if (result > 0 && pixels && w && h) {
      write_shot(pixels, w, h, g_window_shot.frame, g_window_shot.draws);
    } else if (!g_window_shot.capture_failure_logged) {
      g_window_shot.capture_failure_logged = true;
      vd_log_warn("gpu: VD_SHOT -- the window capture failed: %s; later frames are tried again.", reason);
    }
    if (!g_luma.outstanding) gpu_capture_discard();  // else the luma probe, which reads it next, does
    return;
  }
  // The luma probe's pending capture is shared; one asked for elsewhere (a screenshot) is
  // theirs: wait.
  const bool share = gpu_capture_state() != kGpuCaptureIdle;
  if (share && !g_luma.outstanding) return;
  unsigned long draws = 0;
  if (!shot_due(frame, &draws)) return;
  if (share) {
    // Rebuilds the whole record but carries over the two log flags, so each warning stays a
    // one-time message.
    g_window_shot = WindowShot{true, frame, draws, g_window_shot.request_failure_logged,
                               g_window_shot.capture_failure_logged};
  } else if (gpu_capture_request(reason, sizeof reason)) {
    g_window_shot = WindowShot{true, frame, draws, g_window_shot.request_failure_logged,
                               g_window_shot.capture_failure_logged};
  } else if (!g_window_shot.request_failure_logged) {
    g_window_shot.request_failure_logged = true;
    vd_log_warn("gpu: VD_SHOT -- could not request a window capture: %s; later frames are tried again.", reason);
  }
}

double percent(uint32_t part, uint32_t whole) { return whole ? double(part) * 100.0 / whole : 0.0; }

}  // namespace

// Returns 1 for a complete file, 0 when it could not be opened and -1 when writing failed, with
// errno holding the cause for the caller's message.
int gpu_shot_write_ppm(const char* path, const uint8_t* bgra, uint32_t width, uint32_t height) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return 0;
  bool ok = std::fprintf(f, "P6\n%u %u\n255\n", unsigned(width), unsigned(height)) > 0;
  // A multiple of 3 bytes, so the buffer fills exactly at the end of a pixel and the test against
  // its size hits.
  uint8_t row[3 * 1024];
  const size_t pixels = size_t(width) * height;
  size_t n = 0;
  for (size_t i = 0; i < pixels && ok; ++i) {
    row[n++] = bgra[i * 4 + 2];
    row[n++] = bgra[i * 4 + 1];
    row[n++] = bgra[i * 4 + 0];
    if (n == sizeof row) {
      ok = std::fwrite(row, 1, n, f) == n;
      n = 0;
    }
  }
  if (ok && n) ok = std::fwrite(row, 1, n, f) == n;
  // stdio may still hold the last bytes; flushing brings out a full disk here, while the
  // descriptor is still open for fstat.
  if (ok) ok = std::fflush(f) == 0;
  // A shot cut short is worth nothing: a regular file is removed rather than left truncated
  // (a device such as /dev/full is left alone).
  struct stat st;
  const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  // Saved before fclose and remove can change errno. A close error replaces it only if nothing
  // failed earlier.
  int saved = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok) return 1;
  if (regular) std::remove(path);
  errno = saved;
  return -1;
}

unsigned long gpu_shot_write_failures() { return g_shot_write_failures; }

// Puts shots and probe back to their starting state, so the next gpu_capture_frame reads the
// overrides again. The probe's scene buffer is freed first, because clearing g_luma drops the
// pointer to it.
void gpu_capture_settings_forget() {
  g_shot = ShotSettings{};
  g_kept = 0;
  g_keep_done_logged = g_first_min_logged = false;
  g_window_shot = WindowShot{};
  g_shot_write_failures = 0;
  g_qualifying = 0;
  std::free(g_luma.scene);
  g_luma = LumaProbe{};
}

void present_luma_stats(const uint8_t* bgra, uint32_t width, uint32_t height, PresentLumaStats* out) {
  if (!out) return;
  *out = PresentLumaStats{};
  const uint64_t n = uint64_t(width) * height;
  if (!bgra || n == 0) return;
  // A 1920x1080 picture has 2073600 pixels, so the step is 506 and 4099 pixels are sampled. Below
  // 4096 pixels the division gives 0, and the added 1 makes every pixel count.
  uint64_t step = n / 4096;
  if (n < 4096) step += 1;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < n; i += step) {
    const uint8_t b0 = bgra[i * 4], b1 = bgra[i * 4 + 1], b2 = bgra[i * 4 + 2];
    uint32_t peak = b0 > b1 ? b0 : b1;
    if (b2 > peak) peak = b2;
    // The weights add up to 255 and the shift divides by 256, so full white gives 254.
    sum += (28u * b0 + 150u * b1 + 77u * b2) >> 8;
    if (peak > out->max) out->max = peak;
    // Judged by the strongest channel, so a dark pure colour still counts once that channel
    // reaches 25.
    if (peak > 24) ++out->nonblack;
    ++out->samples;
  }
  out->mean = out->samples ? double(sum) / out->samples : 0.0;
}

void present_luma_frame(GpuLayerDevice* device, uint32_t draws_so_far) {
  // Counts presents even while the probe is off. With every = 100 it arms at 100, 200 and so on,
  // unless a capture is still pending.
  ++g_luma.presents;
  if (!g_luma.read) {
    g_luma.read = true;
    g_luma.every = tarsel_cvar_number("present_luma", 0);
    if (g_luma.every > 0)
      vd_log_info("present_luma: armed -- every %ld windowed present(s) one frame is GPU-downloaded and its luma "
                  "logged. A run that prints no [LUMA] line never reached a windowed present.",
                  g_luma.every);
  }
  if (g_luma.every < 1) return;
  char reason[256] = "";
  if (!g_luma.outstanding) {
    if (g_luma.presents % (unsigned long)g_luma.every != 0) return;
    // Works because window_shot has already run for this frame; requesting here as well would ask
    // for a second capture while one is pending.
    if (g_window_shot.outstanding) {  // the frame shot's pending capture serves both
      g_luma.outstanding = true;
      g_luma.requested_at = g_luma.presents;
    } else if (gpu_capture_request(reason, sizeof reason)) {
      g_luma.outstanding = true;
      g_luma.requested_at = g_luma.presents;
    } else if (!g_luma.arm_failure_logged) {
      g_luma.arm_failure_logged = true;
      tarsel_log_warn("vd", "[LUMA] the probe could not arm a capture: %s -- it keeps trying every %ld presents.",
                      reason, g_luma.every);
    }
    return;
  }
  const uint8_t* pixels = nullptr;
  uint32_t w = 0, h = 0;
  const int result = gpu_capture_result(&pixels, &w, &h, reason, sizeof reason);
  if (result == 0) {
    // Only warns: the probe goes on waiting for the same capture.
    if (g_luma.presents - g_luma.requested_at > kLumaStaleAfter && !g_luma.stale_logged) {
      g_luma.stale_logged = true;
      tarsel_log_warn("vd", "[LUMA] no capture completed within %lu windowed presents of its request -- the frame "
                            "never reached the retained-target swap. Reported once.",
                      (unsigned long)kLumaStaleAfter);
    }
    return;
  }
  if (result < 0) {
    gpu_capture_discard();
    g_luma.outstanding = false;
    if (!g_luma.capture_failure_logged) {
      g_luma.capture_failure_logged = true;
      tarsel_log_warn("vd", "[LUMA] the capture this probe armed failed: %s -- it keeps trying every %ld presents.",
                      reason, g_luma.every);
    }
    return;
  }
  PresentLumaStats composed{}, scene_stats{};
  present_luma_stats(pixels, w, h, &composed);
  uint32_t sw = 0, sh = 0;
  GpuLayerTexture* scene = gpu_present_scene(device, &sw, &sh);
  // Tells the log reader why the scene figures may be zero: without a scene texture, memory for
  // the copy or a successful readback, scene_stats stays empty.
  const char* status = "none";
  if (scene && sw && sh) {
    const size_t bytes = size_t(sw) * sh * 4;
    if (g_luma.scene_capacity < bytes) {
      void* grown = std::realloc(g_luma.scene, bytes);
      if (grown) {
        g_luma.scene = static_cast<uint8_t*>(grown);
        g_luma.scene_capacity = bytes;
      }
    }
    if (g_luma.scene_capacity < bytes) {
      status = "no-buffer";
    } else if (gpu_readback_texture_rgba(device, scene, sw, sh, g_luma.scene, bytes)) {
      status = "read";
      present_luma_stats(g_luma.scene, sw, sh, &scene_stats);
    } else {
      status = "unreadable";
    }
  }
  vd_log_info("[LUMA] present %lu: composed mean %.1f max %u nonblack %.1f%% | scene %s mean %.1f max %u nonblack "
              "%.1f%% (frame %ux%u, scene %ux%u, %lu draw(s) so far)",
              g_luma.presents, composed.mean, unsigned(composed.max), percent(composed.nonblack, composed.samples),
              status, scene_stats.mean, unsigned(scene_stats.max), percent(scene_stats.nonblack, scene_stats.samples),
              unsigned(w), unsigned(h), unsigned(sw), unsigned(sh), (unsigned long)draws_so_far);
  // Comes after the last use of pixels and ends the cycle, so the next multiple of every can arm
  // again.
  gpu_capture_discard();
  g_luma.outstanding = false;
}

}  // namespace vd::gpu

using namespace vd::gpu;

// Settings are read on the first call rather than at start-up. The headless path returns before
// the probe, so g_luma.presents counts windowed frames only.
void gpu_capture_frame(int headless, uint32_t frame, uint32_t width, uint32_t height) {
  if (!g_shot.read) read_shot_settings();
  if (headless) {
    frame_shot(frame, width, height);
    return;
  }
  // The shot reads a shared capture first; the luma probe, reading it second, lets it go.
  window_shot(frame);
  present_luma_frame(g_gpu, gpu_frame_draws_so_far());
}
