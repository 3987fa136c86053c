// Shared fixture of the GPU layer tests: a device on Mesa's software Vulkan driver (with
// the validation layer when it is installed, and no validation error allowed), render
// targets read back as 0xAARRGGBB words, uploads, and pipelines from the test shaders.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpulayer/gpu_layer.h"
#include "gpulayer_test_shaders.h"

// Mesa's software driver, the validation layer and the desktop libraries SDL loads keep
// some allocations until process exit; they are not this project's leaks. The driver and
// layer are pinned in memory (below) so that the leak checker can name them.
// (Each test executable is one source file, so this header defines it once.)
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  // Each line has the form leak:pattern. The leak checker ignores a leak when the pattern matches
  // a module, function or source file in its allocation stack, so a library that was already
  // unloaded could not be matched. A new entry needs its own trailing newline.
  return "leak:libvulkan_lvp\nleak:libLLVM\nleak:libVkLayer_khronos_validation\nleak:libvulkan.so\n"
         "leak:libX11\nleak:libxcb\nleak:libSDL2\nleak:libdbus\n";
}

namespace vd::gpu::test {

// Both paths are only used after file_exists has found them. On a machine that lacks the driver
// manifest, the Vulkan loader picks a driver by its own rules.
inline constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
inline constexpr const char* kValidationJson = "/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json";

// True for anything stat can reach, a directory included. Any stat error counts as absent, also a
// path that may not be searched.
inline bool file_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// Pins the tests to lavapipe unless the caller chose a driver. The driver and the
// validation layer stay loaded after the Vulkan loader lets go of them (RTLD_NODELETE).
inline void use_software_driver() {
  // VK_DRIVER_FILES is the newer name of VK_ICD_FILENAMES, so both are set to suit old and new
  // loaders, and either one set by the caller is respected. This has to happen before a device is
  // created, because the loader reads them when an instance is made. Later calls find them set and
  // change nothing.
  if (!getenv("VK_ICD_FILENAMES") && !getenv("VK_DRIVER_FILES") && file_exists(kLavapipeIcd)) {
    setenv("VK_ICD_FILENAMES", kLavapipeIcd, 1);
    setenv("VK_DRIVER_FILES", kLavapipeIcd, 1);
  }
  // Hazards between passes and command buffers count as validation errors too.
  if (!getenv("VK_LAYER_ENABLES"))
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
  // Every SetUp calls this function, but pinning once per process is enough.
  static bool pinned = false;
  if (!pinned) {
    pinned = true;
    // The handles are dropped on purpose: RTLD_NODELETE keeps the library mapped anyway. A library
    // that is not installed just gives null, which is no error here.
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
  }
}

// Looks for the layer's manifest only. SetUp passes the answer on as the debug flag, so the tests
// also run where the layer is not installed.
inline bool validation_available() { return file_exists(kValidationJson); }

// Takes the SPIR-V words as an array reference so that the size is known: `sizeof code` is the
// module's length in bytes, where a pointer parameter would give the size of a pointer. The caller
// owns the shader. Failure gives null and records nothing, so the caller has to check.
template <size_t N>
GpuLayerShader* make_shader(GpuLayerDevice* d, const uint32_t (&code)[N], GpuLayerShaderStage stage,
                            uint32_t samplers, uint32_t uniforms) {
  GpuLayerShaderCreateInfo info;
  info.code = reinterpret_cast<const uint8_t*>(code);
  info.code_size = sizeof code;
  info.stage = stage;
  // These counts have to agree with what the shader declares. The colour vertex shader, for
  // example, is made with 0 samplers and 2 uniform buffers, the two slots push_identity fills.
  info.num_samplers = samplers;
  info.num_uniform_buffers = uniforms;
  return gpu_layer_create_shader(d, &info);
}

// Vertex of the colour shaders: position and a colour of four bytes R, G, B, A.
struct ColorVertex {
  // Three floats and four bytes make 16 bytes without padding. color_pipeline states the colour's
  // offset as a plain 12, so a change to the fields has to be made there too.
  float x, y, z;
  uint8_t r, g, b, a;
};

struct TexVertex {
  // The texture coordinates start at byte 8, the offset written out in textured_pipeline.
  float x, y, u, v;
};

// Builds a pixel in the form read_pixels returns: argb(255, 0, 0) is 0xFFFF0000. The casts come
// before the shifts because a byte would be promoted to int, and an alpha of 255 shifted by 24
// does not fit one.
inline uint32_t argb(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  return uint32_t(a) << 24 | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
}

// What a test may vary in color_pipeline. The defaults give an opaque triangle list without
// culling or depth. `blend`, `cull` and `front` overwrite the matching fields inside `blend_state`
// and `raster_extra`, so setting those inside the nested structs has no effect.
struct PipelineOptions {
  GpuLayerPrimitiveType primitive = GpuLayerPrimitiveType::TriangleList;
  GpuLayerCullMode cull = GpuLayerCullMode::None;
  GpuLayerFrontFace front = GpuLayerFrontFace::CounterClockwise;
  bool blend = false;
  GpuLayerColorTargetBlendState blend_state;
  // Invalid stands for no depth target, and color_pipeline derives has_depth_stencil_target from
  // it.
  GpuLayerTextureFormat depth_format = GpuLayerTextureFormat::Invalid;
  GpuLayerDepthStencilState depth;
  GpuLayerRasterizerState raster_extra;  // depth bias fields only
  bool no_color_target = false;
};

class GpuTest : public ::testing::Test {
 protected:
  // Runs before each test, so every test has a device and shaders of its own and starts with no
  // objects left from another.
  void SetUp() override {
    use_software_driver();
    // The driver has to be chosen before this call. The validation error count checked in TearDown
    // belongs to this device, so errors are charged to the test that caused them.
    device_ = gpu_layer_create_device(kGpuLayerShaderFormatSpirv, validation_available(), nullptr);
    ASSERT_NE(device_, nullptr) << gpu_layer_get_error();
    color_vs_ = make_shader(device_, k_color_vert, GpuLayerShaderStage::Vertex, 0, 2);
    color_fs_ = make_shader(device_, k_color_frag, GpuLayerShaderStage::Fragment, 0, 1);
    tex_vs_ = make_shader(device_, k_textured_vert, GpuLayerShaderStage::Vertex, 0, 0);
    tex_fs_ = make_shader(device_, k_textured_frag, GpuLayerShaderStage::Fragment, 1, 0);
    ASSERT_TRUE(color_vs_ && color_fs_ && tex_vs_ && tex_fs_) << gpu_layer_get_error();
  }

  void TearDown() override {
    // Google Test calls TearDown even after a fatal failure in SetUp, so the device may be
    // missing, and then there is nothing to release.
    if (!device_) return;
    // Whatever is in these lists is released here. A test that releases such an object itself has
    // to take it out of its list first, or it would be released twice.
    for (auto* p : pipelines_) gpu_layer_release_graphics_pipeline(device_, p);
    for (auto* s : samplers_) gpu_layer_release_sampler(device_, s);
    for (auto* t : textures_) gpu_layer_release_texture(device_, t);
    for (auto* b : buffers_) gpu_layer_release_buffer(device_, b);
    for (auto* s : {color_vs_, color_fs_, tex_vs_, tex_fs_}) gpu_layer_release_shader(device_, s);
    // Waiting first lets submitted work finish, so that errors reported late are still counted.
    // The count has to be read before the device goes.
    EXPECT_TRUE(gpu_layer_wait_for_idle(device_));
    EXPECT_EQ(gpu_layer_validation_error_count(device_), 0u) << "Vulkan validation reported errors (see the log)";
    gpu_layer_destroy_device(device_);
    device_ = nullptr;
  }

  // Creates a texture that TearDown releases. Failure is recorded and gives null without ending
  // the test, so a caller that cannot go on has to check.
  GpuLayerTexture* make_texture(uint32_t w, uint32_t h, GpuLayerTextureFormat format, GpuLayerTextureUsage usage,
                                uint32_t levels = 1, bool cube = false) {
    GpuLayerTextureCreateInfo info;
    info.type = cube ? GpuLayerTextureType::Cube : GpuLayerTextureType::Texture2D;
    info.format = format;
    info.usage = usage;
    info.width = w;
    info.height = h;
    // The six faces of a cube are its layers, and upload_texture picks one through its `layer`
    // argument.
    info.layer_count_or_depth = cube ? 6 : 1;
    info.num_levels = levels;
    GpuLayerTexture* t = gpu_layer_create_texture(device_, &info);
    EXPECT_NE(t, nullptr) << gpu_layer_get_error();
    if (t) textures_.push_back(t);
    return t;
  }

  // Has sampler usage as well, so that a test can draw into the texture and then sample it in a
  // later pass.
  GpuLayerTexture* make_target(uint32_t w, uint32_t h) {
    return make_texture(w, h, GpuLayerTextureFormat::B8G8R8A8Unorm,
                        kGpuLayerTextureUsageColorTarget | kGpuLayerTextureUsageSampler);
  }

  GpuLayerTextureFormat depth_format() {
    // The first supported format wins: without D32Float but with the other two, the result is
    // D24UnormS8Uint. Invalid means that none is supported, which PipelineOptions would take as
    // having no depth target, so callers have to tell the two apart.
    for (auto f : {GpuLayerTextureFormat::D32Float, GpuLayerTextureFormat::D24UnormS8Uint,
                   GpuLayerTextureFormat::D16Unorm})
      if (gpu_layer_texture_supports_format(device_, f, GpuLayerTextureType::Texture2D,
                                            kGpuLayerTextureUsageDepthStencilTarget))
        return f;
    return GpuLayerTextureFormat::Invalid;
  }

  GpuLayerBuffer* make_buffer(GpuLayerBufferUsage usage, const void* data, uint32_t size) {
    GpuLayerBufferCreateInfo info{usage, size};
    GpuLayerBuffer* b = gpu_layer_create_buffer(device_, &info);
    EXPECT_NE(b, nullptr) << gpu_layer_get_error();
    if (!b) return nullptr;
    // Listed before the upload, so that the buffer is released even when the upload fails. With
    // null `data` nothing is uploaded and the contents are undefined.
    buffers_.push_back(b);
    if (data) upload_buffer(b, 0, data, size, false);
    return b;
  }

  // Stages bytes in a fresh transfer buffer and uploads them in a command buffer of their own.
  void upload_buffer(GpuLayerBuffer* b, uint32_t offset, const void* data, uint32_t size, bool cycle) {
    GpuLayerTransferBufferCreateInfo ti{GpuLayerTransferUsage::Upload, size};
    GpuLayerTransferBuffer* tb = gpu_layer_create_transfer_buffer(device_, &ti);
    ASSERT_NE(tb, nullptr) << gpu_layer_get_error();
    // The bytes are copied before the function returns, so the caller's data may be a local array,
    // as in quad_buffer.
    std::memcpy(gpu_layer_map_transfer_buffer(device_, tb, false), data, size);
    gpu_layer_unmap_transfer_buffer(device_, tb);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    GpuLayerCopyPass* copy = gpu_layer_begin_copy_pass(cmd);
    GpuLayerTransferBufferLocation src{tb, 0};
    GpuLayerBufferRegion dst{b, offset, size};
    gpu_layer_upload_to_buffer(copy, &src, &dst, cycle);
    gpu_layer_end_copy_pass(copy);
    // Submits without waiting. The staging buffer is released straight after, which relies on the
    // layer keeping its memory until the GPU has made the copy. A failed ASSERT leaves only this
    // helper, and the test body carries on.
    ASSERT_TRUE(gpu_layer_submit_command_buffer(cmd)) << gpu_layer_get_error();
    gpu_layer_release_transfer_buffer(device_, tb);
  }

  void upload_texture(GpuLayerTexture* t, uint32_t level, uint32_t layer, uint32_t w, uint32_t h, const void* data,
                      uint32_t size) {
    // `size` has to cover the whole region in the texture's format, for example 4 bytes for one
    // B8G8R8A8 pixel. `w` and `h` are those of the mip level and not of the texture.
    GpuLayerTransferBufferCreateInfo ti{GpuLayerTransferUsage::Upload, size};
    GpuLayerTransferBuffer* tb = gpu_layer_create_transfer_buffer(device_, &ti);
    ASSERT_NE(tb, nullptr) << gpu_layer_get_error();
    std::memcpy(gpu_layer_map_transfer_buffer(device_, tb, false), data, size);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    GpuLayerCopyPass* copy = gpu_layer_begin_copy_pass(cmd);
    GpuLayerTextureTransferInfo src{tb, 0, 0, 0};
    GpuLayerTextureRegion dst;
    dst.texture = t;
    dst.mip_level = level;
    dst.layer = layer;
    dst.w = w;
    dst.h = h;
    // The upload call returns nothing, so a refusal shows only in the error text. Clearing it
    // first keeps an older error from failing this upload.
    gpu_layer_clear_error();
    gpu_layer_upload_to_texture(copy, &src, &dst, false);
    EXPECT_STREQ(gpu_layer_get_error(), "");
    gpu_layer_end_copy_pass(copy);
    ASSERT_TRUE(gpu_layer_submit_command_buffer(cmd)) << gpu_layer_get_error();
    gpu_layer_release_transfer_buffer(device_, tb);
  }

  // Downloads one level of a B8G8R8A8 texture and waits for it.
  std::vector<uint32_t> read_pixels(GpuLayerTexture* t, uint32_t w, uint32_t h, uint32_t level = 0) {
    // Rows follow each other without gaps, so pixel (x, y) is at y * w + x. The vector has its
    // full size and zeros from the start, so a caller can index it even when the download buffer
    // could not be made.
    std::vector<uint32_t> out(size_t(w) * h);
    GpuLayerTransferBufferCreateInfo ti{GpuLayerTransferUsage::Download, w * h * 4};
    GpuLayerTransferBuffer* tb = gpu_layer_create_transfer_buffer(device_, &ti);
    EXPECT_NE(tb, nullptr) << gpu_layer_get_error();
    if (!tb) return out;
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
    GpuLayerCopyPass* copy = gpu_layer_begin_copy_pass(cmd);
    GpuLayerTextureRegion src;
    src.texture = t;
    // For a level other than 0 the caller passes that level's own size: level 1 of a 16 x 16
    // texture is read with 8 by 8.
    src.mip_level = level;
    src.w = w;
    src.h = h;
    // The buffer holds exactly w * h * 4 bytes, which leaves no room for padding, so the rows have
    // to arrive tightly packed.
    GpuLayerTextureTransferInfo dst{tb, 0, 0, 0};
    gpu_layer_download_from_texture(copy, &src, &dst);
    gpu_layer_end_copy_pass(copy);
    GpuLayerFence* fence = gpu_layer_submit_command_buffer_and_acquire_fence(cmd);
    EXPECT_NE(fence, nullptr) << gpu_layer_get_error();
    // The GPU writes the buffer that is mapped next, so reading it before the fence is signalled
    // could give old bytes.
    EXPECT_TRUE(gpu_layer_wait_for_fences(device_, true, &fence, 1));
    gpu_layer_release_fence(device_, fence);
    // The bytes lie in memory as B, G, R, A, which a little-endian machine reads as one 0xAARRGGBB
    // word.
    std::memcpy(out.data(), gpu_layer_map_transfer_buffer(device_, tb, false), out.size() * 4);
    gpu_layer_unmap_transfer_buffer(device_, tb);
    gpu_layer_release_transfer_buffer(device_, tb);
    return out;
  }

  // Returns null on failure without recording it, so that tests of refused pipelines can use it.
  // Tests that need the pipeline check the result themselves.
  GpuLayerGraphicsPipeline* color_pipeline(const PipelineOptions& o = {}) {
    GpuLayerVertexBufferDescription vb{0, sizeof(ColorVertex)};
    GpuLayerVertexAttribute attrs[2] = {{0, 0, GpuLayerVertexElementFormat::Float3, 0},
                                        {1, 0, GpuLayerVertexElementFormat::Ubyte4Norm, 12}};
    GpuLayerColorTargetDescription color;
    color.format = GpuLayerTextureFormat::B8G8R8A8Unorm;
    color.blend_state = o.blend_state;
    // Set after the whole state was copied, so that `o.blend` decides. The cull mode and front
    // face below follow the same order for the same reason.
    color.blend_state.enable_blend = o.blend;
    GpuLayerGraphicsPipelineCreateInfo info;
    info.vertex_shader = color_vs_;
    info.fragment_shader = color_fs_;
    info.vertex_input_state = {&vb, 1, attrs, 2};
    info.primitive_type = o.primitive;
    info.rasterizer_state = o.raster_extra;
    info.rasterizer_state.cull_mode = o.cull;
    info.rasterizer_state.front_face = o.front;
    info.depth_stencil_state = o.depth;
    info.target_info.color_target_descriptions = &color;
    // With `no_color_target` the description is still pointed to, but the count of 0 is what
    // leaves the pipeline without a colour target.
    info.target_info.num_color_targets = o.no_color_target ? 0 : 1;
    info.target_info.has_depth_stencil_target = o.depth_format != GpuLayerTextureFormat::Invalid;
    info.target_info.depth_stencil_format = o.depth_format;
    GpuLayerGraphicsPipeline* p = gpu_layer_create_graphics_pipeline(device_, &info);
    if (p) pipelines_.push_back(p);
    return p;
  }

  // Without an argument the one-sampler fragment shader is used. A shader passed in stays the
  // caller's to release, since only the pipeline is listed. There is no depth target, so it suits
  // passes begun without one. Unlike color_pipeline it records a failure.
  GpuLayerGraphicsPipeline* textured_pipeline(GpuLayerShader* fs = nullptr) {
    GpuLayerVertexBufferDescription vb{0, sizeof(TexVertex)};
    GpuLayerVertexAttribute attrs[2] = {{0, 0, GpuLayerVertexElementFormat::Float2, 0},
                                        {1, 0, GpuLayerVertexElementFormat::Float2, 8}};
    GpuLayerColorTargetDescription color;
    color.format = GpuLayerTextureFormat::B8G8R8A8Unorm;
    GpuLayerGraphicsPipelineCreateInfo info;
    info.vertex_shader = tex_vs_;
    info.fragment_shader = fs ? fs : tex_fs_;
    info.vertex_input_state = {&vb, 1, attrs, 2};
    info.primitive_type = GpuLayerPrimitiveType::TriangleStrip;
    info.target_info.color_target_descriptions = &color;
    info.target_info.num_color_targets = 1;
    GpuLayerGraphicsPipeline* p = gpu_layer_create_graphics_pipeline(device_, &info);
    EXPECT_NE(p, nullptr) << gpu_layer_get_error();
    if (p) pipelines_.push_back(p);
    return p;
  }

  GpuLayerSampler* make_sampler(const GpuLayerSamplerCreateInfo& info) {
    GpuLayerSampler* s = gpu_layer_create_sampler(device_, &info);
    EXPECT_NE(s, nullptr) << gpu_layer_get_error();
    if (s) samplers_.push_back(s);
    return s;
  }

  // A sampler with every address mode `mode` (nearest filtering, the defaults).
  GpuLayerSampler* nearest(GpuLayerAddressMode mode = GpuLayerAddressMode::ClampToEdge) {
    // All three axes are set, as a cube or a repeated texture may use coordinates outside 0..1.
    // Each call makes a new sampler, even with the same mode.
    GpuLayerSamplerCreateInfo s;
    s.address_mode_u = s.address_mode_v = s.address_mode_w = mode;
    return make_sampler(s);
  }
  // A clamped depth-compare sampler passing where the reference is at most the stored depth.
  GpuLayerSampler* compare_sampler() {
    GpuLayerSamplerCreateInfo s;
    s.address_mode_u = s.address_mode_v = s.address_mode_w = GpuLayerAddressMode::ClampToEdge;
    s.enable_compare = true;
    // Against a depth map cleared to 1, any reference up to 1 passes, so the sampler reads 1
    // there.
    s.compare_op = GpuLayerCompareOp::LessOrEqual;
    return make_sampler(s);
  }

  // A full-target quad as a strip, with texture coordinates 0..u_max by 0..v_max.
  GpuLayerBuffer* quad_buffer(float u_max = 1.0f, float v_max = 1.0f) {
    // The corners go top left, bottom left, top right, bottom right, so the strip's two triangles
    // cover the target and a draw needs 4 vertices. v is 0 at the top. A `u_max` of 2 runs the
    // coordinate across the texture's width twice, which shows what the address mode does.
    TexVertex q[4] = {{-1, 1, 0, 0}, {-1, -1, 0, v_max}, {1, 1, u_max, 0}, {1, -1, u_max, v_max}};
    return make_buffer(kGpuLayerBufferUsageVertex, q, sizeof q);
  }

  // Identity transform in slot 0, no shift in slot 1, white tint.
  void push_identity(GpuLayerCommandBuffer* cmd) {
    // These are the uniforms the colour shaders were declared with in SetUp: two vertex slots and
    // one fragment slot. They are pushed on the command buffer, not on a pass, so each command
    // buffer that draws with those shaders needs its own call.
    const float transform[4] = {1, 1, 0, 0};
    const float shift[4] = {0, 0, 0, 0};
    const float tint[4] = {1, 1, 1, 1};
    gpu_layer_push_vertex_uniform_data(cmd, 0, transform, sizeof transform);
    gpu_layer_push_vertex_uniform_data(cmd, 1, shift, sizeof shift);
    gpu_layer_push_fragment_uniform_data(cmd, 0, tint, sizeof tint);
  }

  GpuLayerRenderPass* begin_clear(GpuLayerCommandBuffer* cmd, GpuLayerTexture* target, GpuLayerColor clear,
                                  GpuLayerTexture* depth = nullptr, float clear_depth = 1.0f) {
    GpuLayerColorTargetInfo c;
    c.texture = target;
    // Clearing makes the result independent of what the texture held before, which for a new
    // target is undefined.
    c.load_op = GpuLayerLoadOp::Clear;
    c.clear_color = clear;
    GpuLayerDepthStencilTargetInfo ds;
    ds.texture = depth;
    ds.load_op = GpuLayerLoadOp::Clear;
    ds.clear_depth = clear_depth;
    // `ds` is filled in either way but only handed over when there is a depth texture. The
    // pipeline drawn with has to match: one made with a depth format needs a pass with depth.
    GpuLayerRenderPass* pass = gpu_layer_begin_render_pass(cmd, &c, 1, depth ? &ds : nullptr);
    EXPECT_NE(pass, nullptr) << gpu_layer_get_error();
    return pass;
  }

  // A pass cleared to `clear` with the pipeline and the vertex buffer (slot 0) bound.
  GpuLayerRenderPass* begin_draw(GpuLayerCommandBuffer* cmd, GpuLayerTexture* target, GpuLayerColor clear,
                                 GpuLayerGraphicsPipeline* pipeline, GpuLayerBuffer* vertices,
                                 GpuLayerTexture* depth = nullptr, float clear_depth = 1.0f) {
    // Samplers, uniforms and the scissor are left to the caller, who also has to end the pass
    // before waiting on the command buffer.
    GpuLayerRenderPass* pass = begin_clear(cmd, target, clear, depth, clear_depth);
    gpu_layer_bind_graphics_pipeline(pass, pipeline);
    bind_vertices(pass, vertices);
    return pass;
  }

  void bind_vertices(GpuLayerRenderPass* pass, GpuLayerBuffer* b) {
    // Starts at byte 0 of the buffer. The size of a vertex comes from the bound pipeline, so the
    // buffer has to hold the vertex type that pipeline was made for.
    GpuLayerBufferBinding binding{b, 0};
    gpu_layer_bind_vertex_buffers(pass, 0, &binding, 1);
  }

  void submit_and_wait(GpuLayerCommandBuffer* cmd) {
    // Submitting uses up the command buffer, so the caller must not record into it afterwards.
    // After the wait its downloads can be read.
    GpuLayerFence* fence = gpu_layer_submit_command_buffer_and_acquire_fence(cmd);
    ASSERT_NE(fence, nullptr) << gpu_layer_get_error();
    EXPECT_TRUE(gpu_layer_wait_for_fences(device_, true, &fence, 1));
    gpu_layer_release_fence(device_, fence);
  }

  // Null until SetUp has succeeded, which is how TearDown knows whether there is a device to clean
  // up.
  GpuLayerDevice* device_ = nullptr;
  GpuLayerShader* color_vs_ = nullptr;
  GpuLayerShader* color_fs_ = nullptr;
  GpuLayerShader* tex_vs_ = nullptr;
  GpuLayerShader* tex_fs_ = nullptr;
  // Filled by the make and pipeline helpers, with successfully created objects only. Objects a
  // test creates directly through the layer are not in here and have to be released by the test.
  std::vector<GpuLayerGraphicsPipeline*> pipelines_;
  std::vector<GpuLayerSampler*> samplers_;
  std::vector<GpuLayerTexture*> textures_;
  std::vector<GpuLayerBuffer*> buffers_;
};

// Channels of a 0xAARRGGBB pixel within a tolerance.
inline ::testing::AssertionResult near_pixel(uint32_t got, uint32_t want, int tolerance = 2) {
  // Compares byte by byte, because a step of 1 in red is a difference of 65536 between the whole
  // words. The order is blue, green, red, alpha, and the first channel that is too far off ends
  // the check.
  for (int shift = 0; shift < 32; shift += 8) {
    int a = int(got >> shift & 0xFF), b = int(want >> shift & 0xFF);
    // A difference equal to the tolerance still passes: with 2, 0x7E matches 0x80 and 0x7D does
    // not. The channels are ints, so the difference can go below zero before abs.
    if (std::abs(a - b) > tolerance) {
      char text[64];
      // Prints both pixels whole, so that the failure shows the other channels too. The text fits
      // easily in 64 bytes, and snprintf would cut it off rather than overrun.
      std::snprintf(text, sizeof text, "0x%08X vs expected 0x%08X", got, want);
      return ::testing::AssertionFailure() << text;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vd::gpu::test
