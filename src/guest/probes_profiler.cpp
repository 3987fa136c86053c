// The sampling profiler: a detached host thread that samples the guest body now running
// (g_sample_ep, read without a lock) every VD_PROFILE milliseconds until the end of the run,
// and the histogram report printed at the end.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

#include "guest/boundary.h"
#include "guest/fault.h"
#include "guest/host_thread.h"
#include "guest/modules.h"
#include "guest/probes.h"
#include "tarsel/log.h"

namespace {

// One histogram bucket. Buckets are appended in the order their entry points are first seen and
// are never moved or sorted; the report does the ranking.
struct ProfileEntry {
  uint32_t entry_point;
  uint32_t samples;
};

// Only the first g_profile_n buckets hold data.
ProfileEntry g_profile[kProfileEntries];
int g_profile_n = 0;
unsigned long g_profile_total = 0;
// Dropped samples are counted in g_profile_total too, so the total equals the sum of all buckets
// plus this.
unsigned long g_profile_dropped = 0;
long g_period_ms = 0;

void* profiler_thread(void*) {
  long seconds = 0, nanoseconds = 0;
  x86_profiler_period(g_period_ms, &seconds, &nanoseconds);
  for (;;) {
    // Reloaded every round, because nanosleep overwrites it with the time still to go. A signal
    // thus resumes the same sleep with its remainder.
    timespec left{seconds, nanoseconds};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    // Tested after the sleep and before sampling, so no sample is added once a report has been
    // requested.
    if (vd::native::report_now.load() != vd::native::kReportNone) return nullptr;
    // Read once, so the zero test, the search and the stored bucket agree even if the global
    // changes meanwhile.
    uint32_t ep = g_sample_ep;
    if (ep == 0) continue;
    g_profile_total++;
    int i = 0;
    while (i < g_profile_n && g_profile[i].entry_point != ep) ++i;
    if (i < g_profile_n) {
      g_profile[i].samples++;
    } else if (g_profile_n < kProfileEntries) {
      g_profile[g_profile_n++] = ProfileEntry{ep, 1};
    } else {
      // With the table full, entry points already listed still gain samples; only new ones end
      // here.
      g_profile_dropped++;
    }
  }
}

}  // namespace

// 1500 ms becomes 1 s and 500000000 ns. The remainder keeps nanoseconds below one billion, as
// nanosleep requires.
void x86_profiler_period(long ms, long* seconds, long* nanoseconds) {
  *seconds = ms / 1000;
  *nanoseconds = (ms % 1000) * 1000000L;
}

void x86_profiler_start(const char* text) {
  if (!text || !text[0]) return;
  char* end = nullptr;
  // strtol signals overflow through errno and leaves it alone on success, so a stale value must be
  // cleared first.
  errno = 0;
  long ms = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != 0 || ms <= 0) {
    vd_log_warn("VD_PROFILE=%s is not a positive period in ms; the sampler did not start.\n", text);
    return;
  }
  // Stored before the thread starts, since the thread reads it once at its beginning.
  g_period_ms = ms;
  int rc = vd::native::host_thread_start_detached(profiler_thread, nullptr, 0);
  if (rc != 0) {
    vd_log_error("VD_PROFILE: could not start the sampler thread; nothing will be sampled.\n");
    return;
  }
  vd_log_info("VD_PROFILE=%ldms: sampling the running guest body every %ld ms; the histogram prints at the end of the run.\n",
              ms, ms);
}

void x86_profiler_report() {
  if (g_period_ms == 0) return;
  unsigned long total = g_profile_total;
  vd_log_info("\n[PROF] %lu sample(s) of the running guest body", total);
  if (g_profile_dropped)
    vd_log_info(" (%lu dropped past the %d-entry histogram)", g_profile_dropped, kProfileEntries);
  vd_log_info(", by entry point:\n");
  int n = g_profile_n;
  bool used[kProfileEntries] = {};
  unsigned long shown = 0;
  int listed = 0;
  // Each round picks the largest unused bucket; on a tie the one seen first wins. Because listed
  // is below n, an unused bucket always exists and best cannot stay -1.
  for (; listed < kProfileReportTop && listed < n; ++listed) {
    int best = -1;
    for (int i = 0; i < n; ++i)
      if (!used[i] && (best < 0 || g_profile[i].samples > g_profile[best].samples)) best = i;
    used[best] = true;
    const ProfileEntry& e = g_profile[best];
    shown += e.samples;
    const char* exact = x86_native_name_at(e.entry_point);
    const char* module = nullptr;
    if (!exact) x86_guest_addr_of(e.entry_point, &module, nullptr);
    vd_log_info("  %5.1f%% %lu  %s0x%08x (%s%s)\n", total ? 100.0 * e.samples / double(total) : 0.0,
                (unsigned long)e.samples, exact ? "" : "unresolved ", e.entry_point,
                exact ? exact : (module ? module : "???"), (!exact && module) ? " +offset" : "");
  }
  if (shown < total)
    vd_log_info("  ... the other %lu sample(s) spread over %d more entry point(s)\n", total - shown, n - listed);
}
