// Guest address space: page ranges, collisions, reuse, host protection, the remap observer
// and its counters, and the page-tested reads and their inlined in-page forms. Every test works in its own guest range
// because the arena is one per process.
#include "cpu/guest_memory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Exercises the guest arena by mapping, protecting and releasing page ranges, then comparing page
// states, counters, observer events and real host accesses. The fixture installs an observer that
// appends to a global list, and takes a snapshot of the counters so that a test sees just its own
// changes. Since the arena outlives a test, each one releases what it mapped, or a later fixed
// mapping of the same pages would be refused. A page state is 0 when unmapped, otherwise 0x80 plus
// the protection bits: 1 read, 2 write, 4 execute.
struct RemapEvent {
  uint32_t start;
  uint32_t length;
  uint8_t state_seen;  // the first page's state while the observer runs
};
// The observer is a plain function without a context argument, so its events go into a global that
// SetUp empties.
std::vector<RemapEvent> g_events;
// Reading the state inside the callback is what lets a test prove that observers run ahead of the
// change.
void record(uint32_t start, uint32_t length) {
  g_events.push_back({start, length, guest_memory_page_state(start)});
}

class GuestMemory : public ::testing::Test {
 protected:
  // The counters run on for the life of the process, so the snapshot is what makes them usable per
  // test.
  void SetUp() override {
    ASSERT_EQ(guest_memory_init(), 0);
    guest_memory_set_remap_observer(record);
    g_events.clear();
    before_ = guest_memory_remap_counts();
  }
  // Detached so that remaps made outside this fixture do not reach record.
  void TearDown() override { guest_memory_set_remap_observer(nullptr); }
  uint64_t calls(GuestMemoryRemapCause c) { return guest_memory_remap_counts().calls[c] - before_.calls[c]; }
  uint64_t pages(GuestMemoryRemapCause c) { return guest_memory_remap_counts().pages[c] - before_.pages[c]; }
  // Tests retake this after their own preparation when those calls should not count.
  GuestMemoryRemapCounts before_{};
};

TEST_F(GuestMemory, WindowAndHostAddress) {
  GuestMemoryWindow w = guest_memory_window();
  EXPECT_EQ(w.host_base, g_guest_memory_base);
  EXPECT_EQ(w.size, 0xFFFFFFFFu);
  EXPECT_EQ(w.page_access, nullptr);
  // The guard is one host page, whose size is asked of the system and not assumed to be 4096.
  EXPECT_EQ(w.guard_bytes, uint32_t(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(guest_memory_init(), 0);  // a second init keeps the arena
  EXPECT_EQ(guest_memory_window().host_base, w.host_base);

  uint32_t guest = 0;
  EXPECT_EQ(guest_memory_host_address(g_guest_memory_base + 0x1234, &guest), 1);
  EXPECT_EQ(guest, 0x1234u);
  // The last byte of the space still belongs to the arena, and the out pointer may be null when
  // just the answer matters.
  EXPECT_EQ(guest_memory_host_address(g_guest_memory_base + 0xFFFFFFFFull, nullptr), 1);
  // 4 GiB is the first offset outside, so the guard page does not count as guest memory.
  EXPECT_EQ(guest_memory_host_address(g_guest_memory_base + (1ull << 32), &guest), 0);
  EXPECT_EQ(guest_memory_host_address(g_guest_memory_base - 1, &guest), 0);
}

// The start is rounded down and the end up: 0x12345 with length 1 becomes 0x12000 to 0x13000. The
// observer and the counters get the rounded range.
TEST_F(GuestMemory, OneByteMapsItsWholePage) {
  ASSERT_EQ(guest_memory_map_fixed(0x12345, 1, kGuestProtRead | kGuestProtWrite), 0);
  EXPECT_EQ(guest_memory_page_state(0x12000), 0x83);
  EXPECT_EQ(guest_memory_page_state(0x12FFF), 0x83);
  EXPECT_EQ(guest_memory_page_state(0x11FFF), 0);
  EXPECT_EQ(guest_memory_page_state(0x13000), 0);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].start, 0x12000u);
  EXPECT_EQ(g_events[0].length, 4096u);
  EXPECT_EQ(calls(kGuestRemapMap), 1u);
  EXPECT_EQ(pages(kGuestRemapMap), 1u);
  g_guest_memory_base[0x12FFF] = 7;  // committed and writable on the host
  EXPECT_TRUE(guest_memory_is_readable(0x12000, 4096));
  // One byte more reaches the unmapped page at 0x13000, and a single bad page refuses the whole
  // range.
  EXPECT_FALSE(guest_memory_is_readable(0x12000, 4097));
  EXPECT_EQ(guest_memory_release(0x12000, 4096), 0);
}

// The refused range starts on a taken page and ends on a free one. The free page must still be
// unmapped afterwards, which shows that nothing is mapped in part.
TEST_F(GuestMemory, CollisionIsRefusedWithoutSideEffects) {
  ASSERT_EQ(guest_memory_map_fixed(0x200000, 0x2000, kGuestProtRead), 0);
  g_events.clear();
  before_ = guest_memory_remap_counts();
  errno = 0;
  EXPECT_EQ(guest_memory_map_fixed(0x201000, 0x2000, kGuestProtRead | kGuestProtWrite), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(calls(kGuestRemapMap), 0u);
  EXPECT_EQ(guest_memory_page_state(0x201000), 0x81);
  EXPECT_EQ(guest_memory_page_state(0x202000), 0);
  EXPECT_EQ(guest_memory_release(0x200000, 0x2000), 0);
}

TEST_F(GuestMemory, BadRangesAreRefused) {
  errno = 0;
  EXPECT_EQ(guest_memory_map_fixed(0x300000, 0, 3), -1);
  // 0xFFFFF000 + 4097 ends one byte past 4 GiB; the sum must not wrap to a small address.
  EXPECT_EQ(guest_memory_map_fixed(0xFFFFF000, 4097, 3), -1);
  EXPECT_EQ(guest_memory_protect(0x300000, 0, 3), -1);
  EXPECT_EQ(guest_memory_release(0xFFFFFFFF, 2), -1);
  EXPECT_EQ(errno, 0);  // refusals leave errno alone
  EXPECT_TRUE(g_events.empty());
  // A range ending exactly at 4 GiB is accepted.
  ASSERT_EQ(guest_memory_map_fixed(0xFFFFF000, 4096, kGuestProtRead | kGuestProtWrite), 0);
  g_guest_memory_base[0xFFFFFFFFull] = 1;
  EXPECT_EQ(guest_memory_release(0xFFFFF000, 4096), 0);
}

// The new mapping is tried with several protections, some without write access, since the old
// contents must be gone whatever the guest may do with the page.
TEST_F(GuestMemory, ReusedPagesReadAsZeros) {
  const uint32_t a = 0x400000;
  for (int prot : {1, 3, 5, 4, 0}) {
    ASSERT_EQ(guest_memory_map_fixed(a, 0x3000, kGuestProtRead | kGuestProtWrite), 0);
    memset(g_guest_memory_base + a, 0xAA, 0x3000);
    ASSERT_EQ(guest_memory_release(a, 0x3000), 0);
    ASSERT_EQ(guest_memory_map_fixed(a, 0x3000, prot), 0);
    // Protections 4 and 0 do not let try_read in, so read access is granted before looking.
    ASSERT_EQ(guest_memory_protect(a, 0x3000, kGuestProtRead), 0);
    // Filled with a nonzero byte so that the zeros counted below can come from nowhere but the
    // read.
    std::vector<uint8_t> got(0x3000, 0x55);
    ASSERT_EQ(guest_memory_try_read(a, got.data(), got.size()), 1) << prot;
    EXPECT_EQ(std::count(got.begin(), got.end(), 0), 0x3000) << prot;
    ASSERT_EQ(guest_memory_release(a, 0x3000), 0);
  }
}

// Just the middle one of three pages is mapped. Holes are skipped without an error and stay
// unmapped.
TEST_F(GuestMemory, ProtectAndReleaseTouchOnlyWhatIsThere) {
  const uint32_t a = 0x500000;
  ASSERT_EQ(guest_memory_map_fixed(a + 0x1000, 0x1000, kGuestProtRead | kGuestProtWrite), 0);
  g_events.clear();
  before_ = guest_memory_remap_counts();
  EXPECT_EQ(guest_memory_protect(a, 0x3000, kGuestProtRead), 0);
  EXPECT_EQ(guest_memory_page_state(a), 0);
  EXPECT_EQ(guest_memory_page_state(a + 0x1000), 0x81);
  EXPECT_EQ(guest_memory_page_state(a + 0x2000), 0);
  EXPECT_EQ(calls(kGuestRemapProtect), 1u);
  // The counter takes the pages of the requested range, 3 here, not the one page that was mapped.
  EXPECT_EQ(pages(kGuestRemapProtect), 3u);
  // Releasing unmapped pages succeeds, and is still counted and reported to the observer.
  EXPECT_EQ(guest_memory_release(a + 0x10000, 0x5000), 0);  // never mapped
  EXPECT_EQ(calls(kGuestRemapRelease), 1u);
  EXPECT_EQ(pages(kGuestRemapRelease), 5u);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].start, a);
  EXPECT_EQ(g_events[0].length, 0x3000u);
  EXPECT_EQ(g_events[1].start, a + 0x10000);
  EXPECT_EQ(g_events[1].length, 0x5000u);
  // The observer runs before the page states change.
  g_events.clear();
  ASSERT_EQ(guest_memory_protect(a + 0x1000, 1, kGuestProtRead | kGuestProtWrite), 0);
  ASSERT_EQ(guest_memory_release(a + 0x1000, 1), 0);
  ASSERT_EQ(guest_memory_map_fixed(a + 0x1000, 1, kGuestProtExec), 0);
  ASSERT_EQ(g_events.size(), 3u);
  // Each event shows the state left by the step before it: 0x81 before the protect, 0x83 before
  // the release and 0 before the new mapping.
  EXPECT_EQ(g_events[0].state_seen, 0x81);
  EXPECT_EQ(g_events[1].state_seen, 0x83);
  EXPECT_EQ(g_events[2].state_seen, 0);
  EXPECT_EQ(guest_memory_page_state(a + 0x1000), 0x84);
  EXPECT_EQ(guest_memory_release(a, 0x3000), 0);
  EXPECT_EQ(guest_memory_page_state(a + 0x1000), 0);
}

// Guest protection is carried over to the host pages, so direct accesses through the base pointer
// obey it as well.
TEST_F(GuestMemory, HostProtectionFollowsThePages) {
  const uint32_t a = 0x600000;
  ASSERT_EQ(guest_memory_map_fixed(a, 0x1000, kGuestProtRead), 0);
  uint32_t v = 1;
  EXPECT_EQ(x86_peek32(a, &v), 1);
  EXPECT_EQ(v, 0u);
  // The write faults in the child process that EXPECT_DEATH starts, so this process goes on with
  // the page unchanged.
  EXPECT_DEATH(g_guest_memory_base[a] = 1, "");  // read-only on the host too
  ASSERT_EQ(guest_memory_protect(a, 1, kGuestProtRead | kGuestProtWrite), 0);
  g_guest_memory_base[a] = 0x5A;
  ASSERT_EQ(guest_memory_protect(a, 1, 0), 0);
  // Protection 0 is not a release: the page keeps its mapped bit, and 0x5A is back once reading is
  // allowed again.
  EXPECT_EQ(guest_memory_page_state(a), 0x80);
  EXPECT_EQ(x86_peek32(a, &v), 0);  // no access on the host, contents kept
  ASSERT_EQ(guest_memory_protect(a, 1, kGuestProtRead), 0);
  EXPECT_EQ(x86_peek32(a, &v), 1);
  EXPECT_EQ(v, 0x5Au);
  ASSERT_EQ(guest_memory_release(a, 1), 0);
  EXPECT_EQ(x86_peek32(a, &v), 0);
  EXPECT_EQ(x86_peek32(0, &v), 0);
}

// Three neighbouring pages are read-write, write-only and execute-only, and the page after them is
// unmapped, so a range crossing a border meets a different right.
TEST_F(GuestMemory, PageTestedAccessRefusesWhatItCannotTouch) {
  const uint32_t a = 0x700000;
  ASSERT_EQ(guest_memory_map_fixed(a, 0x1000, kGuestProtRead | kGuestProtWrite), 0);
  ASSERT_EQ(guest_memory_map_fixed(a + 0x1000, 0x1000, kGuestProtWrite), 0);
  ASSERT_EQ(guest_memory_map_fixed(a + 0x2000, 0x1000, kGuestProtExec), 0);
  ASSERT_EQ(guest_memory_map_fixed(0xFFFFF000, 0x1000, kGuestProtRead | kGuestProtWrite), 0);
  uint8_t buf[0x1000];  // the longest case
  memset(buf, 0x11, sizeof buf);
  struct Case {
    uint32_t address;
    uint64_t length;
    int readable;
    int writable;
  } cases[] = {
      {a, 8, 1, 1},
      {a, 0x1000, 1, 1},            // the whole page
      {a + 0xFFC, 8, 0, 1},         // crosses into the write-only page
      {a + 1, 0x1000, 0, 1},        // one byte past the page
      {a + 0x1000, 4, 0, 1},        // write-only
      {a + 0x2000, 4, 0, 0},        // execute-only
      {a + 0x2FFC, 8, 0, 0},        // crosses into an unmapped page
      {0xFFFFFFF8, 8, 1, 1},        // the last bytes of the space
      {0xFFFFFFFC, 8, 0, 0},        // would run into the guard page
      {a, 0, 0, 0},                 // empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " +" << c.length);
    EXPECT_EQ(guest_memory_is_readable(c.address, c.length), bool(c.readable));
    EXPECT_EQ(guest_memory_is_writable(c.address, c.length), bool(c.writable));
    EXPECT_EQ(guest_memory_try_read(c.address, buf, c.length), c.readable);
    // The buffer's contents do not matter here; just the return value is checked.
    EXPECT_EQ(guest_memory_try_write(c.address, buf, c.length), c.writable);
    // The inlined in-page forms never say yes where the full test says no, and agree with it
    // inside one page; the quick forms always agree.
    const uint32_t n = uint32_t(c.length);
    // At a + 0xFFC with length 8 the sum is 0x1004, so the in-page forms refuse although the full
    // write test accepts both pages. A whole page gives exactly 0x1000 and passes.
    const bool one_page = n && (c.address & 0xFFF) + n <= 0x1000;
    EXPECT_EQ(guest_memory_readable_in_page(c.address, n), one_page && c.readable);
    EXPECT_EQ(guest_memory_writable_in_page(c.address, n), one_page && c.writable);
    EXPECT_EQ(guest_memory_read_writable_in_page(c.address, n), one_page && c.readable && c.writable);
    EXPECT_EQ(guest_memory_readable_quick(c.address, n), bool(c.readable));
    EXPECT_EQ(guest_memory_writable_quick(c.address, n), bool(c.writable));
  }
  // A page holding translated code is writable only through the full test, which opens it.
  guest_memory_watch_code(a, 4);
  ASSERT_TRUE(guest_memory_code_watched(a));
  // The in-page forms come first because the quick form below ends the watch on the page, after
  // which they would no longer refuse.
  EXPECT_FALSE(guest_memory_writable_in_page(a, 4));
  EXPECT_FALSE(guest_memory_read_writable_in_page(a, 4));
  EXPECT_TRUE(guest_memory_readable_in_page(a, 4));
  EXPECT_TRUE(guest_memory_writable_quick(a, 4));
  EXPECT_FALSE(guest_memory_code_watched(a));
  EXPECT_EQ(guest_memory_try_read(a, nullptr, 4), 0);
  uint8_t x = 0x33;
  uint8_t untouched[4] = {9, 9, 9, 9};
  // Two of the four bytes are readable, but the read is refused as a whole and the buffer is left
  // untouched.
  EXPECT_EQ(guest_memory_try_read(a + 0xFFE, untouched, 4), 0);
  EXPECT_EQ(untouched[0], 9);
  EXPECT_EQ(guest_memory_try_write(a + 5, &x, 1), 1);
  EXPECT_EQ(g_guest_memory_base[a + 5], 0x33);
  EXPECT_EQ(guest_memory_release(a, 0x3000), 0);
  // BadRangesAreRefused maps this same last page, so leaving it mapped would make one of the two
  // tests collide.
  EXPECT_EQ(guest_memory_release(0xFFFFF000, 0x1000), 0);
}

// A span is an address calculation that does not look at page states: 0x1000 gets a pointer though
// nothing is mapped there by this test. Address 0 is refused.
TEST_F(GuestMemory, SpanChecksOnlyTheRange) {
  errno = 0;
  EXPECT_EQ(guest_memory_span(0, 1), nullptr);
  EXPECT_EQ(errno, EFAULT);
  errno = 0;
  EXPECT_EQ(guest_memory_span(0xFFFFFFFF, 2), nullptr);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(guest_memory_span(1, 1ull << 32), nullptr);
  EXPECT_EQ(guest_memory_span(0xFFFFFFFF, 1), g_guest_memory_base + 0xFFFFFFFFull);
  // An empty span is accepted here, unlike in the readable and writable tests.
  EXPECT_EQ(guest_memory_span(0x1000, 0), g_guest_memory_base + 0x1000);
}

TEST_F(GuestMemory, RunsOfPages) {
  // A value that is neither 0 nor 1, so that the 0 expected below proves the call stored it.
  int mapped = 7;
  EXPECT_EQ(guest_memory_run(kGuestRunLimit, &mapped), 0u);
  EXPECT_EQ(mapped, 0);
  ASSERT_EQ(guest_memory_map_fixed(0x34FF0000, 0x10000, kGuestProtRead), 0);
  // The length is counted from the start of the page: from 0x34FF0123 itself just 0xFEDD bytes
  // would remain.
  EXPECT_EQ(guest_memory_run(0x34FF0123, &mapped), 0x10000u);  // stops at page 0x35000
  EXPECT_EQ(mapped, 1);
  // An unmapped run ends where the mapping at 0x34FF0000 begins.
  EXPECT_EQ(guest_memory_run(0x34FE0000, &mapped), 0x10000u);
  EXPECT_EQ(mapped, 0);
  EXPECT_EQ(guest_memory_release(0x34FF0000, 0x10000), 0);
}

// A released page still counts as touched. Two pages are mapped and one is released, so touched is
// 2, mapped is 1, and the highest end stays at 0x805000.
TEST_F(GuestMemory, RegionUse) {
  const uint32_t a = 0x800000;
  ASSERT_EQ(guest_memory_map_fixed(a + 0x3000, 0x2000, kGuestProtRead), 0);
  ASSERT_EQ(guest_memory_release(a + 0x4000, 0x1000), 0);
  GuestRegionUse use = guest_memory_region_use(a, a + 0x10000);
  EXPECT_EQ(use.touched_pages, 2u);
  EXPECT_EQ(use.mapped_pages, 1u);
  EXPECT_EQ(use.highest_touched_end, uint64_t(a) + 0x5000);
  GuestRegionUse none = guest_memory_region_use(a + 0x10000, a + 0x20000);
  EXPECT_EQ(none.touched_pages, 0u);
  EXPECT_EQ(none.highest_touched_end, 0u);
  // An end of 0 stands for the top of the address space. Pages touched by other tests count too,
  // hence the lower bounds.
  GuestRegionUse all = guest_memory_region_use(0, 0);
  EXPECT_GE(all.touched_pages, use.touched_pages);
  EXPECT_GE(all.highest_touched_end, uint64_t(a) + 0x5000);
  EXPECT_EQ(guest_memory_release(a + 0x3000, 0x1000), 0);
}

// The low limit is rounded up to the alignment, so 0x30000001 gives 0x30010000 as the first
// candidate.
TEST_F(GuestMemory, MapAnyTriesAlignedCandidates) {
  uint32_t got = 0;
  ASSERT_EQ(guest_memory_map_any(0x30000001, 0x30100000, 0x10000, 0x1000, kGuestProtRead, &got), 0);
  EXPECT_EQ(got, 0x30010000u);
  ASSERT_EQ(guest_memory_map_any(0x30000001, 0x30100000, 0x10000, 0x1000, kGuestProtRead, &got), 0);
  EXPECT_EQ(got, 0x30020000u);  // the first candidate collides
  // Both aligned candidates are taken by now, and the second would also end at 0x30021000, past
  // the limit.
  EXPECT_EQ(guest_memory_map_any(0x30010000, 0x30020800, 0x10000, 0x1000, kGuestProtRead, &got), -1);
  ASSERT_EQ(guest_memory_map_any(0x30030000, 0x30100000, 0, 0x1000, kGuestProtRead, &got), 0);
  EXPECT_EQ(got, 0x30030000u);  // alignment 0 is one page
  // One release covers all three mappings and the gaps between them.
  EXPECT_EQ(guest_memory_release(0x30010000, 0x30000), 0);
}

TEST(GuestMemoryNames, RemapCauses) {
  EXPECT_STREQ(guest_memory_remap_cause_name(kGuestRemapMap), "map");
  EXPECT_STREQ(guest_memory_remap_cause_name(kGuestRemapProtect), "protect");
  EXPECT_STREQ(guest_memory_remap_cause_name(kGuestRemapRelease), "release");
  // 3 lies past the named causes and gets a fallback name, not a null pointer.
  EXPECT_STREQ(guest_memory_remap_cause_name(3), "unknown");
}

}  // namespace
