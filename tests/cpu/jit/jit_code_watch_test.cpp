// Write detection hooks of the engine: which instructions may store, blocks from writable
// pages ending after each of them, and the guest range of every cached block reported.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "cpu/decoder.h"
#include "cpu/jit/jit_harness.h"

namespace {

constexpr uint32_t kCode = JitGuest::kCode;

TEST(JitCodeWatch, InstructionsThatMayStore) {
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    int writes;
  };
  const Row rows[] = {
      {"mov [eax], ebx", {0x89, 0x18}, 1},
      {"mov ebx, [eax]", {0x8B, 0x18}, 0},
      {"add [eax], 1", {0x83, 0x00, 0x01}, 1},
      {"cmp [eax], 1", {0x83, 0x38, 0x01}, 0},
      {"test [eax], ebx", {0x85, 0x18}, 0},
      {"inc dword [eax]", {0xFF, 0x00}, 1},
      {"push ebx", {0x53}, 1},
      {"pop ebx", {0x5B}, 0},
      {"call rel32", {0xE8, 0, 0, 0, 0}, 1},
      {"lea eax, [ebx+4]", {0x8D, 0x43, 0x04}, 0},
      {"stosb", {0xAA}, 1},
      {"rep movsd", {0xF3, 0xA5}, 1},
      {"lodsb", {0xAC}, 0},
      {"repne scasb", {0xF2, 0xAE}, 0},
      {"xchg [eax], ebx", {0x87, 0x18}, 1},
      {"setz [eax]", {0x0F, 0x94, 0x00}, 1},
      {"fstp dword [eax]", {0xD9, 0x18}, 1},
      {"fadd st, st(1)", {0xD8, 0xC1}, 0},
      {"pushfd", {0x9C}, 1},
      {"movzx eax, byte [ebx]", {0x0F, 0xB6, 0x03}, 0},
  };
  for (const Row& r : rows) {
    X86pInsn in;
    ASSERT_EQ(x86p_decode(r.bytes.data(), r.bytes.size(), &in), r.bytes.size()) << r.name;
    EXPECT_EQ(x86p_jit_insn_may_write(&in), r.writes) << r.name;
  }
}

struct Watched {
  int writable = 0;
  std::vector<std::pair<uint32_t, uint32_t>> cached;
};

// Every page writable or none (`writable`), and every cached block's guest range noted.
void arm(JitGuest& g, Watched* w, int writable) {
  w->writable = writable;
  const X86pJitCodeWatch watch{
      [](void* user, uint32_t, uint32_t) -> int { return static_cast<Watched*>(user)->writable; },
      [](void* user, uint32_t start, uint32_t end) { static_cast<Watched*>(user)->cached.push_back({start, end}); },
      w, nullptr};
  x86p_jit_engine_set_code_watch(g.engine, &watch);
}

TEST(JitCodeWatch, BlocksFromWritablePagesEndAfterEachStore) {
  // mov [ebx], eax; add ecx, 1; mov [ebx+4], ecx; add ecx, 2; hlt
  const std::vector<uint8_t> code = {0x89, 0x03, 0x83, 0xC1, 0x01, 0x89, 0x4B, 0x04, 0x83, 0xC1, 0x02, 0xF4};
  for (int writable : {0, 1}) {
    SCOPED_TRACE(writable ? "writable pages" : "pages the guest does not write");
    JitGuest g;
    ASSERT_NE(g.engine, nullptr) << g.msg;
    Watched w;
    arm(g, &w, writable);
    g.put(kCode, code);
    g.cpu.ebx = 0x8000;
    g.cpu.eax = 7;
    EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
    EXPECT_EQ(g.cpu.ecx, 3u);
    EXPECT_EQ(g.rd32(0x8000), 7u);
    EXPECT_EQ(g.rd32(0x8004), 1u);
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    if (writable)
      expected = {{kCode, kCode + 2}, {kCode + 2, kCode + 8}, {kCode + 8, kCode + 11}};
    else
      expected = {{kCode, kCode + 11}};
    EXPECT_EQ(w.cached, expected) << "each cached block's guest range";
  }
}

// Only the pages a block's path covers decide: code that ends short of a writable page
// (which its start plus the longest span a block may have would reach) is one block, and
// a path that jumps onto the writable page ends after each store.
TEST(JitCodeWatch, OnlyThePagesOfTheBlocksPathCount) {
  constexpr uint32_t kWritableFrom = kCode + 0x200;
  struct Row {
    const char* name;
    uint32_t at;                     // where the code goes
    std::vector<uint8_t> code;       // at `at`
    std::vector<uint8_t> far;        // at kWritableFrom
    std::pair<uint32_t, uint32_t> first;  // the first cached block's guest range
  };
  // mov [ebx], eax; add ecx, 1; mov [ebx+4], ecx; add ecx, 2; hlt; ret (where the path
  // the engine looks at ends)
  const std::vector<uint8_t> straight = {0x89, 0x03, 0x83, 0xC1, 0x01, 0x89, 0x4B, 0x04, 0x83, 0xC1, 0x02, 0xF4, 0xC3};
  const uint32_t tail = kWritableFrom - 13 - kX86pMaxInsnBytes;  // ends one instruction's bytes short
  const Row rows[] = {
      {"read-only code well before the writable page", kCode, straight, {}, {kCode, kCode + 11}},
      {"read-only code ending just short of it", tail, straight, {}, {tail, tail + 11}},
      {"read-only code ending within an instruction of it", tail + 1, straight, {}, {tail + 1, tail + 3}},
      // mov [ebx], eax; add ecx, 1; jmp to the writable page; there mov [ebx+4], ecx;
      // add ecx, 2; hlt
      {"a path that jumps onto the writable page",
       kCode,
       {0x89, 0x03, 0x83, 0xC1, 0x01, 0xE9, 0xF6, 0x01, 0x00, 0x00},
       {0x89, 0x4B, 0x04, 0x83, 0xC1, 0x02, 0xF4, 0xC3},
       {kCode, kCode + 2}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    JitGuest g;
    ASSERT_NE(g.engine, nullptr) << g.msg;
    Watched w;
    const X86pJitCodeWatch watch{
        [](void*, uint32_t, uint32_t end) -> int { return end > kWritableFrom ? 1 : 0; },
        [](void* user, uint32_t start, uint32_t end) { static_cast<Watched*>(user)->cached.push_back({start, end}); },
        &w, nullptr};
    x86p_jit_engine_set_code_watch(g.engine, &watch);
    g.put(r.at, r.code);
    if (!r.far.empty()) g.put(kWritableFrom, r.far);
    g.cpu.eip = r.at;
    g.cpu.ebx = 0x8000;
    g.cpu.eax = 7;
    EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
    EXPECT_EQ(g.cpu.ecx, 3u);
    EXPECT_EQ(g.rd32(0x8000), 7u);
    EXPECT_EQ(g.rd32(0x8004), 1u);
    ASSERT_FALSE(w.cached.empty());
    EXPECT_EQ(w.cached.front(), r.first) << "the first cached block's guest range";
  }
}

// A conditional branch whose taken side leaves for code past the block's own path, round
// a loop: the exit links to its target on every kind of page, whether the target's block
// overwrites the flags first or, ending after a store on pages the guest writes, leaves
// them to the next block (an exit that left its flags unstored would find no block to
// link to, and every trip would go through the engine).
TEST(JitCodeWatch, SideExitsLinkToTheirTargets) {
  struct Row {
    const char* name;
    std::vector<uint8_t> target;
    uint32_t eax;  // when the loop is done
  };
  const Row rows[] = {
      {"a store first", {0x51, 0x83, 0xE9, 0x01, 0x58}, 1},   // push ecx; sub ecx, 1; pop eax
      {"the flags first", {0x83, 0xE9, 0x01, 0x51, 0x58}, 0},  // sub ecx, 1; push ecx; pop eax
      // lea eax, [ebx+esi]; add ebx, 1; sub ecx, 1; mov esi, eax: another register plan,
      // which the exit sets up for its target (EAX ends as the sum of 0 to 999)
      {"registers the loop does not hold", {0x8D, 0x04, 0x33, 0x83, 0xC3, 0x01, 0x83, 0xE9, 0x01, 0x89, 0xC6}, 499500},
  };
  for (const Row& r : rows)
    for (int writable : {0, 1}) {
      SCOPED_TRACE(std::string(r.name) + (writable ? ", writable pages" : ", pages the guest does not write"));
      JitGuest g;
      ASSERT_NE(g.engine, nullptr) << g.msg;
      Watched w;
      arm(g, &w, writable);
      // Blocks start under a predicate of their own, as in a run of a program.
      x86p_jit_engine_set_boundary(g.engine, [](uint32_t, void*) { return 0; }, nullptr);
      // hlt; L: cmp ecx, edx; jne T; jmp back to the HLT (the end of L's path); T: the
      // target; jmp L
      std::vector<uint8_t> code = {0xF4, 0x39, 0xD1, 0x0F, 0x85, 0x05, 0x00, 0x00, 0x00, 0xE9, 0xF2, 0xFF, 0xFF, 0xFF};
      code.insert(code.end(), r.target.begin(), r.target.end());
      int32_t back = 1 - int32_t(code.size() + 5);
      code.push_back(0xE9);
      for (int k = 0; k < 4; k++) code.push_back(uint8_t(uint32_t(back) >> (8 * k)));
      g.put(kCode, code);
      g.cpu.eip = kCode + 1;
      g.cpu.ecx = 1000;
      g.cpu.edx = 0;
      g.cpu.ebx = g.cpu.esi = 0;
      EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
      EXPECT_EQ(g.cpu.ecx, 0u);
      EXPECT_EQ(g.cpu.eax, r.eax);
      X86pJitEngineStats s = g.stats();
      EXPECT_GE(s.chained_transfers * 10, s.blocks_entered * 9)
          << s.chained_transfers << " of " << s.blocks_entered << " transfers chained";
    }
}

}  // namespace

namespace {

// A block runs on through a direct CALL into its callee where the callee's page is not
// written (its guest range then takes the callee's bytes in, before or after the caller, and
// dropping the callee's bytes drops the block), and ends at the call on pages the guest
// writes (the push is a store).
TEST(JitCodeWatch, FollowedCallsTakeTheirCalleeIn) {
  struct Row {
    const char* name;
    uint32_t main, f;  // where the caller and the routine go
    int writable;
    std::pair<uint32_t, uint32_t> first;  // the first cached block's guest range
  };
  constexpr uint32_t kLater = kCode + 0x40;
  const Row rows[] = {
      {"a routine after the caller", kCode, kLater, 0, {kCode, kLater + 4}},
      {"a routine before the caller", kLater, kCode, 0, {kCode, kLater + 10}},
      {"pages the guest writes", kCode, kLater, 1, {kCode, kCode + 10}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    JitGuest g;
    ASSERT_NE(g.engine, nullptr) << g.msg;
    Watched w;
    arm(g, &w, r.writable);
    // main: mov eax, 1; call f; add eax, 2; hlt. f: add eax, 10; ret
    const int32_t rel = int32_t(r.f - (r.main + 10));
    g.put(r.main, {0xB8, 1, 0, 0, 0, 0xE8, uint8_t(rel), uint8_t(rel >> 8), uint8_t(rel >> 16), uint8_t(rel >> 24),
                   0x83, 0xC0, 0x02, 0xF4});
    g.put(r.f, {0x83, 0xC0, 10, 0xC3});
    g.cpu.eip = r.main;
    g.cpu.esp = 0x9000;
    EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
    EXPECT_EQ(g.cpu.eax, 13u);
    EXPECT_EQ(g.cpu.esp, 0x9000u);
    EXPECT_EQ(g.rd32(0x8FFC), r.main + 10) << "the return address pushed";
    ASSERT_FALSE(w.cached.empty());
    EXPECT_EQ(w.cached.front(), r.first) << "the first cached block's guest range";
    // The routine's bytes change: dropping them drops the caller's block too.
    g.put(r.f, {0x83, 0xC0, 20, 0xC3});
    x86p_jit_engine_invalidate(g.engine, r.f, r.f + 3);
    g.cpu.eip = r.main;
    g.cpu.esp = 0x9000;
    EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
    EXPECT_EQ(g.cpu.eax, 23u);
  }
}

// A block runs on through a direct JMP back to code that ends in a RET (a call's return
// site jumping back to its loop's test) where those pages are not written: its guest range
// then starts at the JMP's target, a branch there to below it leaves the block, and
// dropping the bytes jumped back to drops the block. On pages the guest writes the block
// ends at the JMP.
TEST(JitCodeWatch, JumpsBackToAReturnTakeItsBytesIn) {
  struct Row {
    const char* name;
    int writable;
    std::pair<uint32_t, uint32_t> first;  // the first cached block's guest range
  };
  // kCode: hlt; T: test ecx, ecx; jnz kCode; add eax, 2; ret. R: add eax, 10; jmp T.
  constexpr uint32_t kTest = kCode + 1, kR = kCode + 0x40, kBack = kCode + 0x80;
  const Row rows[] = {
      {"pages nobody writes", 0, {kTest, kR + 8}},
      {"pages the guest writes", 1, {kR, kR + 8}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    JitGuest g;
    ASSERT_NE(g.engine, nullptr) << g.msg;
    Watched w;
    arm(g, &w, r.writable);
    g.put(kCode, {0xF4, 0x85, 0xC9, 0x75, 0xFB, 0x83, 0xC0, 0x02, 0xC3});
    const int32_t rel = int32_t(kTest - (kR + 8));
    g.put(kR, {0x83, 0xC0, 10, 0xE9, uint8_t(rel), uint8_t(rel >> 8), uint8_t(rel >> 16), uint8_t(rel >> 24)});
    g.put(kBack, {0xF4});
    struct Run {
      uint32_t ecx, eax, eip;  // ECX on the way in; EAX and EIP at the end
    };
    auto run = [&](const Run& want) {
      g.cpu.eip = kR;
      g.cpu.eax = 1;
      g.cpu.ecx = want.ecx;
      g.cpu.esp = 0x8FFC;
      g.wr32(0x8FFC, kBack);
      EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
      EXPECT_EQ(g.cpu.eax, want.eax) << "ECX " << want.ecx;
      EXPECT_EQ(g.cpu.eip, want.eip) << "ECX " << want.ecx;
      EXPECT_EQ(g.cpu.esp, want.ecx ? 0x8FFCu : 0x9000u) << "ECX " << want.ecx;
    };
    run({0, 13, kBack});
    ASSERT_FALSE(w.cached.empty());
    EXPECT_EQ(w.cached.front(), r.first) << "the first cached block's guest range";
    run({1, 11, kCode});
    // The bytes jumped back to change: dropping them drops the block that took them in.
    g.put(kCode + 7, {4});
    x86p_jit_engine_invalidate(g.engine, kCode + 7, kCode + 8);
    run({0, 15, kBack});
  }
}

}  // namespace
