// Guest setjmp and longjmp. A guest longjmp must restore the register file saved by the
// matching _setjmp3 and unwind the host frames that ran guest code since then, so the run
// loop captures a host frame (host setjmp) whenever the guest calls the _setjmp3 thunk, and
// this table keeps, per guest jmp_buf, the saved CPU record and that host frame. A guest
// longjmp to a recorded buffer host-longjmps back into the run loop, which then finishes
// with x86_setjmp_done.
//
// How the run loop uses it, at a guest call whose target is x86_setjmp3_thunk:
//   jmp_buf* hb = x86_setjmp_buf(cpu);
//   int rc = setjmp(*hb);
//   x86_setjmp_done(cpu, rc);   // then go on running guest code from this frame
// A longjmp is only valid while the frame that captured the slot is still on the host stack.
// Only the thread holding the guest lock uses the table; it has no lock of its own.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "guest/services.h"

struct X86pCpu;

// Stamp written into the first word of every recorded guest jmp_buf ("POTS").
inline constexpr uint32_t kSetjmpStamp = 0x53544F50;
inline constexpr int kSetjmpInitialSlots = 16;
inline constexpr int kSetjmpMaxSlots = 4096;

// Exit report.
void x86_setjmp_report();

namespace vd::native {
// Slots in the table now (0 before first use).
int crt_setjmp_capacity();
// Empties the table and its counters (tests only).
void crt_setjmp_reset_for_tests();
}  // namespace vd::native
