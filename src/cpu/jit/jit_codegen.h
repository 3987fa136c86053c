// Per-instruction code generators of the block translator (integer, stack, flag and
// SSE instructions) and the dead-flag look-ahead. Internal to the recompiler.
#pragma once
#include <cstdint>

#include "cpu/jit/jit_conventions.h"

struct X86pInsn;

// The register-cache plan a block at `eip` gets (guest register -> 1 + cache slot, 0 none),
// and its signature (the guest register of each slot).
void jit_plan_at(const X86pMem* mem, uint32_t eip, X86pJitBoundaryFn boundary, void* boundary_user,
                 uint8_t gpr_slot[8]);
uint32_t jit_plan_signature(const uint8_t gpr_slot[8]);
// The same for every cache slot, not only the plan's first kPlanSlots (never equal to one of
// those).
uint32_t jit_plan_signature_full(const uint8_t gpr_slot[8]);

// Up to 15 instruction bytes at `addr`, stopping at the first that cannot be fetched
// (a page of the guest arena that is not mapped counts as unfetchable).
uint32_t jit_fetch(const X86pMem* mem, uint32_t addr, uint8_t* bytes);
// Copies `length` guest bytes the recompiler itself looks at (a jump table, the bytes a
// checked block was made from) when every one of them can be read, pages of the guest
// arena that are not mapped or not readable included; false and nothing copied otherwise.
bool jit_read_guest(const X86pMem* mem, uint32_t addr, void* out, uint32_t length);

// Whether the host code emitted from `from` to the buffer's end decodes, writes no part of
// host register `reg` (kRax..kR15) and neither branches, calls nor returns: a value left in
// `reg` at `from` is still there.
bool jit_host_code_keeps(const X86pTranslateContext* c, uint64_t from, int reg);

// How many instructions past a flag producer the dead-flag analysis reads: far enough to
// pass the loads and stores of locals a compiled loop keeps between a compare and the next
// flag writer (its loop head, say).
inline constexpr uint32_t kFlagLookahead = 12;

// Look-ahead context of the dead-flag analysis.
struct X86pFlagLookahead {
  const X86pMem* mem;
  uint32_t block_start;
  X86pJitBoundaryFn boundary;
  void* boundary_user;
  uint32_t index;
  uint32_t limit;
  uint64_t used;
  uint64_t capacity;
  int (*accept)(const X86pInsn*);
  const X86pMemDesc* md;  // the view's accesses; null: every memory operand may fault
  // When not null: set to 1 if an INC or DEC came before the look-ahead ended (from there
  // on the record is the INC/DEC's own, but for CF, which it takes from the one before).
  int* passed_incdec;
  // Bytes before block_start a direct JMP the translator follows back may still reach (see
  // jit_follows_back), 0 where it follows none: the look-ahead follows it too.
  uint32_t back_span = 0;
  // The translation whose direct CALLs the look-ahead follows into their callees as that
  // translation does (see jit_follows_call), where the push cannot fault; null: none.
  const X86pTranslateContext* calls = nullptr;
};

// Whether the translation of the block at `eip` follows the direct JMP to `target` back to
// before its start, `span` bytes before it at most (see kFollowBackSpan).
bool jit_follows_back(const X86pMem* mem, uint32_t eip, uint32_t target, uint32_t span, X86pJitBoundaryFn boundary,
                      void* boundary_user);

// Whether a block at `eip` may run on through the direct CALL `in` at `addr` by its guest code
// alone: its callee lies at most kFollowJumpSpan bytes past the block's start or `span`
// (at most kFollowBackSpan) before it, at an address the boundary does not claim, and the
// callee's path (past conditional branches, through JMPs forward, as the translator goes)
// meets no x87 instruction before it ends or comes back to the block's start. The walks
// along a block's path (the plan's, the inner head's, the engine's store stops) follow such
// calls, at most kFollowCalls of them, and stop where the path comes back to the start.
bool jit_call_followable(const X86pMem* mem, uint32_t eip, uint32_t addr, const X86pInsn& in, uint32_t span,
                         X86pJitBoundaryFn boundary, void* boundary_user);
// Only the span test of jit_call_followable: a walk that may go further than the
// translation (the engine's store stops, whose extra stops and bytes are harmless) follows
// such calls at less cost.
bool jit_call_in_span(uint32_t eip, uint32_t addr, const X86pInsn& in, uint32_t span);
// Whether the translation `c` runs on through the direct CALL `in` at `addr` into its
// callee, `passed` more such calls followed before it (by a look-ahead): as
// jit_call_followable under the block's own boundary and back span, in a block with a chain
// and no x87 code so far, fewer than kFollowCalls calls followed, the callee neither a host
// leaf nor the run's stop address.
bool jit_follows_call(const X86pTranslateContext* c, uint32_t addr, const X86pInsn& in, uint32_t passed);
// Whether the translation of the block at `eip` goes on at the taken side of the forward
// conditional branch `in` at `addr` (its fall-through side leaving through the inverted
// branch): the taken side leads back to the block's start and the fall-through does not.
// Every walk along a block's path (the translator's, the store stops', the plan's, the x87
// mirror's) turns there alike.
bool jit_lays_out_taken(const X86pMem* mem, uint32_t eip, uint32_t addr, const X86pInsn& in);
// A round of walks over guest code that cannot change while it lasts (a translation with
// the walks of the targets it looks at, the engine's store-stop walk before it): answers
// worked out from the code in one round (jit_lays_out_taken's, a loop's carried x87 shape, a
// callee's x87 scan) are kept for the rest of it.
void jit_walks_begin();
uint32_t jit_walk_round();

void emit_mov(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip);
void emit_movx(X86pTranslateContext* c, const X86pInsn* insn, int sign, uint32_t eip);
void emit_xchg32(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip);
void emit_lea(X86pTranslateContext* c, const X86pInsn* insn);
void emit_leave(X86pTranslateContext* c, uint32_t eip);
void emit_cdq(X86pTranslateContext* c);
void emit_push(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip);
void emit_pop(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip);
void emit_pushfd(X86pTranslateContext* c, uint32_t eip);
void emit_popfd(X86pTranslateContext* c, uint32_t eip);
int inline_alu_shape(uint32_t op, int* host_op, int* kind, int* writes);
void emit_alu_inline(X86pTranslateContext* c, const X86pInsn* insn, int host_op, int kind, int writes,
                     int producer_kind, int dead, uint32_t eip);
void emit_alu_helper(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip);
int emit_shift_inline(X86pTranslateContext* c, const X86pInsn* insn, int dead, uint32_t eip);
int emit_alu_unary_inline(X86pTranslateContext* c, const X86pInsn* insn, int producer_kind, int dead, uint32_t eip);
int emit_compute_carry_in(X86pTranslateContext* c, int producer_kind);
// ADC or SBB of 32-bit registers (or a constant into one): the carry in comes from the
// producer `kind` of `width`, the host's ADC or SBB adds. With `flags_live` its flags go to
// the record as an explicit image and stay in the host's flags for a branch or SETcc right
// after it (see emit_condition_value); otherwise nobody reads them and nothing is stored.
void emit_carry_alu_inline(X86pTranslateContext* c, const X86pInsn* insn, int kind, int width, bool flags_live);
// Whether the host's CF right here is the carry of the 32-bit ADD or SUB (`kind`) that
// produced the flags: it ran on the host with only flag-neutral code since.
bool carry_in_host_flags(const X86pTranslateContext* c, int kind, int width);
// ROL or ROR of a 32-bit register by a constant whose flags nobody reads: the host's.
void emit_rotate_dead(X86pTranslateContext* c, const X86pInsn* insn);
void emit_mul32(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip, int dead);
void emit_imul_to_register(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip, int dead);
void emit_div32(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip, int is_signed);
void emit_string(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip);
void emit_double_shift(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip, int dead);
int double_shift_is_emittable(const X86pInsn* insn);
void emit_cpu_transfer(X86pTranslateContext* c, uint32_t kind);
int simd_bits_is_emittable(const X86pInsn* insn);
void emit_simd_bits(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip);
uint8_t packed_op(uint32_t simd_op);

// Emits the held-back lazy-flag stores (see X86pTranslateContext::flags_deferred).
void emit_deferred_flags(X86pTranslateContext* c);
// At the branch a compare's flags were held back to past x87 work: the compare again, so
// that the host flags are the guest's.
void emit_deferred_compare_again(X86pTranslateContext* c);
// The block's carry routine, called by held-back INC/DEC records (emitted with the tails).
void emit_carry_routine(X86pTranslateContext* c);
// Whether a condition right after its producer is decided from the host flags or the
// operation's registers alone (no read of the lazy-flag record).
int condition_from_operation(int cc, int kind, int width);
int x86p_jit_flag_write_is_dead(const X86pFlagLookahead* la, uint32_t next);
int emit_condition_value(X86pTranslateContext* c, int cc, int kind, int width, int for_branch);
// Whether emit_condition_value works condition `cc` out inline from the producer this
// translation stored last, with no guard on the record (which would give up the cache).
int condition_is_fused(const X86pTranslateContext* c, int cc, int kind, int width);
int emit_inline_flags(X86pTranslateContext* c, int derivation, int width);
void x86p_x64_emit_jcc(X86pTranslateContext* c, int cc, uint32_t target, uint32_t next, int kind, int width);
// A conditional branch the block runs on past: leaves when taken, falls through otherwise.
void x86p_x64_emit_jcc_side(X86pTranslateContext* c, int cc, uint32_t target, int kind, int width);
void x86p_x64_emit_setcc(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip, int kind, int width);
void x86p_x64_emit_cond_slow_path(X86pTranslateContext* c);
// A conditional branch at `next`'s predecessor over one MOV between registers, ending at the
// branch target: emitted as a host CMOV and true (*w = the target), else nothing and false.
bool x86p_jit_select_over_move(X86pTranslateContext* c, const X86pInsn* jcc, uint32_t next, uint32_t* w);

// Host entry points called by translated code.
int jit_div32(X86pCpu* cpu, uint32_t divisor, int is_signed);
uint32_t jit_pushfd_value(X86pCpu* cpu);
void jit_popfd_apply(X86pCpu* cpu, uint32_t value);

// x87 translation (jit_x87.cpp): the forms translated, their emitter, and the host x87
// register mirror around every instruction of a block.
int x87_is_emittable(const X86pInsn* insn);
void emit_x87(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip);
void x87_cache_begin(X86pTranslateContext* c);                   // a translation starts
void x87_cache_before(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip);  // before every instruction
void x87_cache_after_last(X86pTranslateContext* c);  // the block's last instruction is done
// Room the block's tail keeps for the x87 routines: once one is called, or when `next` (the
// instruction to come, or null) is an x87 instruction that may call the first.
uint64_t x87_tail_reserve(const X86pInsn* next);
void x87_cache_finish(X86pTranslateContext* c, X86pJitTranslation* out);  // tail routines and counts
// A loop in place keeps the mirror round it: the loop head loads the registers the body
// leaves mirrored at its branch back (before the register-cache loads); the branch back
// brings the mirror to that shape, and its exits (out of transfers, at the stop address)
// write it back.
void x87_cache_loop_head(X86pTranslateContext* c);
// The way in's tests of the facts the loop head holds (none before a retranslation with
// them): past the plan's loads, where an entry that skips the loads comes in too.
void x87_cache_loop_head_proofs(X86pTranslateContext* c);
void x87_cache_back_edge(X86pTranslateContext* c);
void x87_cache_back_edge_exit(X86pTranslateContext* c);
// Whether x87_cache_back_edge may call a routine (its other code touches r15 and ecx only).
bool x87_back_edge_calls();
// The same for an inner loop head: r15 loaded there when the body has x87 work (and the
// mirror counted dirty), else the x87 state put away; the branch back restores that
// shape on its own path, and its way out of transfers writes it back.
void x87_cache_inner_head(X86pTranslateContext* c, uint32_t head);
void x87_cache_inner_back_edge(X86pTranslateContext* c);
void x87_cache_inner_back_edge_exit(X86pTranslateContext* c);
// The branch back's tests of the facts the head holds go to its way out of transfers,
// which follows here; the way in's tests go to an exit emitted where nothing falls through
// to it (after that way out, or after the block's end).
void x87_cache_inner_edge_exits(X86pTranslateContext* c);
void x87_cache_inner_head_exits(X86pTranslateContext* c);
// The same for the block's loop to its own start: the way in's tests leave with
// kExitPlainLoop, emitted after the block's end.
void x87_cache_self_edge_exits(X86pTranslateContext* c);
void x87_cache_self_head_exits(X86pTranslateContext* c);
// A block that starts by reading guest ST(0) (or ST(0) and ST(1), or ST(0) to ST(2)) takes
// them on the host stack: its start loads them (counted dirty, the record behind r15 from
// there on) as a loop head of that depth does, and an entry past that load and the register
// plan's loads (the plan signature with kPlanX87Top, kPlanX87Top2 or both) takes them from a
// direct exit that left them there (x87_exit_keep_top). Returns how many (0: none).
uint32_t x87_cache_entry_mirrored();
// A direct exit to `target` that leaves the registers its start reads on the host stack
// for it, r15 current and the record behind it: the registers below them go to the record
// on this path (the translation's state is left as it was; one short of them, the missing
// one is loaded below the others from the record), and how many were kept is
// returned. The exit's ways out to the engine write the kept ones back and sync the record
// (x87_exit_kept_leaves, given that count). 0: nothing done.
uint32_t x87_exit_keep_top(X86pTranslateContext* c, uint32_t target);
void x87_exit_kept_leaves(X86pTranslateContext* c, uint32_t kept);
// The plan bit of an exit or entry that hands `kept` registers on the host stack.
// (Three: both bits.)
inline uint32_t x87_kept_plan(uint32_t kept) {
  return kept >= 3 ? kPlanX87Kept : kept == 2 ? kPlanX87Top2 : kept ? kPlanX87Top : 0u;
}
// Facts about r15 at a loop head: what a translation learns its branches back bring, and
// what the next translation of the block assumes there (valid false: nothing).
struct X87LoopFacts {
  bool valid;
  uint32_t clear, set;
};
void x87_loop_facts_begin(const X87LoopFacts& inner, const X87LoopFacts& self);
// Returns whether any loop's branches back brought facts worth translating again for.
bool x87_loop_facts_learned(X87LoopFacts* inner, X87LoopFacts* self);
