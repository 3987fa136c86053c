// The command pool's host allocation callbacks: every block keeps the alignment asked for
// and its bytes, a freed block serves the next request of its size, and reallocation keeps
// the contents across the small and the large (malloc) kinds.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "gpulayer/gpu_layer_internal.h"

namespace vd::gpu {
namespace {

class HostMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    arena_ = layer_host_arena_create();
    cb_ = layer_host_arena_callbacks(arena_);
  }
  void TearDown() override { layer_host_arena_destroy(arena_); }
  void* allocate(size_t size, size_t alignment) {
    return cb_->pfnAllocation(cb_->pUserData, size, alignment, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
  }
  void* reallocate(void* p, size_t size, size_t alignment) {
    return cb_->pfnReallocation(cb_->pUserData, p, size, alignment, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
  }
  void release(void* p) { cb_->pfnFree(cb_->pUserData, p); }
  static void fill(void* p, size_t n, uint8_t seed) {
    for (size_t i = 0; i < n; i++) static_cast<uint8_t*>(p)[i] = uint8_t(seed + i);
  }
  static bool holds(const void* p, size_t n, uint8_t seed) {
    for (size_t i = 0; i < n; i++)
      if (static_cast<const uint8_t*>(p)[i] != uint8_t(seed + i)) return false;
    return true;
  }
  LayerHostArena* arena_ = nullptr;
  const VkAllocationCallbacks* cb_ = nullptr;
};

TEST_F(HostMemoryTest, BlocksKeepTheirAlignmentAndBytesWithoutOverlap) {
  struct Case {
    size_t size, alignment;
  };
  const Case cases[] = {{0, 8}, {1, 1}, {8, 8}, {16, 16}, {17, 8}, {100, 4}, {1024, 16}, {1025, 8},
                        {64, 64}, {200, 256}, {70000, 16}};
  std::vector<std::pair<void*, size_t>> live;
  for (int round = 0; round < 3; round++)
    for (const Case& c : cases) {
      void* p = allocate(c.size, c.alignment);
      ASSERT_NE(p, nullptr) << c.size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.size << " aligned " << c.alignment;
      fill(p, c.size, uint8_t(live.size()));
      live.push_back({p, c.size});
    }
  for (size_t i = 0; i < live.size(); i++) EXPECT_TRUE(holds(live[i].first, live[i].second, uint8_t(i))) << i;
  for (auto& [p, n] : live) release(p);
}

TEST_F(HostMemoryTest, AFreedBlockServesTheNextRequestOfItsSize) {
  std::vector<void*> first;
  for (int i = 0; i < 64; i++) first.push_back(allocate(48, 8));
  std::set<void*> freed(first.begin(), first.end());
  for (void* p : first) release(p);
  // Requests of the same class (33..48 bytes) reuse them; no new memory is taken.
  for (int i = 0; i < 64; i++) {
    void* p = allocate(33 + size_t(i % 16), 8);
    EXPECT_EQ(freed.erase(p), 1u) << "request " << i << " got a block that was not freed";
  }
}

TEST_F(HostMemoryTest, ReallocationKeepsTheBytesAcrossKinds) {
  struct Case {
    size_t from, to;
  };
  const Case cases[] = {{24, 40}, {40, 24}, {100, 5000}, {5000, 100}, {5000, 9000}, {16, 16}, {1000, 1024}};
  for (const Case& c : cases) {
    void* p = allocate(c.from, 8);
    fill(p, c.from, 7);
    void* q = reallocate(p, c.to, 8);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(holds(q, c.from < c.to ? c.from : c.to, 7)) << c.from << " -> " << c.to;
    fill(q, c.to, 9);  // the whole new size is writable
    release(q);
  }
  void* fresh = reallocate(nullptr, 32, 8);  // no old block: a plain allocation
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(reallocate(fresh, 0, 8), nullptr);  // size 0: a free
}

}  // namespace
}  // namespace vd::gpu
