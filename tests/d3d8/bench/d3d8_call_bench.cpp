// The cost of one Direct3D 8 method call apart from its body: a guest x86 loop run by the
// recompiler calling a device method that only returns, through the device vtable, so that
// the call site's leaf path, the thunk and the dispatcher are all that runs; against host
// loops making the same call at the thunk (no recompiled code), at the leaf entry the
// recompiled call site takes, and calling a body of the same effect directly. Only this
// thread's CPU time is measured, and where the kernel lets this thread count them, the user-mode
// instructions it retires (steadier than the time on a busy machine); the figures are medians
// over the rounds.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

// VD_CALL_BENCH_ROUNDS asks for fewer rounds (under an instruction counter such as callgrind).
int rounds() {
  static const int n = [] {
    const char* v = getenv("VD_CALL_BENCH_ROUNDS");
    const int r = v ? atoi(v) : 0;
    return r > 0 && r < kRounds ? r : kRounds;
  }();
  return n;
}

double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// This thread's user-mode instruction counter; -1 where the kernel refuses one.
int instruction_counter() {
  static int fd = [] {
    perf_event_attr a{};
    a.type = PERF_TYPE_HARDWARE;
    a.size = sizeof a;
    a.config = PERF_COUNT_HW_INSTRUCTIONS;
    a.exclude_kernel = 1;
    a.exclude_hv = 1;
    return int(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
  }();
  return fd;
}

uint64_t instructions() {
  uint64_t n = 0;
  const int fd = instruction_counter();
  if (fd < 0 || read(fd, &n, sizeof n) != ssize_t(sizeof n)) return 0;
  return n;
}

// Time and instructions per call of one round.
struct Figure {
  double ns, insns;
};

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
// On a page the guest may write when `writable`, else on one it can only read and run, as an
// executable's code is (the recompiler ends its blocks after every store on writable pages).
void write_loop(uint32_t at, uint32_t device, int slot, int args, bool writable) {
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
  ASSERT_EQ(guest_memory_protect(at, 0x1000, kGuestProtRead | kGuestProtWrite | kGuestProtExec), 0);
  ASSERT_TRUE(guest_memory_try_write(at, c.data(), uint32_t(c.size())));
  vd::native::engine_code_written(at, uint32_t(c.size()));
  if (!writable) ASSERT_EQ(guest_memory_protect(at, 0x1000, kGuestProtRead | kGuestProtExec), 0);
}

// The draw benchmark's guest loop over call records: per record the method's vtable offset,
// then five argument words last first.
struct Call {
  uint32_t offset, a5, a4, a3, a2, a1;
};

// push ebx/esi/edi/ebp; ebx = 0; esi = first record; edi = end
// loop: ebp = esp; push the five words; push device; edx = [device]; ecx = the record's offset;
//       a call site of its own for each method: call [edx + offset] (an unknown offset goes
//       through call [edx + ecx]); ebx |= eax; esp = ebp; esi += 24; until esi reaches edi.
//       eax = ebx.
void write_record_loop(uint32_t at, uint32_t records, uint32_t count, uint32_t device,
                       std::initializer_list<uint32_t> offsets, bool writable) {
  std::vector<uint8_t> c = {0x53, 0x56, 0x57, 0x55, 0x31, 0xDB, 0xBE};
  auto imm = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) c.push_back(uint8_t(v >> (8 * i)));
  };
  auto rel32 = [&](size_t from, size_t to) {
    const int32_t d = int32_t(int64_t(to) - int64_t(from + 4));
    for (int i = 0; i < 4; ++i) c[from + size_t(i)] = uint8_t(uint32_t(d) >> (8 * i));
  };
  imm(records);
  c.push_back(0xBF);
  imm(records + count * uint32_t(sizeof(Call)));
  const size_t loop = c.size();
  for (uint8_t b : {0x89, 0xE5, 0xFF, 0x76, 0x04, 0xFF, 0x76, 0x08, 0xFF, 0x76, 0x0C, 0xFF, 0x76, 0x10, 0xFF, 0x76, 0x14})
    c.push_back(b);
  c.push_back(0xB8);
  imm(device);
  for (uint8_t b : {0x50, 0x8B, 0x10, 0x8B, 0x0E}) c.push_back(b);
  std::vector<size_t> to_after;
  for (uint32_t offset : offsets) {
    c.push_back(0x81);
    c.push_back(0xF9);
    imm(offset);
    c.push_back(0x0F);
    c.push_back(0x85);
    const size_t next = c.size();
    imm(0);
    c.push_back(0xFF);
    c.push_back(0x92);
    imm(offset);
    c.push_back(0xE9);
    to_after.push_back(c.size());
    imm(0);
    rel32(next, c.size());
  }
  for (uint8_t b : {0xFF, 0x14, 0x0A}) c.push_back(b);
  for (size_t after : to_after) rel32(after, c.size());
  for (uint8_t b : {0x09, 0xC3, 0x89, 0xEC, 0x83, 0xC6, 0x18, 0x39, 0xFE}) c.push_back(b);
  c.push_back(0x0F);
  c.push_back(0x82);
  imm(0);
  rel32(c.size() - 4, loop);
  for (uint8_t b : {0x89, 0xD8, 0x5D, 0x5F, 0x5E, 0x5B, 0xC3}) c.push_back(b);
  ASSERT_EQ(guest_memory_protect(at, 0x1000, kGuestProtRead | kGuestProtWrite | kGuestProtExec), 0);
  ASSERT_TRUE(guest_memory_try_write(at, c.data(), uint32_t(c.size())));
  vd::native::engine_code_written(at, uint32_t(c.size()));
  if (!writable) ASSERT_EQ(guest_memory_protect(at, 0x1000, kGuestProtRead | kGuestProtExec), 0);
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
  Figure guest_loop(int slot, int args, bool writable) {
    write_loop(kCode, d3d8_object_guest(dev_), slot, args, writable);
    std::vector<double> ns, insns;
    for (int r = 0; r < rounds() + 2; ++r) {
      X86pCpu cpu;
      x86p_cpu_reset(&cpu);
      cpu.esp = kStack + kStackSize - 0x100;
      const uint64_t i0 = instructions();
      const double t0 = thread_seconds();
      x86_guest_call(&cpu, kCode);
      const double t1 = thread_seconds();
      const uint64_t i1 = instructions();
      EXPECT_EQ(cpu.eax, 0u);
      EXPECT_EQ(cpu.esp, kStack + kStackSize - 0x100);
      if (r >= 2) ns.push_back((t1 - t0) * 1e9 / kCallsPerRound), insns.push_back(double(i1 - i0) / kCallsPerRound);
    }
    return {median(ns), median(insns)};
  }

  // ns per call from a host loop: `call` made with ESP at a laid-out frame of `args` words.
  template <typename Call>
  Figure host_loop(int args, Call call) {
    X86pCpu cpu;
    x86p_cpu_reset(&cpu);
    const uint32_t esp = kStack + kStackSize - 0x200;
    put32(esp, kCode);
    put32(esp + 4, d3d8_object_guest(dev_));
    for (int i = 0; i < args; ++i) put32(esp + 8 + 4u * uint32_t(i), uint32_t(i + 1));
    std::vector<double> ns, insns;
    for (int r = 0; r < rounds() + 2; ++r) {
      const uint64_t i0 = instructions();
      const double t0 = thread_seconds();
      for (uint32_t n = 0; n < kCallsPerRound; ++n) {
        cpu.esp = esp;
        call(&cpu);
      }
      const double t1 = thread_seconds();
      const uint64_t i1 = instructions();
      EXPECT_EQ(cpu.esp, esp + 8u + 4u * uint32_t(args));
      if (r >= 2) ns.push_back((t1 - t0) * 1e9 / kCallsPerRound), insns.push_back(double(i1 - i0) / kCallsPerRound);
    }
    return {median(ns), median(insns)};
  }

  void run(const char* name, int slot) {
    const int args = d3d8_iface_abi(kIfaceDevice)[slot].args;
    const uint32_t thunk = get32(get32(d3d8_object_guest(dev_)) + 4u * uint32_t(slot));
    ASSERT_TRUE(x86_thunk_leaf_marked(thunk)) << name;
    const X86pJitLeafFn leaf = x86_override_leaf_at(thunk, nullptr);
    ASSERT_NE(leaf, nullptr);
    const Figure guest = guest_loop(slot, args, false);
    const Figure on_writable = guest_loop(slot, args, true);
    const Figure at_thunk = host_loop(args, [&](X86pCpu* cpu) { x86_native_thunk_call(thunk, cpu); });
    const Figure at_leaf = host_loop(args, [&](X86pCpu* cpu) {
      cpu->eip = thunk;
      leaf(cpu);
    });
    const Figure body = host_loop(args, [&](X86pCpu* cpu) { g_plain(cpu, uint32_t(args)); });
    printf("d3d8 call %s (%d argument(s)): guest loop through the vtable %.1f ns/call (%.1f from a writable page); "
           "host loop at the thunk %.1f, at the leaf entry %.1f, the body alone %.1f; recompiled side %.1f ns\n",
           name, args, guest.ns, on_writable.ns, at_thunk.ns, at_leaf.ns, body.ns, guest.ns - at_leaf.ns);
    if (instruction_counter() >= 0)
      printf("d3d8 call %s instructions per call: guest loop %.0f (%.0f from a writable page); at the thunk %.0f, at the leaf entry %.0f, the body "
             "alone %.0f; recompiled side %.0f\n",
             name, guest.insns, on_writable.insns, at_thunk.insns, at_leaf.insns, body.insns, guest.insns - at_leaf.insns);
  }

  // ns per call of the draw benchmark's indexed frame (SetRenderState every 16th draw, then
  // SetTransform, SetTexture, SetStreamSource, SetIndices and DrawIndexedPrimitive) made by its
  // guest loop, every method only returning.
  void frame_loop(bool writable) {
    constexpr int kDraws = 3000;
    std::vector<Call> calls;
    for (int d = 0; d < kDraws; ++d) {
      if (d % 16 == 0) calls.push_back({4u * 50, 0, 0, 0, 1, 27});
      for (uint32_t slot : {37u, 61u, 83u, 85u, 71u}) calls.push_back({4u * slot, 2, 0, 4, 0, 4});
    }
    const uint32_t records = guest_malloc(uint32_t(calls.size() * sizeof(Call)));
    ASSERT_NE(records, 0u);
    memcpy(g_guest_memory_base + records, calls.data(), calls.size() * sizeof(Call));
    write_record_loop(kCode, records, uint32_t(calls.size()), d3d8_object_guest(dev_),
                      {4u * 50, 4u * 37, 4u * 61, 4u * 83, 4u * 85, 4u * 71, 4u * 72}, writable);
    std::vector<double> ns, insns;
    for (int r = 0; r < 10 * rounds() + 2; ++r) {
      X86pCpu cpu;
      x86p_cpu_reset(&cpu);
      cpu.esp = kStack + kStackSize - 0x100;
      const uint64_t i0 = instructions();
      const double t0 = thread_seconds();
      x86_guest_call(&cpu, kCode);
      const double t1 = thread_seconds();
      const uint64_t i1 = instructions();
      EXPECT_EQ(cpu.eax, 0u);
      if (r >= 2) ns.push_back((t1 - t0) * 1e9 / double(calls.size())), insns.push_back(double(i1 - i0) / double(calls.size()));
    }
    printf("d3d8 call frame loop (%s page): %.1f ns/call", writable ? "writable" : "read-only", median(ns));
    if (instruction_counter() >= 0) printf(", %.0f instructions/call", median(insns));
    printf("\n");
    guest_free(records);
  }

  D3D8Object* dev_ = nullptr;
};

TEST_F(D3d8CallBench, OneCallApartFromItsBody) {
  run("SetRenderState", 50);
  run("SetTexture", 61);
  run("DrawIndexedPrimitive", 71);
  frame_loop(false);
  frame_loop(true);
}

}  // namespace
