// Repeated string instructions in translated code against the interpreter's, at page
// ends: compares that end in their first page, run on into the next one, into a page that
// is not mapped or not readable; copies and fills inside a page, across its end, into a
// page they may not write, overlapping; DF set, a count of 0; over the whole guest arena
// (page states tested) and over a bounded view (its end tested).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/alu.h"
#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/flags.h"
#include "cpu/full_view.h"
#include "cpu/guest_memory.h"
#include "cpu/jit/jit_engine.h"
#include "cpu/mem_view.h"
#include "cpu/string_ops.h"

namespace {

// Four pages: code, two of data, and a last one each case maps its own way (in the
// bounded view it lies past the view's end).
constexpr uint32_t kBase = 0x2B000000;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kData = kBase + kPage;
constexpr uint32_t kLast = kBase + 3 * kPage;
constexpr uint8_t kHlt = 0xF4;

enum LastPage { kUnmapped, kReadable, kNoAccess };

struct Case {
  const char* what;
  uint8_t prefix, opcode;  // F2/F3 and the string opcode (66 before them for AB: stosw)
  uint32_t esi, edi, ecx;  // offsets from kData
  uint32_t eax;
  uint8_t df;
  int32_t plant;  // offset from kData of a byte set to 0xEE, or -1
  LastPage last;
};

// The data pages and the last page hold i * 7 % 229 (never 0xEE) but for the planted byte.
std::vector<uint8_t> image(const Case& k) {
  std::vector<uint8_t> bytes(3 * kPage);
  for (uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 % 229);
  if (k.plant >= 0) bytes[uint32_t(k.plant)] = 0xEE;
  return bytes;
}

struct Outcome {
  int status;  // kStringOk / kStringMemoryFault
  uint32_t ecx, esi, edi, eip, eflags;
  std::vector<uint8_t> data;  // the two data pages afterwards
};

// The instruction's bytes: a stosw is 66 F3 AB, written as opcode 0xAB with prefix 0x66.
std::vector<uint8_t> code_of(const Case& k) {
  if (k.prefix == 0x66) return {0x66, 0xF3, k.opcode};
  return {k.prefix, k.opcode};
}

X86pCpu start(const Case& k) {
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  cpu.esi = kData + k.esi;
  cpu.edi = kData + k.edi;
  cpu.ecx = k.ecx;
  cpu.eax = k.eax;
  cpu.df = k.df;
  cpu.esp = kBase + 0x800;
  cpu.eip = kBase;
  x86p_alu(kAluAdd, 0x7F, 1, 1, &cpu.flags);  // flags a compare that never ran must leave
  return cpu;
}

Outcome outcome_of(const X86pCpu& cpu, int status, const uint8_t* data) {
  return {status, cpu.ecx, cpu.esi, cpu.edi, cpu.eip, x86p_eflags(&cpu.flags),
          std::vector<uint8_t>(data, data + 2 * kPage)};
}

// The interpreter's answer on the same view: the instruction, then EIP past it unless it
// faulted.
Outcome interpret(const Case& k, const X86pMem* mem, const uint8_t* data) {
  X86pCpu cpu = start(k);
  const std::vector<uint8_t> code = code_of(k);
  X86pInsn insn;
  EXPECT_EQ(x86p_decode(code.data(), code.size(), &insn), code.size());
  const int status = x86p_string_execute(&cpu, mem, &insn, nullptr);
  if (status == kStringOk) cpu.eip += uint32_t(code.size());
  return outcome_of(cpu, status, data);
}

// The recompiler's: the instruction and a HLT, run to the HLT or the fault.
Outcome translate(const Case& k, X86pMem* mem, uint8_t* code, const uint8_t* data) {
  const std::vector<uint8_t> bytes = code_of(k);
  memcpy(code, bytes.data(), bytes.size());
  code[bytes.size()] = kHlt;
  char msg[256] = "";
  X86pJitEngine* engine = x86p_jit_engine_create(mem, 1 << 20, 256, msg, sizeof msg);
  EXPECT_NE(engine, nullptr) << msg;
  if (!engine) return {};
  x86p_jit_engine_set_run_stop(engine, [](void*) -> uint32_t { return 0xDEADBEEF; }, msg, sizeof msg);
  X86pCpu cpu = start(k);
  const int run = x86p_jit_engine_run(engine, &cpu, nullptr, 1000, msg, sizeof msg);
  x86p_jit_engine_destroy(engine);
  EXPECT_TRUE(run == kRunUnsupported || run == kRunMemoryFault) << run << " " << msg;
  return outcome_of(cpu, run == kRunMemoryFault ? kStringMemoryFault : kStringOk, data);
}

void expect_same(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.ecx, want.ecx);
  EXPECT_EQ(got.esi, want.esi);
  EXPECT_EQ(got.edi, want.edi);
  EXPECT_EQ(got.eip, want.eip);
  EXPECT_EQ(got.eflags, want.eflags);
  EXPECT_TRUE(got.data == want.data);
}

TEST(JitStrings, RepeatedFormsAtPageEndsMatchTheInterpreter) {
  constexpr uint32_t kEnd = 2 * kPage;  // the last page, from kData
  const Case cases[] = {
      {"repne scasb, hit in the first page", 0xF2, 0xAE, 0, 0x10, 40, 0xEE, 0, 0x20, kUnmapped},
      {"repne scasb, no hit, the count ends in the page", 0xF2, 0xAE, 0, 0x10, 40, 0xEE, 0, -1, kUnmapped},
      {"repne scasb ignores EAX's upper bytes", 0xF2, 0xAE, 0, 0x10, 40, 0x123456EE, 0, 0x11, kUnmapped},
      {"repne scasb, hit past the bytes compared inline", 0xF2, 0xAE, 0, 0x10, 400, 0xEE, 0, 0x150, kUnmapped},
      {"repne scasb, no hit over a long count", 0xF2, 0xAE, 0, 0x10, 2000, 0xEE, 0, -1, kUnmapped},
      // The pattern repeats every 229 bytes: equal runs from two places.
      {"repe cmpsb, differ past the bytes compared inline", 0xF3, 0xA6, 0x300, 0x300 + 229, 400, 0, 0,
       0x300 + 229 + 200, kUnmapped},
      {"repe cmpsb, equal over a long count", 0xF3, 0xA6, 0x300, 0x300 + 229, 300, 0, 0, -1, kUnmapped},
      {"repne scasb, hit on the page's last byte", 0xF2, 0xAE, 0, kPage - 8, 40, 0xEE, 0, kPage - 1, kUnmapped},
      {"repne scasb, the count ends on the page's last byte", 0xF2, 0xAE, 0, kPage - 8, 8, 0xEE, 0, -1, kUnmapped},
      {"repne scasb, hit on the next page's first byte", 0xF2, 0xAE, 0, kPage - 8, 40, 0xEE, 0, kPage, kUnmapped},
      {"repne scasb, hit far into the next page", 0xF2, 0xAE, 0, kPage - 8, 4000, 0xEE, 0, kPage + 3000,
       kUnmapped},
      {"repne scasb runs into an unmapped page", 0xF2, 0xAE, 0, kEnd - 5, 40, 0xEE, 0, -1, kUnmapped},
      {"repne scasb runs into a page without access", 0xF2, 0xAE, 0, kEnd - 5, 40, 0xEE, 0, -1, kNoAccess},
      {"repne scasb runs into a readable last page", 0xF2, 0xAE, 0, kEnd - 5, 40, 0xEE, 0, kEnd + 2, kReadable},
      {"repne scasb starts in an unmapped page", 0xF2, 0xAE, 0, kEnd + 4, 40, 0xEE, 0, -1, kUnmapped},
      {"repne scasb, count 0, starts in an unmapped page", 0xF2, 0xAE, 0, kEnd + 4, 0, 0xEE, 0, -1, kUnmapped},
      {"repne scasb, count 0", 0xF2, 0xAE, 0, 0x10, 0, 0xEE, 0, 0x10, kUnmapped},
      {"repne scasb, DF set, hit below", 0xF2, 0xAE, 0, kPage + 4, 40, 0xEE, 1, kPage - 3, kUnmapped},
      {"repe scasb, stops at the first other byte", 0xF3, 0xAE, 0, 0x10, 40, 0x70, 0, -1, kUnmapped},
      {"repe scasb, a run of the byte across the page end", 0xF3, 0xAE, 0, kPage - 1, 40, 0xEE, 0, kPage - 1,
       kUnmapped},
      {"repe cmpsb, differ in the first page", 0xF3, 0xA6, kPage, kPage + 0x100, 40, 0, 0, kPage + 0x110,
       kUnmapped},
      {"repe cmpsb, all equal", 0xF3, 0xA6, 0x200, 0x200, 40, 0, 0, -1, kUnmapped},
      {"repe cmpsb, equal up to the count at the page end", 0xF3, 0xA6, 0x10, kPage - 20, 20, 0, 0, -1, kUnmapped},
      {"repe cmpsb, the source's page ends first", 0xF3, 0xA6, kPage - 6, 0x100, 40, 0, 0, -1, kUnmapped},
      {"repe cmpsb, the destination's page ends first", 0xF3, 0xA6, 0x100, kPage - 6, 40, 0, 0, -1, kUnmapped},
      {"repe cmpsb, equal runs into an unmapped page", 0xF3, 0xA6, kEnd - 12, kEnd - 12, 40, 0, 0, -1, kUnmapped},
      {"repe cmpsb, the source runs into a page without access", 0xF3, 0xA6, kEnd - 3, kEnd - 3 - kPage, 40, 0, 0,
       -1, kNoAccess},
      {"repne cmpsb, no equal pair, into the next page", 0xF2, 0xA6, 0x101, kPage - 10, 40, 0, 0, -1,
       kUnmapped},
      {"repe cmpsb, DF set", 0xF3, 0xA6, kPage + 2, kPage + 2, 10, 0, 1, kPage - 4, kUnmapped},
      {"repe cmpsb, count 0", 0xF3, 0xA6, 0, kPage, 0, 0, 0, -1, kUnmapped},
      {"rep movsd inside a page", 0xF3, 0xA5, 0x100, kPage + 0x40, 6, 0, 0, -1, kUnmapped},
      {"rep movsb, destination one above the source", 0xF3, 0xA4, 0x100, 0x101, 20, 0, 0, -1, kUnmapped},
      {"rep movsd, destination two bytes above the source", 0xF3, 0xA5, 0x100, 0x102, 9, 0, 0, -1, kUnmapped},
      {"rep movsd, destination below the source", 0xF3, 0xA5, 0x106, 0x100, 9, 0, 0, -1, kUnmapped},
      {"rep movsd, longer than copied inline", 0xF3, 0xA5, 0x100, kPage, 200, 0, 0, -1, kUnmapped},
      {"rep movsd, the destination across its page end", 0xF3, 0xA5, 0x100, kPage - 8, 6, 0, 0, -1, kUnmapped},
      {"rep movsb, the source across its page end", 0xF3, 0xA4, kPage - 3, 0x100, 9, 0, 0, -1, kUnmapped},
      {"rep movsb into a read-only page", 0xF3, 0xA4, 0x100, kEnd - 4, 9, 0, 0, -1, kReadable},
      {"rep movsb from an unmapped page", 0xF3, 0xA4, kEnd + 8, 0x100, 9, 0, 0, -1, kUnmapped},
      {"rep movsd, count 0, from an unmapped page", 0xF3, 0xA5, kEnd + 8, 0x100, 0, 0, 0, -1, kUnmapped},
      {"rep movsb, DF set", 0xF3, 0xA4, 0x108, kPage + 0x108, 8, 0, 1, -1, kUnmapped},
      {"rep stosd inside a page", 0xF3, 0xAB, 0, 0x40, 12, 0x11223344, 0, -1, kUnmapped},
      {"rep stosb inside a page", 0xF3, 0xAA, 0, 0x41, 13, 0x112233EE, 0, -1, kUnmapped},
      {"rep stosw across the page end", 0x66, 0xAB, 0, kPage - 6, 10, 0x5566, 0, -1, kUnmapped},
      {"rep stosd into an unmapped page", 0xF3, 0xAB, 0, kEnd - 8, 4, 0x77, 0, -1, kUnmapped},
      {"rep stosd, count 0", 0xF3, 0xAB, 0, 0x40, 0, 0x77, 0, -1, kUnmapped},
  };

  X86pMem arena{};
  const bool have_arena = full_guest_view(kBase, 3 * kPage, &arena);
  EXPECT_TRUE(have_arena) << "no guest arena: only the bounded view is tested";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::vector<uint8_t> bytes = image(k);

    // A bounded view of the first three pages: the last page lies past its end. The
    // interpreter and the recompiler each get their own copy.
    {
      SCOPED_TRACE("bounded view");
      std::vector<uint8_t> ram[2];
      X86pMem bounded[2]{};
      for (int v = 0; v < 2; ++v) {
        ram[v].assign(3 * kPage + kPage, 0);
        memcpy(&ram[v][kPage], bytes.data(), 2 * kPage);
        bounded[v].host_base = ram[v].data();
        bounded[v].guest_base = kBase;
        bounded[v].size = 3 * kPage;
      }
      const Outcome want = interpret(k, &bounded[0], &ram[0][kPage]);
      expect_same(translate(k, &bounded[1], &ram[1][0], &ram[1][kPage]), want);
    }

    if (!have_arena) continue;
    SCOPED_TRACE("whole-arena view");
    // The same pages before each of the two runs.
    auto prepare = [&]() {
      guest_memory_release(kLast, kPage);
      if (k.last != kUnmapped) {
        ASSERT_EQ(guest_memory_map_fixed(kLast, kPage, kGuestProtRead | kGuestProtWrite), 0);
      }
      memcpy(g_guest_memory_base + kData, bytes.data(), k.last != kUnmapped ? bytes.size() : 2 * kPage);
      if (k.last != kUnmapped) {
        ASSERT_EQ(guest_memory_protect(kLast, kPage, k.last == kReadable ? kGuestProtRead : 0), 0);
      }
    };
    prepare();
    const Outcome want = interpret(k, &arena, g_guest_memory_base + kData);
    prepare();
    expect_same(translate(k, &arena, g_guest_memory_base + kBase, g_guest_memory_base + kData), want);
  }
  if (have_arena) guest_memory_release(kLast, kPage);
}

}  // namespace

namespace {

X86pJitEngine* g_watched_engine = nullptr;

// A REP MOVSD that writes new code over a watched page whose block ran before: the write
// faults on the host, the page's blocks are dropped and the copy goes on; the code run
// next is the new one.
TEST(JitStrings, CopyOverWatchedCodeRunsTheNewCode) {
  constexpr uint32_t kCodeBase = 0x2B100000;
  X86pMem arena{};
  ASSERT_TRUE(full_guest_view(kCodeBase, 3 * kPage, &arena));
  const uint32_t a = kCodeBase, b = kCodeBase + kPage, src = kCodeBase + 2 * kPage;
  uint8_t* host = g_guest_memory_base;
  memset(host + a, 0, 3 * kPage);
  auto rel = [](uint32_t from_end, uint32_t to) { return to - from_end; };
  auto put32 = [](uint8_t* at, uint32_t v) { memcpy(at, &v, 4); };
  // a: jmp b.  a+5: mov esi, src; mov edi, b; mov ecx, 3; rep movsd; jmp b.  a+0x20: hlt.
  uint8_t* p = host + a;
  p[0] = 0xE9;
  put32(p + 1, rel(a + 5, b));
  p[5] = 0xBE;
  put32(p + 6, src);
  p[10] = 0xBF;
  put32(p + 11, b);
  p[15] = 0xB9;
  put32(p + 16, 3);
  p[20] = 0xF3;
  p[21] = 0xA5;
  p[22] = 0xE9;
  put32(p + 23, rel(a + 27, b));
  p[0x20] = kHlt;
  // b: mov eax, 1; jmp a+5.  The new code at src: mov eax, 2; jmp a+0x20.
  uint8_t* q = host + b;
  q[0] = 0xB8;
  put32(q + 1, 1);
  q[5] = 0xE9;
  put32(q + 6, rel(b + 10, a + 5));
  uint8_t* n = host + src;
  n[0] = 0xB8;
  put32(n + 1, 2);
  n[5] = 0xE9;
  put32(n + 6, rel(b + 10, a + 0x20));

  char msg[256] = "";
  g_watched_engine = x86p_jit_engine_create(&arena, 1 << 20, 256, msg, sizeof msg);
  ASSERT_NE(g_watched_engine, nullptr) << msg;
  x86p_jit_engine_set_run_stop(g_watched_engine, [](void*) -> uint32_t { return 0xDEADBEEF; }, msg, sizeof msg);
  const X86pJitCodeWatch watch{[](void*, uint32_t, uint32_t) -> int { return 1; },
                               [](void*, uint32_t start, uint32_t end) { guest_memory_watch_code(start, end - start); },
                               nullptr, nullptr};
  x86p_jit_engine_set_code_watch(g_watched_engine, &watch);
  guest_memory_set_code_write_observer([](uint32_t start, uint32_t length) {
    x86p_jit_engine_invalidate(g_watched_engine, start, start + length);
  });
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  cpu.esp = src + 0x800;
  cpu.eip = a;
  const uint64_t faults_before = guest_memory_code_write_counts().faults;
  const int run = x86p_jit_engine_run(g_watched_engine, &cpu, nullptr, 1000, msg, sizeof msg);
  guest_memory_set_code_write_observer(nullptr);
  x86p_jit_engine_destroy(g_watched_engine);
  g_watched_engine = nullptr;
  EXPECT_EQ(run, kRunUnsupported) << msg;
  EXPECT_EQ(cpu.eip, a + 0x20);
  EXPECT_EQ(cpu.eax, 2u);
  EXPECT_EQ(cpu.ecx, 0u);
  EXPECT_EQ(cpu.edi, b + 12);
  EXPECT_EQ(memcmp(host + b, host + src, 12), 0);
  // The copy's first store over the watched page faulted and went on.
  EXPECT_EQ(guest_memory_code_write_counts().faults - faults_before, 1u);
}

}  // namespace
