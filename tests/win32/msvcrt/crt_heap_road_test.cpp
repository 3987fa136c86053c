// The runtime library's heap imports called from translated guest code: malloc, free,
// operator new and delete, calloc and realloc complete in place (leaf-safe thunks, called
// from the block through the thunk call) and leave the guest exactly what the dispatcher's
// road leaves it (results, the registers the host leaves alone, ESP, the last error) with the
// same boundary bookkeeping (one boundary ring entry per call); a pointer the heap never
// returned stops the run from inside the block as it does on the dispatcher's road.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "guest/engine_test_support.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/engine_glue.h"
#include "guest/guest_call.h"
#include "guest/guest_heap.h"
#include "guest/host_imports.h"
#include "guest/leaves.h"
#include "guest/thunks.h"
#include "guest/win_entry.h"
#include "win32/msvcrt/import_fast.h"
#include "win32/msvcrt/msvcr71.h"

namespace {

constexpr uint32_t kExeBase = 0x00400000;
constexpr uint32_t kExeSize = 0x00300000;
constexpr uint32_t kIat = 0x006F0000;
constexpr uint32_t kOut = 0x006F1000;  // what the guest code saw after each call
constexpr uint32_t kStackBase = 0x00300000;
constexpr uint32_t kStackTop = 0x00310000;
constexpr uint32_t kCalls = 0x00401000;   // one call of each import, registers recorded after each
constexpr uint32_t kLoop = 0x00401400;    // 500 rounds of p = malloc(16); free(p)
constexpr uint32_t kFreeArg = 0x00401800;  // free(the first out word); ret
constexpr uint32_t kByRegister = 0x00401900;  // malloc(16), free(it), each through call edi
constexpr uint32_t kByStub = 0x00401A00;      // the same through call to an FF 25 import stub
constexpr uint32_t kStubs = 0x00401B00;       // jmp [malloc], jmp [free]
constexpr uint32_t kTailMalloc = 0x00401C00;  // jmp [malloc]: the import returns to the caller's caller
constexpr uint32_t kTailFree = 0x00401C10;    // jmp [free]
constexpr uint32_t kLastError = 0x1234ABCD;

enum Iat { kMalloc, kFree, kNew, kDelete, kDeleteArray, kCalloc, kRealloc, kMsvcrtMalloc, kMsvcrtFree, kIatCount };
struct Import {
  const char* dll;
  const char* name;
};
const Import kImports[kIatCount] = {
    {"MSVCR71.dll", "malloc"},         {"MSVCR71.dll", "free"},    {"MSVCR71.dll", "??2@YAPAXI@Z"},
    {"MSVCR71.dll", "??3@YAXPAX@Z"},   {"MSVCR71.dll", "??_V@YAXPAX@Z"}, {"MSVCR71.dll", "calloc"},
    {"MSVCR71.dll", "realloc"},        {"MSVCRT.dll", "malloc"},   {"MSVCRT.dll", "free"},
};
uint32_t iat(int i) { return kIat + 4u * uint32_t(i); }
uint32_t g_thunk[kIatCount];

using enginetest::word;

// Registers that no host function here touches, given marker values before each call.
constexpr uint8_t kMovEcx = 0xB9, kMovEbx = 0xBB, kMovEsi = 0xBE, kMovEdi = 0xBF, kMovEdx = 0xBA;

constexpr uint32_t kWordsPerCall = 7;
// An argument taken from the out word of that call's result instead of a value.
constexpr uint32_t kResultOf = 0x80000000;

struct Asm : enginetest::GuestAsm {
  explicit Asm(uint32_t address) : GuestAsm(address, kIat) {}
  uint32_t out = kOut;
  void markers() {
    bytes({kMovEcx}).d(0xC1C1C1C1).bytes({kMovEdx}).d(0xD2D2D2D2);
    bytes({kMovEbx}).d(0xB0B0B0B0).bytes({kMovEsi}).d(0x51515151).bytes({kMovEdi}).d(0xD1D1D1D1);
  }
  // eax, ecx, edx, ebx, esi, edi, esp into the next seven words of the out area.
  void record() {
    store_eax(out);
    for (uint8_t modrm : {0x0D, 0x15, 0x1D, 0x35, 0x3D, 0x25}) bytes({0x89, modrm}).d(out += 4);
    out += 4;
  }
  void push_out(uint32_t word_index) { bytes({0xFF, 0x35}).d(kOut + 4 * word_index); }
  // The markers, the arguments (cdecl), the call, the pop and the record.
  void recorded_call(int import, std::initializer_list<uint32_t> args) {
    markers();
    std::vector<uint32_t> v(args);
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      if (*it & kResultOf)
        push_out((*it & ~kResultOf) * kWordsPerCall);
      else
        push(*it);
    }
    call_iat(import);
    add_esp(uint8_t(4 * v.size()));
    record();
  }
};

void write_guest_code() {
  Asm a(kCalls);
  a.recorded_call(kMalloc, {24});                  // 0: p0 = malloc(24)
  a.recorded_call(kNew, {40});                     // 1: p1 = operator new(40)
  a.recorded_call(kCalloc, {3, 8});                // 2: p2 = calloc(3, 8), a thunk leaf
  a.recorded_call(kRealloc, {kResultOf | 0, 200});  // 3: p3 = realloc(p0, 200)
  // 4: an address-like size, which the fast path leaves to the regular malloc
  a.recorded_call(kMalloc, {0x40000000});
  a.recorded_call(kMsvcrtMalloc, {1});             // 5: p5 = MSVCRT malloc(1)
  a.recorded_call(kFree, {0});                     // 6
  a.recorded_call(kFree, {kResultOf | 3});         // 7
  a.recorded_call(kDelete, {kResultOf | 1});       // 8
  a.recorded_call(kDeleteArray, {kResultOf | 2});  // 9
  a.recorded_call(kMsvcrtFree, {kResultOf | 5});   // 10
  a.ret();
  a.write();

  // push ebx; mov ebx, 500; top: push 16; call [malloc]; mov [esp], eax; call [free];
  // add esp, 4; dec ebx; jnz top; pop ebx; ret
  Asm l(kLoop);
  l.bytes({0x53, kMovEbx}).d(500);
  uint32_t top = l.here();
  l.push(16).call_iat(kMalloc).bytes({0x89, 0x04, 0x24}).call_iat(kFree).add_esp(4).bytes({0x4B, 0x75});
  l.bytes({uint8_t(top - (l.here() + 1))}).bytes({0x5B}).ret();
  l.write();

  // mov edi, [malloc]; push 16; call edi; add esp, 4; mov [out], eax; mov edi, [free];
  // push eax; call edi; add esp, 4; mov [out + 4], eax; ret
  Asm r(kByRegister);
  r.bytes({0x8B, 0x3D}).d(iat(kMalloc)).push(16).bytes({0xFF, 0xD7}).add_esp(4).store_eax(kOut);
  r.bytes({0x8B, 0x3D}).d(iat(kFree)).bytes({0x50, 0xFF, 0xD7}).add_esp(4).store_eax(kOut + 4).ret();
  r.write();
  Asm stubs(kStubs);
  stubs.bytes({0xFF, 0x25}).d(iat(kMalloc)).bytes({0xFF, 0x25}).d(iat(kFree));
  stubs.write();
  Asm b(kByStub);
  b.push(16).call(kStubs).add_esp(4).store_eax(kOut).bytes({0x50}).call(kStubs + 6).add_esp(4).store_eax(kOut + 4);
  b.ret();
  b.write();
  Asm tm(kTailMalloc);
  tm.bytes({0xFF, 0x25}).d(iat(kMalloc));
  tm.write();
  Asm tf(kTailFree);
  tf.bytes({0xFF, 0x25}).d(iat(kFree));
  tf.write();

  Asm f(kFreeArg);
  f.push_out(0);
  f.call_iat(kFree).add_esp(4).ret();
  f.write();
}

bool setup_once() {
  static bool ok = [] {
    if (!enginetest::map_code_stack_heap(kExeBase, kExeSize, kStackBase, kStackTop, kGuestHeapBase)) return false;
    host_imports_register_all();
    for (int i = 0; i < kIatCount; i++) {
      g_thunk[i] = x86_native_thunk(kImports[i].dll, kImports[i].name);
      if (!g_thunk[i]) return false;
      uint32_t t = g_thunk[i];
      guest_memory_try_write(iat(i), &t, 4);
    }
    enginetest::register_game_modules(kExeBase, kExeSize);
    if (!enginetest::start_engine()) return false;
    if (!vd::native::engine_selftest()) return false;
    g_fsbase = 0xA0000;
    write_guest_code();
    // The code is not written again: its blocks run whole, as an executable's do.
    return guest_memory_protect(kExeBase, 0x1000 * 2, kGuestProtRead | kGuestProtExec) == 0;
  }();
  return ok;
}

class CrtHeapRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_once());
    vd::native::x86_import_fastpath_enable(1);
    vd::native::crt_malloc_reset_for_tests();
  }
  void TearDown() override { vd::native::x86_import_fastpath_enable(1); }
  // Runs a guest function from a fresh record; the out area as it left it.
  std::vector<uint32_t> run(uint32_t target) {
    std::vector<uint32_t> zero(96, 0);
    guest_memory_try_write(kOut, zero.data(), 4 * zero.size());
    x86p_cpu_reset(&cpu);
    cpu.esp = kStackTop - 0x400;
    esp_before = cpu.esp;
    x86_guest_call(&cpu, target);
    std::vector<uint32_t> out(96);
    guest_memory_try_read(kOut, out.data(), 4 * out.size());
    return out;
  }
  uint64_t in_place() {
    uint64_t n = 0;
    for (uint32_t t : g_thunk) n += vd::native::x86_thunk_leaf_completed(t);
    return n;
  }
  X86pCpu cpu;
  uint32_t esp_before = 0;
};

TEST_F(CrtHeapRoad, InPlaceCallsLeaveWhatTheDispatchersRoadLeaves) {
  const uint32_t live = guest_heap_counters().live;
  g_last_error = kLastError;
  uint64_t before = in_place();
  uint64_t callouts = vd::native::engine_counters().callouts;
  uint64_t crossings = x86_crossings();
  std::vector<uint32_t> fast = run(kCalls);
  // Every call ran in place, the address-like malloc too (the regular malloc reports it).
  EXPECT_EQ(in_place() - before, 11u);
  EXPECT_EQ(vd::native::engine_counters().callouts, callouts);
  // Each call in place kept the thunk call's bookkeeping: one boundary ring entry apiece,
  // but free(0) and free(p3) are the same crossing (address, ESP before and after) in a
  // row, which the ring keeps as one entry repeated.
  EXPECT_EQ(x86_crossings() - crossings, 10u);
  BoundaryCrossing last{};
  ASSERT_TRUE(x86_boundary_ring_entry(int(std::min<uint64_t>(x86_crossings(), kBoundaryRingSize)) - 1, &last));
  EXPECT_STREQ(last.name, "free");
  EXPECT_EQ(last.address, g_thunk[kMsvcrtFree]);
  EXPECT_EQ(last.esp_after, last.esp_before + 4);
  EXPECT_EQ(g_last_error, kLastError);
  EXPECT_EQ(guest_heap_counters().live, live) << "everything allocated was freed";
  EXPECT_EQ(cpu.esp, esp_before);

  // The import fast paths' switch does not reach the heap: the same road, the same result.
  vd::native::x86_import_fastpath_enable(0);
  vd::native::crt_malloc_reset_for_tests();
  before = in_place();
  std::vector<uint32_t> slow = run(kCalls);
  EXPECT_EQ(in_place() - before, 11u);
  EXPECT_EQ(g_last_error, kLastError);
  EXPECT_EQ(guest_heap_counters().live, live);
  // The heap went back to the same state, so the same addresses came back.
  EXPECT_EQ(fast, slow);

  const char* what[] = {"malloc", "new", "calloc", "realloc", "large malloc", "MSVCRT malloc",
                        "free(0)", "free",   "delete", "delete[]", "MSVCRT free"};
  for (uint32_t k = 0; k < 11; k++) {
    const uint32_t* w = fast.data() + k * kWordsPerCall;
    SCOPED_TRACE(what[k]);
    EXPECT_EQ(w[1], 0xC1C1C1C1u);
    EXPECT_EQ(w[2], 0xD2D2D2D2u);
    EXPECT_EQ(w[3], 0xB0B0B0B0u);
    EXPECT_EQ(w[4], 0x51515151u);
    EXPECT_EQ(w[5], 0xD1D1D1D1u);
    EXPECT_EQ(w[6], esp_before - 4) << "ESP back where it was before the arguments went on";
    uint32_t base = 0;
    if (k == 4 || k >= 6)
      EXPECT_EQ(w[0], 0u);
    else
      EXPECT_TRUE(guest_heap_contains(w[0], &base, nullptr)) << std::hex << w[0];
  }
  EXPECT_NE(fast[0], fast[3 * kWordsPerCall]) << "realloc to a larger size moved the block";
}

TEST_F(CrtHeapRoad, ALoopOfPairsStaysInTranslatedCode) {
  const uint32_t live = guest_heap_counters().live;
  uint64_t before = in_place();
  uint64_t callouts = vd::native::engine_counters().callouts;
  uint64_t crossings = x86_crossings();
  run(kLoop);
  EXPECT_EQ(in_place() - before, 1000u);
  EXPECT_EQ(vd::native::engine_counters().callouts, callouts) << "no call went through the dispatcher";
  EXPECT_EQ(x86_crossings() - crossings, 1000u) << "every call wrote its boundary ring entry";
  EXPECT_EQ(guest_heap_counters().live, live);
  EXPECT_EQ(cpu.esp, esp_before);
}

TEST_F(CrtHeapRoad, EveryCallShapeReachesTheHeapAlike) {
  struct Shape {
    const char* name;
    uint32_t code;
    uint64_t in_place;
  };
  const uint32_t live = guest_heap_counters().live;
  for (const Shape& shape : {Shape{"call through a register", kByRegister, 2}, Shape{"call to an import stub", kByStub, 2}}) {
    SCOPED_TRACE(shape.name);
    uint64_t before = in_place();
    std::vector<uint32_t> out = run(shape.code);
    EXPECT_EQ(in_place() - before, shape.in_place);
    EXPECT_TRUE(guest_heap_contains(out[0], nullptr, nullptr)) << std::hex << out[0];
    EXPECT_EQ(out[1], 0u) << "free's EAX";
    EXPECT_EQ(cpu.esp, esp_before);
    EXPECT_EQ(guest_heap_counters().live, live);
  }
  // Jumped to, the import returns to the host's own call: the dispatcher takes it, through
  // the same thunks.
  x86p_cpu_reset(&cpu);
  cpu.esp = kStackTop - 0x400;
  uint32_t arg = 16;
  guest_memory_try_write(cpu.esp - 4, &arg, 4);
  cpu.esp -= 4;
  uint64_t before = in_place();
  x86_guest_call(&cpu, kTailMalloc);
  const uint32_t block = cpu.eax;
  EXPECT_TRUE(guest_heap_addr_is_live(block));
  EXPECT_EQ(cpu.esp, kStackTop - 0x404);
  guest_memory_try_write(cpu.esp, &block, 4);
  x86_guest_call(&cpu, kTailFree);
  EXPECT_EQ(cpu.eax, 0u);
  EXPECT_EQ(cpu.esp, kStackTop - 0x404);
  EXPECT_EQ(in_place(), before);
  EXPECT_EQ(guest_heap_counters().live, live);
}

using CrtHeapRoadDeathTest = CrtHeapRoad;

TEST_F(CrtHeapRoadDeathTest, APointerTheHeapNeverReturnedStopsTheRunFromInsideTheBlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto free_of = [this](uint32_t p) {
    x86p_cpu_reset(&cpu);
    cpu.esp = kStackTop - 0x400;
    guest_memory_try_write(kOut, &p, 4);
    x86_guest_call(&cpu, kFreeArg);
  };
  uint64_t before = in_place();
  free_of(guest_malloc(32));
  EXPECT_EQ(in_place() - before, 1u) << "the same code frees a live block in place";
  EXPECT_DEATH(free_of(0x00402000), "guest_heap: free of a pointer outside the guest heap \\(guest pointer 0x00402000\\)");
  uint32_t p = guest_malloc(32);
  guest_free(p);
  EXPECT_DEATH(free_of(p), "guest_heap: double free");
  vd::native::x86_import_fastpath_enable(0);
  EXPECT_DEATH(free_of(p), "guest_heap: double free");
}

}  // namespace
