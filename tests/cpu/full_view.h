// The view of guest memory the game runs on, for tests: the whole guest arena (4 GiB with
// a guard page past its end, so that accesses need no bounds check) with one span mapped
// readable, writable and executable in it.
#pragma once
#include <cstdint>

#include "cpu/guest_memory.h"
#include "cpu/mem_view.h"

// Maps [base, base + span) in the arena (once per process) and sets *mem to the view over
// the whole arena; false when the arena cannot be had.
inline bool full_guest_view(uint32_t base, uint32_t span, X86pMem* mem) {
  if (guest_memory_init() != 0) return false;
  if (!guest_memory_is_writable(base, span) &&
      guest_memory_map_fixed(base, span, kGuestProtRead | kGuestProtWrite | kGuestProtExec))
    return false;
  GuestMemoryWindow w = guest_memory_window();
  *mem = X86pMem{};
  mem->host_base = w.host_base;
  mem->size = w.size;
  mem->guard_bytes = w.guard_bytes;
  return true;
}
