// Reference semantics of the integer instructions that translated code hands to the host:
// the sixteen two-operand ALU operations, NOT/NEG/INC/DEC, the bit tests, SHLD/SHRD,
// MUL/IMUL, DIV/IDIV with their divide-error refusals, and the sixteen condition codes.
//
// Values are masked to the operand width (1, 2 or 4 bytes); flags go into the lazy-flag
// record. Misuse (a bad width, an unknown operation, a missing output) is fatal. Nothing
// here touches EIP.
#pragma once
#include <cstdint>

#include "cpu/flags.h"

struct X86pCpu;

enum X86pAluOp : uint32_t {
  kAluAdd = 0, kAluOr = 1, kAluAdc = 2, kAluSbb = 3, kAluAnd = 4, kAluSub = 5, kAluXor = 6, kAluCmp = 7,
  kAluTest = 8, kAluShl = 9, kAluShr = 10, kAluSar = 11, kAluRol = 12, kAluRor = 13, kAluRcl = 14, kAluRcr = 15,
};
inline constexpr uint32_t kAluOpCount = 16;

enum X86pAluUnaryOp : uint32_t { kAluNot = 0, kAluNeg = 1, kAluInc = 2, kAluDec = 3 };
inline constexpr uint32_t kAluUnaryOpCount = 4;

enum X86pBitOp : uint32_t { kBitBt = 0, kBitBts = 1, kBitBtr = 2, kBitBtc = 3 };

// Condition codes, numbered as the low nibble of Jcc/SETcc/CMOVcc.
enum X86pCond : uint32_t {
  kCondO = 0, kCondNO = 1, kCondB = 2, kCondNB = 3, kCondZ = 4, kCondNZ = 5, kCondBE = 6, kCondA = 7,
  kCondS = 8, kCondNS = 9, kCondP = 10, kCondNP = 11, kCondL = 12, kCondGE = 13, kCondLE = 14, kCondG = 15,
};

// Result masked to the width; flags recorded. CMP and TEST return the value too.
uint32_t x86p_alu(uint32_t op, uint32_t first, uint32_t second, uint32_t width, X86pLazyFlags* flags);
uint32_t x86p_alu_unary(uint32_t op, uint32_t operand, uint32_t width, X86pLazyFlags* flags);
int x86p_alu_is_shift(uint32_t op);
uint32_t x86p_sign_extend(uint32_t value, uint32_t width);

// New value; bit 0 (CF) of the image = the tested bit (bit number mod 32).
uint32_t x86p_bit_apply(uint32_t op, uint32_t value, uint32_t bit, uint32_t* eflags);

// SHLD (left nonzero) / SHRD. 1 done (result and image written), 0 nothing to do
// (count mod 32 is 0 or above the width). count_in_range may be null.
int x86p_double_shift(int left, uint32_t destination, uint32_t source, uint32_t count, uint32_t width,
                      uint32_t* result, uint32_t* eflags, int* count_in_range);

void x86p_alu_mul(uint32_t first, uint32_t second, uint32_t width, uint32_t* low, uint32_t* high,
                  X86pLazyFlags* flags);
void x86p_alu_imul(int32_t first, int32_t second, uint32_t width, uint32_t* low, uint32_t* high,
                   X86pLazyFlags* flags);
// 1 done; 0 divide error (nothing written). Flags are not changed.
int x86p_alu_div(uint32_t high, uint32_t low, uint32_t divisor, uint32_t width, uint32_t* quotient,
                 uint32_t* remainder, X86pLazyFlags* flags);
int x86p_alu_idiv(uint32_t high, uint32_t low, uint32_t divisor, uint32_t width, uint32_t* quotient,
                  uint32_t* remainder, X86pLazyFlags* flags);

// Returns the low part; with write_back the accumulator registers get the product.
uint32_t x86p_multiply(X86pCpu* cpu, uint32_t first, uint32_t second, uint32_t width, int is_signed,
                       int write_back);
// One-operand MUL/IMUL: AL/AX/EAX times the operand into AX, DX:AX or EDX:EAX.
void x86p_multiply_accumulator(X86pCpu* cpu, uint32_t operand, int is_signed, uint32_t width);
// Two- and three-operand IMUL: the low part of the signed product into the register.
void x86p_imul_to_register(X86pCpu* cpu, uint32_t first, uint32_t second, uint32_t reg, uint32_t width);

int x86p_cond(uint32_t cond, const X86pLazyFlags* flags);
int x86p_cond_eflags(uint32_t cond, uint32_t eflags);

const char* x86p_alu_name(uint32_t op);
const char* x86p_alu_unary_name(uint32_t op);
const char* x86p_bit_op_name(uint32_t op);
const char* x86p_cond_name(uint32_t cond);
