// Recompiler benchmark (not a test): the same guest kernels run natively in 32-bit mode
// (the kernel image, kept running as a child, times batches of calls on request) and
// through the recompiler over the real guest address space; prints the time ratio per
// kernel and their geometric mean. The machine's speed drifts by up to 2x over seconds,
// so each kernel is timed in rounds that alternate a native batch with a recompiled batch
// of the same number of calls, and the ratio reported is the median of the rounds' ratios.
// Each kernel runs twice: on an engine without write detection and on one with it armed
// (the page watch over the pages blocks are made from, and blocks from writable segments
// ending after each store), whose ratio to the first is printed at the end.
#include <benchmark/benchmark.h>
#include <elf.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../../snippet_runner.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "cpu/jit/jit_engine.h"
#include "cpu/mem_view.h"
#include "kernel_wire.h"

namespace {

constexpr uint32_t kStackBase = 0x26000000, kStackSize = 1 << 20, kReturnStub = 0x25FF0000;

// Each kernel is timed in kRounds rounds; a round is one native and one recompiled batch
// of the same number of calls, that number chosen for a native batch of about
// kNativeBatchNs. Rounds are short next to the machine's drift, so both sides of one
// round see nearly the same machine; many rounds let the median pass over the rounds
// that a burst of other work disturbed on one side only.
constexpr int kRounds = 120;
constexpr double kNativeBatchNs = 2.5e6;

struct Kernel {
  std::string name;
  uint32_t index, address, arg, result;
  uint32_t calls;  // per batch
};

// The native kernel image, running as a child: describes its kernels and times batches.
struct NativeImage : SnippetRunner<bench_native_request, bench_native_reply, BENCH_NATIVE_MAGIC> {
  bool request(uint32_t kernel, uint32_t calls, bench_native_reply* r) {
    return ask({BENCH_NATIVE_MAGIC, kernel, calls, 0}, r);
  }
  // A timed batch whose last call must give the kernel's known result.
  bool batch(const Kernel& k, uint32_t calls, bench_native_reply* r) {
    return request(k.index, calls, r) && r->result == k.result;
  }
};

NativeImage g_native;
std::vector<Kernel> g_kernels;
uint32_t g_init_address, g_init_arg;
X86pMem g_view;
X86pJitEngine* g_engine;        // write detection off
X86pJitEngine* g_engine_armed;  // write detection armed
// Guest ranges of the image's writable segments.
std::vector<std::pair<uint32_t, uint32_t>> g_writable;
X86pCpu g_cpu;
std::map<std::string, double> g_ratios;

bool load_image(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (img.size() < sizeof(Elf32_Ehdr)) return false;
  const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(img.data());
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS32) return false;
  for (int i = 0; i < eh->e_phnum; i++) {
    const auto* ph = reinterpret_cast<const Elf32_Phdr*>(img.data() + eh->e_phoff + i * eh->e_phentsize);
    if (ph->p_type != PT_LOAD || ph->p_memsz == 0) continue;
    if (guest_memory_map_fixed(ph->p_vaddr, ph->p_memsz, kGuestProtRead | kGuestProtWrite | kGuestProtExec) != 0)
      return false;
    if (ph->p_flags & PF_W) g_writable.push_back({ph->p_vaddr, ph->p_vaddr + ph->p_memsz});
    if (!guest_memory_try_write(ph->p_vaddr, img.data() + ph->p_offset, ph->p_filesz)) return false;
  }
  return true;
}

// Calls a cdecl guest function with one argument; the return lands on an HLT.
bool call_guest(uint32_t fn, uint32_t arg, uint32_t* result, X86pJitEngine* engine = g_engine) {
  g_cpu.esp = kStackBase + kStackSize - 64;
  g_cpu.esp -= 4;
  guest_memory_try_write(g_cpu.esp, &arg, 4);
  g_cpu.esp -= 4;
  uint32_t ret = kReturnStub;
  guest_memory_try_write(g_cpu.esp, &ret, 4);
  g_cpu.eip = fn;
  char msg[512];
  int st;
  do {
    st = x86p_jit_engine_run(engine, &g_cpu, nullptr, 1ull << 40, msg, sizeof msg);
  } while (st == kRunBudget);
  if (st != kRunIntercepted || g_cpu.eip != kReturnStub) {
    fprintf(stderr, "bench_jit: guest call %08x ended with %s: %s\n", fn, x86p_jit_run_status_name(st), msg);
    return false;
  }
  *result = g_cpu.eax;
  return true;
}

bool setup() {
  // The benchmark and its native child share one processor: the two sides of a round then
  // see the same core, whose speed here depends on what else runs on it. If pinning is
  // refused, the rounds still pair the two sides in time.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
  if (!g_native.start(VD_BENCH_NATIVE)) return false;
  bench_native_reply d;
  for (uint32_t i = 0;; i++) {
    if (!g_native.request(i, 0, &d)) return false;
    g_init_address = d.init_address;
    g_init_arg = d.init_arg;
    if (i >= d.count) break;
    g_kernels.push_back({std::string(d.name, strnlen(d.name, sizeof d.name)), i, d.address, d.arg, d.result, 0});
  }
  if (guest_memory_init() != 0) return false;
  if (!load_image(std::string(VD_BINARY_DIR) + "/" VD_BENCH_NATIVE)) return false;
  guest_memory_map_fixed(kStackBase, kStackSize, kGuestProtRead | kGuestProtWrite);
  guest_memory_map_fixed(kReturnStub, 4096, kGuestProtRead | kGuestProtWrite | kGuestProtExec);
  uint8_t hlt = 0xF4;
  guest_memory_try_write(kReturnStub, &hlt, 1);
  GuestMemoryWindow w = guest_memory_window();
  g_view = {};
  g_view.host_base = w.host_base;
  g_view.guest_base = 0;
  g_view.size = w.size;
  g_view.guard_bytes = w.guard_bytes;
  char msg[512];
  g_engine = x86p_jit_engine_create(&g_view, 64 << 20, 1 << 16, msg, sizeof msg);
  if (!g_engine) {
    fprintf(stderr, "bench_jit: %s\n", msg);
    return false;
  }
  if (getenv("BENCH_JIT_DUMP"))  // one file per translated block, for objdump -b binary -m i386:x86-64, and an index
    x86p_jit_engine_set_translate_watch(
        g_engine,
        [](void*, uint32_t eip, const void* host, uint64_t size) {
          char path[64];
          snprintf(path, sizeof path, "/tmp/jitdump_%08x.bin", eip);
          if (FILE* f = fopen(path, "wb")) {
            fwrite(host, 1, size, f);
            fclose(f);
          }
          // Where each block runs, to match a sampling profile's addresses to blocks.
          if (FILE* f = fopen("/tmp/jitdump_index.txt", "a")) {
            fprintf(f, "%08x %p %llu\n", eip, host, (unsigned long long)size);
            fclose(f);
          }
        },
        nullptr);
  g_engine_armed = x86p_jit_engine_create(&g_view, 64 << 20, 1 << 16, msg, sizeof msg);
  if (!g_engine_armed) {
    fprintf(stderr, "bench_jit: %s\n", msg);
    return false;
  }
  // Write detection as the system arms it: blocks from writable segments (as from an
  // image's data sections) end after each store, and every page a block is made from is
  // watched (made read-only on the host, as the image is mapped read-write).
  const X86pJitCodeWatch watch{
      [](void*, uint32_t start, uint32_t end) -> int {
        for (const auto& [low, high] : g_writable)
          if (start < high && end > low) return 1;
        return 0;
      },
      [](void*, uint32_t start, uint32_t end) { guest_memory_watch_code(start, end - start); }, nullptr, nullptr};
  x86p_jit_engine_set_code_watch(g_engine_armed, &watch);
  for (X86pJitEngine* e : {g_engine, g_engine_armed}) {
    // The return stub ends each call the way the system ends a host-to-guest call: the
    // intercept claims it (without this, every call would end in a refused translation of
    // the stub's HLT, which is no part of the kernels' cost).
    x86p_jit_engine_set_boundary(e, [](uint32_t eip, void*) -> int { return eip == kReturnStub; }, nullptr);
    x86p_jit_engine_set_intercept(
        e, [](X86pCpu* cpu, void*, void*) -> int { return cpu->eip == kReturnStub; }, nullptr);
    x86p_jit_engine_set_run_stop(e, [](void*) -> uint32_t { return kReturnStub; }, msg, sizeof msg);
  }
  x86p_cpu_reset(&g_cpu);
  uint32_t r;
  return call_guest(g_init_address, g_init_arg, &r) && call_guest(g_init_address, g_init_arg, &r, g_engine_armed);
}

// Calls per batch: doubles the calls until a native batch is long enough to scale from.
bool calibrate(Kernel* k) {
  bench_native_reply r;
  for (uint32_t n = 1;; n *= 2) {
    if (!g_native.batch(*k, n, &r)) return false;
    if (r.total_ns >= kNativeBatchNs / 8 || n >= (1u << 20)) {
      k->calls = uint32_t(std::clamp(n * kNativeBatchNs / std::max(r.total_ns, 1.0), 1.0, double(1u << 20)));
      return true;
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One benchmark iteration is one recompiled call; every k->calls iterations close a round,
// whose native batch runs before its recompiled calls in even rounds and after them in
// odd ones, so that a steady drift favours neither side.
std::map<std::string, double> g_ratios_armed;

void run_kernel(benchmark::State& state, const Kernel* k, bool armed) {
  X86pJitEngine* engine = armed ? g_engine_armed : g_engine;
  uint32_t result = 0;
  if (!call_guest(k->address, k->arg, &result, engine)) {  // translates the kernel outside the rounds
    state.SkipWithError("guest call failed");
    return;
  }
  std::vector<double> ratios, natives;
  bench_native_reply native{};
  double fastest = 1e30;
  uint64_t i = 0;
  for (auto _ : state) {
    uint64_t round = i / k->calls, pos = i % k->calls;
    i++;
    bool native_first = round % 2 == 0;
    if (pos == 0) {
      fastest = 1e30;
      if (native_first && !g_native.batch(*k, k->calls, &native)) {
        state.SkipWithError("native batch failed or its result differs");
        return;
      }
    }
    auto t0 = std::chrono::steady_clock::now();
    if (!call_guest(k->address, k->arg, &result, engine)) {
      state.SkipWithError("guest call failed");
      return;
    }
    auto t1 = std::chrono::steady_clock::now();
    double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    state.SetIterationTime(ns * 1e-9);
    fastest = std::min(fastest, ns);
    if (pos + 1 == k->calls) {
      if (!native_first && !g_native.batch(*k, k->calls, &native)) {
        state.SkipWithError("native batch failed or its result differs");
        return;
      }
      // Within a round, the fastest recompiled call against the fastest native call: the
      // least disturbed call of each side.
      ratios.push_back(fastest / native.fastest_ns);
      natives.push_back(native.fastest_ns);
    }
  }
  if (result != k->result) {
    state.SkipWithError("result differs from the native run");
    return;
  }
  if (ratios.empty()) return;
  // The median of the rounds' ratios: a round disturbed on one side moves only its own
  // ratio, which the median passes over.
  double ratio = median(ratios);
  state.counters["native_us"] = median(natives) / 1000.0;
  state.counters["ratio"] = ratio;
  (armed ? g_ratios_armed : g_ratios)[k->name] = ratio;
}

}  // namespace

int main(int argc, char** argv) {
  if (!setup()) {
    fprintf(stderr, "bench_jit: set-up failed (%s/%s)\n", VD_BINARY_DIR, VD_BENCH_NATIVE);
    return 1;
  }
  // BENCH_JIT_CALLS=N [BENCH_JIT_ONLY=name]: call the kernels N times each and stop, for
  // counting host instructions under a simulator (the timed runs vary their call counts).
  if (const char* calls = getenv("BENCH_JIT_CALLS")) {
    const char* only = getenv("BENCH_JIT_ONLY");
    long n = strtol(calls, nullptr, 10);
    for (const Kernel& k : g_kernels) {
      if (only && k.name != only) continue;
      uint32_t result = 0;
      for (long i = 0; i < n; i++)
        if (!call_guest(k.address, k.arg, &result)) return 1;
      printf("%s %s\n", k.name.c_str(), result == k.result ? "ok" : "differs from the native run");
    }
    x86p_jit_engine_destroy(g_engine);
    return 0;
  }
  for (Kernel& k : g_kernels) {
    if (!calibrate(&k)) {
      fprintf(stderr, "bench_jit: native batch of %s failed or its result differs\n", k.name.c_str());
      return 1;
    }
    for (bool armed : {false, true})
      benchmark::RegisterBenchmark((k.name + (armed ? "/write_detection" : "")).c_str(), run_kernel, &k, armed)
          ->UseManualTime()
          ->Iterations(benchmark::IterationCount(k.calls) * kRounds)
          ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double log_sum = 0, worst = 0;
  for (const auto& [name, ratio] : g_ratios) {
    printf("ratio %-8s %.2fx native\n", name.c_str(), ratio);
    log_sum += std::log(ratio);
    worst = std::max(worst, ratio);
  }
  if (!g_ratios.empty())
    printf("geometric mean %.2fx native, worst %.2fx\n", std::exp(log_sum / double(g_ratios.size())), worst);
  double armed_log_sum = 0;
  for (const auto& [name, ratio] : g_ratios_armed) {
    auto plain = g_ratios.find(name);
    if (plain == g_ratios.end()) continue;
    printf("write detection %-8s %.2fx native armed, %.2fx off: %.3f of the time without\n", name.c_str(), ratio,
           plain->second, ratio / plain->second);
    armed_log_sum += std::log(ratio / plain->second);
  }
  if (!g_ratios_armed.empty())
    printf("write detection armed: geometric mean %.3f of the time without\n",
           std::exp(armed_log_sum / double(g_ratios_armed.size())));
  GuestCodeWriteCounts written = guest_memory_code_write_counts();
  printf("write detection: %llu page(s) watched, %llu store(s) over them caught\n",
         (unsigned long long)written.pages_watched, (unsigned long long)written.faults);
  X86pJitEngineStats s;
  x86p_jit_engine_stats(g_engine, &s);
  printf("blocks entered %llu, chained %llu, translations %llu, conditions %llu (%llu inline)\n",
         (unsigned long long)s.blocks_entered, (unsigned long long)s.chained_transfers,
         (unsigned long long)s.translations, (unsigned long long)s.conditions,
         (unsigned long long)s.conditions_inline);
  x86p_jit_engine_destroy(g_engine);
  x86p_jit_engine_destroy(g_engine_armed);
  benchmark::Shutdown();
  return 0;
}
