// Test harness for the recompiler: a small guest memory (a host buffer seen through a
// view with or without a guard), an engine over it and a CPU record.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/jit/jit_engine.h"
#include "cpu/mem_view.h"

struct JitGuest {
  static constexpr uint32_t kSize = 1u << 22;  // 4 MiB of guest memory at guest address 0
  static constexpr uint32_t kCode = 0x1000;
  static constexpr uint32_t kStackTop = 0x3F0000;
  static constexpr uint32_t kStop = 0xDEADBEEF;

  std::vector<uint8_t> ram = std::vector<uint8_t>(kSize, 0);
  X86pMem mem{};
  X86pJitEngine* engine = nullptr;
  X86pCpu cpu{};
  char msg[512] = "";

  explicit JitGuest(bool run_stop = true, uint64_t code_bytes = 4 << 20, uint64_t blocks = 4096) {
    mem.host_base = ram.data();
    mem.guest_base = 0;
    mem.size = kSize;
    engine = x86p_jit_engine_create(&mem, code_bytes, blocks, msg, sizeof msg);
    if (run_stop) x86p_jit_engine_set_run_stop(engine, [](void*) -> uint32_t { return kStop; }, msg, sizeof msg);
    x86p_cpu_reset(&cpu);
    cpu.esp = kStackTop;
    cpu.eip = kCode;
  }
  ~JitGuest() { x86p_jit_engine_destroy(engine); }

  void put(uint32_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) ram[at++] = b;
  }
  void put(uint32_t at, const std::vector<uint8_t>& bytes) { memcpy(&ram[at], bytes.data(), bytes.size()); }
  uint32_t rd32(uint32_t at) const {
    uint32_t v;
    memcpy(&v, &ram[at], 4);
    return v;
  }
  void wr32(uint32_t at, uint32_t v) { memcpy(&ram[at], &v, 4); }
  int run(uint64_t budget = 1000000) {
    msg[0] = 0;
    return x86p_jit_engine_run(engine, &cpu, nullptr, budget, msg, sizeof msg);
  }
  X86pJitEngineStats stats() const {
    X86pJitEngineStats s;
    x86p_jit_engine_stats(engine, &s);
    return s;
  }
};
