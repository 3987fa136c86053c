// Return runs: a conditional branch whose taken side is a short straight run ending in a
// RET has its side exit translate the run in place. Which code counts as a run; that the
// run is translated in place (its block is never made), on every kind of page the code
// watch tells apart, with the block's guest range over its bytes; that a write into the run
// drops the block, and that a run's start that a later run stops at still stops it there.
// The differential cases against the processor are in jit_calls_diff_test.cpp.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "cpu/jit/jit_harness.h"
#include "cpu/jit/jit_translate.h"

namespace {

constexpr uint32_t kCode = JitGuest::kCode;
constexpr uint8_t kHlt = 0xF4;

TEST(JitReturnRuns, WhichCodeIsARun) {
  struct Row {
    const char* name;
    std::vector<uint8_t> run;  // at kCode + 0x40, the branch target
    bool is_run;
  };
  const Row rows[] = {
      {"mov eax, 1; ret", {0xB8, 1, 0, 0, 0, 0xC3}, true},
      {"lea eax, [edx+1]; ret", {0x8D, 0x42, 0x01, 0xC3}, true},
      {"ret 8", {0xC2, 0x08, 0x00}, true},
      {"xor eax, eax; pop ebx; pop esi; ret", {0x31, 0xC0, 0x5B, 0x5E, 0xC3}, true},
      {"mov eax, [esp+4]; sbb edx, edx; leave; ret", {0x8B, 0x44, 0x24, 0x04, 0x19, 0xD2, 0xC9, 0xC3}, true},
      {"setb al; movzx eax, al; ret", {0x0F, 0x92, 0xC0, 0x0F, 0xB6, 0xC0, 0xC3}, true},
      {"pop ebx; mov eax, esi; pop esi; pop edi; ret", {0x5B, 0x89, 0xF0, 0x5E, 0x5F, 0xC3}, true},
      {"five instructions before the RET", {0x40, 0x40, 0x40, 0x40, 0x40, 0xC3}, false},
      {"a store: mov [ebx], eax; ret", {0x89, 0x03, 0xC3}, false},
      {"a push: push eax; ret", {0x50, 0xC3}, false},
      {"pop esp; ret", {0x5C, 0xC3}, false},
      {"a call: call +0; ret", {0xE8, 0, 0, 0, 0, 0xC3}, false},
      {"a branch: jz +0; ret", {0x74, 0x00, 0xC3}, false},
      {"x87: fld1; ret", {0xD9, 0xE8, 0xC3}, false},
      {"a rotate: rol eax, 3; ret", {0xC1, 0xC0, 0x03, 0xC3}, false},
      {"no RET: mov eax, 1; hlt", {0xB8, 1, 0, 0, 0, kHlt}, false},
      {"RETF", {0xCB}, false},
  };
  for (const Row& r : rows) {
    JitGuest g;
    g.put(kCode + 0x40, r.run);
    uint32_t end = x86p_jit_return_run_end(&g.mem, kCode, kCode + 0x40);
    EXPECT_EQ(end, r.is_run ? kCode + 0x40 + uint32_t(r.run.size()) : 0u) << r.name;
  }
  // Where a run lies: past the block's start, within the span a followed JMP reaches.
  JitGuest g;
  g.put(kCode + 0x10, {0xB8, 1, 0, 0, 0, 0xC3});
  EXPECT_NE(x86p_jit_return_run_end(&g.mem, kCode, kCode + 0x10), 0u);
  EXPECT_EQ(x86p_jit_return_run_end(&g.mem, kCode + 0x10, kCode + 0x10), 0u) << "at the block's start";
  EXPECT_EQ(x86p_jit_return_run_end(&g.mem, kCode + 0x20, kCode + 0x10), 0u) << "before the block's start";
  g.put(kCode + kFollowJumpSpan + 1, {0xC3});
  EXPECT_EQ(x86p_jit_return_run_end(&g.mem, kCode, kCode + kFollowJumpSpan + 1), 0u) << "past the span";
  g.put(kCode + kFollowJumpSpan, {0xC3});
  EXPECT_NE(x86p_jit_return_run_end(&g.mem, kCode, kCode + kFollowJumpSpan), 0u) << "at the span's end";
}

struct Watched {
  std::vector<std::pair<uint32_t, uint32_t>> cached;
};

// The starts of the blocks the engine translates.
std::vector<uint32_t> g_translated;
void watch_translations(JitGuest& g) {
  g_translated.clear();
  x86p_jit_engine_set_translate_watch(
      g.engine, [](void*, uint32_t eip, const void*, uint64_t) { g_translated.push_back(eip); }, nullptr);
}
bool translated_at(uint32_t eip) {
  for (uint32_t t : g_translated)
    if (t == eip) return true;
  return false;
}

// main: mov ecx, 5; L: mov eax, ecx; call f; add edi, eax; dec ecx; jnz L; hlt
// f at kCode + 0x20: cmp eax, 3; je out; lea eax, [eax+eax*2]; ret; (padding to a far
// target) out: mov eax, 100; ret, `out` past the reach of a join (so the branch is a side
// exit out of line) or near (a join arm the block never joins), on a page the watch calls
// writable or not, or with no watch at all. EDI ends 3*(5+4+2+1) + 100 = 136.
constexpr uint32_t kF = kCode + 0x20;

std::vector<uint8_t> caller() {
  return {0xB9, 5, 0, 0, 0, 0x89, 0xC8, 0xE8, uint8_t(kF - (kCode + 12)), 0, 0, 0, 0x01, 0xC7, 0x49, 0x75, 0xF4, kHlt};
}

void put_f(JitGuest& g, uint32_t out, uint32_t value) {
  const uint32_t rel = out - (kF + 9);
  g.put(kF, {0x83, 0xF8, 0x03, 0x0F, 0x84, uint8_t(rel), uint8_t(rel >> 8), 0, 0, 0x8D, 0x04, 0x40, 0xC3});
  g.put(out, {0xB8, uint8_t(value), uint8_t(value >> 8), 0, 0, 0xC3});
}

TEST(JitReturnRuns, TranslatedInPlaceOnEveryKindOfPage) {
  enum Watch { kNone, kReadOnly, kWritable };
  for (uint32_t out : {kF + 0x40, kF + 0x400}) {
    for (Watch watch : {kNone, kReadOnly, kWritable}) {
      SCOPED_TRACE(testing::Message() << "out at +" << std::hex << out - kF << ", watch " << watch);
      JitGuest g;
      Watched w;
      static int writable;
      writable = watch == kWritable;
      const X86pJitCodeWatch cw{
          [](void*, uint32_t, uint32_t) -> int { return writable; },
          [](void* user, uint32_t start, uint32_t end) { static_cast<Watched*>(user)->cached.push_back({start, end}); },
          &w, nullptr};
      if (watch != kNone) x86p_jit_engine_set_code_watch(g.engine, &cw);
      watch_translations(g);
      g.put(kCode, caller());
      put_f(g, out, 100);
      EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
      EXPECT_EQ(g.cpu.edi, 136u);
      EXPECT_TRUE(translated_at(kF));
      EXPECT_FALSE(translated_at(out)) << "the run is translated in f's side exit";
      if (watch == kNone) continue;
      bool covered = false;
      for (auto [start, end] : w.cached)
        if (start == kF) covered = end >= out + 6;
      EXPECT_TRUE(covered) << "f's guest range takes in the run's bytes";
    }
  }
}

// The longest runs the side exits take fit the room they are counted with, on a view whose
// every access is bounds-checked: each is translated in place (a run whose code passed its
// room would have its block translated again without it, and `out` made a block).
// f: <prologue>; cmp eax, 3; je out; <epilogue>; ret; out: <run>.
TEST(JitReturnRuns, TheLongestRunsFitTheirRoom) {
  struct Row {
    const char* name;
    std::vector<uint8_t> prologue, epilogue, run;
  };
  const std::vector<uint8_t> two = {0x56, 0x57}, pop_two = {0x5F, 0x5E};  // push esi; push edi
  const Row rows[] = {
      {"mov eax, [ebp + eax*4 + 0x3000]; pop edi; pop esi; ret",
       two, pop_two, {0x8B, 0x84, 0x85, 0x00, 0x30, 0x00, 0x00, 0x5F, 0x5E, 0xC3}},
      {"adc eax, 7; setb bl; pop edi; ret", {0x57}, {0x5F}, {0x83, 0xD0, 0x07, 0x0F, 0x92, 0xC3, 0x5F, 0xC3}},
      {"sbb eax, [ebp + 0x3000]; setb bl; ret", {}, {}, {0x1B, 0x85, 0x00, 0x30, 0x00, 0x00, 0x0F, 0x92, 0xC3, 0xC3}},
      {"shl eax, cl; pop edi; ret", {0x57}, {0x5F}, {0xD3, 0xE0, 0x5F, 0xC3}},
      // push ebp; mov ebp, esp; push esi; push edi ... pop edi; pop esi; leave; ret
      {"pop edi; pop esi; leave; ret", {0x55, 0x89, 0xE5, 0x56, 0x57}, {0x5F, 0x5E, 0xC9}, {0x5F, 0x5E, 0xC9, 0xC3}},
      // push edi; push esi; push ebx ... pop ebx; mov eax, esi; pop esi; pop edi; ret
      {"pop ebx; mov eax, esi; pop esi; pop edi; ret", {0x57, 0x56, 0x53}, {0x5B, 0x5E, 0x5F},
       {0x5B, 0x89, 0xF0, 0x5E, 0x5F, 0xC3}},
  };
  for (uint32_t out : {kF + 0x40, kF + 0x400}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << r.name << ", out at +" << std::hex << out - kF);
      JitGuest g;
      watch_translations(g);
      g.put(kCode, caller());
      std::vector<uint8_t> f = r.prologue;
      const uint32_t rel = out - (kF + uint32_t(f.size()) + 9);
      f.insert(f.end(), {0x83, 0xF8, 0x03, 0x0F, 0x84, uint8_t(rel), uint8_t(rel >> 8), 0, 0});
      f.insert(f.end(), r.epilogue.begin(), r.epilogue.end());
      f.push_back(0xC3);
      g.put(kF, f);
      g.put(out, r.run);
      g.cpu.ebp = 0x100;
      EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
      EXPECT_EQ(g.cpu.eip, kCode + 17) << "at main's HLT";
      EXPECT_TRUE(translated_at(kF));
      EXPECT_FALSE(translated_at(out)) << "the run is translated in f's side exit";
    }
  }
}

// A write into the run drops the block that translated it: the bytes the watch reports
// written (those of the run only) and, on a page written again and again, the guest's own
// store found on entry.
TEST(JitReturnRuns, AWriteIntoTheRunDropsTheBlock) {
  for (uint32_t out : {kF + 0x40, kF + 0x400}) {
    JitGuest g;
    g.put(kCode, caller());
    put_f(g, out, 100);
    EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
    EXPECT_EQ(g.cpu.edi, 136u);
    put_f(g, out, 200);
    x86p_jit_engine_invalidate(g.engine, out + 1, out + 2);
    g.cpu.eip = kCode;
    g.cpu.edi = 0;
    EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
    EXPECT_EQ(g.cpu.edi, 236u) << "the new run at +" << std::hex << out - kF;
  }
  // Checked on entry: main stores the next value into the run's MOV between the calls:
  // mov ecx, 5; L: mov eax, ecx; call f; add edi, eax; add dword [out+1], 7; dec ecx; jnz L.
  JitGuest g;
  const X86pJitCodeWatch cw{[](void*, uint32_t, uint32_t) -> int { return 1; }, nullptr, nullptr,
                            [](void*, uint32_t, uint32_t) -> int { return 1; }};
  x86p_jit_engine_set_code_watch(g.engine, &cw);
  const uint32_t out = kF + 0x40;
  g.put(kCode, {0xB9, 5, 0, 0, 0, 0x89, 0xC8, 0xE8, uint8_t(kF - (kCode + 12)), 0, 0, 0, 0x01, 0xC7, 0x83, 0x05,
                uint8_t(out + 1), uint8_t((out + 1) >> 8), 0, 0, 7, 0x49, 0x75, 0xED, kHlt});
  put_f(g, out, 100);
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  // The leaf at ECX 3 runs after two stores: 100 + 14.
  EXPECT_EQ(g.cpu.edi, 3u * (5 + 4 + 2 + 1) + 114u);
}

// A run's start that a later run of the engine stops at: the block translated before with
// the run in place is dropped, and every arrival there goes through the engine.
TEST(JitReturnRuns, ARunsStartStopsALaterRunThere) {
  JitGuest g;
  static uint32_t stop;
  static int at_stop;
  stop = JitGuest::kStop;
  at_stop = 0;
  x86p_jit_engine_set_run_stop(g.engine, [](void*) -> uint32_t { return stop; }, g.msg, sizeof g.msg);
  x86p_jit_engine_set_intercept(
      g.engine,
      [](X86pCpu* cpu, void*, void*) -> int {
        if (cpu->eip == stop) at_stop++;
        return 0;
      },
      nullptr);
  const uint32_t out = kF + 0x400;
  g.put(kCode, caller());
  put_f(g, out, 100);
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.cpu.edi, 136u);
  EXPECT_EQ(at_stop, 0);
  stop = out;
  g.cpu.eip = kCode;
  g.cpu.edi = 0;
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.cpu.edi, 136u);
  EXPECT_EQ(at_stop, 1) << "the arrival at the run's start goes through the engine";
}

}  // namespace
