// Conditions from the lazy-flag record (inline derivations with a run-time guard, or the
// shared evaluator), Jcc and SETcc, and the dead-flag look-ahead.
#include "cpu/alu.h"
#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/jit/jit_codegen.h"
#include "cpu/mem_view.h"

namespace {

inline X86pEmitBuffer* E(X86pTranslateContext* c) { return &c->e; }

enum Derivation : int { kDerivShared = 0, kDerivResultTest, kDerivWidthTest, kDerivSubReplay, kDerivAddReplay,
                        kDerivFalse, kDerivTrue };

// Derivation by condition (rows O..G) and producer (columns add, sub, logic, inc..sar).
constexpr int kDerivations[16][4] = {
    /* O  */ {kDerivAddReplay, kDerivSubReplay, kDerivFalse, kDerivShared},
    /* NO */ {kDerivAddReplay, kDerivSubReplay, kDerivTrue, kDerivShared},
    /* B  */ {kDerivAddReplay, kDerivSubReplay, kDerivFalse, kDerivShared},
    /* AE */ {kDerivAddReplay, kDerivSubReplay, kDerivTrue, kDerivShared},
    /* E  */ {kDerivAddReplay, kDerivSubReplay, kDerivWidthTest, kDerivWidthTest},
    /* NE */ {kDerivAddReplay, kDerivSubReplay, kDerivWidthTest, kDerivWidthTest},
    /* BE */ {kDerivAddReplay, kDerivSubReplay, kDerivWidthTest, kDerivShared},
    /* A  */ {kDerivAddReplay, kDerivSubReplay, kDerivWidthTest, kDerivShared},
    /* S  */ {kDerivAddReplay, kDerivSubReplay, kDerivWidthTest, kDerivWidthTest},
    /* NS */ {kDerivAddReplay, kDerivSubReplay, kDerivWidthTest, kDerivWidthTest},
    /* P  */ {kDerivResultTest, kDerivResultTest, kDerivResultTest, kDerivResultTest},
    /* NP */ {kDerivResultTest, kDerivResultTest, kDerivResultTest, kDerivResultTest},
    /* L  */ {kDerivAddReplay, kDerivSubReplay, kDerivWidthTest, kDerivShared},
    /* GE */ {kDerivAddReplay, kDerivSubReplay, kDerivWidthTest, kDerivShared},
    /* LE */ {kDerivAddReplay, kDerivSubReplay, kDerivWidthTest, kDerivShared},
    /* G  */ {kDerivAddReplay, kDerivSubReplay, kDerivWidthTest, kDerivShared},
};

// x86p_cond reads the lazy-flag record only and uses no x87 register: an x87 mirror kept
// across a conditional branch stays on the host stack over the call.
void emit_shared_call(X86pTranslateContext* c, int cc) {
  x86p_emit_lea64(E(c), kRsi, kRbx, cpu_lazy_disp());
  park_rdi(c);
  x86p_emit_mov_r32_imm32(E(c), kRdi, uint32_t(cc));
  emit_call_helper(c, reinterpret_cast<const void*>(&x86p_cond));
}


bool any_mem(const X86pInsn& in) {
  for (uint32_t i = 0; i < in.operand_count && i < kX86pMaxOperands; i++)
    if (in.operands[i].type == kX86pOpMem) return true;
  return false;
}

}  // namespace

int emit_inline_flags(X86pTranslateContext* c, int d, int w) {
  X86pEmitBuffer* e = E(c);
  uint8_t sh = uint8_t(32 - 8 * w);
  switch (d) {
    // The result compared with zero in place: ZF, SF and PF of its low byte as a TEST
    // of it gives them, CF and OF clear.
    case kDerivResultTest:
      x86p_emit_cmp_mem_zero(e, 4, kRbx, lazy_result_disp());
      return 1;
    case kDerivWidthTest:
      x86p_emit_cmp_mem_zero(e, w, kRbx, lazy_result_disp());
      return 1;
    case kDerivSubReplay:
    case kDerivAddReplay:
      x86p_emit_load32(e, kRcx, kRbx, lazy_first_disp());
      x86p_emit_load32(e, kRdx, kRbx, lazy_second_disp());
      if (w < 4) {
        x86p_emit_shift_r32_imm8(e, kShShl, kRcx, sh);
        x86p_emit_shift_r32_imm8(e, kShShl, kRdx, sh);
      }
      x86p_emit_alu_r32_r32(e, d == kDerivSubReplay ? kX64Cmp : kX64Add, kRcx, kRdx);
      return 1;
    default:
      return 0;
  }
}

int condition_from_operation(int cc, int kind, int width) {
  if (!(width == 1 || width == 2 || width == 4) || kind < 1 || kind > 8) return 0;
  int d = kDerivations[cc & 15][kind <= 3 ? kind - 1 : 3];
  return d == kDerivResultTest || d == kDerivWidthTest || d == kDerivSubReplay || d == kDerivAddReplay;
}

int condition_is_fused(const X86pTranslateContext* c, int cc, int kind, int width) {
  if (!(width == 1 || width == 2 || width == 4) || kind < 1 || kind > 8) return 0;
  if (kDerivations[cc & 15][kind <= 3 ? kind - 1 : 3] == kDerivShared) return 0;
  uint16_t word = uint16_t(kind | (width << 8));
  return c->last_store_valid && c->last_store_word == word && c->last_store_epoch == x86p_emit_epoch(&c->e);
}

int emit_condition_value(X86pTranslateContext* c, int cc, int kind, int width, int for_branch) {
  X86pEmitBuffer* e = E(c);
  const uint16_t guess = c->string_flags_word ? c->string_flags_word : c->entry_flags_word;
  if (kind < 0 && guess && !c->gpr_dirty) {
    // No producer known here: the record holds whatever came before, which the shared call
    // would read. Guess the compare of a repeated string compare just before, else the
    // producer the record held when the block was first reached (typically the compare of
    // the block that branches here); the guard below checks the record's kind word and
    // takes the shared call when the guess is wrong.
    int k = guess & 0xFF, w = guess >> 8;
    if ((w == 1 || w == 2 || w == 4) && k >= 1 && k <= 8 &&
        kDerivations[cc & 15][k <= 3 ? k - 1 : 3] != kDerivShared) {
      c->last_store_valid = false;
      c->conditions_no_pred++;
      kind = k;
      width = w;
    }
  }
  if (kind < 0) {
    c->conditions_shared++;
    c->conditions_no_pred++;
    emit_shared_call(c, cc);
    return 0;
  }
  if (kind == kFlagsExplicit && width == 4 && c->last_store_valid &&
      c->last_store_word == uint16_t(kFlagsExplicit | (4 << 8)) && c->last_store_epoch == x86p_emit_epoch(e) &&
      c->host_flags_pos == x86p_emit_here(e) + 1 && c->host_flags_word == c->last_store_word) {
    // Right after an ADC or SBB that ran on the host (see emit_carry_alu_inline): every
    // condition is the host's own.
    c->conditions_inline++;
    c->conditions_fused++;
    if (for_branch) return 1;
    x86p_emit_mov_r32_imm32(e, kRax, 0);
    x86p_emit_setcc_r8(e, cc, kRax);
    return 0;
  }
  int d = kDerivShared;
  if ((width == 1 || width == 2 || width == 4) && kind >= 1 && kind <= 8)
    d = kDerivations[cc & 15][kind <= 3 ? kind - 1 : 3];
  if (d == kDerivShared) {
    c->conditions_shared++;
    emit_shared_call(c, cc);
    return 0;
  }
  c->conditions_inline++;
  uint16_t word = uint16_t(kind | (width << 8));
  bool constant = d == kDerivFalse || d == kDerivTrue;
  if (c->last_store_valid && c->last_store_word == word && c->last_store_epoch == x86p_emit_epoch(e)) {
    c->conditions_fused++;
    if (!constant && c->host_flags_pos == x86p_emit_here(e) + 1 && c->host_flags_word == word) {
      // Right after the operation: at width 4 the host flags are the guest's; at other
      // widths the operands and the result are still in registers.
      if (width < 4 && !c->host_flags_exact) {
        uint8_t sh = uint8_t(32 - 8 * width);
        if (d == kDerivResultTest) {
          x86p_emit_test_r32_r32(e, kRax, kRax);
        } else if (d == kDerivWidthTest) {
          x86p_emit_mov_r32_r32(e, kRcx, kRax);
          x86p_emit_shift_r32_imm8(e, kShShl, kRcx, sh);
          x86p_emit_test_r32_r32(e, kRcx, kRcx);
        } else {
          x86p_emit_mov_r32_r32(e, kRcx, kRsi);
          x86p_emit_shift_r32_imm8(e, kShShl, kRcx, sh);
          int op = d == kDerivSubReplay ? kX64Cmp : kX64Add;
          if (c->ops_imm) {
            x86p_emit_alu_r32_imm32(e, op, kRcx, c->ops_imm_value << sh);
          } else if (gpr_r8_cached(c)) {
            // edx must survive for lazy-flag stores held back past here, and r8 holds a
            // guest register: edx shifted in place and taken back from the stack.
            x86p_emit_push_r64(e, kRdx);
            x86p_emit_shift_r32_imm8(e, kShShl, kRdx, sh);
            x86p_emit_alu_r32_r32(e, op, kRcx, kRdx);
            x86p_emit_pop_r64(e, kRdx);
          } else {
            // A copy in r8: edx must survive for lazy-flag stores held back past here.
            x86p_emit_mov_r32_r32(e, kR8, kRdx);
            x86p_emit_shift_r32_imm8(e, kShShl, kR8, sh);
            x86p_emit_alu_r32_r32(e, op, kRcx, kR8);
          }
        }
      }
      if (for_branch) return 1;
      x86p_emit_mov_r32_imm32(e, kRax, 0);
      x86p_emit_setcc_r8(e, cc, kRax);
      return 0;
    }
    if (constant) {
      x86p_emit_mov_r32_imm32(e, kRax, d == kDerivTrue ? 1 : 0);
      return 0;
    }
    emit_inline_flags(c, d, width);
    if (for_branch) return 1;
    x86p_emit_mov_r32_imm32(e, kRax, 0);
    x86p_emit_setcc_r8(e, cc, kRax);
    return 0;
  }
  // Guarded: the record must still hold the producer this block last stored.
  x86p_emit_load16_zx(e, kRcx, kRbx, lazy_kind_disp());
  x86p_emit_alu_r32_imm32(e, kX64Cmp, kRcx, word);
  X86pJumpSite guard = x86p_emit_jcc_rel32(e, kCcNE);
  if (constant) {
    x86p_emit_mov_r32_imm32(e, kRax, d == kDerivTrue ? 1 : 0);
  } else {
    emit_inline_flags(c, d, width);
    x86p_emit_mov_r32_imm32(e, kRax, 0);
    x86p_emit_setcc_r8(e, cc, kRax);
  }
  if (for_branch && !c->slow_pending) {
    c->slow_pending = true;
    c->slow_site = guard;
    c->slow_cond = uint8_t(cc);
    c->slow_resume = x86p_emit_here(e);
    gpr_forget(c);
    return 0;
  }
  X86pJumpSite over = x86p_emit_jmp_rel32(e);
  x86p_emit_bind(e, guard);
  emit_shared_call(c, cc);
  x86p_emit_bind(e, over);
  return 0;
}

void x86p_x64_emit_cond_slow_path(X86pTranslateContext* c) {
  if (!c->slow_pending) return;
  x86p_emit_bind(E(c), c->slow_site);
  emit_shared_call(c, c->slow_cond);
  X86pJumpSite back = x86p_emit_jmp_rel32(E(c));
  x86p_emit_bind_to(E(c), back, c->slow_resume);
  c->slow_pending = false;
}

void x86p_x64_emit_jcc(X86pTranslateContext* c, int cc, uint32_t target, uint32_t next, int kind, int width) {
  c->conditions++;
  emit_deferred_compare_again(c);
  if (c->flags_deferred && c->host_flags_pos != x86p_emit_here(E(c)) + 1) {
    emit_deferred_flags(c);  // something came between: the record must be whole first
    c->flags_deferred = false;
  }
  // Flag stores still held back go into each of the two exits (see emit_branch_exit).
  if (emit_condition_value(c, cc, kind, width, 1)) emit_exits_on(c, cc, target, next);
  else emit_two_way_exit(c, target, next);
  c->flags_deferred = false;
}

void x86p_x64_emit_jcc_side(X86pTranslateContext* c, int cc, uint32_t target, int kind, int width) {
  c->conditions++;
  emit_deferred_compare_again(c);
  if (c->flags_deferred && c->host_flags_pos != x86p_emit_here(E(c)) + 1) {
    emit_deferred_flags(c);  // something came between: the record must be whole first
    c->flags_deferred = false;
  }
  if (!emit_condition_value(c, cc, kind, width, 1)) {
    x86p_emit_test_r32_r32(E(c), kRax, kRax);
    cc = kCcNE;
  }
  emit_side_exit(c, cc, target);
}

// Whether the host flags right here hold condition cc of the producer (kind, width) as the
// host's own condition cc: right after the operation, as emit_condition_value finds it.
static bool condition_in_host_flags(const X86pTranslateContext* c, int cc, int kind, int width) {
  if (!(width == 1 || width == 2 || width == 4) || kind < 1 || kind > 8) return false;
  int d = kDerivations[cc & 15][kind <= 3 ? kind - 1 : 3];
  if (d == kDerivShared || d == kDerivFalse || d == kDerivTrue) return false;
  uint16_t word = uint16_t(kind | (width << 8));
  return c->last_store_valid && c->last_store_word == word && c->last_store_epoch == x86p_emit_epoch(&c->e) &&
         c->host_flags_pos == x86p_emit_here(&c->e) + 1 && c->host_flags_word == word &&
         (width == 4 || c->host_flags_exact);
}

void x86p_x64_emit_setcc(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip, int kind, int width) {
  c->conditions++;
  const X86pOperand& d = insn->operands[0];
  if (d.type == kX86pOpReg && d.reg < 4 && c->gpr_slot[d.reg] && (!c->flags_deferred || c->def_to_setcc) &&
      condition_in_host_flags(c, insn->condition, kind, width)) {
    // AL..BL with a cache register, the condition in the host flags: the host's SETcc
    // writes the cache register's low byte in place (the load that makes it current, if
    // any, leaves the flags alone).
    c->conditions_inline++;
    c->conditions_fused++;
    int creg = gpr_cached(c, d.reg);
    x86p_emit_setcc_r8_rex(E(c), insn->condition, creg);
    gpr_write_through(c, d.reg);
    return;
  }
  if (d.type == kX86pOpReg && d.reg < 4 && (!c->flags_deferred || c->def_to_setcc) &&
      condition_is_fused(c, insn->condition, kind, width) &&
      (c->gpr_slot[d.reg] || c->gpr_used >= c->gpr_slots_max)) {
    // The record holds this block's producer: its flags are made again from it, and the
    // host's SETcc writes the low byte in place, of the cache register or, without one, of
    // the register's value in r10 (r11 where r10 caches a guest register), stored whole.
    if (emit_condition_value(c, insn->condition, kind, width, 1)) {
      if (c->gpr_slot[d.reg]) {
        x86p_emit_setcc_r8_rex(E(c), insn->condition, gpr_cached(c, d.reg));
        gpr_write_through(c, d.reg);
      } else {
        int merge = gpr_r10_cached(c) ? kR11 : kR10;
        x86p_emit_load32(E(c), merge, kRbx, cpu_reg_disp(d.reg));
        x86p_emit_setcc_r8_rex(E(c), insn->condition, merge);
        x86p_emit_store32(E(c), kRbx, cpu_reg_disp(d.reg), merge);
      }
    } else {
      gpr_store(c, d.reg, kRax, 1);
    }
    return;
  }
  emit_condition_value(c, insn->condition, kind, width, 0);
  if (d.type == kX86pOpMem) {
    x86p_emit_mov_r32_r32(E(c), kRcx, kRax);
    emit_mem_prepare_w(c, &d, eip, 1);
    x86p_emit_store8_reg(E(c), kR11, 0, kRcx);
  } else {
    gpr_store(c, d.reg, kRax, 1);
  }
}

int x86p_jit_flag_write_is_dead(const X86pFlagLookahead* la, uint32_t next) {
  // Memory operands end the look-ahead only where their access can fail a bounds check:
  // a fault there must see the flags. Through a view that needs no check an access cannot
  // leave the block.
  bool mem_faults = !la->md || view_access_may_fault(la->md, 16);
  uint32_t addr = next;
  uint32_t back_span = la->back_span;
  uint32_t calls = 0;
  bool x87_passed = false;
  for (uint32_t k = 1; k <= kFlagLookahead; k++) {
    if (la->index + k >= la->limit) return 0;
    // Back at the block's start (through a callee): the block loops there or ends, and the
    // next trip is not this one's to count on.
    if (addr == la->block_start && (k > 1 || la->index > 0)) return 0;
    if (la->capacity < la->used + kInsnRoom + kInsnWorstCase * k) return 0;
    uint8_t bytes[kX86pMaxInsnBytes];
    uint32_t n = jit_fetch(la->mem, addr, bytes);
    if (n == 0) return 0;
    X86pInsn in;
    if (x86p_decode(bytes, n, &in) == 0) return 0;
    if (addr != la->block_start && la->boundary && la->boundary(addr, la->boundary_user)) return 0;
    if (la->accept && !la->accept(&in)) return 0;
    if (mem_faults && any_mem(in)) return 0;
    switch (in.kind) {
      case kX86pKindAlu:
        if (in.operation <= 8 && in.operation != 2 && in.operation != 3) return 1;
        if (in.operation >= 9 && in.operation <= 11) {
          if (in.operands[1].type == kX86pOpImm) return (in.operands[1].immediate & 31) != 0 ? 1 : 0;
          // A shift by CL writes every flag, or none where the count is 0: either way the
          // flags before it are dead exactly when those after it are.
          break;
        }
        // ROL and ROR read no flag (they write CF and OF, or nothing at a count of 0):
        // the flags before them are dead where a later writer overwrites every one.
        if (in.operation == kAluRol || in.operation == kAluRor) break;
        return 0;
      case kX86pKindAluUnary:
        if (in.operation == 1) return 1;  // NEG
        // NOT writes no flag; INC and DEC write all but CF, which a later writer must
        // still overwrite (every writer accepted here writes CF).
        if (in.operation != 0 && la->passed_incdec) *la->passed_incdec = 1;
        break;
      case kX86pKindMul:
      case kX86pKindImul:
        return 1;  // every form writes all six flags
      case kX86pKindShld:
      case kX86pKindShrd:
        // A count of 0 (modulo 32) leaves the flags as they were.
        return (in.operands[2].type == kX86pOpImm && (in.operands[2].immediate & 31) != 0) ? 1 : 0;
      case kX86pKindMov:
      case kX86pKindMovzx:
      case kX86pKindMovsx:
      case kX86pKindLea:
      case kX86pKindNop:
      case kX86pKindPush:
      case kX86pKindPop:
      case kX86pKindXchg:
      case kX86pKindCdq:
        break;
      case kX86pKindX87:
        // x87 instructions leave EFLAGS alone, but for FCOMI (writes) and FCMOV (reads).
        if (in.x87_op == kX86pFcomi || in.x87_op == kX86pFcmov) return 0;
        back_span = 0;  // the translator follows no JMP back past x87 code
        x87_passed = true;  // nor any CALL
        break;
      case kX86pKindCall:
        // A direct CALL the translation runs on through: on at its callee, past the push of
        // the return address (where it cannot fault), with the callee's first instruction
        // still inside the block's limit.
        if (!la->calls || mem_faults || x87_passed || la->index + k + 1 >= la->limit ||
            !jit_follows_call(la->calls, addr, in, calls))
          return 0;
        calls++;
        addr += in.length + in.operands[0].immediate;
        continue;
      case kX86pKindJmp: {
        // A JMP the translator follows back: on at its target (as it, once, with the
        // instruction after the JMP still inside the block's limit).
        const X86pOperand& t = in.operands[0];
        if (!back_span || in.operand_count < 1 || t.type != kX86pOpImm || !t.imm_signed || la->index + k + 1 >= la->limit)
          return 0;
        uint32_t target = addr + in.length + t.immediate;
        if (!jit_follows_back(la->mem, la->block_start, target, back_span, la->boundary, la->boundary_user)) return 0;
        back_span = 0;
        addr = target;
        continue;
      }
      default:
        return 0;
    }
    addr += in.length;
  }
  return 0;
}
