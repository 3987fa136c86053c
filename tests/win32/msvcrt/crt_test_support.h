// Runtime-library tests: the emulated-call harness plus a guest heap, a guest caller that
// runs host stand-ins for guest functions, and x87 stack helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "cpu/x87.h"
#include "win32/kernel32/kernel32_test_support.h"
#include "guest/guest_heap.h"
#include "win32/msvcrt/msvcr71.h"

namespace crttest {

using k32test::GuestCall;
using k32test::LogCapture;

inline constexpr uint32_t kHeapBase = kGuestHeapBase;
inline constexpr uint32_t kHeapSize = 0x01000000;

// Guest memory, the stack and scratch pages, and a fresh guest heap.
inline void fresh_heap() {
  k32test::map_once();
  static bool mapped = false;
  if (mapped) guest_memory_release(kHeapBase, kHeapSize);
  ASSERT_EQ(guest_heap_init(kHeapBase, kHeapSize), 0);
  mapped = true;
}

// Guest functions stood in for by host code: the caller's CPU record at the call, with
// ESP at the first argument (the sentinel not pushed).
using GuestFn = std::function<void(X86pCpu* cpu)>;
inline std::map<uint32_t, GuestFn>& guest_fns() {
  static std::map<uint32_t, GuestFn> fns;
  return fns;
}
inline std::vector<uint32_t>& guest_calls() {
  static std::vector<uint32_t> calls;
  return calls;
}
inline void fake_caller(X86pCpu* cpu, uint32_t target, uint32_t arg_bytes) {
  guest_calls().push_back(target);
  auto it = guest_fns().find(target);
  ASSERT_NE(it, guest_fns().end()) << "no stand-in for guest 0x" << std::hex << target;
  uint32_t esp = cpu->esp;
  it->second(cpu);
  cpu->esp = esp + arg_bytes;
}
struct FakeGuest {
  FakeGuest() {
    guest_fns().clear();
    guest_calls().clear();
    vd::native::crt_set_guest_caller_for_tests(fake_caller);
  }
  ~FakeGuest() { vd::native::crt_set_guest_caller_for_tests(nullptr); }
};

inline uint32_t arg_at(const X86pCpu* cpu, int n) { return GuestCall::get32(cpu->esp + 4u * (n - 1)); }

inline long double st(const X86pCpu& cpu, uint32_t i) {
  long double v = -999;
  EXPECT_TRUE(x86p_x87_get(&cpu.x87, i, &v));
  return v;
}

// The two words of a double argument, low first.
inline uint32_t lo(double d) {
  uint64_t b;
  memcpy(&b, &d, 8);
  return static_cast<uint32_t>(b);
}
inline uint32_t hi(double d) {
  uint64_t b;
  memcpy(&b, &d, 8);
  return static_cast<uint32_t>(b >> 32);
}

}  // namespace crttest
