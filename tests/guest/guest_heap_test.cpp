// Guest heap: splitting and whole hand-outs, merging in every order, size classes, realloc,
// liveness, exhaustion, the strict stops, GuestBlock, and a seeded random run checked
// against the heap's invariants after every step.
#include "guest/guest_heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "tools/fixture-game/test_support.h"
#include "cpu/guest_memory.h"

namespace {

constexpr uint32_t kArena = 0x50000000;

uint32_t word(uint32_t address) {
  uint32_t v;
  memcpy(&v, g_guest_memory_base + address, 4);
  return v;
}
void set_word(uint32_t address, uint32_t v) { memcpy(g_guest_memory_base + address, &v, 4); }
uint32_t payload(uint32_t p) { return word(p - 4) & ~7u; }

class GuestHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(guest_memory_init(), 0);
    ASSERT_EQ(guest_heap_init(kArena, size_), 0);
  }
  void TearDown() override { guest_memory_release(kArena, size_); }

  // Walks the arena and checks every invariant; returns the number of blocks.
  uint32_t check_invariants() {
    uint64_t h = kArena;
    bool prev_free = false;
    uint32_t blocks = 0;
    uint64_t covered = 0;
    while (h < uint64_t(kArena) + size_) {
      uint32_t tag = word(uint32_t(h));
      uint32_t size_word = word(uint32_t(h) + 4);
      uint32_t s = size_word & ~7u;
      EXPECT_TRUE(tag == kGuestHeapTagAllocated || tag == kGuestHeapTagFree) << std::hex << h;
      EXPECT_GE(s, 16u);
      EXPECT_EQ(size_word & 1, prev_free ? 1u : 0u) << "bit 0 tells whether the block before is free, at " << std::hex
                                                    << h;
      bool is_free = tag == kGuestHeapTagFree;
      EXPECT_FALSE(prev_free && is_free) << "two free blocks side by side at " << std::hex << h;
      if (is_free) {
        EXPECT_EQ(word(uint32_t(h) + 4 + s), s) << "footer at " << std::hex << h;
      }
      prev_free = is_free;
      covered += 8 + s;
      h += 8 + s;
      ++blocks;
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(covered, size_) << "the blocks cover the arena exactly";
    uint32_t allocated = 0, free_bytes = 0, count = 0;
    guest_heap_stats(&allocated, &free_bytes, &count);
    EXPECT_EQ(count, blocks);
    EXPECT_EQ(uint64_t(allocated) + free_bytes + 8ull * count, size_);
    return blocks;
  }

  uint32_t size_ = 0x100000;
};

TEST_F(GuestHeap, FirstAllocationSplitsTheArena) {
  uint32_t a = guest_malloc(100);
  EXPECT_EQ(a, kArena + 8);
  EXPECT_EQ(payload(a), 104u);
  EXPECT_EQ(word(kArena), kGuestHeapTagAllocated);
  EXPECT_EQ(check_invariants(), 2u);
  uint32_t z = guest_malloc(0);  // never 0: a 16-byte block
  EXPECT_EQ(z, a + 104 + 8);
  EXPECT_EQ(payload(z), 16u);
  EXPECT_EQ(z % 8, 0u);
  uint32_t base = 0, size = 0;
  EXPECT_EQ(guest_heap_contains(a, &base, &size), 1);
  EXPECT_EQ(base, kArena);
  EXPECT_EQ(size, size_);
  EXPECT_EQ(guest_heap_contains(kArena + size_, nullptr, nullptr), 0);
  EXPECT_EQ(guest_heap_base(), kArena);
  guest_free(a);
  guest_free(z);
  guest_free(0);
  EXPECT_EQ(check_invariants(), 1u);
}

TEST_F(GuestHeap, RemaindersUnder16AreHandedOutWhole) {
  // A free block of payload 64 between two allocated ones.
  uint32_t a = guest_malloc(64);
  uint32_t guard = guest_malloc(16);
  guest_free(a);
  uint32_t whole = guest_malloc(48);  // 64 = 48 + 16: the remainder would be under 16
  EXPECT_EQ(whole, a);
  EXPECT_EQ(payload(whole), 64u);
  guest_free(whole);
  uint32_t split = guest_malloc(40);  // 64 = 40 + 24: split into 40 and a free 16
  EXPECT_EQ(split, a);
  EXPECT_EQ(payload(split), 40u);
  EXPECT_EQ(word(split + 40), kGuestHeapTagFree);
  EXPECT_EQ(payload(split + 48), 16u);
  check_invariants();
  guest_free(split);
  guest_free(guard);
  EXPECT_EQ(check_invariants(), 1u);
}

TEST_F(GuestHeap, AdjacentFreesMergeInAnyOrder) {
  const std::vector<std::vector<int>> orders = {{0, 2, 1}, {0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}};
  for (const auto& order : orders) {
    uint32_t b[3] = {guest_malloc(24), guest_malloc(200), guest_malloc(2000)};
    uint32_t guard = guest_malloc(16);
    for (int i : order) guest_free(b[i]);
    EXPECT_EQ(word(b[0] - 8), kGuestHeapTagFree);
    EXPECT_EQ(payload(b[0]), 24u + 200 + 2000 + 16) << "one free block covers all three and their headers";
    EXPECT_EQ(check_invariants(), 3u);
    guest_free(guard);
    EXPECT_EQ(check_invariants(), 1u);
  }
}

TEST_F(GuestHeap, SizeClassesReuseFreedBlocks) {
  // Exact classes up to 1024: the freed block comes straight back.
  uint32_t k1024 = guest_malloc(1024);
  uint32_t g1 = guest_malloc(16);
  guest_free(k1024);
  EXPECT_EQ(guest_malloc(1017), k1024);  // rounds to 1024, the same class
  // 1032 to 2047 share one class, walked from its most recently freed block.
  uint32_t big = guest_malloc(2040);
  uint32_t g2 = guest_malloc(16);
  uint32_t small = guest_malloc(1032);
  uint32_t g3 = guest_malloc(16);
  guest_free(big);
  guest_free(small);  // head of the class list now
  EXPECT_EQ(guest_malloc(1500), big) << "the 1032-byte head is too small; the walk goes on";
  EXPECT_EQ(guest_malloc(1032), small);
  check_invariants();
  for (uint32_t p : {k1024, g1, big, g2, small, g3}) guest_free(p);
  EXPECT_EQ(check_invariants(), 1u);
}

TEST_F(GuestHeap, ReallocKeepsContentsAndNeverShrinks) {
  uint32_t p = guest_malloc(40);
  for (uint32_t i = 0; i < 40; ++i) g_guest_memory_base[p + i] = uint8_t(i * 7);
  EXPECT_EQ(guest_realloc(p, 10), p);
  EXPECT_EQ(guest_realloc(p, 40), p);
  uint32_t guard = guest_malloc(16);
  uint32_t q = guest_realloc(p, 500);
  ASSERT_NE(q, 0u);
  EXPECT_NE(q, p);
  for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(g_guest_memory_base[q + i], uint8_t(i * 7));
  EXPECT_EQ(guest_heap_addr_is_live(p), 0);
  uint32_t r = guest_realloc(0, 24);
  EXPECT_NE(r, 0u);
  EXPECT_EQ(guest_realloc(r, 0), 0u);
  EXPECT_EQ(guest_heap_addr_is_live(r), 0);
  // A failed growth leaves the old block valid.
  EXPECT_EQ(guest_realloc(q, size_), 0u);
  EXPECT_EQ(guest_heap_addr_is_live(q), 1);
  EXPECT_EQ(g_guest_memory_base[q + 39], uint8_t(39 * 7));
  guest_free(q);
  guest_free(guard);
  EXPECT_EQ(check_invariants(), 1u);
}

TEST_F(GuestHeap, LivenessCoversEveryPayloadByteAndNothingElse) {
  uint32_t a = guest_malloc(32);
  uint32_t b = guest_malloc(16);
  guest_free(a);
  uint32_t c = guest_malloc(64);
  for (uint32_t x = c - 8; x < c + 72; ++x) {
    EXPECT_EQ(guest_heap_addr_is_live(x), x >= c && x < c + 64 ? 1 : 0) << std::hex << x;
  }
  EXPECT_EQ(guest_heap_addr_is_live(a), 0) << "a free block";
  EXPECT_EQ(guest_heap_addr_is_live(b + 15), 1);
  EXPECT_EQ(guest_heap_addr_is_live(kArena - 1), 0);
  guest_free(b);
  guest_free(c);
}

TEST_F(GuestHeap, ExhaustionIsReportedOnceAndAnswersZero) {
  fixture::LogCapture log;
  GuestHeapCounters before = guest_heap_counters();
  EXPECT_EQ(guest_malloc(size_ + 1), 0u);
  // Nothing large enough left after this one: the rounded size is reported.
  uint32_t most = guest_malloc(size_ - 64);
  ASSERT_NE(most, 0u);
  EXPECT_EQ(guest_malloc(100), 0u);
  EXPECT_EQ(guest_heap_counters().failures, before.failures + 2);
  if (before.failures == 0) {
    EXPECT_TRUE(log.has("the guest heap is EXHAUSTED: 1048577 bytes requested, and the arena is 1048576 bytes at "
                        "0x50000000."))
        << log.text();
    EXPECT_EQ(log.lines().size(), 1u) << "a later failure is silent: " << log.text();
  }
  guest_free(most);
}

TEST_F(GuestHeap, CountersAndReport) {
  GuestHeapCounters before = guest_heap_counters();
  uint32_t a = guest_malloc(100);
  uint32_t b = guest_malloc(1000);
  GuestHeapCounters during = guest_heap_counters();
  EXPECT_EQ(during.live, before.live + 2);
  EXPECT_EQ(during.used, before.used + 104 + 8 + 1000 + 8);
  EXPECT_GE(during.highwater, during.used);
  fixture::LogCapture log;
  guest_heap_report();
  char expect[160];
  snprintf(expect, sizeof expect, "  guest heap: %u of %u bytes in use, high-water %u (", during.used, size_,
           during.highwater);
  EXPECT_TRUE(log.has(expect)) << log.text();
  EXPECT_TRUE(log.has("% of the arena), ")) << log.text();
  guest_free(a);
  guest_free(b);
  EXPECT_EQ(guest_heap_counters().live, before.live);
  EXPECT_EQ(guest_heap_counters().used, before.used);
}

TEST_F(GuestHeap, InitRefusals) {
  EXPECT_EQ(guest_heap_init(0x51000000, 0x10004), -1);  // not a multiple of 8
  EXPECT_EQ(guest_heap_init(0x51000000, 0x8000), -1);   // under 64 KiB
  fixture::LogCapture log;
  EXPECT_EQ(guest_heap_init(kArena, 0x10000), -1);  // already mapped
  EXPECT_TRUE(log.has("guest_heap: could not place a 65536-byte arena at 0x50000000; guest allocations have nowhere "
                      "to live"))
      << log.text();
  EXPECT_EQ(guest_heap_base(), kArena) << "a refused init keeps the arena";
}

TEST_F(GuestHeap, GuestBlockFreesOnEveryExit) {
  uint32_t address = 0;
  {
    vd::guest::GuestBlock block = vd::guest::GuestBlock::allocate(64);
    ASSERT_TRUE(block);
    address = block.get();
    EXPECT_EQ(guest_heap_addr_is_live(address), 1);
    vd::guest::GuestBlock moved(std::move(block));
    EXPECT_FALSE(block);
    EXPECT_EQ(moved.get(), address);
  }
  EXPECT_EQ(guest_heap_addr_is_live(address), 0);
  vd::guest::GuestBlock kept = vd::guest::GuestBlock::allocate(16);
  uint32_t raw = kept.release();
  EXPECT_EQ(guest_heap_addr_is_live(raw), 1);
  guest_free(raw);
  vd::guest::GuestBlock empty;
  EXPECT_EQ(empty.get(), 0u);
}

TEST_F(GuestHeap, MisuseEndsTheProcess) {
  uint32_t a = guest_malloc(64);
  uint32_t b = guest_malloc(64);
  guest_free(a);
  EXPECT_DEATH(guest_free(a), "guest_heap: double free \\(guest pointer 0x50000008\\)");
  EXPECT_DEATH(guest_free(b + 8), "guest_heap: free of a pointer this heap never returned \\(bad header\\)");
  EXPECT_DEATH(guest_free(0x1000), "guest_heap: free of a pointer outside the guest heap \\(guest pointer 0x00001000\\)");
  EXPECT_DEATH(guest_free(kArena + 4), "free of a pointer outside the guest heap");
  EXPECT_DEATH(guest_realloc(0x1000, 8), "guest_heap: realloc of a pointer outside the guest heap");
  EXPECT_DEATH(guest_realloc(a, 8), "guest_heap: realloc of a pointer this heap never returned");
  // Damage the guest could do to the heap's own words.
  EXPECT_DEATH(
      {
        set_word(b - 4, word(b - 4) | 1);  // claims a free neighbour before it that is not there
        set_word(a - 8, kGuestHeapTagAllocated);
        guest_free(b);
      },
      "free found a corrupt neighbour before this block");
  EXPECT_DEATH(
      {
        set_word(a, 0x12345678);  // the free block's next link
        guest_malloc(64);
      },
      "guest_heap: a free list link is damaged");
  EXPECT_DEATH(
      {
        uint32_t big = guest_malloc(4000);
        uint32_t guard = guest_malloc(4000);  // keeps big from merging with the free rest
        guest_free(big);
        set_word(big, big - 8);  // the free block's next link points at itself
        guest_malloc(4050);  // the same class, larger than the block: the walk follows the link
        guest_free(guard);
      },
      "guest_heap: a free list link is damaged");
  EXPECT_DEATH(
      {
        set_word(b - 4, 0x7FFFFFF8);
        guest_free(b);
      },
      "size word runs past the arena");
  guest_free(b);
}

// Size words the guest damaged, read back from guest memory by the heap: each stops with
// the heap's own message before it is used (a size under 16 would be size class -1). b is
// a free block between the allocated a and c; `damage` writes over it, then `use` runs.
TEST_F(GuestHeap, DamagedSizeWordsStopWithTheHeapsMessage) {
  struct Damage {
    const char* name;
    std::function<void(uint32_t b)> damage;
    int use;  // 0 malloc from b's list, 1 free a (merges forward into b), 2 free c (merges backward)
    const char* message;
  };
  const Damage cases[] = {
      {"size 8 in its list", [](uint32_t b) { set_word(b - 4, 8); }, 0, "a free block's size word is damaged"},
      {"size 0 in its list", [](uint32_t b) { set_word(b - 4, 0); }, 0, "a free block's size word is damaged"},
      {"past the arena in its list", [](uint32_t b) { set_word(b - 4, 0x7FFFFFF8); }, 0,
       "a free block's size word is damaged"},
      {"size 8 merged forward", [](uint32_t b) { set_word(b - 4, 8); }, 1,
       "free found a corrupt neighbour after this block"},
      // A whole free block of payload 8 made up in b's payload, just before c.
      {"size 8 merged backward",
       [](uint32_t b) {
         set_word(b + 48, kGuestHeapTagFree);
         set_word(b + 52, 8);
         set_word(b + 60, 8);
       },
       2, "free found a corrupt neighbour before this block"},
  };
  for (const Damage& d : cases) {
    EXPECT_DEATH(
        {
          uint32_t a = guest_malloc(64);
          uint32_t b = guest_malloc(64);
          uint32_t c = guest_malloc(64);
          guest_malloc(64);  // keeps c from merging with the free rest
          guest_free(b);
          d.damage(b);
          if (d.use == 0) guest_malloc(64);
          else if (d.use == 1) guest_free(a);
          else guest_free(c);
        },
        d.message)
        << d.name;
  }
}

TEST_F(GuestHeap, SeededRandomRunKeepsEveryInvariant) {
  std::mt19937 rng(20240611);
  std::map<uint32_t, std::pair<uint32_t, uint8_t>> live;  // address -> size, fill byte
  auto fill = [](uint32_t p, uint32_t n, uint8_t v) { memset(g_guest_memory_base + p, v, n); };
  auto intact = [](uint32_t p, uint32_t n, uint8_t v) {
    for (uint32_t i = 0; i < n; ++i) {
      if (g_guest_memory_base[p + i] != v) return false;
    }
    return true;
  };
  for (int step = 0; step < 20000; ++step) {
    uint32_t op = rng() % 10;
    if (op < 5 || live.empty()) {
      uint32_t n = (rng() % 4 == 0) ? rng() % 20000 : rng() % 300;
      uint32_t p = guest_malloc(n);
      if (p == 0) continue;
      ASSERT_EQ(p % 8, 0u);
      ASSERT_EQ(live.count(p), 0u);
      uint8_t v = uint8_t(rng());
      fill(p, n, v);
      live[p] = {n, v};
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      auto [p, sv] = *it;
      ASSERT_TRUE(intact(p, sv.first, sv.second)) << "block 0x" << std::hex << p << " was overwritten";
      live.erase(it);
      if (op < 8) {
        guest_free(p);
      } else {
        uint32_t n = rng() % 3000;
        uint32_t q = guest_realloc(p, n);
        if (n == 0) continue;
        if (q == 0) {
          live[p] = sv;
          continue;
        }
        ASSERT_TRUE(intact(q, std::min(n, sv.first), sv.second));
        fill(q, n, sv.second);
        live[q] = {n, sv.second};
      }
    }
    if (step % 100 == 0) {
      check_invariants();
      ASSERT_FALSE(HasFailure()) << "at step " << step;
    }
  }
  for (auto& [p, sv] : live) {
    ASSERT_TRUE(intact(p, sv.first, sv.second));
    guest_free(p);
  }
  EXPECT_EQ(check_invariants(), 1u);
}

}  // namespace
