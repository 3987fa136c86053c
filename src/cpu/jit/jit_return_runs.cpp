// Return runs translated on a side exit's own path (see jit_return_runs.h).
#include "cpu/jit/jit_return_runs.h"

#include "cpu/alu.h"
#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/jit/jit_codegen.h"
#include "cpu/jit/jit_engine.h"
#include "cpu/jit/jit_translate.h"
#include "cpu/jit/jit_x87.h"

namespace {

inline X86pEmitBuffer* E(X86pTranslateContext* c) { return &c->e; }
inline bool is_reg(const X86pOperand& o) { return o.type == kX86pOpReg; }
inline bool is_imm(const X86pOperand& o) { return o.type == kX86pOpImm; }

bool decode_at(const X86pMem* mem, uint32_t at, X86pInsn* in) {
  uint8_t bytes[kX86pMaxInsnBytes];
  uint32_t n = jit_fetch(mem, at, bytes);
  uint32_t len = n ? x86p_decode(bytes, n, in) : 0;
  return len != 0 && len <= n;
}

bool has_mem(const X86pInsn& in) {
  for (uint32_t k = 0; k < in.operand_count && k < kX86pMaxOperands; k++)
    if (in.operands[k].type == kX86pOpMem) return true;
  return false;
}

// An instruction a run may hold before its RET: one that writes registers (and flags)
// only, reading memory at most, and none that calls a helper but ADC and SBB.
bool run_member(const X86pInsn& in) {
  if (!x86p_jit_can_translate(&in) || x86p_jit_insn_may_write(&in)) return false;
  const X86pOperand& d = in.operands[0];
  switch (in.kind) {
    case kX86pKindMov:
    case kX86pKindMovzx:
    case kX86pKindMovsx:
    case kX86pKindLea:
    case kX86pKindSetcc:
    case kX86pKindAluUnary:
    case kX86pKindXchg:
    case kX86pKindNop:
    case kX86pKindCdq:
      return true;
    case kX86pKindAlu:
      return in.operation <= kAluSar;  // the rotates take the flag helper
    case kX86pKindPop:
      return in.operand_size == 32 && is_reg(d) && d.reg != kRegEsp;
    case kX86pKindLeave:
      return in.operand_size == 32;
    default:
      return false;
  }
}

// ADC and SBB between 32-bit registers or with a constant source (their flags-dead form).
bool carry_alu_inline(const X86pInsn& in) {
  const X86pOperand& d = in.operands[0];
  const X86pOperand& s = in.operands[1];
  return in.operand_count == 2 && is_reg(d) && d.size == 4 && (is_imm(s) || (is_reg(s) && s.size == 4));
}

// Whether the translation asks if the instruction's flags are dead (as the block's own
// loop does for these kinds).
bool flags_looked_at(const X86pInsn& in) {
  if (in.kind == kX86pKindAluUnary) return true;
  if (in.kind != kX86pKindAlu) return false;
  int h, k, w;
  return inline_alu_shape(in.operation, &h, &k, &w) || (in.operation >= kAluShl && in.operation <= kAluSar) ||
         ((in.operation == kAluAdc || in.operation == kAluSbb) && carry_alu_inline(in));
}

// The room an instruction of a run takes at most: its code, written through (a memory
// operand's or the stack's address, bounds check and fault trampoline; a flag helper's call
// for ADC and SBB that read the record, or for a shift whose flags live on).
uint64_t insn_room(const X86pInsn& in) {
  uint64_t room = 40;
  if (has_mem(in)) room += 40;
  else if (in.kind == kX86pKindPop || in.kind == kX86pKindLeave) room += 24;
  if (in.kind == kX86pKindAlu && (in.operation == kAluAdc || in.operation == kAluSbb || in.operation >= kAluShl))
    room += 80;
  return room;
}

// What the RET's exit and the flags stored before the run take at most.
constexpr uint64_t kRunExitRoom = 340;
static_assert(kRunExitRoom <= kColdExitRoom, "a run's room holds what a side exit's does");

// Whether every flag the state holds is overwritten from `from` on before anything reads
// one, faults or leaves (the run's RET leaves: flags live up to it are stored).
bool flags_dead_from(const X86pTranslateContext* c, uint32_t from) {
  X86pFlagLookahead la = {c->mem, from, nullptr, nullptr, 0, kBlockMaxInsns, 0, ~0ull >> 2,
                          &x86p_jit_can_translate, &c->md, nullptr};
  return x86p_jit_flag_write_is_dead(&la, from) != 0;
}

}  // namespace

uint32_t x86p_jit_return_run_end(const X86pMem* mem, uint32_t block_eip, uint32_t target) {
  if (!mem || target <= block_eip || target - block_eip > kFollowJumpSpan) return 0;
  uint64_t at = target;
  for (uint32_t k = 0; k <= kReturnRunInsns; k++) {
    X86pInsn in;
    if (at > 0xFFFFFFFFull || !decode_at(mem, uint32_t(at), &in)) return 0;
    if (in.kind == kX86pKindRet) {
      uint64_t end = at + in.length;
      return x86p_jit_can_translate(&in) && end <= 0xFFFFFFFFull ? uint32_t(end) : 0;
    }
    if (!run_member(in)) return 0;
    at += in.length;
  }
  return 0;
}

bool return_run_at(const X86pTranslateContext* c, uint32_t target) {
  // A run passes no stop test: only where the engine drops the block before a run that
  // stops at its start, and never at this run's stop address.
  if (c->runs_off || !c->chain || !c->stop_heads_dropped || target == c->run_stop || c->return_runs >= kMaxReturnRuns) return false;
  if (c->x87_used || x87_state()->loaded || x87_state()->depth) return false;
  uint32_t end = x86p_jit_return_run_end(c->mem, c->block_eip, target);
  if (!end) return false;
  uint64_t room = kRunExitRoom;
  for (uint32_t at = target; at < end;) {
    X86pInsn in;
    if (!decode_at(c->mem, at, &in)) return false;
    if (c->boundary && c->boundary(at, c->boundary_user)) return false;
    if (in.kind != kX86pKindRet) room += insn_room(in);
    at += in.length;
  }
  return room <= kReturnRunRoom;
}

void note_return_run(X86pTranslateContext* c, uint32_t target) {
  if (c->return_runs >= kMaxReturnRuns) {
    E(c)->overflowed = 1;  // return_run_at keeps to the limit
    return;
  }
  c->return_run_targets[c->return_runs++] = target;
  uint32_t end = x86p_jit_return_run_end(c->mem, c->block_eip, target);
  if (end > c->return_run_end) c->return_run_end = end;
}

void emit_return_run(X86pTranslateContext* c, uint32_t target) {
  // Written through, one instruction at a time, as the block's own path would translate
  // them with nothing to keep back past them.
  c->write_back = false;
  c->stack_run = false;
  c->defer_flags_next = false;
  c->flags_carry_only = false;
  c->carry_pair_pending = false;
  if (c->flags_deferred) {
    if (!flags_dead_from(c, target)) emit_deferred_flags(c);
    c->flags_deferred = false;
  }
  c->def_to_setcc = false;
  c->defer_across_x87 = 0;
  c->defer_across_store = 0;
  c->def_across = false;
  c->def_to_jump = false;
  c->def_pass = 0;
  c->def_to_table = false;
  c->def_mem_recompute = false;
  uint32_t at = target;
  for (uint32_t k = 0; k <= kReturnRunInsns; k++) {
    X86pInsn in;
    if (!decode_at(c->mem, at, &in)) break;  // read at the branch: cannot change in between
    const uint32_t next = at + in.length;
    const int width = in.operands[0].size;
    if (in.kind == kX86pKindRet) {
      esp_flush(c);
      emit_ret(c, in.operand_count ? (in.operands[0].immediate & 0xFFFF) : 0, at);
      return;
    }
    const int dead = flags_looked_at(in) && flags_dead_from(c, next);
    switch (in.kind) {
      case kX86pKindAlu: {
        int host, kind, writes;
        if (inline_alu_shape(in.operation, &host, &kind, &writes)) {
          emit_alu_inline(c, &in, host, kind, writes, c->producer_kind, dead, at);
          if (!dead) {
            c->producer_kind = kind;
            c->producer_width = width;
          }
        } else if (in.operation >= kAluShl && in.operation <= kAluSar) {
          int k2 = emit_shift_inline(c, &in, dead, at);
          if (k2 == -1) {
            c->producer_kind = c->producer_width = -1;
          } else if (k2 >= 0 && !dead) {
            c->producer_kind = k2;
            c->producer_width = width;
          }
        } else if (dead) {
          emit_carry_alu_dead(c, &in, c->producer_kind, c->producer_width);
        } else {
          emit_alu_helper(c, &in, at);
          c->producer_kind = kFlagsExplicit;
          c->producer_width = -1;
        }
        break;
      }
      case kX86pKindAluUnary: {
        int k2 = emit_alu_unary_inline(c, &in, c->producer_kind, dead, at);
        if (k2 >= 0 && !dead) {
          c->producer_kind = k2;
          c->producer_width = width;
        }
        break;
      }
      case kX86pKindMov: emit_mov(c, &in, at); break;
      case kX86pKindMovzx: emit_movx(c, &in, 0, at); break;
      case kX86pKindMovsx: emit_movx(c, &in, 1, at); break;
      case kX86pKindLea: emit_lea(c, &in); break;
      case kX86pKindPop: emit_pop(c, &in, at); break;
      case kX86pKindXchg: emit_xchg32(c, &in, at); break;
      case kX86pKindSetcc: x86p_x64_emit_setcc(c, &in, at, c->producer_kind, c->producer_width); break;
      case kX86pKindLeave: emit_leave(c, at); break;
      case kX86pKindCdq: emit_cdq(c); break;
      default: break;  // NOP
    }
    at = next;
  }
  // Not reached: return_run_at found the RET within the run.
  E(c)->overflowed = 1;
}
