// GPU layer: the host memory the driver takes for command recording. Every command
// recorded costs the driver a few small records, freed again when the command buffer is
// reset; through the general-purpose allocator that is most of a draw's recording time.
// The command pool is given these callbacks instead: small requests come from size-class
// queues of freed blocks, refilled from 64 KiB slabs; large or over-aligned ones go to
// malloc. Slabs are returned when the device goes.
//  - A queue hands its blocks out in the order they were freed, which is the order the
//    reset command buffer had recorded them in: the next recording walks memory forwards,
//    and the block itself is not read to find the next one.
//  - No lock: Vulkan lets a driver call an application's allocator only from the thread
//    making the API call, the pool's calls are externally synchronised, and one thread
//    makes every call of this layer.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpulayer/gpu_layer_internal.h"

namespace vd::gpu {

namespace {

constexpr size_t kHostGrain = 16;                  // class step and the alignment slab blocks keep
constexpr size_t kHostLargest = 1024;              // larger requests go to malloc
constexpr size_t kHostClasses = kHostLargest / kHostGrain;
constexpr size_t kHostSlabBytes = 64 * 1024;
constexpr uint32_t kHostFromMalloc = UINT32_MAX;  // the header's class of a malloc'd block

// Sits just before every block handed out.
struct alignas(kHostGrain) HostHeader {
  uint32_t size_class;  // kHostFromMalloc, or the index of its queue of freed blocks
  uint32_t capacity;    // bytes usable after the header
  void* base;           // what malloc returned (malloc'd blocks only)
};
static_assert(sizeof(HostHeader) == kHostGrain, "the header keeps the blocks' alignment");

// Freed blocks of one size class, oldest first from `head`.
struct FreeQueue {
  std::vector<void*> blocks;
  size_t head = 0;
  void* pop() {
    if (head == blocks.size()) return nullptr;
    void* b = blocks[head++];
    if (head == blocks.size()) blocks.clear(), head = 0;
    return b;
  }
  void push(void* b) {
    if (head > 4096 && head * 2 > blocks.size()) {  // drop the handed-out front now and then
      blocks.erase(blocks.begin(), blocks.begin() + std::ptrdiff_t(head));
      head = 0;
    }
    blocks.push_back(b);
  }
};

}  // namespace

struct LayerHostArena {
  FreeQueue free_blocks[kHostClasses];
  std::vector<void*> slabs;
  uint8_t* bump = nullptr;
  size_t bump_left = 0;
  VkAllocationCallbacks callbacks = {};
};

namespace {

HostHeader* header_of(void* block) { return static_cast<HostHeader*>(block) - 1; }

void* allocate_large(size_t size, size_t alignment) {
  if (alignment < kHostGrain) alignment = kHostGrain;
  if (size > UINT32_MAX - alignment - sizeof(HostHeader)) return nullptr;
  void* base = std::malloc(size + alignment + sizeof(HostHeader));
  if (!base) return nullptr;
  uintptr_t at = (reinterpret_cast<uintptr_t>(base) + sizeof(HostHeader) + alignment - 1) / alignment * alignment;
  void* block = reinterpret_cast<void*>(at);
  *header_of(block) = {kHostFromMalloc, uint32_t(size), base};
  return block;
}

void* VKAPI_CALL host_allocate(void* user, size_t size, size_t alignment, VkSystemAllocationScope) {
  auto* arena = static_cast<LayerHostArena*>(user);
  if (size == 0) size = 1;  // the driver asks for empty arrays too, and expects a block
  if (size > kHostLargest || alignment > kHostGrain) return allocate_large(size, alignment);
  const size_t cls = (size - 1) / kHostGrain;
  const size_t bytes = (cls + 1) * kHostGrain;
  if (void* reused = arena->free_blocks[cls].pop()) return reused;
  if (arena->bump_left < sizeof(HostHeader) + bytes) {
    void* slab = std::malloc(kHostSlabBytes);
    if (!slab) return nullptr;
    arena->slabs.push_back(slab);
    arena->bump = static_cast<uint8_t*>(slab);
    arena->bump_left = kHostSlabBytes;
  }
  void* block = arena->bump + sizeof(HostHeader);
  arena->bump += sizeof(HostHeader) + bytes;
  arena->bump_left -= sizeof(HostHeader) + bytes;
  *header_of(block) = {uint32_t(cls), uint32_t(bytes), nullptr};
  return block;
}

void VKAPI_CALL host_free(void* user, void* block) {
  if (!block) return;
  HostHeader* h = header_of(block);
  if (h->size_class == kHostFromMalloc) {
    std::free(h->base);
    return;
  }
  static_cast<LayerHostArena*>(user)->free_blocks[h->size_class].push(block);
}

void* VKAPI_CALL host_reallocate(void* user, void* block, size_t size, size_t alignment,
                                 VkSystemAllocationScope scope) {
  if (!block) return host_allocate(user, size, alignment, scope);
  if (size == 0) {
    host_free(user, block);
    return nullptr;
  }
  HostHeader* h = header_of(block);
  const bool aligned = reinterpret_cast<uintptr_t>(block) % (alignment ? alignment : 1) == 0;
  if (size <= h->capacity && aligned) return block;
  void* fresh = host_allocate(user, size, alignment, scope);
  if (!fresh) return nullptr;  // the old block stays valid, as the callbacks' contract asks
  std::memcpy(fresh, block, h->capacity < size ? h->capacity : size);
  host_free(user, block);
  return fresh;
}

}  // namespace

LayerHostArena* layer_host_arena_create() {
  auto* arena = new LayerHostArena;
  arena->callbacks.pUserData = arena;
  arena->callbacks.pfnAllocation = host_allocate;
  arena->callbacks.pfnReallocation = host_reallocate;
  arena->callbacks.pfnFree = host_free;
  return arena;
}

void layer_host_arena_destroy(LayerHostArena* arena) {
  if (!arena) return;
  for (void* slab : arena->slabs) std::free(slab);
  delete arena;
}

const VkAllocationCallbacks* layer_host_arena_callbacks(LayerHostArena* arena) {
  return arena ? &arena->callbacks : nullptr;
}

}  // namespace vd::gpu
