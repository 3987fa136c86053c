// The recompiler's side of a differential test against the 32-bit oracle runner: an engine
// over the runner's span, seen either through a bounded view or through the full guest arena.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/full_view.h"
#include "cpu/jit/jit_engine.h"
#include "cpu/mem_view.h"
#include "jit_oracle32.h"

// The bounded view covers the runner's span only, so every access is bounds-checked and a
// stray one ends the run with a memory fault. The full view is the one the game runs on:
// the whole guest arena with its guard page past 4 GiB and the span mapped in it, no bounds
// checks at all (a stray access would take the host down, so snippets that the runner saw
// fault are not run through it).
struct JitSide {
  bool full;
  std::vector<uint8_t> ram;
  X86pMem mem{};
  X86pJitEngine* engine = nullptr;
  char msg[512] = "";
  // `code_bytes`: the engine's code storage (the default holds every block of a test; one
  // under 16 least regions gives each block exactly the least region a block is promised).
  explicit JitSide(bool full_view, uint64_t code_bytes = 8 << 20) : full(full_view) {
    if (full) {
      if (!full_guest_view(JIT_ORACLE_BASE, JIT_ORACLE_SPAN, &mem)) return;
    } else {
      ram.assign(JIT_ORACLE_SPAN, 0);
      mem.host_base = ram.data();
      mem.guest_base = JIT_ORACLE_BASE;
      mem.size = JIT_ORACLE_SPAN;
    }
    engine = x86p_jit_engine_create(&mem, code_bytes, 1 << 16, msg, sizeof msg);
    x86p_jit_engine_set_run_stop(engine, [](void*) -> uint32_t { return 0xDEADBEEF; }, msg, sizeof msg);
  }
  ~JitSide() {
    if (engine) x86p_jit_engine_destroy(engine);
  }
  JitSide(const JitSide&) = delete;
  JitSide& operator=(const JitSide&) = delete;
  uint8_t* at(uint32_t guest) {
    return full ? static_cast<uint8_t*>(mem.host_base) + guest : &ram[guest - JIT_ORACLE_BASE];
  }
  void clear() { memset(at(JIT_ORACLE_BASE), 0, JIT_ORACLE_SPAN); }
  // The request's registers, EIP, flags and direction flag in `cpu`.
  static void start(const jit_oracle_request& req, X86pCpu* cpu) {
    x86p_cpu_reset(cpu);
    for (int k = 0; k < 8; k++) cpu->regs[k] = req.regs.r[k];
    cpu->eip = req.regs.eip;
    x86p_flags_set_explicit(&cpu->flags, req.regs.eflags);
    cpu->df = (req.regs.eflags >> 10) & 1;
  }
  // Clears guest memory and loads the request's code, data and stack windows and its
  // registers.
  void load(const jit_oracle_request& req, X86pCpu* cpu) {
    clear();
    memcpy(at(JIT_ORACLE_CODE), req.code, JIT_ORACLE_WINDOW);
    memcpy(at(JIT_ORACLE_DATA), req.data, JIT_ORACLE_WINDOW);
    memcpy(at(JIT_ORACLE_STACK), req.stack, JIT_ORACLE_WINDOW);
    start(req, cpu);
  }
  // Loads the request and runs at most `budget` blocks: the run's status.
  int run(const jit_oracle_request& req, X86pCpu* cpu, uint64_t budget = 100000) {
    load(req, cpu);
    return x86p_jit_engine_run(engine, cpu, nullptr, budget, msg, sizeof msg);
  }
};
