// Translated-code conventions: the one statement of the block ABI, and the services the
// block translator and the code generators share (guest-register cache, memory operands
// with bounds checks and fault sites, fault trampolines, every kind of block exit).
//
// The block ABI (System V AMD64):
//   uint32_t block(X86pCpu* cpu, uint64_t budget): the CPU record arrives in rdi and the
//   chained-transfer budget in rsi; the exit code returns in eax with the guest EIP to
//   continue at (or of the faulting instruction) in the record and the budget left in the
//   chain record. Prologue: push rbx, r14, r15; xor r15d, r15d; push r12, r13, rbp; sub
//   rsp, 24; mov r9, rsi; mov esi, [rdi + ESP]; mov rbx, rdi; mov r14, the view's host
//   base (36 bytes = the chain
//   entry offset: a chained transfer enters past it and runs in the frame of the block the
//   engine called). Every entry finds the guest ESP in esi: a chained transfer sets it as it
//   jumps, and the chain entry moves it into ESP's cache register, so the stack pointer
//   does not make a round trip through the record between blocks. Every way out:
//   the block's own EIP (the last target) is stored into the chain record, then add rsp,
//   24; pop rbp, r13, r12, r15, r14, rbx; ret. Six pushes plus 24 bytes keep rsp 16-byte
//   aligned at helper calls;
//   [rsp+0] keeps a memory operand's host address across a helper call (System V has no
//   home area and no stack argument is ever needed: every helper takes at most six).
//   rbx       the X86pCpu for the whole block (guest register i at 4*i from EAX)
//   r12, r13, rbp  the guest-register cache (callee-saved; written through to the record
//             except inside runs that keep registers back, see write_back; inside a run of
//             stack operations in place ESP's may lag behind ESP by a constant the
//             translation keeps, settled before anything else reads it, see esp_lag)
//   r10, r8   the cache's fourth and fifth registers (caller-saved: emit_host_call keeps
//             them round every helper call; a direct exit sets up only the first three of
//             its target; never ESP's, nor in blocks with x87 code, whose routines use r8)
//   r14       the host base of the guest memory view, so that a memory operand's host
//             address is one lea
//   GS base   the same base over a view of the whole guest arena (jit_segment.h): there
//             a memory operand with an index or a wide displacement is the guest's own
//             address as one host operand, GS:[base + index * scale + disp] in 32-bit
//             address arithmetic; set by the engine's run on its thread
//   r9        the transfer budget: each chained transfer decrements it; parked in the
//             CPU record across every call out of the block (emit_host_call) and stored
//             into the chain record on every way out
//   r15       the x87 register mirror's state (jit_x87.h); in a block whose plan fills the first
//             six cache slots (never one with x87 code), the cache's sixth register instead: set
//             to 0 on every transfer out of the block (not current for the next), and
//             never taken by a dispatch plan or a table site's plan (kSharedSlots)
//   rdi       the cache's seventh register in a block whose plan fills every slot (never
//             one with x87, string or SSE code; caller-saved: every helper call pushes
//             it before rdi takes the first argument, park_rdi, and emit_host_call pops it
//             after the call; stored on every way out, as r15, and loaded by the block it
//             enters, never set up for it); otherwise the first helper argument and scratch
//   r11       host address of the memory operand just prepared; the scaled index during
//             address arithmetic and the offset from the view's guest base before that
//   r10d      guest EIP of a faulting instruction on its way to a trampoline (which leaves)
//   rax       effective addresses, values in transit, the exit code, a slot exit's target
//   rsi       a value being pushed, a CALL's return address, a RET's target; ESP on
//             every transfer into a chain entry
//   rdx       the target of an indirect JMP or CALL
//   rcx       the chain record in slot exits and the front-table routine
//   Helpers: arguments in rdi, rsi, rdx, rcx, r8, r9 (rdi, the CPU record or first
//   argument, is loaded last, right after park_rdi), callee address in rax.
//   Nothing lives in rax, rcx, rdx, rsi, r11 or the host flags between guest
//   instructions (nor in r8, r10 and rdi where they hold no guest register).
// Block shape, chosen for speed (the guest sees the same state at every exit, fault and
// host call as with one-exit blocks): a block runs on past conditional branches (each
// taken side is its own chained exit, emitted after the block's code so that the path
// staying in the block falls through), through short forward jumps and through up to
// kFollowCalls direct CALLs into their callees (the return address pushed, the callee's
// bytes in the block's guest range; a path that comes back to the block's start there
// loops in place, see jit_follows_call); a conditional
// branch back to the block's start loops in place (no stop test: the engine gives a
// block at the run's stop address a budget of one transfer), and so does a branch back to
// one instruction inside the block, the inner loop head (which stores the register cache
// and the lazy flags; the registers the loop's body writes stay in their cache registers
// round it, stored on its ways out only; its branch back tests the run's stop address,
// kept in the CPU record, where the head is the stop address of the run it is translated
// in, and the engine drops the block before a later run that stops there); the register
// cache is planned per block and
// loaded at the loop head; lazy-flag stores may wait for the branch after their producer,
// past x87 work too where the compare's operands are in cache registers. Registers written by a run of instructions that can
// neither leave the block, fault nor call out (x87 instructions among them: they store
// the registers before a call, and a slow path that leaves stores them on its way out)
// stay in their cache registers alone and reach the record once, before the next
// instruction of any other kind (gpr_flush).
// A jump through a table (JMP [table + index*scale]) asks its site's cache, an entry per
// index value keyed by the target (X86pTableSite), then the front table, without a slot test.
// The cases of a dispatch (blocks that run on through a JMP back to dispatch code ending in
// such a jump) share one register plan and treat their cache registers as kept back from
// their loaded head on; a case's jump through the table enters the next case there, past
// every load, with its own kept-back registers unstored (stored on its other ways out), and
// only where the two plans are the same (see X86pJitTranslation::site_entry_offset).
// Direct exits (a fixed guest target), chosen for speed: when the code region is mapped
// twice, the exit counts the transfer first and then takes a rel32 jmp that the engine,
// on linking the slot to that very target, points straight at the target's chain entry
// through the writable view; unlinked, the jmp falls to the slot's memory test, and a
// miss gives the counted transfer back, so the budget and the transfer count are the
// same as with the memory test alone. Every unlink (any dropped block drops all links),
// rewind and reset puts the unlinked jmp back before the code can be reused. Valgrind
// does not see a patch written through the other view: under callgrind every direct
// exit keeps taking its unlinked path, so its counts overstate these exits.
// Register plans: a block's cache registers hold the guest registers its plan chose (a
// function of the guest code alone). A direct exit works out its target's plan, sets those
// registers itself before it jumps (from its own cache registers where current, from the
// record otherwise) and records the plan with its slot; the engine links the slot to the
// target's loaded entry (just past its loads) when the target's own plan is the same, and
// to the chain entry otherwise. A RET or an indirect JMP or CALL records its own plan with
// its slot where the plan's registers are all current there, and is linked past the loads
// of a target with that very plan; where the front table answers an indirect JMP or CALL
// whose slot holds another target, the front-table routine links the slot to the target it
// found (its chain entry; never the run's stop address), so that a site whose target
// changes takes its slot again from its next transfer on. Lazy flags: an exit whose target
// overwrites every flag first stores held-back flag values only on its ways out to the
// engine (slot pending word kChainPendingFlagsDead), and the engine links it only to a block
// that says so of itself.
// Exit codes: 0 continue, 1 the next instruction has no translation, 2 memory fault,
// 3 divide error (4-6 are understood by the engine and never produced here), 7 the block
// loops to its start with facts about the x87 state at its head that the way in found
// untrue, before anything ran (the engine translates it again without them), 8 the same
// at the inner loop head, the guest EIP there (the engine goes on there and translates
// the block it left again without them).
#pragma once
#include <cstddef>
#include <cstdint>

#include "cpu/jit/block_cache.h"
#include "cpu/jit/emit.h"
#include "cpu/jit/jit_translate.h"

struct X86pMem;
struct X86pInsn;
struct X86pOperand;

enum : uint32_t { kExitContinue = 0, kExitNoTranslation = 1, kExitMemoryFault = 2, kExitDivide = 3,
                  kExitPlainLoop = 7, kExitPlainInner = 8, kExitX87Careful = 9 };

// A held-back CMP/TEST ran on its operands in place (cache registers, esi or edx, low
// bytes or words at narrow widths): they are still there, and the lazy-flag values are
// computed from them where they are stored.
inline constexpr int8_t kDeferRecompute = -2;
// A held-back ADD, SUB, INC or DEC of a constant kept no copy of its first value: it is
// the result less (ADD, INC) or plus (SUB, DEC) the constant, worked out where it is stored.
inline constexpr int8_t kDeferFirstFromResult = -3;
inline constexpr int kFrameSize = 24;
// Cache registers a block may use, and how many of them a direct exit sets up for its
// target (the plan its signature names; the target loads the rest past its linked entry).
inline constexpr uint32_t kCacheSlots = 7;
inline constexpr uint32_t kPlanSlots = 3;
// The slots every block may use; the last two (r15, then rdi) only a block whose own plan
// fills them.
inline constexpr uint32_t kSharedSlots = 5;
// The chained-transfer budget, counted down by every transfer between blocks.
inline constexpr int kBudgetReg = kR9;
// Loop heads start a 64-byte line, so that a short loop's body lies in one line of this
// host's decoded-instruction cache (from a head at 32 bytes past one, matmul's inner loops
// ran about a fifth slower; padding longer than two NOPs is jumped over on the way in); the
// branch back neither crosses nor ends on a 32-byte fetch line (the cache drops lines whose
// jumps do).
inline constexpr uint64_t kLoopHeadAlign = 64;
inline constexpr uint64_t kFetchLine = 32;
inline constexpr int32_t kFrameAddrSlot = 0;
inline constexpr uint32_t kMaxFaultSites = 128;
inline constexpr uint32_t kMaxDivideSites = 64;
inline constexpr uint32_t kMaxFrontJumps = 4;
inline constexpr uint32_t kMaxCarryCalls = 16;
inline constexpr uint64_t kTrampolineRunBytes = 11;
inline constexpr uint64_t kPrologueMax = 40;
// Chain slots one translation may claim: a block runs on past conditional branches
// (each taken side claims one slot) while enough are left for the final two-way exit.
inline constexpr uint32_t kChainSlotsPerBlock = 8;
inline constexpr uint32_t kFinalExitSlots = 2;

struct X86pFaultSite {
  X86pJumpSite site;
  uint32_t eip;
};

struct X86pMemDesc {
  uint64_t host_base;
  uint32_t guest_base;
  uint32_t size;
  uint32_t guard;
};

struct X86pTranslateContext {
  X86pEmitBuffer e;
  uint32_t block_eip;
  const X86pMem* mem;
  uint32_t host_state;
  // x87 arithmetic tests the precision control each time (a slow path under a 53-bit one
  // rounds inline and goes on): the block's last translation left where a control word
  // other than the host's broke what its fast paths assumed (kExitX87Careful).
  bool x87_careful;
  X86pJitChain* chain;
  X86pJitBoundaryFn boundary;
  void* boundary_user;
  // The predicate other blocks start under (see X86pJitLeafContext::target_boundary).
  X86pJitBoundaryFn target_boundary;
  void* target_boundary_user;
  int (*target_store_stops)(void* user, uint32_t eip);  // null: stops after every store
  void* target_store_stops_user;
  bool target_stops_known;  // target_store_stops answers (else assume stops)
  // The block's first instructions overwrite every flag before anything can read them,
  // leave the block or fault: a transfer here needs no lazy-flag stores.
  bool entry_flags_dead;
  // Only CF may be read at the block's start, and only as the saved carry of an INC or
  // DEC that comes before anything else reads, leaves or faults.
  bool entry_carry_only;
  // An x87 instruction was translated (its mirror code may call routines that clobber
  // the registers held-back flag values live in).
  bool x87_used;
  // Set while the exit of a branch whose target overwrites every flag is emitted.
  bool exit_flags_free;
  X86pJitLeafResolver leaf_resolver;
  void* leaf_user;
  uint32_t leaf_calls;
  X86pLeafSites* leaf_sites;
  uint32_t leaf_site_claims;
  uint32_t slot_exits;
  uint32_t exits_without_slot;
  uint32_t cold_exit_count;  // side exits waiting to be emitted after the block
  uint32_t exit_target;  // the fixed guest target of the direct exit being emitted
  X86pJumpSite front_jumps[kMaxFrontJumps];
  uint32_t front_jump_count;
  bool front_relinks;  // a front jump hands a slot word with kChainSlotRelink
  // x87 register cache: nothing is mirrored until x87 translation exists.
  uint32_t x87_mirror_depth;
  // Guest-register cache.
  uint8_t gpr_slot[8];  // 0 none, else 1 + index into the cache registers
  uint32_t gpr_used;
  uint32_t gpr_valid;  // bit per cache register
  uint32_t gpr_epoch;
  // Write-back: while `write_back` is set (an instruction that can neither leave the block,
  // fault nor call out) full writes of a cached register go to its cache register only,
  // marked in gpr_dirty; gpr_flush stores them before anything else is translated.
  bool write_back;
  uint32_t gpr_dirty;
  bool dirty_lost;     // a kept-back register was given up unstored: the translation fails
  bool write_through;  // this translation keeps nothing back (see x86p_jit_translate_bounded)
  // The last store of a register without a cache register: the guest register (-1 none),
  // the host register it came from, and the emit position and epoch right after it.
  int8_t fwd_guest;
  int8_t fwd_host;
  uint64_t fwd_at;
  uint32_t fwd_epoch;
  // Flag producer and condition state.
  int32_t producer_kind;
  int32_t producer_width;
  bool last_store_valid;
  uint16_t last_store_word;
  uint32_t last_store_epoch;
  // Lazy-flag stores held back from a flag producer to the conditional branch right after
  // it: emitted on the taken side, and on the fall-through side only when a later
  // instruction reads the flags before overwriting them. The values stay in registers
  // (first in esi or none, second in edx or an immediate, result in eax) until then.
  // Loop head: a transfer back to the block's own start jumps to just past the prologue
  // (to loop_loaded when the cache registers chosen for the block are all still current,
  // else to loop_preload, which loads them) instead of leaving through a chain slot.
  bool host_direct;  // the last memory operand prepared is [r14 + host_index + host_disp]
  int8_t host_index;
  int32_t host_disp;
  // ... or, with host_guest, the guest's own address GS:[host_base_reg + host_index <<
  // host_shift + host_disp] (either register -1 for none; see emit_mem_prepare_guest).
  bool host_guest;
  int8_t host_base_reg;
  int8_t host_shift;
  bool stack_run;  // this instruction and the next are PUSH or POP of a register or constant
  bool esp_dirty;  // ESP's cache register is ahead of the record
  bool esp_passed;  // ESP's cache register is set from esi at the chain entry
  // A run of stack operations in place moves ESP's cache register once: while `esp_lag` is
  // not 0 the guest ESP is that register plus esp_lag (never below 0: a push that would take
  // it there first moves the register down by `esp_descent`, the depth the run goes to), the
  // accesses take it as their displacement, and esp_settle makes the register ESP again.
  // `esp_lag_ok`: the instruction being translated may work at a lag (see keeps_esp_lag).
  int32_t esp_lag;
  int32_t esp_descent;
  bool esp_lag_ok;
  bool loop_ready;
  // Cache registers the block writes on its way round to a branch back to its start (from
  // the plan), and those its loop head holds back (as inner_written and inner_dirty).
  uint32_t self_written;
  uint32_t self_dirty;
  // An inner loop head: a conditional branch further on goes back to `inner_head`, an
  // instruction after the block's start, and loops there in place. At the head the
  // register cache is stored and `inner_valid` current, the lazy-flag record whole (the
  // producer unknown), and the x87 state in a shape the branch back restores (see
  // x87_cache_inner_head); `inner_at` is its code, set once the head is translated.
  uint32_t inner_head;
  uint32_t inner_back;  // the address of that branch back
  bool inner_stop_test;  // its branch back tests the run's stop address
  // Cache registers the body writes (from the plan), and those the head holds back:
  // ahead of the record from the head on, stored on the loop's ways out only.
  uint32_t inner_written;
  bool inner_keeps;  // the body keeps every register it writes back (inner_written is whole)
  uint32_t inner_dirty;
  uint32_t inner_kept_in;  // of those, ahead of the record on the way in
  bool inner_ready;
  bool inner_flags_dead;  // the head overwrites every flag before reading one
  uint32_t inner_valid;
  uint64_t inner_at;
  uint32_t loop_mask;
  uint64_t loop_preload;
  uint64_t loop_loaded;
  // Past the loads of the plan's registers and the padding before the head, at the loads of
  // the slots past kPlanSlots: the entry a direct exit that set up the plan is linked to.
  uint64_t loop_linked;
  // Cache slots this translation may use (kPlanSlots when it writes every register
  // through, see write_through), and whether the loop head loads those past the plan's.
  uint32_t gpr_slots_max;
  bool extra_at_head;
  bool slots_lost;  // r8 or r10 met code that needs them: translated again with kPlanSlots
  bool seventh_lost;  // the same for rdi: translated again with the six slots before it
  bool rdi_parked;  // park_rdi pushed rdi for the helper call about to be made
  bool defer_flags_next;
  // The ADD, SUB or CMP being translated stores no lazy-flag record: only the ADC or SBB right
  // after it reads its flags, and that takes its carry from the host's CF (see
  // carry_pair_at). `carry_pair_pending` stays set up to that ADC or SBB.
  bool flags_carry_only;
  bool carry_pair_pending;
  // The branch the flags are held back to comes after this many x87 instructions, which
  // touch neither the operands (in cache registers or immediates) nor the lazy-flag
  // record: the compare runs again at the branch.
  uint32_t defer_across_x87;
  // The same past one store to memory that cannot fault (a MOV of a register or constant,
  // whose code touches neither esi nor any cache register), by a compare whose operands
  // stay in esi, cache registers or an immediate (see defers_past_store).
  uint32_t defer_across_store;
  bool def_across;  // the flags held back now are such a compare's
  bool def_to_jump;  // the flags held back now go to a direct JMP or CALL right after the producer
  bool def_to_setcc;  // the flags held back now go to a SETcc right after the producer, then die
  // The flags held back now go past POPs into cache registers to a RET, stored only on its
  // ways out but the one through its own slot (see emit_ret), or past PUSHes and POPs to
  // the block's start it loops in place at, stored only on the loop's ways out.
  bool def_to_ret;
  uint16_t entry_flags_word;  // see X86pJitLeafContext::entry_flags_word
  // The record a repeated SCAS or CMPS leaves when it compares at all (kind and width as
  // the record's word): the guess for the instruction right after it, which finds no
  // producer known (string_flags_next is handed on to it).
  uint16_t string_flags_word;
  uint16_t string_flags_next;
  bool flags_deferred;
  int8_t def_first;
  int8_t def_second;
  int8_t def_result;  // kDeferRecompute: the values are worked out again where stored
  int8_t def_op;      // with kDeferRecompute: the host operation (sub or and)
  // A held-back INC/DEC in a cache register (def_result) whose carry-in is read from the
  // record of the producer before it only where its own record is stored.
  bool def_carry_later;
  bool def_inc;
  int32_t def_carry_producer;
  X86pJumpSite carry_calls[kMaxCarryCalls];  // calls of the block's carry routine
  uint32_t carry_call_count;
  bool def_second_imm;
  uint32_t def_second_value;
  uint16_t def_word;
  // Emit position just past a 32-bit add, sub or logic instruction whose host flags are
  // still those of the guest operation (only flag-neutral moves and stores followed).
  uint64_t host_flags_pos;
  uint16_t host_flags_word;
  // At that point the host flags are the guest's at any width (the operation ran at its
  // own width on the host), not only at width 4.
  bool host_flags_exact;
  // The same point for any width: esi holds the first operand, edx (or the immediate)
  // the second and eax the result, all masked to the width.
  bool ops_imm;
  uint32_t ops_imm_value;
  uint32_t carry_in_calls;
  uint32_t conditions;
  uint32_t conditions_inline;
  uint32_t conditions_fused;
  uint32_t conditions_shared;
  uint32_t conditions_no_pred;
  bool slow_pending;
  X86pJumpSite slow_site;
  uint64_t slow_resume;
  uint8_t slow_cond;
  X86pMemDesc md;
  X86pFaultSite faults[kMaxFaultSites];
  uint32_t fault_count;
  uint64_t tramp_estimate;
  X86pJumpSite div_sites[kMaxDivideSites];
  uint32_t div_count;
  // For the exit of a jump through a table (kExitThroughTable): 1 + the guest register
  // that indexes the table, 0 when it has no site cache.
  uint8_t table_index;
  // A direct JMP back to at most `back_span` bytes before the block's start may be followed
  // (see kFollowBackSpan), and one was.
  uint32_t back_span;
  bool back_followed;
  // Direct CALLs followed into their callees so far (see jit_follows_call), their callees,
  // and the run's stop address, which no call is followed into.
  uint32_t calls_followed;
  uint32_t call_heads[kFollowCalls];
  uint32_t run_stop;
  // The block is a case of a dispatch and takes the dispatch's plan (see dispatch_plan).
  bool dispatch_planned;
  // Held-back flags pass the one instruction at `def_pass` (a LEA before their branch, a
  // load before a jump through a table) where they are; `def_mem_recompute`: the compare
  // of a memory operand runs on esi and its values are worked out where they are stored;
  // `def_to_table`: they are stored on the ways out of a jump through a table only (its
  // site is filled only with blocks that overwrite every flag first).
  uint32_t def_pass;
  bool def_mem_recompute;
  bool def_to_table;
};

// Whether r10 (and r8 after it) hold guest registers in this translation (cache slots
// past the plan's).
inline bool gpr_r10_cached(const X86pTranslateContext* c) { return c->gpr_used > kPlanSlots; }
inline bool gpr_r8_cached(const X86pTranslateContext* c) { return c->gpr_used > kPlanSlots + 1; }
inline bool gpr_r15_cached(const X86pTranslateContext* c) { return c->gpr_used > kSharedSlots; }
inline bool gpr_rdi_cached(const X86pTranslateContext* c) { return c->gpr_used > kSharedSlots + 1; }

// Places of the CPU record fields that translated code touches (offsets from rbx).
int32_t cpu_reg_disp(int reg32);
int32_t cpu_eip_disp();
int32_t cpu_lazy_disp();  // the lazy-flag record
int32_t lazy_first_disp();
int32_t lazy_second_disp();
int32_t lazy_result_disp();
int32_t lazy_kind_disp();  // kind byte; width is the next byte
int32_t lazy_carry_disp();
int32_t cpu_df_disp();
int32_t cpu_fs_disp();
int32_t cpu_gs_disp();
int32_t cpu_xmm_disp(int n);
int32_t cpu_x87_disp();
int32_t cpu_budget_disp();  // where r9 is parked across calls out of the block
int32_t cpu_stop_disp();    // the run's stop address

uint32_t x86p_jit_chain_slots_per_block(void);
uint64_t x86p_jit_chain_transfer_limit(void);
uint64_t x86p_jit_chain_entry_offset(void);

// Helper calls: callee address through rax. Every call out of the block goes through
// emit_host_call, which parks the transfer budget (r9, caller-saved) around it and keeps
// r10, r8 and rdi where they hold guest registers. rdi is pushed by park_rdi, right
// before the first argument goes into it.
void emit_call_helper(X86pTranslateContext* c, const void* fn);
void emit_host_call(X86pTranslateContext* c, int reg);
void park_rdi(X86pTranslateContext* c);

void emit_prologue(X86pTranslateContext* c);
// The chain entry, right after the prologue: ESP's cache register from esi.
void emit_chain_entry(X86pTranslateContext* c);
// Loads the cache registers already chosen for the block and marks the loop head.
void emit_loop_head(X86pTranslateContext* c);
// Marks the instruction about to be translated at `eip` as the block's inner loop head.
void emit_inner_head(X86pTranslateContext* c, uint32_t eip, bool flags_dead);
// Before a compare that the next instruction's conditional branch reads, in a block that
// loops: the two fuse on the host, and are kept off the end of a 32-byte line.
void keep_fused_branch_in_line(X86pTranslateContext* c);
void gpr_load(X86pTranslateContext* c, int host, int guest, int width);
void gpr_store(X86pTranslateContext* c, int guest, int host, int width);
void gpr_store_imm(X86pTranslateContext* c, int guest, uint32_t imm, int width);
void gpr_forget(X86pTranslateContext* c);
// The cache register of 32-bit guest register g made current, or -1 when g has none; code
// that changes it in place writes it back with gpr_write_through.
int gpr_cached(X86pTranslateContext* c, int g);
void gpr_write_through(X86pTranslateContext* c, int g);
// Stores the cache registers of `slots` (a bit per cache register), whatever the record.
void gpr_store_slots(X86pTranslateContext* c, uint32_t slots);
// Stores the cache registers that are ahead of the record (see write_back).
void gpr_flush(X86pTranslateContext* c);
// The same but for the cache registers in `keep` (a bit per cache register).
void gpr_flush_keeping(X86pTranslateContext* c, uint32_t keep);
// The cache register of g for a full 32-bit write that follows at once (nothing loaded;
// marked current), or -1 when g has none.
int gpr_claim(X86pTranslateContext* c, int g);
void gpr_check(X86pTranslateContext* c);
// The host register a guest register without a cache register was stored from by the very
// last instruction emitted (still holding it), or -1.
int gpr_forwarded(X86pTranslateContext* c, int g);
void emit_address_parts(X86pTranslateContext* c, const X86pOperand* op);
// The offset part of a memory operand (no segment base) into host register `out`, which
// may be the cache register of a register the address names.
void emit_address_into(X86pTranslateContext* c, const X86pOperand* op, int out);
void emit_effective_address(X86pTranslateContext* c, const X86pOperand* op);
void emit_mem_prepare_w(X86pTranslateContext* c, const X86pOperand* op, uint32_t eip, uint32_t size);
// Whether an access of n bytes through the view can fail its bounds check (a view that
// covers all 4 GiB with at least n guard bytes after it needs no check).
int view_access_may_fault(const X86pMemDesc* md, uint32_t n);
void emit_bounds_check(X86pTranslateContext* c, uint32_t size, uint32_t eip);
void emit_host_pointer(X86pTranslateContext* c, const X86pMemDesc* md);
void note_fault(X86pTranslateContext* c, X86pJumpSite site, uint32_t eip);
void note_divide_fault(X86pTranslateContext* c, X86pJumpSite site);
// Runs of PUSH and POP: ESP changes in its cache register (the accesses need no bounds
// check), and the record gets it once, at the run's end. esp_written after each change;
// esp_flush before anything that is not part of the run. stack_in_place: ESP's cache
// register when a stack access can work on it in place, else -1.
void esp_written(X86pTranslateContext* c);
void esp_flush(X86pTranslateContext* c);
// ESP's cache register made ESP again (one LEA of the lag, which leaves the flags alone),
// ahead of the record until esp_flush; nothing where there is no lag.
void esp_settle(X86pTranslateContext* c);
// The largest lag a stack access may take as its displacement: where the guest's address
// wraps past 4 GiB (into page 0, never mapped) the host's lands in the guard page, and both
// fault (the argument of emit_mem_prepare_direct's folded displacements).
inline constexpr int32_t kEspLagMax = 128;
// Outside an instruction that may work at a lag (esp_lag_ok) the lag is settled first.
int stack_in_place(X86pTranslateContext* c);
// A POP at a lag: the displacement it reads at (the lag settled first where it would grow
// past kEspLagMax), the lag moved on past it.
int32_t esp_pop_at_lag(X86pTranslateContext* c);
// Whether a PUSH or POP reaches the stack in place through ESP's cache register (assigned
// by the plan) in memory that cannot fault: ESP, the register popped and the registers kept
// back before it may stay in their cache registers past it.
bool stack_keeps_back(const X86pTranslateContext* c);
// The same with the guard covering every lag (up to kEspLagMax): runs of stack operations
// move ESP's cache register once (see X86pTranslateContext::esp_lag).
bool stack_lags(const X86pTranslateContext* c);
void emit_push_rsi(X86pTranslateContext* c, uint32_t eip);
// An ADD of `step` to ESP whose flags nobody reads, at the lag (esp_lag_ok): the lag moves.
void esp_add_at_lag(X86pTranslateContext* c, int32_t step);
// A PUSH of a constant through ESP's cache register `sp` at the lag (esp_lag_ok).
void emit_push_imm_at_lag(X86pTranslateContext* c, int sp, uint32_t imm);
// Pushes a host register other than rax, rdi and r11.
void emit_push_reg(X86pTranslateContext* c, int value, uint32_t eip);
// A plain load or store of one memory operand: where the view needs no bounds check and r14
// holds its base, the access is [r14 + rax] with the effective address in rax (which must
// stay there until the access); otherwise the usual preparation into r11. Exactly one of
// the accesses below follows (loads zero- or sign-extend).
// With `base_in_place`, for an instruction that writes no register before its one access,
// an operand [reg] whose register has a cache register is [r14 + that register] (rax is
// then left alone). With `fold_disp`, for callers that access it through the functions
// below only, a displacement the guard page covers stays in the access (see there).
bool emit_mem_prepare_direct(X86pTranslateContext* c, const X86pOperand* op, uint32_t eip, uint32_t size,
                             bool base_in_place = false, bool fold_disp = false);
// The same, but where the view is the whole arena the operand is the guest's address itself
// in one host operand, GS:[base + index * scale + disp] with 32-bit address arithmetic
// (registers read by the access: an instruction that writes no register before it). For
// callers that access it through the functions below only; elsewhere as
// emit_mem_prepare_direct with the same arguments.
bool emit_mem_prepare_guest(X86pTranslateContext* c, const X86pOperand* op, uint32_t eip, uint32_t size,
                            bool base_in_place = false, bool fold_disp = false);
// The same for a guest address already in eax (stack operations).
bool emit_host_address(X86pTranslateContext* c, uint32_t size, uint32_t eip);
void emit_load_host(X86pTranslateContext* c, int host, int width, bool sign = false);
void emit_store_host(X86pTranslateContext* c, int host, int width);
// IMUL of a cache register by the 32-bit memory operand just prepared (times `imm` into
// `host` with `with_imm`), the load folded into the multiply.
void emit_imul_host(X86pTranslateContext* c, int host, bool with_imm, uint32_t imm);
void emit_store_host_imm(X86pTranslateContext* c, uint32_t imm, int width);
// Memory access at r11 of width 1, 2 or 4 (loads zero-extend).
void emit_load_r11(X86pTranslateContext* c, int host, int width);
void emit_store_r11(X86pTranslateContext* c, int host, int width);
// A narrow MOV merged straight into a kept-back cache register (false: not done).
bool gpr_store_narrow_in_place(X86pTranslateContext* c, int g, const X86pOperand& src, int width);

void emit_exit(X86pTranslateContext* c, uint32_t eip);
// The exit of a direct JMP that ends the block: lazy-flag stores held back to it are made
// only on its ways out to the engine when its target overwrites every flag first.
void emit_jump_exit(X86pTranslateContext* c, uint32_t eip);
// A direct JMP to the block's own start where self_branch holds, or the path come back to
// the start through a callee: the way round its loop in place (the transfer count, then back
// to its head), the block's end.
void emit_self_jump(X86pTranslateContext* c);
// Whether the block at `eip` overwrites every flag before it can read one, leave or fault.
bool jit_target_flags_dead(X86pTranslateContext* c, uint32_t eip);
// The instruction count the flag look-aheads of the block's instruction `i`, followed by
// the one at `next`, may count on (those the block is sure to translate).
uint32_t jit_flag_look_limit(const X86pTranslateContext* c, uint32_t i, uint32_t next);
void emit_block_end(X86pTranslateContext* c, uint32_t eip, uint32_t code);
void emit_exits_on(X86pTranslateContext* c, int cc, uint32_t a, uint32_t b);
// Leaves for `target` when host condition `cc` holds and falls through otherwise, the
// register cache and the lazy-flag bookkeeping intact on the fall-through path.
void emit_side_exit(X86pTranslateContext* c, int cc, uint32_t target);
// Whether that exit is emitted out of line, after the block (see emit_cold_exits), where
// it stores the registers kept back at the branch: the way on keeps them back.
bool side_exit_is_cold(const X86pTranslateContext* c, uint32_t target);
// A conditional branch to `target` loops at the inner loop head, or at the block's start,
// in place.
bool inner_branch(const X86pTranslateContext* c, uint32_t target);
bool self_branch(const X86pTranslateContext* c, uint32_t target);
// Whether a side exit still leaves slots for the block's final exit.
int side_exit_room(const X86pTranslateContext* c);
// Side exits emitted out of line, after the block's last instruction: the room each is
// counted with, the reset at a translation's start and the emission at its end (before the
// block's tail routines).
inline constexpr uint64_t kColdExitRoom = 384;
void cold_exits_begin(X86pTranslateContext* c);
void emit_cold_exits(X86pTranslateContext* c);
// Code emitted later from a translation state saved earlier: what the code emitted since
// added to the translation as a whole (the buffer, exits, fault sites, counts) copied from
// `from` into `to`.
void take_running_totals(X86pTranslateContext* to, const X86pTranslateContext* from);
void emit_two_way_exit(X86pTranslateContext* c, uint32_t a, uint32_t b);
// indirect: 0 a fixed target, 1 a target in `reg`, kExitThroughTable a target read from
// a jump table (many targets: the site's table cache is asked, then the front table).
inline constexpr int kExitThroughTable = 2;
// A RET: as 1, with its own slot linked to the first target it meets (see
// emit_return_slot_check).
inline constexpr int kExitReturn = 3;
void emit_slot_exit(X86pTranslateContext* c, int reg, int indirect);
void emit_exit_from(X86pTranslateContext* c, int reg);
void emit_epilogue(X86pTranslateContext* c, uint32_t eip, uint32_t code);
void emit_epilogue_from(X86pTranslateContext* c, int reg, uint32_t code);
void emit_restore_host_frame(X86pTranslateContext* c);
void emit_leaf_call(X86pTranslateContext* c, X86pJitLeafFn fn, uint32_t a, uint32_t b);
void emit_call_rel(X86pTranslateContext* c, uint32_t ret_addr, uint32_t target, uint32_t eip);
// A direct CALL the translation runs on through into its callee: the return address pushed
// (through ESP's cache register where the stack is reached in place), flags held back to it
// stored first but where it goes to the block's own start.
void emit_call_followed(X86pTranslateContext* c, uint32_t ret_addr, uint32_t eip, uint32_t target);
void emit_call_indirect(X86pTranslateContext* c, const X86pInsn* insn, uint32_t ret_addr, uint32_t eip);
void emit_jmp_indirect(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip);
void emit_ret(X86pTranslateContext* c, uint32_t imm, uint32_t eip);
// Flags held back to a RET, or to the block's start it loops in place at (def_to_ret): their
// values moved into r11, and rdi, r10 and r8 where the translation gives them no guest
// register, which nothing on the way to the RET's or the loop's ways out takes (where they
// are there already, nothing is emitted). False, with nothing moved, where they do not fit
// or are not plain registers.
bool park_deferred_for_ret(X86pTranslateContext* c);
void emit_loop(X86pTranslateContext* c, const X86pInsn* insn, uint32_t target, uint32_t next);
void emit_fault_tails(X86pTranslateContext* c);
void emit_tail_routines(X86pTranslateContext* c);

// x87 register mirror (jit_x87.cpp): written back before anything that may leave the block
// or call a helper; the memory-fault exit spills whatever its fault sites left mirrored
// (r10 and r11 survive the spill).
void x87_cache_writeback(X86pTranslateContext* c);
void x87_cache_spill(X86pTranslateContext* c);
