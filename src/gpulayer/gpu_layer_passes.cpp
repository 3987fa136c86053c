// GPU layer: copy passes (uploads and downloads), render passes (targets, viewport,
// scissor, bindings, draws) and blits. Every pass starts and ends with a full barrier and
// returns the textures it touched to their resting layouts.
#include <algorithm>
#include <cstring>

#include "gpulayer/gpu_layer_internal.h"

namespace vd::gpu {

namespace {

// Records copies, draws and blits into a command buffer that is already recording. Copy and render
// passes are records held inside the command buffer itself: a begin call fills one in and hands
// out its address, the calls between work through it, and the end call closes it. At most one pass
// is open at a time, and a blit needs none open. Each command checks its arguments, notes the
// objects it uses so that they outlive the GPU's work, and moves textures with use_layout, whose
// list restore_layouts later undoes. Bindings in a render pass mostly set dirty flags, which
// prepare_draw settles just before a draw.
uint32_t level_extent(uint32_t edge, uint32_t level) { return std::max(1u, edge >> level); }

// The gate for the calls that open a pass or make a blit. An open pass is refused because these
// callers record barriers and layout changes at once, which do not belong inside another pass's
// rendering, and because each kind of pass has a single record per command buffer that a second
// begin would overwrite.
bool recording(GpuLayerCommandBuffer* cmd, const char* what) {
  if (!cmd || cmd->state != GpuLayerCommandBuffer::State::Recording) {
    layer_set_error("%s on a command buffer that is not recording", what);
    return false;
  }
  if (cmd->in_copy_pass || cmd->in_render_pass) {
    layer_set_error("%s while a pass is still open", what);
    return false;
  }
  return true;
}

// Puts the texture in the layout a command needs, remembering it for the pass end.
void use_layout(VkCommandBuffer cb, std::vector<LayerTransitioned>& list, GpuLayerTexture* t, VkImageLayout layout) {
  // A texture has one entry in the list, holding the layout it is in now. One uploaded to and then
  // downloaded from in the same copy pass goes from resting to transfer destination to transfer
  // source, so the second move must start from the entry's layout and not from the resting one.
  for (LayerTransitioned& e : list)
    if (e.texture == t) {
      if (e.layout != layout) {
        layer_transition(cb, t, e.layout, layout);
        e.layout = layout;
      }
      return;
    }
  // The entry is added even when no move was needed; a later command of the pass that wants
  // another layout then finds the right starting point, and the pass end knows to undo it.
  if (t->resting != layout) layer_transition(cb, t, t->resting, layout);
  list.push_back({t, layout});
}

// Undoes use_layout: each texture goes straight from the last layout it was given to its resting
// one, whatever it passed through in between. The list is emptied so that a second call would move
// nothing.
void restore_layouts(VkCommandBuffer cb, std::vector<LayerTransitioned>& list) {
  for (LayerTransitioned& e : list)
    if (e.layout != e.texture->resting) layer_transition(cb, e.texture, e.layout, e.texture->resting);
  list.clear();
}

// A barrier that orders every copy after the pass's writes so far.
void copy_barrier(GpuLayerCopyPass* pass) {
  // The new span is what makes the barrier count: stamps made before it no longer equal
  // pass->span, so copy_hazard stops seeing those writes as pending. Device spans start at 1 and
  // objects at 0, so an object no copy has written never matches.
  layer_barrier_full(pass->cmd->cb);
  pass->span = pass->cmd->device->next_copy_span++;
}

// Orders a copy after an earlier copy of the same pass that wrote what it touches.
void copy_hazard(GpuLayerCopyPass* pass, const LayerTracked* read, LayerTracked* write) {
  // Copies that touch nothing written in this span share it without a barrier between them. Two
  // uploads into different buffers record none; a second upload into the same buffer finds its
  // stamp equal to the span and records one.
  if ((read && read->written_in == pass->span) || (write && write->written_in == pass->span)) copy_barrier(pass);
  // Stamped after the barrier, because copy_barrier changes pass->span. Stamping first would leave
  // the write marked with the old span, and the next copy to touch the object would not be ordered
  // after it.
  if (write) write->written_in = pass->span;
}

// Checks a texture region and the transfer-buffer bytes it needs.
bool check_texture_copy(const GpuLayerTextureRegion* r, const GpuLayerTextureTransferInfo* t, const char* what) {
  GpuLayerTexture* tex = r->texture;
  if (!tex || !t->transfer_buffer) {
    layer_set_error("%s without a texture or a transfer buffer", what);
    return false;
  }
  const LayerFormatInfo* f = tex->format;
  if (tex->swapchain) {
    layer_set_error("%s of a swapchain texture is not supported", what);
    return false;
  }
  // image_copy names the colour aspect alone, which relies on depth formats being turned away
  // here.
  if (f->depth) {
    layer_set_error("%s of a depth texture is not supported", what);
    return false;
  }
  if (r->mip_level >= tex->info.num_levels || r->layer >= tex->info.layer_count_or_depth) {
    layer_set_error("%s of level %u layer %u of a texture with %u level(s) and %u layer(s)", what, r->mip_level,
                    r->layer, tex->info.num_levels, tex->info.layer_count_or_depth);
    return false;
  }
  // Each level halves the edge, rounded down but never below 1: a width of 5 gives 5, 2, 1, 1 for
  // levels 0 to 3.
  uint32_t lw = level_extent(tex->info.width, r->mip_level), lh = level_extent(tex->info.height, r->mip_level);
  // The sums are made in 64 bits so that a huge x or y cannot wrap round to a small number and
  // pass. The 32-bit sums in the block check below rely on this range check having succeeded.
  if (r->w == 0 || r->h == 0 || r->d != 1 || r->z != 0 || uint64_t(r->x) + r->w > lw || uint64_t(r->y) + r->h > lh) {
    layer_set_error("%s region %ux%u at (%u,%u) is outside the %ux%u level %u", what, r->w, r->h, r->x, r->y, lw, lh,
                    r->mip_level);
    return false;
  }
  uint32_t b = f->block_edge;
  // Regions start on a block edge, and end on one unless they reach the edge of the level. With
  // 4-texel blocks in a level 10 wide, x 8 with w 2 is accepted since 8 + 2 is 10, while x 4 with
  // w 2 is refused. Plain formats have an edge of 1 and always pass.
  if (r->x % b || r->y % b || (r->w % b && r->x + r->w != lw) || (r->h % b && r->y + r->h != lh)) {
    layer_set_error("%s region of a block-compressed texture is not block aligned", what);
    return false;
  }
  // Both conditions must hold: a one-byte format at offset 6 fails the multiple of 4, and an
  // 8-byte block at offset 4 fails the block size.
  if (t->offset % f->block_bytes || t->offset % 4) {
    layer_set_error("%s at transfer offset %u, which is not a multiple of the %u-byte texel block", what, t->offset,
                    f->block_bytes);
    return false;
  }
  // Zero means tightly packed, as it does to Vulkan, so the region's own size stands in for the
  // byte count below.
  uint32_t row_texels = t->pixels_per_row ? t->pixels_per_row : r->w;
  uint32_t rows_per_layer = t->rows_per_layer ? t->rows_per_layer : r->h;
  if (row_texels < r->w || rows_per_layer < r->h) {
    layer_set_error("%s with rows of %u pixels for a region %u wide", what, row_texels, r->w);
    return false;
  }
  // The last row counts only the blocks the region covers, not the whole pitch, so a buffer may
  // end right after them. For 4-texel blocks of 8 bytes, a 10x10 region with rows of 16 pixels has
  // a pitch of 4 * 8 = 32 and 3 block rows, and needs 2 * 32 + 3 * 8 = 88 bytes.
  uint64_t pitch = uint64_t((row_texels + b - 1) / b) * f->block_bytes;
  uint64_t rows = (r->h + b - 1) / b;
  uint64_t need = (rows - 1) * pitch + uint64_t((r->w + b - 1) / b) * f->block_bytes;
  if (t->offset + need > t->transfer_buffer->size) {
    layer_set_error("%s needs %llu bytes at offset %u of a %u-byte transfer buffer", what,
                    static_cast<unsigned long long>(need), t->offset, t->transfer_buffer->size);
    return false;
  }
  return true;
}

// Serves uploads and downloads alike, since Vulkan describes the buffer side and the image side
// the same way in both directions. Call it only after check_texture_copy has accepted the pair.
// Row length and image height are passed on as given, zeros included.
VkBufferImageCopy image_copy(const GpuLayerTextureRegion* r, const GpuLayerTextureTransferInfo* t) {
  VkBufferImageCopy c{};
  c.bufferOffset = t->offset;
  c.bufferRowLength = t->pixels_per_row;
  c.bufferImageHeight = t->rows_per_layer;
  c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, r->mip_level, r->layer, 1};
  c.imageOffset = {int32_t(r->x), int32_t(r->y), 0};
  c.imageExtent = {r->w, r->h, 1};
  return c;
}

// An operation other than Clear or DontCare becomes a load, the choice that keeps what the target
// holds.
VkAttachmentLoadOp vk_load(GpuLayerLoadOp op) {
  switch (op) {
    case GpuLayerLoadOp::Clear: return VK_ATTACHMENT_LOAD_OP_CLEAR;
    case GpuLayerLoadOp::DontCare: return VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    default: return VK_ATTACHMENT_LOAD_OP_LOAD;
  }
}

// Only DontCare gives up the result; any other value stores it.
VkAttachmentStoreOp vk_store(GpuLayerStoreOp op) {
  return op == GpuLayerStoreOp::DontCare ? VK_ATTACHMENT_STORE_OP_DONT_CARE : VK_ATTACHMENT_STORE_OP_STORE;
}

// The pass record lives in its command buffer, so a pointer kept after the pass ended still points
// at a record; the command buffer's flag, not the pointer, tells whether the pass is open.
bool in_render_pass(GpuLayerRenderPass* pass, const char* what) {
  if (!pass || !pass->cmd || !pass->cmd->in_render_pass) {
    layer_set_error("%s outside a render pass", what);
    return false;
  }
  return true;
}

// Binds what changed since the last draw; false when the draw cannot be made.
bool prepare_draw(GpuLayerRenderPass* pass, const char* what) {
  GpuLayerGraphicsPipeline* p = pass->pipeline;
  if (!p) {
    layer_set_error("%s with no graphics pipeline bound", what);
    return false;
  }
  // Left null, this tells layer_bind_draw_sets that the sampler set needs no binding, which is the
  // case for a pipeline without fragment samplers or when nothing changed since the last draw.
  VkDescriptorSet samplers = VK_NULL_HANDLE;
  if (pass->samplers_dirty && p->fragment_samplers) {
    // Only the slots the pipeline reads must be filled; slots beyond its count may stay empty.
    for (uint32_t i = 0; i < p->fragment_samplers; i++) {
      const GpuLayerTextureSamplerBinding& b = pass->samplers[i];
      if (!b.texture || !b.sampler) {
        layer_set_error("%s with fragment sampler slot %u unbound", what, i);
        return false;
      }
    }
    samplers = layer_draw_sampler_set(pass->cmd, pass->samplers, p->fragment_samplers);
    if (!samplers) return false;
    // Binding the same textures and samplers again marks them dirty but leads to the same cached
    // set, so the comparison saves a bind.
    if (samplers == pass->bound_samplers) samplers = VK_NULL_HANDLE;  // already bound
  }
  if (!layer_bind_draw_sets(pass, samplers)) return false;
  // Cleared only once everything is bound. A draw refused above leaves the flag set, and the next
  // draw tries the samplers again.
  pass->samplers_dirty = false;
  return true;
}

}  // namespace

// Finds or makes the view of a single level and layer, and keeps it on the texture, so each pair
// is created once. On failure the layer's error is set and nothing is kept, so a later call tries
// again.
VkImageView layer_attachment_view(GpuLayerTexture* t, uint32_t level, uint32_t layer) {
  for (const auto& v : t->attachment_views)
    if (v.level == level && v.layer == layer) return v.view;
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = t->image;
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = t->format->vk;
  // The view covers every aspect of the format, which lets a render pass use one view for both
  // depth and stencil.
  info.subresourceRange = {t->aspect, level, 1, layer, 1};
  VkImageView view = VK_NULL_HANDLE;
  VkResult r = vkCreateImageView(t->device->device, &info, nullptr, &view);
  if (r != VK_SUCCESS) {
    layer_set_error("vkCreateImageView (target) failed: %s", layer_vk_result_name(r));
    return VK_NULL_HANDLE;
  }
  t->attachment_views.push_back({level, layer, view});
  return view;
}

// ---- copy passes ------------------------------------------------------------------------

GpuLayerCopyPass* gpu_layer_begin_copy_pass(GpuLayerCommandBuffer* cmd) {
  if (!recording(cmd, "gpu_layer_begin_copy_pass")) return nullptr;
  cmd->in_copy_pass = true;
  cmd->has_work = true;
  cmd->copy_pass.textures.clear();
  // Orders the pass after all earlier work and gives it a span of its own, so writes stamped by
  // earlier passes do not cause needless barriers in this one.
  copy_barrier(&cmd->copy_pass);
  return &cmd->copy_pass;
}

// Copies a range of a transfer buffer into a buffer. With cycle, a buffer the GPU still uses gets
// its new contents in another backing, so earlier commands go on reading the old one; b->current
// then names the new backing for later binds and copies. Nothing is recorded when the range is
// empty or out of bounds, or when no backing can be had.
void gpu_layer_upload_to_buffer(GpuLayerCopyPass* pass, const GpuLayerTransferBufferLocation* src,
                                const GpuLayerBufferRegion* dst, bool cycle) {
  if (!pass || !pass->cmd->in_copy_pass || !src || !dst || !src->transfer_buffer || !dst->buffer) {
    layer_set_error("gpu_layer_upload_to_buffer outside a copy pass or without a source or destination");
    return;
  }
  GpuLayerTransferBuffer* tb = src->transfer_buffer;
  GpuLayerBuffer* b = dst->buffer;
  if (dst->size == 0 || uint64_t(src->offset) + dst->size > tb->size || uint64_t(dst->offset) + dst->size > b->size) {
    layer_set_error("buffer upload of %u bytes from %u (of %u) to %u (of %u) is out of range", dst->size, src->offset,
                    tb->size, dst->offset, b->size);
    return;
  }
  GpuLayerDevice* d = b->device;
  // Finishing the command buffers the GPU is done with drops their uses first, so that cycling can
  // find an idle backing rather than make a new one.
  layer_reclaim(d, false);
  // Used if cycling has to make a backing. Both transfer directions are needed, since a backing
  // can be the target of one upload and the source of the whole-buffer copy in a later one.
  VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                             ((b->usage & kGpuLayerBufferUsageVertex) ? VK_BUFFER_USAGE_VERTEX_BUFFER_BIT : 0) |
                             ((b->usage & kGpuLayerBufferUsageIndex) ? VK_BUFFER_USAGE_INDEX_BUFFER_BIT : 0);
  // Taken before layer_cycle_backing, which may change b->current; afterwards backing() would
  // answer the new one and the old contents could not be found.
  LayerBufferBacking* previous = b->backing();
  LayerBufferBacking* target =
      layer_cycle_backing(b->backings, b->current, &b->busy, cycle, d, b->size, usage, false, false);
  if (!target) return;
  LayerBufferBacking* source = tb->backing();
  layer_note_use(pass->cmd, source);
  layer_note_use(pass->cmd, target);
  if (target != previous && (dst->offset != 0 || dst->size != b->size)) {
    // A partial write into fresh backing: the bytes it does not write keep their values,
    // as they would without cycling, rather than coming up undefined.
    layer_note_use(pass->cmd, previous);
    // For 64 bytes uploaded at offset 128 of a 1024-byte buffer, all 1024 bytes are first copied
    // from the old backing and the 64 then written over them. The barrier between is essential, as
    // both copies write the same bytes; it also starts a new span, so the check for the second
    // copy does not add another on account of the target.
    copy_hazard(pass, previous, target);
    VkBufferCopy whole{0, 0, b->size};
    vkCmdCopyBuffer(pass->cmd->cb, previous->buffer, target->buffer, 1, &whole);
    copy_barrier(pass);
  }
  copy_hazard(pass, source, target);
  VkBufferCopy region{src->offset, dst->offset, dst->size};
  vkCmdCopyBuffer(pass->cmd->cb, source->buffer, target->buffer, 1, &region);
}

// The last parameter has no name and no effect: the texture is written in place, ordered after
// earlier writes of the pass by copy_hazard and after earlier work by the pass's opening barrier.
void gpu_layer_upload_to_texture(GpuLayerCopyPass* pass, const GpuLayerTextureTransferInfo* src,
                                 const GpuLayerTextureRegion* dst, bool) {
  if (!pass || !pass->cmd->in_copy_pass || !src || !dst) {
    layer_set_error("gpu_layer_upload_to_texture outside a copy pass or without a source or destination");
    return;
  }
  if (!check_texture_copy(dst, src, "texture upload")) return;
  LayerBufferBacking* source = src->transfer_buffer->backing();
  layer_note_use(pass->cmd, source);
  layer_note_use(pass->cmd, dst->texture);
  copy_hazard(pass, source, dst->texture);
  // Moves the whole texture, not just the level being written, so uploads to several levels of one
  // texture in a pass share a single transition.
  use_layout(pass->cmd->cb, pass->textures, dst->texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkBufferImageCopy c = image_copy(dst, src);
  vkCmdCopyBufferToImage(pass->cmd->cb, source->buffer, dst->texture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                         &c);
}

// Only records the copy. The bytes are in the transfer buffer once the GPU has run the command
// buffer, not when this returns.
void gpu_layer_download_from_texture(GpuLayerCopyPass* pass, const GpuLayerTextureRegion* src,
                                     const GpuLayerTextureTransferInfo* dst) {
  if (!pass || !pass->cmd->in_copy_pass || !src || !dst) {
    layer_set_error("gpu_layer_download_from_texture outside a copy pass or without a source or destination");
    return;
  }
  if (!check_texture_copy(src, dst, "texture download")) return;
  LayerBufferBacking* target = dst->transfer_buffer->backing();
  layer_note_use(pass->cmd, target);
  layer_note_use(pass->cmd, src->texture);
  copy_hazard(pass, src->texture, target);
  use_layout(pass->cmd->cb, pass->textures, src->texture, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  VkBufferImageCopy c = image_copy(src, dst);
  vkCmdCopyImageToBuffer(pass->cmd->cb, src->texture->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target->buffer, 1,
                         &c);
}

// Both sides use their current backing and neither is cycled. Noting both keeps them alive until
// the command buffer finishes, even if their owners are released before then.
void gpu_layer_download_from_buffer(GpuLayerCopyPass* pass, const GpuLayerBufferRegion* src,
                                    const GpuLayerTransferBufferLocation* dst) {
  if (!pass || !pass->cmd->in_copy_pass || !src || !dst || !src->buffer || !dst->transfer_buffer) {
    layer_set_error("gpu_layer_download_from_buffer outside a copy pass or without a source or destination");
    return;
  }
  if (src->size == 0 || uint64_t(src->offset) + src->size > src->buffer->size ||
      uint64_t(dst->offset) + src->size > dst->transfer_buffer->size) {
    layer_set_error("buffer download of %u bytes is out of range", src->size);
    return;
  }
  LayerBufferBacking* source = src->buffer->backing();
  LayerBufferBacking* target = dst->transfer_buffer->backing();
  layer_note_use(pass->cmd, source);
  layer_note_use(pass->cmd, target);
  copy_hazard(pass, source, target);
  VkBufferCopy region{src->offset, dst->offset, src->size};
  vkCmdCopyBuffer(pass->cmd->cb, source->buffer, target->buffer, 1, &region);
}

void gpu_layer_end_copy_pass(GpuLayerCopyPass* pass) {
  if (!pass || !pass->cmd->in_copy_pass) {
    layer_set_error("gpu_layer_end_copy_pass without an open copy pass");
    return;
  }
  // Layouts go back while the pass still counts as open, and the closing barrier then puts all its
  // copies before whatever is recorded next.
  restore_layouts(pass->cmd->cb, pass->textures);
  copy_barrier(pass);
  pass->cmd->in_copy_pass = false;
}

// ---- render passes ----------------------------------------------------------------------

GpuLayerRenderPass* gpu_layer_begin_render_pass(GpuLayerCommandBuffer* cmd, const GpuLayerColorTargetInfo* colors,
                                                uint32_t ncolors, const GpuLayerDepthStencilTargetInfo* depth) {
  // Every check and view creation below comes before the first recorded command, so a refused pass
  // leaves the command buffer with no half-open pass and free to begin another.
  if (!recording(cmd, "gpu_layer_begin_render_pass")) return nullptr;
  if (ncolors > 1 || (ncolors == 1 && (!colors || !colors->texture)) || (depth && !depth->texture) ||
      (ncolors == 0 && !depth)) {
    layer_set_error("a render pass needs at most one colour target, or a depth target, each with a texture");
    return nullptr;
  }
  GpuLayerRenderPass* pass = &cmd->render_pass;
  // Starting at the largest value lets each target only shrink the area. The check above
  // guarantees at least one target, so the maximum never reaches Vulkan.
  uint32_t width = UINT32_MAX, height = UINT32_MAX;
  VkRenderingAttachmentInfo color_info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  VkRenderingAttachmentInfo depth_info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  VkRenderingAttachmentInfo stencil_info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  GpuLayerTexture* ct = ncolors ? colors->texture : nullptr;
  GpuLayerTexture* dt = depth ? depth->texture : nullptr;
  if (ct) {
    if (!ct->swapchain && !(ct->info.usage & kGpuLayerTextureUsageColorTarget)) {
      layer_set_error("the colour target texture was not made with colour-target usage");
      return nullptr;
    }
    if (colors->mip_level >= ct->info.num_levels || colors->layer_or_depth_plane >= ct->info.layer_count_or_depth) {
      layer_set_error("colour target level %u layer %u does not exist", colors->mip_level, colors->layer_or_depth_plane);
      return nullptr;
    }
    // The depth target further down is always level 0, layer 0; only the colour target can choose
    // its level and layer.
    color_info.imageView = layer_attachment_view(ct, colors->mip_level, colors->layer_or_depth_plane);
    if (!color_info.imageView) return nullptr;
    color_info.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    color_info.loadOp = vk_load(colors->load_op);
    color_info.storeOp = vk_store(colors->store_op);
    color_info.clearValue.color = {{colors->clear_color.r, colors->clear_color.g, colors->clear_color.b,
                                    colors->clear_color.a}};
    width = level_extent(ct->info.width, colors->mip_level);
    height = level_extent(ct->info.height, colors->mip_level);
  }
  if (dt) {
    if (!(dt->info.usage & kGpuLayerTextureUsageDepthStencilTarget)) {
      layer_set_error("the depth target texture was not made with depth-stencil-target usage");
      return nullptr;
    }
    depth_info.imageView = layer_attachment_view(dt, 0, 0);
    if (!depth_info.imageView) return nullptr;
    depth_info.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    depth_info.loadOp = vk_load(depth->load_op);
    depth_info.storeOp = vk_store(depth->store_op);
    depth_info.clearValue.depthStencil = {depth->clear_depth, depth->clear_stencil};
    if (dt->format->stencil) {
      // Stencil shares the depth view, layout and clear value, and differs only in what is loaded
      // and stored.
      stencil_info = depth_info;
      stencil_info.loadOp = vk_load(depth->stencil_load_op);
      stencil_info.storeOp = vk_store(depth->stencil_store_op);
    }
    // The area is what both targets cover: level 1 of a 1920x1080 colour texture is 960x540, and
    // with a 1024x1024 depth texture the pass stays 960x540.
    width = std::min(width, dt->info.width);
    height = std::min(height, dt->info.height);
  }

  // Barrier and transitions have to be recorded before vkCmdBeginRendering, since layouts may not
  // be changed inside the rendering.
  layer_barrier_full(cmd->cb);
  pass->textures.clear();
  if (ct) {
    layer_note_use(cmd, ct);
    use_layout(cmd->cb, pass->textures, ct, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  }
  if (dt) {
    layer_note_use(cmd, dt);
    use_layout(cmd->cb, pass->textures, dt, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  }
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, {width, height}};
  info.layerCount = 1;
  info.colorAttachmentCount = ct ? 1 : 0;
  info.pColorAttachments = &color_info;
  info.pDepthAttachment = dt ? &depth_info : nullptr;
  info.pStencilAttachment = dt && dt->format->stencil ? &stencil_info : nullptr;
  vkCmdBeginRendering(cmd->cb, &info);

  // Set before the viewport and scissor calls below, which refuse to work outside an open pass.
  cmd->in_render_pass = true;
  cmd->has_work = true;
  pass->pipeline = nullptr;
  // The record is reused by every render pass of the command buffer, so bindings of the last one
  // are wiped: each pass must bind its pipeline, samplers and index buffer anew.
  for (auto& s : pass->samplers) s = {};
  pass->samplers_dirty = true;
  pass->bound_samplers = VK_NULL_HANDLE;
  pass->vertex_uniforms_dirty = pass->fragment_uniforms_dirty = true;
  pass->index_limit = 0;
  pass->index_bytes = 0;
  pass->width = width;
  pass->height = height;
  // Viewport and scissor start out covering the whole area, so a caller sets them only to draw
  // into part of it.
  GpuLayerViewport full{0, 0, float(width), float(height), 0, 1};
  gpu_layer_set_viewport(pass, &full);
  GpuLayerRect all{0, 0, int32_t(width), int32_t(height)};
  gpu_layer_set_scissor(pass, &all);
  return pass;
}

void gpu_layer_bind_graphics_pipeline(GpuLayerRenderPass* pass, GpuLayerGraphicsPipeline* pipeline) {
  if (!in_render_pass(pass, "gpu_layer_bind_graphics_pipeline")) return;
  if (!pipeline) {
    layer_set_error("binding a null graphics pipeline");
    return;
  }
  // Noted at every bind, so a pipeline released while the GPU may still run this command buffer is
  // destroyed only afterwards.
  layer_note_use(pass->cmd, pipeline);
  vkCmdBindPipeline(pass->cmd->cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->pipeline);
  // Sets bound for the same pipeline layout stay bound across a pipeline change.
  const bool same_layout = pass->pipeline && pass->pipeline->layout == pipeline->layout;
  pass->pipeline = pipeline;
  if (same_layout) return;
  // With another layout every set must be bound again. bound_samplers is forgotten too; otherwise
  // prepare_draw could find the same set there and skip a bind the new layout needs.
  pass->samplers_dirty = true;
  pass->bound_samplers = VK_NULL_HANDLE;
  pass->vertex_uniforms_dirty = pass->fragment_uniforms_dirty = true;
}

void gpu_layer_set_viewport(GpuLayerRenderPass* pass, const GpuLayerViewport* v) {
  if (!in_render_pass(pass, "gpu_layer_set_viewport") || !v) return;
  // Written as a negated comparison so that a NaN size is refused along with zero and negative
  // ones. The viewport set before stays in force.
  if (!(v->w > 0) || !(v->h > 0)) {
    layer_set_error("a viewport of %gx%g was ignored", double(v->w), double(v->h));
    return;
  }
  const VkPhysicalDeviceLimits& limits = pass->cmd->device->properties.limits;
  float bound_lo = limits.viewportBoundsRange[0], bound_hi = limits.viewportBoundsRange[1];
  // Vulkan limits the size and the position separately, so both are tested, the position at both
  // corners. The flip below covers the same rows: 1280x720 at the origin becomes y 720 with height
  // -720, which puts device y +1 on row 0.
  if (v->w > float(limits.maxViewportDimensions[0]) || v->h > float(limits.maxViewportDimensions[1]) ||
      v->x < bound_lo || v->y < bound_lo || v->x + v->w > bound_hi || v->y + v->h > bound_hi) {
    layer_set_error("a viewport of %gx%g at (%g,%g) is beyond the device's limits", double(v->w), double(v->h),
                    double(v->x), double(v->y));
    return;
  }
  // Flipped so that device y points up and target row 0 is the top.
  VkViewport vp{v->x, v->y + v->h, v->w, -v->h, std::clamp(v->min_depth, 0.0f, 1.0f),
                std::clamp(v->max_depth, 0.0f, 1.0f)};
  vkCmdSetViewport(pass->cmd->cb, 0, 1, &vp);
}

void gpu_layer_set_scissor(GpuLayerRenderPass* pass, const GpuLayerRect* s) {
  if (!in_render_pass(pass, "gpu_layer_set_scissor") || !s) return;
  // Vulkan refuses negative offsets, so the part left of or above the target is cut off rather
  // than shifted: x -10 with w 30 gives x0 0 and x1 20, a width of 20. The 64-bit sums cannot
  // overflow, and a negative size counts as zero.
  int64_t x0 = std::max<int64_t>(0, s->x), y0 = std::max<int64_t>(0, s->y);
  int64_t x1 = std::max<int64_t>(x0, int64_t(s->x) + std::max(0, s->w));
  int64_t y1 = std::max<int64_t>(y0, int64_t(s->y) + std::max(0, s->h));
  // Keeps offset plus extent within a signed 32-bit number, as Vulkan requires. x0 is no larger
  // than that itself, so the width stays at or above zero.
  x1 = std::min<int64_t>(x1, INT32_MAX);
  y1 = std::min<int64_t>(y1, INT32_MAX);
  VkRect2D r{{int32_t(x0), int32_t(y0)}, {uint32_t(x1 - x0), uint32_t(y1 - y0)}};
  vkCmdSetScissor(pass->cmd->cb, 0, 1, &r);
}

void gpu_layer_bind_vertex_buffers(GpuLayerRenderPass* pass, uint32_t first_slot,
                                   const GpuLayerBufferBinding* bindings, uint32_t count) {
  if (!in_render_pass(pass, "gpu_layer_bind_vertex_buffers")) return;
  if (!bindings || count == 0 || first_slot + count > kGpuLayerMaxVertexAttributes) {
    layer_set_error("vertex buffer slots %u..%u do not exist", first_slot, first_slot + count);
    return;
  }
  VkBuffer buffers[kGpuLayerMaxVertexAttributes];
  VkDeviceSize offsets[kGpuLayerMaxVertexAttributes];
  // One bad binding drops the whole call: the Vulkan bind comes after the loop, so no slot
  // changes.
  for (uint32_t i = 0; i < count; i++) {
    GpuLayerBuffer* b = bindings[i].buffer;
    if (!b || !(b->usage & kGpuLayerBufferUsageVertex)) {
      layer_set_error("vertex buffer slot %u given no vertex buffer", first_slot + i);
      return;
    }
    // The backing is looked up now, not at the draw. If the buffer is cycled later, what was
    // recorded here still reads the contents it had at the bind.
    buffers[i] = b->backing()->buffer;
    offsets[i] = bindings[i].offset;
    layer_note_use(pass->cmd, b->backing());
  }
  vkCmdBindVertexBuffers(pass->cmd->cb, first_slot, count, buffers, offsets);
}

void gpu_layer_bind_index_buffer(GpuLayerRenderPass* pass, const GpuLayerBufferBinding* binding,
                                 GpuLayerIndexElementSize size) {
  if (!in_render_pass(pass, "gpu_layer_bind_index_buffer")) return;
  GpuLayerBuffer* b = binding ? binding->buffer : nullptr;
  if (!b || !(b->usage & kGpuLayerBufferUsageIndex) || binding->offset >= b->size) {
    layer_set_error("binding no index buffer, or one at an offset past its end");
    return;
  }
  layer_note_use(pass->cmd, b->backing());
  bool wide = size == GpuLayerIndexElementSize::Bits32;
  vkCmdBindIndexBuffer(pass->cmd->cb, b->backing()->buffer, binding->offset,
                       wide ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
  // Doubles as the mark that an index buffer is bound; zero makes indexed draws fail.
  pass->index_bytes = wide ? 4 : 2;
  // With 600 bytes bound at offset 120, 480 are left, or 240 indices of 16 bits. A draw of 36 from
  // index 204 needs exactly 480 and passes; from 210 it needs 492 and is refused.
  pass->index_limit = b->size - binding->offset;
}

void gpu_layer_bind_fragment_samplers(GpuLayerRenderPass* pass, uint32_t first_slot,
                                      const GpuLayerTextureSamplerBinding* bindings, uint32_t count) {
  if (!in_render_pass(pass, "gpu_layer_bind_fragment_samplers")) return;
  if (!bindings || first_slot + count > kGpuLayerMaxFragmentSamplers) {
    layer_set_error("fragment sampler slots %u..%u do not exist", first_slot, first_slot + count);
    return;
  }
  // All bindings are checked before any is stored, so a refused call leaves the pass's slots as
  // they were.
  for (uint32_t i = 0; i < count; i++) {
    const GpuLayerTextureSamplerBinding& b = bindings[i];
    if (!b.texture || !b.sampler || !(b.texture->info.usage & kGpuLayerTextureUsageSampler) || b.texture->swapchain) {
      layer_set_error("fragment sampler slot %u given no sampler or a texture without sampler usage", first_slot + i);
      return;
    }
  }
  for (uint32_t i = 0; i < count; i++) {
    pass->samplers[first_slot + i] = bindings[i];
    layer_note_use(pass->cmd, bindings[i].texture);
    layer_note_use(pass->cmd, bindings[i].sampler);
  }
  // No descriptor set is looked up here; several calls can fill the slots in pieces, and the next
  // draw resolves them once.
  pass->samplers_dirty = true;
}

void gpu_layer_draw_primitives(GpuLayerRenderPass* pass, uint32_t num_vertices, uint32_t num_instances,
                               uint32_t first_vertex, uint32_t first_instance) {
  // The pass is checked first because prepare_draw reads it without testing for null.
  if (!in_render_pass(pass, "gpu_layer_draw_primitives") || !prepare_draw(pass, "a draw")) return;
  vkCmdDraw(pass->cmd->cb, num_vertices, num_instances, first_vertex, first_instance);
}

void gpu_layer_draw_indexed_primitives(GpuLayerRenderPass* pass, uint32_t num_indices, uint32_t num_instances,
                                       uint32_t first_index, int32_t vertex_offset, uint32_t first_instance) {
  if (!in_render_pass(pass, "gpu_layer_draw_indexed_primitives")) return;
  if (!pass->index_bytes) {
    layer_set_error("an indexed draw with no index buffer bound");
    return;
  }
  // Index fetches past the buffer are not covered by robust buffer access: refuse them.
  uint64_t need = (uint64_t(first_index) + num_indices) * pass->index_bytes;
  if (need > pass->index_limit) {
    layer_set_error("an indexed draw of %u indices from %u needs %llu bytes; the bound index buffer has %llu",
                    num_indices, first_index, static_cast<unsigned long long>(need),
                    static_cast<unsigned long long>(pass->index_limit));
    return;
  }
  // Comes after the index checks, so a draw they refuse binds nothing and leaves the dirty flags
  // for the next one.
  if (!prepare_draw(pass, "an indexed draw")) return;
  vkCmdDrawIndexed(pass->cmd->cb, num_indices, num_instances, first_index, vertex_offset, first_instance);
}

void gpu_layer_end_render_pass(GpuLayerRenderPass* pass) {
  if (!in_render_pass(pass, "gpu_layer_end_render_pass")) return;
  // Rendering has to end before the targets can change layout, and the barrier after that makes
  // the finished targets available to whatever follows.
  vkCmdEndRendering(pass->cmd->cb);
  restore_layouts(pass->cmd->cb, pass->textures);
  layer_barrier_full(pass->cmd->cb);
  pass->cmd->in_render_pass = false;
  pass->pipeline = nullptr;
}

// ---- blits ------------------------------------------------------------------------------

void gpu_layer_blit_texture(GpuLayerCommandBuffer* cmd, const GpuLayerBlitInfo* info) {
  if (!recording(cmd, "gpu_layer_blit_texture")) return;
  // One texture cannot be both ends, even between different levels: use_layout moves a whole
  // texture at once, and the blit needs its source and destination in different layouts.
  if (!info || !info->source.texture || !info->destination.texture ||
      info->source.texture == info->destination.texture) {
    layer_set_error("a blit needs two different textures");
    return;
  }
  const GpuLayerBlitRegion* regions[2] = {&info->source, &info->destination};
  for (const GpuLayerBlitRegion* r : regions) {
    GpuLayerTexture* t = r->texture;
    // The blit and the clear name only the colour aspect, hence no depth formats; Vulkan does not
    // blit into block-compressed ones.
    if (t->format->depth || t->format->block_edge > 1) {
      layer_set_error("blits of %s textures are not supported", t->format->name);
      return;
    }
    if (r->mip_level >= t->info.num_levels || r->layer_or_depth_plane >= t->info.layer_count_or_depth) {
      layer_set_error("blit level %u layer %u does not exist", r->mip_level, r->layer_or_depth_plane);
      return;
    }
    uint32_t lw = level_extent(t->info.width, r->mip_level), lh = level_extent(t->info.height, r->mip_level);
    if (r->w == 0 || r->h == 0 || uint64_t(r->x) + r->w > lw || uint64_t(r->y) + r->h > lh) {
      layer_set_error("blit region %ux%u at (%u,%u) is outside the %ux%u level", r->w, r->h, r->x, r->y, lw, lh);
      return;
    }
  }
  GpuLayerTexture* src = info->source.texture;
  GpuLayerTexture* dst = info->destination.texture;
  if (src->swapchain) {
    layer_set_error("a swapchain texture can be blitted into, not read from");
    return;
  }
  layer_note_use(cmd, src);
  layer_note_use(cmd, dst);
  cmd->has_work = true;
  layer_barrier_full(cmd->cb);
  // A blit is not a pass, so it keeps a list of its own and restores the layouts before returning.
  std::vector<LayerTransitioned> moved;
  use_layout(cmd->cb, moved, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  use_layout(cmd->cb, moved, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  // Clears the whole destination level and layer, not only the blit's rectangle, which gives a
  // smaller image a plain border. Any other load operation clears nothing.
  if (info->load_op == GpuLayerLoadOp::Clear) {
    VkClearColorValue c{{info->clear_color.r, info->clear_color.g, info->clear_color.b, info->clear_color.a}};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, info->destination.mip_level, 1,
                                  info->destination.layer_or_depth_plane, 1};
    vkCmdClearColorImage(cmd->cb, dst->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &range);
    // Clear and blit write the same image, so without this barrier the clear could land on top of
    // the blitted pixels.
    layer_barrier_full(cmd->cb);
  }
  const GpuLayerBlitRegion& s = info->source;
  const GpuLayerBlitRegion& d = info->destination;
  VkImageBlit blit{};
  blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, s.mip_level, s.layer_or_depth_plane, 1};
  // The offsets are two opposite corners, the second exclusive, with a depth of 0 to 1 for a 2D
  // image. Rectangles of different sizes make the blit scale, using the filter given below.
  blit.srcOffsets[0] = {int32_t(s.x), int32_t(s.y), 0};
  blit.srcOffsets[1] = {int32_t(s.x + s.w), int32_t(s.y + s.h), 1};
  blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, d.mip_level, d.layer_or_depth_plane, 1};
  blit.dstOffsets[0] = {int32_t(d.x), int32_t(d.y), 0};
  blit.dstOffsets[1] = {int32_t(d.x + d.w), int32_t(d.y + d.h), 1};
  uint32_t flip = static_cast<uint32_t>(info->flip_mode);
  // Swapping the corners of one axis mirrors the image along it: x 10 with w 100 runs from 110 to
  // 10 instead of 10 to 110. The mode is tested bit by bit, so both axes can be mirrored at once.
  if (flip & static_cast<uint32_t>(GpuLayerFlipMode::Horizontal)) std::swap(blit.dstOffsets[0].x, blit.dstOffsets[1].x);
  if (flip & static_cast<uint32_t>(GpuLayerFlipMode::Vertical)) std::swap(blit.dstOffsets[0].y, blit.dstOffsets[1].y);
  vkCmdBlitImage(cmd->cb, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit,
                 info->filter == GpuLayerFilter::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
  restore_layouts(cmd->cb, moved);
  layer_barrier_full(cmd->cb);
}

}  // namespace vd::gpu
