// x87 translation of each instruction form: which forms are translated, and for each the
// inline fast path on the host x87 (with its guards) and the slow path through the model.

#include <cstring>

#include "cpu/decoder.h"
#include "cpu/jit/jit_codegen.h"
#include "cpu/jit/jit_x87.h"

namespace {

inline X86pEmitBuffer* E(X86pTranslateContext* c) { return &c->e; }
inline bool is_mem(const X86pOperand& o) { return o.type == kX86pOpMem; }
inline bool is_st(const X86pOperand& o) { return o.type == kX86pOpSt; }

// Host memory forms at [r11]: opcode and /digit.
struct HostMem {
  uint8_t opcode, sub;
};
// Loads by operand: f32, f64, i16, i32, i64.
constexpr HostMem kLoadF32{0xD9, 0}, kLoadF64{0xDD, 0}, kLoadI16{0xDF, 0}, kLoadI32{0xDB, 0}, kLoadI64{0xDF, 5};
constexpr HostMem kLoadF80{0xDB, 5}, kStoreF80Pop{0xDB, 7}, kStoreI32Pop{0xDB, 3}, kStoreI64Pop{0xDF, 7};

HostMem load_form(const X86pOperand& o, bool integer) {
  if (integer) return o.size == 2 ? kLoadI16 : o.size == 4 ? kLoadI32 : kLoadI64;
  return o.size == 4 ? kLoadF32 : kLoadF64;
}

void host_mem(X86pTranslateContext* c, HostMem m, int base, int32_t disp) {
  x86p_emit_x87_m(E(c), m.opcode, m.sub, base, disp);
}

// A prepared memory operand: [r11], or where the view needs no bounds check [r14 + rax]
// (index rax, which must stay until the access and the guards), [r14 + a cache register]
// or [r14 + disp].
struct Operand {
  int base;
  int index;
  int32_t disp;
};

// The address an access through [r14 + rax] left in rax, for the next instruction's operand
// when it names the same address: valid only straight on from that access (nothing emitted
// since, no join, no slow path rejoining there), in the instruction right after it.
struct RaxAddress {
  bool pending;  // prepared into rax, its access not emitted yet
  bool valid;
  X86pOperand op;
  uint8_t base_slot, index_slot;
  uint64_t at;
  uint32_t epoch;
  size_t slow_paths;
  uint32_t next_eip;
};
thread_local RaxAddress t_rax;

// Where FNSTSW AX left the status word in eax (zero-extended), for a TEST of AH right
// after it: valid only straight on from there (nothing emitted since, no join).
struct StatusInRax {
  bool valid;
  uint64_t at;
  uint32_t epoch;
  uint32_t next_eip;
  size_t slow_paths;  // x87_slow_paths_pending() there
};
thread_local StatusInRax t_status;
// Where a compare's fast path left the status word it stored in esi (zero-extended), for
// an FNSTSW AX right after it; its slow path loads esi from the record before it rejoins.
thread_local StatusInRax t_status_esi;

bool same_address(const X86pOperand& a, const X86pOperand& b) {
  return a.segment == b.segment && a.base == b.base && a.index == b.index && a.displacement == b.displacement &&
         (a.index == 0xFF || a.scale == b.scale) && a.addr16 == b.addr16;
}

uint8_t slot_of(X86pTranslateContext* c, uint8_t g) { return g < 8 ? c->gpr_slot[g] : 0; }

bool rax_holds(X86pTranslateContext* c, const X86pOperand& o, uint32_t eip) {
  const RaxAddress& r = t_rax;
  return r.valid && r.at == x86p_emit_here(E(c)) && r.epoch == x86p_emit_epoch(E(c)) &&
         r.slow_paths == x87_slow_paths_pending() && r.next_eip == eip && same_address(r.op, o) &&
         r.base_slot == slot_of(c, o.base) && r.index_slot == slot_of(c, o.index);
}

void host_mem(X86pTranslateContext* c, HostMem m, const Operand& a) {
  if (a.index >= 0) x86p_emit_set_index(E(c), a.index);
  x86p_emit_x87_m(E(c), m.opcode, m.sub, a.base, a.disp);
  if (a.index >= 0) x86p_emit_set_index(E(c), -1);
  if (a.base == kR14 && a.index == kRax && t_rax.pending) {
    t_rax.pending = false;
    t_rax.valid = true;
    t_rax.at = x86p_emit_here(E(c));
    t_rax.epoch = x86p_emit_epoch(E(c));
    t_rax.slow_paths = x87_slow_paths_pending();
    t_rax.next_eip = x87_next_eip();
  }
}

// Prepared after the fast path's state load and mirror loads (which use rax and rcx), and
// noted in the fast path for its slow path, which takes the operand at r11.
Operand prepare(X86pTranslateContext* c, X87FastPath* f, const X86pOperand& o, uint32_t eip) {
  // Where the view needs no bounds check, an absolute address below 2 GiB is r14 plus a
  // displacement (the guest's address arithmetic cannot wrap there).
  const X86pMemDesc& md = c->md;
  Operand a{kR11, -1, 0};
  if (view_access_may_fault(&md, o.size)) x87_top_settle(c);  // a fault exit reads r15
  bool direct = !view_access_may_fault(&md, o.size) && md.guest_base == 0 && md.host_base > 0x7FFFFFFFull &&
                o.segment != 4 && o.segment != 5 && o.index == 0xFF;
  // What rax holds for [r14 + rax + disp]: the address, or where the guard page covers the
  // displacement (see emit_mem_prepare_direct) the address without it.
  auto direct_for = [&md](uint32_t n) {
    return !view_access_may_fault(&md, n) && md.guest_base == 0 && md.host_base > 0x7FFFFFFFull;
  };
  bool folds = o.segment != 4 && o.segment != 5 && !o.addr16 && o.displacement > 0 && (o.base < 8 || o.index < 8) &&
               direct_for(uint32_t(o.displacement) + o.size);
  X86pOperand in_rax = o;
  if (folds) in_rax.displacement = 0;
  bool again = direct_for(o.size) && rax_holds(c, in_rax, eip);
  t_rax.valid = t_rax.pending = false;
  if (direct && o.base == 0xFF && uint32_t(o.displacement) < 0x80000000u) {
    a = Operand{kR14, -1, int32_t(o.displacement)};
  } else if (again) {
    // The instruction before accessed the same address through rax, straight on to here.
    a = Operand{kR14, kRax, folds ? o.displacement : 0};
  } else if (emit_mem_prepare_direct(c, &o, eip, o.size, true, true)) {
    // [r14 + rax], [r14 + the cache register] for [reg] (x87 code writes no general
    // register), or either plus a displacement the guard page covers.
    c->host_direct = false;
    a = Operand{kR14, c->host_index, c->host_disp};
  } else {
    c->host_direct = false;
  }
  if (a.base == kR14 && a.index == kRax) {
    t_rax.pending = true;
    t_rax.op = in_rax;
    t_rax.base_slot = slot_of(c, o.base);
    t_rax.index_slot = slot_of(c, o.index);
  }
  if (a.base != kR11) {
    f->operand_to_r11 = true;
    f->operand_index = int8_t(a.index);
    f->operand_disp = a.disp;
  }
  return a;
}

// The operand at r11 from here on, for code that reads it with general instructions (before
// the fast path's first guard).
Operand operand_at_r11(X86pTranslateContext* c, X87FastPath* f, const Operand& a) {
  if (a.base == kR11) return a;
  if (a.index >= 0) x86p_emit_set_index(E(c), a.index);
  x86p_emit_lea64(E(c), kR11, kR14, a.disp);
  if (a.index >= 0) x86p_emit_set_index(E(c), -1);
  f->operand_to_r11 = false;
  return Operand{kR11, -1, 0};
}

// The unit in rdi, loaded last.
void unit_arg(X86pTranslateContext* c) { x86p_emit_lea64(E(c), kRdi, kRbx, x87_unit_disp()); }
void temp_arg(X86pTranslateContext* c, int reg) { x86p_emit_lea64(E(c), reg, kRsp, kX87Temp); }
// Registers kept back go to the record first (a slow path has none: its guard stored them).
void call(X86pTranslateContext* c, const void* fn) {
  gpr_flush(c);
  emit_call_helper(c, fn);
}

// Converts the memory operand at [r11] into the 80-bit temporary.
void operand_to_temp(X86pTranslateContext* c, const X86pOperand& o, bool integer) {
  host_mem(c, load_form(o, integer), kR11, 0);
  host_mem(c, kStoreF80Pop, kRsp, kX87Temp);
}

uint32_t st_index(const X86pOperand& o) { return o.reg & 7; }

// Register compared by FCOM forms without memory: the last ST operand that is not ST(0),
// ST(1) when none is named.
uint32_t compare_register(const X86pInsn* in) {
  for (uint32_t k = in->operand_count; k-- > 0;)
    if (is_st(in->operands[k]) && in->operands[k].reg != 0) return st_index(in->operands[k]);
  if (in->operand_count && is_st(in->operands[0])) return st_index(in->operands[0]);
  return 1;
}

// After a compare's fast path (x87_slow_path returned): the status word is in esi there.
void compare_done(X86pTranslateContext* c) {
  t_status_esi = StatusInRax{true, x86p_emit_here(E(c)), x86p_emit_epoch(E(c)), x87_next_eip(), x87_slow_paths_pending()};
}

// A compare's slow path after its helper: esi takes the status word as the fast path left it.
void status_to_esi(X86pTranslateContext* c) {
  x86p_emit_load16_zx(E(c), kRsi, kRbx, x87_field_disp(kX87FieldStatus));
}

// An ordered compare's C0 and C3 from the host flags of a FUCOMI of the guest's ST(0) (on
// the host's top) against the other operand into the status word: LAHF puts CF and ZF at
// C0's and C3's places of the word's high byte (in rax). An unordered result goes to the
// slow path first (rax may still hold the memory operand's offset at the guard).
void finish_compare(X86pTranslateContext* c, X87FastPath* f) {
  X86pEmitBuffer* e = E(c);
  x87_guard(c, f, kCcP);
  x86p_emit_byte(e, 0x9F);  // lahf
  x86p_emit_alu_r32_imm32(e, kX64And, kRax, 0x4100);
  x86p_emit_load16_zx(e, kRsi, kRbx, x87_field_disp(kX87FieldStatus));
  x86p_emit_alu_r32_imm32(e, kX64And, kRsi, 0xB8FF);
  x86p_emit_alu_r32_r32(e, kX64Or, kRsi, kRax);
  x86p_emit_store16_reg(e, kRbx, x87_field_disp(kX87FieldStatus), kRsi);
}

void host_pop(X86pTranslateContext* c) {
  x87_host(c, 0xDD, 0xD8);  // fstp st(0)
  x87_pop_bookkeeping(c);
}

// Register divisor guard: FLDZ, FUCOMIP against guest ST(k) (host ST(k+1)); ordered and
// equal goes to the slow path.
void guard_register_divisor(X86pTranslateContext* c, X87FastPath* f, uint32_t k) {
  x87_host(c, 0xD9, 0xEE);                   // fldz
  x87_host(c, 0xDF, uint8_t(0xE8 + k + 1));  // fucomip st(0), st(k+1)
  X86pJumpSite unordered = x86p_emit_jcc_rel32(E(c), kCcP);
  x87_guard(c, f, kCcE);
  x86p_emit_bind(E(c), unordered);
}

void guard_memory_divisor(X86pTranslateContext* c, X87FastPath* f, const X86pOperand& o, bool integer) {
  X86pEmitBuffer* e = E(c);
  if (integer) {
    if (o.size == 2) x86p_emit_load16_zx(e, kRax, kR11, 0);
    else x86p_emit_load32(e, kRax, kR11, 0);
    x86p_emit_test_r32_r32(e, kRax, kRax);
  } else if (o.size == 4) {
    x86p_emit_load32(e, kRax, kR11, 0);
    x86p_emit_alu_r32_imm32(e, kX64And, kRax, 0x7FFFFFFF);
  } else {
    x86p_emit_load32(e, kRax, kR11, 4);
    x86p_emit_alu_r32_imm32(e, kX64And, kRax, 0x7FFFFFFF);
    x86p_emit_alu_r32_mem(e, kX64Or, kRax, kR11, 0);
  }
  x87_guard(c, f, kCcE);
}

// ---- forms ----

bool arith_is_emittable(const X86pInsn* in) {
  const X86pOperand* o = in->operands;
  if (in->operand_count == 1 && is_mem(o[0])) {
    if (in->x87_int_operand) return o[0].size == 2 || o[0].size == 4;
    return o[0].size == 4 || o[0].size == 8;
  }
  if (in->operand_count == 1 && is_st(o[0])) return true;
  return in->operand_count == 2 && is_st(o[0]) && is_st(o[1]) && (o[0].reg == 0 || o[1].reg == 0);
}

void emit_arith_mem(X86pTranslateContext* c, const X86pInsn* in, uint32_t eip) {
  const X86pOperand& o = in->operands[0];
  bool integer = in->x87_int_operand != 0;
  uint32_t op = in->x87_arith & 3;
  bool rev = in->x87_reversed != 0;
  X87FastPath f;
  x87_fast_begin(c, &f);
  x87_mirror(c, 0);
  Operand a = prepare(c, &f, o, eip);
  if (op == kX87Div && !rev) a = operand_at_r11(c, &f, a);  // the divisor guard reads it
  x87_guard_control(c, &f);
  x87_guard_census(c, &f);
  x87_guard_valid(c, &f, 0);
  x87_guard_test(c, &f);
  if (op == kX87Div) {
    if (rev) guard_register_divisor(c, &f, 0);
    else guard_memory_divisor(c, &f, o, integer);
  }
  static const uint8_t kSub[4][2] = {{0, 0}, {4, 5}, {1, 1}, {6, 7}};
  uint8_t opcode = integer ? (o.size == 2 ? 0xDE : 0xDA) : (o.size == 4 ? 0xD8 : 0xDC);
  host_mem(c, HostMem{opcode, kSub[op][rev]}, a);
  X87CacheState* s = x87_state();
  s->dirty |= 1;
  X86pOperand mo = o;
  HostMem form{opcode, kSub[op][rev]};
  auto compute = [form](X86pTranslateContext* c) {
    x87_host(c, 0xD9, 0xC0);  // fld st(0): the form on a copy of ST(0)
    host_mem(c, form, kR11, 0);
  };
  x87_slow_path_rounded(c, &f, [mo, integer, op, rev](X86pTranslateContext* c) {
    uint32_t real_size = integer ? 0 : mo.size;
    if (integer) {
      operand_to_temp(c, mo, integer);
    } else {
      // A real operand's bits go to the temporary unchanged, for the model to read (a load
      // as a real would quieten a signalling NaN, see jit_x87_arith_f80): an integer load
      // and store of its width, exact for every bit pattern.
      host_mem(c, mo.size == 8 ? kLoadI64 : kLoadI32, kR11, 0);
      host_mem(c, mo.size == 8 ? kStoreI64Pop : kStoreI32Pop, kRsp, kX87Temp);
    }
    temp_arg(c, kRdx);
    x86p_emit_mov_r32_imm32(E(c), kRsi, op | (rev ? 1u << 16 : 0) | (real_size << 17));
    unit_arg(c);
    call(c, reinterpret_cast<const void*>(&jit_x87_arith_f80));
  }, compute, 0, 0);
}

void emit_arith_reg(X86pTranslateContext* c, const X86pInsn* in) {
  const X86pOperand* o = in->operands;
  uint32_t dst = in->operand_count == 2 ? st_index(o[0]) : 0;
  uint32_t src = in->operand_count == 2 ? st_index(o[1]) : st_index(o[0]);
  uint32_t op = in->x87_arith & 3;
  bool rev = in->x87_reversed != 0;
  uint32_t pops = in->x87_pops;
  uint32_t other = dst ? dst : src;
  bool fast = other <= 6 && ((pops == 0 && (dst == 0 || src == 0)) || (pops == 1 && src == 0 && dst >= 1));
  auto slow = [src, pops, op, dst, rev](X86pTranslateContext* c) {
    x86p_emit_mov_r32_imm32(E(c), kRdx, src | (pops << 8));
    x86p_emit_mov_r32_imm32(E(c), kRsi, op | (dst << 8) | (rev ? 1u << 16 : 0));
    unit_arg(c);
    call(c, reinterpret_cast<const void*>(&jit_x87_arith_reg));
  };
  if (!fast) {
    x87_slow_only(c);
    slow(c);
    return;
  }
  X87FastPath f;
  x87_fast_begin(c, &f);
  x87_mirror(c, other);
  x87_guard_control(c, &f);
  x87_guard_census(c, &f);
  x87_guard_valid(c, &f, 0);
  if (other) x87_guard_valid(c, &f, other);
  x87_guard_test(c, &f);
  if (op == kX87Div) guard_register_divisor(c, &f, rev ? dst : src);
  // Second byte by operation for ST(0) op ST(i) (D8) and for ST(i) op ST(0) (DC, DE).
  static const uint8_t kToSt0[4][2] = {{0xC0, 0xC0}, {0xE0, 0xE8}, {0xC8, 0xC8}, {0xF0, 0xF8}};
  static const uint8_t kToSti[4][2] = {{0xC0, 0xC0}, {0xE8, 0xE0}, {0xC8, 0xC8}, {0xF8, 0xF0}};
  X87CacheState* s = x87_state();
  if (dst == 0) {
    x87_host(c, 0xD8, uint8_t(kToSt0[op][rev] + src));
    s->dirty |= 1;
  } else {
    x87_host(c, pops ? 0xDE : 0xDC, uint8_t(kToSti[op][rev] + dst));
    s->dirty |= 1u << dst;
    if (pops) {
      s->dirty |= 1;  // the host popped; the bookkeeping below shifts the mirror
      x87_pop_bookkeeping(c);
    }
  }
  // The same operation on a copy of the destination pushed on top: ST(0) op ST(src) with
  // ST(src) one further down, or ST(dst) op ST(0) with ST(0) at ST(1).
  uint8_t second = uint8_t(kToSt0[op][rev] + (dst == 0 ? src : 0) + 1);
  auto compute = [dst, second](X86pTranslateContext* c) {
    x87_host(c, 0xD9, uint8_t(0xC0 + dst));  // fld st(dst)
    x87_host(c, 0xD8, second);
  };
  x87_slow_path_rounded(c, &f, slow, compute, dst, pops);
}

bool load_is_emittable(const X86pInsn* in) {
  if (in->operand_count != 1) return false;
  const X86pOperand& o = in->operands[0];
  if (in->x87_op == kX86pFild) return is_mem(o) && (o.size == 2 || o.size == 4 || o.size == 8);
  return is_st(o) || (is_mem(o) && (o.size == 4 || o.size == 8));
}

void emit_load(X86pTranslateContext* c, const X86pInsn* in, uint32_t eip) {
  const X86pOperand& o = in->operands[0];
  X87CacheState* s = x87_state();
  s->loads++;
  if (is_mem(o)) {
    bool integer = in->x87_op == kX86pFild;
    X87FastPath f;
    x87_fast_begin(c, &f);
    Operand a = prepare(c, &f, o, eip);
    x87_guard_room(c, &f);
    x87_push_bookkeeping(c);
    host_mem(c, load_form(o, integer), a);
    X86pOperand mo = o;
    x87_slow_path(c, &f, [mo, integer](X86pTranslateContext* c) {
      operand_to_temp(c, mo, integer);
      temp_arg(c, kRsi);
      unit_arg(c);
      call(c, reinterpret_cast<const void*>(&jit_x87_push_f80));
    });
    s->loads_inline++;
    return;
  }
  uint32_t i = st_index(o);
  auto slow = [i](X86pTranslateContext* c) {
    x86p_emit_mov_r32_imm32(E(c), kRsi, i);
    unit_arg(c);
    call(c, reinterpret_cast<const void*>(&jit_x87_push_st));
  };
  if (i == 7) {
    x87_slow_only(c);
    slow(c);
    return;
  }
  X87FastPath f;
  x87_fast_begin(c, &f);
  x87_guard_valid(c, &f, i);
  x87_guard_room(c, &f);  // tests ST(i) first
  uint32_t cached = s->depth == kX87MirrorMax ? kX87MirrorMax - 1 : s->depth;
  x87_push_bookkeeping(c);
  if (i < cached) {
    x87_host(c, 0xD9, uint8_t(0xC0 + i));  // fld st(i)
  } else {
    x87_slot_address(c, kRsi, i + 1);  // the old ST(i), numbered after the push
    host_mem(c, kLoadF80, kRsi, x87_field_disp(kX87FieldRegs));
  }
  x87_slow_path(c, &f, slow);
  s->loads_inline++;
}

// A push onto a full mirror followed by a register compare that pops the pushed value
// (FCOMP ST(i), FCOMPP), on its fast path: the compare needs no host register of its own,
// so the mirror may hold all eight until it pops. Not where an arm joins at the compare
// or a loop comes back to it.
bool register_is_emittable(const X86pInsn* in);

bool popped_by_next_compare(const X86pTranslateContext* c) {
  if (x87_state()->depth != kX87MirrorMax) return false;
  uint32_t next = x87_next_eip();
  X86pInsn nx;
  if (!x87_next_insn(c, &nx) || nx.kind != kX86pKindX87 || nx.x87_op != kX86pFcom || !register_is_emittable(&nx))
    return false;
  if (x87_join_waits_at(next) || (c->inner_head && c->inner_head == next)) return false;
  uint32_t i = compare_register(&nx);
  return i >= 1 && i <= 6 && (nx.x87_pops == 1 || (nx.x87_pops == 2 && i == 1));
}

void emit_constant(X86pTranslateContext* c, const X86pInsn* in) {
  uint32_t op = in->x87_op;
  auto slow = [op](X86pTranslateContext* c) {
    x86p_emit_mov_r32_imm32(E(c), kRsi, op);
    unit_arg(c);
    call(c, reinterpret_cast<const void*>(&x86p_x87_push_constant));
  };
  if (op != kX86pFldz && op != kX86pFld1) {
    x87_slow_only(c);
    slow(c);
    return;
  }
  X87FastPath f;
  x87_fast_begin(c, &f);
  x87_guard_room(c, &f);
  x87_push_bookkeeping(c, popped_by_next_compare(c));
  x87_host(c, 0xD9, op == kX86pFldz ? 0xEE : 0xE8);
  x87_slow_path(c, &f, slow);
}

void emit_store_reg(X86pTranslateContext* c, const X86pInsn* in) {
  uint32_t i = st_index(in->operands[0]);
  uint32_t pops = in->x87_pops;
  X87CacheState* s = x87_state();
  s->stores++;
  s->stores_inline++;
  X87FastPath f;
  x87_fast_begin(c, &f);
  x87_mirror(c, 0);
  x87_guard_valid(c, &f, 0);
  x87_guard_test(c, &f);
  // FSTP ST(i) of a mirrored register is one host FSTP ST(i).
  bool store_pop = i && pops && i < s->depth;
  if (i < s->depth) {
    if (i) x87_host(c, 0xDD, uint8_t((store_pop ? 0xD8 : 0xD0) + i));  // fstp st(i) or fst st(i)
    s->dirty |= 1u << i;
  } else {
    x87_host(c, 0xD9, 0xC0);  // fld st(0)
    x87_slot_address(c, kRsi, i);
    host_mem(c, kStoreF80Pop, kRsi, x87_field_disp(kX87FieldRegs));
  }
  if (i) x87_mark_valid(c, i);
  if (store_pop) x87_pop_bookkeeping(c);
  else if (pops) host_pop(c);
  x87_slow_path(c, &f, [pops, i](X86pTranslateContext* c) {
    x86p_emit_mov_r32_imm32(E(c), kRdx, pops);
    x86p_emit_mov_r32_imm32(E(c), kRsi, i);
    unit_arg(c);
    call(c, reinterpret_cast<const void*>(&jit_x87_store_reg));
  });
}

bool store_mem_is_emittable(const X86pInsn* in) {
  if (in->operand_count != 1 || !is_mem(in->operands[0])) return false;
  uint32_t n = in->operands[0].size;
  if (in->x87_op == kX86pFist) return n == 2 || n == 4 || n == 8;
  return n == 4 || n == 8;
}

// Slow memory store: the model converts ST(0) into [rsp+8] and pops; an empty ST(0) stores
// the indefinite, or nothing where IE is unmasked. The operand at r11 was prepared (and
// bounds-checked) before.
void store_mem_slow(X86pTranslateContext* c, uint32_t kind, uint32_t width, uint32_t pops) {
  X86pEmitBuffer* e = E(c);
  x86p_emit_store64(e, kRsp, kFrameAddrSlot, kR11);
  temp_arg(c, kRdx);
  x86p_emit_mov_r32_imm32(e, kRsi, kind | (pops << 8));
  unit_arg(c);
  call(c, reinterpret_cast<const void*>(&jit_x87_store_bits));
  x86p_emit_test_r32_r32(e, kRax, kRax);
  X86pJumpSite skip = x86p_emit_jcc_rel32(e, kCcE);
  x86p_emit_load64(e, kR11, kRsp, kFrameAddrSlot);
  if (width == 8) {
    x86p_emit_load64(e, kRcx, kRsp, kX87Temp);
    x86p_emit_store64(e, kR11, 0, kRcx);
  } else {
    x86p_emit_load32(e, kRcx, kRsp, kX87Temp);
    emit_store_r11(c, kRcx, int(width));
  }
  x86p_emit_bind(e, skip);
}

// FIST, FISTP: the host converts a copy of ST(0) straight into the operand at r11,
// truncating with FISTTP when the guest's rounding control is toward zero (as float-to-int
// casts set it) or rounding with FISTP when it equals the host's. A value that does not fit
// the width stores the integer indefinite, as the model does under any exception mask; the
// model takes over there (it stores again, and sets IE), for every other rounding control
// and for an empty ST(0).
void emit_store_integer(X86pTranslateContext* c, const X86pOperand& o, uint32_t eip, uint32_t pops) {
  X86pEmitBuffer* e = E(c);
  uint32_t width = o.size;
  x87_state()->stores_inline++;
  X87FastPath f;
  x87_fast_begin(c, &f);
  x87_mirror(c, 0);
  Operand a = prepare(c, &f, o, eip);
  // Host forms by width: FISTTP and FISTP (both popping the copy).
  const HostMem truncate = width == 2 ? HostMem{0xDF, 1} : width == 4 ? HostMem{0xDB, 1} : HostMem{0xDD, 1};
  const HostMem round = width == 2 ? HostMem{0xDF, 3} : width == 4 ? HostMem{0xDB, 3} : HostMem{0xDF, 7};
  // The guest's rounding control from r15, which the fast path's start made current (the
  // control word xor the host's; no wait for the store of an FLDCW just before). One test
  // for the usual case, ST(0) valid and rounding toward zero (bit 0 of r15 is set where
  // ST(0) is empty); the other way, all clear means the host's rounding. The truncating
  // conversion is the one the branch goes to, so that it falls through to the check after
  // both.
  uint32_t host_rc = c->host_state & 0x0C00;
  x86p_emit_mov_r32_r32(e, kRcx, kR15);
  if (x87_state()->known_set & 1) x87_top_settle(c);  // ST(0) forced empty: r15b shows it once settled
  uint32_t st0_empty = (x87_state()->known_clear & 1) ? 0 : x87_r15_bits(1);
  x86p_emit_alu_r32_imm32(e, kX64And, kRcx, (0x0C00u << kX87R15ControlShift) | st0_empty);
  x86p_emit_alu_r32_imm32(e, kX64Cmp, kRcx, (0x0C00u ^ host_rc) << kX87R15ControlShift);
  X86pJumpSite truncating = x86p_emit_jcc_rel32(e, kCcE);
  x86p_emit_test_r32_r32(e, kRcx, kRcx);
  x87_guard(c, &f, kCcNE);
  x87_host(c, 0xD9, 0xC0);  // fld st(0)
  host_mem(c, round, a);
  X86pJumpSite converted = x86p_emit_jmp_rel32(e);
  x86p_emit_bind(e, truncating);
  x87_host(c, 0xD9, 0xC0);  // fld st(0)
  host_mem(c, truncate, a);
  x86p_emit_bind(e, converted);
  // The integer indefinite: the value did not fit (or was one the model must look at).
  if (a.index >= 0) x86p_emit_set_index(e, a.index);
  if (width == 4) {
    x86p_emit_alu_m32_imm32(e, kX64Cmp, a.base, a.disp, 0x80000000u);
  } else if (width == 2) {
    x86p_emit_load16_zx(e, kRcx, a.base, a.disp);
    x86p_emit_alu_r32_imm32(e, kX64Cmp, kRcx, 0x8000);
  } else {
    x86p_emit_mov_r64_imm64(e, kRcx, 0x8000000000000000ull);
    x86p_emit_alu_r64_mem(e, kX64Cmp, kRcx, a.base, a.disp);
  }
  if (a.index >= 0) x86p_emit_set_index(e, -1);
  x87_guard(c, &f, kCcE);
  for (uint32_t k = 0; k < pops; k++) host_pop(c);
  x87_slow_path(c, &f, [width, pops](X86pTranslateContext* c) { store_mem_slow(c, width, width, pops); });
}

void emit_store_mem(X86pTranslateContext* c, const X86pInsn* in, uint32_t eip) {
  const X86pOperand& o = in->operands[0];
  uint32_t pops = in->x87_pops;
  X87CacheState* s = x87_state();
  s->stores++;
  if (in->x87_op == kX86pFist) {
    emit_store_integer(c, o, eip, pops);
    return;
  }
  s->stores_inline++;
  X87FastPath f;
  x87_fast_begin(c, &f);
  x87_mirror(c, 0);
  Operand a = prepare(c, &f, o, eip);
  // A narrowing store rounds by the rounding control alone, whatever the precision control.
  x87_guard_rounding(c, &f);
  x87_guard_valid(c, &f, 0);
  x87_guard_test(c, &f);
  uint8_t opcode = o.size == 4 ? 0xD9 : 0xDD;
  // The popped value leaves the guest's stack too: no write-back of it either way.
  if (pops) {
    host_mem(c, HostMem{opcode, 3}, a);  // fstp
    x87_pop_bookkeeping(c);
  } else {
    host_mem(c, HostMem{opcode, 2}, a);  // fst
  }
  uint32_t size = o.size;
  x87_slow_path(c, &f, [size, pops](X86pTranslateContext* c) { store_mem_slow(c, 0x10 | size, size, pops); });
}

bool compare_mem_is_emittable(const X86pInsn* in) {
  if (in->operand_count != 1 || !is_mem(in->operands[0]) || in->x87_pops > 1) return false;
  uint32_t n = in->operands[0].size;
  return in->x87_int_operand ? (n == 2 || n == 4) : (n == 4 || n == 8);
}

void emit_compare_mem(X86pTranslateContext* c, const X86pInsn* in, uint32_t eip) {
  const X86pOperand& o = in->operands[0];
  bool integer = in->x87_int_operand != 0;
  uint32_t pops = in->x87_pops;
  X87CacheState* s = x87_state();
  s->compares++;
  s->compares_inline++;
  X87FastPath f;
  x87_fast_begin(c, &f);
  x87_mirror(c, 0);
  Operand a = prepare(c, &f, o, eip);
  x87_guard_valid(c, &f, 0);
  x87_guard_test(c, &f);
  host_mem(c, load_form(o, integer), a);
  // Guest ST(0) against the operand with ST(0) on the host's top, so that the carry is C0
  // and LAHF takes the codes; the x87 stores leave the host flags alone, so the stack is
  // back as it was before the guard (which the slow path expects).
  x87_host(c, 0xD9, 0xC9);  // fxch st(1)
  x87_host(c, 0xDB, 0xE9);  // fucomi st(0), st(1)
  x87_host(c, 0xDD, 0xD9);  // fstp st(1): the operand off
  finish_compare(c, &f);
  if (pops) host_pop(c);
  X86pOperand mo = o;
  x87_slow_path(c, &f, [mo, integer, pops](X86pTranslateContext* c) {
    operand_to_temp(c, mo, integer);
    x86p_emit_mov_r32_imm32(E(c), kRdx, pops);
    temp_arg(c, kRsi);
    unit_arg(c);
    call(c, reinterpret_cast<const void*>(&jit_x87_compare_f80));
    status_to_esi(c);
  });
  compare_done(c);
}

bool register_is_emittable(const X86pInsn* in) {
  switch (in->x87_op) {
    case kX86pFchs:
    case kX86pFabs:
    case kX86pFtst:
      return in->operand_count == 0;
    case kX86pFcom:
    case kX86pFxch:
      for (uint32_t k = 0; k < in->operand_count; k++)
        if (!is_st(in->operands[k])) return false;
      return in->operand_count <= 2;
    default:
      return false;
  }
}

void emit_register(X86pTranslateContext* c, const X86pInsn* in) {
  X87CacheState* s = x87_state();
  uint32_t op = in->x87_op;
  uint32_t i = (op == kX86pFcom || op == kX86pFxch) ? compare_register(in) : 1;
  uint32_t pops = in->x87_pops;
  auto slow = [op, i, pops](X86pTranslateContext* c) {
    X86pEmitBuffer* e = E(c);
    const void* fn = nullptr;
    if (op == kX86pFcom) {
      x86p_emit_mov_r32_imm32(e, kRdx, pops);
      x86p_emit_mov_r32_imm32(e, kRsi, i);
      fn = reinterpret_cast<const void*>(&x86p_x87_compare_register);
    } else if (op == kX86pFxch) {
      x86p_emit_mov_r32_imm32(e, kRsi, i);
      fn = reinterpret_cast<const void*>(&x86p_x87_exchange);
    } else if (op == kX86pFtst) {
      fn = reinterpret_cast<const void*>(&x86p_x87_test);
    } else {
      x86p_emit_mov_r32_imm32(e, kRsi, op == kX86pFabs ? 1 : 0);
      fn = reinterpret_cast<const void*>(&x86p_x87_sign);
    }
    unit_arg(c);
    call(c, fn);
    if (op == kX86pFcom) status_to_esi(c);
  };
  bool fast = op != kX86pFtst && i <= 6 && !(op == kX86pFcom && pops == 2 && i != 1) && i >= 1;
  if (op == kX86pFcom) s->compares++;
  if (!fast) {
    x87_slow_only(c);
    slow(c);
    return;
  }
  if (op == kX86pFcom) s->compares_inline++;
  X87FastPath f;
  x87_fast_begin(c, &f);
  bool two = op == kX86pFcom || op == kX86pFxch;
  x87_mirror(c, two ? i : 0);
  x87_guard_valid(c, &f, 0);
  if (two) x87_guard_valid(c, &f, i);
  x87_guard_test(c, &f);
  if (op == kX86pFcom) {
    x87_host(c, 0xDB, uint8_t(0xE8 + i));  // fucomi st(0), st(i)
    finish_compare(c, &f);
    for (uint32_t k = 0; k < pops; k++) host_pop(c);
  } else if (op == kX86pFxch) {
    x87_host(c, 0xD9, uint8_t(0xC8 + i));
    s->dirty |= 1u | (1u << i);
  } else {
    x87_host(c, 0xD9, op == kX86pFchs ? 0xE0 : 0xE1);
    s->dirty |= 1;
  }
  x87_slow_path(c, &f, slow);
  if (op == kX86pFcom) compare_done(c);
}

// Functions of ST(0) alone run on the host unit: FSQRT, and FSIN and FCOS, which set C1 and
// C2 (C2: the operand is out of range and stays) and leave C0 and C3 as they were, so the
// guest takes those two from the host.
struct X87UnaryFn {
  uint32_t fn;
  uint8_t op;
  uint32_t status_taken;
};
constexpr X87UnaryFn kX87UnaryFns[] = {
    {kX87Fsqrt, 0xFA, kX87StatusC1},
    {kX87Fsin, 0xFE, kX87StatusC1 | kX87StatusC2},
    {kX87Fcos, 0xFF, kX87StatusC1 | kX87StatusC2},
};

const X87UnaryFn* unary_fn(uint32_t fn) {
  for (const X87UnaryFn& u : kX87UnaryFns)
    if (u.fn == fn) return &u;
  return nullptr;
}

void emit_unary_fn(X86pTranslateContext* c, const X87UnaryFn& u) {
  X86pEmitBuffer* e = E(c);
  X87FastPath f;
  x87_fast_begin(c, &f);
  x87_mirror(c, 0);
  x87_guard_control(c, &f);
  x87_guard_valid(c, &f, 0);
  x87_guard_test(c, &f);
  x87_host(c, 0xD9, u.op);
  x87_state()->dirty |= 1;
  x87_host(c, 0xDF, 0xE0);  // fnstsw ax
  x86p_emit_alu_r32_imm32(e, kX64And, kRax, u.status_taken);
  x86p_emit_load16_zx(e, kRdx, kRbx, x87_field_disp(kX87FieldStatus));
  x86p_emit_alu_r32_imm32(e, kX64And, kRdx, 0xFFFFu & ~u.status_taken);
  x86p_emit_alu_r32_r32(e, kX64Or, kRdx, kRax);
  x86p_emit_store16_reg(e, kRbx, x87_field_disp(kX87FieldStatus), kRdx);
  uint32_t fn = u.fn;
  auto slow = [fn](X86pTranslateContext* c) {
    x86p_emit_mov_r32_imm32(E(c), kRsi, fn);
    unit_arg(c);
    call(c, reinterpret_cast<const void*>(&x86p_x87_apply_fn));
  };
  if (fn != kX87Fsqrt) {
    x87_slow_path(c, &f, slow);
    return;
  }
  // The square root is correctly rounded like the arithmetic forms: under a 53-bit
  // precision control it takes their rounded way, with its C1.
  auto compute = [](X86pTranslateContext* c) {
    x87_host(c, 0xD9, 0xC0);  // fld st(0)
    x87_host(c, 0xD9, 0xFA);  // fsqrt
    x87_host(c, 0xDF, 0xE0);  // fnstsw ax
    x86p_emit_store16_reg(E(c), kRsp, kX87ComputeStatus, kRax);
  };
  x87_slow_path_rounded(c, &f, slow, compute, 0, 0, true);
}

void emit_status_ax(X86pTranslateContext* c, uint32_t eip) {
  X86pEmitBuffer* e = E(c);
  const StatusInRax& t = t_status_esi;
  // Straight after a compare the word is still in esi (no round trip through the record).
  bool in_esi = t.valid && t.epoch == x86p_emit_epoch(e) && t.next_eip == eip && t.at <= e->length &&
                jit_host_code_keeps(c, t.at, kRsi);
  // TOP in bits 11-13 of ecx.
  if (const X87CacheState* s = x87_state(); s->loaded) {
    // From r15 with its lag taken off in the copy (r15 itself settles where something reads
    // its fields).
    if (uint32_t lag = uint32_t(s->lag.top) & 7)
      x86p_emit_lea32_sib(e, kRcx, kR15, -1, 0, int32_t(0u - (lag << kX87R15TopShift)));  // mod 2^32
    else
      x86p_emit_mov_r32_r32(e, kRcx, kR15);
    x86p_emit_shift_r32_imm8(e, kShShr, kRcx, kX87R15TopShift - 11);
    x86p_emit_alu_r32_imm32(e, kX64And, kRcx, 0x3800);
  } else {
    x86p_emit_load8_zx(e, kRcx, kRbx, x87_field_disp(kX87FieldTop));
    x86p_emit_alu_r32_imm32(e, kX64And, kRcx, 7);
    x86p_emit_shift_r32_imm8(e, kShShl, kRcx, 11);
  }
  // The record's word keeps TOP's bits clear (X86pX87::status), and so does every compare's
  // merge into it: TOP is added in as it stands.
  if (in_esi) {
    x86p_emit_lea32_sib(e, kRax, kRsi, kRcx, 0, 0);
  } else {
    x86p_emit_load16_zx(e, kRax, kRbx, x87_field_disp(kX87FieldStatus));
    x86p_emit_alu_r32_r32(e, kX64Or, kRax, kRcx);
  }
  gpr_store(c, 0, kRax, 2);
  t_status = StatusInRax{true, x86p_emit_here(e), x86p_emit_epoch(e), x87_next_eip(), x87_slow_paths_pending()};
}

// FLDCW and FNSTCW: a plain load or store of the word, [r14 + rax] where the view needs
// no bounds check; inside a stretch the word lives in r15.
void emit_control(X86pTranslateContext* c, const X86pInsn* in, uint32_t eip) {
  X86pEmitBuffer* e = E(c);
  if (view_access_may_fault(&c->md, 2)) x87_top_settle(c);  // a fault exit reads r15
  emit_mem_prepare_direct(c, &in->operands[0], eip, 2);
  if (in->x87_op == kX86pFldcw) {
    emit_load_host(c, kRax, 2);
    if (!x87_state()->loaded) x86p_emit_store16_reg(e, kRbx, x87_field_disp(kX87FieldControl), kRax);
    x87_control_change(c, kRax);
  } else {
    x87_control_to(c, kRdx);
    emit_store_host(c, kRdx, 2);
  }
}

}  // namespace

void x87_paths_begin() {
  t_rax = RaxAddress{};
  t_status = StatusInRax{};
  t_status_esi = StatusInRax{};
}

namespace {

// Whether the guest instructions from `from` up to `to` (straight on) leave AX alone: x87
// instructions but FNSTSW, SETcc of another byte register or of memory, and NOPs.
bool keeps_ax_between(const X86pTranslateContext* c, uint32_t from, uint32_t to) {
  for (uint32_t at = from, k = 0; at != to; k++) {
    if (at > to || k >= 4) return false;
    uint8_t bytes[kX86pMaxInsnBytes];
    X86pInsn in;
    uint32_t got = jit_fetch(c->mem, at, bytes);
    if (!got || !x86p_decode(bytes, got, &in) || !in.length) return false;
    const X86pOperand& o = in.operands[0];
    bool keeps = (in.kind == kX86pKindX87 && in.x87_op != kX86pFnstsw) || in.kind == kX86pKindNop ||
                 (in.kind == kX86pKindSetcc && in.operand_count >= 1 &&
                  (o.type == kX86pOpMem || (o.type == kX86pOpReg && o.size == 1 && (o.reg & 3) != 0)));
    if (!keeps) return false;
    at += in.length;
  }
  return true;
}

}  // namespace

bool x87_status_in_rax(const X86pTranslateContext* c, uint32_t eip) {
  const StatusInRax& t = t_status;
  if (!t.valid || t.epoch != x86p_emit_epoch(&c->e) || t.at > c->e.length || t.slow_paths != x87_slow_paths_pending())
    return false;
  // Straight on from FNSTSW, or past instructions that leave AX alone and whose code leaves
  // rax alone (no branch, no call: a slow path or routine could change it).
  return (t.next_eip == eip || keeps_ax_between(c, t.next_eip, eip)) && jit_host_code_keeps(c, t.at, kRax);
}

int x87_form_is_emittable(const X86pInsn* in) {
  if (!x86p_x87_values_are_supported()) return 0;
  for (uint32_t k = 0; k < in->operand_count && k < kX86pMaxOperands; k++)
    if (is_mem(in->operands[k]) && in->operands[k].addr16) return 0;
  const X86pOperand& o = in->operands[0];
  switch (in->x87_op) {
    case kX86pFwait:
    case kX86pFnclex:
      return in->operand_count == 0;
    case kX86pFarith: return arith_is_emittable(in);
    case kX86pFld:
    case kX86pFild: return load_is_emittable(in);
    case kX86pFst:
      if (in->operand_count == 1 && is_st(o)) return 1;
      return store_mem_is_emittable(in);
    case kX86pFist: return store_mem_is_emittable(in);
    case kX86pFcom:
      if (in->operand_count == 1 && is_mem(o)) return compare_mem_is_emittable(in);
      return register_is_emittable(in);
    case kX86pFxch:
    case kX86pFchs:
    case kX86pFabs:
    case kX86pFtst: return register_is_emittable(in);
    case kX86pFldz:
    case kX86pFld1:
    case kX86pFldpi:
    case kX86pFldl2e:
    case kX86pFldl2t:
    case kX86pFldln2:
    case kX86pFldlg2: return in->operand_count == 0;
    case kX86pFfunc: return in->operand_count == 0 && in->x87_func <= 15 && in->x87_func != kX87Fxtract;
    case kX86pFldcw:
    case kX86pFnstcw: return in->operand_count == 1 && is_mem(o) && o.size == 2;
    case kX86pFnstsw: return in->operand_count == 1 && o.type == kX86pOpReg && o.reg == 0 && o.size == 2;
    default: return 0;
  }
}

// The mirror depth the emitters above leave after one instruction that started at `depth`
// (the slow paths end in the fast path's state, so only the fast path's shape counts).
uint32_t x87_form_depth_after(const X86pInsn* in, uint32_t depth) {
  const X86pOperand& o = in->operands[0];
  auto mirror = [&](uint32_t k) { return k >= kX87MirrorMax ? kX87MirrorMax + 1 : (depth > k ? depth : k + 1); };
  auto push = [&](uint32_t d) { return d >= kX87MirrorMax ? kX87MirrorMax : d + 1; };
  auto pop = [](uint32_t d, uint32_t n) { return d > n ? d - n : 0; };
  uint32_t d = depth;
  switch (in->x87_op) {
    case kX86pFwait:
    case kX86pFnstsw:
    case kX86pFldcw:
    case kX86pFnstcw: return depth;
    case kX86pFarith: {
      if (is_mem(o)) return mirror(0);
      uint32_t dst = in->operand_count == 2 ? st_index(o) : 0;
      uint32_t src = in->operand_count == 2 ? st_index(in->operands[1]) : st_index(o);
      uint32_t other = dst ? dst : src, pops = in->x87_pops;
      bool fast = other <= 6 && ((pops == 0 && (dst == 0 || src == 0)) || (pops == 1 && src == 0 && dst >= 1));
      if (!fast) return 0;
      d = mirror(other);
      return pops ? pop(d, 1) : d;
    }
    case kX86pFld:
    case kX86pFild:
      if (!is_mem(o) && st_index(o) == 7) return 0;
      return push(depth);
    case kX86pFldz:
    case kX86pFld1: return push(depth);
    case kX86pFst:
    case kX86pFist: return pop(mirror(0), in->x87_pops);
    case kX86pFcom:
      if (is_mem(o) && in->operand_count == 1) return pop(mirror(0), in->x87_pops);
      [[fallthrough]];
    case kX86pFxch:
    case kX86pFchs:
    case kX86pFabs: {
      uint32_t op = in->x87_op;
      uint32_t i = (op == kX86pFcom || op == kX86pFxch) ? compare_register(in) : 1;
      uint32_t pops = in->x87_pops;
      bool fast = i <= 6 && !(op == kX86pFcom && pops == 2 && i != 1) && i >= 1;
      if (!fast) return 0;
      d = mirror((op == kX86pFcom || op == kX86pFxch) ? i : 0);
      return op == kX86pFcom ? pop(d, pops) : d;
    }
    case kX86pFfunc: return unary_fn(in->x87_func) ? mirror(0) : 0;
    default: return 0;
  }
}

void x87_emit_form(X86pTranslateContext* c, const X86pInsn* in, uint32_t eip) {
  const X86pOperand& o = in->operands[0];
  switch (in->x87_op) {
    case kX86pFwait: return;
    case kX86pFarith:
      if (is_mem(o)) emit_arith_mem(c, in, eip);
      else emit_arith_reg(c, in);
      return;
    case kX86pFst:
      if (is_st(o)) emit_store_reg(c, in);
      else emit_store_mem(c, in, eip);
      return;
    case kX86pFist: emit_store_mem(c, in, eip); return;
    case kX86pFld:
    case kX86pFild: emit_load(c, in, eip); return;
    case kX86pFcom:
      if (is_mem(o) && in->operand_count == 1) emit_compare_mem(c, in, eip);
      else emit_register(c, in);
      return;
    case kX86pFxch:
    case kX86pFchs:
    case kX86pFabs:
    case kX86pFtst: emit_register(c, in); return;
    case kX86pFldz:
    case kX86pFld1:
    case kX86pFldpi:
    case kX86pFldl2e:
    case kX86pFldl2t:
    case kX86pFldln2:
    case kX86pFldlg2: emit_constant(c, in); return;
    case kX86pFnstsw: emit_status_ax(c, eip); return;
    case kX86pFldcw:
    case kX86pFnstcw: emit_control(c, in, eip); return;
    case kX86pFfunc:
      if (const X87UnaryFn* u = unary_fn(in->x87_func)) {
        emit_unary_fn(c, *u);
        return;
      }
      x87_slow_only(c);
      x86p_emit_mov_r32_imm32(E(c), kRsi, in->x87_func);
      unit_arg(c);
      call(c, reinterpret_cast<const void*>(&x86p_x87_apply_fn));
      return;
    case kX86pFnclex:
      x87_slow_only(c);
      unit_arg(c);
      call(c, reinterpret_cast<const void*>(&x86p_x87_clear_exceptions));
      return;
    default: E(c)->overflowed = 1; return;
  }
}
