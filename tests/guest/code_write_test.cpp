// Writes over translated guest code under the real engine and fault handler: a guest store
// from another block, a store into a later instruction of the running block, host writes
// through the checked views and by the kernel all make the new bytes run; a write the guest
// may not make still stops the run; remapping ends a page's watch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "cpu/jit/jit_engine.h"
#include "guest/engine_glue.h"
#include "guest/engine_test_support.h"
#include "guest/fault.h"
#include "guest/guest_call.h"
#include "guest/guest_heap.h"
#include "guest/host_imports.h"

namespace {

constexpr uint32_t kStackBase = 0x00300000;
constexpr uint32_t kStackTop = 0x00310000;
constexpr uint32_t kCode = 0x00600000;    // a read-write page of guest code, as VirtualAlloc gives
constexpr uint32_t kWriter = 0x00610000;  // code that writes into kCode
constexpr uint32_t kFixed = 0x00620000;   // a page of code the guest may not write
constexpr int kRw = kGuestProtRead | kGuestProtWrite;
constexpr int kRwx = kRw | kGuestProtExec;

struct Asm : enginetest::GuestAsm {
  explicit Asm(uint32_t address) : GuestAsm(address, 0) {}
};

X86pJitCheckedCounts checked_counts() {
  return x86p_jit_engine_checked_counts(vd::native::x86_engine_jit_pool_primary(vd::native::x86_engine_pool()));
}

bool setup_once() {
  static bool ok = [] {
    enginetest::configure_small_engine();
    if (guest_memory_init() != 0) return false;
    if (guest_memory_map_fixed(kStackBase, kStackTop - kStackBase, kRw) != 0) return false;
    if (guest_memory_map_fixed(kWriter, 0x1000, kRwx) != 0) return false;
    if (guest_heap_init(0x27000000, 0x01000000) != 0) return false;
    host_imports_register_all();
    enginetest::register_game_modules(0, 0);
    if (!enginetest::start_engine()) return false;
    if (!vd::native::engine_selftest()) return false;
    g_fsbase = 0xA0000;
    return vd::fault::install_fatal_handlers();
  }();
  return ok;
}

class CodeWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_once());
    ASSERT_EQ(guest_memory_map_fixed(kCode, 0x1000, kRwx), 0);
    x86p_cpu_reset(&cpu);
    cpu.esp = kStackTop - 0x100;
  }
  void TearDown() override { guest_memory_release(kCode, 0x1000); }
  uint32_t call(uint32_t at) {
    x86_guest_call(&cpu, at);
    return cpu.eax;
  }
  // mov eax, value; ret
  void write_answer(uint32_t at, uint32_t value) {
    Asm a(at);
    a.bytes({0xB8}).d(value).ret().write();
  }
  X86pCpu cpu;
};

TEST_F(CodeWrite, GuestStoreFromAnotherBlockDropsTheOldTranslation) {
  write_answer(kCode, 1);
  ASSERT_EQ(call(kCode), 1u);
  EXPECT_TRUE(guest_memory_code_watched(kCode));
  GuestCodeWriteCounts before = guest_memory_code_write_counts();
  // mov dword [kCode + 1], 2; ret
  Asm w(kWriter);
  w.bytes({0xC7, 0x05}).d(kCode + 1).d(2).ret().write();
  call(kWriter);
  EXPECT_EQ(call(kCode), 2u) << "the rewritten immediate runs";
  GuestCodeWriteCounts after = guest_memory_code_write_counts();
  EXPECT_EQ(after.faults, before.faults + 1);
  // Written again: the page holds a block again, so the next store faults again.
  w.b.clear();
  w.bytes({0xC7, 0x05}).d(kCode + 1).d(3).ret().write();
  call(kWriter);
  EXPECT_EQ(call(kCode), 3u);
  EXPECT_EQ(guest_memory_code_write_counts().faults, after.faults + 1);
}

// A store into a later instruction of the block that makes it: the processor runs the
// stored bytes.
TEST_F(CodeWrite, StoreIntoALaterInstructionOfTheRunningBlockRunsTheNewBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> store;  // writes imm32 5 over the mov's immediate at kCode + 0x40 + 1
  };
  const uint32_t target = kCode + 0x40;
  auto le = [](uint32_t v) { return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  std::vector<uint8_t> abs_store = {0xC7, 0x05};  // mov dword [target+1], 5
  for (uint8_t x : le(target + 1)) abs_store.push_back(x);
  for (uint8_t x : le(5)) abs_store.push_back(x);
  std::vector<uint8_t> reg_store = {0xBB};  // mov ebx, target+1; mov byte [ebx], 5
  for (uint8_t x : le(target + 1)) reg_store.push_back(x);
  reg_store.insert(reg_store.end(), {0xC6, 0x03, 0x05});
  std::vector<uint8_t> stos = {0xBF};  // mov edi, target+1; mov eax, 5; cld; stosb
  for (uint8_t x : le(target + 1)) stos.push_back(x);
  stos.push_back(0xB8);
  for (uint8_t x : le(5)) stos.push_back(x);
  stos.insert(stos.end(), {0xFC, 0xAA});
  const Case cases[] = {{"absolute dword", abs_store}, {"byte through a register", reg_store}, {"stosb", stos}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    guest_memory_release(kCode, 0x1000);
    ASSERT_EQ(guest_memory_map_fixed(kCode, 0x1000, kRwx), 0);
    // The store, nops up to the target, then mov eax, 1; ret.
    Asm a(kCode);
    a.b = c.store;
    while (a.here() < target) a.bytes({0x90});
    a.bytes({0xB8}).d(1).ret().write();
    EXPECT_EQ(call(kCode), 5u);
    // Once more, over the bytes as they are now (5 stored over 5).
    EXPECT_EQ(call(kCode), 5u);
  }
}

// A loop whose way round is the taken side of its forward branch: a store into the taken
// side's bytes, from the fall-through's block or from the taken side itself into its own
// next instruction, makes the new bytes run. kCode: mov ecx, 40; xor edx, edx; jmp L; C: jmp T; L: mov eax, ecx;
// cmp eax, 20; jne T; F: ...; T: ...; dec ecx; jnz L; mov eax, edx; ret.
TEST_F(CodeWrite, StoresIntoTheLaidOutSideOfALoopRunTheNewBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> f, t;  // F and T up to the dec
    uint32_t first, again;      // what two calls answer
  };
  const uint32_t t_at = kCode + 40, u_at = kCode + 30 + 6;
  auto le = [](uint32_t v) { return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  // F: mov dword [T + 2], 5; jmp C. T: add edx, 1 (5 once F has run).
  std::vector<uint8_t> f_store = {0xC7, 0x05};
  for (uint8_t x : le(t_at + 2)) f_store.push_back(x);
  f_store.insert(f_store.end(), {5, 0, 0, 0, 0xE9});
  for (uint8_t x : le(uint32_t(9 - 40))) f_store.push_back(x);
  // F: jmp C. T: mov [U + 2], ecx; U: add edx, imm32 (ecx, stored just before).
  std::vector<uint8_t> f_jump = {0xE9};
  for (uint8_t x : le(uint32_t(9 - 30))) f_jump.push_back(x);
  std::vector<uint8_t> t_store = {0x89, 0x0D};
  for (uint8_t x : le(u_at + 2)) t_store.push_back(x);
  t_store.insert(t_store.end(), {0x81, 0xC2, 0, 0, 0, 0});
  const Case cases[] = {
      {"the fall-through's block writes the taken side", f_store, {0x81, 0xC2, 1, 0, 0, 0}, 20 + 20 * 5, 40 * 5},
      {"the taken side writes its own next instruction", f_jump, t_store, 40 * 41 / 2, 40 * 41 / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    guest_memory_release(kCode, 0x1000);
    ASSERT_EQ(guest_memory_map_fixed(kCode, 0x1000, kRwx), 0);
    Asm a(kCode);
    a.bytes({0xB9, 40, 0, 0, 0, 0x31, 0xD2, 0xEB, 0x05, 0xE9});
    const uint32_t t = kCode + 25 + uint32_t(c.f.size());
    a.d(t - (kCode + 14));
    a.bytes({0x89, 0xC8, 0x83, 0xF8, 0x14, 0x0F, 0x85}).d(t - (kCode + 25));
    a.b.insert(a.b.end(), c.f.begin(), c.f.end());
    ASSERT_EQ(a.here(), t);
    a.b.insert(a.b.end(), c.t.begin(), c.t.end());
    a.bytes({0x49, 0x0F, 0x85}).d(kCode + 14 - (a.here() + 4)).bytes({0x89, 0xD0}).ret().write();
    EXPECT_EQ(call(kCode), c.first);
    EXPECT_EQ(call(kCode), c.again) << "over the bytes as they are now";
  }
}

TEST_F(CodeWrite, HostWritesThroughTheCheckedViewsDropTheOldTranslation) {
  write_answer(kCode, 1);
  ASSERT_EQ(call(kCode), 1u);
  GuestCodeWriteCounts before = guest_memory_code_write_counts();
  write_answer(kCode, 7);  // guest_memory_try_write
  EXPECT_FALSE(guest_memory_code_watched(kCode)) << "open until a block is made there again";
  EXPECT_EQ(call(kCode), 7u);
  EXPECT_TRUE(guest_memory_code_watched(kCode));
  EXPECT_GT(guest_memory_code_write_counts().host_opens, before.host_opens);
}

TEST_F(CodeWrite, KernelWritesIntoCodeAfterTheWritableCheck) {
  write_answer(kCode, 1);
  ASSERT_EQ(call(kCode), 1u);
  // ReadFile's way: the range is checked writable, then read(2) stores into guest memory.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const uint8_t fresh[] = {0xB8, 9, 0, 0, 0, 0xC3};
  ASSERT_EQ(write(fds[1], fresh, sizeof fresh), ssize_t(sizeof fresh));
  ASSERT_TRUE(guest_memory_is_writable(kCode, sizeof fresh));
  EXPECT_EQ(read(fds[0], g_guest_memory_base + kCode, sizeof fresh), ssize_t(sizeof fresh))
      << "a watched page would give EFAULT: " << strerror(errno);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(call(kCode), 9u);
}

TEST_F(CodeWrite, ProtectAndReleaseEndTheWatch) {
  write_answer(kCode, 1);
  ASSERT_EQ(call(kCode), 1u);
  ASSERT_TRUE(guest_memory_code_watched(kCode));
  uint64_t now = guest_memory_code_write_counts().watched_now;
  ASSERT_EQ(guest_memory_protect(kCode, 0x1000, kRwx), 0);
  EXPECT_FALSE(guest_memory_code_watched(kCode));
  EXPECT_EQ(guest_memory_code_write_counts().watched_now, now - 1);
  // Writable straight away: a store by the host needs no opening.
  uint8_t v = 0x90;
  memcpy(g_guest_memory_base + kCode + 0x100, &v, 1);
  EXPECT_EQ(call(kCode), 1u);
  ASSERT_TRUE(guest_memory_code_watched(kCode));
  ASSERT_EQ(guest_memory_release(kCode, 0x1000), 0);
  EXPECT_FALSE(guest_memory_code_watched(kCode));
  ASSERT_EQ(guest_memory_map_fixed(kCode, 0x1000, kRwx), 0);
}

// Code and data on one page: after a few writes the page's blocks are checked on entry
// instead of faulting at every store, and still never run stale.
TEST_F(CodeWrite, PageWrittenAgainAndAgainIsCheckedOnEntry) {
  const uint32_t data = kCode + 0x800;
  Asm reader(kCode);  // mov eax, [data]; ret
  reader.bytes({0xA1}).d(data).ret().write();
  Asm w(kWriter + 0x200);  // mov eax, [esp+4]; mov [data], eax; ret
  w.bytes({0x8B, 0x44, 0x24, 0x04, 0xA3}).d(data).ret().write();
  auto store = [&](uint32_t value) {
    cpu.esp -= 4;
    ASSERT_EQ(guest_memory_try_write(cpu.esp, &value, 4), 1);
    call(w.at);
    cpu.esp += 4;
  };
  GuestCodeWriteCounts before = guest_memory_code_write_counts();
  X86pJitCheckedCounts checked_before = checked_counts();
  for (uint32_t i = 1; i <= 40; i++) {
    store(i);
    ASSERT_EQ(call(kCode), i);
  }
  uint64_t faults = guest_memory_code_write_counts().faults - before.faults;
  EXPECT_GE(faults, 7u);
  EXPECT_LE(faults, 9u) << "no fault once the page's blocks are checked on entry";
  X86pJitCheckedCounts checked = checked_counts();
  EXPECT_GT(checked.translations, checked_before.translations);
  EXPECT_GT(checked.entries, checked_before.entries + 20);
  // The code itself rewritten by a guest store (mov eax, 0x4D; ret): the entry check finds it.
  Asm patch(kWriter + 0x300);  // mov dword [kCode], 0x00004DB8; mov dword [kCode+4], 0x0000C300; ret
  patch.bytes({0xC7, 0x05}).d(kCode).d(0x00004DB8).bytes({0xC7, 0x05}).d(kCode + 4).d(0x0000C300).ret().write();
  call(patch.at);
  EXPECT_EQ(call(kCode), 0x4Du);
  EXPECT_GT(checked_counts().stale, checked.stale);
  EXPECT_EQ(guest_memory_code_write_counts().faults - before.faults, faults) << "no fault either";
}

TEST_F(CodeWrite, AWriteTheGuestMayNotMakeStillStopsTheRun) {
  ASSERT_EQ(guest_memory_map_fixed(kFixed, 0x1000, kRw), 0);
  write_answer(kFixed, 1);
  ASSERT_EQ(guest_memory_protect(kFixed, 0x1000, kGuestProtRead | kGuestProtExec), 0);
  ASSERT_EQ(call(kFixed), 1u);
  Asm w(kWriter + 0x100);
  w.bytes({0xC7, 0x05}).d(kFixed + 1).d(2).ret().write();
  EXPECT_DEATH(call(w.at), "a write to an address that is not mapped or not writable");
  guest_memory_release(kFixed, 0x1000);
}

}  // namespace
