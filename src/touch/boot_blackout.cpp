// The boot blackout: a boot that goes straight into a map presents its branding and loading
// screens black until the map's load returns, or at most 30 s of guest time or 5000 frames.
#include <cstdio>
#include <cstring>

#include "guest/guest_clock.h"
#include "tarsel/log.h"
#include "touch/display.h"

namespace vd::presentation {

namespace {

// Keeps one record that says whether frames are to be presented black. Arming stamps the guest
// clock and clears the frame count, each presented frame adds to it while armed, and the activity
// query closes the record itself once a limit is reached. Name, count and reason survive the
// closing so the report can still show them. Nothing is locked, so all calls belong on the guest
// thread.
struct Blackout {
  uint32_t armed;
  double armed_at;
  uint32_t frames;
  char boot_name[32];
  char end_reason[128];  // the self-expiry's reason has 99 characters
};

Blackout g_blackout{};
double (*g_clock)() = nullptr;

double now() { return g_clock ? g_clock() : guest_clock_elapsed_s(); }

}  // namespace

void boot_blackout_arm(const char* boot_name) {
  // A second arm changes nothing, so it cannot extend the running time limit.
  if (g_blackout.armed) return;
  g_blackout.armed = 1;
  g_blackout.armed_at = now();
  g_blackout.frames = 0;
  g_blackout.end_reason[0] = 0;
  snprintf(g_blackout.boot_name, sizeof g_blackout.boot_name, "%s", boot_name && boot_name[0] ? boot_name : "?");
  vd_log_info("boot blackout: armed for the %s boot -- branding and loading screens present black until the "
              "destination map is up (self expires at %.0fs or %lu frames).\n",
              g_blackout.boot_name, kBlackoutSeconds, kBlackoutFrames);
}

void boot_blackout_disarm(const char* reason) {
  // The first reason stands; a later disarm neither replaces it nor logs again.
  if (!g_blackout.armed) return;
  g_blackout.armed = 0;
  snprintf(g_blackout.end_reason, sizeof g_blackout.end_reason, "%s", reason && reason[0] ? reason : "disarmed");
  vd_log_info("boot blackout: lifted after %lu frame(s) -- %s.\n", (unsigned long)g_blackout.frames,
              g_blackout.end_reason);
}

int boot_blackout_active() {
  if (!g_blackout.armed) return 0;
  // Both limits are exclusive: 4999 frames at 29.9 s is still black, while frame 5000 or 30.0 s
  // ends it.
  if (g_blackout.frames < kBlackoutFrames && now() - g_blackout.armed_at < kBlackoutSeconds) return 1;
  boot_blackout_disarm("SELF-EXPIRED without a map return -- the boot load never completed or its return was never "
                       "observed");
  return 0;
}

void boot_blackout_frame_presented() {
  if (g_blackout.armed) ++g_blackout.frames;
}

size_t boot_blackout_report(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  const bool reason = g_blackout.end_reason[0] != 0;
  const int n = snprintf(buffer, size, "boot blackout: %s (%s boot), %lu frame(s) presented black%s%s\n",
                         g_blackout.armed ? "ARMED" : "closed", g_blackout.boot_name[0] ? g_blackout.boot_name : "?",
                         (unsigned long)g_blackout.frames, reason ? "; " : "", reason ? g_blackout.end_reason : "");
  if (n < 0) {
    buffer[0] = 0;
    return 0;
  }
  // snprintf returns the length it needed, so a cut text reports what the buffer holds: 90
  // characters into 64 bytes gives 63.
  return size_t(n) < size ? size_t(n) : size - 1;
}

void boot_blackout_clock_set_for_tests(double (*clock)()) { g_clock = clock; }
void boot_blackout_reset_for_tests() { g_blackout = Blackout{}; }

}  // namespace vd::presentation
