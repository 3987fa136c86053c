// Block translator: guest x86-32 code at one EIP -> one block of host x86-64 code.
//
// A block ends at the first control transfer, at an address the boundary predicate
// claims, before an instruction without a translation, after 64 instructions, or when
// the code buffer runs short. The calling contract of the code produced is in
// jit_conventions.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cpu/jit/block_cache.h"

struct X86pMem;
struct X86pCpu;
struct X86pInsn;

typedef int (*X86pJitBoundaryFn)(uint32_t guest, void* user);

// A block runs on through at most this many direct CALLs into their callees (within the
// spans a JMP followed may reach, forward or back, see jit_call_followable): the return
// address is pushed and the translation goes on at the callee, whose bytes the block's
// guest range takes in; where the path comes back to the block's start, it loops in place.
inline constexpr uint32_t kFollowCalls = 2;

// What the engine hands one translation.
struct X86pJitLeafContext {
  X86pJitBoundaryFn boundary;
  void* boundary_user;
  X86pJitChain* chain;
  X86pJitLeafResolver leaf_resolver;
  void* leaf_user;
  X86pLeafSites* leaf_sites;
  // The block's loops assume nothing about the x87 state at their heads where its last
  // translation found the state other than assumed there: bit 0 its loop back to its own
  // start (kExitPlainLoop), bit 1 its inner loop (kExitPlainInner). Bit 2: its x87
  // arithmetic tests the precision control each time (kExitX87Careful).
  int plain_loop;
  // The engine drops every block whose inner loop head (X86pJitTranslation::inner_head)
  // a later run stops at before that run starts, so an inner loop's branch back need not
  // test the run's stop address, but where the head is `stop`, this run's.
  int drops_stop_heads;
  uint32_t stop;
  // The lazy-flag record's kind word (kind | width << 8) when the block is first reached,
  // 0 for none: a condition the block reads before any producer of its own is decided
  // inline, guarded, for that producer kind.
  uint16_t entry_flags_word;
  // How many bytes before the block's start a direct JMP followed back may take in (see
  // kFollowBackSpan; 0: none): the engine keeps to bytes nobody writes or checks on entry.
  uint32_t back_span;
  // The predicate a block at another address is translated under before its own page
  // stops are added (null: `boundary`): what an exit judges its target's start by.
  X86pJitBoundaryFn target_boundary = nullptr;
  void* target_boundary_user = nullptr;
  // Whether a block at another address ends after each of its stores (null: every block
  // does where `target_boundary` is set, none where it is not).
  int (*target_store_stops)(void* user, uint32_t eip) = nullptr;
  void* target_store_stops_user = nullptr;
};

struct X86pJitTranslation {
  void* host_code;
  uint32_t guest_eip;
  uint32_t guest_length;
  uint32_t guest_back;  // bytes covered before guest_eip too (a JMP followed back)
  uint32_t instruction_count;
  uint64_t host_size;
  uint32_t ends_with_transfer;
  const char* stop_reason;
  uint32_t carry_in_helper_calls;
  uint32_t conditions;
  uint32_t conditions_shared;
  uint32_t conditions_inline;
  uint32_t conditions_fused;
  uint32_t conditions_no_predecessor;
  uint32_t x87_loads;
  uint32_t x87_loads_inline;
  uint32_t x87_stores;
  uint32_t x87_stores_inline;
  uint32_t x87_compares;
  uint32_t x87_compares_inline;
  uint32_t simd;
  uint32_t simd_host;
  uint32_t exits;
  uint32_t exits_known_successor;
  uint32_t successors[6];
  uint32_t successor_count;
  uint32_t successors_not_recorded;
  uint32_t backward_exits;
  uint32_t own_entry_exits;
  uint32_t host_state;
  uint32_t slot_exits;
  uint32_t exits_without_slot;
  uint32_t leaf_calls;
  uint32_t leaf_sites;
  // Every flag is overwritten before it can be read at the block's start (see the chain
  // slots that require it).
  uint32_t flags_dead_at_entry;
  // The register-cache plan (the guest register in each cache register) and the offset of
  // the entry that expects them set already (0: none; chain slots link there when the
  // exit set up the same plan).
  uint32_t plan_signature;
  uint32_t loaded_entry_offset;
  // The entry past the loads of every cache register (0: none), for a jump through a table
  // whose cache registers, all current, are those of `site_plan` (jit_plan_signature_full).
  uint32_t site_plan;
  uint32_t site_entry_offset;
  // The inner loop head whose branch back does not test the run's stop address (0: none).
  uint32_t inner_head;
  // The callees of the CALLs the block runs on through (0: none): a later run that stops at
  // one drops the block first, as for an inner loop head.
  uint32_t call_heads[kFollowCalls];
};

inline constexpr const char* kStopBoundary = "consumer interception point";
inline constexpr uint32_t kBlockMaxInsns = 64;
// A block whose x87 forward branches join inside it (see x87_join_branch) may run to this
// many instructions, those of both arms of each branch counted; so may a block with no x87
// code while its site tables keep room.
inline constexpr uint32_t kJoinedBlockMaxInsns = 192;
// A block runs on through a direct JMP forward by at most this many bytes past its start:
// the block's guest range then spans the bytes jumped over too (dropping it with either).
inline constexpr uint32_t kFollowJumpSpan = 2048;
// A block also runs on through one direct JMP back to at most this many bytes before its
// start (as a bytecode handler that ends in a JMP to the dispatch code before it, or a
// call's return site that jumps back to its loop's test), when the code from there leads
// to a jump through a register or memory or a RET with no x87 instruction on the way
// (see jit_follows_back): its guest range then starts there.
inline constexpr uint32_t kFollowBackSpan = 2048;
// Host code room of a block. An instruction adds at most kInsnWorstCase bytes (its own
// code, and the room of the fault trampolines and side exits it counts in tramp_estimate
// for the block's tail); kJoinArmWorstCase where it made an x87 join arm. The block's
// closing code, from the end of its last instruction on (the flags and registers held back
// stored, the exit, the side exits and trampolines, the tails and routines), takes at most
// tramp_estimate + the x87 routines' room (kX87RoutineRoom, once the block may call one)
// + kTailBudget. Both are checked as the code is emitted (a translator fault otherwise).
//
// Before each instruction the translation goes on only while length + tramp_estimate +
// the routines' room (counted where the instruction is x87, an inner loop head comes with
// it or the block already keeps it; an instruction that makes the block keep it without
// that counts it in its worst case) + kInsnRoom fit the buffer. With kInsnRoom at least the largest worst case plus
// kTailBudget the block's end then always fits, wherever it stops:
//   length + tail <= (length + tramp_estimate + routines' room before the last
//   instruction) + worst case + kTailBudget <= capacity - kInsnRoom + worst case +
//   kTailBudget <= capacity.
// A join's code between two instructions keeps room of its own past kInsnRoom
// (kJoinMergeRoom, checked too), and the flags an arm's branch held back, stored before the
// next instruction, count in the instruction before. The first instruction is taken whole
// in a region of kStorageMinCapacity (the block's head at most kBlockHeadMax, checked).
// kInsnRoom is asserted against these where all of them are seen (jit_translate.cpp).
inline constexpr uint64_t kInsnWorstCase = 512;
inline constexpr uint64_t kTailBudget = 640;
inline constexpr uint64_t kInsnRoom = 1344;
inline constexpr uint64_t kBlockHeadMax = 256;

// Translations on this thread that gave up a register kept back in a cache register and
// were refused, to be made again writing every register through (a translator fault the
// tests look for; never a wrong result).
uint64_t x86p_jit_write_through_retries(void);

// Status: 0 translated; 1 first instruction not fetchable; 2 not decodable;
// 3 no translation (or nothing translated); 4 internal failure or did not fit.
int x86p_jit_translate_bounded(const X86pMem* mem, uint32_t eip, void* code, uint64_t capacity,
                               const X86pJitLeafContext* leaf, X86pJitTranslation* out, char* msg, size_t msg_size);
int x86p_jit_translate(const X86pMem* mem, uint32_t eip, void* code, uint64_t capacity, X86pJitTranslation* out,
                       char* msg, size_t msg_size);
int x86p_jit_can_translate(const X86pInsn* insn);
// 1 when the decoded instruction (its bytes given) is one a ring-3 program executes only to
// trap on purpose: a breakpoint or software interrupt, an undefined opcode (UD0, UD1, UD2),
// or an instruction the processor refuses a user program (HLT, CLI and STI, port input and
// output, the system-register and cache instructions). Such an instruction stops a run as
// the guest's trap, not as a gap in the recompiler.
int x86p_jit_is_deliberate_trap(const X86pInsn* insn, const uint8_t* bytes, uint32_t length);
uint32_t x86p_jit_host_state(void);
uint32_t x86p_jit_enter(const X86pJitTranslation* t, X86pCpu* cpu);
