// Instruction decoder: one guest x86-32 instruction (decoded by Zydis in 32-bit legacy mode)
// turned into the core's own record: length, upper-case mnemonic, one of 68 instruction
// kinds with the sub-operation it needs, and up to three compact operands. Kind 0 with a
// nonzero length is an instruction the core does not support; length 0 is no instruction.
//
// Also the SIMD and 3DNow! opcode tables that name the operations of kind simd.
#pragma once

#include <cstdint>

// Instruction kinds (names by x86p_insn_op_name).
enum X86pInsnKind : uint8_t {
  kX86pKindUnsupported = 0, kX86pKindAlu = 1, kX86pKindAluUnary = 2, kX86pKindMov = 3, kX86pKindMovzx = 4,
  kX86pKindMovsx = 5, kX86pKindLea = 6, kX86pKindPush = 7, kX86pKindPop = 8, kX86pKindXchg = 9,
  kX86pKindJmp = 10, kX86pKindJcc = 11, kX86pKindSetcc = 12, kX86pKindCmovcc = 13, kX86pKindCall = 14,
  kX86pKindRet = 15, kX86pKindCallFar = 16, kX86pKindJmpFar = 17, kX86pKindRetf = 18, kX86pKindLeave = 19,
  kX86pKindNop = 20, kX86pKindCdq = 21, kX86pKindCwde = 22, kX86pKindMul = 23, kX86pKindImul = 24,
  kX86pKindDiv = 25, kX86pKindIdiv = 26, kX86pKindPushfd = 27, kX86pKindPopfd = 28, kX86pKindX87 = 29,
  kX86pKindString = 30, kX86pKindSimd = 31, kX86pKindCld = 32, kX86pKindStd = 33, kX86pKindBcd = 34,
  kX86pKindBit = 35, kX86pKindShld = 36, kX86pKindShrd = 37, kX86pKindSahf = 38, kX86pKindLahf = 39,
  kX86pKindStc = 40, kX86pKindClc = 41, kX86pKindCmc = 42, kX86pKindSalc = 43, kX86pKindXlat = 44,
  kX86pKindPushad = 45, kX86pKindPopad = 46, kX86pKindEnter = 47, kX86pKindLoop = 48, kX86pKindLoope = 49,
  kX86pKindLoopne = 50, kX86pKindJecxz = 51, kX86pKindInt3 = 52, kX86pKindInt1 = 53, kX86pKindInt = 54,
  kX86pKindInto = 55, kX86pKindIretd = 56, kX86pKindBound = 57, kX86pKindArpl = 58, kX86pKindSldt = 59,
  kX86pKindLfp = 60, kX86pKindHlt = 61, kX86pKindWbinvd = 62, kX86pKindCli = 63, kX86pKindSti = 64,
  kX86pKindPortIo = 65, kX86pKindCpuid = 66, kX86pKindRdtsc = 67,
};
inline constexpr uint32_t kX86pInsnKindCount = 68;

// Operand types.
enum X86pOperandType : uint8_t {
  kX86pOpNone = 0, kX86pOpReg = 1, kX86pOpMem = 2, kX86pOpImm = 3, kX86pOpSt = 4, kX86pOpSeg = 5,
  kX86pOpMmx = 6, kX86pOpXmm = 7, kX86pOpFarPtr = 8,
};
// Segment numbers (memory operands, segment registers).
enum X86pSegment : uint8_t { kX86pSegEs = 0, kX86pSegCs = 1, kX86pSegSs = 2, kX86pSegDs = 3, kX86pSegFs = 4, kX86pSegGs = 5 };
inline constexpr uint8_t kX86pNoReg = 0xFF;
inline constexpr uint32_t kX86pMaxOperands = 3;
inline constexpr uint32_t kX86pMaxInsnBytes = 15;

struct X86pOperand {
  uint8_t segment;       // memory operands: 0 ES .. 5 GS; 3 (DS) without an override
  uint8_t type;          // X86pOperandType
  uint8_t size;          // bytes
  uint8_t reg;           // register number in x86 order (type 5: segment number); 0xFF none
  uint8_t base;          // memory base register 0-7, or 0xFF
  uint8_t index;         // memory index register 0-7, or 0xFF
  uint8_t scale;         // 1, 2, 4 or 8
  int32_t displacement;  // memory displacement
  uint32_t immediate;    // immediate (relative displacement for branches), or a far pointer's offset
  uint16_t far_selector;
  uint8_t addr16;        // 1: 16-bit base/index registers
  uint8_t imm_signed;    // 1: the immediate is sign-extended
};

// x87 operations (field x87_op of kind x87).
enum X86pX87Operation : uint8_t {
  kX86pFld = 0, kX86pFild = 1, kX86pFst = 2, kX86pFist = 3, kX86pFarith = 4, kX86pFcom = 5, kX86pFxch = 6,
  kX86pFchs = 7, kX86pFabs = 8, kX86pFldz = 9, kX86pFld1 = 10, kX86pFldpi = 11, kX86pFnstsw = 12,
  kX86pFldcw = 13, kX86pFnstcw = 14, kX86pFfree = 15, kX86pFninit = 16, kX86pFfunc = 17, kX86pFwait = 18,
  kX86pFnclex = 19, kX86pFtst = 20, kX86pFcomi = 21, kX86pFldl2e = 22, kX86pFldl2t = 23, kX86pFldln2 = 24,
  kX86pFldlg2 = 25, kX86pFcmov = 26, kX86pFnsave = 27, kX86pFrstor = 28,
};
// x87 functions (field x87_func of x87 operation 17).
enum X86pX87Func : uint8_t {
  kX86pFsqrt = 0, kX86pFsin = 1, kX86pFcos = 2, kX86pFsincos = 3, kX86pFptan = 4, kX86pFpatan = 5,
  kX86pFyl2x = 6, kX86pFyl2xp1 = 7, kX86pF2xm1 = 8, kX86pFscale = 9, kX86pFrndint = 10, kX86pFxtract = 11,
  kX86pFprem = 12, kX86pFprem1 = 13,
};

struct X86pInsn {
  uint32_t length;           // 1-15
  const char* mnemonic;      // upper case
  uint32_t operand_count;    // visible operands
  uint8_t kind;              // X86pInsnKind
  uint8_t operation;         // alu: ALU operation 0-15; alu-unary: 0 NOT, 1 NEG, 2 INC, 3 DEC
  uint8_t condition;         // jcc, setcc, cmovcc, FCMOVcc: condition code 0-15
  uint8_t x87_op;            // X86pX87Operation
  uint8_t x87_arith;         // x87 operation 4: 0 add, 1 subtract, 2 multiply, 3 divide
  uint8_t x87_func;          // x87 operation 17: X86pX87Func
  uint8_t x87_pops;          // 0, 1 or 2
  uint8_t x87_reversed;      // FSUBR, FDIVR and their P and FI forms
  uint8_t string_op;         // 0 MOVS, 1 STOS, 2 LODS, 3 SCAS, 4 CMPS
  uint8_t repeat;            // 0 none, 1 REP/REPE, 2 REPNE
  uint8_t address_size;      // 16 or 32
  uint8_t operand_size;      // 16 with an operand-size prefix (PUSH and POP move ESP by 2), else 32
  uint8_t string_width;      // 1, 2 or 4
  uint8_t simd_op;           // SIMD operation number; 99 for 3DNow!
  uint8_t bcd_op;            // 0 DAA, 1 DAS, 2 AAA, 3 AAS, 4 AAM, 5 AAD
  uint8_t bit_op;            // 0 BT, 1 BTS, 2 BTR, 3 BTC
  uint8_t far_segment;       // lfp: LES 0, LSS 2, LDS 3, LFS 4, LGS 5
  uint8_t amd3dnow_op;       // 3DNow! operation number
  uint8_t x87_int_operand;   // FIADD, FISUB(R), FIMUL, FIDIV(R), FICOM(P)
  X86pOperand operands[kX86pMaxOperands];
};

// SIMD operation numbers with a name of their own in code.
inline constexpr uint32_t kX86pSimd3dnow = 99;
inline constexpr uint32_t kX86pSimdOpCount = 109;        // 0-108 decode
inline constexpr uint32_t kX86pSimdImplementedCount = 105;  // 0-104 have semantics
inline constexpr uint32_t kX86p3dnowOpCount = 24;
inline constexpr uint32_t kX86p3dnowImplementedCount = 19;

uint32_t x86p_decode(const void* bytes, uint64_t available, X86pInsn* out);
const char* x86p_insn_op_name(uint32_t kind);
const char* x86p_decoder_id();

int x86p_simd_parse(const char* mnemonic, int32_t* out);
const char* x86p_simd_op_name(uint32_t op);
int x86p_simd_is_implemented(uint32_t op);
int x86p_3dnow_parse(const char* mnemonic, int32_t* out);
const char* x86p_3dnow_name(uint32_t op);
int x86p_3dnow_implemented(uint32_t op);
