// x64 code emitter: a small allocation-free assembler over a caller's byte buffer.
//
// Register operands are host register numbers 0-15 in encoding order (0 rax .. 7 rdi,
// 8-15 r8-r15); memory operands are always base register + signed 32-bit displacement.
// Running out of room or an encoding the emitter does not offer sets one sticky
// overflow flag; nothing is ever written past the capacity.
#pragma once
#include <cstddef>
#include <cstdint>

struct X86pEmitBuffer {
  uint8_t* buffer;
  uint64_t capacity;
  uint64_t length;
  int32_t overflowed;
  uint32_t sites_made;
  uint32_t sites_bound;
  uint32_t calls_emitted;
  uint32_t joins;  // places marked as reached from later code too (x86p_emit_join)
  // While not negative, memory operands are [base + this register] (disp must be 0).
  int32_t sib_index;
  // While set (x86p_emit_set_guest_operand), memory operands are the guest's own address
  // instead: GS:[base + sib_index << sib_shift + disp] with the address-size prefix, so the
  // sum is taken modulo 2^32 and zero-extended before the GS base (the view's host base)
  // is added. base or sib_index -1 for none.
  uint8_t guest_operand;
  uint8_t guest_prefixed;  // the instruction being emitted carries the two prefixes
  int8_t sib_shift;
};

// A rel32 field waiting for its target: both values are buffer positions.
struct X86pJumpSite {
  uint64_t disp_pos;
  uint64_t end_pos;
};

enum : int { kRax = 0, kRcx, kRdx, kRbx, kRsp, kRbp, kRsi, kRdi, kR8, kR9, kR10, kR11, kR12, kR13, kR14, kR15 };
enum : int { kX64Add = 0, kX64Or, kX64Adc, kX64Sbb, kX64And, kX64Sub, kX64Xor, kX64Cmp };
enum : int { kShRol = 0, kShRor = 1, kShRcl = 2, kShRcr = 3, kShShl = 4, kShShr = 5, kShSar = 7 };
enum : int { kCcO = 0, kCcNO, kCcB, kCcAE, kCcE, kCcNE, kCcBE, kCcA, kCcS, kCcNS, kCcP, kCcNP, kCcL, kCcGE, kCcLE, kCcG };

void x86p_emit_init(X86pEmitBuffer* b, void* buffer, uint64_t capacity);
int x86p_emit_ok(const X86pEmitBuffer* b);
uint64_t x86p_emit_here(const X86pEmitBuffer* b);
int x86p_emit_sites_bound(const X86pEmitBuffer* b);
// Calls emitted plus sites bound: the stamp host-state caches are valid under.
uint32_t x86p_emit_epoch(const X86pEmitBuffer* b);
// The code from here on is also reached from a jump emitted later: a new epoch, like a
// bound jump site.
void x86p_emit_join(X86pEmitBuffer* b);

X86pJumpSite x86p_emit_jcc_rel32(X86pEmitBuffer* b, int cc);
X86pJumpSite x86p_emit_jmp_rel32(X86pEmitBuffer* b);
X86pJumpSite x86p_emit_call_rel32(X86pEmitBuffer* b);
void x86p_emit_bind(X86pEmitBuffer* b, X86pJumpSite site);
void x86p_emit_bind_to(X86pEmitBuffer* b, X86pJumpSite site, uint64_t target);
// A conditional jump back to `target` (emitted already): two bytes where a rel8 reaches it,
// else the rel32 form; a bound site either way (the same epoch as a bound rel32 jump).
void x86p_emit_jcc_back(X86pEmitBuffer* b, int cc, uint64_t target);

void x86p_emit_mov_r32_imm32(X86pEmitBuffer* b, int reg, uint32_t imm);
void x86p_emit_mov_r64_imm64(X86pEmitBuffer* b, int reg, uint64_t imm);
void x86p_emit_mov_r64_r64(X86pEmitBuffer* b, int dst, int src);
void x86p_emit_mov_r32_r32(X86pEmitBuffer* b, int dst, int src);
void x86p_emit_load32(X86pEmitBuffer* b, int reg, int base, int32_t disp);
void x86p_emit_load64(X86pEmitBuffer* b, int reg, int base, int32_t disp);
void x86p_emit_store32(X86pEmitBuffer* b, int base, int32_t disp, int src);
void x86p_emit_store64(X86pEmitBuffer* b, int base, int32_t disp, int src);
void x86p_emit_lea64(X86pEmitBuffer* b, int reg, int base, int32_t disp);
void x86p_emit_store32_imm(X86pEmitBuffer* b, int base, int32_t disp, uint32_t imm);
void x86p_emit_store16_imm(X86pEmitBuffer* b, int base, int32_t disp, uint16_t imm);
void x86p_emit_store8_imm(X86pEmitBuffer* b, int base, int32_t disp, uint8_t imm);
void x86p_emit_store16_reg(X86pEmitBuffer* b, int base, int32_t disp, int src);
void x86p_emit_store8_reg(X86pEmitBuffer* b, int base, int32_t disp, int src);
// The low byte of any register (always with a REX prefix: SPL..DIL, R8B..R15B).
void x86p_emit_store8_low(X86pEmitBuffer* b, int base, int32_t disp, int src);
// Byte and word loads that keep the rest of the register (merges into a cache register).
void x86p_emit_load8_low(X86pEmitBuffer* b, int reg, int base, int32_t disp);
void x86p_emit_load16_low(X86pEmitBuffer* b, int reg, int base, int32_t disp);
void x86p_emit_load8_zx(X86pEmitBuffer* b, int reg, int base, int32_t disp);
void x86p_emit_load16_zx(X86pEmitBuffer* b, int reg, int base, int32_t disp);
void x86p_emit_alu_r32_r32(X86pEmitBuffer* b, int op, int dst, int src);
void x86p_emit_alu_r64_r64(X86pEmitBuffer* b, int op, int dst, int src);
void x86p_emit_alu_r32_imm32(X86pEmitBuffer* b, int op, int reg, uint32_t imm);
void x86p_emit_alu_r64_imm8(X86pEmitBuffer* b, int op, int reg, int8_t imm);
void x86p_emit_alu_r32_mem(X86pEmitBuffer* b, int op, int reg, int base, int32_t disp);
void x86p_emit_alu_r64_mem(X86pEmitBuffer* b, int op, int reg, int base, int32_t disp);
// op dword [base + disp], reg / imm (an imm that fits a signed byte takes the short form).
void x86p_emit_alu_m32_r32(X86pEmitBuffer* b, int op, int base, int32_t disp, int reg);
void x86p_emit_alu_m32_imm32(X86pEmitBuffer* b, int op, int base, int32_t disp, uint32_t imm);
// cmp byte, word or dword [base + disp], 0 (width 1, 2 or 4): the flags of a TEST of the
// value with itself at that width, but AF.
void x86p_emit_cmp_mem_zero(X86pEmitBuffer* b, int width, int base, int32_t disp);
void x86p_emit_imul_r64_r64(X86pEmitBuffer* b, int dst, int src);
void x86p_emit_imul_r32_r32(X86pEmitBuffer* b, int dst, int src);
// imul dst, dword [base + disp] and imul dst, dword [base + disp], imm32.
void x86p_emit_imul_r32_mem(X86pEmitBuffer* b, int dst, int base, int32_t disp);
void x86p_emit_imul_r32_mem_imm32(X86pEmitBuffer* b, int dst, int base, int32_t disp, uint32_t imm);
// Memory operands of the next instructions become [base + index] (-1: back to [base + disp],
// which also ends a guest operand).
void x86p_emit_set_index(X86pEmitBuffer* b, int index);
// Memory operands of the next instructions become GS:[base + index << shift + disp] in
// 32-bit address arithmetic (the guest's own wrap at 4 GiB): base or index -1 for none,
// index never rsp. Only the load, store, ALU-with-memory and IMUL forms above take it; the
// others refuse.
void x86p_emit_set_guest_operand(X86pEmitBuffer* b, int index, int shift);
void x86p_emit_load8_sx(X86pEmitBuffer* b, int reg, int base, int32_t disp);
void x86p_emit_load16_sx(X86pEmitBuffer* b, int reg, int base, int32_t disp);
void x86p_emit_test_r32_r32(X86pEmitBuffer* b, int a, int bb);
void x86p_emit_test_r32_imm32(X86pEmitBuffer* b, int reg, uint32_t imm);
// Byte forms always carry a REX prefix (SPL..DIL, R8B..R15B; never AH..BH).
void x86p_emit_test_r8_r8(X86pEmitBuffer* b, int a, int bb);
void x86p_emit_test_r16_r16(X86pEmitBuffer* b, int a, int bb);
void x86p_emit_test_r8_imm8(X86pEmitBuffer* b, int reg, uint8_t imm);
void x86p_emit_test_r16_imm16(X86pEmitBuffer* b, int reg, uint16_t imm);
void x86p_emit_cmovcc_r32_r32(X86pEmitBuffer* b, int cc, int dst, int src);
void x86p_emit_setcc_r8(X86pEmitBuffer* b, int cc, int reg);
// SETcc into the low byte of any register (always with a REX prefix: SPL..DIL, R8B..R15B).
void x86p_emit_setcc_r8_rex(X86pEmitBuffer* b, int cc, int reg);
void x86p_emit_shift_r32_imm8(X86pEmitBuffer* b, int op, int reg, uint8_t count);
void x86p_emit_shift_r64_imm8(X86pEmitBuffer* b, int op, int reg, uint8_t count);
void x86p_emit_shift_r32_cl(X86pEmitBuffer* b, int op, int reg);
void x86p_emit_push_r64(X86pEmitBuffer* b, int reg);
void x86p_emit_pop_r64(X86pEmitBuffer* b, int reg);
void x86p_emit_ret(X86pEmitBuffer* b);
void x86p_emit_call_r64(X86pEmitBuffer* b, int reg);
void x86p_emit_jmp_r64(X86pEmitBuffer* b, int reg);
void x86p_emit_jmp_m64(X86pEmitBuffer* b, int base, int32_t disp);
void x86p_emit_movups_load(X86pEmitBuffer* b, int xmm, int base, int32_t disp);
void x86p_emit_movups_store(X86pEmitBuffer* b, int base, int32_t disp, int xmm);
void x86p_emit_movss_load(X86pEmitBuffer* b, int xmm, int base, int32_t disp);
void x86p_emit_movss_rr(X86pEmitBuffer* b, int dst, int src);
void x86p_emit_packed_ps(X86pEmitBuffer* b, uint8_t opcode, int dst, int src);
void x86p_emit_half_load(X86pEmitBuffer* b, uint8_t opcode, int xmm, int base, int32_t disp);
void x86p_emit_shufps(X86pEmitBuffer* b, int dst, int src, uint8_t imm);
void x86p_emit_x87_m(X86pEmitBuffer* b, uint8_t opcode, int sub, int base, int32_t disp);
void x86p_emit_x87_reg(X86pEmitBuffer* b, uint8_t b1, uint8_t b2);

void x86p_emit_lea_rip(X86pEmitBuffer* b, int reg, uint64_t target);
void x86p_emit_or_m16_imm16(X86pEmitBuffer* b, int base, int32_t disp, uint16_t imm);
void x86p_emit_byte(X86pEmitBuffer* b, uint8_t byte);
void x86p_emit_data(X86pEmitBuffer* b, const void* src, uint64_t count);
void x86p_emit_align(X86pEmitBuffer* b, uint64_t alignment);
void x86p_emit_align_code(X86pEmitBuffer* b, uint64_t alignment, uint64_t max_pad);
// `count` bytes of NOPs, as few instructions as the longest NOP forms make them.
void x86p_emit_nops(X86pEmitBuffer* b, uint64_t count);

// Extension used by the memory-operand code: lea reg, [base + index] (64-bit).
void x86p_emit_lea64_bi(X86pEmitBuffer* b, int reg, int base, int index);
// lea r32, [base + index << shift + disp] (base or index -1 for none; the sum is taken
// modulo 2^32 and the upper half of the destination cleared); index may not be rsp.
void x86p_emit_lea32_sib(X86pEmitBuffer* b, int reg, int base, int index, int shift, int32_t disp);
// Register-to-register byte and word moves (low byte or word of any register; the upper
// bits of the destination are kept) and zero-extending reads of them.
void x86p_emit_mov_r8_r8(X86pEmitBuffer* b, int dst, int src);
void x86p_emit_mov_r16_r16(X86pEmitBuffer* b, int dst, int src);
void x86p_emit_movzx_r32_r8(X86pEmitBuffer* b, int dst, int src);
void x86p_emit_movzx_r32_r16(X86pEmitBuffer* b, int dst, int src);
// Byte and word ALU operations on the low part of a register (flags as the width gives).
void x86p_emit_alu_r8_r8(X86pEmitBuffer* b, int op, int dst, int src);
void x86p_emit_alu_r16_r16(X86pEmitBuffer* b, int op, int dst, int src);
void x86p_emit_alu_r8_imm8(X86pEmitBuffer* b, int op, int reg, uint8_t imm);
void x86p_emit_alu_r16_imm16(X86pEmitBuffer* b, int op, int reg, uint16_t imm);
