// x87 translation, shared between its emitters (jit_x87.cpp, jit_x87_paths.cpp) and the
// host entry points the slow paths call (jit_x87_calls.cpp).
//
// Inside a block the host x87 register stack mirrors the top of the guest stack: host ST(k)
// holds guest ST(k) for k below the mirror depth (at most seven). r15 holds the validity
// of the guest stack rotated by TOP (bit k set when ST(k) is valid, the byte repeated four
// times); TOP and the tags are always current in the CPU record (r14 carries the chain
// budget, so TOP is read from the record where it is needed). The host stack is empty at
// every block boundary, every call into host code and the start of every slow path, with
// two exceptions: the flag evaluators a condition or an INC/DEC carry may call (integer
// code that reads the lazy-flag record only) run with the mirror left in place, and a block
// that loops in place keeps it from one trip to the next (see X87CacheState::carry).
#pragma once
#include <cstdint>

#include "cpu/jit_conventions.h"
#include "cpu/x87.h"

struct X86pInsn;

// Routines emitted once at the tail of a block that uses them, and their call-site limits.
enum X87Routine : int { kX87RoutineStateLoad = 0, kX87RoutineMirrorLoad, kX87RoutineStoreOne,
                        kX87RoutineWriteBack, kX87RoutineSpill, kX87RoutineCount };
inline constexpr uint32_t kX87RoutineSiteLimit[kX87RoutineCount] = {128, 128, 256, 129, 65};
inline constexpr uint32_t kX87RoutineSiteMax = 256;
inline constexpr uint32_t kX87GuardJumpLimit = 8;
inline constexpr uint32_t kX87MirrorMax = 7;

// Translation-time state of the mirror (one per translating thread).
struct X87CacheState {
  uint32_t depth;       // guest registers on the host stack (0-7)
  uint32_t dirty;       // bit k: host ST(k) differs from the CPU record
  bool loaded;          // r15 is current in this stretch
  bool used;            // the block mirrored something: its memory-fault exit spills
  // Loop carrying: a block whose conditional branch back to its own start loops in place
  // loads `head_depth` registers at its loop head (all counted dirty), and the branch
  // keeps the mirror on the host stack when it has that shape there. `held` is set from
  // such a branch until the next instruction: exits write the mirror back then without
  // changing the state the code after the branch sees.
  uint32_t head_depth;
  bool carry;  // the block carries the mirror (of head_depth registers, maybe none)
  bool held;
  uint64_t held_written_at;     // code offset and epoch after the last such write-back
  uint32_t held_written_epoch;
  X86pJumpSite sites[kX87RoutineCount][kX87RoutineSiteMax];
  uint32_t site_count[kX87RoutineCount];
  uint32_t loads, loads_inline, stores, stores_inline, compares, compares_inline;
};

// Per-instruction fast-path record: guard jumps to the slow path and the mirror state
// each of them leaves on the host stack.
struct X87FastPath {
  X86pJumpSite guards[kX87GuardJumpLimit];
  uint32_t guard_count;
  uint32_t guard_mask;  // write-back mask at the guards (all equal), see mixed
  bool mixed;           // the guards saw different mirror states
  X86pJumpSite done;
  uint32_t end_depth, end_dirty;
  bool checked;  // the fast path passed the control-word and census guards
};

X87CacheState* x87_state();

// Write-back mask of a mirror state: dirty bits below the depth and a terminator bit.
inline uint32_t x87_mask(uint32_t depth, uint32_t dirty) { return depth ? (dirty | (1u << depth)) : 0; }

// Mirror management (jit_x87.cpp).
void x87_call_routine(X86pTranslateContext* c, int routine);
void x87_state_load(X86pTranslateContext* c);
void x87_write_back(X86pTranslateContext* c, uint32_t mask);
void x87_cache_flush(X86pTranslateContext* c);
void x87_mirror(X86pTranslateContext* c, uint32_t k);  // guest ST(0..k) on the host stack
void x87_push_bookkeeping(X86pTranslateContext* c);    // before the value is loaded
void x87_pop_bookkeeping(X86pTranslateContext* c);     // after the host popped
void x87_slot_address(X86pTranslateContext* c, int reg, uint32_t i);  // reg = &unit.regs[ST(i)]
void x87_guard(X86pTranslateContext* c, X87FastPath* f, int cc);
void x87_guard_valid(X86pTranslateContext* c, X87FastPath* f, uint32_t i);
void x87_guard_room(X86pTranslateContext* c, X87FastPath* f);
void x87_guard_control(X86pTranslateContext* c, X87FastPath* f);
void x87_guard_census(X86pTranslateContext* c, X87FastPath* f);
void x87_fast_begin(X86pTranslateContext* c, X87FastPath* f);
void x87_inline_begin_slow(X86pTranslateContext* c, X87FastPath* f);
void x87_inline_end(X86pTranslateContext* c, X87FastPath* f);
void x87_slow_only(X86pTranslateContext* c);  // no fast path: write the mirror back

// Host code bytes.
void x87_host(X86pTranslateContext* c, uint8_t b1, uint8_t b2);
inline int32_t x87_unit_disp() { return cpu_x87_disp(); }
int32_t x87_field_disp(int field);
enum : int { kX87FieldRegs = 0, kX87FieldTags, kX87FieldTop, kX87FieldControl, kX87FieldStatus, kX87FieldCensus };
inline constexpr int32_t kX87Temp = 8;  // 16-byte temporary in the block frame ([rsp+8])

// Fast and slow paths of the instruction forms (jit_x87_paths.cpp).
int x87_form_is_emittable(const X86pInsn* insn);
uint32_t x87_form_depth_after(const X86pInsn* insn, uint32_t depth);  // above kX87MirrorMax: none
void x87_emit_form(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip);

// Host entry points of the slow paths (jit_x87_calls.cpp). tmp is a 10-byte value.
extern "C" {
int jit_x87_push_f80(X86pX87* unit, const void* tmp);
int jit_x87_push_st(X86pX87* unit, uint32_t i);
int jit_x87_arith_f80(X86pX87* unit, uint32_t packed, const void* tmp);
int jit_x87_arith_reg(X86pX87* unit, uint32_t packed, uint32_t source_pops);
int jit_x87_compare_f80(X86pX87* unit, const void* tmp, uint32_t pops);
int jit_x87_store_reg(X86pX87* unit, uint32_t i, uint32_t pops);
// Converts ST(0) for a memory store (kind in bits 0-7: 2, 4, 8 integer bytes; 0x14 f32,
// 0x18 f64) into *out, then pops the count in bits 8-15; 0 when ST(0) is empty (nothing
// is stored or popped then). The caller checked the store's address beforehand, so the
// store that follows cannot fault.
int jit_x87_store_bits(X86pX87* unit, uint32_t kind_pops, uint64_t* out);
void jit_x87_pop_n(X86pX87* unit, uint32_t n);
}
