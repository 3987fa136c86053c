// Shared fixture of the renderer tests: lavapipe, a private save directory, the runtime
// variables registered, the log captured, and helpers that draw with the GPU layer tests'
// colour shaders into the frame's open pass.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "gpu/capture.h"
#include "gpu/frame.h"
#include "gpu/frame_state.h"
#include "gpu/present.h"
#include "gpu/resources.h"
#include "gpu/upload.h"
#include "gpulayer/gpu_test_support.h"
#include "tarsel/log.h"

namespace vd::gpu::test {

inline void renderer_environment() {
  use_software_driver();
  static bool once = false;
  if (once) return;
  once = true;
  const std::string dir = "/tmp/vd-gpu-test-" + std::to_string(getpid());
  setenv("VD_SAVE_DIR", dir.c_str(), 1);
  // Validation (with its synchronisation checks) on wherever the layer is installed: the
  // fixture fails a test that leaves a validation error behind.
  if (validation_available() && !getenv("VD_GPU_DEBUG")) setenv("VD_GPU_DEBUG", "1", 1);
  vd::config::runtime_config_register();
}

// Captures every log line while alive.
class LogCapture {
 public:
  LogCapture() {
    tarsel::set_sink([this](tarsel::Level level, std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
      levels_.push_back(level);
    });
  }
  ~LogCapture() { tarsel::set_sink(nullptr); }
  int count(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    levels_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<tarsel::Level> levels_;
};

// The entries of the process environment, as pointers: setenv and unsetenv change them.
inline std::vector<const char*> environment_entries() {
  std::vector<const char*> entries;
  for (char** e = environ; e && *e; ++e) entries.push_back(*e);
  return entries;
}

// The renderer with headless frames of the given size (0 x 0: not headless).
class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer_environment();
    frame_reset_for_test();
    present_reset_for_test();
  }
  void TearDown() override {
    for (auto* p : pipelines_) gpu_layer_release_graphics_pipeline(g_gpu, p);
    for (auto* s : shaders_) gpu_layer_release_shader(g_gpu, s);
    pipelines_.clear();
    shaders_.clear();
    if (g_gpu) {
      EXPECT_EQ(gpu_layer_validation_error_count(g_gpu), 0u) << "Vulkan validation reported errors";
      // The driver's threads read the process environment; a test that changes it while
      // they run races them (glibc's environment is not safe for that). Settings are made
      // before the device starts and removed after it is gone.
      if (environment_noted_) {
        EXPECT_TRUE(environment_entries() == environment_at_start_)
            << "the process environment changed while the device was up";
      }
    }
    gpu_device_destroy();
    environment_noted_ = false;
    present_reset_for_test();
  }

  void start(uint32_t headless_w, uint32_t headless_h) {
    if (headless_w) gpu_device_headless(1, headless_w, headless_h);
    ASSERT_EQ(gpu_device_create(), 1) << log_.text();
    note_environment();
  }
  // The environment the device started with, which must hold until it is gone.
  void note_environment() {
    environment_at_start_ = environment_entries();
    environment_noted_ = true;
  }

  std::vector<uint32_t> read_headless() {
    std::vector<uint32_t> px(size_t(gpu_headless_width()) * gpu_headless_height());
    uint32_t w = 0, h = 0;
    EXPECT_EQ(gpu_device_headless_read(px.data(), uint32_t(px.size() * 4), &w, &h), 1) << log_.text();
    return px;
  }

  // Bytes of a GPU buffer (after the uploads so far have been flushed).
  std::vector<uint8_t> read_buffer(GpuLayerBuffer* buffer, uint32_t offset, uint32_t size) {
    gpu_upload_batch_flush(g_gpu);
    std::vector<uint8_t> out(size);
    GpuLayerTransferBufferCreateInfo ti{GpuLayerTransferUsage::Download, size};
    GpuLayerTransferBuffer* tb = gpu_layer_create_transfer_buffer(g_gpu, &ti);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
    GpuLayerCopyPass* copy = gpu_layer_begin_copy_pass(cmd);
    GpuLayerBufferRegion from{buffer, offset, size};
    GpuLayerTransferBufferLocation to{tb, 0};
    gpu_layer_download_from_buffer(copy, &from, &to);
    gpu_layer_end_copy_pass(copy);
    GpuLayerFence* fence = gpu_layer_submit_command_buffer_and_acquire_fence(cmd);
    EXPECT_TRUE(fence && gpu_layer_wait_for_fences(g_gpu, true, &fence, 1)) << gpu_layer_get_error();
    if (fence) gpu_layer_release_fence(g_gpu, fence);
    std::memcpy(out.data(), gpu_layer_map_transfer_buffer(g_gpu, tb, false), size);
    gpu_layer_unmap_transfer_buffer(g_gpu, tb);
    gpu_layer_release_transfer_buffer(g_gpu, tb);
    return out;
  }

  // Pixels of one level of a texture (after the uploads so far have been flushed).
  std::vector<uint32_t> read_level(GpuLayerTexture* texture, uint32_t level, uint32_t w, uint32_t h,
                                   uint32_t layer = 0) {
    gpu_upload_batch_flush(g_gpu);
    std::vector<uint32_t> out(size_t(w) * h);
    GpuLayerTransferBufferCreateInfo ti{GpuLayerTransferUsage::Download, w * h * 4};
    GpuLayerTransferBuffer* tb = gpu_layer_create_transfer_buffer(g_gpu, &ti);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
    GpuLayerCopyPass* copy = gpu_layer_begin_copy_pass(cmd);
    GpuLayerTextureRegion from;
    from.texture = texture;
    from.mip_level = level;
    from.layer = layer;
    from.w = w;
    from.h = h;
    GpuLayerTextureTransferInfo to{tb, 0, 0, 0};
    gpu_layer_download_from_texture(copy, &from, &to);
    gpu_layer_end_copy_pass(copy);
    GpuLayerFence* fence = gpu_layer_submit_command_buffer_and_acquire_fence(cmd);
    EXPECT_TRUE(fence && gpu_layer_wait_for_fences(g_gpu, true, &fence, 1)) << gpu_layer_get_error();
    if (fence) gpu_layer_release_fence(g_gpu, fence);
    std::memcpy(out.data(), gpu_layer_map_transfer_buffer(g_gpu, tb, false), out.size() * 4);
    gpu_layer_unmap_transfer_buffer(g_gpu, tb);
    gpu_layer_release_transfer_buffer(g_gpu, tb);
    return out;
  }

  // A colour pipeline for the frame's colour and depth formats.
  GpuLayerGraphicsPipeline* pipeline(GpuLayerCompareOp compare, bool write) {
    if (shaders_.empty()) {
      shaders_.push_back(make_shader(g_gpu, k_color_vert, GpuLayerShaderStage::Vertex, 0, 2));
      shaders_.push_back(make_shader(g_gpu, k_color_frag, GpuLayerShaderStage::Fragment, 0, 1));
    }
    GpuLayerVertexBufferDescription vb{0, sizeof(ColorVertex)};
    GpuLayerVertexAttribute attrs[2] = {{0, 0, GpuLayerVertexElementFormat::Float3, 0},
                                        {1, 0, GpuLayerVertexElementFormat::Ubyte4Norm, 12}};
    GpuLayerColorTargetDescription color;
    color.format = GpuLayerTextureFormat::B8G8R8A8Unorm;
    GpuLayerGraphicsPipelineCreateInfo info;
    info.vertex_shader = shaders_[0];
    info.fragment_shader = shaders_[1];
    info.vertex_input_state = {&vb, 1, attrs, 2};
    info.depth_stencil_state.compare_op = compare;
    info.depth_stencil_state.enable_depth_test = true;
    info.depth_stencil_state.enable_depth_write = write;
    info.target_info.color_target_descriptions = &color;
    info.target_info.num_color_targets = 1;
    info.target_info.has_depth_stencil_target = true;
    info.target_info.depth_stencil_format = gpu_depth_format();
    GpuLayerGraphicsPipeline* p = gpu_layer_create_graphics_pipeline(g_gpu, &info);
    EXPECT_NE(p, nullptr) << gpu_layer_get_error();
    if (p) pipelines_.push_back(p);
    return p;
  }

  // Draws a rectangle (normalised device coordinates, y up) at depth z into the open pass.
  void draw_rect(GpuLayerGraphicsPipeline* p, float x0, float y0, float x1, float y1, float z, uint8_t r, uint8_t g,
                 uint8_t b) {
    ColorVertex v[6] = {{x0, y0, z, r, g, b, 255}, {x1, y0, z, r, g, b, 255}, {x1, y1, z, r, g, b, 255},
                        {x0, y0, z, r, g, b, 255}, {x1, y1, z, r, g, b, 255}, {x0, y1, z, r, g, b, 255}};
    const uint32_t h = gpu_buffer_create(kGpuBufferVertex, sizeof v);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(gpu_buffer_upload(h, 0, v, sizeof v), 1);
    gpu_pass_begin();
    ASSERT_NE(g_pass, nullptr);
    const float transform[4] = {1, 1, 0, 0}, shift[4] = {0, 0, 0, 0}, tint[4] = {1, 1, 1, 1};
    gpu_layer_push_vertex_uniform_data(g_cmd, 0, transform, sizeof transform);
    gpu_layer_push_vertex_uniform_data(g_cmd, 1, shift, sizeof shift);
    gpu_layer_push_fragment_uniform_data(g_cmd, 0, tint, sizeof tint);
    gpu_layer_bind_graphics_pipeline(g_pass, p);
    GpuLayerBufferBinding binding{res_get(h, 0, "test draw")->buffer, 0};
    gpu_layer_bind_vertex_buffers(g_pass, 0, &binding, 1);
    gpu_layer_draw_primitives(g_pass, 6, 1, 0, 0);
    gpu_buffer_destroy(h);
  }

  LogCapture log_;
  std::vector<GpuLayerGraphicsPipeline*> pipelines_;
  std::vector<GpuLayerShader*> shaders_;
  std::vector<const char*> environment_at_start_;
  bool environment_noted_ = false;
};

inline constexpr uint32_t kOpaqueBlack = 0xFF000000;

}  // namespace vd::gpu::test
