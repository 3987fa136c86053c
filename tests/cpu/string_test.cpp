// String instructions through the checked memory view: single steps, the repeat forms,
// the one-piece copy and fill, direction, overlap, and faults at the exact element.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/decoder.h"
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
