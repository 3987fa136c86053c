// Selects: a conditional branch over one MOV between registers, as a compiler writes a
// select for a CPU without CMOV (`jae 1f; mov %eax,%esi; 1:`). The pair is translated as a host
// CMOV and the block runs on at the branch's target, with neither a way out nor a branch to
// mispredict. The MOV writes no flag, so the flag state after the pair is the branch's.
#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/jit/jit_codegen.h"
#include "cpu/jit/jit_translate.h"

namespace {

inline X86pEmitBuffer* E(X86pTranslateContext* c) { return &c->e; }

// MOV r32, r32, ESP on neither side (ESP has a cache discipline of its own). A constant
// skipped by a branch is mostly a clamp, taken seldom and well predicted: there the branch
// with its side exit costs less than the select's dependency, and it stays a branch.
bool select_move(const X86pInsn& m) {
  if (m.kind != kX86pKindMov || m.operand_count != 2) return false;
  const X86pOperand& d = m.operands[0];
  const X86pOperand& s = m.operands[1];
  if (d.type != kX86pOpReg || d.size != 4 || d.reg >= 8 || d.reg == kRegEsp) return false;
  return s.type == kX86pOpReg && s.size == 4 && s.reg < 8 && s.reg != kRegEsp;
}

}  // namespace

bool x86p_jit_select_over_move(X86pTranslateContext* c, const X86pInsn* jcc, uint32_t next, uint32_t* w) {
  if (c->x87_used || jcc->kind != kX86pKindJcc || jcc->operands[0].type != kX86pOpImm) return false;
  uint32_t target = next + jcc->operands[0].immediate;
  if (target <= next) return false;
  uint8_t bytes[kX86pMaxInsnBytes];
  uint32_t got = jit_fetch(c->mem, next, bytes);
  X86pInsn m;
  if (!got || !x86p_decode(bytes, got, &m) || next + m.length != target || !select_move(m)) return false;
  // The MOV and the target stay inside the block: neither may be where a block must start,
  // nor the MOV an inner loop's head.
  if (c->boundary && (c->boundary(next, c->boundary_user) || c->boundary(target, c->boundary_user))) return false;
  if (c->inner_head == next) return false;

  c->conditions++;
  emit_deferred_compare_again(c);
  if (c->flags_deferred) {
    // The record is made whole first: the select leaves the block by no way of its own.
    emit_deferred_flags(c);
    c->flags_deferred = false;
    c->defer_across_x87 = 0;
    c->def_across = false;
    c->def_to_jump = false;
    c->def_pass = 0;
    c->def_to_table = false;
  }
  int cc = jcc->condition;
  // A condition not worked out from the producer in place is read from the record behind a
  // guard, with the flag helper inline for a record of another kind. The helper changes no
  // cache register and no guest register, so the cache stays as it was past it (a block
  // that starts with the select loops back past its loads).
  bool fused = condition_is_fused(c, cc, c->producer_kind, c->producer_width);
  bool live = c->gpr_epoch == x86p_emit_epoch(E(c));
  uint32_t valid = c->gpr_valid, dirty = c->gpr_dirty;
  if (!emit_condition_value(c, cc, c->producer_kind, c->producer_width, fused ? 1 : 0)) {
    x86p_emit_test_r32_r32(E(c), kRax, kRax);
    cc = kCcNE;
  }
  if (!fused && live) {
    c->gpr_epoch = x86p_emit_epoch(E(c));
    c->gpr_valid = valid;
    c->gpr_dirty = dirty;
  }
  // The host flags say "taken" under cc; the loads below leave them alone.
  const X86pOperand& d = m.operands[0];
  const X86pOperand& s = m.operands[1];
  gpr_load(c, kRcx, s.reg, 4);
  gpr_load(c, kRdx, d.reg, 4);
  x86p_emit_cmovcc_r32_r32(E(c), cc ^ 1, kRdx, kRcx);
  gpr_store(c, d.reg, kRdx, 4);
  *w = target;
  return true;
}
