// The runtime library's section of the --selftest battery: the cdecl contract of the
// entry points called as the guest calls them, the game's own operator delete[] route,
// and a guest setjmp continuation surviving a later setjmp. With skip set nothing under
// test runs, so every check sees its "not run" value and fails (the battery's control run).
#include <cstring>

#include "cpu/cpu.h"
#include "guest/boundary.h"
#include "guest/guest_heap.h"
#include "win32/msvcrt/msvcr71.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace {

constexpr uint32_t kSentinel = 0xDEADBEEF;
constexpr uint32_t kScratchBytes = 256;
constexpr uint32_t kBlockBytes = 64;
// The game executable's operator delete[] entry, which reaches ??_V@YAXPAX@Z.
constexpr char kExe[] = "Vordo.exe";
constexpr uint32_t kExeDeleteArray = 0x672538;

// A freshly reset record with the sentinel return word and one argument; its ESP.
uint32_t prepare(X86pCpu* cpu, uint32_t stack_top, uint32_t argument) {
  x86p_cpu_reset(cpu);
  cpu->esp = stack_top - 8;
  win_store32(cpu->esp, kSentinel, "crt selftest: return word");
  win_store32(cpu->esp + 4, argument, "crt selftest: argument");
  return cpu->esp;
}

uint32_t heap_in_use() {
  uint32_t allocated = 0, free_bytes = 0, blocks = 0;
  guest_heap_stats(&allocated, &free_bytes, &blocks);
  return allocated;
}

void free_if_live(uint32_t block) {
  if (block != 0 && guest_heap_addr_is_live(block)) guest_free(block);
}

}  // namespace

void vd::native::crt_selftest_run(uint32_t stack_top, int skip, CrtSelftestReport report) {
  vd_log_info("  native CRT import ABI and operator delete[] route\n");
  X86pCpu cpu;

  uint32_t jump_ok = 0;
  if (!skip) {
    uint32_t scratch = guest_malloc(kScratchBytes);
    if (scratch != 0) jump_ok = static_cast<uint32_t>(engine_jump_selftest(scratch, stack_top));
    free_if_live(scratch);
  }
  report("older setjmp continuation survives a later setjmp", jump_ok, 1);

  uint32_t block = 0, malloc_delta = 0, free_delta = 0;
  if (!skip) {
    uint32_t esp = prepare(&cpu, stack_top, kBlockBytes);
    imp_MSVCRT_malloc(&cpu);
    block = cpu.eax;
    malloc_delta = cpu.esp - esp;
  }
  report("malloc(64) != 0", block != 0 ? 1 : 0, 1);
  report("malloc cdecl esp delta", malloc_delta, 4);
  if (!skip && block != 0) {
    uint32_t esp = prepare(&cpu, stack_top, block);
    imp_MSVCRT_free(&cpu);
    free_delta = cpu.esp - esp;
  }
  free_if_live(block);
  report("free cdecl esp delta", free_delta, 4);

  uint32_t before = heap_in_use();
  uint32_t doomed = guest_malloc(kBlockBytes);
  uint32_t ran = 0, delete_delta = 0;
  if (!skip && doomed != 0) {
    uint32_t esp = prepare(&cpu, stack_top, doomed);
    char reason[256] = "";
    ran = static_cast<uint32_t>(x86_guest_body_try(&cpu, kExe, kExeDeleteArray, reason, sizeof reason));
    if (!ran) vd_log_info("    (%s)\n", reason);
    delete_delta = cpu.esp - esp;
  }
  report("delete[] route runs from the exe's own thunk", ran, 1);
  report("delete[] frees its guest allocation", doomed != 0 && guest_heap_addr_is_live(doomed) ? 1 : 0, 0);
  report("delete[] cdecl esp delta", delete_delta, 4);
  report("delete[] restores heap usage", heap_in_use(), before);
  free_if_live(doomed);

  uint32_t alias = guest_malloc(kBlockBytes);
  uint32_t alias_delta = 0;
  if (!skip && alias != 0) {
    uint32_t esp = prepare(&cpu, stack_top, alias);
    imp_MSVCRT_operator_delete_array(&cpu);
    alias_delta = cpu.esp - esp;
  }
  report("MSVCRT delete[] alias frees", alias != 0 && guest_heap_addr_is_live(alias) ? 1 : 0, 0);
  report("MSVCRT delete[] cdecl esp delta", alias_delta, 4);
  free_if_live(alias);
}
