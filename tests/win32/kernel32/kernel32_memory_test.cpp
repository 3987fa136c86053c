// KERNEL32 virtual memory, heaps and pointer probes: placement in the reservation window at
// 64 KiB boundaries, commit and decommit, release, the physical-memory cap, the region
// answers of VirtualQuery, the memory status, heap handles and the probes.
#include "win32/kernel32/kernel32_memory.h"

#include "win32/kernel32/kernel32_test_support.h"
#include "guest/guest_heap.h"
#include "guest/guest_stacks.h"
#include "guest/modules.h"

using namespace vd::native;
using k32test::GuestCall;

namespace {

constexpr uint32_t kMemCommit = 0x1000, kMemReserve = 0x2000, kMemDecommit = 0x4000, kMemRelease = 0x8000;

// The guest memory and its heap are mapped once for the suite, while reservations and the
// physical-memory cap are reset before each test. The helpers make one import call each and return
// its answer, so a test can allocate, probe and release in single lines.
class Memory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    k32test::map_once_with_heap();
  }
  void SetUp() override {
    // The argument is the physical memory in MiB, which limits how much can be allocated. Tests
    // about that limit reset again with a smaller figure.
    k32_memory_reset_for_tests(512);
    g_last_error = 0;
    testing::FLAGS_gtest_death_test_style = "threadsafe";
  }
  // The protection is fixed at 4, read and write, as the tests vary only address, size and type.
  uint32_t alloc(uint32_t address, uint32_t size, uint32_t type) {
    g.call(imp_KERNEL32_VirtualAlloc, {address, size, type, 4});
    return g.eax();
  }
  uint32_t free_(uint32_t address, uint32_t size, uint32_t type) {
    g.call(imp_KERNEL32_VirtualFree, {address, size, type});
    return g.eax();
  }
  // The tests use this probe to tell committed pages from those that are merely reserved or free.
  bool bad(uint32_t address, uint32_t size) {
    g.call(imp_KERNEL32_IsBadReadPtr, {address, size});
    return g.eax() != 0;
  }
  GuestCall g;
};

TEST_F(Memory, ReservationsLandAtGranularityBoundariesInTheWindow) {
  // Even one byte takes a whole 64 KiB step, so the next reservation starts at 0x22010000. The one
  // of 0x20000 bytes takes two steps, which puts the last at 0x22040000.
  EXPECT_EQ(alloc(0, 1, kMemReserve), 0x22000000u);
  EXPECT_EQ(alloc(0, 1, kMemReserve), 0x22010000u);
  EXPECT_EQ(alloc(0, 0x20000, kMemReserve), 0x22020000u);
  EXPECT_EQ(alloc(0, 1, kMemReserve), 0x22040000u);
  EXPECT_TRUE(bad(0x22000000, 1));  // reserved, not committed
  EXPECT_EQ(alloc(0, 0, kMemReserve), 0u);
  EXPECT_EQ(g_last_error, 87u);
}

TEST_F(Memory, TooLargeForTheWindowFailsAfterItsAttempts) {
  // This is one byte over 64 MiB, more than the window can hold. The probe afterwards shows that
  // the failed attempts left nothing readable at its low end.
  EXPECT_EQ(alloc(0, 0x04000001, kMemReserve), 0u);
  EXPECT_EQ(g_last_error, 8u);
  EXPECT_TRUE(bad(kReserveWindowLow, 1));
}

TEST_F(Memory, CommitInsideAReservationAnswersTheAddressGiven) {
  uint32_t base = alloc(0, 0x10000, kMemReserve);
  ASSERT_NE(base, 0u);
  // The 0x100 bytes lie within the page at base + 0x1000, so that whole page is committed, while
  // the answer stays the unrounded address.
  EXPECT_EQ(alloc(base + 0x1234, 0x100, kMemCommit), base + 0x1234);
  EXPECT_FALSE(bad(base + 0x1000, 0x1000));
  EXPECT_TRUE(bad(base + 0x2000, 1));  // only the touched page was committed
}

TEST_F(Memory, AddressLessCommitIsZeroedAlignedAndReleasable) {
  uint32_t a = alloc(0, 5000, kMemCommit | kMemReserve);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a % 0x10000, 0u);
  // The 5000 bytes reach into a second page, and this reads the last whole word of the request,
  // which must be zero too.
  EXPECT_EQ(GuestCall::get32(a + 4996), 0u);
  GuestCall::put32(a, 0x1234);
  EXPECT_EQ(free_(a, 0, kMemRelease), 1u);
  EXPECT_TRUE(bad(a, 1));
  EXPECT_EQ(free_(a, 0, kMemRelease), 0u);  // once only
  EXPECT_EQ(g_last_error, 487u);
}

TEST_F(Memory, FixedAddressesCountAgainstPhysicalMemory) {
  k32_memory_reset_for_tests(64);
  uint32_t status = g.alloc(32);
  // At 65 MiB the request is over the 64 MiB set above, so it fails with error 8 and nothing stays
  // charged.
  EXPECT_EQ(alloc(0x10000000, 65u << 20, kMemCommit), 0u);
  EXPECT_EQ(g_last_error, 8u);
  EXPECT_TRUE(bad(0x10000000, 1));  // left free
  EXPECT_EQ(k32_reserved_bytes(), 0u);
  EXPECT_EQ(alloc(0x10000000, 16u << 20, kMemCommit), 0x10000000u);
  EXPECT_FALSE(bad(0x10FFF000, 0x1000));
  g.call(imp_KERNEL32_GlobalMemoryStatus, {status});
  EXPECT_EQ(GuestCall::get32(status + 8), 64u << 20);
  // Offset 8 is the total and offset 12 what is available: 64 - 16 leaves 48 MiB.
  EXPECT_EQ(GuestCall::get32(status + 12), 48u << 20);
  EXPECT_EQ(free_(0x10000000, 0, kMemRelease), 1u);
  EXPECT_EQ(k32_reserved_bytes(), 0u);
  EXPECT_TRUE(bad(0x10000000, 1));
}

TEST_F(Memory, FixedAddressOnForeignMemoryIsRefused) {
  // The scratch memory is already mapped, so a fixed request there must fail and not replace it.
  EXPECT_EQ(alloc(k32test::kScratchBase, 4096, kMemCommit), 0u);
  EXPECT_EQ(g_last_error, 8u);
}

TEST_F(Memory, FixedAddressesInTheHostsRangesAreRefusedWhateverTheType) {
  // Several rows only touch a refused range. 0x0000FFFF with 2 bytes begins on the last byte below
  // 0x10000, 0x0006F000 with 0x2000 runs into 0x70000, and the last row spans everything from
  // 0x10000000 to 0x40000000.
  struct Case {
    uint32_t address, size;
  } const refused[] = {
      {0x00000001, 1},          {0x00001000, 0x1000},     {0x0000FFFF, 2},          {0x00008000, 0x100000},
      {0x0006F000, 0x2000},     {0x00070000, 0x1000},     {0x00080000, 0x1000},     {0x00090000, 0x10000},
      {0x000A0000, 0x1000},     {0x000B0000, 0x1000},     {0x000C0000, 0x1000},     {0x000C7FF0, 0x20},
      {0x000D0000, 0x1000},     {0x000DF000, 0x1000},     {0x25FF0000, 0x20000},    {0x26000000, 0x1000},
      {0x26100000, 0x1000},     {0x26200000, 0x1000},     {0x27000000, 0x1000},     {0x32FFF000, 0x1000},
      {0x33000000, 0x10000},    {0x34FFF000, 0x1000},     {0x35000000, 0x1000},     {0x3FFFF000, 0x1000},
      {0x10000000, 0x30000000},
  };
  for (uint32_t type : {kMemReserve, kMemCommit, kMemCommit | kMemReserve})
    for (const Case& c : refused) {
      SCOPED_TRACE(testing::Message() << std::hex << c.address << "+" << c.size << " type " << type);
      g_last_error = 0;
      EXPECT_EQ(alloc(c.address, c.size, type), 0u);
      EXPECT_EQ(g_last_error, 487u);
      // A refusal must not be charged to physical memory, whichever type was asked for.
      EXPECT_EQ(k32_reserved_bytes(), 0u);
    }
  EXPECT_TRUE(bad(0x1000, 1));
  EXPECT_TRUE(bad(0xC0000, 1));
  // The pages just outside them are the guest's.
  const Case granted[] = {{0x00010000, 0x1000}, {0x0006F000, 0x1000}, {0x000E0000, 0x1000}, {0x40000000, 0x10000}};
  // The ends are exclusive: 0x0006F000 with 0x1000 stops exactly at 0x70000 and is granted, though
  // the same address with 0x2000 was refused. Each block is released again so that it does not
  // count against the next.
  for (const Case& c : granted) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    EXPECT_EQ(alloc(c.address, c.size, kMemCommit | kMemReserve), c.address);
    EXPECT_FALSE(bad(c.address, c.size));
    EXPECT_EQ(free_(c.address, 0, kMemRelease), 1u);
  }
}

TEST_F(Memory, FixedAddressesOnANotedStackAreRefused) {
  // The main stack grows down from 0x26100000 into the window when the program asks for more
  // than 1 MiB: that part and its guard page are the host's as well.
  constexpr uint32_t kLow = 0x25E00000;
  guest_stack_note(kLow, 0x26100000 - kLow, 999, true);
  // The first address is the guard page and the others lie in the stack, except the last. That one
  // gets 0x1000 + 0xF000 = 0x10000 bytes, so it starts well below but ends at kLow and covers the
  // guard page.
  for (uint32_t at : {kLow - 0x1000, kLow, 0x25FFF000u, kLow - 0x10000}) {
    SCOPED_TRACE(testing::Message() << std::hex << at);
    g_last_error = 0;
    EXPECT_EQ(alloc(at, 0x1000 + (at == kLow - 0x10000 ? 0xF000 : 0), kMemCommit | kMemReserve), 0u);
    EXPECT_EQ(g_last_error, 487u);
  }
  EXPECT_EQ(alloc(kLow - 0x2000, 0x1000, kMemCommit), kLow - 0x2000);  // just below the guard page
  EXPECT_EQ(free_(kLow - 0x2000, 0, kMemRelease), 1u);
  // Once the note is gone the same address can be granted, and later tests no longer meet a stack
  // there.
  guest_stack_forget(kLow);
  EXPECT_EQ(alloc(kLow, 0x1000, kMemCommit), kLow);
  EXPECT_EQ(free_(kLow, 0, kMemRelease), 1u);
}

TEST_F(Memory, FreeRefusals) {
  uint32_t a = alloc(0, 4096, kMemReserve);
  // Release needs the base of a reservation and a size of 0. An address that is no such base gives
  // 487, while a nonzero size or a type that is neither release nor decommit gives 87.
  struct Case {
    uint32_t address, size, type, error;
  } const cases[] = {
      {0, 0, kMemRelease, 487}, {a, 4096, kMemRelease, 87}, {a + 0x100000, 0, kMemRelease, 487}, {a, 0, 0x2, 87}};
  for (const Case& c : cases) {
    g_last_error = 0;
    EXPECT_EQ(free_(c.address, c.size, c.type), 0u);
    EXPECT_EQ(g_last_error, c.error);
  }
  // A heap block is not a reservation and stays allocated.
  uint32_t block = guest_malloc(64);
  EXPECT_EQ(free_(block, 0, kMemRelease), 0u);
  EXPECT_TRUE(guest_heap_addr_is_live(block));
  guest_free(block);
}

TEST_F(Memory, DecommitKeepsTheBytesForTheNextCommit) {
  uint32_t a = alloc(0, 0x4000, kMemCommit);
  GuestCall::put32(a + 0x1000, 0xFEEDF00D);
  EXPECT_EQ(free_(a + 0x1000, 0x1000, kMemDecommit), 1u);
  EXPECT_TRUE(bad(a + 0x1000, 4));
  uint32_t info = g.alloc(28);
  // The address lies in the middle of the decommitted page. The answer starts at that page and
  // covers it alone, with the state back to reserved, though its neighbours are still committed.
  g.call(imp_KERNEL32_VirtualQuery, {a + 0x1800, info, 28});
  EXPECT_EQ(GuestCall::get32(info), a + 0x1000);
  EXPECT_EQ(GuestCall::get32(info + 12), 0x1000u);
  EXPECT_EQ(GuestCall::get32(info + 16), 0x2000u);  // reserved
  EXPECT_EQ(alloc(a + 0x1000, 0x1000, kMemCommit), a + 0x1000);
  EXPECT_EQ(GuestCall::get32(a + 0x1000), 0xFEEDF00Du);
  // The size of 0 is not taken to mean the whole reservation, so the first page stays readable.
  EXPECT_EQ(free_(a, 0, kMemDecommit), 1u);  // a length of 0 does nothing
  EXPECT_FALSE(bad(a, 4));
}

TEST_F(Memory, QueryAnswersByRegion) {
  // These are static because the module holds a pointer to exe_base and is registered by address,
  // so both must outlive the test. The static flag keeps a repeated run from registering it twice.
  static uint32_t exe_base = k32test::kScratchBase;
  static X86Module exe{"Vordo.exe", &exe_base, 0x400000, 0x10000, nullptr};
  static bool registered = (x86_module_register(&exe), true);
  (void)registered;
  uint32_t info = g.alloc(28);
  uint32_t reserved = alloc(0, 0x20000, kMemReserve);
  uint32_t block = guest_malloc(32);
  // An address inside a region answers for the whole of it: reserved + 0x18000 gives the base
  // reserved and the size 0x20000. Only the module's region is read-only, protection 2.
  struct Case {
    uint32_t address, base, size, protect, state;
  } const cases[] = {
      {k32test::kScratchBase + 0x123, k32test::kScratchBase, 0x10000, 2, 0x1000},
      {reserved + 0x18000, reserved, 0x20000, 4, 0x1000},
      {block, kGuestHeapBase, 0x01000000, 4, 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    g.call(imp_KERNEL32_VirtualQuery, {c.address, info, 28});
    EXPECT_EQ(g.eax(), 28u);
    EXPECT_EQ(GuestCall::get32(info + 0), c.base);
    EXPECT_EQ(GuestCall::get32(info + 4), c.base);
    EXPECT_EQ(GuestCall::get32(info + 8), c.protect);
    EXPECT_EQ(GuestCall::get32(info + 12), c.size);
    EXPECT_EQ(GuestCall::get32(info + 16), c.state);
    EXPECT_EQ(GuestCall::get32(info + 24), 0x1000000u);
  }
  g.call(imp_KERNEL32_VirtualQuery, {0x30000000, info, 28});
  EXPECT_EQ(GuestCall::get32(info + 16), 0x10000u);  // free
  EXPECT_EQ(GuestCall::get32(info), 0x30000000u);
  // The structure is 28 bytes, so a buffer of 27 is refused with 0.
  g.call(imp_KERNEL32_VirtualQuery, {0x30000000, info, 27});
  EXPECT_EQ(g.eax(), 0u);
  g.call(imp_KERNEL32_VirtualQuery, {0x35000000, info, 28});
  EXPECT_EQ(g.eax(), 0u);
  guest_free(block);
}

TEST_F(Memory, SmallPhysicalMemoryIsReportedAsSixtyFourMiB) {
  // Given 10 MiB, the status still reports a total of 64 MiB.
  k32_memory_reset_for_tests(10);
  uint32_t status = g.alloc(32);
  g.call(imp_KERNEL32_GlobalMemoryStatus, {status});
  EXPECT_EQ(GuestCall::get32(status), 32u);
  EXPECT_EQ(GuestCall::get32(status + 4), 50u);
  EXPECT_EQ(GuestCall::get32(status + 8), 64u << 20);
  EXPECT_EQ(GuestCall::get32(status + 24), 0x7FFF0000u);
  EXPECT_EQ(GuestCall::get32(status + 28), 0x40000000u);
}

TEST_F(Memory, HeapHandlesAndBlocks) {
  // This has to come before HeapCreate, since the handle 0x30001 names a heap only once it has
  // been created.
  EXPECT_DEATH(g.call(imp_KERNEL32_HeapAlloc, {0x30001, 0, 16}), "heap handle 0x00030001 names no heap");
  g.call(imp_KERNEL32_HeapCreate, {0, 0, 0});
  EXPECT_EQ(g.eax(), 0x30001u);
  // Flag 8 asks for zeroed memory, and the check reads the last word of the 40 bytes.
  g.call(imp_KERNEL32_HeapAlloc, {0x30001, 8, 40});
  uint32_t block = g.eax();
  ASSERT_NE(block, 0u);
  EXPECT_EQ(GuestCall::get32(block + 36), 0u);
  g.call(imp_KERNEL32_HeapSize, {0x30001, 0, block});
  EXPECT_EQ(g.eax(), 40u);
  g.call(imp_KERNEL32_HeapSize, {0x20001, 0, k32test::kScratchBase});
  EXPECT_EQ(g.eax(), 0xFFFFFFFFu);
  // Flag 0x10 allows growth in place only, and this call answers 0. The block must survive that,
  // because the next call grows it.
  g.call(imp_KERNEL32_HeapReAlloc, {0x20001, 0x10, block, 4000});
  EXPECT_EQ(g.eax(), 0u);
  // The block came from heap 0x30001 but is resized and freed through 0x20001, so a block is not
  // tied to the handle that made it.
  g.call(imp_KERNEL32_HeapReAlloc, {0x20001, 0, block, 4000});
  uint32_t grown = g.eax();
  ASSERT_NE(grown, 0u);
  g.call(imp_KERNEL32_HeapFree, {0x20001, 0, grown});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_FALSE(guest_heap_addr_is_live(grown));
  EXPECT_DEATH(g.call(imp_KERNEL32_HeapFree, {0x12345, 0, 0}), "names no heap");
}

TEST_F(Memory, PointerProbes) {
  // A size of 0 is bad at address 0 but fine at a mapped one. Two bytes before the end of the
  // scratch area, a 4-byte probe runs 2 bytes over and is bad.
  struct Case {
    HostImportFn fn;
    uint32_t address, size, bad;
  } const cases[] = {
      {imp_KERNEL32_IsBadReadPtr, 0, 0, 1},
      {imp_KERNEL32_IsBadReadPtr, k32test::kScratchBase, 0, 0},
      {imp_KERNEL32_IsBadReadPtr, k32test::kScratchBase + k32test::kScratchSize - 2, 4, 1},
      {imp_KERNEL32_IsBadWritePtr, k32test::kScratchBase, 16, 0},
      {imp_KERNEL32_IsBadWritePtr, 0x30000000, 16, 1},
  };
  for (const Case& c : cases) {
    g.call(c.fn, {c.address, c.size});
    EXPECT_EQ(g.eax(), c.bad) << std::hex << c.address;
  }
  g.call(imp_KERNEL32_IsBadCodePtr, {0});
  EXPECT_EQ(g.eax(), 1u);
  g.call(imp_KERNEL32_IsBadCodePtr, {k32test::kScratchBase});
  EXPECT_EQ(g.eax(), 0u);
}

}  // namespace
