// GPU layer: buffers, transfer buffers (mapped, with cycling), textures, samplers and
// shader modules.
#include <algorithm>
#include <cstring>

#include "gpulayer/gpu_layer_internal.h"

namespace vd::gpu {

namespace {

// Creates and releases the Vulkan objects behind the layer's buffers, transfer buffers, textures,
// samplers and shader modules. The create functions refuse bad input with a message through
// layer_set_error and a null result, and delete what they had half built when a later step fails.
// A buffer record owns a list of backings, and mapping a transfer buffer can move it to an idle or
// new backing when the current one is still referenced. Backings, textures and samplers are handed
// to layer_track once complete and later given up through layer_release, while shader modules sit
// in a device set and are destroyed at once. A new texture also records its first layout
// transition into the device's setup command buffer.
constexpr uint32_t kSpirvMagic = 0x07230203;
// Both copy directions are allowed on every buffer made here: vk_buffer_usage starts from these
// flags, and transfer buffers use them alone.
constexpr VkBufferUsageFlags kTransferUsage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;

// Bits other than vertex and index are dropped silently; gpu_layer_create_buffer has already
// insisted on at least one of those two.
VkBufferUsageFlags vk_buffer_usage(GpuLayerBufferUsage usage) {
  VkBufferUsageFlags flags = kTransferUsage;
  if (usage & kGpuLayerBufferUsageVertex) flags |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (usage & kGpuLayerBufferUsageIndex) flags |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  return flags;
}

VkFilter vk_filter(GpuLayerFilter f) { return f == GpuLayerFilter::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST; }

// Any value not listed, Repeat included, falls through to repeat, so this mapping cannot fail.
VkSamplerAddressMode vk_address(GpuLayerAddressMode m) {
  switch (m) {
    case GpuLayerAddressMode::MirroredRepeat: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case GpuLayerAddressMode::ClampToEdge: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    default: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
  }
}

}  // namespace

// An unlisted value comes back as VK_COMPARE_OP_MAX_ENUM, which is a sentinel and not a usable
// operation. Callers must test for it before passing the result to Vulkan, as
// gpu_layer_create_sampler does.
VkCompareOp layer_vk_compare(GpuLayerCompareOp op) {
  switch (op) {
    case GpuLayerCompareOp::Never: return VK_COMPARE_OP_NEVER;
    case GpuLayerCompareOp::Less: return VK_COMPARE_OP_LESS;
    case GpuLayerCompareOp::Equal: return VK_COMPARE_OP_EQUAL;
    case GpuLayerCompareOp::LessOrEqual: return VK_COMPARE_OP_LESS_OR_EQUAL;
    case GpuLayerCompareOp::Greater: return VK_COMPARE_OP_GREATER;
    case GpuLayerCompareOp::NotEqual: return VK_COMPARE_OP_NOT_EQUAL;
    case GpuLayerCompareOp::GreaterOrEqual: return VK_COMPARE_OP_GREATER_OR_EQUAL;
    case GpuLayerCompareOp::Always: return VK_COMPARE_OP_ALWAYS;
    default: return VK_COMPARE_OP_MAX_ENUM;
  }
}

// ---- backings ---------------------------------------------------------------------------

LayerBufferBacking::~LayerBufferBacking() {
  // The buffer goes before the memory it is bound to. The null check lets this also clean up a
  // backing that never got its buffer.
  if (buffer) vkDestroyBuffer(device->device, buffer, nullptr);
  layer_free(device, memory);
}

// Makes one VkBuffer with its own memory range and hands it to layer_track. Until that call
// nothing else knows the backing, so the failure paths delete it directly; afterwards it must be
// given up through layer_release. Returns null on failure.
LayerBufferBacking* layer_make_backing(GpuLayerDevice* d, VkDeviceSize size, VkBufferUsageFlags usage,
                                       bool host_visible, bool host_cached) {
  auto* b = new LayerBufferBacking;
  b->device = d;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkResult r = vkCreateBuffer(d->device, &info, nullptr, &b->buffer);
  if (r != VK_SUCCESS) {
    layer_set_error("vkCreateBuffer(%llu) failed: %s", static_cast<unsigned long long>(size),
                    layer_vk_result_name(r));
    delete b;
    return nullptr;
  }
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(d->device, b->buffer, &req);
  // Coherence is required along with visibility because gpu_layer_unmap_transfer_buffer does no
  // flush; with non-coherent memory, CPU writes might not reach the GPU.
  VkMemoryPropertyFlags wanted = host_visible ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT
                                              : 0;
  // Cached memory makes CPU reads fast, which matters for downloads. It is passed as a preference,
  // separately from the required flags, as is device-local memory for buffers the CPU does not
  // touch.
  VkMemoryPropertyFlags preferred =
      host_visible ? (host_cached ? VK_MEMORY_PROPERTY_HOST_CACHED_BIT : 0) : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  if (!layer_allocate(d, req, wanted, preferred, true, &b->memory)) {
    delete b;
    return nullptr;
  }
  vkBindBufferMemory(d->device, b->buffer, b->memory.memory, b->memory.offset);
  // A buffer not asked to be host visible reports no pointer, even if the memory it landed in
  // happens to be mapped.
  b->mapped = host_visible ? b->memory.mapped : nullptr;
  layer_track(d, b);
  return b;
}

// Picks the backing to use next and makes it current. The list must not be empty and current must
// index into it. Contents are not carried over when the backing changes, so a caller that cycles
// has to write again everything it needs. Returns null only if a new backing was needed and could
// not be made, in which case current stays as it was.
LayerBufferBacking* layer_cycle_backing(std::vector<LayerBufferBacking*>& backings, size_t& current, uint32_t* busy,
                                        bool cycle, GpuLayerDevice* d, VkDeviceSize size, VkBufferUsageFlags usage,
                                        bool host_visible, bool host_cached) {
  // Without cycle the current backing is returned even while it is referenced, so the caller must
  // know that overwriting it does no harm.
  if (!cycle || backings[current]->refs == 0) return backings[current];
  // When the GPU runs behind, every backing is busy and the count says so without a walk.
  // Otherwise the search starts after the current one: the backings fall idle in the
  // order they were used, so the next is the oldest and mostly idle already.
  if (*busy < backings.size())
    for (size_t step = 1; step < backings.size(); step++) {
      // The walk wraps round and leaves out the current backing, already known to be referenced.
      // With 3 backings and current 2, it tries 0 and then 1.
      const size_t i = (current + step) % backings.size();
      if (backings[i]->refs == 0) {
        current = i;
        return backings[i];
      }
    }
  // The list grows by one whenever no backing is idle, and shrinks only when the whole record is
  // released. Size and usage must match the earlier backings, since any of them may become current
  // later.
  LayerBufferBacking* fresh = layer_make_backing(d, size, usage, host_visible, host_cached);
  if (!fresh) return nullptr;
  // Every backing of a record has to point at the same counter, or the shortcut above would
  // compare a wrong count with the list size.
  fresh->in_use_count = busy;
  backings.push_back(fresh);
  current = backings.size() - 1;
  return fresh;
}

// ---- buffers ----------------------------------------------------------------------------

namespace {

// Buffers and transfer buffers: a record over its first backing, kept in the device's set
// until it is released with every backing it came to have.
template <class Record, class Info>
Record* new_buffer_record(GpuLayerDevice* d, const Info* info, LayerBufferBacking* first,
                          std::unordered_set<Record*> GpuLayerDevice::*set) {
  // The first backing must be non-null, so callers check it beforehand. The record takes over
  // responsibility for releasing it.
  auto* buffer = new Record;
  buffer->device = d;
  buffer->usage = info->usage;
  buffer->size = info->size;
  // The counter is a member of the record, so this pointer is valid only as long as the record
  // lives; release_buffer_record clears it.
  first->in_use_count = &buffer->busy;
  buffer->backings.push_back(first);
  (d->*set).insert(buffer);
  return buffer;
}

template <class Record>
void release_buffer_record(GpuLayerDevice* d, Record* buffer, std::unordered_set<Record*> GpuLayerDevice::*set) {
  // Releasing null is a silent no-op and sets no error, unlike the create functions.
  if (!d || !buffer) return;
  (d->*set).erase(buffer);
  for (LayerBufferBacking* b : buffer->backings) {
    // The counter dies with the record deleted below, while a backing still referenced by recorded
    // work may live on. Clearing the pointer before the release keeps that backing from touching
    // freed memory.
    b->in_use_count = nullptr;
    layer_release(b);
  }
  delete buffer;
}

}  // namespace


// Makes a buffer without a CPU pointer, so its contents have to arrive by GPU copies, which its
// transfer usage permits.
GpuLayerBuffer* gpu_layer_create_buffer(GpuLayerDevice* d, const GpuLayerBufferCreateInfo* info) {
  if (!d || !info) {
    layer_set_error("gpu_layer_create_buffer: no device or no create info");
    return nullptr;
  }
  if (info->size == 0) {
    layer_set_error("a buffer of 0 bytes was asked for");
    return nullptr;
  }
  if (!(info->usage & (kGpuLayerBufferUsageVertex | kGpuLayerBufferUsageIndex))) {
    layer_set_error("a buffer needs vertex or index usage (usage 0x%x)", info->usage);
    return nullptr;
  }
  LayerBufferBacking* b = layer_make_backing(d, info->size, vk_buffer_usage(info->usage), false, false);
  if (!b) return nullptr;
  return new_buffer_record(d, info, b, &GpuLayerDevice::buffers);
}

void gpu_layer_release_buffer(GpuLayerDevice* d, GpuLayerBuffer* buffer) {
  release_buffer_record(d, buffer, &GpuLayerDevice::buffers);
}

GpuLayerTransferBuffer* gpu_layer_create_transfer_buffer(GpuLayerDevice* d,
                                                         const GpuLayerTransferBufferCreateInfo* info) {
  if (!d || !info) {
    layer_set_error("gpu_layer_create_transfer_buffer: no device or no create info");
    return nullptr;
  }
  if (info->size == 0) {
    layer_set_error("a transfer buffer of 0 bytes was asked for");
    return nullptr;
  }
  // Uploads and downloads differ only in the preference for cached memory; the Vulkan usage flags
  // are the same.
  bool download = info->usage == GpuLayerTransferUsage::Download;
  LayerBufferBacking* b = layer_make_backing(d, info->size, kTransferUsage, true, download);
  if (!b) return nullptr;
  return new_buffer_record(d, info, b, &GpuLayerDevice::transfer_buffers);
}

void gpu_layer_release_transfer_buffer(GpuLayerDevice* d, GpuLayerTransferBuffer* buffer) {
  release_buffer_record(d, buffer, &GpuLayerDevice::transfer_buffers);
}

// Returns the start of the chosen backing's memory, or null on failure. After a call that cycles,
// a pointer from an earlier map may belong to a different backing, so callers should use the
// newest one.
void* gpu_layer_map_transfer_buffer(GpuLayerDevice* d, GpuLayerTransferBuffer* buffer, bool cycle) {
  if (!d || !buffer) {
    layer_set_error("gpu_layer_map_transfer_buffer: no device or no transfer buffer");
    return nullptr;
  }
  // Runs before the backing is chosen, so that any reference it drops is already gone when refs
  // and the busy count are read.
  layer_reclaim(d, false);
  LayerBufferBacking* b = layer_cycle_backing(buffer->backings, buffer->current, &buffer->busy, cycle, d, buffer->size,
                                              kTransferUsage, true,
                                              buffer->usage == GpuLayerTransferUsage::Download);
  return b ? b->mapped : nullptr;
}

void gpu_layer_unmap_transfer_buffer(GpuLayerDevice*, GpuLayerTransferBuffer*) {
  // Transfer memory is host-coherent and stays mapped; nothing to flush.
}

// ---- textures ---------------------------------------------------------------------------

GpuLayerTexture::~GpuLayerTexture() {
  // Cached sampler sets that name this texture are forgotten first, then the views go, then the
  // image they were made from, and last the memory. The image of a swapchain texture is left alone
  // because the swapchain owns it.
  VkDevice vk = device->device;
  if (cached_sets) layer_sampler_sets_forget(device, this);
  for (const auto& v : attachment_views) vkDestroyImageView(vk, v.view, nullptr);
  if (sample_view) vkDestroyImageView(vk, sample_view, nullptr);
  if (!swapchain && image) vkDestroyImage(vk, image, nullptr);
  layer_free(device, memory);
}

// Checks the request, then builds image, memory and optional sampling view in that order. The
// checks come first so that a refused request leaves nothing to undo. Until layer_track is called,
// a failure deletes the texture and its destructor frees whatever parts exist.
GpuLayerTexture* gpu_layer_create_texture(GpuLayerDevice* d, const GpuLayerTextureCreateInfo* info) {
  if (!d || !info) {
    layer_set_error("gpu_layer_create_texture: no device or no create info");
    return nullptr;
  }
  const LayerFormatInfo* f = layer_format_info(info->format);
  if (!f) {
    layer_set_error("texture format %u is not one this layer has", static_cast<unsigned>(info->format));
    return nullptr;
  }
  bool cube = info->type == GpuLayerTextureType::Cube;
  uint32_t layers = cube ? 6 : 1;
  if (info->width == 0 || info->height == 0) {
    layer_set_error("a %ux%u texture was asked for", info->width, info->height);
    return nullptr;
  }
  // A cube must state its 6 faces explicitly; a layer count of 0 or 1 is refused here, though both
  // are accepted for a 2D texture.
  if (cube && (info->width != info->height || info->layer_count_or_depth != 6)) {
    layer_set_error("a cube texture must be square with 6 layers (%ux%u, %u layers)", info->width, info->height,
                    info->layer_count_or_depth);
    return nullptr;
  }
  uint32_t max_edge = cube ? d->properties.limits.maxImageDimensionCube : d->properties.limits.maxImageDimension2D;
  if (info->width > max_edge || info->height > max_edge) {
    layer_set_error("a %ux%u texture is larger than the device's %u", info->width, info->height, max_edge);
    return nullptr;
  }
  if (!cube && info->layer_count_or_depth > 1) {
    layer_set_error("2D array textures are not supported (%u layers)", info->layer_count_or_depth);
    return nullptr;
  }
  if (info->sample_count > 1) {
    layer_set_error("multisampled textures are not supported");
    return nullptr;
  }
  // Counts the halvings of the longer edge down to 1, plus the full-size level. A 256x64 texture
  // takes 8 halvings, so at most 9 levels; a 1x1 texture has exactly 1.
  uint32_t max_levels = 1;
  for (uint32_t e = std::max(info->width, info->height); e > 1; e >>= 1) max_levels++;
  // A level count of 0 means one level, not a full chain.
  uint32_t levels = info->num_levels ? info->num_levels : 1;
  if (levels > max_levels) {
    layer_set_error("%u mip levels asked for a %ux%u texture (at most %u)", levels, info->width, info->height,
                    max_levels);
    return nullptr;
  }
  if (!gpu_layer_texture_supports_format(d, info->format, info->type, info->usage)) {
    layer_set_error("the device cannot make a %s %s texture with usage 0x%x", f->name, cube ? "cube" : "2D",
                    info->usage);
    return nullptr;
  }
  if ((info->usage & kGpuLayerTextureUsageDepthStencilTarget) && levels > 1) {
    layer_set_error("depth targets have one mip level");
    return nullptr;
  }

  // Copies in and out are permitted for every texture, whatever the caller asked for. That also
  // makes the transfer layout below valid as the fallback resting layout.
  VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (info->usage & kGpuLayerTextureUsageSampler) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (info->usage & kGpuLayerTextureUsageColorTarget) usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (info->usage & kGpuLayerTextureUsageDepthStencilTarget) usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;

  auto* t = new GpuLayerTexture;
  t->device = d;
  t->info = *info;
  // The stored copy holds the settled values, so a request with 0 levels and 0 layers reads back
  // as 1 and 1.
  t->info.num_levels = levels;
  t->info.layer_count_or_depth = layers;
  t->format = f;
  t->aspect = f->depth ? (VK_IMAGE_ASPECT_DEPTH_BIT | (f->stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0))
                       : VK_IMAGE_ASPECT_COLOR_BIT;
  // The resting layout is where the texture is taken at creation. The order of the tests matters
  // when usages are combined: a colour target that is also sampled rests in the shader-read
  // layout, not the attachment one.
  if (info->usage & kGpuLayerTextureUsageSampler)
    t->resting = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  else if (info->usage & kGpuLayerTextureUsageColorTarget)
    t->resting = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  else if (info->usage & kGpuLayerTextureUsageDepthStencilTarget)
    t->resting = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  else
    t->resting = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;

  VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  // Vulkan demands this flag, along with 6 layers and a square extent, before a cube view can be
  // made of a 2D image.
  ici.flags = cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
  ici.imageType = VK_IMAGE_TYPE_2D;
  ici.format = f->vk;
  ici.extent = {info->width, info->height, 1};
  ici.mipLevels = levels;
  ici.arrayLayers = layers;
  ici.samples = VK_SAMPLE_COUNT_1_BIT;
  ici.tiling = VK_IMAGE_TILING_OPTIMAL;
  ici.usage = usage;
  ici.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkResult r = vkCreateImage(d->device, &ici, nullptr, &t->image);
  if (r != VK_SUCCESS) {
    layer_set_error("vkCreateImage(%ux%u %s) failed: %s", info->width, info->height, f->name,
                    layer_vk_result_name(r));
    // The handle is undefined after a failed create, so it is reset to keep the destructor from
    // destroying it.
    t->image = VK_NULL_HANDLE;
    delete t;
    return nullptr;
  }
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(d->device, t->image, &req);
  if (!layer_allocate(d, req, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, false, &t->memory)) {
    delete t;
    return nullptr;
  }
  vkBindImageMemory(d->device, t->image, t->memory.memory, t->memory.offset);
  // Only textures with sampler usage get this view, because the image lacks the sampled usage bit
  // otherwise. It covers all levels and layers.
  if (info->usage & kGpuLayerTextureUsageSampler) {
    VkImageViewCreateInfo v{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    v.image = t->image;
    v.viewType = cube ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_2D;
    v.format = f->vk;
    // Sampling a depth-stencil format reads its depth.
    v.subresourceRange = {f->depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT) : t->aspect, 0, levels, 0, layers};
    r = vkCreateImageView(d->device, &v, nullptr, &t->sample_view);
    if (r != VK_SUCCESS) {
      layer_set_error("vkCreateImageView failed: %s", layer_vk_result_name(r));
      t->sample_view = VK_NULL_HANDLE;
      delete t;
      return nullptr;
    }
  }
  // Fetched before tracking, so that a failure here can still delete the texture directly.
  GpuLayerCommandBuffer* setup = layer_setup_command_buffer(d);
  if (!setup) {
    delete t;
    return nullptr;
  }
  layer_track(d, t);
  // The transition below makes the setup command buffer refer to the image, so the use is noted to
  // tie the texture to that work.
  layer_note_use(setup, t);
  // Starting from the undefined layout means the old contents need not be kept, so the pixels hold
  // nothing meaningful until something writes them.
  layer_transition(setup->cb, t, VK_IMAGE_LAYOUT_UNDEFINED, t->resting);
  setup->has_work = true;
  return t;
}

void gpu_layer_release_texture(GpuLayerDevice* d, GpuLayerTexture* texture) {
  if (!d || !texture) return;
  if (texture->swapchain) {
    layer_set_error("a swapchain texture belongs to its window and cannot be released");
    return;
  }
  // The texture is not deleted directly because recorded work may still refer to it; its creation
  // alone already noted one use in the setup command buffer.
  layer_release(texture);
}

// ---- samplers ---------------------------------------------------------------------------

GpuLayerSampler::~GpuLayerSampler() {
  // Cached sets naming this sampler are forgotten before the handle is destroyed, as in the
  // texture destructor.
  if (cached_sets) layer_sampler_sets_forget(device, this);
  if (sampler) vkDestroySampler(device->device, sampler, nullptr);
}

GpuLayerSampler* gpu_layer_create_sampler(GpuLayerDevice* d, const GpuLayerSamplerCreateInfo* info) {
  if (!d || !info) {
    layer_set_error("gpu_layer_create_sampler: no device or no create info");
    return nullptr;
  }
  // Fields not set below stay zero, so comparison and anisotropy are off unless switched on, and
  // coordinates are normalized.
  VkSamplerCreateInfo s{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  s.magFilter = vk_filter(info->mag_filter);
  s.minFilter = vk_filter(info->min_filter);
  s.mipmapMode = info->mipmap_mode == GpuLayerMipmapMode::Linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                                 : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  s.addressModeU = vk_address(info->address_mode_u);
  s.addressModeV = vk_address(info->address_mode_v);
  s.addressModeW = vk_address(info->address_mode_w);
  float bias_limit = d->properties.limits.maxSamplerLodBias;
  // Vulkan forbids a bias beyond the device limit in either direction. With a limit of 15, a
  // request of 20 becomes 15 and -20 becomes -15.
  s.mipLodBias = std::clamp(info->mip_lod_bias, -bias_limit, bias_limit);
  // Anisotropy needs the device feature as well as a value above 1; otherwise the request is
  // quietly ignored. A request of 16 on a device limited to 8 gets 8.
  if (info->enable_anisotropy && info->max_anisotropy > 1.0f && d->has_anisotropy) {
    s.anisotropyEnable = VK_TRUE;
    s.maxAnisotropy = std::min(info->max_anisotropy, d->properties.limits.maxSamplerAnisotropy);
  } else {
    s.maxAnisotropy = 1.0f;
  }
  if (info->enable_compare) {
    s.compareEnable = VK_TRUE;
    s.compareOp = layer_vk_compare(info->compare_op);
    // Catches the sentinel layer_vk_compare gives for an unknown operation. Nothing has been
    // allocated yet, so returning is enough.
    if (s.compareOp == VK_COMPARE_OP_MAX_ENUM) {
      layer_set_error("a comparison sampler with an invalid compare op (%u)", static_cast<unsigned>(info->compare_op));
      return nullptr;
    }
  }
  s.minLod = info->min_lod;
  // Vulkan requires the maximum to be no lower than the minimum. A range of 2 to 0 becomes 2 to 2,
  // which pins sampling to level 2.
  s.maxLod = std::max(info->min_lod, info->max_lod);
  // Has no visible effect with the address modes vk_address can return, since none of them clamps
  // to a border.
  s.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  auto* sampler = new GpuLayerSampler;
  sampler->device = d;
  VkResult r = vkCreateSampler(d->device, &s, nullptr, &sampler->sampler);
  if (r != VK_SUCCESS) {
    layer_set_error("vkCreateSampler failed: %s", layer_vk_result_name(r));
    sampler->sampler = VK_NULL_HANDLE;
    delete sampler;
    return nullptr;
  }
  layer_track(d, sampler);
  return sampler;
}

void gpu_layer_release_sampler(GpuLayerDevice* d, GpuLayerSampler* sampler) {
  if (!d || !sampler) return;
  layer_release(sampler);
}

// ---- shaders ----------------------------------------------------------------------------

GpuLayerShader* gpu_layer_create_shader(GpuLayerDevice* d, const GpuLayerShaderCreateInfo* info) {
  if (!d || !info) {
    layer_set_error("gpu_layer_create_shader: no device or no create info");
    return nullptr;
  }
  if (info->format != kGpuLayerShaderFormatSpirv) {
    layer_set_error("shader format 0x%x is not SPIR-V", info->format);
    return nullptr;
  }
  // Copied out bytewise because the code pointer may be unaligned. It stays 0 for null or short
  // input, which then fails the test below.
  uint32_t magic = 0;
  if (info->code && info->code_size >= 20) std::memcpy(&magic, info->code, 4);
  // A SPIR-V module is a run of 32-bit words opening with a five-word header, hence at least 20
  // bytes and a multiple of 4: 22 bytes is refused, 24 passes. The word is compared in host byte
  // order, so a byte-swapped module is refused too. Only the size and first word are checked, not
  // the instructions.
  if (!info->code || info->code_size < 20 || info->code_size % 4 != 0 || magic != kSpirvMagic) {
    layer_set_error("shader code of %zu bytes is not a SPIR-V module", info->code_size);
    return nullptr;
  }
  if (info->num_storage_buffers || info->num_storage_textures) {
    layer_set_error("storage buffers and storage textures are not supported by this layer");
    return nullptr;
  }
  if (info->stage == GpuLayerShaderStage::Vertex && info->num_samplers) {
    layer_set_error("vertex-stage samplers are not supported by this layer");
    return nullptr;
  }
  // The limits are inclusive, so a shader using exactly the maximum of each is accepted.
  if (info->num_samplers > kGpuLayerMaxFragmentSamplers || info->num_uniform_buffers > kGpuLayerMaxUniformSlots) {
    layer_set_error("a shader with %u samplers and %u uniform buffers (at most %u and %u)", info->num_samplers,
                    info->num_uniform_buffers, kGpuLayerMaxFragmentSamplers, kGpuLayerMaxUniformSlots);
    return nullptr;
  }
  // The module is handed over as 32-bit words; copy to be sure of their alignment.
  std::vector<uint32_t> words(info->code_size / 4);
  // The copy only has to last through vkCreateShaderModule, which does not keep the pointer.
  std::memcpy(words.data(), info->code, info->code_size);
  VkShaderModuleCreateInfo m{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  m.codeSize = info->code_size;
  m.pCode = words.data();
  auto* shader = new GpuLayerShader;
  shader->device = d;
  VkResult r = vkCreateShaderModule(d->device, &m, nullptr, &shader->module);
  if (r != VK_SUCCESS) {
    layer_set_error("vkCreateShaderModule failed: %s", layer_vk_result_name(r));
    delete shader;
    return nullptr;
  }
  // A null or empty entry point name falls back to "main".
  shader->entrypoint = info->entrypoint && *info->entrypoint ? info->entrypoint : "main";
  shader->stage = info->stage;
  shader->num_samplers = info->num_samplers;
  shader->num_uniform_buffers = info->num_uniform_buffers;
  d->shaders.insert(shader);
  return shader;
}

// Destroys the module at once, with no reference counting. Vulkan allows this even while pipelines
// built from it are in use, but the shader must not be used to create a pipeline afterwards.
void gpu_layer_release_shader(GpuLayerDevice* d, GpuLayerShader* shader) {
  if (!d || !shader) return;
  d->shaders.erase(shader);
  vkDestroyShaderModule(d->device, shader->module, nullptr);
  delete shader;
}

}  // namespace vd::gpu
