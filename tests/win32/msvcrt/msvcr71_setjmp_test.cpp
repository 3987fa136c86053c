// Guest setjmp and longjmp: the slot table, and resuming a guest _setjmp3 from a longjmp
// made inside a nested host-to-guest call, with a stand-in for the run loop's capture.
#include <csetjmp>

#include "win32/msvcrt/crt_test_support.h"
#include "win32/msvcrt/msvcr71_setjmp.h"

using namespace crttest;

namespace {

// Drives the guest's _setjmp3 and longjmp and checks how the slot table counts, grows and
// reclaims, and how a saved guest context is resumed. Recordings made through the import entry
// point take a slot but cannot be resumed. The resume tests therefore go through x86_setjmp_buf, a
// host setjmp on the buffer it returns, and x86_setjmp_done, in that order. The table outlives a
// single test, so it is reset both before and after each one.
class CrtSetjmp : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_heap();
    vd::native::crt_setjmp_reset_for_tests();
  }
  void TearDown() override { vd::native::crt_setjmp_reset_for_tests(); }
  GuestCall c;
};

// Recording buffer a twice must reuse its slot, so the live count stays at 1 until b is recorded.
// The stamp is written into the first word of the guest's own buffer.
TEST_F(CrtSetjmp, OneSlotPerBufferStampedPots) {
  uint32_t a = c.alloc(64), b = c.alloc(64);
  c.call(imp_MSVCR71__setjmp3, {a, 0});
  EXPECT_EQ(c.eax(), 0u);
  EXPECT_EQ(c.esp_delta(), 4u);
  c.call(imp_MSVCR71__setjmp3, {a, 0});
  EXPECT_EQ(x86_setjmp_live(), 1);
  EXPECT_EQ(GuestCall::get32(a), kSetjmpStamp);
  c.call(imp_MSVCR71__setjmp3, {b, 0});
  EXPECT_EQ(x86_setjmp_live(), 2);
}

// Five slots are live: four for heap blocks and one for scratch memory. Freeing heap[1] and
// heap[3] lets reclaim take exactly two, which leaves three. The scratch buffer is not a heap
// block, so its slot has to survive.
TEST_F(CrtSetjmp, ReclaimFreesOnlySlotsOfFreedHeapBuffers) {
  uint32_t heap[4];
  for (uint32_t& h : heap) {
    h = guest_malloc(64);
    c.call(imp_MSVCR71__setjmp3, {h, 0});
  }
  uint32_t stack_buf = c.alloc(64);
  c.call(imp_MSVCR71__setjmp3, {stack_buf, 0});
  EXPECT_EQ(x86_setjmp_live(), 5);
  guest_free(heap[1]);
  guest_free(heap[3]);
  EXPECT_EQ(x86_setjmp_reclaim(), 2);
  EXPECT_EQ(x86_setjmp_live(), 3);
  EXPECT_EQ(x86_setjmp_reclaim(), 0);
  guest_free(heap[0]);
  guest_free(heap[2]);
}

// The table starts with 16 slots, so the 17th distinct buffer doubles it to 32 and the 33rd to 64.
// The second growth must not log again.
TEST_F(CrtSetjmp, TheTableGrowsByDoublingAndReportsTheFirstGrowthOnce) {
  LogCapture log;
  for (int i = 0; i < 16; ++i) c.call(imp_MSVCR71__setjmp3, {c.alloc(64), 0});
  EXPECT_EQ(vd::native::crt_setjmp_capacity(), 16);
  c.call(imp_MSVCR71__setjmp3, {c.alloc(64), 0});
  EXPECT_EQ(vd::native::crt_setjmp_capacity(), 32);
  EXPECT_EQ(log.count("the table is GROWING (reported once)"), 1);
  // Seventeen recordings have been made by now but only 16 such lines are expected, so the message
  // is capped and not written for every call.
  EXPECT_EQ(log.count("[not resumable]"), 16);
  for (int i = 0; i < 16; ++i) c.call(imp_MSVCR71__setjmp3, {c.alloc(64), 0});
  EXPECT_EQ(vd::native::crt_setjmp_capacity(), 64);
  EXPECT_EQ(log.count("GROWING"), 1);
  EXPECT_EQ(x86_setjmp_live(), 33);
}

// The loop bound is inclusive, so it records one buffer more than the maximum. Buffers 4 bytes
// apart are enough to be distinct, and as none is a heap block, reclaiming frees nothing.
TEST_F(CrtSetjmp, AFullTableOfLiveBuffersOutsideTheHeapStopsTheRun) {
  EXPECT_DEATH(
      {
        uint32_t base = c.alloc(4 * (kSetjmpMaxSlots + 1));
        for (int i = 0; i <= kSetjmpMaxSlots; ++i) c.call(imp_MSVCR71__setjmp3, {base + 4u * i, 0});
      },
      "the setjmp table is at its maximum and nothing in it could be reclaimed. 4096 setjmp slot");
}

// Two recordings of one buffer count as two, yet they share a slot, so only one slot is reclaimed.
// The line about resumed longjmps is left out when there were none.
TEST_F(CrtSetjmp, TheExitReportCountsRecordingsAndReclaims) {
  LogCapture log;
  uint32_t h = guest_malloc(64);
  c.call(imp_MSVCR71__setjmp3, {h, 0});
  c.call(imp_MSVCR71__setjmp3, {h, 0});
  guest_free(h);
  x86_setjmp_reclaim();
  x86_setjmp_report();
  EXPECT_EQ(log.count("crt: 2 setjmp buffer(s) recorded, 1 slot(s) reclaimed, 16 slot(s) in the table."), 1);
  EXPECT_EQ(log.count("longjmp(s) resumed"), 0);
}

TEST_F(CrtSetjmp, LongjmpToABufferNeverRecordedStopsTheRun) {
  EXPECT_DEATH(c.call(imp_MSVCR71_longjmp, {c.alloc(64), 3}), "was NEVER recorded.*longjmp was called from 0x00401234");
}

// The buffer does have a slot here, unlike in the test above, but the import had already returned,
// so no live host frame remains to jump back into.
TEST_F(CrtSetjmp, LongjmpToAnImportStubRecordingStopsTheRun) {
  uint32_t b = c.alloc(64);
  c.call(imp_MSVCR71__setjmp3, {b, 0});
  EXPECT_DEATH(c.call(imp_MSVCR71_longjmp, {b, 3}), "recorded by the IMPORT STUB.*the setjmp it unwinds to");
}

TEST_F(CrtSetjmp, AResumeWithoutAPendingLongjmpStopsTheRun) {
  c.call([](X86pCpu*) {}, {0});
  EXPECT_DEATH(x86_setjmp_done(&c.cpu, 5), "resumed with rc=5 but no longjmp recorded");
}

// The run loop's part, played by the test: the CPU record is a global so that it survives
// the host longjmp; the guest callee that longjmps runs inside a nested guest call.
X86pCpu g_cpu;
uint32_t g_target_buffer = 0;
uint32_t g_longjmp_value = 0;

// Builds the frame of longjmp(buffer, value) on a copy of the CPU record, so the caller's esp
// stays as it was. The 12 bytes are the return address, the buffer and the value. Control does not
// come back from the last call.
void guest_body_that_longjmps(X86pCpu* cpu) {
  X86pCpu call = *cpu;
  call.esp -= 12;
  GuestCall::put32(call.esp, 0x00405555);  // its own call site
  GuestCall::put32(call.esp + 4, g_target_buffer);
  GuestCall::put32(call.esp + 8, g_longjmp_value);
  imp_MSVCR71_longjmp(&call);
}

// Lays out the stack as _setjmp3 finds it on entry: return address, buffer, then a zero count.
void enter_setjmp3(uint32_t esp, uint32_t buffer, uint32_t return_address) {
  g_cpu.esp = esp;
  GuestCall::put32(esp, return_address);
  GuestCall::put32(esp + 4, buffer);
  GuestCall::put32(esp + 8, 0);
}

TEST_F(CrtSetjmp, LongjmpFromANestedGuestCallResumesTheSetjmpWithItsRegisters) {
  FakeGuest guest;
  guest_fns()[0x402000] = guest_body_that_longjmps;
  x86p_cpu_reset(&g_cpu);
  uint32_t buf = c.alloc(64);
  uint32_t esp = k32test::kStackBase + 0x8000;
  enter_setjmp3(esp, buf, 0x00401300);
  g_cpu.ebx = 0x1111;
  g_cpu.esi = 0x2222;
  g_cpu.ebp = esp + 0x40;

  jmp_buf* hb = x86_setjmp_buf(&g_cpu);
  // The host setjmp has to be called in this function's own frame, which is still active when the
  // nested call jumps back. buf and esp do not change after it, so they may be read after the
  // resume.
  int rc = setjmp(*hb);
  x86_setjmp_done(&g_cpu, rc);
  if (rc == 0) {
    EXPECT_EQ(g_cpu.eip, 0x00401300u);
    EXPECT_EQ(g_cpu.eax, 0u);
    EXPECT_EQ(g_cpu.esp, esp + 4);
    // Guest code goes on, changes its registers and calls deeper; the callee unwinds.
    g_cpu.ebx = 0xBAD;
    // Moving esp and spoiling ebx makes sure that the values checked after the resume come from
    // the saved context.
    g_cpu.esp -= 0x100;
    g_target_buffer = buf;
    g_longjmp_value = 0;
    vd::native::crt_guest_call(&g_cpu, 0x402000, 0);
    FAIL() << "longjmp returned";
  }
  EXPECT_EQ(rc, 1) << "longjmp(buf, 0) arrives as 1";
  EXPECT_EQ(g_cpu.eax, 1u);
  EXPECT_EQ(g_cpu.eip, 0x00401300u);
  EXPECT_EQ(g_cpu.esp, esp + 4);
  EXPECT_EQ(g_cpu.ebx, 0x1111u);
  EXPECT_EQ(g_cpu.esi, 0x2222u);
  EXPECT_EQ(g_cpu.ebp, esp + 0x40);
}

TEST_F(CrtSetjmp, AnOlderBufferStillResumesAfterANewerSetjmp) {
  FakeGuest guest;
  guest_fns()[0x402000] = guest_body_that_longjmps;
  x86p_cpu_reset(&g_cpu);
  uint32_t older = c.alloc(64), newer = c.alloc(64);
  uint32_t esp = k32test::kStackBase + 0x8000;
  enter_setjmp3(esp, older, 0x00401300);
  jmp_buf* hb1 = x86_setjmp_buf(&g_cpu);
  volatile int rc1 = setjmp(*hb1);
  x86_setjmp_done(&g_cpu, rc1);
  if (rc1 == 0) {
    // The newer frame lies 0x80 bytes lower and has another return address, so eip and esp show
    // which of the two buffers was resumed.
    enter_setjmp3(esp - 0x80, newer, 0x00401400);
    jmp_buf* hb2 = x86_setjmp_buf(&g_cpu);
    volatile int rc2 = setjmp(*hb2);
    x86_setjmp_done(&g_cpu, rc2);
    if (rc2 != 0) FAIL() << "the newer buffer resumed";
    g_target_buffer = older;
    g_longjmp_value = 7;
    vd::native::crt_guest_call(&g_cpu, 0x402000, 0);
    FAIL() << "longjmp returned";
  }
  EXPECT_EQ(rc1, 7);
  EXPECT_EQ(g_cpu.eip, 0x00401300u);
  EXPECT_EQ(g_cpu.esp, esp + 4);
  EXPECT_EQ(g_cpu.eax, 7u);
  // Resuming does not release a slot: both buffers are still recorded.
  EXPECT_EQ(x86_setjmp_live(), 2);
}

}  // namespace
