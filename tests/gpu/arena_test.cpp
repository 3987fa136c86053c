// The index arena with a recording chunk maker: size classes, shared and dedicated
// chunks, the tail split, last-in-first-out reuse, retirement by frame epoch and the
// chunk limit.
#include <gtest/gtest.h>

#include <vector>

#include "gpu/index_arena.h"

namespace vd::gpu {
namespace {

constexpr uint32_t kMiB = 1u << 20;

struct Maker {
  std::vector<uint32_t> sizes;  // by chunk index
  bool fail = false;
  static int make(void* user, uint32_t index, uint32_t bytes) {
    auto* m = static_cast<Maker*>(user);
    if (m->fail) return 0;
    EXPECT_EQ(index, m->sizes.size());
    m->sizes.push_back(bytes);
    return 1;
  }
};

class RendererArena : public ::testing::Test {
 protected:
  void SetUp() override { arena_ = gpu_index_arena_create(Maker::make, &maker_); }
  void TearDown() override { gpu_index_arena_destroy(arena_); }
  GpuIndexRegion alloc(uint32_t bytes, uint64_t closed = 0) {
    GpuIndexRegion r{~0u, ~0u, ~0u};
    EXPECT_EQ(gpu_index_arena_alloc(arena_, bytes, closed, &r), 1) << bytes << " bytes";
    return r;
  }
  GpuIndexArenaStats stats() {
    GpuIndexArenaStats s;
    gpu_index_arena_stats(arena_, &s);
    return s;
  }
  Maker maker_;
  GpuIndexArena* arena_ = nullptr;
};

TEST_F(RendererArena, SizeClasses) {
  struct Case {
    uint64_t bytes;
    int k;
  } cases[] = {{0, -1},         {1, 0},          {256, 0},           {257, 1},           {512, 1},
               {4 * kMiB, 14},  {4 * kMiB + 1, 15}, {5 * kMiB, 15}, {1ull << 31, 23}, {(1ull << 31) + 1, -1}};
  for (const Case& c : cases) EXPECT_EQ(gpu_index_size_class(c.bytes), c.k) << c.bytes;
}

// Each request in turn and the region it gets from a fresh arena.
TEST_F(RendererArena, RegionsFromSharedAndDedicatedChunks) {
  struct Case {
    uint32_t bytes;
    GpuIndexRegion want;
    uint32_t chunks_after;
  } cases[] = {
      {1, {0, 0, 256}, 1},                // the first shared chunk
      {257, {0, 256, 512}, 1},            // bump on from 256
      {5 * kMiB, {1, 0, 8 * kMiB}, 2},    // class 15: a dedicated chunk of exactly the class size
      {100, {0, 768, 256}, 2},            // the shared chunk is still the bump chunk
  };
  for (const Case& c : cases) {
    const GpuIndexRegion r = alloc(c.bytes);
    EXPECT_EQ(r.chunk, c.want.chunk) << c.bytes;
    EXPECT_EQ(r.offset, c.want.offset) << c.bytes;
    EXPECT_EQ(r.size, c.want.size) << c.bytes;
    EXPECT_EQ(maker_.sizes.size(), c.chunks_after) << c.bytes;
  }
  EXPECT_EQ(maker_.sizes, (std::vector<uint32_t>{8 * kMiB, 8 * kMiB}));
  EXPECT_EQ(stats().regions_handed_out, 4u);
  EXPECT_EQ(stats().bytes_in_chunks, 16ull * kMiB);
}

TEST_F(RendererArena, TheTailOfAFullChunkBecomesFreeRegions) {
  // Fill the first chunk to 768 bytes short of 8 MiB.
  uint32_t used = 0;
  for (uint32_t size = 4 * kMiB; size >= 1024; size /= 2) used += alloc(size).size;
  used += alloc(256).size;
  ASSERT_EQ(used, 8 * kMiB - 768);
  const GpuIndexRegion big = alloc(1 * kMiB);
  EXPECT_EQ(big.chunk, 1u);
  EXPECT_EQ(big.offset, 0u);
  // The 768-byte tail is now a 512 and a 256 region of chunk 0.
  const GpuIndexRegion r512 = alloc(512);
  EXPECT_EQ(r512.chunk, 0u);
  EXPECT_EQ(r512.offset, 8 * kMiB - 768);
  const GpuIndexRegion r256 = alloc(200);
  EXPECT_EQ(r256.chunk, 0u);
  EXPECT_EQ(r256.offset, 8 * kMiB - 256);
  EXPECT_EQ(stats().regions_reused, 2u);
}

TEST_F(RendererArena, RetiredRegionsWaitForTheirFrameThenComeBackLastInFirstOut) {
  const GpuIndexRegion a = alloc(300), b = alloc(300);
  gpu_index_arena_retire(arena_, a, 5);
  gpu_index_arena_retire(arena_, b, 5);
  EXPECT_EQ(stats().regions_waiting, 2u);
  // Frame 5 is still open (closed epoch 4): a fresh region.
  const GpuIndexRegion fresh = alloc(300, 4);
  EXPECT_NE(fresh.offset, a.offset);
  EXPECT_NE(fresh.offset, b.offset);
  EXPECT_EQ(stats().regions_reused, 0u);
  // Frame 5 closed: the last one freed comes back first.
  const GpuIndexRegion first = alloc(300, 5);
  const GpuIndexRegion second = alloc(300, 5);
  EXPECT_EQ(first.offset, b.offset);
  EXPECT_EQ(second.offset, a.offset);
  EXPECT_EQ(stats().regions_reused, 2u);
  EXPECT_EQ(stats().regions_waiting, 0u);
  EXPECT_EQ(stats().regions_retired, 2u);
}

TEST_F(RendererArena, ChunkLimitAndMakerFailure) {
  maker_.fail = true;
  GpuIndexRegion r{};
  EXPECT_EQ(gpu_index_arena_alloc(arena_, 16, 0, &r), 0);
  EXPECT_EQ(stats().chunks_made, 0u);
  maker_.fail = false;
  for (uint32_t i = 0; i < kGpuIndexMaxChunks; ++i) ASSERT_EQ(gpu_index_arena_alloc(arena_, 5 * kMiB, 0, &r), 1);
  EXPECT_EQ(gpu_index_arena_alloc(arena_, 5 * kMiB, 0, &r), 0);  // the 257th chunk
  EXPECT_EQ(gpu_index_arena_alloc(arena_, 16, 0, &r), 0);        // no chunk left for a shared one either
  EXPECT_EQ(gpu_index_arena_alloc(arena_, 0, 0, &r), 0);
  EXPECT_EQ(stats().chunks_made, kGpuIndexMaxChunks);
}

TEST(RendererArenaNone, StatsOfNoArenaAreZero) {
  GpuIndexArenaStats s;
  s.chunks_made = 9;
  gpu_index_arena_stats(nullptr, &s);
  EXPECT_EQ(s.chunks_made, 0u);
  EXPECT_EQ(gpu_index_arena_create(nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace vd::gpu
