// The recompiler over the real guest address space: no bounds checks with the guard page,
// and a remap of translated code drops its blocks through the remap observer.
#include <gtest/gtest.h>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "cpu/jit_engine.h"
#include "cpu/mem_view.h"

namespace {

constexpr uint32_t kCode = 0x00401000, kStack = 0x26000000;
// Global because the remap observer is called with only a start and a length, so it has no other
// way to reach the engine.
X86pJitEngine* g_engine;

void on_remap(uint32_t start, uint32_t length) {
  // Turns the length into an end address: 4096 bytes at 0x00401000 become 0x00401000 to
  // 0x00402000.
  if (g_engine) x86p_jit_engine_invalidate(g_engine, start, start + length);
}

// The 512 must match the caller's buffer, whose size is lost in the pointer.
int run(X86pCpu* cpu, char* msg) {
  return x86p_jit_engine_run(g_engine, cpu, nullptr, 100000, msg, 512);
}

TEST(JitRemap, RemapOverTranslatedCodeDropsItsBlocks) {
  ASSERT_EQ(guest_memory_init(), 0);
  GuestMemoryWindow w = guest_memory_window();
  X86pMem view{};
  view.host_base = w.host_base;
  view.size = w.size;
  view.guard_bytes = w.guard_bytes;
  char msg[512];
  g_engine = x86p_jit_engine_create(&view, 1 << 20, 1024, msg, sizeof msg);
  ASSERT_NE(g_engine, nullptr) << msg;
  x86p_jit_engine_set_run_stop(g_engine, [](void*) -> uint32_t { return 0xDEADBEEF; }, msg, sizeof msg);
  guest_memory_set_remap_observer(on_remap);
  const int rwx = kGuestProtRead | kGuestProtWrite | kGuestProtExec;
  ASSERT_EQ(guest_memory_map_fixed(kCode, 4096, rwx), 0);
  ASSERT_EQ(guest_memory_map_fixed(kStack, 65536, kGuestProtRead | kGuestProtWrite), 0);
  // mov eax, [esp]; mov eax, 1; push eax; pop ecx; hlt
  const uint8_t first[] = {0x8B, 0x04, 0x24, 0xB8, 1, 0, 0, 0, 0x50, 0x59, 0xF4};
  ASSERT_EQ(guest_memory_try_write(kCode, first, sizeof first), 1);
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  // Mid-stack, so the load at 0x26008000 and the push to 0x26007FFC both stay inside the mapping.
  cpu.esp = kStack + 0x8000;
  cpu.eip = kCode;
  // HLT ends the run with this status, so here it means the program reached its end.
  EXPECT_EQ(run(&cpu, msg), kRunUnsupported) << msg;
  EXPECT_EQ(cpu.ecx, 1u);
  ASSERT_EQ(guest_memory_release(kCode, 4096), 0);
  ASSERT_EQ(guest_memory_map_fixed(kCode, 4096, rwx), 0);
  const uint8_t second[] = {0xB8, 2, 0, 0, 0, 0x50, 0x59, 0xF4};
  ASSERT_EQ(guest_memory_try_write(kCode, second, sizeof second), 1);
  // The first run stopped at its HLT, kCode + 10; start again where the old block began.
  cpu.eip = kCode;
  EXPECT_EQ(run(&cpu, msg), kRunUnsupported) << msg;
  // A stale block would leave 1 here.
  EXPECT_EQ(cpu.ecx, 2u) << "the remap dropped the old translation";
  X86pJitEngineStats s;
  x86p_jit_engine_stats(g_engine, &s);
  EXPECT_GE(s.blocks_invalidated, 1u);
  EXPECT_EQ(s.translations, 2u);
  // Detach the observer before destroying the engine, since on_remap uses g_engine until it is
  // null.
  guest_memory_set_remap_observer(nullptr);
  x86p_jit_engine_destroy(g_engine);
  g_engine = nullptr;
}

}  // namespace
