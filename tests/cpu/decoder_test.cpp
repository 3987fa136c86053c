// Decoder: byte sequences to kinds, sub-fields and operands; the SIMD and 3DNow! tables.
#include "cpu/decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Feeds literal byte sequences to the decoder and checks the length, kind, operation numbers and
// operands it reports, then the name and number tables that go with them. Nearly all decodes pass
// through this helper, which fills the record with 0xCC first, so a field the decoder leaves unset
// appears as 0xCC rather than as a plausible zero. It also checks that the returned byte count
// equals the length stored in the record. The tests that expect a refusal call x86p_decode
// directly, since they look only at the return value.
X86pInsn decode(std::vector<uint8_t> bytes) {
  X86pInsn insn;
  memset(&insn, 0xCC, sizeof insn);
  uint32_t n = x86p_decode(bytes.data(), bytes.size(), &insn);
  EXPECT_EQ(n, insn.length);
  return insn;
}

// One byte sequence with the length, kind and mnemonic it must decode to.
struct KindCase {
  std::vector<uint8_t> bytes;
  uint32_t length;
  uint8_t kind;
  const char* mnemonic;
};

TEST(Decoder, KindsOfCommonInstructions) {
  // The mnemonic alone does not identify an instruction: near and far returns both read RET and
  // differ only in kind. Within opcode FF the middle three bits of the ModRM byte choose the
  // operation, so 0xD0 (field 2) is a near call and 0x28 (field 5) a far jump through memory. Rows
  // marked unsupported still expect a correct length and mnemonic, unlike bytes that cannot be
  // decoded at all, which give length 0.
  const KindCase cases[] = {
      {{0x90}, 1, kX86pKindNop, "NOP"},
      {{0xC3}, 1, kX86pKindRet, "RET"},
      {{0xCB}, 1, kX86pKindRetf, "RET"},
      {{0xC2, 0x08, 0x00}, 3, kX86pKindRet, "RET"},
      {{0xE8, 0, 0, 0, 0}, 5, kX86pKindCall, "CALL"},
      {{0xFF, 0xD0}, 2, kX86pKindCall, "CALL"},
      {{0x9A, 1, 0, 0, 0, 0x23, 0}, 7, kX86pKindCallFar, "CALL"},
      {{0xFF, 0x28}, 2, kX86pKindJmpFar, "JMP"},
      {{0xEB, 0xFE}, 2, kX86pKindJmp, "JMP"},
      {{0x0F, 0xA2}, 2, kX86pKindCpuid, "CPUID"},
      {{0x0F, 0x31}, 2, kX86pKindRdtsc, "RDTSC"},
      {{0x0F, 0x0B}, 2, kX86pKindUnsupported, "UD2"},
      {{0x0F, 0xBC, 0xC1}, 3, kX86pKindUnsupported, "BSF"},
      {{0x0F, 0xC8}, 2, kX86pKindUnsupported, "BSWAP"},
      {{0x66, 0x98}, 2, kX86pKindUnsupported, "CBW"},
      {{0x98}, 1, kX86pKindCwde, "CWDE"},
      {{0x99}, 1, kX86pKindCdq, "CDQ"},
      {{0x9C}, 1, kX86pKindPushfd, "PUSHFD"},
      {{0x9D}, 1, kX86pKindPopfd, "POPFD"},
      {{0x60}, 1, kX86pKindPushad, "PUSHAD"},
      {{0x61}, 1, kX86pKindPopad, "POPAD"},
      {{0xC9}, 1, kX86pKindLeave, "LEAVE"},
      {{0xC8, 0x10, 0x00, 0x00}, 4, kX86pKindEnter, "ENTER"},
      {{0xCC}, 1, kX86pKindInt3, "INT3"},
      {{0xF1}, 1, kX86pKindInt1, "INT1"},
      {{0xCD, 0x2E}, 2, kX86pKindInt, "INT"},
      {{0xCE}, 1, kX86pKindInto, "INTO"},
      {{0xCF}, 1, kX86pKindIretd, "IRETD"},
      {{0xF4}, 1, kX86pKindHlt, "HLT"},
      {{0xFA}, 1, kX86pKindCli, "CLI"},
      {{0xFB}, 1, kX86pKindSti, "STI"},
      {{0xFC}, 1, kX86pKindCld, "CLD"},
      {{0xFD}, 1, kX86pKindStd, "STD"},
      {{0xF9}, 1, kX86pKindStc, "STC"},
      {{0xF8}, 1, kX86pKindClc, "CLC"},
      {{0xF5}, 1, kX86pKindCmc, "CMC"},
      {{0xD6}, 1, kX86pKindSalc, "SALC"},
      {{0xD7}, 1, kX86pKindXlat, "XLAT"},
      {{0x9E}, 1, kX86pKindSahf, "SAHF"},
      {{0x9F}, 1, kX86pKindLahf, "LAHF"},
      {{0xE2, 0xFE}, 2, kX86pKindLoop, "LOOP"},
      {{0xE1, 0xFE}, 2, kX86pKindLoope, "LOOPE"},
      {{0xE0, 0xFE}, 2, kX86pKindLoopne, "LOOPNE"},
      {{0xE3, 0xFE}, 2, kX86pKindJecxz, "JECXZ"},
      {{0x67, 0xE3, 0xFE}, 3, kX86pKindUnsupported, "JCXZ"},
      {{0xE4, 0x60}, 2, kX86pKindPortIo, "IN"},
      {{0xEE}, 1, kX86pKindPortIo, "OUT"},
      {{0x6C}, 1, kX86pKindPortIo, "INSB"},
      {{0x0F, 0x09}, 2, kX86pKindWbinvd, "WBINVD"},
      {{0x0F, 0x00, 0xC0}, 3, kX86pKindSldt, "SLDT"},
      {{0x63, 0xC1}, 2, kX86pKindArpl, "ARPL"},
      {{0x62, 0x01}, 2, kX86pKindBound, "BOUND"},
      {{0x27}, 1, kX86pKindBcd, "DAA"},
      {{0x0F, 0xA4, 0xC8, 0x04}, 4, kX86pKindShld, "SHLD"},
      {{0x0F, 0xAD, 0xC8}, 3, kX86pKindShrd, "SHRD"},
      {{0x0F, 0xB6, 0xC1}, 3, kX86pKindMovzx, "MOVZX"},
      {{0x0F, 0xBF, 0xC1}, 3, kX86pKindMovsx, "MOVSX"},
      {{0x8D, 0x44, 0x24, 0x04}, 4, kX86pKindLea, "LEA"},
      {{0x50}, 1, kX86pKindPush, "PUSH"},
      {{0x6A, 0xFF}, 2, kX86pKindPush, "PUSH"},
      {{0x5B}, 1, kX86pKindPop, "POP"},
      {{0x87, 0xCA}, 2, kX86pKindXchg, "XCHG"},
      {{0xF7, 0xE1}, 2, kX86pKindMul, "MUL"},
      {{0x69, 0xC1, 0x10, 0, 0, 0}, 6, kX86pKindImul, "IMUL"},
      {{0xF7, 0xF1}, 2, kX86pKindDiv, "DIV"},
      {{0xF7, 0xF9}, 2, kX86pKindIdiv, "IDIV"},
      {{0x0F, 0xC1, 0xC8}, 3, kX86pKindUnsupported, "XADD"},
      {{0x0F, 0xB1, 0x0A}, 3, kX86pKindUnsupported, "CMPXCHG"},
      {{0xD9, 0xE5}, 2, kX86pKindUnsupported, "FXAM"},
      {{0xDF, 0xE8}, 2, kX86pKindX87, "FUCOMIP"},
      {{0x0F, 0x77}, 2, kX86pKindSimd, "EMMS"},
      {{0x0F, 0xAE, 0xF8}, 3, kX86pKindSimd, "SFENCE"},
      {{0x0F, 0x18, 0x00}, 3, kX86pKindSimd, "PREFETCHNTA"},
      {{0x0F, 0x0D, 0x08}, 3, kX86pKindSimd, "PREFETCHW"},
      {{0x0F, 0x53, 0xC1}, 3, kX86pKindSimd, "RCPPS"},
      // The scalar-double forms share the string mnemonics but are not strings.
      {{0xF2, 0x0F, 0x10, 0xC1}, 4, kX86pKindUnsupported, "MOVSD"},
      {{0xF2, 0x0F, 0xC2, 0xC1, 0x00}, 5, kX86pKindUnsupported, "CMPSD"},
  };
  for (const KindCase& c : cases) {
    X86pInsn insn = decode(c.bytes);
    SCOPED_TRACE(c.mnemonic);
    EXPECT_EQ(insn.length, c.length);
    // The kind's name is printed on failure, since the raw value is only a number.
    EXPECT_EQ(insn.kind, c.kind) << x86p_insn_op_name(insn.kind);
    EXPECT_STREQ(insn.mnemonic, c.mnemonic);
  }
}

TEST(Decoder, AluOperandsAndSubOperations) {
  X86pInsn add = decode({0x83, 0xC0, 0x05});  // ADD EAX, 5
  EXPECT_EQ(add.length, 3u);
  EXPECT_EQ(add.kind, kX86pKindAlu);
  EXPECT_EQ(add.operation, 0);
  EXPECT_EQ(add.operand_count, 2u);
  EXPECT_EQ(add.operands[0].type, kX86pOpReg);
  EXPECT_EQ(add.operands[0].reg, 0);
  EXPECT_EQ(add.operands[0].size, 4);
  // A register operand names no memory base, so base has to be the no-register marker and not 0,
  // which would mean EAX.
  EXPECT_EQ(add.operands[0].base, kX86pNoReg);
  EXPECT_EQ(add.operands[1].type, kX86pOpImm);
  EXPECT_EQ(add.operands[1].immediate, 5u);
  // Opcode 83 carries one immediate byte that is sign-extended to the operand size; 5 stays 5, but
  // the 0xFF in the next case becomes 0xFFFFFFFF.
  EXPECT_EQ(add.operands[1].imm_signed, 1);
  // The record came in filled with 0xCC, so unused operand slots read as none only because the
  // decoder clears them.
  EXPECT_EQ(add.operands[2].type, kX86pOpNone);  // cleared record

  X86pInsn sub = decode({0x83, 0xE9, 0xFF});  // SUB ECX, -1
  EXPECT_EQ(sub.operation, 5);
  EXPECT_EQ(sub.operands[1].immediate, 0xFFFFFFFFu);

  // Operations 0 to 7 follow the order of the x86 opcode groups, ADD, OR, ADC, SBB, AND, SUB, XOR,
  // CMP; TEST is 8, the shifts are 9 to 11 and the rotates 12 to 15. The unary and bit kinds each
  // restart at 0, so a number has meaning only together with its kind.
  const struct {
    std::vector<uint8_t> bytes;
    uint8_t kind, operation;
  } ops[] = {
      {{0x0B, 0xC1}, kX86pKindAlu, 1},  {{0x13, 0xC1}, kX86pKindAlu, 2},  {{0x1B, 0xC1}, kX86pKindAlu, 3},
      {{0x23, 0xC1}, kX86pKindAlu, 4},  {{0x33, 0xC1}, kX86pKindAlu, 6},  {{0x3B, 0xC1}, kX86pKindAlu, 7},
      {{0x85, 0xC1}, kX86pKindAlu, 8},  {{0xD1, 0xE0}, kX86pKindAlu, 9},  {{0xD1, 0xE8}, kX86pKindAlu, 10},
      {{0xD1, 0xF8}, kX86pKindAlu, 11}, {{0xD3, 0xC0}, kX86pKindAlu, 12}, {{0xC1, 0xC8, 3}, kX86pKindAlu, 13},
      {{0xD0, 0xD0}, kX86pKindAlu, 14}, {{0xD0, 0xD8}, kX86pKindAlu, 15}, {{0xF7, 0xD0}, kX86pKindAluUnary, 0},
      {{0xF7, 0xD8}, kX86pKindAluUnary, 1}, {{0x40}, kX86pKindAluUnary, 2}, {{0xFE, 0xC9}, kX86pKindAluUnary, 3},
      {{0x0F, 0xA3, 0xC1}, kX86pKindBit, 0}, {{0x0F, 0xBA, 0xE8, 3}, kX86pKindBit, 1},
      {{0x0F, 0xB3, 0xC1}, kX86pKindBit, 2}, {{0x0F, 0xBB, 0xC1}, kX86pKindBit, 3},
  };
  for (const auto& c : ops) {
    X86pInsn insn = decode(c.bytes);
    EXPECT_EQ(insn.kind, c.kind) << insn.mnemonic;
    // Bit instructions report their number in bit_op, the other kinds in this table in operation.
    uint8_t got = insn.kind == kX86pKindBit ? insn.bit_op : insn.operation;
    EXPECT_EQ(got, c.operation) << insn.mnemonic;
  }

  X86pInsn ah = decode({0x88, 0xE0});  // MOV AL, AH
  EXPECT_EQ(ah.operands[0].reg, 0);
  EXPECT_EQ(ah.operands[0].size, 1);
  // Number 4 with size 1 is AH, while with size 4 it would be ESP, so a register number must be
  // read together with its size.
  EXPECT_EQ(ah.operands[1].reg, 4);
  X86pInsn bh = decode({0x8A, 0xFB});  // MOV BH, BL
  EXPECT_EQ(bh.operands[0].reg, 7);
  EXPECT_EQ(bh.operands[1].reg, 3);
}

TEST(Decoder, Conditions) {
  // In all four families the low four bits of the last opcode byte are the condition: 0x74, 0x0F
  // 0x84, 0x0F 0x94 and 0x0F 0x44 all give condition 4. The decoder must pass that number through
  // unchanged for each of the 16 values.
  for (uint8_t c = 0; c < 16; c++) {
    X86pInsn jcc = decode({uint8_t(0x70 + c), 0x10});
    EXPECT_EQ(jcc.kind, kX86pKindJcc);
    EXPECT_EQ(jcc.condition, c) << jcc.mnemonic;
    EXPECT_EQ(jcc.operands[0].type, kX86pOpImm);
    // The immediate is the displacement as encoded, not a target address; whoever uses it has to
    // add the address of the next instruction.
    EXPECT_EQ(jcc.operands[0].immediate, 0x10u);
    X86pInsn near = decode({0x0F, uint8_t(0x80 + c), 0xF0, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(near.kind, kX86pKindJcc);
    EXPECT_EQ(near.condition, c);
    // 0xFFFFFFF0 is -16 in 32 bits, a backward jump.
    EXPECT_EQ(near.operands[0].immediate, 0xFFFFFFF0u);  // relative displacement
    X86pInsn set = decode({0x0F, uint8_t(0x90 + c), 0xC0});
    EXPECT_EQ(set.kind, kX86pKindSetcc);
    EXPECT_EQ(set.condition, c) << set.mnemonic;
    X86pInsn cmov = decode({0x0F, uint8_t(0x40 + c), 0xC1});
    EXPECT_EQ(cmov.kind, kX86pKindCmovcc);
    EXPECT_EQ(cmov.condition, c) << cmov.mnemonic;
  }
}

TEST(Decoder, StringInstructions) {
  // The op numbers are 0 MOVS, 1 STOS, 2 LODS, 3 SCAS and 4 CMPS; the width is in bytes. repeat is
  // 0 without a prefix, 1 for F3 and 2 for F2, and it records the prefix as given, even on MOVS,
  // where F2 has no condition to test.
  const struct {
    std::vector<uint8_t> bytes;
    uint8_t op, width, repeat;
  } cases[] = {
      {{0xF3, 0xA5}, 0, 4, 1},       {{0xF2, 0xAE}, 3, 1, 2}, {{0xA4}, 0, 1, 0},  {{0x66, 0xAB}, 1, 2, 0},
      {{0xF3, 0xAB}, 1, 4, 1},       {{0xAC}, 2, 1, 0},       {{0xF3, 0xA6}, 4, 1, 1}, {{0xA7}, 4, 4, 0},
      {{0xF2, 0xA4}, 0, 1, 2},
  };
  for (const auto& c : cases) {
    X86pInsn insn = decode(c.bytes);
    EXPECT_EQ(insn.kind, kX86pKindString) << insn.mnemonic;
    EXPECT_EQ(insn.string_op, c.op) << insn.mnemonic;
    EXPECT_EQ(insn.string_width, c.width) << insn.mnemonic;
    EXPECT_EQ(insn.repeat, c.repeat) << insn.mnemonic;
    EXPECT_EQ(insn.address_size, 32);
  }
  // The 0x67 prefix switches string addressing to 16 bits, so SI, DI and CX are used in place of
  // ESI, EDI and ECX.
  EXPECT_EQ(decode({0x67, 0xA4}).address_size, 16);
}

TEST(Decoder, MemoryOperands) {
  X86pInsn fs = decode({0x64, 0x8B, 0x00});  // MOV EAX, FS:[EAX]
  const X86pOperand& m = fs.operands[1];
  EXPECT_EQ(m.type, kX86pOpMem);
  EXPECT_EQ(m.segment, kX86pSegFs);
  EXPECT_EQ(m.base, 0);
  EXPECT_EQ(m.index, kX86pNoReg);
  // Without an index the scale reads 1, so an address can be formed from the fields without a case
  // for a zero scale.
  EXPECT_EQ(m.scale, 1);
  EXPECT_EQ(m.size, 4);
  EXPECT_EQ(m.reg, kX86pNoReg);

  // 0x66 makes the operand 16 bits wide and 0x67 makes the address 16 bits. In 16-bit addressing
  // the ModRM byte 0x07 selects [BX], so base is 3, where 32-bit addressing would select EDI.
  X86pInsn w16 = decode({0x66, 0x67, 0x8B, 0x07});  // MOV AX, [BX]
  EXPECT_EQ(w16.kind, kX86pKindMov);
  EXPECT_EQ(w16.operands[0].size, 2);
  EXPECT_EQ(w16.operands[1].addr16, 1);
  EXPECT_EQ(w16.operands[1].base, 3);
  EXPECT_EQ(w16.address_size, 16);

  // MOV EAX, [EBP + ESI*4 - 8]: no override reads as DS although EBP defaults to SS.
  X86pInsn sib = decode({0x8B, 0x44, 0xB5, 0xF8});
  // The SIB byte 0xB5 is 10 110 101 in binary: scale 4, index 6 (ESI), base 5 (EBP). The last
  // byte, 0xF8, sign-extends to -8.
  EXPECT_EQ(sib.operands[1].segment, kX86pSegDs);
  EXPECT_EQ(sib.operands[1].base, 5);
  EXPECT_EQ(sib.operands[1].index, 6);
  EXPECT_EQ(sib.operands[1].scale, 4);
  EXPECT_EQ(sib.operands[1].displacement, -8);
  // SS is reported only when the 0x36 prefix is present, so an explicit override can be told from
  // the default for EBP.
  EXPECT_EQ(decode({0x36, 0x8B, 0x45, 0x00}).operands[1].segment, kX86pSegSs);
  EXPECT_EQ(decode({0x65, 0xA1, 0x14, 0, 0, 0}).operands[1].segment, kX86pSegGs);

  X86pInsn seg = decode({0x8E, 0xE0});  // MOV FS, AX
  EXPECT_EQ(seg.operands[0].type, kX86pOpSeg);
  // For a segment register operand, reg holds a segment number and not a general register number,
  // so type must be checked first.
  EXPECT_EQ(seg.operands[0].reg, kX86pSegFs);
  EXPECT_EQ(seg.operands[0].size, 2);

  X86pInsn lfs = decode({0x0F, 0xB4, 0x03});  // LFS EAX, [EBX]
  EXPECT_EQ(lfs.kind, kX86pKindLfp);
  EXPECT_EQ(lfs.far_segment, 4);
  // The memory operand is a far pointer: a 4-byte offset followed by a 2-byte selector.
  EXPECT_EQ(lfs.operands[1].size, 6);
  EXPECT_EQ(decode({0xC4, 0x03}).far_segment, 0);  // LES

  // The offset comes first in the bytes and the selector last, both little-endian, the reverse of
  // how the address is written.
  X86pInsn ptr = decode({0xEA, 0x78, 0x56, 0x34, 0x12, 0x1B, 0x00});  // JMP 001B:12345678
  EXPECT_EQ(ptr.kind, kX86pKindJmpFar);
  EXPECT_EQ(ptr.operands[0].type, kX86pOpFarPtr);
  EXPECT_EQ(ptr.operands[0].size, 6);
  EXPECT_EQ(ptr.operands[0].immediate, 0x12345678u);
  EXPECT_EQ(ptr.operands[0].far_selector, 0x1B);

  // A 64-bit memory operand belongs only to the wide-operand kinds.
  X86pInsn cmpxchg8b = decode({0x0F, 0xC7, 0x0E});
  EXPECT_EQ(cmpxchg8b.kind, kX86pKindUnsupported);
  // The length is valid even though the kind is unsupported, so the end of the instruction is
  // still known.
  EXPECT_EQ(cmpxchg8b.length, 3u);
}

TEST(Decoder, X87) {
  // ModRM 0x2D has mode 0 and base field 5, which means a bare 32-bit address: no base or index,
  // and the address itself goes into the displacement.
  X86pInsn fild = decode({0xDF, 0x2D, 0x78, 0x56, 0x34, 0x12});  // FILD m64int
  EXPECT_EQ(fild.length, 6u);
  EXPECT_EQ(fild.kind, kX86pKindX87);
  EXPECT_EQ(fild.x87_op, kX86pFild);
  EXPECT_EQ(fild.operands[0].type, kX86pOpMem);
  EXPECT_EQ(fild.operands[0].size, 8);
  EXPECT_EQ(fild.operands[0].base, kX86pNoReg);
  EXPECT_EQ(fild.operands[0].index, kX86pNoReg);
  EXPECT_EQ(fild.operands[0].displacement, 0x12345678);

  // arith numbers the operation: 0 add, 1 subtract, 2 multiply, 3 divide. pops counts the stack
  // entries removed, reversed marks the forms with swapped operands, and integer marks arithmetic
  // and compares with an integer memory operand; the integer store FISTP keeps it 0. The FCMOV
  // rows use the Jcc condition numbers, so below is 2 and not-unordered, which tests for PF clear,
  // is 11. Fields that do not apply must be 0.
  const struct {
    std::vector<uint8_t> bytes;
    uint8_t op, arith, pops, reversed, integer, func, condition;
  } cases[] = {
      {{0xDE, 0xE1}, kX86pFarith, 1, 1, 1, 0, 0, 0},  // FSUBRP ST(1), ST(0)
      {{0xDE, 0xC1}, kX86pFarith, 0, 1, 0, 0, 0, 0},  // FADDP
      {{0xD8, 0xC9}, kX86pFarith, 2, 0, 0, 0, 0, 0},  // FMUL
      {{0xDC, 0xF9}, kX86pFarith, 3, 0, 0, 0, 0, 0},  // FDIV ST(1), ST(0)
      {{0xDA, 0x38}, kX86pFarith, 3, 0, 1, 1, 0, 0},  // FIDIVR m32int
      {{0xDE, 0x00}, kX86pFarith, 0, 0, 0, 1, 0, 0},  // FIADD m16int
      {{0xD8, 0xD1}, kX86pFcom, 0, 0, 0, 0, 0, 0},    // FCOM ST(1)
      {{0xDE, 0xD9}, kX86pFcom, 0, 2, 0, 0, 0, 0},    // FCOMPP
      {{0xDA, 0xE9}, kX86pFcom, 0, 2, 0, 0, 0, 0},    // FUCOMPP
      {{0xDA, 0x18}, kX86pFcom, 0, 1, 0, 1, 0, 0},    // FICOMP m32int
      {{0xDB, 0xF1}, kX86pFcomi, 0, 0, 0, 0, 0, 0},   // FCOMI
      {{0xDD, 0x18}, kX86pFst, 0, 1, 0, 0, 0, 0},     // FSTP m64
      {{0xDF, 0x1C, 0x24}, kX86pFist, 0, 1, 0, 0, 0, 0},  // FISTP m16
      {{0xD9, 0xFA}, kX86pFfunc, 0, 0, 0, 0, kX86pFsqrt, 0},
      {{0xD9, 0xF3}, kX86pFfunc, 0, 0, 0, 0, kX86pFpatan, 0},
      {{0xD9, 0xF5}, kX86pFfunc, 0, 0, 0, 0, kX86pFprem1, 0},
      {{0xDA, 0xC1}, kX86pFcmov, 0, 0, 0, 0, 0, 2},   // FCMOVB
      {{0xDB, 0xD9}, kX86pFcmov, 0, 0, 0, 0, 0, 11},  // FCMOVNU
      {{0xDF, 0xE0}, kX86pFnstsw, 0, 0, 0, 0, 0, 0},
      {{0xD9, 0x2C, 0x24}, kX86pFldcw, 0, 0, 0, 0, 0, 0},
      {{0x9B}, kX86pFwait, 0, 0, 0, 0, 0, 0},
      {{0xDB, 0xE3}, kX86pFninit, 0, 0, 0, 0, 0, 0},
      {{0xD9, 0xEA}, kX86pFldl2e, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    X86pInsn insn = decode(c.bytes);
    SCOPED_TRACE(insn.mnemonic);
    EXPECT_EQ(insn.kind, kX86pKindX87);
    EXPECT_EQ(insn.x87_op, c.op);
    EXPECT_EQ(insn.x87_arith, c.arith);
    EXPECT_EQ(insn.x87_pops, c.pops);
    EXPECT_EQ(insn.x87_reversed, c.reversed);
    EXPECT_EQ(insn.x87_int_operand, c.integer);
    EXPECT_EQ(insn.x87_func, c.func);
    EXPECT_EQ(insn.condition, c.condition);
  }
  X86pInsn st = decode({0xD9, 0xC9});  // FXCH ST(1)
  EXPECT_EQ(st.operands[0].type, kX86pOpSt);
  // Stack registers hold 80-bit values, so their size is 10 bytes.
  EXPECT_EQ(st.operands[0].size, 10);
  EXPECT_EQ(st.operands[0].reg, 1);
  X86pInsn fnsave = decode({0xDD, 0x30});
  EXPECT_EQ(fnsave.kind, kX86pKindX87);
  EXPECT_EQ(fnsave.x87_op, kX86pFnsave);
  // The saved state is 28 bytes of environment plus eight registers of 10 bytes, 108 in all.
  EXPECT_EQ(fnsave.operands[0].size, 108);
  EXPECT_EQ(decode({0xDF, 0x20}).kind, kX86pKindUnsupported);  // FBLD
  EXPECT_EQ(decode({0xDD, 0x08}).kind, kX86pKindUnsupported);  // FISTTP
}

TEST(Decoder, SimdAnd3dnow) {
  X86pInsn addps = decode({0x0F, 0x58, 0xC1});
  EXPECT_EQ(addps.kind, kX86pKindSimd);
  // simd_op is a number in the decoder's own SIMD table, not the opcode byte. The checks below pin
  // literal numbers, so inserting or reordering table entries makes them fail.
  EXPECT_EQ(addps.simd_op, 68);
  EXPECT_EQ(addps.operands[0].type, kX86pOpXmm);
  EXPECT_EQ(addps.operands[0].size, 16);
  EXPECT_EQ(addps.operands[1].reg, 1);
  X86pInsn paddw = decode({0x0F, 0xFD, 0xCA});  // PADDW MM1, MM2
  EXPECT_EQ(paddw.simd_op, 15);
  // The same kind covers MMX and XMM instructions; the operand type and size, 8 or 16 bytes, tell
  // them apart.
  EXPECT_EQ(paddw.operands[0].type, kX86pOpMmx);
  EXPECT_EQ(paddw.operands[0].reg, 1);
  EXPECT_EQ(paddw.operands[0].size, 8);
  X86pInsn movaps = decode({0x0F, 0x28, 0x06});  // MOVAPS XMM0, [ESI]
  EXPECT_EQ(movaps.simd_op, 2);
  EXPECT_EQ(movaps.operands[1].size, 16);
  X86pInsn shufps = decode({0x0F, 0xC6, 0xC1, 0x1B});
  EXPECT_EQ(shufps.simd_op, 90);
  EXPECT_EQ(shufps.operand_count, 3u);
  EXPECT_EQ(shufps.operands[2].immediate, 0x1Bu);
  X86pInsn movss = decode({0xF3, 0x0F, 0x10, 0x00});
  EXPECT_EQ(movss.simd_op, 3);
  // The memory operand has the size actually accessed: 4 bytes for this scalar load, against 16
  // for MOVAPS above.
  EXPECT_EQ(movss.operands[1].size, 4);

  // 3DNow! instructions all begin with 0F 0F, and the byte after the operands, here 0x9E, selects
  // the operation. They share one simd_op value, so amd3dnow_op has to be read to tell them apart.
  X86pInsn pfadd = decode({0x0F, 0x0F, 0xC1, 0x9E});
  EXPECT_EQ(pfadd.kind, kX86pKindSimd);
  EXPECT_EQ(pfadd.simd_op, kX86pSimd3dnow);
  EXPECT_EQ(pfadd.amd3dnow_op, 0);
  X86pInsn pfrsqrt = decode({0x0F, 0x0F, 0xC1, 0x97});
  EXPECT_EQ(pfrsqrt.simd_op, kX86pSimd3dnow);
  EXPECT_EQ(pfrsqrt.amd3dnow_op, 20);
  X86pInsn pfrcpit1 = decode({0x0F, 0x0F, 0xC1, 0xA6});
  EXPECT_EQ(pfrcpit1.amd3dnow_op, 21);
  X86pInsn pswapd = decode({0x0F, 0x0F, 0xC1, 0xBB});
  EXPECT_EQ(pswapd.amd3dnow_op, 16);
}

TEST(Decoder, RefusesWhatIsNotAnInstruction) {
  X86pInsn insn;
  const uint8_t nop = 0x90;
  EXPECT_EQ(x86p_decode(nullptr, 1, &insn), 0u);
  EXPECT_EQ(x86p_decode(&nop, 0, &insn), 0u);
  EXPECT_EQ(x86p_decode(&nop, 1, nullptr), 0u);
  // Sixteen prefixes and a NOP make 17 bytes, above the x86 limit of 15 per instruction. With
  // fourteen prefixes the total is exactly 15 and still decodes, which fixes the limit from both
  // sides.
  std::vector<uint8_t> prefixes(16, 0x66);
  prefixes.push_back(0x90);
  EXPECT_EQ(x86p_decode(prefixes.data(), prefixes.size(), &insn), 0u);  // nothing past 15 bytes
  std::vector<uint8_t> fourteen(14, 0x66);
  fourteen.push_back(0x90);
  EXPECT_EQ(x86p_decode(fourteen.data(), fourteen.size(), &insn), 15u);
  // CALL needs an opcode and four displacement bytes, 5 in all. A sequence that is cut short gives
  // 0, not a partial result.
  const uint8_t cut[] = {0xE8, 0x00, 0x00};  // CALL rel32 with only 3 bytes available
  EXPECT_EQ(x86p_decode(cut, sizeof cut, &insn), 0u);
}

// Decoding the same bytes again gives the same instruction; bytes that differ only past the
// eighth, or the same bytes offered short, decode as what they are each time (in any order).
TEST(Decoder, RepeatedDecodesFollowTheBytesOffered) {
  // mov dword [eax+0x11223344], imm32: the immediate lies in bytes 7-10.
  std::vector<uint8_t> a = {0xC7, 0x80, 0x44, 0x33, 0x22, 0x11, 0x01, 0x02, 0x03, 0x04};
  std::vector<uint8_t> b = a;
  // Index 9 is the top byte of the little-endian immediate, so b must give 0x7F030201 where a
  // gives 0x04030201, though the first nine bytes are the same.
  b[9] = 0x7F;
  // Nine of the ten bytes: one short of a complete instruction, so this has to be refused even
  // after a has been decoded in full.
  std::vector<uint8_t> short_a(a.begin(), a.begin() + 9);
  // Further rounds repeat each decode after the others have run, so a result left over from a
  // different or longer input would be noticed.
  for (int round = 0; round < 3; round++) {
    X86pInsn x = decode(a), y = decode(b);
    ASSERT_EQ(x.length, 10u);
    EXPECT_EQ(x.operands[1].immediate, 0x04030201u);
    ASSERT_EQ(y.length, 10u);
    EXPECT_EQ(y.operands[1].immediate, 0x7F030201u);
    X86pInsn cut;
    EXPECT_EQ(x86p_decode(short_a.data(), short_a.size(), &cut), 0u);
    // The same ten bytes with more after them: still the one instruction.
    std::vector<uint8_t> longer = a;
    longer.insert(longer.end(), {0x90, 0x90, 0x90, 0x90, 0x90});
    X86pInsn z = decode(longer);
    EXPECT_EQ(z.length, 10u);
    EXPECT_EQ(z.operands[1].immediate, 0x04030201u);
  }
}

TEST(DecoderTables, NamesAndParsing) {
  EXPECT_STREQ(x86p_insn_op_name(0), "unsupported");
  EXPECT_STREQ(x86p_insn_op_name(16), "call-far");
  EXPECT_STREQ(x86p_insn_op_name(65), "port-io");
  EXPECT_STREQ(x86p_insn_op_name(67), "rdtsc");
  // 67 is the last kind with a name; numbers past it get a fallback string.
  EXPECT_STREQ(x86p_insn_op_name(68), "unknown");
  EXPECT_STREQ(x86p_decoder_id(), "zydis 4.0.0");

  int32_t op = -1;
  EXPECT_EQ(x86p_simd_parse("MOVDQU", &op), 1);
  // MOVDQU shares number 2 with MOVAPS, so turning the number back into a name gives MOVAPS, not
  // the mnemonic that was parsed.
  EXPECT_EQ(op, 2);
  EXPECT_EQ(x86p_simd_parse("PREFETCHW", &op), 1);
  EXPECT_EQ(op, 104);
  EXPECT_EQ(x86p_simd_parse("RSQRTSS", &op), 1);
  EXPECT_EQ(op, 108);
  EXPECT_EQ(x86p_simd_parse("addps", &op), 0);  // exact upper-case match only
  // The name is refused here too, in line with the scalar-double form decoding as unsupported.
  EXPECT_EQ(x86p_simd_parse("MOVSD", &op), 0);
  EXPECT_STREQ(x86p_simd_op_name(2), "MOVAPS");
  EXPECT_STREQ(x86p_simd_op_name(100), "EMMS");
  EXPECT_STREQ(x86p_simd_op_name(109), "?");
  EXPECT_EQ(x86p_simd_is_implemented(104), 1);
  // Having a number does not mean an operation is implemented: 105 lies inside the table, whose
  // last entry is 108, yet answers 0.
  EXPECT_EQ(x86p_simd_is_implemented(105), 0);

  // Unlike the SIMD lookup above, this one accepts lower case.
  EXPECT_EQ(x86p_3dnow_parse("pfmul", &op), 1);
  EXPECT_EQ(op, 3);
  EXPECT_EQ(x86p_3dnow_parse("PFSQRT", &op), 1);
  // The same number that suffix byte 0x97 decodes to in the SIMD test, so parsing and decoding
  // agree.
  EXPECT_EQ(op, 20);
  EXPECT_EQ(x86p_3dnow_parse("PFCPIT1", &op), 1);
  EXPECT_EQ(op, 21);
  EXPECT_EQ(x86p_3dnow_parse("", &op), 0);
  EXPECT_STREQ(x86p_3dnow_name(23), "PFRSQIT1");
  EXPECT_STREQ(x86p_3dnow_name(24), "unknown");
  EXPECT_EQ(x86p_3dnow_implemented(18), 1);
  // As with the SIMD table, a number below the end of the table, here 19 of 0 to 23, can still be
  // unimplemented.
  EXPECT_EQ(x86p_3dnow_implemented(19), 0);
}

}  // namespace
