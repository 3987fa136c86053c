// WINMM multimedia timers on the guest clock, pumped on guest threads.
#include "win32/winmm/winmm.h"

#include <cstring>

#include "cpu/cpu.h"
#include "guest/guest_clock.h"
#include "guest/dll_boundary.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace vd::native {

// Timers here are entries in a fixed table that the guest fills and empties through the import
// functions, while the pump walks it and calls guest code for entries that have come due. The id
// the guest holds is the slot index plus one, which leaves 0 free to mean failure. Waiting code
// asks winmm_next_due_ms how long it may sleep, then pumps. The counters feed winmm_counts and the
// exit report.
TimerSlot g_timer[kTimerSlots];

namespace {

// Answer of timeKillEvent for an id that names no live timer.
constexpr uint32_t kTimerrNoCanDo = 97;
constexpr uint32_t kTimePeriodic = 0x1;
constexpr uint32_t kEventCallbackForms = 0x30;  // TIME_CALLBACK_EVENT_SET / _PULSE

// Set while a guest callback runs, so a pump point reached inside the callback returns at once
// instead of nesting.
bool g_pumping = false;
uint32_t g_pumps = 0;
uint32_t g_fires = 0;
uint64_t g_late_ms_total = 0;
bool g_first_set_said = false;
bool g_begin_period_said = false;

int live_count() {
  int n = 0;
  for (const TimerSlot& s : g_timer) n += s.live ? 1 : 0;
  return n;
}

}  // namespace

uint32_t winmm_next_due_ms(uint32_t cap) {
  bool any = false;
  double earliest = 0;
  for (const TimerSlot& s : g_timer) {
    if (!s.live) continue;
    // The first live slot is taken whatever its value, since the starting 0 in earliest would
    // otherwise beat real due times.
    if (!any || s.due < earliest) earliest = s.due;
    any = true;
  }
  if (!any) return cap;
  double left_ms = (earliest - guest_clock_now_s()) * 1000.0;
  if (left_ms <= 0) return 0;
  // Rounded up, so that a slice never ends just before the timer is due.
  double whole = static_cast<double>(static_cast<uint64_t>(left_ms));
  // With 2.3 ms left, whole is 2 and the result 3; a cap of 2 would give 2.
  uint64_t ms = static_cast<uint64_t>(whole) + (left_ms > whole ? 1 : 0);
  return ms < cap ? static_cast<uint32_t>(ms) : cap;
}

void winmm_timers_pump() {
  if (g_pumping) return;
  winmm_timers_pump_at(guest_clock_now_s());
}

void winmm_timers_pump_at(double t) {
  // Tested here as well because callers may enter with their own time and bypass
  // winmm_timers_pump.
  if (g_pumping) return;
  ++g_pumps;
  for (int i = 0; i < kTimerSlots; ++i) {
    TimerSlot& s = g_timer[i];
    if (!s.live || s.due > t) continue;
    double late_ms = (t - s.due) * 1000.0;
    // Fractions are dropped per firing, so a callback 0.9 ms late adds 0 to the sum.
    g_late_ms_total += late_ms > 0 ? static_cast<uint64_t>(late_ms) : 0;
    // The slot is settled before the callback runs, so the callback may kill its timer or set a
    // new one in the freed slot without that being overwritten afterwards. Periods missed are
    // skipped, not replayed: a 10 ms timer due at 1.000 and pumped at 1.035 fires once and is next
    // due at 1.045.
    if (s.periodic) s.due = t + s.period_ms / 1000.0;
    else s.live = 0;
    ++s.fires;
    ++g_fires;
    // The first argument is the id timeSetEvent returned, the third the guest's own value; the
    // others are passed as 0.
    const uint32_t args[5] = {static_cast<uint32_t>(i + 1), 0, s.user, 0, 0};
    g_pumping = true;
    win_call_guest_stdcall(s.callback, args, 5);
    g_pumping = false;
  }
}

int winmm_counts(uint32_t* fires, uint32_t* pumps, int* live) {
  int n = live_count();
  if (fires) *fires = g_fires;
  if (pumps) *pumps = g_pumps;
  if (live) *live = n;
  return n;
}

void winmm_report() {
  int live = live_count();
  if (g_pumps == 0 && g_fires == 0 && live == 0) {
    vd_log_info("  winmm: no multimedia timer was ever set.\n");
    return;
  }
  vd_log_info("  winmm: %lu timer callback(s) run from %lu pump(s), %d timer(s) still live\n",
              static_cast<unsigned long>(g_fires), static_cast<unsigned long>(g_pumps), live);
  // This test also keeps the average from dividing by zero.
  if (g_fires)
    vd_log_info("         average lateness %lu ms -- these run at the POLL interval, not at the interval the guest "
                "asked for (issue #42)\n",
                static_cast<unsigned long>(g_late_ms_total / g_fires));
  for (int i = 0; i < kTimerSlots; ++i) {
    const TimerSlot& s = g_timer[i];
    if (s.live && s.fires == 0)
      vd_log_info("         timer %d (%u ms) has NEVER fired -- the guest has not reached a pump point since it was "
                  "set, so whatever it drives is not happening\n",
                  i + 1, s.period_ms);
  }
}

void winmm_reset_for_tests() {
  memset(g_timer, 0, sizeof g_timer);
  g_pumping = false;
  g_pumps = g_fires = 0;
  g_late_ms_total = 0;
  g_first_set_said = g_begin_period_said = false;
}

}  // namespace vd::native

using namespace vd::native;

void imp_WINMM_timeSetEvent(X86pCpu* cpu) {
  uint32_t delay = win_arg(cpu, 1);
  uint32_t callback = win_arg(cpu, 3);
  uint32_t user = win_arg(cpu, 4);
  uint32_t flags = win_arg(cpu, 5);
  if (flags & kEventCallbackForms) {
    vd_log_warn("winmm: timeSetEvent with callback type 0x%x -- this host implements the FUNCTION callback only; "
                "the event forms would call a handle as if it were code.\n",
                flags & kEventCallbackForms);
    return win_ret(cpu, 0, 5);
  }
  // 0 is the failure answer, as no slot maps to id 0.
  if (!callback) return win_ret(cpu, 0, 5);
  int slot = -1;
  for (int i = 0; i < kTimerSlots && slot < 0; ++i)
    if (!g_timer[i].live) slot = i;
  if (slot < 0) {
    vd_log_error("winmm: all %d timer slots are live; timeSetEvent fails, which is what Windows does when the system "
                 "is out of timers.\n",
                 kTimerSlots);
    return win_ret(cpu, 0, 5);
  }
  TimerSlot& s = g_timer[slot];
  s.live = 1;
  s.periodic = (flags & kTimePeriodic) ? 1 : 0;
  s.callback = callback;
  s.user = user;
  // A zero delay becomes 1 ms; otherwise a periodic timer would be due again at the very time it
  // was pumped.
  s.period_ms = delay ? delay : 1;
  s.due = guest_clock_now_s() + s.period_ms / 1000.0;
  // The count belongs to the current use of the slot, so the report's check for timers that have
  // not fired ignores earlier owners.
  s.fires = 0;
  if (!g_first_set_said) {
    g_first_set_said = true;
    vd_log_warn("winmm: timeSetEvent(%u ms, %s) -- the callback runs on the GUEST's thread from the next pump point "
                 "(a clock read or a sleep), not on a timer thread.\n  So its resolution is the poll interval, not %u "
                 "ms. See issue #42; the lateness is reported at exit.\n",
                 delay, s.periodic ? "periodic" : "one-shot", delay);
  }
  win_ret(cpu, static_cast<uint32_t>(slot + 1), 5);
}

void imp_WINMM_timeKillEvent(X86pCpu* cpu) {
  uint32_t id = win_arg(cpu, 1);
  // The range test comes before the index, so id 0 and ids above 16 do not reach the table. A
  // one-shot that has fired is no longer live and gets the error answer too.
  if (id >= 1 && id <= static_cast<uint32_t>(kTimerSlots) && g_timer[id - 1].live) {
    g_timer[id - 1].live = 0;
    return win_ret(cpu, 0, 1);
  }
  win_ret(cpu, kTimerrNoCanDo, 1);
}

void imp_WINMM_timeBeginPeriod(X86pCpu* cpu) {
  if (!g_begin_period_said) {
    g_begin_period_said = true;
    vd_log_info("winmm: timeBeginPeriod(%u ms) -- granted. This host's timers are nanosecond-resolution already, so "
                "there is nothing to raise.\n",
                win_arg(cpu, 1));
  }
  win_ret(cpu, 0, 1);
}

void imp_WINMM_timeEndPeriod(X86pCpu* cpu) { win_ret(cpu, 0, 1); }

namespace vd::native {
const HostImport kWinmmImports[] = {
    {"timeSetEvent", 0, imp_WINMM_timeSetEvent},
    {"timeKillEvent", 0, imp_WINMM_timeKillEvent},
    {"timeBeginPeriod", 0, imp_WINMM_timeBeginPeriod},
    {"timeEndPeriod", 0, imp_WINMM_timeEndPeriod},
};
const size_t kWinmmImportCount = sizeof kWinmmImports / sizeof kWinmmImports[0];
}  // namespace vd::native
