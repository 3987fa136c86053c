// Translated SSE moves, packed arithmetic and logic, SHUFPS, MOVSS and the half moves,
// checked against the same operations done by the host.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstring>

#include "cpu/jit/jit_harness.h"

namespace {

// Each test writes operands into guest RAM, assembles a short run of SSE instructions ending in
// HLT, runs it through JitGuest and reads results back from RAM or the CPU record. The first test
// runs a table of operations on one pair of vectors, with a host intrinsic giving each expected
// result. The second uses fixed lane patterns. The instruction bytes spell these addresses out as
// little-endian displacements (0x10, 0x30 is kB), so moving a constant means editing the bytes
// too.
constexpr uint32_t kCode = JitGuest::kCode, kA = 0x3000, kB = 0x3010, kOut = 0x3020;

struct SimdCase {
  const char* name;
  std::vector<uint8_t> op;  // runs with xmm0 = [kA], xmm1 = [kB]; xmm0 is stored to kOut after it
  // Takes xmm0 as the first argument and xmm1 as the second; memory forms read kB directly, which
  // holds the same value as xmm1.
  __m128 (*host)(__m128, __m128);
};

TEST(JitSimd, PackedOperationsMatchTheHost) {
  const SimdCase cases[] = {
      {"addps", {0x0F, 0x58, 0xC1}, [](__m128 a, __m128 b) { return _mm_add_ps(a, b); }},
      {"subps", {0x0F, 0x5C, 0xC1}, [](__m128 a, __m128 b) { return _mm_sub_ps(a, b); }},
      {"mulps", {0x0F, 0x59, 0xC1}, [](__m128 a, __m128 b) { return _mm_mul_ps(a, b); }},
      {"divps", {0x0F, 0x5E, 0xC1}, [](__m128 a, __m128 b) { return _mm_div_ps(a, b); }},
      {"andnps", {0x0F, 0x55, 0xC1}, [](__m128 a, __m128 b) { return _mm_andnot_ps(a, b); }},
      {"xorps", {0x0F, 0x57, 0xC1}, [](__m128 a, __m128 b) { return _mm_xor_ps(a, b); }},
      {"shufps 0x1b", {0x0F, 0xC6, 0xC1, 0x1B}, [](__m128 a, __m128 b) { return _mm_shuffle_ps(a, b, 0x1B); }},
      {"movss reg", {0xF3, 0x0F, 0x10, 0xC1}, [](__m128 a, __m128 b) { return _mm_move_ss(a, b); }},
      {"movhlps", {0x0F, 0x12, 0xC1}, [](__m128 a, __m128 b) { return _mm_movehl_ps(a, b); }},
      {"movlhps", {0x0F, 0x16, 0xC1}, [](__m128 a, __m128 b) { return _mm_movelh_ps(a, b); }},
      {"addps mem", {0x0F, 0x58, 0x05, 0x10, 0x30, 0, 0}, [](__m128 a, __m128 b) { return _mm_add_ps(a, b); }},
      {"movss load zeroes the upper lanes", {0xF3, 0x0F, 0x10, 0x05, 0x10, 0x30, 0, 0},
       [](__m128, __m128 b) { return _mm_move_ss(_mm_setzero_ps(), b); }},
      {"movhps load", {0x0F, 0x16, 0x05, 0x10, 0x30, 0, 0},
       [](__m128 a, __m128 b) { return _mm_movelh_ps(a, b); }},
  };
  const float a[4] = {1.5f, -2.25f, 3e10f, 0.1f}, b[4] = {-0.5f, 8.0f, 7.0f, -1e-3f};
  for (const SimdCase& c : cases) {
    // A new guest per case keeps one case's output at kOut from satisfying the next.
    JitGuest g;
    memcpy(&g.ram[kA], a, 16);
    memcpy(&g.ram[kB], b, 16);
    // movups xmm0,[kA]; movups xmm1,[kB]; <op>; movups [kOut],xmm0; hlt
    std::vector<uint8_t> code = {0x0F, 0x10, 0x05, 0x00, 0x30, 0, 0, 0x0F, 0x10, 0x0D, 0x10, 0x30, 0, 0};
    code.insert(code.end(), c.op.begin(), c.op.end());
    for (uint8_t x : {0x0F, 0x11, 0x05, 0x20, 0x30, 0x00, 0x00, 0xF4}) code.push_back(x);
    g.put(kCode, code);
    ASSERT_EQ(g.run(), kRunUnsupported) << c.name << ": " << g.msg;
    // The status alone does not show how far the run got, so EIP must rest on the HLT: for addps,
    // 14 + 3 + 8 = 25 bytes, hence kCode + 24.
    EXPECT_EQ(g.cpu.eip, kCode + code.size() - 1) << c.name << " must be translated, not end the block";
    __m128 want = c.host(_mm_loadu_ps(a), _mm_loadu_ps(b));
    // Compares bits, not float values, so a wrong zero sign or NaN payload also fails.
    EXPECT_EQ(memcmp(&g.ram[kOut], &want, 16), 0) << c.name;
  }
}

TEST(JitSimd, StoresOfPartsAndEmms) {
  JitGuest g;
  const uint32_t v[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  memcpy(&g.ram[kA], v, 16);
  // movups xmm2,[kA]; movss [kOut],xmm2; movhps [kOut+8],xmm2; emms; hlt
  g.put(kCode, {0x0F, 0x10, 0x15, 0x00, 0x30, 0, 0, 0xF3, 0x0F, 0x11, 0x15, 0x20, 0x30, 0, 0, 0x0F, 0x17, 0x15, 0x28,
                0x30, 0, 0, 0x0F, 0x77, 0xF4});
  ASSERT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.cpu.eip, kCode + 24);
  EXPECT_EQ(g.rd32(kOut), 0x11111111u);
  // MOVHPS stores lanes 2 and 3, so they land at kOut + 8 and kOut + 12.
  EXPECT_EQ(g.rd32(kOut + 8), 0x33333333u);
  EXPECT_EQ(g.rd32(kOut + 12), 0x44444444u);
  EXPECT_EQ(g.cpu.xmm[2].u32[3], 0x44444444u);
}

}  // namespace
