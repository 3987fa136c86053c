// Stand-in for the guest thread layer until it exists: one guest thread (the main one, id
// 999), so waits and sleeps only pass real time, nothing can broadcast, and no handle names
// a thread other than the caller. Every definition is weak, so the thread layer's own wins;
// delete this file when that layer lands.
#include <time.h>

#include <cerrno>

#include "native/guest_clock.h"
#include "native/kernel32_handles.h"
#include "native/kernel32_thread_layer.h"
#include "tarsel/log.h"

namespace {
// The main thread's record is opaque to every caller; only its identity matters here.
alignas(16) unsigned char g_main_record[256];
int g_priority = 0;

// With one thread every wait is idle: in unbounded mode the guest clock skips it.
void sleep_us(uint64_t us) {
  if (guest_clock_skip_idle_to(guest_clock_now_s() + static_cast<double>(us) / 1e6)) return;
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

vd::native::GuestThread* main_record() { return reinterpret_cast<vd::native::GuestThread*>(g_main_record); }
}  // namespace

#define VD_WEAK __attribute__((weak))

// The caller, plus every other thread that an open, unsignalled thread handle names: exact
// while this stand-in is the thread layer; a floor once real threads exist (a running
// thread whose handles were all closed is not seen), so the thread layer defines its own.
VD_WEAK int vd::native::guest_thread_live_count() {
  const vd::native::GuestThread* self = guest_thread_current_record();
  const vd::native::GuestThread* seen[vd::native::kHandleMax];
  int n = 0;
  for (const vd::native::Handle& h : vd::native::g_h) {
    if (h.kind != vd::native::kHandleThread || !h.thread || h.thread == self || h.state != 0) continue;
    bool known = false;
    for (int i = 0; i < n && !known; ++i) known = seen[i] == h.thread;
    if (!known) seen[n++] = h.thread;
  }
  return 1 + n;
}
VD_WEAK uint32_t guest_current_tid() { return 999; }
VD_WEAK vd::native::GuestThread* guest_thread_current_record() { return main_record(); }

VD_WEAK void guest_cond_wait_us(uint64_t us) {
  // Nothing else runs, so only the time can end the wait; an unbounded one would never end.
  sleep_us(us == ~uint64_t(0) ? 1000000 : us);
}
VD_WEAK void guest_cond_broadcast() {}
VD_WEAK void guest_sleep_ms(uint32_t ms) {
  if (ms) sleep_us(uint64_t(ms) * 1000);
}

VD_WEAK int guest_thread_is_thread(uint32_t handle) {
  return vd::native::k32_thread_record(handle) == main_record() ? 1 : 0;
}
VD_WEAK uint32_t guest_thread_resume(uint32_t handle) { return guest_thread_is_thread(handle) ? 0 : 0xFFFFFFFFu; }
// The main thread is the process; it cannot be suspended from within.
VD_WEAK uint32_t guest_thread_suspend(uint32_t handle) {
  (void)handle;
  return 0xFFFFFFFFu;
}
VD_WEAK void guest_thread_handle_closed(uint32_t handle) { (void)handle; }

VD_WEAK void guest_thread_priority_set(int value) { g_priority = value; }
VD_WEAK int guest_thread_priority_get() { return g_priority; }
VD_WEAK void guest_thread_state_report() {
  vd_log_error("  guest thread 999 (main): the only guest thread; the thread layer is not built yet\n");
}
