// GPU layer: the device's descriptor sets of fragment samplers, one per distinct list of
// (texture, sampler) pairs, written once and bound by every draw that uses that list.
// A draw that changes its textures thus costs a lookup, not a set allocation and write.
//  - A set is dropped when one of its textures or samplers is destroyed. That happens only
//    once no unfinished command buffer uses the object, and every command buffer that bound
//    the set noted all of its objects, so none can still use the set.
//  - At kSamplerSetLimit sets, the sets with a texture or sampler that no recording or
//    unfinished command buffer uses are dropped (for the same reason, none of those can use
//    the set); when every set may be in use, the draw gets a set of its command buffer's own.
#include <cstring>
#include <unordered_map>

#include "gpulayer/gpu_layer_internal.h"

namespace vd::gpu {

namespace {

constexpr uint32_t kSamplerSetLimit = 4096;
constexpr uint32_t kSamplerSetsPerCachePool = 256;

struct SetKey {
  uint32_t count = 0;
  GpuLayerTextureSamplerBinding bindings[kGpuLayerMaxFragmentSamplers] = {};
  bool operator==(const SetKey& o) const {
    return count == o.count && std::memcmp(bindings, o.bindings, count * sizeof bindings[0]) == 0;
  }
};

struct SetKeyHash {
  size_t operator()(const SetKey& k) const {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ k.count;
    for (uint32_t i = 0; i < k.count; i++) {
      h = (h ^ reinterpret_cast<uintptr_t>(k.bindings[i].texture)) * 0x100000001B3ull;
      h = (h ^ reinterpret_cast<uintptr_t>(k.bindings[i].sampler)) * 0x100000001B3ull;
    }
    return size_t(h ^ (h >> 29));
  }
};

struct CachedSet {
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
};

}  // namespace

struct LayerSamplerSets {
  std::unordered_map<SetKey, CachedSet, SetKeyHash> sets;
  std::vector<VkDescriptorPool> pools;  // the last one has room, or is full
};

namespace {

LayerSamplerSets* cache_of(GpuLayerDevice* d) {
  if (!d->sampler_sets) d->sampler_sets = new LayerSamplerSets;
  return d->sampler_sets;
}

// Counts, on each texture and sampler of the key, the cached sets that name it.
void count_members(const SetKey& key, int delta) {
  for (uint32_t i = 0; i < key.count; i++) {
    key.bindings[i].texture->cached_sets += delta;
    key.bindings[i].sampler->cached_sets += delta;
  }
}

void drop(GpuLayerDevice* d, std::unordered_map<SetKey, CachedSet, SetKeyHash>::iterator it) {
  vkFreeDescriptorSets(d->device, it->second.pool, 1, &it->second.set);
  count_members(it->first, -1);
  d->sampler_sets->sets.erase(it);
}

// Whether a command buffer not yet finished may have bound the set: one that did noted
// every texture and sampler of it.
bool may_be_in_use(const SetKey& key) {
  for (uint32_t i = 0; i < key.count; i++)
    if (key.bindings[i].texture->refs == 0 || key.bindings[i].sampler->refs == 0) return false;
  return true;
}

void drop_idle(GpuLayerDevice* d) {
  layer_reclaim(d, false);
  auto& sets = d->sampler_sets->sets;
  for (auto it = sets.begin(); it != sets.end();) {
    auto next = std::next(it);
    if (!may_be_in_use(it->first)) drop(d, it);
    it = next;
  }
}

bool allocate(GpuLayerDevice* d, uint32_t count, VkDescriptorSet* set, VkDescriptorPool* pool) {
  LayerSamplerSets* c = d->sampler_sets;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (attempt == 1 || c->pools.empty()) {
      VkDescriptorPool fresh = layer_create_sampler_pool(d->device, kSamplerSetsPerCachePool,
                                                         VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT);
      if (fresh == VK_NULL_HANDLE) return false;
      c->pools.push_back(fresh);
    }
    VkDescriptorSetAllocateInfo si{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    si.descriptorPool = c->pools.back();
    si.descriptorSetCount = 1;
    si.pSetLayouts = &d->sampler_set_layouts[count];
    VkResult r = vkAllocateDescriptorSets(d->device, &si, set);
    if (r == VK_SUCCESS) {
      *pool = si.descriptorPool;
      return true;
    }
    if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) {
      layer_set_error("vkAllocateDescriptorSets (sampler sets) failed: %s", layer_vk_result_name(r));
      return false;
    }
    // Earlier pools may have room again after drops; one look through them before a new one.
    for (size_t i = 0; attempt == 0 && i + 1 < c->pools.size(); i++) {
      si.descriptorPool = c->pools[i];
      if (vkAllocateDescriptorSets(d->device, &si, set) == VK_SUCCESS) {
        *pool = si.descriptorPool;
        return true;
      }
    }
  }
  layer_set_error("no descriptor set for %u fragment samplers could be made", count);
  return false;
}

void write_set(GpuLayerDevice* d, VkDescriptorSet set, const GpuLayerTextureSamplerBinding* bindings,
               uint32_t count) {
  VkDescriptorImageInfo images[kGpuLayerMaxFragmentSamplers];
  for (uint32_t i = 0; i < count; i++)
    images[i] = {bindings[i].sampler->sampler, bindings[i].texture->sample_view,
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.dstBinding = 0;
  write.descriptorCount = count;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = images;
  vkUpdateDescriptorSets(d->device, 1, &write, 0, nullptr);
}

}  // namespace

VkDescriptorSet layer_draw_sampler_set(GpuLayerCommandBuffer* cmd, const GpuLayerTextureSamplerBinding* bindings,
                                       uint32_t count) {
  GpuLayerDevice* d = cmd->device;
  LayerSamplerSets* c = cache_of(d);
  SetKey key;
  key.count = count;
  std::memcpy(key.bindings, bindings, count * sizeof bindings[0]);
  auto it = c->sets.find(key);
  if (it != c->sets.end()) return it->second.set;
  if (c->sets.size() >= kSamplerSetLimit) drop_idle(d);
  if (c->sets.size() >= kSamplerSetLimit) {
    // Every cached set is still in use: this draw's set lives as long as its command buffer.
    VkDescriptorSet own = layer_sampler_set(cmd, count);
    if (own) write_set(d, own, bindings, count);
    return own;
  }
  CachedSet entry;
  if (!allocate(d, count, &entry.set, &entry.pool)) return VK_NULL_HANDLE;
  write_set(d, entry.set, bindings, count);
  count_members(key, +1);
  c->sets.emplace(key, entry);
  return entry.set;
}

void layer_sampler_sets_forget(GpuLayerDevice* d, const void* object) {
  LayerSamplerSets* c = d->sampler_sets;
  if (!c) return;
  for (auto it = c->sets.begin(); it != c->sets.end();) {
    auto next = std::next(it);
    const SetKey& k = it->first;
    for (uint32_t i = 0; i < k.count; i++)
      if (k.bindings[i].texture == object || k.bindings[i].sampler == object) {
        drop(d, it);
        break;
      }
    it = next;
  }
}

uint32_t layer_sampler_sets_cached(GpuLayerDevice* d) {
  return d->sampler_sets ? uint32_t(d->sampler_sets->sets.size()) : 0;
}

void layer_sampler_sets_destroy(GpuLayerDevice* d) {
  LayerSamplerSets* c = d->sampler_sets;
  if (!c) return;
  for (VkDescriptorPool pool : c->pools) vkDestroyDescriptorPool(d->device, pool, nullptr);
  delete c;
  d->sampler_sets = nullptr;
}

}  // namespace vd::gpu
