// The SIMD integer and single-precision back ends against the host processor: every
// operation runs both here and as the real instruction (MMX and SSE forms, through inline
// assembly with the destination and source in the guest's order) over tables of chosen
// operands (NaNs with payloads, signalling NaNs, infinities, zeros of both signs, denormals,
// conversion limits) and seeded random operands; results must agree bit for bit.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cpu/flags.h"
#include "cpu/simd.h"

namespace {

using HostOp = void (*)(const uint8_t* a, const uint8_t* b, uint8_t* out);

// A destination OP= source instruction on mm0/mm1 or xmm0/xmm1, in memory and out.
#define MMX_OP(NAME, TEXT)                                                                       \
  void mmx_##NAME(const uint8_t* a, const uint8_t* b, uint8_t* out) {                           \
    asm volatile("movq (%1), %%mm0\n\tmovq (%2), %%mm1\n\t" TEXT " %%mm1, %%mm0\n\t"            \
                 "movq %%mm0, (%0)\n\temms"                                                     \
                 :                                                                              \
                 : "r"(out), "r"(a), "r"(b)                                                     \
                 : "mm0", "mm1", "memory");                                                     \
  }
// The text is in AT&T order, source first, so xmm0 holds a and is the destination. TEXT may end
// with an immediate and a comma, as in "cmpps $1,", because the two registers are appended after
// it. The movdqu loads and stores are needed because the byte buffers carry no promise of 16-byte
// alignment. No emms is needed, as XMM registers do not overlap the x87 stack.
#define XMM_OP(NAME, TEXT)                                                                       \
  void xmm_##NAME(const uint8_t* a, const uint8_t* b, uint8_t* out) {                           \
    asm volatile("movdqu (%1), %%xmm0\n\tmovdqu (%2), %%xmm1\n\t" TEXT " %%xmm1, %%xmm0\n\t"    \
                 "movdqu %%xmm0, (%0)"                                                          \
                 :                                                                              \
                 : "r"(out), "r"(a), "r"(b)                                                     \
                 : "xmm0", "xmm1", "memory");                                                   \
  }
// NAME serves both as the function suffix and, turned into a string, as the instruction itself, so
// it must be the exact mnemonic. The assembler picks the 8-byte or 16-byte encoding from the
// registers that follow.
#define BOTH_OP(NAME) MMX_OP(NAME, #NAME) XMM_OP(NAME, #NAME)

BOTH_OP(pand) BOTH_OP(pandn) BOTH_OP(por) BOTH_OP(pxor)
BOTH_OP(paddb) BOTH_OP(paddw) BOTH_OP(paddd) BOTH_OP(paddq) BOTH_OP(paddsb) BOTH_OP(paddsw)
BOTH_OP(paddusb) BOTH_OP(paddusw) BOTH_OP(psubb) BOTH_OP(psubw) BOTH_OP(psubd) BOTH_OP(psubq)
BOTH_OP(psubsb) BOTH_OP(psubsw) BOTH_OP(psubusb) BOTH_OP(psubusw)
BOTH_OP(pcmpeqb) BOTH_OP(pcmpeqw) BOTH_OP(pcmpeqd) BOTH_OP(pcmpgtb) BOTH_OP(pcmpgtw) BOTH_OP(pcmpgtd)
BOTH_OP(punpcklbw) BOTH_OP(punpcklwd) BOTH_OP(punpckldq) BOTH_OP(punpckhbw) BOTH_OP(punpckhwd)
BOTH_OP(punpckhdq) BOTH_OP(packuswb) BOTH_OP(packsswb) BOTH_OP(packssdw)
BOTH_OP(psllw) BOTH_OP(pslld) BOTH_OP(psllq) BOTH_OP(psrlw) BOTH_OP(psrld) BOTH_OP(psrlq)
BOTH_OP(psraw) BOTH_OP(psrad) BOTH_OP(pmullw) BOTH_OP(pmulhw) BOTH_OP(pmulhuw) BOTH_OP(pmaddwd)
BOTH_OP(pavgb) BOTH_OP(pavgw) BOTH_OP(pminub) BOTH_OP(pmaxub) BOTH_OP(pminsw) BOTH_OP(pmaxsw)
BOTH_OP(psadbw)

XMM_OP(addps, "addps") XMM_OP(subps, "subps") XMM_OP(mulps, "mulps") XMM_OP(divps, "divps")
XMM_OP(minps, "minps") XMM_OP(maxps, "maxps") XMM_OP(sqrtps, "sqrtps") XMM_OP(addss, "addss")
XMM_OP(subss, "subss") XMM_OP(mulss, "mulss") XMM_OP(divss, "divss") XMM_OP(minss, "minss")
XMM_OP(maxss, "maxss") XMM_OP(sqrtss, "sqrtss") XMM_OP(andps, "andps") XMM_OP(andnps, "andnps")
XMM_OP(orps, "orps") XMM_OP(xorps, "xorps") XMM_OP(unpcklps, "unpcklps") XMM_OP(unpckhps, "unpckhps")
XMM_OP(cmpeqps, "cmpps $0,") XMM_OP(cmpltps, "cmpps $1,") XMM_OP(cmpleps, "cmpps $2,")
XMM_OP(cmpunordps, "cmpps $3,") XMM_OP(cmpneqps, "cmpps $4,") XMM_OP(cmpnltps, "cmpps $5,")
XMM_OP(cmpnleps, "cmpps $6,") XMM_OP(cmpordps, "cmpps $7,")
XMM_OP(cmpeqss, "cmpss $0,") XMM_OP(cmpltss, "cmpss $1,") XMM_OP(cmpless, "cmpss $2,")
XMM_OP(cmpunordss, "cmpss $3,") XMM_OP(cmpneqss, "cmpss $4,") XMM_OP(cmpnltss, "cmpss $5,")
XMM_OP(cmpnless, "cmpss $6,") XMM_OP(cmpordss, "cmpss $7,")

template <int kImm>
void mmx_pshufw(const uint8_t*, const uint8_t* b, uint8_t* out) {
  // The "i" constraint takes only a compile-time constant, which is why the control byte is a
  // template parameter. Only the source matters, since mm0 is written whole; the unused first
  // pointer keeps the HostOp signature. The emms releases the x87 registers that MMX code marks as
  // in use.
  asm volatile("movq (%1), %%mm1\n\tpshufw %2, %%mm1, %%mm0\n\tmovq %%mm0, (%0)\n\temms"
               :
               : "r"(out), "r"(b), "i"(kImm)
               : "mm0", "mm1", "memory");
}
template <int kImm>
void xmm_pshufd(const uint8_t*, const uint8_t* b, uint8_t* out) {
  // Each two-bit field of the control byte, lowest first, names the source lane for one result
  // lane. For 0x93 the fields are 3, 0, 1, 2, so the result is b[3], b[0], b[1], b[2].
  asm volatile("movdqu (%1), %%xmm1\n\tpshufd %2, %%xmm1, %%xmm0\n\tmovdqu %%xmm0, (%0)"
               :
               : "r"(out), "r"(b), "i"(kImm)
               : "xmm0", "xmm1", "memory");
}
template <int kImm>
void xmm_shufps(const uint8_t* a, const uint8_t* b, uint8_t* out) {
  // Unlike pshufd this reads both operands: the two low result lanes come from a and the two high
  // ones from b. With 0x1B the fields are 3, 2, 1, 0, giving a[3], a[2], b[1], b[0].
  asm volatile("movdqu (%1), %%xmm0\n\tmovdqu (%2), %%xmm1\n\tshufps %3, %%xmm1, %%xmm0\n\tmovdqu %%xmm0, (%0)"
               :
               : "r"(out), "r"(a), "r"(b), "i"(kImm)
               : "xmm0", "xmm1", "memory");
}

// Ties one operation number of x86p_simd_int to the host instruction that defines its right
// answer.
struct IntRow {
  uint32_t op;
  const char* name;
  // run_int calls this for 8-byte operands, so a row that leaves it null must be run with an
  // explicit host function.
  HostOp mmx;  // null: no 8-byte form
  HostOp xmm;
};

// Pastes the name into both wrapper names, so a row compiles only if BOTH_OP was expanded for that
// mnemonic.
#define ROW(OP, NAME) {OP, #NAME, mmx_##NAME, xmm_##NAME}
// The tests tell shifts from the rest by number: 45 to 52 are skipped in IntegerOperations and are
// the only ones run in ShiftsByCount. Renumbering the operations means changing both of those
// range checks as well.
const IntRow kIntRows[] = {
    ROW(10, pand),      ROW(11, pandn),     ROW(12, por),       ROW(13, pxor),      ROW(14, paddb),
    ROW(15, paddw),     ROW(16, paddd),     ROW(17, paddq),     ROW(18, paddsb),    ROW(19, paddsw),
    ROW(20, paddusb),   ROW(21, paddusw),   ROW(22, psubb),     ROW(23, psubw),     ROW(24, psubd),
    ROW(25, psubq),     ROW(26, psubsb),    ROW(27, psubsw),    ROW(28, psubusb),   ROW(29, psubusw),
    ROW(30, pcmpeqb),   ROW(31, pcmpeqw),   ROW(32, pcmpeqd),   ROW(33, pcmpgtb),   ROW(34, pcmpgtw),
    ROW(35, pcmpgtd),   ROW(36, punpcklbw), ROW(37, punpcklwd), ROW(38, punpckldq), ROW(39, punpckhbw),
    ROW(40, punpckhwd), ROW(41, punpckhdq), ROW(42, packuswb),  ROW(43, packsswb),  ROW(44, packssdw),
    ROW(45, psllw),     ROW(46, pslld),     ROW(47, psllq),     ROW(48, psrlw),     ROW(49, psrld),
    ROW(50, psrlq),     ROW(51, psraw),     ROW(52, psrad),     ROW(53, pmullw),    ROW(54, pmulhw),
    ROW(55, pmulhuw),   ROW(56, pmaddwd),   ROW(57, pavgb),     ROW(58, pavgw),     ROW(59, pminub),
    ROW(60, pmaxub),    ROW(61, pminsw),    ROW(62, pmaxsw),    ROW(63, psadbw),
};
#undef ROW

// Chosen 32-bit lanes: zeros, ones, sign bits, saturation edges, all ones.
const uint32_t kIntLanes[] = {0x00000000, 0x00000001, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x7F7F7F7F,
                              0x80808080, 0x01FF01FF, 0xFF00FF00, 0x00FF00FF, 0x7FFF8000, 0x80007FFF,
                              0x0000FFFF, 0xFFFF0000, 0x12345678, 0xFEDCBA98, 0x00010000, 0x7FFE0002};
// Shift counts in the source's low 8 bytes, reaching and passing every lane width.
const uint64_t kShiftCounts[] = {0, 1, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 256, 1ull << 32, ~0ull};

// Chosen single-precision values, as bits.
const uint32_t kFloats[] = {
    0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007FFFFF, 0x807FFFFF, 0x00400000, 0x00800000,
    0x80800000, 0x3F800000, 0xBF800000, 0x3FC00000, 0xBFC00000, 0x40200000, 0xC0200000, 0x3F000000,
    0xBF000000, 0x3EFFFFFF, 0x40400000, 0x40490FDB, 0x34000000, 0x4B000000, 0x4B7FFFFF, 0x4EFFFFFF,
    0x4F000000, 0xCF000000, 0xCF000001, 0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000,
    0xFFC00000, 0x7F800001, 0xFF812345, 0x7FC12345, 0xFFFFFFFF, 0x7FBFFFFF, 0x1E3CE508, 0x60AD78EC,
};
constexpr size_t kFloatCount = sizeof(kFloats) / sizeof(kFloats[0]);

// Clears the whole structure first, so the bytes past an 8-byte or 4-byte operand are zero and not
// leftovers from the stack. The length must not exceed the room in v.bytes; the callers here pass
// at most 16.
X86pSimdVector vec(const uint8_t* bytes, uint32_t length) {
  X86pSimdVector v;
  memset(&v, 0, sizeof v);
  memcpy(v.bytes, bytes, length);
  v.length = length;
  return v;
}

// Prints from the highest byte down, so a little-endian register reads as one number: the bytes 01
// 00 00 80 come out as "80000001".
std::string hex(const uint8_t* b, uint32_t n) {
  std::string s;
  char buf[4];
  for (uint32_t i = n; i-- > 0;) {
    snprintf(buf, sizeof buf, "%02x", b[i]);
    s += buf;
  }
  return s;
}

// Runs one operand pair through the back end and the host; counts a mismatch.
struct Tally {
  // Only the pointer is kept, so the string must outlive the tally; the tests pass literals.
  const char* family;
  uint64_t cases = 0;
  uint64_t mismatches = 0;
  // Printing from the destructor gives the summary even when a fatal assertion leaves the test
  // early.
  ~Tally() { printf("simd oracle: %-12s %8llu cases, %llu mismatches\n", family, (unsigned long long)cases,
                    (unsigned long long)mismatches); }
  // len is the operand size and only shapes the failure text, while compare_len decides how many
  // result bytes must agree. They differ where the result is not as wide as the operands, so
  // callers give both.
  void check(const char* name, const uint8_t* a, const uint8_t* b, uint32_t len, const uint8_t* want,
             const uint8_t* got, uint32_t compare_len) {
    cases++;
    if (memcmp(want, got, compare_len) == 0) return;
    // Only the first ten mismatches are reported in detail, so one wrong operation does not flood
    // the log. Later ones are still counted, and each test ends by requiring the count to be zero.
    if (++mismatches <= 10)
      ADD_FAILURE() << name << " a=" << hex(a, len) << " b=" << hex(b, len) << " host=" << hex(want, compare_len)
                    << " model=" << hex(got, compare_len);
  }
};

// The ASSERT_EQ inside returns from this helper alone, not from the test that called it. After
// such a failure the caller goes on with its next operands, and the refused case is not added to
// the tally.
void run_int(Tally* t, const IntRow& row, const uint8_t* a, const uint8_t* b, uint32_t len, uint32_t imm = 0,
             HostOp host = nullptr) {
  uint8_t want[16] = {0};
  // An explicit host function wins over the row. Without one, 16 bytes selects the XMM wrapper and
  // any other length the MMX one.
  HostOp h = host ? host : (len == 16 ? row.xmm : row.mmx);
  h(a, b, want);
  X86pSimdVector d = vec(a, len), s = vec(b, len), r;
  ASSERT_EQ(x86p_simd_int(row.op, &d, &s, imm, &r), 1) << row.name;
  t->check(row.name, a, b, len, want, r.bytes, r.length);
}

class SimdOracle : public ::testing::Test {
 protected:
  // The host's SSE instructions take rounding, flush-to-zero and denormals-are-zero from MXCSR, so
  // it is set again before each test; a different value left in the thread would change the
  // expected bits.
  void SetUp() override { _mm_setcsr(0x1F80); }  // round to nearest, all masked, no flushing
};

// Builds one pool of 16-byte vectors and runs pairs from it through every non-shift row at both
// lengths. The 8-byte runs use the first half of the same vectors.
TEST_F(SimdOracle, IntegerOperations) {
  Tally t{"integer"};
  std::mt19937_64 rng(0x5EED0001);
  std::vector<std::vector<uint8_t>> operands;
  for (uint32_t x : kIntLanes)
    for (uint32_t y : kIntLanes) {
      std::vector<uint8_t> v(16);
      // The first two lanes form the 8-byte operand. The third flips the sign bit of both words of
      // y, and the fourth wraps to zero when x is 0xFFFFFFFF.
      uint32_t lanes[4] = {x, y, y ^ 0x80008000u, x + 1};
      memcpy(v.data(), lanes, 16);
      operands.push_back(v);
    }
  for (int i = 0; i < 200; i++) {
    std::vector<uint8_t> v(16);
    uint64_t r[2] = {rng(), rng()};
    memcpy(v.data(), r, 16);
    operands.push_back(v);
  }
  for (const IntRow& row : kIntRows) {
    // A shift reads the low 8 bytes of its source as a single count, and nearly every vector in
    // this pool would be a count far past the lane width.
    if (row.op >= 45 && row.op <= 52) continue;  // shifts take counts below
    // Strides of 3 and 7 thin out the cross product. The pool has 18 * 18 + 200 = 524 vectors,
    // which gives 175 * 75 = 13,125 pairs for each row, run at both lengths.
    for (size_t i = 0; i < operands.size(); i += 3)
      for (size_t j = 0; j < operands.size(); j += 7) {
        run_int(&t, row, operands[i].data(), operands[j].data(), 8);
        run_int(&t, row, operands[i].data(), operands[j].data(), 16);
      }
  }
  EXPECT_EQ(t.mismatches, 0u);
}

TEST_F(SimdOracle, ShiftsByCount) {
  Tally t{"shifts"};
  std::mt19937_64 rng(0x5EED0002);
  for (const IntRow& row : kIntRows) {
    if (row.op < 45 || row.op > 52) continue;
    for (uint32_t x : kIntLanes)
      for (uint64_t count : kShiftCounts) {
        uint8_t a[16], b[16] = {0};
        // x and ~x have opposite sign bits in every word and dword, so the arithmetic right shifts
        // must fill with zeros in one lane and ones in the other, even in the 8-byte form.
        uint32_t lanes[4] = {x, ~x, uint32_t(rng()), x ^ 0x00800080u};
        memcpy(a, lanes, 16);
        // All 64 bits of the count matter. 1ull << 32 has a zero low half, so a count cut to 32
        // bits would leave the lanes as they were, while the host clears them in the logical
        // shifts.
        memcpy(b, &count, 8);
        uint64_t noise = rng();
        memcpy(b + 8, &noise, 8);  // the XMM form reads only the low 8 bytes of the count
        run_int(&t, row, a, b, 8);
        run_int(&t, row, a, b, 16);
      }
  }
  EXPECT_EQ(t.mismatches, 0u);
}

TEST_F(SimdOracle, Shuffles) {
  Tally t{"shuffles"};
  std::mt19937_64 rng(0x5EED0003);
  // These rows hold only the number and the name. Their host pointers are null because the host
  // function depends on the control byte, so each run_int call below passes one.
  const IntRow pshufw{66, "pshufw", nullptr, nullptr}, pshufd{67, "pshufd", nullptr, nullptr};
  // Each control byte appears twice, as a number for the back end and as a template argument for
  // the host, and the two must match. 0x00 repeats lane 0, 0x1B reverses the lanes, 0xE4 keeps
  // them, 0x4E swaps the halves and 0xB1 swaps neighbours.
  const std::pair<uint32_t, HostOp> words[] = {{0x00, mmx_pshufw<0x00>}, {0x1B, mmx_pshufw<0x1B>},
                                               {0xE4, mmx_pshufw<0xE4>}, {0x4E, mmx_pshufw<0x4E>},
                                               {0xB1, mmx_pshufw<0xB1>}, {0xFF, mmx_pshufw<0xFF>}};
  const std::pair<uint32_t, HostOp> dwords[] = {{0x00, xmm_pshufd<0x00>}, {0x1B, xmm_pshufd<0x1B>},
                                                {0xE4, xmm_pshufd<0xE4>}, {0x4E, xmm_pshufd<0x4E>},
                                                {0xB1, xmm_pshufd<0xB1>}, {0x93, xmm_pshufd<0x93>}};
  const std::pair<uint32_t, HostOp> floats[] = {{0x00, xmm_shufps<0x00>}, {0x1B, xmm_shufps<0x1B>},
                                                {0xE4, xmm_shufps<0xE4>}, {0x4E, xmm_shufps<0x4E>},
                                                {0xB1, xmm_shufps<0xB1>}, {0x93, xmm_shufps<0x93>}};
  for (int i = 0; i < 50; i++) {
    uint8_t a[16], b[16];
    uint64_t ra[2] = {rng(), rng()}, rb[2] = {rng(), rng()};
    memcpy(a, ra, 16);
    memcpy(b, rb, 16);
    for (auto [imm, host] : words) run_int(&t, pshufw, a, b, 8, imm, host);
    for (auto [imm, host] : dwords) run_int(&t, pshufd, a, b, 16, imm, host);
    for (auto [imm, host] : floats) {
      // shufps is operation 90 of x86p_simd_float, so it cannot go through run_int, which calls
      // x86p_simd_int. The comparison is spelled out here instead.
      uint8_t want[16];
      host(a, b, want);
      X86pSimdVector d = vec(a, 16), s = vec(b, 16), r;
      ASSERT_EQ(x86p_simd_float(90, &d, &s, imm, &r, nullptr), 1);
      t.check("shufps", a, b, 16, want, r.bytes, 16);
    }
  }
  EXPECT_EQ(t.mismatches, 0u);
}

// Like IntRow, but for x86p_simd_float and with a single host form, since these instructions work
// on XMM registers only.
struct FloatRow {
  uint32_t op;
  const char* name;
  HostOp host;
  // The predicate for the compare rows, where eight rows share one operation number; zero for the
  // others.
  uint32_t imm;
};

// For compares the host's predicate is fixed in the wrapper's text, so the last column must repeat
// the same number: cmpltps is built with "cmpps $1," and its row carries 1. A row that disagreed
// would compare two different predicates.
const FloatRow kFloatRows[] = {
    {68, "addps", xmm_addps, 0},       {69, "subps", xmm_subps, 0},       {70, "mulps", xmm_mulps, 0},
    {71, "divps", xmm_divps, 0},       {72, "minps", xmm_minps, 0},       {73, "maxps", xmm_maxps, 0},
    {74, "sqrtps", xmm_sqrtps, 0},     {75, "addss", xmm_addss, 0},       {76, "subss", xmm_subss, 0},
    {77, "mulss", xmm_mulss, 0},       {78, "divss", xmm_divss, 0},       {79, "minss", xmm_minss, 0},
    {80, "maxss", xmm_maxss, 0},       {81, "sqrtss", xmm_sqrtss, 0},     {82, "andps", xmm_andps, 0},
    {83, "andnps", xmm_andnps, 0},     {84, "orps", xmm_orps, 0},         {85, "xorps", xmm_xorps, 0},
    {91, "unpcklps", xmm_unpcklps, 0}, {92, "unpckhps", xmm_unpckhps, 0},
    {86, "cmpeqps", xmm_cmpeqps, 0},   {86, "cmpltps", xmm_cmpltps, 1},   {86, "cmpleps", xmm_cmpleps, 2},
    {86, "cmpunordps", xmm_cmpunordps, 3}, {86, "cmpneqps", xmm_cmpneqps, 4}, {86, "cmpnltps", xmm_cmpnltps, 5},
    {86, "cmpnleps", xmm_cmpnleps, 6}, {86, "cmpordps", xmm_cmpordps, 7},
    {87, "cmpeqss", xmm_cmpeqss, 0},   {87, "cmpltss", xmm_cmpltss, 1},   {87, "cmpless", xmm_cmpless, 2},
    {87, "cmpunordss", xmm_cmpunordss, 3}, {87, "cmpneqss", xmm_cmpneqss, 4}, {87, "cmpnltss", xmm_cmpnltss, 5},
    {87, "cmpnless", xmm_cmpnless, 6}, {87, "cmpordss", xmm_cmpordss, 7},
};

// Lane pairs: every chosen value against every chosen value, then seeded random bit
// patterns biased toward the special exponents.
std::vector<std::pair<uint32_t, uint32_t>> float_pairs(uint64_t seed) {
  // The 40 chosen values give 1,600 pairs and the random part adds 4,000. The total of 5,600
  // divides by four, so the loops that pack four pairs into a vector leave none over.
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (uint32_t x : kFloats)
    for (uint32_t y : kFloats) pairs.push_back({x, y});
  std::mt19937 rng{uint32_t(seed)};
  auto random_float = [&]() {
    uint32_t v = rng();
    // A second draw picks the bias: about a quarter of the values get a zero exponent, a quarter
    // an all-ones exponent, and the rest stay as drawn.
    switch (rng() % 4) {
      case 0: v &= 0x807FFFFF; break;   // zero exponent: zero or denormal
      case 1: v |= 0x7F800000; break;   // all-ones exponent: infinity or NaN
      default: break;
    }
    return v;
  };
  // A braced list is evaluated from left to right, so the two draws always land in the same
  // members and a seed gives the same pairs on every run.
  for (int i = 0; i < 4000; i++) pairs.push_back({random_float(), random_float()});
  return pairs;
}

TEST_F(SimdOracle, SinglePrecision) {
  Tally t{"float"};
  auto pairs = float_pairs(0x5EED0004);
  for (const FloatRow& row : kFloatRows) {
    // Four consecutive pairs fill the four lanes. In the scalar rows only lane 0 is computed and
    // lanes 1 to 3 must come back from a, so comparing all 16 bytes also checks that they were
    // kept.
    for (size_t i = 0; i + 4 <= pairs.size(); i += 4) {
      uint32_t a[4], b[4];
      for (int k = 0; k < 4; k++) a[k] = pairs[i + k].first, b[k] = pairs[i + k].second;
      uint8_t want[16];
      row.host(reinterpret_cast<uint8_t*>(a), reinterpret_cast<uint8_t*>(b), want);
      X86pSimdVector d = vec(reinterpret_cast<uint8_t*>(a), 16), s = vec(reinterpret_cast<uint8_t*>(b), 16), r;
      ASSERT_EQ(x86p_simd_float(row.op, &d, &s, row.imm, &r, nullptr), 1);
      t.check(row.name, d.bytes, s.bytes, 16, want, r.bytes, 16);
    }
  }
  // The four exported packed functions follow the same rule.
  const std::pair<void (*)(float*, const float*), HostOp> exported[] = {
      {x86p_simd_addps, xmm_addps}, {x86p_simd_subps, xmm_subps}, {x86p_simd_mulps, xmm_mulps},
      {x86p_simd_divps, xmm_divps}};
  for (auto [fn, host] : exported) {
    for (size_t i = 0; i + 4 <= pairs.size(); i += 4) {
      float a[4], b[4];
      for (int k = 0; k < 4; k++) {
        // Copies the bit pattern; a plain assignment would convert the integer's value to a float.
        memcpy(&a[k], &pairs[i + k].first, 4);
        memcpy(&b[k], &pairs[i + k].second, 4);
      }
      uint8_t want[16];
      host(reinterpret_cast<uint8_t*>(a), reinterpret_cast<uint8_t*>(b), want);
      float got[4];
      // The exported functions overwrite their first argument, so they work on a copy and a stays
      // intact for the host call's operands and the failure text.
      memcpy(got, a, 16);
      fn(got, b);
      t.check("packed export", reinterpret_cast<uint8_t*>(a), reinterpret_cast<uint8_t*>(b), 16, want,
              reinterpret_cast<uint8_t*>(got), 16);
    }
  }
  EXPECT_EQ(t.mismatches, 0u);
}

// Runs the real compare and returns the flags as an EFLAGS word. COMISS and UCOMISS set the same
// flags and differ only in whether a quiet NaN signals an invalid operation, which is masked here.
uint32_t host_comiss(uint32_t a, uint32_t b, bool unordered_quiet) {
  // Moves the raw bits into the register without numeric conversion, so NaN payloads survive.
  __m128 x = _mm_castsi128_ps(_mm_cvtsi32_si128(int(a)));
  __m128 y = _mm_castsi128_ps(_mm_cvtsi32_si128(int(b)));
  // lahf writes the flags to AH alone; the shift by 8 then brings them down to bits 0 to 7.
  uint32_t ah = 0;
  if (unordered_quiet)
    asm volatile("ucomiss %2, %1\n\tlahf\n\tshr $8, %0" : "+a"(ah) : "x"(x), "x"(y) : "cc");
  else
    asm volatile("comiss %2, %1\n\tlahf\n\tshr $8, %0" : "+a"(ah) : "x"(x), "x"(y) : "cc");
  // 0x45 keeps bits 0, 2 and 6. The 0x202 adds the always-set bit 1 and the interrupt flag, which
  // x86p_eflags is expected to report too. Greater gives 0x202, less 0x203, equal 0x242 and
  // unordered 0x247.
  return 0x202 | (ah & 0x45);  // CF PF ZF; COMISS clears OF, SF and AF
}

TEST_F(SimdOracle, CompareToFlags) {
  Tally t{"comiss"};
  for (auto [a, b] : float_pairs(0x5EED0005)) {
    for (uint32_t op : {88u, 89u}) {
      uint8_t ab[16] = {0}, bb[16] = {0};
      memcpy(ab, &a, 4);
      memcpy(bb, &b, 4);
      X86pSimdVector d = vec(ab, 16), s = vec(bb, 16), r;
      // The answer of these two operations is read from the flags argument, not from r. It starts
      // cleared for every case, so nothing carries over from the previous pair.
      X86pLazyFlags flags{};
      ASSERT_EQ(x86p_simd_float(op, &d, &s, 0, &r, &flags), 1);
      uint32_t want = host_comiss(a, b, op == 89), got = x86p_eflags(&flags);
      // The whole 32-bit word is compared, so a stray OF, SF or AF counts as a mismatch too.
      t.check(op == 88 ? "comiss" : "ucomiss", ab, bb, 4, reinterpret_cast<uint8_t*>(&want),
              reinterpret_cast<uint8_t*>(&got), 4);
    }
  }
  EXPECT_EQ(t.mismatches, 0u);
}

TEST_F(SimdOracle, Conversions) {
  Tally t{"conversions"};
  std::vector<uint32_t> floats(kFloats, kFloats + kFloatCount);
  // Halfway cases and the last floats on either side of the 32-bit range.
  for (uint32_t v : {0x3FC00000u, 0x40200000u, 0xC0200000u, 0x40600000u, 0x4EFFFFFFu, 0xCEFFFFFFu, 0x4F000001u,
                     0xCF000000u, 0xCF000001u, 0x3F7FFFFFu, 0xBF7FFFFFu})
    floats.push_back(v);
  std::mt19937 rng(0x5EED0006);
  for (int i = 0; i < 3000; i++) floats.push_back(rng());
  for (uint32_t f : floats) {
    uint8_t fb[16] = {0};
    memcpy(fb, &f, 4);
    memcpy(fb + 4, &f, 4);
    fb[7] ^= 0x80;  // second lane: the value with its sign flipped
    __m128 x;
    memcpy(&x, fb, 16);
    // 94 rounds by MXCSR and 95 truncates. 1.5 gives 2 and 1, while 2.5 gives 2 from both because
    // ties go to even. 0x4F000000 is 2^31, which does not fit, and the host answers 0x80000000.
    for (uint32_t op : {94u, 95u}) {
      int32_t want;
      if (op == 94)
        asm("cvtss2si %1, %0" : "=r"(want) : "x"(x));
      else
        asm("cvttss2si %1, %0" : "=r"(want) : "x"(x));
      X86pSimdVector d{}, s = vec(fb, 4), r;
      // The destination is a 32-bit general register, so its length is 4 although the source comes
      // from an XMM register.
      d.length = 4;
      ASSERT_EQ(x86p_simd_float(op, &d, &s, 0, &r, nullptr), 1);
      // Checked on its own because the comparison below always covers four bytes and would not
      // notice a wrong result length.
      EXPECT_EQ(r.length, 4u);
      t.check(op == 94 ? "cvtss2si" : "cvttss2si", fb, fb, 4, reinterpret_cast<uint8_t*>(&want), r.bytes, 4);
    }
    // The packed forms convert the two low lanes into one 8-byte MMX result, so the value and its
    // negation are checked together.
    for (uint32_t op : {97u, 98u}) {
      uint64_t want;
      if (op == 97)
        asm volatile("cvtps2pi %1, %%mm0\n\tmovq %%mm0, %0\n\temms" : "=m"(want) : "x"(x) : "mm0");
      else
        asm volatile("cvttps2pi %1, %%mm0\n\tmovq %%mm0, %0\n\temms" : "=m"(want) : "x"(x) : "mm0");
      X86pSimdVector d{}, s = vec(fb, 16), r;
      d.length = 8;
      ASSERT_EQ(x86p_simd_float(op, &d, &s, 0, &r, nullptr), 1);
      EXPECT_EQ(r.length, 8u);
      t.check(op == 97 ? "cvtps2pi" : "cvttps2pi", fb, fb, 8, reinterpret_cast<uint8_t*>(&want), r.bytes, 8);
    }
  }
  // Integer to single: every chosen lane and random ones, rounded to nearest.
  std::vector<uint32_t> ints(kIntLanes, kIntLanes + sizeof(kIntLanes) / 4);
  // These sit around rounding points. 16777217 is halfway between two floats and goes to the even
  // one, 16777216, while 16777219 goes up to 16777220. 0x7FFFFFC0 is a tie that rounds up to 2^31,
  // and 0x7FFFFFBF, one less, rounds down to 2^31 - 128.
  for (uint32_t v : {16777217u, 16777219u, 0x7FFFFFC0u, 0x7FFFFFBFu, 0x80000041u, 33554435u}) ints.push_back(v);
  for (int i = 0; i < 3000; i++) ints.push_back(rng());
  for (uint32_t v : ints) {
    uint8_t db[16];
    for (int i = 0; i < 16; i++) db[i] = uint8_t(0xA0 + i);  // lanes that must be kept
    uint8_t sb[16] = {0};
    memcpy(sb, &v, 4);
    // The second integer is the complement of the first, so swapped or repeated lanes in the
    // packed conversion show up.
    uint32_t v2 = ~v;
    memcpy(sb + 4, &v2, 4);
    __m128 x;
    memcpy(&x, db, 16);
    // Taken before the scalar conversion, which overwrites lane 0 of x in place; the packed
    // conversion needs the untouched pattern.
    __m128 y = x;
    asm("cvtsi2ssl %1, %0" : "+x"(x) : "r"(v));
    uint64_t pair;
    memcpy(&pair, sb, 8);
    asm volatile("movq %1, %%mm0\n\tcvtpi2ps %%mm0, %0\n\temms" : "+x"(y) : "m"(pair) : "mm0");
    // One destination serves both operations. The scalar form must replace only lane 0 and the
    // packed form lanes 0 and 1, leaving the 0xA0 pattern in the rest.
    X86pSimdVector d = vec(db, 16), s4 = vec(sb, 4), s8 = vec(sb, 8), r;
    ASSERT_EQ(x86p_simd_float(93, &d, &s4, 0, &r, nullptr), 1);
    t.check("cvtsi2ss", db, sb, 16, reinterpret_cast<uint8_t*>(&x), r.bytes, 16);
    ASSERT_EQ(x86p_simd_float(96, &d, &s8, 0, &r, nullptr), 1);
    t.check("cvtpi2ps", db, sb, 16, reinterpret_cast<uint8_t*>(&y), r.bytes, 16);
  }
  EXPECT_EQ(t.mismatches, 0u);
}

// Checks against written-out constants with no host instruction, so it does not need the fixture's
// MXCSR setting.
TEST(SimdFloat, NamedEdgeCases) {
  auto f = [](uint32_t u) {
    float x;
    memcpy(&x, &u, 4);
    return x;
  };
  auto u = [](float x) {
    uint32_t b;
    memcpy(&b, &x, 4);
    return b;
  };
  // The third argument is the computed result, used when neither operand is a NaN. Here the first
  // operand is a signalling NaN, and it comes back with bit 22 set and its payload kept:
  // 0x7F800001 becomes 0x7FC00001.
  EXPECT_EQ(u(x86p_sse_nan_result(f(0x7F800001), f(0x3F800000), 0.0f)), 0x7FC00001u);
  EXPECT_EQ(u(x86p_sse_nan_result(f(0x3F800000), f(0xFF800001), 0.0f)), 0xFFC00001u);
  // Neither infinity is a NaN but the result is, so the default NaN is expected in place of the
  // 0x7FC00000 passed in.
  EXPECT_EQ(u(x86p_sse_nan_result(f(0x7F800000), f(0xFF800000), f(0x7FC00000))), kX86pSseDefaultNan);
  EXPECT_EQ(u(x86p_sse_nan_result(1.0f, 2.0f, 3.0f)), u(3.0f));

  // MINSS: a NaN destination gives the source; a NaN source comes back unchanged.
  uint32_t nan_dst[4] = {0x7FC00000, 1, 2, 3}, one[4] = {0x3F800000, 0, 0, 0}, snan[4] = {0x7F800001, 0, 0, 0};
  X86pSimdVector d = vec(reinterpret_cast<uint8_t*>(nan_dst), 16), s = vec(reinterpret_cast<uint8_t*>(one), 16), r;
  ASSERT_EQ(x86p_simd_float(79, &d, &s, 0, &r, nullptr), 1);
  uint32_t lanes[4];
  memcpy(lanes, r.bytes, 16);
  EXPECT_EQ(lanes[0], 0x3F800000u);
  // The scalar minimum must leave the upper lanes of the destination alone, even when lane 0 is
  // taken from the source.
  EXPECT_EQ(lanes[3], 3u);
  d = vec(reinterpret_cast<uint8_t*>(one), 16);
  s = vec(reinterpret_cast<uint8_t*>(snan), 16);
  ASSERT_EQ(x86p_simd_float(79, &d, &s, 0, &r, nullptr), 1);
  memcpy(lanes, r.bytes, 16);
  // The quiet bit stays clear: minimum passes the source through, whereas x86p_sse_nan_result
  // above turned the same NaN into 0x7FC00001.
  EXPECT_EQ(lanes[0], 0x7F800001u);

  EXPECT_EQ(x86p_simd_float(67, &d, &s, 0, &r, nullptr), 0);  // not a float operation
  EXPECT_EQ(x86p_simd_float(99, &d, &s, 0, &r, nullptr), 0);
  // Each entry point returns 0 for numbers outside its own set. 68 is addps, which belongs to the
  // float side, just as 67 above is pshufd on the integer side; 64 lies just past psadbw, the last
  // row of kIntRows.
  EXPECT_EQ(x86p_simd_int(68, &d, &s, 0, &r), 0);
  EXPECT_EQ(x86p_simd_int(64, &d, &s, 0, &r), 0);
}

}  // namespace
