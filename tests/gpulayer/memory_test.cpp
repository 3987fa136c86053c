// The free space of a device memory block: a placement takes the smallest range that holds
// it at its alignment, leaves the rest of that range free, and a freed range merges with
// its free neighbours, so that a block whose allocations are all freed is one range again.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "gpulayer/gpu_layer_internal.h"

namespace vd::gpu {
namespace {

using Ranges = std::map<VkDeviceSize, VkDeviceSize>;

// Free ranges made by taking the whole block in pieces and giving back the marked ones.
LayerFreeRanges holes(VkDeviceSize block, const std::vector<std::pair<VkDeviceSize, bool>>& pieces) {
  LayerFreeRanges f;
  f.reset(block);
  std::vector<std::pair<VkDeviceSize, VkDeviceSize>> back;
  for (auto [size, freed] : pieces) {
    VkDeviceSize at = 0;
    EXPECT_TRUE(f.take(size, 1, &at));
    if (freed) back.push_back({at, size});
  }
  for (auto [at, size] : back) f.give(at, size);
  return f;
}

TEST(MemoryRanges, APlacementTakesTheSmallestRangeThatHoldsItAligned) {
  struct Case {
    const char* what;
    std::vector<std::pair<VkDeviceSize, bool>> pieces;  // block 1000, taken in order; true: given back
    VkDeviceSize size, alignment;
    bool placed;
    VkDeviceSize offset;
    Ranges after;
  };
  const Case cases[] = {
      {"the whole block", {}, 1000, 1, true, 0, {}},
      {"from the front of the block", {}, 100, 1, true, 0, {{100, 900}}},
      {"more than the block", {}, 1001, 1, false, 0, {{0, 1000}}},
      {"a smaller later hole before a bigger earlier one",
       {{200, true}, {100, false}, {50, true}, {650, false}}, 40, 1, true, 300, {{0, 200}, {340, 10}}},
      {"an exact fit leaves no range", {{200, true}, {100, false}, {50, true}, {650, false}}, 50, 1, true, 300,
       {{0, 200}}},
      {"of equal holes the lowest", {{60, true}, {100, false}, {60, true}, {780, false}}, 60, 1, true, 0,
       {{160, 60}}},
      {"the alignment gap before the placement stays free", {{10, false}, {990, true}}, 100, 64, true, 64,
       {{10, 54}, {164, 836}}},
      // The 50-byte hole at 210 holds 40 bytes but not at a multiple of 64; the 120 at 300 does.
      {"a hole big enough but not at the alignment is passed over",
       {{210, false}, {50, true}, {40, false}, {120, true}, {580, false}}, 40, 64, true, 320,
       {{210, 50}, {300, 20}, {360, 60}}},
      {"no hole holds it", {{100, false}, {50, true}, {100, false}, {50, true}, {700, false}}, 60, 1, false, 0,
       {{100, 50}, {250, 50}}},
  };
  for (const Case& c : cases) {
    LayerFreeRanges f = holes(1000, c.pieces);
    VkDeviceSize at = 12345;
    EXPECT_EQ(f.take(c.size, c.alignment, &at), c.placed) << c.what;
    if (c.placed) {
      EXPECT_EQ(at, c.offset) << c.what;
    }
    EXPECT_EQ(f.by_offset(), c.after) << c.what;
  }
}

TEST(MemoryRanges, AFreedRangeMergesWithTheFreeRangesItTouches) {
  struct Case {
    const char* what;
    std::vector<bool> freed_first;  // ten pieces of 100 at 0, 100, ...: given back before piece 5
    Ranges after;
  };
  const Case cases[] = {
      {"no free neighbour", {false, false, false, false, false, false, false, false, false, false},
       {{500, 100}}},
      {"the one before", {false, false, false, false, true, false, false, false, false, false}, {{400, 200}}},
      {"the one after", {false, false, false, false, false, false, true, false, false, false}, {{500, 200}}},
      {"both", {false, false, false, true, true, false, true, true, false, false}, {{300, 500}}},
      {"a gap of one piece keeps them apart", {false, false, false, true, false, false, false, true, false, false},
       {{300, 100}, {500, 100}, {700, 100}}},
  };
  for (const Case& c : cases) {
    LayerFreeRanges f;
    f.reset(1000);
    for (int i = 0; i < 10; i++) {
      VkDeviceSize at = 0;
      ASSERT_TRUE(f.take(100, 1, &at));
      ASSERT_EQ(at, VkDeviceSize(100 * i));
    }
    for (int i = 0; i < 10; i++)
      if (c.freed_first[size_t(i)]) f.give(VkDeviceSize(100 * i), 100);
    f.give(500, 100);
    EXPECT_EQ(f.by_offset(), c.after) << c.what;
  }
}

// Random placements and frees against a byte map of the block: every placement lies inside
// the block at its alignment over free bytes only, a placement is refused only when no
// free range could hold it, the ranges are always the block's free bytes with no two
// touching, and once everything is freed the block is one range again.
TEST(MemoryRanges, RandomPlacementsAndFreesMatchAByteMap) {
  constexpr VkDeviceSize kBlock = 4096;
  auto free_runs = [](const std::vector<bool>& used) {
    Ranges runs;
    for (VkDeviceSize b = 0; b < kBlock; b++) {
      if (used[b]) continue;
      VkDeviceSize e = b;
      while (e < kBlock && !used[e]) e++;
      runs[b] = e - b;
      b = e;
    }
    return runs;
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 20; round++) {
    LayerFreeRanges f;
    f.reset(kBlock);
    std::vector<bool> used(kBlock, false);
    std::vector<std::pair<VkDeviceSize, VkDeviceSize>> live;
    for (int step = 0; step < 400; step++) {
      if (!live.empty() && rng() % 3 == 0) {
        const size_t i = rng() % live.size();
        const auto [at, size] = live[i];
        live.erase(live.begin() + long(i));
        f.give(at, size);
        for (VkDeviceSize b = at; b < at + size; b++) used[b] = false;
      } else {
        const VkDeviceSize size = 1 + rng() % 300, alignment = VkDeviceSize(1) << (rng() % 8);
        bool possible = false;
        for (const auto& [run, bytes] : free_runs(used)) {
          const VkDeviceSize start = (run + alignment - 1) / alignment * alignment;
          possible = possible || start + size <= run + bytes;
        }
        VkDeviceSize at = 0;
        const bool placed = f.take(size, alignment, &at);
        ASSERT_EQ(placed, possible) << "round " << round << " step " << step << ": " << size << " at " << alignment;
        if (!placed) continue;
        ASSERT_EQ(at % alignment, 0u);
        ASSERT_LE(at + size, kBlock);
        for (VkDeviceSize b = at; b < at + size; b++) {
          ASSERT_FALSE(used[b]) << "byte " << b << " placed twice";
          used[b] = true;
        }
        live.push_back({at, size});
      }
      ASSERT_EQ(f.by_offset(), free_runs(used)) << "round " << round << " step " << step;
    }
    for (const auto& [at, size] : live) f.give(at, size);
    EXPECT_EQ(f.by_offset(), (Ranges{{0, kBlock}}));
  }
}

}  // namespace
}  // namespace vd::gpu
