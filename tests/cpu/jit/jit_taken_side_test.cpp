// Loops whose way round is the taken side of a forward conditional branch (the fall-through
// leaves the loop for code that comes back to the branch's target), ending in a JMP or a
// conditional branch back to their start, against the hardware. Each case runs through the
// recompiler and natively (the jit_x87_oracle32 runner) and must end with the same
// registers, x87 state and data window: x87 values carried across the branch and round the
// loop, the flags of the compare read on both sides of the branch, the fall-through side
// taken now and then, and a memory fault on the taken side.
#include "cpu/jit/jit_harness.h"
#include "cpu/jit/jit_x87_diff.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes rel32(uint8_t op0, int op1, int32_t rel) {
  Bytes out = {op0};
  if (op1 >= 0) out.push_back(uint8_t(op1));
  for (int i = 0; i < 4; i++) out.push_back(uint8_t(uint32_t(rel) >> (8 * i)));
  return out;
}

constexpr int kEcx = 1;
constexpr uint32_t kPointers = 0xC00;  // a guest address per trip (ECX = k reads entry k)

// How the way round ends.
enum Latch { kJmpHome, kJnzHome };

// mov ecx, n; head; jmp L; C: cold; jmp T; L: body; test; jcc T; F: jmp C; T: hot;
// dec ecx; then either jz D; jmp L or jnz L; D: tail; hlt. The fall-through F leaves the
// loop (its JMP back to C does not lead to L); C, the fall-through's work, rejoins at T.
Bytes latch_loop(uint32_t n, const Bytes& head, const Bytes& cold, const Bytes& body, const Bytes& test, uint8_t cc,
                 const Bytes& hot, Latch latch, const Bytes& tail) {
  const int32_t c_len = int32_t(cold.size()) + 5, jcc_len = 6, f_len = 5;
  const int32_t l_len = int32_t(body.size() + test.size()) + jcc_len;
  const int32_t t_len = int32_t(hot.size()) + 1 + (latch == kJmpHome ? 6 + 5 : 6);
  // Offsets from C.
  const int32_t L = c_len, F = L + l_len, T = F + f_len, D = T + t_len;
  Bytes out = join({{0xB9, uint8_t(n), uint8_t(n >> 8), 0, 0}, head, rel32(0xE9, -1, c_len)});
  out = join({out, cold, rel32(0xE9, -1, T - c_len)});
  out = join({out, body, test, rel32(0x0F, 0x80 | cc, T - (F))});
  out = join({out, rel32(0xE9, -1, -(F + f_len))});
  out = join({out, hot, {0x49}});
  if (latch == kJmpHome) {
    const int32_t jz_end = T + int32_t(hot.size()) + 1 + 6;
    out = join({out, rel32(0x0F, 0x84, D - jz_end), rel32(0xE9, -1, L - (jz_end + 5))});
  } else {
    out = join({out, rel32(0x0F, 0x85, L - D)});
  }
  return join({out, tail, {kHlt}});
}

struct LayoutCase {
  const char* name;
  Bytes code;
  uint32_t fault_trip;  // 0: none; k: the trip with ECX = k reads address 0x10
};

std::vector<LayoutCase> cases() {
  const Bytes fldz = {0xD9, 0xEE}, fld1 = {0xD9, 0xE8};
  // The sum in ST(0), the count of cold trips in ST(1): x87 values live across the branch.
  const Bytes x87_head = join({fldz, fldz});
  const Bytes x87_body = join({mi(0xDD, 0, kEcx, 3, kF64), {0xDE, 0xC1}});  // fld [x + ecx*8]; faddp
  // C reads the compare's flags first (CF and ZF of the way out), then counts in ST(1).
  const Bytes x87_cold = {0x83, 0xD6, 0x00, 0x0F, 0x94, 0xC0, 0x01, 0xC7, 0xD9, 0xE8, 0xDE, 0xC2};
  // adc esi, 0; sete al; add edi, eax; fld1; faddp st(2), st
  // T reads CF first: adc edx, 0; then lea edi, [edi + ecx*2].
  const Bytes hot = {0x83, 0xD2, 0x00, 0x8D, 0x3C, 0x4F};
  // mov eax, ecx; and eax, 3; cmp eax, 2: jne T leaves for F one trip in four.
  const Bytes every_fourth = {0x89, 0xC8, 0x83, 0xE0, 0x03, 0x83, 0xF8, 0x02};
  // cmp ecx, 5: jne T leaves for F once.
  const Bytes once = {0x83, 0xF9, 0x05};
  const Bytes x87_tail = join({m(0xDD, 3, kOut), m(0xDD, 3, kOut + 8)});
  // An integer loop: add esi, [ebx + ecx*4 + kI32]; the cold side counts in ebp.
  const Bytes int_body = mi(0x03, 6, kEcx, 2, kI32);
  const Bytes int_cold = {0x83, 0xD6, 0x00, 0x0F, 0x94, 0xC0, 0x01, 0xC5};  // adc esi, 0; sete al; add ebp, eax
  // The pointer of the trip (mov eax, [ebx + ecx*4 + kPointers]), then fld qword [eax]; faddp st(2).
  const Bytes loads_pointer = join({{0x8B, 0x84, 0x8B}, {uint8_t(kPointers), uint8_t(kPointers >> 8), 0, 0},
                                    {0xDD, 0x00, 0xDE, 0xC2}});
  std::vector<LayoutCase> out;
  for (Latch latch : {kJmpHome, kJnzHome}) {
    const bool jmp = latch == kJmpHome;
    out.push_back({jmp ? "x87 sum carried, the way round a JMP home" : "x87 sum carried, the way round a JNZ home",
                   cat({latch_loop(24, x87_head, x87_cold, x87_body, every_fourth, 5, hot, latch, x87_tail)}), 0});
    out.push_back({jmp ? "x87 sum, the fall-through taken once, JMP home"
                       : "x87 sum, the fall-through taken once, JNZ home",
                   cat({latch_loop(20, x87_head, x87_cold, x87_body, once, 5, hot, latch, x87_tail)}), 0});
    out.push_back({jmp ? "integer sums, JMP home" : "integer sums, JNZ home",
                   cat({latch_loop(30, {}, int_cold, int_body, every_fourth, 5, hot, latch, {})}), 0});
    out.push_back({jmp ? "a memory fault on the taken side, JMP home" : "a memory fault on the taken side, JNZ home",
                   cat({latch_loop(12, join({fldz, fld1}), x87_cold, x87_body, every_fourth, 5,
                                   join({hot, loads_pointer}), latch, x87_tail)}),
                   7});
  }
  // Two values carried round, the body storing the next into the deeper one (fld [x +
  // ecx*8]; fcom st(1); fstp st(2)) and the taken side negating the first: kept at one value the
  // loop would store the second into the record each trip, so it carries both. Entered with
  // one value only, the first trip stores into the empty register below it.
  // (The taken side adds with no carry: an ADC would put the mirror away.)
  const Bytes stores_below = join({mi(0xDD, 0, kEcx, 3, kF64), {0xD8, 0xD1, 0xDD, 0xDA}});
  const Bytes negates = {0x8D, 0x3C, 0x4F, 0xD9, 0xE0};  // lea edi, [edi + ecx*2]; fchs
  for (Latch latch : {kJmpHome, kJnzHome}) {
    const bool jmp = latch == kJmpHome;
    out.push_back({jmp ? "two values carried, the next stored below them, JMP home"
                       : "two values carried, the next stored below them, JNZ home",
                   cat({latch_loop(20, join({fldz, fld1}), x87_cold, stores_below, every_fourth, 5, negates,
                                   latch, x87_tail)}),
                   0});
    out.push_back({jmp ? "the next stored below, one value at the way in, JMP home"
                       : "the next stored below, one value at the way in, JNZ home",
                   cat({latch_loop(20, fld1, x87_cold, stores_below, every_fourth, 5, negates, latch,
                                   x87_tail)}),
                   0});
  }
  // The branch on the status word of an x87 compare, as horner's evaluation has it: fcom
  // st(1); fnstsw ax; test ah, 45h; jz T (ST(0) > ST(1)), the cold side on the others.
  out.push_back({"a branch on an x87 compare's status word",
                 cat({latch_loop(16, join({fldz, m(0xDD, 0, kF64 + 8)}),
                                 {0xD9, 0xE8, 0xDE, 0xC2},  // fld1; faddp st(2)
                                 join({{0xD9, 0xC1}, mi(0xDC, 0, kEcx, 3, kF64)}),  // fld st(1); fadd [x + ecx*8]
                                 {0xD8, 0xD1, 0xDF, 0xE0, 0xDD, 0xD9, 0xF6, 0xC4, 0x45},  // fcom; fnstsw; fstp st(1); test
                                 4, {0x89, 0xC2}, kJmpHome, x87_tail)}),  // jz T; T: mov edx, eax
                 0});
  return out;
}

// Each case on the bounded view and on the view the game runs on; over the full view a
// guest fault is the host's own, so the fault cases run on the bounded view only.
TEST(JitTakenSide, LoopsAgainstTheHardware) {
  for (bool full_view : {false, true}) {
    for (const LayoutCase& c : cases()) {
      if (full_view && c.fault_trip) continue;
      Jit jit(full_view);
      Snippet s;
      std::mt19937 rng(5);
      fill_pool(s, rng);
      for (uint32_t k = 0; k < 64; k++) {
        uint32_t address = k == c.fault_trip && k ? 0x10u : X87_ORACLE_DATA + kF64 + 8 * (k % 32);
        memcpy(&s.data[kPointers + 4 * k], &address, 4);
      }
      s.code = c.code;
      int status = -1;
      EXPECT_EQ(differ(jit, s, false, kStatusCompared, &status), "") << c.name << (full_view ? " (full view)" : "");
      EXPECT_EQ(status == kRunMemoryFault, c.fault_trip != 0) << c.name;
    }
  }
}

// The flags of the SUB before the branch out of the loop and the JMP home reach the record
// whole wherever the run runs out of transfers: kCode: L: mov
// eax, ecx; and eax, 3; cmp ecx, 5; jne T; F: hlt; T: adc edx, 0; add esi, ecx;
// sub ecx, 1; jz D; jmp L; D: hlt. Each run out of transfers stops at L with SUB's flags;
// run on in pieces, the loop ends as one run does.
TEST(JitTakenSide, HeldFlagsReachTheRecordOutOfTransfers) {
  const std::vector<uint8_t> code = {0x89, 0xC8, 0x83, 0xE0, 0x03, 0x83, 0xF9, 0x05, 0x0F, 0x85, 0x01, 0x00,
                                     0x00, 0x00, kHlt, 0x83, 0xD2, 0x00, 0x01, 0xCE, 0x83, 0xE9, 0x01, 0x74,
                                     0x05, 0xE9, 0xE2, 0xFF, 0xFF, 0xFF, kHlt};
  constexpr uint32_t kLoop = JitGuest::kCode, kOut = kLoop + 14, kDone = kLoop + 30;
  // The flags of SUB ecx, 1 that left `r` in ecx.
  auto sub_flags = [](uint32_t r) {
    uint32_t a = r + 1;
    uint32_t f = (r == 0xFFFFFFFFu ? 1u : 0u) | (__builtin_parity(r & 0xFF) ? 0u : 4u) | ((a ^ 1 ^ r) & 0x10u) |
                 (r == 0 ? 0x40u : 0u) | (r >> 31 ? 0x80u : 0u) | (((a ^ 1) & (a ^ r)) >> 31 ? 0x800u : 0u);
    return f;
  };
  for (uint32_t start : {40u, 3u}) {
    for (uint64_t budget : {1u, 2u, 3u, 7u, 1000u}) {
      JitGuest g;
      ASSERT_NE(g.engine, nullptr) << g.msg;
      g.put(kLoop, code);
      g.cpu.ecx = start;
      int status = kRunBudget;
      for (int k = 0; k < 400 && status == kRunBudget; k++) {
        status = g.run(budget);
        if (status != kRunBudget || g.cpu.eip != kLoop || g.cpu.ecx == start) continue;
        EXPECT_EQ(x86p_eflags(&g.cpu.flags) & 0x8D5u, sub_flags(g.cpu.ecx))
            << "start " << start << " budget " << budget << " at ecx " << g.cpu.ecx;
      }
      ASSERT_EQ(status, kRunUnsupported) << g.msg;
      // From 40 the loop leaves at F with ecx 5 (the sum of 40..6); from 3 it runs out at D.
      EXPECT_EQ(g.cpu.eip, start == 40 ? kOut : kDone);
      EXPECT_EQ(g.cpu.ecx, start == 40 ? 5u : 0u);
      EXPECT_EQ(g.cpu.esi, start == 40 ? (40u * 41 - 5 * 6) / 2 : 6u);
      EXPECT_EQ(g.cpu.edx, start == 40 ? 0u : 3u) << "CF of cmp ecx, 5 read on the taken side";
    }
  }
}

}  // namespace
