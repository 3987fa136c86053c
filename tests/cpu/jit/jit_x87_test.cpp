// x87 translation tests. Differential: snippets (a table of named cases and seeded random
// sequences) run through the recompiler and natively in 32-bit mode (the jit_x87_oracle32
// runner); the general registers, the guest-visible x87 state (registers, which are empty,
// TOP, control word, condition codes and the modelled exception flags) and the data window
// must match at the end of each run, and so must the way it ends (closing HLT or memory
// fault at the same EIP). Model cases: where the native runner cannot show the answer (a
// stack fault under an unmasked IE, which the processor reports at the next instruction
// and this design leaves to the guest as a fault: nothing changes but the status word),
// the model's answer is expected.
#include <algorithm>
#include <cstdlib>
#include <deque>

#include "cpu/jit/jit_x87_diff.h"

namespace {

TEST(JitX87Diff, RunnerIsBuilt) {
  ASSERT_EQ(access((std::string(VD_BINARY_DIR) + "/jit_x87_oracle32").c_str(), X_OK), 0)
      << "the jit_x87_oracle32 runner is missing from " << VD_BINARY_DIR;
}

int random_failures(uint32_t first_seed, uint32_t seeds, int ops, uint32_t trips = 0, bool full_view = false,
                    OperandForm form = kOffEbx) {
  Jit jit(full_view);
  g_operand_form = form;
  uint64_t retries_before = x86p_jit_write_through_retries();
  // VD_JIT_DIFF_SCALE multiplies the number of seeds for a longer soak run.
  if (const char* scale = getenv("VD_JIT_DIFF_SCALE")) seeds *= uint32_t(std::max(1, atoi(scale)));
  int failures = 0;
  for (uint32_t seed = first_seed; seed < first_seed + seeds && failures < 5; seed++) {
    Gen g(seed);
    Snippet s = trips ? g.make_loop(ops, trips) : g.make(ops);
    for (bool census : {false, true}) {
      std::string d = differ(jit, s, census, kStatusCompared);
      if (!d.empty()) {
        ADD_FAILURE() << "seed " << seed << (census ? " (census)" : "") << ":" << d << "\n  code: " << dump(s);
        failures++;
      }
    }
  }
  g_operand_form = kOffEbx;
  EXPECT_EQ(x86p_jit_write_through_retries() - retries_before, 0u) << "a translation gave up a register kept back";
  return failures;
}

// Long straight-line code mixing x87 and integer work: ALU operations on registers and
// memory, PUSH/POP and PUSHFD/POPFD, flag transfers, REP string instructions, and
// conditional branches forward over x87 work that leaves the stack as deep as it found it
// (sahf; fldz; ja L; fadd m32; fcom m64; fnstsw ax; ...; L:), so that a join is reached
// both by the branch and by falling through. EBX stays the data pointer; the flags a
// branch, SETcc, LAHF or a pushed EFLAGS reads come from a CMP or SAHF just before.
struct MixedGen : Gen {
  explicit MixedGen(uint32_t seed) : Gen(seed) {}
  uint8_t reg() {
    static const uint8_t kRegs[] = {0, 1, 2, 5, 6, 7};  // not EBX, not ESP
    return kRegs[r(6)];
  }
  uint32_t pool32() { return kI32 + 4 * r(64); }
  void flags_defined() {
    a.b({0x39, uint8_t(0xC0 | (reg() << 3) | reg())});  // cmp r, r
    if (r(2)) a.b({0x9E});                               // sahf
  }
  void integer_op() {
    switch (r(16)) {
      case 0: a.b({0x8B, uint8_t(0x83 | (reg() << 3))}); a.d32(pool32()); break;  // mov r, [ebx+..]
      case 1: a.b({0x89, uint8_t(0x83 | (reg() << 3))}); a.d32(next_out(4)); break;  // mov [ebx+..], r
      case 2: a.b({uint8_t(8 * r(8) + 1), uint8_t(0xC0 | (reg() << 3) | reg())}); break;  // alu r, r
      case 3: a.b({0x81, uint8_t(0xC0 | (r(8) << 3) | reg())}); a.d32(uint32_t(rng())); break;  // alu r, imm32
      case 4: a.b({uint8_t(8 * r(8) + 3), uint8_t(0x83 | (reg() << 3))}); a.d32(pool32()); break;  // alu r, m32
      case 5: a.b({0x8D, uint8_t(0x44 | (reg() << 3)), uint8_t((r(4) << 6) | (reg() << 3) | reg()), uint8_t(rng())});
        break;  // lea r, [r + r*s + d8]
      case 6: a.b({uint8_t((r(2) ? 0x40 : 0x48) + reg())}); break;  // inc/dec r
      case 7: {
        static const uint8_t kShifts[] = {4, 5, 7};  // shl, shr, sar
        a.b({0xC1, uint8_t(0xC0 | (kShifts[r(3)] << 3) | reg()), uint8_t(r(32))});
        break;
      }
      case 8: a.b({0x0F, 0xAF, uint8_t(0xC0 | (reg() << 3) | reg())}); break;  // imul r, r
      case 9: a.b({uint8_t(0x50 + reg()), uint8_t(0x58 + reg())}); break;     // push r; pop r
      case 10:
        if (r(2)) {
          a.b({0x9C});  // pushfd; ...; popfd
          integer_small();
          a.b({0x9D});
        } else {
          flags_defined();
          a.b({0x9C, uint8_t(0x58 + reg())});  // pushfd; pop r
        }
        break;
      case 11: string_op(); break;
      case 12:
        flags_defined();
        if (r(2)) a.b({0x9F});                          // lahf
        else a.b({0x0F, uint8_t(0x90 + r(16)), 0xC2});  // setcc dl
        break;
      case 13: a.b({0x99}); break;  // cdq
      case 14: a.b({0x0F, uint8_t(r(2) ? 0xB6 : 0xBF), uint8_t(0xC0 | (reg() << 3) | reg())}); break;  // movzx/movsx
      default: a.b({0xEB, 0x00}); break;  // jmp to the next instruction
    }
  }
  // Integer work that leaves ESP and the flags' meaning alone.
  void integer_small() {
    if (r(2)) {
      a.b({0x8B, uint8_t(0x83 | (reg() << 3))});  // mov r, [ebx+..]
      a.d32(pool32());
    } else {
      a.b({0x8D, uint8_t(0x44 | (reg() << 3)), uint8_t((r(4) << 6) | (reg() << 3) | reg()), uint8_t(rng())});
    }
  }
  // REP MOVS/STOS from the operand pool into the stores' area, in either direction.
  void string_op() {
    bool down = r(4) == 0;
    if (down) a.b({0xFD});  // std
    a.b({0x8D, 0xB3}); a.d32(0x100 + r(0x300));  // lea esi, [ebx+..]
    a.b({0x8D, 0xBB}); a.d32(0xB00 + r(0x200));  // lea edi, [ebx+..]
    a.b({0xB9}); a.d32(r(64));                    // mov ecx, n
    static const uint8_t kOps[] = {0xA4, 0xA5, 0xAA, 0xAB};
    a.b({0xF3, kOps[r(4)]});
    if (down) a.b({0xFC});  // cld
  }
  // x87 work after which the stack is as deep as before.
  void x87_neutral() {
    switch (r(6)) {
      case 0: {
        static const uint8_t kOpc[4] = {0xD8, 0xDC, 0xDA, 0xDE};
        static const uint32_t kBase[4] = {kF32, kF64, kI32, kI16};
        static const uint32_t kSize[4] = {4, 8, 4, 2};
        uint32_t w = r(4), op = r(8);
        if (op == 3) op = 2;  // fcom, not fcomp
        a.m(kOpc[w], uint8_t(op), kBase[w] + kSize[w] * r(64));
        break;
      }
      case 1:  // fcom m64; fnstsw ax; and eax, 0x4500 (the condition codes alone)
        a.m(0xDC, 2, kF64 + 8 * r(64));
        a.fnstsw_ax();
        a.b({0x25, 0x00, 0x45, 0x00, 0x00});
        break;
      case 2:
        if (depth < 8) {
          push();  // a push then a pop into memory
          a.m(0xDD, 3, next_out(8));
          depth--;
        } else {
          a.b({0xD9, 0xE0});
        }
        break;
      case 3: a.b({0xD9, uint8_t(r(2) ? 0xE0 : 0xE1)}); break;  // fchs, fabs
      case 4: a.b({0xD9, uint8_t(0xC8 + r(uint32_t(depth)))}); break;  // fxch st(i)
      default: a.b({0xD8, uint8_t(0xC0 + 8 * r(2) + r(uint32_t(depth)))}); break;  // fadd/fmul st0, st(i)
    }
  }
  void branch_over() {
    flags_defined();
    if (depth == 0 || (depth < 8 && r(2))) {
      a.b({0xD9, 0xEE});  // fldz
      depth++;
    }
    size_t at = a.code.size();
    a.b({uint8_t(0x70 + r(16)), 0});
    uint32_t n = 1 + r(4);
    for (uint32_t k = 0; k < n; k++) {
      if (r(3)) x87_neutral();
      else integer_small();
    }
    a.code[at + 1] = uint8_t(a.code.size() - at - 2);
  }
  Snippet make_mixed(int ops) {
    Snippet s;
    fill_pool(s, rng);
    for (int k = 0; k < ops; k++) {
      uint32_t pick = r(24);
      if (pick == 0) {
        uint32_t c = r(8);
        a.m(0xD9, 5, kCw + 2 * c);  // fldcw
        rounding_nearest = ((kControlWords[c] >> 10) & 3) == 0;
      } else if (pick <= 8) {
        integer_op();
      } else if (pick <= 10) {
        branch_over();
      } else if (depth == 0 || (depth < 8 && pick <= 13)) {
        push();
      } else if (pick <= 16) {
        arith();
      } else if (pick <= 19) {
        store();
      } else if (pick <= 21) {
        compare();
      } else {
        unary();
      }
    }
    while (depth > 0 && r(2)) store();
    a.end();
    s.code = a.code;
    return s;
  }
};

int mixed_failures(uint32_t first_seed, uint32_t seeds, int min_ops, int max_ops, bool full_view = false) {
  Jit jit(full_view);
  if (const char* scale = getenv("VD_JIT_DIFF_SCALE")) seeds *= uint32_t(std::max(1, atoi(scale)));
  int failures = 0;
  for (uint32_t seed = first_seed; seed < first_seed + seeds && failures < 5; seed++) {
    MixedGen g(seed);
    Snippet s = g.make_mixed(min_ops + int(g.r(uint32_t(max_ops - min_ops + 1))));
    for (bool census : {false, true}) {
      std::string d = differ(jit, s, census, kStatusCompared);
      if (!d.empty()) {
        ADD_FAILURE() << "seed " << seed << (census ? " (census)" : "") << ":" << d << "\n  code: " << dump(s);
        failures++;
      }
    }
  }
  return failures;
}

// Seeded random sequences, once as translated (fast paths where the guards allow) and once
// with a census attached, which sends every arithmetic operation through the model.
TEST(JitX87Diff, RandomSequences) { EXPECT_EQ(random_failures(1, 1500, 28), 0); }

// Long sequences cross the 64-instruction block limit with values on the x87 stack.
TEST(JitX87Diff, RandomSequencesAcrossBlockLimits) { EXPECT_EQ(random_failures(700000, 200, 160), 0); }

// Sequences run three times round a loop: blocks entered through chain slots with the x87
// state carried over from the block before, and loops in place.
TEST(JitX87Diff, RandomSequencesInLoops) { EXPECT_EQ(random_failures(900000, 400, 24, 3), 0); }

// The same over the view the game runs on (no bounds checks), with operands off a base
// register plus a displacement, at absolute addresses, through a register and off a base
// register plus a scaled index (the last on the bounded view too).
TEST(JitX87Diff, RandomSequencesOverTheFullView) {
  EXPECT_EQ(random_failures(940000, 300, 28, 0, true, kOffEbx), 0);
  EXPECT_EQ(random_failures(950000, 600, 28, 0, true, kAbsolute), 0);
  EXPECT_EQ(random_failures(960000, 300, 24, 3, true, kAbsolute), 0);
  EXPECT_EQ(random_failures(970000, 300, 28, 0, true, kAtRegister), 0);
  EXPECT_EQ(random_failures(980000, 300, 24, 3, true, kAtRegister), 0);
  EXPECT_EQ(random_failures(990000, 300, 28, 0, true, kIndexed), 0);
  EXPECT_EQ(random_failures(1000000, 300, 24, 3, true, kIndexed), 0);
  EXPECT_EQ(random_failures(1010000, 200, 28, 0, false, kIndexed), 0);
}

// Long mixed blocks (25 to 200 instructions): every block keeps within its emit budget,
// and x87 values survive forward branches over x87 work.
TEST(JitX87Diff, LongMixedBlocks) {
  EXPECT_EQ(mixed_failures(1200000, 300, 25, 200), 0);
  EXPECT_EQ(mixed_failures(1300000, 100, 25, 200, true), 0);
}

// Named cases against the hardware.
TEST(JitX87Diff, Cases) {
  constexpr uint16_t kWithIE = kStatusCompared | kX87StatusIE;
  const std::vector<uint8_t> fld1 = {0xD9, 0xE8}, fldz = {0xD9, 0xEE}, fnstsw = {0xDF, 0xE0};
  const std::vector<uint8_t> jump_next = {0xE8, 0, 0, 0, 0, 0x58, 0x83, 0xC0, 0x06, 0xFF, 0xE0};
  auto fldcw = [](int k) { return m(0xD9, 5, kCw + 2 * uint32_t(k)); };  // 0 0x37F, 2 0x27F, 3 0x07F ...
  const std::vector<Case> cases = {
      {"fld1, fadd st0 st0, fstp m32", cat({fld1, {0xD8, 0xC0}, m(0xD9, 3, kOut)}), kWithIE},
      {"the same after fldcw 0x27F", cat({fldcw(2), fld1, {0xD8, 0xC0}, m(0xD9, 3, kOut)}), kWithIE},
      {"1/3 in 53-bit precision, then back to 64", cat({fldcw(2), fld1, m(0xDA, 6, kI32 + 4), m(0xDD, 2, kOut),
                                                        fldcw(0), fld1, m(0xDA, 6, kI32 + 4), m(0xDD, 3, kOut + 16)}),
       kWithIE},
      {"fdiv by +0.0 in memory", cat({fld1, m(0xDC, 6, kZero)}), kWithIE},
      {"fdiv by -0.0 in memory", cat({fld1, m(0xDC, 6, kZero + 8)}), kWithIE},
      {"fdivr m32 by a zero st0", cat({fldz, m(0xD8, 7, kF32)}), kStatusCompared},
      {"fdiv st0 by a zero st1", cat({fldz, fld1, {0xD8, 0xF1}}), kWithIE},
      {"fdivp st1 by a zero st0", cat({fld1, fldz, {0xDE, 0xF9}}), kWithIE},
      {"fcom with a NaN in memory", cat({fld1, m(0xDC, 2, kNaN)}), kWithIE},
      {"fcom st1 with a NaN", cat({m(0xDD, 0, kNaN), fld1, {0xD8, 0xD1}}), kWithIE},
      {"fcomp st1, fnstsw ax, test ah", cat({fld1, fldz, {0xD8, 0xD9}, fnstsw, {0xF6, 0xC4, 0x41, 0x0F, 0x94, 0xC1},
                                              {0x25, 0x00, 0x45, 0x00, 0x00}}),
       kWithIE},
      {"fcompp, fnstsw ax, sahf, seta", cat({fldz, fld1, {0xDE, 0xD9}, fnstsw, {0x9E, 0x0F, 0x97, 0xC1},
                                             {0x25, 0x00, 0x45, 0x00, 0x00}}),
       kWithIE},
      {"ficomp m16 equal", cat({fld1, m(0xDE, 3, kI16), fnstsw, {0x25, 0x00, 0x45, 0x00, 0x00}}), kWithIE},
      {"fldpi, fldz, fld1 and the other constants",
       cat({{0xD9, 0xEB}, fldz, fld1, {0xD9, 0xE9, 0xD9, 0xEA, 0xD9, 0xEC, 0xD9, 0xED}}), kWithIE},
      {"eight values on the stack, deepest written back",
       cat({fld1, fld1, {0xD8, 0xC0}, fld1, fld1, {0xDE, 0xC1}, fld1, fld1, fld1, fld1, fld1, {0xD8, 0xC7}}), kWithIE},
      {"a fault in a mov between two x87 instructions", cat({fld1, fld1, {0xD8, 0xC1}, fld1, {0xA1, 0x10, 0, 0, 0},
                                                              {0xD8, 0xC1}}),
       kWithIE},
      {"fxch, fchs, fabs, fst st(i) beyond the mirror",
       cat({fld1, fldz, {0xD9, 0xC9, 0xD9, 0xE0, 0xD9, 0xC9, 0xD9, 0xE1}, {0xDD, 0xD5}}), kWithIE},
      {"fsqrt of 2 and of a negative", cat({fld1, fld1, {0xDE, 0xC1, 0xD9, 0xFA}, m(0xDD, 2, kOut), fld1, {0xD9, 0xE0, 0xD9, 0xFA}}),
       kStatusCompared},
      {"a loop of sines and cosines",
       cat({loop(5, join({m(0xDD, 0, kF64), m(0xDD, 0, kF64 + 8), m(0xDD, 3, kOut), m(0xDD, 0, kF64 + 16)}),
                 join({{0xD9, 0xC1, 0xD9, 0xFE}, {0xD9, 0xC2}, m(0xD8, 1, kF32 + 4), {0xD9, 0xFF, 0xDE, 0xC9},
                      m(0xDC, 0, kOut), m(0xDD, 3, kOut), {0xDC, 0xC1}}))}),
       kStatusCompared},
      {"a float-to-int conversion with the control word switched around it",
       cat({m(0xD9, 7, kOut + 0x40), {0x0F, 0xB7, 0x83}, {0x40, 0x08, 0, 0}, {0x66, 0x0D, 0x00, 0x0C},
            {0x66, 0x89, 0x83}, {0x42, 0x08, 0, 0}, m(0xD9, 0, kF32 + 8), m(0xD8, 1, kF32 + 12), m(0xD9, 5, kOut + 0x42),
            m(0xDB, 3, kOut + 0x44), m(0xD9, 5, kOut + 0x40), {0x8B, 0x8B}, {0x44, 0x08, 0, 0}}),
       kWithIE},
      {"fnstcw and fldcw of every mode", cat({fldcw(5), m(0xD9, 7, kOut), fldcw(6), m(0xD9, 7, kOut + 2)}), kWithIE},
      // The branch reads the host flags of the compare before it: leaving the x87 stretch
      // there must not touch them.
      {"a compare and branch straight after a push and pop",
       cat({fld1, m(0xDD, 3, kOut), {0x83, 0xF8, 0x00, 0x75, 0x05, 0xB9, 0x07, 0, 0, 0}, fld1}), kWithIE},
      // From the second trip on the taken branch enters the next block through a chain
      // slot with the x87 state still in r15; the control word changes there before the
      // next x87 instruction.
      {"fldcw first in a chained block, then a divide in single precision",
       cat({loop(3, {}, join({fld1, m(0xDD, 3, kOut), {0x85, 0xF6, 0x74, 0x00}, fldcw(3), fld1, m(0xDA, 6, kI32 + 4),
                              m(0xDD, 3, kOut + 8), fldcw(0)}))}),
       kWithIE},
      {"a fault after pushes and pops, the record behind the host registers",
       cat({fld1, fld1, fldz, {0xDE, 0xC1}, m(0xDD, 3, kOut), {0x8B, 0x0D, 0x10, 0, 0, 0}, fld1}), kWithIE},
      // The empty bits of r15 follow pushes and pops lazily: a register made valid by a
      // store into it, and a slow path coming back in the middle of such a stretch.
      {"a copy into an empty register after a pop and a push",
       cat({fld1, fld1, {0xDD, 0xD8}, fld1, {0xDD, 0xD1}}), kWithIE},
      {"a conversion the model rounds down, then a copy of the value below it and a load",
       cat({fldcw(4), fld1, fldz, m(0xDF, 7, kOut), {0xD9, 0xC0}, m(0xDB, 0, kI32 + 4), fldcw(0)}), kWithIE},
      {"a fault of an x87 load after pushes and a pop", cat({fld1, fld1, fldz, {0xDE, 0xC1}, {0xDD, 0x05, 0x10, 0, 0, 0}}),
       kWithIE},
      // The flag evaluator a DEC's carry may call keeps the mirror on the host stack; the
      // block's end after it writes the mirror back all the same.
      {"an x87 load, then a DEC that ends the block", cat({m(0xDD, 0, kF64), fld1, {0x4D}}), kWithIE},
      {"an x87 load, then an INC at the block limit",
       cat({m(0xDD, 0, kF64), std::vector<uint8_t>(62, 0x90), {0x45, 0x90}}), kWithIE},
      // A SETcc and a jump through a register in a block with no x87 code pass r15 on as
      // the block before left it (a value on the stack there, TOP and the tags in r15); the
      // x87 code after them reads the state through it. jump_next is call $+5; pop eax;
      // add eax, 6; jmp eax: to the instruction after the jump, which starts a block.
      {"a SETcc and a jump through a register between blocks with x87 values live",
       cat({fld1, m(0xDC, 1, kF64), jump_next, {0x85, 0xF6, 0x0F, 0x95, 0xC2}, jump_next, fld1, {0xDE, 0xC1},
            m(0xDD, 3, kOut + 8)}),
       kWithIE},
      {"the same in a loop", cat({loop(3, {}, join({fld1, m(0xDC, 1, kF64), jump_next, {0x85, 0xF6, 0x0F, 0x95, 0xC2},
                                                    jump_next, fld1, {0xDE, 0xC1}, m(0xDD, 3, kOut + 8)}))}),
       kWithIE},
      // Two compares' outcomes compared as bytes (fcom; fnstsw ax; test ah; fcomp; fnstsw
      // ax; sete dl; test ah; sete al; cmp al, dl), the values they left still on the stack
      // and used after: the SETcc keep them on the host stack, whose register cache the
      // routines of the compares leave current (ECX is read after them).
      {"values live across SETcc of two compares",
       cat({{0xB9, 0x05, 0, 0, 0}, fld1, m(0xDD, 0, kF64), fldz, {0xD8, 0xD1}, fnstsw, {0xF6, 0xC4, 0x45, 0xD8, 0xDA},
            fnstsw, {0x0F, 0x94, 0xC2, 0xF6, 0xC4, 0x45, 0x0F, 0x94, 0xC0, 0x38, 0xD0, 0x0F, 0x95, 0xC6},
            {0xDE, 0xC1}, m(0xDD, 3, kOut + 8), {0x8D, 0x79, 0x03}}),
       kWithIE},
      // A compare straight after FNSTSW AX and TEST AH takes the status word the compare
      // before left: its invalid-operation flag (an unordered compare), its codes replaced,
      // and with a memory operand and after the stack moved between the two.
      {"an unordered compare's IE kept by the compare after it",
       cat({fld1, fldz, m(0xDD, 0, kNaN), {0xD8, 0xD1}, fnstsw, {0xF6, 0xC4, 0x45, 0xD9, 0xCA, 0xD8, 0xD1}, fnstsw,
            {0x89, 0xC1}}),
       kWithIE},
      {"two compares of memory, the second popping",
       cat({m(0xDD, 0, kF64 + 8), m(0xDC, 2, kF64), fnstsw, {0xF6, 0xC4, 0x05}, m(0xDC, 3, kF64 + 8), fnstsw,
            {0x89, 0xC1}}),
       kWithIE},
      {"the same in a loop, the outcome branched on",
       cat({loop(3, {}, join({fld1, m(0xDD, 0, kF64), fldz, {0xD8, 0xD1}, fnstsw, {0xF6, 0xC4, 0x45, 0xD8, 0xDA}, fnstsw,
                              {0x0F, 0x94, 0xC2, 0xF6, 0xC4, 0x45, 0x0F, 0x94, 0xC0, 0x38, 0xD0, 0x74, 0x02},
                              {0xD9, 0xE0}, {0xDE, 0xC1}, m(0xDC, 0, kOut + 8), m(0xDD, 3, kOut + 8)}))}),
       kWithIE},
      // A SETcc into memory that faults (the view's first page) with values mirrored and
      // pushes and pops since the state was loaded: the fault exit finds r15 settled.
      {"a fault of a SETcc into memory with values mirrored",
       cat({fld1, fld1, fldz, {0xDE, 0xC1}, {0x85, 0xC0, 0x0F, 0x94, 0x05, 0x10, 0, 0, 0}, fld1}), kWithIE},
  };
  Jit jit;
  for (const Case& c : cases) {
    Snippet s;
    std::mt19937 rng(7);
    fill_pool(s, rng);
    put_i16(s, kI16, 1);
    put_i32(s, kI32 + 4, 3);
    put_f64(s, kZero + 8, -0.0);
    put_f32(s, kF32, 0.0f);
    s.code = c.code;
    for (bool census : {false, true}) EXPECT_EQ(differ(jit, s, census, c.status_mask), "") << c.name << (census ? " (census)" : "");
  }
}

// An if/else: jcc over `fall` (which ends with a jmp over `taken`), then `taken`; both
// rejoin after.
std::vector<uint8_t> diamond(uint8_t jcc, const std::vector<uint8_t>& fall, const std::vector<uint8_t>& taken) {
  std::vector<uint8_t> out = {jcc, uint8_t(fall.size() + 2)};
  out.insert(out.end(), fall.begin(), fall.end());
  out.push_back(0xEB);
  out.push_back(uint8_t(taken.size()));
  out.insert(out.end(), taken.begin(), taken.end());
  return out;
}

// Runs branch-shape cases with operands off EBX on the bounded view and with absolute
// operands on the full view, each without and with the census, against the model, over a
// pool filled from `seed`. With `mask_precision` the precision flag, which FNSTSW leaves in
// eax and the model does not keep, is masked out of eax before the case's last byte.
void run_branch_shapes(const std::vector<Case>& cases, uint32_t seed, bool mask_precision) {
  for (OperandForm form : {kOffEbx, kAbsolute}) {
    g_operand_form = form;
    Jit jit(form == kAbsolute);
    for (const Case& c : cases) {
      // Over the full view a guest fault is the host's own (its handler is the program's).
      if (form == kAbsolute && std::string(c.name).rfind("a fault", 0) == 0) continue;
      Snippet s;
      std::mt19937 rng(seed);
      fill_pool(s, rng);
      s.code = c.code;
      if (mask_precision) s.code.insert(s.code.end() - 1, {0x25, 0x00, 0x45, 0x00, 0x00});
      for (bool census : {false, true})
        EXPECT_EQ(differ(jit, s, census, c.status_mask), "") << c.name << (census ? " (census)" : "") << " " << dump(s);
    }
  }
  g_operand_form = kOffEbx;
}

// If/else shapes as a C compiler lays them out (compare, FNSTSW, TEST, a forward branch
// over one arm that ends in a jump over the other) with x87 values live across the
// branch, in loops whose trips take each arm in turn (the value compared changes sign
// every trip): the path that stays in the block keeps the values on the host stack, the
// taken side leaves with them written back.
TEST(JitX87Diff, IfElseWithValuesLiveAcrossTheBranch) {
  const std::vector<uint8_t> fldz = {0xD9, 0xEE}, fld1 = {0xD9, 0xE8}, fchs = {0xD9, 0xE0},
                             test_ah = {0xDF, 0xE0, 0xF6, 0xC4, 0x45};  // fnstsw ax; test ah, 0x45
  // acc = -acc in memory, left on the stack, compared with zero (popped).
  const std::vector<uint8_t> flip = join({m(0xD9, 0, kOut + 0x40), fchs, m(0xD9, 2, kOut + 0x40), fldz,
                                          {0xD8, 0xD9}, test_ah});
  const std::vector<uint8_t> counter = {0x8B, 0x83, 0x80, 0x03, 0, 0, 0x40, 0x89, 0x83, 0x80, 0x03, 0, 0};  // ++[kI32]
  const std::vector<uint8_t> setup = join({m(0xD9, 0, kF32 + 4), m(0xD9, 3, kOut + 0x40), m(0xDD, 0, kF64),
                                           m(0xDD, 0, kF64 + 8)});
  const std::vector<Case> cases = {
      {"one arm multiplies and counts, the other pops",
       cat({setup, loop(4, {}, join({flip, diamond(0x75, join({{0xD8, 0xCA}, counter, m(0xD9, 3, kOut)}), {0xDD, 0xD8}),
                                     {0xD8, 0xC1}, m(0xDD, 2, kOut + 0x10)}))}),
       kStatusCompared},
      // Both arms end with the same depth, by other stores and exchanges.
      {"two compares in a row, three ways to the join",
       cat({setup, loop(4, {}, join({flip, diamond(0x74, join({{0xD9, 0xC9}, m(0xD8, 2, kF32 + 8), test_ah,
                                                                {0x75, 0x06, 0xD9, 0xC9, 0xD9, 0xCA, 0xEB, 0x04},
                                                                {0xDD, 0xD8, 0xD9, 0xE8}}),
                                                          {0xD9, 0xCA}),
                                     {0xD9, 0xE0}, m(0xD9, 3, kOut + 0x20), m(0xDD, 2, kOut + 0x28)}))}),
       kStatusCompared},
      // The arms leave different depths: one more value each time the first is taken.
      {"arms of different depths", cat({setup, loop(3, {}, join({flip, diamond(0x75, fld1, {0xDD, 0xD8}),
                                                                  m(0xDD, 2, kOut + 0x30)}))}),
       kStatusCompared},
      // The second trip takes the arm whose load faults, with four values mirrored.
      {"a fault in an arm", cat({setup, loop(3, {}, join({flip, diamond(0x74, {0xA1, 0x10, 0, 0, 0}, {0xDD, 0xD8}),
                                                          {0xD8, 0xC1}, m(0xDD, 2, kOut + 0x10)}))}),
       kStatusCompared},
  };
  run_branch_shapes(cases, 11, true);
}

// The same shapes in a block that loops to its own start (the loop's first instruction
// starts a block of its own, past a JMP to the next instruction): there the taken side of a
// short forward branch stays in the block and joins the path at its target, and an
// if/else's jump over the other arm joins it too. The ways into a join differ in how deep
// the mirror is, what they pushed and popped, and what they know of the stack; an arm may
// raise an exception, fault, or hold a loop, which keeps the branch an exit.
TEST(JitX87Diff, ForwardBranchesJoinedInsideTheBlock) {
  const std::vector<uint8_t> fldz = {0xD9, 0xEE}, fld1 = {0xD9, 0xE8}, fchs = {0xD9, 0xE0}, pop = {0xDD, 0xD8},
                             // fnstsw ax; and eax, 0x4500 (the precision flag, which the model does
                             // not keep, out of eax); test ah, 0x45
                             test_ah = {0xDF, 0xE0, 0x25, 0x00, 0x45, 0x00, 0x00, 0xF6, 0xC4, 0x45};
  auto skip = [](uint8_t jcc, std::vector<uint8_t> arm) {  // if without else
    std::vector<uint8_t> out = {jcc, uint8_t(arm.size())};
    out.insert(out.end(), arm.begin(), arm.end());
    return out;
  };
  // mov ecx, n; jmp $+2; body; dec ecx; jnz body.
  auto self_loop = [](uint32_t n, std::vector<uint8_t> body) {
    std::vector<uint8_t> out = {0xB9, uint8_t(n), uint8_t(n >> 8), 0, 0, 0xEB, 0x00};
    out.insert(out.end(), body.begin(), body.end());
    out.push_back(0x49);
    out.push_back(0x75);
    out.push_back(uint8_t(-int(body.size() + 3)));
    return out;
  };
  // acc = -acc in memory, left on the stack, compared with zero (popped): the arms are
  // taken in turn.
  const std::vector<uint8_t> flip = join({m(0xD9, 0, kOut + 0x40), fchs, m(0xD9, 2, kOut + 0x40), fldz,
                                          {0xD8, 0xD9}, test_ah});
  const std::vector<uint8_t> counter = {0x8B, 0x83, 0x80, 0x03, 0, 0, 0x40, 0x89, 0x83, 0x80, 0x03, 0, 0};  // ++[kI32]
  const std::vector<uint8_t> setup = join({m(0xD9, 0, kF32 + 4), m(0xD9, 3, kOut + 0x40), m(0xDD, 0, kF64),
                                           m(0xDD, 0, kF64 + 8), m(0xDD, 0, kF64 + 16)});
  const std::vector<uint8_t> sum_out = join({{0xD8, 0xC1}, m(0xDD, 2, kOut + 0x10)});  // fadd st, st(1); fst
  const std::vector<uint8_t> swap3 = {0xD9, 0xCB, 0xDC, 0xC3, 0xD9, 0xCB};  // fxch st(3); fadd st(3), st; fxch st(3)
  const std::vector<Case> cases = {
      {"an if/else whose arms pop alike",
       cat({setup, self_loop(6, join({flip, diamond(0x75, join({{0xD8, 0xCA}, counter, m(0xD9, 3, kOut)}), pop),
                                      sum_out}))}),
       kStatusCompared},
      // The mirror is deeper on one way in than on the other, either way round.
      {"the arm that falls through reaches deeper",
       cat({setup, self_loop(6, join({flip, diamond(0x74, join({swap3, pop}), pop), sum_out}))}), kStatusCompared},
      {"the arm that is jumped to reaches deeper",
       cat({setup, self_loop(6, join({flip, diamond(0x74, pop, join({swap3, pop})), sum_out}))}), kStatusCompared},
      // One way in changed a value the other only read (each loaded it into the mirror).
      {"an arm changes a value the other only reads",
       cat({setup, fld1, fld1, fld1,
            self_loop(5, join({flip, diamond(0x75, join({{0xDC, 0xC6}, pop}), join({{0xD8, 0xC6}, pop})), sum_out}))}),
       kStatusCompared},
      // An if without an else: the branch's target is on the path.
      {"an arm skipped by the branch",
       cat({setup, self_loop(6, join({flip, skip(0x75, join({fld1, {0xDE, 0xC2}, swap3})), pop, sum_out}))}),
       kStatusCompared},
      // The arms leave the stack at other depths: one more value each time one is taken.
      {"arms of different depths",
       cat({setup, self_loop(3, join({flip, diamond(0x75, fld1, pop), m(0xDD, 2, kOut + 0x30)}))}), kStatusCompared},
      // The flags of the TEST are read again after the join.
      {"the branch's flags read after the join",
       cat({setup, self_loop(6, join({flip, diamond(0x75, join({fchs, pop}), pop), {0x0F, 0x95, 0xC2}, sum_out}))}),
       kStatusCompared},
      // Two branches, the second's arm inside the first's, and a far branch out of an arm.
      {"an if/else inside an arm",
       cat({setup, self_loop(6, join({flip, diamond(0x74, join({{0xD9, 0xC9}, m(0xD8, 2, kF32 + 8), test_ah,
                                                               {0x75, 0x06, 0xD9, 0xC9, 0xD9, 0xCA, 0xEB, 0x04},
                                                               {0xDD, 0xD8, 0xD9, 0xE8}}),
                                                         {0xD9, 0xCA}),
                                      {0xD9, 0xE0}, m(0xD9, 3, kOut + 0x20), m(0xDD, 2, kOut + 0x28)}))}),
       kStatusCompared},
      // A division by zero in one arm (ZE), the square root of a value below zero in the other.
      {"an exception in an arm",
       cat({setup, self_loop(4, join({flip, diamond(0x75, join({m(0xDC, 6, kZero), pop}), join({{0xD9, 0xFA}, pop})),
                                      sum_out}))}),
       kStatusCompared},
      // The second trip takes the arm whose load faults, with values mirrored.
      {"a fault in an arm",
       cat({setup, self_loop(3, join({flip, diamond(0x74, {0xA1, 0x10, 0, 0, 0}, pop), sum_out}))}), kStatusCompared},
      // A long body past the join, each load and store a fault site of its own: the block
      // runs past its usual length only while its tables of sites keep room.
      {"a long body after the join", [&] {
         std::vector<uint8_t> code = join({setup, flip, diamond(0x75, join({fchs, pop}), pop)});
         for (uint32_t k = 0; k < 90; k++) {
           std::vector<uint8_t> pair = join({m(0xD9, 0, kF32 + 4 * (k % 32)), m(0xD9, 3, kOut + 0x100 + 4 * (k % 64))});
           code.insert(code.end(), pair.begin(), pair.end());
         }
         code.push_back(kHlt);
         return code;
       }(),
       kStatusCompared},
      // Past the stretch the register plan looks at, each arm gives a cache register to a
      // register of its own; both are read after the join.
      {"arms that give out cache registers", [&] {
         std::vector<uint8_t> code = join({setup});
         for (uint32_t k = 0; k < 34; k++) {
           std::vector<uint8_t> pair = join({m(0xD9, 0, kF32 + 4 * (k % 32)), m(0xD9, 3, kOut + 0x100 + 4 * (k % 64))});
           code.insert(code.end(), pair.begin(), pair.end());
         }
         const std::vector<uint8_t> edx_up = {0x8B, 0x93, 0x80, 0x03, 0, 0, 0x42, 0x89, 0x93, 0x80, 0x03, 0, 0};
         const std::vector<uint8_t> esi_down = {0x8B, 0xB3, 0x84, 0x03, 0, 0, 0x4E, 0x89, 0xB3, 0x84, 0x03, 0, 0};
         std::vector<uint8_t> tail = join({flip, diamond(0x75, join({edx_up, {0x42}, pop}), join({esi_down, {0x46}, pop})),
                                           {0x01, 0xF2, 0x01, 0xD6, 0x89, 0x93, 0x88, 0x03, 0, 0}, sum_out, {kHlt}});
         code.insert(code.end(), tail.begin(), tail.end());
         return code;
       }(),
       kStatusCompared},
      // A loop inside an arm makes its head the block's inner loop head.
      {"a loop inside an arm",
       cat({setup, self_loop(4, join({flip, diamond(0x75, join({{0xBA, 3, 0, 0, 0, 0xD8, 0xC1, 0x4A, 0x75, 0xFB}, pop}),
                                                     pop),
                                      sum_out}))}),
       kStatusCompared},
  };
  run_branch_shapes(cases, 13, false);
}

// The compare idiom a C compiler makes of a floating-point condition: a compare, FNSTSW
// AX, TEST AH with the bits of the condition, a branch on ZF or PF. Each compare form with
// each mask and branch, on operands below, above, equal to and unordered with ST(0), with
// the branch an exit of the block and joined inside a block that loops in place. One arm
// reads the flags of the TEST (the other leaves them dead: they are replaced after the
// join), and AX is read after the join.
TEST(JitX87Diff, CompareStatusTestAndBranch) {
  struct Form {
    const char* name;
    std::vector<uint8_t> compare;  // against ST(0) = a, with b in memory or in ST(1)
    bool loads_b;                  // b is loaded below a
    uint32_t left;                 // values it leaves on the stack
  };
  const std::vector<Form> forms = {
      {"fcom m32", m(0xD8, 2, kF32 + 8), false, 1},      {"fcomp m32", m(0xD8, 3, kF32 + 8), false, 0},
      {"fcom m64", m(0xDC, 2, kF64 + 16), false, 1},     {"fcomp m64", m(0xDC, 3, kF64 + 16), false, 0},
      {"ficom m32", m(0xDA, 2, kI32 + 8), false, 1},     {"fcom st1", {0xD8, 0xD1}, true, 2},
      {"fcomp st1", {0xD8, 0xD9}, true, 1},              {"fcompp", {0xDE, 0xD9}, true, 0},
  };
  const uint8_t masks[] = {0x01, 0x05, 0x40, 0x41, 0x45};
  const uint8_t branches[] = {0x74, 0x75, 0x7A, 0x7B};  // je, jne, jp, jnp
  const double nan = std::nan("");
  const double pairs[][2] = {{1, -2}, {-2, 1}, {1, 1}, {nan, 1}, {1, nan}};
  // pushfd; pop edx; and edx, CF|PF|ZF|SF|OF
  const std::vector<uint8_t> read_flags = {0x9C, 0x5A, 0x81, 0xE2, 0xC5, 0x08, 0, 0};
  const std::vector<uint8_t> after = {0x89, 0xC7, 0x29, 0xED};  // mov edi, eax; sub ebp, ebp
  const std::vector<uint8_t> pop = {0xDD, 0xD8};
  for (OperandForm operands : {kOffEbx, kAbsolute}) {
    g_operand_form = operands;
    Jit jit(operands == kAbsolute);
    for (const Form& f : forms)
      for (uint8_t mask : masks)
        for (uint8_t jcc : branches)
          for (bool flags_on_taken : {false, true})
            for (bool in_loop : {false, true}) {
              std::vector<uint8_t> fall = {0xBE, 1, 0, 0, 0}, taken = {0xBE, 2, 0, 0, 0};  // mov esi, 1 or 2
              (flags_on_taken ? taken : fall).insert((flags_on_taken ? taken : fall).end(), read_flags.begin(),
                                                     read_flags.end());
              std::vector<uint8_t> body =
                  join({f.loads_b ? m(0xDD, 0, kF64 + 16) : std::vector<uint8_t>{}, m(0xDD, 0, kF64 + 8), f.compare,
                        {0xDF, 0xE0, 0xF6, 0xC4, mask}, diamond(jcc, fall, taken), after});
              for (uint32_t k = 0; k < f.left; k++) body.insert(body.end(), pop.begin(), pop.end());
              Snippet s;
              std::mt19937 rng(17);
              fill_pool(s, rng);
              if (in_loop) {
                // mov ecx, 3; jmp $+2; body; dec ecx; jnz body
                std::vector<uint8_t> code = {0xB9, 3, 0, 0, 0, 0xEB, 0x00};
                code.insert(code.end(), body.begin(), body.end());
                code.insert(code.end(), {0x49, 0x75, uint8_t(-int(body.size() + 3)), kHlt});
                s.code = code;
              } else {
                s.code = cat({body});
              }
              for (const auto& p : pairs) {
                // The census changes only the code's shape: the first operands are enough for it.
                const bool first = &p == &pairs[0];
                put_f32(s, kF32 + 4, float(p[0]));
                put_f32(s, kF32 + 8, float(p[1]));
                put_f64(s, kF64 + 8, p[0]);
                put_f64(s, kF64 + 16, p[1]);
                put_i32(s, kI32 + 8, std::isnan(p[1]) ? 0 : int32_t(p[1]));
                for (bool census : {false, true}) {
                  if (census && !first) continue;
                  EXPECT_EQ(differ(jit, s, census, kStatusCompared | kX87StatusIE), "")
                      << f.name << " test ah, " << int(mask) << " jcc " << int(jcc) << (flags_on_taken ? " taken" : " fall")
                      << (in_loop ? " loop" : "") << " a=" << p[0] << " b=" << p[1] << (census ? " (census)" : "")
                      << " " << dump(s);
                }
              }
            }
  }
  g_operand_form = kOffEbx;
}

// Two compares' outcomes compared as bytes, as a C compiler makes of (a < b) == (a < c):
// fcom st1; fnstsw ax; test ah, m; fcomp st2; fnstsw ax; fstp st1; setcc x; test ah, m;
// setcc y; cmp y, x; then a branch or a SETcc on that. The first TEST's flags wait in the
// record past the second compare for the SETcc that reads them; the second TEST reads AH
// past the fstp and the SETcc, which may be into AH itself, and past a MOV into AH. Each mask a compiler uses,
// SETcc into bytes of EAX and EDX, on ordered, equal and unordered
// operands (the compares' slow paths), straight and in a loop.
TEST(JitX87Diff, CompareOutcomesComparedAsBytes) {
  const uint8_t masks[] = {0x45, 0x05, 0x01, 0x40, 0x41, 0x44};
  struct Set {
    const char* name;
    uint8_t first, second;  // SETcc ModRM bytes (register forms)
  };
  const std::vector<Set> sets = {{"dl, al", 0xC2, 0xC0}, {"dh, al", 0xC6, 0xC0}, {"al, dl", 0xC0, 0xC2},
                                 {"ah, dl", 0xC4, 0xC2}};
  // Between the second FNSTSW and its TEST: nothing more, or AH written by a MOV.
  const std::vector<std::vector<uint8_t>> writes_ah = {{}, {0xB4, 0x41}};
  const double nan = std::nan("");
  const double values[][3] = {{1, 2, 3}, {2, 1, 3}, {2, 2, 1}, {1, 1, 1}, {nan, 1, 2}, {1, nan, 2}, {1, 2, nan}};
  const std::vector<uint8_t> store_out = {0x89, 0x83, 0x00, 0x08, 0, 0,   // mov [ebx + 0x800], eax
                                          0x89, 0x93, 0x04, 0x08, 0, 0};  // mov [ebx + 0x804], edx
  Jit jit;
  for (uint8_t mask : masks)
    for (const Set& set : sets)
      for (int end = 0; end < 2; end++)
        for (const auto& ah : writes_ah)
          for (bool in_loop : {false, true}) {
            // cmp y, x (38 /r: y in r/m, x in reg)
            uint8_t cmp_modrm = uint8_t(0xC0 | ((set.first & 7) << 3) | (set.second & 7));
            std::vector<uint8_t> tail = end == 0 ? diamond(0x74, {0xBE, 1, 0, 0, 0}, {0xBE, 2, 0, 0, 0})
                                                 : std::vector<uint8_t>{0x0F, 0x95, 0xC6};  // je ... / setne dh
            std::vector<uint8_t> body =
                join({{0xBD, 0x05, 0, 0, 0, 0x31, 0xD2}, m(0xDD, 0, kF64 + 24), m(0xDD, 0, kF64 + 16),
                      m(0xDD, 0, kF64 + 8),
                      {0xD8, 0xD1, 0xDF, 0xE0, 0xF6, 0xC4, mask, 0xD8, 0xDA, 0xDF, 0xE0, 0xDD, 0xD9},
                      {0x0F, 0x94, set.first}, ah, {0xF6, 0xC4, mask, 0x0F, 0x9A, set.second, 0x38, cmp_modrm}, tail,
                      {0xDE, 0xC1}, m(0xDD, 3, kOut + 16), store_out, {0x8D, 0x7D, 0x03}});
            Snippet s;
            std::mt19937 rng(23);
            fill_pool(s, rng);
            s.code = in_loop ? cat({loop(3, {}, body)}) : cat({body});
            for (const auto& v : values) {
              put_f64(s, kF64 + 8, v[0]);
              put_f64(s, kF64 + 16, v[1]);
              put_f64(s, kF64 + 24, v[2]);
              EXPECT_EQ(differ(jit, s, false, kStatusCompared | kX87StatusIE), "")
                  << "test ah, " << int(mask) << " setcc " << set.name << (ah.empty() ? "" : " mov ah")
                  << (end ? " setne" : " je") << (in_loop ? " loop" : "") << " a=" << v[0] << " b=" << v[1] << " c=" << v[2] << " " << dump(s);
            }
          }
}

// Blocks that start by reading ST(0) (or ST(0) and ST(1), or ST(0) to ST(2)) take them on
// the host stack, and a direct exit into one leaves them there (the values below written
// back, one missing loaded below the others, r15 passed on, the record behind it): the
// linked run enters such a block past its loads. Each case loops three times through
// `A: first; settle; dec ecx; jz end; B: make; jmp A`: the backward JMP is a direct exit
// into A (its own block from the second trip on), `make` leaves ST(0) dirty or clean above
// deeper values dirty or clean, and `settle` empties the stack through stores.
TEST(JitX87Diff, StackTopKeptIntoTheNextBlock) {
  const std::vector<uint8_t> fld1 = {0xD9, 0xE8}, fldz = {0xD9, 0xEE}, lahf = {0x9F};
  const std::vector<uint8_t> fnstsw_c = {0xDF, 0xE0, 0x25, 0x00, 0x45, 0x00, 0x00};
  struct Shape {
    const char* name;
    std::vector<uint8_t> make, first, settle;
    bool branch = false;  // B reaches A through a taken JNZ (a conditional branch's exit) first
  };
  const auto store = [](uint32_t at) { return m(0xDD, 3, kOut + at); };  // fstp m64
  const std::vector<Shape> shapes = {
      {"one dirty value, fchs", join({fld1, m(0xDC, 0, kF64)}), {0xD9, 0xE0}, store(0)},
      {"one dirty value, fadd m64", join({m(0xDD, 0, kF64)}), m(0xDC, 0, kF64 + 8), store(0)},
      {"two dirty values, fstp st1", join({fld1, m(0xDD, 0, kF64), {0xD8, 0xC1}}), {0xDD, 0xD9}, store(8)},
      {"two values, fcom st1", join({m(0xDD, 0, kF64 + 8), fldz}), {0xD8, 0xD1}, join({fnstsw_c, store(0), store(8)})},
      {"three values, fxch st2", join({fld1, fldz, m(0xDD, 0, kF64)}), {0xD9, 0xCA},
       join({{0xDE, 0xC1, 0xDE, 0xC1}, store(16)})},
      // Written back by LAHF, then ST(0) mirrored clean (and the one below it not at all) by a compare.
      {"clean top after a write-back", join({fld1, m(0xDD, 0, kF64), lahf, m(0xDC, 2, kF64 + 16)}), {0xD9, 0xE1},
       join({{0xDE, 0xC9}, store(24)})},
      {"clean top, fstp m64 first", join({m(0xDD, 0, kF64 + 8), lahf, m(0xDC, 2, kF64 + 16)}), store(0), {}},
      // A store that pops and a reader of the next value: ST(0) and ST(1) both kept.
      {"two dirty values, fstp st2 then stores", join({fld1, m(0xDD, 0, kF64)}), {0xDD, 0xDA},
       join({store(0), store(8)})},
      {"two clean values, fstp st2 then stores", join({fld1, m(0xDD, 0, kF64), lahf, {0xD8, 0xD1}}), {0xDD, 0xDA},
       join({store(0), store(8)})},
      {"three values, fst st1 popped then fcom m64", join({fldz, fld1, m(0xDD, 0, kF64)}), {0xDD, 0xD9},
       join({m(0xDC, 2, kF64 + 16), fnstsw_c, store(0), store(8)})},
      // Only one value mirrored where the block takes two: written back, the chain entry loads both.
      {"one value short of two, fstp st2", join({fld1, lahf, m(0xDD, 0, kF64)}), {0xDD, 0xDA},
       join({store(0), store(8)})},
      // A store into ST(2) that pops, then a reader of the new ST(0): ST(0) to ST(2) kept, or
      // with the third value in the record only, loaded below the two on the way.
      {"three dirty values, fstp st2 then fcom m64", join({fld1, fldz, m(0xDD, 0, kF64)}),
       join({{0xDD, 0xDA}, m(0xDC, 2, kF64 + 16)}), join({fnstsw_c, store(0), store(8)})},
      {"two of three values mirrored, fstp st2 then fcom m64", join({fld1, lahf, fldz, m(0xDD, 0, kF64)}),
       join({{0xDD, 0xDA}, m(0xDC, 2, kF64 + 16)}), join({fnstsw_c, store(0), store(8)})},
      // Integer code, then both values read: ST(0) and ST(1) kept, or the second loaded on the way.
      {"integer code, then fadd st, st1", join({fld1, m(0xDD, 0, kF64)}), join({{0x89, 0xC8}, {0xD8, 0xC1}}),
       join({store(0), store(8)})},
      {"one of two values mirrored, integer code, then fadd st, st1", join({fld1, lahf, m(0xDD, 0, kF64)}),
       join({{0x89, 0xC8}, {0xD8, 0xC1}}), join({store(0), store(8)})},
      // A load that the next instruction compares with ST(1) or adds into it, popping.
      {"fld m64 then fcomp st1", join({fld1, m(0xDC, 0, kF64)}), join({m(0xDD, 0, kF64 + 8), {0xD8, 0xD9}}),
       join({fnstsw_c, store(0)})},
      {"fldz then fcompp", join({m(0xDD, 0, kF64), fld1}), join({fldz, {0xDE, 0xD9}}), join({fnstsw_c, store(0)})},
      {"fld1 then faddp st1", join({m(0xDD, 0, kF64)}), join({fld1, {0xDE, 0xC1}}), store(0)},
      // The same with two values below, both stored further on (the first store pops the
      // only value the load's compare left mirrored): ST(0) and ST(1) kept.
      {"fld m64 then fcomp st1, then two stores", join({fld1, m(0xDD, 0, kF64)}),
       join({m(0xDD, 0, kF64 + 8), {0xD8, 0xD9}}), join({fnstsw_c, store(0), store(8)})},
      {"fld1 then faddp st1, then two stores", join({fld1, m(0xDD, 0, kF64)}), join({fld1, {0xDE, 0xC1}}),
       join({store(0), store(8)})},
      // A push first, and the value below read further on, past integer code and a branch.
      {"fldz, integer code, then fadd st, st1", join({fld1, m(0xDD, 0, kF64)}),
       join({fldz, {0x85, 0xC9, 0x74, 0x00, 0x89, 0xC8}, {0xD8, 0xC1}}), join({store(0), store(8), store(16)})},
      {"integer code first, then fldz and fadd st, st1", join({fld1, m(0xDD, 0, kF64)}),
       join({{0x89, 0xC8}, fldz, {0xD8, 0xC1}}), join({store(0), store(8), store(16)})},
      // Seven values, all dirty, below a target that reads ST(0) further on: too many to
      // store inline on the way, so the exit writes them all back.
      {"seven dirty values, integer code, then fadd st, st1",
       join({fld1, fld1, fld1, fld1, fld1, fld1, m(0xDD, 0, kF64)}), join({{0x89, 0xC8}, {0xD8, 0xC1}}),
       join({store(0), store(8), store(16), store(24), store(32), store(40), store(48)})},
      {"seven dirty values through a branch, integer code, then fadd st, st1",
       join({fld1, fld1, fld1, fld1, fld1, fld1, m(0xDD, 0, kF64)}), join({{0x89, 0xC8}, {0xD8, 0xC1}}),
       join({store(0), store(8), store(16), store(24), store(32), store(40), store(48)}), true},
      {"a jump over two bytes, then fldz and fadd st, st1", join({fld1, m(0xDD, 0, kF64)}),
       join({{0xEB, 0x02, 0xCC, 0xCC}, fldz, {0xD8, 0xC1}}), join({store(0), store(8), store(16)})},
      {"two pushes, then fcomp st2", join({fld1, m(0xDD, 0, kF64), lahf, {0xD8, 0xD1}}),
       join({fld1, fldz, {0xD8, 0xDA}}), join({fnstsw_c, store(0), store(8), store(16)})},
      {"a fault after a value read further on was handed over", join({fld1, m(0xDD, 0, kF64)}),
       join({fldz, {0xD8, 0xC1}}),
       join({{0x83, 0xF9, 0x01, 0x75, 0x05, 0xA1, 0x10, 0, 0, 0}, store(0), store(8), store(16)})},
      // The third entry (chained, both values on the host stack) faults with them mirrored.
      {"a fault after two values were handed over", join({fld1, m(0xDD, 0, kF64)}),
       join({{0xDD, 0xDA}, m(0xDC, 2, kF64 + 16)}),
       join({{0x83, 0xF9, 0x01, 0x75, 0x05, 0xA1, 0x10, 0, 0, 0}, store(0), store(8)})},
      {"a fault after a value was handed over", join({fld1, m(0xDC, 0, kF64)}), {0xD9, 0xE0},
       join({{0x83, 0xF9, 0x01, 0x75, 0x05, 0xA1, 0x10, 0, 0, 0}, store(0)})},
  };
  std::vector<Case> cases;
  std::deque<std::string> forward_names;
  for (const Shape& sh : shapes) {
    std::vector<uint8_t> a = join({sh.first, sh.settle, {0x49}}), b = join({sh.make});
    // test ecx, ecx; jnz A (ecx is never zero here)
    if (sh.branch) b = join({b, {0x85, 0xC9, 0x75, uint8_t(-int(a.size() + 2 + b.size() + 4))}});
    // mov ecx, 3; jmp B; A: ...; dec ecx; jz end; B: make; jmp A; end:
    std::vector<uint8_t> code = {0xB9, 3, 0, 0, 0, 0xEB, uint8_t(a.size() + 2)};
    code.insert(code.end(), a.begin(), a.end());
    code.insert(code.end(), {0x74, uint8_t(b.size() + 2)});
    code.insert(code.end(), b.begin(), b.end());
    code.insert(code.end(), {0xEB, uint8_t(-int(a.size() + 2 + b.size() + 2))});
    cases.push_back({sh.name, cat({code}), uint16_t(kStatusCompared | kX87StatusIE)});
    // The same with A after B's whole path, reached by a taken branch forward:
    // mov ecx, 3; B: make; test ecx, ecx; jnz A; jmp end; A: ...; dec ecx; jnz B; end:
    std::vector<uint8_t> fa = join({sh.first, sh.settle, {0x49}});
    std::vector<uint8_t> fb = join({sh.make, {0x85, 0xC9, 0x75, 0x02, 0xEB, uint8_t(fa.size() + 2)}});
    fa = join({fa, {0x75, uint8_t(-int(fb.size() + fa.size() + 2))}});
    forward_names.push_back(std::string(sh.name) + ", entered forward");
    cases.push_back({forward_names.back().c_str(), cat({join({{0xB9, 3, 0, 0, 0}, fb, fa})}),
                     uint16_t(kStatusCompared | kX87StatusIE)});
  }
  run_branch_shapes(cases, 29, false);
}

// The same idiom past the usual length of a block, in one that goes on because an earlier
// branch joined inside it: whether the TEST's flags are stored on each way depends on how
// far the flag look-aheads reach there. A compare before the x87 code leaves CF set, so a
// TEST whose stores were wrongly skipped shows through the reader: PUSHFD on one arm, or
// an INC on one arm (which keeps CF) and an ADC after the join.
TEST(JitX87Diff, CompareIdiomPastTheUsualBlockLength) {
  const std::vector<uint8_t> fldz = {0xD9, 0xEE}, fchs = {0xD9, 0xE0}, pop = {0xDD, 0xD8},
                             test_ah = {0xDF, 0xE0, 0x25, 0x00, 0x45, 0x00, 0x00, 0xF6, 0xC4, 0x45};
  const std::vector<uint8_t> setup = join({m(0xD9, 0, kF32 + 4), m(0xD9, 3, kOut + 0x40), m(0xDD, 0, kF64),
                                           m(0xDD, 0, kF64 + 8), m(0xDD, 0, kF64 + 16)});
  const std::vector<uint8_t> flip = join({m(0xD9, 0, kOut + 0x40), fchs, m(0xD9, 2, kOut + 0x40), fldz,
                                          {0xD8, 0xD9}, test_ah});
  std::vector<uint8_t> filler;
  for (int k = 0; k < 36; k++) filler.insert(filler.end(), {0xD9, 0xC0, 0xDD, 0xD8});  // fld st(0); fstp st(0)
  const std::vector<uint8_t> carry_set = {0x31, 0xD2, 0x83, 0xFA, 0x01};  // xor edx, edx; cmp edx, 1
  const std::vector<uint8_t> pushfd_reader = {0x9C, 0x5A, 0x81, 0xE2, 0xC5, 0x08, 0, 0};  // pushfd; pop edx; and edx
  struct Form {
    const char* name;
    std::vector<uint8_t> compare;
    bool loads_b;
    uint32_t left;
  };
  const std::vector<Form> forms = {{"fcomp m64", m(0xDC, 3, kF64 + 16), false, 0}, {"fcompp", {0xDE, 0xD9}, true, 0}};
  struct Reader {
    const char* name;
    std::vector<uint8_t> arm, after;
  };
  const std::vector<Reader> readers = {
      {"pushfd on the arm", pushfd_reader, {0x89, 0xC7, 0x29, 0xED}},        // mov edi, eax; sub ebp, ebp
      {"inc on the arm, adc after", {0x46}, {0x89, 0xC7, 0x83, 0xD7, 0x00}},  // inc esi; mov edi, eax; adc edi, 0
  };
  const uint8_t masks[] = {0x01, 0x05, 0x40, 0x41, 0x45};
  const uint8_t branches[] = {0x74, 0x75, 0x7A, 0x7B};
  const double nan = std::nan("");
  const double pairs[][2] = {{1, -2}, {-2, 1}, {1, 1}, {nan, 1}};
  for (OperandForm operands : {kOffEbx, kAbsolute}) {
    g_operand_form = operands;
    Jit jit(operands == kAbsolute);
    for (const Form& f : forms)
      for (const Reader& r : readers)
        for (uint8_t mask : masks)
          for (uint8_t jcc : branches)
            for (bool on_taken : {false, true}) {
              std::vector<uint8_t> fall = {0xBE, 1, 0, 0, 0}, taken = {0xBE, 2, 0, 0, 0};
              std::vector<uint8_t>& arm = on_taken ? taken : fall;
              arm.insert(arm.end(), r.arm.begin(), r.arm.end());
              std::vector<uint8_t> code = join({setup, flip, diamond(0x75, join({fchs, pop}), pop), filler, carry_set,
                                                f.loads_b ? m(0xDD, 0, kF64 + 16) : std::vector<uint8_t>{},
                                                m(0xDD, 0, kF64 + 8), f.compare, {0xDF, 0xE0, 0xF6, 0xC4, mask},
                                                diamond(jcc, fall, taken), r.after});
              for (uint32_t k = 0; k < f.left; k++) code.insert(code.end(), pop.begin(), pop.end());
              code.push_back(kHlt);
              Snippet s;
              std::mt19937 rng(19);
              fill_pool(s, rng);
              s.code = code;
              for (const auto& p : pairs) {
                put_f32(s, kF32 + 4, 3.0f);
                put_f64(s, kF64 + 8, p[0]);
                put_f64(s, kF64 + 16, p[1]);
                EXPECT_EQ(differ(jit, s, false, kStatusCompared | kX87StatusIE), "")
                    << f.name << ", " << r.name << (on_taken ? " (taken)" : " (fall)") << " test ah, " << int(mask)
                    << " jcc " << int(jcc) << " a=" << p[0] << " b=" << p[1] << " " << dump(s);
              }
            }
  }
  g_operand_form = kOffEbx;
}

// Integer conversions under every rounding mode, through FIST/FISTP of each width.
// An integer flag writer deep in a joined x87 block (past the usual block length) with
// x87 code, memory operands among it, between it and the next instruction that touches
// the flags: a compare that overwrites them all at distances around the look-ahead's
// reach, or readers of the writer's own flags there (PUSHFD, ADC after an INC that keeps
// CF, a branch), with the writer near the joined block's last instruction too.
TEST(JitX87Diff, FlagWriterFarAheadOfItsOverwriteInJoinedX87Code) {
  const std::vector<uint8_t> fchs = {0xD9, 0xE0}, pop = {0xDD, 0xD8};
  const std::vector<uint8_t> setup = join({m(0xD9, 0, kF32 + 4), m(0xD9, 3, kOut + 0x40), m(0xDD, 0, kF64),
                                           m(0xDD, 0, kF64 + 8), m(0xDD, 0, kF64 + 16)});
  const std::vector<uint8_t> flip = join({m(0xD9, 0, kOut + 0x40), fchs, m(0xD9, 2, kOut + 0x40), {0xD9, 0xEE},
                                          {0xD8, 0xD9}, {0xDF, 0xE0, 0xF6, 0xC4, 0x45}});
  struct Writer {
    const char* name;
    std::vector<uint8_t> code;
  };
  // mov edx, start; mov ecx, end; then the writer of EDX's flags.
  const std::vector<Writer> writers = {
      {"add edx, 0x20 (no carry)", {0xBA, 0x10, 0, 0, 0, 0xB9, 0x30, 0, 0, 0, 0x83, 0xC2, 0x20}},
      {"add edx, 0x20 (carry, zero)", {0xBA, 0xE0, 0xFF, 0xFF, 0xFF, 0xB9, 0x30, 0, 0, 0, 0x83, 0xC2, 0x20}},
      {"sub edx, ecx (borrow)", {0xBA, 0x10, 0, 0, 0, 0xB9, 0x30, 0, 0, 0, 0x29, 0xCA}},
  };
  struct Ending {
    const char* name;
    std::vector<uint8_t> code;
  };
  const std::vector<Ending> endings = {
      {"cmp ecx, edx; pushfd", {0x39, 0xD1, 0x9C, 0x5F}},                   // pop edi
      {"pushfd", {0x9C, 0x5F}},                                             // the writer's flags
      {"inc esi; adc edi, 0", {0x46, 0x83, 0xD7, 0x00}},                     // CF from the writer
      {"cmp ecx, edx; jne", join({{0x39, 0xD1}, diamond(0x75, {0xBF, 1, 0, 0, 0}, {0xBF, 2, 0, 0, 0})})},
      {"jc", diamond(0x72, {0xBF, 1, 0, 0, 0}, {0xBF, 2, 0, 0, 0})},
      // A load that faults (the bounded view only) before the compare: the fault sees the
      // writer's flags.
      {"faulting fld, cmp ecx, edx", {0xD9, 0x05, 0x10, 0, 0, 0, 0x39, 0xD1, 0x9C, 0x5F}},
  };
  // x87 code between: register and memory forms that leave the stack as it was.
  const std::vector<std::vector<uint8_t>> between = {
      {0xD9, 0xC0}, m(0xD8, 1, kF32 + 8), {0xD9, 0xC9}, m(0xD8, 0, kF32 + 12), {0xDE, 0xC9}, m(0xD9, 2, kOut + 0x48)};
  for (OperandForm operands : {kOffEbx, kAbsolute}) {
    g_operand_form = operands;
    Jit jit(operands == kAbsolute);
    // The writer some 90 instructions in, and a few before the joined block's last one.
    for (int pairs : {36, 81, 84})
      for (const Writer& w : writers)
        for (const Ending& end : endings)
          for (uint32_t distance : {6u, 8u, 11u, 12u, 13u, 14u, 16u, 17u, 18u, 24u}) {
            // Over the full view a guest fault is the host's own (its handler is the program's).
            if (operands == kAbsolute && end.code[0] == 0xD9) continue;
            std::vector<uint8_t> filler;
            for (int k = 0; k < pairs; k++) filler.insert(filler.end(), {0xD9, 0xC0, 0xDD, 0xD8});  // fld st(0); fstp st(0)
            std::vector<uint8_t> mid;
            for (uint32_t k = 0; k < distance; k++) {
              const std::vector<uint8_t>& in = between[k % between.size()];
              mid.insert(mid.end(), in.begin(), in.end());
            }
            // The last form left pushed (fld st(0) with no multiply after it) is popped first.
            if (distance % between.size() >= 1 && distance % between.size() <= 4) mid.insert(mid.end(), pop.begin(), pop.end());
            std::vector<uint8_t> code =
                join({setup, flip, diamond(0x75, join({fchs, pop}), pop), filler, w.code, mid, end.code, {kHlt}});
            Snippet s;
            std::mt19937 rng(23);
            fill_pool(s, rng);
            s.code = code;
            put_f32(s, kF32 + 4, 3.0f);
            EXPECT_EQ(differ(jit, s, false, kStatusCompared | kX87StatusIE), "")
                << w.name << ", " << end.name << ", " << distance << " x87 instructions between, " << pairs
                << " filler pairs " << dump(s);
          }
  }
  g_operand_form = kOffEbx;
}

// FLDZ onto seven values and a register compare that pops it again (FCOMP ST(i), FCOMPP),
// as compiled code tests a value against zero with the stack full: the deepest value
// mirrored clean or changed, compared registers from ST(1) to ST(7), a NaN compared (the
// compare's slow path), the pair straddling the usual block end, and in a loop.
TEST(JitX87Diff, ZeroPushedOntoSevenValuesAndComparedAway) {
  struct Compare {
    const char* name;
    std::vector<uint8_t> code;
    uint32_t left, compared;  // values left after it; the load compared (0: the first)
  };
  const std::vector<Compare> compares = {{"fcomp st(1)", {0xD8, 0xD9}, 7, 6},
                                         {"fcomp st(3)", {0xD8, 0xDB}, 7, 4},
                                         {"fcomp st(6)", {0xD8, 0xDE}, 7, 1},
                                         {"fcomp st(7)", {0xD8, 0xDF}, 7, 0},
                                         {"fcompp", {0xDE, 0xD9}, 6, 6}};
  std::vector<Case> cases;
  std::vector<std::string> names;
  names.reserve(200);
  for (int filler_pairs : {0, 27, 28})
    for (bool loops : {false, true}) {
      if (loops && filler_pairs) continue;
      for (bool deepest_changed : {false, true})
        for (const Compare& k : compares)
          for (int nan_at : {-1, 0, 4, 6}) {
            if (nan_at >= 0 && uint32_t(nan_at) != k.compared) continue;
            std::vector<uint8_t> body;
            for (uint32_t v = 0; v < 7; v++) {
              std::vector<uint8_t> load = int(v) == nan_at ? m(0xDD, 0, kNaN) : m(0xDD, 0, kF64 + 8 * v);
              body.insert(body.end(), load.begin(), load.end());
              if (v == 0 && deepest_changed) body.insert(body.end(), {0xD9, 0xE0});  // fchs
            }
            body.insert(body.end(), {0xD9, 0xEE});  // fldz
            body.insert(body.end(), k.code.begin(), k.code.end());
            body.insert(body.end(), {0xDF, 0xE0, 0x89, 0xC6});  // fnstsw ax; mov esi, eax
            for (uint32_t v = 0; v < k.left; v++) {
              std::vector<uint8_t> store = m(0xDD, 3, kOut + 8 * v);
              body.insert(body.end(), store.begin(), store.end());
            }
            std::vector<uint8_t> pre;
            for (int p = 0; p < filler_pairs; p++) pre.insert(pre.end(), {0xD9, 0xE8, 0xDD, 0xD8});  // fld1; fstp st(0)
            names.push_back(std::string(k.name) + (deepest_changed ? ", deepest changed" : ", deepest loaded") +
                            (nan_at >= 0 ? ", NaN compared" : "") + (loops ? ", in a loop" : "") + ", " +
                            std::to_string(filler_pairs) + " filler pairs");
            cases.push_back({names.back().c_str(), cat({pre, loops ? loop(3, {}, body) : body}),
                             uint16_t(kStatusCompared | kX87StatusIE)});
          }
    }
  run_branch_shapes(cases, 41, true);
}

// Stack faults with the invalid-operation exception masked (the default control word): the
// destination takes the real, integer or indefinite value and the instruction completes,
// its pops included; a push onto a full stack overwrites the deepest register with the
// indefinite. IE and SF are compared too, and C1 (0 underflow, 1 overflow) through the
// status word FNSTSW AX takes right after the fault (the stores after it set C1 by their
// rounding, which the model leaves alone). Each case stores what it left, so that the
// values reach the data window as well as the registers.
TEST(JitX87Diff, MaskedStackFaultsCompleteWithTheIndefinite) {
  constexpr uint16_t kFaultBits = kStatusCompared | kX87StatusIE;
  const std::vector<uint8_t> fld1 = {0xD9, 0xE8}, fnstsw = {0xDF, 0xE0, 0x89, 0xC6};  // fnstsw ax; mov esi, eax
  const std::vector<uint8_t> store = m(0xDD, 3, kOut), store2 = m(0xDD, 3, kOut + 8);  // fstp m64
  std::vector<uint8_t> full;  // eight values
  for (int k = 0; k < 8; k++) full.insert(full.end(), fld1.begin(), fld1.end());
  auto fldcw = [](int k) { return m(0xD9, 5, kCw + 2 * uint32_t(k)); };
  struct Fault {
    const char* name;
    std::vector<uint8_t> code;
    Fault(const char* n, std::initializer_list<std::vector<uint8_t>> parts) : name(n), code(join(parts)) {}
  };
  const std::vector<Fault> faults = {
      // arithmetic reading an empty register
      {"faddp st1 with st1 empty, fstp m64", {fld1, {0xDE, 0xC1}, store, fnstsw}},
      {"fadd m32 on an empty stack", {m(0xD8, 0, kF32), fnstsw, store}},
      {"fmul m64 on an empty stack", {m(0xDC, 1, kF64), fnstsw, store}},
      {"fisub m16 on an empty stack", {m(0xDE, 4, kI16), fnstsw, store}},
      {"fidivr m32 on an empty stack", {m(0xDA, 7, kI32), fnstsw, store}},
      {"fadd st0, st1 with st1 empty", {fld1, {0xD8, 0xC1}, fnstsw, store}},
      {"fdiv st0, st3 with st3 empty", {fld1, fld1, {0xD8, 0xF3}, fnstsw, store, store2}},
      {"fsub st1, st0 with st1 empty", {fld1, {0xDC, 0xE9}, fnstsw, store, store2}},
      {"fdivrp st2 with st2 empty", {fld1, fld1, {0xDE, 0xF2}, fnstsw, store, store2}},
      {"fmulp st1 with both empty", {{0xDE, 0xC9}, fnstsw, store}},
      // stores from an empty ST(0)
      {"fst m32 from an empty stack", {m(0xD9, 2, kOut), fnstsw}},
      {"fstp m32 from an empty stack", {m(0xD9, 3, kOut), fnstsw}},
      {"fst m64 from an empty stack", {m(0xDD, 2, kOut), fnstsw}},
      {"fstp m64 from an empty stack, twice", {store, store2, fnstsw}},
      {"fist m16 from an empty stack", {m(0xDF, 2, kOut), fnstsw}},
      {"fistp m16 from an empty stack", {m(0xDF, 3, kOut), fnstsw}},
      {"fist m32 from an empty stack", {m(0xDB, 2, kOut), fnstsw}},
      {"fistp m32 from an empty stack", {m(0xDB, 3, kOut), fnstsw}},
      {"fistp m64 from an empty stack", {m(0xDF, 7, kOut), fnstsw}},
      {"fistp m32 from an empty stack, truncating", {fldcw(6), m(0xDB, 3, kOut), fldcw(0), fnstsw}},
      {"fistp m16 from an empty stack, rounding down", {fldcw(4), m(0xDF, 3, kOut), fldcw(0), fnstsw}},
      {"fst st1 from an empty stack", {{0xDD, 0xD1}, fnstsw, store, store2}},
      {"fstp st1 from an empty stack", {{0xDD, 0xD9}, fnstsw, store}},
      {"fstp st0 from an empty stack", {{0xDD, 0xD8}, fnstsw}},
      {"fstp st3 from an empty stack", {{0xDD, 0xDB}, fnstsw, store, store2}},
      // loads of an empty register, exchanges
      {"fld st1 with st1 empty", {fld1, {0xD9, 0xC1}, fnstsw, store, store2}},
      {"fld st0 from an empty stack", {{0xD9, 0xC0}, fnstsw, store}},
      {"fxch with st1 empty", {fld1, {0xD9, 0xC9}, fnstsw, store, store2}},
      {"fxch st3 with st3 empty", {fld1, fld1, {0xD9, 0xCB}, fnstsw, store, store2}},
      {"fxch on an empty stack", {{0xD9, 0xC9}, fnstsw, store, store2}},
      // compares with an empty operand (their pops done all the same)
      {"fcom m32 on an empty stack", {m(0xD8, 2, kF32), fnstsw}},
      {"fcomp m64 on an empty stack", {m(0xDC, 3, kF64), fnstsw}},
      {"ficomp m16 on an empty stack", {m(0xDE, 3, kI16), fnstsw}},
      {"fcom st1 with st1 empty", {fld1, {0xD8, 0xD1}, fnstsw, store}},
      {"fcomp st2 with st2 empty", {fld1, fld1, {0xD8, 0xDA}, fnstsw, store}},
      {"fucomp st1 with st1 empty", {fld1, {0xDD, 0xE9}, fnstsw}},
      {"fcompp with st1 empty", {fld1, {0xDE, 0xD9}, fnstsw}},
      {"fucompp on an empty stack", {{0xDA, 0xE9}, fnstsw}},
      {"ftst on an empty stack", {{0xD9, 0xE4}, fnstsw}},
      {"fcom st1 after a NaN compare left C1 set", {fld1, {0xD8, 0xD1}, {0xDD, 0xD8}, fld1, {0xD9, 0xE0, 0xD8, 0xD1}, fnstsw}},
      // functions of an empty register
      {"fchs on an empty stack", {{0xD9, 0xE0}, fnstsw, store}},
      {"fabs on an empty stack", {{0xD9, 0xE1}, fnstsw, store}},
      {"fsqrt on an empty stack", {{0xD9, 0xFA}, fnstsw, store}},
      {"fsin on an empty stack", {{0xD9, 0xFE}, fnstsw, store}},
      {"fcos on an empty stack", {{0xD9, 0xFF}, fnstsw, store}},
      {"frndint on an empty stack", {{0xD9, 0xFC}, fnstsw, store}},
      {"f2xm1 on an empty stack", {{0xD9, 0xF0}, fnstsw, store}},
      {"fsincos on an empty stack", {{0xD9, 0xFB}, fnstsw, store, store2}},
      {"fptan on an empty stack", {{0xD9, 0xF2}, fnstsw, store, store2}},
      {"fpatan with st1 empty", {fld1, {0xD9, 0xF3}, fnstsw, store}},
      {"fyl2x with st1 empty", {fld1, {0xD9, 0xF1}, fnstsw, store}},
      {"fyl2xp1 on an empty stack", {{0xD9, 0xF9}, fnstsw, store}},
      {"fscale with st1 empty", {fld1, {0xD9, 0xFD}, fnstsw, store}},
      {"fprem with st1 empty", {fld1, {0xD9, 0xF8}, fnstsw, store}},
      {"fprem1 on an empty stack", {{0xD9, 0xF5}, fnstsw, store}},
      // pushes onto a full stack
      {"fld1 onto eight values", {full, fld1, fnstsw, store, store2}},
      {"fldz onto eight values", {full, {0xD9, 0xEE}, fnstsw, store, store2}},
      {"fldpi onto eight values", {full, {0xD9, 0xEB}, fnstsw, store, store2}},
      {"fld m32 onto eight values", {full, m(0xD9, 0, kF32), fnstsw, store, store2}},
      {"fild m64 onto eight values", {full, m(0xDF, 5, kI64), fnstsw, store, store2}},
      {"fld st3 onto eight values", {full, {0xD9, 0xC3}, fnstsw, store, store2}},
      {"fsincos on eight values", {full, {0xD9, 0xFB}, fnstsw, store, store2}},
      {"fptan on eight values", {full, {0xD9, 0xF2}, fnstsw, store, store2}},
  };
  for (bool full_view : {false, true}) {
    Jit jit(full_view);
    for (const Fault& f : faults)
      for (bool in_loop : {false, true}) {
        // In a loop the fault meets registers carried from trip to trip: each trip leaves
        // the stack empty (FNINIT is not translated: stores take everything off).
        std::vector<uint8_t> body = f.code;
        if (in_loop) {
          for (int k = 0; k < 8; k++) body.insert(body.end(), store.begin(), store.end());
          body = loop(3, {}, body);
        }
        Snippet s;
        std::mt19937 rng(11);
        fill_pool(s, rng);
        s.code = cat({body});
        for (bool census : {false, true})
          EXPECT_EQ(differ(jit, s, census, kFaultBits), "")
              << f.name << (in_loop ? " (in a loop)" : "") << (census ? " (census)" : "")
              << (full_view ? " (full view)" : "");
      }
  }
}

TEST(JitX87Diff, ConversionsInEveryRoundingMode) {
  static const double kValues[] = {2.5, 3.5, -2.5, -0.5, 0.5, 0.25, -1.75, 32767.5, -32768.0, 32768.0, 1e10, -1e19,
                                   9.2233720368547758e18, -9.2233720368547758e18, 1e-300, -2147483648.0,
                                   2147483648.0, __builtin_nan("")};
  Jit jit;
  for (int mode = 0; mode < 4; mode++) {
    for (double v : kValues) {
      Snippet s;
      put_f64(s, kF64, v);
      put_i16(s, kCw, int16_t(0x37F | (mode << 10)));
      Asm a;
      a.m(0xD9, 5, kCw);
      for (int k = 0; k < 4; k++) a.m(0xDD, 0, kF64);
      a.m(0xDF, 3, kOut);       // fistp m16
      a.m(0xDB, 3, kOut + 4);   // fistp m32
      a.m(0xDF, 7, kOut + 8);   // fistp m64
      a.m(0xDB, 2, kOut + 16);  // fist m32
      a.m(0xD9, 3, kOut + 20);  // fstp m32
      a.end();
      s.code = a.code;
      EXPECT_EQ(differ(jit, s, false, kStatusCompared | kX87StatusIE), "") << "RC " << mode << " value " << v;
    }
  }
}

// FLDCW, FIST/FISTP, FLDCW in a row (as float-to-int casts switch the control word round
// each conversion), in both views: the conversion and its slow paths (rounding it does not
// do inline, a value that does not fit) see the first word, and the second word is the one
// left for the division after. (An empty stack is the model's own case, below.)
TEST(JitX87Diff, ConversionsBetweenControlWordSwitches) {
  static const uint16_t kFirst[] = {0xF7F, 0x37F, 0x77F, 0xB7F, 0x0C7F};
  static const double kValues[] = {2.5, -2.5, 1e10, -2147483648.0, __builtin_nan("")};
  struct Store {
    uint8_t opcode, sub;
  };
  static const Store kStores[] = {{0xDB, 3}, {0xDB, 2}, {0xDF, 3}, {0xDF, 7}};  // fistp/fist m32, fistp m16/m64
  for (bool full : {false, true}) {
    Jit view(full);
    for (uint16_t first : kFirst)
      for (double v : kValues)
        for (const Store& st : kStores)
          {
            Snippet s;
            put_f64(s, kF64, v);
            put_i16(s, kCw, int16_t(first));
            put_i16(s, kCw + 2, int16_t(0x27F));
            Asm a;
            a.m(0xDD, 0, kF64);
            a.m(0xD9, 5, kCw);
            a.m(st.opcode, st.sub, kOut);
            a.m(0xD9, 5, kCw + 2);
            a.b({0xD9, 0xE8});      // fld1
            a.m(0xDC, 6, kF64);     // fdiv qword: rounded to the second word's precision
            a.m(0xD9, 3, kOut + 16);  // fstp m32
            a.m(0xD9, 7, kOut + 24);  // fnstcw
            a.end();
            s.code = a.code;
            EXPECT_EQ(differ(view, s, false, kStatusCompared | kX87StatusIE), "")
                << "first word " << std::hex << first << std::dec << " value " << v << " store " << int(st.opcode)
                << "/" << int(st.sub) << (full ? " (full view)" : "");
          }
  }
}

// NaN rules of arithmetic under every precision and rounding control (where the
// operations run through the model): a quiet NaN in ST(0) against a signalling NaN in
// memory gives the quiet one; two quiet NaNs give the one with the larger significand; a
// signalling NaN against a number gives it quietened. Each snippet runs FADD, FMUL, FSUB,
// FSUBR, FDIV and FDIVR with one memory operand, and the register forms of two of them.
TEST(JitX87Diff, NanRulesInEveryPrecisionAndRoundingMode) {
  constexpr uint32_t kSpecial = 0x600;  // free part of the data window
  static const uint64_t kF64Values[] = {
      0xFFF8000000000000ull,  // -QNaN (the indefinite)
      0x7FF0000000000001ull,  // SNaN, least payload
      0xFFF4000000000000ull,  // -SNaN
      0x7FF7FFFFFFFFFFFFull,  // SNaN, greatest payload
      0x7FFC000000000000ull,  // QNaN, larger significand than the indefinite
      0x7FF8000000000001ull,  // QNaN, payload in the low bit
      0x3FF8000000000000ull,  // 1.5
  };
  static const uint32_t kF32Values[] = {0x7F800001u, 0xFFA00000u, 0x7FBFFFFFu, 0x7FC00001u, 0xFFC00000u, 0x3FC00000u};
  constexpr uint32_t kN64 = sizeof kF64Values / sizeof kF64Values[0], kN32 = sizeof kF32Values / sizeof kF32Values[0];
  // ST(0) values: loaded from these (a signalling NaN is quietened by the load).
  static const uint32_t kStackFrom[] = {0, 4, 5, 6};
  Jit jit;
  for (uint32_t pc : {0u, 2u, 3u})
    for (uint32_t rc = 0; rc < 4; rc++) {
      uint16_t cw = uint16_t(0x07F | (pc << 8) | (rc << 10));
      for (uint32_t from : kStackFrom)
        for (uint32_t operand = 0; operand < kN64 + kN32; operand++) {
          Snippet s;
          for (uint32_t k = 0; k < kN64; k++) memcpy(&s.data[kSpecial + 8 * k], &kF64Values[k], 8);
          for (uint32_t k = 0; k < kN32; k++) memcpy(&s.data[kSpecial + 0x80 + 4 * k], &kF32Values[k], 4);
          put_i16(s, kCw, int16_t(cw));
          bool f32 = operand >= kN64;
          uint32_t at = f32 ? kSpecial + 0x80 + 4 * (operand - kN64) : kSpecial + 8 * operand;
          Asm a;
          a.m(0xD9, 5, kCw);  // fldcw
          uint32_t out = kOut;
          for (uint8_t sub : {0, 1, 4, 5, 6, 7}) {  // fadd fmul fsub fsubr fdiv fdivr
            a.m(0xDD, 0, kSpecial + 8 * from);      // fld qword
            a.m(f32 ? 0xD8 : 0xDC, sub, at);
            a.m(0xDD, 3, out);  // fstp qword
            out += 8;
          }
          if (!f32) {
            // The same pair in registers: st0 op st1, st1 op st0 (popped), reversed.
            a.m(0xDD, 0, at);
            a.m(0xDD, 0, kSpecial + 8 * from);
            a.b({0xD8, 0xC1});  // fadd st0, st1
            a.m(0xD9, 2, out);  // fst dword
            a.b({0xDE, 0xE9});  // fsubrp st1, st0
            a.m(0xDD, 3, out + 8);
          }
          a.end();
          s.code = a.code;
          for (bool census : {false, true})  // the census sends the default word's operations through the model
            EXPECT_EQ(differ(jit, s, census, kStatusCompared), "")
                << "control word " << std::hex << cw << " st0 from " << kF64Values[from] << " operand "
                << (f32 ? kF32Values[operand - kN64] : kF64Values[operand]) << (census ? " (census)" : "");
        }
    }
}

// Arithmetic under a 53-bit precision control (0x27F, as runtime start-ups set it), where
// the recompiler rounds the host's 64-bit result to 53 bits inline when that is provably
// the processor's answer and hands the rest to the model. The operand table holds the
// cases that decide it: sums whose 64-bit result is a 53-bit midpoint the exact value lies
// beyond (rounded twice, they would come out one unit low), results at the bottom of the
// normal double range and below it, products past the largest double (finite under the
// x87's exponent range), a zero, a subnormal operand, 64-bit operands (FLDPI, FILD m64);
// then random doubles of full significands, near 1 and at both ends of the exponent range.
// Every form: memory (real and integer), ST(0) op ST(i), ST(i) op ST(0) with and without a
// pop, each operation and its reverse.
TEST(JitX87Diff, ArithmeticUnderDoublePrecisionMatchesTheProcessor) {
  auto bits = [](uint64_t v) {
    double d;
    memcpy(&d, &v, 8);
    return d;
  };
  const double kPairs[][2] = {
      {1.0, bits(0x3CA0000002000000ull)},           // 1 + 2^-53 + 2^-80: beyond the midpoint
      {1.0, -bits(0x3C90000002000000ull)},          // 1 - 2^-54 - 2^-81: below the midpoint under 1
      {bits(0x3FF0000000000001ull), bits(0x3CA0000002000000ull)},  // odd neighbour, midpoint above
      {bits(0x3FF0000000000001ull), -bits(0x3CA0000002000000ull)},
      {1.0 + 0x1p-52, 1.0 + 0x1p-52},               // exact 53-bit tie of a product's tail
      {0x1.8p-1021, 0.5},                           // 0.75 * 2^-1021: exponent field 1
      {0x1.8p-1021, 0.75},                          // just below 2^-1021
      {0x1.0p-1021, 1.0},                           // exactly 2^-1021
      {0x1.fffffffffffffp-1022, 1.0},               // the largest exponent-1 value
      {0x1.fffffffffffffp-1, 0x1.0p-1022},          // 2^-1022 - 2^-1075: 53 bits, no double
      {0x1.0000000000001p-1, 0x1.fffffffffffffp-1022},
      {0x1.0p-1000, 0x1.0p-60},                     // subnormal as a double
      {0x1.0p-1074, 0x1.0p60},                      // subnormal operand, normal result
      {0x1.fffffffffffffp1023, 2.0},                // past the largest double
      {0x1.fffffffffffffp1023, 0x1.0000000000001p0},
      {0x1.0p1023, 0x1.0p-1},                       // back from the top
      {3.0, 0.0},                                   // a zero divisor
      {0.0, 5.0},
      {-0.0, 0.0},
      {1.0, 1.0},
      {1.0, 3.0},
      {10.0, 3.0},
      {0.1, 0.7},
  };
  constexpr uint32_t kTable = sizeof kPairs / sizeof kPairs[0];
  constexpr uint32_t kPairsPerSnippet = 40;  // 2 * 40 operands below kCw, 40 results from kOut
  std::mt19937_64 rng(37);
  auto random_double = [&](int range) {
    uint64_t mantissa = rng() & ((1ull << 52) - 1);
    int e = range == 0 ? int(rng() % 8) - 4 : range == 1 ? 1020 - int(rng() % 6) : -1018 + int(rng() % 6);
    return std::ldexp(1.0 + std::ldexp(double(mantissa), -52), e) * ((rng() & 1) ? -1.0 : 1.0);
  };
  Jit jit;
  int failures = 0;
  for (uint32_t snippet = 0; snippet < 48 && failures < 5; snippet++) {
    Snippet s;
    for (uint32_t k = 0; k < kPairsPerSnippet; k++) {
      uint32_t t = snippet * kPairsPerSnippet + k;
      double a, b;
      if (t < kTable * 8) {
        a = kPairs[t % kTable][0];
        b = kPairs[t % kTable][1];
      } else {
        int range = int(rng() % 3);
        a = random_double(range);
        b = random_double(range == 0 ? 0 : int(rng() % 3));
      }
      put_f64(s, 16 * k, a);
      put_f64(s, 16 * k + 8, b);
    }
    put_i16(s, kCw, 0x27F);
    put_i32(s, kCw + 4, 7);
    put_i64(s, kCw + 8, int64_t(0x7FFFFFFFFFFFFC01ull));  // 63 significant bits
    put_f64(s, kCw + 16, 0x1.0p64);
    Asm a;
    a.m(0xD9, 5, kCw);  // fldcw
    for (uint32_t k = 0; k < kPairsPerSnippet; k++) {
      uint32_t t = snippet * kPairsPerSnippet + k;
      uint8_t op = uint8_t(t % 6);  // add mul sub subr div divr (/0 /1 /4 /5 /6 /7)
      uint8_t sub = uint8_t(op < 2 ? op : op + 2);
      uint32_t x = 16 * k, y = 16 * k + 8, out = kOut + 8 * k;
      switch ((t / 6 + snippet) % 7) {
        case 0:  // fld x; fop qword y
          a.m(0xDD, 0, x);
          a.m(0xDC, sub, y);
          break;
        case 1:  // fld y; fld x; fop st(0), st(1); fstp st(1)
          a.m(0xDD, 0, y);
          a.m(0xDD, 0, x);
          a.b({0xD8, uint8_t(0xC0 | (sub << 3) | 1)});
          a.b({0xDD, 0xD9});
          break;
        case 2: {  // fld x; fld y; fop st(1), st(0) popped (DE: the encodings of the reversed pair)
          static const uint8_t kDe[6] = {0xC1, 0xC9, 0xE9, 0xE1, 0xF9, 0xF1};
          a.m(0xDD, 0, x);
          a.m(0xDD, 0, y);
          a.b({0xDE, kDe[op]});
          break;
        }
        case 3: {  // fld x; fld y; fop st(1), st(0); fstp st(0)
          static const uint8_t kDc[6] = {0xC1, 0xC9, 0xE9, 0xE1, 0xF9, 0xF1};
          a.m(0xDD, 0, x);
          a.m(0xDD, 0, y);
          a.b({0xDC, kDc[op]});
          a.b({0xDD, 0xD8});
          break;
        }
        case 4:  // fld x; fiop dword 7
          a.m(0xDD, 0, x);
          a.m(0xDA, sub, kCw + 4);
          break;
        case 5:  // fldpi; fop qword y (a 64-bit operand)
          a.b({0xD9, 0xEB});
          a.m(0xDC, sub, y);
          break;
        default:  // fild qword (63 bits); fop qword x
          a.m(0xDF, 5, kCw + 8);
          a.m(0xDC, sub, x);
          break;
      }
      // Every other result scaled up first, exactly, so that what the store would round
      // away at the bottom of the range shows.
      if (k & 1) a.m(0xDC, 1, kCw + 16);  // fmul qword 2^64
      a.m(0xDD, 3, out);                  // fstp qword
    }
    a.end();
    s.code = a.code;
    std::string d = differ(jit, s, false, kStatusCompared);
    if (!d.empty()) {
      ADD_FAILURE() << "snippet " << snippet << ":" << d;
      failures++;
    }
  }
}

// FSQRT under a 53-bit precision control against the processor, on both views: the root
// (as a double, and the root less that double, so that a wider value kept in the mirror
// shows) and C1, which FNSTSW takes straight after the root. Operands: doubles whose roots lie near the 53-bit
// midpoints on either side, exact squares, the ends of the exponent range, wider values
// (pi, a 63-bit integer), and the ones the model takes (zeros, negatives, an infinity).
TEST(JitX87Diff, SquareRootUnderDoublePrecisionMatchesTheProcessor) {
  const double kOperands[] = {4.0, 2.25, 2.0, 3.0, 0.5, 1e300, 0x1.0p-1074, 0x1.8p-1060, 0x1.0p-1022,
                              0x1.fffffffffffffp1023, 0x1.0000000000001p0, 0x1.fffffffffffffp0, 0.0, -0.0,
                              -2.0, -HUGE_VAL, HUGE_VAL};
  constexpr uint32_t kTable = sizeof kOperands / sizeof kOperands[0];
  constexpr uint32_t kPerSnippet = 24;  // operands from 0, results (a root and a status word) from kOut
  std::mt19937_64 rng(53);
  auto near_midpoint = [&]() {
    // (y + half an ulp)^2 rounded to a double: its root lies near the midpoint above y.
    double y = std::ldexp(1.0 + std::ldexp(double(rng() & ((1ull << 52) - 1)), -52), int(rng() % 9) - 4);
    long double m = (long double)y + (long double)std::ldexp(y, -53);
    double x = double(m * m);
    return (rng() & 1) ? std::nextafter(x, 0.0) : x;
  };
  for (bool full_view : {false, true}) {
    Jit jit(full_view);
    int failures = 0;
    for (uint32_t snippet = 0; snippet < 12 && failures < 3; snippet++) {
      Snippet s;
      for (uint32_t k = 0; k < kPerSnippet; k++) {
        uint32_t t = snippet * kPerSnippet + k;
        put_f64(s, 8 * k, t < kTable ? kOperands[t] : near_midpoint());
      }
      put_i16(s, kCw, 0x27F);
      put_i64(s, kCw + 8, int64_t(0x7FFFFFFFFFFFFC01ull));  // 63 significant bits
      Asm a;
      a.m(0xD9, 5, kCw);  // fldcw
      for (uint32_t k = 0; k < kPerSnippet; k++) {
        uint32_t out = kOut + 16 * k;
        if (snippet == 0 && k == 1) a.b({0xD9, 0xEB});  // fldpi
        else if (snippet == 0 && k == 2) a.m(0xDF, 5, kCw + 8);  // fild qword
        else a.m(0xDD, 0, 8 * k);  // fld qword
        a.b({0xD9, 0xFA, 0xDF, 0xE0});  // fsqrt; fnstsw ax
        a.b({0x25, 0x00, 0x47, 0x00, 0x00});  // and eax, 0x4700: C0-C3, not the precision flag
        a.m(0x89, 0, out + 12);  // mov [out + 12], eax
        // The root as a double, and what is left of it past the double (the value the
        // mirror holds has 53 bits or fewer: nothing).
        a.m(0xDD, 2, out);  // fst qword
        a.m(0xDC, 4, out);  // fsub qword
        a.m(0xDD, 3, out + 16 * kPerSnippet);  // fstp qword
      }
      a.end();
      s.code = a.code;
      std::string d = differ(jit, s, false, kStatusCompared);
      if (!d.empty()) {
        ADD_FAILURE() << "snippet " << snippet << (full_view ? " (full view)" : "") << ":" << d;
        failures++;
      }
    }
  }
}

// ---- model behaviour the native runner cannot show ----

// Runs code after an FLDCW that unmasks IE (0x37E): a stack fault is the guest's then.
struct Model : ::testing::Test {
  static constexpr uint16_t kUnmaskedIE = 0x37E;
  Jit jit;
  State st;
  int run(const std::vector<uint8_t>& body, bool census = false) {
    Snippet s;
    put_f32(s, kF32, 1.5f);
    put_f32(s, kOut, 42.0f);
    put_i16(s, kCw, int16_t(kUnmaskedIE));
    std::vector<uint8_t> code = m(0xD9, 5, kCw);
    code.insert(code.end(), body.begin(), body.end());
    code.push_back(kHlt);
    s.code = code;
    return jit.run(s, census, &st);
  }
};

TEST_F(Model, UnmaskedNinthPushChangesNothingAndSetsStackFault) {
  std::vector<uint8_t> code;
  for (int k = 0; k < 8; k++) code.insert(code.end(), {0xD9, 0xE8});
  code.insert(code.end(), {0xD9, 0xEE});  // fldz: the ninth
  run(code);
  EXPECT_EQ(jit.cpu.x87.top, 0);
  EXPECT_EQ(jit.cpu.x87.status & 0x241, 0x241);
  EXPECT_EQ(x86p_x87_depth(&jit.cpu.x87), 8);
  long double v = 0;
  ASSERT_TRUE(x86p_x87_get(&jit.cpu.x87, 0, &v));
  EXPECT_EQ(v, 1.0L);
}

// Reading an empty register under an unmasked IE: arithmetic, exchanges and comparisons
// record the stack fault and change nothing else (no pop either).
TEST_F(Model, UnmaskedUnderflowChangesNothing) {
  Asm a;
  a.m(0xD8, 0, kF32);  // fadd m32 with nothing on the stack
  a.b({0xD9, 0xE8});   // fld1
  a.b({0xD8, 0xC1});   // fadd st0, st1: st1 is empty
  a.b({0xD9, 0xC9});   // fxch
  a.b({0xD8, 0xD9});   // fcomp st1: no pop
  a.m(0xD8, 0, kF32);  // fadd m32
  run(a.code);
  EXPECT_EQ(jit.cpu.x87.status & 0x241, 0x41);
  EXPECT_EQ(jit.cpu.x87.top, 7);
  long double v = 0;
  ASSERT_TRUE(x86p_x87_get(&jit.cpu.x87, 0, &v));
  EXPECT_EQ(v, 2.5L);
  EXPECT_EQ(x86p_x87_depth(&jit.cpu.x87), 1);
}

TEST_F(Model, UnmaskedStoreFromEmptyStackStoresNothing) {
  Asm a;
  a.m(0xD9, 3, kOut);  // fstp m32 with nothing on the stack
  a.m(0xDB, 3, kOut);  // fistp m32
  run(a.code);
  float f;
  memcpy(&f, &jit.ram[kDataOff + kOut], 4);
  EXPECT_EQ(f, 42.0f);
  EXPECT_EQ(jit.cpu.x87.top, 0);
  EXPECT_EQ(x86p_x87_depth(&jit.cpu.x87), 0);
}

// The same under each rounding control (truncation, as float-to-int casts set it, takes
// the conversion's usual test).
// Also between two control-word switches, in both views.
TEST_F(Model, UnmaskedIntegerStoreFromEmptyStackStoresNothingInEveryRoundingMode) {
  for (bool full : {false, true}) {
    Jit view(full);
    for (bool switch_back : {false, true}) {
      for (int mode = 0; mode < 4; mode++) {
        Snippet s;
        put_f32(s, kOut, 42.0f);
        put_i16(s, kCw, int16_t(kUnmaskedIE | (mode << 10)));
        put_i16(s, kCw + 2, int16_t(kUnmaskedIE & ~0x100));
        Asm a;
        a.m(0xD9, 5, kCw);   // fldcw
        a.m(0xDB, 3, kOut);  // fistp m32 with nothing on the stack
        if (switch_back) a.m(0xD9, 5, kCw + 2);
        a.end();
        s.code = a.code;
        view.run(s, false, &st);
        float f;
        memcpy(&f, &view.span[kDataOff + kOut], 4);
        std::string at = "RC " + std::to_string(mode) + (switch_back ? " switched back" : "") + (full ? " (full view)" : "");
        EXPECT_EQ(f, 42.0f) << at;
        EXPECT_EQ(view.cpu.x87.top, 0) << at;
        EXPECT_EQ(x86p_x87_depth(&view.cpu.x87), 0) << at;
        EXPECT_EQ(view.cpu.x87.status & 0x41, 0x41) << at;
        EXPECT_EQ(view.cpu.x87.control, switch_back ? (kUnmaskedIE & ~0x100) : (kUnmaskedIE | (mode << 10))) << at;
      }
    }
  }
}

TEST_F(Model, CensusCountsEveryArithmeticOperation) {
  Asm a;
  a.b({0xD9, 0xE8, 0xD9, 0xE8, 0xD8, 0xC1, 0xDE, 0xC9});  // fld1 fld1 fadd fmulp
  a.m(0xD8, 0, kF32);                                      // fadd m32
  a.b({0xD8, 0xD1});                                       // fcom: still inline
  run(a.code, true);
  EXPECT_EQ(jit.census.operations[kX87Add], 2u);
  EXPECT_EQ(jit.census.operations[kX87Mul], 1u);
  EXPECT_EQ(jit.census.by_rounding[0], 3u);
  long double v = 0;
  ASSERT_TRUE(x86p_x87_get(&jit.cpu.x87, 0, &v));
  EXPECT_EQ(v, 3.5L);
}

TEST(JitX87, FormsNotTranslated) {
  struct Form {
    const char* name;
    std::vector<uint8_t> bytes;
    int translated;
  };
  const Form forms[] = {
      {"fxtract", {0xD9, 0xF4}, 0},        {"fcomi", {0xDB, 0xF1}, 0},         {"fninit", {0xDB, 0xE3}, 0},
      {"fld m80", {0xDB, 0x28}, 0},        {"fstp m80", {0xDB, 0x38}, 0},      {"fnstsw m16", {0xDD, 0x38}, 0},
      {"ffree", {0xDD, 0xC1}, 0},          {"fxam", {0xD9, 0xE5}, 0},          {"fld m32 addr16", {0x67, 0xD9, 0x07}, 0},
      {"fld1", {0xD9, 0xE8}, 1},           {"fsin", {0xD9, 0xFE}, 1},          {"fnstsw ax", {0xDF, 0xE0}, 1},
      {"fistp m64", {0xDF, 0x38}, 1},      {"fucompp", {0xDA, 0xE9}, 1},       {"fwait", {0x9B}, 1},
  };
  for (const Form& f : forms) {
    uint8_t buf[16] = {};
    memcpy(buf, f.bytes.data(), f.bytes.size());
    X86pInsn in;
    ASSERT_NE(x86p_decode(buf, sizeof buf, &in), 0) << f.name;
    EXPECT_EQ(x86p_jit_can_translate(&in), f.translated) << f.name;
  }
}

}  // namespace
