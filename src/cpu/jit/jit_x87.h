// x87 translation, shared between its emitters (jit_x87.cpp, jit_x87_paths.cpp) and the
// host entry points the slow paths call (jit_x87_calls.cpp).
//
// Inside a block the host x87 register stack mirrors the top of the guest stack: host ST(k)
// holds guest ST(k) for k below the mirror depth (at most seven). While a stretch of x87
// code runs, r15 carries the guest stack's state (see kX87R15*): which of ST(0)-ST(7) are
// empty, TOP, whether the control word differs from the host's and whether a census is
// attached, so that one test of r15 guards an instruction, and only for what the code
// before it has not proven (see X87CacheState::known_clear). Pushes and pops change r15
// alone, and lazily: its TOP and empty bits lag behind by what is known at translation
// time (see X87Lag) until something reads them; TOP and the tags in the CPU record are
// written from it where
// something else may read them (slow paths, block exits, the memory-fault exit, code that
// leaves the stretch), and so is the control word an FLDCW changed.
// Wherever r15's live bit is set it is current, across chained transfers too: the
// prologue of an entry from the host clears it, and code that may change the record
// without r15 clears it first.
// The host stack is empty at every block boundary, every call into host code and the start
// of every slow path, with two exceptions: the flag evaluators a condition or an INC/DEC
// carry may call (integer code that reads the lazy-flag record only) run with the mirror
// left in place, and a block that loops in place keeps it from one trip to the next (see
// X87CacheState::carry).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "cpu/jit/jit_conventions.h"
#include "cpu/x87.h"

struct X86pInsn;

// Routines emitted once at the tail of a block that uses them, and their call-site limits.
enum X87Routine : int { kX87RoutineStateLoad = 0, kX87RoutineMirrorLoad, kX87RoutineStoreOne,
                        kX87RoutineWriteBack, kX87RoutineSpill, kX87RoutineSync, kX87RoutineCount };
inline constexpr uint32_t kX87RoutineSiteLimit[kX87RoutineCount] = {128, 128, 256, 129, 65, 256};
// Room in a block's tail for all the routines together, emitted once each after the code
// (checked when they are).
inline constexpr uint64_t kX87RoutineRoom = 640;
inline constexpr uint32_t kX87RoutineSiteMax = 256;
inline constexpr uint32_t kX87GuardJumpLimit = 8;
inline constexpr uint32_t kX87MirrorMax = 7;

// r15 in a stretch: bits 0-7 set where ST(0)-ST(7) is empty, bit 8 set while a census is
// attached, bit 9 set while r15 is current (clear wherever the record is), bits 10-25 the
// control word xor the host's, bits 29-31 TOP; bits 26-28 stay clear.
inline constexpr uint32_t kX87R15Census = 0x100;
inline constexpr uint32_t kX87R15Live = 0x200;
inline constexpr int kX87R15ControlShift = 10;
inline constexpr uint32_t kX87R15Control = 0xFFFFu << kX87R15ControlShift;
inline constexpr int kX87R15TopShift = 29;
inline constexpr uint32_t kX87R15TopOne = 1u << kX87R15TopShift;
// The precision-control bits of the control field. A test of them never becomes a fact
// (X87CacheState::known_clear): an arithmetic instruction under a 53-bit precision control
// goes on past its guard through the rounded form of x87_slow_path_rounded, with them set.
inline constexpr uint32_t kX87R15Precision = 0x300u << kX87R15ControlShift;
// The control field of a 53-bit precision control that differs from the host's in
// nothing else (the host's being 64-bit precision, round to nearest).
inline constexpr uint32_t kX87R15Double = 0x100u << kX87R15ControlShift;

// What r15 lags behind inside a stretch, known at translation time. TOP: pushes less pops
// not yet counted in its TOP field (whose TOP is then the guest's plus `top`, modulo 8).
// The empty bits: the guest's bit i of ST(i) empty is bit (i - empties) mod 8 of r15b,
// except the bits `forced_clear` and `forced_set` stand for (known to be clear and set);
// `phys_clear` and `phys_set` are the bits of r15b itself known at its last settling (so a
// forced bit that r15b would show anyway costs nothing). Every reader of r15's TOP or
// empty bits and every place the code may leave through (exits, slow paths, faults, loop
// heads) sees all of it applied (x87_top_settle).
struct X87Lag {
  int32_t top, empties;
  uint32_t forced_clear, forced_set, phys_clear, phys_set;
};

// Jumps of failed tests of a loop head's facts, bound together to one way out.
struct X87ExitSites {
  X86pJumpSite site[4];
  uint32_t count;
};

// The facts about r15 a loop head holds, and the tests of them that failed on the way in
// and on a branch back.
struct X87LoopHead {
  uint32_t clear, set;
  X87ExitSites way_in, back;
};

// Translation-time state of the mirror (one per translating thread).
struct X87CacheState {
  uint32_t depth;       // guest registers on the host stack (0-7)
  uint32_t dirty;       // bit k: host ST(k) differs from the CPU record
  bool loaded;          // r15 is current in this stretch
  bool stale;           // TOP or a tag in the CPU record may differ from r15
  bool live_unknown;    // not loaded, but r15 may be current (from the block before)
  bool used;            // the block mirrored something: its memory-fault exit spills
  X87Lag lag;  // only inside a stretch
  // r15 bits known clear (empty bits of valid registers, the census bit, the control
  // field) and known set (empty bits), while r15 is loaded: what guards since the last
  // state load proved, carried through pushes and pops. A guard tests only what is not
  // known. A slow path rejoins only where the model left the fast path's facts true
  // (where it cannot check them, the fast path drops them after it), else it leaves for
  // the engine at the next instruction.
  uint32_t known_clear, known_set;
  // Loop carrying: a block whose conditional branch back to its own start loops in place
  // loads `head_depth` registers at its loop head (all counted dirty), and the branch
  // keeps the mirror on the host stack when it has that shape there. `held` is set from
  // such a branch (and from a forward branch where the state is loaded in a block without
  // an inner loop head) until the next instruction: exits write the mirror back then
  // without changing the state the code after the branch sees.
  uint32_t head_depth;
  bool carry;       // conditional branches keep the mirror (their exits write it back)
  bool head_carry;  // the block's start is a loop head with head_depth registers loaded
  bool held;
  // The inner loop head's shape (see x87_cache_inner_head) and facts; the way in's tests
  // leave for the engine after the code (x87_cache_inner_head_exits), a branch back's
  // through its way out of transfers (x87_cache_inner_edge_exits). The same for the
  // block's start when it is a loop head (head_carry).
  bool inner_loaded;
  uint32_t inner_depth;
  X87LoopHead inner_facts, self_facts;
  // r15's lag at the inner head (what every way there brings, see x87_cache_inner_head),
  // the way in's before the head's facts, and a branch back's before it is brought to the
  // head's (for the tests that fail on either).
  X87Lag inner_lag, inner_lag_in, inner_back_lag;
  uint64_t held_written_at;     // code offset and epoch after the last such write-back
  uint32_t held_written_epoch;
  X86pJumpSite sites[kX87RoutineCount][kX87RoutineSiteMax];
  uint32_t site_count[kX87RoutineCount];
  // The block calls a routine: the routines' room (kX87RoutineRoom) is kept for its tail
  // from then on. Set by slow paths counted ahead of their emission too.
  bool routines_reserved;
  uint32_t entry_depth;  // see x87_cache_entry_mirrored
  uint32_t loads, loads_inline, stores, stores_inline, compares, compares_inline;
};

// Per-instruction fast-path record: guard jumps to the slow path and the mirror state
// each of them leaves on the host stack.
struct X87FastPath {
  X86pJumpSite guards[kX87GuardJumpLimit];
  uint32_t guard_count;
  uint32_t guard_mask;  // write-back mask at the guards (all equal), see mixed
  bool mixed;           // the guards saw different mirror states
  uint32_t test_bits;   // r15 bits the next x87_guard_test checks (any set: slow path)
  uint32_t tested;      // r15 bits the emitted test checked, as r15 holds them at the guards
  uint32_t tested_bits_known;  // the same as X87CacheState::known_clear counts them
  uint32_t end_depth, end_dirty;
  bool start_stale, end_stale;  // the record's state at the guards and after the fast path
  X87Lag lag_at_guards, lag_at_end;  // X87CacheState::lag there
  bool lag_seen;
  // The memory operand is [r14 + index + disp] (index -1: none) at the guards: the slow
  // path starts with its host address in r11.
  bool operand_to_r11;
  int8_t operand_index;
  int32_t operand_disp;
  // The facts after the fast path (X87CacheState::known_clear and known_set), which the
  // slow path checks before it rejoins; without `may_leave` it cannot leave, and neither
  // path keeps any.
  uint32_t end_clear, end_set;
  bool may_leave;
  uint32_t leave_eip;
  uint32_t gpr_dirty;  // cache registers ahead of the record at the guards: the way out stores them
  // A compare of cache registers (or one and an immediate) whose lazy-flag stores are held
  // back past this instruction to a branch: the way out stores them.
  bool held_compare;
  int8_t held_first, held_second, held_op;
  bool held_second_imm;
  uint32_t held_second_value;
  uint16_t held_word;
};

X87CacheState* x87_state();
// The mirror's shape at one point of the code, for code emitted later from that point.
struct X87Shape {
  uint32_t depth, dirty;
  bool loaded, stale, held, live_unknown;
};
X87Shape x87_shape();
void x87_set_shape(const X87Shape& shape);

// Write-back mask of a mirror state: dirty bits below the depth and a terminator bit.
inline uint32_t x87_mask(uint32_t depth, uint32_t dirty) { return depth ? (dirty | (1u << depth)) : 0; }

// Mirror management (jit_x87.cpp).
void x87_call_routine(X86pTranslateContext* c, int routine);
void x87_state_load(X86pTranslateContext* c);
void x87_write_back(X86pTranslateContext* c, uint32_t mask);
void x87_cache_flush(X86pTranslateContext* c);  // the mirror written back and emptied
void x87_sync(X86pTranslateContext* c);         // TOP and tags from r15 into the record
// What r15 lags behind applied to it (no lag from here on).
void x87_top_settle(X86pTranslateContext* c);
// The same on code that leaves the translation's way (an exit, a branch back): returns
// the lag to put back with x87_top_path_end for the code that goes on.
X87Lag x87_top_path_begin(X86pTranslateContext* c);
X87Lag x87_top_path_keep();  // the same without settling, for a path that sees to it
void x87_top_path_end(X86pTranslateContext* c, const X87Lag& lag);
// r15 bits to test for the guest's empty bits (and any others) in `bits`, none of them
// forced.
uint32_t x87_r15_bits(uint32_t bits);
void x87_unload(X86pTranslateContext* c);       // synced, and r15 no longer current
void x87_mirror(X86pTranslateContext* c, uint32_t k);  // guest ST(0..k) on the host stack
// Before the value is loaded. With `keep_deepest` (a full mirror whose next instruction
// pops the value again, needing no host register of its own) the mirror takes all eight.
void x87_push_bookkeeping(X86pTranslateContext* c, bool keep_deepest = false);
void x87_pop_bookkeeping(X86pTranslateContext* c);     // after the host popped
void x87_mark_valid(X86pTranslateContext* c, uint32_t i);  // guest ST(i) written
void x87_slot_address(X86pTranslateContext* c, int reg, uint32_t i);  // reg = &unit.regs[ST(i)]
void x87_top_to(X86pTranslateContext* c, int reg);                     // reg = TOP (rax..rdi)
void x87_guard(X86pTranslateContext* c, X87FastPath* f, int cc);
// Valid, control and census guards only collect r15 bits: x87_guard_test emits the one
// test of them (before any other guard or host code of the fast path).
void x87_guard_valid(X86pTranslateContext* c, X87FastPath* f, uint32_t i);
void x87_guard_control(X86pTranslateContext* c, X87FastPath* f);
// The control word's bits but its precision control: what a narrowing store depends on.
void x87_guard_rounding(X86pTranslateContext* c, X87FastPath* f);
void x87_guard_census(X86pTranslateContext* c, X87FastPath* f);
void x87_guard_test(X86pTranslateContext* c, X87FastPath* f);
void x87_guard_room(X86pTranslateContext* c, X87FastPath* f);
// FLDCW of the word in reg (zero-extended, clobbered) inside a stretch: r15 takes it and
// the record's word is stale until the next sync. Outside one the caller has stored it
// into the record, and r15 is no longer current.
void x87_control_change(X86pTranslateContext* c, int reg);
void x87_control_to(X86pTranslateContext* c, int reg);  // reg = the guest's control word
void x87_fast_begin(X86pTranslateContext* c, X87FastPath* f);
// Ends a fast path: its guards lead to a slow path emitted after the block's code (the
// mirror at the guards written back, `call` emitting the helper call, the state loaded
// again and a jump back to here), so the fast path falls through to what follows.
using X87SlowCall = std::function<void(X86pTranslateContext*)>;
void x87_slow_path(X86pTranslateContext* c, X87FastPath* f, X87SlowCall call);
void x87_slow_only(X86pTranslateContext* c);  // no fast path: write the mirror back
size_t x87_slow_paths_pending();  // slow paths noted so far in the block (each rejoins where it was noted)
uint32_t x87_next_eip();          // the instruction after the x87 one being translated
bool x87_next_insn(const X86pTranslateContext* c, X86pInsn* out);  // that instruction decoded
void x87_paths_begin();           // a new block: nothing is known of rax
// Whether eax holds the status word FNSTSW AX just stored into AX (zero-extended), for the
// instruction at `eip` right after it.
bool x87_status_in_rax(const X86pTranslateContext* c, uint32_t eip);
// The same for an arithmetic form with a 53-bit rounded way before the model: where its
// guards failed on the precision control alone (53-bit, the rest as the host's), `compute`
// pushes the host's 64-bit result onto the host stack from the mirror as the guards saw
// it (the memory operand at r11). It is rounded to 53 bits where that provably gives the
// model's result, written into guest ST(dst) and `pops` popped, as the fast path does;
// otherwise the model runs. With `sets_c1` (FSQRT) C1 is set as the rounding to 53 bits went,
// from the host's status word, which `compute` stores at [rsp + kX87ComputeStatus] after
// its result.
void x87_slow_path_rounded(X86pTranslateContext* c, X87FastPath* f, X87SlowCall call, X87SlowCall compute,
                           uint32_t dst, uint32_t pops, bool sets_c1 = false);

// Host code bytes.
void x87_host(X86pTranslateContext* c, uint8_t b1, uint8_t b2);
inline int32_t x87_unit_disp() { return cpu_x87_disp(); }
int32_t x87_field_disp(int field);
enum : int { kX87FieldRegs = 0, kX87FieldTags, kX87FieldTop, kX87FieldControl, kX87FieldStatus, kX87FieldCensus };
inline constexpr int32_t kX87Temp = 8;  // 16-byte temporary in the block frame ([rsp+8])
inline constexpr int32_t kX87ComputeStatus = kX87Temp + 12;  // past the 80-bit value at kX87Temp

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
// 0x18 f64) into *out, then pops the count in bits 8-15 (an empty ST(0) gives the
// indefinite where IE is masked); 0 when nothing is to be stored (a stack fault with IE
// unmasked: nothing is popped either). The caller checked the store's address beforehand,
// so the store that follows cannot fault.
int jit_x87_store_bits(X86pX87* unit, uint32_t kind_pops, uint64_t* out);
void jit_x87_pop_n(X86pX87* unit, uint32_t n);
}

// Forward branches that rejoin inside the block (jit_x87_joins.cpp). A short forward
// conditional branch in x87 code, with the x87 state loaded, becomes a pending arm: its
// taken side joins the path where the translation reaches its target, or, where a direct
// JMP of the path would skip the target, the JMP becomes an arm to its own target and the
// translation goes on at the first arm waiting in the bytes skipped. Arms never joined
// leave for their targets after the block's end (x87_join_exits).
void x87_joins_begin(X86pTranslateContext* c);
// The tail room an arm keeps until it joins (its exit, if it never does): more than a side
// exit's (kColdExitRoom), so the branch or JMP that makes one may take up to
// kJoinArmWorstCase with its code, in place of kInsnWorstCase.
inline constexpr uint64_t kArmExitRoom = kColdExitRoom + 192;
inline constexpr uint64_t kJoinArmWorstCase = kInsnWorstCase + (kArmExitRoom - kColdExitRoom);
// Room a join's code before an instruction keeps past kInsnRoom (x87_join_merge).
inline constexpr uint64_t kJoinMergeRoom = 512;
// Arms this translation has made so far.
uint32_t x87_join_arms_made(void);
// Instructions the block may translate past its usual limit once it made an arm (see
// kJoinedBlockMaxInsns), while its site tables keep room (0 from where they do not).
uint32_t x87_join_extra(const X86pTranslateContext* c);
// Instructions past the one at index `i` (at least kBlockMaxInsns) that the block surely
// translates too, for the flag look-aheads: 0 where it may stop sooner.
uint32_t x87_join_sure(const X86pTranslateContext* c, uint32_t i);
// The branch (at its condition) to `target`, made an arm; false: not one (nothing emitted).
bool x87_join_branch(X86pTranslateContext* c, const X86pInsn* in, uint32_t next, uint32_t target);
// Whether x87_join_branch takes a branch of integer code from `next` to `target` whose
// condition comes from the producer in place (condition_is_fused): registers kept back
// before it stay so past it, and the join stores only those not current on every way in.
bool x87_join_keeps_back(const X86pTranslateContext* c, const X86pInsn* in, uint32_t next, uint32_t target);
// A JMP the path follows from `next` to `target`, made an arm where one waits in between
// and the bytes from there to `target` are plain straight-line code (no store, which the
// engine's stops after stores on the path would not see, and no jump or branch); *w is then
// that arm's target, where translation goes on.
bool x87_join_jump(X86pTranslateContext* c, uint32_t next, uint32_t target, uint32_t* w);
// Before each instruction (no code but the flags an arm's branch held back): the state of
// the arm at `w` where the path ended in such a JMP.
void x87_join_resume(X86pTranslateContext* c, uint32_t w, uint32_t index);
// Before the instruction at `w`, where it fits: the arms waiting there joined to the path.
void x87_join_merge(X86pTranslateContext* c, uint32_t w, uint32_t index);
void x87_join_exits(X86pTranslateContext* c);
// Whether an arm waits to join the path at `w` (the instruction there is reached from
// elsewhere in the block too).
bool x87_join_waits_at(uint32_t w);
