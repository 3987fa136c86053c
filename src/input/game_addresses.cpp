// Address resolution, guarded reads and nested calls into the game for the input layer.
#include "input/game_addresses.h"

#include <vector>

#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/overrides.h"
#include "guest/thunks.h"
#include "guest/win_entry.h"

namespace vd::input::game {

// Turns linked game addresses into usable ones and runs the game's routines on a private copy of
// the CPU record. The caller's own registers, ESP included, stay as they were, and results are
// read from the returned copy.
uint32_t mapped(uint32_t linked, char* reason, size_t reason_size) {
  uint32_t out = 0;
  if (x86_override_resolve_check(kModule, linked, &out, reason, reason_size) != 0) return 0;
  return out;
}

bool read32(uint32_t address, uint32_t* out) { return guest_memory_try_read(address, out, 4) == 1; }
bool read8(uint32_t address, uint8_t* out) { return guest_memory_try_read(address, out, 1) == 1; }

namespace {

// Lowers ESP by the whole argument block, then stores upward, so the first argument ends at the
// lowest address. With ESP 0x1000 and three arguments they land at 0xFF4, 0xFF8 and 0xFFC.
void store_arguments(X86pCpu* copy, std::initializer_list<uint32_t> args) {
  copy->esp -= 4 * static_cast<uint32_t>(args.size());
  uint32_t at = copy->esp;
  for (uint32_t a : args) {
    win_store32(at, a, "input: argument of a nested call into the game");
    at += 4;
  }
}

}  // namespace

X86pCpu call_thiscall(const X86pCpu* cpu, uint32_t target, uint32_t self, std::initializer_list<uint32_t> args) {
  X86pCpu copy = *cpu;
  copy.ecx = self;
  store_arguments(&copy, args);
  x86_guest_call_args(&copy, target, 4 * static_cast<uint32_t>(args.size()));
  return copy;
}

X86pCpu call_cdecl(const X86pCpu* cpu, uint32_t target, std::initializer_list<uint32_t> args) {
  X86pCpu copy = *cpu;
  store_arguments(&copy, args);
  x86_guest_call(&copy, target);
  // In cdecl the caller drops the arguments, so the copy's ESP is raised here by what
  // store_arguments took.
  copy.esp += 4 * static_cast<uint32_t>(args.size());
  return copy;
}

float st0(X86pCpu* copy, const char* reason) { return static_cast<float>(x87_require_st0(copy, reason)); }

}  // namespace vd::input::game
