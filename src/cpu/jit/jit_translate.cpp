// Block translator: the block loop, the acceptance rules and the translation result.
#include "cpu/jit/jit_translate.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <Zydis/Zydis.h>

#include "cpu/alu.h"
#include "cpu/jit/code_storage.h"
#include "cpu/jit/jit_engine.h"
#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/guest_memory.h"
#include "cpu/jit/jit_codegen.h"
#include "cpu/jit/jit_segment.h"
#include "cpu/jit/jit_x87.h"
#include "cpu/mem_view.h"
#include "cpu/string_ops.h"

namespace {

void say(char* msg, size_t size, const char* fmt, ...) {
  if (!msg || size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, size, fmt, ap);
  va_end(ap);
}

inline bool is_reg(const X86pOperand& o) { return o.type == kX86pOpReg; }
inline bool is_mem(const X86pOperand& o) { return o.type == kX86pOpMem; }
inline bool is_imm(const X86pOperand& o) { return o.type == kX86pOpImm; }
inline bool is_branch_imm(const X86pOperand& o) { return is_imm(o) && o.imm_signed; }
inline bool is_rm32(const X86pOperand& o) { return (is_reg(o) || is_mem(o)) && o.size == 4; }
inline bool is_rm16(const X86pOperand& o) { return (is_reg(o) || is_mem(o)) && o.size == 2; }
inline bool size_124(uint32_t s) { return s == 1 || s == 2 || s == 4; }

bool mov_is_emittable(const X86pInsn* in) {
  if (in->operand_count != 2) return false;
  const X86pOperand& d = in->operands[0];
  const X86pOperand& s = in->operands[1];
  if (!size_124(d.size) || !(is_reg(d) || is_mem(d))) return false;
  if (is_imm(s)) return true;
  if (is_reg(s)) return s.size == d.size;
  return is_mem(s) && !is_mem(d) && s.size == d.size;
}

bool movx_is_emittable(const X86pInsn* in) {
  if (in->operand_count != 2) return false;
  const X86pOperand& d = in->operands[0];
  const X86pOperand& s = in->operands[1];
  if (!is_reg(d) || (d.size != 4 && d.size != 2)) return false;
  if (!(s.size == 1 || s.size == 2) || s.size >= d.size) return false;
  return is_reg(s) || is_mem(s);
}

int can_emit(const X86pInsn* in) {
  for (uint32_t i = 0; i < in->operand_count && i < kX86pMaxOperands; i++)
    if (is_mem(in->operands[i]) && in->operands[i].addr16) return 0;
  const X86pOperand* o = in->operands;
  uint32_t n = in->operand_count;
  switch (in->kind) {
    case kX86pKindMov:
      return mov_is_emittable(in);
    case kX86pKindAlu: {
      uint32_t op = in->operation;
      if (n != 2 || !(is_reg(o[0]) || is_mem(o[0])) || !size_124(o[0].size)) return 0;
      if (op <= 8 && op != 2 && op != 3) return mov_is_emittable(in);
      if (op == 2 || op == 3) {
        if (is_mem(o[0]) && is_mem(o[1])) return 0;
        return is_imm(o[1]) || ((is_reg(o[1]) || is_mem(o[1])) && o[1].size == o[0].size);
      }
      if (op >= 9 && op <= 15) return is_imm(o[1]) || (is_reg(o[1]) && o[1].size == 1 && o[1].reg == 1);
      return 0;
    }
    case kX86pKindAluUnary:
      return n == 1 && in->operation <= 3 && (is_reg(o[0]) || is_mem(o[0])) && size_124(o[0].size);
    case kX86pKindMovzx:
    case kX86pKindMovsx:
      return movx_is_emittable(in);
    case kX86pKindLea:
      return n == 2 && is_reg(o[0]) && o[0].size == 4 && is_mem(o[1]);
    case kX86pKindPush:
      if (in->operand_size == 16) return n == 1 && (is_rm16(o[0]) || is_imm(o[0]));
      return n == 1 && (is_rm32(o[0]) || is_imm(o[0]));
    case kX86pKindPop:
      return n == 1 && (in->operand_size == 16 ? is_rm16(o[0]) : is_rm32(o[0]));
    case kX86pKindXchg:
      return n == 2 && is_rm32(o[0]) && is_rm32(o[1]) && !(is_mem(o[0]) && is_mem(o[1]));
    case kX86pKindJmp:
      return n >= 1 && (is_branch_imm(o[0]) || (n == 1 && is_rm32(o[0])));
    case kX86pKindJcc:
    case kX86pKindLoop:
    case kX86pKindLoope:
    case kX86pKindLoopne:
      return n >= 1 && is_branch_imm(o[0]);
    case kX86pKindSetcc:
      return n == 1 && in->condition <= 15 && (is_reg(o[0]) || is_mem(o[0])) && o[0].size == 1;
    case kX86pKindCall:
      return n == 1 && (is_imm(o[0]) || is_rm32(o[0]));
    case kX86pKindRet:
      return n == 0 || (n == 1 && is_imm(o[0]));
    case kX86pKindLeave:
    case kX86pKindCdq:
    case kX86pKindPushfd:
    case kX86pKindPopfd:
    case kX86pKindCld:
    case kX86pKindStd:
    case kX86pKindSahf:
    case kX86pKindLahf:
    case kX86pKindCpuid:
    case kX86pKindRdtsc:
      return n == 0;
    case kX86pKindNop:
      return 1;
    case kX86pKindMul:
      return n == 1 && (is_reg(o[0]) || is_mem(o[0])) && size_124(o[0].size);
    case kX86pKindImul:
      if (n == 1) return (is_reg(o[0]) || is_mem(o[0])) && size_124(o[0].size);
      if (n != 2 && n != 3) return 0;
      if (n == 3 && !is_imm(o[2])) return 0;
      return is_reg(o[0]) && (o[0].size == 4 || o[0].size == 2) && (is_reg(o[1]) || is_mem(o[1])) &&
             o[1].size == o[0].size;
    case kX86pKindDiv:
    case kX86pKindIdiv:
      return n == 1 && is_rm32(o[0]);
    case kX86pKindX87:
      return x87_is_emittable(in);
    case kX86pKindString:
      return x86p_string_is_supported(in->string_op, in->repeat, in->string_width);
    case kX86pKindSimd:
      return simd_bits_is_emittable(in);
    case kX86pKindShld:
    case kX86pKindShrd:
      return double_shift_is_emittable(in);
    default:
      return 0;
  }
}

}  // namespace

namespace {

// A view over the whole guest arena carries no page state (its data accesses rely on the
// host protection), so what the recompiler reads itself is page-tested against the arena:
// a jump to an unmapped page becomes a fetch fault, not a host fault in the translator.
bool arena_view(const X86pMem* mem) {
  return mem->page_access == nullptr && mem->sparse == nullptr && g_guest_memory_base != nullptr &&
         mem->host_base == g_guest_memory_base;
}

}  // namespace

uint32_t jit_fetch(const X86pMem* mem, uint32_t addr, uint8_t* bytes) {
  // Mostly all fifteen bytes can be read: one read, checked as the bytes one by one are.
  if (jit_read_guest(mem, addr, bytes, kX86pMaxInsnBytes)) return kX86pMaxInsnBytes;
  bool arena = arena_view(mem);
  uint32_t n = 0;
  for (; n < kX86pMaxInsnBytes; n++) {
    uint32_t v;
    if (arena && ((addr + n) % kGuestPageSize == 0 || n == 0) && !guest_memory_is_readable(addr + n, 1)) break;
    if (!x86p_mem_read(mem, addr + n, 1, &v)) break;
    bytes[n] = uint8_t(v);
  }
  return n;
}

bool jit_read_guest(const X86pMem* mem, uint32_t addr, void* out, uint32_t length) {
  if (length == 0) return false;
  if (arena_view(mem) && !guest_memory_is_readable(addr, length)) return false;
  return x86p_mem_read_bytes(mem, addr, out, length) != 0;
}

namespace {

// ADC and SBB between 32-bit registers or with a constant source.
bool carry_alu_inline(const X86pInsn& in) {
  const X86pOperand& d = in.operands[0];
  const X86pOperand& s = in.operands[1];
  return in.operand_count == 2 && d.type == kX86pOpReg && d.size == 4 &&
         (s.type == kX86pOpImm || (s.type == kX86pOpReg && s.size == 4));
}

// SHLD or SHRD of a 32-bit register by a constant, from another register.
bool double_shift_by_imm(const X86pInsn& in) {
  return (in.kind == kX86pKindShld || in.kind == kX86pKindShrd) && in.operand_count == 3 &&
         in.operands[0].type == kX86pOpReg && in.operands[0].size == 4 && in.operands[1].type == kX86pOpReg &&
         in.operands[1].size == 4 && in.operands[2].type == kX86pOpImm;
}

bool flag_analysed(const X86pInsn& in) {
  if (in.kind == kX86pKindAlu) {
    int h, k, w;
    return inline_alu_shape(in.operation, &h, &k, &w) || (in.operation >= 9 && in.operation <= 11) ||
           ((in.operation == 2 || in.operation == 3) && carry_alu_inline(in)) ||
           ((in.operation == kAluRol || in.operation == kAluRor) && in.operands[0].type == kX86pOpReg &&
            in.operands[0].size == 4 && in.operands[1].type == kX86pOpImm);
  }
  if (in.kind == kX86pKindMul || (in.kind == kX86pKindImul && in.operand_count == 1))
    return in.operands[0].size == 4;
  if (in.kind == kX86pKindShld || in.kind == kX86pKindShrd)
    return in.operands[0].type == kX86pOpReg && in.operands[2].type == kX86pOpImm;
  return in.kind == kX86pKindAluUnary || (in.kind == kX86pKindImul && in.operand_count >= 2);
}

// Flag producers whose lazy-flag stores may wait for the branch after them: inline
// ALU operations and INC/DEC (their conditions come from the host flags or eax).
bool defer_candidate(const X86pInsn& in) {
  int h, k, w;
  if (in.kind == kX86pKindAlu) return inline_alu_shape(in.operation, &h, &k, &w) != 0;
  return in.kind == kX86pKindAluUnary && (in.operation == 2 || in.operation == 3);
}

int flag_kind_of(const X86pInsn& in) {
  int h, k = -1, w;
  if (in.kind == kX86pKindAlu) inline_alu_shape(in.operation, &h, &k, &w);
  else if (in.kind == kX86pKindAluUnary) k = in.operation == 2 ? kFlagsInc : kFlagsDec;
  return k;
}

// PUSH of a register other than ESP or of a constant, POP into a register other than ESP,
// at 32 bits: the stack operations a run keeps ESP in its cache register across.
bool is_plain_stack(const X86pInsn& in) {
  const X86pOperand& o = in.operands[0];
  if (in.operand_count < 1 || o.size != 4 || in.operand_size == 16) return false;
  if (in.kind == kX86pKindPush) return o.type == kX86pOpImm || (o.type == kX86pOpReg && o.reg != kRegEsp);
  if (in.kind == kX86pKindPop) return o.type == kX86pOpReg && o.reg != kRegEsp;
  return false;
}

// A NOP, or a MOV, MOVZX, MOVSX, LEA or two-operand ALU instruction that names no ESP: its
// destination a 32-bit register or memory, its sources registers, constants or memory (the
// accesses are exact at any lag: only ESP's cache register lags, never memory), 32-bit
// addressing without an FS or GS override. A lagging ESP (see X86pTranslateContext::esp_lag)
// may pass it where it keeps its registers back (nothing that faults or calls out).
bool passes_esp_lag(const X86pInsn& in) {
  if (in.kind == kX86pKindNop) return true;
  if ((in.kind != kX86pKindMov && in.kind != kX86pKindLea && in.kind != kX86pKindAlu && in.kind != kX86pKindMovzx &&
       in.kind != kX86pKindMovsx) ||
      in.operand_count != 2 || in.operand_size == 16)
    return false;
  for (uint32_t k = 0; k < 2; k++) {
    const X86pOperand& o = in.operands[k];
    if (o.type == kX86pOpReg && o.size == 4 && o.reg != kRegEsp) continue;
    // MOVZX and MOVSX read a byte register (AH to BH are no ESP) or a word register but SP.
    if (o.type == kX86pOpReg && k == 1 && (o.size == 1 || (o.size == 2 && o.reg != kRegEsp))) continue;
    if (o.type == kX86pOpImm && k == 1) continue;
    if (o.type == kX86pOpMem && !o.addr16 && o.segment != 4 && o.segment != 5 && o.base != kRegEsp &&
        o.index != kRegEsp && (k == 1 || in.kind != kX86pKindLea))
      continue;
    return false;
  }
  return true;
}

// A write of AL to BL or of a word register other than SP (the low part of the register).
bool low_part_write(const X86pInsn& in) {
  const X86pOperand& d = in.operands[0];
  return in.operand_count >= 1 && d.type == kX86pOpReg &&
         (d.size == 1 ? d.reg < 4 : d.size == 2 && d.reg < 8 && d.reg != kRegEsp);
}

// Instructions that may keep written registers in their cache registers only (see
// X86pTranslateContext::write_back): 32-bit register destinations other than ESP, a MOV
// into a low byte or word (AL to BL, AX to DI but SP), or memory that cannot fault; a PUSH
// of a register or constant and a POP into a register that reach the stack in place (ESP
// kept back too);
// sources that are registers, constants or memory that cannot fault; code that neither
// calls out nor branches; NOP; and x87 instructions whose memory operands cannot fault.
bool writes_back(const X86pTranslateContext* c, const X86pInsn& in, bool flags_dead) {
  const X86pOperand& d = in.operands[0];
  auto source_ok = [&](const X86pOperand& o) {
    if (o.type == kX86pOpReg || o.type == kX86pOpImm) return true;
    return o.type == kX86pOpMem && !view_access_may_fault(&c->md, o.size);
  };
  if (in.kind == kX86pKindNop) return true;  // padding before a loop head, among others
  if (in.kind == kX86pKindPush || in.kind == kX86pKindPop) return is_plain_stack(in) && stack_keeps_back(c);
  if (in.kind == kX86pKindX87) {
    // x87 code writes no general register and calls out only after storing them (see
    // x87_call_routine; a slow path stores them where it leaves, see x87_guard); its
    // memory operands must not fault.
    for (uint32_t k = 0; k < in.operand_count; k++) {
      const X86pOperand& o = in.operands[k];
      if (o.type == kX86pOpMem && view_access_may_fault(&c->md, o.size)) return false;
      if (o.type == kX86pOpReg) return false;
    }
    return true;
  }
  if (in.kind == kX86pKindAluUnary)
    return d.type == kX86pOpReg && d.size == 4 && d.reg != kRegEsp && (in.operation <= 1 || flags_dead);
  // SHLD or SHRD by a constant whose flags nobody reads: the host's own on the registers.
  if (double_shift_by_imm(in)) return flags_dead && d.reg != kRegEsp;
  // The ADC or SBB of an ADD, SUB or CMP pair (see carry_pair_at), its carry in the host's CF.
  if (in.kind == kX86pKindAlu && (in.operation == kAluAdc || in.operation == kAluSbb) && carry_alu_inline(in))
    return d.reg != kRegEsp && c->carry_pair_pending && carry_in_host_flags(c, c->producer_kind, c->producer_width);
  // A SETcc into AL to BL whose condition comes from the producer this block just stored
  // (the host flags or its values in registers): no call on its way.
  if (in.kind == kX86pKindSetcc)
    return low_part_write(in) && condition_is_fused(c, in.condition, c->producer_kind, c->producer_width);
  // MUL or IMUL into EDX:EAX whose flags nobody reads: the host's own (a translation whose
  // look-ahead found them read after all calls the helper, and is made again writing every
  // register through).
  if ((in.kind == kX86pKindMul || in.kind == kX86pKindImul) && in.operand_count == 1)
    return flags_dead && d.size == 4 && source_ok(d);
  if (in.operand_count < 2) return false;
  const X86pOperand& src = in.operands[1];
  if (d.type == kX86pOpMem) {
    // A store (or an operation on memory) that cannot fault writes no register.
    if (view_access_may_fault(&c->md, d.size) || (src.type != kX86pOpReg && src.type != kX86pOpImm)) return false;
    int h, k, w;
    return in.kind == kX86pKindMov ||
           (in.kind == kX86pKindAlu && d.size == 4 && inline_alu_shape(in.operation, &h, &k, &w));
  }
  if (in.kind == kX86pKindMov && low_part_write(in)) return source_ok(src);
  if (in.kind == kX86pKindImul)  // IMUL into a register whose flags nobody reads
    return flags_dead && d.type == kX86pOpReg && d.size == 4 && d.reg != kRegEsp && source_ok(src);
  if (d.type != kX86pOpReg || d.size != 4 || d.reg == kRegEsp) return false;
  switch (in.kind) {
    case kX86pKindMov:
      return (src.type != kX86pOpReg || src.size == 4) && source_ok(src);
    case kX86pKindMovzx:
    case kX86pKindMovsx:
      return source_ok(src);
    case kX86pKindLea:
      return true;
    case kX86pKindAlu: {
      int h, k, w;
      if (inline_alu_shape(in.operation, &h, &k, &w)) return (src.type != kX86pOpReg || src.size == 4) && source_ok(src);
      // Shifts by a constant, and by CL in place where their flags are dead.
      return in.operation >= 9 && in.operation <= 11 && (src.type == kX86pOpImm || (flags_dead && c->gpr_slot[d.reg]));
    }
    default:
      return false;
  }
}

// SHL, SHR or SAR by CL of a register: kept back, like INC and DEC, only where its flags are dead.
bool shift_by_cl(const X86pInsn& in) {
  return in.kind == kX86pKindAlu && in.operation >= 9 && in.operation <= 11 && in.operand_count >= 2 &&
         in.operands[0].type == kX86pOpReg && in.operands[1].type != kX86pOpImm;
}

// Instructions whose first operand, a register, is read only.
bool updates_none(const X86pInsn& in) {
  switch (in.kind) {
    case kX86pKindAlu: return in.operation == kAluCmp || in.operation == kAluTest;
    case kX86pKindPush:
    case kX86pKindJmp:
    case kX86pKindJcc:
    case kX86pKindCall:
    case kX86pKindX87: return true;
    default: return false;
  }
}

}  // namespace

bool jit_host_code_keeps(const X86pTranslateContext* c, uint64_t from, int reg) {
  static const ZydisDecoder host = [] {
    ZydisDecoder d;
    ZydisDecoderInit(&d, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    return d;
  }();
  const ZydisRegister held = ZydisRegister(ZYDIS_REGISTER_RAX + reg);
  const uint8_t* code = c->e.buffer;
  for (uint64_t at = from, end = c->e.length; at < end;) {
    ZydisDecodedInstruction ins;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&host, code + at, end - at, &ins, ops)) || ins.length == 0) return false;
    switch (ins.meta.category) {
      case ZYDIS_CATEGORY_CALL:
      case ZYDIS_CATEGORY_COND_BR:
      case ZYDIS_CATEGORY_UNCOND_BR:
      case ZYDIS_CATEGORY_RET: return false;
      default: break;
    }
    for (uint32_t k = 0; k < ins.operand_count; k++)
      if (ops[k].type == ZYDIS_OPERAND_TYPE_REGISTER && (ops[k].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) &&
          ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, ops[k].reg.value) == held)
        return false;
    at += ins.length;
  }
  return true;
}

namespace {

// Whether the register stored just before `in` (c->fwd_guest, from host register
// c->fwd_host) still holds its value after it: `in` names no part of that guest register
// and writes no other register implicitly, and its code, from `from` on, neither writes
// the host register nor branches or calls.
bool keeps_forward(const X86pTranslateContext* c, const X86pInsn& in, uint64_t from) {
  switch (in.kind) {
    case kX86pKindAlu:
    case kX86pKindAluUnary:
    case kX86pKindMov:
    case kX86pKindMovzx:
    case kX86pKindMovsx:
    case kX86pKindLea:
    case kX86pKindNop:
    case kX86pKindX87: break;
    default: return false;
  }
  const int g = c->fwd_guest;
  for (uint32_t k = 0; k < in.operand_count && k < kX86pMaxOperands; k++) {
    const X86pOperand& o = in.operands[k];
    if (o.type == kX86pOpReg && (o.reg == g || (o.size == 1 && o.reg == g + 4))) return false;
  }
  return jit_host_code_keeps(c, from, c->fwd_host);
}

// Whether the host flags a flag producer left (see X86pTranslateContext::host_flags_pos)
// are still the guest's after `in`, translated at `from` in the same emit epoch: a move,
// load, store, address computation or stack operation, which writes no guest flag, whose
// host code (bounds checks, fault branches and helper calls included) writes no status
// flag and leaves the registers the condition may still read alone. At widths below 4 a
// condition can read the operation's registers (eax, esi, edx) instead of the host
// flags: only where the operation ran at its own width do the flags alone carry it.
bool keeps_host_flags(const X86pTranslateContext* c, const X86pInsn& in, uint64_t from) {
  switch (in.kind) {
    case kX86pKindMov:
    case kX86pKindMovzx:
    case kX86pKindMovsx:
    case kX86pKindLea:
    case kX86pKindNop:
    case kX86pKindPush:
    case kX86pKindPop: break;
    default: return false;
  }
  if ((c->host_flags_word >> 8) != 4 && !c->host_flags_exact) return false;
  static const ZydisDecoder host = [] {
    ZydisDecoder d;
    ZydisDecoderInit(&d, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    return d;
  }();
  constexpr uint32_t kStatus = ZYDIS_CPUFLAG_CF | ZYDIS_CPUFLAG_PF | ZYDIS_CPUFLAG_AF | ZYDIS_CPUFLAG_ZF |
                               ZYDIS_CPUFLAG_SF | ZYDIS_CPUFLAG_OF;
  const uint8_t* code = c->e.buffer;
  for (uint64_t at = from, end = c->e.length; at < end;) {
    ZydisDecodedInstruction ins;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&host, nullptr, code + at, end - at, &ins)) || ins.length == 0)
      return false;
    switch (ins.meta.category) {
      case ZYDIS_CATEGORY_CALL:
      case ZYDIS_CATEGORY_COND_BR:
      case ZYDIS_CATEGORY_UNCOND_BR:
      case ZYDIS_CATEGORY_RET: return false;
      default: break;
    }
    if (ins.cpu_flags) {
      const ZydisAccessedFlags* f = ins.cpu_flags;
      if ((f->modified | f->set_0 | f->set_1 | f->undefined) & kStatus) return false;
    }
    at += ins.length;
  }
  return true;
}

bool decode_at(const X86pMem* mem, uint32_t addr, X86pInsn* in) {
  uint8_t bytes[kX86pMaxInsnBytes];
  uint32_t got = jit_fetch(mem, addr, bytes);
  return got && x86p_decode(bytes, got, in) != 0;
}

// ADD or SUB of a constant to ESP: the step it moves ESP by, else 0.
static int32_t esp_step_of(const X86pInsn& in) {
  const X86pOperand& d = in.operands[0];
  if (in.kind != kX86pKindAlu || (in.operation != kAluAdd && in.operation != kAluSub) || in.operand_count != 2 ||
      in.operand_size == 16 || d.type != kX86pOpReg || d.size != 4 || d.reg != kRegEsp ||
      in.operands[1].type != kX86pOpImm)
    return 0;
  int32_t v = int32_t(in.operands[1].immediate);
  if (v < -kEspLagMax || v > kEspLagMax) return 0;
  return in.operation == kAluAdd ? v : -v;
}

static bool next_is_jcc(const X86pMem* mem, uint32_t at) {
  X86pInsn in;
  return decode_at(mem, at, &in) && in.kind == kX86pKindJcc;
}

// How far below ESP a run of stack operations from `at` goes (pushes, pops, ADD and SUB of
// constants to ESP and the instructions a lag passes, through direct CALLs into their
// callees, up to the block's own start, where the lag is settled, or a direct CALL that ends
// the block): the depth a push at the bottom of the lag moves ESP's cache register by. A
// guess: a run that goes further moves it again, one that stops earlier settles the rest.
int32_t stack_run_depth(const X86pTranslateContext* c, uint32_t at) {
  int32_t d = 0, low = 0;
  uint32_t passed = 0;
  for (int k = 0; k < 24 && low > -kEspLagMax && !(k && at == c->block_eip); k++) {
    X86pInsn in;
    if (!decode_at(c->mem, at, &in)) break;
    uint32_t from = at;
    at += in.length;
    if (is_plain_stack(in)) {
      d += in.kind == kX86pKindPush ? -4 : 4;
    } else if (int32_t step = esp_step_of(in)) {
      d += step;
    } else if (in.kind == kX86pKindCall && in.operands[0].type == kX86pOpImm) {
      d -= 4;
      if (!jit_follows_call(c, from, in, passed++)) {
        low = d < low ? d : low;
        break;
      }
      at += in.operands[0].immediate;
    } else if (!passes_esp_lag(in)) {
      break;
    }
    if (d < low) low = d;
  }
  return -low;
}

// The address after the x87 instructions at `addr` (at most three) that leave the host's
// general registers, the guest's flags and the lazy-flag record alone on every path, and
// cannot fault; their number in *count.
uint32_t past_flag_neutral_x87(const X86pTranslateContext* c, uint32_t addr, X86pJitBoundaryFn boundary,
                               void* boundary_user, uint32_t* count) {
  *count = 0;
  for (uint32_t k = 0; k < 3; k++) {
    X86pInsn in;
    if (!decode_at(c->mem, addr, &in) || in.kind != kX86pKindX87 || !can_emit(&in)) break;
    if (in.x87_op == kX86pFnstsw || (boundary && boundary(addr, boundary_user))) break;
    bool mem = false;
    for (uint32_t i = 0; i < in.operand_count && i < kX86pMaxOperands; i++) mem |= in.operands[i].type == kX86pOpMem;
    if (mem && view_access_may_fault(&c->md, 16)) break;
    addr += in.length;
    ++*count;
  }
  return addr;
}

int next_condition(const X86pMem* mem, uint32_t next) {
  X86pInsn in;
  return decode_at(mem, next, &in) ? int(in.condition) : -1;
}

// Whether the instruction at `next` is a conditional branch this block translates, as a
// side exit or as its final two-way exit (if the block ends before it, the held-back
// stores are made at the block's end).
bool next_is_branch(const X86pMem* mem, uint32_t next, X86pJitBoundaryFn boundary, void* boundary_user) {
  X86pInsn in;
  if (!decode_at(mem, next, &in) || in.kind != kX86pKindJcc || !can_emit(&in)) return false;
  return !(boundary && boundary(next, boundary_user));
}

}  // namespace

// Whether a block at `eip` runs on through a direct JMP to `target` before its start: by at
// most kFollowBackSpan bytes, to code whose path (on through the JMPs forward the translator
// follows) ends in a jump through a register or memory (dispatch code) or a RET (a loop's
// way out to its routine's return, as a JMP back to the test of a loop a call's return
// site closes), with no x87 instruction on the way and no branch back but to below
// `target` (a side exit: the walks along the path keep to it). A loop's head is not
// taken in: its own block loops in place. A block follows one such JMP, where the engine
// lets it.
bool jit_follows_back(const X86pMem* mem, uint32_t eip, uint32_t target, uint32_t span, X86pJitBoundaryFn boundary,
                      void* boundary_user) {
  if (target >= eip || eip - target > span || eip - target > kFollowBackSpan) return false;
  if (boundary && boundary(target, boundary_user)) return false;
  uint32_t addr = target;
  for (uint32_t i = 0; i < kBlockMaxInsns; i++) {
    X86pInsn in;
    if (!decode_at(mem, addr, &in) || !can_emit(&in)) return false;
    if (addr != target && boundary && boundary(addr, boundary_user)) return false;
    if (in.kind == kX86pKindX87) return false;
    uint32_t next = addr + in.length;
    bool rel = in.operand_count >= 1 && is_branch_imm(in.operands[0]);
    if (in.kind == kX86pKindJmp && rel) {
      uint32_t to = next + in.operands[0].immediate;
      if (to > next && to - eip <= kFollowJumpSpan) {
        addr = to;
        continue;
      }
      return false;
    }
    if (in.kind == kX86pKindJmp || in.kind == kX86pKindRet) return true;  // through a register or memory, or a RET
    if (in.kind == kX86pKindJcc && (!rel || (next + in.operands[0].immediate <= addr &&
                                             next + in.operands[0].immediate >= target)))
      return false;
    switch (in.kind) {
      case kX86pKindCall: case kX86pKindCallFar: case kX86pKindJmpFar:
      case kX86pKindRetf: case kX86pKindLoop: case kX86pKindLoope: case kX86pKindLoopne: case kX86pKindIretd:
        return false;
      default: break;
    }
    addr = next;
  }
  return false;
}

bool jit_call_in_span(uint32_t eip, uint32_t addr, const X86pInsn& in, uint32_t span) {
  if (in.kind != kX86pKindCall || in.operand_count != 1 || !is_imm(in.operands[0]) || !can_emit(&in)) return false;
  const uint32_t target = addr + in.length + in.operands[0].immediate;
  return target >= eip ? target - eip <= kFollowJumpSpan : eip - target <= span && eip - target <= kFollowBackSpan;
}

namespace {

// The callee walks of one translation (the same guest code and predicates throughout):
// every walk along the path asks about the same few calls.
struct CalleeWalk {
  uint32_t round;  // jit_walk_round()
  const X86pMem* mem;
  uint32_t eip, target;
  X86pJitBoundaryFn boundary;
  void* boundary_user;
  bool x87_free;
};
thread_local CalleeWalk t_callee_walks[8];
thread_local uint32_t t_callee_next = 0;

bool callee_x87_free(const X86pMem* mem, uint32_t eip, uint32_t target, X86pJitBoundaryFn boundary,
                     void* boundary_user);

}  // namespace

bool jit_call_followable(const X86pMem* mem, uint32_t eip, uint32_t addr, const X86pInsn& in, uint32_t span,
                         X86pJitBoundaryFn boundary, void* boundary_user) {
  if (!jit_call_in_span(eip, addr, in, span)) return false;
  const uint32_t target = addr + in.length + in.operands[0].immediate;
  if (boundary && boundary(target, boundary_user)) return false;
  for (const CalleeWalk& w : t_callee_walks)
    if (w.round == jit_walk_round() && w.mem == mem && w.eip == eip && w.target == target &&
        w.boundary == boundary && w.boundary_user == boundary_user)
      return w.x87_free;
  bool free = callee_x87_free(mem, eip, target, boundary, boundary_user);
  t_callee_walks[t_callee_next++ % 8] = {jit_walk_round(), mem, eip, target, boundary, boundary_user, free};
  return free;
}

namespace {

bool callee_x87_free(const X86pMem* mem, uint32_t eip, uint32_t target, X86pJitBoundaryFn boundary,
                     void* boundary_user) {
  uint32_t at = target;
  for (uint32_t i = 0; i < kBlockMaxInsns && at != eip; i++) {
    X86pInsn c;
    // Where the block ends (an instruction it cannot translate, a stop), no x87 code follows.
    if (!decode_at(mem, at, &c) || !can_emit(&c) || (boundary && boundary(at, boundary_user))) return true;
    if (c.kind == kX86pKindX87) return false;
    uint32_t next = at + c.length;
    bool rel = c.operand_count >= 1 && is_branch_imm(c.operands[0]);
    if (c.kind == kX86pKindJmp && rel && next + c.operands[0].immediate > next &&
        next + c.operands[0].immediate - eip <= kFollowJumpSpan) {
      at = next + c.operands[0].immediate;
      continue;
    }
    switch (c.kind) {
      case kX86pKindJmp: case kX86pKindCall: case kX86pKindRet: case kX86pKindCallFar: case kX86pKindJmpFar:
      case kX86pKindRetf: case kX86pKindLoop: case kX86pKindLoope: case kX86pKindLoopne: case kX86pKindIretd:
        return true;  // a further call is judged where the translation meets it
      default: break;
    }
    at = next;
  }
  return true;
}

}  // namespace

bool jit_follows_call(const X86pTranslateContext* c, uint32_t addr, const X86pInsn& in, uint32_t passed) {
  if (!c->chain || c->x87_used || c->calls_followed + passed >= kFollowCalls) return false;
  if (!jit_call_followable(c->mem, c->block_eip, addr, in, c->back_span, c->boundary, c->boundary_user)) return false;
  const uint32_t target = addr + in.length + in.operands[0].immediate;
  if (target == c->run_stop) return false;
  return !(c->leaf_resolver && c->leaf_resolver(target, c->leaf_user));
}

namespace {

// The round of walks over the guest code under way (see jit_walks_begin).
thread_local uint32_t t_walk_round = 1;

// Whether the path from `from` (on through conditional branches, and through direct JMPs
// forward as the translator follows them) reaches a direct JMP or conditional branch to `eip`
// within `most` instructions, with no call, return or other transfer on the way; `*x87`
// is set where that way has x87 code.
bool leads_to_start(const X86pMem* mem, uint32_t eip, uint32_t from, uint32_t most, bool* x87 = nullptr) {
  uint32_t addr = from;
  for (uint32_t i = 0; i < most; i++) {
    X86pInsn in;
    if (!decode_at(mem, addr, &in) || !can_emit(&in)) return false;
    if (x87 && in.kind == kX86pKindX87) *x87 = true;
    uint32_t next = addr + in.length;
    bool rel = in.operand_count >= 1 && is_branch_imm(in.operands[0]);
    uint32_t target = next + (rel ? in.operands[0].immediate : 0);
    if ((in.kind == kX86pKindJmp || in.kind == kX86pKindJcc) && rel && target == eip) return true;
    if (in.kind == kX86pKindJmp && rel && target > next && target - eip <= kFollowJumpSpan) {
      addr = target;
      continue;
    }
    switch (in.kind) {
      case kX86pKindJmp: case kX86pKindCall: case kX86pKindRet: case kX86pKindCallFar: case kX86pKindJmpFar:
      case kX86pKindRetf: case kX86pKindLoop: case kX86pKindLoope: case kX86pKindLoopne: case kX86pKindIretd:
        return false;
      default: break;
    }
    addr = next;
  }
  return false;
}

// Whether the fall-through path from `eip` (through direct JMPs forward as the translator
// follows them) has x87 code before it reaches `addr`, within kBlockMaxInsns instructions.
bool x87_up_to(const X86pMem* mem, uint32_t eip, uint32_t addr) {
  uint32_t at = eip;
  for (uint32_t i = 0; i < kBlockMaxInsns && at != addr; i++) {
    X86pInsn in;
    if (!decode_at(mem, at, &in) || !can_emit(&in)) return false;
    if (in.kind == kX86pKindX87) return true;
    uint32_t next = at + in.length;
    bool rel = in.operand_count >= 1 && is_branch_imm(in.operands[0]);
    uint32_t target = next + (rel ? in.operands[0].immediate : 0);
    at = in.kind == kX86pKindJmp && rel && target > next && target - eip <= kFollowJumpSpan ? target : next;
  }
  return false;
}

}  // namespace

// Whether the block at `eip` translates on at the taken side of the conditional branch `in`
// at `addr`: a branch forward (as far as a JMP the translator follows) whose target leads
// back to the block's start within kLayoutReach instructions, while its fall-through side
// does not within kLayoutAvoid. The hot side of a loop's forward branch then runs in the
// block, on to its branch back; the other leaves through the inverted branch. Only where
// the loop has x87 code: there a transfer out and back hands the mirror on the host
// stack and sets up the target's plan each time, while between integer blocks it costs
// little, and the code's shape alone cannot tell the hot side (raster's row loop, whose
// taken side skips an empty row, ran slower laid out). A function of the guest code alone:
// every walk along the block's path takes the same turn.
bool jit_lays_out_taken(const X86pMem* mem, uint32_t eip, uint32_t addr, const X86pInsn& in) {
  constexpr uint32_t kLayoutReach = 48, kLayoutAvoid = 64;
  if (in.kind != kX86pKindJcc || in.operand_count < 1 || !is_branch_imm(in.operands[0])) return false;
  uint32_t next = addr + in.length, target = next + in.operands[0].immediate;
  if (addr < eip || target <= next || target - eip > kFollowJumpSpan) return false;
  // Every walk along a block's path, and every exit's look at its target, asks again: the
  // answers of this round of walks are kept (the guest code cannot change within it).
  struct Answer {
    const X86pMem* mem;
    uint32_t round, eip, addr;
    bool laid;
  };
  static thread_local Answer t_answers[64];
  Answer& a = t_answers[((eip * 0x9E3779B9u) ^ (addr * 0x85EBCA6Bu)) >> 26];
  if (a.round == t_walk_round && a.mem == mem && a.eip == eip && a.addr == addr) return a.laid;
  bool x87 = false;
  bool laid = leads_to_start(mem, eip, target, kLayoutReach, &x87) && (x87 || x87_up_to(mem, eip, addr)) &&
              !leads_to_start(mem, eip, next, kLayoutAvoid);
  a = Answer{mem, t_walk_round, eip, addr, laid};
  return laid;
}

void jit_walks_begin() {
  if (++t_walk_round == 0) t_walk_round = 1;
}

uint32_t jit_walk_round() { return t_walk_round; }

namespace {

// Whether the instruction at `next` (index `at` in the block) is a direct JMP that ends
// the block (one the translator does not follow) to a block that overwrites every flag
// before it can read one: the flags of the producer before it need not be stored on the
// way there.
bool next_is_final_jump(X86pTranslateContext* c, uint32_t next, uint32_t at) {
  X86pInsn in;
  if (!decode_at(c->mem, next, &in) || in.kind != kX86pKindJmp || !can_emit(&in) || !is_branch_imm(in.operands[0]))
    return false;
  if (c->boundary && c->boundary(next, c->boundary_user)) return false;
  uint32_t after = next + in.length;
  uint32_t target = after + in.operands[0].immediate;
  bool followed = target > after && target - c->block_eip <= kFollowJumpSpan && at + 1 < kBlockMaxInsns;
  if (!c->back_followed && !c->x87_used && at + 1 < kBlockMaxInsns &&
      jit_follows_back(c->mem, c->block_eip, target, c->back_span, c->boundary, c->boundary_user))
    followed = true;
  return !followed && at < kBlockMaxInsns && jit_target_flags_dead(c, target);
}

// The same for a direct CALL at `next` (to a guest routine, not a host leaf) right after
// `producer`: its return address is pushed through ESP's cache register, which the
// producer must leave alone (its held-back values may live in its operands' registers).
bool next_is_final_call(X86pTranslateContext* c, const X86pInsn& producer, uint32_t next, uint32_t at) {
  for (uint32_t k = 0; k < producer.operand_count; k++) {
    const X86pOperand& o = producer.operands[k];
    if ((o.type == kX86pOpReg && o.reg == kRegEsp) || (is_mem(o) && (o.base == kRegEsp || o.index == kRegEsp)))
      return false;
  }
  X86pInsn in;
  if (!decode_at(c->mem, next, &in) || in.kind != kX86pKindCall || !can_emit(&in) || !is_imm(in.operands[0]))
    return false;
  if (next == c->inner_head || (c->boundary && c->boundary(next, c->boundary_user))) return false;
  uint32_t target = next + in.length + in.operands[0].immediate;
  if (c->leaf_resolver && c->leaf_resolver(target, c->leaf_user)) return false;
  // A call the block runs on through holds them back only where it goes to the block's own
  // start, which loops in place (see emit_self_loop).
  if (jit_follows_call(c, next, in, 0)) return target == c->block_eip && c->entry_flags_dead && self_branch(c, target);
  return at < kBlockMaxInsns && jit_target_flags_dead(c, target);
}

// The same for a RET at `next` (index `at`), or past POPs, LEAs and register MOVs there (a
// routine's epilogue: and esi, 1; pop ebx; lea eax, [esi+edi]; pop esi; pop edi; ret), whose
// return targets mostly overwrite every flag first: the stack is reached straight through
// ESP's cache register, and every register those instructions name has a cache register
// (their code is loads, stores, LEAs and MOVs of cache registers only: nothing can fault,
// call out or touch a scratch register, and the values wait in registers none of them
// takes, see park_deferred_for_ret, which moves them there before the first of them: so
// the producer may be an ADD to ESP or read the stack). With `home`, the same instructions
// and PUSHes of cache registers lead instead back to the block's start through a callee,
// where the block loops in place (a routine's prologue: push edi; xor edi, edi; push esi;
// mov esi, eax; ...), whose start overwrites every flag first: the loop's ways out to the
// engine store them (see emit_self_loop).
bool next_is_final_ret(X86pTranslateContext* c, uint32_t next, uint32_t at, bool home) {
  if (c->x87_used || !c->chain || !stack_keeps_back(c)) return false;
  if (home && !(c->calls_followed && c->entry_flags_dead && self_branch(c, c->block_eip))) return false;
  auto cached = [&](uint32_t g) { return g < 8 && g != kRegEsp && c->gpr_slot[g]; };
  for (uint32_t k = 0; at + k < kBlockMaxInsns && k < 8; k++) {
    X86pInsn in;
    if (home && next == c->block_eip) return true;
    if (next == c->inner_head || (c->boundary && c->boundary(next, c->boundary_user))) return false;
    if (!decode_at(c->mem, next, &in) || !can_emit(&in)) return false;
    if (in.kind == kX86pKindRet) return !home;
    const X86pOperand& d = in.operands[0];
    const X86pOperand& s = in.operands[1];
    bool ok = false;
    if (in.kind == kX86pKindPop) ok = is_plain_stack(in) && cached(d.reg);
    else if (in.kind == kX86pKindPush)
      ok = home && is_plain_stack(in) && d.type == kX86pOpReg && d.size == 4 && cached(d.reg);
    else if (in.kind == kX86pKindLea)
      ok = d.type == kX86pOpReg && d.size == 4 && cached(d.reg) && !s.addr16 && (s.base == 0xFF || cached(s.base)) &&
           (s.index == 0xFF || cached(s.index));
    else if (in.kind == kX86pKindMov)
      ok = in.operand_count == 2 && d.type == kX86pOpReg && s.type == kX86pOpReg && d.size == 4 && s.size == 4 &&
           cached(d.reg) && cached(s.reg);
    if (!ok) return false;
    next += in.length;
  }
  return false;
}

uint32_t flag_look_limit(const X86pTranslateContext* c, uint32_t i, uint32_t next);

// A SETcc into a register at `next`, `between` instructions after the producer at index
// `at` (whose flags it takes from the host), followed by an instruction that overwrites
// every flag: the producer's lazy-flag record is never read, and is not stored.
// (The producer as its flag kind and width.)
bool setcc_alone_at(const X86pTranslateContext* c, int kind, int width, uint32_t next, uint32_t at,
                    uint64_t capacity, uint32_t between) {
  // In x87 code only a SETcc right after the producer, into a cache register's low byte, where
  // no arm joins (nothing of the mirror's is emitted between).
  if ((c->x87_used && (between || x87_join_waits_at(next))) || next == c->inner_head ||
      (c->boundary && c->boundary(next, c->boundary_user)))
    return false;
  X86pInsn s;
  if (!decode_at(c->mem, next, &s) || s.kind != kX86pKindSetcc || !can_emit(&s) || s.operands[0].type != kX86pOpReg)
    return false;
  if (c->x87_used && (s.operands[0].reg >= 4 || !c->gpr_slot[s.operands[0].reg])) return false;
  if (!condition_from_operation(s.condition, kind, width)) return false;
  uint32_t after = next + s.length;
  if (after == c->inner_head) return false;
  // Only the one instruction after the SETcc is looked at, and it must surely be translated.
  uint32_t limit = flag_look_limit(c, at, next);
  if (limit > at + 3 + between) limit = at + 3 + between;
  X86pFlagLookahead la = {c->mem, c->block_eip, c->boundary, c->boundary_user, at + 1 + between, limit,
                          c->e.length + c->tramp_estimate + (1 + between) * kInsnWorstCase, capacity, &can_emit,
                          &c->md, nullptr};
  la.back_span = 0;
  return x86p_jit_flag_write_is_dead(&la, after) != 0;
}

bool next_is_setcc_alone(const X86pTranslateContext* c, const X86pInsn& producer, uint32_t next, uint32_t at,
                         uint64_t capacity, uint32_t between = 0) {
  return setcc_alone_at(c, flag_kind_of(producer), producer.operands[0].size, next, at, capacity, between);
}

// After the conditional branch (index `at`) that flags were held back to, whose code ends
// in its own Jcc rel32 and left the fall-through path the producer's host flags (as at a
// side exit emitted out of line or a branch to a join): a SETcc at `next` whose flags die
// right after it takes them from the host too, and the record never gets them. Sets the
// host flags' place past the Jcc where so.
bool setcc_past_branch(X86pTranslateContext* c, uint32_t next, uint32_t at, uint64_t capacity) {
  const uint64_t here = x86p_emit_here(&c->e);
  if (!c->flags_deferred || c->def_carry_later || c->def_across || c->def_pass || c->def_to_table || here < 6 ||
      c->e.overflowed)
    return false;
  const uint8_t* jcc = c->e.buffer + here - 6;
  if (jcc[0] != 0x0F || (jcc[1] & 0xF0) != 0x80 || c->host_flags_pos != here - 6 + 1 ||
      c->host_flags_word != c->def_word)
    return false;
  if (c->x87_used || !setcc_alone_at(c, c->def_word & 0xFF, c->def_word >> 8, next, at, capacity, 0)) return false;
  c->host_flags_pos = here + 1;
  return true;
}

// Whether the instruction at `at` (index `index`, surely translated) is a direct JMP to the
// block's start that loops in place, where the start overwrites every flag before reading
// one: flags held back to it are stored on its ways out to the engine only.
bool jumps_home_at(const X86pTranslateContext* c, uint32_t at, uint32_t index) {
  X86pInsn in;
  if (index + 1 >= kBlockMaxInsns || !c->entry_flags_dead || !self_branch(c, c->block_eip) ||
      (c->boundary && c->boundary(at, c->boundary_user)) || !decode_at(c->mem, at, &in) ||
      in.kind != kX86pKindJmp || !can_emit(&in) || !is_branch_imm(in.operands[0]))
    return false;
  return at + in.length + in.operands[0].immediate == c->block_eip;
}

// A 32-bit CMP or TEST of a memory operand or a cache register with an immediate or a cache
// register, outside x87 code: the compares whose flags may wait past one more instruction.
bool compare_in_cache(const X86pTranslateContext* c, const X86pInsn& in) {
  const X86pOperand& a = in.operands[0];
  const X86pOperand& b = in.operands[1];
  if (c->x87_used || in.kind != kX86pKindAlu || (in.operation != kAluCmp && in.operation != kAluTest) ||
      a.size != 4 || in.operand_count < 2)
    return false;
  bool a_ok = a.type == kX86pOpMem || (a.type == kX86pOpReg && c->gpr_slot[a.reg]);
  bool b_ok = b.type == kX86pOpImm || (b.type == kX86pOpReg && c->gpr_slot[b.reg]);
  return a_ok && b_ok;
}

// Whether the flags of the 32-bit CMP or TEST `in` (of a memory operand or a cache register
// with an immediate or a cache register) may be held back past the LEA at `next` to the
// conditional branch after it, at *branch: the LEA's registers all have cache registers (its
// code is one host LEA or MOV, which touches no scratch register nor the host flags) and it
// writes none of the compare's.
bool held_past_lea(X86pTranslateContext* c, const X86pInsn& in, uint32_t next, uint32_t* branch) {
  if (!compare_in_cache(c, in)) return false;
  const X86pOperand& a = in.operands[0];
  const X86pOperand& b = in.operands[1];
  X86pInsn lea;
  if (!decode_at(c->mem, next, &lea) || lea.kind != kX86pKindLea || !can_emit(&lea)) return false;
  if (c->boundary && c->boundary(next, c->boundary_user)) return false;
  const X86pOperand& d = lea.operands[0];
  const X86pOperand& m = lea.operands[1];
  if (d.type != kX86pOpReg || d.size != 4 || !c->gpr_slot[d.reg] || m.type != kX86pOpMem || m.addr16) return false;
  if ((m.base != 0xFF && (m.base >= 8 || !c->gpr_slot[m.base])) || (m.index != 0xFF && (m.index >= 8 || !c->gpr_slot[m.index])))
    return false;
  if ((a.type == kX86pOpReg && a.reg == d.reg) || (b.type == kX86pOpReg && b.reg == d.reg)) return false;
  *branch = next + lea.length;
  return true;
}

// The same for a 32-bit MOV between registers at `next` (a compiled loop's copy of a value
// for its next trip, between the counter's compare and the branch back): its code is a
// host MOV, a load from the record into eax or a store of a register to the record, none
// of which touches the host flags or the registers the compare's operands are in, and it
// writes neither of the compare's registers.
bool held_past_move(X86pTranslateContext* c, const X86pInsn& in, uint32_t next, uint32_t* branch) {
  if (!compare_in_cache(c, in)) return false;
  const X86pOperand& a = in.operands[0];
  const X86pOperand& b = in.operands[1];
  X86pInsn mov;
  if (!decode_at(c->mem, next, &mov) || mov.kind != kX86pKindMov || !can_emit(&mov) || mov.operand_count != 2)
    return false;
  if (c->boundary && c->boundary(next, c->boundary_user)) return false;
  const X86pOperand& d = mov.operands[0];
  const X86pOperand& m = mov.operands[1];
  if (d.type != kX86pOpReg || m.type != kX86pOpReg || d.size != 4 || m.size != 4 || d.reg >= 8 || m.reg >= 8 ||
      d.reg == kRegEsp || m.reg == kRegEsp)
    return false;
  if ((a.type == kX86pOpReg && a.reg == d.reg) || (b.type == kX86pOpReg && b.reg == d.reg)) return false;
  *branch = next + mov.length;
  return true;
}

// The same for a load at `next` (MOV of memory into a register, MOVZX or MOVSX into a
// 32-bit one: a compiled loop's next element fetched between its bound's compare and the
// branch), through a view with no bounds check, so that nothing between the compare and
// its branch can fault: its code is an address LEA or MOV into rax (rdi for an index
// without a cache register) and one host load into the destination's cache register,
// which touch neither the host flags, esi, edx nor the compare's cache registers. The
// destination has a cache register (AL to BL at byte width) and is neither of the
// compare's registers. The compare's second register may wait in edx here.
bool held_past_load(X86pTranslateContext* c, const X86pInsn& in, uint32_t next, uint32_t* branch) {
  const X86pOperand& a = in.operands[0];
  const X86pOperand& b = in.operands[1];
  if (c->x87_used || in.kind != kX86pKindAlu || (in.operation != kAluCmp && in.operation != kAluTest) ||
      a.size != 4 || in.operand_count < 2)
    return false;
  if (!(a.type == kX86pOpMem || (a.type == kX86pOpReg && c->gpr_slot[a.reg])) ||
      !(b.type == kX86pOpImm || (b.type == kX86pOpReg && b.size == 4)))
    return false;
  X86pInsn ld;
  if (!decode_at(c->mem, next, &ld) || !can_emit(&ld) || ld.operand_count != 2) return false;
  if (ld.kind != kX86pKindMov && ld.kind != kX86pKindMovzx && ld.kind != kX86pKindMovsx) return false;
  if (next == c->inner_head || (c->boundary && c->boundary(next, c->boundary_user))) return false;
  const X86pOperand& d = ld.operands[0];
  const X86pOperand& m = ld.operands[1];
  if (d.type != kX86pOpReg || m.type != kX86pOpMem || m.addr16 || m.segment == 4 || m.segment == 5 ||
      view_access_may_fault(&c->md, m.size))
    return false;
  if (ld.kind != kX86pKindMov && d.size != 4) return false;
  if (d.reg >= 8 || (d.size == 1 && d.reg >= 4) || !c->gpr_slot[d.reg]) return false;
  if ((a.type == kX86pOpReg && a.reg == d.reg) || (b.type == kX86pOpReg && b.reg == d.reg)) return false;
  *branch = next + ld.length;
  return *branch != c->inner_head;
}

// Whether flags held back in the recomputed form (see held_past_lea) to a branch just
// passed may go on past the load at `next` to the jump through a table after it and be
// stored only on that jump's ways out to the engine: the load is a MOV of a 32-bit memory
// operand into a cache register other than the compare's, through a view with no bounds
// check (nothing between can fault), the first value is in esi (a compare of memory: no
// guest register holds it) and the second an immediate (the jump's target register edx
// stays clear of them).
bool held_to_table(X86pTranslateContext* c, uint32_t next) {
  if (!c->flags_deferred || c->def_result != kDeferRecompute || c->def_first != kRsi || !c->def_second_imm ||
      c->def_carry_later || c->def_across || c->x87_used || !c->chain || view_access_may_fault(&c->md, 4))
    return false;
  X86pInsn mov, jmp;
  if (!decode_at(c->mem, next, &mov) || mov.kind != kX86pKindMov || !can_emit(&mov)) return false;
  const X86pOperand& d = mov.operands[0];
  const X86pOperand& m = mov.operands[1];
  if (d.type != kX86pOpReg || d.size != 4 || !c->gpr_slot[d.reg] || m.type != kX86pOpMem || m.addr16 ||
      m.segment == 4 || m.segment == 5)
    return false;
  uint32_t at = next + mov.length;
  if ((c->boundary && (c->boundary(next, c->boundary_user) || c->boundary(at, c->boundary_user))) ||
      !decode_at(c->mem, at, &jmp) || jmp.kind != kX86pKindJmp || !can_emit(&jmp))
    return false;
  const X86pOperand& t = jmp.operands[0];
  return t.type == kX86pOpMem && t.index < 8 && !t.addr16;
}

// A short forward conditional branch in integer code: its taken side joins the path again
// a few instructions on (see x87_join_branch), so the code after it is as sure to run as
// the code before, and it claims no chain slot of its own unless it never joins.
bool plan_rejoins(const X86pInsn& in, uint32_t addr, bool x87_seen) {
  constexpr uint32_t kRejoinWindow = 160;
  if (x87_seen || !is_branch_imm(in.operands[0])) return false;
  uint32_t next = addr + in.length, target = next + in.operands[0].immediate;
  return target > next && target - next <= kRejoinWindow;
}

// Chooses the guest registers that get the three cache registers: the ones the block's
// instructions name most often (address registers and the stack pointer of stack
// operations count double, a register an operation reads and writes three times),
// looking along the fall-through path as far as the block can reach. Code past each
// conditional branch counts half as much as the code before it, being less sure to run;
// the body of an inner loop (from `loop_head` to its branch back at `loop_end`) eight
// times as much. Registers left over keep their place in the record. Up to `slots`
// registers, but three where the path has x87 code. *loops: a conditional branch on the
// path goes back to the block's start.
void plan_slots(const X86pMem* mem, uint32_t eip, X86pJitBoundaryFn boundary, void* boundary_user,
                uint8_t gpr_slot[8], uint32_t* gpr_used, uint32_t* slots, uint32_t loop_head = 0,
                uint32_t loop_end = 0, bool* loops = nullptr, uint32_t back_span = kFollowBackSpan,
                uint32_t* dispatch = nullptr) {
  uint32_t uses[8] = {};
  uint32_t addr = eip;
  uint32_t base_weight = 64, weight = 64, side_exits = 0, calls = 0;
  const uint32_t call_span = back_span;
  bool in_loop = false, x87_seen = false, self_loop = false;
  for (uint32_t i = 0; i < (x87_seen ? kBlockMaxInsns : kJoinedBlockMaxInsns); i++) {
    X86pInsn in;
    if (calls && addr == eip) {
      self_loop = true;  // back at the start through a callee: the block loops in place
      break;
    }
    if (!decode_at(mem, addr, &in) || !can_emit(&in)) break;
    if (addr != eip && boundary && boundary(addr, boundary_user)) break;
    if (in.kind == kX86pKindX87 && i >= kBlockMaxInsns) break;
    if (loop_head && addr == loop_head) in_loop = true;
    weight = in_loop ? 8 * base_weight : base_weight;
    if (in.kind == kX86pKindX87 && *slots > kPlanSlots) *slots = kPlanSlots;
    // String and SSE code takes rdi for itself: no seventh slot.
    if ((in.kind == kX86pKindString || in.kind == kX86pKindSimd) && *slots > kSharedSlots + 1)
      *slots = kSharedSlots + 1;
    if (in.kind == kX86pKindX87) x87_seen = true;
    bool integer = in.kind != kX86pKindX87 && in.kind != kX86pKindSimd && in.kind != kX86pKindString;
    for (uint32_t k = 0; k < in.operand_count && k < kX86pMaxOperands; k++) {
      const X86pOperand& o = in.operands[k];
      if (o.type == kX86pOpMem) {
        if (o.base < 8) uses[o.base] += 2 * weight;
        if (o.index < 8) uses[o.index] += 2 * weight;
      } else if (integer && o.type == kX86pOpReg && (o.size == 4 || o.size == 2 || o.size == 1) && o.reg < 8) {
        uses[(o.size == 1 && o.reg >= 4) ? o.reg - 4 : o.reg] += weight;
      }
    }
    // A register both read and written by one operation costs a load, an operation on
    // memory and a store where it has no cache register, and chains through the store
    // when the block loops: it counts three times.
    const X86pOperand& d = in.operands[0];
    bool updates = (in.kind == kX86pKindAlu && in.operation != kAluCmp && in.operation != kAluTest) ||
                   in.kind == kX86pKindAluUnary;
    if (updates && in.operand_count >= 1 && d.type == kX86pOpReg && d.size == 4 && d.reg < 8 &&
        !(in.operand_count >= 2 && in.operands[1].type == kX86pOpReg && in.operands[1].reg == d.reg))
      uses[d.reg] += 2 * weight;
    switch (in.kind) {
      case kX86pKindPush:
      case kX86pKindPop:
      case kX86pKindCall:
      case kX86pKindRet:
        uses[kRegEsp] += 2 * weight;
        break;
      case kX86pKindLeave:
        uses[kRegEsp] += 2 * weight;
        uses[kRegEbp] += 2 * weight;
        break;
      case kX86pKindCdq:
        uses[kRegEax] += weight;
        uses[kRegEdx] += weight;
        break;
      default: break;
    }
    bool stops = in.kind == kX86pKindCall || in.kind == kX86pKindRet || in.kind == kX86pKindJmp ||
                 in.kind == kX86pKindLoop || in.kind == kX86pKindLoope || in.kind == kX86pKindLoopne;
    if (in.kind == kX86pKindJmp && in.operand_count >= 1 && in.operands[0].type == kX86pOpImm &&
        in.operands[0].imm_signed) {
      uint32_t next = addr + in.length, target = next + in.operands[0].immediate;
      if (target > next && target - eip <= kFollowJumpSpan) {
        addr = target;
        continue;
      }
      if (!x87_seen && jit_follows_back(mem, eip, target, back_span, boundary, boundary_user)) {
        back_span = 0;  // one such JMP, as the translator follows
        if (dispatch) *dispatch = target;
        addr = target;
        continue;
      }
    }
    if (in.kind == kX86pKindCall && !x87_seen && calls < kFollowCalls &&
        jit_call_followable(mem, eip, addr, in, call_span, boundary, boundary_user)) {
      calls++;  // on into the callee, as the translator goes
      addr += in.length + in.operands[0].immediate;
      continue;
    }
    if (in.kind == kX86pKindJmp && is_branch_imm(in.operands[0]) && addr + in.length + in.operands[0].immediate == eip)
      self_loop = true;
    uint32_t on = addr + in.length;
    if (in.kind == kX86pKindJcc) {
      if (is_branch_imm(in.operands[0]) && addr + in.length + in.operands[0].immediate == eip) self_loop = true;
      if (side_exits + 1 + kFinalExitSlots > kChainSlotsPerBlock) stops = true;
      bool laid = jit_lays_out_taken(mem, eip, addr, in);
      if (laid) on += in.operands[0].immediate;  // the path goes on at the taken side
      if (laid || !plan_rejoins(in, addr, x87_seen)) {
        side_exits++;
        if (base_weight > 1) base_weight /= 2;
      }
    }
    if (addr == loop_end) in_loop = false;
    if (stops) break;
    addr = on;
  }
  // The last slots (r15, rdi) cost a store or move on every way out and a load on every way
  // in: they go only to a register the block names often (the weight of six operands before
  // its first branch out, fewer in an inner loop's body), not to one named mostly past a loop.
  constexpr uint32_t kLastSlotUses = 6 * 64;
  // rdi in a block that loops to its start is loaded once on the way in, where the register
  // would otherwise go through the record at each of its uses round the loop: the weight of
  // two operands suffices.
  constexpr uint32_t kLoopSeventhUses = 2 * 64;
  if (loops && self_loop) *loops = true;
  // ESP may take a plan slot only: where it ranks among the registers the block caches but
  // below the plan's, it takes the plan's last slot and the others move down one.
  uint32_t above_esp = 0;
  for (int r = 0; r < 8; r++)
    if (r != kRegEsp && (uses[r] > uses[kRegEsp] || (uses[r] == uses[kRegEsp] && r < int(kRegEsp)))) above_esp++;
  bool esp_moves_up = uses[kRegEsp] > 0 && above_esp >= kPlanSlots && above_esp < *slots;
  for (uint32_t n = 0; n < *slots; n++) {
    int best = -1;
    for (int r = 0; r < 8; r++)
      if (!gpr_slot[r] && uses[r] > 0 && (best < 0 || uses[r] > uses[best]) && (r != kRegEsp || n < kPlanSlots))
        best = r;
    if (esp_moves_up && n == kPlanSlots - 1 && !gpr_slot[kRegEsp]) best = kRegEsp;
    uint32_t least = n == kSharedSlots + 1 && self_loop ? kLoopSeventhUses : kLastSlotUses;
    if (best < 0 || (n >= kSharedSlots && uses[best] < least)) break;
    gpr_slot[best] = uint8_t(1 + (*gpr_used)++);
  }
}

// What the case at `to` does with the guest registers on its way through the JMP back to
// the dispatch at `dispatch` and the dispatch code to its jump through a table: a bit per
// register it reads before writing it (*live_in), and how often it names each (named[]).
// False where the path does not end there as jit_follows_back has it.
bool case_registers(const X86pMem* mem, uint32_t to, uint32_t dispatch, X86pJitBoundaryFn boundary,
                    void* boundary_user, uint32_t* live_in, uint32_t named[8]) {
  if (!jit_follows_back(mem, to, dispatch, kFollowBackSpan, boundary, boundary_user)) return false;
  uint32_t addr = to, written = 0;
  bool back = false;
  *live_in = 0;
  auto read = [&](uint32_t g) {
    if (g >= 8) return;
    named[g]++;
    if (!(written >> g & 1)) *live_in |= 1u << g;
  };
  for (uint32_t i = 0; i < 2 * kBlockMaxInsns; i++) {
    X86pInsn in;
    if (!decode_at(mem, addr, &in) || !can_emit(&in) || in.kind == kX86pKindX87) return false;
    if (addr != to && boundary && boundary(addr, boundary_user)) return false;
    uint32_t next = addr + in.length;
    bool rel = in.operand_count >= 1 && is_branch_imm(in.operands[0]);
    if (in.kind == kX86pKindJmp && rel) {
      uint32_t target = next + in.operands[0].immediate;
      if (target == dispatch && !back) {
        back = true;
        addr = target;
        continue;
      }
      if (target <= next) return false;
      addr = target;
      continue;
    }
    bool plain_write = in.kind == kX86pKindMov || in.kind == kX86pKindMovzx || in.kind == kX86pKindMovsx ||
                       in.kind == kX86pKindLea || in.kind == kX86pKindPop;
    bool no_write = in.kind == kX86pKindPush || in.kind == kX86pKindJmp || in.kind == kX86pKindJcc ||
                    (in.kind == kX86pKindAlu && (in.operation == kAluCmp || in.operation == kAluTest));
    uint32_t writes = 0;
    for (uint32_t k = 0; k < in.operand_count && k < kX86pMaxOperands; k++) {
      const X86pOperand& o = in.operands[k];
      if (o.type == kX86pOpMem) {
        if (o.base < 8) read(o.base);
        if (o.index < 8) read(o.index);
      } else if (o.type == kX86pOpReg && o.reg < 8 && (o.size == 4 || o.size == 2 || o.size == 1)) {
        uint32_t g = (o.size == 1 && o.reg >= 4) ? o.reg - 4u : o.reg;
        if (k > 0 || !(plain_write && o.size == 4)) read(g);
        else named[g]++;
        if (k == 0 && !no_write) writes |= 1u << g;
      }
    }
    switch (in.kind) {
      case kX86pKindPush: case kX86pKindPop: read(kRegEsp); writes |= 1u << kRegEsp; break;
      case kX86pKindCdq: read(kRegEax); writes |= 1u << kRegEdx; break;
      case kX86pKindMul: case kX86pKindImul: case kX86pKindDiv: case kX86pKindIdiv:
        if (in.operand_count != 1) break;
        read(kRegEax);
        read(kRegEdx);
        writes |= 1u << kRegEax | 1u << kRegEdx;
        break;
      default: break;
    }
    written |= writes;
    if (in.kind == kX86pKindRet) return false;  // a return, not a dispatch
    if (in.kind == kX86pKindJmp) return back;  // the dispatch's jump through the table
    addr = next;
  }
  return false;
}

// Dispatch plans: the cases of a jump through a table that each run on through a JMP back to
// the dispatch code (see jit_follows_back) all take one register-cache plan, the same for
// every case of that dispatch, so that a case's copy of the dispatch hands its cache
// registers straight to the next case (see X86pJitTranslation::site_entry_offset). The
// plan goes to the registers most cases read before writing them (the values that pass
// from case to case), then to those they name most often; over the distinct targets of the
// table (up to kTableSiteEntries of them, as long as they lie within kFollowBackSpan bytes
// after the dispatch). ESP, where chosen, takes the first cache register. Returns false
// (and changes nothing) where the dispatch does not end in JMP [table + index*4], or fewer
// than two of its targets are such cases.
bool dispatch_plan(const X86pMem* mem, uint32_t dispatch, X86pJitBoundaryFn boundary, void* boundary_user,
                   uint32_t slots, uint8_t gpr_slot[8], uint32_t* gpr_used) {
  uint32_t addr = dispatch;
  X86pInsn in;
  bool found = false;
  for (uint32_t i = 0; i < kBlockMaxInsns && !found; i++) {
    if (!decode_at(mem, addr, &in) || !can_emit(&in)) return false;
    uint32_t next = addr + in.length;
    if (in.kind == kX86pKindJmp && in.operand_count >= 1 && is_branch_imm(in.operands[0])) {
      addr = next + in.operands[0].immediate;  // forward, as jit_follows_back checked
      continue;
    }
    if (in.kind == kX86pKindRet) return false;  // a JMP back to a routine's return
    if (in.kind == kX86pKindJmp) found = true;
    else addr = next;
  }
  const X86pOperand& t = in.operands[0];
  if (!found || t.type != kX86pOpMem || t.base != 0xFF || t.index >= 8 || t.scale != 4 || t.addr16 || t.segment != 3)
    return false;
  uint32_t targets[kTableSiteEntries];
  uint32_t count = 0;
  for (uint32_t k = 0; k < kTableSiteEntries; k++) {
    uint32_t to = 0;
    uint8_t entry[4];
    if (!jit_read_guest(mem, uint32_t(t.displacement) + 4 * k, entry, 4)) break;
    to = uint32_t(entry[0]) | uint32_t(entry[1]) << 8 | uint32_t(entry[2]) << 16 | uint32_t(entry[3]) << 24;
    if (to <= dispatch || to - dispatch > kFollowBackSpan) break;
    bool seen = false;
    for (uint32_t j = 0; j < count; j++) seen |= targets[j] == to;
    if (!seen) targets[count++] = to;
  }
  uint32_t cases = 0, votes[8] = {};
  for (uint32_t k = 0; k < count; k++) {
    uint32_t live_in = 0, named[8] = {};
    if (!case_registers(mem, targets[k], dispatch, boundary, boundary_user, &live_in, named)) continue;
    cases++;
    for (int g = 0; g < 8; g++) votes[g] += named[g] + (live_in >> g & 1 ? 4 : 0);
  }
  if (cases < 2) return false;
  bool pick[8] = {};
  uint32_t picked = 0;
  for (; picked < slots; picked++) {
    int best = -1;
    for (int r = 0; r < 8; r++)
      if (!pick[r] && votes[r] > 0 && (best < 0 || votes[r] > votes[best])) best = r;
    if (best < 0) break;
    pick[best] = true;
  }
  if (picked == 0) return false;
  for (int g = 0; g < 8; g++) gpr_slot[g] = 0;
  *gpr_used = 0;
  if (pick[kRegEsp]) gpr_slot[kRegEsp] = uint8_t(1 + (*gpr_used)++);
  for (int g = 0; g < 8; g++)
    if (pick[g] && g != kRegEsp) gpr_slot[g] = uint8_t(1 + (*gpr_used)++);
  return true;
}

// The inner loop head of the block at `eip`: the target of the first conditional branch,
// along the path the translator takes, that goes back to an instruction after the block's
// start (0: none), and that branch's address.
uint32_t find_inner_head(const X86pMem* mem, uint32_t eip, X86pJitBoundaryFn boundary, void* boundary_user,
                         uint32_t* branch_back, uint32_t back_span) {
  uint32_t seen[kBlockMaxInsns];
  uint32_t count = 0, addr = eip, side_exits = 0, calls = 0;
  bool x87_seen = false;
  for (uint32_t i = 0; i < kBlockMaxInsns; i++) {
    X86pInsn in;
    if (calls && addr == eip) return 0;  // back at the start through a callee
    if (!decode_at(mem, addr, &in) || !can_emit(&in)) return 0;
    x87_seen |= in.kind == kX86pKindX87;
    if (addr != eip && boundary && boundary(addr, boundary_user)) return 0;
    seen[count++] = addr;
    uint32_t next = addr + in.length;
    bool imm = in.operand_count >= 1 && in.operands[0].type == kX86pOpImm && in.operands[0].imm_signed;
    if (in.kind == kX86pKindJcc && imm) {
      uint32_t target = next + in.operands[0].immediate;
      for (uint32_t k = 1; k < count - 1; k++)
        if (seen[k] == target) {
          *branch_back = addr;
          return target;
        }
      if (++side_exits + 1 + kFinalExitSlots > kChainSlotsPerBlock) return 0;
      if (jit_lays_out_taken(mem, eip, addr, in)) {
        addr = target;  // the path goes on at the taken side
        continue;
      }
    } else if (in.kind == kX86pKindJmp && imm && next + in.operands[0].immediate > next &&
               next + in.operands[0].immediate - eip <= kFollowJumpSpan) {
      addr = next + in.operands[0].immediate;
      continue;
    } else if (in.kind == kX86pKindCall && !x87_seen && calls < kFollowCalls &&
               jit_call_followable(mem, eip, addr, in, back_span, boundary, boundary_user)) {
      calls++;  // on into the callee, as the translator goes
      addr = next + in.operands[0].immediate;
      continue;
    } else if (in.kind == kX86pKindCall || in.kind == kX86pKindRet || in.kind == kX86pKindJmp ||
               in.kind == kX86pKindLoop || in.kind == kX86pKindLoope || in.kind == kX86pKindLoopne) {
      return 0;
    }
    addr = next;
  }
  return 0;
}

// A loop round to `head` from `from` (along the path the translator takes, up to the first
// conditional branch back to `head`, or JMP back where `head` is the block's start) that
// keeps every register it writes back: each of
// its instructions keeps written registers in their cache registers alone, and so do a
// branch back to the inner loop head `inner` and forward branches out of the loop on the
// way (an exit out of line stores them on its way out, any other branch before it). Only
// then does holding registers back round the loop save stores (elsewhere the first
// instruction of another kind would store them). The guest registers written go to *writes.
bool loop_keeps_back(const X86pTranslateContext* c, const X86pMem* mem, uint32_t eip, uint32_t from, uint32_t head,
                     uint32_t inner, X86pJitBoundaryFn boundary, void* boundary_user, uint32_t* writes) {
  *writes = 0;
  uint32_t addr = from, calls = 0;
  bool stack_seen = false;
  for (uint32_t i = 0; i < kBlockMaxInsns; i++) {
    X86pInsn in;
    // The way round the block's own loop through a callee, back at its start (see
    // emit_self_loop): its pushes, pops and calls keep ESP back with the rest (in no other
    // loop).
    if (calls && addr == eip) return head == eip;
    if (!decode_at(mem, addr, &in) || !can_emit(&in)) return false;
    if (head == eip && in.kind == kX86pKindCall && stack_keeps_back(c) && jit_follows_call(c, addr, in, calls)) {
      calls++;
      *writes |= 1u << kRegEsp;
      addr += in.length + in.operands[0].immediate;
      continue;
    }
    if (addr != eip && boundary && boundary(addr, boundary_user)) return false;
    uint32_t next = addr + in.length;
    const X86pOperand& d = in.operands[0];
    bool rel = in.operand_count >= 1 && d.type == kX86pOpImm && d.imm_signed;
    if ((in.kind == kX86pKindJcc || (in.kind == kX86pKindJmp && head == eip)) && rel && next + d.immediate == head)
      return !stack_seen || calls;
    if (in.kind == kX86pKindJcc && rel && inner && next + d.immediate == inner) {
      addr = next;
      continue;
    }
    // A branch that lays out its taken side: its exit to the fall-through is one out of the
    // loop, and the path goes on at the target.
    if (in.kind == kX86pKindJcc && jit_lays_out_taken(mem, eip, addr, in)) {
      addr = next + d.immediate;
      continue;
    }
    // A forward branch out of the loop: where its exit goes out of line, that exit stores
    // what the loop holds back and the way on keeps it (see keeps_past_side_exit).
    if (in.kind == kX86pKindJcc && rel && next + d.immediate > next) {
      addr = next;
      continue;
    }
    if (in.kind == kX86pKindJmp && rel && next + d.immediate > next && next + d.immediate - eip <= kFollowJumpSpan) {
      addr = next + d.immediate;
      continue;
    }
    bool dead = false;
    if ((in.kind == kX86pKindAluUnary && in.operation >= 2) || (in.kind == kX86pKindImul && in.operand_count >= 2) ||
        shift_by_cl(in) || double_shift_by_imm(in)) {
      X86pFlagLookahead la = {mem, eip, boundary, boundary_user, i, kBlockMaxInsns, 0, ~0ull >> 2, &can_emit, &c->md,
                              nullptr};
      dead = x86p_jit_flag_write_is_dead(&la, next) != 0;
    }
    // (A PUSH or POP moves ESP, which a loop's registers kept round it include only on the
    // way round the block's own loop through a callee.)
    bool stack = in.kind == kX86pKindPush || in.kind == kX86pKindPop;
    if ((stack && (head != eip || !c->gpr_slot[kRegEsp])) || !writes_back(c, in, dead)) return false;
    if (stack) *writes |= 1u << kRegEsp;
    stack_seen |= stack;
    if (in.operand_count >= 1 && d.type == kX86pOpReg && d.size == 4 && d.reg < 8 && d.reg != kRegEsp &&
        !updates_none(in))
      *writes |= 1u << d.reg;
    if (in.kind == kX86pKindMov && low_part_write(in)) *writes |= 1u << d.reg;
    addr = next;
  }
  return false;
}

// The cache registers of the guest registers in `regs`.
uint32_t slots_of(const X86pTranslateContext* c, uint32_t regs) {
  uint32_t slots = 0;
  for (int g = 0; g < 8; g++)
    if ((regs >> g & 1) && c->gpr_slot[g]) slots |= 1u << (c->gpr_slot[g] - 1);
  return slots;
}

uint32_t flag_look_limit(const X86pTranslateContext* c, uint32_t i, uint32_t next);

// CMP or TEST at width 4 of a register or memory with a register (or a constant), then a
// MOV of a register or constant to memory that cannot fault, then a conditional branch on
// the compare: the compare's operands stay in esi, edx and cache registers past the store
// (see defer_across_store), its host flags too. The same with a SETcc whose flags die at
// once in place of the branch (*to_setcc).
bool defers_past_store(const X86pTranslateContext* c, const X86pInsn& in, uint32_t next, uint32_t at,
                       bool* to_setcc) {
  *to_setcc = false;
  if (c->x87_used || in.kind != kX86pKindAlu || (in.operation != kAluCmp && in.operation != kAluTest)) return false;
  const X86pOperand& d = in.operands[0];
  const X86pOperand& s = in.operands[1];
  if (d.size != 4 || (d.type != kX86pOpReg && d.type != kX86pOpMem)) return false;
  // A second register without a cache register waits in edx.
  bool second_in_edx = s.type == kX86pOpReg && s.size == 4 && !c->gpr_slot[s.reg];
  if (!(s.type == kX86pOpImm || (s.type == kX86pOpReg && s.size == 4))) return false;
  if (at + 2 >= flag_look_limit(c, at, next) || next == c->inner_head) return false;
  if (c->boundary && c->boundary(next, c->boundary_user)) return false;
  X86pInsn st;
  if (!decode_at(c->mem, next, &st) || st.kind != kX86pKindMov || !can_emit(&st)) return false;
  const X86pOperand& to = st.operands[0];
  const X86pOperand& from = st.operands[1];
  if (to.type != kX86pOpMem || to.segment >= 4 || to.addr16 || view_access_may_fault(&c->md, to.size)) return false;
  if (from.type != kX86pOpReg && from.type != kX86pOpImm) return false;
  // The store takes a register without a cache register (or AH to BH) through edx.
  if (second_in_edx && from.type == kX86pOpReg && (!c->gpr_slot[from.reg] || (to.size == 1 && from.reg >= 4)))
    return false;
  uint32_t branch = next + st.length;
  if (branch == c->inner_head) return false;
  if (next_is_setcc_alone(c, in, branch, at, c->e.capacity, 1)) {
    *to_setcc = true;
    return true;
  }
  return next_is_branch(c->mem, branch, c->boundary, c->boundary_user) &&
         condition_from_operation(next_condition(c->mem, branch), flag_kind_of(in), 4);
}

// A conditional branch whose taken side leaves out of line and whose condition comes
// from the values the producer stored: registers kept back before it stay so on the way on
// (the exit stores them).
bool keeps_past_side_exit(const X86pTranslateContext* c, const X86pInsn& in, bool side_branch, uint32_t target) {
  return side_branch && side_exit_is_cold(c, target) &&
         condition_is_fused(c, in.condition, c->producer_kind, c->producer_width);
}

void plan_register_cache(X86pTranslateContext* c, const X86pMem* mem, uint32_t eip, X86pJitBoundaryFn boundary,
                         void* boundary_user) {
  uint32_t loop_end = 0;
  c->inner_head = find_inner_head(mem, eip, boundary, boundary_user, &loop_end, c->back_span);
  c->inner_back = c->inner_head ? loop_end : 0;
  bool loops = false;
  uint32_t dispatch = 0;
  plan_slots(mem, eip, boundary, boundary_user, c->gpr_slot, &c->gpr_used, &c->gpr_slots_max, c->inner_head,
             loop_end, &loops, c->back_span, &dispatch);
  // A case of a dispatch takes the dispatch's plan, loaded whole at the head.
  uint32_t shared = c->gpr_slots_max < kSharedSlots ? c->gpr_slots_max : kSharedSlots;
  c->dispatch_planned = dispatch && !c->inner_head && !loops &&
                        dispatch_plan(mem, dispatch, boundary, boundary_user, shared, c->gpr_slot, &c->gpr_used);
  // r15 serves only a block whose plan fills every shared slot, rdi only one whose plan
  // fills r15's too (none is assigned past the plan).
  if (!gpr_r15_cached(c) && c->gpr_slots_max > shared) c->gpr_slots_max = shared;
  if (!gpr_rdi_cached(c) && c->gpr_slots_max > kSharedSlots + 1) c->gpr_slots_max = kSharedSlots + 1;
  // Past the plan's slots registers are loaded at the head only for a loop in place; a
  // block run once loads them where it first reads them.
  c->extra_at_head = loops || c->inner_head || c->dispatch_planned;
  uint32_t writes = 0;
  c->inner_written = c->self_written = 0;
  c->inner_keeps = c->inner_head &&
                   loop_keeps_back(c, mem, eip, c->inner_head, c->inner_head, 0, boundary, boundary_user, &writes);
  if (c->inner_keeps) c->inner_written = slots_of(c, writes);
  if (loop_keeps_back(c, mem, eip, eip, eip, c->inner_head, boundary, boundary_user, &writes))
    c->self_written = slots_of(c, writes);
}

}  // namespace

uint32_t jit_plan_signature(const uint8_t gpr_slot[8]) {
  uint32_t sig = 1u << 12;
  for (uint32_t k = 0; k < kPlanSlots; k++) sig |= 0xFu << (4 * k);
  for (int g = 0; g < 8; g++)
    if (gpr_slot[g] && gpr_slot[g] <= kPlanSlots)
      sig = (sig & ~(0xFu << (4 * (gpr_slot[g] - 1)))) | (uint32_t(g) << (4 * (gpr_slot[g] - 1)));
  return sig;
}

uint32_t jit_plan_signature_full(const uint8_t gpr_slot[8]) {
  uint32_t sig = 1u << 20;
  for (uint32_t k = 0; k < kSharedSlots; k++) sig |= 0xFu << (4 * k);
  for (int g = 0; g < 8; g++)
    if (gpr_slot[g] && gpr_slot[g] <= kSharedSlots)
      sig = (sig & ~(0xFu << (4 * (gpr_slot[g] - 1)))) | (uint32_t(g) << (4 * (gpr_slot[g] - 1)));
  return sig;
}

void jit_plan_at(const X86pMem* mem, uint32_t eip, X86pJitBoundaryFn boundary, void* boundary_user,
                 uint8_t gpr_slot[8]) {
  uint32_t used = 0, loop_end = 0, slots = kCacheSlots;
  for (int g = 0; g < 8; g++) gpr_slot[g] = 0;
  uint32_t head = find_inner_head(mem, eip, boundary, boundary_user, &loop_end, kFollowBackSpan);
  bool loops = false;
  uint32_t dispatch = 0;
  plan_slots(mem, eip, boundary, boundary_user, gpr_slot, &used, &slots, head, loop_end, &loops, kFollowBackSpan,
             &dispatch);
  if (slots > kSharedSlots) slots = kSharedSlots;
  if (dispatch && !head && !loops) dispatch_plan(mem, dispatch, boundary, boundary_user, slots, gpr_slot, &used);
}

int x86p_jit_can_translate(const X86pInsn* insn) { return insn ? can_emit(insn) : 0; }

int x86p_jit_is_deliberate_trap(const X86pInsn* insn, const uint8_t* bytes, uint32_t length) {
  if (!insn || !insn->mnemonic || !bytes) return 0;
  static const char* const kTraps[] = {
      "INT3",  "INT",   "INT1",  "UD0",   "UD1",   "UD2",   "HLT",    "CLI",   "STI",   "IN",
      "OUT",   "INSB",  "INSW",  "INSD",  "OUTSB", "OUTSW", "OUTSD",  "CLTS",  "INVD",  "WBINVD",
      "RDMSR", "WRMSR", "LGDT",  "LIDT",  "LLDT",  "LTR",   "LMSW",   "INVLPG", "XSETBV", "SYSEXIT",
      "SYSRET", "RSM"};
  for (const char* name : kTraps)
    if (strcmp(insn->mnemonic, name) == 0) return 1;
  // MOV to or from a control or debug register (0F 20..23), past any prefixes.
  uint32_t at = 0;
  while (at < length && at < insn->length) {
    uint8_t b = bytes[at];
    bool prefix = b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x26 || b == 0x2E ||
                  b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65;
    if (!prefix) break;
    at++;
  }
  return at + 1 < length && bytes[at] == 0x0F && bytes[at + 1] >= 0x20 && bytes[at + 1] <= 0x23;
}

namespace {

// How many instructions past kBlockMaxInsns a block without x87 code may run on to before
// the instruction at `w`: as many as a block with joined branches while the per-block site
// tables keep room for any one more instruction and the block's bytes stay within the
// span the engine looks at for it (0 where x87 code comes, whose routine tables are sized
// for the usual limit). A long loop body then stays one block instead of being cut where
// the count runs out, often between a compare and its branch.
// Instructions that claim neither a divide site nor a fault site but through the bounds
// check of a memory operand (none through a view that needs no check): moves, address
// arithmetic, ALU operations, multiplies, pushes and pops.
bool claims_no_sites(const X86pInsn& in) {
  switch (in.kind) {
    case kX86pKindMov: case kX86pKindMovzx: case kX86pKindMovsx: case kX86pKindLea: case kX86pKindAlu:
    case kX86pKindAluUnary: case kX86pKindPush: case kX86pKindPop: case kX86pKindXchg: case kX86pKindCdq:
    case kX86pKindNop: case kX86pKindMul: case kX86pKindImul:
      return true;
    default:
      return false;
  }
}

uint32_t integer_block_extra(const X86pTranslateContext* c, uint32_t w) {
  constexpr uint32_t kMargin = 12;
  if (c->x87_used || c->fault_count + kMargin > kMaxFaultSites || c->div_count + kMargin > kMaxDivideSites)
    return 0;
  if (w < c->block_eip || uint64_t(w - c->block_eip) + kX86pMaxInsnBytes > kJitBlockSpanLimit) return 0;
  X86pInsn in;
  if (!decode_at(c->mem, w, &in) || in.kind == kX86pKindX87) return 0;
  return kJoinedBlockMaxInsns - kBlockMaxInsns;
}

// The instruction count the flag look-aheads of instruction `i` (followed by `next`) may
// count on: the usual limit, or further the instruction after the last one of those
// straight after `next` that integer_block_extra surely still lets in (the look-ahead goes
// no further than kFlagLookahead). An instruction the look-ahead counts on must be
// translated in this block: past the block's end the flags have to be whole. Instruction
// `i` and every one after it are taken to claim kMargin sites of a table, but for those
// that cannot claim any of it (see claims_no_sites).
uint32_t flag_look_limit(const X86pTranslateContext* c, uint32_t i, uint32_t next) {
  constexpr uint32_t kMargin = 12, kLookahead = kFlagLookahead;
  uint32_t usual = i < kBlockMaxInsns ? kBlockMaxInsns : i + 1;
  // Joined x87 blocks count on what their own site tables and code room surely let in.
  if (c->x87_used) return i < kBlockMaxInsns ? kBlockMaxInsns : i + 1 + x87_join_sure(c, i);
  if (i + 1 >= kJoinedBlockMaxInsns) return usual;
  uint32_t sure = kLookahead;
  if (kJoinedBlockMaxInsns - 1 - i < sure) sure = kJoinedBlockMaxInsns - 1 - i;
  uint32_t fault_claims = 1, div_claims = 1;  // instruction i's own
  uint32_t addr = next;
  for (uint32_t k = 0; k < sure; k++) {
    X86pInsn in;
    if (c->fault_count + kMargin * (fault_claims + 1) > kMaxFaultSites ||
        c->div_count + kMargin * (div_claims + 1) > kMaxDivideSites || addr < c->block_eip ||
        uint64_t(addr - c->block_eip) + kX86pMaxInsnBytes > kJitBlockSpanLimit || !decode_at(c->mem, addr, &in) ||
        in.kind == kX86pKindX87) {
      sure = k;
      break;
    }
    bool plain = claims_no_sites(in);
    if (!plain || view_access_may_fault(&c->md, 16)) fault_claims++;
    if (!plain) div_claims++;
    addr += in.length;
  }
  return i + 1 + sure > usual ? i + 1 + sure : usual;
}

// An ADD, SUB or CMP at width 4 of registers or a constant at `at` whose flags only the ADC
// or SBB of registers or a constant right after it reads (a 64-bit addition, subtraction or
// compare): the pair stores no lazy-flag record for the first, the ADC or SBB takes the
// carry from the host's CF and writes every flag (into the record where they are read, see
// emit_carry_alu_inline). Neither can fault or leave, so no one sees the record between
// them. The ADC or SBB must be sure to be translated next: within the block's limit and room
// as they stand at `at`.
bool carry_pair_at(const X86pTranslateContext* c, const X86pInsn& in, uint32_t next, uint32_t at, uint64_t capacity) {
  auto plain = [](const X86pOperand& o) {
    return o.type == kX86pOpImm || (o.type == kX86pOpReg && o.size == 4);
  };
  if (c->x87_used || in.kind != kX86pKindAlu ||
      (in.operation != kAluAdd && in.operation != kAluSub && in.operation != kAluCmp) || in.operand_count < 2 ||
      in.operands[0].type != kX86pOpReg || in.operands[0].size != 4 || !plain(in.operands[1]))
    return false;
  if (next == c->inner_head || (c->boundary && c->boundary(next, c->boundary_user))) return false;
  // Nor where the path comes back to the block's start through a callee (it ends there).
  if (next == c->block_eip && c->calls_followed) return false;
  // An ADC that a forward branch joins: that way in brings its carry in the record.
  if (x87_join_waits_at(next)) return false;
  X86pInsn adc;
  if (!decode_at(c->mem, next, &adc) || adc.kind != kX86pKindAlu || !can_emit(&adc) ||
      adc.operation != (in.operation == kAluAdd ? kAluAdc : kAluSbb) || !carry_alu_inline(adc))
    return false;
  uint64_t used = c->e.length + c->tramp_estimate;
  return at + 1 < flag_look_limit(c, at, next) && capacity >= used + kInsnRoom + kInsnWorstCase;
}

}  // namespace

uint32_t jit_flag_look_limit(const X86pTranslateContext* c, uint32_t i, uint32_t next) {
  return flag_look_limit(c, i, next);
}

uint32_t x86p_jit_host_state(void) {
  uint16_t cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

namespace {
thread_local uint64_t t_write_through_retries = 0;
}  // namespace

uint64_t x86p_jit_write_through_retries(void) { return t_write_through_retries; }

uint32_t x86p_jit_enter(const X86pJitTranslation* t, X86pCpu* cpu) {
  if (!t || !t->host_code || !cpu || t->host_state != x86p_jit_host_state()) return 1;
  // One block, no chained transfer.
  return reinterpret_cast<uint32_t (*)(X86pCpu*, uint64_t)>(t->host_code)(cpu, 1);
}

int x86p_jit_translate(const X86pMem* mem, uint32_t eip, void* code, uint64_t capacity, X86pJitTranslation* out,
                       char* msg, size_t msg_size) {
  return x86p_jit_translate_bounded(mem, eip, code, capacity, nullptr, out, msg, msg_size);
}

namespace {

// The room kept before each instruction covers the largest worst case and the block's end
// (see kInsnRoom), and a join's code with the routines' room; the least region, the first
// instruction with the block's head.
static_assert(kInsnRoom >= kJoinArmWorstCase + kTailBudget && kInsnRoom >= kInsnWorstCase + kTailBudget);
static_assert(kInsnRoom >= kX87RoutineRoom + kTailBudget);
static_assert(kStorageMinCapacity >= kBlockHeadMax + kInsnRoom + kX87RoutineRoom);

// The block whose last translation lost a register kept back: translated again, it writes
// every register through.
thread_local uint32_t t_write_through_eip = 0;
thread_local bool t_write_through_pending = false;
// The block whose last translation met x87 code or held-back flags that need r8 and r10:
// translated again, it keeps to the plan's three cache registers.
thread_local uint32_t t_three_slots_eip = 0;
thread_local bool t_three_slots_pending = false;
// The same for rdi (held-back flags or a helper call that need it): translated again, it
// keeps to the six cache registers before rdi.
thread_local uint32_t t_six_slots_eip = 0;
thread_local bool t_six_slots_pending = false;

int translate_once(const X86pMem* mem, uint32_t eip, void* code, uint64_t capacity, const X86pJitLeafContext* leaf,
                   X86pJitTranslation* out, char* msg, size_t msg_size) {
  if (!mem) {
    say(msg, msg_size, "null argument");
    return 4;
  }
  if (mem->sparse) {
    say(msg, msg_size, "sparse memory requires the WASM backend");
    return 3;
  }
  if (!code || !out) {
    say(msg, msg_size, "null argument");
    return 4;
  }
  memset(out, 0, sizeof *out);
  jit_walks_begin();  // guest code and predicates may have changed since the last one
  static thread_local X86pTranslateContext ctx;
  X86pTranslateContext* c = &ctx;
  memset(c, 0, sizeof *c);
  c->write_through = t_write_through_pending && t_write_through_eip == eip;
  x86p_emit_init(&c->e, code, capacity);
  c->mem = mem;
  c->block_eip = eip;
  c->host_state = x86p_jit_host_state();
  out->host_state = c->host_state;
  c->x87_careful = leaf && (leaf->plain_loop & 4);
  X86pJitBoundaryFn boundary = leaf ? leaf->boundary : nullptr;
  void* boundary_user = leaf ? leaf->boundary_user : nullptr;
  if (leaf && leaf->chain && x86p_jit_chain_slots_per_block()) {
    c->chain = leaf->chain;
    if (leaf->leaf_resolver) {
      c->leaf_resolver = leaf->leaf_resolver;
      c->leaf_user = leaf->leaf_user;
      c->leaf_sites = leaf->leaf_sites;
    }
  }
  c->md = {reinterpret_cast<uint64_t>(mem->host_base), mem->guest_base, mem->size, mem->guard_bytes};
  // Code entered straight after its translation finds the GS base its guest operands need.
  if (uint64_t gs = x86p_jit_segment_base_for(c->md.host_base, c->md.guest_base, c->md.size))
    x86p_jit_segment_enter(gs);
  c->boundary = boundary;
  c->boundary_user = boundary_user;
  c->target_boundary = leaf && leaf->target_boundary ? leaf->target_boundary : boundary;
  c->target_boundary_user = leaf && leaf->target_boundary ? leaf->target_boundary_user : boundary_user;
  c->target_stops_known = leaf && leaf->target_boundary;
  c->target_store_stops = leaf ? leaf->target_store_stops : nullptr;
  c->target_store_stops_user = leaf ? leaf->target_store_stops_user : nullptr;
  c->producer_kind = -1;
  c->producer_width = -1;
  c->entry_flags_word = leaf ? leaf->entry_flags_word : 0;
  c->fwd_guest = -1;
  c->gpr_epoch = 0;
  c->back_span = leaf ? leaf->back_span : kFollowBackSpan;
  c->run_stop = leaf ? leaf->stop : 0;
  x87_cache_begin(c);
  x87_joins_begin(c);
  cold_exits_begin(c);

  bool three_slots = t_three_slots_pending && t_three_slots_eip == eip;
  bool six_slots = t_six_slots_pending && t_six_slots_eip == eip;
  c->gpr_slots_max = c->write_through || three_slots ? kPlanSlots : six_slots ? kCacheSlots - 1 : kCacheSlots;
  plan_register_cache(c, mem, eip, boundary, boundary_user);
  c->inner_stop_test = !(leaf && leaf->drops_stop_heads) || c->inner_head == leaf->stop;
  emit_prologue(c);
  if (c->e.length > kPrologueMax) {
    say(msg, msg_size, "internal: the prologue emitted %zu bytes, past %u", size_t(c->e.length), unsigned(kPrologueMax));
    return 4;
  }
  emit_chain_entry(c);
  // r15 as a cache register: the x87 state it may bring from the block before is not
  // current here (the record is, at every transfer).
  if (gpr_r15_cached(c)) x87_unload(c);
  uint64_t x87_head = c->e.length;
  x87_cache_loop_head(c);
  bool x87_head_empty = c->e.length == x87_head;
  emit_loop_head(c);
  // Entered past the loads by an exit that set up this plan's registers itself (and left
  // ST(0), or ST(0) and ST(1), on the host stack, where the block's start takes them there).
  uint32_t x87_top = x87_cache_entry_mirrored();
  uint32_t plan = jit_plan_signature(c->gpr_slot) | x87_kept_plan(x87_top);
  uint64_t loaded_entry = ((x87_head_empty || x87_top) && c->loop_loaded) ? c->loop_linked : 0;
  // Entered past every load by a jump through a table that has all of them current.
  bool all_at_head = c->gpr_used && c->loop_mask == (1u << c->gpr_used) - 1;
  uint64_t site_entry =
      (x87_head_empty && c->loop_loaded && all_at_head && !gpr_r15_cached(c)) ? c->loop_loaded : 0;
  // A case of a dispatch takes its registers ahead of the record there (but ESP's): they
  // count as kept back from the head on, and go to the record where it first stores.
  bool takes_ahead = site_entry && c->dispatch_planned && !c->write_through;
  if (takes_ahead) c->gpr_dirty |= c->loop_mask & ~(c->gpr_slot[kRegEsp] ? 1u << (c->gpr_slot[kRegEsp] - 1) : 0u);
  {
    int incdec = 0;
    X86pFlagLookahead la = {mem, eip, boundary, boundary_user, 0, kBlockMaxInsns,
                            c->e.length, capacity, &can_emit, &c->md, &incdec};
    la.back_span = c->back_span;
    la.calls = c;
    c->entry_flags_dead = x86p_jit_flag_write_is_dead(&la, eip) != 0;
    c->entry_carry_only = !c->entry_flags_dead && incdec;
  }

  if (c->e.length + c->tramp_estimate > kBlockHeadMax) {
    say(msg, msg_size, "internal: the head of the block at %08X emitted %zu bytes, past %u", eip,
        size_t(c->e.length + c->tramp_estimate), unsigned(kBlockHeadMax));
    return 4;
  }
  uint32_t w = eip;
  uint32_t span_start = eip, span_end = eip;  // the guest range, as far as a JMP followed back
  // The lowest and highest bytes of the instructions met, callees followed back included.
  uint32_t path_low = eip;
  uint64_t path_high = eip;
  // How far back a JMP the look-aheads meet is still followed.
  auto back_left = [c]() { return c->back_followed || c->x87_used ? 0u : c->back_span; };
  uint32_t count = 0;
  uint32_t exit_code = 0;
  bool transfer = false;
  const char* stop = nullptr;
  uint64_t before = c->e.length, tramp_before = 0;
  uint32_t arms_before = 0;
  // The x87 routines' room counted before the instruction (see kInsnRoom).
  uint64_t routines_before = x87_tail_reserve(nullptr);
  // What one instruction may take, its trampolines' and exits' room with its code: more for
  // one that made an arm (no flag look-ahead counts on a branch or JMP in its way).
  auto worst_case = [&]() { return x87_join_arms_made() != arms_before ? kJoinArmWorstCase : kInsnWorstCase; };
  // What it took: its code, the room it added for the tail and the routines' room it made
  // the block keep without counting it first.
  auto spent_since = [&]() {
    uint64_t routines = x87_tail_reserve(nullptr);
    return (c->e.length - before) + (c->tramp_estimate - tramp_before) +
           (routines > routines_before ? routines - routines_before : 0);
  };
  for (uint32_t i = 0;; i++) {
    // Forward branches kept inside the block: a path that ended in a JMP made an arm goes
    // on from the arm waiting here (the flags its branch held back, stored here, count in
    // the instruction before), and the arms waiting here join the path.
    x87_join_resume(c, w, i);
    uint64_t spent = spent_since();
    if (spent > worst_case()) {
      say(msg, msg_size,
          "internal: the instruction before %08X emitted %zu bytes with its fault trampoline, past the %u-byte "
          "worst case",
          w, size_t(spent), unsigned(worst_case()));
      return 4;
    }
    uint32_t extra = x87_join_extra(c);
    uint32_t limit = kBlockMaxInsns + (extra ? extra : i >= kBlockMaxInsns ? integer_block_extra(c, w) : 0);
    if (i >= kBlockMaxInsns && limit == kBlockMaxInsns) limit = i;  // out of room past the usual limit: ends here
    if (i >= limit) break;
    // The room kept before every instruction counts a 32-byte prologue; the least region a
    // block is promised (kStorageMinCapacity) still takes its first instruction whole.
    bool first_fits = i == 0 && capacity >= kStorageMinCapacity;
    if (!first_fits && c->e.length + c->tramp_estimate + kInsnRoom > capacity) break;
    // (A join gives back the exit room its arms kept: it may take less than nothing.)
    const uint64_t merge_at = c->e.length + c->tramp_estimate;
    x87_join_merge(c, w, i);
    if (c->e.length + c->tramp_estimate > merge_at + kJoinMergeRoom) {
      say(msg, msg_size, "internal: the join before %08X emitted %zu bytes, past %u", w,
          size_t(c->e.length + c->tramp_estimate - merge_at), unsigned(kJoinMergeRoom));
      return 4;
    }
    before = c->e.length;
    tramp_before = c->tramp_estimate;
    arms_before = x87_join_arms_made();
    uint8_t bytes[kX86pMaxInsnBytes];
    uint32_t got = jit_fetch(mem, w, bytes);
    if (got == 0) {
      if (i == 0) {
        say(msg, msg_size, "guest EIP %08X is not mapped", w);
        return 1;
      }
      break;
    }
    X86pInsn in;
    if (x86p_decode(bytes, got, &in) == 0) {
      if (i == 0) {
        say(msg, msg_size, "the bytes at %08X are not an instruction", w);
        return 2;
      }
      break;
    }
    if (w != eip && boundary && boundary(w, boundary_user)) {
      stop = kStopBoundary;
      break;
    }
    if (w == eip && c->calls_followed) {
      // Back at the block's start through a callee: it loops in place (see emit_self_loop),
      // or ends with an exit there.
      if (self_branch(c, eip)) {
        c->esp_lag_ok = false;
        esp_flush(c);
        c->write_back = false;
        emit_self_jump(c);
        transfer = true;
      }
      break;
    }
    if (!can_emit(&in)) {
      if (i == 0) {
        if (x86p_jit_is_deliberate_trap(&in, bytes, got))
          say(msg, msg_size, "the guest executed %s, a deliberate trap, at %08X", in.mnemonic, w);
        else
          say(msg, msg_size, "%s at %08X is outside the instruction set the recompiler runs",
              in.mnemonic ? in.mnemonic : "?", w);
        return 3;
      }
      exit_code = kExitNoTranslation;
      stop = in.mnemonic;
      break;
    }
    if (w < path_low) path_low = w;
    if (uint64_t(w) + in.length > path_high) path_high = uint64_t(w) + in.length;
    // The tail keeps room for the x87 routines: an x87 instruction that may call the first
    // of them starts only where that room is left too.
    // An inner loop head, emitted with this instruction, may load the x87 state.
    bool inner_head_here = w == c->inner_head && i > 0 && !c->inner_ready;
    if (inner_head_here) {
      c->esp_lag_ok = false;
      esp_flush(c);
    }
    routines_before = inner_head_here ? kX87RoutineRoom : x87_tail_reserve(&in);
    if (!first_fits && c->e.length + c->tramp_estimate + routines_before + kInsnRoom > capacity) break;
    uint32_t next = w + in.length;
    const X86pOperand& o0 = in.operands[0];
    if (w == c->inner_head && i > 0 && !c->inner_ready) {
      X86pFlagLookahead la = {mem, eip, boundary, boundary_user, i, flag_look_limit(c, i, w),
                              c->e.length + c->tramp_estimate, capacity, &can_emit, &c->md, nullptr};
      la.back_span = back_left();
      emit_inner_head(c, w, x86p_jit_flag_write_is_dead(&la, w) != 0);
    }
    bool side_branch = in.kind == kX86pKindJcc && side_exit_room(c) && i + 1 < limit;
    // A direct CALL the block runs on through into its callee (see jit_follows_call).
    bool follow_call = in.kind == kX86pKindCall && i + 1 < limit && jit_follows_call(c, w, in, 0);
    // A forward branch whose taken side is the way round the block's loop: the inverted
    // branch leaves for the fall-through side, and the translation goes on at the target
    // (see jit_lays_out_taken; the bytes jumped over count in the block's range, as those of
    // a JMP followed). Where no side exit is left, the branch ends the block.
    bool lays_out = side_branch && !c->back_followed && jit_lays_out_taken(mem, eip, w, in);
    // A run of PUSH and POP keeps ESP ahead of the record until its last instruction. Where
    // it works on the stack in place, keeping registers back, ESP's cache register lags
    // behind ESP from its first push or pop on, through register instructions that name no
    // ESP, a direct CALL followed and the RET that ends it; anything else settles the lag.
    bool plain_stack = is_plain_stack(in);
    // An ADD or SUB of a constant to ESP whose flags nobody reads moves the lag alone.
    int32_t esp_step = c->write_through || !stack_lags(c) ? 0 : esp_step_of(in);
    if (esp_step) {
      X86pFlagLookahead la = {mem, eip, boundary, boundary_user, i, flag_look_limit(c, i, next),
                              c->e.length + c->tramp_estimate, capacity, &can_emit, &c->md, nullptr};
      la.back_span = back_left();
      la.calls = c;
      if (!x86p_jit_flag_write_is_dead(&la, next)) esp_step = 0;
    }
    // A register instruction right before a conditional branch settles it itself: the LEA then
    // stands before the flag producer, not between it and its branch (which fuse on the host).
    bool keeps_lag = !c->write_through && stack_lags(c) &&
                     ((in.kind == kX86pKindCall && is_imm(o0)) || in.kind == kX86pKindRet || esp_step ||
                      (plain_stack && writes_back(c, in, false)) ||
                      (c->esp_lag && passes_esp_lag(in) && writes_back(c, in, false) && !next_is_jcc(mem, next)));
    c->esp_lag_ok = keeps_lag;
    if (!keeps_lag) esp_settle(c);
    if (!plain_stack && !keeps_lag) esp_flush(c);
    if (keeps_lag && (c->esp_lag < 4 || c->esp_lag + esp_step < 0) &&
        (in.kind == kX86pKindCall || in.kind == kX86pKindPush || esp_step < 0))
      c->esp_descent = stack_run_depth(c, w);
    bool incdec = (in.kind == kX86pKindAluUnary && in.operation >= 2) ||
                  (in.kind == kX86pKindImul && in.operand_count >= 2) ||
                  ((in.kind == kX86pKindMul || in.kind == kX86pKindImul) && in.operand_count == 1);
    bool incdec_dead = false;
    if (incdec || shift_by_cl(in) || double_shift_by_imm(in)) {
      // INC, DEC, MUL, IMUL and shifts by CL keep registers back only where their flags are
      // dead (a live carry-in may take the flag helper; IMUL's flags are stored; MUL and
      // IMUL of one operand call the helper; a shift by CL whose flags are read skips its
      // stores on a count of 0).
      X86pFlagLookahead la = {mem, eip, boundary, boundary_user, i, flag_look_limit(c, i, w + in.length),
                              c->e.length + c->tramp_estimate, capacity, &can_emit, &c->md, nullptr};
      la.back_span = back_left();
      la.calls = c;
      incdec_dead = x86p_jit_flag_write_is_dead(&la, w + in.length) != 0;
    }
    // A CALL followed whose push reaches the stack in place, in memory that cannot fault,
    // keeps ESP and the registers written before it back, as a PUSH does.
    c->write_back =
        !c->write_through && (follow_call ? stack_keeps_back(c) : esp_step || writes_back(c, in, incdec_dead));
    // A branch back to a loop head in place that holds registers back stores what the head
    // does not hold on its own paths (see emit_inner_loop and emit_self_loop).
    uint32_t target = next + o0.immediate;
    // Where the branch lays out its taken side, its exit is the fall-through, on the
    // inverted condition.
    X86pInsn exit_in = in;
    uint32_t exit_to = target;
    if (lays_out) {
      exit_in.condition ^= 1;
      exit_to = next;
    }
    // A JMP to the block's own start loops in place, as a conditional branch there does.
    bool home_jump = in.kind == kX86pKindJmp && is_branch_imm(o0) && target == eip && self_branch(c, target);
    bool back_in_place = (side_branch && ((inner_branch(c, target) && c->inner_dirty) ||
                                          (self_branch(c, target) && c->self_dirty))) ||
                         (home_jump && c->self_dirty);
    // Nor at a JMP followed back (nothing is emitted for it), nor at the jump through a
    // table of a case (its exit stores them on its ways out but the one into the next case:
    // see X86pJitTranslation::site_entry_offset).
    bool follows_back_here = in.kind == kX86pKindJmp && is_branch_imm(o0) && !c->back_followed && !c->x87_used &&
                             i + 1 < limit && jit_follows_back(mem, eip, target, c->back_span, boundary, boundary_user);
    bool passes_to_table = c->dispatch_planned && in.kind == kX86pKindJmp && is_mem(o0) && o0.index < 8 &&
                           !view_access_may_fault(&c->md, 4);
    // Nor at a short forward branch that joins the path again (see x87_join_keeps_back).
    bool keeps_past_join = side_branch && !lays_out && x87_join_keeps_back(c, &in, next, target);
    if (!c->write_back && c->gpr_dirty && !back_in_place && !keeps_past_side_exit(c, exit_in, side_branch, exit_to) &&
        !follows_back_here && !passes_to_table && !keeps_past_join) {
      // The stores are flag-neutral and touch no host register: a producer's host flags
      // and a register stored just before are still what they were.
      uint64_t here = x86p_emit_here(&c->e);
      bool flags_here = c->host_flags_pos == here + 1, fwd_here = c->fwd_at == here;
      // FNSTSW AX merges the word into EAX's cache register and stores all of it (see
      // gpr_store): EAX's own store here would be dead.
      uint32_t keep = 0;
      if (in.kind == kX86pKindX87 && in.x87_op == kX86pFnstsw && c->gpr_slot[kRegEax])
        keep = 1u << (c->gpr_slot[kRegEax] - 1);
      // A CALL's push of its return address, and a RET's pop of it, store ESP once they
      // moved it, before anything can fault or leave: ESP's store here would be dead.
      if (((in.kind == kX86pKindCall && is_imm(o0)) || in.kind == kX86pKindRet) && stack_keeps_back(c))
        keep |= 1u << (c->gpr_slot[kRegEsp] - 1);
      gpr_flush_keeping(c, keep);
      if (flags_here) c->host_flags_pos = x86p_emit_here(&c->e) + 1;
      if (fwd_here) c->fwd_at = x86p_emit_here(&c->e);
    }
    c->stack_run = false;
    if (plain_stack && i + 1 < kBlockMaxInsns) {
      X86pInsn nx;
      uint32_t at = w + in.length;
      c->stack_run = decode_at(mem, at, &nx) && is_plain_stack(nx) && !(boundary && boundary(at, boundary_user));
    }
    // Held-back flag stores go where the branch after their producer leaves (a final
    // two-way branch takes them into both of its exits).
    if (c->flags_deferred && c->defer_across_x87 && in.kind == kX86pKindX87) {
      c->defer_across_x87--;
    } else if (c->flags_deferred && c->def_pass == w) {
      c->def_pass = 0;  // passed where the flags are (see def_pass)
    } else if (c->flags_deferred && c->defer_across_store && in.kind == kX86pKindMov) {
      c->defer_across_store--;
    } else if (c->flags_deferred && in.kind != kX86pKindJcc &&
               !((in.kind == kX86pKindJmp || in.kind == kX86pKindCall) && c->def_to_jump) &&
               !((in.kind == kX86pKindPop || in.kind == kX86pKindRet || in.kind == kX86pKindLea ||
                  in.kind == kX86pKindMov || in.kind == kX86pKindPush) &&
                 c->def_to_ret && park_deferred_for_ret(c)) &&
               !(in.kind == kX86pKindSetcc && c->def_to_setcc)) {
      emit_deferred_flags(c);
      c->flags_deferred = false;
      c->defer_across_x87 = 0;
      c->defer_across_store = 0;
    }
    count++;
    c->string_flags_word = c->string_flags_next;
    c->string_flags_next = 0;
    // A register without a cache register stored just before this instruction (see
    // keeps_forward).
    const uint64_t insn_at = x86p_emit_here(&c->e);
    const int8_t fwd_guest = c->fwd_at == insn_at ? c->fwd_guest : int8_t(-1);
    const bool flags_at_insn = c->host_flags_pos == insn_at + 1;
    const uint32_t insn_epoch = x86p_emit_epoch(&c->e);
    if (in.kind == kX86pKindX87) c->x87_used = true;
    // x87 code keeps to three cache registers (its routines' room is counted for those):
    // met past the plan's look-ahead, it has the block translated again with three.
    // String and SSE code the same where rdi holds a guest register.
    if ((in.kind == kX86pKindX87 && gpr_r10_cached(c)) ||
        ((in.kind == kX86pKindString || in.kind == kX86pKindSimd) && gpr_rdi_cached(c))) {
      c->e.overflowed = 1;
      c->slots_lost = true;
    }
    if ((c->inner_ready || c->loop_ready) && in.kind == kX86pKindAlu && (in.operation == 7 || in.operation == 8) &&
        !is_mem(in.operands[0]) && !is_mem(in.operands[1]) && i + 1 < limit) {
      X86pInsn branch;
      if (decode_at(mem, next, &branch) && branch.kind == kX86pKindJcc) keep_fused_branch_in_line(c);
    }
    x87_cache_before(c, &in, w);
    // Control transfers end the block, but a direct CALL followed into its callee.
    if (follow_call) {
      emit_call_followed(c, next, w, next + o0.immediate);
      c->call_heads[c->calls_followed++] = next + o0.immediate;
      w = next + o0.immediate;
      continue;
    } else if (in.kind == kX86pKindCall) {
      if (is_imm(o0)) emit_call_rel(c, next, next + o0.immediate, w);
      else emit_call_indirect(c, &in, next, w);
      transfer = true;
    } else if (in.kind == kX86pKindRet) {
      emit_ret(c, in.operand_count ? (in.operands[0].immediate & 0xFFFF) : 0, w);
      transfer = true;
    } else if (in.kind == kX86pKindJmp && !is_branch_imm(o0)) {
      emit_jmp_indirect(c, &in, w);
      transfer = true;
    } else if (in.kind == kX86pKindJmp && next + o0.immediate > next &&
               next + o0.immediate - eip <= kFollowJumpSpan && i + 1 < limit) {
      // Forward jump: translation goes on at the target, nothing is emitted for it (but
      // where it skips a kept branch's target, see x87_join_jump).
      if (x87_join_jump(c, next, next + o0.immediate, &w)) continue;
      w = next + o0.immediate;
      continue;
    } else if (in.kind == kX86pKindJmp && !c->back_followed && !c->x87_used && i + 1 < limit &&
               jit_follows_back(mem, eip, next + o0.immediate, c->back_span, boundary, boundary_user)) {
      // A JMP back to before the block's start (see kFollowBackSpan): translation goes on
      // there, and the block's guest range starts there.
      c->back_followed = true;
      span_end = next;
      span_start = next + o0.immediate;
      w = span_start;
      continue;
    } else if (side_branch && !lays_out && x86p_jit_select_over_move(c, &in, next, &w)) {
      continue;  // a branch over one MOV: a select (see jit_selects.cpp)
    } else if (side_branch) {
      // The block runs on past a conditional branch: the taken side leaves through its own
      // chain slot (or, in x87 code, may stay in the block and join the path at its target:
      // see x87_join_branch), the fall-through side keeps the register cache and the flag
      // state. Blocks still end at every unconditional transfer but JMPs and CALLs followed,
      // so each trip round a loop costs at least one counted transfer. The way on: the
      // fall-through, or the taken side laid out in its place.
      const uint32_t on = lays_out ? target : next;
      if (lays_out || !x87_join_branch(c, &in, next, target))
        x86p_x64_emit_jcc_side(c, exit_in.condition, exit_to, c->producer_kind, c->producer_width);
      if (c->flags_deferred) {
        // Flag stores held back from the producer: the taken side made them; the
        // fall-through side needs them only if the flags are read before being replaced.
        X86pFlagLookahead la = {mem, eip, boundary, boundary_user, i, flag_look_limit(c, i, on),
                                c->e.length + c->tramp_estimate, capacity, &can_emit, &c->md, nullptr};
        la.back_span = back_left();
        bool to_table = false, to_setcc = false, to_home = false;
        if (!x86p_jit_flag_write_is_dead(&la, on)) {
          // Or on past a load to a jump through a table, whose ways out store them, or to a
          // SETcc right after the branch that takes them from the host.
          to_table = held_to_table(c, on);
          if (to_table) {
            c->def_pass = on;
            c->def_to_jump = true;
            c->def_to_table = true;
          } else if (setcc_past_branch(c, on, i, capacity)) {
            to_setcc = true;
            c->def_to_setcc = true;
          } else if (jumps_home_at(c, on, i + 1)) {
            // Or on to a JMP to the block's start that loops in place, whose ways out to
            // the engine store them (see emit_self_loop).
            to_home = true;
            c->def_to_jump = true;
          } else {
            emit_deferred_flags(c);
          }
        }
        if (!to_table && !to_setcc && !to_home) c->flags_deferred = false;
      }
      w = on;
      continue;
    } else if (in.kind == kX86pKindJmp || in.kind == kX86pKindJcc || in.kind == kX86pKindLoop ||
               in.kind == kX86pKindLoope || in.kind == kX86pKindLoopne) {
      uint32_t target = next + o0.immediate;
      if (in.kind == kX86pKindJcc)
        x86p_x64_emit_jcc(c, in.condition, target, next, c->producer_kind, c->producer_width);
      else if (home_jump) emit_self_jump(c);
      else if (in.kind == kX86pKindJmp) emit_jump_exit(c, target);
      else emit_loop(c, &in, target, next);
      transfer = true;
    }
    if (transfer) {
      w = next;
      break;
    }
    int dead = 0;
    if (flag_analysed(in)) {
      X86pFlagLookahead la = {mem, eip, boundary, boundary_user, i, flag_look_limit(c, i, w + in.length),
                              c->e.length + c->tramp_estimate, capacity, &can_emit, &c->md, nullptr};
      la.back_span = back_left();
      la.calls = c;
      dead = x86p_jit_flag_write_is_dead(&la, next);
    }
    int width = o0.size;
    c->defer_across_store = 0;  // set again below only for a compare with a store after it
    if (!dead && defer_candidate(in) && next_is_branch(mem, next, boundary, boundary_user) &&
        condition_from_operation(next_condition(mem, next), flag_kind_of(in), width)) {
      // The lazy-flag record of this producer is written where the branch after it needs
      // it (see X86pTranslateContext::flags_deferred). The x87 mirror is written back
      // first so that nothing is emitted between the producer and the branch.
      x87_cache_writeback(c);
      c->defer_flags_next = true;
      c->def_across = false;
      c->def_to_jump = false;
    } else if (!dead && defer_candidate(in) && !c->x87_used && next_is_final_jump(c, next, i + 1)) {
      // The same for a JMP right after the producer, to a block that overwrites every flag
      // first: the stores are made only on the jump's ways out to the engine.
      x87_cache_writeback(c);
      c->defer_flags_next = true;
      c->def_across = false;
      c->def_to_jump = true;
    } else if (!dead && defer_candidate(in) && !c->x87_used && next_is_final_call(c, in, next, i + 1)) {
      // And for a direct CALL right after it, to a routine that overwrites every flag first
      // (as compiled code's routines mostly do).
      x87_cache_writeback(c);
      c->defer_flags_next = true;
      c->def_across = false;
      c->def_to_jump = true;
    } else if (!dead && defer_candidate(in) &&
               (next_is_final_ret(c, next, i + 1, false) || next_is_final_ret(c, next, i + 1, true))) {
      // And for a RET after it, past POPs, LEAs and register MOVs (see next_is_final_ret and
      // emit_ret), or for the block's start it loops in place at past those and PUSHes.
      c->defer_flags_next = true;
      c->def_across = false;
      c->def_to_jump = false;
      c->def_to_ret = true;
    } else if (!dead && defer_candidate(in) && next_is_setcc_alone(c, in, next, i, capacity)) {
      // The same for a SETcc right after the producer whose flags nothing reads after it:
      // the SETcc takes them from the host and the stores are dropped there.
      c->defer_flags_next = true;
      c->def_across = false;
      c->def_to_jump = false;
      c->def_to_setcc = true;
    } else if (bool to_setcc = false; !dead && defers_past_store(c, in, next, i, &to_setcc)) {
      // A compare, a store, then its branch (a loop's bound kept in memory, say) or a
      // SETcc: held back past the store, which leaves its operands and the host flags alone.
      c->defer_flags_next = true;
      c->defer_across_store = 1;
      c->def_across = false;
      c->def_to_jump = false;
      c->def_to_setcc = to_setcc;
    } else if (!dead && in.kind == kX86pKindAlu && (in.operation == kAluCmp || in.operation == kAluTest) &&
               width == 4 && o0.type == kX86pOpReg && c->gpr_slot[o0.reg] &&
               (in.operands[1].type == kX86pOpImm ||
                (in.operands[1].type == kX86pOpReg && c->gpr_slot[in.operands[1].reg]))) {
      // A compare of cache registers (or an immediate) with x87 work before its branch:
      // held back past it.
      uint32_t passed = 0;
      uint32_t at = past_flag_neutral_x87(c, next, boundary, boundary_user, &passed);
      if (passed && next_is_branch(mem, at, boundary, boundary_user) &&
          condition_from_operation(next_condition(mem, at), flag_kind_of(in), width)) {
        c->defer_flags_next = true;
        c->defer_across_x87 = passed;
        c->def_across = true;
        c->def_to_jump = false;
      }
    }
    uint32_t lea_branch = 0;
    if (!dead && !c->defer_flags_next &&
        (held_past_lea(c, in, next, &lea_branch) || held_past_move(c, in, next, &lea_branch) ||
         held_past_load(c, in, next, &lea_branch)) &&
        next_is_branch(mem, lea_branch, boundary, boundary_user) &&
        condition_from_operation(next_condition(mem, lea_branch), flag_kind_of(in), width)) {
      // A LEA, a register MOV or a load between the compare and its branch: held back past
      // it (see held_past_lea, held_past_move, held_past_load).
      c->defer_flags_next = true;
      c->def_across = false;
      c->def_to_jump = false;
      c->def_pass = next;
      c->def_mem_recompute = is_mem(o0);
    }
    if (c->carry_pair_pending) {
      // The ADD, SUB or CMP before stored no flags: this must be its ADC or SBB, taking the
      // carry from the host.
      c->carry_pair_pending = false;
      if (in.kind != kX86pKindAlu || (in.operation != kAluAdc && in.operation != kAluSbb) ||
          !carry_in_host_flags(c, c->producer_kind, c->producer_width)) {
        say(msg, msg_size, "internal: the carry of the ADD, SUB or CMP before %08X was not left in the host's flags",
            w);
        return 4;
      }
    }
    c->flags_carry_only = !dead && carry_pair_at(c, in, next, i, capacity);
    switch (in.kind) {
      case kX86pKindAlu: {
        int host, kind, writes;
        if (esp_step) {
          esp_add_at_lag(c, esp_step);  // its flags are dead: the producer stays as it was
        } else if (inline_alu_shape(in.operation, &host, &kind, &writes)) {
          emit_alu_inline(c, &in, host, kind, writes, c->producer_kind, dead, w);
          if (!dead) {
            c->producer_kind = kind;
            c->producer_width = width;
          }
        } else if (in.operation >= 9 && in.operation <= 11) {
          int k = emit_shift_inline(c, &in, dead, w);
          if (k == -1) c->producer_kind = c->producer_width = -1;
          else if (k >= 0 && !dead) {
            c->producer_kind = k;
            c->producer_width = width;
          }
        } else if (dead && (in.operation == kAluRol || in.operation == kAluRor)) {
          emit_rotate_dead(c, &in);
        } else if ((in.operation == 2 || in.operation == 3) && carry_alu_inline(in)) {
          emit_carry_alu_inline(c, &in, c->producer_kind, c->producer_width, !dead);
          if (!dead) {
            c->producer_kind = kFlagsExplicit;
            c->producer_width = 4;
          }
        } else {
          emit_alu_helper(c, &in, w);
          if (in.operation == 2 || in.operation == 3) {
            c->producer_kind = kFlagsExplicit;
            c->producer_width = -1;
          } else {
            c->producer_kind = c->producer_width = -1;
          }
        }
        break;
      }
      case kX86pKindAluUnary: {
        int k = emit_alu_unary_inline(c, &in, c->producer_kind, dead, w);
        if (k >= 0 && !dead) {
          c->producer_kind = k;
          c->producer_width = width;
        }
        break;
      }
      case kX86pKindMov: emit_mov(c, &in, w); break;
      case kX86pKindMovzx: emit_movx(c, &in, 0, w); break;
      case kX86pKindMovsx: emit_movx(c, &in, 1, w); break;
      case kX86pKindLea: emit_lea(c, &in); break;
      case kX86pKindPush: emit_push(c, &in, w); break;
      case kX86pKindPop: emit_pop(c, &in, w); break;
      case kX86pKindXchg: emit_xchg32(c, &in, w); break;
      case kX86pKindSetcc:
        if (c->def_to_setcc && c->flags_deferred && c->host_flags_pos != x86p_emit_here(&c->e) + 1) {
          emit_deferred_flags(c);  // something came between: the record must be whole first
          c->flags_deferred = false;
        }
        x86p_x64_emit_setcc(c, &in, w, c->producer_kind, c->producer_width);
        if (c->def_to_setcc && c->flags_deferred) {
          // The next instruction overwrites every flag: the record never gets this producer.
          c->flags_deferred = false;
          c->last_store_valid = false;
        }
        c->def_to_setcc = false;
        break;
      case kX86pKindLeave: emit_leave(c, w); break;
      case kX86pKindNop: break;
      case kX86pKindCdq: emit_cdq(c); break;
      case kX86pKindMul:
        emit_mul32(c, &in, w, dead);
        if (!dead) c->producer_kind = c->producer_width = -1;
        break;
      case kX86pKindImul:
        if (in.operand_count == 1) emit_mul32(c, &in, w, dead);
        else emit_imul_to_register(c, &in, w, dead);
        if (!dead) c->producer_kind = c->producer_width = -1;
        break;
      case kX86pKindDiv: emit_div32(c, &in, w, 0); break;
      case kX86pKindIdiv: emit_div32(c, &in, w, 1); break;
      case kX86pKindPushfd: emit_pushfd(c, w); break;
      case kX86pKindPopfd:
        emit_popfd(c, w);
        c->producer_kind = kFlagsExplicit;
        c->producer_width = -1;
        break;
      case kX86pKindX87: emit_x87(c, &in, w); break;
      case kX86pKindString:
        emit_string(c, &in, w);
        if (in.string_op == kStringScas || in.string_op == kStringCmps) {
          c->producer_kind = c->producer_width = -1;
          c->string_flags_next = uint16_t(kFlagsSub | (in.string_width << 8));
        }
        break;
      case kX86pKindSimd: emit_simd_bits(c, &in, w); break;
      case kX86pKindCld:
      case kX86pKindStd:
      case kX86pKindLahf:
      case kX86pKindCpuid:
      case kX86pKindRdtsc:
        emit_cpu_transfer(c, in.kind);
        break;
      case kX86pKindSahf:
        emit_cpu_transfer(c, in.kind);
        c->producer_kind = kFlagsExplicit;
        c->producer_width = -1;
        break;
      case kX86pKindShld:
      case kX86pKindShrd:
        emit_double_shift(c, &in, w, dead);
        if (!dead) c->producer_kind = c->producer_width = -1;
        break;
      default:
        say(msg, msg_size, "internal: %s passed can_emit but has no emitter", in.mnemonic ? in.mnemonic : "?");
        return 4;
    }
    c->defer_flags_next = false;
    c->def_mem_recompute = false;
    c->carry_pair_pending = c->flags_carry_only;
    c->flags_carry_only = false;
    if (!c->flags_deferred) {
      c->def_to_setcc = false;
      c->defer_across_x87 = 0;
      c->def_across = false;
      c->def_to_jump = false;
      c->def_to_ret = false;
      c->def_pass = 0;
      c->def_to_table = false;
    }
    if (fwd_guest >= 0 && c->fwd_guest == fwd_guest && c->fwd_at == insn_at &&
        c->fwd_epoch == x86p_emit_epoch(&c->e) && keeps_forward(c, in, insn_at))
      c->fwd_at = x86p_emit_here(&c->e);
    // A move or stack operation between a flag producer and the branch that reads its
    // flags: the branch still tests the host flags.
    if (flags_at_insn && insn_epoch == x86p_emit_epoch(&c->e) && keeps_host_flags(c, in, insn_at))
      c->host_flags_pos = x86p_emit_here(&c->e) + 1;
    w = next;
  }
  uint64_t spent = spent_since();
  if (spent > worst_case()) {
    say(msg, msg_size,
        "internal: the instruction before %08X emitted %zu bytes with its fault trampoline, past the %u-byte "
        "worst case",
        w, size_t(spent), unsigned(worst_case()));
    return 4;
  }
  if (c->carry_pair_pending) {
    say(msg, msg_size, "internal: the block ended between an ADD, SUB or CMP that stored no flags and its ADC or SBB");
    return 4;
  }
  // The closing code: from here on (see kTailBudget).
  uint64_t tail_start = c->e.length;
  x87_cache_after_last(c);
  if (c->flags_deferred) {
    emit_deferred_flags(c);
    c->flags_deferred = false;
  }
  c->defer_flags_next = false;
  c->stack_run = false;
  c->esp_lag_ok = false;
  esp_flush(c);
  c->write_back = false;
  gpr_flush(c);
  if (!transfer) {
    x87_cache_writeback(c);
    emit_block_end(c, w, exit_code);
  }
  x87_join_exits(c);
  x87_cache_inner_head_exits(c);
  x87_cache_self_head_exits(c);
  emit_cold_exits(c);
  x86p_x64_emit_cond_slow_path(c);
  emit_fault_tails(c);
  emit_tail_routines(c);
  emit_carry_routine(c);
  x87_cache_finish(c, out);
  uint64_t tail = c->e.length - tail_start;
  uint64_t tail_budget = c->tramp_estimate + x87_tail_reserve(nullptr) + kTailBudget;
  if (tail > tail_budget) {
    say(msg, msg_size, "internal: the tail of the block at %08X emitted %zu bytes, past the %zu-byte budget", eip,
        size_t(tail), size_t(tail_budget));
    return 4;
  }
  if (!x86p_emit_sites_bound(&c->e)) {
    say(msg, msg_size, "internal: %u jump site(s) left unbound at %08X", c->e.sites_made - c->e.sites_bound, eip);
    return 4;
  }
  if (c->slots_lost && !c->dirty_lost) {
    t_three_slots_eip = eip;
    t_three_slots_pending = true;
    say(msg, msg_size, "internal: the block at %08X needs r8 and r10; it is translated again", eip);
    return 4;
  }
  if (c->seventh_lost && !c->dirty_lost) {
    t_six_slots_eip = eip;
    t_six_slots_pending = true;
    say(msg, msg_size, "internal: the block at %08X needs rdi; it is translated again", eip);
    return 4;
  }
  if (c->dirty_lost) {
    t_write_through_eip = eip;
    t_write_through_pending = true;
    t_write_through_retries++;
    say(msg, msg_size, "internal: the block at %08X gave up a register kept back; it is translated again", eip);
    return 4;
  }
  if (c->write_through) t_write_through_pending = false;
  if (three_slots) t_three_slots_pending = false;
  if (six_slots) t_six_slots_pending = false;
  // The room kept before each instruction holds the block's end (see kInsnRoom): in a
  // region of at least kStorageMinCapacity the buffer never runs out (the emitter stops at
  // its capacity, with the overflow flag set).
  assert(capacity < kStorageMinCapacity || x86p_emit_ok(&c->e) || c->e.length < capacity);
  if (!x86p_emit_ok(&c->e)) {
    say(msg, msg_size, "code buffer of %zu byte(s) too small for the block at %08X", size_t(capacity), eip);
    return 4;
  }
  if (count == 0) {
    say(msg, msg_size, "translated 0 instructions at %08X", eip);
    return 3;
  }
  out->host_code = code;
  out->guest_eip = eip;
  uint64_t high = w > span_end ? w : span_end;
  if (path_high > high) high = path_high;
  out->guest_length = uint32_t(high - eip);
  out->guest_back = eip - (path_low < span_start ? path_low : span_start);
  out->instruction_count = count;
  out->host_size = c->e.length;
  out->ends_with_transfer = transfer ? 1 : 0;
  out->stop_reason = stop;
  out->carry_in_helper_calls = c->carry_in_calls;
  out->conditions = c->conditions;
  out->conditions_shared = c->conditions_shared;
  out->conditions_inline = c->conditions_inline;
  out->conditions_fused = c->conditions_fused;
  out->conditions_no_predecessor = c->conditions_no_pred;
  out->slot_exits = c->slot_exits;
  out->exits_without_slot = c->exits_without_slot;
  out->leaf_calls = c->leaf_calls;
  out->leaf_sites = c->leaf_site_claims;
  out->flags_dead_at_entry = c->entry_flags_dead ? 1 : 0;
  out->plan_signature = plan;
  out->loaded_entry_offset = uint32_t(loaded_entry);
  out->site_plan = site_entry ? jit_plan_signature_full(c->gpr_slot) | (takes_ahead ? kPlanTakesAhead : 0) : 0;
  out->site_entry_offset = uint32_t(site_entry);
  out->inner_head = c->inner_ready && !c->inner_stop_test ? c->inner_head : 0;
  for (uint32_t k = 0; k < c->calls_followed; k++) out->call_heads[k] = c->call_heads[k];
  return 0;
}

}  // namespace

int x86p_jit_translate_bounded(const X86pMem* mem, uint32_t eip, void* code, uint64_t capacity,
                               const X86pJitLeafContext* leaf, X86pJitTranslation* out, char* msg, size_t msg_size) {
  X86pJitChain* chain = leaf ? leaf->chain : nullptr;
  X86pLeafSites* sites = leaf ? leaf->leaf_sites : nullptr;
  uint64_t chain_mark = x86p_jit_chain_claimed(chain), leaf_mark = x86p_jit_leaf_sites_mark(sites);
  bool write_through = t_write_through_pending, three_slots = t_three_slots_pending;
  bool six_slots = t_six_slots_pending;
  const X87LoopFacts none{false, 0, 0};
  x87_loop_facts_begin(none, none);
  bool three_before = t_three_slots_pending && t_three_slots_eip == eip;
  bool six_before = t_six_slots_pending && t_six_slots_eip == eip;
  int st = translate_once(mem, eip, code, capacity, leaf, out, msg, msg_size);
  // Translated again at once, what the first translation claimed given back: without rdi,
  // then with three cache registers.
  auto narrower_again = [&](bool* narrower) {
    x86p_jit_chain_rewind(chain, chain_mark);
    x86p_jit_leaf_sites_rewind(sites, leaf_mark);
    x87_loop_facts_begin(none, none);
    *narrower = true;
    st = translate_once(mem, eip, code, capacity, leaf, out, msg, msg_size);
  };
  if (st == 4 && !six_before && t_six_slots_pending && t_six_slots_eip == eip) narrower_again(&six_slots);
  if (st == 4 && !three_before && t_three_slots_pending && t_three_slots_eip == eip) narrower_again(&three_slots);
  X87LoopFacts inner, self;
  bool learned = x87_loop_facts_learned(&inner, &self);
  if (leaf && (leaf->plain_loop & 1)) self = none;
  if (leaf && (leaf->plain_loop & 2)) inner = none;
  if (st != 0 || !learned || (!inner.valid && !self.valid)) return st;
  // A loop whose branches back bring facts about the x87 state: translated again with its
  // head holding them (what the first translation claimed is given back first).
  auto again = [&](bool use) {
    x86p_jit_chain_rewind(chain, chain_mark);
    x86p_jit_leaf_sites_rewind(sites, leaf_mark);
    t_write_through_pending = write_through;
    t_three_slots_pending = three_slots;
    t_six_slots_pending = six_slots;
    x87_loop_facts_begin(use ? inner : none, use ? self : none);
    return translate_once(mem, eip, code, capacity, leaf, out, msg, msg_size);
  };
  st = again(true);
  if (st != 0) st = again(false);
  return st;
}
