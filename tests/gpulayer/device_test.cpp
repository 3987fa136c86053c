// The GPU layer's device and its refusals: creation and names, the format queries the
// renderer makes, and the messages of creation calls given bad values.
#include "gpu_test_support.h"

namespace vd::gpu::test {
namespace {

using Format = GpuLayerTextureFormat;

// A plain TEST without the fixture, so nothing is set up or cleaned up for it: it selects the
// driver itself before the first device call and destroys the device it makes.
TEST(GpuDevice, CreationAndNames) {
  use_software_driver();
  // The format mask is 0, so the caller offers no shader format at all. The null driver name is
  // not the reason for the refusal, since the fixture passes null too and gets a device.
  EXPECT_EQ(gpu_layer_create_device(0, false, nullptr), nullptr);
  EXPECT_NE(std::string(gpu_layer_get_error()).find("SPIR-V"), std::string::npos);
  // Here the format is right and only the driver name is unknown. The message has to repeat the
  // name, so that a caller can tell which request failed.
  EXPECT_EQ(gpu_layer_create_device(kGpuLayerShaderFormatSpirv, false, "metal"), nullptr);
  EXPECT_NE(std::string(gpu_layer_get_error()).find("metal"), std::string::npos);

  GpuLayerDevice* d = gpu_layer_create_device(kGpuLayerShaderFormatSpirv, false, "vulkan");
  ASSERT_NE(d, nullptr) << gpu_layer_get_error();
  EXPECT_STREQ(gpu_layer_get_device_driver(d), "vulkan");
  EXPECT_NE(std::string(gpu_layer_get_device_name(d)), "");
  // Compared for equality and not as a mask test, so a device that reported a further format
  // beside SPIR-V would fail here.
  EXPECT_EQ(gpu_layer_get_shader_formats(d), kGpuLayerShaderFormatSpirv);
  // The driver query has to accept a null device and answer null instead of crashing.
  EXPECT_EQ(gpu_layer_get_device_driver(nullptr), nullptr);
  gpu_layer_destroy_device(d);
}

class DeviceTest : public GpuTest {};

// What the renderer asks: depth formats as targets (with and without sampling), the six
// colour formats as 2D samplers, and no depth format can be a colour target.
TEST_F(DeviceTest, FormatSupportQueries) {
  for (Format f : {Format::B8G8R8A8Unorm, Format::R8G8B8A8Unorm, Format::Bc1RgbaUnorm, Format::Bc2RgbaUnorm,
                   Format::Bc3RgbaUnorm})
    EXPECT_TRUE(gpu_layer_texture_supports_format(device_, f, GpuLayerTextureType::Texture2D,
                                                  kGpuLayerTextureUsageSampler))
        << int(f);
  // Which depth formats exist varies between devices, so no single one is demanded. Each supported
  // format adds 1 (a true bool counts as 1), and the checks after the loop ask for at least one
  // target and at least one that can also be sampled.
  int depth_targets = 0, sampleable = 0;
  for (Format f : {Format::D16Unorm, Format::D24Unorm, Format::D32Float, Format::D24UnormS8Uint,
                   Format::D32FloatS8Uint}) {
    depth_targets += gpu_layer_texture_supports_format(device_, f, GpuLayerTextureType::Texture2D,
                                                       kGpuLayerTextureUsageDepthStencilTarget);
    sampleable += gpu_layer_texture_supports_format(
        device_, f, GpuLayerTextureType::Texture2D,
        kGpuLayerTextureUsageDepthStencilTarget | kGpuLayerTextureUsageSampler);
    // This must hold for each listed depth format, whether or not the device supports it as a
    // depth target.
    EXPECT_FALSE(gpu_layer_texture_supports_format(device_, f, GpuLayerTextureType::Texture2D,
                                                   kGpuLayerTextureUsageColorTarget));
  }
  EXPECT_GT(depth_targets, 0);
  EXPECT_GT(sampleable, 0);
  // Bc1 passed as a sampled format above, so only the colour-target usage can be what is refused:
  // block-compressed images cannot be rendered to.
  EXPECT_FALSE(gpu_layer_texture_supports_format(device_, Format::Bc1RgbaUnorm, GpuLayerTextureType::Texture2D,
                                                 kGpuLayerTextureUsageColorTarget));
  EXPECT_FALSE(gpu_layer_texture_supports_format(device_, Format::Invalid, GpuLayerTextureType::Texture2D,
                                                 kGpuLayerTextureUsageSampler));
  // Sizes round up to whole 4 x 4 blocks. For 5 x 3 that is 2 blocks across and 1 down at 8 bytes
  // each, giving 16. Bc3 has 16-byte blocks, so even one pixel costs 16. The uncompressed case is
  // 3 * 2 * 4 = 24.
  EXPECT_EQ(gpu_layer_texture_format_size(Format::Bc1RgbaUnorm, 5, 3, 1), 16u);  // 2 x 1 blocks
  EXPECT_EQ(gpu_layer_texture_format_size(Format::Bc3RgbaUnorm, 1, 1, 1), 16u);
  EXPECT_EQ(gpu_layer_texture_format_size(Format::R8G8B8A8Unorm, 3, 2, 1), 24u);
}

// One refused pipeline: `spoil` changes default options just enough to make them invalid, and
// `message` is a part of the error text that has to appear. `spoil` is a plain function pointer,
// so the lambdas in the table cannot capture anything.
struct PipelineRefusal {
  const char* name;
  void (*spoil)(PipelineOptions&);
  const char* message;
};

TEST_F(DeviceTest, PipelinesWithInvalidStateAreRefusedWithAMessage) {
  const PipelineRefusal kCases[] = {
      {"blend factor", [](PipelineOptions& o) {
         // Blending has to be switched on, because the factors are ignored while it is off, as the
         // last check of this test shows.
         o.blend = true;
         o.blend_state = {GpuLayerBlendFactor::Invalid, GpuLayerBlendFactor::One, GpuLayerBlendOp::Add,
                          GpuLayerBlendFactor::One, GpuLayerBlendFactor::One, GpuLayerBlendOp::Add};
       }, "invalid blend factor"},
      {"blend op", [](PipelineOptions& o) {
         // All four factors are valid here, so the operation is the only thing left to complain
         // about.
         o.blend = true;
         o.blend_state = {GpuLayerBlendFactor::One, GpuLayerBlendFactor::One, GpuLayerBlendOp::Invalid,
                          GpuLayerBlendFactor::One, GpuLayerBlendFactor::One, GpuLayerBlendOp::Add};
       }, "invalid blend op"},
      {"depth compare", [](PipelineOptions& o) {
         // A depth format is given so that this case is not refused for lacking a depth target,
         // which is a case of its own below.
         o.depth_format = Format::D16Unorm;
         o.depth.enable_depth_test = true;
         o.depth.compare_op = GpuLayerCompareOp::Invalid;
       }, "invalid compare op"},
      {"depth without target", [](PipelineOptions& o) { o.depth.enable_depth_test = true; }, "without a depth target"},
      {"stencil", [](PipelineOptions& o) {
         // The format has stencil bits, so the refusal is about the stencil test itself and not
         // about a target without stencil.
         o.depth_format = Format::D24UnormS8Uint;
         o.depth.enable_stencil_test = true;
       }, "stencil"},
      {"no target", [](PipelineOptions& o) { o.no_color_target = true; }, "colour target or a depth target"},
  };
  // Each round starts from fresh options and a cleared error. Without the clearing, a message left
  // by the case before could satisfy the search. color_pipeline is usable here because it returns
  // null without recording a test failure.
  for (const PipelineRefusal& k : kCases) {
    PipelineOptions o;
    k.spoil(o);
    gpu_layer_clear_error();
    EXPECT_EQ(color_pipeline(o), nullptr) << k.name;
    EXPECT_NE(std::string(gpu_layer_get_error()).find(k.message), std::string::npos)
        << k.name << ": " << gpu_layer_get_error();
  }
  // With blending off the factors are not looked at.
  PipelineOptions off;
  // `blend` stays at its default, false, and color_pipeline copies it into enable_blend, so the
  // invalid factor reaches the layer with blending disabled.
  off.blend_state.src_color_blendfactor = GpuLayerBlendFactor::Invalid;
  EXPECT_NE(color_pipeline(off), nullptr) << gpu_layer_get_error();
}

// Tries the limit of 16 attributes from both sides, then an oversized pitch and a bad format. One
// create info serves all cases and only its vertex input state changes, so each refusal has a
// single cause.
TEST_F(DeviceTest, PipelineWithSixteenAttributesAndAnInvalidOne) {
  GpuLayerVertexBufferDescription vb{0, 64};
  GpuLayerVertexAttribute attrs[17];
  const GpuLayerVertexElementFormat kFormats[] = {GpuLayerVertexElementFormat::Float, GpuLayerVertexElementFormat::Float2,
                                                  GpuLayerVertexElementFormat::Float3, GpuLayerVertexElementFormat::Float4,
                                                  GpuLayerVertexElementFormat::Ubyte4Norm};
  // Offsets cycle through 0, 4, 8 and 12 and the largest format is 16 bytes, so no attribute
  // reaches past byte 28 of the 64-byte vertex. The array holds 17 entries, so the count alone
  // decides whether the one too many is included.
  for (uint32_t i = 0; i < 17; i++) attrs[i] = {i, 0, kFormats[i % 5], (i % 4) * 4};
  GpuLayerColorTargetDescription color;
  color.format = Format::B8G8R8A8Unorm;
  GpuLayerGraphicsPipelineCreateInfo info;
  info.vertex_shader = color_vs_;
  info.fragment_shader = color_fs_;
  info.target_info.color_target_descriptions = &color;
  info.target_info.num_color_targets = 1;
  info.vertex_input_state = {&vb, 1, attrs, 16};
  GpuLayerGraphicsPipeline* p = gpu_layer_create_graphics_pipeline(device_, &info);
  EXPECT_NE(p, nullptr) << gpu_layer_get_error();
  // Created directly and not through a fixture helper, so it is in no list and has to be released
  // here.
  gpu_layer_release_graphics_pipeline(device_, p);
  info.vertex_input_state = {&vb, 1, attrs, 17};
  EXPECT_EQ(gpu_layer_create_graphics_pipeline(device_, &info), nullptr);
  GpuLayerVertexBufferDescription wide{0, 1u << 20};  // a pitch no device allows
  info.vertex_input_state = {&wide, 1, attrs, 4};
  EXPECT_EQ(gpu_layer_create_graphics_pipeline(device_, &info), nullptr);
  EXPECT_NE(std::string(gpu_layer_get_error()).find("pitch"), std::string::npos) << gpu_layer_get_error();
  // Only the last of the four attributes used is spoiled, and the pitch is back to 64, so the
  // message must single out index 3.
  attrs[3].format = GpuLayerVertexElementFormat::Invalid;
  info.vertex_input_state = {&vb, 1, attrs, 4};
  EXPECT_EQ(gpu_layer_create_graphics_pipeline(device_, &info), nullptr);
  EXPECT_NE(std::string(gpu_layer_get_error()).find("attribute 3"), std::string::npos) << gpu_layer_get_error();
}

TEST_F(DeviceTest, ShadersMustBeSpirvWithinTheLayout) {
  // The size, 32 bytes, is a whole number of words, so it is not what gets refused. The first word
  // differs from the SPIR-V magic number, which is what marks a module.
  const uint32_t not_spirv[8] = {0x12345678};
  GpuLayerShaderCreateInfo info;
  info.code = reinterpret_cast<const uint8_t*>(not_spirv);
  info.code_size = sizeof not_spirv;
  EXPECT_EQ(gpu_layer_create_shader(device_, &info), nullptr);
  EXPECT_NE(std::string(gpu_layer_get_error()).find("not a SPIR-V module"), std::string::npos);
  info.code = reinterpret_cast<const uint8_t*>(k_color_vert);
  info.code_size = sizeof k_color_vert - 2;  // not whole words
  EXPECT_EQ(gpu_layer_create_shader(device_, &info), nullptr);
  // The full size is restored before the sampler count is raised, so that the count is the only
  // thing wrong. The same is done with the sampler count before the uniform count goes one past
  // its limit.
  info.code_size = sizeof k_color_vert;
  info.num_samplers = 1;  // vertex samplers are not part of the layout
  EXPECT_EQ(gpu_layer_create_shader(device_, &info), nullptr);
  info.num_samplers = 0;
  info.num_uniform_buffers = kGpuLayerMaxUniformSlots + 1;
  EXPECT_EQ(gpu_layer_create_shader(device_, &info), nullptr);
}

TEST_F(DeviceTest, BuffersAndSamplersAndTheirLimits) {
  // A buffer of zero bytes is refused, not rounded up.
  GpuLayerBufferCreateInfo zero{kGpuLayerBufferUsageVertex, 0};
  EXPECT_EQ(gpu_layer_create_buffer(device_, &zero), nullptr);
  // An index chunk as the renderer's arena makes them.
  GpuLayerBufferCreateInfo chunk{kGpuLayerBufferUsageIndex, 8u << 20};
  GpuLayerBuffer* b = gpu_layer_create_buffer(device_, &chunk);
  EXPECT_NE(b, nullptr) << gpu_layer_get_error();
  gpu_layer_release_buffer(device_, b);
  // At least 4 MiB of upload staging.
  GpuLayerTransferBufferCreateInfo page{GpuLayerTransferUsage::Upload, 4u << 20};
  GpuLayerTransferBuffer* tb = gpu_layer_create_transfer_buffer(device_, &page);
  ASSERT_NE(tb, nullptr) << gpu_layer_get_error();
  // The `true` lets the layer hand out other memory when the buffer is still in use by submitted
  // work. Nothing has used this buffer, so mapping it again has to give the same address.
  void* p1 = gpu_layer_map_transfer_buffer(device_, tb, true);
  EXPECT_NE(p1, nullptr);
  EXPECT_EQ(gpu_layer_map_transfer_buffer(device_, tb, true), p1);  // not in use: no fresh memory
  gpu_layer_release_transfer_buffer(device_, tb);

  GpuLayerSamplerCreateInfo s;
  s.enable_anisotropy = true;
  s.max_anisotropy = 64.0f;  // clamped to the device limit
  s.mip_lod_bias = -1.5f;
  s.max_lod = 1000.0f;
  EXPECT_NE(make_sampler(s), nullptr);
  s.enable_compare = true;
  s.compare_op = GpuLayerCompareOp::Invalid;
  // Calls the layer directly, because make_sampler would record the expected null as a failure.
  // The other settings were accepted just before, so the invalid compare operation is the only new
  // cause.
  EXPECT_EQ(gpu_layer_create_sampler(device_, &s), nullptr);
}

// More buffers than drivers allow allocations, in a few shared blocks, none overlapping.
TEST_F(DeviceTest, ManyBuffersShareFewAllocationsWithoutOverlap) {
  // Taken first because the test compares against it twice: at most two more blocks with all the
  // small buffers alive, and none more once everything is released.
  uint32_t blocks_before = gpu_layer_memory_block_count(device_);
  // Vulkan only obliges a driver to allow 4096 allocations at a time, so one allocation per buffer
  // could fail before 5000.
  const uint32_t kCount = 5000;
  std::vector<GpuLayerBuffer*> list;
  for (uint32_t i = 0; i < kCount; i++) {
    // Sizes run from 100 to 460 bytes in steps of 60 (i = 8 gives 100 + 1 * 60 = 160), and usages
    // alternate, so neighbours differ in both. All 5000 together come to about 1.4 MB.
    GpuLayerBufferCreateInfo info{i % 2 ? kGpuLayerBufferUsageIndex : kGpuLayerBufferUsageVertex, 100 + i % 7 * 60};
    GpuLayerBuffer* b = gpu_layer_create_buffer(device_, &info);
    ASSERT_NE(b, nullptr) << i << ": " << gpu_layer_get_error();
    // Kept in a local list and not in the fixture's, because the buffers have to be gone before
    // the block count is compared at the end, which is earlier than TearDown.
    list.push_back(b);
  }
  EXPECT_LE(gpu_layer_memory_block_count(device_), blocks_before + 2);
  // Each buffer gets its index in its first word; reading them all back finds each intact.
  GpuLayerTransferBufferCreateInfo up{GpuLayerTransferUsage::Upload, kCount * 4};
  GpuLayerTransferBufferCreateInfo down{GpuLayerTransferUsage::Download, kCount * 4};
  GpuLayerTransferBuffer* tu = gpu_layer_create_transfer_buffer(device_, &up);
  GpuLayerTransferBuffer* td = gpu_layer_create_transfer_buffer(device_, &down);
  auto* words = static_cast<uint32_t*>(gpu_layer_map_transfer_buffer(device_, tu, false));
  // The high bits mark a word as written by this test: memory that is still zero cannot pass for
  // buffer 0. Indices below 5000 need only 13 bits and never touch the mark.
  for (uint32_t i = 0; i < kCount; i++) words[i] = 0xA0000000u | i;
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
  GpuLayerCopyPass* copy = gpu_layer_begin_copy_pass(cmd);
  // All buffers are written before any is read. If two shared their first word, the later write
  // would destroy the earlier one and the comparison would show it. Reading each buffer right
  // after its own write would hide that.
  for (uint32_t i = 0; i < kCount; i++) {
    GpuLayerTransferBufferLocation src{tu, i * 4};
    GpuLayerBufferRegion dst{list[i], 0, 4};
    gpu_layer_upload_to_buffer(copy, &src, &dst, false);
  }
  gpu_layer_end_copy_pass(copy);
  // A second pass in the same command buffer, so the downloads depend on the layer ordering them
  // after the uploads of the first pass.
  copy = gpu_layer_begin_copy_pass(cmd);
  for (uint32_t i = 0; i < kCount; i++) {
    GpuLayerBufferRegion src{list[i], 0, 4};
    GpuLayerTransferBufferLocation dst{td, i * 4};
    gpu_layer_download_from_buffer(copy, &src, &dst);
  }
  gpu_layer_end_copy_pass(copy);
  submit_and_wait(cmd);
  // Mapped only after the wait, since the GPU writes this memory, and with `false`, since fresh
  // memory would not hold the downloaded words.
  auto* back = static_cast<uint32_t*>(gpu_layer_map_transfer_buffer(device_, td, false));
  for (uint32_t i = 0; i < kCount; i++) ASSERT_EQ(back[i], 0xA0000000u | i) << i;
  gpu_layer_release_transfer_buffer(device_, tu);
  gpu_layer_release_transfer_buffer(device_, td);
  // A large buffer has a block of its own; everything released leaves no block behind.
  GpuLayerBufferCreateInfo big{kGpuLayerBufferUsageIndex, 40u << 20};
  GpuLayerBuffer* large = gpu_layer_create_buffer(device_, &big);
  ASSERT_NE(large, nullptr) << gpu_layer_get_error();
  list.push_back(large);
  for (GpuLayerBuffer* b : list) gpu_layer_release_buffer(device_, b);
  // Memory may be held until the GPU has finished with it, so the blocks are counted only once the
  // device is idle.
  ASSERT_TRUE(gpu_layer_wait_for_idle(device_));
  EXPECT_EQ(gpu_layer_memory_block_count(device_), blocks_before);
}

// Each misuse has to be reported through the error text and leave the command buffer usable for
// the next step. The fixture's check for validation errors applies as well, so a refused call must
// not reach Vulkan in an invalid form.
TEST_F(DeviceTest, PassMisuseIsRefused) {
  GpuLayerTexture* sampled_only = make_texture(4, 4, Format::B8G8R8A8Unorm, kGpuLayerTextureUsageSampler);
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device_);
  GpuLayerColorTargetInfo c;
  // The format itself can be rendered to, as make_target uses the same one. Only the missing usage
  // flag makes this texture unfit.
  c.texture = sampled_only;
  EXPECT_EQ(gpu_layer_begin_render_pass(cmd, &c, 1, nullptr), nullptr);
  EXPECT_NE(std::string(gpu_layer_get_error()).find("colour-target usage"), std::string::npos);
  GpuLayerCopyPass* copy = gpu_layer_begin_copy_pass(cmd);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(gpu_layer_begin_copy_pass(cmd), nullptr);  // one pass at a time
  gpu_layer_end_copy_pass(copy);
  GpuLayerTexture* target = make_target(4, 4);
  c.texture = target;
  GpuLayerRenderPass* pass = gpu_layer_begin_render_pass(cmd, &c, 1, nullptr);
  ASSERT_NE(pass, nullptr);
  // A draw returns nothing, so the error text is the only sign that it was refused. It is cleared
  // first so that the text found is the draw's own.
  gpu_layer_clear_error();
  gpu_layer_draw_primitives(pass, 3, 1, 0, 0);
  EXPECT_NE(std::string(gpu_layer_get_error()).find("no graphics pipeline"), std::string::npos);
  GpuLayerGraphicsPipeline* tp = textured_pipeline();
  gpu_layer_bind_graphics_pipeline(pass, tp);
  // The pipeline's fragment shader expects one sampler and none was bound. The error is not
  // cleared in between, but the earlier message does not contain the words searched for, so it
  // cannot pass for this one.
  gpu_layer_draw_primitives(pass, 3, 1, 0, 0);
  EXPECT_NE(std::string(gpu_layer_get_error()).find("sampler slot 0 unbound"), std::string::npos);
  gpu_layer_clear_error();
  // Submitting with the pass open ends it.
  EXPECT_TRUE(gpu_layer_submit_command_buffer(cmd)) << gpu_layer_get_error();
}

}  // namespace
}  // namespace vd::gpu::test
