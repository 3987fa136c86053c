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
  bool on() {
    if (state_ < 0) state_ = load();
    return state_ != 0;
  }
  const char* name() const { return name_; }
  // Forgets the cached value (tests only).
  void reset_for_tests() { state_ = -1; }

 private:
  const char* name_;
  bool fallback_;
  int state_ = -1;
  int load() const;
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

// One x87 operation with `a` in ST(0) as its destination and `b` in ST(1), as the guest's x87
// unit performs `fop st, st(i)` and `fop m32`: where both operands are NaNs the destination's
// position decides which one the result carries, so a replacement states it for every
// operation whose operands may both be NaNs.
inline long double x87_add(long double a, long double b) {
  long double r;
  __asm__("fadd %%st(1), %%st" : "=t"(r) : "0"(a), "u"(b));
  return r;
}
inline long double x87_sub(long double a, long double b) {
  long double r;
  __asm__("fsub %%st(1), %%st" : "=t"(r) : "0"(a), "u"(b));
  return r;
}
inline long double x87_mul(long double a, long double b) {
  long double r;
  __asm__("fmul %%st(1), %%st" : "=t"(r) : "0"(a), "u"(b));
  return r;
}

// The memory forms `fop m32` with `a` in ST(0): a signalling NaN operand is loaded quiet by
// `flds` but enters these operations as it is, and then loses to a NaN in ST(0).
inline long double x87_add_m32(long double a, float b) {
  long double r;
  __asm__("fadds %2" : "=t"(r) : "0"(a), "m"(b));
  return r;
}
inline long double x87_sub_m32(long double a, float b) {
  long double r;
  __asm__("fsubs %2" : "=t"(r) : "0"(a), "m"(b));
  return r;
}
inline long double x87_mul_m32(long double a, float b) {
  long double r;
  __asm__("fmuls %2" : "=t"(r) : "0"(a), "m"(b));
  return r;
}

// The host FPU control word (for the gate and its tests).
uint16_t x87_host_control_word();

}  // namespace vd::native
