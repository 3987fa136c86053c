// The recompiler over the real guest address space: no bounds checks with the guard page,
// and a remap of translated code drops its blocks through the remap observer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "cpu/jit/jit_engine.h"
#include "cpu/mem_view.h"

namespace {

constexpr uint32_t kCode = 0x00401000, kStack = 0x26000000;
X86pJitEngine* g_engine;

void on_remap(uint32_t start, uint32_t length) {
  if (g_engine) x86p_jit_engine_invalidate(g_engine, start, start + length);
}

int run(X86pCpu* cpu, char* msg) {
  return x86p_jit_engine_run(g_engine, cpu, nullptr, 100000, msg, 512);
}

// An engine over the whole guest arena, as the system runs it: no page state in the view,
// the guard page past 4 GB. The view outlives the engine.
X86pMem g_view;

void start_engine(char* msg) {
  ASSERT_EQ(guest_memory_init(), 0);
  GuestMemoryWindow w = guest_memory_window();
  g_view = X86pMem{};
  g_view.host_base = w.host_base;
  g_view.size = w.size;
  g_view.guard_bytes = w.guard_bytes;
  g_engine = x86p_jit_engine_create(&g_view, 1 << 20, 1024, msg, 512);
  ASSERT_NE(g_engine, nullptr) << msg;
  x86p_jit_engine_set_run_stop(g_engine, [](void*) -> uint32_t { return 0xDEADBEEF; }, msg, 512);
}

TEST(JitRemap, RemapOverTranslatedCodeDropsItsBlocks) {
  char msg[512];
  ASSERT_NO_FATAL_FAILURE(start_engine(msg));
  guest_memory_set_remap_observer(on_remap);
  const int rwx = kGuestProtRead | kGuestProtWrite | kGuestProtExec;
  ASSERT_EQ(guest_memory_map_fixed(kCode, 4096, rwx), 0);
  ASSERT_EQ(guest_memory_map_fixed(kStack, 65536, kGuestProtRead | kGuestProtWrite), 0);
  // mov eax, [esp]; mov eax, 1; push eax; pop ecx; hlt
  const uint8_t first[] = {0x8B, 0x04, 0x24, 0xB8, 1, 0, 0, 0, 0x50, 0x59, 0xF4};
  ASSERT_EQ(guest_memory_try_write(kCode, first, sizeof first), 1);
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  cpu.esp = kStack + 0x8000;
  cpu.eip = kCode;
  EXPECT_EQ(run(&cpu, msg), kRunUnsupported) << msg;
  EXPECT_EQ(cpu.ecx, 1u);
  ASSERT_EQ(guest_memory_release(kCode, 4096), 0);
  ASSERT_EQ(guest_memory_map_fixed(kCode, 4096, rwx), 0);
  const uint8_t second[] = {0xB8, 2, 0, 0, 0, 0x50, 0x59, 0xF4};
  ASSERT_EQ(guest_memory_try_write(kCode, second, sizeof second), 1);
  cpu.eip = kCode;
  EXPECT_EQ(run(&cpu, msg), kRunUnsupported) << msg;
  EXPECT_EQ(cpu.ecx, 2u) << "the remap dropped the old translation";
  X86pJitEngineStats s;
  x86p_jit_engine_stats(g_engine, &s);
  EXPECT_GE(s.blocks_invalidated, 1u);
  EXPECT_EQ(s.translations, 2u);
  guest_memory_set_remap_observer(nullptr);
  x86p_jit_engine_destroy(g_engine);
  g_engine = nullptr;
}

// Blocks linked by patched direct jumps: A (inc ecx; jmp B) on one page and B (dec edx;
// jnz A; hlt) on another. Once the loop has run, A's jump goes straight to B's code. New
// code at B, by a remap or by a store over it followed by the invalidation the host does
// for a store into code, must be what A reaches next time: the jump into the dropped
// block is undone, and A itself is not translated again.
TEST(JitRemap, DroppedBlockUnlinksDirectJumpsIntoIt) {
  ASSERT_EQ(guest_memory_init(), 0);
  GuestMemoryWindow w = guest_memory_window();
  X86pMem view{};
  view.host_base = w.host_base;
  view.size = w.size;
  view.guard_bytes = w.guard_bytes;
  char msg[512];
  constexpr uint32_t kB = 0x00700000, kA = kB + 0x1000;
  const int rwx = kGuestProtRead | kGuestProtWrite | kGuestProtExec;
  const bool kByRemap[] = {true, false};
  for (bool by_remap : kByRemap) {
    SCOPED_TRACE(by_remap ? "remap" : "store over the code");
    g_engine = x86p_jit_engine_create(&view, 1 << 20, 1024, msg, sizeof msg);
    ASSERT_NE(g_engine, nullptr) << msg;
    x86p_jit_engine_set_run_stop(g_engine, [](void*) -> uint32_t { return 0xDEADBEEF; }, msg, sizeof msg);
    guest_memory_set_remap_observer(on_remap);
    ASSERT_EQ(guest_memory_map_fixed(kB, 8192, rwx), 0);
    uint8_t a[] = {0x41, 0xE9, 0, 0, 0, 0};
    const int32_t back = int32_t(kB - (kA + 6));
    memcpy(a + 2, &back, 4);
    uint8_t b[] = {0x4A, 0x0F, 0x85, 0, 0, 0, 0, 0xF4};
    const int32_t to_a = int32_t(kA - (kB + 7));
    memcpy(b + 3, &to_a, 4);
    ASSERT_EQ(guest_memory_try_write(kA, a, sizeof a), 1);
    ASSERT_EQ(guest_memory_try_write(kB, b, sizeof b), 1);
    X86pCpu cpu;
    x86p_cpu_reset(&cpu);
    cpu.edx = 50;
    cpu.eip = kA;
    EXPECT_EQ(run(&cpu, msg), kRunUnsupported) << msg;
    EXPECT_EQ(cpu.ecx, 50u);
    const X86pJitChain* ch = x86p_jit_engine_chain(g_engine);
    ASSERT_NE(ch, nullptr);
    EXPECT_GE(x86p_jit_chain_patched(ch), 2u) << "A to B and B back to A jump directly";
    X86pJitEngineStats s;
    x86p_jit_engine_stats(g_engine, &s);
    const uint64_t translated = s.translations;

    // add ecx, 100; hlt
    const uint8_t b2[] = {0x83, 0xC1, 100, 0xF4};
    if (by_remap) {
      ASSERT_EQ(guest_memory_release(kB, 4096), 0);
      ASSERT_EQ(guest_memory_map_fixed(kB, 4096, rwx), 0);
      ASSERT_EQ(guest_memory_try_write(kB, b2, sizeof b2), 1);
    } else {
      ASSERT_EQ(guest_memory_try_write(kB, b2, sizeof b2), 1);
      x86p_jit_engine_invalidate(g_engine, kB, kB + sizeof b2);
    }
    EXPECT_EQ(x86p_jit_chain_patched(ch), 0u);
    cpu.ecx = 0;
    cpu.edx = 50;
    cpu.eip = kA;
    EXPECT_EQ(run(&cpu, msg), kRunUnsupported) << msg;
    EXPECT_EQ(cpu.ecx, 101u) << "A reached the new code at B";
    EXPECT_EQ(cpu.edx, 50u);
    x86p_jit_engine_stats(g_engine, &s);
    EXPECT_EQ(s.translations, translated + 1) << "only B was translated again";
    guest_memory_set_remap_observer(nullptr);
    ASSERT_EQ(guest_memory_release(kB, 8192), 0);
    x86p_jit_engine_destroy(g_engine);
    g_engine = nullptr;
  }
}

// A jump into an unmapped guest page ends the run with a fetch fault at the target; an
// instruction whose bytes run off a mapped page into an unmapped one cannot be decoded.
// Neither touches the unmapped host pages.
TEST(JitRemap, FetchFromAnUnmappedPageIsAFetchFault) {
  char msg[512];
  ASSERT_NO_FATAL_FAILURE(start_engine(msg));
  constexpr uint32_t kPage = 0x00500000;
  const int rwx = kGuestProtRead | kGuestProtWrite | kGuestProtExec;
  ASSERT_EQ(guest_memory_map_fixed(kPage, 4096, rwx), 0);
  struct Case {
    const char* what;
    uint32_t at;
    std::vector<uint8_t> code;
    uint32_t fault_eip;
    int status;
  };
  const Case cases[] = {
      // mov eax, 0x00600000; jmp eax
      {"indirect jump to an unmapped page", kPage, {0xB8, 0, 0, 0x60, 0, 0xFF, 0xE0}, 0x00600000, kRunFetchFault},
      // jmp rel32 to address 0
      {"direct jump to page 0", kPage + 0x100, {0xE9, 0xFB, 0xFE, 0xAF, 0xFF}, 0x00000000, kRunFetchFault},
      // mov eax, imm32 whose last byte lies past the mapped page
      {"instruction crossing into an unmapped page", kPage + 0xFFC, {0xB8, 1, 2, 3}, kPage + 0xFFC, kRunDecodeFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(guest_memory_try_write(c.at, c.code.data(), c.code.size()), 1);
    X86pCpu cpu;
    x86p_cpu_reset(&cpu);
    cpu.eip = c.at;
    EXPECT_EQ(run(&cpu, msg), c.status) << msg;
    EXPECT_EQ(cpu.eip, c.fault_eip);
  }
  ASSERT_EQ(guest_memory_release(kPage, 4096), 0);
  x86p_jit_engine_destroy(g_engine);
  g_engine = nullptr;
}

// A run of pushes longer than a block keeps ESP in its cache register inside the block;
// the record has it whenever the block is left, here at each block's end.
TEST(JitRemap, RunsOfPushesLeaveEspInTheRecord) {
  char msg[512];
  ASSERT_NO_FATAL_FAILURE(start_engine(msg));
  constexpr uint32_t kRunCode = 0x00700000, kRunStack = 0x27000000;
  const int rwx = kGuestProtRead | kGuestProtWrite | kGuestProtExec;
  ASSERT_EQ(guest_memory_map_fixed(kRunCode, 4096, rwx), 0);
  ASSERT_EQ(guest_memory_map_fixed(kRunStack, 65536, kGuestProtRead | kGuestProtWrite), 0);
  // 300 x (push eax; pop ebx; push ebx) leaves 300 words; then hlt. Blocks end where
  // their fault sites or their instruction count run out, in the middle of a run.
  std::vector<uint8_t> code;
  for (int k = 0; k < 300; k++) code.insert(code.end(), {0x50, 0x5B, 0x53});
  code.push_back(0xF4);
  ASSERT_EQ(guest_memory_try_write(kRunCode, code.data(), code.size()), 1);
  const uint32_t top = kRunStack + 0x8000;
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  cpu.eip = kRunCode;
  cpu.esp = top;
  cpu.eax = 0x1234;
  for (uint32_t blocks = 1; blocks <= 3; blocks++) {
    // Out of transfers after each block: ESP in the record matches the pushes so far.
    EXPECT_EQ(x86p_jit_engine_run(g_engine, &cpu, nullptr, 1, msg, sizeof msg), kRunBudget) << msg;
    uint32_t done = (cpu.eip - kRunCode) / 3;
    uint32_t extra = (cpu.eip - kRunCode) % 3;  // 1: after the push eax, 2: after the pop
    EXPECT_EQ(cpu.esp, top - 4 * done - (extra == 1 ? 4 : 0)) << "block " << blocks << " ended at " << std::hex
                                                                << cpu.eip;
  }
  EXPECT_EQ(run(&cpu, msg), kRunUnsupported) << msg;
  EXPECT_EQ(cpu.esp, top - 4 * 300);
  EXPECT_EQ(cpu.ebx, 0x1234u);
  uint32_t word = 0;
  ASSERT_EQ(guest_memory_try_read(top - 4 * 300, &word, 4), 1);
  EXPECT_EQ(word, 0x1234u);
  ASSERT_EQ(guest_memory_release(kRunCode, 4096), 0);
  ASSERT_EQ(guest_memory_release(kRunStack, 65536), 0);
  x86p_jit_engine_destroy(g_engine);
  g_engine = nullptr;
}

}  // namespace
