// What every native replacement of a game routine shares: its switch and the "_verify" twin,
// each read once, and the x87 gate that admits a native answer only where it is bit for bit
// the answer the game's x87 code would have produced (guest control word 0x37F, enough
// empty registers for the pushes the game's body makes, and a host FPU at 0x37F so that
// `long double` is the guest's extended format).
#pragma once

#include <cstdint>

struct X86pX87;

namespace vd::native {

// A runtime variable read at its first use and cached for the life of the process.
class ReplacementSwitch {
 public:
  constexpr ReplacementSwitch(const char* name, bool fallback) : name_(name), fallback_(fallback) {}
  bool on();
  const char* name() const { return name_; }
  // Forgets the cached value (tests only).
  void reset_for_tests() { state_ = -1; }

 private:
  const char* name_;
  bool fallback_;
  int state_ = -1;
};

// The variable's current value, `fallback` when it is not registered.
bool replacement_flag(const char* name, bool fallback);

// True when the guest control word is 0x37F and the `n` physical registers the next n pushes
// would use ((TOP-1) mod 8 down to (TOP-n) mod 8) are empty; n = 0 tests the control word.
bool x87_guest_order_applies(const X86pX87& x87, unsigned n);
// True when the host FPU control word is 0x37F.
bool x87_exact_host();
bool x87_exact_for_guest(const X86pX87& x87, unsigned n);
// Reads the named "_verify" variable (default false); when it is on on a host whose FPU is
// not at 0x37F, reports that the answers cannot be verified here and aborts.
bool x87_verify_requested(const char* name);

// The host FPU control word (for the gate and its tests).
uint16_t x87_host_control_word();

}  // namespace vd::native
