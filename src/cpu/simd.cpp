// SIMD executor: operand access (general, MMX and XMM registers, memory through the view,
// immediates), the moves and special forms, and the dispatch to the integer, float and
// 3DNow! back ends.
#include "cpu/simd.h"

#include <cstring>

#include "cpu/amd3dnow.h"
#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/mem_view.h"

namespace {

// Indexed directly by status value, so the order must follow X86pSimdStatus. A new status needs a
// name here and a higher bound in x86p_simd_status_name.
const char* const kStatusNames[3] = {"ok", "memory fault", "named but not implemented"};

// State of one instruction. The status travels through the operand helpers, so a chain of reads
// and writes needs no test after each step: once it is not ok, read returns zeros and write does
// nothing.
struct Context {
  X86pCpu* cpu;
  const X86pMem* mem;
  uint32_t status;
  uint32_t fault;
};

bool ok(const Context& c) { return c.status == kX86pSimdOk; }

void fail(Context* c, uint32_t status, uint32_t fault = 0) {
  if (c->status != kX86pSimdOk) return;  // the first failure stands
  c->status = status;
  c->fault = fault;
}

// The sum is 32-bit and wraps: base 0x10 with displacement -0x20 gives 0xFFFFFFF0. A base or index
// number above 7 means the part is absent, and segments other than FS and GS add nothing.
uint32_t effective_address(const X86pCpu* cpu, const X86pOperand& o) {
  uint32_t ea = uint32_t(o.displacement);
  if (o.base <= 7) ea += cpu->regs[o.base];
  if (o.index <= 7) ea += cpu->regs[o.index] * o.scale;
  if (o.segment == kX86pSegFs) ea += cpu->fs_base;
  if (o.segment == kX86pSegGs) ea += cpu->gs_base;
  return ea;
}

bool is_xmm(const X86pOperand& o) { return o.type == kX86pOpXmm; }
bool is_mem(const X86pOperand& o) { return o.type == kX86pOpMem; }

// The length an operand naturally has: XMM 16, MMX 8, memory and registers their size.
uint32_t natural_length(const X86pOperand& o) {
  switch (o.type) {
    case kX86pOpXmm: return 16;
    case kX86pOpMmx: return 8;
    case kX86pOpImm: return 4;
    // The cap keeps a memory length within the 16 bytes of X86pSimdVector.
    default: return o.size > 16 ? 16 : o.size;
  }
}

// Reads length bytes of an operand; memory, general registers and immediates leave the
// bytes beyond what they supply 0, XMM registers always give all 16.
X86pSimdVector read(Context* c, const X86pOperand& o, uint32_t length) {
  X86pSimdVector v;
  memset(&v, 0, sizeof v);
  v.length = length;
  if (!ok(*c)) return v;
  switch (o.type) {
    case kX86pOpReg: {
      uint32_t x = x86p_reg_read(c->cpu, o.reg, o.size);
      memcpy(v.bytes, &x, 4);
      break;
    }
    case kX86pOpMem: {
      uint32_t ea = effective_address(c->cpu, o);
      // Only length bytes are demanded, so a 4-byte load at the very end of accessible memory
      // succeeds. The address reported is the operand's start, not the first byte that failed.
      if (!x86p_mem_read_bytes(c->mem, ea, v.bytes, length)) fail(c, kX86pSimdMemoryFault, ea);
      break;
    }
    case kX86pOpImm: memcpy(v.bytes, &o.immediate, 4); break;
    case kX86pOpMmx: {
      if (o.reg > 7) {
        fail(c, kX86pSimdNotImplemented);
        break;
      }
      uint64_t x = x86p_x87_mmx_read(&c->cpu->x87, o.reg);
      memcpy(v.bytes, &x, 8);
      break;
    }
    case kX86pOpXmm:
      if (o.reg > 7) {
        fail(c, kX86pSimdNotImplemented);
        break;
      }
      // The requested length is ignored here, so callers that need zeros above a short value clear
      // those bytes themselves, as MOVQ and MOVD do.
      memcpy(v.bytes, c->cpu->xmm[o.reg].u8, 16);
      break;
    default: fail(c, kX86pSimdNotImplemented); break;
  }
  return v;
}

// Writes the vector's length to an operand (a general register takes the low 32 bits).
void write(Context* c, const X86pOperand& o, const X86pSimdVector& v) {
  if (!ok(*c)) return;
  switch (o.type) {
    case kX86pOpReg: {
      uint32_t x;
      memcpy(&x, v.bytes, 4);
      x86p_reg_write(c->cpu, o.reg, o.size, x);
      break;
    }
    case kX86pOpMem: {
      uint32_t ea = effective_address(c->cpu, o);
      if (!x86p_mem_write_bytes(c->mem, ea, v.bytes, v.length)) fail(c, kX86pSimdMemoryFault, ea);
      break;
    }
    case kX86pOpMmx: {
      if (o.reg > 7) {
        fail(c, kX86pSimdNotImplemented);
        break;
      }
      uint64_t x;
      memcpy(&x, v.bytes, 8);
      // All 8 bytes go into the register whatever v.length says, so bytes above a shorter value
      // must already be zero.
      x86p_x87_mmx_write(&c->cpu->x87, o.reg, x);
      break;
    }
    case kX86pOpXmm:
      if (o.reg > 7) {
        fail(c, kX86pSimdNotImplemented);
        break;
      }
      // Only v.length bytes are replaced and the rest of the register survives. A length of 4
      // merges into the low lane; a caller that wants zero extension clears the upper bytes and
      // passes 16.
      memcpy(c->cpu->xmm[o.reg].u8, v.bytes, v.length > 16 ? 16 : v.length);
      break;
    default: fail(c, kX86pSimdNotImplemented); break;
  }
}

// Changes the count alone; bytes past the new length keep their contents.
X86pSimdVector with_length(X86pSimdVector v, uint32_t length) {
  v.length = length;
  return v;
}

// Writes `length` bytes to the operand as a vector of that length, zero past them.
void write_bytes(Context* c, const X86pOperand& o, const void* bytes, uint32_t length) {
  X86pSimdVector out;
  // The clearing matters because write copies 4 or 8 bytes into general and MMX registers even
  // when length is smaller.
  memset(&out, 0, sizeof out);
  memcpy(out.bytes, bytes, length);
  write(c, o, with_length(out, length));
}

// The switch handles operations whose operand widths or merging are special, and each such case
// returns. Whatever breaks out of it takes the general path below: read both operands, compute,
// write once.
void execute(Context* c, const X86pInsn* insn) {
  const uint32_t n = insn->simd_op;
  const X86pOperand none{};
  const X86pOperand& dst = insn->operand_count > 0 ? insn->operands[0] : none;
  const X86pOperand& src = insn->operand_count > 1 ? insn->operands[1] : none;
  bool any_xmm = false;
  for (uint32_t i = 0; i < insn->operand_count && i < kX86pMaxOperands; i++) any_xmm |= is_xmm(insn->operands[i]);
  const uint32_t width = any_xmm ? 16 : 8;
  uint32_t imm = 0;
  // Taken only from a third operand. An immediate in second place, such as a shift count, reaches
  // the back end through src instead.
  if (insn->operand_count == 3 && insn->operands[2].type == kX86pOpImm) imm = insn->operands[2].immediate;

  switch (n) {
    case 0: {  // MOVQ
      X86pSimdVector v = read(c, src, 8);
      // An XMM source delivers all 16 bytes, so the upper half is cleared before an XMM
      // destination receives it.
      memset(v.bytes + 8, 0, 8);
      write(c, dst, with_length(v, is_xmm(dst) ? 16 : 8));
      return;
    }
    case 1: {  // MOVD
      X86pSimdVector v = read(c, src, 4);
      memset(v.bytes + 4, 0, 12);
      uint32_t len = is_xmm(dst) ? 16 : dst.type == kX86pOpMmx ? 8 : 4;
      write(c, dst, with_length(v, len));
      return;
    }
    case 2: {  // MOVAPS and the other whole-register moves; alignment is not checked
      uint32_t len = (is_xmm(dst) || is_xmm(src)) ? 16 : 8;
      write(c, dst, read(c, src, len));
      return;
    }
    case 3: {  // MOVSS
      X86pSimdVector v = read(c, src, 4);
      // A load from memory clears lanes 1 to 3, while a register move or a store transfers 4 bytes
      // and leaves the others alone.
      if (is_xmm(dst) && is_mem(src)) {
        memset(v.bytes + 4, 0, 12);
        write(c, dst, with_length(v, 16));
      } else {
        write(c, dst, with_length(v, 4));
      }
      return;
    }
    case 4:
    case 5: {  // MOVLPS / MOVHPS and the PD forms
      uint32_t half = n == 4 ? 0 : 8;
      if (is_mem(dst)) {
        X86pSimdVector v = read(c, src, 16);
        write_bytes(c, dst, v.bytes + half, 8);
      } else {
        X86pSimdVector part = read(c, src, 8);
        // The whole destination is read first so that the half not being loaded is written back
        // unchanged.
        X86pSimdVector d = read(c, dst, 16);
        memcpy(d.bytes + half, part.bytes, 8);
        write(c, dst, with_length(d, 16));
      }
      return;
    }
    case 6:
    case 7: {  // MOVHLPS / MOVLHPS
      if (!is_xmm(dst) || !is_xmm(src)) return fail(c, kX86pSimdNotImplemented);
      X86pSimdVector s = read(c, src, 16);
      X86pSimdVector d = read(c, dst, 16);
      if (n == 6)
        memcpy(d.bytes, s.bytes + 8, 8);
      else
        memcpy(d.bytes + 8, s.bytes, 8);
      write(c, dst, with_length(d, 16));
      return;
    }
    case 8:
    case 9: {  // MOVMSKPS / PMOVMSKB
      uint32_t len = is_xmm(src) ? 16 : 8;
      X86pSimdVector s = read(c, src, len);
      uint32_t mask = 0;
      uint32_t step = n == 8 ? 4 : 1;
      // Collects the top bit of each lane, found in the lane's last byte. With step 4, sign bits
      // in bytes 3 and 15 set mask bits 0 and 3, giving 9.
      for (uint32_t i = 0; i < len / step; i++) mask |= uint32_t(s.bytes[i * step + step - 1] >> 7) << i;
      write_bytes(c, dst, &mask, 4);
      return;
    }
    case 64: {  // PEXTRW
      uint32_t len = is_xmm(src) ? 16 : 8;
      X86pSimdVector s = read(c, src, len);
      // The index wraps to the register's word count: immediate 9 selects word 1 of an XMM
      // register, and 5 selects word 1 of an MMX register.
      uint32_t word = imm & (len == 16 ? 7 : 3);
      uint32_t value = uint32_t(s.bytes[2 * word]) | uint32_t(s.bytes[2 * word + 1]) << 8;
      write_bytes(c, dst, &value, 4);
      return;
    }
    case 65: {  // PINSRW
      uint32_t len = is_xmm(dst) ? 16 : 8;
      // At least 2 bytes are requested, so both bytes inserted below come from the operand even if
      // its recorded size is smaller.
      X86pSimdVector s = read(c, src, natural_length(src) < 2 ? 2 : natural_length(src));
      X86pSimdVector d = read(c, dst, len);
      uint32_t word = imm & (len == 16 ? 7 : 3);
      d.bytes[2 * word] = s.bytes[0];
      d.bytes[2 * word + 1] = s.bytes[1];
      write(c, dst, with_length(d, len));
      return;
    }
    case kX86pSimd3dnow: {
      X86pSimdVector d = read(c, dst, 8);
      X86pSimdVector s = read(c, src, 8);
      if (!ok(*c)) return;
      uint64_t a, b, r;
      memcpy(&a, d.bytes, 8);
      memcpy(&b, s.bytes, 8);
      if (!x86p_3dnow_eval(insn->amd3dnow_op, a, b, &r)) return fail(c, kX86pSimdNotImplemented);
      write_bytes(c, dst, &r, 8);
      return;
    }
    case 100: x86p_x87_emms(&c->cpu->x87); return;
    case 101: {  // LDMXCSR
      X86pSimdVector v = read(c, dst, 4);
      // Without the check a failed load would put the zeros returned by read into MXCSR.
      if (ok(*c)) memcpy(&c->cpu->mxcsr, v.bytes, 4);
      return;
    }
    case 102: {  // STMXCSR
      write_bytes(c, dst, &c->cpu->mxcsr, 4);
      return;
    }
    case 103:
    case 104: return;  // fences and prefetches
    default: break;
  }

  // General rule: destination and source with their lengths, then the integer back end,
  // else the float back end.
  uint32_t dst_len = natural_length(dst);
  uint32_t src_len = natural_length(src);
  // Scalar operations use one 4-byte lane, so the memory form must not touch, or fault on, the 12
  // bytes after it.
  if ((n >= 75 && n <= 81) || (n >= 87 && n <= 89)) src_len = is_mem(src) ? 4 : width;
  if (n == 93) dst_len = 16, src_len = 4;
  if (n == 94 || n == 95) dst_len = 4, src_len = 4;
  // Two integers come from 8 bytes, but the destination is read whole because its upper two lanes
  // are kept.
  if (n == 96) dst_len = 16, src_len = 8;
  if (n == 97 || n == 98) {
    // The memory form reads the 8 bytes it converts, not a whole register's worth.
    dst_len = 8;
    src_len = is_mem(src) ? 8 : 16;
  }
  X86pSimdVector d = read(c, dst, dst_len);
  X86pSimdVector s = read(c, src, src_len);
  if (!ok(*c)) return;
  X86pSimdVector r;
  // The back ends accept separate operation ranges and return 0 for others, so trying them in turn
  // is enough. Both run only after the reads succeeded, which keeps a faulting compare from
  // changing the flags.
  if (!x86p_simd_int(n, &d, &s, imm, &r) && !x86p_simd_float(n, &d, &s, imm, &r, &c->cpu->flags))
    return fail(c, kX86pSimdNotImplemented);
  if (n == 88 || n == 89) return;  // COMISS / UCOMISS write only flags
  // The result carries its own length. Scalar float results have 16, with lanes 1 to 3 copied from
  // the old destination.
  write(c, dst, r);
}

}  // namespace

// A null cpu or insn reports a memory fault at address 0. Operation numbers at or past the
// implemented count are refused before any operand is read.
uint32_t x86p_simd_execute(X86pCpu* cpu, const X86pMem* mem, const X86pInsn* insn, uint32_t* fault_address) {
  if (fault_address) *fault_address = 0;
  if (!cpu || !insn) return kX86pSimdMemoryFault;
  if (insn->simd_op >= kX86pSimdImplementedCount) return kX86pSimdNotImplemented;
  Context c{cpu, mem, kX86pSimdOk, 0};
  execute(&c, insn);
  if (c.status != kX86pSimdOk && fault_address) *fault_address = c.fault;
  return c.status;
}

const char* x86p_simd_status_name(uint32_t status) { return status < 3 ? kStatusNames[status] : "?"; }
