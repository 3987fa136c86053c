// x64 code emitter. Each byte write is one flag test, one capacity test and one store.
#include "cpu/jit/emit.h"

#include <cstring>

namespace {

// Checks the flag before the capacity, so the first failure is sticky: nothing is stored after it
// and the length stays put. Emitters can therefore run a whole sequence unchecked and ask
// x86p_emit_ok once at the end; the buffer may then hold a cut-off instruction.
inline void put(X86pEmitBuffer* b, uint8_t v) {
  if (b->overflowed) return;
  if (b->length >= b->capacity) {
    b->overflowed = 1;
    return;
  }
  b->buffer[b->length++] = v;
}

// Stores the low byte first, the order x64 wants for immediates and displacements. Going through
// put means an overflow can leave fewer than four bytes behind.
inline void put32(X86pEmitBuffer* b, uint32_t v) {
  for (int i = 0; i < 4; i++) put(b, uint8_t(v >> (8 * i)));
}

// An operand that has no encoding sets the same flag as a full buffer, so a caller sees one kind
// of failure for both.
inline void refuse(X86pEmitBuffer* b) { b->overflowed = 1; }

// REX for a 32-bit form: emitted only when R or B is needed.
inline uint8_t rex_x(const X86pEmitBuffer* b) { return (b->sib_index >= 0 && (b->sib_index & 8)) ? 2 : 0; }

// The segment and address-size prefixes of a guest operand, before the REX prefix.
inline void guest_prefixes(X86pEmitBuffer* b) {
  // 0x65 selects the GS segment and 0x67 makes the address arithmetic 32-bit, so base plus index
  // plus displacement wraps at 4 GiB before the GS base is added. guest_prefixed records this for
  // guest_mem, which refuses an operand whose prefixes were not written.
  if (!b->guest_operand) return;
  put(b, 0x65);
  put(b, 0x67);
  b->guest_prefixed = 1;
}

// REX.B for a memory operand's base (none for a guest operand without one).
inline uint8_t rex_b(int rm) { return (rm >= 0 && (rm & 8)) ? 1 : 0; }

// Register forms come through here too and also pick up the X bit of a high sib_index; the
// processor ignores that bit when there is no SIB byte, but the instruction is then one byte
// longer.
inline void rex32(X86pEmitBuffer* b, int reg, int rm) {
  uint8_t rex = uint8_t(0x40 | ((reg & 8) ? 4 : 0) | rex_x(b) | rex_b(rm));
  if (rex != 0x40) put(b, rex);
}

// REX for a byte register form: always emitted, so that registers 4-7 are spl, bpl, sil and
// dil, never the legacy high bytes.
inline void rex8(X86pEmitBuffer* b, int reg, int rm) {
  put(b, uint8_t(0x40 | ((reg & 8) ? 4 : 0) | ((rm & 8) ? 1 : 0)));
}

// 0x48 is REX with W set, which selects 64-bit operands, so unlike rex32 this prefix is written
// unconditionally.
inline void rexw(X86pEmitBuffer* b, int reg, int rm) {
  put(b, uint8_t(0x48 | ((reg & 8) ? 4 : 0) | rex_x(b) | rex_b(rm)));
}

// Mod 3 means both operands are registers. Only the low three bits of each go here and the fourth
// must already be in the REX prefix: reg 1 with rm 10 gives 0xCA plus REX.B.
inline void modrm_reg(X86pEmitBuffer* b, int reg, int rm) {
  put(b, uint8_t(0xC0 | ((reg & 7) << 3) | (rm & 7)));
}

// A guest operand (see X86pEmitBuffer::guest_operand) with `reg` in the ModRM reg field.
void guest_mem(X86pEmitBuffer* b, int reg, int base, int32_t disp) {
  int index = b->sib_index;
  // Index 100 without REX.X means no index at all, so rsp can't be one; r12 shares the low bits
  // but is told apart by REX.X and passes.
  if (!b->guest_prefixed || (index >= 0 && (index & 15) == kRsp)) return refuse(b);
  // Cleared per operand, so the next guest access has to write its own prefixes, although
  // guest_operand itself stays set.
  b->guest_prefixed = 0;
  if (base < 0) {
    // No base: SIB with base 101 and mod 00 is disp32 alone (index 100: none).
    put(b, uint8_t(((reg & 7) << 3) | 4));
    // Without the SIB byte, mod 00 with rm 101 would be RIP-relative in 64-bit code. With index 3
    // and shift 2 this byte is 0x9D, and with no index it is 0x25.
    put(b, uint8_t(((index >= 0 ? b->sib_shift : 0) << 6) | ((index >= 0 ? index & 7 : 4) << 3) | 5));
    put32(b, uint32_t(disp));
    return;
  }
  // Picks the shortest displacement: none for 0, one signed byte for -128 to 127, else four bytes,
  // so 127 takes one and 128 takes four. A base of rbp or r13 can't use mod 0, because that
  // pattern means disp32 without a base.
  int mod = (disp == 0 && (base & 7) != 5) ? 0 : (disp >= -128 && disp <= 127) ? 1 : 2;
  // A base with low bits 100 (rsp or r12) needs a SIB byte even without an index, since rm 100 is
  // the escape that announces one. Index 4 then stands for none.
  if (index >= 0 || (base & 7) == 4) {
    put(b, uint8_t((mod << 6) | ((reg & 7) << 3) | 4));
    put(b, uint8_t(((index >= 0 ? b->sib_shift : 0) << 6) | ((index >= 0 ? index & 7 : 4) << 3) | (base & 7)));
  } else {
    put(b, uint8_t((mod << 6) | ((reg & 7) << 3) | (base & 7)));
  }
  if (mod == 1) put(b, uint8_t(int8_t(disp)));
  else if (mod == 2) put32(b, uint32_t(disp));
}

// [base + disp] with `reg` in the ModRM reg field.
void mem(X86pEmitBuffer* b, int reg, int base, int32_t disp) {
  // Every memory form ends here, and the addressing state in the buffer decides the encoding. The
  // caller must have written prefixes and REX from that same state, or the high bits of base and
  // index would not match these bytes.
  if (b->guest_operand) return guest_mem(b, reg, base, disp);
  if (b->sib_index >= 0) {
    // [base + index + disp]: SIB, scale 1; a base of rbp or r13 needs a disp8 even of 0.
    if ((b->sib_index & 15) == kRsp) return refuse(b);
    int mod = (disp == 0 && (base & 7) != 5) ? 0 : (disp >= -128 && disp <= 127) ? 1 : 2;
    put(b, uint8_t((mod << 6) | ((reg & 7) << 3) | 4));
    put(b, uint8_t(((b->sib_index & 7) << 3) | (base & 7)));
    if (mod == 1) put(b, uint8_t(int8_t(disp)));
    else if (mod == 2) put32(b, uint32_t(disp));
    return;
  }
  int mod;
  if (disp == 0 && (base & 7) != 5) mod = 0;
  else if (disp >= -128 && disp <= 127) mod = 1;
  else mod = 2;
  put(b, uint8_t((mod << 6) | ((reg & 7) << 3) | (base & 7)));
  // 0x24 is the SIB byte for no index with base 100, needed for rsp and r12.
  if ((base & 7) == 4) put(b, 0x24);
  if (mod == 1) put(b, uint8_t(int8_t(disp)));
  else if (mod == 2) put32(b, uint32_t(disp));
}

// The order is fixed by the architecture: legacy prefixes, then REX directly before the opcode,
// then ModRM, SIB and displacement. An immediate, if there is one, is added by the caller
// afterwards.
inline void op_mem32(X86pEmitBuffer* b, uint8_t op, int reg, int base, int32_t disp) {
  guest_prefixes(b);
  rex32(b, reg, base);
  put(b, op);
  mem(b, reg, base, disp);
}

inline void op_mem64(X86pEmitBuffer* b, uint8_t op, int reg, int base, int32_t disp) {
  guest_prefixes(b);
  rexw(b, reg, base);
  put(b, op);
  mem(b, reg, base, disp);
}

inline void op0f_mem(X86pEmitBuffer* b, uint8_t op, int reg, int base, int32_t disp) {
  guest_prefixes(b);
  rex32(b, reg, base);
  put(b, 0x0F);
  put(b, op);
  mem(b, reg, base, disp);
}

// Leaves four zero bytes for patch to fill in. end_pos is where the instruction ends, the point a
// relative displacement counts from. If the buffer fills up midway, say with room for two of the
// four bytes, end_pos is pulled back to the length. The site is counted even then, so made and
// bound still pair up.
X86pJumpSite rel32_site(X86pEmitBuffer* b) {
  X86pJumpSite s;
  s.disp_pos = b->length;
  put32(b, 0);
  s.end_pos = s.disp_pos + 4;
  if (s.end_pos > b->length) s.end_pos = b->length;
  if (s.disp_pos > b->length) s.disp_pos = b->length;
  b->sites_made++;
  return s;
}

void patch(X86pEmitBuffer* b, X86pJumpSite site, uint64_t target) {
  // Counted before the early return, so x86p_emit_sites_bound reports on pairing alone and an
  // overflow doesn't look like a forgotten site.
  b->sites_bound++;
  if (b->overflowed || b->length < site.disp_pos + 4) return;
  // The subtraction wraps and its low 32 bits are the signed distance. With end_pos 14, target 40
  // gives 26 and target 4 gives 0xFFFFFFF6, which is -10.
  uint32_t rel = uint32_t(target - site.end_pos);
  for (int i = 0; i < 4; i++) b->buffer[site.disp_pos + i] = uint8_t(rel >> (8 * i));
}

}  // namespace

void x86p_emit_init(X86pEmitBuffer* b, void* buffer, uint64_t capacity) {
  if (!b) return;
  b->buffer = static_cast<uint8_t*>(buffer);
  b->capacity = buffer ? capacity : 0;
  b->length = 0;
  // A null buffer starts out overflowed, so every later write is dropped and x86p_emit_ok returns
  // 0.
  b->overflowed = buffer ? 0 : 1;
  b->sites_made = b->sites_bound = b->calls_emitted = b->joins = 0;
  b->sib_index = -1;
  b->guest_operand = b->guest_prefixed = 0;
  b->sib_shift = 0;
}

// Sets an unscaled index for ordinary memory operands and ends guest addressing. The setting
// sticks to all following memory forms until it is changed; a negative index means none.
void x86p_emit_set_index(X86pEmitBuffer* b, int index) {
  b->sib_index = index;
  b->guest_operand = b->guest_prefixed = 0;
  b->sib_shift = 0;
}

// From here on memory forms address guest memory, with the index scaled by 1 << shift (shift 2 is
// a factor of 4). It stays in force until x86p_emit_set_index or x86p_emit_init, so it must be
// ended before host memory is addressed again.
void x86p_emit_set_guest_operand(X86pEmitBuffer* b, int index, int shift) {
  b->sib_index = index;
  b->guest_operand = 1;
  b->guest_prefixed = 0;
  b->sib_shift = int8_t(shift & 3);
}

int x86p_emit_ok(const X86pEmitBuffer* b) { return b && !b->overflowed ? 1 : 0; }
uint64_t x86p_emit_here(const X86pEmitBuffer* b) { return b ? b->length : 0; }
// Compares only the two counts. Binding one site twice while leaving another open would still
// balance, so each site must be bound exactly once.
int x86p_emit_sites_bound(const X86pEmitBuffer* b) { return b && b->sites_made == b->sites_bound ? 1 : 0; }
// Moves on with each call emitted, site bound or join noted. Equal values at two points mean
// straight-line code between them as far as these events go; unbound forward branches don't change
// it.
uint32_t x86p_emit_epoch(const X86pEmitBuffer* b) { return b->calls_emitted + b->sites_bound + b->joins; }

// Advances the epoch without emitting a byte.
void x86p_emit_join(X86pEmitBuffer* b) { b->joins++; }

X86pJumpSite x86p_emit_jcc_rel32(X86pEmitBuffer* b, int cc) {
  put(b, 0x0F);
  put(b, uint8_t(0x80 + (cc & 15)));
  return rel32_site(b);
}

X86pJumpSite x86p_emit_jmp_rel32(X86pEmitBuffer* b) {
  put(b, 0xE9);
  return rel32_site(b);
}

X86pJumpSite x86p_emit_call_rel32(X86pEmitBuffer* b) {
  put(b, 0xE8);
  b->calls_emitted++;
  return rel32_site(b);
}

// Binds a forward branch to the current end of the code, so it must run before the first
// instruction of the target is emitted.
void x86p_emit_bind(X86pEmitBuffer* b, X86pJumpSite site) { patch(b, site, b->length); }
void x86p_emit_bind_to(X86pEmitBuffer* b, X86pJumpSite site, uint64_t target) { patch(b, site, target); }

void x86p_emit_jcc_back(X86pEmitBuffer* b, int cc, uint64_t target) {
  // The short form is two bytes long and its distance counts from its end. With target 100, a
  // branch at 226 gives -128 and fits; one at 227 gives -129 and takes the six-byte form, as does
  // a target beyond the current length.
  int64_t rel = int64_t(target) - int64_t(b->length + 2);
  if (target > b->length || rel < -128) {
    patch(b, x86p_emit_jcc_rel32(b, cc), target);
    return;
  }
  put(b, uint8_t(0x70 + (cc & 15)));
  put(b, uint8_t(int8_t(rel)));
  // The short branch is complete at once, but it is counted as made and bound to keep the totals
  // equal and to advance the epoch, just as the long form does through patch.
  b->sites_made++;
  b->sites_bound++;
}

// A 32-bit register write clears the upper half of the 64-bit register, so this also loads any
// zero-extended 32-bit value. No flags change, even for 0.
void x86p_emit_mov_r32_imm32(X86pEmitBuffer* b, int reg, uint32_t imm) {
  rex32(b, 0, reg);
  put(b, uint8_t(0xB8 + (reg & 7)));
  put32(b, imm);
}

// Takes ten bytes whatever the value; small constants are not shortened.
void x86p_emit_mov_r64_imm64(X86pEmitBuffer* b, int reg, uint64_t imm) {
  rexw(b, 0, reg);
  put(b, uint8_t(0xB8 + (reg & 7)));
  put32(b, uint32_t(imm));
  put32(b, uint32_t(imm >> 32));
}

void x86p_emit_mov_r64_r64(X86pEmitBuffer* b, int dst, int src) {
  rexw(b, src, dst);
  put(b, 0x89);
  modrm_reg(b, src, dst);
}

// Not a no-op when dst equals src: it clears bits 32 to 63.
void x86p_emit_mov_r32_r32(X86pEmitBuffer* b, int dst, int src) {
  rex32(b, src, dst);
  put(b, 0x89);
  modrm_reg(b, src, dst);
}

void x86p_emit_load32(X86pEmitBuffer* b, int reg, int base, int32_t disp) { op_mem32(b, 0x8B, reg, base, disp); }
void x86p_emit_load64(X86pEmitBuffer* b, int reg, int base, int32_t disp) { op_mem64(b, 0x8B, reg, base, disp); }
void x86p_emit_store32(X86pEmitBuffer* b, int base, int32_t disp, int src) { op_mem32(b, 0x89, src, base, disp); }
void x86p_emit_store64(X86pEmitBuffer* b, int base, int32_t disp, int src) { op_mem64(b, 0x89, src, base, disp); }
void x86p_emit_lea64(X86pEmitBuffer* b, int reg, int base, int32_t disp) { op_mem64(b, 0x8D, reg, base, disp); }

void x86p_emit_store32_imm(X86pEmitBuffer* b, int base, int32_t disp, uint32_t imm) {
  op_mem32(b, 0xC7, 0, base, disp);
  put32(b, imm);
}

// The 0x66 prefix shrinks the immediate to 16 bits, so exactly two bytes must follow. Any other
// number would make the processor decode the next instruction from the wrong place.
void x86p_emit_store16_imm(X86pEmitBuffer* b, int base, int32_t disp, uint16_t imm) {
  put(b, 0x66);
  op_mem32(b, 0xC7, 0, base, disp);
  put(b, uint8_t(imm));
  put(b, uint8_t(imm >> 8));
}

void x86p_emit_store8_imm(X86pEmitBuffer* b, int base, int32_t disp, uint8_t imm) {
  op_mem32(b, 0xC6, 0, base, disp);
  put(b, imm);
}

void x86p_emit_store16_reg(X86pEmitBuffer* b, int base, int32_t disp, int src) {
  put(b, 0x66);
  op_mem32(b, 0x89, src, base, disp);
}

void x86p_emit_store8_reg(X86pEmitBuffer* b, int base, int32_t disp, int src) {
  // Without a REX prefix the numbers 4 to 7 would mean ah, ch, dh and bh, so only al, cl, dl and
  // bl are accepted. x86p_emit_store8_low takes all sixteen.
  if (src < 0 || src > 3) return refuse(b);
  op_mem32(b, 0x88, src, base, disp);
}

void x86p_emit_store8_low(X86pEmitBuffer* b, int base, int32_t disp, int src) {
  if (src < 0 || src > 15) return refuse(b);
  guest_prefixes(b);
  // REX is written even when it is a bare 0x40, because its mere presence turns 4 to 7 into spl,
  // bpl, sil and dil.
  put(b, uint8_t(0x40 | ((src & 8) ? 4 : 0) | rex_x(b) | rex_b(base)));
  put(b, 0x88);
  mem(b, src, base, disp);
}

// MOV of a byte from memory into the low byte of any register (always with a REX prefix:
// SPL..DIL and R8B..R15B, never AH..BH), the rest of the register kept.
void x86p_emit_load8_low(X86pEmitBuffer* b, int reg, int base, int32_t disp) {
  if (reg < 0 || reg > 15) return refuse(b);
  guest_prefixes(b);
  put(b, uint8_t(0x40 | ((reg & 8) ? 4 : 0) | rex_x(b) | rex_b(base)));
  put(b, 0x8A);
  mem(b, reg, base, disp);
}

// MOV of a word from memory into the low word of a register, the rest of it kept.
void x86p_emit_load16_low(X86pEmitBuffer* b, int reg, int base, int32_t disp) {
  put(b, 0x66);
  op_mem32(b, 0x8B, reg, base, disp);
}

void x86p_emit_load8_zx(X86pEmitBuffer* b, int reg, int base, int32_t disp) { op0f_mem(b, 0xB6, reg, base, disp); }

void x86p_emit_load8_sx(X86pEmitBuffer* b, int reg, int base, int32_t disp) { op0f_mem(b, 0xBE, reg, base, disp); }

void x86p_emit_load16_sx(X86pEmitBuffer* b, int reg, int base, int32_t disp) { op0f_mem(b, 0xBF, reg, base, disp); }

void x86p_emit_load16_zx(X86pEmitBuffer* b, int reg, int base, int32_t disp) { op0f_mem(b, 0xB7, reg, base, disp); }

// op is the x86 arithmetic number: 0 add, 1 or, 2 adc, 3 sbb, 4 and, 5 sub, 6 xor, 7 cmp. Each
// group of opcodes is eight apart, so xor gives 0x31. dst sits in the rm field and src in the reg
// field.
void x86p_emit_alu_r32_r32(X86pEmitBuffer* b, int op, int dst, int src) {
  rex32(b, src, dst);
  put(b, uint8_t((op & 7) * 8 + 1));
  modrm_reg(b, src, dst);
}

void x86p_emit_alu_r64_r64(X86pEmitBuffer* b, int op, int dst, int src) {
  rexw(b, src, dst);
  put(b, uint8_t((op & 7) * 8 + 1));
  modrm_reg(b, src, dst);
}

void x86p_emit_alu_r32_imm32(X86pEmitBuffer* b, int op, int reg, uint32_t imm) {
  int32_t s = int32_t(imm);
  rex32(b, 0, reg);
  // Opcode 0x83 sign-extends a single byte, so the test is on the signed value: 0xFFFFFFFF is -1
  // and takes the short form, while 0x80 is 128 and needs all four bytes.
  if (s >= -128 && s <= 127) {
    put(b, 0x83);
    modrm_reg(b, op, reg);
    put(b, uint8_t(s));
  } else {
    put(b, 0x81);
    modrm_reg(b, op, reg);
    put32(b, imm);
  }
}

void x86p_emit_alu_r64_imm8(X86pEmitBuffer* b, int op, int reg, int8_t imm) {
  rexw(b, 0, reg);
  put(b, 0x83);
  modrm_reg(b, op, reg);
  put(b, uint8_t(imm));
}

// Opcode offset 3 makes the register the destination; x86p_emit_alu_m32_r32 uses offset 1, where
// memory is read, changed and written back.
void x86p_emit_alu_r32_mem(X86pEmitBuffer* b, int op, int reg, int base, int32_t disp) {
  op_mem32(b, uint8_t((op & 7) * 8 + 3), reg, base, disp);
}

void x86p_emit_alu_m32_r32(X86pEmitBuffer* b, int op, int base, int32_t disp, int reg) {
  op_mem32(b, uint8_t((op & 7) * 8 + 1), reg, base, disp);
}

void x86p_emit_alu_m32_imm32(X86pEmitBuffer* b, int op, int base, int32_t disp, uint32_t imm) {
  if (int32_t(imm) >= -128 && int32_t(imm) <= 127) {
    // The op number travels in the reg field, and the mask keeps its bit 3 from turning into
    // REX.R.
    op_mem32(b, 0x83, op & 7, base, disp);
    put(b, uint8_t(imm));
    return;
  }
  op_mem32(b, 0x81, op & 7, base, disp);
  put32(b, imm);
}

void x86p_emit_cmp_mem_zero(X86pEmitBuffer* b, int width, int base, int32_t disp) {
  if (width == 1) {
    op_mem32(b, 0x80, 7, base, disp);
  } else {
    if (width == 2) put(b, 0x66);
    op_mem32(b, 0x83, 7, base, disp);
  }
  // One zero byte serves all widths, since 0x80 and 0x83 both take an 8-bit immediate, with or
  // without 0x66. Any width other than 1 or 2 compares 32 bits.
  put(b, 0);
}

void x86p_emit_alu_r64_mem(X86pEmitBuffer* b, int op, int reg, int base, int32_t disp) {
  op_mem64(b, uint8_t((op & 7) * 8 + 3), reg, base, disp);
}

// The two-operand multiply has its destination in the reg field, the reverse of the ALU register
// forms, so dst and src trade places in REX and ModRM.
void x86p_emit_imul_r64_r64(X86pEmitBuffer* b, int dst, int src) {
  rexw(b, dst, src);
  put(b, 0x0F);
  put(b, 0xAF);
  modrm_reg(b, dst, src);
}

void x86p_emit_imul_r32_r32(X86pEmitBuffer* b, int dst, int src) {
  rex32(b, dst, src);
  put(b, 0x0F);
  put(b, 0xAF);
  modrm_reg(b, dst, src);
}

void x86p_emit_imul_r32_mem(X86pEmitBuffer* b, int dst, int base, int32_t disp) {
  op0f_mem(b, 0xAF, dst, base, disp);
}

void x86p_emit_imul_r32_mem_imm32(X86pEmitBuffer* b, int dst, int base, int32_t disp, uint32_t imm) {
  op_mem32(b, 0x69, dst, base, disp);
  put32(b, imm);
}

void x86p_emit_test_r32_r32(X86pEmitBuffer* b, int a, int bb) {
  rex32(b, bb, a);
  put(b, 0x85);
  modrm_reg(b, bb, a);
}

// TEST has no form with a sign-extended byte, so the immediate is always four bytes, however
// small.
void x86p_emit_test_r32_imm32(X86pEmitBuffer* b, int reg, uint32_t imm) {
  rex32(b, 0, reg);
  put(b, 0xF7);
  modrm_reg(b, 0, reg);
  put32(b, imm);
}

// The 32-bit form clears the upper half of dst even when the condition is false and no move takes
// place.
void x86p_emit_cmovcc_r32_r32(X86pEmitBuffer* b, int cc, int dst, int src) {
  rex32(b, dst, src);
  put(b, 0x0F);
  put(b, uint8_t(0x40 + (cc & 15)));
  modrm_reg(b, dst, src);
}

// Writes only the low byte, as 0 or 1; the caller must clear or extend the rest if it wants a full
// register. Registers past 3 go through x86p_emit_setcc_r8_rex.
void x86p_emit_setcc_r8(X86pEmitBuffer* b, int cc, int reg) {
  if (reg < 0 || reg > 3) return refuse(b);
  put(b, 0x0F);
  put(b, uint8_t(0x90 + (cc & 15)));
  put(b, uint8_t(0xC0 + reg));
}

void x86p_emit_setcc_r8_rex(X86pEmitBuffer* b, int cc, int reg) {
  rex8(b, 0, reg);
  put(b, 0x0F);
  put(b, uint8_t(0x90 + (cc & 15)));
  put(b, uint8_t(0xC0 + (reg & 7)));
}

// op is the shift group number, such as 4 for shl, 5 for shr and 7 for sar. The processor masks
// the count to five bits here and to six in the 64-bit form, and a masked count of 0 leaves the
// flags alone.
void x86p_emit_shift_r32_imm8(X86pEmitBuffer* b, int op, int reg, uint8_t count) {
  rex32(b, 0, reg);
  put(b, 0xC1);
  modrm_reg(b, op, reg);
  put(b, count);
}

void x86p_emit_shift_r64_imm8(X86pEmitBuffer* b, int op, int reg, uint8_t count) {
  rexw(b, 0, reg);
  put(b, 0xC1);
  modrm_reg(b, op, reg);
  put(b, count);
}

void x86p_emit_shift_r32_cl(X86pEmitBuffer* b, int op, int reg) {
  rex32(b, 0, reg);
  put(b, 0xD3);
  modrm_reg(b, op, reg);
}

// Push and pop are 64-bit by default in long mode, so only r8 to r15 need a prefix, for REX.B.
void x86p_emit_push_r64(X86pEmitBuffer* b, int reg) {
  if (reg & 8) put(b, 0x41);
  put(b, uint8_t(0x50 + (reg & 7)));
}

void x86p_emit_pop_r64(X86pEmitBuffer* b, int reg) {
  if (reg & 8) put(b, 0x41);
  put(b, uint8_t(0x58 + (reg & 7)));
}

void x86p_emit_ret(X86pEmitBuffer* b) { put(b, 0xC3); }

void x86p_emit_call_r64(X86pEmitBuffer* b, int reg) {
  if (reg & 8) put(b, 0x41);
  put(b, 0xFF);
  put(b, uint8_t(0xD0 + (reg & 7)));
  // Moves the epoch, as the rel32 call does; the indirect jumps below leave it alone.
  b->calls_emitted++;
}

void x86p_emit_jmp_r64(X86pEmitBuffer* b, int reg) {
  if (reg & 8) put(b, 0x41);
  put(b, 0xFF);
  put(b, uint8_t(0xE0 + (reg & 7)));
}

// A near indirect jump reads a 64-bit target without REX.W, which is why the 32-bit helper is
// enough.
void x86p_emit_jmp_m64(X86pEmitBuffer* b, int base, int32_t disp) { op_mem32(b, 0xFF, 4, base, disp); }


static void op0f_rr(X86pEmitBuffer* b, uint8_t op, int dst, int src) {
  rex32(b, dst, src);
  put(b, 0x0F);
  put(b, op);
  modrm_reg(b, dst, src);
}

void x86p_emit_movups_load(X86pEmitBuffer* b, int xmm, int base, int32_t disp) { op0f_mem(b, 0x10, xmm, base, disp); }
void x86p_emit_movups_store(X86pEmitBuffer* b, int base, int32_t disp, int xmm) { op0f_mem(b, 0x11, xmm, base, disp); }

void x86p_emit_movss_load(X86pEmitBuffer* b, int xmm, int base, int32_t disp) {
  // F3 is part of the opcode but must come before REX, so it is put ahead of the helper that
  // writes REX and 0F. The load clears the upper three lanes, whereas the register form below
  // keeps those of dst.
  put(b, 0xF3);
  op0f_mem(b, 0x10, xmm, base, disp);
}

void x86p_emit_movss_rr(X86pEmitBuffer* b, int dst, int src) {
  put(b, 0xF3);
  op0f_rr(b, 0x10, dst, src);
}

void x86p_emit_packed_ps(X86pEmitBuffer* b, uint8_t opcode, int dst, int src) { op0f_rr(b, opcode, dst, src); }
void x86p_emit_half_load(X86pEmitBuffer* b, uint8_t opcode, int xmm, int base, int32_t disp) {
  op0f_mem(b, opcode, xmm, base, disp);
}

// Two bits of imm choose each lane: the lower two result lanes come from dst, the upper two from
// src. With dst equal to src, 0xE4 leaves the register unchanged and 0x00 copies lane 0
// everywhere.
void x86p_emit_shufps(X86pEmitBuffer* b, int dst, int src, uint8_t imm) {
  op0f_rr(b, 0xC6, dst, src);
  put(b, imm);
}

void x86p_emit_x87_m(X86pEmitBuffer* b, uint8_t opcode, int sub, int base, int32_t disp) {
  // sub extends the opcode and names no register, so REX.R is never set. No guest prefixes are
  // written either, so while a guest operand is set guest_mem refuses this form.
  uint8_t rex = uint8_t(((base & 8) ? 1 : 0) | rex_x(b));
  if (rex) put(b, uint8_t(0x40 | rex));
  put(b, opcode);
  mem(b, sub, base, disp);
}

void x86p_emit_x87_reg(X86pEmitBuffer* b, uint8_t b1, uint8_t b2) {
  put(b, b1);
  put(b, b2);
}

void x86p_emit_lea_rip(X86pEmitBuffer* b, int reg, uint64_t target) {
  put(b, uint8_t(0x48 | ((reg & 8) ? 4 : 0)));
  put(b, 0x8D);
  put(b, uint8_t(((reg & 7) << 3) | 5));
  // The length already covers REX, opcode and ModRM, so adding 4 gives the instruction's end.
  // Started at offset 100 with target 207, the distance is 207 - 107 = 100. Being relative within
  // the buffer, it holds at whichever address the code runs.
  int64_t rel = int64_t(target - (b->length + 4));
  if (rel < INT32_MIN || rel > INT32_MAX) return refuse(b);
  put32(b, uint32_t(rel));
}

void x86p_emit_or_m16_imm16(X86pEmitBuffer* b, int base, int32_t disp, uint16_t imm) {
  put(b, 0x66);
  op_mem32(b, 0x81, 1, base, disp);
  put(b, uint8_t(imm));
  put(b, uint8_t(imm >> 8));
}

void x86p_emit_byte(X86pEmitBuffer* b, uint8_t byte) { put(b, byte); }

void x86p_emit_data(X86pEmitBuffer* b, const void* src, uint64_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(src);
  for (uint64_t i = 0; i < count && !b->overflowed; i++) put(b, p[i]);
}

void x86p_emit_align(X86pEmitBuffer* b, uint64_t alignment) {
  // Aligns the offset in the buffer, not the host address, and accepts any non-zero alignment, not
  // just powers of two.
  if (alignment == 0) return;
  while (b->length % alignment != 0 && !b->overflowed) put(b, 0x90);
}

// Pads with the recommended multi-byte NOPs (at most 15 bytes a piece) until the host
// address of the next byte is a multiple of `alignment` (a power of two), unless that takes
// more than `max_pad` bytes. Both views of a code region are page-aligned, so the
// writable address answers for the executable one.
void x86p_emit_align_code(X86pEmitBuffer* b, uint64_t alignment, uint64_t max_pad) {
  if (alignment < 2 || (alignment & (alignment - 1)) != 0) return;
  uint64_t at = uint64_t(reinterpret_cast<uintptr_t>(b->buffer)) + b->length;
  // The outer mask turns a full step into 0 when the address is already aligned. For alignment 16,
  // an address ending in 0xD needs 3 bytes.
  uint64_t pad = (alignment - (at & (alignment - 1))) & (alignment - 1);
  // Padding is all or nothing: when the boundary is too far away, not one byte is added.
  if (pad > max_pad) return;
  x86p_emit_nops(b, pad);
}

void x86p_emit_nops(X86pEmitBuffer* b, uint64_t pad) {
  static const uint8_t kNops[10][10] = {
      {},
      {0x90},
      {0x66, 0x90},
      {0x0F, 0x1F, 0x00},
      {0x0F, 0x1F, 0x40, 0x00},
      {0x0F, 0x1F, 0x44, 0x00, 0x00},
      {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00},
      {0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00},
      {0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
  };
  while (pad > 0 && !b->overflowed) {
    // Row n of the table is a single instruction of n bytes, 9 at most, so a pad of 20 becomes 9,
    // 9 and 2. Fewer instructions cost less to run through than a row of 0x90.
    uint64_t n = pad > 9 ? 9 : pad;
    for (uint64_t i = 0; i < n; i++) put(b, kNops[n][i]);
    pad -= n;
  }
}

// Builds its own REX and SIB from the arguments and ignores the buffer's index and guest state.
void x86p_emit_lea64_bi(X86pEmitBuffer* b, int reg, int base, int index) {
  if ((index & 15) == kRsp) return refuse(b);
  put(b, uint8_t(0x48 | ((reg & 8) ? 4 : 0) | ((index & 8) ? 2 : 0) | ((base & 8) ? 1 : 0)));
  put(b, 0x8D);
  // A base of rbp or r13 has no form without a displacement, so it gets a zero byte.
  bool need_disp = (base & 7) == 5;
  put(b, uint8_t(((need_disp ? 1 : 0) << 6) | ((reg & 7) << 3) | 4));
  put(b, uint8_t(((index & 7) << 3) | (base & 7)));
  if (need_disp) put(b, 0);
}

// Computes base + (index << shift) + disp modulo 2^32 without touching the flags and clears the
// upper half of reg. A negative base or index leaves that term out.
void x86p_emit_lea32_sib(X86pEmitBuffer* b, int reg, int base, int index, int shift, int32_t disp) {
  if ((index & 15) == kRsp && index >= 0) return refuse(b);
  int x = index < 0 ? 4 : index;
  uint8_t rex = uint8_t(0x40 | ((reg & 8) ? 4 : 0) | ((index >= 0 && (index & 8)) ? 2 : 0) |
                        ((base >= 0 && (base & 8)) ? 1 : 0));
  if (rex != 0x40) put(b, rex);
  put(b, 0x8D);
  int mod;
  if (base < 0) mod = 0;
  else if (disp == 0 && (base & 7) != 5) mod = 0;
  else if (disp >= -128 && disp <= 127) mod = 1;
  else mod = 2;
  put(b, uint8_t((mod << 6) | ((reg & 7) << 3) | 4));
  put(b, uint8_t(((shift & 3) << 6) | ((x & 7) << 3) | (base < 0 ? 5 : (base & 7))));
  // Without a base the displacement is always four bytes, although mod is 0. Index 1, shift 3 and
  // disp 16 give SIB 0xCD followed by 10 00 00 00.
  if (base < 0 || mod == 2) put32(b, uint32_t(disp));
  else if (mod == 1) put(b, uint8_t(int8_t(disp)));
}

// Byte and word register forms (the byte forms through rex8).
void x86p_emit_mov_r8_r8(X86pEmitBuffer* b, int dst, int src) {
  rex8(b, src, dst);
  put(b, 0x88);
  modrm_reg(b, src, dst);
}

// A 16-bit write keeps bits 16 to 63 of dst, unlike the 32-bit move. 0x66 has to precede REX, or
// the processor would ignore the REX prefix.
void x86p_emit_mov_r16_r16(X86pEmitBuffer* b, int dst, int src) {
  put(b, 0x66);
  rex32(b, src, dst);
  put(b, 0x89);
  modrm_reg(b, src, dst);
}

void x86p_emit_movzx_r32_r8(X86pEmitBuffer* b, int dst, int src) {
  rex8(b, dst, src);
  put(b, 0x0F);
  put(b, 0xB6);
  modrm_reg(b, dst, src);
}

// Word registers have no high-byte twins, so the optional REX of rex32 is enough here.
void x86p_emit_movzx_r32_r16(X86pEmitBuffer* b, int dst, int src) {
  rex32(b, dst, src);
  put(b, 0x0F);
  put(b, 0xB7);
  modrm_reg(b, dst, src);
}

void x86p_emit_alu_r8_r8(X86pEmitBuffer* b, int op, int dst, int src) {
  rex8(b, src, dst);
  put(b, uint8_t((op & 7) * 8));
  modrm_reg(b, src, dst);
}

void x86p_emit_alu_r16_r16(X86pEmitBuffer* b, int op, int dst, int src) {
  put(b, 0x66);
  rex32(b, src, dst);
  put(b, uint8_t((op & 7) * 8 + 1));
  modrm_reg(b, src, dst);
}

// The byte group uses opcode 0x80 with an immediate of the operand's own width, so there is no
// shorter form to choose.
void x86p_emit_alu_r8_imm8(X86pEmitBuffer* b, int op, int reg, uint8_t imm) {
  rex8(b, 0, reg);
  put(b, 0x80);
  modrm_reg(b, op, reg);
  put(b, imm);
}

void x86p_emit_test_r8_r8(X86pEmitBuffer* b, int a, int bb) {
  rex8(b, bb, a);
  put(b, 0x84);
  modrm_reg(b, bb, a);
}

void x86p_emit_test_r16_r16(X86pEmitBuffer* b, int a, int bb) {
  put(b, 0x66);
  rex32(b, bb, a);
  put(b, 0x85);
  modrm_reg(b, bb, a);
}

void x86p_emit_test_r8_imm8(X86pEmitBuffer* b, int reg, uint8_t imm) {
  rex8(b, 0, reg);
  put(b, 0xF6);
  modrm_reg(b, 0, reg);
  put(b, imm);
}

void x86p_emit_test_r16_imm16(X86pEmitBuffer* b, int reg, uint16_t imm) {
  put(b, 0x66);
  rex32(b, 0, reg);
  put(b, 0xF7);
  modrm_reg(b, 0, reg);
  put(b, uint8_t(imm));
  put(b, uint8_t(imm >> 8));
}

void x86p_emit_alu_r16_imm16(X86pEmitBuffer* b, int op, int reg, uint16_t imm) {
  put(b, 0x66);
  rex32(b, 0, reg);
  // Always the full 16-bit immediate: the sign-extended 0x83 form isn't used, so the length
  // doesn't depend on the value.
  put(b, 0x81);
  modrm_reg(b, op, reg);
  put(b, uint8_t(imm));
  put(b, uint8_t(imm >> 8));
}
