// Engine run loop: statuses, chaining, caching, hooks and statistics.
#include <gtest/gtest.h>

#include "cpu/jit/code_storage.h"
#include "cpu/jit/jit_harness.h"

#include <unistd.h>

#include <cstring>

namespace {

// Pokes short x86 byte sequences into a guest's memory, runs them through the recompiler and
// compares registers, EIP, memory, messages and counters with values worked out by hand. Nearly
// every sequence ends in HLT, so kRunUnsupported is the usual sign of a completed run, not of a
// failure. A run starts at cpu.eip and leaves it where it stopped, so a test that runs the same
// code again sets it back first. Counters add up over the life of one engine, which is why tests
// take a new guest for each case. Some tests call the translator or the code storage directly,
// with the guest supplying only the memory.
constexpr uint8_t kHlt = 0xF4;

// The instructions before the HLT take 5 + 3 + 2 + 3 = 13 bytes, so EIP must stop at 0x100D, on
// the HLT and not past it. 5 + 7 gives 12, and 12 shifted left by 3 gives 96.
TEST(JitEngine, StraightLineToHlt) {
  JitGuest g;
  ASSERT_NE(g.engine, nullptr) << g.msg;
  // mov eax,5; add eax,7; mov ecx,eax; shl ecx,3; hlt
  g.put(JitGuest::kCode, {0xB8, 5, 0, 0, 0, 0x83, 0xC0, 7, 0x89, 0xC1, 0xC1, 0xE1, 3, kHlt});
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.cpu.eax, 12u);
  EXPECT_EQ(g.cpu.ecx, 96u);
  EXPECT_EQ(g.cpu.eip, JitGuest::kCode + 13);
  EXPECT_STREQ(g.msg, "the guest executed HLT, a deliberate trap, at 0000100D (bytes f4)");
}

// A trap the guest sets off on purpose is told apart from an instruction the recompiler
// does not run, whether it starts a block or ends one that ran.
TEST(JitEngine, DeliberateTrapsAreTheGuestsNotTheRecompilersGaps) {
  // Where a case begins with 0x40 (inc eax), one instruction runs first, so the address in the
  // message is 0x1001 and the byte dump starts at the trap, not at the block.
  struct Case {
    std::vector<uint8_t> code;
    const char* message;
  } cases[] = {
      {{0x0F, 0x0B}, "the guest executed UD2, a deliberate trap, at 00001000 (bytes 0f 0b)"},
      {{0xCC}, "the guest executed INT3, a deliberate trap, at 00001000 (bytes cc)"},
      {{0xCD, 0x2E}, "the guest executed INT, a deliberate trap, at 00001000 (bytes cd 2e)"},
      {{0xFA}, "the guest executed CLI, a deliberate trap, at 00001000 (bytes fa)"},
      {{0xEC}, "the guest executed IN, a deliberate trap, at 00001000 (bytes ec)"},
      {{0x0F, 0x20, 0xC0}, "the guest executed MOV, a deliberate trap, at 00001000 (bytes 0f 20 c0)"},
      {{0x40, 0x0F, 0x0B}, "the guest executed UD2, a deliberate trap, at 00001001 (bytes 0f 0b)"},
      {{0x40, 0xF4}, "the guest executed HLT, a deliberate trap, at 00001001 (bytes f4)"},
      {{0x0F, 0x44, 0xC1},
       "unsupported instruction at 00001000: CMOVZ bytes 0f 44 c1 -- outside the instruction set the recompiler runs "
       "(README.md lists every instruction that stops a run)"},
      {{0x40, 0x98},
       "unsupported instruction at 00001001: CWDE bytes 98 -- outside the instruction set the recompiler runs "
       "(README.md lists every instruction that stops a run)"},
      {{0x0F, 0x05},
       "unsupported instruction at 00001000: SYSCALL bytes 0f 05 -- outside the instruction set the recompiler runs "
       "(README.md lists every instruction that stops a run)"},
  };
  for (const Case& c : cases) {
    // A new guest for each case gives a new engine and EIP back at kCode, so no block cached for
    // the previous bytes can answer for these.
    JitGuest g;
    ASSERT_NE(g.engine, nullptr) << g.msg;
    g.put(JitGuest::kCode, c.code);
    EXPECT_EQ(g.run(), kRunUnsupported) << c.message;
    EXPECT_STREQ(g.msg, c.message);
  }
}

}  // namespace

namespace {

constexpr uint32_t kCode = JitGuest::kCode;

TEST(JitEngine, BudgetAndChainingOfASelfLoop) {
  {
    JitGuest g;
    // The displacement 0xFE is -2, counted from the end of the two-byte jump, so it lands on the
    // jump itself.
    g.put(kCode, {0xEB, 0xFE});  // jmp $
    // The budget counts blocks, so a budget of 1 enters the loop once and stops, even though the
    // guest code would never end.
    EXPECT_EQ(g.run(1), kRunBudget);
    EXPECT_EQ(g.stats().blocks_entered, 1u);
  }
  {
    JitGuest g;
    g.put(kCode, {0xEB, 0xFE});
    EXPECT_EQ(g.run(1000), kRunBudget);
    X86pJitEngineStats s = g.stats();
    EXPECT_EQ(s.blocks_entered, 1000u);
    EXPECT_EQ(s.translations, 1u);
    // A lower bound rather than an exact count, as the first entries may come through the engine
    // instead of from the block itself.
    EXPECT_GE(s.chained_transfers, 990u) << "the block loops in place, each trip a counted transfer";
    EXPECT_EQ(s.chain_links, 0u) << "a JMP to the block's own start needs no slot";
    EXPECT_EQ(x86p_jit_engine_last_block_entry(g.engine), kCode);
  }
  // Two blocks that jump to each other (past the span a JMP forward is followed).
  JitGuest g;
  constexpr uint32_t kFar = kCode + 0x1000;
  // The jump ends at 0x1005, and 0x1005 + 0xFFB = 0x2000, which is kFar.
  g.put(kCode, {0xE9, 0xFB, 0x0F, 0x00, 0x00});  // jmp kFar
  // The jump ends at 0x2005, and the displacement 0xFFFFEFFB is -0x1005, which leads back to
  // 0x1000.
  g.put(kFar, {0xE9, 0xFB, 0xEF, 0xFF, 0xFF});   // jmp kCode
  EXPECT_EQ(g.run(1000), kRunBudget);
  X86pJitEngineStats s = g.stats();
  EXPECT_EQ(s.blocks_entered, 1000u);
  EXPECT_EQ(s.translations, 2u);
  EXPECT_GE(s.chained_transfers, 990u) << "once linked, the blocks jump to each other";
  // One link for each direction; once both are made, further trips add transfers but no links.
  EXPECT_EQ(s.chain_links, 2u);
}

TEST(JitEngine, NoRunStopHookMeansNoChaining) {
  // Passing false leaves the run-stop hook out. Each of the 50 trips then goes back through the
  // engine, so entries are still counted in full while chained transfers stay at zero.
  JitGuest g(false);
  g.put(kCode, {0xEB, 0xFE});
  EXPECT_EQ(g.run(50), kRunBudget);
  EXPECT_EQ(g.stats().blocks_entered, 50u);
  EXPECT_EQ(g.stats().chained_transfers, 0u);
}

TEST(JitEngine, CachingDisabledTranslatesEveryBlock) {
  JitGuest g;
  // With the cache off nothing survives from one entry to the next, so a loop on a single block
  // costs a translation and a full flush on each of its 20 trips.
  x86p_jit_engine_set_cache(g.engine, 0);
  g.put(kCode, {0xEB, 0xFE});
  EXPECT_EQ(g.run(20), kRunBudget);
  X86pJitEngineStats s = g.stats();
  EXPECT_EQ(s.translations, s.blocks_entered);
  EXPECT_EQ(s.full_flushes, 20u);
}

// One row of the exit table: guest code, and the state the run has to stop in.
struct ExitCase {
  const char* name;
  std::vector<uint8_t> code;
  int status;
  uint32_t eip;  // offset from kCode
  // Zero means EAX is not checked, so a row cannot use it to demand that EAX ends as zero.
  uint32_t eax;
  // Null means the message is not checked.
  const char* message;
};

// EIP must name the instruction that faulted or halted. In the divide row three five-byte MOVs
// come first, so DIV sits at offset 15; EIP stays there, with EAX still 1.
TEST(JitEngine, ExitKinds) {
  // Some rows rest on exact addresses. The guest has 0x400000 bytes, so the load from 0x500000 is
  // wholly outside, while the store at 0x3FFFFE starts inside and would end at 0x400002. In the
  // RET 8 row two pushes and the call's return address put ESP 12 below the top when it is copied
  // to EAX. The call through memory first stores 0x1012 at 0x2000, the address of the MOV at
  // offset 18, and returns to the HLT at offset 16.
  const ExitCase cases[] = {
      {"divide error keeps EAX and EDX",
       {0xB8, 1, 0, 0, 0, 0xBA, 0, 0, 0, 0, 0xB9, 0, 0, 0, 0, 0xF7, 0xF1, kHlt}, kRunDivideError, 15, 1,
       "guest divide error at 0000100F"},
      {"memory fault before the access",
       {0xB8, 9, 0, 0, 0, 0x8B, 0x05, 0x00, 0x00, 0x50, 0x00, kHlt}, kRunMemoryFault, 5, 9,
       "guest memory fault at 00001005"},
      {"store past the view's end",
       {0xC7, 0x05, 0xFE, 0xFF, 0x3F, 0x00, 1, 0, 0, 0, kHlt}, kRunMemoryFault, 0, 0, nullptr},
      {"call and ret", {0xE8, 1, 0, 0, 0, kHlt, 0xB8, 7, 0, 0, 0, 0xC3}, kRunUnsupported, 5, 7, nullptr},
      {"ret imm pops its arguments",
       {0x6A, 1, 0x6A, 2, 0xE8, 1, 0, 0, 0, kHlt, 0x89, 0xE0, 0xC2, 8, 0}, kRunUnsupported, 9, JitGuest::kStackTop - 12,
       nullptr},
      {"indirect jmp through a register", {0xBA, 0x08, 0x10, 0, 0, 0xFF, 0xE2, 0x90, kHlt}, kRunUnsupported, 8, 0, nullptr},
      {"indirect call through memory",
       {0xC7, 0x05, 0x00, 0x20, 0, 0, 0x12, 0x10, 0, 0, 0xFF, 0x15, 0x00, 0x20, 0, 0, kHlt, 0, 0xB8, 3, 0, 0, 0, 0xC3},
       kRunUnsupported, 16, 3, nullptr},
      {"loop counts ECX down", {0xB9, 5, 0, 0, 0, 0x31, 0xC0, 0x40, 0xE2, 0xFD, kHlt}, kRunUnsupported, 10, 5, nullptr},
      {"an untranslated x87 form ends the block", {0xB8, 1, 0, 0, 0, 0xDB, 0xE3, kHlt}, kRunUnsupported, 5, 1,
       "unsupported instruction at 00001005: FNINIT bytes db e3 -- outside the instruction set the recompiler runs (README.md lists every instruction that stops a run)"},
      {"rep stosd", {0xBF, 0, 0x30, 0, 0, 0xB9, 4, 0, 0, 0, 0xB8, 0x11, 0, 0, 0, 0xF3, 0xAB, kHlt}, kRunUnsupported, 17,
       0x11, nullptr},
  };
  for (const ExitCase& c : cases) {
    JitGuest g;
    g.put(kCode, c.code);
    EXPECT_EQ(g.run(), c.status) << c.name << ": " << g.msg;
    EXPECT_EQ(g.cpu.eip, kCode + c.eip) << c.name;
    if (c.eax) {
      EXPECT_EQ(g.cpu.eax, c.eax) << c.name;
    }
    if (c.message) {
      EXPECT_STREQ(g.msg, c.message) << c.name;
    }
  }
}

TEST(JitEngine, RepStosWritesMemoryAndDivideLeavesRegisters) {
  JitGuest g;
  // Four dwords from 0x3000 fill 0x3000 to 0x300F: the last one is at 0x300C, EDI ends one past it
  // at 0x3010, and ECX has counted down to zero.
  g.put(kCode, {0xBF, 0, 0x30, 0, 0, 0xB9, 4, 0, 0, 0, 0xB8, 0x11, 0, 0, 0, 0xF3, 0xAB, kHlt});
  g.run();
  EXPECT_EQ(g.rd32(0x300C), 0x11u);
  EXPECT_EQ(g.cpu.ecx, 0u);
  EXPECT_EQ(g.cpu.edi, 0x3010u);
}

TEST(JitEngine, TranslationFailuresBecomeRunStatuses) {
  {
    JitGuest g;
    // Guest memory ends at 0x400000, so the very first fetch fails, before any block exists.
    g.cpu.eip = 0x500000;  // outside the view
    EXPECT_EQ(g.run(), kRunFetchFault);
    EXPECT_STREQ(g.msg, "guest EIP 00500000 is not mapped");
  }
  {
    JitGuest g;
    g.put(kCode, {0x0F, 0x44, 0xC1});  // cmove eax, ecx
    EXPECT_EQ(g.run(), kRunUnsupported);
    EXPECT_STREQ(g.msg, "unsupported instruction at 00001000: CMOVZ bytes 0f 44 c1 -- outside the instruction set the recompiler runs (README.md lists every instruction that stops a run)");
    // The refused instruction is the first of its block, so there is nothing to run before it and
    // the refusal is counted once.
    EXPECT_EQ(g.stats().refusals, 1u);
  }
  {
    JitGuest g;
    g.put(kCode, {0x0F, 0x0B});  // ud2: an instruction the core does not support
    EXPECT_EQ(g.run(), kRunUnsupported);
  }
}

TEST(JitEngine, InvalidationDropsStaleCode) {
  JitGuest g;
  g.put(kCode, {0xB8, 1, 0, 0, 0, kHlt});
  g.run();
  EXPECT_EQ(g.cpu.eax, 1u);
  // Changes the low byte of the MOV's immediate straight in host memory, from 1 to 2. The engine
  // is not told, so it has no reason to drop the block.
  g.put(kCode + 1, {2});
  g.cpu.eip = kCode;
  g.run();
  EXPECT_EQ(g.cpu.eax, 1u) << "the cached block still runs until the range is invalidated";
  // The end of the range is exclusive, so this names just the opcode byte, not the byte that
  // changed. The whole block still has to go, because dropping is by overlap: one byte in the
  // range, one block invalidated.
  x86p_jit_engine_invalidate(g.engine, kCode, kCode + 1);
  g.cpu.eip = kCode;
  g.run();
  EXPECT_EQ(g.cpu.eax, 2u);
  X86pJitEngineStats s = g.stats();
  EXPECT_EQ(s.range_invalidations, 1u);
  EXPECT_EQ(s.blocks_invalidated, 1u);
  EXPECT_EQ(s.bytes_invalidated, 1u);
}

TEST(JitEngine, InvalidationUnlinksChainedSlots) {
  JitGuest g;
  // A: mov eax,1; jmp B / B: inc eax; jmp B2 / B2: hlt ... run twice so A's slot is linked.
  g.put(kCode, {0xB8, 1, 0, 0, 0, 0xEB, 0x00, 0x40, 0xEB, 0x00, kHlt});
  g.run();
  g.cpu.eip = kCode;
  g.run();
  EXPECT_EQ(g.cpu.eax, 2u);
  EXPECT_GE(g.stats().chain_links, 1u);
  // Offset 7 is the start of B, after the five-byte MOV and the two-byte JMP. With DEC there the
  // result is 1 - 1 = 0, while a jump still going to the old B would give 2.
  g.put(kCode + 7, {0x48});  // inc -> dec
  x86p_jit_engine_invalidate(g.engine, kCode + 7, kCode + 8);
  g.cpu.eip = kCode;
  g.run();
  EXPECT_EQ(g.cpu.eax, 0u) << "a linked slot must not reach the dropped block";
}

// Translated code depends on the host's x87 control word, so a run that finds it changed has to
// throw away every block and translate again.
TEST(JitEngine, HostControlWordChangeFlushes) {
  JitGuest g;
  g.put(kCode, {0x90, kHlt});
  g.run();
  uint64_t before = g.stats().full_flushes;
  uint16_t cw = 0x27F, old;
  // The caller's control word is saved here and put back straight after the run, before the
  // checks, so that later tests in the same process do not inherit the changed one.
  __asm__ volatile("fnstcw %0" : "=m"(old));
  __asm__ volatile("fldcw %0" : : "m"(cw));
  g.cpu.eip = kCode;
  g.run();
  __asm__ volatile("fldcw %0" : : "m"(old));
  EXPECT_EQ(g.stats().full_flushes, before + 1);
  // The same block is translated once before the change and once after it.
  EXPECT_EQ(g.stats().translations, 2u);
}

// Lies inside the guest's 4 MiB, but no test puts code there: what happens at this address is up
// to the hooks.
constexpr uint32_t kThunk = 0xC0000;

// Asked with the CPU state, so it decides by where EIP is now.
int intercept_thunk(X86pCpu* cpu, void*, void*) { return cpu->eip == kThunk; }
// Asked with a bare address, which lets the translator end a block before the thunk. It has to
// claim the same address as the intercept hook.
int boundary_thunk(uint32_t a, void*) { return a == kThunk; }
// A host function behind a thunk: EAX = 42, return to the saved address.
int dispatch_thunk(X86pCpu* cpu, void* user, void*) {
  // The user pointer is whatever was handed to x86p_jit_engine_set_dispatch, here the guest
  // itself, needed to read its stack.
  JitGuest* g = static_cast<JitGuest*>(user);
  // Does the work of a RET: takes the return address the guest's CALL pushed, then drops it from
  // the stack. Otherwise EIP would still be on the thunk and ESP four bytes too low.
  cpu->eip = g->rd32(cpu->esp);
  cpu->esp += 4;
  cpu->eax = 42;
  return 0;
}

TEST(JitEngine, InterceptAndDispatch) {
  {
    // Starts without the run-stop hook because the order matters: with an intercept hook set,
    // installing run-stop is refused until there is a boundary predicate too.
    JitGuest g(false);
    x86p_jit_engine_set_intercept(g.engine, intercept_thunk, nullptr);
    x86p_jit_engine_set_boundary(g.engine, boundary_thunk, nullptr);
    EXPECT_EQ(x86p_jit_engine_set_run_stop(g.engine, [](void*) -> uint32_t { return JitGuest::kStop; }, g.msg,
                                           sizeof g.msg),
              1);
    x86p_jit_engine_set_dispatch(g.engine, dispatch_thunk, &g);
    // call 0xC0000; add eax, 1; hlt
    uint32_t rel = kThunk - (kCode + 5);
    g.put(kCode, {0xE8, uint8_t(rel), uint8_t(rel >> 8), uint8_t(rel >> 16), uint8_t(rel >> 24), 0x83, 0xC0, 1, kHlt});
    EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
    // The 42 comes from the host function and the extra 1 from the ADD after the CALL, so 43 shows
    // that the guest went on at the return address.
    EXPECT_EQ(g.cpu.eax, 43u);
    EXPECT_EQ(g.cpu.esp, JitGuest::kStackTop);
    EXPECT_GE(g.stats().intercept_calls, 1u);
  }
  {
    JitGuest g(false);
    x86p_jit_engine_set_intercept(g.engine, intercept_thunk, nullptr);
    g.cpu.eip = kThunk;
    // With nothing to handle the thunk, the run stops and leaves the interception to its caller.
    EXPECT_EQ(g.run(), kRunIntercepted) << "no dispatch hook";
  }
}

TEST(JitEngine, HookContracts) {
  JitGuest g(false);
  x86p_jit_engine_set_intercept(g.engine, intercept_thunk, nullptr);
  // Returns 0 for refused, where the same call returns 1 once a boundary predicate is in place.
  EXPECT_EQ(x86p_jit_engine_set_run_stop(g.engine, [](void*) -> uint32_t { return 0; }, g.msg, sizeof g.msg), 0);
  EXPECT_NE(strstr(g.msg, "needs a boundary predicate"), nullptr);
  // Removes the hook again so that the run below is an ordinary one, which leaves the NOP's block
  // in the cache.
  x86p_jit_engine_set_intercept(g.engine, nullptr, nullptr);
  g.put(kCode, {0x90, kHlt});
  g.run();
  // A resolver must be set before anything is translated, as cached blocks were built with the
  // answers of the one before it.
  EXPECT_EQ(x86p_jit_engine_set_leaves(g.engine, [](uint32_t, void*) -> X86pJitLeafFn { return nullptr; }, nullptr,
                                       g.msg, sizeof g.msg),
            0);
  EXPECT_STREQ(g.msg, "1 block(s) are already cached, translated under the previous leaf resolver");
  EXPECT_STREQ(x86p_jit_run_status_name(12), "unknown run status");
  EXPECT_STREQ(x86p_jit_run_status_name(11), "intercepted by consumer");
  char m[128];
  EXPECT_EQ(x86p_jit_engine_create(&g.mem, 1000, 16, m, sizeof m), nullptr);
  EXPECT_STREQ(m, "code region of 1000 bytes is below the 2240 a single block may need");
}

constexpr uint32_t kLeafTarget = kCode + 0x100;
// A global because a leaf function is handed only the CPU record, with no user pointer to carry
// the answer.
int g_leaf_answer;
// Returning 0 declines the call, and the guest's own routine then runs. That is why the CPU is
// left untouched on that path.
int leaf_sets_eax(X86pCpu* cpu) {
  if (!g_leaf_answer) return 0;
  cpu->eax = 99;
  cpu->esp += 4;  // the leaf does the whole call, popping the return address
  return 1;
}
X86pJitLeafFn resolve_leaf(uint32_t target, void*) { return target == kLeafTarget ? leaf_sets_eax : nullptr; }

// Reaches one target by a direct CALL and by a CALL through EDX, first with a leaf that does the
// work and then with one that declines. EAX tells who ran, 99 for the leaf and 5 for the guest
// routine, while ESP must balance and the counters must match in both.
TEST(JitEngine, LeavesRunInPlace) {
  for (int answer : {1, 0}) {
    JitGuest g;
    ASSERT_EQ(x86p_jit_engine_set_leaves(g.engine, resolve_leaf, nullptr, g.msg, sizeof g.msg), 1);
    g_leaf_answer = answer;
    // 0x1100 - 0x1005 = 0xFB, which fits the two low bytes written below; the upper two are zero.
    uint32_t rel = kLeafTarget - (kCode + 5);
    // call target; mov edx, target; call edx; hlt      target: mov eax, 5; ret
    g.put(kCode, {0xE8, uint8_t(rel), uint8_t(rel >> 8), 0, 0, 0xBA, uint8_t(kLeafTarget), uint8_t(kLeafTarget >> 8),
                  0, 0, 0xFF, 0xD2, kHlt});
    g.put(kLeafTarget, {0xB8, 5, 0, 0, 0, 0xC3});
    EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
    // Two five-byte instructions and the two-byte CALL EDX come before the HLT.
    EXPECT_EQ(g.cpu.eip, kCode + 12);
    EXPECT_EQ(g.cpu.eax, answer ? 99u : 5u);
    EXPECT_EQ(g.cpu.esp, JitGuest::kStackTop);
    X86pJitEngineStats s = g.stats();
    EXPECT_EQ(s.leaf_calls, 1u);
    EXPECT_EQ(s.leaf_sites, 1u);
    EXPECT_EQ(s.leaf_fills, 1u);
    EXPECT_EQ(s.leaf_fills_found, 1u);
  }
}

TEST(JitEngine, ProfileAndCensusSeeEveryEntry) {
  JitGuest g;
  char m[128];
  ASSERT_EQ(x86p_jit_engine_set_profile(g.engine, 1, 16, m, sizeof m), 1);
  ASSERT_EQ(x86p_jit_engine_set_chain_census(g.engine, 1, 16, m, sizeof m), 1);
  g.put(kCode, {0xEB, 0xFE});
  g.run(10);
  // Without this, trips that pass from block to block would not come back to the engine to be
  // counted, and the 10 hits expected below could fall short.
  EXPECT_EQ(g.stats().chained_transfers, 0u) << "a profile turns chaining off";
  X86pJitProfile* p = x86p_jit_engine_profile(g.engine);
  EXPECT_EQ(x86p_jit_profile_total_hits(p), 10u);
  X86pJitProfileEntry top[2];
  // Room for two entries is offered, but a single block ran, so one is returned.
  ASSERT_EQ(x86p_jit_profile_top(p, top, 2), 1u);
  EXPECT_EQ(top[0].eip, kCode);
  EXPECT_EQ(x86p_jit_chain_census_entries(x86p_jit_engine_chain_census(g.engine)), 10u);
}

// A block that runs on past 64 instructions ends at its instruction limit or where its
// fault sites run short. A run that stops there finds the flags of the producer just
// before that end in the record, though the instruction after it overwrites them all.
TEST(JitEngine, LongBlocksLeaveTheFlagsOfTheirLastProducer) {
  // Describes a block whose end should fall just after the flag producer. The NOP counts are given
  // relative to the translator's limits, so the rows follow if those constants change.
  struct Row {
    const char* name;
    uint32_t nops, stores_from, stores_to;  // NOPs, then MOV [esi], ebx, then the producer
    std::vector<uint8_t> producer;          // EAX + 1 (EBX or the word at ESI)
    std::vector<uint8_t> then = {};         // before the SUB that overwrites the flags
    uint32_t nops_after = 0;                // NOPs between the producer and `then`
  };
  const Row rows[] = {
      {"ended by the instruction limit", kJoinedBlockMaxInsns - 1, 0, 0, {0x01, 0xD8}},  // add eax, ebx
      {"ended by the fault sites", 0, 100, 130, {0x03, 0x06}},                            // add eax, [esi]
      // add eax, ebx; nop; nop: the look-ahead past the NOPs must stop at the limit.
      {"ended by the instruction limit two past the producer", kJoinedBlockMaxInsns - 3, 0, 0, {0x01, 0xD8, 0x90, 0x90}},
      // The producer is the last instruction before the usual limit, x87 code right after.
      {"ended by x87 code at the usual limit", kBlockMaxInsns - 1, 0, 0, {0x01, 0xD8}, {0xD9, 0xE8, 0xDD, 0xD8}},
      // Eight NOPs after the producer reach the usual limit, the SUB comes past the x87 code.
      {"ended by x87 code eight instructions past the producer", kBlockMaxInsns - 9, 0, 0, {0x01, 0xD8},
       {0xD9, 0xE8, 0xDD, 0xD8}, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint32_t ended_there = 0;
    // The number of stores that exhausts the fault sites depends on the translator, so a range of
    // counts is tried and those whose block ends elsewhere are skipped.
    for (uint32_t stores = row.stores_from; stores <= row.stores_to; stores++) {
      JitGuest g;
      std::vector<uint8_t> code(row.nops, 0x90);
      for (uint32_t k = 0; k < stores; k++) code.insert(code.end(), {0x89, 0x1E});
      code.insert(code.end(), row.producer.begin(), row.producer.end());
      code.insert(code.end(), row.nops_after, 0x90);
      // Taken after the producer and its NOPs but before the remaining code: the EIP a run must
      // stop at for the case to count.
      const uint32_t after = JitGuest::kCode + uint32_t(code.size());
      code.insert(code.end(), row.then.begin(), row.then.end());
      // Overwrites every status flag: a zero result would leave ZF and PF, 0x44, which cannot be
      // mistaken for the value expected below.
      code.insert(code.end(), {0x29, 0xC9, kHlt});  // sub ecx, ecx
      g.put(JitGuest::kCode, code);
      g.cpu.eax = 0x7FFFFFFF;
      g.cpu.ebx = 1;
      g.cpu.esi = 0x200000;
      g.put(0x200000, {1, 0, 0, 0});
      // A budget of one block makes the run stop exactly where the first block ends.
      int st = g.run(1);
      if (st != kRunBudget || g.cpu.eip != after) continue;  // the block ended elsewhere
      ended_there++;
      EXPECT_EQ(g.cpu.eax, 0x80000000u);
      // 0x7FFFFFFF + 1 = 0x80000000 sets OF (0x800), SF (0x80), AF (0x10) and PF (0x4) and clears
      // CF and ZF, which adds up to 0x894. The mask 0x8D5 keeps those six flags.
      EXPECT_EQ(x86p_eflags(&g.cpu.flags) & 0x8D5, 0x894u) << "after " << stores << " stores";
    }
    // Keeps a row from passing without having tested anything, if the block limits move out of the
    // range it covers.
    EXPECT_GT(ended_there, 0u) << "no block ended right after the producer";
  }
}

TEST(JitEngine, TranslatorBlockShapes) {
  JitGuest g;
  // Integer code runs past the usual 64 instructions up to the joined-block limit.
  std::vector<uint8_t> code(250, 0x90);
  code.push_back(kHlt);
  g.put(kCode, code);
  std::vector<uint8_t> buf(64 << 10);
  X86pJitTranslation t;
  char m[256];
  ASSERT_EQ(x86p_jit_translate(&g.mem, kCode, buf.data(), buf.size(), &t, m, sizeof m), 0) << m;
  EXPECT_EQ(t.instruction_count, kJoinedBlockMaxInsns);
  // Every instruction here is a one-byte NOP, so the guest length equals the instruction count.
  EXPECT_EQ(t.guest_length, kJoinedBlockMaxInsns);
  EXPECT_EQ(t.ends_with_transfer, 0u);
  // x87 code ends it at the usual limit, where the long part would start.
  g.put(kCode + 70, {0xD9, 0xE8});  // fld1
  ASSERT_EQ(x86p_jit_translate(&g.mem, kCode, buf.data(), buf.size(), &t, m, sizeof m), 0) << m;
  EXPECT_EQ(t.instruction_count, 70u);
  // Puts the NOPs back so that the HLT at offset 4 is what ends the next block.
  g.put(kCode + 70, {0x90, 0x90});
  g.put(kCode + 4, {kHlt});
  ASSERT_EQ(x86p_jit_translate(&g.mem, kCode, buf.data(), buf.size(), &t, m, sizeof m), 0);
  EXPECT_EQ(t.instruction_count, 4u);
  EXPECT_STREQ(t.stop_reason, "HLT");
  // A block starting on the HLT has no instruction to run, which is a failure with a code of its
  // own and not an empty block.
  EXPECT_EQ(x86p_jit_translate(&g.mem, kCode + 4, buf.data(), buf.size(), &t, m, sizeof m), 3);
  EXPECT_STREQ(m, "the guest executed HLT, a deliberate trap, at 00001004");
  // Four NOPs are there to translate, but 1040 bytes of output are too few for even one of them.
  EXPECT_EQ(x86p_jit_translate(&g.mem, kCode, buf.data(), 1040, &t, m, sizeof m), 3);
  EXPECT_STREQ(m, "translated 0 instructions at 00001000");
  g.put(kCode, {0xE8, 0, 0, 0, 0});
  ASSERT_EQ(x86p_jit_translate(&g.mem, kCode, buf.data(), buf.size(), &t, m, sizeof m), 0);
  EXPECT_EQ(t.instruction_count, 1u);
  EXPECT_EQ(t.ends_with_transfer, 1u);
  EXPECT_EQ(t.guest_length, 5u);
  // An instruction straddling the view's end ends the block before it.
  g.put(JitGuest::kSize - 3, {0x90, 0xB8, 0x01});
  ASSERT_EQ(x86p_jit_translate(&g.mem, JitGuest::kSize - 3, buf.data(), buf.size(), &t, m, sizeof m), 0);
  EXPECT_EQ(t.instruction_count, 1u);
}

// The plan aims at 16 chunks: 512 MiB gives 32 MiB each and 1 MiB gives 64 KiB each. For 10000
// bytes a sixteenth would be 625, below the 2240 one block may need, so the chunks take that
// minimum and five of them cover the request.
TEST(CodeStorage, SizingAndMechanisms) {
  char m[256];
  X86pJitStorage* s = x86p_jit_storage_create(512u << 20, 0, m, sizeof m);
  ASSERT_NE(s, nullptr) << m;
  EXPECT_EQ(s->chunks_planned, 16u);
  EXPECT_EQ(s->chunk_size, 32u << 20);
  EXPECT_EQ(s->switch_threshold, 64u << 10);
  // Sixteen chunks are planned but one exists at first; others are added as they are needed.
  EXPECT_EQ(x86p_jit_storage_chunks(s), 1u);
  x86p_jit_storage_destroy(s);
  s = x86p_jit_storage_create(1 << 20, 0, m, sizeof m);
  EXPECT_EQ(s->chunks_planned, 16u);
  EXPECT_EQ(s->chunk_size, 64u << 10);
  EXPECT_EQ(s->switch_threshold, 8u << 10);
  x86p_jit_storage_destroy(s);
  s = x86p_jit_storage_create(10000, 0, m, sizeof m);
  EXPECT_EQ(s->chunks_planned, 5u);
  EXPECT_EQ(s->chunk_size, 2240u);
  EXPECT_EQ(s->switch_threshold, 2240u);
  EXPECT_EQ(x86p_jit_storage_room(s), 0);
  s->used = 1;
  EXPECT_EQ(x86p_jit_storage_room(s), 0) << "not the last chunk";
  // Moves by hand to the last of the five chunks. With one byte used, 2239 remain, less than the
  // threshold of 2240, and there is no further chunk to go to, so the answer becomes 1.
  s->current = 4;
  EXPECT_EQ(x86p_jit_storage_room(s), 1);
  x86p_jit_storage_destroy(s);
  EXPECT_STREQ(jc_code_mechanism(), "dual-mapped section");
  EXPECT_EQ(jc_code_select_mechanism("VirtualProtect"), 0);
  X86pCodeRegion r;
  ASSERT_EQ(jc_code_region_create(1, &r, m, sizeof m), 0);
  // The request for one byte is rounded up to a whole page.
  EXPECT_EQ(r.size, uint64_t(sysconf(_SC_PAGESIZE)));
  // The same memory is mapped twice, so code is written through one address and run through
  // another.
  EXPECT_NE(r.writable, r.executable);
  jc_code_region_destroy(&r);
  EXPECT_EQ(jc_code_region_create(0, &r, m, sizeof m), 1);
  EXPECT_STREQ(m, "a code region needs a destination and a non-zero size");
  EXPECT_STREQ(jc_code_status_name(3), "no-execute-permission");
}

TEST(CodeStorage, MprotectMechanismRunsCode) {
  // The choice applies to the whole process and must come before the guest, whose engine creates
  // its code region when constructed. The inner scope destroys that engine before the default is
  // restored.
  ASSERT_EQ(jc_code_select_mechanism("mprotect"), 1);
  {
    JitGuest g;
    ASSERT_NE(g.engine, nullptr) << g.msg;
    g.put(kCode, {0xB8, 3, 0, 0, 0, 0x01, 0xC0, kHlt});
    EXPECT_EQ(g.run(), kRunUnsupported);
    EXPECT_EQ(g.cpu.eax, 6u);
    EXPECT_STREQ(x86p_jit_engine_mechanism(), "mprotect");
  }
  // Null goes back to the default, so later tests do not run under mprotect.
  jc_code_select_mechanism(nullptr);
  EXPECT_STREQ(jc_code_mechanism(), "dual-mapped section");
}

TEST(CodeStorage, FailedTranslationHandsOutNothing) {
  JitGuest g;
  char m[256];
  X86pJitStorage* s = x86p_jit_storage_create(1 << 20, 0, m, sizeof m);
  g.put(kCode, {kHlt});
  X86pJitTranslation t;
  // The first instruction is the HLT, so no code is produced, and the storage must look as if
  // nothing had been asked of it.
  EXPECT_EQ(x86p_jit_storage_translate(s, &g.mem, kCode, nullptr, &t, m, sizeof m), 3);
  EXPECT_EQ(x86p_jit_storage_used(s), 0u);
  g.put(kCode, {0x90, kHlt});
  EXPECT_EQ(x86p_jit_storage_translate(s, &g.mem, kCode, nullptr, &t, m, sizeof m), 0);
  EXPECT_EQ(x86p_jit_storage_used(s), t.host_size);
  x86p_jit_storage_reset(s);
  EXPECT_EQ(x86p_jit_storage_used(s), 0u);
  // Below the switch threshold the next block goes to a new chunk; the tail left behind
  // is not counted as used.
  s->used = s->chunk_size - 4096;
  // Only 4096 bytes are left in the 64 KiB chunk, below the 8 KiB threshold, so this block opens
  // the second chunk.
  ASSERT_EQ(x86p_jit_storage_translate(s, &g.mem, kCode, nullptr, &t, m, sizeof m), 0) << m;
  EXPECT_EQ(x86p_jit_storage_chunks(s), 2u);
  EXPECT_EQ(s->current, 1u);
  EXPECT_EQ(x86p_jit_storage_used(s), s->chunk_size - 4096 + t.host_size);
  EXPECT_EQ(t.host_code, s->chunks[1].executable);
  x86p_jit_storage_reset(s);
  ASSERT_EQ(x86p_jit_storage_translate(s, &g.mem, kCode, nullptr, &t, m, sizeof m), 0);
  EXPECT_EQ(t.host_code, s->chunks[0].executable) << "after a reset the first chunk is reused";
  // A reset empties the chunks but does not release them.
  EXPECT_EQ(x86p_jit_storage_chunks(s), 2u);
  x86p_jit_storage_destroy(s);
}

}  // namespace

namespace {

TEST(JitEngine, SegmentBaseAndFlagTransfers) {
  JitGuest g;
  // FS:[4] must read 0x3000 + 4 = 0x3004, where the marker value is written.
  g.cpu.fs_base = 0x3000;
  g.wr32(0x3004, 0xCAFEF00D);
  // mov eax, fs:[4]; std; pushfd; pop ecx; push 0x202; popfd; pushfd; pop edx; hlt
  g.put(JitGuest::kCode, {0x64, 0xA1, 4, 0, 0, 0, 0xFD, 0x9C, 0x59, 0x68, 0x02, 0x02, 0, 0, 0x9D, 0x9C, 0x5A, 0xF4});
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.cpu.eax, 0xCAFEF00Du);
  EXPECT_EQ(g.cpu.ecx & 0x400, 0x400u) << "PUSHFD after STD has DF";
  EXPECT_EQ(g.cpu.edx & 0x400, 0u) << "POPFD of an image without DF clears it";
  // DF is also held in a field of the CPU record, apart from the pushed image, and POPFD has to
  // update it there.
  EXPECT_EQ(g.cpu.df, 0);
  EXPECT_EQ(g.cpu.esp, JitGuest::kStackTop);
}

// EAX is both the operand compared and the base of the address, so it must still hold 0x3000 when
// the flag byte is stored at 0x3001.
TEST(JitEngine, SetccIntoMemoryAddressedByEax) {
  JitGuest g;
  // mov eax, 0x3000; cmp eax, eax; sete [eax+1]; hlt
  g.put(JitGuest::kCode, {0xB8, 0x00, 0x30, 0, 0, 0x39, 0xC0, 0x0F, 0x94, 0x40, 0x01, 0xF4});
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.ram[0x3001], 1);
}

TEST(JitEngine, IncKeepsCarryForAdc) {
  JitGuest g;
  // mov eax,1; cmp eax,2 (borrow); inc dword [0x3000]; mov ecx,0; adc ecx,0; hlt
  g.put(JitGuest::kCode, {0xB8, 1, 0, 0, 0, 0x83, 0xF8, 2, 0xFF, 0x05, 0x00, 0x30, 0, 0, 0xB9, 0, 0, 0, 0, 0x83, 0xD1,
                          0, 0xF4});
  g.wr32(0x3000, 41);
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.rd32(0x3000), 42u);
  // 1 - 2 borrows and sets CF, INC leaves CF alone and MOV touches no flags, so ADC computes 0 + 0
  // + 1.
  EXPECT_EQ(g.cpu.ecx, 1u);
}

TEST(JitEngine, IncOfMemoryAtBlockStartKeepsItsAddressAcrossTheCarryHelper) {
  JitGuest g;
  // mov eax,1; cmp eax,2; jmp +0 | inc dword [0x3000] (carry-in from the helper); adc ecx,0; hlt
  g.put(JitGuest::kCode, {0xB8, 1, 0, 0, 0, 0x83, 0xF8, 2, 0xEB, 0x00, 0xFF, 0x05, 0x00, 0x30, 0, 0, 0x83, 0xD1, 0,
                          0xF4});
  g.wr32(0x3000, 41);
  // No instruction here loads ECX, unlike in the test above, so the sum needs it to start at zero.
  g.cpu.ecx = 0;
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.rd32(0x3000), 42u);
  EXPECT_EQ(g.cpu.ecx, 1u);
}

}  // namespace

namespace {

int boundary_at_1003(uint32_t a, void*) { return a == JitGuest::kCode + 3; }

TEST(JitEngine, BoundaryPredicateEndsBlocks) {
  JitGuest g;
  g.put(JitGuest::kCode, {0x90, 0x90, 0x90, 0x90, 0x90, 0xF4});
  std::vector<uint8_t> buf(64 << 10);
  X86pJitTranslation t;
  char m[256];
  // Zeroed apart from the boundary predicate, so nothing else in the context affects where blocks
  // end.
  X86pJitLeafContext lc{};
  lc.boundary = boundary_at_1003;
  ASSERT_EQ(x86p_jit_translate_bounded(&g.mem, JitGuest::kCode, buf.data(), buf.size(), &lc, &t, m, sizeof m), 0);
  EXPECT_EQ(t.instruction_count, 3u);
  EXPECT_STREQ(t.stop_reason, "consumer interception point");
  ASSERT_EQ(x86p_jit_translate_bounded(&g.mem, JitGuest::kCode + 3, buf.data(), buf.size(), &lc, &t, m, sizeof m), 0)
      << "a block that starts at a claimed address is translated normally";
  // The NOPs at 0x1003 and 0x1004; the HLT after them ends the block.
  EXPECT_EQ(t.instruction_count, 2u);
  int entries = 0;
  x86p_jit_engine_set_entry_watch(g.engine, JitGuest::kCode + 3, 5,
                                  [](void* user, uint32_t, uint32_t last, int before, X86pCpu*) {
                                    ++*static_cast<int*>(user);
                                    EXPECT_EQ(last, JitGuest::kCode);
                                    EXPECT_EQ(before, 1);
                                  },
                                  &entries);
  x86p_jit_engine_set_boundary(g.engine, boundary_at_1003, nullptr);
  EXPECT_EQ(g.run(), kRunUnsupported);
  EXPECT_EQ(entries, 1);
  // One block up to the boundary and one from it. The direct translations above went to a local
  // buffer and are not among the engine's counts.
  EXPECT_EQ(g.stats().translations, 2u);
}

}  // namespace

// The smallest code region: every chunk holds the least a block may need, and blocks still
// translate into it, chunk after chunk, and again after the region is flushed.
TEST(JitEngine, RunsInTheSmallestCodeRegion) {
  JitGuest g(true, 10000);
  ASSERT_NE(g.engine, nullptr) << g.msg;
  // mov ecx, 40; L: inc eax; push eax; pop edx; dec ecx; jnz L; hlt
  g.put(kCode, {0xB9, 40, 0, 0, 0, 0x40, 0x50, 0x5A, 0x49, 0x75, 0xFA, kHlt});
  // The storage has room for five small chunks, so repeated translation of the same code soon has
  // to move on through them.
  for (int round = 0; round < 12; round++) {
    g.cpu.eip = kCode;
    // The guest sets ECX itself but never EAX, so without this the count would carry on from the
    // round before.
    g.cpu.eax = 0;
    EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
    EXPECT_STREQ(g.msg, "the guest executed HLT, a deliberate trap, at 0000100B (bytes f4)") << "round " << round;
    EXPECT_EQ(g.cpu.eax, 40u);
    EXPECT_EQ(g.cpu.edx, 40u);
    // A change of code drops the blocks; the next round translates them again.
    x86p_jit_engine_invalidate(g.engine, kCode, kCode + 16);
  }
}
