// Shared code pieces of translated blocks: frame, guest-register cache, memory operands,
// fault trampolines and block exits (chained, through the front table, leaves).
#include "cpu/jit/jit_conventions.h"

#include <cstring>
#include <initializer_list>
#include <vector>

#include "cpu/jit/jit_codegen.h"
#include "cpu/jit/jit_engine.h"
#include "cpu/jit/jit_segment.h"
#include "cpu/jit/jit_x87.h"

#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/mem_view.h"

namespace {

const int kGprCacheReg[kCacheSlots] = {kR12, kR13, kRbp, kR10, kR8, kR15, kRdi};
static_assert(kPlanSlots <= kSharedSlots && kSharedSlots + 2 == kCacheSlots, "r15 and rdi are the last cache slots");


inline X86pEmitBuffer* E(X86pTranslateContext* c) { return &c->e; }

void emit_prologue_into(X86pEmitBuffer* e, uint64_t host_base) {
  x86p_emit_push_r64(e, kRbx);
  x86p_emit_push_r64(e, kR14);
  x86p_emit_push_r64(e, kR15);
  x86p_emit_alu_r32_r32(e, kX64Xor, kR15, kR15);  // x87 state in r15 not current (jit_x87.h)
  x86p_emit_push_r64(e, kR12);
  x86p_emit_push_r64(e, kR13);
  x86p_emit_push_r64(e, kRbp);
  x86p_emit_alu_r64_imm8(e, kX64Sub, kRsp, kFrameSize);
  // The transfer budget arrives in rsi and lives in r9 from here on.
  x86p_emit_mov_r64_r64(e, kBudgetReg, kRsi);
  // Every entry, chained or not, finds the guest ESP in esi (see emit_chain_entry).
  x86p_emit_load32(e, kRsi, kRdi, cpu_reg_disp(kRegEsp));
  x86p_emit_mov_r64_r64(e, kRbx, kRdi);
  // The same length for every block, so that chained transfers enter at one offset.
  x86p_emit_mov_r64_imm64(e, kR14, host_base);
}

int32_t reg_byte_disp(int guest, int width, int* reg32) {
  int r = guest;
  int byte = 0;
  if (width == 1 && guest >= 4) {
    r = guest - 4;
    byte = 1;
  }
  *reg32 = r;
  return cpu_reg_disp(r) + byte;
}

}  // namespace

uint32_t x86p_jit_chain_slots_per_block(void) { return kChainSlotsPerBlock; }
uint64_t x86p_jit_chain_transfer_limit(void) { return ~0ull; }
uint64_t x86p_jit_chain_entry_offset(void) {
  uint8_t scratch[kPrologueMax];
  X86pEmitBuffer e;
  x86p_emit_init(&e, scratch, sizeof scratch);
  emit_prologue_into(&e, uint64_t(1) << 40);
  return e.length;
}

void emit_prologue(X86pTranslateContext* c) { emit_prologue_into(E(c), c->md.host_base); }


// rdi as a cache register is pushed (twice, for the alignment) before it takes the first
// argument; emit_host_call pops it after the call.
void park_rdi(X86pTranslateContext* c) {
  if (!gpr_rdi_cached(c) || c->rdi_parked) return;
  x86p_emit_push_r64(E(c), kRdi);
  x86p_emit_push_r64(E(c), kRdi);
  c->rdi_parked = true;
}

void emit_host_call(X86pTranslateContext* c, int reg) {
  if (gpr_rdi_cached(c) && !c->rdi_parked) {
    // A call whose arguments took rdi without parking it first: a translator fault, the
    // block is translated again without rdi.
    E(c)->overflowed = 1;
    c->seventh_lost = true;
  }
  if (c->chain) x86p_emit_store64(E(c), kRbx, cpu_budget_disp(), kBudgetReg);
  // r10 and r8 are caller-saved: kept on the stack round the call (16 bytes, for the
  // alignment), so that the call changes no cache register, on slow paths that join
  // again too. (Where r8 carries an argument its slot is not current past the call.)
  bool keep = gpr_r10_cached(c);
  if (keep) {
    x86p_emit_push_r64(E(c), kR8);
    x86p_emit_push_r64(E(c), kR10);
  }
  x86p_emit_call_r64(E(c), reg);
  if (keep) {
    x86p_emit_pop_r64(E(c), kR10);
    x86p_emit_pop_r64(E(c), kR8);
  }
  if (c->rdi_parked) {
    x86p_emit_pop_r64(E(c), kRdi);
    x86p_emit_pop_r64(E(c), kRdi);
    c->rdi_parked = false;
  }
  if (c->chain) x86p_emit_load64(E(c), kBudgetReg, kRbx, cpu_budget_disp());
}

void emit_call_helper(X86pTranslateContext* c, const void* fn) {
  x86p_emit_mov_r64_imm64(E(c), kRax, reinterpret_cast<uint64_t>(fn));
  emit_host_call(c, kRax);
}

// ---- guest-register cache ----

// Right before a transfer into another block: r15, where it holds a guest register, is
// made "not current" for the x87 code there (flag-neutral; the record holds the value).
static void release_r15(X86pTranslateContext* c) {
  if (gpr_r15_cached(c)) x86p_emit_mov_r32_imm32(E(c), kR15, 0);
}

void gpr_check(X86pTranslateContext*) {}

// A cache register ahead of the record must be stored before it is given up: losing one
// is a translator fault, and the translation fails rather than run with a stale record
// (the block is then translated again writing every register through).
static void dirty_lost(X86pTranslateContext* c) {
  if (c->gpr_dirty || c->esp_lag) {
    E(c)->overflowed = 1;
    c->dirty_lost = true;
  }
  c->gpr_dirty = 0;
  c->esp_lag = 0;
}

// ESP's cache register read or stored where it may lag behind ESP (code that is no part of
// a run in place, which settles the lag first): the same translator fault.
static void esp_lag_check(X86pTranslateContext* c, int g) {
  if (g == kRegEsp && c->esp_lag) dirty_lost(c);
}

void gpr_forget(X86pTranslateContext* c) {
  dirty_lost(c);
  c->gpr_epoch = x86p_emit_epoch(E(c));
  c->gpr_valid = 0;
}

static void gpr_epoch_check(X86pTranslateContext* c) {
  uint32_t now = x86p_emit_epoch(E(c));
  if (now != c->gpr_epoch) {
    dirty_lost(c);
    c->gpr_epoch = now;
    c->gpr_valid = 0;
  }
}

void gpr_store_slots(X86pTranslateContext* c, uint32_t slots) {
  if (int esp = c->gpr_slot[kRegEsp]; esp && (slots & (1u << (esp - 1)))) esp_lag_check(c, kRegEsp);
  for (int g = 0; g < 8; g++) {
    int slot = c->gpr_slot[g];
    if (slot && (slots & (1u << (slot - 1)))) x86p_emit_store32(E(c), kRbx, cpu_reg_disp(g), kGprCacheReg[slot - 1]);
  }
}

// The cache registers ahead of the record but those of `keep` go to the record.
static void gpr_flush_but(X86pTranslateContext* c, uint32_t keep) {
  if (!(c->gpr_dirty & ~keep)) return;
  gpr_epoch_check(c);
  gpr_store_slots(c, c->gpr_dirty & ~keep);
  c->gpr_dirty &= keep;
}

void gpr_flush(X86pTranslateContext* c) { gpr_flush_but(c, 0); }
void gpr_flush_keeping(X86pTranslateContext* c, uint32_t keep) { gpr_flush_but(c, keep); }

static int gpr_assign(X86pTranslateContext* c, int reg32) {
  if (!c->gpr_slot[reg32] && c->gpr_used < c->gpr_slots_max && (reg32 != kRegEsp || c->gpr_used < kPlanSlots))
    c->gpr_slot[reg32] = uint8_t(1 + c->gpr_used++);
  return c->gpr_slot[reg32];
}

// Byte and word registers share the cache register of their 32-bit register: a read
// takes its part of the cache register (loading all 32 bits first when needed), a write of
// a low byte or word goes to the record and into the cache register; a write of a high
// byte only to the record (no flag-neutral merge exists for it).
// A register without a cache register whose record field was stored from host register h
// by the very last instruction emitted (no label since): h, else -1. Reading it back from
// the record would wait for the store.
static int stored_just_now(X86pTranslateContext* c, int g) {
  if (c->fwd_guest != g || c->fwd_at != x86p_emit_here(E(c)) || c->fwd_epoch != x86p_emit_epoch(E(c))) return -1;
  return c->fwd_host;
}

int gpr_forwarded(X86pTranslateContext* c, int g) {
  if (g < 0 || g >= 8 || c->gpr_slot[g]) return -1;
  return stored_just_now(c, g);
}

void gpr_load(X86pTranslateContext* c, int h, int g, int width) {
  gpr_epoch_check(c);
  int r32;
  int32_t disp = reg_byte_disp(g, width, &r32);
  esp_lag_check(c, r32);
  bool high = width == 1 && g >= 4;
  int slot = gpr_assign(c, r32);
  if (slot) {
    int creg = kGprCacheReg[slot - 1];
    uint32_t bit = 1u << (slot - 1);
    if (!(c->gpr_valid & bit)) {
      x86p_emit_load32(E(c), creg, kRbx, cpu_reg_disp(r32));
      c->gpr_valid |= bit;
    }
    if (width == 4) {
      x86p_emit_mov_r32_r32(E(c), h, creg);
    } else if (width == 2) {
      x86p_emit_movzx_r32_r16(E(c), h, creg);
    } else if (high) {
      x86p_emit_movzx_r32_r16(E(c), h, creg);
      x86p_emit_shift_r32_imm8(E(c), kShShr, h, 8);
    } else {
      x86p_emit_movzx_r32_r8(E(c), h, creg);
    }
    return;
  }
  if (width == 4) {
    if (int from = stored_just_now(c, g); from >= 0) {
      if (from != h) x86p_emit_mov_r32_r32(E(c), h, from);
      return;
    }
    x86p_emit_load32(E(c), h, kRbx, disp);
  } else if (width == 2) {
    x86p_emit_load16_zx(E(c), h, kRbx, disp);
  } else {
    x86p_emit_load8_zx(E(c), h, kRbx, disp);
  }
}

// A full write of the guest register in cache slot `slot` (from 1) went to its cache
// register: kept back from the record, or with the record stored too.
static void slot_written(X86pTranslateContext* c, int slot, bool kept_back) {
  uint32_t bit = 1u << (slot - 1);
  c->gpr_valid |= bit;
  if (kept_back) c->gpr_dirty |= bit;
  else c->gpr_dirty &= ~bit;
}

void gpr_store(X86pTranslateContext* c, int g, int h, int width) {
  gpr_epoch_check(c);
  int r32;
  int32_t disp = reg_byte_disp(g, width, &r32);
  esp_lag_check(c, r32);
  if (width == 4) {
    int slot = gpr_assign(c, r32);
    if (!(slot && c->write_back)) x86p_emit_store32(E(c), kRbx, disp, h);
    if (slot) {
      x86p_emit_mov_r32_r32(E(c), kGprCacheReg[slot - 1], h);
      slot_written(c, slot, c->write_back);
    } else {
      c->fwd_guest = int8_t(r32);
      c->fwd_host = int8_t(h);
      c->fwd_at = x86p_emit_here(E(c));
      c->fwd_epoch = x86p_emit_epoch(E(c));
    }
    return;
  }
  bool high = width == 1 && g >= 4;
  if (!high && c->write_back) {
    // Kept back: merged into the cache register alone.
    if (int slot = gpr_assign(c, r32)) {
      int creg = kGprCacheReg[slot - 1];
      uint32_t bit = 1u << (slot - 1);
      if (!(c->gpr_valid & bit)) x86p_emit_load32(E(c), creg, kRbx, cpu_reg_disp(r32));
      if (width == 2) x86p_emit_mov_r16_r16(E(c), creg, h);
      else x86p_emit_mov_r8_r8(E(c), creg, h);
      slot_written(c, slot, true);
      return;
    }
  }
  // A narrow write merges into the record: the register's own cache register goes there
  // first where it is ahead of it (the others stay kept back).
  // (Not for a low byte or word of a register that has one: that store is of the whole
  // merged register, which makes it current.)
  if (c->gpr_slot[r32] && high) gpr_flush_but(c, ~(1u << (c->gpr_slot[r32] - 1)));
  int slot = high ? c->gpr_slot[r32] : gpr_assign(c, r32);
  uint32_t bit = slot ? 1u << (slot - 1) : 0;
  if (slot && !high && !(c->gpr_valid & bit)) {
    // Fill the cache register before the narrow store, not after (a wide load of a value
    // just stored narrow would wait for the store).
    x86p_emit_load32(E(c), kGprCacheReg[slot - 1], kRbx, cpu_reg_disp(r32));
    c->gpr_valid |= bit;
  }
  // A low byte or word is merged in a register and the record gets the whole register: a
  // wide read of the record after a narrow store would wait for that store to retire
  // rather than take its value from the store buffer.
  // Without a cache register the merge takes r10, or r11 where r10 holds a guest
  // register (the narrow write is the instruction's last use of a memory operand).
  int merge_tmp = gpr_r10_cached(c) ? kR11 : kR10;
  if (!high && (slot || h != merge_tmp)) {
    int merge = slot ? kGprCacheReg[slot - 1] : merge_tmp;
    if (!slot) x86p_emit_load32(E(c), merge, kRbx, cpu_reg_disp(r32));
    if (width == 2) x86p_emit_mov_r16_r16(E(c), merge, h);
    else x86p_emit_mov_r8_r8(E(c), merge, h);
    x86p_emit_store32(E(c), kRbx, cpu_reg_disp(r32), merge);
    c->gpr_dirty &= ~bit;
    return;
  }
  if (width == 2) x86p_emit_store16_reg(E(c), kRbx, disp, h);
  else x86p_emit_store8_reg(E(c), kRbx, disp, h);
  if (!slot) return;
  if (high) c->gpr_valid &= ~bit;
  else if (width == 2) x86p_emit_mov_r16_r16(E(c), kGprCacheReg[slot - 1], h);
  else x86p_emit_mov_r8_r8(E(c), kGprCacheReg[slot - 1], h);
}

void gpr_store_imm(X86pTranslateContext* c, int g, uint32_t imm, int width) {
  gpr_epoch_check(c);
  int r32;
  int32_t disp = reg_byte_disp(g, width, &r32);
  esp_lag_check(c, r32);
  if (width == 4) {
    int slot = gpr_assign(c, r32);
    if (!(slot && c->write_back)) x86p_emit_store32_imm(E(c), kRbx, disp, imm);
    if (slot) {
      x86p_emit_mov_r32_imm32(E(c), kGprCacheReg[slot - 1], imm);
      slot_written(c, slot, c->write_back);
    }
    return;
  }
  gpr_flush(c);
  if (width == 2) x86p_emit_store16_imm(E(c), kRbx, disp, uint16_t(imm));
  else x86p_emit_store8_imm(E(c), kRbx, disp, uint8_t(imm));
  if (c->gpr_slot[r32]) c->gpr_valid &= ~(1u << (c->gpr_slot[r32] - 1));
}

// The cache register of guest register g in `slot`, loaded from the record where it is
// not valid.
static int slot_reg_valid(X86pTranslateContext* c, int slot, int g) {
  int creg = kGprCacheReg[slot - 1];
  uint32_t bit = 1u << (slot - 1);
  if (!(c->gpr_valid & bit)) {
    x86p_emit_load32(E(c), creg, kRbx, cpu_reg_disp(g));
    c->gpr_valid |= bit;
  }
  return creg;
}

// The host register holding guest register g (32 bits): its cache register, made current,
// or `scratch` loaded from the record.
static int gpr_reg(X86pTranslateContext* c, int scratch, int g) {
  gpr_epoch_check(c);
  esp_lag_check(c, g);
  int slot = gpr_assign(c, g);
  if (!slot) {
    if (stored_just_now(c, g) == scratch) return scratch;
    x86p_emit_load32(E(c), scratch, kRbx, cpu_reg_disp(g));
    return scratch;
  }
  return slot_reg_valid(c, slot, g);
}

int gpr_cached(X86pTranslateContext* c, int g) {
  gpr_epoch_check(c);
  if (!gpr_assign(c, g)) return -1;
  return gpr_reg(c, kRax, g);
}

int gpr_claim(X86pTranslateContext* c, int g) {
  gpr_epoch_check(c);
  esp_lag_check(c, g);
  int slot = gpr_assign(c, g);
  if (!slot) return -1;
  c->gpr_valid |= 1u << (slot - 1);
  return kGprCacheReg[slot - 1];
}

void gpr_write_through(X86pTranslateContext* c, int g) {
  uint32_t bit = 1u << (c->gpr_slot[g] - 1);
  if (c->write_back) {
    c->gpr_dirty |= bit;
    return;
  }
  x86p_emit_store32(E(c), kRbx, cpu_reg_disp(g), kGprCacheReg[c->gpr_slot[g] - 1]);
  c->gpr_dirty &= ~bit;
}

// ---- memory operands ----

void emit_address_parts(X86pTranslateContext* c, const X86pOperand* op) { emit_address_into(c, op, kRax); }

void emit_address_into(X86pTranslateContext* c, const X86pOperand* op, int out) {
  bool has_base = op->base != 0xFF, has_index = op->index != 0xFF;
  if (!has_base && !has_index) {
    x86p_emit_mov_r32_imm32(E(c), out, uint32_t(op->displacement));
    return;
  }
  int base = has_base ? gpr_reg(c, kRax, op->base) : -1;
  int index = has_index ? gpr_reg(c, kR11, op->index) : -1;
  int sh = op->scale == 2 ? 1 : op->scale == 4 ? 2 : op->scale == 8 ? 3 : 0;
  if (has_base && !has_index && op->displacement == 0) {
    if (base != out) x86p_emit_mov_r32_r32(E(c), out, base);
    return;
  }
  x86p_emit_lea32_sib(E(c), out, base, index, sh, op->displacement);
}

void emit_effective_address(X86pTranslateContext* c, const X86pOperand* op) {
  emit_address_parts(c, op);
  if (op->segment == 4) x86p_emit_alu_r32_mem(E(c), kX64Add, kRax, kRbx, cpu_fs_disp());
  else if (op->segment == 5) x86p_emit_alu_r32_mem(E(c), kX64Add, kRax, kRbx, cpu_gs_disp());
}

void note_fault(X86pTranslateContext* c, X86pJumpSite site, uint32_t eip) {
  if (c->fault_count >= kMaxFaultSites) {
    c->e.overflowed = 1;
    return;
  }
  if (c->fault_count == 0 || c->faults[c->fault_count - 1].eip != eip) c->tramp_estimate += kTrampolineRunBytes;
  c->faults[c->fault_count++] = {site, eip};
}

void note_divide_fault(X86pTranslateContext* c, X86pJumpSite site) {
  if (c->div_count >= kMaxDivideSites) {
    c->e.overflowed = 1;
    return;
  }
  c->div_sites[c->div_count++] = site;
}

int view_access_may_fault(const X86pMemDesc* md, uint32_t n) {
  return !(md->guest_base == 0 && md->size == 0xFFFFFFFFu && md->guard >= n);
}

void emit_bounds_check(X86pTranslateContext* c, uint32_t n, uint32_t eip) {
  const X86pMemDesc& md = c->md;
  X86pJumpSite s;
  if (!view_access_may_fault(&md, n)) return;
  if (md.guest_base != 0) {
    x86p_emit_mov_r32_r32(E(c), kR11, kRax);
    x86p_emit_alu_r32_imm32(E(c), kX64Sub, kR11, md.guest_base);
    if (md.size < n) {
      s = x86p_emit_jmp_rel32(E(c));
    } else {
      x86p_emit_alu_r32_imm32(E(c), kX64Cmp, kR11, md.size - n);
      s = x86p_emit_jcc_rel32(E(c), kCcA);
    }
  } else if (md.size == 0xFFFFFFFFu) {
    x86p_emit_alu_r32_imm32(E(c), kX64Cmp, kRax, 0xFFFFFFFFu - n);
    s = x86p_emit_jcc_rel32(E(c), kCcA);
  } else if (md.size < n) {
    s = x86p_emit_jmp_rel32(E(c));
  } else {
    x86p_emit_alu_r32_imm32(E(c), kX64Cmp, kRax, md.size - n);
    s = x86p_emit_jcc_rel32(E(c), kCcA);
  }
  note_fault(c, s, eip);
}

void emit_host_pointer(X86pTranslateContext* c, const X86pMemDesc* md) {
  int src = md->guest_base ? kR11 : kRax;
  if (md->host_base == 0 && md->guest_base == 0) {
    x86p_emit_mov_r32_r32(E(c), kR11, kRax);
  } else if (md->host_base <= 0x7FFFFFFFull) {
    x86p_emit_lea64(E(c), kR11, src, int32_t(md->host_base));
  } else {
    x86p_emit_lea64_bi(E(c), kR11, kR14, src);  // r14 holds the view's host base
  }
}

void emit_mem_prepare_w(X86pTranslateContext* c, const X86pOperand* op, uint32_t eip, uint32_t size) {
  c->host_direct = false;
  c->host_guest = false;
  emit_effective_address(c, op);
  emit_bounds_check(c, size, eip);
  emit_host_pointer(c, &c->md);
}

// Whether accesses of n bytes through the view are [r14 + index] with no bounds check.
static bool direct_access(const X86pTranslateContext* c, uint32_t n) {
  return c->md.guard >= n && x86p_jit_segment_base_for(c->md.host_base, c->md.guest_base, c->md.size) != 0;
}

// An operand with no FS or GS override and 32-bit addressing: an offset into the view.
static bool flat_operand(const X86pOperand* op) { return op->segment != 4 && op->segment != 5 && !op->addr16; }

bool emit_mem_prepare_direct(X86pTranslateContext* c, const X86pOperand* op, uint32_t eip, uint32_t size,
                             bool base_in_place, bool fold_disp) {
  c->host_disp = 0;
  c->host_guest = false;
  bool flat = flat_operand(op);
  if (base_in_place && direct_access(c, size) && flat && op->index == 0xFF && op->base < 8 &&
      op->displacement == 0 && c->gpr_slot[op->base]) {
    // The cache register holds the address zero-extended: no copy into rax.
    c->host_index = int8_t(gpr_cached(c, op->base));
    c->host_direct = true;
    return true;
  }
  // [r14 + rest + disp] for a displacement from 1 to the guard page's size less the
  // access's, with rest the 32-bit sum of the registers: where the guest's sum wraps past
  // 4 GiB (to an address below disp, in page 0, which is never mapped), the host's lands
  // in the guard page, and both fault.
  if (fold_disp && flat && op->displacement > 0 && (op->base < 8 || op->index < 8) &&
      direct_access(c, uint32_t(op->displacement) + size)) {
    if (base_in_place && op->index == 0xFF && c->gpr_slot[op->base]) {
      c->host_index = int8_t(gpr_cached(c, op->base));
    } else {
      X86pOperand rest = *op;
      rest.displacement = 0;
      emit_address_into(c, &rest, kRax);
      c->host_index = kRax;
    }
    c->host_direct = true;
    c->host_disp = op->displacement;
    return true;
  }
  emit_effective_address(c, op);
  return emit_host_address(c, size, eip);
}

// The guest's address as one host operand needs no argument about wrapping: the address-size
// prefix makes the host take base + index * scale + disp modulo 2^32 as the guest does, and
// the GS base (the view's host base, see jit_segment.h) is added to that 32-bit sum. An
// access that starts in the last bytes below 4 GiB runs on into the guard past the view and
// faults, where the guest's runs on into page 0, which is never mapped, and faults too (the
// argument direct_access makes for every access).
bool emit_mem_prepare_guest(X86pTranslateContext* c, const X86pOperand* op, uint32_t eip, uint32_t size,
                            bool base_in_place, bool fold_disp) {
  bool has_base = op->base != 0xFF, has_index = op->index != 0xFF;
  // [r14 + a cache register + a displacement the guard covers] is one host operand already.
  bool one_already = !has_index && has_base && base_in_place && c->gpr_slot[op->base & 7] &&
                     (op->displacement == 0 || (fold_disp && op->displacement > 0 &&
                                                direct_access(c, uint32_t(op->displacement) + size)));
  if (!flat_operand(op) || !direct_access(c, size) || !x86p_jit_segment_usable() || (has_base && op->base >= 8) ||
      (has_index && op->index >= 8) || one_already)
    return emit_mem_prepare_direct(c, op, eip, size, base_in_place, fold_disp);
  c->host_base_reg = int8_t(has_base ? gpr_reg(c, kRax, op->base) : -1);
  c->host_index = int8_t(has_index ? gpr_reg(c, kR11, op->index) : -1);
  c->host_shift = int8_t(op->scale == 2 ? 1 : op->scale == 4 ? 2 : op->scale == 8 ? 3 : 0);
  c->host_disp = op->displacement;
  c->host_direct = true;
  c->host_guest = true;
  return true;
}

bool emit_host_address(X86pTranslateContext* c, uint32_t size, uint32_t eip) {
  c->host_index = kRax;
  c->host_disp = 0;
  c->host_guest = false;
  c->host_direct = direct_access(c, size);
  if (c->host_direct) return true;
  emit_bounds_check(c, size, eip);
  emit_host_pointer(c, &c->md);
  return false;
}

// The operand prepared last: [r14 + rax] after a direct preparation, else [r11].
static int host_operand(X86pTranslateContext* c) {
  if (!c->host_direct) return kR11;
  if (c->host_guest) {
    x86p_emit_set_guest_operand(E(c), c->host_index, c->host_shift);
    return c->host_base_reg;
  }
  x86p_emit_set_index(E(c), c->host_index);
  return kR14;
}

void emit_load_host(X86pTranslateContext* c, int h, int width, bool sign) {
  int32_t d = c->host_direct ? c->host_disp : 0;
  int base = host_operand(c);
  if (width == 4) x86p_emit_load32(E(c), h, base, d);
  else if (width == 2) sign ? x86p_emit_load16_sx(E(c), h, base, d) : x86p_emit_load16_zx(E(c), h, base, d);
  else sign ? x86p_emit_load8_sx(E(c), h, base, d) : x86p_emit_load8_zx(E(c), h, base, d);
  x86p_emit_set_index(E(c), -1);
  c->host_direct = false;
}

// A MOV into the low byte or word of a guest register kept back in its cache register
// (see gpr_store), from the memory operand just prepared or from the low byte or word of
// another cache register: the write merges straight into the cache register, without a
// trip through eax. False, with nothing emitted, where that does not apply.
bool gpr_store_narrow_in_place(X86pTranslateContext* c, int g, const X86pOperand& src, int width) {
  if (!c->write_back || (width != 1 && width != 2) || (width == 1 && g >= 4)) return false;
  bool from_mem = src.type == kX86pOpMem;
  if (!from_mem && (src.type != kX86pOpReg || (width == 1 && src.reg >= 4) || !c->gpr_slot[src.reg])) return false;
  gpr_epoch_check(c);
  int slot = gpr_assign(c, g);
  if (!slot) return false;
  int from = from_mem ? -1 : gpr_cached(c, src.reg);
  if (!from_mem && from < 0) return false;
  int creg = kGprCacheReg[slot - 1];
  uint32_t bit = 1u << (slot - 1);
  if (!(c->gpr_valid & bit)) x86p_emit_load32(E(c), creg, kRbx, cpu_reg_disp(g));
  if (from_mem) {
    int32_t d = c->host_direct ? c->host_disp : 0;
    int base = host_operand(c);
    if (width == 2) x86p_emit_load16_low(E(c), creg, base, d);
    else x86p_emit_load8_low(E(c), creg, base, d);
    x86p_emit_set_index(E(c), -1);
    c->host_direct = false;
  } else if (width == 2) {
    x86p_emit_mov_r16_r16(E(c), creg, from);
  } else {
    x86p_emit_mov_r8_r8(E(c), creg, from);
  }
  slot_written(c, slot, true);
  return true;
}

void emit_imul_host(X86pTranslateContext* c, int h, bool with_imm, uint32_t imm) {
  int32_t d = c->host_direct ? c->host_disp : 0;
  int base = host_operand(c);
  if (with_imm) x86p_emit_imul_r32_mem_imm32(E(c), h, base, d, imm);
  else x86p_emit_imul_r32_mem(E(c), h, base, d);
  x86p_emit_set_index(E(c), -1);
  c->host_direct = false;
}

void emit_store_host(X86pTranslateContext* c, int h, int width) {
  int32_t d = c->host_direct ? c->host_disp : 0;
  int base = host_operand(c);
  if (width == 4) x86p_emit_store32(E(c), base, d, h);
  else if (width == 2) x86p_emit_store16_reg(E(c), base, d, h);
  else if (h > 3) x86p_emit_store8_low(E(c), base, d, h);  // a cache register's low byte
  else x86p_emit_store8_reg(E(c), base, d, h);
  x86p_emit_set_index(E(c), -1);
  c->host_direct = false;
}

void emit_store_host_imm(X86pTranslateContext* c, uint32_t imm, int width) {
  int32_t d = c->host_direct ? c->host_disp : 0;
  int base = host_operand(c);
  if (width == 4) x86p_emit_store32_imm(E(c), base, d, imm);
  else if (width == 2) x86p_emit_store16_imm(E(c), base, d, uint16_t(imm));
  else x86p_emit_store8_imm(E(c), base, d, uint8_t(imm));
  x86p_emit_set_index(E(c), -1);
  c->host_direct = false;
}

void emit_load_r11(X86pTranslateContext* c, int h, int width) {
  if (width == 4) x86p_emit_load32(E(c), h, kR11, 0);
  else if (width == 2) x86p_emit_load16_zx(E(c), h, kR11, 0);
  else x86p_emit_load8_zx(E(c), h, kR11, 0);
}

void emit_store_r11(X86pTranslateContext* c, int h, int width) {
  if (width == 4) x86p_emit_store32(E(c), kR11, 0, h);
  else if (width == 2) x86p_emit_store16_reg(E(c), kR11, 0, h);
  else x86p_emit_store8_reg(E(c), kR11, 0, h);
}

void esp_written(X86pTranslateContext* c) {
  if (c->stack_run) {
    c->esp_dirty = true;
    return;
  }
  gpr_write_through(c, kRegEsp);
  c->esp_dirty = false;
}

void esp_flush(X86pTranslateContext* c) {
  esp_settle(c);
  if (!c->esp_dirty) return;
  gpr_write_through(c, kRegEsp);
  c->esp_dirty = false;
}

void esp_settle(X86pTranslateContext* c) {
  if (!c->esp_lag) return;
  gpr_epoch_check(c);  // a label inside the run loses the lag: the translation fails
  if (!c->esp_lag) return;
  int sp = kGprCacheReg[c->gpr_slot[kRegEsp] - 1];
  // The LEA leaves the flags and every other register alone: a producer's host flags and a
  // register stored just before from another host register are still what they were.
  uint64_t here = x86p_emit_here(E(c));
  bool flags_here = c->host_flags_pos == here + 1, fwd_here = c->fwd_at == here && c->fwd_host != sp;
  x86p_emit_lea32_sib(E(c), sp, sp, -1, 0, c->esp_lag);
  c->esp_lag = 0;
  c->esp_dirty = true;
  if (flags_here) c->host_flags_pos = x86p_emit_here(E(c)) + 1;
  if (fwd_here) c->fwd_at = x86p_emit_here(E(c));
}

bool stack_keeps_back(const X86pTranslateContext* c) {
  return c->gpr_slot[kRegEsp] && direct_access(c, 4) && !view_access_may_fault(&c->md, 4);
}

bool stack_lags(const X86pTranslateContext* c) {
  return stack_keeps_back(c) && direct_access(c, uint32_t(kEspLagMax) + 4);
}

// ESP's cache register as it stands (lagging or not), made valid.
static int esp_register(X86pTranslateContext* c) {
  gpr_epoch_check(c);
  int slot = gpr_assign(c, kRegEsp);
  return slot ? slot_reg_valid(c, slot, kRegEsp) : -1;
}

int stack_in_place(X86pTranslateContext* c) {
  if (!c->esp_lag_ok) esp_settle(c);
  if (!direct_access(c, 4)) return -1;
  return c->esp_lag_ok ? esp_register(c) : gpr_cached(c, kRegEsp);
}

// ESP moved by `step` at a lag: the register moves only where the lag would go below 0 (then
// by the run's depth, so that the moves down after this one need none) or past kEspLagMax
// (then settled first).
static void lag_step(X86pTranslateContext* c, int sp, int32_t step) {
  if (c->esp_lag + step > kEspLagMax) esp_settle(c);
  if (c->esp_lag + step < 0) {
    int32_t depth = c->esp_descent >= -step && c->esp_descent <= kEspLagMax ? c->esp_descent : -step;
    x86p_emit_lea32_sib(E(c), sp, sp, -1, 0, c->esp_lag - depth);
    c->esp_lag = depth;
  }
  c->esp_lag += step;
  c->esp_dirty = true;
}

void esp_add_at_lag(X86pTranslateContext* c, int32_t step) { lag_step(c, esp_register(c), step); }

// A push through ESP's cache register `sp` at a lag: the access takes the lag less four as
// its displacement.
static void push_at_lag(X86pTranslateContext* c, int sp, int value, bool imm, uint32_t v) {
  lag_step(c, sp, -4);
  x86p_emit_set_index(E(c), sp);
  if (imm) x86p_emit_store32_imm(E(c), kR14, c->esp_lag, v);
  else x86p_emit_store32(E(c), kR14, c->esp_lag, value);
  x86p_emit_set_index(E(c), -1);
}

int32_t esp_pop_at_lag(X86pTranslateContext* c) {
  if (c->esp_lag + 4 > kEspLagMax) esp_settle(c);
  int32_t lag = c->esp_lag;
  c->esp_lag += 4;
  c->esp_dirty = true;
  return lag;
}

void emit_push_imm_at_lag(X86pTranslateContext* c, int sp, uint32_t imm) { push_at_lag(c, sp, -1, true, imm); }

void emit_push_reg(X86pTranslateContext* c, int value, uint32_t eip) {
  int sp = stack_in_place(c);
  if (sp >= 0 && value != sp && c->esp_lag_ok) {
    push_at_lag(c, sp, value, false, 0);
    return;
  }
  if (sp >= 0 && value != sp) {
    // ESP moves in its cache register and the store goes through it as the index.
    x86p_emit_lea32_sib(E(c), sp, sp, -1, 0, -4);
    x86p_emit_set_index(E(c), sp);
    x86p_emit_store32(E(c), kR14, 0, value);
    x86p_emit_set_index(E(c), -1);
    esp_written(c);
    return;
  }
  esp_flush(c);
  sp = gpr_cached(c, kRegEsp);
  if (sp >= 0) {
    x86p_emit_lea32_sib(E(c), kRax, sp, -1, 0, -4);
  } else {
    gpr_load(c, kRax, kRegEsp, 4);
    x86p_emit_alu_r32_imm32(E(c), kX64Sub, kRax, 4);
  }
  emit_host_address(c, 4, eip);
  emit_store_host(c, value, 4);
  gpr_store(c, kRegEsp, kRax, 4);
}

void emit_push_rsi(X86pTranslateContext* c, uint32_t eip) { emit_push_reg(c, kRsi, eip); }

// ---- exits ----

void emit_restore_host_frame(X86pTranslateContext* c) {
  if (c->chain) {
    x86p_emit_mov_r64_imm64(E(c), kRcx, reinterpret_cast<uint64_t>(x86p_jit_chain_base(c->chain)));
    x86p_emit_store32_imm(E(c), kRcx, kChainLastTargetDisp, c->block_eip);
    x86p_emit_store64(E(c), kRcx, kChainBudgetDisp, kBudgetReg);
  }
  x86p_emit_alu_r64_imm8(E(c), kX64Add, kRsp, kFrameSize);
  x86p_emit_pop_r64(E(c), kRbp);
  x86p_emit_pop_r64(E(c), kR13);
  x86p_emit_pop_r64(E(c), kR12);
  x86p_emit_pop_r64(E(c), kR15);
  x86p_emit_pop_r64(E(c), kR14);
  x86p_emit_pop_r64(E(c), kRbx);
}

void emit_epilogue(X86pTranslateContext* c, uint32_t eip, uint32_t code) {
  x86p_emit_store32_imm(E(c), kRbx, cpu_eip_disp(), eip);
  x86p_emit_mov_r32_imm32(E(c), kRax, code);
  emit_restore_host_frame(c);
  x86p_emit_ret(E(c));
}

void emit_epilogue_from(X86pTranslateContext* c, int reg, uint32_t code) {
  x86p_emit_store32(E(c), kRbx, cpu_eip_disp(), reg);
  x86p_emit_mov_r32_imm32(E(c), kRax, code);
  emit_restore_host_frame(c);
  x86p_emit_ret(E(c));
}

// Held-back flag values the exit paths would clobber move out of the way: rax, rcx and
// rsi (which carries ESP into the next block) always; with `cache_too` also the cache
// registers, which an exit setting up its target's registers overwrites; with `x87` also
// rdx and r8, which the x87 mirror's routines use (the values then go to r10, r11 and
// rdi, which no such routine touches, nor the exit's own code). r10 is no spare while it
// holds a guest register's current value, nor r8.
static int gpr_current(X86pTranslateContext* c, int g);
static bool extra_current(X86pTranslateContext* c, int reg) {
  for (int g = 0; g < 8; g++)
    if (c->gpr_slot[g] > kPlanSlots && gpr_current(c, g) == reg) return true;
  return false;
}

static void keep_deferred_from_exit(X86pTranslateContext* c, bool cache_too = false, bool x87 = false) {
  const int clobbered_plain[6] = {kRax, kRcx, kRsi, kR12, kR13, kRbp};
  const int clobbered_x87[8] = {kRax, kRcx, kRsi, kRdx, kR8, kR12, kR13, kRbp};
  const int spare_plain[5] = {kR10, kR11, kR8, kRdi, kRdx};
  const int spare_x87[3] = {kR10, kR11, kRdi};
  const int* clobbered = x87 ? clobbered_x87 : clobbered_plain;
  int clobbered_count = x87 ? (cache_too ? 8 : 5) : cache_too ? 6 : 3;
  const int* spare = x87 ? spare_x87 : spare_plain;
  int spare_count = x87 ? 3 : 5;
  int8_t* fields[3] = {&c->def_first, &c->def_second, &c->def_result};
  bool r10_busy = extra_current(c, kR10), r8_busy = extra_current(c, kR8), rdi_busy = extra_current(c, kRdi);
  auto in_use = [&](int reg) {
    if ((reg == kR10 && r10_busy) || (reg == kR8 && r8_busy) || (reg == kRdi && rdi_busy)) return true;
    for (int8_t* f : fields)
      if (*f == reg && !(f == &c->def_second && c->def_second_imm)) return true;
    return false;
  };
  for (int k = 0; k < clobbered_count; k++) {
    if (!in_use(clobbered[k])) continue;
    int to = -1;
    for (int j = 0; j < spare_count; j++)
      if (!in_use(spare[j])) {
        to = spare[j];
        break;
      }
    if (to < 0) {
      // Three values and three spare registers, r10 among them holding a guest register:
      // the block is translated again with three cache registers (with six where rdi,
      // holding one, is the spare it ran short of).
      E(c)->overflowed = 1;
      if (rdi_busy) c->seventh_lost = true;
      else c->slots_lost = true;
      return;
    }
    x86p_emit_mov_r32_r32(E(c), to, clobbered[k]);
    for (int8_t* f : fields)
      if (*f == clobbered[k] && !(f == &c->def_second && c->def_second_imm)) *f = int8_t(to);
  }
}

// The cache register of guest register g when it holds g's current value, else -1
// (nothing assigned or loaded: for exit paths, which must leave the cache state alone).
static int gpr_current(X86pTranslateContext* c, int g) {
  esp_lag_check(c, g);
  int slot = c->gpr_slot[g];
  if (!slot || c->gpr_epoch != x86p_emit_epoch(E(c)) || !(c->gpr_valid & (1u << (slot - 1)))) return -1;
  return kGprCacheReg[slot - 1];
}

// Whether every guest register with a cache register holds its current value there.
static bool all_slots_current(X86pTranslateContext* c) {
  for (int g = 0; g < 8; g++)
    if (c->gpr_slot[g] && gpr_current(c, g) != kGprCacheReg[c->gpr_slot[g] - 1]) return false;
  return c->gpr_used > 0;
}

// A direct exit into a block whose register-cache plan is known here sets that block's
// cache registers itself, from its own cache registers where they are current and from
// the record otherwise (current at every exit: registers kept back are stored first), so
// that the engine may link the exit past the target's loads. Returns the plan set up (0:
// none). The target's plan is worked out as its own translation works it out (under the
// predicate blocks start under), not under this block's own stops, which end this block's
// path and would have every target past it end at once. Where the target's translation
// finds another plan after all, the engine links the exit to its chain entry.
static uint32_t emit_target_registers(X86pTranslateContext* c, uint32_t target) {
  X86pJitBoundaryFn boundary = c->target_boundary;
  void* user = c->target_boundary_user;
  if (boundary && boundary(target, user)) return 0;
  uint8_t want[8];
  jit_plan_at(c->mem, target, boundary, user, want);
  struct Move {
    int dst, src, guest;  // src -1: from the record
  } moves[3];
  int n = 0;
  for (int g = 0; g < 8; g++) {
    if (!want[g] || want[g] > kPlanSlots) continue;  // the target loads the others itself
    int dst = kGprCacheReg[want[g] - 1], src = gpr_current(c, g);
    if (src != dst) moves[n++] = {dst, src, g};
  }
  // Moves in an order that reads every register before it is written; a cycle goes through
  // eax (on the way into the target nothing reads it past here; the exit's other ways
  // branch off before these moves).
  while (n > 0) {
    int pick = -1;
    for (int i = 0; i < n && pick < 0; i++) {
      bool read_later = false;
      for (int j = 0; j < n; j++)
        if (j != i && moves[j].src == moves[i].dst) read_later = true;
      if (!read_later) pick = i;
    }
    if (pick < 0) {
      x86p_emit_mov_r32_r32(E(c), kRax, moves[0].src);
      moves[0].src = kRax;
      continue;
    }
    const Move& m = moves[pick];
    if (m.src < 0) x86p_emit_load32(E(c), m.dst, kRbx, cpu_reg_disp(m.guest));
    else x86p_emit_mov_r32_r32(E(c), m.dst, m.src);
    moves[pick] = moves[--n];
  }
  return jit_plan_signature(want);
}

// An exit to a target found only as it runs (a RET, an indirect JMP or CALL) hands its
// own plan's registers over where they all hold their current values and the record has
// them too (nothing kept back): the engine links its slot past the loads of a target whose
// plan is the same, as for a direct exit that set the target's registers up. 0: none.
static uint32_t own_plan_handed_over(X86pTranslateContext* c) {
  if (c->gpr_dirty || c->esp_dirty || !c->gpr_used) return 0;
  for (int g = 0; g < 8; g++)
    if (c->gpr_slot[g] && c->gpr_slot[g] <= kPlanSlots && gpr_current(c, g) != kGprCacheReg[c->gpr_slot[g] - 1])
      return 0;
  return jit_plan_signature(c->gpr_slot);
}

// ESP into esi for a transfer into a chain entry: from its cache register when that is
// current, else from the record (current at every exit).
static void emit_esp_to_rsi(X86pTranslateContext* c) {
  if (int sp = gpr_current(c, kRegEsp); sp >= 0) x86p_emit_mov_r32_r32(E(c), kRsi, sp);
  else x86p_emit_load32(E(c), kRsi, kRbx, cpu_reg_disp(kRegEsp));
}

void emit_chain_entry(X86pTranslateContext* c) {
  c->esp_passed = false;
  // Past the plan's slots ESP is loaded from the record (current at every transfer): a
  // direct exit linked past the plan's loads sets up the plan's registers only.
  if (int slot = c->gpr_slot[kRegEsp]; slot && slot <= int(kPlanSlots)) {
    x86p_emit_mov_r32_r32(E(c), kGprCacheReg[slot - 1], kRsi);
    c->esp_passed = true;
  }
}

// The held-back flag stores on an exit's way out to the engine. They may use every
// scratch register (and call the flag helper): rcx is the chain record again after them.
// `cache_moved`: the held-back values left the cache registers for the exit's target (see
// keep_deferred_from_exit). A carry worked out here may call the block's carry routine,
// which keeps only callee-saved registers: an INC/DEC result waiting for it goes back into
// r12 first (every guest register is in the record on these ways out).
static void emit_flags_on_the_way_out(X86pTranslateContext* c, bool cache_moved = false) {
  int8_t result = c->def_result;
  bool moved = cache_moved && c->flags_deferred && c->def_carry_later && result != kR12 && result != kR13 &&
               result != kRbp;
  if (moved) {
    x86p_emit_mov_r32_r32(E(c), kR12, result);
    c->def_result = int8_t(kR12);
  }
  emit_deferred_flags(c);
  c->def_result = result;
  if (c->chain) x86p_emit_mov_r64_imm64(E(c), kRcx, reinterpret_cast<uint64_t>(x86p_jit_chain_base(c->chain)));
}

// A jump through a table asks its site cache first, with the target in `r` (zero-extended):
// the entry of the index register's value (below kTableSiteEntries) whose key is that
// target holds the target block's chain entry. The jump goes there after the transfer
// count (out of transfers it leaves through `spent`). An entry that does not hold the
// target leaves for the engine (`unfilled`), which fills it on linking the slot, until the
// site has had its fills; after that, and for an index past the entries, the code goes on
// to the front table. rdi and rcx are free here (r8 and r10 may hold guest registers the
// target takes over); both ways out set eax and rcx themselves. The slot's plan is that of
// every cache register where all are current (jit_plan_signature_full): the engine fills
// an entry with the target's entry past all its loads when the target's plan is the same.
// `ahead`: cache registers kept back, which only the jump into an entry that takes them so
// passes on (kPlanTakesAhead): stored on every other way (past `other`, on the way to the
// front table; the ways to the engine store them too).
static void emit_table_site(X86pTranslateContext* c, uint64_t slot, X86pTableSite* site, int r,
                            X86pJumpSite* unfilled, X86pJumpSite* spent, uint32_t ahead) {
  X86pEmitBuffer* e = E(c);
  x86p_jit_chain_note_table(c->chain, slot, site);
  if (all_slots_current(c) && !gpr_r15_cached(c))
    x86p_jit_chain_note_plan(c->chain, slot, jit_plan_signature_full(c->gpr_slot) | (ahead ? kPlanTakesAhead : 0));
  // The index straight from its cache register (which holds it zero-extended), else in rdi.
  int index = c->table_index - 1;
  int x = gpr_current(c, index);
  if (x < 0) {
    x = kRdi;
    x86p_emit_load32(e, kRdi, kRbx, cpu_reg_disp(index));
  }
  x86p_emit_alu_r32_imm32(e, kX64Cmp, x, kTableSiteEntries);
  X86pJumpSite wide = x86p_emit_jcc_rel32(e, kCcAE);
  x86p_emit_mov_r64_imm64(e, kRcx, reinterpret_cast<uint64_t>(site));
  // cmp r, [rcx + x*8] (the key), then the host entry beside it.
  const uint8_t sib = uint8_t(0xC0 | ((x & 7) << 3) | kRcx);
  const uint8_t cmp_key[4] = {uint8_t(0x48 | ((r >> 3) << 2) | ((x >> 3) << 1)), 0x3B, uint8_t(((r & 7) << 3) | 4), sib};
  x86p_emit_data(e, cmp_key, sizeof cmp_key);
  X86pJumpSite other = x86p_emit_jcc_rel32(e, kCcNE);
  x86p_emit_alu_r64_imm8(e, kX64Sub, kBudgetReg, 1);
  *spent = x86p_emit_jcc_rel32(e, kCcE);
  // An entry that takes registers ahead of the record (the only kind such a jump is linked
  // to) has ESP where the jump has it, not in esi.
  if (!ahead) emit_esp_to_rsi(c);
  release_r15(c);
  // jmp [rcx + x*8 + hosts]
  if (x >= 8) {
    const uint8_t rex = 0x42;
    x86p_emit_data(e, &rex, 1);
  }
  const uint8_t jmp_host[3] = {0xFF, 0xA4, sib};
  x86p_emit_data(e, jmp_host, sizeof jmp_host);
  const int32_t hosts = kTableSiteHostsDisp;
  x86p_emit_data(e, &hosts, sizeof hosts);
  x86p_emit_bind(e, other);
  x86p_emit_alu_m32_imm32(e, kX64Cmp, kRcx, kTableSiteFillsDisp, kTableSiteMaxFills);
  *unfilled = x86p_emit_jcc_rel32(e, kCcB);
  x86p_emit_bind(e, wide);
  gpr_store_slots(c, ahead);
}

// A RET whose own slot does not hold its target (in eax, zero-extended; the chain record in
// rcx): while that slot is not linked at all, it leaves for the engine, which links the slot
// to this target; otherwise it goes on to the front table with no slot pending. So the slot
// keeps the first return address it met, mostly the one the RET keeps returning to. Handed
// to the front table as other indirect exits hand theirs, it would be linked again to each
// target the front table did not have yet: in a recursion, to the outermost caller, which
// the RET meets once, while every return inside the recursion then missed the slot.
static void emit_return_slot_check(X86pTranslateContext* c, uint64_t own_slot, uint32_t pending_flags,
                                   uint64_t second, uint32_t plan) {
  X86pEmitBuffer* e = E(c);
  // An unlinked key is all ones, a linked one a 32-bit address.
  const int32_t own_key = int32_t(x86p_jit_chain_slot_disp(own_slot)) + int32_t(offsetof(X86pChainSlot, key));
  x86p_emit_alu_m32_imm32(e, kX64Cmp, kRcx, own_key + 4, 0xFFFFFFFFu);
  X86pJumpSite linked = x86p_emit_jcc_rel32(e, kCcNE);
  x86p_emit_store32_imm(e, kRcx, kChainPendingDisp, uint32_t(own_slot + 1) | pending_flags);
  emit_epilogue_from(c, kRax, kExitContinue);
  x86p_emit_bind(e, linked);
  if (second == kChainNoSlot) return;
  // The second slot (of a RET whose own slot takes only return sites that overwrite the
  // flags, the flags stored by now) keeps the first return address the own slot does not
  // take, tested as the own slot is.
  const int32_t key = int32_t(x86p_jit_chain_slot_disp(second)) + int32_t(offsetof(X86pChainSlot, key));
  x86p_emit_alu_r64_mem(e, kX64Cmp, kRax, kRcx, key);
  X86pJumpSite miss = x86p_emit_jcc_rel32(e, kCcNE);
  x86p_emit_alu_r64_imm8(e, kX64Sub, kBudgetReg, 1);
  X86pJumpSite spent = x86p_emit_jcc_rel32(e, kCcE);
  emit_esp_to_rsi(c);
  x86p_jit_chain_note_plan(c->chain, second, plan);
  release_r15(c);
  x86p_emit_jmp_m64(e, kRcx, key + 8);
  x86p_emit_bind(e, spent);
  x86p_emit_store32_imm(e, kRcx, kChainPendingDisp, uint32_t(second + 1));
  emit_epilogue_from(c, kRax, kExitContinue);
  x86p_emit_bind(e, miss);
  x86p_emit_alu_m32_imm32(e, kX64Cmp, kRcx, key + 4, 0xFFFFFFFFu);
  X86pJumpSite taken = x86p_emit_jcc_rel32(e, kCcNE);
  x86p_emit_store32_imm(e, kRcx, kChainPendingDisp, uint32_t(second + 1));
  emit_epilogue_from(c, kRax, kExitContinue);
  x86p_emit_bind(e, taken);
}

void emit_slot_exit(X86pTranslateContext* c, int r, int indirect) {
  uint64_t n = kChainNoSlot;
  if (c->chain) {
    n = x86p_jit_chain_claim(c->chain);
    if (n == kChainNoSlot) c->exits_without_slot++;
  }
  // Registers a case kept back to its jump through a table go to the record first where
  // the jump has no site (see below).
  if (indirect == kExitThroughTable && c->gpr_dirty && (n == kChainNoSlot || !c->chain->front)) gpr_flush(c);
  // A direct exit whose target block overwrites every flag first: the lazy-flag stores
  // held back from the branch are made only on the ways out to the engine, and the
  // engine links the slot only to a translation that says so of itself.
  bool flags_free = c->flags_deferred && c->exit_flags_free && r < 0 && !indirect && n != kChainNoSlot;
  // A jump through a table the flags were held back to (see def_to_table): stored on its
  // ways out to the engine and the front table, not on the way through its site.
  bool table_free = c->flags_deferred && c->def_to_table && indirect == kExitThroughTable && n != kChainNoSlot &&
                    r == kRdx && c->def_result == kDeferRecompute && c->def_second_imm && !c->def_carry_later;
  // A RET the flags were held back to (see emit_ret): stored on every way but the one
  // through its own slot, which the engine links only to a block that overwrites them
  // first (and closes where the first target it meets does not).
  bool ret_free = c->flags_deferred && c->def_to_ret && indirect == kExitReturn && r == kRsi && n != kChainNoSlot &&
                  !c->def_carry_later && c->def_result != kDeferRecompute;
  if (c->flags_deferred && !flags_free && !table_free && !ret_free) emit_deferred_flags(c);
  // The held-back values move out of the way first where the x87 write-back may call.
  bool x87 = c->x87_used || x87_state()->loaded || x87_state()->depth;
  // A direct exit sets up its target's cache registers (not while held-back values need
  // the flag helper on the way out in x87 code: it would not preserve them; elsewhere an
  // INC/DEC's result waiting for the carry goes back into a callee-saved register on the
  // way out, see emit_flags_on_the_way_out).
  bool plan_ok = !indirect && r < 0 && n != kChainNoSlot && !(flags_free && c->def_carry_later && x87);
  if (ret_free && x87) {
    emit_deferred_flags(c);
    ret_free = false;
  }
  if (flags_free) keep_deferred_from_exit(c, plan_ok, x87);
  // The x87 write-back's routines keep the cache registers (the target's that they hold
  // need no load).
  bool cache_live = c->gpr_epoch == x86p_emit_epoch(E(c));
  // A fixed target that starts by reading ST(0) takes it on the host stack: its linked
  // entry needs it there, and the ways out to the engine write it back (kPlanX87Top; the
  // same for ST(0) and ST(1), kPlanX87Top2, and for ST(0) to ST(2), both bits).
  uint32_t x87_top = plan_ok && c->chain->patchable ? x87_exit_keep_top(c, c->exit_target) : 0;
  if (!x87_top) x87_cache_writeback(c);
  if (cache_live) c->gpr_epoch = x86p_emit_epoch(E(c));
  uint32_t pending_word = uint32_t(n + 1) | (flags_free || table_free || ret_free ? kChainPendingFlagsDead : 0u);
  // r < 0: the fixed target c->exit_target, loaded into eax only where a path needs it.
  if (r < 0) {
    if (n == kChainNoSlot || !c->chain->patchable) x86p_emit_mov_r32_imm32(E(c), kRax, c->exit_target);
    r = kRax;
  }
  if (n == kChainNoSlot) {
    emit_epilogue_from(c, r, kExitContinue);
    return;
  }
  c->slot_exits++;
  X86pEmitBuffer* e = E(c);
  int32_t key = int32_t(x86p_jit_chain_slot_disp(n));
  // A jump through a table asks its site cache first, with the target still in r.
  X86pJumpSite to_engine{}, site_spent{};
  X86pTableSite* site = indirect == kExitThroughTable && c->chain->front && c->table_index && r != kRax &&
                                    r != kRdi && r != kR8 && r != kRcx && r != kRsi
                            ? x86p_jit_table_sites_claim(c->chain->tables, c->table_index - 1)
                            : nullptr;
  // A case's registers kept back to its jump through the table (see passes_to_table):
  // past the site's jump into the next case, they go to the record; without a site, first.
  uint32_t ahead = indirect == kExitThroughTable ? c->gpr_dirty : 0;
  if (ahead && (!site || !all_slots_current(c))) {
    gpr_flush(c);
    ahead = 0;
  }
  if (site) emit_table_site(c, n, site, r, &to_engine, &site_spent, ahead);
  if (table_free) emit_deferred_flags(c);  // on to the front table (edx is left alone)
  if (r != kRax) x86p_emit_mov_r32_r32(e, kRax, r);
  uint64_t chain_base = reinterpret_cast<uint64_t>(x86p_jit_chain_base(c->chain));
  if (!indirect && c->chain->patchable) {
    // A fixed target: the transfer count first, then a jump the engine points straight at
    // the target block when it links the slot. Unlinked, it falls to the slot's own test;
    // a miss gives the transfer back.
    x86p_emit_alu_r64_imm8(e, kX64Sub, kBudgetReg, 1);
    X86pJumpSite spent = x86p_emit_jcc_rel32(e, kCcE);
    emit_esp_to_rsi(c);
    if (plan_ok)
      x86p_jit_chain_note_plan(c->chain, n, emit_target_registers(c, c->exit_target) | x87_kept_plan(x87_top));
    release_r15(c);
    X86pJumpSite direct = x86p_emit_jmp_rel32(e);
    x86p_emit_bind(e, direct);
    if (!e->overflowed) x86p_jit_chain_note_site(c->chain, n, e->buffer + direct.disp_pos, c->exit_target);
    x86p_emit_mov_r64_imm64(e, kRcx, chain_base);
    x86p_emit_mov_r32_imm32(e, kRax, c->exit_target);
    x86p_emit_alu_r64_mem(e, kX64Cmp, kRax, kRcx, key);
    X86pJumpSite miss = x86p_emit_jcc_rel32(e, kCcNE);
    x86p_emit_jmp_m64(e, kRcx, key + 8);
    x86p_emit_bind(e, miss);
    x86p_emit_alu_r64_imm8(e, kX64Add, kBudgetReg, 1);
    x86p_emit_bind(e, spent);
    if (x87_top) x87_exit_kept_leaves(c, x87_top);
    if (flags_free) emit_flags_on_the_way_out(c, plan_ok);
    x86p_emit_mov_r64_imm64(e, kRcx, chain_base);
    x86p_emit_mov_r32_imm32(e, kRax, c->exit_target);
    x86p_emit_store32_imm(e, kRcx, kChainPendingDisp, pending_word);
    emit_epilogue_from(c, kRax, kExitContinue);
    return;
  }
  x86p_emit_mov_r64_imm64(e, kRcx, chain_base);
  bool to_front = indirect && c->chain->front;
  // A jump through a table goes to many targets: the slot, which keeps one, would mostly
  // miss, and its test would be one more branch to mispredict. Straight to the front table.
  bool table = to_front && indirect == kExitThroughTable;
  X86pJumpSite miss{}, spent{};
  uint32_t handed_plan = 0;
  if (!table) {
    x86p_emit_alu_r64_mem(e, kX64Cmp, kRax, kRcx, key);
    miss = x86p_emit_jcc_rel32(e, kCcNE);
    // No stop test on a hit: the engine never links a slot to the run's stop address and
    // drops all links when a run has another one.
    x86p_emit_alu_r64_imm8(e, kX64Sub, kBudgetReg, 1);
    spent = x86p_emit_jcc_rel32(e, kCcE);
    emit_esp_to_rsi(c);
    if (plan_ok) x86p_jit_chain_note_plan(c->chain, n, emit_target_registers(c, c->exit_target));
    else if (indirect) x86p_jit_chain_note_plan(c->chain, n, handed_plan = own_plan_handed_over(c));
    release_r15(c);
    x86p_emit_jmp_m64(e, kRcx, key + 8);
  }
  if (to_front) {
    // The slot to link travels in r8d: the front-table routine stores it as the pending
    // slot only when it leaves the block.
    if (!table) x86p_emit_bind(e, miss);
    if (ret_free) emit_flags_on_the_way_out(c);
    if (indirect == kExitReturn) {
      // A RET whose own slot takes only return sites that overwrite the flags has a second
      // slot for the others (while the block keeps room for a two-way exit after it).
      uint64_t second = ret_free && side_exit_room(c) ? x86p_jit_chain_claim(c->chain) : kChainNoSlot;
      if (second != kChainNoSlot) c->slot_exits++;
      emit_return_slot_check(c, n, ret_free ? kChainPendingFlagsDead : 0u, second, handed_plan);
    }
    // An indirect JMP or CALL has the routine link its slot to the target it finds.
    bool relink = !table && indirect != kExitReturn;
    uint32_t slot_word = table_free ? pending_word
                         : indirect == kExitReturn ? 0u
                         : uint32_t(n + 1) | (relink ? kChainSlotRelink : 0u);
    c->front_relinks |= relink;
    x86p_emit_mov_r32_imm32(e, kR8, slot_word);
    emit_esp_to_rsi(c);
    release_r15(c);
    if (c->front_jump_count >= kMaxFrontJumps) {
      e->overflowed = 1;
      X86pJumpSite dummy = x86p_emit_jmp_rel32(e);
      x86p_emit_bind(e, dummy);
    } else {
      c->front_jumps[c->front_jump_count++] = x86p_emit_jmp_rel32(e);
    }
    if (table) {
      if (site) {
        // The site's ways out to the engine: eax and rcx as the front path has them.
        x86p_emit_bind(e, to_engine);
        x86p_emit_bind(e, site_spent);
        gpr_store_slots(c, ahead);
        if (table_free) emit_deferred_flags(c);
        x86p_emit_mov_r32_r32(e, kRax, r);
        x86p_emit_mov_r64_imm64(e, kRcx, chain_base);
      }
      x86p_emit_store32_imm(e, kRcx, kChainPendingDisp, pending_word);
      emit_epilogue_from(c, kRax, kExitContinue);
      c->gpr_dirty &= ~ahead;  // every way out has them
      return;
    }
  } else {
    x86p_emit_bind(e, miss);
  }
  x86p_emit_bind(e, spent);
  if (flags_free) {
    emit_flags_on_the_way_out(c, plan_ok);
    x86p_emit_mov_r32_imm32(e, kRax, c->exit_target);
  }
  if (ret_free) {
    // The slot missed without a front table, or the transfers ran out: eax keeps the target.
    emit_flags_on_the_way_out(c);
  }
  x86p_emit_store32_imm(e, kRcx, kChainPendingDisp, pending_word);
  emit_epilogue_from(c, kRax, kExitContinue);
}

void emit_exit_from(X86pTranslateContext* c, int reg) { emit_slot_exit(c, reg, 1); }

// Pads so that the `tail` bytes that follow end on the next loop-head line. The way in runs
// through the padding at every entry: where it is longer than two NOPs it is jumped over (a
// routine entered often whose loop goes round a few times, as a recursive one's, would run
// up to seven NOPs each time).
static void align_loop_head(X86pEmitBuffer* e, uint64_t tail) {
  constexpr uint64_t kRunPadMax = 2 * 9;  // two of the longest NOPs
  uint64_t at = uint64_t(reinterpret_cast<uintptr_t>(e->buffer)) + e->length + tail;
  uint64_t pad = (kLoopHeadAlign - (at & (kLoopHeadAlign - 1))) & (kLoopHeadAlign - 1);
  if (pad > kRunPadMax) {
    x86p_emit_byte(e, 0xEB);  // jmp rel8 past the padding
    x86p_emit_byte(e, uint8_t(pad - 2));
    pad -= 2;
  }
  x86p_emit_nops(e, pad);
}

void emit_loop_head(X86pTranslateContext* c) {
  // Only where the buffer has room to spare: a buffer of the least size takes the prologue
  // and one instruction's worst case, no more.
  if (c->e.capacity < 2 * kInsnRoom) return;
  X86pEmitBuffer* e = E(c);
  c->loop_preload = x86p_emit_here(e);
  c->loop_mask = 0;
  // The plan's registers first, then the padding, then those past the plan: a direct exit
  // that set up the plan's registers is linked past the padding, to the loads of the others
  // right before the head (or the head itself), and takes no jump on its way in.
  uint8_t extra[64];
  uint64_t extra_bytes = 0;
  for (int pass = 0; pass < 2; pass++) {
    uint64_t from = x86p_emit_here(e);
    for (int g = 0; g < 8; g++) {
      if (!c->gpr_slot[g] || (c->gpr_slot[g] > kPlanSlots) != (pass == 1)) continue;
      if (pass == 1 && !c->extra_at_head) continue;
      // ESP came in esi at the chain entry; a loop in place brings its own.
      if (!(g == kRegEsp && c->esp_passed))
        x86p_emit_load32(e, kGprCacheReg[c->gpr_slot[g] - 1], kRbx, cpu_reg_disp(g));
      c->loop_mask |= 1u << (c->gpr_slot[g] - 1);
    }
    if (pass == 1 && !e->overflowed) {
      // Taken back, to be emitted again after the padding.
      extra_bytes = x86p_emit_here(e) - from;
      if (extra_bytes > sizeof extra) {
        e->overflowed = 1;
        return;
      }
      memcpy(extra, e->buffer + from, extra_bytes);
      e->length = from;
    }
  }
  c->gpr_valid = c->loop_mask;
  c->gpr_epoch = x86p_emit_epoch(e);
  // The branch back lands on a fetch line of its own.
  align_loop_head(e, extra_bytes);
  c->loop_linked = x86p_emit_here(e);
  // The x87 mirror's checks of what a way in brings (an x87 block has no registers past
  // the plan: the head stays on its line where no check is made).
  x87_cache_loop_head_proofs(c);
  x86p_emit_data(e, extra, extra_bytes);
  c->loop_loaded = x86p_emit_here(e);
  // What the way round writes stays in its cache registers round the loop.
  c->self_dirty = c->write_through ? 0 : c->self_written & c->loop_mask;
  c->gpr_dirty = c->self_dirty;
  c->loop_ready = c->chain != nullptr;
}

void emit_inner_head(X86pTranslateContext* c, uint32_t eip, bool flags_dead) {
  X86pEmitBuffer* e = E(c);
  if (c->e.capacity < 2 * kInsnRoom) return;
  // Registers the body writes stay ahead of the record from the way in on too, and so do
  // those ahead of it already where the body keeps back all it writes (it stores none).
  uint32_t valid = c->gpr_epoch == x86p_emit_epoch(e) ? c->gpr_valid : 0;
  uint32_t hold = c->write_through || !c->inner_keeps ? 0 : (c->inner_written | c->gpr_dirty) & valid;
  gpr_flush_but(c, hold);
  c->inner_kept_in = c->gpr_dirty;
  esp_flush(c);
  if (c->flags_deferred) {
    emit_deferred_flags(c);
    c->flags_deferred = false;
  }
  x87_cache_inner_head(c, eip);
  align_loop_head(e, 0);  // as at the block's loop head
  // From here on the code is also reached from the branch back, which brings the same
  // cache registers current and the record of everything else.
  x86p_emit_join(e);
  c->gpr_valid = valid;
  c->gpr_epoch = x86p_emit_epoch(e);
  c->producer_kind = c->producer_width = -1;
  c->host_flags_pos = ~0ull;
  c->last_store_valid = false;
  c->fwd_guest = -1;
  c->inner_valid = valid;
  // What the body writes stays in its cache registers round the loop.
  c->inner_dirty = hold;
  c->gpr_dirty = hold;
  c->inner_at = x86p_emit_here(e);
  c->inner_flags_dead = flags_dead;
  c->inner_ready = c->chain != nullptr;
}

// The cache registers ahead of the record at a branch back, which must still be current
// (else the translation fails, as where gpr_flush finds them lost).
static uint32_t dirty_at_branch(X86pTranslateContext* c) {
  if (c->gpr_dirty && c->gpr_epoch != x86p_emit_epoch(E(c))) {
    E(c)->overflowed = 1;
    c->dirty_lost = true;
  }
  return c->gpr_dirty;
}

// Pads so that the next `bytes` bytes (a branch back with its compare) sit inside one
// 32-byte line without ending on its last byte.
static void keep_back_edge_in_line(X86pEmitBuffer* e, uint64_t bytes) {
  uint64_t at = uint64_t(reinterpret_cast<uintptr_t>(e->buffer)) + e->length;
  if ((at & (kFetchLine - 1)) + bytes >= kFetchLine) x86p_emit_align_code(e, kFetchLine, kFetchLine);
}

// A fused compare and branch that crosses a 32-byte line or ends on its last byte is not
// kept as decoded either (as a branch back, see keep_back_edge_in_line): where the longest
// pair (CMP r32, imm32 with a REX prefix, and a Jcc rel32) would, the compare starts a
// line of its own. The padding runs each time round, one NOP where the pair would cost
// the decoded-instruction cache every trip.
void keep_fused_branch_in_line(X86pTranslateContext* c) {
  constexpr uint64_t kPairMax = 7 + 6;
  X86pEmitBuffer* e = E(c);
  if (e->length + c->tramp_estimate + kInsnRoom + kFetchLine > e->capacity) return;
  keep_back_edge_in_line(e, kPairMax);
}

// The length of the transfer count and its branch back, with the run's stop test first
// where `stop_head` is not 0.
static uint64_t back_edge_bytes(uint32_t stop_head) {
  uint8_t scratch[64];
  X86pEmitBuffer m;
  x86p_emit_init(&m, scratch, sizeof scratch);
  if (stop_head) {
    x86p_emit_alu_m32_imm32(&m, kX64Cmp, kRbx, cpu_stop_disp(), stop_head);
    x86p_emit_jcc_rel32(&m, kCcE);
  }
  x86p_emit_alu_r64_imm8(&m, kX64Sub, kBudgetReg, 1);
  x86p_emit_jcc_rel32(&m, kCcNE);
  return m.length;
}

// A branch back to the inner loop head: like the branch back to the block's start, with
// the head's cache registers loaded where this path lost them. Out of transfers it leaves
// with EIP at the head.
static void emit_inner_loop(X86pTranslateContext* c) {
  X86pEmitBuffer* e = E(c);
  // Registers ahead of the record here: those the head holds back go round the loop as
  // they are and to the record on the ways out; the others are stored first.
  uint32_t dirty = dirty_at_branch(c);
  gpr_store_slots(c, dirty & ~c->inner_dirty);
  // The x87 code on this path calls routines, which keep the cache registers.
  uint32_t valid = c->gpr_epoch == x86p_emit_epoch(e) ? c->gpr_valid : 0;
  uint32_t out = dirty | (c->inner_dirty & valid);
  c->gpr_dirty = 0;
  int8_t first = c->def_first, second = c->def_second, result = c->def_result;
  bool flags_free = c->flags_deferred && c->inner_flags_dead;
  if (c->flags_deferred && !flags_free) emit_deferred_flags(c);
  if (flags_free) keep_deferred_from_exit(c, false, c->x87_used);
  X87Lag lag = x87_top_path_keep();  // the x87 code brings r15 to the head's form
  x87_cache_inner_back_edge(c);
  for (int g = 0; g < 8; g++) {
    int slot = c->gpr_slot[g];
    if (slot && (c->inner_valid & ~valid & (1u << (slot - 1))))
      x86p_emit_load32(e, kGprCacheReg[slot - 1], kRbx, cpu_reg_disp(g));
  }
  // Every arrival at the run's stop address goes through the engine (which drops the
  // block before a run that stops at its head, where the head was not that run's).
  X86pJumpSite at_stop{};
  // A short body's branch back takes the two-byte form (four bytes less to keep in line,
  // often the padding that would run each time round).
  uint64_t edge = back_edge_bytes(c->inner_stop_test ? c->inner_head : 0);
  if (x86p_emit_here(e) + edge - 4 <= c->inner_at + 128) edge -= 4;
  keep_back_edge_in_line(e, edge);
  if (c->inner_stop_test) {
    x86p_emit_alu_m32_imm32(e, kX64Cmp, kRbx, cpu_stop_disp(), c->inner_head);
    at_stop = x86p_emit_jcc_rel32(e, kCcE);
  }
  x86p_emit_alu_r64_imm8(e, kX64Sub, kBudgetReg, 1);
  x86p_emit_jcc_back(e, kCcNE, c->inner_at);
  if (c->inner_stop_test) x86p_emit_bind(e, at_stop);
  x87_cache_inner_edge_exits(c);
  gpr_store_slots(c, out);
  x87_cache_inner_back_edge_exit(c);
  if (flags_free) emit_flags_on_the_way_out(c);
  emit_epilogue(c, c->inner_head, kExitContinue);
  x87_cache_inner_head_exits(c);
  x87_top_path_end(c, lag);
  c->def_first = first;
  c->def_second = second;
  c->def_result = result;
  c->gpr_dirty = dirty;  // the way on past the branch
}

// A transfer to the block's own start stays in the block: the same transfer count as a
// chained transfer, then a jump back to the loop head. Not after a host leaf call, which
// may have dropped this very block. Out of transfers it leaves with EIP at the block start
// and no slot to link.
static void emit_self_loop(X86pTranslateContext* c) {
  X86pEmitBuffer* e = E(c);
  // Registers ahead of the record here, as at a branch back to the inner loop head (the
  // way back to the loads stores them all).
  uint32_t dirty = dirty_at_branch(c);
  uint32_t out = dirty | (c->self_dirty & (c->gpr_epoch == x86p_emit_epoch(e) ? c->gpr_valid : 0));
  c->gpr_dirty = 0;
  // Held-back flag stores: the block's start overwrites every flag, so only the ways out
  // to the engine make them.
  bool flags_free = c->flags_deferred && c->exit_flags_free;
  int kind = c->def_word & 0xFF;
  // The block's start wants CF only, as an INC/DEC's saved carry: the branch back stores
  // just that (CF is in the host flags the branch read), the ways out the whole record.
  bool carry_only = !flags_free && c->flags_deferred && c->entry_carry_only && c->host_flags_exact &&
                    !c->def_carry_later && (kind == kFlagsAdd || kind == kFlagsSub || kind == kFlagsLogic);
  if (c->flags_deferred && !flags_free && !carry_only) emit_deferred_flags(c);
  // The x87 code of the branch back runs before the way out makes the stores: where it
  // calls no routine, the values are moved out of the way out's on that way only.
  bool keep_later = flags_free && !carry_only && !(c->x87_used && x87_back_edge_calls());
  if ((flags_free || carry_only) && !keep_later) keep_deferred_from_exit(c, false, c->x87_used);
  if (carry_only) {
    x86p_emit_setcc_r8(e, kCcB, kRax);
    x86p_emit_store8_reg(e, kRbx, lazy_carry_disp(), kRax);
    x86p_emit_store16_imm(e, kRbx, lazy_kind_disp(), uint16_t(kFlagsInc | (4 << 8)));
    flags_free = true;
  }
  X87Lag lag = x87_top_path_begin(c);
  x87_cache_back_edge(c);
  bool all = c->gpr_epoch == x86p_emit_epoch(e) && (c->gpr_valid & c->loop_mask) == c->loop_mask;
  gpr_store_slots(c, all ? dirty & ~c->self_dirty : out);
  // No stop test: the engine gives a block at the run's stop address a budget of one
  // transfer, so that its loop leaves on the first trip.
  // The loop head does not load ESP: its cache register must be current on the way back.
  bool esp_load = !all && c->esp_passed && gpr_current(c, kRegEsp) < 0;
  if (!esp_load) keep_back_edge_in_line(e, back_edge_bytes(0));
  x86p_emit_alu_r64_imm8(e, kX64Sub, kBudgetReg, 1);
  if (!esp_load) {

    x86p_emit_bind_to(e, x86p_emit_jcc_rel32(e, kCcNE), all ? c->loop_loaded : c->loop_preload);
  } else {
    X86pJumpSite spent = x86p_emit_jcc_rel32(e, kCcE);
    x86p_emit_load32(e, kGprCacheReg[c->gpr_slot[kRegEsp] - 1], kRbx, cpu_reg_disp(kRegEsp));
    x86p_emit_bind_to(e, x86p_emit_jmp_rel32(e), c->loop_preload);
    x86p_emit_bind(e, spent);
  }
  x87_cache_self_edge_exits(c);
  gpr_store_slots(c, out);
  if (keep_later) keep_deferred_from_exit(c, false, c->x87_used);
  x87_cache_back_edge_exit(c);
  if (flags_free) emit_flags_on_the_way_out(c);
  emit_epilogue(c, c->block_eip, kExitContinue);
  x87_top_path_end(c, lag);
  c->gpr_dirty = dirty;  // the way on past the branch
}

// Whether the block at guest `eip` overwrites every flag before it can read one, leave or
// fault, judged the way that block's own translation judges its start.
namespace {
// The stops a block at another address starts under: the predicate the engine has, and the
// address after each instruction that may write memory on the way the look-ahead walks
// from there (the stops of a block on pages the guest may write or that are checked on
// entry; one on pages nobody writes has fewer, so what holds under these holds there).
struct TargetStops {
  X86pJitBoundaryFn inner;
  void* inner_user;
  uint32_t count;
  uint32_t after[kFlagLookahead];
};

int target_stop(uint32_t guest, void* user) {
  const TargetStops* s = static_cast<const TargetStops*>(user);
  for (uint32_t i = 0; i < s->count; i++)
    if (s->after[i] == guest) return 1;
  return s->inner ? s->inner(guest, s->inner_user) : 0;
}
}  // namespace

// Whether the block at guest `eip` overwrites every flag before it can read one, leave or
// fault, judged the way that block's own translation judges its start: under the
// predicate blocks start under (this block's own stops end its own path only), with a
// stop after every store where blocks there end after their stores (or nobody says),
// and following no JMP back. The engine links an exit that
// leaves its flags unstored only to a translation that found the same of itself, so a
// target translated again after its code changed is reached through the stores. The
// block's own start is judged as this translation judged it (on through the calls it
// follows), which is what the engine then finds of it.
static bool target_flags_dead(X86pTranslateContext* c, uint32_t eip) {
  if (eip == c->block_eip) return c->entry_flags_dead;
  if (c->target_boundary && c->target_boundary(eip, c->target_boundary_user)) return false;
  TargetStops stops = {c->target_boundary, c->target_boundary_user, 0, {}};
  uint32_t addr = eip;
  bool store_stops = !c->target_stops_known ||
                     (c->target_store_stops && c->target_store_stops(c->target_store_stops_user, eip));
  for (uint32_t k = 0; store_stops && k < kFlagLookahead; k++) {
    X86pInsn in;
    uint8_t bytes[kX86pMaxInsnBytes];
    uint32_t n = jit_fetch(c->mem, addr, bytes);
    if (n == 0 || x86p_decode(bytes, n, &in) == 0) break;
    addr += in.length;
    if (x86p_jit_insn_may_write(&in)) stops.after[stops.count++] = addr;
  }
  X86pFlagLookahead la = {c->mem, eip, &target_stop, &stops, 0, kBlockMaxInsns,
                          kPrologueMax, ~0ull >> 2, &x86p_jit_can_translate, &c->md, nullptr};
  return x86p_jit_flag_write_is_dead(&la, eip) != 0;
}

// The exit of a conditional branch (or LOOP): to the block's own start it loops in place.
// Lazy-flag stores held back from the branch's producer are made on this exit's way out
// unless its target overwrites every flag first; the held-back state is the same again
// afterwards for the branch's other side.
static void emit_branch_exit(X86pTranslateContext* c, uint32_t eip) {
  bool self = self_branch(c, eip);
  // Moving held-back values out of the exit's way changes the record of where they are;
  // the branch's other side finds them where they were.
  int8_t first = c->def_first, second = c->def_second, result = c->def_result;
  c->exit_flags_free = c->flags_deferred && (self ? c->entry_flags_dead : target_flags_dead(c, eip));
  if (self) emit_self_loop(c);
  else emit_exit(c, eip);
  c->exit_flags_free = false;
  c->def_first = first;
  c->def_second = second;
  c->def_result = result;
}

void emit_exit(X86pTranslateContext* c, uint32_t eip) {
  c->exit_target = eip;
  emit_slot_exit(c, -1, 0);
}

bool jit_target_flags_dead(X86pTranslateContext* c, uint32_t eip) { return target_flags_dead(c, eip); }

void emit_jump_exit(X86pTranslateContext* c, uint32_t eip) {
  c->exit_flags_free = c->flags_deferred && target_flags_dead(c, eip);
  emit_exit(c, eip);
  c->exit_flags_free = false;
  c->flags_deferred = false;
}

void emit_self_jump(X86pTranslateContext* c) {
  emit_branch_exit(c, c->block_eip);
  // Nothing runs on past it: what the way round keeps back went round or out with it.
  c->gpr_dirty = 0;
  c->flags_deferred = false;
}

void emit_block_end(X86pTranslateContext* c, uint32_t eip, uint32_t code) {
  if (code == kExitContinue) {
    emit_exit(c, eip);
    return;
  }
  x87_cache_writeback(c);
  emit_epilogue(c, eip, code);
}

void emit_exits_on(X86pTranslateContext* c, int cc, uint32_t a, uint32_t b) {
  X86pJumpSite taken = x86p_emit_jcc_rel32(E(c), cc);
  emit_branch_exit(c, b);
  x86p_emit_bind(E(c), taken);
  emit_branch_exit(c, a);
}

int side_exit_room(const X86pTranslateContext* c) {
  return c->slot_exits + c->exits_without_slot + c->cold_exit_count + 1 + kFinalExitSlots <= kChainSlotsPerBlock;
}

// ---- side exits out of line ----
// A conditional branch whose taken side leaves the block is a not-taken jcc on the path
// that stays: the exit itself is emitted after the block's last instruction, from the
// translation state at the branch (the jcc is the only thing between the two, so the
// registers, the host flags and the held-back flag values are what they were).

namespace {
struct ColdExit {
  X86pTranslateContext at_branch;
  uint32_t epoch;  // the emit epoch at the branch
  X86pJumpSite go;
  uint32_t target;
  bool x87_live_unknown;
};
thread_local std::vector<ColdExit> t_cold;
}  // namespace

void cold_exits_begin(X86pTranslateContext* c) {
  t_cold.clear();
  c->cold_exit_count = 0;
}

// What the exits emitted so far have added to (or taken from) the translation as a whole:
// everything else is the state at the branch.
void take_running_totals(X86pTranslateContext* to, const X86pTranslateContext* from) {
  to->e = from->e;
  to->leaf_calls = from->leaf_calls;
  to->leaf_site_claims = from->leaf_site_claims;
  to->slot_exits = from->slot_exits;
  to->exits_without_slot = from->exits_without_slot;
  memcpy(to->front_jumps, from->front_jumps, sizeof to->front_jumps);
  to->front_jump_count = from->front_jump_count;
  to->front_relinks = from->front_relinks;
  memcpy(to->carry_calls, from->carry_calls, sizeof to->carry_calls);
  to->carry_call_count = from->carry_call_count;
  to->carry_in_calls = from->carry_in_calls;
  to->conditions = from->conditions;
  to->conditions_inline = from->conditions_inline;
  to->conditions_fused = from->conditions_fused;
  to->conditions_shared = from->conditions_shared;
  to->conditions_no_pred = from->conditions_no_pred;
  to->slow_pending = from->slow_pending;
  to->slow_site = from->slow_site;
  to->slow_resume = from->slow_resume;
  to->slow_cond = from->slow_cond;
  memcpy(to->faults, from->faults, sizeof to->faults);
  to->fault_count = from->fault_count;
  to->tramp_estimate = from->tramp_estimate;
  memcpy(to->div_sites, from->div_sites, sizeof to->div_sites);
  to->div_count = from->div_count;
  to->cold_exit_count = from->cold_exit_count;
  to->dirty_lost |= from->dirty_lost;  // a register given up unstored anywhere fails the translation
  to->slots_lost |= from->slots_lost;  // and so do registers an exit's code ran short of
  to->seventh_lost |= from->seventh_lost;
}

void emit_cold_exits(X86pTranslateContext* c) {
  for (ColdExit& x : t_cold) {
    X86pTranslateContext now = *c;
    *c = x.at_branch;
    take_running_totals(c, &now);
    uint64_t start = x86p_emit_here(E(c));
    x86p_emit_bind(E(c), x.go);
    // Nothing ran between the branch and here: what was current there still is.
    uint32_t epoch = x86p_emit_epoch(E(c));
    if (c->gpr_epoch == x.epoch) c->gpr_epoch = epoch;
    if (c->last_store_valid && c->last_store_epoch == x.epoch) c->last_store_epoch = epoch;
    c->fwd_guest = -1;
    c->host_flags_pos = ~0ull;
    // Nothing was mirrored at the branch (x87 work may have come after it).
    X87Shape keep = x87_shape();
    x87_set_shape(X87Shape{0, 0, false, false, false, x.x87_live_unknown});
    // Registers kept back past the branch reach the record on this way out only.
    gpr_flush(c);
    emit_branch_exit(c, x.target);
    x87_set_shape(keep);
    if (x86p_emit_here(E(c)) - start > kColdExitRoom) E(c)->overflowed = 1;  // more than was counted
    take_running_totals(&now, c);
    *c = now;
  }
  t_cold.clear();
}

bool self_branch(const X86pTranslateContext* c, uint32_t target) {
  return target == c->block_eip && c->loop_ready && c->chain && c->leaf_calls == 0 && c->leaf_site_claims == 0;
}

bool inner_branch(const X86pTranslateContext* c, uint32_t target) {
  return target == c->inner_head && c->inner_ready && c->leaf_calls == 0 && c->leaf_site_claims == 0;
}

bool side_exit_is_cold(const X86pTranslateContext* c, uint32_t target) {
  return !self_branch(c, target) && !inner_branch(c, target) && !c->x87_used && !x87_state()->loaded &&
         x87_state()->depth == 0 && c->chain;
}

void emit_side_exit(X86pTranslateContext* c, int cc, uint32_t target) {
  bool inner = inner_branch(c, target);
  if (side_exit_is_cold(c, target)) {
    ColdExit x;
    x.at_branch = *c;
    x.epoch = x86p_emit_epoch(E(c));
    x.go = x86p_emit_jcc_rel32(E(c), cc);
    x.target = target;
    x.x87_live_unknown = x87_state()->live_unknown;
    t_cold.push_back(x);
    c->cold_exit_count++;
    c->tramp_estimate += kColdExitRoom;
    return;
  }
  // The exit path touches rax, rcx, r14 and the record's EIP only, so on the fall-through
  // path the cache registers, the lazy-flag record and the host flags are what they were
  // at the branch: carry the translation-time state over the join.
  uint32_t before = x86p_emit_epoch(E(c));
  bool cache_live = c->gpr_epoch == before;
  bool store_live = c->last_store_valid && c->last_store_epoch == before;
  X86pJumpSite stay = x86p_emit_jcc_rel32(E(c), cc ^ 1);
  if (inner) emit_inner_loop(c);
  else emit_branch_exit(c, target);
  x86p_emit_bind(E(c), stay);
  uint32_t now = x86p_emit_epoch(E(c));
  if (cache_live) c->gpr_epoch = now;
  if (store_live) c->last_store_epoch = now;
}

void emit_two_way_exit(X86pTranslateContext* c, uint32_t a, uint32_t b) {
  x86p_emit_test_r32_r32(E(c), kRax, kRax);
  emit_exits_on(c, kCcNE, a, b);
}

void emit_leaf_call(X86pTranslateContext* c, X86pJitLeafFn fn, uint32_t a, uint32_t b) {
  x87_cache_writeback(c);
  park_rdi(c);
  x86p_emit_mov_r64_r64(E(c), kRdi, kRbx);
  emit_call_helper(c, reinterpret_cast<const void*>(fn));
  c->leaf_calls++;
  emit_two_way_exit(c, a, b);
}

// A CALL's push of its return address: through ESP's cache register `sp` where the stack is
// reached in place (no other register touched), else through rsi.
static void emit_push_return_address(X86pTranslateContext* c, int sp, uint32_t ret_addr, uint32_t eip) {
  if (sp >= 0 && c->esp_lag_ok) {
    push_at_lag(c, sp, -1, true, ret_addr);
  } else if (sp >= 0) {
    x86p_emit_lea32_sib(E(c), sp, sp, -1, 0, -4);
    x86p_emit_set_index(E(c), sp);
    x86p_emit_store32_imm(E(c), kR14, 0, ret_addr);
    x86p_emit_set_index(E(c), -1);
    esp_written(c);
  } else {
    x86p_emit_mov_r32_imm32(E(c), kRsi, ret_addr);
    emit_push_rsi(c, eip);
  }
}

void emit_call_rel(X86pTranslateContext* c, uint32_t ret_addr, uint32_t target, uint32_t eip) {
  X86pJitLeafFn leaf = nullptr;
  if (c->leaf_resolver) leaf = c->leaf_resolver(target, c->leaf_user);
  // Flags held back to this call (def_to_jump): its target overwrites them first, so the
  // stores are made only on the exit's ways out to the engine, as for a JMP. The return
  // address then goes onto the stack through ESP's cache register, leaving every register
  // that may hold their values alone; where it cannot, they are stored here.
  int sp = c->flags_deferred && !leaf ? stack_in_place(c) : -1;
  if (c->flags_deferred && sp < 0) {
    emit_deferred_flags(c);
    c->flags_deferred = false;
  }
  emit_push_return_address(c, sp, ret_addr, eip);
  if (c->esp_lag_ok) {
    // The push ended a run at a lag: settled now, and stored, as a push out of a run is.
    c->esp_lag_ok = false;
    esp_settle(c);
    esp_written(c);
  }
  if (leaf) {
    x86p_emit_store32_imm(E(c), kRbx, cpu_eip_disp(), target);
    emit_leaf_call(c, leaf, ret_addr, target);
  } else if (sp >= 0) {
    emit_jump_exit(c, target);
  } else {
    emit_exit(c, target);
  }
}

void emit_call_followed(X86pTranslateContext* c, uint32_t ret_addr, uint32_t eip, uint32_t target) {
  int sp = stack_in_place(c);
  // Flags held back to a call into the block's own start go on to its loop in place, whose
  // ways out store them (the push through ESP's cache register leaves their registers alone).
  if (c->flags_deferred && !(c->def_to_jump && target == c->block_eip && sp >= 0)) {
    emit_deferred_flags(c);
    c->flags_deferred = false;
  }
  emit_push_return_address(c, sp, ret_addr, eip);
}

// The target of an indirect JMP or CALL into edx.
static void load_indirect_target(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip) {
  const X86pOperand* op = &insn->operands[0];
  if (op->type == 2) {
    emit_mem_prepare_guest(c, op, eip, 4, true, true);
    emit_load_host(c, kRdx, 4);
  } else {
    gpr_load(c, kRdx, op->reg, 4);
  }
}

void emit_call_indirect(X86pTranslateContext* c, const X86pInsn* insn, uint32_t ret_addr, uint32_t eip) {
  X86pEmitBuffer* e = E(c);
  load_indirect_target(c, insn, eip);
  x86p_emit_mov_r32_imm32(e, kRsi, ret_addr);
  emit_push_rsi(c, eip);
  X86pLeafSite* site = (c->leaf_sites && c->leaf_resolver) ? x86p_jit_leaf_sites_claim(c->leaf_sites) : nullptr;
  if (!site) {
    emit_slot_exit(c, kRdx, 1);
    return;
  }
  c->leaf_site_claims++;
  x87_cache_writeback(c);
  x86p_emit_mov_r64_imm64(e, kRax, reinterpret_cast<uint64_t>(site));
  x86p_emit_alu_r32_mem(e, kX64Cmp, kRdx, kRax, kLeafSiteTargetDisp);
  X86pJumpSite to_refill = x86p_emit_jcc_rel32(e, kCcNE);
  x86p_emit_load64(e, kRax, kRax, kLeafSiteLeafDisp);
  x86p_emit_alu_r64_imm8(e, kX64Cmp, kRax, 0);
  X86pJumpSite no_leaf = x86p_emit_jcc_rel32(e, kCcE);
  uint64_t call_step = x86p_emit_here(e);
  x86p_emit_store32(e, kRbx, cpu_eip_disp(), kRdx);
  park_rdi(c);
  x86p_emit_mov_r64_r64(e, kRdi, kRbx);
  emit_host_call(c, kRax);
  x86p_emit_test_r32_r32(e, kRax, kRax);
  X86pJumpSite declined = x86p_emit_jcc_rel32(e, kCcE);
  emit_exit(c, ret_addr);
  // Refill: ask the resolver while the site has had fewer than four fills. The call
  // clobbers edx, so the target is taken back from the record it was parked in.
  x86p_emit_bind(e, to_refill);
  x86p_emit_load32(e, kRcx, kRax, kLeafSiteFillsDisp);
  x86p_emit_alu_r32_imm32(e, kX64Cmp, kRcx, kLeafSiteMaxFills);
  X86pJumpSite exhausted = x86p_emit_jcc_rel32(e, kCcAE);
  x86p_emit_store32(e, kRbx, cpu_eip_disp(), kRdx);
  x86p_emit_mov_r32_r32(e, kRsi, kRdx);
  park_rdi(c);
  x86p_emit_mov_r64_r64(e, kRdi, kRax);
  emit_call_helper(c, reinterpret_cast<const void*>(&x86p_jit_leaf_site_fill));
  x86p_emit_load32(e, kRdx, kRbx, cpu_eip_disp());
  x86p_emit_alu_r64_imm8(e, kX64Cmp, kRax, 0);
  X86pJumpSite again = x86p_emit_jcc_rel32(e, kCcNE);
  x86p_emit_bind_to(e, again, call_step);
  x86p_emit_bind(e, declined);
  x86p_emit_load32(e, kRdx, kRbx, cpu_eip_disp());
  x86p_emit_bind(e, no_leaf);
  x86p_emit_bind(e, exhausted);
  gpr_forget(c);
  emit_slot_exit(c, kRdx, 1);
}

void emit_jmp_indirect(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip) {
  const X86pOperand* op = &insn->operands[0];
  // A target read from memory: straight from [r14 + address] where the view needs no check.
  if (op->type == 2) {
    emit_mem_prepare_guest(c, op, eip, 4);
    emit_load_host(c, kRdx, 4);
  } else {
    load_indirect_target(c, insn, eip);
  }
  bool table = op->type == 2 && op->index != 0xFF;
  // The index register picks the site cache's entry (32-bit addressing only).
  c->table_index = table && !op->addr16 && op->index < 8 ? uint8_t(op->index + 1) : 0;
  emit_slot_exit(c, kRdx, table ? kExitThroughTable : 1);
  c->table_index = 0;
  if (c->def_to_table) {
    // Stored on the exit's ways out (see def_to_table).
    c->flags_deferred = false;
    c->def_to_table = false;
  }
}

bool park_deferred_for_ret(X86pTranslateContext* c) {
  if (c->def_carry_later || c->def_result == kDeferRecompute) return false;
  const bool logic = (c->def_word & 0xFF) == kFlagsLogic;
  int8_t* fields[3] = {&c->def_result, logic ? nullptr : &c->def_first,
                       logic || c->def_second_imm ? nullptr : &c->def_second};
  const int spare[4] = {kR11, gpr_rdi_cached(c) ? -1 : kRdi, gpr_r10_cached(c) ? -1 : kR10,
                        gpr_r8_cached(c) ? -1 : kR8};
  auto is_spare = [&](int r) {
    for (int s : spare)
      if (s >= 0 && s == r) return true;
    return false;
  };
  // Where each value goes: a spare register no value is in nor goes to.
  int8_t to[3] = {-1, -1, -1};
  for (int k = 0; k < 3; k++) {
    if (!fields[k]) continue;
    if (*fields[k] < 0 && k == 1) continue;  // a first value of 0, stored as a constant
    if (*fields[k] < 0) return false;
    if (is_spare(*fields[k])) continue;
    for (int j = 0; j < k; j++)
      if (fields[j] && *fields[j] == *fields[k] && to[j] >= 0) to[k] = to[j];
    for (int s = 0; s < 4 && to[k] < 0; s++) {
      bool busy = spare[s] < 0;
      for (int j = 0; j < 3; j++) busy |= fields[j] && (*fields[j] == spare[s] || to[j] == spare[s]);
      if (!busy) to[k] = int8_t(spare[s]);
    }
    if (to[k] < 0) return false;
  }
  for (int k = 0; k < 3; k++) {
    if (!fields[k] || to[k] < 0) continue;
    bool moved = false;
    for (int j = 0; j < k; j++) moved |= fields[j] && to[j] == to[k];
    if (!moved) x86p_emit_mov_r32_r32(E(c), to[k], *fields[k]);
  }
  for (int k = 0; k < 3; k++)
    if (fields[k] && to[k] >= 0) *fields[k] = to[k];
  return true;
}

void emit_ret(X86pTranslateContext* c, uint32_t imm, uint32_t eip) {
  // Flags held back to the RET past POPs (def_to_ret): their values out of its way, or the
  // record gets them here where the stack is not reached in place.
  if (c->flags_deferred && c->def_to_ret &&
      (!stack_keeps_back(c) || !park_deferred_for_ret(c))) {
    emit_deferred_flags(c);
    c->flags_deferred = false;
  }
  if (int sp = stack_in_place(c); sp >= 0) {
    // The return address straight from [r14 + ESP's cache register + its lag].
    int32_t lag = c->esp_lag_ok ? c->esp_lag : 0;
    x86p_emit_set_index(E(c), sp);
    x86p_emit_load32(E(c), kRsi, kR14, lag);
    x86p_emit_set_index(E(c), -1);
    x86p_emit_lea32_sib(E(c), kRdx, sp, -1, 0, int32_t(uint32_t(lag) + imm + 4));
    c->esp_lag = 0;
    c->esp_dirty = false;
    gpr_store(c, kRegEsp, kRdx, 4);
    emit_slot_exit(c, kRsi, kExitReturn);
    c->flags_deferred = false;
    return;
  }
  if (c->flags_deferred) {
    emit_deferred_flags(c);
    c->flags_deferred = false;
  }
  gpr_load(c, kRax, kRegEsp, 4);
  emit_host_address(c, 4, eip);
  emit_load_host(c, kRsi, 4);
  x86p_emit_mov_r32_r32(E(c), kRdx, kRax);
  x86p_emit_alu_r32_imm32(E(c), kX64Add, kRdx, imm + 4);
  gpr_store(c, kRegEsp, kRdx, 4);
  emit_slot_exit(c, kRsi, kExitReturn);
}

void emit_loop(X86pTranslateContext* c, const X86pInsn* insn, uint32_t target, uint32_t next) {
  int kind = insn->kind == 48 ? 0 : insn->kind == 49 ? 1 : -1;
  x87_cache_writeback(c);
  x86p_emit_mov_r32_imm32(E(c), kRsi, insn->address_size == 16 ? 16 : 32);
  x86p_emit_mov_r32_imm32(E(c), kRdx, uint32_t(kind));
  park_rdi(c);
  x86p_emit_mov_r64_r64(E(c), kRdi, kRbx);
  emit_call_helper(c, reinterpret_cast<const void*>(&x86p_cpu_loop));
  emit_two_way_exit(c, target, next);
}

void emit_fault_tails(X86pTranslateContext* c) {
  X86pEmitBuffer* e = E(c);
  if (c->fault_count) {
    X86pJumpSite to_common[kMaxFaultSites];
    uint32_t njumps = 0;
    uint32_t i = 0;
    while (i < c->fault_count) {
      uint32_t eip = c->faults[i].eip;
      uint32_t j = i;
      while (j < c->fault_count && c->faults[j].eip == eip) x86p_emit_bind(e, c->faults[j++].site);
      x86p_emit_mov_r32_imm32(e, kR10, eip);
      if (j < c->fault_count) to_common[njumps++] = x86p_emit_jmp_rel32(e);
      i = j;
    }
    for (uint32_t k = 0; k < njumps; k++) x86p_emit_bind(e, to_common[k]);
    x87_cache_spill(c);
    emit_epilogue_from(c, kR10, kExitMemoryFault);
  }
  if (c->div_count) {
    for (uint32_t k = 0; k < c->div_count; k++) x86p_emit_bind(e, c->div_sites[k]);
    emit_epilogue_from(c, kR10, kExitDivide);
  }
}

void emit_tail_routines(X86pTranslateContext* c) {
  if (c->front_jump_count == 0) return;
  X86pEmitBuffer* e = E(c);
  uint64_t entry = x86p_jit_chain_entry_offset();
  if (entry >= 128) {
    e->overflowed = 1;
    return;
  }
  for (uint32_t k = 0; k < c->front_jump_count; k++) x86p_emit_bind(e, c->front_jumps[k]);
  // The entry's offset, 16 * ((eip >> 2) & (kFrontEntries - 1)), as (eip * 4) masked.
  static_assert(sizeof(X86pFrontEntry) == 16, "front entries are 16 bytes");
  x86p_emit_lea32_sib(e, kRdx, -1, kRax, 2, 0);
  x86p_emit_alu_r32_imm32(e, kX64And, kRdx, (kFrontEntries - 1) << 4);
  // esi carries ESP into the block it finds.
  x86p_emit_mov_r64_imm64(e, kRdi, reinterpret_cast<uint64_t>(c->chain->front));
  x86p_emit_alu_r64_r64(e, kX64Add, kRdx, kRdi);
  x86p_emit_alu_r64_mem(e, kX64Cmp, kRax, kRdx, 0);
  X86pJumpSite l1 = x86p_emit_jcc_rel32(e, kCcNE);
  x86p_emit_load64(e, kRdx, kRdx, 8);
  x86p_emit_alu_r64_imm8(e, kX64Cmp, kRdx, 0);
  X86pJumpSite l2 = x86p_emit_jcc_rel32(e, kCcE);
  x86p_emit_alu_r32_mem(e, kX64Cmp, kRax, kRcx, kChainStopDisp);
  X86pJumpSite l3 = x86p_emit_jcc_rel32(e, kCcE);
  x86p_emit_alu_r64_imm8(e, kX64Sub, kBudgetReg, 1);
  X86pJumpSite l4 = x86p_emit_jcc_rel32(e, kCcE);
  x86p_emit_alu_r64_imm8(e, kX64Add, kRdx, int8_t(entry));
  if (c->front_relinks) {
    // A slot word with kChainSlotRelink: slot (word - 1) takes the target and its chain
    // entry, as the engine links a slot whose plan the target does not share. The stop
    // test above keeps the run's stop address out of every slot, as the engine does.
    x86p_emit_test_r32_imm32(e, kR8, kChainSlotRelink);
    X86pJumpSite keep = x86p_emit_jcc_rel32(e, kCcE);
    x86p_emit_alu_r32_imm32(e, kX64And, kR8, ~kChainSlotRelink);
    x86p_emit_shift_r32_imm8(e, kShShl, kR8, 4);
    static_assert(sizeof(X86pChainSlot) == 16, "a chain slot is 16 bytes");
    x86p_emit_lea64_bi(e, kR8, kRcx, kR8);
    const int32_t before_first = int32_t(x86p_jit_chain_slot_disp(0)) - int32_t(sizeof(X86pChainSlot));
    x86p_emit_store64(e, kR8, before_first + int32_t(offsetof(X86pChainSlot, key)), kRax);
    x86p_emit_store64(e, kR8, before_first + int32_t(offsetof(X86pChainSlot, target)), kRdx);
    x86p_emit_bind(e, keep);
  }
  x86p_emit_jmp_r64(e, kRdx);
  x86p_emit_bind(e, l1);
  x86p_emit_bind(e, l2);
  x86p_emit_bind(e, l3);
  x86p_emit_bind(e, l4);
  // The engine links the pending slot as the exit's own word has it, without the bit.
  if (c->front_relinks) x86p_emit_alu_r32_imm32(e, kX64And, kR8, ~kChainSlotRelink);
  x86p_emit_store32(e, kRcx, kChainPendingDisp, kR8);
  emit_epilogue_from(c, kRax, kExitContinue);
}

// ---- CPU record layout as translated code sees it ----

int32_t cpu_reg_disp(int reg32) { return int32_t(offsetof(X86pCpu, regs) + 4 * reg32); }
int32_t cpu_eip_disp() { return int32_t(offsetof(X86pCpu, eip)); }
int32_t cpu_lazy_disp() { return int32_t(offsetof(X86pCpu, flags)); }
int32_t lazy_first_disp() { return cpu_lazy_disp() + int32_t(offsetof(X86pLazyFlags, first)); }
int32_t lazy_second_disp() { return cpu_lazy_disp() + int32_t(offsetof(X86pLazyFlags, second)); }
int32_t lazy_result_disp() { return cpu_lazy_disp() + int32_t(offsetof(X86pLazyFlags, result)); }
int32_t lazy_kind_disp() { return cpu_lazy_disp() + int32_t(offsetof(X86pLazyFlags, kind)); }
int32_t lazy_carry_disp() { return cpu_lazy_disp() + int32_t(offsetof(X86pLazyFlags, saved_carry)); }
int32_t cpu_df_disp() { return int32_t(offsetof(X86pCpu, df)); }
int32_t cpu_fs_disp() { return int32_t(offsetof(X86pCpu, fs_base)); }
int32_t cpu_gs_disp() { return int32_t(offsetof(X86pCpu, gs_base)); }
int32_t cpu_xmm_disp(int n) { return int32_t(offsetof(X86pCpu, xmm) + 16 * n); }
int32_t cpu_x87_disp() { return int32_t(offsetof(X86pCpu, x87)); }
int32_t cpu_budget_disp() { return int32_t(offsetof(X86pCpu, jit_budget)); }
int32_t cpu_stop_disp() { return int32_t(offsetof(X86pCpu, jit_stop)); }
