// String instructions through the checked memory view: single steps, the repeat forms,
// the one-piece copy and fill, direction, overlap, and faults at the exact element, over a
// view with page-access bytes and over the whole guest arena.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/alu.h"
#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/flags.h"
#include "cpu/full_view.h"
#include "cpu/guest_memory.h"
#include "cpu/mem_view.h"
#include "cpu/string_ops.h"

namespace {

constexpr uint32_t kBase = 0x10000;
constexpr uint32_t kPages = 4;

// Four 4 KiB pages at guest 0x10000, each with its own access byte.
struct Ram {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kPages * 4096, 0);
  uint8_t access[kPages] = {3, 3, 3, 3};
  X86pMem view() {
    X86pMem m{};
    m.host_base = bytes.data();
    m.guest_base = kBase;
    m.size = kPages * 4096;
    m.page_access = access;
    m.page_access_shift = 12;
    return m;
  }
  uint8_t& at(uint32_t guest) { return bytes[guest - kBase]; }
};

X86pCpu cpu_at(uint32_t esi, uint32_t edi, uint32_t ecx) {
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  cpu.esi = esi;
  cpu.edi = edi;
  cpu.ecx = ecx;
  return cpu;
}

int run(X86pCpu* cpu, X86pMem* mem, uint32_t op, uint32_t rep, uint32_t width, uint32_t* fault = nullptr) {
  X86pInsn insn{};
  insn.string_op = static_cast<uint8_t>(op);
  insn.repeat = static_cast<uint8_t>(rep);
  insn.string_width = static_cast<uint8_t>(width);
  return x86p_string_execute(cpu, mem, &insn, fault);
}

TEST(StringOps, SingleStepsMoveByWidthAndDirection) {
  Ram ram;
  X86pMem mem = ram.view();
  for (int i = 0; i < 16; ++i) ram.at(kBase + i) = static_cast<uint8_t>(0x10 + i);
  X86pCpu cpu = cpu_at(kBase, kBase + 0x100, 7);
  EXPECT_EQ(run(&cpu, &mem, kStringMovs, kRepeatNone, 4), kStringOk);
  EXPECT_EQ(std::memcmp(&ram.at(kBase + 0x100), &ram.at(kBase), 4), 0);
  EXPECT_EQ(cpu.esi, kBase + 4);
  EXPECT_EQ(cpu.edi, kBase + 0x104);
  EXPECT_EQ(cpu.ecx, 7u);  // no repeat: ECX untouched

  cpu.df = 1;
  cpu.eax = 0xAABBCCDD;
  EXPECT_EQ(run(&cpu, &mem, kStringLods, kRepeatNone, 2), kStringOk);
  EXPECT_EQ(cpu.eax, 0xAABB1514u);  // upper half kept
  EXPECT_EQ(cpu.esi, kBase + 2);
  EXPECT_EQ(run(&cpu, &mem, kStringStos, kRepeatNone, 1), kStringOk);
  EXPECT_EQ(ram.at(kBase + 0x104), 0x14);
  EXPECT_EQ(cpu.edi, kBase + 0x103);
}

TEST(StringOps, RepMovsWithZeroCountChangesNothing) {
  Ram ram;
  X86pMem mem = ram.view();
  X86pCpu cpu = cpu_at(kBase, kBase + 8, 0);
  EXPECT_EQ(run(&cpu, &mem, kStringMovs, kRepeatRep, 4), kStringOk);
  EXPECT_EQ(cpu.esi, kBase);
  EXPECT_EQ(cpu.edi, kBase + 8);
  EXPECT_EQ(cpu.ecx, 0u);
}

TEST(StringOps, RepMovsDisjointAndOverlapping) {
  Ram ram;
  X86pMem mem = ram.view();
  for (int i = 0; i < 64; ++i) ram.at(kBase + i) = static_cast<uint8_t>(i + 1);
  X86pCpu cpu = cpu_at(kBase, kBase + 0x1000, 16);
  EXPECT_EQ(run(&cpu, &mem, kStringMovs, kRepeatRep, 4), kStringOk);
  EXPECT_EQ(std::memcmp(&ram.at(kBase + 0x1000), &ram.at(kBase), 64), 0);
  EXPECT_EQ(cpu.ecx, 0u);
  EXPECT_EQ(cpu.esi, kBase + 64);
  EXPECT_EQ(cpu.edi, kBase + 0x1040);

  // EDI = ESI + 1: element by element, so the first byte is replicated.
  cpu = cpu_at(kBase, kBase + 1, 10);
  EXPECT_EQ(run(&cpu, &mem, kStringMovs, kRepeatRep, 1), kStringOk);
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(ram.at(kBase + i), 1) << i;
  EXPECT_EQ(ram.at(kBase + 11), 12);

  // Backwards copy of a moved-up overlap keeps the data.
  for (int i = 0; i < 8; ++i) ram.at(kBase + 0x200 + i) = static_cast<uint8_t>(0xA0 + i);
  cpu = cpu_at(kBase + 0x207, kBase + 0x209, 8);
  cpu.df = 1;
  EXPECT_EQ(run(&cpu, &mem, kStringMovs, kRepeatRep, 1), kStringOk);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ram.at(kBase + 0x202 + i), 0xA0 + i) << i;
}

TEST(StringOps, RepStosFillsThePattern) {
  Ram ram;
  X86pMem mem = ram.view();
  X86pCpu cpu = cpu_at(0, kBase + 0x10, 5);
  cpu.eax = 0x11220201;
  EXPECT_EQ(run(&cpu, &mem, kStringStos, kRepeatRep, 2), kStringOk);
  const uint8_t want[] = {0x01, 0x02, 0x01, 0x02, 0x01, 0x02, 0x01, 0x02, 0x01, 0x02, 0x00};
  EXPECT_EQ(std::memcmp(&ram.at(kBase + 0x10), want, sizeof want), 0);
  EXPECT_EQ(cpu.edi, kBase + 0x1A);
  EXPECT_EQ(cpu.ecx, 0u);
}

TEST(StringOps, RepStosFaultsAtTheFirstElementOfAnInaccessiblePage) {
  Ram ram;
  ram.access[2] = 1;  // third page read-only
  X86pMem mem = ram.view();
  const uint32_t start = kBase + 0x2000 - 12;  // three dwords before the page
  X86pCpu cpu = cpu_at(0, start, 10);
  cpu.eax = 0xDEADBEEF;
  uint32_t fault = 0;
  EXPECT_EQ(run(&cpu, &mem, kStringStos, kRepeatRep, 4, &fault), kStringMemoryFault);
  EXPECT_EQ(fault, kBase + 0x2000);
  EXPECT_EQ(cpu.edi, kBase + 0x2000);
  EXPECT_EQ(cpu.ecx, 7u);
  uint32_t v = 0;
  std::memcpy(&v, &ram.at(start + 8), 4);
  EXPECT_EQ(v, 0xDEADBEEFu);
  EXPECT_EQ(ram.at(kBase + 0x2000), 0);
}

TEST(StringOps, ComparesStopOnTheRepeatCondition) {
  Ram ram;
  X86pMem mem = ram.view();
  const char a[] = "abcdXfgh";
  const char b[] = "abcdYfgh";
  std::memcpy(&ram.at(kBase), a, 8);
  std::memcpy(&ram.at(kBase + 0x100), b, 8);
  X86pCpu cpu = cpu_at(kBase, kBase + 0x100, 8);
  EXPECT_EQ(run(&cpu, &mem, kStringCmps, kRepeatRep, 1), kStringOk);
  EXPECT_EQ(cpu.ecx, 3u);  // five pairs compared, the fifth unequal
  EXPECT_EQ(cpu.esi, kBase + 5);
  EXPECT_EQ(x86p_flag_zf(&cpu.flags), 0u);
  EXPECT_EQ(x86p_flag_cf(&cpu.flags), 1u);  // 'X' < 'Y'

  // REPNE SCASB finds the terminator.
  std::memcpy(&ram.at(kBase + 0x300), "hello\0", 6);
  cpu = cpu_at(0, kBase + 0x300, 0xFFFFFFFF);
  cpu.eax = 0;
  EXPECT_EQ(run(&cpu, &mem, kStringScas, kRepeatRepne, 1), kStringOk);
  EXPECT_EQ(cpu.edi, kBase + 0x306);
  EXPECT_EQ(cpu.ecx, 0xFFFFFFFFu - 6);
  EXPECT_EQ(x86p_flag_zf(&cpu.flags), 1u);
}

TEST(StringOps, FaultsLeaveTheFailingElementUndone) {
  Ram ram;
  X86pMem mem = ram.view();
  // CMPS whose destination runs off the end of the view after two elements.
  const uint32_t end = kBase + kPages * 4096;
  X86pCpu cpu = cpu_at(kBase, end - 4, 4);
  uint32_t fault = 0;
  EXPECT_EQ(run(&cpu, &mem, kStringCmps, kRepeatRep, 2, &fault), kStringMemoryFault);
  EXPECT_EQ(fault, end);
  EXPECT_EQ(cpu.ecx, 2u);
  EXPECT_EQ(cpu.edi, end);
  EXPECT_EQ(cpu.esi, kBase + 4);
  // A single LODS outside the view names ESI.
  cpu = cpu_at(0x500, 0, 0);
  EXPECT_EQ(run(&cpu, &mem, kStringLods, kRepeatNone, 4, &fault), kStringMemoryFault);
  EXPECT_EQ(fault, 0x500u);
  EXPECT_EQ(cpu.esi, 0x500u);
}

// The repeat as a chain of single elements: the reference the repeated forms must match,
// whatever shortcut they take over long runs.
int run_by_elements(X86pCpu* cpu, X86pMem* mem, uint32_t op, uint32_t rep, uint32_t width, uint32_t* fault) {
  *fault = 0;
  while (cpu->ecx != 0) {
    int status = run(cpu, mem, op, kRepeatNone, width, fault);
    if (status != kStringOk) return status;
    cpu->ecx -= 1;
    if (op != kStringScas && op != kStringCmps) continue;
    const uint32_t zf = x86p_flag_zf(&cpu->flags);
    if ((rep == kRepeatRep && !zf) || (rep == kRepeatRepne && zf)) break;
  }
  return kStringOk;
}

TEST(StringOps, LongRepeatedComparesMatchTheElementChain) {
  // Both strings hold the pattern i*7 mod 229 (never 0xEE) from kBase and from kBase + 0x2000; the cases
  // plant a difference, a sought value or an unreadable page where the run must end.
  struct Case {
    const char* what;
    uint32_t op, rep, width, esi, edi, ecx;
    uint32_t eax;
    int32_t plant;      // byte offset in the destination run changed to 0xEE, or -1
    uint8_t page2_access;
  };
  const uint32_t src = kBase, dst = kBase + 0x2000;
  const Case cases[] = {
      {"repe cmpsb, difference late", kStringCmps, kRepeatRep, 1, src, dst, 3000, 0, 2900, 3},
      {"repe cmpsb, difference first", kStringCmps, kRepeatRep, 1, src, dst, 100, 0, 0, 3},
      {"repe cmpsb, difference second", kStringCmps, kRepeatRep, 1, src, dst, 100, 0, 1, 3},
      {"repe cmpsb, all equal", kStringCmps, kRepeatRep, 1, src, dst, 4000, 0, -1, 3},
      {"repe cmpsd, difference in a high byte", kStringCmps, kRepeatRep, 4, src, dst, 900, 0, 403, 3},
      {"repe cmpsw, difference at the last", kStringCmps, kRepeatRep, 2, src, dst, 600, 0, 1198, 3},
      {"repne cmpsb, no equal pair", kStringCmps, kRepeatRepne, 1, src + 1, dst, 500, 0, -1, 3},
      {"repe cmpsb runs into an unreadable page", kStringCmps, kRepeatRep, 1, src + 0x800, dst + 0x800, 0x1000, 0, -1, 0},
      {"repne scasb finds a planted byte", kStringScas, kRepeatRepne, 1, 0, dst, 5000, 0xEE, 3000, 3},
      {"repne scasb finds nothing", kStringScas, kRepeatRepne, 1, 0, dst, 3000, 0xEE, -1, 3},
      {"repne scasb reaches an unreadable page", kStringScas, kRepeatRepne, 1, 0, dst, 0x3000, 0xEE, -1, 0},
      {"repne scasb ignores the upper bytes of EAX", kStringScas, kRepeatRepne, 1, 0, dst, 5000, 0x123456EE, 77,
       3},
      {"repe scasd stops at the first other word", kStringScas, kRepeatRep, 4, 0, dst, 50, 0, -1, 3},
      {"repne scasw finds a word", kStringScas, kRepeatRepne, 2, 0, dst, 1500, 0xEEEE, 2000, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Ram ram;
    for (uint32_t i = 0; i < 0x2000; ++i) ram.at(src + i) = ram.at(dst + i) = static_cast<uint8_t>(i * 7 % 229);
    if (k.plant >= 0) {
      ram.at(dst + static_cast<uint32_t>(k.plant)) = 0xEE;
      if (k.width >= 2) ram.at(dst + static_cast<uint32_t>(k.plant) + 1) = 0xEE;
    }
    ram.access[3] = k.page2_access;  // the page at kBase + 0x3000
    X86pMem mem = ram.view();
    X86pCpu want = cpu_at(k.esi, k.edi, k.ecx);
    want.eax = k.eax;
    x86p_alu(kAluAdd, 0x7F, 1, 1, &want.flags);  // flags a skipped compare must not leave behind
    X86pCpu got = want;
    uint32_t want_fault = 0, got_fault = 0;
    const int want_status = run_by_elements(&want, &mem, k.op, k.rep, k.width, &want_fault);
    EXPECT_EQ(run(&got, &mem, k.op, k.rep, k.width, &got_fault), want_status);
    EXPECT_EQ(got_fault, want_fault);
    EXPECT_EQ(got.ecx, want.ecx);
    EXPECT_EQ(got.esi, want.esi);
    EXPECT_EQ(got.edi, want.edi);
    EXPECT_EQ(x86p_eflags(&got.flags), x86p_eflags(&want.flags));
  }
}

// Short and edge repeats of every form against the element chain, on the page-access view
// and on the whole-arena view the game runs on: registers, flags (and the carry a later
// INC keeps), status, fault address and every byte of memory must agree. Offsets are from
// the start of four pages; the fourth (+0x3000) gets the case's access.
TEST(StringOps, ShortAndEdgeRepeatsMatchTheElementChainOnBothViews) {
  struct Case {
    const char* what;
    uint32_t op, rep, width, df, esi, edi, ecx, eax;
    int32_t plant;  // byte offset set to 0xEE (a word or dword of 0xEE for wider elements), or -1
    uint8_t page3_access;  // 0 not mapped, 1 read-only, 3 read-write, kMappedNoAccess
  };
  constexpr uint8_t kMappedNoAccess = 0x80;
  const Case cases[] = {
      {"rep movsb, count 0", kStringMovs, kRepeatRep, 1, 0, 0x100, 0x800, 0, 0, -1, 3},
      {"rep movsb, count 1", kStringMovs, kRepeatRep, 1, 0, 0x100, 0x800, 1, 0, -1, 3},
      {"rep movsw, count 2", kStringMovs, kRepeatRep, 2, 0, 0x101, 0x803, 2, 0, -1, 3},
      {"rep movsd, count 3", kStringMovs, kRepeatRep, 4, 0, 0x100, 0x800, 3, 0, -1, 3},
      {"rep stosb, count 0", kStringStos, kRepeatRep, 1, 0, 0, 0x800, 0, 0x11223344, -1, 3},
      {"rep stosw, count 1", kStringStos, kRepeatRep, 2, 0, 0, 0x801, 1, 0x11223344, -1, 3},
      {"rep stosd, count 3", kStringStos, kRepeatRep, 4, 0, 0, 0x800, 3, 0x11223344, -1, 3},
      {"rep lodsb, count 3", kStringLods, kRepeatRep, 1, 0, 0x100, 0, 3, 0xAABBCCDD, -1, 3},
      {"repne scasb, count 0", kStringScas, kRepeatRepne, 1, 0, 0, 0x800, 0, 0xEE, 0x800, 3},
      {"repne scasb, count 1, no hit", kStringScas, kRepeatRepne, 1, 0, 0, 0x801, 1, 0xEE, 0x800, 3},
      {"repne scasb, hit on the first", kStringScas, kRepeatRepne, 1, 0, 0, 0x800, 3, 0x123456EE, 0x800, 3},
      {"repne scasb, hit on the third", kStringScas, kRepeatRepne, 1, 0, 0, 0x7FE, 3, 0xEE, 0x800, 3},
      {"repne scasb, hit past the inline bytes", kStringScas, kRepeatRepne, 1, 0, 0, 0x7E0, 200, 0xEE, 0x800, 3},
      {"repe scasb, other on the first", kStringScas, kRepeatRep, 1, 0, 0, 0x800, 3, 0, -1, 3},
      {"repe scasw, count 2", kStringScas, kRepeatRep, 2, 0, 0, 0x800, 2, 0xEEEE, 0x800, 3},
      {"repne scasd, hit on the second", kStringScas, kRepeatRepne, 4, 0, 0, 0x7FC, 3, 0xEEEEEEEE, 0x800, 3},
      {"repe cmpsb, count 0", kStringCmps, kRepeatRep, 1, 0, 0x800, 0x1800, 0, 0, -1, 3},
      {"repe cmpsb, unequal on the first", kStringCmps, kRepeatRep, 1, 0, 0x800, 0x1800, 3, 0, 0x1800, 3},
      {"repe cmpsb, all three equal", kStringCmps, kRepeatRep, 1, 0, 0x800, 0x1800, 3, 0, -1, 3},
      {"repne cmpsw, no pair equal", kStringCmps, kRepeatRepne, 2, 0, 0x801, 0x1800, 3, 0, -1, 3},
      {"repe cmpsd, unequal on the second", kStringCmps, kRepeatRep, 4, 0, 0x800, 0x1800, 3, 0, 0x1804, 3},
      // A range that ends at the page boundary, and one that runs on into the page after.
      {"repne scasb ends at the boundary", kStringScas, kRepeatRepne, 1, 0, 0, 0x2FFD, 3, 0xEE, -1, 0},
      {"repne scasb runs into an unmapped page", kStringScas, kRepeatRepne, 1, 0, 0, 0x2FFD, 10, 0xEE, -1, 0},
      {"repne scasb, long, into an unmapped page", kStringScas, kRepeatRepne, 1, 0, 0, 0x100, 0x3000, 0xEE, -1, 0},
      {"repne scasb in a page mapped without access", kStringScas, kRepeatRepne, 1, 0, 0, 0x3000, 3, 0xEE, -1,
       kMappedNoAccess},
      {"repe cmpsb, source in a page mapped without access", kStringCmps, kRepeatRep, 1, 0, 0x3004, 0x1004, 3, 0, -1,
       kMappedNoAccess},
      {"repe cmpsd, an element across the boundary", kStringCmps, kRepeatRep, 4, 0, 0x1FFE, 0x2FFE, 2, 0, -1, 0},
      {"repe cmpsb, source into an unmapped page", kStringCmps, kRepeatRep, 1, 0, 0x2FFE, 0x1FFE, 4, 0, -1, 0},
      {"rep movsd into an unmapped page", kStringMovs, kRepeatRep, 4, 0, 0x100, 0x2FF8, 3, 0, -1, 0},
      {"rep movsb into a read-only page", kStringMovs, kRepeatRep, 1, 0, 0x100, 0x2FFE, 3, 0, -1, 1},
      {"rep movsb from a read-only page", kStringMovs, kRepeatRep, 1, 0, 0x3000, 0x100, 3, 0, -1, 1},
      {"rep stosw into a read-only page", kStringStos, kRepeatRep, 2, 0, 0, 0x2FFC, 3, 0x5566, -1, 1},
      // Direction flag set.
      {"std repne scasb, hit on the third", kStringScas, kRepeatRepne, 1, 1, 0, 0x802, 3, 0xEE, 0x800, 3},
      {"std repe cmpsw", kStringCmps, kRepeatRep, 2, 1, 0x806, 0x1806, 3, 0, 0x1802, 3},
      {"std rep stosd, count 3", kStringStos, kRepeatRep, 4, 1, 0, 0x808, 3, 0x11223344, -1, 3},
      {"std rep movsb, overlapping upwards", kStringMovs, kRepeatRep, 1, 1, 0x107, 0x109, 8, 0, -1, 3},
      {"std rep movsb down into an unmapped page", kStringMovs, kRepeatRep, 1, 1, 0x100, 0x3002, 5, 0, -1, 0},
      // Overlapping copies: a destination one byte and half an element above the source
      // repeats what was written, one below moves the bytes down.
      {"rep movsb, destination one above", kStringMovs, kRepeatRep, 1, 0, 0x100, 0x101, 10, 0, -1, 3},
      {"rep movsd, destination two above", kStringMovs, kRepeatRep, 4, 0, 0x100, 0x102, 5, 0, -1, 3},
      {"rep movsd, destination one element above", kStringMovs, kRepeatRep, 4, 0, 0x100, 0x104, 5, 0, -1, 3},
      {"rep movsw, destination three below", kStringMovs, kRepeatRep, 2, 0, 0x103, 0x100, 6, 0, -1, 3},
      {"rep movsb, same place", kStringMovs, kRepeatRep, 1, 0, 0x100, 0x100, 6, 0, -1, 3},
  };

  constexpr uint32_t kArena = 0x2A000000;
  X86pMem arena{};
  const bool have_arena = full_guest_view(kArena, 3 * 4096, &arena);
  EXPECT_TRUE(have_arena) << "no guest arena: only the page-access view is tested";

  // Prior flags: a compare that set CF, so that a skipped compare shows.
  X86pLazyFlags prior{};
  x86p_alu(kAluCmp, 1, 2, 1, &prior);

  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint8_t> image(kPages * 4096);
    for (uint32_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 % 229);
    if (k.plant >= 0)
      for (uint32_t i = 0; i < k.width; ++i) image[static_cast<uint32_t>(k.plant) + i] = 0xEE;

    struct Outcome {
      X86pCpu cpu;
      int status;
      uint32_t fault;  // from the start of the pages
      std::vector<uint8_t> bytes;
    };
    auto start = [&](uint32_t base) {
      X86pCpu cpu = cpu_at(base + k.esi, base + k.edi, k.ecx);
      cpu.eax = k.eax;
      cpu.df = k.df;
      cpu.flags = prior;
      return cpu;
    };
    auto finish = [&](Outcome* o, uint32_t base) {
      if (o->fault) o->fault -= base;
      o->cpu.esi -= base;
      o->cpu.edi -= base;
      x86p_alu_unary(kAluInc, 0, 4, &o->cpu.flags);  // INC keeps the string op's carry
    };
    auto page_view = [&](Ram* ram) {
      std::memcpy(ram->bytes.data(), image.data(), image.size());
      ram->access[3] = k.page3_access == kMappedNoAccess ? 0 : k.page3_access;
      return ram->view();
    };

    Ram want_ram;
    X86pMem want_mem = page_view(&want_ram);
    Outcome want{start(kBase), 0, 0, {}};
    want.status = run_by_elements(&want.cpu, &want_mem, k.op, k.rep, k.width, &want.fault);
    want.bytes = want_ram.bytes;
    finish(&want, kBase);

    // Each view through x86p_string_execute and through the form's own entry, which
    // answers no fault address (the one the element chain found is taken for it).
    const X86pStringFormFn form = x86p_string_form(k.op, k.rep, k.width);
    ASSERT_NE(form, nullptr);
    auto run_as = [&](bool by_form, X86pCpu* cpu, X86pMem* mem, uint32_t* fault, uint32_t base) -> int {
      if (!by_form) return run(cpu, mem, k.op, k.rep, k.width, fault);
      *fault = want.fault ? base + want.fault : 0;
      return form(cpu, mem) ? kStringOk : kStringMemoryFault;
    };
    std::vector<Outcome> got;
    for (bool by_form : {false, true}) {
      Ram got_ram;
      X86pMem got_mem = page_view(&got_ram);
      Outcome on_pages{start(kBase), 0, 0, {}};
      on_pages.status = run_as(by_form, &on_pages.cpu, &got_mem, &on_pages.fault, kBase);
      on_pages.bytes = got_ram.bytes;
      finish(&on_pages, kBase);
      got.push_back(on_pages);
    }

    for (bool by_form : {false, true}) {
      if (!have_arena) break;
      const uint32_t last = kArena + 0x3000;
      guest_memory_release(last, 4096);
      if (k.page3_access) {
        ASSERT_EQ(guest_memory_map_fixed(last, 4096, kGuestProtRead | kGuestProtWrite), 0);
      }
      std::memcpy(g_guest_memory_base + kArena, image.data(), k.page3_access ? image.size() : 0x3000);
      if (k.page3_access == 1 || k.page3_access == kMappedNoAccess) {
        ASSERT_EQ(guest_memory_protect(last, 4096, k.page3_access == 1 ? kGuestProtRead : 0), 0);
      }
      Outcome on_arena{start(kArena), 0, 0, {}};
      on_arena.status = run_as(by_form, &on_arena.cpu, &arena, &on_arena.fault, kArena);
      guest_memory_map_fixed(last, 4096, kGuestProtRead | kGuestProtWrite);  // readable for the copy out
      guest_memory_protect(last, 4096, kGuestProtRead | kGuestProtWrite);
      on_arena.bytes.assign(g_guest_memory_base + kArena, g_guest_memory_base + kArena + image.size());
      if (!k.page3_access)  // the page came back zeroed; the page-access view kept its bytes
        std::memcpy(on_arena.bytes.data() + 0x3000, want.bytes.data() + 0x3000, 4096);
      finish(&on_arena, kArena);
      got.push_back(on_arena);
    }

    for (size_t v = 0; v < got.size(); ++v) {
      SCOPED_TRACE(v < 2 ? "page-access view" : "whole-arena view");
      SCOPED_TRACE(v % 2 ? "the form's entry" : "x86p_string_execute");
      const Outcome& g = got[v];
      EXPECT_EQ(g.status, want.status);
      EXPECT_EQ(g.fault, want.fault);
      EXPECT_EQ(g.cpu.ecx, want.cpu.ecx);
      EXPECT_EQ(g.cpu.esi, want.cpu.esi);
      EXPECT_EQ(g.cpu.edi, want.cpu.edi);
      EXPECT_EQ(g.cpu.eax, want.cpu.eax);
      EXPECT_EQ(x86p_eflags(&g.cpu.flags), x86p_eflags(&want.cpu.flags));
      EXPECT_TRUE(g.bytes == want.bytes);
    }
  }
}

TEST(StringOps, UnsupportedCombinations) {
  Ram ram;
  X86pMem mem = ram.view();
  X86pCpu cpu = cpu_at(kBase, kBase, 3);
  uint32_t fault = 99;
  EXPECT_EQ(run(&cpu, &mem, kStringStos, kRepeatRepne, 1, &fault), kStringUndefinedRepeat);
  EXPECT_EQ(fault, 0u);
  EXPECT_EQ(cpu.ecx, 3u);
  EXPECT_EQ(run(&cpu, &mem, 5, kRepeatNone, 1), kStringUndefinedRepeat);
  EXPECT_EQ(run(&cpu, &mem, kStringMovs, 3, 1), kStringUndefinedRepeat);
  EXPECT_EQ(run(&cpu, &mem, kStringMovs, kRepeatRep, 8), kStringUndefinedRepeat);
  EXPECT_EQ(x86p_string_execute(nullptr, &mem, nullptr, &fault), kStringMemoryFault);
  EXPECT_EQ(x86p_string_execute(&cpu, &mem, nullptr, nullptr), kStringMemoryFault);
  EXPECT_EQ(x86p_string_is_supported(kStringCmps, kRepeatRepne, 4), 1);
  EXPECT_EQ(x86p_string_is_supported(kStringLods, kRepeatRepne, 4), 0);
  EXPECT_EQ(x86p_string_is_supported(kStringLods, kRepeatRep, 3), 0);
}

TEST(StringOps, Names) {
  EXPECT_STREQ(x86p_string_op_name(kStringCmps), "cmps");
  EXPECT_STREQ(x86p_string_op_name(5), "?");
  EXPECT_STREQ(x86p_string_status_name(kStringMemoryFault), "memory fault");
  EXPECT_STREQ(x86p_string_status_name(kStringUndefinedRepeat), "undefined repeat prefix");
  EXPECT_STREQ(x86p_string_status_name(3), "?");
}

}  // namespace
