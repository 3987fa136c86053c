// Frame pacing (see frame_pacing.h).
#include "touch/frame_pacing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/modules.h"
#include "guest/thread_layer.h"
#include "guest/write_watch.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

constexpr const char* kExe = "Vordo.exe";

// Guest addresses resolved once by first_use. An address of 0 means the exe was not mapped then,
// and the functions below test for it.
struct Pacing {
  int mode = -1;
  uint32_t flag = 0, clock = 0, limiter = 0, site = 0, cap = 0;
};
Pacing g_pacing;
FramePacingCounters g_counts{0, 0, 0, 0, 0, 0, -1};

float readf(uint32_t address) {
  float f = 0;
  guest_memory_try_read(address, &f, 4);
  return f;
}

// The mode and addresses are fixed on the first accessor call; a later change of the variable has
// no effect until the test reset.
void first_use() {
  if (g_pacing.mode >= 0) return;
  g_pacing.mode = tarsel_cvar_flag("unpaced", 0) ? 1 : 0;
  const uint32_t image = x86_module_base(kExe);
  if (image) {
    g_pacing.flag = image + kClockConstructedFlag;
    g_pacing.clock = image + kClockObject;
    g_pacing.limiter = image + kFrameLimiter;
    g_pacing.site = image + kLimiterCallReturn;
    g_pacing.cap = g_pacing.limiter + kLimiterCapOffset;
  }
  if (g_pacing.mode == 1) {
    if (image) {
      vd_log_info("VD_UNPACED: the game's frame cap at 0x%08x is zeroed before every clock read, so the frame loop "
                  "runs as fast as it can. The clock is NOT scaled -- everything still sees real elapsed time.\n",
                  g_pacing.cap);
    } else {
      vd_log_warn("VD_UNPACED: the exe is not mapped, so the frame cap could not be found. The run is PACED, "
                  "whatever the variable says.\n");
      // Falls back to paced so that the counters report what really happens.
      g_pacing.mode = 0;
    }
  }
  g_counts.mode = g_pacing.mode;
}

void zero_cap() {
  if (!g_pacing.cap) return;
  const uint32_t zero = 0;
  vd_write_watch_store_check(g_pacing.cap, zero);
  if (guest_memory_try_write(g_pacing.cap, &zero, 4) == 1) ++g_counts.cap_zeroed;
}

// Bit 0 of the flag byte says the clock object exists. Until then the game's accessor body has to
// run.
bool constructed() {
  uint8_t flag = 0;
  return g_pacing.flag && guest_memory_try_read(g_pacing.flag, &flag, 1) == 1 && (flag & 1);
}

uint32_t return_address(const X86pCpu* cpu) {
  uint32_t ret = 0;
  guest_memory_try_read(cpu->esp, &ret, 4);
  return ret;
}

}  // namespace

// With a cap of 0.0333 s, last = 10.000 and now = 10.010, about 23,333 us remain, less the 250 us
// lead: roughly 23,083. If now lies before last, the minimum limits the wait to one cap.
uint32_t frame_limiter_sleep_us(float cap, float last, float now) {
  const double c = cap;
  const double t = std::min(c, c - (double(now) - double(last))) * 1000000.0 - double(kLimiterLeadUs);
  // Written as a negation so that a NaN cap also gives 0. Waits under 100 us are skipped.
  if (!(t >= 100)) return 0;
  if (t >= 4294967295.0) return 4294967295u;
  return uint32_t(t);
}

void frame_clock_accessor(X86pCpu* cpu) {
  first_use();
  ++g_counts.calls;
  if (g_pacing.mode == 1) {
    // Only the call returning into the limiter sleeps; other clock reads go straight on. The
    // current time is taken from the caller's stack, 24 bytes above ESP.
    zero_cap();
  } else if (g_pacing.site && return_address(cpu) == g_pacing.site) {
    float now = 0;
    guest_memory_try_read(cpu->esp + 24, &now, 4);
    const uint32_t us = frame_limiter_sleep_us(readf(g_pacing.limiter + kLimiterCapOffset),
                                               readf(g_pacing.limiter + kLimiterLastOffset), now);
    if (us) {
      ++g_counts.sleeps;
      g_counts.sleep_us += us;
      guest_cond_wait_us(us);
    }
  }
  if (constructed()) {
    // Acts as the routine's return: the result in EAX and the 4-byte return address popped.
    cpu->eax = g_pacing.clock;
    cpu->esp += 4;
    return;
  }
  x86_guest_body(cpu, kExe, kClockAccessor);
}

// Returns 0 to decline, leaving the registers alone. It declines before first use, before the
// clock exists, and for the paced limiter call, because the set-up, the construction and the sleep
// happen in frame_clock_accessor.
int frame_clock_leaf(X86pCpu* cpu) {
  if (g_pacing.mode < 0 || (g_pacing.mode == 0 && return_address(cpu) == g_pacing.site) || !constructed()) {
    ++g_counts.leaf_declines;
    return 0;
  }
  if (g_pacing.mode == 1) zero_cap();
  ++g_counts.leaf_answers;
  cpu->eax = g_pacing.clock;
  cpu->esp += 4;
  return 1;
}

FramePacingCounters frame_pacing_counters() { return g_counts; }

void frame_pacing_reset_for_tests() {
  g_pacing = Pacing{};
  g_counts = FramePacingCounters{0, 0, 0, 0, 0, 0, -1};
}

}  // namespace vd::native

namespace {

[[maybe_unused]] const int g_registered = [] {
  x86_register_override("Vordo.exe", vd::native::kClockAccessor, vd::native::frame_clock_accessor);
  x86_register_override_leaf("Vordo.exe", vd::native::kClockAccessor, vd::native::frame_clock_leaf);
  return 1;
}();

}  // namespace
