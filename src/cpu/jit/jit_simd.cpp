// Translated SSE moves, packed single-precision arithmetic and logic, SHUFPS and EMMS.
// XMM registers live in the CPU record; each operation runs on host xmm0/xmm1 and writes
// the destination back with an unaligned 16-byte store. Packed operations run under the
// host's MXCSR.
#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/jit/jit_codegen.h"
#include "cpu/x87.h"

namespace {

// Decides which decoded SIMD instructions can be translated and emits host code for them.
// simd_bits_is_emittable checks operand shapes, and emit_simd_bits relies on them without checking
// again. Guest registers are read and written relative to rbx, while a memory operand is reached
// through r11 once its address has been prepared.
inline X86pEmitBuffer* E(X86pTranslateContext* c) { return &c->e; }

// Host opcode by SIMD operation - 6 (80 entries).
struct PackedTable {
  // Zero marks an operation without a packed opcode, which emit_simd_bits tests for.
  uint8_t op[80] = {};
  constexpr PackedTable() {
    op[0] = 0x12;   // MOVHLPS
    op[1] = 0x16;   // MOVLHPS
    op[62] = 0x58;  // ADDPS
    op[63] = 0x5C;  // SUBPS
    op[64] = 0x59;  // MULPS
    op[65] = 0x5E;  // DIVPS
    op[76] = 0x54;  // ANDPS
    op[77] = 0x55;  // ANDNPS
    op[78] = 0x56;  // ORPS
    op[79] = 0x57;  // XORPS
  }
};
constexpr PackedTable kPacked;

inline bool is_xmm(const X86pOperand& o) { return o.type == kX86pOpXmm && o.reg < 8; }
inline bool is_mem(const X86pOperand& o) { return o.type == kX86pOpMem && !o.addr16; }

// Bytes touched in memory: 4 for operation 3, 8 for the half-register moves 4 and 5, 16 otherwise.
uint32_t mem_width(uint32_t op) { return op == 3 ? 4 : (op == 4 || op == 5) ? 8 : 16; }

}  // namespace

// Operation 68, for example, reads index 62 and gives 0x58, ADDPS. Operation 90 lies outside the
// table and is handled apart.
uint8_t packed_op(uint32_t simd_op) { return simd_op >= 6 && simd_op < 86 ? kPacked.op[simd_op - 6] : 0; }

int simd_bits_is_emittable(const X86pInsn* in) {
  const X86pOperand* o = in->operands;
  uint32_t n = in->operand_count;
  switch (in->simd_op) {
    case 2:
    case 3:
      return n == 2 && ((is_xmm(o[0]) && (is_xmm(o[1]) || is_mem(o[1]))) || (is_mem(o[0]) && is_xmm(o[1])));
    case 4:
    case 5:
      // The half moves need memory on exactly one side; the register pairs are operations 6 and 7.
      return n == 2 && ((is_xmm(o[0]) && is_mem(o[1])) || (is_mem(o[0]) && is_xmm(o[1])));
    case 6:
    case 7:
      return n == 2 && is_xmm(o[0]) && is_xmm(o[1]);
    case 68: case 69: case 70: case 71: case 82: case 83: case 84: case 85:
      return n == 2 && is_xmm(o[0]) && (is_xmm(o[1]) || is_mem(o[1]));
    case 90:
      return n == 3 && is_xmm(o[0]) && (is_xmm(o[1]) || is_mem(o[1])) && o[2].type == kX86pOpImm;
    case 100:
      return n == 0;
    default:
      return 0;
  }
}

void emit_simd_bits(X86pTranslateContext* c, const X86pInsn* in, uint32_t eip) {
  X86pEmitBuffer* e = E(c);
  const X86pOperand& d = in->operands[0];
  const X86pOperand& s = in->operands[1];
  uint32_t op = in->simd_op;
  if (op == 100) {
    // The cached x87 state goes back to the CPU record first, because the helper is handed the
    // address of the record's copy.
    x87_cache_writeback(c);
    park_rdi(c);
    x86p_emit_lea64(e, kRdi, kRbx, cpu_x87_disp());
    emit_call_helper(c, reinterpret_cast<const void*>(&x86p_x87_emms));
    return;
  }
  uint32_t mw = mem_width(op);
  // Memory forms whose destination is memory.
  if (d.type == kX86pOpMem) {
    emit_mem_prepare_w(c, &d, eip, mw);
    // Operation 5 stores the upper half of the register, hence the 8 bytes added to the source
    // offset.
    int32_t sd = cpu_xmm_disp(s.reg) + (op == 5 ? 8 : 0);
    if (op == 2) {
      x86p_emit_movups_load(e, 0, kRbx, sd);
      x86p_emit_movups_store(e, kR11, 0, 0);
    } else {
      // Copies through eax in 4-byte steps: one for operation 3, two (offsets 0 and 4) for
      // operations 4 and 5.
      for (uint32_t off = 0; off < mw; off += 4) {
        x86p_emit_load32(e, kRax, kRbx, sd + int32_t(off));
        x86p_emit_store32(e, kR11, int32_t(off), kRax);
      }
    }
    return;
  }
  int32_t dd = cpu_xmm_disp(d.reg);
  bool src_mem = s.type == kX86pOpMem;
  if (src_mem) emit_mem_prepare_w(c, &s, eip, mw);
  switch (op) {
    case 2:
      if (src_mem) x86p_emit_movups_load(e, 0, kR11, 0);
      else x86p_emit_movups_load(e, 0, kRbx, cpu_xmm_disp(s.reg));
      break;
    case 3:
      // The host's MOVSS clears the upper three lanes when loading from memory but keeps them
      // between registers, so only the register form loads the old destination first.
      if (src_mem) {
        x86p_emit_movss_load(e, 0, kR11, 0);
      } else {
        x86p_emit_movups_load(e, 0, kRbx, dd);
        x86p_emit_movups_load(e, 1, kRbx, cpu_xmm_disp(s.reg));
        x86p_emit_movss_rr(e, 0, 1);
      }
      break;
    case 4:
    case 5:
      // Only one half is replaced, so the old destination must be in xmm0 beforehand: 0x12 fills
      // the low half, 0x16 the high.
      x86p_emit_movups_load(e, 0, kRbx, dd);
      x86p_emit_half_load(e, op == 4 ? 0x12 : 0x16, 0, kR11, 0);
      break;
    default: {
      // For operation 90 this value only gets past the zero test; emit_shufps does the encoding.
      uint8_t opc = op == 90 ? 0xC6 : packed_op(op);
      if (opc == 0) {
        e->overflowed = 1;
        return;
      }
      x86p_emit_movups_load(e, 0, kRbx, dd);
      // Loading the source into xmm1 first avoids the 16-byte alignment that a packed
      // instruction's own memory operand would demand.
      if (src_mem) x86p_emit_movups_load(e, 1, kR11, 0);
      else x86p_emit_movups_load(e, 1, kRbx, cpu_xmm_disp(s.reg));
      if (op == 90) x86p_emit_shufps(e, 0, 1, uint8_t(in->operands[2].immediate));
      else x86p_emit_packed_ps(e, opc, 0, 1);
      break;
    }
  }
  // All 16 bytes are written, so each path above must leave every lane of xmm0 final.
  x86p_emit_movups_store(e, kRbx, dd, 0);
}
