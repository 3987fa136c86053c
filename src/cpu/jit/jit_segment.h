// The host GS base translated code addresses guest memory through: over a view of the whole
// guest arena, a memory operand is GS:[base + index * scale + disp] in 32-bit address
// arithmetic, which wraps at 4 GiB exactly as the guest's own does, with GS based at the
// view's host base. Every thread that runs such code points its GS base there first (the
// engine's run does, and so does a translation, for code entered straight after it).
#pragma once
#include <cstdint>

// The GS base code over a view needs: the view's host base where the view is the whole
// guest arena (guest base 0, 4 GiB less a byte) mapped above 2 GiB, else 0 (no GS operand:
// a host base below 2 GiB goes into a displacement instead).
inline uint64_t x86p_jit_segment_base_for(uint64_t host_base, uint32_t guest_base, uint32_t size) {
  return guest_base == 0 && size == 0xFFFFFFFFu && host_base > 0x7FFFFFFFull ? host_base : 0;
}

// Whether this host lets user code set its GS base (asked once).
bool x86p_jit_segment_usable(void);
// Points this thread's GS base at `base` where it is not there already; the base this
// thread had set before (0: none), for x86p_jit_segment_leave.
uint64_t x86p_jit_segment_enter(uint64_t base);
// Back to what x86p_jit_segment_enter found (nothing where that was none or the same).
void x86p_jit_segment_leave(uint64_t base, uint64_t previous);
