// Typed host-to-guest calls into the game's own routines. Each works on a copy of the
// caller's CPU record, so the caller's registers stay as they were; only the guest stack
// below the copy's ESP and the memory the callee touches change. Arguments are stored below
// the copy's ESP (the first at the lowest address, every store through the write watch),
// ECX carries `this` for thiscall methods, and x86_guest_call_args requires the callee to
// pop exactly the bytes its convention says.
//
// Before any call the routine's first page must be executable guest code: a readable page
// mapped executable, or one that the header of the image holding it marks as code (the
// loader maps images read-write as a whole), or a host thunk. Where it is not (a test
// program or a module without the game, where that address is data) the call is not made,
// answers 0 as it would without the game, and the routine is named in the log once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>

struct X86pCpu;

namespace vd::guest {

// Whether a guest call may enter `target`; false is logged once per routine.
bool guest_code_callable(uint32_t target);
// Routines refused so far (every refusal, logged or not).
uint32_t guest_code_refusals();

struct GuestCall {
  // thiscall with the arguments popped by the callee; EAX.
  static uint32_t thiscall(const X86pCpu* cpu, uint32_t target, uint32_t self, std::initializer_list<uint32_t> args);
  static uint32_t call1(const X86pCpu* cpu, uint32_t target, uint32_t self, uint32_t arg);
  // cdecl: `count` dwords pushed, the caller removes them; EAX.
  static uint32_t cdecl_call(const X86pCpu* cpu, uint32_t target, uint32_t count, const uint32_t* args);
  // A thiscall whose result is the copy's x87 ST(0), as an 80-bit value (an empty ST(0) is
  // an x87 fault). False, with 0, when the routine cannot be called.
  static bool call_float(long double* out, const X86pCpu* cpu, uint32_t target, uint32_t self,
                         std::optional<uint32_t> arg = std::nullopt);
  // The game's own float-to-integer conversion (Vordo.exe 0x67217C) of an 80-bit value,
  // pushed on the copy's x87 stack ("x87 stack overflow" when it is full); EAX.
  static uint32_t call_ftol(const X86pCpu* cpu, long double value);
  // The mapped Vordo.exe base + offset; the run stops when the executable is not mapped.
  static uint32_t exe_address(uint32_t offset);
};

}  // namespace vd::guest
