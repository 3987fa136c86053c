// The overlay's renderer: draws ImGui's draw data on the GPU layer into the frame's target,
// inside the frame's own command buffer. Geometry is uploaded at once into one copy pass
// through a pool of buffers reused by best fit; every scissor change, draw and release is
// recorded as a command and replayed at EndFrame inside one render pass that loads, never
// clears, the target. A frame that draws nothing opens no pass at all. Releases are replayed
// after the draws recorded before them, so a geometry or texture released in the frame it is
// drawn in stays alive for that draw. Colours and textures are premultiplied.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpulayer/gpu_layer.h"

struct ImDrawData;
struct ImGuiIO;

namespace vd::ui {

class UiRenderer {
 public:
  // One pooled GPU buffer with its staging buffer of the same size.
  struct Buffer {
    vd::gpu::GpuLayerTransferBuffer* transfer = nullptr;
    vd::gpu::GpuLayerBuffer* buffer = nullptr;
    uint32_t usage = 0;  // kGpuLayerBufferUsageVertex or kGpuLayerBufferUsageIndex
    uint32_t size = 0;
    bool in_use = false;
  };
  struct Geometry {
    Buffer* vertices = nullptr;
    Buffer* indices = nullptr;
    uint32_t index_count = 0;
  };

  // Makes the shaders, both pipelines (for targets of the given format) and the sampler;
  // failures are logged and leave the renderer unable to draw with what failed.
  UiRenderer(vd::gpu::GpuLayerDevice* device, vd::gpu::GpuLayerTextureFormat target_format);
  // Frees CPU memory only; GPU objects go in Shutdown.
  virtual ~UiRenderer();
  UiRenderer(const UiRenderer&) = delete;
  UiRenderer& operator=(const UiRenderer&) = delete;

  bool ready() const { return colour_pipeline_ && texture_pipeline_ && sampler_; }

  // Tells an ImGui context what this renderer draws: vertex offsets, so that a draw list
  // beyond 65536 vertices is split into commands ImGui's 16-bit indices can reach.
  static void Configure(ImGuiIO& io);

  void BeginFrame(vd::gpu::GpuLayerCommandBuffer* cmd, vd::gpu::GpuLayerTexture* target, uint32_t width,
                  uint32_t height);
  // Records ImGui's draw data: one geometry per draw list, a scissor and a draw per command
  // (a scissor clamped to the target; an empty one skips the command), then the release.
  void RenderDrawData(const ImDrawData* data);
  void EndFrame();
  // Replays what is still recorded (the last releases), then releases every GPU object.
  void Shutdown();

  // ImDrawVert vertices (20 bytes) and 16-bit indices; null when refused.
  Geometry* CompileGeometry(const void* vertices, size_t vertex_count, const void* indices, size_t index_count);
  void RenderGeometry(Geometry* geometry, float tx, float ty, vd::gpu::GpuLayerTexture* texture,
                      uint32_t first_index = 0, uint32_t index_count = UINT32_MAX, int32_t vertex_offset = 0);
  void ReleaseGeometry(Geometry* geometry);
  // An image file (the type taken from the text after the last '.'), premultiplied.
  virtual vd::gpu::GpuLayerTexture* LoadTexture(int* width, int* height, const std::string& source);
  // Premultiplied RGBA8 pixels, uploaded at once on a command buffer of its own.
  virtual vd::gpu::GpuLayerTexture* GenerateTexture(const uint8_t* rgba, int width, int height);
  void ReleaseTexture(vd::gpu::GpuLayerTexture* texture);
  void EnableScissorRegion(bool enable);
  void SetScissorRegion(int32_t x, int32_t y, int32_t w, int32_t h);
  // Column-major model matrix multiplied onto the projection; null restores the projection.
  void SetTransform(const float* matrix);

  // The pool: the first free buffer of the usage at least this size, else a new one of
  // exactly this size inserted in size order; null when the GPU layer refuses.
  Buffer* RequestBuffer(uint32_t size, uint32_t usage);

  // For tests: the pool in size order and the passes begun so far.
  std::vector<const Buffer*> pool() const;
  uint32_t copy_passes_begun() const { return copy_passes_begun_; }
  uint32_t render_passes_begun() const { return render_passes_begun_; }
  uint32_t draws_recorded() const { return draws_; }
  size_t commands_pending() const { return commands_.size(); }

 protected:
  vd::gpu::GpuLayerDevice* device() const { return device_; }

 private:
  enum class Kind { SetTransform, EnableScissor, SetScissor, Render, ReleaseGeometry, ReleaseTexture };
  struct Command {
    Kind kind;
    float matrix[16];
    bool has_matrix;
    bool enable;
    int32_t rect[4];
    Geometry* geometry;
    float translate[2];
    vd::gpu::GpuLayerTexture* texture;
    uint32_t first_index, index_count;
    int32_t vertex_offset;
  };
  void record(const Command& c) { commands_.push_back(c); }
  void apply(const Command& c);
  bool begin_copy_pass();
  bool begin_render_pass();
  void end_passes();
  void create_pipelines(vd::gpu::GpuLayerTextureFormat format);

  vd::gpu::GpuLayerDevice* device_;
  vd::gpu::GpuLayerGraphicsPipeline* texture_pipeline_ = nullptr;
  vd::gpu::GpuLayerGraphicsPipeline* colour_pipeline_ = nullptr;
  vd::gpu::GpuLayerSampler* sampler_ = nullptr;
  vd::gpu::GpuLayerCommandBuffer* cmd_ = nullptr;
  vd::gpu::GpuLayerTexture* target_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
  vd::gpu::GpuLayerRenderPass* render_pass_ = nullptr;
  vd::gpu::GpuLayerCopyPass* copy_pass_ = nullptr;
  int32_t scissor_[4] = {0, 0, 0, 0};
  float transform_[16] = {};
  float projection_[16] = {};
  std::vector<Command> commands_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  uint32_t copy_passes_begun_ = 0, render_passes_begun_ = 0, draws_ = 0;
};

}  // namespace vd::ui
