// Inline integer code generation: moves, stack operations, ALU operations with lazy
// flags, shifts, unary operations, and the helper-backed multiply, divide, string,
// double-shift and flag-transfer instructions.
#include <cstring>

#include "cpu/alu.h"
#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/guest_memory.h"
#include "cpu/jit/jit_codegen.h"
#include "cpu/jit/jit_x87.h"
#include "cpu/mem_view.h"
#include "cpu/string_ops.h"

namespace {

inline X86pEmitBuffer* E(X86pTranslateContext* c) { return &c->e; }
inline bool is_mem(const X86pOperand& o) { return o.type == kX86pOpMem; }
inline bool is_imm(const X86pOperand& o) { return o.type == kX86pOpImm; }
inline uint32_t wmask(int w) { return w == 1 ? 0xFFu : w == 2 ? 0xFFFFu : 0xFFFFFFFFu; }

inline constexpr int kRegCl = 1;  // CL as an 8-bit register number

void mask_to_width(X86pTranslateContext* c, int reg, int w) {
  if (w < 4) x86p_emit_alu_r32_imm32(E(c), kX64And, reg, wmask(w));
}

// Loads a register or immediate operand (or a prepared memory operand via r11).
void load_value(X86pTranslateContext* c, int host, const X86pOperand& o, int w) {
  if (is_imm(o)) x86p_emit_mov_r32_imm32(E(c), host, o.immediate & wmask(w));
  else if (is_mem(o)) emit_load_host(c, host, w);
  else gpr_load(c, host, o.reg, w);
}

void store_flags(X86pTranslateContext* c, int first_reg, int second_reg, bool second_imm, uint32_t second,
                 int result_reg, int kind, int w) {
  X86pEmitBuffer* e = E(c);
  if (c->flags_carry_only) {
    // Only the ADC or SBB next reads these flags, from the host's CF: no record (and the
    // record holds no producer of this translation).
    c->last_store_valid = false;
    return;
  }
  if (c->defer_flags_next) {
    c->defer_flags_next = false;
    c->flags_deferred = true;
    c->def_first = int8_t(first_reg);
    c->def_second = int8_t(second_reg);
    c->def_result = int8_t(result_reg);
    c->def_second_imm = second_imm;
    c->def_second_value = second;
    c->def_word = uint16_t(kind | (w << 8));
    c->def_carry_later = false;
    c->last_store_valid = true;
    c->last_store_word = c->def_word;
    c->last_store_epoch = x86p_emit_epoch(e);
    return;
  }
  // AND, OR, XOR and TEST: every flag follows from the result alone.
  if (kind != kFlagsLogic) {
    if (first_reg < 0) x86p_emit_store32_imm(e, kRbx, lazy_first_disp(), 0);
    else x86p_emit_store32(e, kRbx, lazy_first_disp(), first_reg);
    if (second_imm) x86p_emit_store32_imm(e, kRbx, lazy_second_disp(), second);
    else x86p_emit_store32(e, kRbx, lazy_second_disp(), second_reg);
  }
  x86p_emit_store32(e, kRbx, lazy_result_disp(), result_reg);
  uint16_t word = uint16_t(kind | (w << 8));
  x86p_emit_store16_imm(e, kRbx, lazy_kind_disp(), word);
  c->last_store_valid = true;
  c->last_store_word = word;
  c->last_store_epoch = x86p_emit_epoch(e);
}

void store_result(X86pTranslateContext* c, const X86pOperand& dst, int host, int w) {
  if (is_mem(dst)) emit_store_r11(c, host, w);
  else gpr_store(c, dst.reg, host, w);
}

void call_with_cpu(X86pTranslateContext* c, const void* fn) {
  x87_cache_writeback(c);
  park_rdi(c);
  x86p_emit_mov_r64_r64(E(c), kRdi, kRbx);
  emit_call_helper(c, fn);
}

// Pops the top of the guest stack into esi and moves ESP past it.
void pop_into_esi(X86pTranslateContext* c, uint32_t eip) {
  gpr_load(c, kRax, kRegEsp, 4);
  emit_host_address(c, 4, eip);
  emit_load_host(c, kRsi, 4);
  x86p_emit_alu_r32_imm32(E(c), kX64Add, kRax, 4);
  gpr_store(c, kRegEsp, kRax, 4);
}

}  // namespace

static void emit_carry_dispatch(X86pTranslateContext* c, bool x87_writeback);

// Whether the carry-in after `producer` is a few instructions inline (no run-time dispatch).
static bool carry_is_short(int producer) {
  return producer == 0 || producer == kFlagsLogic || producer == kFlagsAdd || producer == kFlagsSub ||
         producer == kFlagsInc || producer == kFlagsDec || producer == kFlagsExplicit;
}

void emit_carry_routine(X86pTranslateContext* c) {
  if (c->carry_call_count == 0) return;
  X86pEmitBuffer* e = E(c);
  for (uint32_t k = 0; k < c->carry_call_count; k++) x86p_emit_bind(e, c->carry_calls[k]);
  // Called from block code with rsp 16-byte aligned: 8 more keep it so at the helper call.
  // Callers hold nothing mirrored on the host x87 stack.
  x86p_emit_alu_r64_imm8(e, kX64Sub, kRsp, 8);
  emit_carry_dispatch(c, false);
  x86p_emit_alu_r64_imm8(e, kX64Add, kRsp, 8);
  x86p_emit_ret(e);
}

void emit_deferred_flags(X86pTranslateContext* c) {
  if (!c->flags_deferred) return;
  X86pEmitBuffer* e = E(c);
  if (c->def_carry_later) {
    // The producer before the INC/DEC still has its record in place: its carry first,
    // then this record (the old value is the result less or plus one). A producer known
    // only at run time is dispatched on by the block's carry routine.
    if (carry_is_short(c->def_carry_producer)) emit_compute_carry_in(c, c->def_carry_producer);
    else c->carry_calls[c->carry_call_count++] = x86p_emit_call_rel32(e);
    x86p_emit_store8_reg(e, kRbx, lazy_carry_disp(), kRcx);
    x86p_emit_lea32_sib(e, kRsi, c->def_result, -1, 0, c->def_inc ? -1 : 1);
    x86p_emit_store32(e, kRbx, lazy_first_disp(), kRsi);
    x86p_emit_store32_imm(e, kRbx, lazy_second_disp(), 1);
    x86p_emit_store32(e, kRbx, lazy_result_disp(), c->def_result);
    x86p_emit_store16_imm(e, kRbx, lazy_kind_disp(), c->def_word);
    return;
  }
  if (c->def_result == kDeferRecompute) {
    // The operands are where the compare found them: esi, edx and eax take the values
    // the record wants.
    int w = c->def_word >> 8;
    auto widen = [&](int to, int from) {
      if (w == 1) x86p_emit_movzx_r32_r8(e, to, from);
      else if (w == 2) x86p_emit_movzx_r32_r16(e, to, from);
      else if (to != from) x86p_emit_mov_r32_r32(e, to, from);
    };
    widen(kRsi, c->def_first);
    if (!c->def_second_imm) widen(kRdx, c->def_second);
    x86p_emit_mov_r32_r32(e, kRax, kRsi);
    if (c->def_second_imm) x86p_emit_alu_r32_imm32(e, c->def_op, kRax, c->def_second_value);
    else x86p_emit_alu_r32_r32(e, c->def_op, kRax, kRdx);
    mask_to_width(c, kRax, w);
    if ((c->def_word & 0xFF) != kFlagsLogic) {
      x86p_emit_store32(e, kRbx, lazy_first_disp(), kRsi);
      if (c->def_second_imm) x86p_emit_store32_imm(e, kRbx, lazy_second_disp(), c->def_second_value);
      else x86p_emit_store32(e, kRbx, lazy_second_disp(), kRdx);
    }
    x86p_emit_store32(e, kRbx, lazy_result_disp(), kRax);
    x86p_emit_store16_imm(e, kRbx, lazy_kind_disp(), c->def_word);
    return;
  }
  if ((c->def_word & 0xFF) != kFlagsLogic) {
    if (c->def_first == kDeferFirstFromResult) {
      int kind = c->def_word & 0xFF;
      bool add_back = kind == kFlagsSub || kind == kFlagsDec;
      x86p_emit_store32(e, kRbx, lazy_first_disp(), c->def_result);
      x86p_emit_alu_m32_imm32(e, add_back ? kX64Add : kX64Sub, kRbx, lazy_first_disp(), c->def_second_value);
    } else if (c->def_first < 0) {
      x86p_emit_store32_imm(e, kRbx, lazy_first_disp(), 0);
    } else {
      x86p_emit_store32(e, kRbx, lazy_first_disp(), c->def_first);
    }
    if (c->def_second_imm) x86p_emit_store32_imm(e, kRbx, lazy_second_disp(), c->def_second_value);
    else x86p_emit_store32(e, kRbx, lazy_second_disp(), c->def_second);
  }
  x86p_emit_store32(e, kRbx, lazy_result_disp(), c->def_result);
  x86p_emit_store16_imm(e, kRbx, lazy_kind_disp(), c->def_word);
}

void emit_deferred_compare_again(X86pTranslateContext* c) {
  X86pEmitBuffer* e = E(c);
  if (!c->flags_deferred || !c->def_across || c->host_flags_pos == x86p_emit_here(e) + 1) return;
  if (c->def_second_imm) {
    if (c->def_op == kX64And) x86p_emit_test_r32_imm32(e, c->def_first, c->def_second_value);
    else x86p_emit_alu_r32_imm32(e, kX64Cmp, c->def_first, c->def_second_value);
  } else {
    if (c->def_op == kX64And) x86p_emit_test_r32_r32(e, c->def_first, c->def_second);
    else x86p_emit_alu_r32_r32(e, kX64Cmp, c->def_first, c->def_second);
  }
  c->host_flags_pos = x86p_emit_here(e) + 1;
  c->host_flags_word = c->def_word;
  c->host_flags_exact = true;
  c->ops_imm = c->def_second_imm;
  c->ops_imm_value = c->def_second_value;
  // The compare still stands for the lazy-flag record: the x87 work since (and the x87
  // write-backs and syncs made at the branch, whose calls start a new emit epoch) left
  // the record alone, so the branch reads the host flags just made.
  c->last_store_valid = true;
  c->last_store_word = c->def_word;
  c->last_store_epoch = x86p_emit_epoch(e);
}

// ---- host entry points ----

int jit_div32(X86pCpu* cpu, uint32_t divisor, int is_signed) {
  uint32_t q, r;
  int ok = is_signed ? x86p_alu_idiv(cpu->edx, cpu->eax, divisor, 4, &q, &r, &cpu->flags)
                     : x86p_alu_div(cpu->edx, cpu->eax, divisor, 4, &q, &r, &cpu->flags);
  if (!ok) return 0;
  cpu->eax = q;
  cpu->edx = r;
  return 1;
}

uint32_t jit_pushfd_value(X86pCpu* cpu) { return x86p_eflags(&cpu->flags) | (cpu->df ? 0x400u : 0u); }

void jit_popfd_apply(X86pCpu* cpu, uint32_t value) {
  x86p_flags_set_explicit(&cpu->flags, value);
  cpu->df = (value >> 10) & 1;
}

// ---- moves ----

void emit_mov(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip) {
  const X86pOperand& d = insn->operands[0];
  const X86pOperand& s = insn->operands[1];
  int w = d.size;
  if (is_mem(d)) {
    // rax keeps the address (a direct operand) until the store: the source goes through
    // its cache register (its low word or byte for AX..DI and AL..BL) or edx.
    emit_mem_prepare_guest(c, &d, eip, w, true, true);
    if (is_imm(s)) {
      emit_store_host_imm(c, s.immediate, w);
    } else {
      int r = (w == 4 || w == 2 || s.reg < 4) ? gpr_cached(c, s.reg) : -1;
      if (r < 0) {
        gpr_load(c, kRdx, s.reg, w);
        r = kRdx;
      }
      emit_store_host(c, r, w);
    }
    return;
  }
  if (is_imm(s)) {
    if (w < 4 && c->write_back && !(w == 1 && d.reg >= 4)) {
      // Into a low byte or word kept back in its cache register (see gpr_store).
      x86p_emit_mov_r32_imm32(E(c), kRax, s.immediate & wmask(w));
      gpr_store(c, d.reg, kRax, w);
      return;
    }
    gpr_store_imm(c, d.reg, s.immediate & wmask(w), w);
    return;
  }
  if (is_mem(s)) emit_mem_prepare_guest(c, &s, eip, w, true, true);
  if (w == 4) {
    // Straight into the destination's cache register (the source first: it may be the
    // same register).
    int from = is_mem(s) ? -1 : gpr_cached(c, s.reg);
    if (!is_mem(s) && from < 0) {
      gpr_load(c, kRax, s.reg, 4);
      from = kRax;
    }
    int to = gpr_claim(c, d.reg);
    if (to >= 0) {
      if (is_mem(s)) emit_load_host(c, to, 4);
      else if (from != to) x86p_emit_mov_r32_r32(E(c), to, from);
      gpr_write_through(c, d.reg);
      return;
    }
    // No cache register for the destination: the record straight from the source's.
    if (is_mem(s)) {
      emit_load_host(c, kRax, 4);
      from = kRax;
    }
    gpr_store(c, d.reg, from, 4);
    return;
  }
  if (gpr_store_narrow_in_place(c, d.reg, s, w)) return;
  load_value(c, kRax, s, w);
  gpr_store(c, d.reg, kRax, w);
}

// A 32-bit MOVZX or MOVSX of the memory operand just prepared into a register with a cache
// register: the load extends straight into it (written only once the load is done).
static bool movx_into_cache(X86pTranslateContext* c, const X86pOperand& d, int sw, int sign) {
  if (d.size != 4) return false;
  int to = gpr_claim(c, d.reg);
  if (to < 0) return false;
  emit_load_host(c, to, sw, sign != 0);
  gpr_write_through(c, d.reg);
  return true;
}

void emit_movx(X86pTranslateContext* c, const X86pInsn* insn, int sign, uint32_t eip) {
  const X86pOperand& d = insn->operands[0];
  const X86pOperand& s = insn->operands[1];
  int sw = s.size;
  if (is_mem(s)) {
    emit_mem_prepare_guest(c, &s, eip, sw, true, true);
    if (movx_into_cache(c, d, sw, sign)) return;
    emit_load_host(c, kRax, sw, sign != 0);
  } else {
    load_value(c, kRax, s, sw);
    if (sign) {
      x86p_emit_shift_r32_imm8(E(c), kShShl, kRax, uint8_t(32 - 8 * sw));
      x86p_emit_shift_r32_imm8(E(c), kShSar, kRax, uint8_t(32 - 8 * sw));
    }
  }
  gpr_store(c, d.reg, kRax, d.size);
}

void emit_lea(X86pTranslateContext* c, const X86pInsn* insn) {
  int g = insn->operands[0].reg;
  const X86pOperand& m = insn->operands[1];
  // Straight into the destination's cache register: the address registers are made
  // current first, so that the LEA reads them before it writes.
  if (m.base != 0xFF) gpr_cached(c, m.base);
  if (m.index != 0xFF) gpr_cached(c, m.index);
  if (int dst = gpr_claim(c, g); dst >= 0) {
    emit_address_into(c, &m, dst);
    gpr_write_through(c, g);
    return;
  }
  emit_address_parts(c, &insn->operands[1]);
  gpr_store(c, g, kRax, 4);
}

void emit_xchg32(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip) {
  const X86pOperand& a = insn->operands[0];
  const X86pOperand& b = insn->operands[1];
  if (!is_mem(a) && !is_mem(b)) {
    gpr_load(c, kRax, a.reg, 4);
    gpr_load(c, kRsi, b.reg, 4);
    gpr_store(c, a.reg, kRsi, 4);
    gpr_store(c, b.reg, kRax, 4);
    return;
  }
  const X86pOperand& m = is_mem(a) ? a : b;
  const X86pOperand& r = is_mem(a) ? b : a;
  emit_mem_prepare_w(c, &m, eip, 4);
  x86p_emit_load32(E(c), kRax, kR11, 0);
  gpr_load(c, kRsi, r.reg, 4);
  x86p_emit_store32(E(c), kR11, 0, kRsi);
  gpr_store(c, r.reg, kRax, 4);
}

void emit_cdq(X86pTranslateContext* c) {
  gpr_load(c, kRax, kRegEax, 4);
  x86p_emit_shift_r32_imm8(E(c), kShSar, kRax, 31);
  gpr_store(c, kRegEdx, kRax, 4);
}

// ---- stack ----

// PUSH and POP with an operand-size prefix move ESP by 2 and access 2 bytes; the value is
// fetched before ESP moves, and a POP's destination is written after, as at 32 bits.
static void emit_push16(X86pTranslateContext* c, const X86pOperand& o, uint32_t eip) {
  if (is_imm(o)) {
    x86p_emit_mov_r32_imm32(E(c), kRsi, o.immediate & 0xFFFFu);
  } else if (is_mem(o)) {
    emit_mem_prepare_w(c, &o, eip, 2);
    x86p_emit_load16_zx(E(c), kRsi, kR11, 0);
  } else {
    gpr_load(c, kRsi, o.reg, 2);
  }
  esp_flush(c);
  gpr_load(c, kRax, kRegEsp, 4);
  x86p_emit_alu_r32_imm32(E(c), kX64Sub, kRax, 2);
  emit_host_address(c, 2, eip);
  emit_store_host(c, kRsi, 2);
  gpr_store(c, kRegEsp, kRax, 4);
}

static void emit_pop16(X86pTranslateContext* c, const X86pOperand& o, uint32_t eip) {
  esp_flush(c);
  gpr_load(c, kRax, kRegEsp, 4);
  emit_host_address(c, 2, eip);
  emit_load_host(c, kRsi, 2);
  x86p_emit_alu_r32_imm32(E(c), kX64Add, kRax, 2);
  gpr_store(c, kRegEsp, kRax, 4);
  if (is_mem(o)) {
    emit_mem_prepare_w(c, &o, eip, 2);
    x86p_emit_store16_reg(E(c), kR11, 0, kRsi);
  } else {
    gpr_store(c, o.reg, kRsi, 2);
  }
}

void emit_push(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip) {
  const X86pOperand& o = insn->operands[0];
  if (insn->operand_size == 16) {
    emit_push16(c, o, eip);
    return;
  }
  if (is_imm(o) && c->esp_lag_ok) {
    if (int sp = stack_in_place(c); sp >= 0) {
      emit_push_imm_at_lag(c, sp, o.immediate);
      return;
    }
  }
  if (is_imm(o)) {
    x86p_emit_mov_r32_imm32(E(c), kRsi, o.immediate);
  } else if (is_mem(o)) {
    emit_mem_prepare_w(c, &o, eip, 4);
    x86p_emit_load32(E(c), kRsi, kR11, 0);
  } else {
    // A cached register is stored from its cache register (PUSH ESP too: the stack
    // pointer's cache register changes only after the store).
    int v = gpr_cached(c, o.reg);
    if (v >= 0) {
      emit_push_reg(c, v, eip);
      return;
    }
    gpr_load(c, kRsi, o.reg, 4);
  }
  emit_push_rsi(c, eip);
}

void emit_pop(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip) {
  const X86pOperand& o = insn->operands[0];
  if (insn->operand_size == 16) {
    emit_pop16(c, o, eip);
    return;
  }
  if (!is_mem(o) && o.reg != kRegEsp) {
    if (int sp = stack_in_place(c); sp >= 0) {
      // Through ESP's cache register as the index, which then moves on: at a lag, the lag
      // is the displacement and grows instead (settled first where it would grow too far).
      int32_t lag = c->esp_lag_ok ? esp_pop_at_lag(c) : 0;
      int to = gpr_claim(c, o.reg);
      x86p_emit_set_index(E(c), sp);
      x86p_emit_load32(E(c), to >= 0 ? to : kRsi, kR14, lag);
      x86p_emit_set_index(E(c), -1);
      if (!c->esp_lag_ok) {
        x86p_emit_lea32_sib(E(c), sp, sp, -1, 0, 4);
        esp_written(c);
      }
      if (to >= 0) gpr_write_through(c, o.reg);
      else gpr_store(c, o.reg, kRsi, 4);
      return;
    }
    // Straight into the destination's cache register.
    gpr_load(c, kRax, kRegEsp, 4);
    emit_host_address(c, 4, eip);
    int to = gpr_claim(c, o.reg);
    emit_load_host(c, to >= 0 ? to : kRsi, 4);
    x86p_emit_alu_r32_imm32(E(c), kX64Add, kRax, 4);
    gpr_store(c, kRegEsp, kRax, 4);
    if (to >= 0) gpr_write_through(c, o.reg);
    else gpr_store(c, o.reg, kRsi, 4);
    return;
  }
  pop_into_esi(c, eip);
  if (is_mem(o)) {
    emit_mem_prepare_w(c, &o, eip, 4);
    x86p_emit_store32(E(c), kR11, 0, kRsi);
  } else {
    gpr_store(c, o.reg, kRsi, 4);
  }
}

void emit_leave(X86pTranslateContext* c, uint32_t eip) {
  gpr_load(c, kRax, kRegEbp, 4);
  gpr_store(c, kRegEsp, kRax, 4);
  pop_into_esi(c, eip);
  gpr_store(c, kRegEbp, kRsi, 4);
}

void emit_pushfd(X86pTranslateContext* c, uint32_t eip) {
  call_with_cpu(c, reinterpret_cast<const void*>(&jit_pushfd_value));
  x86p_emit_mov_r32_r32(E(c), kRsi, kRax);
  emit_push_rsi(c, eip);
}

void emit_popfd(X86pTranslateContext* c, uint32_t eip) {
  pop_into_esi(c, eip);
  call_with_cpu(c, reinterpret_cast<const void*>(&jit_popfd_apply));
}

// ---- ALU ----

int inline_alu_shape(uint32_t op, int* host_op, int* kind, int* writes) {
  static const struct {
    int host, kind, writes;
  } kShapes[9] = {
      {kX64Add, kFlagsAdd, 1}, {kX64Or, kFlagsLogic, 1}, {-1, 0, 0},  {-1, 0, 0}, {kX64And, kFlagsLogic, 1},
      {kX64Sub, kFlagsSub, 1}, {kX64Xor, kFlagsLogic, 1}, {kX64Sub, kFlagsSub, 0}, {kX64And, kFlagsLogic, 0},
  };
  if (op > 8 || kShapes[op].host < 0) return 0;
  *host_op = kShapes[op].host;
  *kind = kShapes[op].kind;
  *writes = kShapes[op].writes;
  return 1;
}

// A 32-bit operation on a guest register that has a cache register runs on that register
// in place: the source from its own cache register, an immediate or edx; the first
// operand copied to esi only when the flags are wanted.
static bool emit_alu_in_place(X86pTranslateContext* c, const X86pInsn* insn, int host_op, int kind, int writes,
                              int dead, uint32_t eip) {
  const X86pOperand& d = insn->operands[0];
  const X86pOperand& s = insn->operands[1];
  X86pEmitBuffer* e = E(c);
  int src = -1;
  if (is_mem(s)) {
    emit_mem_prepare_guest(c, &s, eip, 4, false, true);
    emit_load_host(c, kRdx, 4);
    src = kRdx;
  } else if (!is_imm(s)) {
    src = gpr_cached(c, s.reg);
    // With its flags dead the operation may read a source stored just before from the
    // register that still holds it (no held-back flag value names that register).
    int from = src < 0 && dead ? gpr_forwarded(c, s.reg) : -1;
    if (from >= 0 && from != kRsi) {
      src = from;
    } else if (src < 0) {
      gpr_load(c, kRdx, s.reg, 4);
      src = kRdx;
    }
  }
  if (!writes) {
    // CMP and TEST: the first operand stays where it is, the result goes to eax; with
    // their flags dead nothing is left to do (a memory source was still read).
    int first = gpr_cached(c, d.reg);
    if (first < 0 && !is_imm(s) && !is_mem(s) && s.reg == d.reg) {
      first = src;  // TEST r, r or CMP r, r: the one value loaded once
    } else if (first < 0) {
      gpr_load(c, kRsi, d.reg, 4);
      first = kRsi;
    }
    if (dead) return true;
    if (c->defer_flags_next) {
      // Held back to the branch: the compare runs on the operands where they are, and the
      // lazy-flag values are worked out only where they are stored. Held back past x87
      // work it runs at the branch only.
      bool across = c->def_across;
      if (!across) {
        if (host_op == kX64And) {
          if (is_imm(s)) x86p_emit_test_r32_imm32(e, first, s.immediate);
          else x86p_emit_test_r32_r32(e, first, src);
        } else if (is_imm(s)) {
          x86p_emit_alu_r32_imm32(e, kX64Cmp, first, s.immediate);
        } else {
          x86p_emit_alu_r32_r32(e, kX64Cmp, first, src);
        }
      }
      store_flags(c, first, src, is_imm(s), s.immediate, kDeferRecompute, kind, 4);
      c->def_op = int8_t(host_op);
      if (across) {
        c->host_flags_pos = ~0ull;
        return true;
      }
    } else {
      x86p_emit_mov_r32_r32(e, kRax, first);
      if (is_imm(s)) x86p_emit_alu_r32_imm32(e, host_op, kRax, s.immediate);
      else x86p_emit_alu_r32_r32(e, host_op, kRax, src);
      store_flags(c, first, src, is_imm(s), s.immediate, kRax, kind, 4);
    }
  } else if (int dst = gpr_cached(c, d.reg); dst < 0) {
    // No cache register: the general path, with the source already in edx.
    if (src >= 0 && src != kRdx) x86p_emit_mov_r32_r32(e, kRdx, src);
    gpr_load(c, kRsi, d.reg, 4);
    x86p_emit_mov_r32_r32(e, kRax, kRsi);
    if (is_imm(s)) x86p_emit_alu_r32_imm32(e, host_op, kRax, s.immediate);
    else x86p_emit_alu_r32_r32(e, host_op, kRax, kRdx);
    if (!dead) store_flags(c, kRsi, kRdx, is_imm(s), s.immediate, kRax, kind, 4);
    gpr_store(c, d.reg, kRax, 4);
  } else {
    dst = gpr_cached(c, d.reg);
    // Held back, an ADD or SUB of a constant keeps no copy of its first value: the result
    // gives it back where the record is stored.
    bool from_result = !dead && c->defer_flags_next && !c->flags_carry_only && is_imm(s) &&
                       ((host_op == kX64Add && kind == kFlagsAdd) || (host_op == kX64Sub && kind == kFlagsSub));
    if (!dead && !from_result) x86p_emit_mov_r32_r32(e, kRsi, dst);
    if (is_imm(s)) x86p_emit_alu_r32_imm32(e, host_op, dst, s.immediate);
    else x86p_emit_alu_r32_r32(e, host_op, dst, src);
    // The same register on both sides: its value before the operation is the copy.
    int second = src == dst ? kRsi : src;
    if (!dead) store_flags(c, from_result ? int(kDeferFirstFromResult) : int(kRsi), second, is_imm(s), s.immediate, dst, kind, 4);
    gpr_write_through(c, d.reg);
  }
  if (!dead) {
    c->host_flags_pos = x86p_emit_here(e) + 1;
    c->host_flags_word = uint16_t(kind | (4 << 8));
    c->host_flags_exact = true;
    c->ops_imm = is_imm(s);
    c->ops_imm_value = s.immediate;
  }
  return true;
}

// The cache register whose low byte or word is guest operand register `reg` of width w
// (AL..BL, AX..DI), made current; -1 when it has none (or for AH..BH).
static int narrow_cache_reg(X86pTranslateContext* c, int reg, int w) {
  if (w == 1 && reg >= 4) return -1;
  return gpr_cached(c, reg);
}

// A byte or word CMP or TEST whose flags are held back to the branch after it: it runs on
// the cache registers in place (the host's TEST writes no register; a CMP of memory on its
// value in esi), so the host flags are the guest's, and the lazy-flag values are worked out
// only where they are stored.
static bool emit_narrow_compare_in_place(X86pTranslateContext* c, const X86pInsn* insn, int host_op, int kind,
                                         int writes, int dead, uint32_t eip) {
  const X86pOperand& d = insn->operands[0];
  const X86pOperand& s = insn->operands[1];
  int w = d.size;
  bool test = host_op == kX64And;
  if (writes || dead || !c->defer_flags_next || (w != 1 && w != 2)) return false;
  if (test && (is_mem(s) || is_mem(d))) return false;
  // A CMP of memory with a register or a constant: the memory's value in esi (zero-extended),
  // the compare on esi's low byte or word.
  if (is_mem(d) && (is_mem(s) || (!is_imm(s) && narrow_cache_reg(c, s.reg, w) < 0))) return false;
  if (!is_mem(d) && narrow_cache_reg(c, d.reg, w) < 0) return false;
  X86pEmitBuffer* e = E(c);
  int second = -1;
  if (is_mem(d)) {
    emit_mem_prepare_guest(c, &d, eip, w, false, true);
    emit_load_host(c, kRsi, w);
    if (!is_imm(s)) second = narrow_cache_reg(c, s.reg, w);
  } else if (is_mem(s)) {
    emit_mem_prepare_guest(c, &s, eip, w, false, true);
    emit_load_host(c, kRdx, w);
    second = kRdx;
  } else if (!is_imm(s)) {
    second = narrow_cache_reg(c, s.reg, w);
    if (second < 0) {
      gpr_load(c, kRdx, s.reg, w);
      second = kRdx;
    }
  }
  int first = is_mem(d) ? kRsi : narrow_cache_reg(c, d.reg, w);
  uint32_t imm = s.immediate & wmask(w);
  if (test && w == 2) {
    if (is_imm(s)) x86p_emit_test_r16_imm16(e, first, uint16_t(imm));
    else x86p_emit_test_r16_r16(e, first, second);
  } else if (test) {
    if (is_imm(s)) x86p_emit_test_r8_imm8(e, first, uint8_t(imm));
    else x86p_emit_test_r8_r8(e, first, second);
  } else if (w == 2) {
    if (is_imm(s)) x86p_emit_alu_r16_imm16(e, kX64Cmp, first, uint16_t(imm));
    else x86p_emit_alu_r16_r16(e, kX64Cmp, first, second);
  } else {
    if (is_imm(s)) x86p_emit_alu_r8_imm8(e, kX64Cmp, first, uint8_t(imm));
    else x86p_emit_alu_r8_r8(e, kX64Cmp, first, second);
  }
  store_flags(c, first, second, is_imm(s), imm, kDeferRecompute, kind, w);
  c->def_op = int8_t(host_op);
  c->host_flags_pos = x86p_emit_here(e) + 1;
  c->host_flags_word = uint16_t(kind | (w << 8));
  c->host_flags_exact = true;
  c->ops_imm = is_imm(s);
  c->ops_imm_value = imm;
  return true;
}

// A 32-bit CMP or TEST of esi with a constant (imm) or the host register `src`, whose
// flags are held back: the host flags stay the compare's, the record's values are worked
// out where they are stored.
static void emit_held_compare_on_esi(X86pTranslateContext* c, int host_op, int kind, const X86pOperand& s,
                                     bool imm, int src) {
  X86pEmitBuffer* e = E(c);
  if (host_op == kX64And) {
    if (imm) x86p_emit_test_r32_imm32(e, kRsi, s.immediate);
    else x86p_emit_test_r32_r32(e, kRsi, src);
  } else if (imm) {
    x86p_emit_alu_r32_imm32(e, kX64Cmp, kRsi, s.immediate);
  } else {
    x86p_emit_alu_r32_r32(e, kX64Cmp, kRsi, src);
  }
  store_flags(c, kRsi, src, is_imm(s), s.immediate, kDeferRecompute, kind, 4);
  c->def_op = int8_t(host_op);
  c->host_flags_pos = x86p_emit_here(e) + 1;
  c->host_flags_word = uint16_t(kind | (4 << 8));
  c->host_flags_exact = true;
  c->ops_imm = is_imm(s);
  c->ops_imm_value = s.immediate;
}

// CMP or TEST of memory at width 4 with a register or a constant, held back to its branch
// (past a store or a LEA, see defer_across_store and def_pass, or right before it): the
// memory operand in esi, the second in its cache register, or in edx where it has none.
static void emit_compare_memory_in_place(X86pTranslateContext* c, const X86pInsn* insn, int host_op, int kind,
                                         uint32_t eip) {
  const X86pOperand& d = insn->operands[0];
  const X86pOperand& s = insn->operands[1];
  emit_mem_prepare_guest(c, &d, eip, 4, true, true);
  emit_load_host(c, kRsi, 4);
  int src = is_imm(s) ? -1 : gpr_cached(c, s.reg);
  if (!is_imm(s) && src < 0) {
    gpr_load(c, kRdx, s.reg, 4);
    src = kRdx;
  }
  emit_held_compare_on_esi(c, host_op, kind, s, is_imm(s), src);
}

void emit_alu_inline(X86pTranslateContext* c, const X86pInsn* insn, int host_op, int kind, int writes, int,
                     int dead, uint32_t eip) {
  const X86pOperand& d = insn->operands[0];
  const X86pOperand& s = insn->operands[1];
  int w = d.size;
  X86pEmitBuffer* e = E(c);
  if (w == 4 && writes && !is_mem(d) && !is_mem(s) && !is_imm(s) && s.reg == d.reg &&
      (host_op == kX64Xor || host_op == kX64Sub) && !c->gpr_slot[d.reg] && c->gpr_used >= c->gpr_slots_max) {
    // xor r, r and sub r, r: zero whatever r held, and the flags of an operation on zeros
    // (no load of r: the result does not wait for it).
    if (dead) {
      gpr_store_imm(c, d.reg, 0, 4);
      return;
    }
    x86p_emit_alu_r32_r32(e, kX64Xor, kRsi, kRsi);
    x86p_emit_mov_r32_r32(e, kRax, kRsi);
    x86p_emit_alu_r32_imm32(e, host_op, kRax, 0);
    if (!dead) store_flags(c, kRsi, kRdx, true, 0, kRax, kind, w);
    store_result(c, d, kRax, w);
    if (!dead) {
      c->host_flags_pos = x86p_emit_here(e) + 1;
      c->host_flags_word = uint16_t(kind | (w << 8));
      c->host_flags_exact = true;
      c->ops_imm = true;
      c->ops_imm_value = 0;
    }
    return;
  }
  if (w == 4 && dead && writes && !is_mem(d) && !c->gpr_slot[d.reg] && c->gpr_used >= c->gpr_slots_max) {
    // Flags dead and a register without a cache register: the operation runs on its
    // record field in place.
    int32_t field = cpu_reg_disp(d.reg);
    if (is_imm(s)) {
      x86p_emit_alu_m32_imm32(e, host_op, kRbx, field, s.immediate);
      return;
    }
    int src = -1;
    if (is_mem(s)) {
      emit_mem_prepare_guest(c, &s, eip, w, false, true);
      emit_load_host(c, kRdx, w);
      src = kRdx;
    } else {
      src = gpr_cached(c, s.reg);
      if (src < 0) {
        gpr_load(c, kRdx, s.reg, w);
        src = kRdx;
      }
    }
    x86p_emit_alu_m32_r32(e, host_op, kRbx, field, src);
    return;
  }
  if (w == 4 && !is_mem(d) && emit_alu_in_place(c, insn, host_op, kind, writes, dead, eip)) return;
  if (w == 4 && is_mem(d) && !writes && !dead && c->defer_flags_next && !c->def_across) {
    c->def_mem_recompute = false;
    emit_compare_memory_in_place(c, insn, host_op, kind, eip);
    return;
  }
  if (w < 4 && emit_narrow_compare_in_place(c, insn, host_op, kind, writes, dead, eip)) return;
  if (w == 1 && !writes && host_op == kX64And && d.type == kX86pOpReg && d.reg == 4 && is_imm(s) &&
      x87_status_in_rax(c, eip)) {
    // TEST AH, imm straight after FNSTSW AX: AH from the status word still in eax.
    // A TEST's record is its result alone: no copy of the first value is kept.
    uint32_t imm = s.immediate & 0xFF;
    x86p_emit_shift_r32_imm8(e, kShShr, kRax, 8);
    x86p_emit_alu_r8_imm8(e, kX64And, kRax, uint8_t(imm));
    if (!dead) {
      store_flags(c, -1, kRdx, true, imm, kRax, kind, w);
      c->host_flags_pos = x86p_emit_here(e) + 1;
      c->host_flags_word = uint16_t(kind | (w << 8));
      c->host_flags_exact = true;
      c->ops_imm = true;
      c->ops_imm_value = imm;
    }
    return;
  }
  if (is_mem(d)) {
    emit_mem_prepare_w(c, &d, eip, w);
    emit_load_r11(c, kRsi, w);
    if (!is_imm(s)) gpr_load(c, kRdx, s.reg, w);
    if (c->defer_flags_next && c->def_mem_recompute && !writes && w == 4) {
      // A compare held back past other code (see def_pass): it runs on esi, where the
      // first value stays; the record's values are worked out where they are stored.
      c->def_mem_recompute = false;
      emit_held_compare_on_esi(c, host_op, kind, s, is_imm(s), kRdx);
      return;
    }
  } else {
    if (is_mem(s)) {
      emit_mem_prepare_guest(c, &s, eip, w, false, true);
      emit_load_host(c, kRdx, w);
    } else if (!is_imm(s)) {
      gpr_load(c, kRdx, s.reg, w);
    }
    gpr_load(c, kRsi, d.reg, w);
  }
  x86p_emit_mov_r32_r32(e, kRax, kRsi);
  uint32_t imm = s.immediate & wmask(w);
  // The host runs the operation at the guest's width, so its flags are the guest's; the
  // zero extension after it leaves them alone.
  if (w == 4) {
    if (is_imm(s)) x86p_emit_alu_r32_imm32(e, host_op, kRax, imm);
    else x86p_emit_alu_r32_r32(e, host_op, kRax, kRdx);
  } else if (w == 2) {
    if (is_imm(s)) x86p_emit_alu_r16_imm16(e, host_op, kRax, uint16_t(imm));
    else x86p_emit_alu_r16_r16(e, host_op, kRax, kRdx);
    x86p_emit_movzx_r32_r16(e, kRax, kRax);
  } else {
    if (is_imm(s)) x86p_emit_alu_r8_imm8(e, host_op, kRax, uint8_t(imm));
    else x86p_emit_alu_r8_r8(e, host_op, kRax, kRdx);
    x86p_emit_movzx_r32_r8(e, kRax, kRax);
  }
  if (!dead) store_flags(c, kRsi, kRdx, is_imm(s), imm, kRax, kind, w);
  if (writes) store_result(c, d, kRax, w);
  // At width 4 the host operation's flags are the guest's; the moves and stores since
  // leave them alone, so a condition right here can use them.
  if (!dead) {
    c->host_flags_pos = x86p_emit_here(e) + 1;
    c->host_flags_word = uint16_t(kind | (w << 8));
    c->host_flags_exact = true;
    c->ops_imm = is_imm(s);
    c->ops_imm_value = imm;
  }
}

void emit_rotate_dead(X86pTranslateContext* c, const X86pInsn* insn) {
  const X86pOperand& d = insn->operands[0];
  int shift = insn->operation == kAluRol ? kShRol : kShRor;
  if (int creg = gpr_cached(c, d.reg); creg >= 0) {
    // In place in its cache register (the host rotate's CF and OF are nobody's).
    x86p_emit_shift_r32_imm8(E(c), shift, creg, uint8_t(insn->operands[1].immediate & 31));
    gpr_write_through(c, d.reg);
    return;
  }
  gpr_load(c, kRsi, d.reg, 4);
  x86p_emit_shift_r32_imm8(E(c), insn->operation == kAluRol ? kShRol : kShRor, kRsi,
                           uint8_t(insn->operands[1].immediate & 31));
  gpr_store(c, d.reg, kRsi, 4);
}

int emit_shift_inline(X86pTranslateContext* c, const X86pInsn* insn, int dead, uint32_t eip) {
  const X86pOperand& d = insn->operands[0];
  const X86pOperand& n = insn->operands[1];
  int w = d.size;
  X86pEmitBuffer* e = E(c);
  int host = insn->operation == 9 ? kShShl : insn->operation == 10 ? kShShr : kShSar;
  int kind = insn->operation == 9 ? kFlagsShl : insn->operation == 10 ? kFlagsShr : kFlagsSar;
  if (is_mem(d)) emit_mem_prepare_w(c, &d, eip, w);
  bool by_cl = !is_imm(n);
  uint32_t count = n.immediate & 31;
  if (!by_cl && count == 0) return -2;
  if (int creg = (!is_mem(d) && w == 4 && !by_cl) ? gpr_cached(c, d.reg) : -1; creg >= 0) {
    // A 32-bit register with a cache register shifts in place (host flags are the guest's).
    if (!dead) x86p_emit_mov_r32_r32(e, kRsi, creg);
    x86p_emit_shift_r32_imm8(e, host, creg, uint8_t(count));
    if (!dead) store_flags(c, kRsi, -1, true, count, creg, kind, w);
    gpr_write_through(c, d.reg);
    return kind;
  }
  if (int creg = (dead && by_cl && !is_mem(d) && w == 4) ? gpr_cached(c, d.reg) : -1; creg >= 0) {
    // Flags nobody reads: the host shift by CL is the guest's (the count masked to 5 bits,
    // a count of 0 leaving the register as it was), in place.
    gpr_load(c, kRcx, kRegCl, 1);  // a byte load: CL is often written alone just before
    x86p_emit_shift_r32_cl(e, host, creg);
    gpr_write_through(c, d.reg);
    return -1;
  }
  if (is_mem(d)) emit_load_r11(c, kRsi, w);
  else gpr_load(c, kRsi, d.reg, w);
  X86pJumpSite skip{};
  uint32_t valid_at_skip = 0;
  bool cache_at_skip = false;
  if (by_cl) {
    gpr_load(c, kRcx, kRegCl, 1);
    x86p_emit_alu_r32_imm32(e, kX64And, kRcx, 31);
    cache_at_skip = c->gpr_epoch == x86p_emit_epoch(e) && !c->gpr_dirty;
    valid_at_skip = c->gpr_valid;
    skip = x86p_emit_jcc_rel32(e, kCcE);
  }
  x86p_emit_mov_r32_r32(e, kRax, kRsi);
  if (host == kShSar && w < 4) {
    x86p_emit_shift_r32_imm8(e, kShShl, kRax, uint8_t(32 - 8 * w));
    x86p_emit_shift_r32_imm8(e, kShSar, kRax, uint8_t(32 - 8 * w));
  }
  if (by_cl) x86p_emit_shift_r32_cl(e, host, kRax);
  else x86p_emit_shift_r32_imm8(e, host, kRax, uint8_t(count));
  if (host != kShShr) mask_to_width(c, kRax, w);
  if (!dead) store_flags(c, kRsi, kRcx, !by_cl, count, kRax, kind, w);
  store_result(c, d, kRax, w);
  if (by_cl) {
    // A count of 0 skips the shift, which writes its register through: the cache
    // registers current on both ways stay current past the join.
    bool cache_live = cache_at_skip && c->gpr_epoch == x86p_emit_epoch(e) && !c->gpr_dirty;
    uint32_t valid = valid_at_skip & c->gpr_valid;
    x86p_emit_bind(e, skip);
    if (cache_live) {
      c->gpr_valid = valid;
      c->gpr_epoch = x86p_emit_epoch(e);
    }
    return -1;
  }
  return kind;
}

// CF of the record's producer into ecx (0 or 1) when the producer is known only at run
// time. `x87_writeback`: the x87 mirror is written back before the flag helper is called
// (code reached only while nothing is mirrored passes false).
static void emit_carry_dispatch(X86pTranslateContext* c, bool x87_writeback) {
  X86pEmitBuffer* e = E(c);
  // Producer unknown at translation time: the record is read at run time. A 32-bit
  // SUB/CMP or ADD and an INC/DEC (saved carry) are answered inline; any other kind
  // calls the flag evaluator. The evaluator reads the record only and the cache
  // registers are callee-saved, so the register cache survives the joins below.
  uint32_t epoch = x86p_emit_epoch(e);
  bool cache_live = c->gpr_epoch == epoch;
  bool store_live = c->last_store_valid && c->last_store_epoch == epoch;
  x86p_emit_load16_zx(e, kRdx, kRbx, lazy_kind_disp());
  x86p_emit_load32(e, kRcx, kRbx, lazy_first_disp());
  // A 32-bit record of kind `word`: CF from comparing `first` with the field at `disp`.
  auto carry_of_kind = [&](uint32_t word, int32_t disp, int cc) {
    x86p_emit_alu_r32_imm32(e, kX64Cmp, kRdx, word);
    X86pJumpSite other = x86p_emit_jcc_rel32(e, kCcNE);
    x86p_emit_alu_r32_mem(e, kX64Cmp, kRcx, kRbx, disp);
    x86p_emit_setcc_r8(e, cc, kRcx);
    X86pJumpSite done = x86p_emit_jmp_rel32(e);
    x86p_emit_bind(e, other);
    return done;
  };
  X86pJumpSite done1 = carry_of_kind(kFlagsSub | (4 << 8), lazy_second_disp(), kCcB);
  X86pJumpSite done2 = carry_of_kind(kFlagsAdd | (4 << 8), lazy_result_disp(), kCcA);
  x86p_emit_alu_r32_imm32(e, kX64And, kRdx, 0xFF);
  // A logic operation (at any width) leaves CF clear.
  x86p_emit_alu_r32_imm32(e, kX64Cmp, kRdx, kFlagsLogic);
  X86pJumpSite not_logic = x86p_emit_jcc_rel32(e, kCcNE);
  x86p_emit_mov_r32_imm32(e, kRcx, 0);
  X86pJumpSite done4 = x86p_emit_jmp_rel32(e);
  x86p_emit_bind(e, not_logic);
  x86p_emit_alu_r32_imm32(e, kX64Sub, kRdx, kFlagsInc);
  x86p_emit_alu_r32_imm32(e, kX64Cmp, kRdx, kFlagsDec - kFlagsInc);
  X86pJumpSite call = x86p_emit_jcc_rel32(e, kCcA);
  x86p_emit_load8_zx(e, kRcx, kRbx, lazy_carry_disp());
  X86pJumpSite done3 = x86p_emit_jmp_rel32(e);
  x86p_emit_bind(e, call);
  if (x87_writeback) x87_cache_writeback(c);
  park_rdi(c);
  x86p_emit_lea64(e, kRdi, kRbx, cpu_lazy_disp());
  emit_call_helper(c, reinterpret_cast<const void*>(&x86p_flag_cf));
  x86p_emit_mov_r32_r32(e, kRcx, kRax);
  x86p_emit_bind(e, done1);
  x86p_emit_bind(e, done2);
  x86p_emit_bind(e, done3);
  x86p_emit_bind(e, done4);
  x86p_emit_alu_r32_imm32(e, kX64And, kRcx, 1);
  uint32_t now = x86p_emit_epoch(e);
  if (cache_live) c->gpr_epoch = now;
  if (store_live) c->last_store_epoch = now;
  c->carry_in_calls++;
}

int emit_compute_carry_in(X86pTranslateContext* c, int producer) {
  X86pEmitBuffer* e = E(c);
  switch (producer) {
    case 0:
    case kFlagsLogic:
      x86p_emit_mov_r32_imm32(e, kRcx, 0);
      return 0;
    case kFlagsAdd:
    case kFlagsSub:
      if (c->host_flags_pos == x86p_emit_here(e) + 1 && (c->host_flags_word & 0xFF) == producer &&
          (c->host_flags_word >> 8) == c->producer_width &&
          ((c->host_flags_word >> 8) == 4 || c->host_flags_exact)) {
        // The host's carry is still the guest's (the operation ran at its width and only
        // flag-neutral code followed it).
        x86p_emit_mov_r32_imm32(e, kRcx, 0);
        x86p_emit_setcc_r8(e, kCcB, kRcx);
        return 0;
      }
      // add: CF = result < first; sub: CF = first < second (both stored masked).
      x86p_emit_load32(e, kRdx, kRbx, producer == kFlagsAdd ? lazy_result_disp() : lazy_first_disp());
      x86p_emit_mov_r32_imm32(e, kRcx, 0);
      x86p_emit_alu_r32_mem(e, kX64Cmp, kRdx, kRbx, producer == kFlagsAdd ? lazy_first_disp() : lazy_second_disp());
      x86p_emit_setcc_r8(e, kCcB, kRcx);
      return 0;
    case kFlagsInc:
    case kFlagsDec:
      x86p_emit_load8_zx(e, kRcx, kRbx, lazy_carry_disp());
      return 0;
    case kFlagsExplicit:
      x86p_emit_load32(e, kRcx, kRbx, lazy_first_disp());
      x86p_emit_alu_r32_imm32(e, kX64And, kRcx, 1);
      return 0;
    default:
      emit_carry_dispatch(c, true);
      return 1;
  }
}

int emit_alu_unary_inline(X86pTranslateContext* c, const X86pInsn* insn, int producer, int dead, uint32_t eip) {
  const X86pOperand& d = insn->operands[0];
  int w = d.size;
  X86pEmitBuffer* e = E(c);
  bool mem = is_mem(d);
  if (mem) emit_mem_prepare_w(c, &d, eip, w);
  auto load = [&](int h) {
    if (mem) emit_load_r11(c, h, w);
    else gpr_load(c, h, d.reg, w);
  };
  switch (insn->operation) {
    case 0:  // NOT: no flags
      load(kRax);
      x86p_emit_alu_r32_imm32(e, kX64Xor, kRax, 0xFFFFFFFFu);
      mask_to_width(c, kRax, w);
      store_result(c, d, kRax, w);
      return -1;
    case 1:  // NEG
      load(kRsi);
      x86p_emit_mov_r32_imm32(e, kRax, 0);
      x86p_emit_alu_r32_r32(e, kX64Sub, kRax, kRsi);
      mask_to_width(c, kRax, w);
      if (!dead) store_flags(c, -1, kRsi, false, 0, kRax, kFlagsSub, w);
      store_result(c, d, kRax, w);
      // At width 4 the host flags of 0 - x are the guest's.
      if (!dead && w == 4) {
        c->host_flags_pos = x86p_emit_here(e) + 1;
        c->host_flags_word = uint16_t(kFlagsSub | (w << 8));
        c->host_flags_exact = true;
      }
      return kFlagsSub;
    default: {  // INC, DEC keep the carry of the operation before them
      bool inc = insn->operation == 2;
      int kind = inc ? kFlagsInc : kFlagsDec;
      int creg = (!mem && w == 4) ? gpr_cached(c, d.reg) : -1;
      // Held back to the branch after it, the carry-in is worked out where the record is
      // stored (the code there may call the flag helper: not with an x87 mirror about).
      bool carry_later = creg >= 0 && !dead && c->defer_flags_next && !c->x87_used &&
                         (carry_is_short(producer) || c->carry_call_count + 2 <= kMaxCarryCalls);
      if (!dead && !carry_later) {
        // The flag helper may be called with the operand address in r11, which no call
        // preserves: park it in the frame across the call.
        if (mem) x86p_emit_store64(e, kRsp, kFrameAddrSlot, kR11);
        int called = emit_compute_carry_in(c, producer);
        if (mem && called) x86p_emit_load64(e, kR11, kRsp, kFrameAddrSlot);
        x86p_emit_store8_reg(e, kRbx, lazy_carry_disp(), kRcx);
      }
      if (creg >= 0) {
        // A 32-bit register with a cache register changes in place; its old value goes to
        // esi only when the flags are wanted now.
        // Held back, it keeps no copy either: the result gives it back where it is stored.
        bool from_result = !dead && !carry_later && c->defer_flags_next && !c->flags_carry_only;
        if (!dead && !carry_later && !from_result) x86p_emit_mov_r32_r32(e, kRsi, creg);
        x86p_emit_alu_r32_imm32(e, inc ? kX64Add : kX64Sub, creg, 1);
        gpr_write_through(c, d.reg);
        if (dead) return kind;
        store_flags(c, carry_later ? creg : from_result ? int(kDeferFirstFromResult) : int(kRsi), -1, true, 1, creg, kind, w);
        if (carry_later) {
          c->def_carry_later = true;
          c->def_inc = inc;
          c->def_carry_producer = producer;
        }
        c->host_flags_pos = x86p_emit_here(e) + 1;
        c->host_flags_word = uint16_t(kind | (w << 8));
        c->host_flags_exact = true;
        c->ops_imm = true;
        c->ops_imm_value = 1;
        return kind;
      }
      if (dead && !mem && w == 4 && !c->gpr_slot[d.reg] && c->gpr_used >= c->gpr_slots_max) {
        // Flags dead and a register without a cache register: changed in its record field.
        x86p_emit_alu_m32_imm32(e, inc ? kX64Add : kX64Sub, kRbx, cpu_reg_disp(d.reg), 1);
        return kind;
      }
      // The old value stays in esi for the flags only when they are wanted.
      if (dead) {
        load(kRax);
      } else {
        load(kRsi);
        x86p_emit_mov_r32_r32(e, kRax, kRsi);
      }
      x86p_emit_alu_r32_imm32(e, inc ? kX64Add : kX64Sub, kRax, 1);
      mask_to_width(c, kRax, w);
      if (!dead) store_flags(c, kRsi, -1, true, 1, kRax, kind, w);
      store_result(c, d, kRax, w);
      // Conditions after INC/DEC are derived inline from ZF, SF and PF only (the others go
      // to the evaluator): at width 4 the host flags hold them, at other widths eax holds
      // the masked result.
      if (!dead) {
        c->host_flags_pos = x86p_emit_here(e) + 1;
        c->host_flags_word = uint16_t(kind | (w << 8));
        c->host_flags_exact = w == 4;
        c->ops_imm = true;
        c->ops_imm_value = 1;
      }
      return kind;
    }
  }
}

// Whether the host's CF right here is the guest's carry from the ADD or SUB (or CMP) that
// produced the flags: it ran at 32 bits with only flag-neutral code since.
bool carry_in_host_flags(const X86pTranslateContext* c, int kind, int width) {
  return (kind == kFlagsAdd || kind == kFlagsSub) && width == 4 && c->host_flags_pos == x86p_emit_here(&c->e) + 1 &&
         c->host_flags_word == uint16_t(kind | (4 << 8));
}

// The flags the host's ADC or SBB just left, into the record as an explicit image (which
// its readers take from the image alone), leaving the host's flags as they are: ecx is 0 on
// the way in, eax is free.
static void store_host_flags_explicit(X86pTranslateContext* c) {
  X86pEmitBuffer* e = E(c);
  x86p_emit_setcc_r8(e, kCcO, kRcx);
  x86p_emit_lea32_sib(e, kRcx, -1, kRcx, 3, 0);  // OF << 3
  x86p_emit_byte(e, 0x9F);                       // lahf: SF ZF AF PF CF in ah
  x86p_emit_byte(e, 0x88);
  x86p_emit_byte(e, 0xCD);                       // mov ch, cl: OF at bit 11
  x86p_emit_byte(e, 0x88);
  x86p_emit_byte(e, 0xE1);                       // mov cl, ah
  x86p_emit_store32(e, kRbx, lazy_first_disp(), kRcx);
  const uint16_t word = uint16_t(kFlagsExplicit | (4 << 8));
  x86p_emit_store16_imm(e, kRbx, lazy_kind_disp(), word);
  c->last_store_valid = true;
  c->last_store_word = word;
  c->last_store_epoch = x86p_emit_epoch(e);
}

void emit_carry_alu_inline(X86pTranslateContext* c, const X86pInsn* insn, int kind, int width, bool flags_live) {
  const X86pOperand& d = insn->operands[0];
  const X86pOperand& s = insn->operands[1];
  X86pEmitBuffer* e = E(c);
  // The result's store after the flags' (moves only: the host's flags stay).
  auto flags_then_result = [&](int dst) {
    if (flags_live) store_host_flags_explicit(c);
    if (dst == kRsi) gpr_store(c, d.reg, kRsi, 4);
    else gpr_write_through(c, d.reg);
    if (flags_live) {
      c->host_flags_pos = x86p_emit_here(e) + 1;
      c->host_flags_word = uint16_t(kFlagsExplicit | (4 << 8));
      c->host_flags_exact = true;
    }
  };
  if (carry_in_host_flags(c, kind, width)) {
    // The ADD or SUB before it ran on the host just now: its carry is the host's CF, and
    // the loads and moves up to the ADC or SBB leave it alone.
    int dst = gpr_cached(c, d.reg);
    int src = is_imm(s) ? -1 : gpr_cached(c, s.reg);
    if (dst < 0) {
      gpr_load(c, kRsi, d.reg, 4);
      dst = kRsi;
    }
    if (!is_imm(s) && src < 0) {
      gpr_load(c, kRdx, s.reg, 4);
      src = kRdx;
    }
    if (flags_live) x86p_emit_mov_r32_imm32(e, kRcx, 0);
    if (is_imm(s)) x86p_emit_alu_r32_imm32(e, insn->operation == 2 ? kX64Adc : kX64Sbb, dst, s.immediate);
    else x86p_emit_alu_r32_r32(e, insn->operation == 2 ? kX64Adc : kX64Sbb, dst, src);
    flags_then_result(dst);
    return;
  }
  c->conditions++;
  emit_condition_value(c, 2, kind, width, 0);  // eax = CF, as SETB makes it
  gpr_load(c, kRsi, d.reg, 4);
  if (is_imm(s)) x86p_emit_mov_r32_imm32(e, kRdx, s.immediate);
  else gpr_load(c, kRdx, s.reg, 4);
  if (flags_live) x86p_emit_mov_r32_imm32(e, kRcx, 0);
  // bt eax, 0: the host's CF takes the guest's; then adc/sbb esi, edx.
  x86p_emit_byte(e, 0x0F);
  x86p_emit_byte(e, 0xBA);
  x86p_emit_byte(e, 0xE0);
  x86p_emit_byte(e, 0x00);
  x86p_emit_byte(e, insn->operation == 2 ? 0x11 : 0x19);
  x86p_emit_byte(e, 0xD6);
  flags_then_result(kRsi);
}

void emit_alu_helper(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip) {
  const X86pOperand& d = insn->operands[0];
  const X86pOperand& s = insn->operands[1];
  int w = d.size;
  X86pEmitBuffer* e = E(c);
  bool mem = is_mem(d);
  if (mem) {
    emit_mem_prepare_w(c, &d, eip, w);
    x86p_emit_store64(e, kRsp, kFrameAddrSlot, kR11);
    emit_load_r11(c, kRsi, w);
  } else {
    gpr_load(c, kRsi, d.reg, w);
  }
  if (is_mem(s)) {
    emit_mem_prepare_w(c, &s, eip, w);
    emit_load_r11(c, kRdx, w);
  } else if (is_imm(s)) {
    x86p_emit_mov_r32_imm32(e, kRdx, s.immediate & wmask(w));
  } else {
    gpr_load(c, kRdx, s.reg, s.size);
  }
  x87_cache_writeback(c);
  x86p_emit_mov_r32_imm32(e, kRcx, uint32_t(w));
  x86p_emit_lea64(e, kR8, kRbx, cpu_lazy_disp());
  park_rdi(c);
  x86p_emit_mov_r32_imm32(e, kRdi, insn->operation);
  emit_call_helper(c, reinterpret_cast<const void*>(&x86p_alu));
  if (insn->operation == 7 || insn->operation == 8) return;
  if (mem) {
    x86p_emit_load64(e, kR11, kRsp, kFrameAddrSlot);
    emit_store_r11(c, kRax, w);
  } else {
    gpr_store(c, d.reg, kRax, w);
  }
}

// ---- multiply, divide ----

// A register, constant or memory source into `host`: memory straight from [r14 + index +
// displacement] where the view needs no check.
static void load_rm(X86pTranslateContext* c, int host, const X86pOperand& o, int w, uint32_t eip) {
  if (is_mem(o)) emit_mem_prepare_guest(c, &o, eip, w, true, true);
  load_value(c, host, o, w);
}

void emit_mul32(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip, int dead) {
  const X86pOperand& o = insn->operands[0];
  if (dead && o.size == 4) {
    // No flag of it is read: the host's own 32-bit MUL or IMUL makes EDX:EAX.
    X86pEmitBuffer* e = E(c);
    load_rm(c, kRsi, o, 4, eip);
    gpr_load(c, kRax, kRegEax, 4);
    x86p_emit_byte(e, 0xF7);
    x86p_emit_byte(e, insn->kind == kX86pKindImul ? 0xEE : 0xE6);  // imul esi / mul esi
    gpr_store(c, kRegEax, kRax, 4);
    gpr_store(c, kRegEdx, kRdx, 4);
    return;
  }
  load_rm(c, kRsi, o, o.size, eip);
  x86p_emit_mov_r32_imm32(E(c), kRdx, insn->kind == kX86pKindImul ? 1 : 0);
  x86p_emit_mov_r32_imm32(E(c), kRcx, o.size);
  call_with_cpu(c, reinterpret_cast<const void*>(&x86p_multiply_accumulator));
}

void emit_imul_to_register(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip, int dead) {
  const X86pOperand& d = insn->operands[0];
  const X86pOperand& s = insn->operands[1];
  bool three = insn->operand_count == 3;
  int w = d.size;
  X86pEmitBuffer* e = E(c);
  if (dead && w == 4 && c->gpr_slots_max > kPlanSlots &&
      (c->gpr_slot[d.reg] || c->gpr_used < c->gpr_slots_max)) {
    // Flags dead, a destination with a cache register: the host's IMUL in place (its low
    // 32 bits are the guest's), from a cache register, eax or a constant. Not in blocks
    // with x87 code (there it measured slower, in matmul). A memory source is read by the
    // IMUL itself.
    if (is_mem(s)) {
      emit_mem_prepare_guest(c, &s, eip, w, true, true);
      int dst = three ? gpr_claim(c, d.reg) : gpr_cached(c, d.reg);
      emit_imul_host(c, dst, three, three ? insn->operands[2].immediate : 0);
      gpr_write_through(c, d.reg);
      return;
    }
    int src = gpr_cached(c, s.reg);
    if (src < 0) {
      load_rm(c, kRax, s, w, eip);
      src = kRax;
    }
    int dst = three ? gpr_claim(c, d.reg) : gpr_cached(c, d.reg);
    if (three) {
      // imul dst, src, imm32
      uint8_t rex = uint8_t(0x40 | ((dst & 8) ? 4 : 0) | ((src & 8) ? 1 : 0));
      if (rex != 0x40) x86p_emit_byte(e, rex);
      x86p_emit_byte(e, 0x69);
      x86p_emit_byte(e, uint8_t(0xC0 | ((dst & 7) << 3) | (src & 7)));
      uint32_t imm = insn->operands[2].immediate;
      for (int k = 0; k < 4; k++) x86p_emit_byte(e, uint8_t(imm >> (8 * k)));
    } else {
      x86p_emit_imul_r32_r32(e, dst, src);
    }
    gpr_write_through(c, d.reg);
    return;
  }
  if (dead) {
    load_rm(c, kRax, s, w, eip);
    if (three) x86p_emit_mov_r32_imm32(e, kRdx, insn->operands[2].immediate);
    else gpr_load(c, kRdx, d.reg, w);
    x86p_emit_imul_r64_r64(e, kRax, kRdx);
    gpr_store(c, d.reg, kRax, w);
    return;
  }
  if (w == 4) {
    // The host's 32-bit IMUL sets CF and OF as the guest's does. The record takes them as
    // an explicit image (SF, ZF, AF and PF, which IMUL leaves undefined, read as clear).
    load_rm(c, kRax, s, w, eip);
    if (three) x86p_emit_mov_r32_imm32(e, kRdx, insn->operands[2].immediate);
    else gpr_load(c, kRdx, d.reg, w);
    x86p_emit_mov_r32_imm32(e, kRcx, 0);
    x86p_emit_imul_r32_r32(e, kRax, kRdx);
    x86p_emit_setcc_r8(e, kCcO, kRcx);
    x86p_emit_store8_reg(e, kRbx, lazy_carry_disp(), kRcx);
    x86p_emit_mov_r32_r32(e, kRdx, kRcx);
    x86p_emit_shift_r32_imm8(e, kShShl, kRdx, 11);
    x86p_emit_alu_r32_r32(e, kX64Or, kRdx, kRcx);
    x86p_emit_store32(e, kRbx, lazy_first_disp(), kRdx);
    x86p_emit_store16_imm(e, kRbx, lazy_kind_disp(), uint16_t(kFlagsExplicit | (4 << 8)));
    c->last_store_valid = false;
    gpr_store(c, d.reg, kRax, w);
    return;
  }
  if (three) {
    load_rm(c, kRsi, s, w, eip);
    x86p_emit_mov_r32_imm32(e, kRdx, insn->operands[2].immediate);
  } else {
    load_rm(c, kRdx, s, w, eip);
    gpr_load(c, kRsi, d.reg, w);
  }
  x86p_emit_mov_r32_imm32(e, kRcx, d.reg);
  x86p_emit_mov_r32_imm32(e, kR8, uint32_t(w));
  call_with_cpu(c, reinterpret_cast<const void*>(&x86p_imul_to_register));
}

// The host's own divide, run only where it cannot fault, so that the guest's divide error
// is decided here: EAX and EDX are written only when the division succeeds, and a divide
// error leaves by the divide-fault exit with them as they were. DIV: the quotient fits
// exactly when EDX is below the divisor (which also rules out a divisor of 0), and then the
// host's 32-bit DIV gives it. IDIV: the host's 32-bit IDIV where the dividend is EAX
// sign-extended (what CDQ makes) and the divisor neither 0 nor -1; otherwise a 64-bit
// division of the whole EDX:EAX, whose quotient must fit 32 bits (by -1 it is the
// negation, which overflows only for the least 64-bit value).
void emit_div32(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip, int is_signed) {
  X86pEmitBuffer* e = E(c);
  load_rm(c, kRsi, insn->operands[0], 4, eip);
  x87_cache_writeback(c);
  gpr_load(c, kRax, kRegEax, 4);
  gpr_load(c, kRdx, kRegEdx, 4);
  // Nothing below touches a cache register: the register cache on the way out is the one
  // on the way in, whichever way the division went.
  uint32_t valid = c->gpr_valid;
  if (!is_signed && gpr_r10_cached(c)) {
    // r10 holds a guest register: the fault's EIP goes there on the fault's way only.
    x86p_emit_alu_r32_r32(e, kX64Cmp, kRdx, kRsi);
    X86pJumpSite fits = x86p_emit_jcc_rel32(e, kCcB);
    x86p_emit_mov_r32_imm32(e, kR10, eip);
    note_divide_fault(c, x86p_emit_jmp_rel32(e));
    x86p_emit_bind(e, fits);
    x86p_emit_byte(e, 0xF7);
    x86p_emit_byte(e, 0xF6);  // div esi
  } else if (!is_signed) {
    x86p_emit_mov_r32_imm32(e, kR10, eip);
    x86p_emit_alu_r32_r32(e, kX64Cmp, kRdx, kRsi);
    note_divide_fault(c, x86p_emit_jcc_rel32(e, kCcAE));
    x86p_emit_byte(e, 0xF7);
    x86p_emit_byte(e, 0xF6);  // div esi
  } else {
    x86p_emit_lea32_sib(e, kRcx, kRsi, -1, 0, 1);
    x86p_emit_alu_r32_imm32(e, kX64Cmp, kRcx, 1);
    X86pJumpSite odd_divisor = x86p_emit_jcc_rel32(e, kCcBE);  // 0 or -1
    x86p_emit_mov_r32_r32(e, kRcx, kRax);
    x86p_emit_shift_r32_imm8(e, kShSar, kRcx, 31);
    x86p_emit_alu_r32_r32(e, kX64Cmp, kRcx, kRdx);
    X86pJumpSite wide = x86p_emit_jcc_rel32(e, kCcNE);
    x86p_emit_byte(e, 0xF7);
    x86p_emit_byte(e, 0xFE);  // idiv esi
    X86pJumpSite done = x86p_emit_jmp_rel32(e);
    x86p_emit_bind(e, odd_divisor);
    x86p_emit_bind(e, wide);
    x86p_emit_test_r32_r32(e, kRsi, kRsi);
    X86pJumpSite by_zero = x86p_emit_jcc_rel32(e, kCcE);
    x86p_emit_shift_r64_imm8(e, kShShl, kRdx, 32);
    x86p_emit_mov_r32_r32(e, kRax, kRax);
    x86p_emit_alu_r64_r64(e, kX64Or, kRax, kRdx);  // rax = EDX:EAX
    x86p_emit_byte(e, 0x48);
    x86p_emit_byte(e, 0x63);
    x86p_emit_byte(e, 0xF6);  // movsxd rsi, esi
    x86p_emit_alu_r64_imm8(e, kX64Cmp, kRsi, -1);
    X86pJumpSite not_minus_one = x86p_emit_jcc_rel32(e, kCcNE);
    x86p_emit_mov_r64_imm64(e, kRcx, 0x8000000000000000ull);
    x86p_emit_alu_r64_r64(e, kX64Cmp, kRax, kRcx);
    X86pJumpSite least = x86p_emit_jcc_rel32(e, kCcE);
    x86p_emit_bind(e, not_minus_one);
    x86p_emit_byte(e, 0x48);
    x86p_emit_byte(e, 0x99);  // cqo
    x86p_emit_byte(e, 0x48);
    x86p_emit_byte(e, 0xF7);
    x86p_emit_byte(e, 0xFE);  // idiv rsi
    x86p_emit_byte(e, 0x48);
    x86p_emit_byte(e, 0x63);
    x86p_emit_byte(e, 0xC8);  // movsxd rcx, eax
    x86p_emit_alu_r64_r64(e, kX64Cmp, kRcx, kRax);
    X86pJumpSite fits = x86p_emit_jcc_rel32(e, kCcE);
    x86p_emit_bind(e, by_zero);
    x86p_emit_bind(e, least);
    x86p_emit_mov_r32_imm32(e, kR10, eip);
    note_divide_fault(c, x86p_emit_jmp_rel32(e));
    x86p_emit_bind(e, fits);
    x86p_emit_bind(e, done);
  }
  c->gpr_valid = valid;
  c->gpr_epoch = x86p_emit_epoch(e);
  gpr_store(c, kRegEax, kRax, 4);
  gpr_store(c, kRegEdx, kRdx, 4);
}

// ---- string, double shift, flag and CPU transfers ----

// The bytes a repeated byte SCAS or CMPS compares in translated code at most: beyond about
// this many the form's entry, called once, is the faster.
constexpr uint32_t kScanInlineBytes = 64;

// Whether a repeated byte SCAS or CMPS is scanned by translated code itself: through a
// view of whole pages from a page-aligned guest base, without page-access bytes or a
// sparse map (the whole arena, whose page states are tested, or a plain host range).
bool string_scan_inline(const X86pTranslateContext* c, const X86pInsn* insn) {
  const X86pMem* m = c->mem;
  if (insn->repeat == kRepeatNone || insn->string_width != 1) return false;
  if (insn->string_op != kStringScas && insn->string_op != kStringCmps) return false;
  if (!m || m->sparse || m->page_access || !m->host_base || m->size < kGuestPageSize) return false;
  return (m->guest_base & (kGuestPageSize - 1)) == 0;
}

// A guest register into host register h for a string instruction: from its cache
// register where it has one, else from the record (no cache register is claimed for it:
// the block's plan stays as the guest code around it made it).
void string_load(X86pTranslateContext* c, int h, int g) {
  if (c->gpr_slot[g]) gpr_load(c, h, g, 4);
  else x86p_emit_load32(E(c), h, kRbx, cpu_reg_disp(g));
}

// The guest offsets (from the view's base) whose whole page lies inside a view that
// string_scan_inline or string_copy_inline accepts.
uint32_t string_pages_end(const X86pMem* m) { return m->size & ~(kGuestPageSize - 1); }

// Jumps (into refused) where the page of the guest address in reg is not wholly inside the
// view or, in the whole arena, does not allow the access (its state byte read through
// table, a free register). Uses rdx.
void emit_string_page_check(X86pTranslateContext* c, int reg, int table, uint32_t access, X86pJumpSite* refused,
                            int* refusals) {
  X86pEmitBuffer* e = E(c);
  const X86pMem* m = c->mem;
  x86p_emit_mov_r32_r32(e, kRdx, reg);
  if (m->guest_base) x86p_emit_alu_r32_imm32(e, kX64Sub, kRdx, m->guest_base);
  x86p_emit_alu_r32_imm32(e, kX64Cmp, kRdx, string_pages_end(m) - 1);
  refused[(*refusals)++] = x86p_emit_jcc_rel32(e, kCcA);
  if (m->guest_base == 0 && m->host_base == g_guest_memory_base) {
    const uint32_t want = kGuestPageMapped | access;
    x86p_emit_shift_r32_imm8(e, kShShr, kRdx, 12);
    x86p_emit_mov_r64_imm64(e, table, reinterpret_cast<uint64_t>(&guest_memory_tables::g_pages[0]));
    x86p_emit_set_index(e, kRdx);
    x86p_emit_load8_zx(e, kRdx, table, 0);
    x86p_emit_set_index(e, -1);
    x86p_emit_alu_r32_imm32(e, kX64And, kRdx, want);
    x86p_emit_alu_r32_imm32(e, kX64Cmp, kRdx, want);
    refused[(*refusals)++] = x86p_emit_jcc_rel32(e, kCcNE);
  }
}

// The inline string forms' operands: ECX, EDI and ESI (two operands) or EAX (one) in their
// host registers. Every way on from here has made these loads, so the cache registers
// current where the ways join are those current now, less ECX's, ESI's and EDI's, which the
// instruction writes: that set is returned.
static uint32_t string_operands_load(X86pTranslateContext* c, bool two_operands) {
  string_load(c, kRcx, kRegEcx);
  string_load(c, kRdi, kRegEdi);
  if (two_operands) string_load(c, kRsi, kRegEsi);
  else string_load(c, kRax, kRegEax);
  uint32_t valid = c->gpr_epoch == x86p_emit_epoch(E(c)) ? c->gpr_valid : 0;
  for (int g : {kRegEcx, kRegEsi, kRegEdi})
    if (c->gpr_slot[g]) valid &= ~(1u << (c->gpr_slot[g] - 1));
  return valid;
}

// The inline forms' operand registers (rdi for EDI, then rsi for ESI): guest addresses
// made host addresses (r14 + guest - base), and back again into the record.
static constexpr int kStringOperandRegs[2] = {kRdi, kRsi};

static void string_operands_to_host(X86pTranslateContext* c, int operands) {
  for (int k = 0; k < operands; k++) {
    const int reg = kStringOperandRegs[k];
    if (c->mem->guest_base) x86p_emit_alu_r32_imm32(E(c), kX64Sub, reg, c->mem->guest_base);
    x86p_emit_lea64_bi(E(c), reg, kR14, reg);
  }
}

static void string_operands_to_guest(X86pTranslateContext* c, int operands) {
  for (int k = 0; k < operands; k++) {
    const int reg = kStringOperandRegs[k];
    x86p_emit_alu_r64_r64(E(c), kX64Sub, reg, kR14);
    if (c->mem->guest_base) x86p_emit_alu_r32_imm32(E(c), kX64Add, reg, c->mem->guest_base);
    x86p_emit_store32(E(c), kRbx, cpu_reg_disp(reg == kRdi ? kRegEdi : kRegEsi), reg);
  }
}

// The way on from where an inline form refuses: the form's entry on the record, a 0
// answer a memory fault at the instruction.
static void emit_string_form_call(X86pTranslateContext* c, X86pStringFormFn form, uint32_t eip) {
  X86pEmitBuffer* e = E(c);
  x86p_emit_mov_r64_imm64(e, kRsi, reinterpret_cast<uint64_t>(c->mem));
  park_rdi(c);
  x86p_emit_mov_r64_r64(e, kRdi, kRbx);
  emit_call_helper(c, reinterpret_cast<const void*>(form));
  x86p_emit_test_r32_r32(e, kRax, kRax);
  note_fault(c, x86p_emit_jcc_rel32(e, kCcE), eip);
}

// A repeated byte SCAS or CMPS with DF clear, over the first kScanInlineBytes of the run
// that lie in the page(s) EDI (and ESI) start in, in translated code: each element
// compared with the host's byte compare, the flags of the last one recorded, ECX, EDI and
// ESI stored as the elements done leave them. Anything else (DF set, a page not readable,
// a run that goes on past those bytes) is the form's entry's, from the state the elements
// done left. ECX 0 changes nothing. Uses rax, rcx, rdx, rsi, rdi and r11 only.
void emit_string_scan(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip, X86pStringFormFn form) {
  X86pEmitBuffer* e = E(c);
  const bool cmps = insn->string_op == kStringCmps;
  const bool stop_on_equal = insn->repeat == kRepeatRepne;
  const int operands = cmps ? 2 : 1;
  uint32_t valid = string_operands_load(c, cmps);
  x86p_emit_load8_zx(e, kRdx, kRbx, cpu_df_disp());
  x86p_emit_test_r32_r32(e, kRdx, kRdx);
  X86pJumpSite backwards = x86p_emit_jcc_rel32(e, kCcNE);
  x86p_emit_test_r32_r32(e, kRcx, kRcx);
  X86pJumpSite none = x86p_emit_jcc_rel32(e, kCcE);
  // r11d: the elements up to the end of the operands' pages, at most ECX and at most
  // kScanInlineBytes (a longer run goes on in the form's entry, whose host scans are
  // faster over many bytes than this loop). A page that is not readable, or not wholly in
  // the view, is the form's entry's: per operand its view bounds and its page state.
  X86pJumpSite refused[2 * 2];
  int refusals = 0;
  x86p_emit_mov_r32_imm32(e, kR11, kScanInlineBytes);
  for (int k = 0; k < operands; k++) {
    const int reg = kStringOperandRegs[k];
    emit_string_page_check(c, reg, cmps ? kRax : kRsi, kX86pAccessRead, refused, &refusals);
    // The bytes left in the page: 4096 - (address & 4095), the smaller of the operands'.
    x86p_emit_mov_r32_r32(e, kRdx, reg);
    x86p_emit_alu_r32_imm32(e, kX64And, kRdx, kGuestPageSize - 1);
    x86p_emit_alu_r32_imm32(e, kX64Xor, kRdx, kGuestPageSize - 1);
    x86p_emit_alu_r32_imm32(e, kX64Add, kRdx, 1);
    x86p_emit_alu_r32_r32(e, kX64Cmp, kR11, kRdx);
    x86p_emit_cmovcc_r32_r32(e, kCcA, kR11, kRdx);
  }
  x86p_emit_alu_r32_r32(e, kX64Cmp, kR11, kRcx);
  x86p_emit_cmovcc_r32_r32(e, kCcA, kR11, kRcx);
  // Host addresses: r14 + (guest - base).
  string_operands_to_host(c, operands);
  x86p_emit_align_code(e, 16, 15);
  const uint64_t top = x86p_emit_here(e);
  if (cmps) x86p_emit_load8_zx(e, kRax, kRsi, 0);
  x86p_emit_byte(e, 0x3A);
  x86p_emit_byte(e, 0x07);  // cmp al, [rdi]
  X86pJumpSite ended = x86p_emit_jcc_rel32(e, stop_on_equal ? kCcE : kCcNE);
  const uint8_t step[] = {0x48, 0xFF, 0xC7,   // inc rdi
                          0x48, 0xFF, 0xC6,   // inc rsi
                          0xFF, 0xC9,         // dec ecx
                          0x41, 0xFF, 0xCB};  // dec r11d
  x86p_emit_data(e, step, 3);
  if (cmps) x86p_emit_data(e, step + 3, 3);
  x86p_emit_data(e, step + 6, 5);
  x86p_emit_bind_to(e, x86p_emit_jcc_rel32(e, kCcNE), top);
  X86pJumpSite piece_done = x86p_emit_jmp_rel32(e);
  // The element that ended the repeat counts too; r11d stays above 0 on this way.
  x86p_emit_bind(e, ended);
  x86p_emit_data(e, step, 3);
  if (cmps) x86p_emit_data(e, step + 3, 3);
  x86p_emit_data(e, step + 6, 2);
  x86p_emit_bind(e, piece_done);
  // The flags of the last element compared, as CMP of its two bytes records them.
  if (cmps) x86p_emit_load8_zx(e, kRax, kRsi, -1);
  else x86p_emit_movzx_r32_r8(e, kRax, kRax);
  x86p_emit_load8_zx(e, kRdx, kRdi, -1);
  x86p_emit_store32(e, kRbx, lazy_first_disp(), kRax);
  x86p_emit_store32(e, kRbx, lazy_second_disp(), kRdx);
  x86p_emit_alu_r32_r32(e, kX64Sub, kRax, kRdx);
  x86p_emit_movzx_r32_r8(e, kRax, kRax);
  x86p_emit_store32(e, kRbx, lazy_result_disp(), kRax);
  x86p_emit_store16_imm(e, kRbx, lazy_kind_disp(), uint16_t(kFlagsSub | (1 << 8)));
  // Guest EDI and ESI again: host address - r14 + base.
  string_operands_to_guest(c, operands);
  x86p_emit_store32(e, kRbx, cpu_reg_disp(kRegEcx), kRcx);
  // Ended by its condition (r11d not 0) or by ECX: done; else on into the next page.
  x86p_emit_test_r32_r32(e, kR11, kR11);
  X86pJumpSite stopped = x86p_emit_jcc_rel32(e, kCcNE);
  x86p_emit_test_r32_r32(e, kRcx, kRcx);
  X86pJumpSite counted_out = x86p_emit_jcc_rel32(e, kCcE);
  x86p_emit_bind(e, backwards);
  for (int k = 0; k < refusals; k++) x86p_emit_bind(e, refused[k]);
  emit_string_form_call(c, form, eip);
  x86p_emit_bind(e, none);
  x86p_emit_bind(e, stopped);
  x86p_emit_bind(e, counted_out);
  c->gpr_valid = valid;
  c->gpr_epoch = x86p_emit_epoch(e);
  c->last_store_valid = false;
}

// The bytes a REP MOVS or REP STOS copies or fills in translated code at most; longer
// ones are the form's entry's (a host copy or fill).
constexpr uint32_t kCopyInlineBytes = 128;

bool string_copy_inline(const X86pTranslateContext* c, const X86pInsn* insn) {
  const X86pMem* m = c->mem;
  if (insn->repeat != kRepeatRep || (insn->string_op != kStringMovs && insn->string_op != kStringStos)) return false;
  if (!m || m->sparse || m->page_access || !m->host_base || m->size < kGuestPageSize) return false;
  return (m->guest_base & (kGuestPageSize - 1)) == 0;
}

// REP MOVS or REP STOS with DF clear and at most kCopyInlineBytes, each operand's range
// inside one page that allows its access, element by element upwards in translated code
// (a destination above an overlapping source sees the elements just written, as the
// guest's copy does). Anything else is the form's entry's, with nothing done yet; ECX 0
// changes nothing. Uses rax, rcx, rdx, rsi and rdi only.
void emit_string_copy(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip, X86pStringFormFn form) {
  X86pEmitBuffer* e = E(c);
  const bool movs = insn->string_op == kStringMovs;
  const uint32_t w = insn->string_width;
  const int shift = w == 4 ? 2 : w == 2 ? 1 : 0;
  const int operands = movs ? 2 : 1;
  uint32_t valid = string_operands_load(c, movs);
  // DF, the count, and per operand its view bounds, its page state and its page end.
  X86pJumpSite refused[2 + 2 * 3];
  int refusals = 0;
  x86p_emit_load8_zx(e, kRdx, kRbx, cpu_df_disp());
  x86p_emit_test_r32_r32(e, kRdx, kRdx);
  refused[refusals++] = x86p_emit_jcc_rel32(e, kCcNE);
  x86p_emit_test_r32_r32(e, kRcx, kRcx);
  X86pJumpSite none = x86p_emit_jcc_rel32(e, kCcE);
  x86p_emit_alu_r32_imm32(e, kX64Cmp, kRcx, kCopyInlineBytes >> shift);
  refused[refusals++] = x86p_emit_jcc_rel32(e, kCcA);
  for (int k = 0; k < operands; k++) {
    const int reg = kStringOperandRegs[k];
    emit_string_page_check(c, reg, movs ? kRax : kRsi, reg == kRdi ? kX86pAccessWrite : kX86pAccessRead, refused,
                           &refusals);
    // (address & 4095) + ECX * width within the page.
    x86p_emit_mov_r32_r32(e, kRdx, reg);
    x86p_emit_alu_r32_imm32(e, kX64And, kRdx, kGuestPageSize - 1);
    x86p_emit_lea32_sib(e, kRdx, kRdx, kRcx, shift, 0);
    x86p_emit_alu_r32_imm32(e, kX64Cmp, kRdx, kGuestPageSize);
    refused[refusals++] = x86p_emit_jcc_rel32(e, kCcA);
  }
  string_operands_to_host(c, operands);
  const uint64_t top = x86p_emit_here(e);
  if (movs) {
    if (w == 4) x86p_emit_load32(e, kRax, kRsi, 0);
    else if (w == 2) x86p_emit_load16_zx(e, kRax, kRsi, 0);
    else x86p_emit_load8_zx(e, kRax, kRsi, 0);
    x86p_emit_lea64(e, kRsi, kRsi, int32_t(w));
  }
  if (w == 4) x86p_emit_store32(e, kRdi, 0, kRax);
  else if (w == 2) x86p_emit_store16_reg(e, kRdi, 0, kRax);
  else x86p_emit_store8_reg(e, kRdi, 0, kRax);
  x86p_emit_lea64(e, kRdi, kRdi, int32_t(w));
  x86p_emit_byte(e, 0xFF);
  x86p_emit_byte(e, 0xC9);  // dec ecx
  x86p_emit_bind_to(e, x86p_emit_jcc_rel32(e, kCcNE), top);
  string_operands_to_guest(c, operands);
  x86p_emit_store32_imm(e, kRbx, cpu_reg_disp(kRegEcx), 0);
  X86pJumpSite copied = x86p_emit_jmp_rel32(e);
  for (int k = 0; k < refusals; k++) x86p_emit_bind(e, refused[k]);
  emit_string_form_call(c, form, eip);
  x86p_emit_bind(e, none);
  x86p_emit_bind(e, copied);
  c->gpr_valid = valid;
  c->gpr_epoch = x86p_emit_epoch(e);
}

// The form's own entry point (string_ops.h) on the record. It changes ECX (when
// repeated), ESI and EDI as the form uses them, and EAX for LODS, nothing else: the cache
// registers of the other guest registers are current past the call (emit_host_call keeps
// every cache register).
void emit_string(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip) {
  X86pEmitBuffer* e = E(c);
  x87_cache_writeback(c);
  X86pStringFormFn form = x86p_string_form(insn->string_op, insn->repeat, insn->string_width);
  if (!form || c->gpr_dirty) {
    // Registers kept back reach the record before any instruction that can fault or call
    // out: one still ahead of it here is a translator fault (see dirty_lost).
    if (c->gpr_dirty) c->dirty_lost = true;
    e->overflowed = 1;
    return;
  }
  if (string_scan_inline(c, insn)) {
    emit_string_scan(c, insn, eip, form);
    return;
  }
  if (string_copy_inline(c, insn)) {
    emit_string_copy(c, insn, eip, form);
    return;
  }
  uint32_t valid = c->gpr_epoch == x86p_emit_epoch(e) ? c->gpr_valid : 0;
  auto written = [&](int g) {
    if (c->gpr_slot[g]) valid &= ~(1u << (c->gpr_slot[g] - 1));
  };
  const uint32_t op = insn->string_op;
  if (insn->repeat != kRepeatNone) written(kRegEcx);
  if (op != kStringStos && op != kStringScas) written(kRegEsi);
  if (op != kStringLods) written(kRegEdi);
  if (op == kStringLods) written(kRegEax);
  x86p_emit_mov_r64_imm64(e, kRsi, reinterpret_cast<uint64_t>(c->mem));
  park_rdi(c);
  x86p_emit_mov_r64_r64(e, kRdi, kRbx);
  emit_call_helper(c, reinterpret_cast<const void*>(form));
  c->gpr_valid = valid;
  c->gpr_epoch = x86p_emit_epoch(e);
  x86p_emit_test_r32_r32(e, kRax, kRax);
  note_fault(c, x86p_emit_jcc_rel32(e, kCcE), eip);
}

int double_shift_is_emittable(const X86pInsn* insn) {
  if (insn->operand_count != 3) return 0;
  const X86pOperand& d = insn->operands[0];
  const X86pOperand& s = insn->operands[1];
  const X86pOperand& n = insn->operands[2];
  bool dst_ok = (d.type == kX86pOpReg && d.size == 4) || (is_mem(d) && d.size == 4 && !d.addr16);
  bool src_ok = s.type == kX86pOpReg && s.size == 4;
  bool cnt_ok = is_imm(n) || (n.type == kX86pOpReg && n.size == 1 && n.reg == kRegCl);
  return dst_ok && src_ok && cnt_ok;
}

void emit_double_shift(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip, int dead) {
  const X86pOperand& d = insn->operands[0];
  const X86pOperand& n = insn->operands[2];
  X86pEmitBuffer* e = E(c);
  if (dead && d.type == kX86pOpReg && is_imm(n)) {
    // No flag of it is read: the host's SHLD or SHRD on the 32-bit pair, the count masked
    // to five bits as the guest's is (a count of 0 leaves the destination as it was), in
    // place where the destination has a cache register.
    int dst = gpr_cached(c, d.reg);
    if (dst >= 0) {
      int src = gpr_cached(c, insn->operands[1].reg);
      if (src < 0) {
        gpr_load(c, kRdx, insn->operands[1].reg, 4);
        src = kRdx;
      }
      uint8_t rex = uint8_t(0x40 | ((src & 8) ? 4 : 0) | ((dst & 8) ? 1 : 0));
      if (rex != 0x40) x86p_emit_byte(e, rex);
      x86p_emit_byte(e, 0x0F);
      x86p_emit_byte(e, insn->kind == kX86pKindShld ? 0xA4 : 0xAC);
      x86p_emit_byte(e, uint8_t(0xC0 | ((src & 7) << 3) | (dst & 7)));
      x86p_emit_byte(e, uint8_t(n.immediate));
      gpr_write_through(c, d.reg);
      return;
    }
    gpr_load(c, kRax, d.reg, 4);
    gpr_load(c, kRdx, insn->operands[1].reg, 4);
    x86p_emit_byte(e, 0x0F);
    x86p_emit_byte(e, insn->kind == kX86pKindShld ? 0xA4 : 0xAC);
    x86p_emit_byte(e, 0xD0);  // mod 11, reg edx, r/m eax
    x86p_emit_byte(e, uint8_t(n.immediate));
    gpr_store(c, d.reg, kRax, 4);
    return;
  }
  if (is_mem(d)) {
    emit_mem_prepare_w(c, &d, eip, 4);
    x86p_emit_mov_r64_r64(e, kRsi, kR11);
  } else {
    x86p_emit_lea64(e, kRsi, kRbx, cpu_reg_disp(d.reg));
  }
  gpr_load(c, kRdx, insn->operands[1].reg, 4);
  if (is_imm(n)) x86p_emit_mov_r32_imm32(e, kRcx, n.immediate);
  else gpr_load(c, kRcx, kRegCl, 1);
  x86p_emit_mov_r32_imm32(e, kR8, insn->kind == kX86pKindShld ? 1 : 0);
  call_with_cpu(c, reinterpret_cast<const void*>(&x86p_cpu_double_shift32));
}

void emit_cpu_transfer(X86pTranslateContext* c, uint32_t kind) {
  switch (kind) {
    case kX86pKindCld: x86p_emit_store8_imm(E(c), kRbx, cpu_df_disp(), 0); return;
    case kX86pKindStd: x86p_emit_store8_imm(E(c), kRbx, cpu_df_disp(), 1); return;
    case kX86pKindSahf: call_with_cpu(c, reinterpret_cast<const void*>(&x86p_cpu_sahf)); return;
    case kX86pKindLahf: call_with_cpu(c, reinterpret_cast<const void*>(&x86p_cpu_lahf)); return;
    case kX86pKindCpuid: call_with_cpu(c, reinterpret_cast<const void*>(&x86p_cpu_cpuid)); return;
    case kX86pKindRdtsc: call_with_cpu(c, reinterpret_cast<const void*>(&x86p_cpu_rdtsc)); return;
    default: E(c)->overflowed = 1;
  }
}

