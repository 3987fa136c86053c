// The cost of one Direct3D 8 method call apart from its body: a guest x86 loop run by the
// recompiler calling a device method that only returns, through the device vtable, so that
// the call site's leaf path, the thunk and the dispatcher are all that runs; against host
// loops making the same call at the thunk (no recompiled code), at the leaf entry the
// recompiled call site takes, and calling a body of the same effect directly. Only this
// thread's CPU time is measured; the figures are medians over the rounds.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "config/runtime_config.h"
#include "cpu/cpu.h"
#include "guest/engine_glue.h"
#include "guest/guest_call.h"
#include "guest/overrides.h"
#include "tests/d3d8/d3d8_test_support.h"

using namespace d3d8test;

namespace {

constexpr uint32_t kCode = 0x00400000, kStack = 0x00500000, kStackSize = 0x10000;
constexpr uint32_t kCallsPerRound = 100000;
constexpr int kRounds = 25;

double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void returns_ok(D3D8Object*, X86pCpu* cpu) { d3d8_ret(cpu, 0); }

// What returns_ok does to the record, as a host function reached without the dispatcher.
void pops_frame(X86pCpu* cpu, uint32_t args) {
  cpu->eax = 0;
  cpu->esp += 8u + 4u * args;
}
void (*volatile g_plain)(X86pCpu*, uint32_t) = pops_frame;

// push ebx/esi/edi; esi = device; edi = n; ebx = 0
// loop: push `args` words; push esi; edx = [esi]; call [edx + 4 * slot]; ebx |= eax; edi--; jnz loop
// eax = ebx; pop edi/esi/ebx; ret
void write_loop(uint32_t at, uint32_t device, int slot, int args) {
  std::vector<uint8_t> c = {0x53, 0x56, 0x57, 0xBE};
  auto imm = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) c.push_back(uint8_t(v >> (8 * i)));
  };
  imm(device);
  c.push_back(0xBF);
  imm(kCallsPerRound);
  for (uint8_t b : {0x31, 0xDB}) c.push_back(b);
  const size_t loop = c.size();
  for (int i = 0; i < args; ++i)
    for (uint8_t b : {uint8_t(0x6A), uint8_t(i + 1)}) c.push_back(b);  // push imm8
  for (uint8_t b : {0x56, 0x8B, 0x16, 0xFF, 0x92}) c.push_back(b);
  imm(4u * uint32_t(slot));
  for (uint8_t b : {0x09, 0xC3, 0x4F, 0x0F, 0x85}) c.push_back(b);  // or ebx,eax; dec edi; jnz loop
  imm(uint32_t(int32_t(int64_t(loop) - int64_t(c.size() + 4))));
  for (uint8_t b : {0x89, 0xD8, 0x5F, 0x5E, 0x5B, 0xC3}) c.push_back(b);
  ASSERT_TRUE(guest_memory_try_write(at, c.data(), uint32_t(c.size())));
  vd::native::engine_code_written(at, uint32_t(c.size()));
}

class D3d8CallBench : public ::testing::Test {
 protected:
  void SetUp() override {
    vd::config::runtime_config_register();
    reset_d3d8();
    static bool mapped = [] {
      return guest_memory_map_fixed(kCode, 0x10000, kGuestProtRead | kGuestProtWrite | kGuestProtExec) == 0 &&
             guest_memory_map_fixed(kStack, kStackSize, kGuestProtRead | kGuestProtWrite) == 0;
    }();
    ASSERT_TRUE(mapped);
    vd::native::overrides_clear_for_tests();
    if (!vd::native::engine_active()) {
      char msg[256] = {};
      ASSERT_EQ(vd::native::engine_init(msg, sizeof msg), 1) << msg;
    }
    std::vector<D3D8MethodFn> table(size_t(d3d8_iface_method_count(kIfaceDevice)), returns_ok);
    d3d8_iface_implement(kIfaceDevice, table.data(), int(table.size()));
    std::vector<D3D8MethodFn> buffers(size_t(d3d8_iface_method_count(kIfaceVertexBuffer)), returns_ok);
    d3d8_iface_implement(kIfaceVertexBuffer, buffers.data(), int(buffers.size()));
    std::vector<D3D8MethodFn> indices(size_t(d3d8_iface_method_count(kIfaceIndexBuffer)), returns_ok);
    d3d8_iface_implement(kIfaceIndexBuffer, indices.data(), int(indices.size()));
    dev_ = d3d8_object_new(kIfaceDevice, nullptr);
    vd::d3d8::d3d8_leaf_methods_install();
  }

  // ns per call of `slot` (taking `args` words) from the guest loop, over the rounds.
  double guest_loop(int slot, int args) {
    write_loop(kCode, d3d8_object_guest(dev_), slot, args);
    std::vector<double> ns;
    for (int r = 0; r < kRounds + 2; ++r) {
      X86pCpu cpu;
      x86p_cpu_reset(&cpu);
      cpu.esp = kStack + kStackSize - 0x100;
      const double t0 = thread_seconds();
      x86_guest_call(&cpu, kCode);
      const double t1 = thread_seconds();
      EXPECT_EQ(cpu.eax, 0u);
      EXPECT_EQ(cpu.esp, kStack + kStackSize - 0x100);
      if (r >= 2) ns.push_back((t1 - t0) * 1e9 / kCallsPerRound);
    }
    return median(ns);
  }

  // ns per call from a host loop: `call` made with ESP at a laid-out frame of `args` words.
  template <typename Call>
  double host_loop(int args, Call call) {
    X86pCpu cpu;
    x86p_cpu_reset(&cpu);
    const uint32_t esp = kStack + kStackSize - 0x200;
    put32(esp, kCode);
    put32(esp + 4, d3d8_object_guest(dev_));
    for (int i = 0; i < args; ++i) put32(esp + 8 + 4u * uint32_t(i), uint32_t(i + 1));
    std::vector<double> ns;
    for (int r = 0; r < kRounds + 2; ++r) {
      const double t0 = thread_seconds();
      for (uint32_t n = 0; n < kCallsPerRound; ++n) {
        cpu.esp = esp;
        call(&cpu);
      }
      const double t1 = thread_seconds();
      EXPECT_EQ(cpu.esp, esp + 8u + 4u * uint32_t(args));
      if (r >= 2) ns.push_back((t1 - t0) * 1e9 / kCallsPerRound);
    }
    return median(ns);
  }

  void run(const char* name, int slot) {
    const int args = d3d8_iface_abi(kIfaceDevice)[slot].args;
    const uint32_t thunk = get32(get32(d3d8_object_guest(dev_)) + 4u * uint32_t(slot));
    ASSERT_TRUE(x86_thunk_leaf_marked(thunk)) << name;
    const X86pJitLeafFn leaf = x86_override_leaf_at(thunk, nullptr);
    ASSERT_NE(leaf, nullptr);
    const double guest = guest_loop(slot, args);
    const double at_thunk = host_loop(args, [&](X86pCpu* cpu) { x86_native_thunk_call(thunk, cpu); });
    const double at_leaf = host_loop(args, [&](X86pCpu* cpu) {
      cpu->eip = thunk;
      leaf(cpu);
    });
    const double body = host_loop(args, [&](X86pCpu* cpu) { g_plain(cpu, uint32_t(args)); });
    printf("d3d8 call %s (%d argument(s)): guest loop through the vtable %.1f ns/call; host loop at the thunk %.1f, "
           "at the leaf entry %.1f, the body alone %.1f; recompiled side %.1f ns\n",
           name, args, guest, at_thunk, at_leaf, body, guest - at_leaf);
  }

  D3D8Object* dev_ = nullptr;
};

TEST_F(D3d8CallBench, OneCallApartFromItsBody) {
  run("SetRenderState", 50);
  run("SetTexture", 61);
  run("DrawIndexedPrimitive", 71);
}

}  // namespace
