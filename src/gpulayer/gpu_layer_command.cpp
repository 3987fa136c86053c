// GPU layer: command buffers (acquire, submit, cancel, recycling when their fence
// signals), fences, barriers and layout transitions, and the per-command-buffer ring of
// uniform memory behind the push calls.
#include <algorithm>
#include <cstring>

#include "gpulayer/gpu_layer_internal.h"

namespace vd::gpu {

namespace {

// One uniform chunk: data space plus one binding range of padding, so that every dynamic
// offset inside the data space leaves a whole range inside the buffer.
constexpr uint32_t kUniformChunkData = 1u << 20;
constexpr uint32_t kUniformRange = kGpuLayerMaxUniformPushBytes;
// This comes to 1048576 + 16384 = 1064960 bytes. A push at the highest possible offset in the data
// space can therefore still be bound with the full 16384-byte range without running past the
// buffer.
constexpr uint32_t kUniformChunkBytes = kUniformChunkData + kUniformRange;
constexpr uint32_t kSamplerSetsPerPool = 256;

// Rounds v up to a multiple of a by integer division, so a need not be a power of two but must not
// be zero. For example, align_up(100, 64) is 163 / 64 * 64 = 128, and align_up(128, 64) stays 128.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// The fence starts unsignalled, as vkQueueSubmit requires, so layer_reclaim cannot take a record
// for finished before its own submission has completed.
bool make_fence(GpuLayerDevice* d, VkFence* fence) {
  VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkResult r = vkCreateFence(d->device, &info, nullptr, fence);
  if (r != VK_SUCCESS) {
    layer_set_error("vkCreateFence failed: %s", layer_vk_result_name(r));
    return false;
  }
  return true;
}

// Lets go of the swapchain images the command buffer acquired (its present is done or
// will never happen).
void let_go_of_swaps(GpuLayerCommandBuffer* cmd) {
  for (const LayerSwapUse& s : cmd->swaps) s.window->held = false;
  cmd->swaps.clear();
}

// Only the positions are rewound: uniform chunks and sampler pools stay with the record and are
// filled again from the start. Clearing the slots matters because push_uniform compares new data
// with what a slot holds, and bytes from an earlier recording must not count as a match.
void reset_recording_state(GpuLayerCommandBuffer* cmd) {
  cmd->has_work = false;
  cmd->chunk = 0;
  cmd->chunk_used = 0;
  cmd->sampler_pool = 0;
  for (auto& s : cmd->vertex_slots) s = {};
  for (auto& s : cmd->fragment_slots) s = {};
  let_go_of_swaps(cmd);
  cmd->in_render_pass = false;
  cmd->in_copy_pass = false;
}

bool begin_recording(GpuLayerCommandBuffer* cmd) {
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  // Each recording is submitted at most once, since recycle resets the command buffer before the
  // record is used again.
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  VkResult r = vkBeginCommandBuffer(cmd->cb, &begin);
  if (r != VK_SUCCESS) {
    layer_set_error("vkBeginCommandBuffer failed: %s", layer_vk_result_name(r));
    return false;
  }
  return true;
}

GpuLayerCommandBuffer* acquire(GpuLayerDevice* d) {
  // Finished records are collected first, so a new one is allocated only when every existing one
  // is still in use. This keeps the number of records near the peak number in flight.
  layer_reclaim(d, false);
  GpuLayerCommandBuffer* cmd = nullptr;
  if (!d->free_command_buffers.empty()) {
    cmd = d->free_command_buffers.back();
    d->free_command_buffers.pop_back();
  } else {
    cmd = new GpuLayerCommandBuffer;
    cmd->device = d;
    VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    info.commandPool = d->command_pool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkResult r = vkAllocateCommandBuffers(d->device, &info, &cmd->cb);
    if (r != VK_SUCCESS || !make_fence(d, &cmd->fence)) {
      if (r != VK_SUCCESS) layer_set_error("vkAllocateCommandBuffers failed: %s", layer_vk_result_name(r));
      if (cmd->cb) vkFreeCommandBuffers(d->device, d->command_pool, 1, &cmd->cb);
      delete cmd;
      return nullptr;
    }
    // The pass objects are part of the record, so beginning a pass allocates nothing and these
    // back pointers need setting only once.
    cmd->render_pass.cmd = cmd;
    cmd->copy_pass.cmd = cmd;
    d->command_buffers.push_back(cmd);
  }
  reset_recording_state(cmd);
  // Every acquisition gets a new serial, even when the record is reused. A stored serial thus
  // names one recording, and layer_find_submitted cannot confuse it with a later use of the same
  // record.
  cmd->serial = d->next_serial++;
  if (!begin_recording(cmd)) {
    d->free_command_buffers.push_back(cmd);
    return nullptr;
  }
  cmd->state = GpuLayerCommandBuffer::State::Recording;
  return cmd;
}

// Returns a finished (or never submitted) command buffer record to the free list.
void recycle(GpuLayerCommandBuffer* cmd) {
  GpuLayerDevice* d = cmd->device;
  layer_drop_uses(cmd);
  // Resetting a pool frees all its sets in one call. That is allowed only because the GPU has
  // finished with this record or never received it.
  for (VkDescriptorPool pool : cmd->sampler_pools) vkResetDescriptorPool(d->device, pool, 0);
  // A fence handed out to the caller cannot be reset here, because the caller may still query or
  // wait on it. Clearing the owner passes the VkFence to the handle, and gpu_layer_release_fence
  // then destroys it.
  if (cmd->given_fence) {
    // The caller still holds the signalled fence; this record gets a new one.
    cmd->given_fence->owner = nullptr;
    cmd->given_fence = nullptr;
    if (!make_fence(d, &cmd->fence)) cmd->fence = VK_NULL_HANDLE;
  } else if (cmd->state == GpuLayerCommandBuffer::State::Submitted) {
    // The fence must be unsignalled before the next vkQueueSubmit. A record that was never
    // submitted skips this, because its fence was never signalled.
    vkResetFences(d->device, 1, &cmd->fence);
  }
  vkResetCommandBuffer(cmd->cb, 0);
  cmd->state = GpuLayerCommandBuffer::State::Free;
  cmd->internal = false;
  reset_recording_state(cmd);
  // A record whose replacement fence could not be made is not offered for reuse. It stays in
  // command_buffers, so layer_destroy_command_buffers still frees it.
  if (cmd->fence)
    d->free_command_buffers.push_back(cmd);
}

bool queue_submit(GpuLayerCommandBuffer* cmd) {
  GpuLayerDevice* d = cmd->device;
  std::vector<VkSemaphore> waits, signals;
  std::vector<VkPipelineStageFlags> stages;
  for (const LayerSwapUse& s : cmd->swaps) {
    // The acquire semaphore is picked by frame slot, because the image index is not known until
    // the acquire returns. The present semaphore is picked by image, because it may be signalled
    // again only after the presentation engine has given that image back.
    waits.push_back(s.window->acquire_semaphores[s.frame_slot]);
    // Waiting at all stages holds back the entire command buffer, including its layout
    // transitions, until the acquired image is ready.
    stages.push_back(VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    signals.push_back(s.window->present_semaphores[s.image]);
  }
  VkSubmitInfo info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  info.waitSemaphoreCount = static_cast<uint32_t>(waits.size());
  info.pWaitSemaphores = waits.data();
  info.pWaitDstStageMask = stages.data();
  info.commandBufferCount = 1;
  info.pCommandBuffers = &cmd->cb;
  info.signalSemaphoreCount = static_cast<uint32_t>(signals.size());
  info.pSignalSemaphores = signals.data();
  VkResult r = vkQueueSubmit(d->queue, 1, &info, cmd->fence);
  if (r != VK_SUCCESS) {
    layer_set_error("vkQueueSubmit failed: %s", layer_vk_result_name(r));
    // The state is still Recording here, so recycle leaves the unsignalled fence alone and the
    // record can be used again at once.
    let_go_of_swaps(cmd);
    recycle(cmd);
    return false;
  }
  cmd->state = GpuLayerCommandBuffer::State::Submitted;
  d->submitted.push_back(cmd);
  return true;
}

// The set-up command buffer (first layout transitions of new textures) runs before
// anything submitted after those textures were made.
bool flush_setup(GpuLayerDevice* d) {
  GpuLayerCommandBuffer* s = d->setup;
  if (!s) return true;
  // Cleared before anything can fail, so the device never keeps a pointer to a record that has
  // been recycled or submitted. The next call to layer_setup_command_buffer opens a new one.
  d->setup = nullptr;
  VkResult r = vkEndCommandBuffer(s->cb);
  if (r != VK_SUCCESS) {
    layer_set_error("vkEndCommandBuffer failed: %s", layer_vk_result_name(r));
    recycle(s);
    return false;
  }
  return queue_submit(s);
}

bool submit(GpuLayerCommandBuffer* cmd) {
  // The internal set-up record is refused here because only flush_setup may submit it, ahead of
  // the work that depends on it.
  if (!cmd || cmd->state != GpuLayerCommandBuffer::State::Recording || cmd->internal) {
    layer_set_error("submitting a command buffer that is not recording");
    return false;
  }
  // A pass left open is closed here, since Vulkan does not allow a command buffer to end inside a
  // render pass.
  if (cmd->in_copy_pass) gpu_layer_end_copy_pass(&cmd->copy_pass);
  if (cmd->in_render_pass) gpu_layer_end_render_pass(&cmd->render_pass);
  layer_record_present_transitions(cmd);
  VkResult r = vkEndCommandBuffer(cmd->cb);
  if (r != VK_SUCCESS) {
    layer_set_error("vkEndCommandBuffer failed: %s", layer_vk_result_name(r));
    let_go_of_swaps(cmd);
    recycle(cmd);
    return false;
  }
  // The set-up work must reach the queue before this command buffer, whose commands may use
  // textures that get their first layout there. If it fails, this command buffer is dropped rather
  // than run against images in the wrong layout.
  if (!flush_setup(cmd->device)) {
    // The text is copied because gpu_layer_get_error returns a pointer, and layer_set_error may
    // write to the same storage it would be reading from.
    std::string why = gpu_layer_get_error();
    let_go_of_swaps(cmd);
    recycle(cmd);
    layer_set_error("%s", why.c_str());
    return false;
  }
  std::vector<LayerSwapUse> swaps = cmd->swaps;
  if (!queue_submit(cmd)) return false;
  cmd->swaps = swaps;
  // Presenting comes after the submit because it waits on the semaphores that the submission
  // signals.
  layer_present_after_submit(cmd);
  return true;
}

// Makes sure there is a chunk to move to but does not move: push_uniform advances cmd->chunk
// itself. With no chunks, the new one becomes index 0, the current one. With chunk 0 of three in
// use, chunk 1 already exists from an earlier recording and nothing is created.
bool new_uniform_chunk(GpuLayerCommandBuffer* cmd) {
  GpuLayerDevice* d = cmd->device;
  if (cmd->chunk + 1 < cmd->chunks.size()) return true;  // reuse the next chunk
  LayerUniformChunk c;
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = kUniformChunkBytes;
  bi.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  VkResult r = vkCreateBuffer(d->device, &bi, nullptr, &c.buffer);
  if (r != VK_SUCCESS) {
    layer_set_error("uniform memory: vkCreateBuffer failed: %s", layer_vk_result_name(r));
    return false;
  }
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(d->device, c.buffer, &req);
  // Coherent memory makes plain memcpy writes visible to the GPU without a flush, which is why the
  // push path never calls one.
  VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  int type = layer_memory_type(d, req.memoryTypeBits, host, host);
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = static_cast<uint32_t>(type);
  // When no memory type fits, an allocation error is substituted, so this case takes the same
  // clean-up path as a real failure below.
  r = type < 0 ? VK_ERROR_OUT_OF_DEVICE_MEMORY : vkAllocateMemory(d->device, &ai, nullptr, &c.memory);
  void* mapped = nullptr;
  if (r == VK_SUCCESS) {
    vkBindBufferMemory(d->device, c.buffer, c.memory, 0);
    r = vkMapMemory(d->device, c.memory, 0, VK_WHOLE_SIZE, 0, &mapped);
  }
  // The pool holds one set for each possible uniform count from 1 to 4, with as many descriptors
  // as bindings, so 10 descriptors in 4 sets.
  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1 + 2 + 3 + 4};
  VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pi.maxSets = kGpuLayerMaxUniformSlots;
  pi.poolSizeCount = 1;
  pi.pPoolSizes = &size;
  if (r == VK_SUCCESS) r = vkCreateDescriptorPool(d->device, &pi, nullptr, &c.pool);
  if (r != VK_SUCCESS) {
    layer_set_error("uniform memory could not be made: %s", layer_vk_result_name(r));
    if (c.pool) vkDestroyDescriptorPool(d->device, c.pool, nullptr);
    if (c.memory) vkFreeMemory(d->device, c.memory, nullptr);
    vkDestroyBuffer(d->device, c.buffer, nullptr);
    return false;
  }
  c.mapped = static_cast<uint8_t*>(mapped);
  // A binding always spans the full 16384 bytes, even when the push was shorter, so a shader can
  // reach bytes beyond the pushed data. In a newly made chunk those bytes read as zero; a reused
  // chunk keeps what was written before.
  std::memset(c.mapped, 0, kUniformChunkBytes);
  // sets[n] has n bindings, all pointing at the start of the buffer. The real position is supplied
  // as a dynamic offset at bind time, so these sets are written once and never updated for a push
  // or a draw.
  for (uint32_t n = 1; n <= kGpuLayerMaxUniformSlots; n++) {
    VkDescriptorSetAllocateInfo si{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    si.descriptorPool = c.pool;
    si.descriptorSetCount = 1;
    si.pSetLayouts = &d->uniform_set_layouts[n];
    vkAllocateDescriptorSets(d->device, &si, &c.sets[n]);
    VkDescriptorBufferInfo buffers[kGpuLayerMaxUniformSlots];
    VkWriteDescriptorSet writes[kGpuLayerMaxUniformSlots];
    for (uint32_t i = 0; i < n; i++) {
      buffers[i] = {c.buffer, 0, kUniformRange};
      writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      writes[i].dstSet = c.sets[n];
      writes[i].dstBinding = i;
      writes[i].descriptorCount = 1;
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
      writes[i].pBufferInfo = &buffers[i];
    }
    vkUpdateDescriptorSets(d->device, n, writes, 0, nullptr);
  }
  cmd->chunks.push_back(c);
  return true;
}

void push_uniform(GpuLayerCommandBuffer* cmd, LayerUniformSlot* slots, uint32_t slot, const void* data,
                  uint32_t length, const char* stage) {
  if (!cmd || cmd->state != GpuLayerCommandBuffer::State::Recording) {
    layer_set_error("%s uniform push on a command buffer that is not recording", stage);
    return;
  }
  if (slot >= kGpuLayerMaxUniformSlots || !data || length == 0 || length > kGpuLayerMaxUniformPushBytes) {
    layer_set_error("%s uniform push to slot %u of %u bytes (slots 0..%u, 1..%u bytes)", stage, slot, length,
                    kGpuLayerMaxUniformSlots - 1, kGpuLayerMaxUniformPushBytes);
    return;
  }
  // The same bytes as the slot already holds: the bound data stays right, so nothing is
  // copied and the slot's set is not bound again.
  LayerUniformSlot& held = slots[slot];
  // Comparing against the current chunk is valid because every live slot is carried along when the
  // chunk changes, so held.offset always refers to this one.
  if (held.valid && held.length == length && !cmd->chunks.empty() &&
      std::memcmp(cmd->chunks[cmd->chunk].mapped + held.offset, data, length) == 0)
    return;
  uint32_t align = cmd->device->uniform_alignment;
  // Dynamic offsets must be multiples of the device's alignment. chunk_used starts at 0 and grows
  // only by aligned sizes, so every offset taken from it qualifies. With an alignment of 256, a
  // 100-byte push uses up 256 bytes.
  uint32_t need = align_up(length, align);
  const bool fragment = slots == cmd->fragment_slots;
  if (cmd->chunks.empty()) {
    if (!new_uniform_chunk(cmd)) return;
  } else if (cmd->chunk_used + need > kUniformChunkData) {
    // Move to the next chunk, carrying every other live slot along so that one descriptor
    // set (one buffer) serves all slots of a draw.
    if (!new_uniform_chunk(cmd)) return;
    // The old bytes are copied, not moved, because draws already recorded still read them at their
    // old offsets.
    const uint8_t* old = cmd->chunks[cmd->chunk].mapped;
    cmd->chunk++;
    cmd->chunk_used = 0;
    uint8_t* fresh = cmd->chunks[cmd->chunk].mapped;
    // At most seven other slots are carried. Together with the new push they need no more than 8 *
    // 16384 = 131072 bytes of the 1048576, so the new chunk needs no second check for space.
    for (LayerUniformSlot* group : {cmd->vertex_slots, cmd->fragment_slots})
      for (uint32_t i = 0; i < kGpuLayerMaxUniformSlots; i++) {
        LayerUniformSlot& s = group[i];
        // The slot being pushed is left out, since its old contents are about to be replaced.
        if (!s.valid || (group == slots && i == slot)) continue;
        std::memcpy(fresh + cmd->chunk_used, old + s.offset, s.length);
        s.offset = cmd->chunk_used;
        cmd->chunk_used += align_up(s.length, align);
      }
    // Every live slot moved, so both stages' sets are bound again.
    cmd->render_pass.vertex_uniforms_dirty = cmd->render_pass.fragment_uniforms_dirty = true;
  }
  LayerUniformChunk& c = cmd->chunks[cmd->chunk];
  // New data is always appended and never written over a slot's earlier bytes, because the GPU
  // reads them only later, when the recorded draws execute.
  std::memcpy(c.mapped + cmd->chunk_used, data, length);
  slots[slot] = {true, cmd->chunk_used, length};
  cmd->chunk_used += need;
  (fragment ? cmd->render_pass.fragment_uniforms_dirty : cmd->render_pass.vertex_uniforms_dirty) = true;
}

}  // namespace

// ---- barriers ----------------------------------------------------------------------------

void layer_barrier_full(VkCommandBuffer cb) {
  VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  // Host reads are included, with the host stage below, so that data downloaded into mapped memory
  // is visible to the CPU once the fence has signalled.
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                       VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0,
                       nullptr);
}

// Moves every mip level and layer together, so one layout describes the whole texture. Passing
// VK_IMAGE_LAYOUT_UNDEFINED as the old layout lets the driver discard the contents, which suits
// only an image about to be overwritten.
void layer_transition(VkCommandBuffer cb, GpuLayerTexture* t, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = t->image;
  barrier.subresourceRange = {t->aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &barrier);
}

// ---- records ----------------------------------------------------------------------------

GpuLayerCommandBuffer* layer_setup_command_buffer(GpuLayerDevice* d) {
  if (d->setup) return d->setup;
  GpuLayerCommandBuffer* s = acquire(d);
  if (!s) return nullptr;
  // This mark makes the public submit and cancel calls refuse the record. It then stays open,
  // collecting work, until the next submit flushes it.
  s->internal = true;
  d->setup = s;
  return s;
}

// Polls the fence of each submitted record and recycles those that have signalled. With wait set,
// the queue is drained first, so all submitted work has completed by the time the fences are read.
void layer_reclaim(GpuLayerDevice* d, bool wait) {
  if (wait) vkQueueWaitIdle(d->queue);
  std::vector<GpuLayerCommandBuffer*> still;
  std::vector<GpuLayerCommandBuffer*> done;
  for (GpuLayerCommandBuffer* cmd : d->submitted) {
    if (vkGetFenceStatus(d->device, cmd->fence) == VK_SUCCESS)
      done.push_back(cmd);
    else
      still.push_back(cmd);
  }
  // The list is replaced before any recycling starts, so a record never appears as both submitted
  // and free.
  d->submitted.swap(still);
  for (GpuLayerCommandBuffer* cmd : done) recycle(cmd);
}

// Null means the serial is not in flight: it was already reclaimed or has not been submitted. A
// record that is found may still have finished since the last reclaim.
GpuLayerCommandBuffer* layer_find_submitted(GpuLayerDevice* d, uint64_t serial) {
  for (GpuLayerCommandBuffer* cmd : d->submitted)
    if (cmd->serial == serial) return cmd;
  return nullptr;
}

void layer_destroy_command_buffers(GpuLayerDevice* d) {
  // command_buffers holds every record ever made, while the free and submitted lists only point
  // into it, so each record is deleted once, here. The GPU must be idle by now.
  for (GpuLayerCommandBuffer* cmd : d->command_buffers) {
    cmd->used.clear();  // the device destroys every tracked object itself
    for (VkDescriptorPool pool : cmd->sampler_pools) vkDestroyDescriptorPool(d->device, pool, nullptr);
    for (LayerUniformChunk& c : cmd->chunks) {
      vkDestroyDescriptorPool(d->device, c.pool, nullptr);
      vkUnmapMemory(d->device, c.memory);
      vkFreeMemory(d->device, c.memory, nullptr);
      vkDestroyBuffer(d->device, c.buffer, nullptr);
    }
    if (cmd->given_fence) cmd->given_fence->owner = nullptr;
    else if (cmd->fence) vkDestroyFence(d->device, cmd->fence, nullptr);
    vkFreeCommandBuffers(d->device, d->command_pool, 1, &cmd->cb);
    delete cmd;
  }
  d->command_buffers.clear();
  d->free_command_buffers.clear();
  d->submitted.clear();
  d->setup = nullptr;
}

// Binds only what changed since the last draw, in one call where possible. If both uniform sets
// are dirty and a sampler set is already bound, sets 1 to 3 go in one bind, repeating set 2
// unchanged. If the pipeline has no samplers, the gap cannot be filled and sets 1 and 3 are bound
// separately.
bool layer_bind_draw_sets(GpuLayerRenderPass* pass, VkDescriptorSet samplers) {
  GpuLayerCommandBuffer* cmd = pass->cmd;
  GpuLayerGraphicsPipeline* p = pass->pipeline;
  if (!p->vertex_uniforms) pass->vertex_uniforms_dirty = false;
  if (!p->fragment_uniforms) pass->fragment_uniforms_dirty = false;
  const VkDescriptorSet sampler_set = samplers ? samplers : pass->bound_samplers;
  // Sets 1 (vertex uniforms), 2 (fragment samplers) and 3 (fragment uniforms): what must
  // be bound, and what could be bound again unchanged to join two binds into one.
  const bool need[3] = {pass->vertex_uniforms_dirty, samplers != VK_NULL_HANDLE, pass->fragment_uniforms_dirty};
  // Besides saving work, this return guarantees that the two searches below find a needed set and
  // stop inside the array.
  if (!need[0] && !need[1] && !need[2]) return true;
  // A pipeline may declare uniforms before anything has been pushed. It still needs a valid set to
  // bind, so the first chunk is made here.
  if ((p->vertex_uniforms || p->fragment_uniforms) && cmd->chunks.empty() && !new_uniform_chunk(cmd)) return false;
  const bool can[3] = {p->vertex_uniforms > 0, p->fragment_samplers > 0 && sampler_set != VK_NULL_HANDLE,
                       p->fragment_uniforms > 0};
  int lo = 0, hi = 2;
  while (!need[lo]) lo++;
  while (!need[hi]) hi--;
  bool joined = true;
  for (int s = lo; s <= hi; s++) joined = joined && can[s];
  VkDescriptorSet sets[3];
  uint32_t offsets[2 * kGpuLayerMaxUniformSlots];
  // Uniform sets come from the current chunk, which exists once the pipeline has uniforms.
  auto add = [&](int s, uint32_t* count, uint32_t* noffsets) {
    // Vulkan takes the dynamic offsets as one flat list, ordered by set and then by binding. Sets
    // must therefore be added in ascending order, each with exactly as many offsets as its layout
    // has uniform buffers.
    if (s == 0) {
      sets[(*count)++] = cmd->chunks[cmd->chunk].sets[p->vertex_uniforms];
      for (uint32_t i = 0; i < p->vertex_uniforms; i++) offsets[(*noffsets)++] = cmd->vertex_slots[i].offset;
    } else if (s == 1) {
      sets[(*count)++] = sampler_set;
    } else {
      sets[(*count)++] = cmd->chunks[cmd->chunk].sets[p->fragment_uniforms];
      for (uint32_t i = 0; i < p->fragment_uniforms; i++) offsets[(*noffsets)++] = cmd->fragment_slots[i].offset;
    }
  };
  for (int s = lo; s <= hi; s++) {
    // When joined, the inner loop below advances s to hi, so the outer loop runs only once.
    // Otherwise each needed set gets its own bind.
    if (!joined && !need[s]) continue;
    uint32_t count = 0, noffsets = 0;
    const int first = s;
    add(s, &count, &noffsets);
    while (joined && s < hi) add(++s, &count, &noffsets);
    // Index 0 here stands for descriptor set 1, hence the added one; set 0 is never bound.
    vkCmdBindDescriptorSets(cmd->cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p->layout, uint32_t(1 + first), count, sets,
                            noffsets, offsets);
  }
  pass->bound_samplers = sampler_set;
  pass->vertex_uniforms_dirty = pass->fragment_uniforms_dirty = false;
  return true;
}

// A descriptor set for the pass's fragment samplers, from the command buffer's pools.
VkDescriptorPool layer_create_sampler_pool(VkDevice device, uint32_t sets, VkDescriptorPoolCreateFlags flags) {
  // Sized for the worst case, in which every set uses all 16 samplers: 256 sets need 4096
  // descriptors. Sets with fewer samplers leave some of them unused.
  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, sets * kGpuLayerMaxFragmentSamplers};
  VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pi.flags = flags;
  pi.maxSets = sets;
  pi.poolSizeCount = 1;
  pi.pPoolSizes = &size;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkResult r = vkCreateDescriptorPool(device, &pi, nullptr, &pool);
  if (r != VK_SUCCESS) {
    layer_set_error("vkCreateDescriptorPool failed: %s", layer_vk_result_name(r));
    return VK_NULL_HANDLE;
  }
  return pool;
}

// Allocates from the current pool and moves to the next when it is full, creating one only past
// the end of the list. Since recycle resets the pools and rewinds the index, later recordings
// reuse them.
VkDescriptorSet layer_sampler_set(GpuLayerCommandBuffer* cmd, uint32_t count) {
  GpuLayerDevice* d = cmd->device;
  for (;;) {
    if (cmd->sampler_pool == cmd->sampler_pools.size()) {
      VkDescriptorPool pool = layer_create_sampler_pool(d->device, kSamplerSetsPerPool, 0);
      if (pool == VK_NULL_HANDLE) return VK_NULL_HANDLE;
      cmd->sampler_pools.push_back(pool);
    }
    VkDescriptorSetAllocateInfo si{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    si.descriptorPool = cmd->sampler_pools[cmd->sampler_pool];
    si.descriptorSetCount = 1;
    si.pSetLayouts = &d->sampler_set_layouts[count];
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkResult r = vkAllocateDescriptorSets(d->device, &si, &set);
    if (r == VK_SUCCESS) return set;
    // These two results only mean that the pool is full, so the loop goes on with the next one.
    // Anything else is a real failure and ends the search.
    if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) {
      layer_set_error("vkAllocateDescriptorSets failed: %s", layer_vk_result_name(r));
      return VK_NULL_HANDLE;
    }
    cmd->sampler_pool++;
  }
}

// ---- public -----------------------------------------------------------------------------

GpuLayerCommandBuffer* gpu_layer_acquire_command_buffer(GpuLayerDevice* d) {
  if (!d) {
    layer_set_error("gpu_layer_acquire_command_buffer: no device");
    return nullptr;
  }
  return acquire(d);
}

bool gpu_layer_submit_command_buffer(GpuLayerCommandBuffer* cmd) { return submit(cmd); }

GpuLayerFence* gpu_layer_submit_command_buffer_and_acquire_fence(GpuLayerCommandBuffer* cmd) {
  if (!submit(cmd)) return nullptr;
  auto* fence = new GpuLayerFence;
  // The handle shares the record's VkFence instead of owning a copy. If the record is recycled
  // first, the handle takes the fence over; if the handle is released first, the record keeps it.
  fence->fence = cmd->fence;
  fence->owner = cmd;
  cmd->given_fence = fence;
  return fence;
}

bool gpu_layer_cancel_command_buffer(GpuLayerCommandBuffer* cmd) {
  if (!cmd || cmd->state != GpuLayerCommandBuffer::State::Recording || cmd->internal) {
    layer_set_error("cancelling a command buffer that is not recording");
    return false;
  }
  if (cmd->swaps.empty()) {
    recycle(cmd);
    return true;
  }
  // A swapchain image was acquired: present it black rather than leave it unpresented.
  std::vector<LayerSwapUse> swaps = cmd->swaps;
  layer_drop_uses(cmd);
  vkResetCommandBuffer(cmd->cb, 0);
  reset_recording_state(cmd);
  cmd->serial = cmd->device->next_serial++;
  if (!begin_recording(cmd)) return false;
  // reset_recording_state let go of the images, so they are put back and marked held again.
  // Without this, submit would neither wait for them nor present them.
  cmd->swaps = swaps;
  for (const LayerSwapUse& s : swaps) s.window->held = true;
  VkClearColorValue black{};
  black.float32[3] = 1.0f;
  for (const LayerSwapUse& s : swaps) {
    GpuLayerTexture* t = s.window->images[s.image];
    layer_note_use(cmd, t);
    layer_transition(cmd->cb, t, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd->cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    // The image is returned to its resting layout before submit records the transition for
    // presenting.
    layer_transition(cmd->cb, t, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, t->resting);
    // The slot must name the new serial, because the one given at acquisition will never be
    // submitted.
    s.window->slot_serial[s.frame_slot] = cmd->serial;
  }
  return submit(cmd);
}

bool gpu_layer_wait_for_fences(GpuLayerDevice* d, bool wait_all, GpuLayerFence* const* fences, uint32_t count) {
  if (!d || (count && !fences)) {
    layer_set_error("gpu_layer_wait_for_fences: no device or no fences");
    return false;
  }
  std::vector<VkFence> list;
  for (uint32_t i = 0; i < count; i++)
    if (fences[i]) list.push_back(fences[i]->fence);
  // Null handles are skipped, and with nothing left to wait for the call succeeds at once.
  if (list.empty()) return true;
  VkResult r = vkWaitForFences(d->device, static_cast<uint32_t>(list.size()), list.data(), wait_all ? VK_TRUE : VK_FALSE,
                               UINT64_MAX);
  // Reclaiming here does not invalidate the caller's handles, because recycle leaves each
  // handed-out fence with its handle.
  layer_reclaim(d, false);
  if (r != VK_SUCCESS) {
    layer_set_error("vkWaitForFences failed: %s", layer_vk_result_name(r));
    return false;
  }
  return true;
}

bool gpu_layer_query_fence(GpuLayerDevice* d, GpuLayerFence* fence) {
  // Returns false for a null argument as well as for unfinished work. It only polls and recycles
  // nothing.
  return d && fence && vkGetFenceStatus(d->device, fence->fence) == VK_SUCCESS;
}

void gpu_layer_release_fence(GpuLayerDevice* d, GpuLayerFence* fence) {
  if (!d || !fence) return;
  // Releasing before the GPU has finished is allowed: while a record still owns the fence, only
  // the link is cut and the VkFence lives on.
  if (fence->owner)
    fence->owner->given_fence = nullptr;  // the record keeps polling and reusing it
  else
    vkDestroyFence(d->device, fence->fence, nullptr);
  delete fence;
}

void gpu_layer_push_vertex_uniform_data(GpuLayerCommandBuffer* cmd, uint32_t slot, const void* data,
                                        uint32_t length) {
  push_uniform(cmd, cmd ? cmd->vertex_slots : nullptr, slot, data, length, "vertex");
}

void gpu_layer_push_fragment_uniform_data(GpuLayerCommandBuffer* cmd, uint32_t slot, const void* data,
                                          uint32_t length) {
  push_uniform(cmd, cmd ? cmd->fragment_slots : nullptr, slot, data, length, "fragment");
}

}  // namespace vd::gpu
