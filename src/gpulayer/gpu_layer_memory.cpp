// GPU layer: device memory. Drivers allow only a few thousand Vulkan allocations (4096 is
// common), fewer than the renderer's resources, so buffers and textures are placed in
// shared 64 MiB blocks per memory type, best fit with coalescing; large ones get a block
// of their own. Buffers and images never share a block (no granularity padding needed).
// Host-visible blocks are mapped once, for good.
#include <algorithm>

#include "gpulayer/gpu_layer_internal.h"

namespace vd::gpu {

namespace {

constexpr VkDeviceSize kBlockBytes = VkDeviceSize(64) << 20;
constexpr VkDeviceSize kDedicatedAbove = VkDeviceSize(16) << 20;

VkDeviceSize align_up(VkDeviceSize v, VkDeviceSize a) { return a ? (v + a - 1) / a * a : v; }

LayerMemoryBlock* new_block(GpuLayerDevice* d, uint32_t type, VkDeviceSize size, bool linear) {
  VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  info.allocationSize = size;
  info.memoryTypeIndex = type;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkResult r = vkAllocateMemory(d->device, &info, nullptr, &memory);
  if (r != VK_SUCCESS) {
    layer_set_error("allocating %llu bytes of GPU memory failed: %s", static_cast<unsigned long long>(size),
                    layer_vk_result_name(r));
    return nullptr;
  }
  void* mapped = nullptr;
  if (d->memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
    r = vkMapMemory(d->device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    if (r != VK_SUCCESS) {
      vkFreeMemory(d->device, memory, nullptr);
      layer_set_error("mapping GPU memory failed: %s", layer_vk_result_name(r));
      return nullptr;
    }
  }
  auto* b = new LayerMemoryBlock;
  b->memory = memory;
  b->size = size;
  b->mapped = static_cast<uint8_t*>(mapped);
  b->type = type;
  b->linear = linear;
  b->free_ranges.reset(size);
  d->memory_blocks.push_back(b);
  return b;
}

void drop_block(GpuLayerDevice* d, LayerMemoryBlock* b) {
  if (b->mapped) vkUnmapMemory(d->device, b->memory);
  vkFreeMemory(d->device, b->memory, nullptr);
  d->memory_blocks.erase(std::find(d->memory_blocks.begin(), d->memory_blocks.end(), b));
  delete b;
}

// Inside one block; true with the offset on success.
bool place(LayerMemoryBlock* b, VkDeviceSize size, VkDeviceSize alignment, VkDeviceSize* offset) {
  if (!b->free_ranges.take(size, alignment, offset)) return false;
  b->used += size;
  return true;
}

}  // namespace

void LayerFreeRanges::reset(VkDeviceSize size) {
  by_offset_.clear();
  by_size_.clear();
  if (size) add(0, size);
}

void LayerFreeRanges::add(VkDeviceSize offset, VkDeviceSize size) {
  by_offset_.emplace(offset, size);
  by_size_.emplace(size, offset);
}

void LayerFreeRanges::drop(std::map<VkDeviceSize, VkDeviceSize>::iterator it) {
  by_size_.erase({it->second, it->first});
  by_offset_.erase(it);
}

bool LayerFreeRanges::take(VkDeviceSize size, VkDeviceSize alignment, VkDeviceSize* offset) {
  // A range of at least size bytes can still miss by its alignment; the next larger one
  // may not, so the walk goes on through the sizes that are big enough.
  for (auto it = by_size_.lower_bound({size, 0}); it != by_size_.end(); ++it) {
    const VkDeviceSize bytes = it->first, at = it->second;
    const VkDeviceSize start = align_up(at, alignment);
    if (start - at > bytes - size) continue;
    drop(by_offset_.find(at));
    if (start > at) add(at, start - at);
    if (start - at + size < bytes) add(start + size, bytes - (start - at + size));
    *offset = start;
    return true;
  }
  return false;
}

void LayerFreeRanges::give(VkDeviceSize offset, VkDeviceSize size) {
  VkDeviceSize start = offset;
  auto next = by_offset_.lower_bound(offset);
  if (next != by_offset_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      start = prev->first;
      size += prev->second;
      drop(prev);
    }
  }
  if (next != by_offset_.end() && start + size == next->first) {
    size += next->second;
    drop(next);
  }
  add(start, size);
}

bool layer_allocate(GpuLayerDevice* d, const VkMemoryRequirements& req, VkMemoryPropertyFlags wanted,
                    VkMemoryPropertyFlags preferred, bool linear, LayerAllocation* out) {
  int type = layer_memory_type(d, req.memoryTypeBits, wanted, wanted | preferred);
  if (type < 0) {
    layer_set_error("no Vulkan memory type for a %llu-byte resource", static_cast<unsigned long long>(req.size));
    return false;
  }
  // The driver may not be asked for more than the whole heap holds.
  const VkDeviceSize heap = d->memory.memoryHeaps[d->memory.memoryTypes[type].heapIndex].size;
  if (req.size > heap) {
    layer_set_error("a %llu-byte resource is larger than its %llu-byte memory heap",
                    static_cast<unsigned long long>(req.size), static_cast<unsigned long long>(heap));
    return false;
  }
  LayerMemoryBlock* block = nullptr;
  VkDeviceSize offset = 0;
  if (req.size > kDedicatedAbove) {
    block = new_block(d, uint32_t(type), req.size, linear);
    if (!block) return false;
    block->dedicated = true;
    place(block, req.size, 1, &offset);
  } else {
    for (LayerMemoryBlock* b : d->memory_blocks)
      if (!b->dedicated && b->type == uint32_t(type) && b->linear == linear &&
          place(b, req.size, req.alignment, &offset)) {
        block = b;
        break;
      }
    if (!block) {
      block = new_block(d, uint32_t(type), kBlockBytes, linear);
      if (!block) return false;
      place(block, req.size, req.alignment, &offset);
    }
  }
  out->block = block;
  out->memory = block->memory;
  out->offset = offset;
  out->size = req.size;
  out->mapped = block->mapped ? block->mapped + offset : nullptr;
  return true;
}

void layer_free(GpuLayerDevice* d, LayerAllocation& a) {
  LayerMemoryBlock* b = a.block;
  if (!b) return;
  a.block = nullptr;
  b->used -= a.size;
  b->free_ranges.give(a.offset, a.size);
  if (b->used == 0) drop_block(d, b);
}

void layer_free_all_memory(GpuLayerDevice* d) {
  while (!d->memory_blocks.empty()) drop_block(d, d->memory_blocks.back());
}

uint32_t gpu_layer_memory_block_count(GpuLayerDevice* device) {
  return device ? static_cast<uint32_t>(device->memory_blocks.size()) : 0;
}

}  // namespace vd::gpu
