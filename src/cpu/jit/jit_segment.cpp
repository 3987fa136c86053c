// The host GS base of translated code (see jit_segment.h). Nothing else in this process
// uses GS (the C library's thread pointer is FS), so a thread's base is what it last set
// here; a new thread inherits its creator's, so the first run on it sets it again.
#include "cpu/jit/jit_segment.h"

#include <asm/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
thread_local uint64_t t_base = 0;  // the base this thread set (0: none yet)

bool set_base(uint64_t base) { return syscall(SYS_arch_prctl, ARCH_SET_GS, base) == 0; }
}  // namespace

bool x86p_jit_segment_usable(void) {
  static const bool usable = [] {
    unsigned long now = 0;
    return syscall(SYS_arch_prctl, ARCH_GET_GS, &now) == 0 && set_base(now);
  }();
  return usable;
}

uint64_t x86p_jit_segment_enter(uint64_t base) {
  uint64_t previous = t_base;
  if (base && base != t_base && x86p_jit_segment_usable() && set_base(base)) t_base = base;
  return previous;
}

void x86p_jit_segment_leave(uint64_t base, uint64_t previous) {
  if (previous && previous != base && t_base != previous && set_base(previous)) t_base = previous;
}
