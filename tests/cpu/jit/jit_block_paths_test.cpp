// Recompiler block paths: blocks that run on past conditional branches and short forward
// jumps, loops back to a block's own start or to a head inside it, lazy-flag stores held
// back to a branch,
// narrow registers in the register cache, chain links under a changed stop address, and
// calls into the stop address.
#include <gtest/gtest.h>

#include "cpu/jit/jit_harness.h"

namespace {

constexpr uint8_t kHlt = 0xF4;
constexpr uint32_t kCode = JitGuest::kCode;

// The run's stop address, and how many times the engine saw the guest arrive there.
uint32_t g_stop;
int g_at_stop;

// Runs g under the stop address g_stop, counting in g_at_stop every arrival there that goes
// through the engine.
void count_arrivals_at_the_stop(JitGuest& g) {
  g_at_stop = 0;
  x86p_jit_engine_set_run_stop(g.engine, [](void*) -> uint32_t { return g_stop; }, g.msg, sizeof g.msg);
  x86p_jit_engine_set_intercept(
      g.engine,
      [](X86pCpu* cpu, void*, void*) -> int {
        if (cpu->eip == g_stop) g_at_stop++;
        return 0;
      },
      nullptr);
}

// One run from kCode with `run_stop` as the run's stop address, EAX 0 and the stack empty,
// its arrivals at the stop counted afresh; it ends at the HLT.
void run_from_code_stopping_at(JitGuest& g, uint32_t run_stop) {
  g_stop = run_stop;
  g_at_stop = 0;
  g.cpu.eip = kCode;
  g.cpu.eax = 0;
  g.cpu.esp = JitGuest::kStackTop;
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
}

// mov ecx, 100; L: inc eax; dec ecx; jnz L; hlt. The block at L loops in place: each trip
// still counts as one transfer against the budget and the state is whole when it runs out.
TEST(JitBlockPaths, LoopInPlaceKeepsTheBudget) {
  JitGuest g;
  g.put(kCode, {0xB9, 100, 0, 0, 0, 0x40, 0x49, 0x75, 0xFC, kHlt});
  EXPECT_EQ(g.run(10), kRunBudget);
  // Block one (at kCode) made the first trip; nine more blocks are nine more trips.
  EXPECT_EQ(g.cpu.ecx, 90u);
  EXPECT_EQ(g.cpu.eax, 10u);
  EXPECT_EQ(g.cpu.eip, kCode + 5);
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.cpu.ecx, 0u);
  EXPECT_EQ(g.cpu.eax, 100u);
  EXPECT_EQ(g.cpu.eip, kCode + 9);
  // dec ecx wrote ZF last: the record holds it at the HLT.
  EXPECT_NE(x86p_eflags(&g.cpu.flags) & 0x40, 0u);
}

// mov ecx, 100; xor eax, eax; L: add eax, ecx; dec ecx; test ecx, ecx; jnz L; hlt. The
// loop's registers stay in cache registers round it (at the inner head of the first block,
// at the start of the block at L): out of transfers at any trip the record holds them
// whole (eax + the sum of 1..ecx stays 5050), and the run goes on from there.
TEST(JitBlockPaths, LoopRegistersKeptBackReachTheRecordOutOfTransfers) {
  for (uint64_t budget = 1; budget <= 12; budget++) {
    JitGuest g;
    g.put(kCode, {0xB9, 100, 0, 0, 0, 0x31, 0xC0, 0x01, 0xC8, 0x49, 0x85, 0xC9, 0x75, 0xF9, kHlt});
    int status = kRunBudget;
    for (int k = 0; k < 200 && status == kRunBudget; k++) {
      status = g.run(budget);
      ASSERT_EQ(g.cpu.eax + g.cpu.ecx * (g.cpu.ecx + 1) / 2, 5050u) << "budget " << budget << ", run " << k;
    }
    EXPECT_EQ(status, kRunUnsupported) << g.msg;
    EXPECT_EQ(g.cpu.eax, 5050u) << "budget " << budget;
    EXPECT_EQ(g.cpu.eip, kCode + 14);
  }
}

// mov eax, 0; xor ecx, ecx; L: adc eax, 7; inc ecx; cmp ecx, 5; jne L; hlt. L is a loop
// head inside the block, and its ADC reads the carry of the CMP the branch back held back:
// the branch must store it on its way back (CF = 0 on the first trip, 1 on the others).
TEST(JitBlockPaths, InnerLoopHeadReadsTheCarryOfTheBranchBack) {
  JitGuest g;
  g.put(kCode, {0xB8, 0, 0, 0, 0, 0x31, 0xC9, 0x83, 0xD0, 0x07, 0x41, 0x83, 0xF9, 0x05, 0x75, 0xF7, kHlt});
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.cpu.eax, 5u * 7u + 4u);
  EXPECT_EQ(g.cpu.ecx, 5u);
  EXPECT_EQ(g.cpu.eip, kCode + 16);
}

// mov esi, 0; O: mov ecx, 4; I: add esi, ecx; dec ecx; jnz I; inc edx; cmp edx, 3; jne O;
// hlt. The block at the start loops at I inside it and leaves for O; the block at O loops
// at I inside it and at its own start. Run whole and in short runs of transfers.
TEST(JitBlockPaths, NestedLoopsInOneBlock) {
  for (uint64_t budget : {uint64_t(1000), uint64_t(3)}) {
    JitGuest g;
    g.put(kCode, {0xBE, 0, 0, 0, 0, 0xB9, 4, 0, 0, 0, 0x01, 0xCE, 0x49, 0x75, 0xFB, 0x42, 0x83, 0xFA, 0x03, 0x75, 0xF0,
                  kHlt});
    int status = kRunBudget;
    for (int k = 0; k < 100 && status == kRunBudget; k++) status = g.run(budget);
    EXPECT_EQ(status, kRunUnsupported) << g.msg;
    EXPECT_EQ(g.cpu.esi, 3u * (4 + 3 + 2 + 1)) << "budget " << budget;
    EXPECT_EQ(g.cpu.edx, 3u);
    EXPECT_EQ(g.cpu.ecx, 0u);
    EXPECT_EQ(g.cpu.eip, kCode + 21);
  }
}

// mov ecx, N; mov edx, 5; fld1; fld1; cmp ecx, 5 (or cmp ecx, edx); faddp; jne +1; inc
// eax; hlt. The compare's flags are held back past the FADDP to the branch, where the x87
// state is written back and synced first (calls that leave the lazy-flag record alone):
// the branch must still go by the compare.
TEST(JitBlockPaths, CompareHeldPastX87WorkToABranchAfterASync) {
  struct Case {
    uint8_t ecx;
    bool with_register;
    uint32_t eax;
  };
  for (const Case& k : {Case{5, false, 1}, Case{4, false, 0}, Case{5, true, 1}, Case{6, true, 0}}) {
    JitGuest g;
    std::vector<uint8_t> code = {0xB9, k.ecx, 0, 0, 0, 0xBA, 5, 0, 0, 0, 0xD9, 0xE8, 0xD9, 0xE8};
    if (k.with_register) code.insert(code.end(), {0x39, 0xD1});
    else code.insert(code.end(), {0x83, 0xF9, 0x05});
    code.insert(code.end(), {0xDE, 0xC1, 0x75, 0x01, 0x40, kHlt});
    g.put(kCode, code);
    EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
    EXPECT_EQ(g.cpu.eax, k.eax) << "ecx " << int(k.ecx) << (k.with_register ? ", cmp ecx, edx" : ", cmp ecx, 5");
    EXPECT_EQ(g.cpu.eip, kCode + code.size() - 1);
  }
}

// A loop whose block is also the run's stop address: the in-place loop stops there.
TEST(JitBlockPaths, LoopInPlaceStopsAtTheStopAddress) {
  JitGuest g;
  g_stop = kCode + 5;
  count_arrivals_at_the_stop(g);
  g.put(kCode, {0xB9, 5, 0, 0, 0, 0x40, 0x49, 0x75, 0xFC, kHlt});
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.cpu.eax, 5u);
  EXPECT_EQ(g_at_stop, 4) << "every arrival at the stop address goes through the engine";
}

// The same at a loop head inside a block translated before a run stopped there (the run
// drops the block, and its next translation tests the stop address at the branch back),
// whose body keeps the registers it writes in cache registers round the loop: they reach
// the record on the way out to the engine. mov ecx, 5; xor eax, eax; L: add eax,
// ecx; dec ecx; test ecx, ecx; jnz L; hlt (eax + the sum of 1..ecx stays 15 at every
// arrival at L).
TEST(JitBlockPaths, InnerLoopStopsAtTheStopAddressWithItsRegistersStored) {
  JitGuest g;
  static uint32_t stop;
  stop = JitGuest::kStop;
  x86p_jit_engine_set_run_stop(g.engine, [](void*) -> uint32_t { return stop; }, g.msg, sizeof g.msg);
  static int at_stop, whole;
  at_stop = whole = 0;
  x86p_jit_engine_set_intercept(
      g.engine,
      [](X86pCpu* cpu, void*, void*) -> int {
        if (cpu->eip != stop) return 0;
        at_stop++;
        if (cpu->eax + cpu->ecx * (cpu->ecx + 1) / 2 == 15) whole++;
        return 0;
      },
      nullptr);
  g.put(kCode, {0xB9, 5, 0, 0, 0, 0x31, 0xC0, 0x01, 0xC8, 0x49, 0x85, 0xC9, 0x75, 0xF9, kHlt});
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  stop = kCode + 7;
  g.cpu.eip = kCode;
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.cpu.eax, 15u);
  EXPECT_EQ(g.cpu.ecx, 0u);
  EXPECT_EQ(at_stop, 4) << "every arrival at the stop address goes through the engine";
  EXPECT_EQ(whole, at_stop) << "the record holds the loop's registers at each arrival";
}

// Links made under one stop address are dropped when a run has another: a transfer into
// the new stop address goes through the engine, not straight along the old link.
TEST(JitBlockPaths, ChangedStopAddressDropsLinks) {
  JitGuest g;
  static uint32_t stop;
  stop = JitGuest::kStop;
  x86p_jit_engine_set_run_stop(g.engine, [](void*) -> uint32_t { return stop; }, g.msg, sizeof g.msg);
  static int at_target;
  const uint32_t target = kCode + 0x4000;  // beyond the span a block runs on through
  at_target = 0;
  x86p_jit_engine_set_intercept(
      g.engine,
      [](X86pCpu* cpu, void*, void*) -> int {
        if (cpu->eip == kCode + 0x4000) at_target++;
        return 0;
      },
      nullptr);
  // inc eax; jmp target; at target: inc ebx; hlt
  uint32_t rel = target - (kCode + 6);
  g.put(kCode, {0x40, 0xE9, uint8_t(rel), uint8_t(rel >> 8), uint8_t(rel >> 16), uint8_t(rel >> 24)});
  g.put(target, {0x43, kHlt});
  for (int i = 0; i < 3; i++) {
    g.cpu.eip = kCode;
    EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  }
  EXPECT_GE(g.stats().chain_links, 1u);
  int before = at_target;
  stop = target;
  g.cpu.eip = kCode;
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(at_target, before + 1);
  EXPECT_EQ(g.cpu.eax, 4u);
  EXPECT_EQ(g.cpu.ebx, 4u);
}

// An indirect CALL that goes to T and U by turns, T the run's stop address: the front
// table, which links such a site's slot to each target it finds, never links it to T, so
// every arrival there goes through the engine; so too after a run under another stop
// address linked the site to T. mov ecx, 6; mov edx, T; L: call edx; xor edx, T ^ U; dec
// ecx; jnz L; hlt; T: inc eax; ret; U: add eax, 0x100; ret.
TEST(JitBlockPaths, IndirectCallIntoTheStopAddressGoesThroughTheEngine) {
  JitGuest g;
  const uint32_t t = kCode + 0x40, u = kCode + 0x80, x = t ^ u;
  count_arrivals_at_the_stop(g);
  g.put(kCode, {0xB9, 6, 0, 0, 0, 0xBA, uint8_t(t), uint8_t(t >> 8), uint8_t(t >> 16), uint8_t(t >> 24), 0xFF, 0xD2,
                0x81, 0xF2, uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24), 0x49, 0x75, 0xF5, kHlt});
  g.put(t, {0x40, 0xC3});
  g.put(u, {0x05, 0x00, 0x01, 0x00, 0x00, 0xC3});
  for (uint32_t first_stop : {t, JitGuest::kStop}) {
    for (uint32_t run_stop : {first_stop, t}) {
      run_from_code_stopping_at(g, run_stop);
      EXPECT_EQ(g.cpu.eax, 0x303u);
      if (run_stop == t) {
        EXPECT_EQ(g_at_stop, 3) << "every arrival at the stop address goes through the engine";
      }
    }
  }
}

// The same for a direct CALL, which a block otherwise runs on through into its callee: never
// into the run's stop address, and a run that stops at a callee some block ran on into drops
// that block first. mov ecx, 6; L: call f; dec ecx; jnz L; hlt; f: inc eax; ret.
TEST(JitBlockPaths, DirectCallIntoTheStopAddressGoesThroughTheEngine) {
  const uint32_t f = kCode + 0x40;
  const uint32_t rel = f - (kCode + 10);
  for (uint32_t first_stop : {f, JitGuest::kStop}) {
    JitGuest g;
    count_arrivals_at_the_stop(g);
    g.put(kCode, {0xB9, 6, 0, 0, 0, 0xE8, uint8_t(rel), uint8_t(rel >> 8), uint8_t(rel >> 16), uint8_t(rel >> 24),
                  0x49, 0x75, 0xF8, kHlt});
    g.put(f, {0x40, 0xC3});
    for (uint32_t run_stop : {first_stop, f}) {
      run_from_code_stopping_at(g, run_stop);
      EXPECT_EQ(g.cpu.eax, 6u);
      EXPECT_EQ(g.cpu.esp, JitGuest::kStackTop);
      if (run_stop == f) {
        EXPECT_EQ(g_at_stop, 6) << "every arrival at the stop address goes through the engine";
      }
    }
  }
}

// A block runs on through a short forward jump; dropping the jumped-to bytes alone drops
// the block too.
TEST(JitBlockPaths, ForwardJumpTargetBelongsToTheBlock) {
  JitGuest g;
  // mov eax, 1; jmp +0x20; ...; T: add eax, 2; hlt
  g.put(kCode, {0xB8, 1, 0, 0, 0, 0xEB, 0x20});
  const uint32_t t = kCode + 7 + 0x20;
  g.put(t, {0x83, 0xC0, 2, kHlt});
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.cpu.eax, 3u);
  EXPECT_EQ(g.stats().translations, 1u) << "one block from kCode through the jump";
  g.put(t, {0x83, 0xC0, 5, kHlt});
  x86p_jit_engine_invalidate(g.engine, t, t + 3);
  g.cpu.eip = kCode;
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.cpu.eax, 6u);
}

struct FlagCase {
  const char* name;
  std::vector<uint8_t> code;  // runs from kCode with eax = 5, ebx = 7
  uint32_t eax, ecx, edx;
  int status;
};

// Flag stores held back from a compare to the branch after it: the taken side, the
// fall-through side that reads them, the side that overwrites them, and a fault after it.
TEST(JitBlockPaths, FlagsHeldBackToTheBranch) {
  const FlagCase cases[] = {
      // cmp eax, ebx; jz +3; setc cl; hlt   (not taken, flags read after the branch)
      {"fall-through reads", {0x39, 0xD8, 0x74, 0x03, 0x0F, 0x92, 0xC1, kHlt}, 5, 1, 0, kRunUnsupported},
      // cmp eax, ebx; jnz +1; hlt; setc cl; hlt   (taken side reads them in another block)
      {"taken side reads", {0x39, 0xD8, 0x75, 0x01, kHlt, 0x0F, 0x92, 0xC1, kHlt}, 5, 1, 0, kRunUnsupported},
      // cmp eax, ebx; jz +4; add eax, 1; setc dl; hlt (overwritten: CF of the add)
      {"overwritten", {0x39, 0xD8, 0x74, 0x04, 0x83, 0xC0, 0x01, 0x0F, 0x92, 0xC2, kHlt}, 6, 0, 0, kRunUnsupported},
      // cmp al, bl; jz +3; setb cl; hlt   (byte compare, host flags at byte width)
      {"byte compare", {0x38, 0xD8, 0x74, 0x03, 0x0F, 0x92, 0xC1, kHlt}, 5, 1, 0, kRunUnsupported},
      // dec eax; jz +3; setnz cl; hlt
      {"dec", {0x48, 0x74, 0x03, 0x0F, 0x95, 0xC1, kHlt}, 4, 1, 0, kRunUnsupported},
  };
  for (const FlagCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    JitGuest g;
    g.put(kCode, fc.code);
    g.cpu.eax = 5;
    g.cpu.ebx = 7;
    EXPECT_EQ(g.run(), fc.status) << g.msg;
    EXPECT_EQ(g.cpu.eax, fc.eax);
    EXPECT_EQ(g.cpu.ecx, fc.ecx);
    EXPECT_EQ(g.cpu.edx, fc.edx);
  }
  // A fault right after the branch sees the compare's flags in the record.
  JitGuest g;
  // cmp eax, ebx; jz +6; mov ecx, [0x7FFFFFF0]; hlt
  g.put(kCode, {0x39, 0xD8, 0x74, 0x06, 0x8B, 0x0D, 0xF0, 0xFF, 0xFF, 0x7F, kHlt});
  g.cpu.eax = 5;
  g.cpu.ebx = 7;
  EXPECT_EQ(g.run(), kRunMemoryFault) << g.msg;
  EXPECT_EQ(g.cpu.eip, kCode + 4);
  uint32_t fl = x86p_eflags(&g.cpu.flags);
  EXPECT_EQ(fl & 0x1, 1u) << "CF of 5 - 7";
  EXPECT_EQ(fl & 0x40, 0u) << "ZF of 5 - 7";
  EXPECT_EQ(fl & 0x80, 0x80u) << "SF of 5 - 7";
}

// Byte and word registers share the cache register of their 32-bit register.
TEST(JitBlockPaths, NarrowRegistersInTheCache) {
  JitGuest g;
  g.put(kCode, {
                   0xB8, 0x44, 0x33, 0x22, 0x11,  // mov eax, 0x11223344
                   0x89, 0xC3,                    // mov ebx, eax
                   0xB0, 0xFF,                    // mov al, 0xFF
                   0x04, 0x01,                    // add al, 1 (CF, ZF)
                   0x0F, 0x92, 0xC4,              // setc ah
                   0x66, 0x01, 0xC3,              // add bx, ax
                   0x88, 0xE1,                    // mov cl, ah
                   0x01, 0xC0,                    // add eax, eax
                   0x8A, 0xD3,                    // mov dl, bl
                   kHlt,
               });
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.cpu.eax, 0x22440200u);
  EXPECT_EQ(g.cpu.ebx, 0x11223444u);
  EXPECT_EQ(g.cpu.ecx & 0xFF, 1u);
  EXPECT_EQ(g.cpu.edx & 0xFF, 0x44u);
}

// A branch whose target overwrites every flag first leaves its lazy flags unstored on the
// way into the target: every way out to the engine still stores them, and the link is
// kept only while the target's translation overwrites them.
// At kCode: cmp eax, ebx; jb T (rel32); hlt.  T = kCode + 0x100.
constexpr uint32_t kTarget = kCode + 0x100;
const std::initializer_list<uint8_t> kCompareThenBranch = {0x39, 0xD8, 0x0F, 0x82, 0xF8, 0x00, 0x00, 0x00, kHlt};

uint32_t carry_of(const X86pCpu& cpu) { return x86p_eflags(&cpu.flags) & 1u; }

TEST(JitBlockPaths, UnstoredFlagsReachTheEngineWhole) {
  JitGuest g;
  g.put(kCode, kCompareThenBranch);
  g.put(kTarget, {0x31, 0xC9, kHlt});  // xor ecx, ecx; hlt
  static uint32_t seen_cf;
  seen_cf = 2;
  x86p_jit_engine_set_intercept(
      g.engine,
      [](X86pCpu* cpu, void*, void*) -> int {
        if (cpu->eip == kTarget) seen_cf = x86p_eflags(&cpu->flags) & 1u;
        return 0;
      },
      nullptr);
  g.cpu.eax = 1;
  g.cpu.ebx = 2;
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(seen_cf, 1u) << "the first arrival at the target goes through the engine";
  // Out of transfers on the (now linked) exit: the run ends at the target with the
  // compare's flags in the record.
  for (int i = 0; i < 3; i++) {
    g.cpu.eip = kCode;
    g.cpu.eax = 1;
    g.cpu.ebx = 2 + uint32_t(i);
    EXPECT_EQ(g.run(1), kRunBudget) << g.msg;
    EXPECT_EQ(g.cpu.eip, kTarget);
    EXPECT_EQ(carry_of(g.cpu), 1u);
    EXPECT_NE(x86p_eflags(&g.cpu.flags) & 0x80, 0u) << "SF of 1 - 2";
  }
}

TEST(JitBlockPaths, UnstoredFlagsLinkOnlyToABlockThatOverwritesThem) {
  JitGuest g;
  g.put(kCode, kCompareThenBranch);
  g.put(kTarget, {0x31, 0xC9, kHlt});  // xor ecx, ecx; hlt
  for (int i = 0; i < 3; i++) {
    g.cpu.eip = kCode;
    g.cpu.eax = 1;
    g.cpu.ebx = 2;
    EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  }
  uint64_t links = g.stats().chain_links;
  EXPECT_GE(links, 1u);
  // The target now reads CF first: setb cl; hlt.
  g.put(kTarget, {0x0F, 0x92, 0xC1, kHlt});
  x86p_jit_engine_invalidate(g.engine, kTarget, kTarget + 16);
  for (int i = 0; i < 4; i++) {
    g.cpu.eip = kCode;
    g.cpu.eax = 1;
    g.cpu.ebx = 2;
    g.cpu.ecx = 0x55;
    EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
    EXPECT_EQ(g.cpu.ecx, 0x01u) << "run " << i << ": CF of 1 - 2 read by the new target";
  }
  EXPECT_EQ(g.stats().chain_links, links) << "the exit is not linked to the new target";
}

// A loop in place whose head overwrites every flag: the branch back stores nothing, and
// running out of transfers still leaves the compare's flags in the record.
TEST(JitBlockPaths, LoopBackEdgeWithUnstoredFlags) {
  JitGuest g;
  // L: xor edx, edx; inc eax; cmp eax, ecx; jb L; hlt
  g.put(kCode, {0x31, 0xD2, 0x40, 0x39, 0xC8, 0x72, 0xF9, kHlt});
  g.cpu.eax = 0;
  g.cpu.ecx = 100;
  EXPECT_EQ(g.run(10), kRunBudget) << g.msg;
  EXPECT_EQ(g.cpu.eip, kCode);
  EXPECT_EQ(g.cpu.eax, 10u);
  EXPECT_EQ(carry_of(g.cpu), 1u) << "CF of 10 - 100";
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.cpu.eax, 100u);
  EXPECT_EQ(carry_of(g.cpu), 0u);
  EXPECT_NE(x86p_eflags(&g.cpu.flags) & 0x40, 0u) << "ZF of 100 - 100";
}

// A loop over two blocks that both keep ESP in a register: after the first trip every
// transfer goes along a link, and ESP travels with it.
TEST(JitBlockPaths, LinkedTransfersCarryTheStackPointer) {
  JitGuest g;
  const uint32_t a = kCode + 5, b = kCode + 0x3000;  // b lies beyond a forward jump's reach
  const uint32_t to_b = b - (kCode + 15), to_a = a - (b + 10);
  // mov edx, 50; A: push edx; pop eax; add ecx, eax; push eax; jmp B
  g.put(kCode, {0xBA, 50, 0, 0, 0, 0x52, 0x58, 0x01, 0xC1, 0x50, 0xE9, uint8_t(to_b), uint8_t(to_b >> 8),
                uint8_t(to_b >> 16), uint8_t(to_b >> 24)});
  // B: pop ebx; add esi, ebx; dec edx; jnz A; hlt
  g.put(b, {0x5B, 0x01, 0xDE, 0x4A, 0x0F, 0x85, uint8_t(to_a), uint8_t(to_a >> 8), uint8_t(to_a >> 16),
            uint8_t(to_a >> 24), kHlt});
  g.cpu.ecx = 0;
  g.cpu.esi = 0;
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.cpu.eip, b + 10);
  EXPECT_EQ(g.cpu.esp, JitGuest::kStackTop);
  EXPECT_EQ(g.cpu.ecx, 1275u);
  EXPECT_EQ(g.cpu.esi, 1275u);
  EXPECT_EQ(g.cpu.ebx, 1u);
  EXPECT_GE(g.stats().chained_transfers, 90u);
}

// A loop in place whose head is a DEC: the branch back leaves only CF behind (as the saved
// carry the DEC takes), and every way out still finds the whole record.
// L: dec ecx; jz out; add eax, 1; cmp eax, ebx; jcc L; out: setc dl; hlt
TEST(JitBlockPaths, LoopHeadDecTakesTheCarryOfTheBranchBack) {
  struct Case {
    const char* name;
    uint8_t jcc;
    uint32_t eax, ebx, carry;
  } cases[] = {
      {"jb with CF set", 0x72, 0, 100, 1},
      {"jne with CF clear", 0x75, 200, 100, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    JitGuest g;
    g.put(kCode, {0x49, 0x74, 0x07, 0x83, 0xC0, 0x01, 0x39, 0xD8, k.jcc, 0xF6, 0x0F, 0x92, 0xC2, kHlt});
    g.cpu.ecx = 5;
    g.cpu.eax = k.eax;
    g.cpu.ebx = k.ebx;
    g.cpu.edx = 0x77;
    // Out of transfers in the middle: the record holds the compare's flags.
    EXPECT_EQ(g.run(3), kRunBudget) << g.msg;
    EXPECT_EQ(g.cpu.eip, kCode);
    EXPECT_EQ(carry_of(g.cpu), k.carry);
    EXPECT_EQ(x86p_eflags(&g.cpu.flags) & 0x40, 0u) << "ZF of the compare";
    EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
    EXPECT_EQ(g.cpu.ecx, 0u);
    EXPECT_EQ(g.cpu.eax, k.eax + 4);
    EXPECT_EQ(g.cpu.edx & 0xFF, k.carry) << "the DEC kept the compare's CF";
  }
}

// The same with x87 work in the exiting block (its mirror written back on the way out),
// the compare on cache registers or on values loaded into scratch registers that the
// write-back's routine would clobber.
//   fld1; fadd st0, st0; cmp eax, ebx; jb T; hlt           T: xor ecx, ecx; fstp st0; hlt
//   fld1 x4; add eax, ecx; add edx, ecx; add eax, edx; cmp esi, edi; jb T; hlt
//                                                          T: xor ecx, ecx; fstp st0 x4; hlt
TEST(JitBlockPaths, UnstoredFlagsAfterX87WorkReachTheEngineWhole) {
  struct Case {
    const char* name;
    std::vector<uint8_t> head;  // before the jb
    std::vector<uint8_t> target;
    uint32_t top;
  };
  const Case cases[] = {
      {"compare on cache registers", {0xD9, 0xE8, 0xD8, 0xC0, 0x39, 0xD8}, {0x31, 0xC9, 0xDD, 0xD8, kHlt}, 7},
      {"compare on loaded values, four registers written back",
       {0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8, 0x01, 0xC8, 0x01, 0xCA, 0x01, 0xD0, 0x39, 0xFE},
       {0x31, 0xC9, 0xDD, 0xD8, 0xDD, 0xD8, 0xDD, 0xD8, 0xDD, 0xD8, kHlt},
       4},
  };
  for (const Case& k : cases) {
    JitGuest g;
    std::vector<uint8_t> code = k.head;
    const uint32_t rel = kTarget - (kCode + uint32_t(code.size()) + 6);
    code.insert(code.end(), {0x0F, 0x82, uint8_t(rel), uint8_t(rel >> 8), 0, 0, kHlt});
    g.put(kCode, code);
    g.put(kTarget, k.target);
    for (int i = 0; i < 4; i++) {
      x86p_cpu_reset(&g.cpu);
      g.cpu.esp = JitGuest::kStackTop;
      g.cpu.eip = kCode;
      g.cpu.eax = g.cpu.esi = 1;
      g.cpu.ebx = g.cpu.edi = 2 + uint32_t(i);
      EXPECT_EQ(g.run(1), kRunBudget) << k.name << ": " << g.msg;
      EXPECT_EQ(g.cpu.eip, kTarget) << k.name;
      EXPECT_EQ(carry_of(g.cpu), 1u) << k.name << ", run " << i;
      EXPECT_NE(x86p_eflags(&g.cpu.flags) & 0x80, 0u) << k.name << ": SF of 1 - (2 + i)";
      EXPECT_EQ(g.cpu.x87.top, k.top) << k.name << ": the values pushed are in the record";
    }
  }
}

}  // namespace

// A dispatch through a jump table: each trip goes to one of four targets. The jumps go
// through the front table (no slot test), still chained: only the first arrival at each
// block needs the engine.
TEST(JitBlockPaths, JumpTableDispatchChainsThroughTheFrontTable) {
  JitGuest g;
  constexpr uint32_t kTable = kCode + 0x80, kNext = kCode + 0x60;
  // mov ecx, 30; L: mov edx, ecx; and edx, 3; jmp [edx*4 + table]
  g.put(kCode, {0xB9, 30, 0, 0, 0, 0x89, 0xCA, 0x83, 0xE2, 0x03, 0xFF, 0x24, 0x95, uint8_t(kTable),
                uint8_t(kTable >> 8), 0, 0});
  const uint32_t adds[4] = {1, 10, 100, 1000};
  for (uint32_t k = 0; k < 4; k++) {
    uint32_t at = kCode + 0x20 + 0x10 * k;
    uint32_t rel = kNext - (at + 12);
    // add eax, imm32; push eax; pop ebx; jmp next (the stack pointer travels with the jump)
    g.put(at, {0x05, uint8_t(adds[k]), uint8_t(adds[k] >> 8), 0, 0, 0x50, 0x5B, 0xE9, uint8_t(rel), uint8_t(rel >> 8),
               uint8_t(rel >> 16), uint8_t(rel >> 24)});
    memcpy(&g.ram[kTable + 4 * k], &at, 4);
  }
  // next: dec ecx; jnz L; hlt
  g.put(kNext, {0x49, 0x75, uint8_t(kCode + 5 - (kNext + 3)), kHlt});
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.cpu.eip, kNext + 3);
  EXPECT_EQ(g.cpu.eax, 7u * 1 + 8u * 10 + 8u * 100 + 7u * 1000);
  EXPECT_EQ(g.cpu.ecx, 0u);
  EXPECT_EQ(g.cpu.ebx, g.cpu.eax);
  EXPECT_EQ(g.cpu.esp, JitGuest::kStackTop);
  X86pJitEngineStats s = g.stats();
  EXPECT_GE(s.chained_transfers, 45u) << "most of the 60 transfers chain";
}

// A branch out of the block before its x87 work: the exit, emitted after the block's code,
// leaves the x87 unit as the branch found it, not as the block's end has it.
TEST(JitBlockPaths, ExitBeforeX87WorkLeavesTheX87UnitAlone) {
  for (uint32_t eax : {0u, 1u}) {
    JitGuest g;
    // cmp eax, 0; je out; fld1; fld1; faddp; hlt      out: hlt
    g.put(kCode, {0x83, 0xF8, 0x00, 0x74, 0x07, 0xD9, 0xE8, 0xD9, 0xE8, 0xDE, 0xC1, kHlt, kHlt});
    g.cpu.eax = eax;
    X86pCpu reset;
    x86p_cpu_reset(&reset);
    EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
    if (eax == 0) {
      EXPECT_EQ(g.cpu.eip, kCode + 12);
      EXPECT_EQ(memcmp(&g.cpu.x87, &reset.x87, sizeof reset.x87), 0) << "x87 state changed on the exit path";
    } else {
      EXPECT_EQ(g.cpu.eip, kCode + 11);
      EXPECT_EQ(g.cpu.x87.top, 7u);
      EXPECT_NE(memcmp(&g.cpu.x87, &reset.x87, sizeof reset.x87), 0);
    }
  }
}

// Registers a run of register-only instructions keeps in cache registers alone reach the
// record at whatever comes next: a divide error, a branch out of the block, the block's end.
TEST(JitBlockPaths, RegistersKeptBackReachTheRecord) {
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;
    int status;
    uint32_t eip;
  };
  // mov eax, 1; add eax, eax; lea ecx, [eax+eax*2]; shl eax, 3; xor edx, edx; add edx, ecx; ...
  const std::vector<uint8_t> run = {0xB8, 1, 0, 0, 0, 0x01, 0xC0, 0x8D, 0x0C, 0x40, 0xC1, 0xE0, 3,
                                    0x31, 0xD2, 0x01, 0xCA};
  const Case cases[] = {
      {"divide error", {0x31, 0xDB, 0xF7, 0xF3, kHlt}, kRunDivideError, kCode + 19},  // xor ebx, ebx; div ebx
      {"branch out", {0x85, 0xC0, 0x75, 0x01, kHlt, kHlt}, kRunUnsupported, kCode + 22},  // test; jnz +1
      {"block end", {kHlt}, kRunUnsupported, kCode + 17},
  };
  for (const Case& k : cases) {
    JitGuest g;
    std::vector<uint8_t> code = run;
    code.insert(code.end(), k.tail.begin(), k.tail.end());
    g.put(kCode, code);
    EXPECT_EQ(g.run(), k.status) << k.name << ": " << g.msg;
    EXPECT_EQ(g.cpu.eip, k.eip) << k.name;
    EXPECT_EQ(g.cpu.eax, 16u) << k.name;
    EXPECT_EQ(g.cpu.ecx, 6u) << k.name;
    EXPECT_EQ(g.cpu.edx, 6u) << k.name;
  }
}

// A loop in place with x87 values carried round it whose branch back leaves the flags
// unstored (its start overwrites them): out of transfers mid-loop, the way out writes the
// x87 registers back and still stores the flags whole, whether the flag producer ran on
// cache registers in place or on values loaded into scratch registers, and whether the
// loop head is inside the block or its start.
TEST(JitBlockPaths, X87LoopOutOfTransfersStoresItsFlags) {
  struct Case {
    const char* name;
    uint8_t sum;                // the sum is ST(sum): fadd st(sum), st
    std::vector<uint8_t> body;  // between the fadd and jnz; counts edi down by ebp
  };
  const Case cases[] = {
      {"producer in place", 1, {0x29, 0xEF}},  // sub edi, ebp
      // add eax, ecx; add edx, ecx; add eax, edx; sub edi, ebp: edi and ebp get no cache register
      {"producer on loaded values", 1, {0x01, 0xC8, 0x01, 0xCA, 0x01, 0xD0, 0x29, 0xEF}},
      {"producer on loaded values, four registers round the loop", 3,
       {0x01, 0xC8, 0x01, 0xCA, 0x01, 0xD0, 0x29, 0xEF}},
  };
  for (const Case& cs : cases) {
    for (uint64_t budget = 2; budget <= 6; budget++) {
      JitGuest g;
      // fldz; fldz; fldz; fld1; mov edi, 10; mov ebp, 1 (four x87 registers: the way out
      // writes them back through its routine)
      std::vector<uint8_t> code = {0xD9, 0xEE, 0xD9, 0xEE, 0xD9, 0xEE, 0xD9, 0xE8,
                                   0xBF, 10,   0,    0,    0,    0xBD, 1,    0, 0, 0};
      // L: fadd st(sum), st; body; jnz L; hlt
      std::vector<uint8_t> body = {0xDC, uint8_t(0xC0 + cs.sum)};
      body.insert(body.end(), cs.body.begin(), cs.body.end());
      body.insert(body.end(), {0x75, uint8_t(-int(body.size() + 2)), kHlt});
      code.insert(code.end(), body.begin(), body.end());
      g.put(kCode, code);
      // The first run leaves the loop at its head inside the first block, the second the
      // block that starts there.
      for (int run = 0; run < 2 && !(run == 1 && g.cpu.edi <= budget + 1); run++) {
        EXPECT_EQ(g.run(budget), kRunBudget) << cs.name << ", budget " << budget << ": " << g.msg;
        uint32_t left = g.cpu.edi;
        ASSERT_GT(left, 0u) << cs.name;
        ASSERT_LT(left, 10u) << cs.name;
        EXPECT_EQ(g.cpu.eip, kCode + 18) << cs.name;
        X86pLazyFlags want;
        x86p_flags_set(&want, kFlagsSub, left + 1, 1, left, 4);
        EXPECT_EQ(x86p_eflags(&g.cpu.flags) & 0x8D5, x86p_eflags(&want) & 0x8D5)
            << cs.name << ", budget " << budget << ", run " << run;
        long double st0 = 0, sum = 0;
        ASSERT_EQ(x86p_x87_get(&g.cpu.x87, 0, &st0), 1);
        ASSERT_EQ(x86p_x87_get(&g.cpu.x87, cs.sum, &sum), 1);
        EXPECT_EQ(st0, 1.0L) << cs.name;
        EXPECT_EQ(sum, (long double)(10 - left)) << cs.name << ": one addition per trip";
      }
    }
  }
}
