// The replacement switches and the x87 gate (see native_replacement.h).
#include "game/native_replacement.h"

#include <cstdlib>

#include "cpu/x87.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace vd::native {

// Reads the replacement switches and decides when a native x87 answer may stand in for the game's.
// An unregistered variable gives its fallback. The gate needs the host and guest control words at
// the default plus empty registers, and a verify request on an unfit host aborts instead of
// comparing unequal arithmetic.
bool replacement_flag(const char* name, bool fallback) {
  if (!tarsel::cvar::find(name)) return fallback;
  return tarsel_cvar_flag(name, fallback ? 1 : 0) != 0;
}

// Must be 0 or 1, since on() takes a negative state as not yet read.
int ReplacementSwitch::load() const { return replacement_flag(name_, fallback_) ? 1 : 0; }

uint16_t x87_host_control_word() {
  uint16_t cw = 0;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

bool x87_guest_order_applies(const X86pX87& x87, unsigned n) {
  if (x87.control != kX87ControlDefault || n > 8) return false;
  // With top 0 and n = 2 this tests registers 7 and 6.
  for (unsigned i = 1; i <= n; ++i)
    if (x87.tags[(x87.top + 8u - i) & 7u] != kX87TagEmpty) return false;
  return true;
}

bool x87_exact_host() { return x87_host_control_word() == kX87ControlDefault; }

bool x87_exact_for_guest(const X86pX87& x87, unsigned n) { return x87_exact_host() && x87_guest_order_applies(x87, n); }

bool x87_verify_requested(const char* name) {
  if (!replacement_flag(name, false)) return false;
  if (!x87_exact_host()) {
    vd_log_error("%s: this host's native answers are not the guest's bits (long double is not the x87 format, or the "
                 "FPU is not at the guest's control word), so they cannot be verified against the guest body here; "
                 "not continuing.\n",
                 name);
    abort();
  }
  return true;
}

}  // namespace vd::native
