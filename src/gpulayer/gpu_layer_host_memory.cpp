// GPU layer: the host memory the driver takes for command recording. Every command
// recorded costs the driver a few small records, freed again when the command buffer is
// reset; through the general-purpose allocator that is most of a draw's recording time.
// The command pool is given these callbacks instead: small requests come from size-class
// free lists refilled from 64 KiB slabs (a freed record is reused by the next recording),
// large or over-aligned ones go to malloc. Slabs are returned when the device goes.
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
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
  uint32_t size_class;  // kHostFromMalloc, or the index into the free lists
  uint32_t capacity;    // bytes usable after the header
  void* base;           // what malloc returned (malloc'd blocks only)
};
static_assert(sizeof(HostHeader) == kHostGrain, "the header keeps the blocks' alignment");

struct FreeBlock {
  FreeBlock* next;
};

// A spin lock: the driver may call from its own threads as well as the recording thread,
// but never for long, and a held lock is only ever a handful of instructions.
class HostLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire))
      while (held_.load(std::memory_order_relaxed)) __builtin_ia32_pause();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace

struct LayerHostArena {
  HostLock lock;
  FreeBlock* free_lists[kHostClasses] = {};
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
  std::lock_guard<HostLock> hold(arena->lock);
  if (FreeBlock* f = arena->free_lists[cls]) {
    arena->free_lists[cls] = f->next;
    return f;
  }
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
  auto* arena = static_cast<LayerHostArena*>(user);
  std::lock_guard<HostLock> hold(arena->lock);
  auto* f = static_cast<FreeBlock*>(block);
  f->next = arena->free_lists[h->size_class];
  arena->free_lists[h->size_class] = f;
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
