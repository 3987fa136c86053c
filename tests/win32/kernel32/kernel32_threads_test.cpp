// KERNEL32 waits across real guest threads: guest code on a second thread signals an event
// or ends while the main thread waits, through the guest lock's hand-over; and an unbounded
// wait outlasting the stall threshold is not taken for a deadlock while another guest
// thread can still run.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config/runtime_config.h"
#include "cpu/guest_memory.h"
#include "guest/engine_test_support.h"
#include "win32/kernel32/kernel32_test_support.h"
#include "guest/engine_glue.h"
#include "guest/guest_heap.h"
#include "guest/host_imports.h"
#include "win32/kernel32/kernel32_handles.h"
#include "win32/kernel32/kernel32_sync.h"
#include "guest/modules.h"
#include "guest/overrides.h"
#include "guest/threads.h"
#include "guest/thunks.h"
#include "tarsel/cvar.h"

namespace {

using namespace vd::native;
using k32test::GuestCall;
using k32test::LogCapture;

constexpr uint32_t kCode = 0x00400000;
constexpr uint32_t kCodeSize = 0x00300000;  // the stand-in Vordo.exe, at its linked base
constexpr uint32_t kIat = 0x00408000;       // [0] Sleep, [1] SetEvent, [2] Enter-, [3] LeaveCriticalSection
constexpr uint32_t kData = 0x00409000;      // the event kContend signals
constexpr uint32_t kSignalLater = 0x00401000;  // Sleep(1500); SetEvent(param); return 0
constexpr uint32_t kSignalNow = 0x00401100;    // SetEvent(param); return 0
constexpr uint32_t kReturnAtOnce = 0x00401200; // return param
constexpr uint32_t kContend = 0x00401300;      // Enter(param); Leave(param); SetEvent([kData]); return 0

std::vector<uint8_t> d32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

void put(uint32_t address, std::vector<uint8_t> bytes) { guest_memory_try_write(address, bytes.data(), bytes.size()); }

std::vector<uint8_t> call_iat(int slot) {
  std::vector<uint8_t> c = {0xFF, 0x15};
  for (uint8_t b : d32(kIat + 4u * uint32_t(slot))) c.push_back(b);
  return c;
}

void write_code() {
  std::vector<uint8_t> later = {0x68, 0xDC, 0x05, 0x00, 0x00};  // push 1500
  for (uint8_t b : call_iat(0)) later.push_back(b);              // call [Sleep]
  later.insert(later.end(), {0xFF, 0x74, 0x24, 0x04});           // push dword [esp+4]
  for (uint8_t b : call_iat(1)) later.push_back(b);              // call [SetEvent]
  later.insert(later.end(), {0x31, 0xC0, 0xC2, 0x04, 0x00});     // xor eax, eax; ret 4
  put(kSignalLater, later);
  std::vector<uint8_t> now = {0xFF, 0x74, 0x24, 0x04};
  for (uint8_t b : call_iat(1)) now.push_back(b);
  now.insert(now.end(), {0x31, 0xC0, 0xC2, 0x04, 0x00});
  put(kSignalNow, now);
  put(kReturnAtOnce, {0x8B, 0x44, 0x24, 0x04, 0xC2, 0x04, 0x00});  // mov eax, [esp+4]; ret 4
  std::vector<uint8_t> contend = {0xFF, 0x74, 0x24, 0x04};
  for (uint8_t b : call_iat(2)) contend.push_back(b);
  contend.insert(contend.end(), {0xFF, 0x74, 0x24, 0x04});
  for (uint8_t b : call_iat(3)) contend.push_back(b);
  contend.insert(contend.end(), {0xFF, 0x35});  // push dword [kData]
  for (uint8_t b : d32(kData)) contend.push_back(b);
  for (uint8_t b : call_iat(1)) contend.push_back(b);
  contend.insert(contend.end(), {0x31, 0xC0, 0xC2, 0x04, 0x00});
  put(kContend, contend);
}


bool setup_once() {
  static bool ok = [] {
    enginetest::configure_small_engine();
    k32test::map_once();
    const int rwx = kGuestProtRead | kGuestProtWrite | kGuestProtExec;
    if (guest_memory_map_fixed(kCode, kCodeSize, rwx) != 0) return false;
    if (guest_heap_init(kGuestHeapBase, 0x01000000) != 0) return false;
    host_imports_register_all();
    uint32_t sleep = x86_native_thunk("KERNEL32.dll", "Sleep");
    uint32_t set_event = x86_native_thunk("KERNEL32.dll", "SetEvent");
    uint32_t enter = x86_native_thunk("KERNEL32.dll", "EnterCriticalSection");
    uint32_t leave = x86_native_thunk("KERNEL32.dll", "LeaveCriticalSection");
    if (!sleep || !set_event || !enter || !leave) return false;
    guest_memory_try_write(kIat, &sleep, 4);
    guest_memory_try_write(kIat + 4, &set_event, 4);
    guest_memory_try_write(kIat + 8, &enter, 4);
    guest_memory_try_write(kIat + 12, &leave, 4);
    // Vordo.exe is mapped here; the other game modules are records far from everything.
    enginetest::register_game_modules(kCode, kCodeSize);
    if (!enginetest::start_engine()) return false;
    g_fsbase = 0xA0000;
    write_code();
    return true;
  }();
  return ok;
}

class CrossThread : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_once());
    k32_sync_reset_for_tests();
    guest_lock();
  }
  void TearDown() override {
    for (uint32_t h : threads_) {
      guest_thread_join(h, 0xFFFFFFFFu);
      g.call(imp_KERNEL32_CloseHandle, {h});
    }
    guest_unlock();
  }
  uint32_t thread(uint32_t start, uint32_t param) {
    uint32_t h = guest_thread_create_ex(start, param, 0, 0, nullptr);
    if (h) threads_.push_back(h);
    return h;
  }
  uint32_t event() {
    g.call(imp_KERNEL32_CreateEventA, {0, 0, 0, 0});
    return g.eax();
  }
  GuestCall g;
  std::vector<uint32_t> threads_;
};

TEST_F(CrossThread, AnotherGuestThreadSignalsTheAwaitedEvent) {
  uint32_t e = event();
  ASSERT_NE(thread(kSignalNow, e), 0u);
  g.call(imp_KERNEL32_WaitForSingleObject, {e, 5000});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(k32_handle_get(e, kHandleEvent)->set_count, 1u);
  EXPECT_EQ(k32_handle_get(e, kHandleEvent)->waiters, 0);
}

TEST_F(CrossThread, AThreadHandleIsSignalledWhenItsThreadEnds) {
  uint32_t h = thread(kReturnAtOnce, 7);
  ASSERT_NE(h, 0u);
  g.call(imp_KERNEL32_WaitForSingleObject, {h, 0xFFFFFFFF});
  EXPECT_EQ(g.eax(), 0u);
  g.call(imp_KERNEL32_WaitForSingleObject, {h, 0});
  EXPECT_EQ(g.eax(), 0u);  // it stays signalled
}

TEST_F(CrossThread, AnUnboundedWaitPastTheStallIsNoDeadlockWhileAnotherThreadCanRun) {
  k32_sync_set_stall_seconds_for_tests(0.1);
  LogCapture log;
  uint32_t e = event();
  ASSERT_NE(thread(kSignalLater, e), 0u);  // sleeps past the first 1 s slice, then signals
  g.call(imp_KERNEL32_WaitForSingleObject, {e, 0xFFFFFFFF});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(log.count("has waited 30 seconds and nothing has signalled it"), 1);
  EXPECT_EQ(log.count("the wait goes on"), 1);
  EXPECT_EQ(log.count("no guest thread can make progress"), 0);
}

TEST_F(CrossThread, AContendedSectionPassesToTheWaiterWhenTheOwnerLeaves) {
  LogCapture log;
  uint32_t cs = g.alloc(24);
  g.call(imp_KERNEL32_InitializeCriticalSection, {cs});
  g.call(imp_KERNEL32_EnterCriticalSection, {cs});
  uint32_t e = event();
  guest_memory_try_write(kData, &e, 4);
  uint32_t h = thread(kContend, cs);
  ASSERT_NE(h, 0u);
  g.call(imp_KERNEL32_Sleep, {200});  // the other thread runs and blocks on the section
  EXPECT_EQ(GuestCall::get32(cs + 12), 999u);
  EXPECT_EQ(GuestCall::get32(cs + 4), 1u);  // one waiter counted in the lock count
  g.call(imp_KERNEL32_LeaveCriticalSection, {cs});
  g.call(imp_KERNEL32_WaitForSingleObject, {e, 5000});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(GuestCall::get32(cs + 12), 0u);
  EXPECT_EQ(GuestCall::get32(cs + 4), 0xFFFFFFFFu);
  k32_critsec_report();
  EXPECT_EQ(log.count("2 enter(s), 1 of which had to WAIT for another guest thread"), 1);
}

}  // namespace
