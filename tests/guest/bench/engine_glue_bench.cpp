// Boundary benchmark: the cost of one guest import call answered in place by a leaf, through
// the inline dispatcher, and of a host-to-guest call; of the runtime library's malloc and
// free called in place from a guest loop; and of the guest heap itself on a list's pattern
// (blocks allocated in a row and freed in a scattered order). Run bench_engine_glue; compare
// the per-call times (the leaf should be several times cheaper than the dispatched call).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/runtime_config.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/engine_glue.h"
#include "guest/guest_heap.h"
#include "guest/guest_call.h"
#include "guest/host_imports.h"
#include "guest/leaves.h"
#include "guest/overrides.h"
#include "guest/thunks.h"
#include "tarsel/cvar.h"

namespace {

constexpr uint32_t kCode = 0x00400000;
constexpr uint32_t kIat = 0x00408000;
constexpr uint32_t kMallocFreeLoop = 0x00401000;
constexpr uint32_t kStackTop = 0x00310000;
constexpr uint32_t kCallsPerRun = 10000;

void host_inc(X86pCpu* cpu) {
  uint32_t v = 0;
  guest_memory_try_read(cpu->esp + 4, &v, 4);
  cpu->eax = v + 1;
  cpu->esp += 4;
}
// Two functions: one function under two names would share one thunk.
void host_inc_dispatched(X86pCpu* cpu) { host_inc(cpu); }
const HostImport kImports[] = {{"inc_leaf", 0, host_inc}, {"inc_dispatched", 0, host_inc_dispatched}};

// ecx = n; eax = 0; loop: push eax; call [slot]; add esp,4; dec ecx; jnz loop; ret
void write_loop(uint32_t at, uint32_t slot) {
  uint8_t code[] = {0xB9, 0, 0, 0, 0, 0x31, 0xC0, 0x50, 0xFF, 0x15, 0, 0, 0, 0, 0x83, 0xC4, 0x04, 0x49, 0x75, 0xF3, 0xC3};
  uint32_t n = kCallsPerRun;
  memcpy(code + 1, &n, 4);
  memcpy(code + 10, &slot, 4);
  guest_memory_try_write(at, code, sizeof code);
}

// ecx = n; loop: push 16; call [malloc]; mov [esp], eax; call [free]; add esp, 4; dec ecx;
// jnz loop; ret (ecx is the loop's own: the heap imports leave it alone)
void write_malloc_free_loop(uint32_t at, uint32_t malloc_slot, uint32_t free_slot) {
  uint8_t code[] = {0xB9, 0,    0,    0, 0, 0x6A, 0x10, 0xFF, 0x15, 0, 0, 0, 0, 0x89, 0x04, 0x24,
                    0xFF, 0x15, 0,    0, 0, 0,    0x83, 0xC4, 0x04, 0x49, 0x75, 0xE9, 0xC3};
  uint32_t n = kCallsPerRun;
  memcpy(code + 1, &n, 4);
  memcpy(code + 9, &malloc_slot, 4);
  memcpy(code + 18, &free_slot, 4);
  guest_memory_try_write(at, code, sizeof code);
}

bool setup() {
  static bool ok = [] {
    vd::native::overrides_clear_for_tests();
    vd::config::runtime_config_register();
    tarsel::cvar::set_arg("jit.code_mb", "32");
    tarsel::cvar::set_arg("jit.blocks", "16384");
    if (guest_memory_init() != 0) return false;
    if (guest_memory_map_fixed(kCode, 0x10000, kGuestProtRead | kGuestProtWrite | kGuestProtExec) != 0) return false;
    if (guest_memory_map_fixed(kStackTop - 0x10000, 0x10000, kGuestProtRead | kGuestProtWrite) != 0) return false;
    char msg[256];
    if (!vd::native::engine_init(msg, sizeof msg)) {
      fprintf(stderr, "%s\n", msg);
      return false;
    }
    host_imports_register("BENCH.DLL", kImports, 2);
    for (uint32_t i = 0; i < 2; i++) {
      uint32_t t = x86_native_thunk("BENCH.DLL", kImports[i].name);
      guest_memory_try_write(kIat + 4 * i, &t, 4);
    }
    x86_register_thunk_leaf(x86_native_thunk("BENCH.DLL", "inc_leaf"));
    if (guest_heap_init(kGuestHeapBase, 0x01000000) != 0) return false;
    host_imports_register_all();
    for (uint32_t i = 0; i < 2; i++) {
      uint32_t t = x86_native_thunk("MSVCR71.dll", i ? "free" : "malloc");
      guest_memory_try_write(kIat + 8 + 4 * i, &t, 4);
    }
    write_loop(kCode, kIat);
    write_loop(kCode + 0x100, kIat + 4);
    // On a page of its own that the guest cannot write, as an executable's code is.
    write_malloc_free_loop(kMallocFreeLoop, kIat + 8, kIat + 12);
    if (guest_memory_protect(kMallocFreeLoop, 0x1000, kGuestProtRead | kGuestProtExec) != 0) return false;
    const uint8_t ret[] = {0xC3};
    guest_memory_try_write(kCode + 0x200, ret, 1);
    return true;
  }();
  return ok;
}

void run_loop(benchmark::State& state, uint32_t at) {
  if (!setup()) {
    state.SkipWithError("no engine");
    return;
  }
  X86pCpu cpu;
  for (auto _ : state) {
    x86p_cpu_reset(&cpu);
    cpu.esp = kStackTop - 0x100;
    x86_guest_call(&cpu, at);
    benchmark::DoNotOptimize(cpu.eax);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCallsPerRun);
}

void BM_ImportCallInPlace(benchmark::State& state) { run_loop(state, kCode); }
void BM_ImportCallDispatched(benchmark::State& state) { run_loop(state, kCode + 0x100); }

// One malloc and one free per trip.
void BM_MallocFreeInPlace(benchmark::State& state) {
  run_loop(state, kMallocFreeLoop);
  state.SetItemsProcessed(int64_t(state.iterations()) * kCallsPerRun * 2);
}

// 20000 blocks of 16 bytes in a row, freed in a scattered order, then 20000 more.
void BM_GuestHeapListPattern(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no engine");
    return;
  }
  constexpr uint32_t kBlocks = 20000;
  std::vector<uint32_t> order(kBlocks), blocks(kBlocks);
  uint32_t x = 2463534242u;
  for (uint32_t i = 0; i < kBlocks; i++) order[i] = i;
  for (uint32_t i = kBlocks - 1; i > 0; i--) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    std::swap(order[i], order[x % (i + 1)]);
  }
  for (auto _ : state) {
    for (uint32_t& b : blocks) b = guest_malloc(16);
    for (uint32_t i : order) guest_free(blocks[i]);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBlocks * 2);
}

void BM_HostToGuestCall(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no engine");
    return;
  }
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  cpu.esp = kStackTop - 0x100;
  for (auto _ : state) x86_guest_call(&cpu, kCode + 0x200);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_ImportCallInPlace);
BENCHMARK(BM_ImportCallDispatched);
BENCHMARK(BM_MallocFreeInPlace);
BENCHMARK(BM_GuestHeapListPattern);
BENCHMARK(BM_HostToGuestCall);

}  // namespace

BENCHMARK_MAIN();
