// SIMD executor on decoded instructions (operand forms, partial-register moves, memory
// faults that leave the destination alone, flags, MXCSR, MMX aliasing) and the 3DNow! back
// end, which has no host processor to compare with.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/amd3dnow.h"
#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/mem_view.h"
#include "cpu/simd.h"

namespace {

// Feeds raw instruction bytes through the decoder and the SIMD executor, then checks the
// registers, flags, memory and fault address they leave; the last test calls the 3DNow! evaluator
// directly with packed operands. The fixture fills guest memory and the XMM registers with known
// patterns, so a byte that should have been kept can be told from one that was written. Within a
// fixture test the steps share one processor state and often build on earlier results, so their
// order matters.
constexpr uint32_t kBase = 0x10000;  // page 0 read-write, page 1 read-only

// The view in mem points into ram and access, so neither may move or be resized during a test. The
// test framework builds a new fixture for each test, and nothing carries over.
class SimdExec : public ::testing::Test {
 protected:
  void SetUp() override {
    x86p_cpu_reset(&cpu);
    // The 0x2000 bytes form two 4 KiB pages, one entry of access for each.
    mem = X86pMem{ram.data(), kBase, uint32_t(ram.size()), nullptr, access, 12, 0};
    for (size_t i = 0; i < ram.size(); i++) ram[i] = uint8_t(i * 7 + 1);
    // Each byte tells its register and position: lane 1 of xmm2 is 0x27262524 and byte 8 of xmm6
    // is 0x68. Later checks for kept lanes rely on these values.
    for (uint32_t r = 0; r < 8; r++)
      for (uint32_t i = 0; i < 16; i++) cpu.xmm[r].u8[i] = uint8_t(0x10 * r + i);
  }
  // Decodes the bytes and executes them; the status.
  uint32_t run(std::vector<uint8_t> bytes, uint32_t* fault = nullptr) {
    X86pInsn insn;
    // The decoder has to consume the whole input, so a wrong instruction length shows up here and
    // not as an odd result later.
    EXPECT_EQ(x86p_decode(bytes.data(), bytes.size(), &insn), bytes.size());
    EXPECT_EQ(insn.kind, kX86pKindSimd) << insn.mnemonic;
    // The marker is neither zero nor an address used here, so a caller that then sees 0 knows the
    // executor wrote it.
    uint32_t f = 0xDEAD;
    uint32_t status = x86p_simd_execute(&cpu, &mem, &insn, &f);
    if (fault) *fault = f;
    return status;
  }
  // Turns a guest address into a host pointer past the access checks, so a test can set up or
  // inspect the read-only page. The address must lie in the view.
  uint8_t* at(uint32_t guest) { return ram.data() + (guest - kBase); }
  uint32_t lane(uint32_t reg, uint32_t i) { return cpu.xmm[reg].u32[i]; }

  X86pCpu cpu;
  std::vector<uint8_t> ram = std::vector<uint8_t>(0x2000);
  uint8_t access[2] = {3, 1};
  X86pMem mem{};
};

TEST_F(SimdExec, ScalarAndPartialMoves) {
  cpu.eax = kBase + 0x100;
  memcpy(at(kBase + 0x100), "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  ASSERT_EQ(run({0xF3, 0x0F, 0x10, 0x00}), kX86pSimdOk);  // MOVSS xmm0, [eax]: upper lanes cleared
  EXPECT_EQ(lane(0, 0), 0x44332211u);
  EXPECT_EQ(lane(0, 1), 0u);
  EXPECT_EQ(lane(0, 3), 0u);
  ASSERT_EQ(run({0xF3, 0x0F, 0x10, 0xD1}), kX86pSimdOk);  // MOVSS xmm2, xmm1: low lane only
  EXPECT_EQ(lane(2, 0), lane(1, 0));
  // The register form merges: lane 1 still holds the SetUp pattern, whereas the load from memory
  // above cleared the upper lanes.
  EXPECT_EQ(lane(2, 1), 0x27262524u);
  ASSERT_EQ(run({0xF3, 0x0F, 0x11, 0x18}), kX86pSimdOk);  // MOVSS [eax], xmm3
  EXPECT_EQ(memcmp(at(kBase + 0x100), cpu.xmm[3].u8, 4), 0);
  // 0x55 is the fifth byte written at the start, so the store stopped after four bytes.
  EXPECT_EQ(at(kBase + 0x104)[0], 0x55);

  ASSERT_EQ(run({0xF3, 0x0F, 0x7E, 0x20}), kX86pSimdOk);  // MOVQ xmm4, [eax]: high half cleared
  EXPECT_EQ(cpu.xmm[4].u64[0], 0x8877665533323130ull);  // the MOVSS above wrote xmm3's low bytes
  EXPECT_EQ(cpu.xmm[4].u64[1], 0u);
  cpu.ecx = 0xCAFEF00D;
  ASSERT_EQ(run({0x66, 0x0F, 0x6E, 0xE9}), kX86pSimdOk);  // MOVD xmm5, ecx
  EXPECT_EQ(lane(5, 0), 0xCAFEF00Du);
  // The OR is zero only if the three upper lanes are all zero.
  EXPECT_EQ(lane(5, 1) | lane(5, 2) | lane(5, 3), 0u);
  ASSERT_EQ(run({0x66, 0x0F, 0x7E, 0xEA}), kX86pSimdOk);  // MOVD edx, xmm5
  EXPECT_EQ(cpu.edx, 0xCAFEF00Du);

  ASSERT_EQ(run({0x0F, 0x12, 0x30}), kX86pSimdOk);  // MOVLPS xmm6, [eax]: high half kept
  EXPECT_EQ(memcmp(cpu.xmm[6].u8, at(kBase + 0x100), 8), 0);
  EXPECT_EQ(cpu.xmm[6].u8[8], 0x68);
  ASSERT_EQ(run({0x0F, 0x17, 0x38}), kX86pSimdOk);  // MOVHPS [eax], xmm7
  EXPECT_EQ(memcmp(at(kBase + 0x100), cpu.xmm[7].u8 + 8, 8), 0);
  // Same opcode as the MOVLPS above; the register operand turns it into MOVHLPS, which reads the
  // source's high half.
  ASSERT_EQ(run({0x0F, 0x12, 0xC1}), kX86pSimdOk);  // MOVHLPS xmm0, xmm1
  EXPECT_EQ(cpu.xmm[0].u64[0], cpu.xmm[1].u64[1]);
  ASSERT_EQ(run({0x0F, 0x16, 0xC2}), kX86pSimdOk);  // MOVLHPS xmm0, xmm2
  EXPECT_EQ(cpu.xmm[0].u64[1], cpu.xmm[2].u64[0]);

  cpu.esi = kBase + 0x203;  // unaligned: alignment is not checked
  ASSERT_EQ(run({0x0F, 0x28, 0x0E}), kX86pSimdOk);  // MOVAPS xmm1, [esi]
  EXPECT_EQ(memcmp(cpu.xmm[1].u8, at(kBase + 0x203), 16), 0);
}

TEST_F(SimdExec, MasksAndWordAccess) {
  cpu.xmm[1].u32[0] = 0x80000000;
  cpu.xmm[1].u32[1] = 0x7FFFFFFF;
  cpu.xmm[1].u32[2] = 0xFFFFFFFF;
  cpu.xmm[1].u32[3] = 0x00000000;
  ASSERT_EQ(run({0x0F, 0x50, 0xC1}), kX86pSimdOk);  // MOVMSKPS eax, xmm1
  // Lanes 0 and 2 have their sign bit set: 1 + 4 = 5.
  EXPECT_EQ(cpu.eax, 0x5u);
  x86p_x87_mmx_write(&cpu.x87, 2, 0x80FF7F0001800000ull);
  ASSERT_EQ(run({0x0F, 0xD7, 0xC2}), kX86pSimdOk);  // PMOVMSKB eax, mm2
  // Counting from the low end, bytes 2, 6 and 7 (0x80, 0xFF, 0x80) have the top bit set: 0x04 +
  // 0x40 + 0x80 = 0xC4.
  EXPECT_EQ(cpu.eax, 0xC4u);
  x86p_x87_mmx_write(&cpu.x87, 1, 0x4444333322221111ull);
  ASSERT_EQ(run({0x0F, 0xC5, 0xC1, 0x06}), kX86pSimdOk);  // PEXTRW eax, mm1, 6 (6 & 3 = 2)
  EXPECT_EQ(cpu.eax, 0x3333u);
  ASSERT_EQ(run({0x66, 0x0F, 0xC5, 0xC1, 0x05}), kX86pSimdOk);  // PEXTRW eax, xmm1, 5
  // Word 5 is the upper half of lane 2, set to 0xFFFFFFFF above.
  EXPECT_EQ(cpu.eax, 0xFFFFu);
  cpu.ecx = 0x1234ABCD;
  ASSERT_EQ(run({0x0F, 0xC4, 0xC1, 0x01}), kX86pSimdOk);  // PINSRW mm0, ecx, 1
  // Just the low 16 bits of ecx are inserted; 0x1234 is dropped.
  EXPECT_EQ(x86p_x87_mmx_read(&cpu.x87, 0) >> 16 & 0xFFFF, 0xABCDu);
}

TEST_F(SimdExec, ArithmeticThroughMemoryAndSegments) {
  cpu.fs_base = 0x800;
  cpu.eax = kBase;
  cpu.ecx = 2;
  float values[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  // The offset is the FS base 0x800, plus 2 * 4 for the scaled index, plus the displacement 8, so
  // the data lies at kBase + 0x810.
  memcpy(at(kBase + 0x800 + 8 + 8), values, 16);
  float start[4] = {10.0f, 20.0f, 30.0f, 40.0f};
  memcpy(cpu.xmm[0].f32, start, 16);
  ASSERT_EQ(run({0x64, 0x0F, 0x58, 0x44, 0x88, 0x08}), kX86pSimdOk);  // ADDPS xmm0, fs:[eax+ecx*4+8]
  EXPECT_EQ(cpu.xmm[0].f32[0], 11.0f);
  EXPECT_EQ(cpu.xmm[0].f32[3], 44.0f);
  // ADDSS from memory reads only 4 bytes: the last 4 bytes of the readable range are enough.
  cpu.eax = kBase + 0x1FFC;
  memcpy(at(kBase + 0x1FFC), values, 4);
  ASSERT_EQ(run({0xF3, 0x0F, 0x58, 0x00}), kX86pSimdOk);
  EXPECT_EQ(cpu.xmm[0].f32[0], 12.0f);
  // Lane 1 keeps 20 + 2 from the ADDPS; the scalar add changed lane 0 alone, from 11 to 12.
  EXPECT_EQ(cpu.xmm[0].f32[1], 22.0f);

  cpu.xmm[1].f32[0] = 2.0f;
  cpu.xmm[2].f32[0] = 1.0f;
  ASSERT_EQ(run({0x0F, 0x2F, 0xCA}), kX86pSimdOk);  // COMISS xmm1, xmm2
  // Greater clears ZF, PF and CF, which leaves the interrupt flag (0x200) and the fixed bit 1
  // (0x2).
  EXPECT_EQ(x86p_eflags(&cpu.flags), 0x202u);
  cpu.xmm[2].u32[0] = 0x7FC00000;
  uint8_t before[16];
  memcpy(before, cpu.xmm[1].u8, 16);
  ASSERT_EQ(run({0x0F, 0x2E, 0xCA}), kX86pSimdOk);  // UCOMISS xmm1, xmm2
  // A NaN makes the comparison unordered, which sets CF, PF and ZF: 0x202 + 0x1 + 0x4 + 0x40 =
  // 0x247.
  EXPECT_EQ(x86p_eflags(&cpu.flags), 0x247u);
  EXPECT_EQ(memcmp(before, cpu.xmm[1].u8, 16), 0);  // flags only

  cpu.eax = kBase + 0x40;
  float f = -3.9f;
  memcpy(at(kBase + 0x40), &f, 4);
  ASSERT_EQ(run({0xF3, 0x0F, 0x2C, 0x00}), kX86pSimdOk);  // CVTTSS2SI eax, [eax]
  // Truncation goes toward zero; rounding to nearest would have given -4.
  EXPECT_EQ(cpu.eax, uint32_t(-3));
  cpu.ecx = uint32_t(-7);
  ASSERT_EQ(run({0xF3, 0x0F, 0x2A, 0xD9}), kX86pSimdOk);  // CVTSI2SS xmm3, ecx
  EXPECT_EQ(cpu.xmm[3].f32[0], -7.0f);
  EXPECT_EQ(lane(3, 1), 0x37363534u);
}

TEST_F(SimdExec, MemoryFaultsLeaveTheDestination) {
  uint8_t before[16];
  memcpy(before, cpu.xmm[0].u8, 16);
  cpu.eax = kBase + 0x1FF8;  // 16 bytes from here run past the view
  uint32_t fault = 0;
  EXPECT_EQ(run({0x0F, 0x58, 0x00}, &fault), kX86pSimdMemoryFault);  // ADDPS xmm0, [eax]
  // The reported address is the start of the access, not the first byte outside the view at kBase
  // + 0x2000.
  EXPECT_EQ(fault, kBase + 0x1FF8);
  EXPECT_EQ(memcmp(before, cpu.xmm[0].u8, 16), 0);

  cpu.eax = kBase + 0xFF8;  // read-write page into the read-only page
  std::vector<uint8_t> mem_before(at(kBase + 0xFF8), at(kBase + 0x1008));
  EXPECT_EQ(run({0x0F, 0x11, 0x00}, &fault), kX86pSimdMemoryFault);  // MOVUPS [eax], xmm0
  EXPECT_EQ(fault, kBase + 0xFF8);
  // The first eight bytes lie in the writable page, yet they stay unchanged as well: a refused
  // store writes nothing, not even the part that was allowed.
  EXPECT_EQ(memcmp(mem_before.data(), at(kBase + 0xFF8), 16), 0);
  EXPECT_EQ(run({0x0F, 0x10, 0x08}, &fault), kX86pSimdOk);  // reading there is allowed
  EXPECT_EQ(fault, 0u);

  cpu.eax = 0x100;  // below the view
  // A prefetch is a hint, so an address outside the view gives no fault; LDMXCSR at the same
  // address does.
  EXPECT_EQ(run({0x0F, 0x18, 0x00}), kX86pSimdOk);  // PREFETCHNTA touches nothing
  EXPECT_EQ(run({0x0F, 0xAE, 0x10}, &fault), kX86pSimdMemoryFault);  // LDMXCSR [eax]
  EXPECT_EQ(fault, 0x100u);
}

TEST_F(SimdExec, MxcsrMmxAnd3dnow) {
  cpu.eax = kBase + 0x20;
  memcpy(at(kBase + 0x20), "\x80\x1F\x00\x00", 4);
  ASSERT_EQ(run({0x0F, 0xAE, 0x10}), kX86pSimdOk);  // LDMXCSR [eax]
  EXPECT_EQ(cpu.mxcsr, 0x1F80u);
  cpu.mxcsr = 0x9FC0;
  ASSERT_EQ(run({0x0F, 0xAE, 0x18}), kX86pSimdOk);  // STMXCSR [eax]
  EXPECT_EQ(memcmp(at(kBase + 0x20), "\xC0\x9F\x00\x00", 4), 0);

  x86p_x87_mmx_write(&cpu.x87, 0, 0x0001000200037FFFull);
  x86p_x87_mmx_write(&cpu.x87, 1, 0x0001000100010001ull);
  ASSERT_EQ(run({0x0F, 0xED, 0xC1}), kX86pSimdOk);  // PADDSW mm0, mm1
  // The low word is already at 0x7FFF and saturates instead of wrapping to 0x8000; the other words
  // each grow by one.
  EXPECT_EQ(x86p_x87_mmx_read(&cpu.x87, 0), 0x0002000300047FFFull);
  EXPECT_EQ(cpu.x87.regs[0].significand, 0x0002000300047FFFull);  // aliases the x87 register
  ASSERT_EQ(run({0x0F, 0x71, 0xD0, 0x04}), kX86pSimdOk);  // PSRLW mm0, 4
  // Each word shifts on its own: 0x7FFF becomes 0x07FF, and 2, 3 and 4 become 0 without passing
  // bits to a neighbour.
  EXPECT_EQ(x86p_x87_mmx_read(&cpu.x87, 0), 0x00000000000007FFull);
  ASSERT_EQ(run({0x0F, 0x70, 0xC1, 0x1B}), kX86pSimdOk);  // PSHUFW mm0, mm1, 0x1B
  EXPECT_EQ(x86p_x87_mmx_read(&cpu.x87, 0), 0x0001000100010001ull);

  uint64_t a = uint64_t(x86p_f32_bits(2.5f)) | uint64_t(x86p_f32_bits(-1.0f)) << 32;
  uint64_t b = uint64_t(x86p_f32_bits(0.5f)) | uint64_t(x86p_f32_bits(4.0f)) << 32;
  x86p_x87_mmx_write(&cpu.x87, 2, a);
  x86p_x87_mmx_write(&cpu.x87, 3, b);
  // 3DNow! instructions share the opcode 0F 0F, and the byte after the operands, here 0x9E,
  // selects the operation. The lanes give 2.5 + 0.5 and -1 + 4, both 3.
  ASSERT_EQ(run({0x0F, 0x0F, 0xD3, 0x9E}), kX86pSimdOk);  // PFADD mm2, mm3
  uint64_t r = x86p_x87_mmx_read(&cpu.x87, 2);
  EXPECT_EQ(x86p_f32_from_bits(uint32_t(r)), 3.0f);
  EXPECT_EQ(x86p_f32_from_bits(uint32_t(r >> 32)), 3.0f);
  EXPECT_EQ(run({0x0F, 0x0F, 0xD3, 0x96}), kX86pSimdNotImplemented);  // PFRCP
  // A refused operation leaves its destination as PFADD left it.
  EXPECT_EQ(x86p_x87_mmx_read(&cpu.x87, 2), r);

  ASSERT_EQ(run({0x0F, 0x77}), kX86pSimdOk);  // EMMS
  for (uint8_t tag : cpu.x87.tags) EXPECT_EQ(tag, kX87TagEmpty);
  ASSERT_EQ(run({0x0F, 0xAE, 0xF8}), kX86pSimdOk);  // SFENCE
}

TEST_F(SimdExec, Refusals) {
  uint32_t fault = 7;
  EXPECT_EQ(run({0x0F, 0x53, 0xC1}, &fault), kX86pSimdNotImplemented);  // RCPPS: decoded only
  // The executor clears the fault address on a refusal too; run had passed in its nonzero marker.
  EXPECT_EQ(fault, 0u);
  X86pInsn insn;
  const uint8_t movhlps[] = {0x0F, 0x12, 0xC1};
  ASSERT_EQ(x86p_decode(movhlps, 3, &insn), 3u);
  insn.operands[1].type = kX86pOpMem;  // a form the executor does not take
  EXPECT_EQ(x86p_simd_execute(&cpu, &mem, &insn, &fault), kX86pSimdNotImplemented);
  insn.simd_op = 150;
  EXPECT_EQ(x86p_simd_execute(&cpu, &mem, &insn, &fault), kX86pSimdNotImplemented);
  // A null processor or instruction is answered with the memory fault status, and the fault
  // pointer itself may be null, as the next call shows.
  EXPECT_EQ(x86p_simd_execute(nullptr, &mem, &insn, &fault), kX86pSimdMemoryFault);
  EXPECT_EQ(x86p_simd_execute(&cpu, &mem, nullptr, nullptr), kX86pSimdMemoryFault);
  EXPECT_STREQ(x86p_simd_status_name(0), "ok");
  EXPECT_STREQ(x86p_simd_status_name(1), "memory fault");
  EXPECT_STREQ(x86p_simd_status_name(2), "named but not implemented");
  EXPECT_STREQ(x86p_simd_status_name(3), "?");
}

// The low lane comes first in the arguments and in bits 0 to 31.
uint64_t fpair(uint32_t lo, uint32_t hi) { return uint64_t(lo) | uint64_t(hi) << 32; }
uint64_t fp(float lo, float hi) { return fpair(x86p_f32_bits(lo), x86p_f32_bits(hi)); }

TEST(Amd3dnow, Operations) {
  const uint32_t kNan = 0x7FC00000, kNegDenormal = 0x80000001, kDenormal = 0x00000005;
  // Differences are a - b, and b - a for pfsubr. Conversions and pswapd take their input from b,
  // so a is 0 there.
  const struct {
    const char* name;
    uint32_t op;
    uint64_t a, b, want;
  } cases[] = {
      {"pfadd", 0, fp(1.5f, -2.0f), fp(2.0f, 0.5f), fp(3.5f, -1.5f)},
      {"pfadd denormal a", 0, fpair(kDenormal, x86p_f32_bits(1.0f)), fp(1.0f, 2.0f), fp(1.0f, 3.0f)},
      {"pfadd signed zero", 0, fpair(kNegDenormal, 0), fpair(0x80000000, 0), fpair(0x80000000, 0)},
      {"pfsub", 1, fp(5.0f, 1.0f), fp(2.0f, 4.0f), fp(3.0f, -3.0f)},
      {"pfsubr", 2, fp(5.0f, 1.0f), fp(2.0f, 4.0f), fp(-3.0f, 3.0f)},
      {"pfmul", 3, fp(3.0f, -0.5f), fp(4.0f, 8.0f), fp(12.0f, -4.0f)},
      {"pfacc", 4, fp(1.0f, 2.0f), fp(10.0f, 20.0f), fp(3.0f, 30.0f)},
      {"pfnacc", 5, fp(1.0f, 2.0f), fp(10.0f, 20.0f), fp(-1.0f, -10.0f)},
      {"pfpnacc", 6, fp(1.0f, 2.0f), fp(10.0f, 20.0f), fp(-1.0f, 30.0f)},
      {"pfmax", 7, fp(1.0f, 0.0f), fp(2.0f, -0.0f), fp(2.0f, -0.0f)},
      {"pfmin", 8, fp(1.0f, -5.0f), fp(2.0f, 3.0f), fp(1.0f, -5.0f)},
      {"pfcmpeq zeros", 9, fpair(0x80000000, kDenormal), fpair(0, 0), fpair(~0u, ~0u)},
      {"pfcmpge", 10, fp(1.0f, 1.0f), fp(1.0f, 2.0f), fpair(~0u, 0)},
      {"pfcmpgt denormal", 11, fpair(kDenormal, x86p_f32_bits(3.0f)), fp(0.0f, 2.0f), fpair(0, ~0u)},
      {"pfcmpeq nan", 9, fpair(kNan, 0), fpair(kNan, 0), fpair(0, ~0u)},
      // Integer inputs are raw lanes: small integers are not flushed as denormals.
      {"pi2fd", 12, 0, fpair(5, uint32_t(-7)), fp(5.0f, -7.0f)},
      {"pi2fw", 14, 0, fpair(0x0001FFFF, 0x12340010), fp(-1.0f, 16.0f)},
      {"pf2id", 13, 0, fp(3.0e9f, -1.9f), fpair(0x7FFFFFFF, uint32_t(-1))},
      {"pf2id low", 13, 0, fp(-3.0e9f, -2147483648.0f), fpair(0x80000000, 0x80000000)},
      {"pf2id nan", 13, 0, fpair(kNan, kDenormal), fpair(0, 0)},
      {"pf2iw", 15, 0, fp(40000.0f, -40000.0f), fpair(32767, 0xFFFF8000)},
      {"pf2iw small", 15, 0, fpair(x86p_f32_bits(1.9f), kNan), fpair(1, 0)},
      {"pswapd", 16, 0, fpair(0x11111111, 0x22222222), fpair(0x22222222, 0x11111111)},
      {"pavgusb", 17, 0x00FF0102030405FFull, 0x00010304050607FFull, 0x00800203040506FFull},
      {"pmulhrw", 18, 0x7FFF0001FFFF4000ull, 0x7FFF7FFF00014000ull, 0x3FFF000000001000ull},
  };
  // Worked rows: pfacc sums within each operand, 1 + 2 and 10 + 20. pavgusb rounds up, (0xFF +
  // 0x01 + 1) / 2 = 0x80. pmulhrw adds 0x8000 before keeping the high word, so 0x4000 * 0x4000
  // gives 0x1000. pf2iw clamps -40000 to -32768 and sign-extends it to 0xFFFF8000.
  for (const auto& c : cases) {
    uint64_t got = 0;
    ASSERT_EQ(x86p_3dnow_eval(c.op, c.a, c.b, &got), 1) << c.name;
    EXPECT_EQ(got, c.want) << c.name << std::hex << " got " << got;
  }
  uint64_t out = 0x1234;
  // Operations 19 to 24 return 0 and must leave the output alone, which the preset 0x1234 shows.
  for (uint32_t op = 19; op <= 24; op++) EXPECT_EQ(x86p_3dnow_eval(op, 0, 0, &out), 0);
  EXPECT_EQ(out, 0x1234u);
  // The largest negative denormal becomes zero but keeps its sign. The two checks after it show
  // that the smallest normal number and a NaN pass through unchanged.
  EXPECT_EQ(x86p_f32_bits(x86p_pf_daz(x86p_f32_from_bits(0x807FFFFF))), 0x80000000u);
  EXPECT_EQ(x86p_f32_bits(x86p_pf_daz(x86p_f32_from_bits(0x00800000))), 0x00800000u);
  EXPECT_EQ(x86p_f32_bits(x86p_pf_daz(x86p_f32_from_bits(kNan))), kNan);
}

}  // namespace
