// x87 translation: the host register mirror of the guest x87 stack inside a block (its
// translation-time state, the routines shared by a block's call sites, write-backs, pushes
// and pops, guards and the fast-path/slow-path frame) and the translator's entry points.
#include "cpu/jit/jit_x87.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/flags.h"
#include "cpu/guest_memory.h"
#include "cpu/jit/jit_codegen.h"
#include "cpu/mem_view.h"

namespace {

thread_local X87CacheState t_state;
thread_local uint32_t t_kept_dirty;  // bit k: the ST(k) an exit kept (x87_exit_keep_top) differs from the record

inline X86pEmitBuffer* E(X86pTranslateContext* c) { return &c->e; }

// Write-backs with at most this many mask bits (terminator included) are emitted inline,
// and mirror loads of at most this many registers.
constexpr int kInlineWriteBackBits = 3;
constexpr uint32_t kInlineMirrorLoad = 2;
// At most this many registers are added below a non-empty mirror in place.
constexpr uint32_t kDeepenMax = 2;
// An exit that keeps registers on the host stack for its target frees at most this many
// below them, and stores at most this many of those.
constexpr uint32_t kKeepBelowMax = 4;
constexpr int kKeepStoresMax = 2;

void set_depth(X86pTranslateContext* c, uint32_t depth, uint32_t dirty) {
  X87CacheState* s = &t_state;
  s->depth = depth;
  s->dirty = dirty;
  c->x87_mirror_depth = depth;
  if (depth) s->used = true;
}

// reg = rbx + 16 * ((TOP + (index register or immediate)) & 7): the slot is at [reg +
// regs]. TOP comes from r15 (bits 29-31, where the sum wraps by itself); reg is the only
// register written.
void slot_from_index(X86pEmitBuffer* e, int reg, int index_reg, uint32_t imm) {
  if (index_reg >= 0) {
    x86p_emit_mov_r32_r32(e, reg, index_reg);
    x86p_emit_shift_r32_imm8(e, kShShl, reg, kX87R15TopShift);
    x86p_emit_alu_r32_r32(e, kX64Add, reg, kR15);
  } else {
    x86p_emit_mov_r32_r32(e, reg, kR15);
    if (imm & 7) x86p_emit_alu_r32_imm32(e, kX64Add, reg, (imm & 7) << kX87R15TopShift);
  }
  x86p_emit_shift_r32_imm8(e, kShShr, reg, kX87R15TopShift - 4);
  x86p_emit_alu_r32_imm32(e, kX64And, reg, 0x70);
  x86p_emit_alu_r64_r64(e, kX64Add, reg, kRbx);
}

// The eight tag bytes for each set of empty physical registers (bit p: register p).
struct TagTable {
  uint64_t v[256];
  constexpr TagTable() : v() {
    for (uint32_t m = 0; m < 256; m++)
      for (uint32_t p = 0; p < 8; p++) v[m] |= uint64_t((m >> p) & 1 ? kX87TagEmpty : kX87TagValid) << (8 * p);
  }
};
constexpr TagTable kTagTable;
const uint64_t* const kTagsOfEmpty = kTagTable.v;

void emit_routine(X86pTranslateContext* c, int r) {
  X86pEmitBuffer* e = E(c);
  X87CacheState* s = &t_state;
  s->lag = X87Lag{};  // the routines' own calls run on r15 as their callers settled it
  uint64_t start = x86p_emit_here(e);
  for (uint32_t k = 0; k < s->site_count[r]; k++) x86p_emit_bind_to(e, s->sites[r][k], start);
  const int32_t regs = x87_field_disp(kX87FieldRegs);
  switch (r) {
    case kX87RoutineStateLoad: {  // r15 from the record (clobbers rax, rcx)
      // Tag bytes' low bits gathered into one byte: bit p = physical p empty; rotated by
      // TOP so that bit k = ST(k) empty.
      x86p_emit_load64(e, kRax, kRbx, x87_field_disp(kX87FieldTags));
      x86p_emit_mov_r64_imm64(e, kRcx, 0x0101010101010101ull);
      x86p_emit_alu_r64_r64(e, kX64And, kRax, kRcx);
      x86p_emit_mov_r64_imm64(e, kRcx, 0x0102040810204080ull);
      x86p_emit_imul_r64_r64(e, kRax, kRcx);
      x86p_emit_shift_r64_imm8(e, kShShr, kRax, 56);
      x86p_emit_load8_zx(e, kRcx, kRbx, x87_field_disp(kX87FieldTop));
      x86p_emit_byte(e, 0xD2);  // ror al, cl
      x86p_emit_byte(e, 0xC8);
      x86p_emit_movzx_r32_r8(e, kR15, kRax);
      x86p_emit_shift_r32_imm8(e, kShShl, kRcx, kX87R15TopShift);
      x86p_emit_alu_r32_r32(e, kX64Or, kR15, kRcx);
      x86p_emit_load16_zx(e, kRax, kRbx, x87_field_disp(kX87FieldControl));
      x86p_emit_alu_r32_imm32(e, kX64Xor, kRax, uint16_t(c->host_state));
      x86p_emit_shift_r32_imm8(e, kShShl, kRax, kX87R15ControlShift);
      x86p_emit_alu_r32_r32(e, kX64Or, kR15, kRax);
      // cmp qword [rbx + census], 0
      int32_t d = x87_field_disp(kX87FieldCensus);
      x86p_emit_byte(e, 0x48);
      x86p_emit_byte(e, 0x83);
      x86p_emit_byte(e, 0xBB);
      x86p_emit_data(e, &d, 4);
      x86p_emit_byte(e, 0x00);
      X86pJumpSite none = x86p_emit_jcc_rel32(e, kCcE);
      x86p_emit_alu_r32_imm32(e, kX64Or, kR15, kX87R15Census);
      x86p_emit_bind(e, none);
      x86p_emit_alu_r32_imm32(e, kX64Or, kR15, kX87R15Live);
      x86p_emit_ret(e);
      break;
    }
    case kX87RoutineSync: {  // TOP, tags and control word from r15 into the record
      // Its sites include exits and helper calls whose arguments are already in place: the
      // general registers are kept.
      x86p_emit_push_r64(e, kRax);
      x86p_emit_push_r64(e, kRcx);
      x86p_emit_mov_r32_r32(e, kRcx, kR15);
      x86p_emit_shift_r32_imm8(e, kShShr, kRcx, kX87R15ControlShift);
      x86p_emit_alu_r32_imm32(e, kX64Xor, kRcx, uint16_t(c->host_state));
      x86p_emit_store16_reg(e, kRbx, x87_field_disp(kX87FieldControl), kRcx);
      x86p_emit_mov_r32_r32(e, kRcx, kR15);
      x86p_emit_shift_r32_imm8(e, kShShr, kRcx, kX87R15TopShift);
      x86p_emit_store8_reg(e, kRbx, x87_field_disp(kX87FieldTop), kRcx);
      x86p_emit_movzx_r32_r8(e, kRax, kR15);
      x86p_emit_byte(e, 0xD2);  // rol al, cl: bit p = physical p empty
      x86p_emit_byte(e, 0xC0);
      x86p_emit_shift_r32_imm8(e, kShShl, kRax, 3);
      x86p_emit_mov_r64_imm64(e, kRcx, reinterpret_cast<uint64_t>(kTagsOfEmpty));
      x86p_emit_alu_r64_r64(e, kX64Add, kRax, kRcx);
      x86p_emit_load64(e, kRax, kRax, 0);
      x86p_emit_store64(e, kRbx, x87_field_disp(kX87FieldTags), kRax);
      x86p_emit_pop_r64(e, kRcx);
      x86p_emit_pop_r64(e, kRax);
      x86p_emit_ret(e);
      break;
    }
    case kX87RoutineMirrorLoad: {  // ecx = n: guest ST(n-1) .. ST(0), deepest first
      uint64_t loop = x86p_emit_here(e);
      x86p_emit_alu_r32_imm32(e, kX64Sub, kRcx, 1);
      slot_from_index(e, kR8, kRcx, 0);
      x86p_emit_x87_m(e, 0xDB, 5, kR8, regs);  // fld tbyte
      x86p_emit_test_r32_r32(e, kRcx, kRcx);
      x86p_emit_bind_to(e, x86p_emit_jcc_rel32(e, kCcNE), loop);
      x86p_emit_ret(e);
      break;
    }
    case kX87RoutineStoreOne:  // ecx = i: host ST(0) into guest ST(i), popped
      slot_from_index(e, kR8, kRcx, 0);
      x86p_emit_x87_m(e, 0xDB, 7, kR8, regs);  // fstp tbyte
      x86p_emit_ret(e);
      break;
    case kX87RoutineWriteBack: {  // ecx = write-back mask (clobbers rcx, rdx, r8)
      // Unrolled, one step per mirrored register: r8 = 16 * TOP, each slot 16 bytes on
      // from it (wrapping), so that a store costs no call and no slot arithmetic from r15.
      x86p_emit_mov_r32_r32(e, kRdx, kRcx);
      x86p_emit_mov_r32_r32(e, kR8, kR15);
      x86p_emit_shift_r32_imm8(e, kShShr, kR8, kX87R15TopShift - 4);
      x86p_emit_alu_r32_imm32(e, kX64And, kR8, 0x70);
      X86pJumpSite done[kX87MirrorMax];
      for (uint32_t i = 0; i < kX87MirrorMax; i++) {
        x86p_emit_alu_r32_imm32(e, kX64Cmp, kRdx, 1);
        done[i] = x86p_emit_jcc_rel32(e, kCcE);
        x86p_emit_shift_r32_imm8(e, kShShr, kRdx, 1);
        X86pJumpSite clean = x86p_emit_jcc_rel32(e, kCcAE);
        x86p_emit_lea32_sib(e, kRcx, kR8, -1, 0, int32_t(16 * i));
        x86p_emit_alu_r32_imm32(e, kX64And, kRcx, 0x70);
        x86p_emit_alu_r64_r64(e, kX64Add, kRcx, kRbx);
        x86p_emit_x87_m(e, 0xDB, 7, kRcx, regs);  // fstp tbyte
        X86pJumpSite next = x86p_emit_jmp_rel32(e);
        x86p_emit_bind(e, clean);
        x87_host(c, 0xDD, 0xD8);  // fstp st(0)
        x86p_emit_bind(e, next);
      }
      for (uint32_t i = 0; i < kX87MirrorMax; i++) x86p_emit_bind(e, done[i]);
      x86p_emit_ret(e);
      break;
    }
    case kX87RoutineSpill: {  // every value on the host stack into its guest slot, synced
      // r15 not current: the record is, and the host stack empty.
      x86p_emit_test_r32_imm32(e, kR15, kX87R15Live);
      X86pJumpSite idle = x86p_emit_jcc_rel32(e, kCcE);
      x86p_emit_mov_r32_imm32(e, kRcx, 0);
      uint64_t loop = x86p_emit_here(e);
      x87_host(c, 0xD9, 0xE5);  // fxam
      x87_host(c, 0xDF, 0xE0);  // fnstsw ax
      x86p_emit_alu_r32_imm32(e, kX64And, kRax, 0x4500);
      x86p_emit_alu_r32_imm32(e, kX64Cmp, kRax, 0x4100);  // C3 C2 C0 = 1 0 1: empty
      X86pJumpSite done = x86p_emit_jcc_rel32(e, kCcE);
      x87_call_routine(c, kX87RoutineStoreOne);
      x86p_emit_alu_r32_imm32(e, kX64Add, kRcx, 1);
      x86p_emit_alu_r32_imm32(e, kX64Cmp, kRcx, 8);
      x86p_emit_bind_to(e, x86p_emit_jcc_rel32(e, kCcB), loop);
      x86p_emit_bind(e, done);
      x87_call_routine(c, kX87RoutineSync);
      x86p_emit_bind(e, idle);
      x86p_emit_ret(e);
      break;
    }
    default: break;
  }
}

int popcount(uint32_t v) { return __builtin_popcount(v); }

// The carry INC and DEC keep is computed inline when the flag producer before them is
// known at translation time; otherwise it may call the flag evaluator on one run-time path
// only, and the mirror has to be written back before, on every path alike. ADC and SBB
// always start with an empty mirror.
bool carry_in_may_call(int producer) {
  switch (producer) {
    case kFlagsNone:
    case kFlagsAdd:
    case kFlagsSub:
    case kFlagsLogic:
    case kFlagsInc:
    case kFlagsDec:
    case kFlagsExplicit:
      return false;
    default:
      return true;
  }
}

// Instructions that leave the host x87 stack and guest TOP alone.
bool keeps_mirror(const X86pTranslateContext*, const X86pInsn* in) {
  switch (in->kind) {
    case kX86pKindAluUnary:
      // NOT, NEG; INC and DEC keep it too: the flag evaluator their carry may call on one
      // path reads the lazy-flag record only and touches no x87 register, so the mirror
      // stays on the host stack across that call (see t_flag_call_keeps).
      return true;
    case kX86pKindMov:
    case kX86pKindMovzx:
    case kX86pKindMovsx:
    case kX86pKindLea:
    case kX86pKindPush:
    case kX86pKindPop:
    case kX86pKindXchg:
    case kX86pKindLeave:
    case kX86pKindNop:
    case kX86pKindCdq:
    case kX86pKindX87:
      return true;
    case kX86pKindSetcc:
      // The flag evaluator its condition may call reads the lazy-flag record only, as a
      // branch's does: x87 values stay on the host stack across SETcc (FNSTSW, TEST, SETcc
      // and a compare of the bytes it set, say).
      return true;
    case kX86pKindJmp:
      // A direct JMP emits nothing where the translation follows it, and leaves through an
      // exit (which writes the mirror back) where it does not.
      return in->operand_count >= 1 && in->operands[0].type == kX86pOpImm && in->operands[0].imm_signed;
    case kX86pKindAlu: {
      int h, k, w;
      if (in->operation == 2 || in->operation == 3) return false;  // ADC, SBB
      return inline_alu_shape(in->operation, &h, &k, &w) || (in->operation >= 9 && in->operation <= 11);
    }
    default:
      return false;
  }
}

// Whether an instruction that keeps the mirror may still fail a bounds check (its memory
// operand or its stack access).
bool may_fault(const X86pTranslateContext* c, const X86pInsn* in) {
  if (!view_access_may_fault(&c->md, 16)) return false;
  if (in->kind == kX86pKindPush || in->kind == kX86pKindPop || in->kind == kX86pKindLeave) return true;
  if (in->kind == kX86pKindLea) return false;
  for (uint32_t k = 0; k < in->operand_count && k < kX86pMaxOperands; k++)
    if (in->operands[k].type == kX86pOpMem) return true;
  return false;
}

// Up to 15 instruction bytes at `addr`; a page of the guest arena that is not readable
// ends them (as the translator's own fetch does).
bool decode_at(const X86pMem* mem, uint32_t addr, X86pInsn* in) {
  bool arena = mem->page_access == nullptr && mem->sparse == nullptr && g_guest_memory_base != nullptr &&
               mem->host_base == g_guest_memory_base;
  uint8_t bytes[kX86pMaxInsnBytes];
  uint32_t n = 0;
  for (; n < kX86pMaxInsnBytes; n++) {
    uint32_t v;
    if (arena && ((addr + n) % kGuestPageSize == 0 || n == 0) && !guest_memory_is_readable(addr + n, 1)) break;
    if (!x86p_mem_read(mem, addr + n, 1, &v)) break;
    bytes[n] = uint8_t(v);
  }
  return n && x86p_decode(bytes, n, in) != 0;
}

// Whether `in`, with `depth` guest registers mirrored, names a register below them (read from
// or written to the record, or loaded into the mirror there).
bool reaches_below(const X86pInsn& in, uint32_t depth) {
  uint32_t named = 0;
  bool any = false;
  for (uint32_t k = 0; k < in.operand_count && k < kX86pMaxOperands; k++)
    if (in.operands[k].type == kX86pOpSt) {
      named = std::max(named, uint32_t(in.operands[k].reg & 7));
      any = true;
    }
  // FCOM and FXCH without a register named take ST(1).
  if (!any && (in.x87_op == kX86pFcom || in.x87_op == kX86pFxch) &&
      !(in.operand_count && in.operands[0].type == kX86pOpMem))
    named = 1, any = true;
  if (any && named >= depth) return true;
  bool push = in.x87_op == kX86pFld || in.x87_op == kX86pFild || in.x87_op == kX86pFldz || in.x87_op == kX86pFld1;
  return !push && x87_form_depth_after(&in, depth) > depth;
}

// The mirror depth at the branch back to `head` (the block's start or an inner loop head),
// the body entered there with `depth` mirrored, following the path the translator takes
// (a JMP to the block's start is a branch back there); kX87MirrorMax + 1 when there is no
// such branch or the shape cannot be told.
uint32_t depth_at_branch_in(const X86pMem* mem, uint32_t block_eip, uint32_t head, uint32_t depth, bool* saw_x87,
                            bool* below = nullptr) {
  constexpr uint32_t kNone = kX87MirrorMax + 1;
  uint32_t addr = head;
  for (uint32_t i = 0; i < kJoinedBlockMaxInsns; i++) {
    X86pInsn in;
    if (!decode_at(mem, addr, &in) || !x86p_jit_can_translate(&in)) return kNone;
    uint32_t next = addr + in.length;
    bool imm = in.operand_count >= 1 && in.operands[0].type == kX86pOpImm && in.operands[0].imm_signed;
    if (in.kind == kX86pKindX87) {
      *saw_x87 = true;
      if (below && reaches_below(in, depth)) *below = true;
      depth = x87_form_depth_after(&in, depth);
      if (depth > kX87MirrorMax) return kNone;
    } else if (in.kind == kX86pKindJcc && imm) {
      // In a block that carries the mirror every conditional branch keeps it.
      if (next + in.operands[0].immediate == head) return depth;
      if (jit_lays_out_taken(mem, block_eip, addr, in)) {
        addr = next + in.operands[0].immediate;  // the path goes on at the taken side
        continue;
      }
    } else if (in.kind == kX86pKindJmp && imm && head == block_eip && next + in.operands[0].immediate == head) {
      return depth;  // a JMP to the block's start loops in place as a branch there does
    } else if (in.kind == kX86pKindJmp && imm && next + in.operands[0].immediate > next &&
               next + in.operands[0].immediate - block_eip <= kFollowJumpSpan) {
      addr = next + in.operands[0].immediate;  // followed with the mirror kept
      continue;
    } else if (in.kind == kX86pKindJmp || in.kind == kX86pKindCall || in.kind == kX86pKindRet ||
               in.kind == kX86pKindLoop || in.kind == kX86pKindLoope || in.kind == kX86pKindLoopne) {
      return kNone;
    } else if (!keeps_mirror(nullptr, &in)) {
      depth = 0;
    }
    addr = next;
  }
  return kNone;
}

uint32_t depth_at_branch_to(const X86pTranslateContext* c, uint32_t head, uint32_t depth, bool* saw_x87) {
  return depth_at_branch_in(c->mem, c->block_eip, head, depth, saw_x87);
}

// The depth a block at `eip` whose loop goes round to its own start carries the mirror at
// (the shape its body leaves at the branch back when it starts with that shape, x87 code in
// the body); kX87MirrorMax + 1 where it is no such loop. Where the body's x87 code reaches
// below the least such shape, the least wider one (up to the three an exit hands on the host
// stack) that it keeps and never reaches below: no trip round then stores a register it
// carries into the record to load it back.
uint32_t carried_shape(const X86pMem* mem, uint32_t eip);

uint32_t carried_depth(const X86pMem* mem, uint32_t eip) {
  // Asked by the block's own head and by every exit to it: kept for the round of walks.
  struct Answer {
    const X86pMem* mem;
    uint32_t round, eip, depth;
  };
  static thread_local Answer t_answers[16];
  Answer& a = t_answers[(eip * 0x9E3779B9u) >> 28];
  uint32_t round = jit_walk_round();
  if (a.round == round && a.mem == mem && a.eip == eip) return a.depth;
  a = Answer{mem, round, eip, carried_shape(mem, eip)};
  return a.depth;
}

uint32_t carried_shape(const X86pMem* mem, uint32_t eip) {
  constexpr uint32_t kNone = kX87MirrorMax + 1;
  bool saw_x87 = false, below = false;
  uint32_t d = depth_at_branch_in(mem, eip, eip, 0, &saw_x87);
  if (d > kX87MirrorMax || !saw_x87 || (d && depth_at_branch_in(mem, eip, eip, d, &saw_x87, &below) != d))
    return kNone;
  if (!d) depth_at_branch_in(mem, eip, eip, 0, &saw_x87, &below);
  for (uint32_t wider = d + 1; below && wider <= 3; wider++) {
    bool deeper = false;
    if (depth_at_branch_in(mem, eip, eip, wider, &saw_x87, &deeper) == wider && !deeper) return wider;
  }
  return d;
}

// Whether the fast path of `in` reads guest ST(0) (arithmetic, a store, a compare, an
// exchange, a change of sign).
bool reads_top(const X86pInsn& in) {
  switch (in.x87_op) {
    case kX86pFarith:
    case kX86pFst:
    case kX86pFist:
    case kX86pFcom:
    case kX86pFxch:
    case kX86pFchs:
    case kX86pFabs:
      return true;
    default:
      return false;
  }
}

bool names_st1(const X86pInsn& in) {
  for (uint32_t k = 0; k < in.operand_count && k < kX86pMaxOperands; k++)
    if (in.operands[k].type == kX86pOpSt && (in.operands[k].reg & 7) == 1) return true;
  return false;
}

bool decode_x87(const X86pMem* mem, uint32_t eip, X86pInsn* in) {
  return decode_at(mem, eip, in) && in->kind == kX86pKindX87 && x86p_jit_can_translate(in) &&
         x87_form_is_emittable(in);
}

// How many of the guest registers it found at `eip` the x87 code on the fall-through path
// from there (across conditional branches and instructions that keep the mirror, as the
// block's translation goes) mirrors before anything else puts the mirror away: the most
// by which the mirror's depth, followed from empty, goes past the values pushed since (at
// most two).
uint32_t entry_top_read_later(const X86pMem* mem, uint32_t eip) {
  uint32_t addr = eip, depth = 0, most = 0;
  int32_t pushed = 0;
  for (uint32_t i = 0; i < kBlockMaxInsns; i++) {
    X86pInsn in;
    if (!decode_at(mem, addr, &in) || !x86p_jit_can_translate(&in)) return most;
    addr += in.length;
    if (in.kind == kX86pKindJcc) continue;
    if (in.kind == kX86pKindJmp && in.operand_count >= 1 && in.operands[0].type == kX86pOpImm &&
        in.operands[0].imm_signed) {
      // A direct JMP: followed (into the block it reaches, which takes ST(0) there too
      // where its own code reads it further on, and is left by an exit that keeps it).
      addr += uint32_t(in.operands[0].immediate);
      continue;
    }
    if (in.kind != kX86pKindX87) {
      if (in.kind == kX86pKindJmp || !keeps_mirror(nullptr, &in)) return most;
      continue;
    }
    if (!x87_form_is_emittable(&in)) return most;
    bool push = in.x87_op == kX86pFld || in.x87_op == kX86pFild || in.x87_op == kX86pFldz || in.x87_op == kX86pFld1;
    bool pops = in.x87_op == kX86pFst || in.x87_op == kX86pFist || in.x87_op == kX86pFcom || in.x87_op == kX86pFarith;
    uint32_t after = x87_form_depth_after(&in, depth);
    if (after > kX87MirrorMax) return most;
    pushed += (push ? 1 : 0) - (pops ? int32_t(in.x87_pops) : 0);
    if (int32_t(after) > pushed) most = std::max(most, uint32_t(int32_t(after) - pushed));
    if (most >= 2) return 2;
    // Put away (or nothing left of what was pushed), but for a store that pops the only
    // value mirrored: the code on past it reads the values below from empty again (FSTP
    // ST(0) twice at a loop's way out, say).
    bool popped_empty = (in.x87_op == kX86pFst || in.x87_op == kX86pFist) && in.x87_pops == 1 && depth == 1;
    if (after == 0 && !popped_empty) return most;
    depth = after;
  }
  return most;
}

// How many of guest ST(0), ST(1), ST(2) the block at `eip` starts by reading, so that its
// start takes them on the host stack (0: none). One: its first x87 instruction reads ST(0)
// and pushes nothing past it, or it loads a value that the second one compares with or
// combines into ST(1) and pops. Two: the first stores ST(0) and pops it, and the second
// reads the ST(0) that leaves (ST(1) before), pushing nothing past it. Three: the same with
// the first storing into ST(2) (the values above it handed on with it). Otherwise as many
// as its x87 code reads further on before it puts the mirror away (entry_top_read_later).
// A block whose loop to its own start carries the mirror takes the registers its head holds
// (at most three; none past that). A function of the guest code alone, so that an exit to
// the block works out the same answer.
// `*later` is set where two come from the code further on.
uint32_t entry_top_depth(const X86pMem* mem, uint32_t eip, bool* later = nullptr) {
  X86pInsn first, second;
  if (later) *later = false;
  if (!mem) return 0;
  if (uint32_t d = carried_depth(mem, eip); d <= kX87MirrorMax) return d <= 3 ? d : 0;
  auto further = [&] {
    uint32_t n = entry_top_read_later(mem, eip);
    if (later) *later = n > 1;
    return n;
  };
  if (!decode_x87(mem, eip, &first)) return further();
  bool two = decode_x87(mem, eip + first.length, &second);
  if (reads_top(first)) {
    if (x87_form_depth_after(&first, 1) > 1) return 0;
    // (FSTP ST(1) overwrites the value below without reading it.)
    bool store_pop = (first.x87_op == kX86pFst || first.x87_op == kX86pFist) && first.x87_pops == 1 &&
                     !(first.operands[0].type == kX86pOpSt && (first.operands[0].reg & 7) == 1);
    bool into_st2 = first.x87_op == kX86pFst && first.operands[0].type == kX86pOpSt && (first.operands[0].reg & 7) == 2;
    if (store_pop && into_st2 && two && reads_top(second) && x87_form_depth_after(&first, 3) == 2 &&
        x87_form_depth_after(&second, 2) <= 2)
      return 3;
    if (store_pop && two && reads_top(second) && x87_form_depth_after(&first, 2) == 1 &&
        x87_form_depth_after(&second, 1) <= 1)
      return 2;
    return 1;
  }
  bool load = first.x87_op == kX86pFld || first.x87_op == kX86pFild || first.x87_op == kX86pFldz ||
              first.x87_op == kX86pFld1;
  bool pops_st1 = two && ((second.x87_op == kX86pFcom && second.x87_pops >= 1) ||
                          (second.x87_op == kX86pFarith && second.x87_pops == 1));
  if (load && pops_st1 && names_st1(second) && x87_form_depth_after(&first, 1) == 2 &&
      x87_form_depth_after(&second, 2) == 1)
    return std::max<uint32_t>(1, further());  // (or two where the code on past reads two)
  return further();
}

}  // namespace

X87CacheState* x87_state() { return &t_state; }

X87Shape x87_shape() {
  return X87Shape{t_state.depth, t_state.dirty, t_state.loaded, t_state.stale, t_state.held, t_state.live_unknown};
}

void x87_set_shape(const X87Shape& shape) {
  t_state.depth = shape.depth;
  t_state.dirty = shape.dirty;
  t_state.loaded = shape.loaded;
  t_state.stale = shape.stale;
  t_state.held = shape.held;
  t_state.live_unknown = shape.live_unknown;
}

int32_t x87_field_disp(int field) {
  int32_t base = cpu_x87_disp();
  switch (field) {
    case kX87FieldRegs: return base + int32_t(offsetof(X86pX87, regs));
    case kX87FieldTags: return base + int32_t(offsetof(X86pX87, tags));
    case kX87FieldTop: return base + int32_t(offsetof(X86pX87, top));
    case kX87FieldControl: return base + int32_t(offsetof(X86pX87, control));
    case kX87FieldStatus: return base + int32_t(offsetof(X86pX87, status));
    case kX87FieldCensus: return base + int32_t(offsetof(X86pX87, census));
    default: return base;
  }
}

void x87_host(X86pTranslateContext* c, uint8_t b1, uint8_t b2) { x86p_emit_x87_reg(E(c), b1, b2); }

namespace {
// Whether the cache registers current before a routine's call (or a way round one) are
// still current after it: the routines write rax, rcx, rdx and r8 at most, never r12, r13,
// rbp or r10, so only a cache register in r8 can be lost.
bool routine_keeps_cache(const X86pTranslateContext* c, int r) {
  return r == kX87RoutineStateLoad || r == kX87RoutineSync || !gpr_r8_cached(c);
}
// The register cache as current after the call as before it (the call starts a new epoch).
void cache_current_again(X86pTranslateContext* c, bool was_current) {
  if (was_current) c->gpr_epoch = x86p_emit_epoch(E(c));
}
}  // namespace

void x87_call_routine(X86pTranslateContext* c, int r) {
  // Every routine but the state load reads TOP from r15.
  if (r != kX87RoutineStateLoad) x87_top_settle(c);
  // Registers kept back in cache registers go to the record before the call; those current
  // stay so (see routine_keeps_cache).
  gpr_flush(c);
  bool current = c->gpr_epoch == x86p_emit_epoch(E(c)) && routine_keeps_cache(c, r);
  X87CacheState* s = &t_state;
  s->routines_reserved = true;
  if (s->site_count[r] >= kX87RoutineSiteLimit[r]) {
    E(c)->overflowed = 1;
    return;
  }
  s->sites[r][s->site_count[r]++] = x86p_emit_call_rel32(E(c));
  cache_current_again(c, current);
}

void x87_state_load(X86pTranslateContext* c) {
  x87_call_routine(c, kX87RoutineStateLoad);
  t_state.lag = X87Lag{};
  t_state.known_clear = t_state.known_set = 0;
  t_state.loaded = true;
  t_state.stale = false;
  t_state.live_unknown = false;
}

// At the block's start r15 may still be current from the block that chained here (every
// exit syncs the record, and the prologue of an entry from the host clears r15): the state
// is loaded only when it is not.
void x87_state_load_if_needed(X86pTranslateContext* c) {
  if (!t_state.live_unknown) {
    x87_state_load(c);
    return;
  }
  gpr_flush(c);  // before the way round the load
  x86p_emit_test_r32_imm32(E(c), kR15, kX87R15Live);
  X86pJumpSite live = x86p_emit_jcc_rel32(E(c), kCcNE);
  bool current = c->gpr_epoch == x86p_emit_epoch(E(c));
  x87_state_load(c);
  // Both ways here bring the same cache registers (the load keeps them).
  x86p_emit_bind(E(c), live);
  cache_current_again(c, current);
}

namespace {

// Inline forms where a block is entered and left: a store of host ST(0) into guest ST(i),
// popped, and a load of guest ST(n-1) .. ST(0) (both write r8 only).
void store_one_inline(X86pTranslateContext* c, uint32_t i) {
  x87_top_settle(c);
  slot_from_index(E(c), kR8, -1, i);
  x86p_emit_x87_m(E(c), 0xDB, 7, kR8, x87_field_disp(kX87FieldRegs));  // fstp tbyte
}

void mirror_load(X86pTranslateContext* c, uint32_t n) {
  if (n == 0) return;
  x87_top_settle(c);
  if (n <= kInlineMirrorLoad) {
    for (uint32_t k = n; k-- > 0;) {
      slot_from_index(E(c), kR8, -1, k);
      x86p_emit_x87_m(E(c), 0xDB, 5, kR8, x87_field_disp(kX87FieldRegs));  // fld tbyte
    }
    return;
  }
  x86p_emit_mov_r32_imm32(E(c), kRcx, n);
  x87_call_routine(c, kX87RoutineMirrorLoad);
}

void write_back(X86pTranslateContext* c, uint32_t mask, bool inline_stores) {
  if (mask == 0) return;
  if (mask >> 8) {
    // All eight mirrored (a push straight before the compare that pops it, see
    // x87_push_bookkeeping): the top seven as usual, then the deepest into guest ST(7).
    write_back(c, (mask & 0x7F) | 0x80, inline_stores);
    if (!(mask & 0x80)) {
      x87_host(c, 0xDD, 0xD8);  // fstp st(0)
    } else if (inline_stores) {
      store_one_inline(c, 7);
    } else {
      x86p_emit_mov_r32_imm32(E(c), kRcx, 7);
      x87_call_routine(c, kX87RoutineStoreOne);
    }
    return;
  }
  if (popcount(mask) <= kInlineWriteBackBits) {
    for (uint32_t i = 0; mask != 1; i++, mask >>= 1) {
      if (mask & 1 && inline_stores) {
        store_one_inline(c, i);
      } else if (mask & 1) {
        x86p_emit_mov_r32_imm32(E(c), kRcx, i);
        x87_call_routine(c, kX87RoutineStoreOne);
      } else {
        x87_host(c, 0xDD, 0xD8);  // fstp st(0)
      }
    }
  } else {
    x86p_emit_mov_r32_imm32(E(c), kRcx, mask);
    x87_call_routine(c, kX87RoutineWriteBack);
  }
}

}  // namespace

void x87_write_back(X86pTranslateContext* c, uint32_t mask) { write_back(c, mask, false); }

void x87_cache_flush(X86pTranslateContext* c) {
  X87CacheState* s = &t_state;
  write_back(c, x87_mask(s->depth, s->dirty), true);
  set_depth(c, 0, 0);
}

namespace {

uint32_t rotl8(uint32_t v, int32_t r) {
  r &= 7;
  v &= 0xFF;
  return r ? ((v << r) | (v >> (8 - r))) & 0xFF : v;
}
uint32_t rotr8(uint32_t v, int32_t r) { return rotl8(v, 8 - (r & 7)); }

void r15b_imm(X86pEmitBuffer* e, uint8_t op, uint8_t modrm, uint8_t imm) {  // op r15b, imm8
  x86p_emit_byte(e, 0x41);
  x86p_emit_byte(e, op);
  x86p_emit_byte(e, modrm);
  x86p_emit_byte(e, imm);
}

// r15b made the guest's empty bits: rotated by the pushes and pops since, the forced bits
// then cleared and set (those r15b shows anyway left alone).
void empties_settle(X86pTranslateContext* c) {
  X87Lag* l = &t_state.lag;
  int32_t r = l->empties & 7;
  uint32_t clear = l->forced_clear & ~rotl8(l->phys_clear, r);
  uint32_t set = l->forced_set & ~rotl8(l->phys_set, r);
  X86pEmitBuffer* e = E(c);
  if (r) r15b_imm(e, 0xC0, 0xC7, uint8_t(r));      // rol r15b, r
  if (clear) r15b_imm(e, 0x80, 0xE7, uint8_t(~clear));  // and r15b, ~clear
  if (set) r15b_imm(e, 0x80, 0xCF, uint8_t(set));       // or r15b, set
  l->empties = 0;
  l->forced_clear = l->forced_set = 0;
  l->phys_clear = t_state.known_clear & 0xFF;
  l->phys_set = t_state.known_set & 0xFF;
}

}  // namespace

uint32_t x87_r15_bits(uint32_t bits) {
  return (bits & ~0xFFu) | rotr8(bits & 0xFF, t_state.lag.empties);
}

void x87_top_settle(X86pTranslateContext* c) {
  X87CacheState* s = &t_state;
  if (s->lag.top & 7) x86p_emit_alu_r32_imm32(E(c), kX64Sub, kR15, uint32_t(s->lag.top & 7) << kX87R15TopShift);
  s->lag.top = 0;
  if (s->lag.empties & 7 || s->lag.forced_clear || s->lag.forced_set) empties_settle(c);
  s->lag.empties = 0;
}

X87Lag x87_top_path_begin(X86pTranslateContext* c) {
  X87Lag lag = t_state.lag;
  x87_top_settle(c);
  return lag;
}

X87Lag x87_top_path_keep() { return t_state.lag; }

void x87_top_path_end(X86pTranslateContext*, const X87Lag& lag) { t_state.lag = lag; }

void x87_sync(X86pTranslateContext* c) {
  X87CacheState* s = &t_state;
  x87_top_settle(c);
  if (!s->loaded || !s->stale) return;
  x87_call_routine(c, kX87RoutineSync);
  s->stale = false;
}

void x87_unload(X86pTranslateContext* c) {
  X87CacheState* s = &t_state;
  if (!s->loaded && !s->live_unknown) return;
  x87_sync(c);
  s->live_unknown = false;
  // mov r15d, 0: the host flags may be a producer's, waiting for the branch after it.
  x86p_emit_mov_r32_imm32(E(c), kR15, 0);
  s->loaded = false;
  s->known_clear = s->known_set = 0;
}

void x87_top_to(X86pTranslateContext* c, int reg) {
  x87_top_settle(c);
  x86p_emit_mov_r32_r32(E(c), reg, kR15);
  x86p_emit_shift_r32_imm8(E(c), kShShr, reg, kX87R15TopShift);
}

namespace {
// Set from an INC or DEC until the next instruction: a write-back asked for inside one is
// before the flag evaluator's call, which leaves the mirror alone; only the one asked for
// right at its start (before a producer whose flags wait for the branch after it) is made.
thread_local bool t_flag_call_keeps;
// Set from an inline flag producer where conditional branches keep the mirror (see
// branches_keep, and in a block that carries it): the write-back asked for at its start,
// so that nothing comes between it and a branch its flags wait for, is not needed, the
// branch keeping the mirror.
thread_local bool t_producer_keeps;
thread_local uint64_t t_insn_start;
thread_local uint32_t t_insn_epoch;
}  // namespace

// A write-back (and the record synced) on an exit path, where rax, rdx or rsi may already
// hold the exit's target: a store of one register and the sync write rcx and r8 only, the
// write-back routine rdx too (kept round it). The state the code after the exit sees
// stays as it was.
void held_write_back(X86pTranslateContext* c, uint32_t mask) {
  bool sync = t_state.loaded && t_state.stale;
  if (!mask && !sync) return;
  X87Lag lag = x87_top_path_begin(c);
  bool routine = popcount(mask) > kInlineWriteBackBits;
  if (routine) x86p_emit_push_r64(E(c), kRdx);
  write_back(c, mask, true);
  if (sync) x87_call_routine(c, kX87RoutineSync);
  if (routine) x86p_emit_pop_r64(E(c), kRdx);
  x87_top_path_end(c, lag);
}

void x87_cache_writeback(X86pTranslateContext* c) {
  X87CacheState* s = &t_state;
  bool at_start = x86p_emit_here(E(c)) == t_insn_start && x86p_emit_epoch(E(c)) == t_insn_epoch;
  if (at_start ? t_producer_keeps : t_flag_call_keeps) return;
  if (s->held) {
    // An exit of a branch that keeps the mirror: this path leaves the block, the other
    // one still has the mirror. A second write-back straight after the first (nothing
    // emitted or bound between, as at the block's end) has nothing left to write.
    uint64_t here = x86p_emit_here(E(c));
    if (here == s->held_written_at && x86p_emit_epoch(E(c)) == s->held_written_epoch) return;
    held_write_back(c, x87_mask(s->depth, s->dirty));
    s->held_written_at = x86p_emit_here(E(c));
    s->held_written_epoch = x86p_emit_epoch(E(c));
    return;
  }
  x87_cache_flush(c);
  x87_sync(c);
}

void x87_cache_spill(X86pTranslateContext* c) {
  // Code that may fault runs with the TOP settled (see x87_cache_before).
  X87Lag lag = t_state.lag;
  t_state.lag = X87Lag{};
  if (t_state.used) x87_call_routine(c, kX87RoutineSpill);
  t_state.lag = lag;
}

void x87_mirror(X86pTranslateContext* c, uint32_t k) {
  X87CacheState* s = &t_state;
  if (k < s->depth) return;
  if (k >= kX87MirrorMax) {
    E(c)->overflowed = 1;
    return;
  }
  if (s->depth && k + 1 - s->depth <= kDeepenMax) {
    // Deepen in place: each missing register is loaded onto the host stack and rotated to
    // the bottom with exchanges, so the values already mirrored stay (dirty or not).
    X86pEmitBuffer* e = E(c);
    for (uint32_t d = s->depth; d <= k; d++) {
      x87_slot_address(c, kRsi, d);
      x86p_emit_x87_m(e, 0xDB, 5, kRsi, x87_field_disp(kX87FieldRegs));  // fld tbyte
      for (uint32_t j = d; j >= 1; j--) x87_host(c, 0xD9, uint8_t(0xC8 + j));  // fxch st(j)
    }
    set_depth(c, k + 1, s->dirty);
    return;
  }
  x87_write_back(c, x87_mask(s->depth, s->dirty));
  x86p_emit_mov_r32_imm32(E(c), kRcx, k + 1);
  x87_call_routine(c, kX87RoutineMirrorLoad);
  set_depth(c, k + 1, 0);
}

void x87_slot_address(X86pTranslateContext* c, int reg, uint32_t i) {
  x87_top_settle(c);
  slot_from_index(E(c), reg, -1, i);
}

void x87_push_bookkeeping(X86pTranslateContext* c, bool keep_deepest) {
  X86pEmitBuffer* e = E(c);
  X87CacheState* s = &t_state;
  // The room guard saw ST(7) empty: r15b shifted left makes the new ST(0) valid (a
  // rotation with bit 0 forced clear, which waits with TOP - 1, see X87Lag).
  X87Lag* l = &s->lag;
  l->empties++;
  l->forced_clear = rotl8(l->forced_clear, 1) | 1;
  l->forced_set = rotl8(l->forced_set, 1) & ~1u;
  s->known_clear = (s->known_clear & ~0xFFu) | (((s->known_clear << 1) | 1) & 0xFF);
  s->known_set = (s->known_set & ~0xFFu) | ((s->known_set << 1) & 0xFF);
  l->top++;
  s->stale = true;
  // Room for the new value: the deepest cached value (now guest ST(7)) leaves the mirror,
  // but where the next instruction pops the new value again without any host register
  // of its own: the mirror holds all eight until then.
  if (s->depth == kX87MirrorMax && !keep_deepest) {
    if (s->dirty & (1u << 6)) {
      x87_host(c, 0xD9, 0xC6);  // fld st(6)
      x86p_emit_mov_r32_imm32(e, kRcx, 7);
      x87_call_routine(c, kX87RoutineStoreOne);
    }
    x87_host(c, 0xDD, 0xC6);  // ffree st(6)
    s->depth = 6;
    s->dirty &= 0x3F;
  }
  set_depth(c, s->depth + 1, s->dirty * 2 + 1);
}

void x87_mark_valid(X86pTranslateContext* c, uint32_t i) {
  X87CacheState* s = &t_state;
  X87Lag* l = &s->lag;
  uint32_t bit = 1u << i;
  if ((l->forced_clear | l->forced_set) & bit) {
    l->forced_set &= ~bit;
    l->forced_clear |= bit;
  } else if (!(s->known_clear & bit)) {
    uint32_t phys = x87_r15_bits(bit);
    x86p_emit_alu_r32_imm32(E(c), kX64And, kR15, ~phys);
    l->phys_set &= ~phys;
    l->phys_clear |= phys;
  }
  s->known_clear |= bit;
  s->known_set &= ~bit;
  s->stale = true;
  s->used = true;
}

void x87_pop_bookkeeping(X86pTranslateContext* c) {
  X87CacheState* s = &t_state;
  // ST(0) empty, rotated to ST(7): r15b shifted right with bit 7 set (a rotation with bit
  // 7 forced set, which waits with TOP + 1, see X87Lag).
  X87Lag* l = &s->lag;
  l->empties--;
  l->forced_clear = rotr8(l->forced_clear, 1) & ~0x80u;
  l->forced_set = rotr8(l->forced_set, 1) | 0x80;
  s->known_clear = (s->known_clear & ~0xFFu) | ((s->known_clear & 0xFF) >> 1);
  s->known_set = (s->known_set & ~0xFFu) | ((s->known_set & 0xFF) >> 1) | 0x80;
  l->top--;
  s->stale = true;
  s->used = true;
  if (s->depth) set_depth(c, s->depth - 1, s->dirty >> 1);
}

// ---- fast path and slow path ----

void x87_fast_begin(X86pTranslateContext* c, X87FastPath* f) {
  memset(f, 0, sizeof *f);
  if (!t_state.loaded) x87_state_load_if_needed(c);
  f->start_stale = t_state.stale;
}

void x87_guard(X86pTranslateContext* c, X87FastPath* f, int cc) {
  if (f->guard_count >= kX87GuardJumpLimit || f->test_bits) {
    E(c)->overflowed = 1;  // a guard before the collected bits were tested
    return;
  }
  // Registers kept back stay so: a slow path that leaves the block stores them on its way
  // out (x87 code writes none, so the guards all see the same).
  if (f->guard_count == 0) f->gpr_dirty = c->gpr_dirty;
  uint32_t mask = x87_mask(t_state.depth, t_state.dirty);
  if (f->guard_count == 0) f->guard_mask = mask;
  else if (f->guard_mask != mask) f->mixed = true;
  if (!f->lag_seen) {
    f->lag_seen = true;
    f->lag_at_guards = t_state.lag;
  } else if (memcmp(&f->lag_at_guards, &t_state.lag, sizeof(X87Lag)) != 0) {
    E(c)->overflowed = 1;  // the guards of one fast path see one TOP
  }
  f->guards[f->guard_count++] = x86p_emit_jcc_rel32(E(c), cc);
}

void x87_guard_valid(X86pTranslateContext*, X87FastPath* f, uint32_t i) { f->test_bits |= 1u << i; }
void x87_guard_control(X86pTranslateContext*, X87FastPath* f) { f->test_bits |= kX87R15Control; }
void x87_guard_census(X86pTranslateContext*, X87FastPath* f) { f->test_bits |= kX87R15Census; }
void x87_guard_rounding(X86pTranslateContext*, X87FastPath* f) { f->test_bits |= kX87R15Control & ~kX87R15Precision; }

void x87_guard_test(X86pTranslateContext* c, X87FastPath* f) {
  uint32_t bits = f->test_bits;
  if (!bits) return;
  f->test_bits = 0;
  if (uint32_t unknown = bits & ~t_state.known_clear) {
    f->tested = x87_r15_bits(unknown);
    f->tested_bits_known = unknown;
    x86p_emit_test_r32_imm32(E(c), kR15, f->tested);
    x87_guard(c, f, kCcNE);
  }
  t_state.known_clear |= c->x87_careful ? bits & ~kX87R15Precision : bits;
}

void x87_guard_room(X86pTranslateContext* c, X87FastPath* f) {
  x87_guard_test(c, f);
  if (!(t_state.known_set & 0x80)) {
    x86p_emit_test_r32_imm32(E(c), kR15, x87_r15_bits(0x80));  // ST(7) empty
    x87_guard(c, f, kCcE);
  }
  t_state.known_set |= 0x80;
}

void x87_control_change(X86pTranslateContext* c, int reg) {
  if (!t_state.loaded) {
    x87_unload(c);  // r15 left current by the block before would be stale now
    return;
  }
  // r15's control field becomes new xor host, worked out from the new word alone, and the
  // record's word waits for the next sync like TOP and the tags (a switch and its switch
  // back around every conversion would otherwise store the word twice per conversion).
  X86pEmitBuffer* e = E(c);
  x86p_emit_alu_r32_imm32(e, kX64Xor, reg, uint16_t(c->host_state));
  x86p_emit_shift_r32_imm8(e, kShShl, reg, kX87R15ControlShift);
  x86p_emit_alu_r32_imm32(e, kX64And, kR15, ~kX87R15Control);
  x86p_emit_alu_r32_r32(e, kX64Or, kR15, reg);
  t_state.known_clear &= ~kX87R15Control;
  t_state.stale = true;
  t_state.used = true;
}

void x87_control_to(X86pTranslateContext* c, int reg) {
  X86pEmitBuffer* e = E(c);
  if (!t_state.loaded) {
    x86p_emit_load16_zx(e, reg, kRbx, x87_field_disp(kX87FieldControl));
    return;
  }
  x86p_emit_mov_r32_r32(e, reg, kR15);
  x86p_emit_shift_r32_imm8(e, kShShr, reg, kX87R15ControlShift);
  x86p_emit_alu_r32_imm32(e, kX64Xor, reg, uint16_t(c->host_state));
}

namespace {

struct DeferredSlow {
  X87FastPath f;
  X87SlowCall call;
  uint64_t done;  // where the fast path goes on
  uint64_t size;
  X87SlowCall compute;  // the 53-bit rounded way, see x87_slow_path_rounded
  uint32_t dst, pops;
  bool sets_c1;  // the rounded way sets C1 too (FSQRT)
};

// The 53-bit rounded way of an arithmetic form, before its model call (x87_slow_path_rounded).
// The x87 rounds a result under a 53-bit precision control once, from the exact value x to
// 53 bits with the extended exponent range. The host computes r = x rounded to 64 bits, and
// its 64-bit store rounds r to a double d. That d is the model's result when
//  - r is no midpoint between two neighbours of 53 bits (its low 11 bits are not 0x400):
//    every such midpoint m has 54 bits, so it is a 64-bit value, and rounding is monotonic
//    and keeps 64-bit values, so x < m gives r <= m, x > m gives r >= m, and r != m puts x
//    and r strictly on the same side of every midpoint, where one 53-bit value is nearest
//    to both; and
//  - d is finite and at least 2^-1021 in magnitude (its exponent field 2 to 0x7FE): then r
//    lies in the normal range of doubles, where the store's rounding is the one of an
//    unbounded exponent (no overflow, no subnormal result), and so is x's (a zero, a
//    subnormal, an infinity or a NaN goes to the model).
// Nothing else differs: these forms touch no status bit but ZE on a zero divisor, whose
// quotient is infinite or a NaN, which goes to the model. The guards' test bits say that
// the control word differs from the host's by its precision control alone, set to 53 bits
// (the host's being 64 bits, round to nearest), and that the census is off and the
// operands valid. [rsp+0] and the temporary are free in a slow path.
void emit_rounded(X86pTranslateContext* c, const DeferredSlow& d, X86pJumpSite* model, uint32_t* models) {
  X86pEmitBuffer* e = E(c);
  const X87FastPath& f = d.f;
  x86p_emit_mov_r32_r32(e, kRax, kR15);
  x86p_emit_alu_r32_imm32(e, kX64And, kRax, f.tested);
  x86p_emit_alu_r32_imm32(e, kX64Cmp, kRax, kX87R15Double);
  model[(*models)++] = x86p_emit_jcc_rel32(e, kCcNE);
  d.compute(c);                                // r on the host stack
  x86p_emit_x87_m(e, 0xDD, 2, kRsp, 0);        // fst qword [rsp]: d
  x86p_emit_x87_m(e, 0xDB, 7, kRsp, kX87Temp);  // fstp tbyte: r's bits
  x86p_emit_load16_zx(e, kRax, kRsp, kX87Temp);
  x86p_emit_alu_r32_imm32(e, kX64And, kRax, 0x7FF);
  x86p_emit_alu_r32_imm32(e, kX64Cmp, kRax, 0x400);
  model[(*models)++] = x86p_emit_jcc_rel32(e, kCcE);
  x86p_emit_load32(e, kRax, kRsp, 4);
  x86p_emit_alu_r32_imm32(e, kX64And, kRax, 0x7FF00000);
  x86p_emit_alu_r32_imm32(e, kX64Sub, kRax, 0x00200000);
  x86p_emit_alu_r32_imm32(e, kX64Cmp, kRax, 0x7FC00000);
  model[(*models)++] = x86p_emit_jcc_rel32(e, kCcA);
  if (d.sets_c1) {
    // C1: d rounded up from the exact x. Where d and r differ, the rounding to 53 bits
    // moved r, up where d > r (x and r lie strictly between the same neighbours d is
    // one of); where they are equal, r's own rounding is d's, and the host's C1 after
    // `compute` (the word at kX87ComputeStatus) says it.
    // One push only: the mirror may fill seven of the eight host registers.
    x86p_emit_load16_zx(e, kRcx, kRsp, kX87ComputeStatus);
    x86p_emit_alu_r32_imm32(e, kX64And, kRcx, kX87StatusC1);
    x86p_emit_x87_m(e, 0xDB, 5, kRsp, kX87Temp);  // fld tbyte: r
    x86p_emit_x87_m(e, 0xDC, 3, kRsp, 0);         // fcomp qword: r against d, both finite
    x87_host(c, 0xDF, 0xE0);                      // fnstsw ax: C0 where r < d, C3 where equal
    x86p_emit_test_r32_imm32(e, kRax, kX87StatusC3);
    X86pJumpSite equal = x86p_emit_jcc_rel32(e, kCcNE);
    x86p_emit_mov_r32_r32(e, kRcx, kRax);
    x86p_emit_alu_r32_imm32(e, kX64And, kRcx, kX87StatusC0);
    x86p_emit_shift_r32_imm8(e, kShShl, kRcx, 1);  // C0 to C1
    x86p_emit_bind(e, equal);
    x86p_emit_load16_zx(e, kRdx, kRbx, x87_field_disp(kX87FieldStatus));
    x86p_emit_alu_r32_imm32(e, kX64And, kRdx, 0xFFFFu & ~kX87StatusC1);
    x86p_emit_alu_r32_r32(e, kX64Or, kRdx, kRcx);
    x86p_emit_store16_reg(e, kRbx, x87_field_disp(kX87FieldStatus), kRdx);
  }
  x86p_emit_x87_m(e, 0xDD, 0, kRsp, 0);             // fld qword [rsp]
  x87_host(c, 0xDD, uint8_t(0xD8 + d.dst + 1));     // fstp st(dst+1)
  for (uint32_t k = 0; k < d.pops; k++) x87_host(c, 0xDD, 0xD8);  // fstp st(0)
}
thread_local std::vector<DeferredSlow> t_deferred;
thread_local uint32_t t_next_eip;  // the instruction after the one being translated

// A slow path: from its guards (bound when `bind`) with the mirror as they saw it, back to
// `done` with the fast path's end state (which is the translation state afterwards).
void emit_slow(X86pTranslateContext* c, const DeferredSlow& d, bool bind) {
  X86pEmitBuffer* e = E(c);
  X87CacheState* s = &t_state;
  const X87FastPath& f = d.f;
  if (bind)
    for (uint32_t k = 0; k < f.guard_count; k++) x86p_emit_bind(e, f.guards[k]);
  if (f.operand_to_r11) {
    if (f.operand_index >= 0) x86p_emit_set_index(e, f.operand_index);
    x86p_emit_lea64(e, kR11, kR14, f.operand_disp);
    if (f.operand_index >= 0) x86p_emit_set_index(e, -1);
  }
  s->lag = f.lag_at_guards;
  if (d.compute) {
    X86pJumpSite model[3];
    uint32_t models = 0;
    emit_rounded(c, d, model, &models);
    X86pJumpSite rounded = x86p_emit_jmp_rel32(e);
    if (bind) x86p_emit_bind_to(e, rounded, d.done);
    for (uint32_t k = 0; k < models; k++) x86p_emit_bind(e, model[k]);
  }
  if (f.mixed) x87_call_routine(c, kX87RoutineSpill);
  else x87_write_back(c, f.guard_mask);
  set_depth(c, 0, 0);
  // The guards come before the fast path's pushes and pops: r15 there holds the state
  // before the instruction, which the helper reads from the record.
  s->loaded = true;
  s->live_unknown = false;
  s->stale = f.start_stale;
  x87_unload(c);
  d.call(c);
  x87_state_load(c);
  // The model's state must bear out the facts the fast path goes on with (a stack fault
  // under unmasked exceptions may leave another shape, and a control word other than the
  // host's stays): where it does not, the block is left at the next instruction, with the
  // record current (nothing is mirrored and nothing kept back here).
  // The empty bits r15b is known to hold where the fast path goes on count too where they
  // stand for the guest's (rotated back); the ones under forced bits are set below.
  const X87Lag& end = f.lag_at_end;
  uint32_t forced = end.forced_clear | end.forced_set;
  uint32_t check_clear = f.end_clear | (rotl8(end.phys_clear, end.empties) & ~forced);
  uint32_t check_set = f.end_set | (rotl8(end.phys_set, end.empties) & ~forced);
  X86pJumpSite leave[2];
  uint32_t leaves = 0;
  if (f.may_leave && check_clear) {
    x86p_emit_test_r32_imm32(e, kR15, check_clear);
    leave[leaves++] = x86p_emit_jcc_rel32(e, kCcNE);
  }
  if (f.may_leave && check_set) {
    x86p_emit_mov_r32_r32(e, kRax, kR15);
    x86p_emit_alu_r32_imm32(e, kX64And, kRax, check_set);
    x86p_emit_alu_r32_imm32(e, kX64Cmp, kRax, check_set);
    leave[leaves++] = x86p_emit_jcc_rel32(e, kCcNE);
  }
  if (f.end_depth) {
    x86p_emit_mov_r32_imm32(e, kRcx, f.end_depth);
    x87_call_routine(c, kX87RoutineMirrorLoad);
  }
  // The fast path goes on with its pushes and pops not yet in r15's TOP: so does this.
  if (end.top & 7) x86p_emit_alu_r32_imm32(e, kX64Add, kR15, uint32_t(end.top & 7) << kX87R15TopShift);
  if (end.empties & 7) r15b_imm(e, 0xC0, 0xCF, uint8_t(end.empties & 7));  // ror r15b
  // Under the forced bits r15b's own bits count for nothing but what the fast path knows
  // of them: made so.
  uint32_t under = rotr8(forced, end.empties);
  if (uint32_t set = end.phys_set & under) r15b_imm(e, 0x80, 0xCF, uint8_t(set));        // or r15b
  if (uint32_t clear = end.phys_clear & under) r15b_imm(e, 0x80, 0xE7, uint8_t(~clear));  // and r15b
  X86pJumpSite back = x86p_emit_jmp_rel32(e);
  if (bind) x86p_emit_bind_to(e, back, d.done);
  if (leaves) {
    for (uint32_t k = 0; k < leaves; k++) x86p_emit_bind(e, leave[k]);
    gpr_store_slots(c, f.gpr_dirty);  // the cache registers kept what they held at the guards
    if (f.held_compare) {
      // The compare's operands are still in their cache registers, which the helper
      // call kept.
      X86pTranslateContext keep = *c;
      c->flags_deferred = true;
      c->def_carry_later = false;
      c->def_result = kDeferRecompute;
      c->def_first = f.held_first;
      c->def_second = f.held_second;
      c->def_op = f.held_op;
      c->def_second_imm = f.held_second_imm;
      c->def_second_value = f.held_second_value;
      c->def_word = f.held_word;
      emit_deferred_flags(c);
      X86pEmitBuffer now = c->e;
      *c = keep;
      c->e = now;
    }
    // A careful translation only goes on here: it has nothing more to learn.
    emit_epilogue(c, f.leave_eip, c->x87_careful ? kExitContinue : kExitX87Careful);
  }
  set_depth(c, f.end_depth, f.end_dirty);
  s->stale = f.end_stale;
  s->lag = f.lag_at_end;
  s->known_clear = f.may_leave ? f.end_clear : 0;
  s->known_set = f.may_leave ? f.end_set : 0;
}

}  // namespace

namespace {
thread_local X87SlowCall t_compute;
thread_local uint32_t t_compute_dst, t_compute_pops;
thread_local bool t_compute_keeps;  // an arithmetic form's slow path (x87_slow_path_rounded)
thread_local bool t_compute_c1;
}  // namespace

void x87_slow_path_rounded(X86pTranslateContext* c, X87FastPath* f, X87SlowCall call, X87SlowCall compute,
                           uint32_t dst, uint32_t pops, bool sets_c1) {
  // Only where the guards saw one mirror and the one test covered the precision control,
  // under a host control word of 64-bit precision rounding to nearest.
  if (c->x87_careful && !f->mixed && (f->tested & kX87R15Precision) == kX87R15Precision && (c->host_state & 0xF00) == 0x300) {
    t_compute = std::move(compute);
    t_compute_dst = dst;
    t_compute_pops = pops;
    t_compute_c1 = sets_c1;
  }
  // Only one guard, the test of r15: no divisor guard, whose model call sets ZE and
  // leaves the facts alone too, but is left to the general rule.
  t_compute_keeps = f->guard_count == 1;
  x87_slow_path(c, f, std::move(call));
  t_compute = nullptr;
  t_compute_keeps = false;
}

void x87_slow_path(X86pTranslateContext* c, X87FastPath* f, X87SlowCall call) {
  X86pEmitBuffer* e = E(c);
  X87CacheState* s = &t_state;
  if (f->test_bits) e->overflowed = 1;  // collected bits never tested
  // Every guard of the fast path was known to hold: there is no way into a slow path.
  if (f->guard_count == 0) return;
  f->held_compare = c->flags_deferred && c->def_across && c->def_result == kDeferRecompute && !c->def_carry_later;
  f->may_leave = (!c->flags_deferred || f->held_compare) && !c->esp_dirty;
  if (!f->may_leave && t_compute_keeps && !(f->tested & 0xFF)) {
    // An arithmetic form whose operands were known valid and which has no other guard: the
    // model leaves TOP, the tags, the census and the control word as the fast path does, so
    // both go on with the facts known before its test (which covered control and census
    // bits only, and they are facts no more).
    s->known_clear &= ~f->tested_bits_known;
  } else if (!f->may_leave) {
    // The slow path cannot check the fast path's facts: neither keeps any, and both go on
    // from r15b settled here.
    s->known_clear = s->known_set = 0;
    empties_settle(c);
  }
  f->end_depth = s->depth;
  f->end_dirty = s->dirty;
  f->end_stale = s->stale;
  f->lag_at_end = s->lag;
  f->end_clear = s->known_clear;
  f->end_set = s->known_set;
  if (f->held_compare) {
    f->held_first = c->def_first;
    f->held_second = c->def_second;
    f->held_op = c->def_op;
    f->held_second_imm = c->def_second_imm;
    f->held_second_value = c->def_second_value;
    f->held_word = c->def_word;
  }
  f->leave_eip = t_next_eip;
  DeferredSlow d{*f, std::move(call), x86p_emit_here(e), 0, std::move(t_compute), t_compute_dst, t_compute_pops,
                 t_compute_c1};
  t_compute_c1 = false;
  t_compute = nullptr;
  // Emitted here once to learn its size (counted with the block's tail), then taken back
  // (as at the block's end, where it is emitted, nothing is kept back then).
  X86pEmitBuffer before = *e;
  uint32_t sites[kX87RoutineCount];
  memcpy(sites, s->site_count, sizeof sites);
  uint32_t dirty = c->gpr_dirty;
  c->gpr_dirty = 0;
  emit_slow(c, d, false);
  c->gpr_dirty = dirty;
  d.size = x86p_emit_here(e) - d.done;
  e->length = before.length;
  e->sites_made = before.sites_made;
  e->sites_bound = before.sites_bound;
  e->calls_emitted = before.calls_emitted;
  memcpy(s->site_count, sites, sizeof sites);
  c->tramp_estimate += d.size;
  t_deferred.push_back(std::move(d));
}

size_t x87_slow_paths_pending() { return t_deferred.size(); }
uint32_t x87_next_eip() { return t_next_eip; }

bool x87_next_insn(const X86pTranslateContext* c, X86pInsn* out) { return decode_at(c->mem, t_next_eip, out); }

void x87_slow_only(X86pTranslateContext* c) {
  gpr_flush(c);
  x87_cache_flush(c);
  x87_unload(c);
}

// ---- translator entry points ----

void x87_cache_begin(X86pTranslateContext* c) {
  memset(&t_state, 0, sizeof t_state);
  t_deferred.clear();
  t_state.live_unknown = true;
  c->x87_mirror_depth = 0;
  x87_paths_begin();
}

uint64_t x87_tail_reserve(const X86pInsn* next) {
  bool may_call = t_state.routines_reserved || (next && next->kind == kX86pKindX87);
  return may_call ? kX87RoutineRoom : 0;
}

// What x87_cache_before set for one instruction ends with it: the write-back at the block's
// end (after an INC or DEC as its last instruction, say) is made.
void x87_cache_after_last(X86pTranslateContext*) {
  t_flag_call_keeps = false;
  t_producer_keeps = false;
}

namespace {
// Outside loops in place, with the x87 state loaded, forward conditional branches keep the
// mirror too, so that x87 values stay on the host stack across the branches between x87
// work (FNSTSW, TEST and a forward branch over one arm of an if/else, say). A block with
// an inner loop head keeps to the head's own shape: its branches before the head write
// the mirror back, so that the head does not carry values its body has no use for.
bool branches_keep(const X86pTranslateContext* c) { return t_state.loaded && c->inner_head == 0; }
// Forward conditional branches only: a branch back stays a way round a loop, whose head
// takes the mirror in its own shape.
bool forward_branch(const X86pInsn* insn) {
  return insn->kind == kX86pKindJcc && insn->operand_count >= 1 && insn->operands[0].type == kX86pOpImm &&
         int32_t(insn->operands[0].immediate) > 0;
}
// Whether the instruction after the one at `eip` is such a branch (its flags producer then
// waits for it without a write-back in between).
bool forward_branch_after(const X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip) {
  X86pInsn next;
  uint32_t at = eip + insn->length;
  return decode_at(c->mem, at, &next) && forward_branch(&next) && x86p_jit_can_translate(&next) &&
         !(c->boundary && c->boundary(at, c->boundary_user));
}
}  // namespace

namespace {
// Instructions that touch no x87 state and leave r15 as they found it: a conditional
// branch, a SETcc (the flag evaluator either may call reads the lazy-flag record only),
// a jump through a register or memory and a RET (their exits, like a branch's, write
// nothing back and pass r15 to the block they reach, which takes it as it takes a chained
// one).
bool passes_r15_on(const X86pInsn* insn) {
  if (insn->kind == kX86pKindJcc || insn->kind == kX86pKindSetcc || insn->kind == kX86pKindRet) return true;
  return insn->kind == kX86pKindJmp && insn->operand_count >= 1 &&
         (insn->operands[0].type == kX86pOpReg || insn->operands[0].type == kX86pOpMem);
}
}  // namespace

void x87_cache_before(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip) {
  t_state.held = false;
  t_state.held_written_at = ~0ull;
  t_insn_start = x86p_emit_here(E(c));
  t_insn_epoch = x86p_emit_epoch(E(c));
  bool inc_dec = insn->kind == kX86pKindAluUnary && (insn->operation == 2 || insn->operation == 3);
  t_flag_call_keeps = inc_dec && carry_in_may_call(c->producer_kind);
  int h, k, w;
  bool producer = inc_dec || (insn->kind == kX86pKindAlu && inline_alu_shape(insn->operation, &h, &k, &w));
  t_producer_keeps = producer && (t_state.carry || (branches_keep(c) && forward_branch_after(c, insn, eip)));
  // Code that may fault, call out or leave finds the TOP settled in r15; instructions that
  // keep the mirror and cannot fault let it wait, and so does a conditional branch (whose
  // exits settle it on their own paths).
  if (insn->kind != kX86pKindX87 && insn->kind != kX86pKindJcc && !(keeps_mirror(c, insn) && !may_fault(c, insn)))
    x87_top_settle(c);
  // A direct JMP to the block's own start that loops in place is its branch back too.
  bool home_jump = insn->kind == kX86pKindJmp && insn->operand_count >= 1 && insn->operands[0].type == kX86pOpImm &&
                   insn->operands[0].imm_signed && eip + insn->length + insn->operands[0].immediate == c->block_eip &&
                   self_branch(c, c->block_eip);
  if (home_jump && t_state.carry) {
    t_state.held = true;
    return;
  }
  if (insn->kind == kX86pKindJcc && (t_state.carry || (branches_keep(c) && forward_branch(insn)))) {
    // A conditional branch keeps the mirror (and r15) for the path that stays in the
    // block: its exits write it back, and the condition's flag evaluator (when one is
    // called) touches no x87 register either.
    t_state.held = true;
    return;
  }
  if (keeps_mirror(c, insn)) return;
  if (passes_r15_on(insn) && !t_state.loaded) {
    // Nothing mirrored: the branch passes r15 on as it found it (its exits write nothing
    // back), and nothing comes between a producer and the branch its flags wait for.
    return;
  }
  x87_cache_flush(c);
  // The flag evaluator an INC, DEC, ADC or SBB may call leaves TOP, the tags and r15 alone
  // (and a memory fault of theirs syncs the record from r15).
  bool carry_only = (insn->kind == kX86pKindAluUnary && (insn->operation == 2 || insn->operation == 3)) ||
                    (insn->kind == kX86pKindAlu && (insn->operation == 2 || insn->operation == 3));
  if (!carry_only) x87_unload(c);
}

void x87_cache_finish(X86pTranslateContext* c, X86pJitTranslation* out) {
  for (const DeferredSlow& d : t_deferred) {
    uint64_t start = x86p_emit_here(E(c));
    emit_slow(c, d, true);
    if (x86p_emit_here(E(c)) - start != d.size) E(c)->overflowed = 1;  // not the size counted
  }
  t_deferred.clear();
  // Store one and sync last: the write-back and spill routines call them.
  static const int kOrder[] = {kX87RoutineStateLoad, kX87RoutineMirrorLoad, kX87RoutineWriteBack, kX87RoutineSpill,
                               kX87RoutineStoreOne, kX87RoutineSync};
  uint64_t start = x86p_emit_here(E(c));
  for (int r : kOrder)
    if (t_state.site_count[r]) emit_routine(c, r);
  if (x86p_emit_here(E(c)) - start > kX87RoutineRoom) E(c)->overflowed = 1;  // more than was kept for them
  out->x87_loads = t_state.loads;
  out->x87_loads_inline = t_state.loads_inline;
  out->x87_stores = t_state.stores;
  out->x87_stores_inline = t_state.stores_inline;
  out->x87_compares = t_state.compares;
  out->x87_compares_inline = t_state.compares_inline;
}

namespace {

// Facts about r15 at a loop head (the inner loop's, the block's start). A first
// translation of the block learns what every branch back brings (t_learned,
// t_learned_self); translated again with those (t_hint, t_hint_self), the way in proves
// them, and a branch back proves what its own path does not.
thread_local X87LoopFacts t_hint, t_learned, t_hint_self, t_learned_self;
// The tests of the block's start as a loop head waiting for their place (see
// x87_cache_loop_head_proofs).
thread_local X87LoopFacts t_head_proof;

// What a branch back brings, added to what the others did.
void learn(X87LoopFacts* l, uint32_t clear, uint32_t set) {
  l->clear = l->valid ? l->clear & clear : clear;
  l->set = l->valid ? l->set & set : set;
  l->valid = true;
}

// Tests r15 for `clear` bits clear and `set` bits set; each failing test jumps to a site
// kept in `out`.
void prove(X86pTranslateContext* c, uint32_t clear, uint32_t set, X87ExitSites* out) {
  X86pEmitBuffer* e = E(c);
  if (out->count + 2 > sizeof out->site / sizeof out->site[0]) {
    e->overflowed = 1;
    return;
  }
  // The empty bits as r15b holds them under the lag (none of them forced: what is forced is
  // known, and only what is not known is tested).
  clear = x87_r15_bits(clear);
  set = x87_r15_bits(set);
  if (clear) {
    x86p_emit_test_r32_imm32(e, kR15, clear);
    out->site[out->count++] = x86p_emit_jcc_rel32(e, kCcNE);
  }
  if (set && !(set & (set - 1))) {
    x86p_emit_test_r32_imm32(e, kR15, set);
    out->site[out->count++] = x86p_emit_jcc_rel32(e, kCcE);
  } else if (set) {
    // In ecx: a branch back may have a held-back compare's values in eax, edx and esi.
    x86p_emit_mov_r32_r32(e, kRcx, kR15);
    x86p_emit_alu_r32_imm32(e, kX64And, kRcx, set);
    x86p_emit_alu_r32_imm32(e, kX64Cmp, kRcx, set);
    out->site[out->count++] = x86p_emit_jcc_rel32(e, kCcNE);
  }
}

// A branch back with `clear` and `set` known: learned, and what the head holds beyond
// them proven.
void loop_back_edge(X86pTranslateContext* c, X87LoopHead* head, X87LoopFacts* learned, uint32_t clear, uint32_t set) {
  learn(learned, clear, set);
  prove(c, head->clear & ~clear, head->set & ~set, &head->back);
}

// Binds the failed tests here; false when there were none.
bool bind_exits(X86pTranslateContext* c, X87ExitSites* sites) {
  for (uint32_t k = 0; k < sites->count; k++) x86p_emit_bind(E(c), sites->site[k]);
  bool any = sites->count != 0;
  sites->count = 0;
  return any;
}

}  // namespace

void x87_cache_loop_head(X86pTranslateContext* c) {
  X87CacheState* s = &t_state;
  s->head_depth = 0;
  s->carry = false;
  if (!c->chain || c->e.capacity < 2 * kInsnRoom || !c->mem) return;
  // The shape the body leaves at its branch back when it starts with that shape; an empty
  // mirror is carried too when the body has x87 instructions (the state stays loaded).
  uint32_t d = carried_depth(c->mem, c->block_eip);
  if (d > kX87MirrorMax) {
    // Not a loop that carries the mirror: where the block starts by reading ST(0) (and
    // ST(1), see entry_top_depth), it takes them on the host stack as a loop head of that
    // depth (any branch back to the start brings that shape), and holds no facts (an exit
    // that left them there enters past this load).
    uint32_t n = c->boundary && c->boundary(c->block_eip, c->boundary_user) ? 0 : entry_top_depth(c->mem, c->block_eip);
    if (n) {
      s->head_depth = n;
      s->carry = true;
      s->head_carry = true;
      s->entry_depth = n;
      x87_state_load_if_needed(c);
      mirror_load(c, n);
      set_depth(c, n, (1u << n) - 1);
      s->stale = true;
      s->self_facts.clear = s->known_clear;
      s->self_facts.set = s->known_set;
    }
    return;
  }
  s->head_depth = d;
  s->carry = true;
  s->head_carry = true;
  // An exit that leaves the head's registers on the host stack (as entry_top_depth has
  // them) enters past this load and the plan's.
  if (d <= 3 && !(c->boundary && c->boundary(c->block_eip, c->boundary_user))) s->entry_depth = d;
  x87_state_load_if_needed(c);
  mirror_load(c, d);
  set_depth(c, d, (1u << d) - 1);
  // The branch back brings r15 with the body's pushes and pops in it, not the record.
  s->stale = true;
  // The head holds what the branches back bring; the way in proves it (where an entry past
  // the loads comes in too, see x87_cache_loop_head_proofs), and where that fails the block
  // leaves for the engine before anything ran, to be translated again without (the engine
  // enters it there again: it cannot make progress otherwise).
  t_head_proof = X87LoopFacts{false, 0, 0};
  if (t_hint_self.valid) {
    t_head_proof = X87LoopFacts{true, t_hint_self.clear & ~s->known_clear, t_hint_self.set & ~s->known_set};
    s->known_clear = t_hint_self.clear;
    s->known_set = t_hint_self.set;
    s->lag.phys_clear = s->known_clear & 0xFF;
    s->lag.phys_set = s->known_set & 0xFF;
  }
  s->self_facts.clear = s->known_clear;
  s->self_facts.set = s->known_set;
}

void x87_cache_loop_head_proofs(X86pTranslateContext* c) {
  if (!t_head_proof.valid) return;
  // Nothing of the mirror's changed since x87_cache_loop_head: its lag still stands.
  prove(c, t_head_proof.clear, t_head_proof.set, &t_state.self_facts.way_in);
  t_head_proof.valid = false;
}

void x87_cache_back_edge(X86pTranslateContext* c) {
  X87CacheState* s = &t_state;
  if (!s->held) {
    x87_cache_flush(c);
    // Nothing loaded in the body: r15 goes round the loop as the head found it.
    if (s->loaded) x87_unload(c);
    return;
  }
  if (!s->head_carry) {
    // The branches keep the mirror for an inner loop, but the block's start takes the
    // record: written back and synced, and r15 cleared, on this path only.
    held_write_back(c, x87_mask(s->depth, s->dirty));
    if (s->loaded || s->live_unknown) x86p_emit_mov_r32_imm32(E(c), kR15, 0);
    return;
  }
  // Bring the mirror to the loop head's shape on this path only (r15 current, the record
  // current where it is not). What this path knows of r15 there: nothing where it loads
  // the state again.
  uint32_t clear = s->loaded ? s->known_clear : 0, set = s->loaded ? s->known_set : 0;
  if (!(s->depth == s->head_depth && s->loaded)) {
    if (s->depth != s->head_depth) x87_write_back(c, x87_mask(s->depth, s->dirty));
    if (!s->loaded) x87_call_routine(c, kX87RoutineStateLoad);
    if (s->depth != s->head_depth) mirror_load(c, s->head_depth);
  }
  loop_back_edge(c, &s->self_facts, &t_learned_self, clear, set);
}

// (The code it emits otherwise touches r15 and ecx only.)
bool x87_back_edge_calls() {
  const X87CacheState* s = &t_state;
  return !(s->held && s->head_carry && s->loaded && s->depth == s->head_depth);
}

void x87_cache_self_edge_exits(X86pTranslateContext* c) { bind_exits(c, &t_state.self_facts.back); }

void x87_cache_self_head_exits(X86pTranslateContext* c) {
  X87CacheState* s = &t_state;
  if (!bind_exits(c, &s->self_facts.way_in)) return;
  // The head's values came from the record or from an exit that left them on the host
  // stack ahead of it, r15 current and settled either way: into the record, which is synced.
  X87Lag lag = x87_top_path_keep();
  bool loaded = s->loaded;
  s->lag = X87Lag{};
  s->loaded = true;
  write_back(c, x87_mask(s->head_depth, (1u << s->head_depth) - 1), true);
  x87_call_routine(c, kX87RoutineSync);
  s->loaded = loaded;
  x87_top_path_end(c, lag);
  emit_epilogue(c, c->block_eip, kExitPlainLoop);
}

void x87_cache_back_edge_exit(X86pTranslateContext* c) {
  X87CacheState* s = &t_state;
  if (!s->held || !s->head_carry) return;
  // The head's state: r15 current, the record stale.
  bool loaded = s->loaded, stale = s->stale;
  s->loaded = s->stale = true;
  held_write_back(c, x87_mask(s->head_depth, (1u << s->head_depth) - 1));
  s->loaded = loaded;
  s->stale = stale;
}


void x87_loop_facts_begin(const X87LoopFacts& inner, const X87LoopFacts& self) {
  t_hint = inner;
  t_hint_self = self;
  t_learned = t_learned_self = X87LoopFacts{false, 0, 0};
}

bool x87_loop_facts_learned(X87LoopFacts* inner, X87LoopFacts* self) {
  *inner = t_learned;
  *self = t_learned_self;
  return (t_learned.valid && (t_learned.clear | t_learned.set)) ||
         (t_learned_self.valid && (t_learned_self.clear | t_learned_self.set));
}

void x87_cache_inner_head(X86pTranslateContext* c, uint32_t head) {
  X87CacheState* s = &t_state;
  bool saw_x87 = false;
  depth_at_branch_to(c, head, s->depth, &saw_x87);
  s->inner_loaded = saw_x87;
  if (saw_x87) {
    // Conditional branches from here on keep the mirror, the one back to here included.
    s->carry = true;
    if (!s->loaded) x87_state_load_if_needed(c);
    s->dirty = (1u << s->depth) - 1;
    s->stale = true;
    // The head holds what the branches back bring: the way in proves what it does not
    // know itself, and leaves for the engine at the head where that fails.
    uint32_t clear = t_hint.valid ? t_hint.clear : 0, set = t_hint.valid ? t_hint.set : 0;
    prove(c, clear & ~s->known_clear, set & ~s->known_set, &s->inner_facts.way_in);
    s->inner_lag_in = s->lag;
    // r15 keeps the way in's lag at the head where the facts it holds cover what the lag
    // forces: a branch back proves them, and then brings r15 in the same form (pushes
    // and pops that cancel out leave it so). The lag forces every empty bit the head
    // knows, and of r15b's own bits claims only those under forced bits (which a branch
    // back can make so). Elsewhere r15 is settled here, and r15b shows the facts itself.
    const X87Lag& l = s->lag;
    bool keep = t_hint.valid && !((l.forced_clear & ~clear) | (l.forced_set & ~set)) &&
                ((l.top | l.empties) & 7 || l.forced_clear || l.forced_set);
    if (!keep) x87_top_settle(c);
    s->known_clear = clear;
    s->known_set = set;
    if (keep) {
      X87Lag& k = s->lag;
      k.forced_clear |= clear & 0xFF;
      k.forced_set |= set & 0xFF;
      uint32_t under = rotr8(k.forced_clear | k.forced_set, k.empties & 7);
      k.phys_clear &= under;
      k.phys_set &= under;
    } else {
      s->lag.phys_clear = clear & 0xFF;
      s->lag.phys_set = set & 0xFF;
    }
  } else {
    x87_top_settle(c);
    s->inner_lag_in = s->lag;
    x87_cache_flush(c);
    x87_unload(c);
  }
  s->inner_lag = s->lag;
  s->inner_depth = s->depth;
  s->inner_facts.clear = s->known_clear;
  s->inner_facts.set = s->known_set;
}

void x87_cache_inner_back_edge(X86pTranslateContext* c) {
  X87CacheState* s = &t_state;
  if (!s->inner_loaded) {
    x87_top_settle(c);
    s->inner_back_lag = s->lag;
    if (!s->loaded && !s->live_unknown && s->depth == 0) return;
    held_write_back(c, x87_mask(s->depth, s->dirty));
    x86p_emit_mov_r32_imm32(E(c), kR15, 0);
    return;
  }
  // What this path knows of r15 when it reaches the head's shape (nothing, where it loads
  // the state again).
  uint32_t clear = s->loaded ? s->known_clear : 0, set = s->loaded ? s->known_set : 0;
  if (!(s->loaded && s->depth == s->inner_depth)) {
    if (!s->loaded) {
      // Put away since the head (nothing mirrored, the record current): loaded again.
      x87_write_back(c, x87_mask(s->depth, s->dirty));
      x87_call_routine(c, kX87RoutineStateLoad);
    } else {
      x87_write_back(c, x87_mask(s->depth, s->dirty));
    }
    mirror_load(c, s->inner_depth);
  }
  loop_back_edge(c, &s->inner_facts, &t_learned, clear, set);
  // r15 in the head's form: the same lag, or settled and given it.
  s->inner_back_lag = s->lag;
  X87Lag& l = s->lag;
  const X87Lag& t = s->inner_lag;
  bool same = !((l.top - t.top) & 7) && !((l.empties - t.empties) & 7) && !(l.forced_clear & ~t.forced_clear) &&
              !(l.forced_set & ~t.forced_set) && !(t.phys_clear & ~l.phys_clear) && !(t.phys_set & ~l.phys_set);
  if (!same) {
    x87_top_settle(c);
    if (t.top & 7) x86p_emit_alu_r32_imm32(E(c), kX64Add, kR15, uint32_t(t.top & 7) << kX87R15TopShift);
    if (t.empties & 7) r15b_imm(E(c), 0xC0, 0xCF, uint8_t(t.empties & 7));  // ror r15b
    // The bits of r15b the head claims under its forced bits are made so (the others are
    // facts the branch back proved, which r15b shows once settled).
    uint32_t under = rotr8(t.forced_clear | t.forced_set, t.empties & 7);
    if (t.phys_set & under) r15b_imm(E(c), 0x80, 0xCF, uint8_t(t.phys_set & under));          // or r15b
    if (t.phys_clear & under) r15b_imm(E(c), 0x80, 0xE7, uint8_t(~(t.phys_clear & under)));  // and r15b
  }
  l = t;
}

void x87_cache_inner_edge_exits(X86pTranslateContext* c) {
  X87CacheState* s = &t_state;
  // The way out of transfers and at the run's stop address comes with the head's lag, a
  // failed test of the head's facts with the branch's own: each settled on its own way.
  bool one = !memcmp(&s->inner_back_lag, &s->lag, sizeof(X87Lag));
  if (one) bind_exits(c, &s->inner_facts.back);
  x87_top_settle(c);
  if (one || !s->inner_facts.back.count) return;
  X86pJumpSite over = x86p_emit_jmp_rel32(E(c));
  bind_exits(c, &s->inner_facts.back);
  X87Lag settled = s->lag;
  s->lag = s->inner_back_lag;
  x87_top_settle(c);
  s->lag = settled;
  x86p_emit_bind(E(c), over);
}

void x87_cache_inner_head_exits(X86pTranslateContext* c) {
  X87CacheState* s = &t_state;
  if (!bind_exits(c, &s->inner_facts.way_in)) return;
  gpr_store_slots(c, c->inner_kept_in);  // held back from the way in on
  // The head's shape, with r15 as the way in brought it.
  X87Lag lag = s->lag;
  s->lag = s->inner_lag_in;
  x87_top_settle(c);
  x87_cache_inner_back_edge_exit(c);
  s->lag = lag;
  emit_epilogue(c, c->inner_head, kExitPlainInner);
}

void x87_cache_inner_back_edge_exit(X86pTranslateContext* c) {
  X87CacheState* s = &t_state;
  if (!s->inner_loaded) return;
  bool loaded = s->loaded, stale = s->stale;
  s->loaded = s->stale = true;
  held_write_back(c, x87_mask(s->inner_depth, (1u << s->inner_depth) - 1));
  s->loaded = loaded;
  s->stale = stale;
}

int x87_is_emittable(const X86pInsn* insn) { return insn && x87_form_is_emittable(insn); }

// An x87 instruction leaves the guest's general registers and the lazy-flag record alone on
// every path (its helpers take the x87 unit only, its code touches neither the cache
// registers nor the record, and a memory operand's registers are read before the paths
// part), so the register cache and the record's producer stay known across its joins.
void emit_x87(X86pTranslateContext* c, const X86pInsn* insn, uint32_t eip) {
  t_next_eip = eip + insn->length;
  uint32_t before = x86p_emit_epoch(E(c));
  bool cache_live = c->gpr_epoch == before;
  bool store_live = c->last_store_valid && c->last_store_epoch == before;
  x87_emit_form(c, insn, eip);
  uint32_t now = x86p_emit_epoch(E(c));
  if (cache_live) c->gpr_epoch = now;
  if (store_live) c->last_store_epoch = now;
}

uint32_t x87_cache_entry_mirrored() { return t_state.entry_depth; }

uint32_t x87_exit_keep_top(X86pTranslateContext* c, uint32_t target) {
  X87CacheState* s = &t_state;
  // The target judged as its own translation judges its start (this block's own stops end
  // its own path only), as the exit then works out the target's register plan: the slot
  // links only to an entry whose plan is the same.
  if (!s->loaded || s->depth == 0 || (c->target_boundary && c->target_boundary(target, c->target_boundary_user)))
    return 0;
  bool later = false;
  uint32_t n = entry_top_depth(c->mem, target, &later);
  // One short of what the target takes: the missing one is loaded from the record below
  // the others on the way.
  bool top_up = n >= 2 && s->depth == n - 1;
  if (n == 0 || (s->depth < n && !top_up) || s->depth > n + kKeepBelowMax) return 0;
  // The stores below the kept registers are inline: a few only, within an exit's room,
  // which the load that tops up and the stores of the kept ones on the ways out to the
  // engine share: no more of them than an exit that keeps one value (or two, for a target
  // that starts by storing ST(0) away) makes.
  int below = popcount((s->dirty & ((1u << s->depth) - 1)) >> n);
  int kept = popcount(s->dirty & ((1u << std::min(n, s->depth)) - 1)) + (top_up ? 1 : 0);
  int room = n == 2 && !later ? kKeepStoresMax + 2 : kKeepStoresMax + 1;
  if (below > kKeepStoresMax || below + kept > room) return 0;
  // This path only: r15 settled, the registers below the kept ones into the record (the
  // dirty ones) and off the host stack, deepest first (FFREE leaves the host's TOP where
  // it is, so that the kept ones stay the only values on the host stack).
  X87Lag lag = x87_top_path_begin(c);
  for (uint32_t j = s->depth - 1; j >= n; j--) {
    if (s->dirty & (1u << j)) {
      x87_host(c, 0xD9, uint8_t(0xC0 + j));  // fld st(j)
      store_one_inline(c, j);
    }
    x87_host(c, 0xDD, uint8_t(0xC0 + j));  // ffree st(j)
  }
  if (top_up) {
    // fld tbyte guest ST(depth), then rotated to the bottom: fxch st(depth) .. st(1).
    slot_from_index(E(c), kR8, -1, s->depth);
    x86p_emit_x87_m(E(c), 0xDB, 5, kR8, x87_field_disp(kX87FieldRegs));
    for (uint32_t k = s->depth; k >= 1; k--) x87_host(c, 0xD9, uint8_t(0xC8 + k));
  }
  x87_top_path_end(c, lag);
  t_kept_dirty = s->dirty & ((1u << std::min(n, s->depth)) - 1);
  return n;
}

void x87_exit_kept_leaves(X86pTranslateContext* c, uint32_t kept) {
  // The kept registers alone on the host stack, r15 settled on this path: into the record,
  // which is synced. The state the code after the exit sees stays as it was.
  X87Lag lag = x87_top_path_keep();
  t_state.lag = X87Lag{};
  write_back(c, x87_mask(kept, t_kept_dirty), true);
  x87_call_routine(c, kX87RoutineSync);
  x87_top_path_end(c, lag);
}
