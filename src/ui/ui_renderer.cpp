// The overlay's renderer on the GPU layer.
#include "ui/ui_renderer.h"

#include <SDL2/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "tarsel/log.h"
#include "ui/sdl_image.h"
#include "ui/ui_shaders.h"

namespace vd::ui {

using namespace vd::gpu;

// Draws ImGui's output onto a target texture by recording commands first and replaying them later.
// Between BeginFrame and EndFrame, CompileGeometry uploads vertices and indices at once in a copy
// pass, while draws, scissor and transform changes and releases are queued in commands_. EndFrame
// replays the queue in order, so uploads come before the render pass that reads them, and a
// geometry or texture is freed only after the draws queued ahead of it. Upload buffers live in a
// size-sorted pool that is kept across frames until Shutdown, which must run while the device is
// still valid.
static_assert(sizeof(ImDrawVert) == 20 && offsetof(ImDrawVert, pos) == 0 && offsetof(ImDrawVert, uv) == 8 &&
                  offsetof(ImDrawVert, col) == 16,
              "the vertex layout the pipelines read");
// RenderGeometry's replay binds indices as Bits16, so a build of ImGui with wider indices would be
// read wrongly.
static_assert(sizeof(ImDrawIdx) == 2, "16-bit indices");

namespace {

constexpr uint32_t kVertexBytes = sizeof(ImDrawVert);
constexpr uint32_t kIndexBytes = sizeof(ImDrawIdx);

// Element (r, c) is row r of a times column c of b, stored at c * 4 + r. The result is written
// while the inputs are still being read, so out must not overlap a or b.
void multiply(const float* a, const float* b, float* out) {  // column-major a x b
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a[k * 4 + r] * b[c * 4 + k];
      out[c * 4 + r] = s;
    }
}

// Logs a failure and returns null, which create_pipelines tests before using the shader. The
// sampler and uniform counts have to agree with what apply binds: one fragment sampler for
// textured draws, two vertex uniform slots for every draw.
GpuLayerShader* make_shader(GpuLayerDevice* device, UiShaderCode code, GpuLayerShaderStage stage, uint32_t samplers,
                            uint32_t uniforms) {
  GpuLayerShader* s = vd::gpu::gpu_shader_create_on(device, code, stage, samplers, uniforms);
  if (!s) tarsel_log_error("ui", "UI: Failed to create shader: %s\n", gpu_layer_get_error());
  return s;
}

}  // namespace

// A null device leaves the sampler and both pipelines null. A failed sampler is logged but not
// fatal: untextured draws still work, and apply skips the textured ones.
UiRenderer::UiRenderer(GpuLayerDevice* device, GpuLayerTextureFormat target_format) : device_(device) {
  if (!device_) return;
  create_pipelines(target_format);
  GpuLayerSamplerCreateInfo si;
  si.min_filter = GpuLayerFilter::Linear;
  si.mag_filter = GpuLayerFilter::Linear;
  si.mipmap_mode = GpuLayerMipmapMode::Linear;
  // Repeat lets texture coordinates outside 0 to 1 tile the image. Both lod limits are 0, which
  // keeps sampling on the base level, the one level GenerateTexture uploads.
  si.address_mode_u = si.address_mode_v = si.address_mode_w = GpuLayerAddressMode::Repeat;
  si.min_lod = 0;
  si.max_lod = 0;
  sampler_ = gpu_layer_create_sampler(device_, &si);
  if (!sampler_) tarsel_log_error("ui", "UI: Failed to create sampler: %s\n", gpu_layer_get_error());
}

// Frees no GPU objects; Shutdown does that and has to be called before the renderer is destroyed.
UiRenderer::~UiRenderer() = default;

// Builds two pipelines that differ only in the fragment shader, one for plain colour and one for
// textures. Each is built on its own, so if one fragment shader fails the other kind of draw still
// works.
void UiRenderer::create_pipelines(GpuLayerTextureFormat format) {
  GpuLayerShader* colour = make_shader(device_, ui_code_colour_frag(), GpuLayerShaderStage::Fragment, 0, 0);
  GpuLayerShader* texture = make_shader(device_, ui_code_texture_frag(), GpuLayerShaderStage::Fragment, 1, 0);
  GpuLayerShader* vertex = make_shader(device_, ui_code_vert(), GpuLayerShaderStage::Vertex, 0, 2);
  GpuLayerVertexBufferDescription vb{0, kVertexBytes, GpuLayerVertexInputRate::Vertex, 0};
  // The shader locations run position, colour, uv, but ImDrawVert stores uv before colour, so the
  // offsets are 0, 16 and 8 in that order.
  GpuLayerVertexAttribute attrs[3] = {
      {0, 0, GpuLayerVertexElementFormat::Float2, uint32_t(offsetof(ImDrawVert, pos))},
      {1, 0, GpuLayerVertexElementFormat::Ubyte4Norm, uint32_t(offsetof(ImDrawVert, col))},
      {2, 0, GpuLayerVertexElementFormat::Float2, uint32_t(offsetof(ImDrawVert, uv))},
  };
  GpuLayerColorTargetDescription target;
  target.format = format;
  target.blend_state.enable_blend = true;
  // These factors expect colours already multiplied by alpha, which is why LoadTexture
  // premultiplies its pixels. With straight alpha, half-transparent edges would come out too
  // bright.
  target.blend_state.src_color_blendfactor = GpuLayerBlendFactor::One;
  target.blend_state.dst_color_blendfactor = GpuLayerBlendFactor::OneMinusSrcAlpha;
  target.blend_state.color_blend_op = GpuLayerBlendOp::Add;
  target.blend_state.src_alpha_blendfactor = GpuLayerBlendFactor::One;
  target.blend_state.dst_alpha_blendfactor = GpuLayerBlendFactor::OneMinusSrcAlpha;
  target.blend_state.alpha_blend_op = GpuLayerBlendOp::Add;
  GpuLayerGraphicsPipelineCreateInfo info;
  info.vertex_input_state = {&vb, 1, attrs, 3};
  info.primitive_type = GpuLayerPrimitiveType::TriangleList;
  info.rasterizer_state.cull_mode = GpuLayerCullMode::None;
  info.rasterizer_state.front_face = GpuLayerFrontFace::CounterClockwise;
  info.target_info.color_target_descriptions = &target;
  info.target_info.num_color_targets = 1;
  if (vertex && colour) {
    info.vertex_shader = vertex;
    info.fragment_shader = colour;
    colour_pipeline_ = gpu_layer_create_graphics_pipeline(device_, &info);
    if (!colour_pipeline_) tarsel_log_error("ui", "UI: Failed to create color pipeline: %s\n", gpu_layer_get_error());
  }
  if (vertex && texture) {
    info.vertex_shader = vertex;
    info.fragment_shader = texture;
    texture_pipeline_ = gpu_layer_create_graphics_pipeline(device_, &info);
    if (!texture_pipeline_)
      tarsel_log_error("ui", "UI: Failed to create texture pipeline: %s\n", gpu_layer_get_error());
  }
  // The shaders are needed only while the pipelines are being created, so they are released here
  // whether or not creation succeeded.
  for (GpuLayerShader* s : {colour, texture, vertex})
    if (s) gpu_layer_release_shader(device_, s);
}

void UiRenderer::Configure(ImGuiIO& io) {
  io.BackendRendererName = "vd_gpulayer";
  // Lets ImGui put more than 65536 vertices in one list while keeping 16-bit indices. Each command
  // then has a vertex offset: with offset 70000, index 5 means vertex 70005. RenderDrawData passes
  // that offset on to the draw.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
}

// Starts a frame on the caller's command buffer; neither it nor the target is owned here. The two
// calls at the end queue the default state, so a draw made before any scissor or transform call
// covers the full target.
void UiRenderer::BeginFrame(GpuLayerCommandBuffer* cmd, GpuLayerTexture* target, uint32_t width, uint32_t height) {
  cmd_ = cmd;
  target_ = target;
  width_ = width;
  height_ = height;
  std::memset(projection_, 0, sizeof projection_);
  // Maps pixels with y pointing down to clip space with y pointing up. For 1280 x 720, x 0 gives
  // -1 and x 1280 gives 1280 * 2 / 1280 - 1 = 1, while y 0 gives 1 and y 720 gives -1. A zero size
  // gives a zero factor instead of a division by zero.
  projection_[0] = width ? 2.0f / float(width) : 0.0f;
  projection_[5] = height ? -2.0f / float(height) : 0.0f;
  projection_[10] = 0.0001f;
  projection_[12] = -1.0f;
  projection_[13] = 1.0f;
  projection_[15] = 1.0f;
  SetTransform(nullptr);
  EnableScissorRegion(false);
}

// Queues each ImGui list as one geometry with one draw per command, then queues its release. A
// list whose upload fails is skipped and the rest still go through. The vertices are moved by
// minus DisplayPos in the draw, and the clip rectangles are moved the same way here so the two
// stay aligned.
void UiRenderer::RenderDrawData(const ImDrawData* data) {
  if (!data || !data->Valid || data->CmdListsCount <= 0 || data->TotalVtxCount <= 0) return;
  const ImVec2 origin = data->DisplayPos;
  const ImVec2 scale = data->FramebufferScale;
  EnableScissorRegion(true);
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    if (list->VtxBuffer.Size <= 0 || list->IdxBuffer.Size <= 0) continue;
    Geometry* geometry =
        CompileGeometry(list->VtxBuffer.Data, size_t(list->VtxBuffer.Size), list->IdxBuffer.Data, size_t(list->IdxBuffer.Size));
    if (!geometry) continue;
    for (int c = 0; c < list->CmdBuffer.Size; ++c) {
      const ImDrawCmd& dc = list->CmdBuffer[c];
      // User callbacks are skipped, not called, so a document cannot use them to inject drawing of
      // its own.
      if (dc.UserCallback || dc.ElemCount == 0) continue;
      float x0 = (dc.ClipRect.x - origin.x) * scale.x, y0 = (dc.ClipRect.y - origin.y) * scale.y;
      float x1 = (dc.ClipRect.z - origin.x) * scale.x, y1 = (dc.ClipRect.w - origin.y) * scale.y;
      x0 = std::max(x0, 0.0f), y0 = std::max(y0, 0.0f);
      x1 = std::min(x1, float(width_)), y1 = std::min(y1, float(height_));
      // After clamping to the target, a rectangle that lies wholly outside has its edges crossed
      // or equal, and the draw is dropped before a negative size can reach the scissor.
      if (x1 <= x0 || y1 <= y0) continue;
      const int32_t sx = int32_t(x0), sy = int32_t(y0);
      // The near edge is cut down and the far edge rounded to nearest, and the size is taken from
      // those whole numbers. From 10.4 to 20.6 the scissor starts at 10 and is 21 - 10 = 11 wide.
      SetScissorRegion(sx, sy, int32_t(x1 + 0.5f) - sx, int32_t(y1 + 0.5f) - sy);
      RenderGeometry(geometry, -origin.x, -origin.y, static_cast<GpuLayerTexture*>(dc.TextureId), dc.IdxOffset,
                     dc.ElemCount, int32_t(dc.VtxOffset));
    }
    ReleaseGeometry(geometry);
  }
}

// Leaves a copy pass open for the following uploads to share. An open render pass is ended first,
// as the two kinds are never kept open together here. Returns false outside a frame, which makes
// CompileGeometry return null there.
bool UiRenderer::begin_copy_pass() {
  if (copy_pass_) return true;
  if (!cmd_) return false;
  if (render_pass_) {
    gpu_layer_end_render_pass(render_pass_);
    render_pass_ = nullptr;
  }
  copy_pass_ = gpu_layer_begin_copy_pass(cmd_);
  if (!copy_pass_) {
    tarsel_log_error("ui", "UI: Failed to begin copy pass: %s\n", gpu_layer_get_error());
    return false;
  }
  ++copy_passes_begun_;
  return true;
}

bool UiRenderer::begin_render_pass() {
  if (render_pass_) return true;
  if (!cmd_ || !target_) return false;
  if (copy_pass_) {
    gpu_layer_end_copy_pass(copy_pass_);
    copy_pass_ = nullptr;
  }
  GpuLayerColorTargetInfo ct;
  ct.texture = target_;
  // Load keeps what is already in the target, so the overlay is blended over the game's picture;
  // clearing would erase it.
  ct.load_op = GpuLayerLoadOp::Load;
  ct.store_op = GpuLayerStoreOp::Store;
  render_pass_ = gpu_layer_begin_render_pass(cmd_, &ct, 1, nullptr);
  if (!render_pass_) {
    tarsel_log_error("ui", "UI: Failed to begin render pass: %s\n", gpu_layer_get_error());
    return false;
  }
  ++render_passes_begun_;
  return true;
}

void UiRenderer::end_passes() {
  if (copy_pass_) gpu_layer_end_copy_pass(copy_pass_);
  if (render_pass_) gpu_layer_end_render_pass(render_pass_);
  copy_pass_ = nullptr;
  render_pass_ = nullptr;
}

// Finds a pooled buffer of at least this size with the same usage, or creates one. With sizes 100,
// 400 and 900 and a request for 300, the search starts at 400 and goes on to 900 if 400 is busy or
// of the other usage. The caller sets in_use itself, so a buffer that was requested and then not
// used stays available.
UiRenderer::Buffer* UiRenderer::RequestBuffer(uint32_t size, uint32_t usage) {
  auto first = std::lower_bound(buffers_.begin(), buffers_.end(), size,
                                [](const std::unique_ptr<Buffer>& b, uint32_t s) { return b->size < s; });
  for (auto it = first; it != buffers_.end(); ++it)
    if (!(*it)->in_use && (*it)->usage == usage) return it->get();
  GpuLayerTransferBufferCreateInfo ti{GpuLayerTransferUsage::Upload, size};
  GpuLayerBufferCreateInfo bi{usage, size};
  auto b = std::make_unique<Buffer>();
  b->transfer = gpu_layer_create_transfer_buffer(device_, &ti);
  b->buffer = b->transfer ? gpu_layer_create_buffer(device_, &bi) : nullptr;
  if (!b->transfer || !b->buffer) {
    tarsel_log_error("ui", "UI: Failed to create buffer(s): %s\n", gpu_layer_get_error());
    // Creation stops at the first failure, so the transfer buffer is the one object that can be
    // left over here.
    if (b->transfer) gpu_layer_release_transfer_buffer(device_, b->transfer);
    return nullptr;
  }
  b->usage = usage;
  b->size = size;
  // Inserting at the lower bound keeps the pool sorted by size, which the search above relies on.
  return buffers_.insert(first, std::move(b))->get();
}

// Uploads one mesh and returns a handle that the caller gives back through ReleaseGeometry. Null
// means empty input, sizes too large, no frame in progress or a GPU failure, and on each of those
// paths nothing remains marked in use.
UiRenderer::Geometry* UiRenderer::CompileGeometry(const void* vertices, size_t vertex_count, const void* indices,
                                                  size_t index_count) {
  if (!vertices || !indices || vertex_count == 0 || index_count == 0) return nullptr;
  // The products are taken in 64 bits so that the comparison with UINT32_MAX sees the true size
  // and not a wrapped one.
  const uint64_t vbytes = uint64_t(vertex_count) * kVertexBytes, ibytes = uint64_t(index_count) * kIndexBytes;
  if (vbytes > UINT32_MAX || ibytes > UINT32_MAX) {
    tarsel_log_error("ui", "UI: geometry of %zu vertices and %zu indices is beyond the GPU layer's 32-bit sizes; "
                           "not drawn\n",
                     vertex_count, index_count);
    return nullptr;
  }
  if (!begin_copy_pass()) return nullptr;
  auto* g = new Geometry;
  g->vertices = RequestBuffer(uint32_t(vbytes), kGpuLayerBufferUsageVertex);
  // The vertex buffer is not yet marked in use at this point; the different usage flag is what
  // keeps this request from returning the same one.
  g->indices = g->vertices ? RequestBuffer(uint32_t(ibytes), kGpuLayerBufferUsageIndex) : nullptr;
  if (!g->vertices || !g->indices) {
    tarsel_log_error("ui", "UI: Failed to request buffer(s)\n");
    delete g;
    return nullptr;
  }
  void* vmap = gpu_layer_map_transfer_buffer(device_, g->vertices->transfer, true);
  void* imap = vmap ? gpu_layer_map_transfer_buffer(device_, g->indices->transfer, true) : nullptr;
  if (!vmap || !imap) {
    tarsel_log_error("ui", "UI: Failed to map transfer buffer(s): %s\n", gpu_layer_get_error());
    if (vmap) gpu_layer_unmap_transfer_buffer(device_, g->vertices->transfer);
    delete g;
    return nullptr;
  }
  std::memcpy(vmap, vertices, size_t(vbytes));
  std::memcpy(imap, indices, size_t(ibytes));
  gpu_layer_unmap_transfer_buffer(device_, g->vertices->transfer);
  gpu_layer_unmap_transfer_buffer(device_, g->indices->transfer);
  GpuLayerTransferBufferLocation vs{g->vertices->transfer, 0}, is{g->indices->transfer, 0};
  GpuLayerBufferRegion vd{g->vertices->buffer, 0, uint32_t(vbytes)}, id{g->indices->buffer, 0, uint32_t(ibytes)};
  gpu_layer_upload_to_buffer(copy_pass_, &vs, &vd, false);
  gpu_layer_upload_to_buffer(copy_pass_, &is, &id, false);
  g->index_count = uint32_t(index_count);
  // Marked at once, while the release is only queued, so a later mesh in the same frame cannot be
  // given these buffers and overwrite data that queued draws still need.
  g->vertices->in_use = true;
  g->indices->in_use = true;
  return g;
}

// Only queues the draw, so the geometry and texture must stay alive until the replay. A null
// texture selects the plain colour pipeline.
void UiRenderer::RenderGeometry(Geometry* geometry, float tx, float ty, GpuLayerTexture* texture,
                                uint32_t first_index, uint32_t index_count, int32_t vertex_offset) {
  if (!geometry) return;
  Command c{};
  c.kind = Kind::Render;
  c.geometry = geometry;
  c.translate[0] = tx;
  c.translate[1] = ty;
  c.texture = texture;
  c.first_index = first_index;
  c.index_count = index_count;
  c.vertex_offset = vertex_offset;
  record(c);
  ++draws_;
}

// Queued behind the draws that use the geometry; the caller must not touch the handle afterwards,
// as the replay deletes it.
void UiRenderer::ReleaseGeometry(Geometry* geometry) {
  if (!geometry) return;
  Command c{};
  c.kind = Kind::ReleaseGeometry;
  c.geometry = geometry;
  record(c);
}

void UiRenderer::ReleaseTexture(GpuLayerTexture* texture) {
  if (!texture) return;
  Command c{};
  c.kind = Kind::ReleaseTexture;
  c.texture = texture;
  record(c);
}

void UiRenderer::EnableScissorRegion(bool enable) {
  Command c{};
  c.kind = Kind::EnableScissor;
  c.enable = enable;
  record(c);
}

void UiRenderer::SetScissorRegion(int32_t x, int32_t y, int32_t w, int32_t h) {
  Command c{};
  c.kind = Kind::SetScissor;
  c.rect[0] = x, c.rect[1] = y, c.rect[2] = w, c.rect[3] = h;
  record(c);
}

// The matrix is copied into the command, so the caller's array may change or go away after the
// call. Null means projection only.
void UiRenderer::SetTransform(const float* matrix) {
  Command c{};
  c.kind = Kind::SetTransform;
  c.has_matrix = matrix != nullptr;
  if (matrix) std::memcpy(c.matrix, matrix, sizeof c.matrix);
  record(c);
}

// Carries out one queued command. Scissor and transform commands only change fields that later
// draws read, so the queue order decides which state a draw gets.
void UiRenderer::apply(const Command& c) {
  switch (c.kind) {
    case Kind::SetTransform:
      if (c.has_matrix) multiply(projection_, c.matrix, transform_);
      else std::memcpy(transform_, projection_, sizeof transform_);
      break;
    case Kind::EnableScissor:
      // Disabling resets the rectangle to the full target. Enabling changes nothing by itself; the
      // last rectangle stays until SetScissor replaces it.
      if (!c.enable) {
        scissor_[0] = scissor_[1] = 0;
        scissor_[2] = int32_t(width_);
        scissor_[3] = int32_t(height_);
      }
      break;
    case Kind::SetScissor:
      std::memcpy(scissor_, c.rect, sizeof scissor_);
      break;
    case Kind::Render: {
      const Geometry* g = c.geometry;
      GpuLayerGraphicsPipeline* pipeline = c.texture ? texture_pipeline_ : colour_pipeline_;
      if (!pipeline || (c.texture && !sampler_)) break;
      // The render pass is opened by the first draw that needs it, so a frame with no draws opens
      // none. Opening it also ends the copy pass that the uploads used.
      if (!begin_render_pass()) break;
      gpu_layer_bind_graphics_pipeline(render_pass_, pipeline);
      if (c.texture) {
        GpuLayerTextureSamplerBinding binding{c.texture, sampler_};
        gpu_layer_bind_fragment_samplers(render_pass_, 0, &binding, 1);
      }
      GpuLayerBufferBinding vb{g->vertices->buffer, 0}, ib{g->indices->buffer, 0};
      gpu_layer_bind_vertex_buffers(render_pass_, 0, &vb, 1);
      gpu_layer_bind_index_buffer(render_pass_, &ib, GpuLayerIndexElementSize::Bits16);
      GpuLayerRect rect{scissor_[0], scissor_[1], scissor_[2], scissor_[3]};
      gpu_layer_set_scissor(render_pass_, &rect);
      gpu_layer_push_vertex_uniform_data(cmd_, 0, transform_, sizeof transform_);
      gpu_layer_push_vertex_uniform_data(cmd_, 1, c.translate, sizeof c.translate);
      // Keeps the draw inside the uploaded indices. With 36 indices, a start of 30 and a count of
      // 12, the count is cut to 6; a start of 36 or more draws nothing. Subtracting only after the
      // start check keeps the unsigned difference from wrapping.
      uint32_t count = std::min(c.index_count, g->index_count);
      if (c.first_index >= g->index_count) break;
      count = std::min(count, g->index_count - c.first_index);
      gpu_layer_draw_indexed_primitives(render_pass_, count, 1, c.first_index, c.vertex_offset, 0);
      break;
    }
    case Kind::ReleaseGeometry:
      // The buffers go back to the pool and only the handle is deleted, so later frames can reuse
      // them without new allocations.
      c.geometry->vertices->in_use = false;
      c.geometry->indices->in_use = false;
      delete c.geometry;
      break;
    case Kind::ReleaseTexture:
      gpu_layer_release_texture(device_, c.texture);
      break;
  }
}

// Replays the queue, then closes whichever pass is open, including a copy pass that no draw
// followed. The command buffer is not submitted here; that stays with the caller.
void UiRenderer::EndFrame() {
  for (const Command& c : commands_) apply(c);
  commands_.clear();
  end_passes();
  cmd_ = nullptr;
  target_ = nullptr;
}

// The queue is replayed before the pool is emptied because a queued geometry release writes to its
// pooled buffers. Everything is cleared or set to null afterwards, so a second call has nothing
// left to release.
void UiRenderer::Shutdown() {
  // Outside a frame only the releases act: a draw finds no command buffer to open a pass on.
  for (const Command& c : commands_) apply(c);
  commands_.clear();
  end_passes();
  for (auto& b : buffers_) {
    gpu_layer_release_transfer_buffer(device_, b->transfer);
    gpu_layer_release_buffer(device_, b->buffer);
  }
  buffers_.clear();
  if (sampler_) gpu_layer_release_sampler(device_, sampler_);
  if (colour_pipeline_) gpu_layer_release_graphics_pipeline(device_, colour_pipeline_);
  if (texture_pipeline_) gpu_layer_release_graphics_pipeline(device_, texture_pipeline_);
  sampler_ = nullptr;
  colour_pipeline_ = texture_pipeline_ = nullptr;
}

// Uploads tightly packed RGBA pixels on a command buffer of its own, so it needs no BeginFrame and
// leaves the frame's passes alone. The pixels are copied before it returns, and the caller owns
// the resulting texture. Each failure path releases what was created up to then.
GpuLayerTexture* UiRenderer::GenerateTexture(const uint8_t* rgba, int width, int height) {
  if (!device_ || !rgba || width <= 0 || height <= 0) return nullptr;
  const uint64_t bytes = uint64_t(width) * uint64_t(height) * 4;
  // A 32768 x 32768 image needs 4294967296 bytes, one more than UINT32_MAX, and is refused.
  if (bytes > UINT32_MAX) {
    tarsel_log_error("ui", "UI: a %dx%d texture is beyond the GPU layer's 32-bit sizes; refused\n", width, height);
    return nullptr;
  }
  GpuLayerTransferBufferCreateInfo ti{GpuLayerTransferUsage::Upload, uint32_t(bytes)};
  GpuLayerTransferBuffer* tb = gpu_layer_create_transfer_buffer(device_, &ti);
  if (!tb) {
    tarsel_log_error("ui", "UI: Failed to create transfer buffer: %s\n", gpu_layer_get_error());
    return nullptr;
  }
  void* map = gpu_layer_map_transfer_buffer(device_, tb, false);
  if (!map) {
    tarsel_log_error("ui", "UI: Failed to map transfer buffer: %s\n", gpu_layer_get_error());
    gpu_layer_release_transfer_buffer(device_, tb);
    return nullptr;
  }
  std::memcpy(map, rgba, size_t(bytes));
  gpu_layer_unmap_transfer_buffer(device_, tb);
  GpuLayerTextureCreateInfo info;
  info.format = GpuLayerTextureFormat::R8G8B8A8Unorm;
  info.usage = kGpuLayerTextureUsageSampler;
  info.width = uint32_t(width);
  info.height = uint32_t(height);
  GpuLayerTexture* texture = gpu_layer_create_texture(device_, &info);
  if (!texture) {
    tarsel_log_error("ui", "UI: Failed to create texture: %s\n", gpu_layer_get_error());
    gpu_layer_release_transfer_buffer(device_, tb);
    return nullptr;
  }
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
  if (!cmd) {
    tarsel_log_error("ui", "UI: Failed to acquire command buffer: %s\n", gpu_layer_get_error());
    gpu_layer_release_transfer_buffer(device_, tb);
    gpu_layer_release_texture(device_, texture);
    return nullptr;
  }
  GpuLayerCopyPass* pass = gpu_layer_begin_copy_pass(cmd);
  if (!pass) {
    tarsel_log_error("ui", "UI: Failed to begin copy pass: %s\n", gpu_layer_get_error());
    gpu_layer_cancel_command_buffer(cmd);
    gpu_layer_release_transfer_buffer(device_, tb);
    gpu_layer_release_texture(device_, texture);
    return nullptr;
  }
  GpuLayerTextureTransferInfo src{tb, 0, 0, 0};
  GpuLayerTextureRegion dst;
  dst.texture = texture;
  dst.w = uint32_t(width);
  dst.h = uint32_t(height);
  dst.d = 1;
  gpu_layer_upload_to_texture(pass, &src, &dst, false);
  gpu_layer_release_transfer_buffer(device_, tb);
  gpu_layer_end_copy_pass(pass);
  // The transfer buffer has already been released by now, so a failed submit has just the texture
  // to clean up.
  if (!gpu_layer_submit_command_buffer(cmd)) {
    tarsel_log_error("ui", "UI: Failed to submit the texture upload: %s\n", gpu_layer_get_error());
    gpu_layer_release_texture(device_, texture);
    return nullptr;
  }
  return texture;
}

// Reads the whole file, decodes it, premultiplies the pixels and hands them to GenerateTexture. A
// file that cannot be opened, is empty or is cut short gives null without a log line. The two size
// outputs are optional and are written once decoding has succeeded, even if the upload then fails.
GpuLayerTexture* UiRenderer::LoadTexture(int* width, int* height, const std::string& source) {
  FILE* f = fopen(source.c_str(), "rb");
  if (!f) return nullptr;
  std::vector<uint8_t> bytes;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  // The upper limit matches the int size that SDL_RWFromConstMem takes. A failed seek leaves size
  // at -1, which also ends with an empty buffer.
  if (size > 0 && size <= 0x7FFFFFFF && fseek(f, 0, SEEK_SET) == 0) {
    bytes.resize(size_t(size));
    if (fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
  }
  fclose(f);
  if (bytes.empty()) return nullptr;
  const size_t dot = source.find_last_of('.');
  const size_t slash = source.find_last_of('/');
  // The dot counts only after the last slash, so a dotted directory such as "a.b/icon" gives no
  // type instead of "b/icon".
  std::string type = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? source.substr(dot + 1) : "";
  // SDL reads straight from this memory without copying it, so bytes has to outlive the decoding.
  SDL_RWops* rw = SDL_RWFromConstMem(bytes.data(), int(bytes.size()));
  SDL_Surface* image = rw ? vd::ui::sdl_image_load_typed_rw(rw, 1, type.empty() ? nullptr : type.c_str()) : nullptr;
  if (!image) return nullptr;
  SDL_Surface* rgba = image;
  // On a little-endian machine this format lies in memory as R, G, B, A, the order that both the
  // loop below and the R8G8B8A8 texture expect.
  if (image->format->format != SDL_PIXELFORMAT_ABGR8888) {
    rgba = SDL_ConvertSurfaceFormat(image, SDL_PIXELFORMAT_ABGR8888, 0);
    SDL_FreeSurface(image);
    if (!rgba) return nullptr;
  }
  const int w = rgba->w, h = rgba->h;
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
  if (SDL_LockSurface(rgba) == 0) {
    for (int y = 0; y < h; ++y) {
      // Rows are stepped by pitch, which may be larger than four bytes per pixel, while the output
      // is packed without gaps.
      const uint8_t* row = static_cast<const uint8_t*>(rgba->pixels) + size_t(y) * size_t(rgba->pitch);
      uint8_t* out = px.data() + size_t(y) * size_t(w) * 4;
      for (int x = 0; x < w; ++x) {
        const uint8_t a = row[x * 4 + 3];
        // Premultiplies in integers, rounding down: 200 at alpha 128 becomes 25600 / 255 = 100.
        // Alpha 255 leaves the colour as it was.
        out[x * 4 + 0] = uint8_t(row[x * 4 + 0] * a / 255);
        out[x * 4 + 1] = uint8_t(row[x * 4 + 1] * a / 255);
        out[x * 4 + 2] = uint8_t(row[x * 4 + 2] * a / 255);
        out[x * 4 + 3] = a;
      }
    }
    SDL_UnlockSurface(rgba);
  }
  SDL_FreeSurface(rgba);
  if (width) *width = w;
  if (height) *height = h;
  return GenerateTexture(px.data(), w, h);
}

// Lists the pooled buffers from smallest to largest. The pointers stay valid while the pool grows,
// since each buffer is allocated separately, and end with Shutdown.
std::vector<const UiRenderer::Buffer*> UiRenderer::pool() const {
  std::vector<const Buffer*> out;
  for (const auto& b : buffers_) out.push_back(b.get());
  return out;
}

}  // namespace vd::ui
