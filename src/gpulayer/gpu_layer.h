// The host's GPU API: a thin layer over Vulkan 1.3 that the renderer and the UI backend
// draw through. It keeps the conventions they are written for:
//  - normalised device coordinates y-up, depth 0..1, texture and target origin top-left;
//    culling and winding are judged in that space (counter-clockwise = seen on screen);
//  - work runs in submission order across command buffers: every pass is fenced by a
//    full memory barrier, so an upload submitted before a frame is visible to its draws;
//  - "cycling" gives a buffer or transfer buffer fresh backing when its current backing
//    is still referenced by an unfinished command buffer, so draw-upload-draw works;
//  - uniform data is pushed per command buffer into a ring and stays until replaced;
//  - a released object lives until every command buffer that used it has finished;
//  - shaders are SPIR-V with entry "main" and this descriptor-set convention:
//    set 0 vertex samplers (none supported), set 1 vertex uniform buffers (binding =
//    slot), set 2 fragment combined image samplers (binding = slot), set 3 fragment
//    uniform buffers (binding = slot);
//  - robustBufferAccess is on: a vertex or index read past a buffer never reads host memory.
// Every failure returns null/false and sets the text gpu_layer_get_error() returns.
// Not thread-safe: one thread (the guest thread) makes every call.
// The calls follow SDL3's GPU API one for one (SDL_CreateGPUTexture is
// gpu_layer_create_texture, SDL_BeginGPURenderPass gpu_layer_begin_render_pass, ...), with
// these differences: SPIR-V only; at most one colour target; no stencil test, storage
// resources, compute, vertex samplers, multisampling or texture cycling; a partial cycled
// buffer upload keeps the bytes it does not write; an indexed draw past the bound index
// buffer is refused.
#pragma once

#include <cstddef>
#include <cstdint>

struct SDL_Window;

namespace vd::gpu {

struct GpuLayerDevice;
struct GpuLayerCommandBuffer;
struct GpuLayerRenderPass;
struct GpuLayerCopyPass;
struct GpuLayerBuffer;
struct GpuLayerTransferBuffer;
struct GpuLayerTexture;
struct GpuLayerSampler;
struct GpuLayerShader;
struct GpuLayerGraphicsPipeline;
struct GpuLayerFence;

// ---- enumerations -----------------------------------------------------------------

enum class GpuLayerTextureFormat : uint32_t {
  Invalid = 0,
  B8G8R8A8Unorm,
  R8G8B8A8Unorm,
  Bc1RgbaUnorm,
  Bc2RgbaUnorm,
  Bc3RgbaUnorm,
  D16Unorm,
  D24Unorm,
  D32Float,
  D24UnormS8Uint,
  D32FloatS8Uint,
};

enum class GpuLayerTextureType : uint32_t { Texture2D = 0, Cube };

using GpuLayerTextureUsage = uint32_t;
inline constexpr GpuLayerTextureUsage kGpuLayerTextureUsageSampler = 1u << 0;
inline constexpr GpuLayerTextureUsage kGpuLayerTextureUsageColorTarget = 1u << 1;
inline constexpr GpuLayerTextureUsage kGpuLayerTextureUsageDepthStencilTarget = 1u << 2;

using GpuLayerBufferUsage = uint32_t;
inline constexpr GpuLayerBufferUsage kGpuLayerBufferUsageVertex = 1u << 0;
inline constexpr GpuLayerBufferUsage kGpuLayerBufferUsageIndex = 1u << 1;

enum class GpuLayerTransferUsage : uint32_t { Upload = 0, Download };

using GpuLayerShaderFormat = uint32_t;
inline constexpr GpuLayerShaderFormat kGpuLayerShaderFormatSpirv = 1u << 1;

enum class GpuLayerShaderStage : uint32_t { Vertex = 0, Fragment };

enum class GpuLayerLoadOp : uint32_t { Load = 0, Clear, DontCare };
enum class GpuLayerStoreOp : uint32_t { Store = 0, DontCare };

enum class GpuLayerPrimitiveType : uint32_t { TriangleList = 0, TriangleStrip, LineList };
enum class GpuLayerFillMode : uint32_t { Fill = 0, Line };
enum class GpuLayerCullMode : uint32_t { None = 0, Front, Back };
enum class GpuLayerFrontFace : uint32_t { CounterClockwise = 0, Clockwise };

enum class GpuLayerCompareOp : uint32_t {
  Invalid = 0,
  Never,
  Less,
  Equal,
  LessOrEqual,
  Greater,
  NotEqual,
  GreaterOrEqual,
  Always,
};

enum class GpuLayerBlendFactor : uint32_t {
  Invalid = 0,
  Zero,
  One,
  SrcColor,
  OneMinusSrcColor,
  DstColor,
  OneMinusDstColor,
  SrcAlpha,
  OneMinusSrcAlpha,
  DstAlpha,
  OneMinusDstAlpha,
  ConstantColor,
  OneMinusConstantColor,
  SrcAlphaSaturate,
};

enum class GpuLayerBlendOp : uint32_t { Invalid = 0, Add, Subtract, ReverseSubtract, Min, Max };

using GpuLayerColorComponents = uint8_t;
inline constexpr GpuLayerColorComponents kGpuLayerColorR = 1, kGpuLayerColorG = 2,
                                         kGpuLayerColorB = 4, kGpuLayerColorA = 8;

enum class GpuLayerFilter : uint32_t { Nearest = 0, Linear };
enum class GpuLayerMipmapMode : uint32_t { Nearest = 0, Linear };
enum class GpuLayerAddressMode : uint32_t { Repeat = 0, MirroredRepeat, ClampToEdge };

enum class GpuLayerVertexElementFormat : uint32_t {
  Invalid = 0,
  Float,
  Float2,
  Float3,
  Float4,
  Ubyte4Norm,
};

enum class GpuLayerVertexInputRate : uint32_t { Vertex = 0, Instance };
enum class GpuLayerIndexElementSize : uint32_t { Bits16 = 0, Bits32 };
enum class GpuLayerFlipMode : uint32_t { None = 0, Horizontal = 1, Vertical = 2 };

// ---- limits -----------------------------------------------------------------------

inline constexpr uint32_t kGpuLayerMaxVertexAttributes = 16;
inline constexpr uint32_t kGpuLayerMaxUniformSlots = 4;       // per stage
inline constexpr uint32_t kGpuLayerMaxFragmentSamplers = 16;
inline constexpr uint32_t kGpuLayerMaxUniformPushBytes = 16384;  // one push to one slot
inline constexpr uint32_t kGpuLayerMaxFramesInFlight = 3;

// ---- create infos -------------------------------------------------------------------

struct GpuLayerBufferCreateInfo {
  GpuLayerBufferUsage usage = kGpuLayerBufferUsageVertex;
  uint32_t size = 0;
};

struct GpuLayerTransferBufferCreateInfo {
  GpuLayerTransferUsage usage = GpuLayerTransferUsage::Upload;
  uint32_t size = 0;
};

struct GpuLayerTextureCreateInfo {
  GpuLayerTextureType type = GpuLayerTextureType::Texture2D;
  GpuLayerTextureFormat format = GpuLayerTextureFormat::Invalid;
  GpuLayerTextureUsage usage = kGpuLayerTextureUsageSampler;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t layer_count_or_depth = 1;  // 6 for a cube
  uint32_t num_levels = 1;
  uint32_t sample_count = 1;  // only 1
};

struct GpuLayerSamplerCreateInfo {
  GpuLayerFilter min_filter = GpuLayerFilter::Nearest;
  GpuLayerFilter mag_filter = GpuLayerFilter::Nearest;
  GpuLayerMipmapMode mipmap_mode = GpuLayerMipmapMode::Nearest;
  GpuLayerAddressMode address_mode_u = GpuLayerAddressMode::Repeat;
  GpuLayerAddressMode address_mode_v = GpuLayerAddressMode::Repeat;
  GpuLayerAddressMode address_mode_w = GpuLayerAddressMode::Repeat;
  float mip_lod_bias = 0.0f;
  float max_anisotropy = 1.0f;  // clamped to the device's limit (16 at most)
  GpuLayerCompareOp compare_op = GpuLayerCompareOp::Invalid;
  float min_lod = 0.0f;
  float max_lod = 0.0f;
  bool enable_anisotropy = false;
  bool enable_compare = false;
};

struct GpuLayerShaderCreateInfo {
  const uint8_t* code = nullptr;
  size_t code_size = 0;
  const char* entrypoint = "main";
  GpuLayerShaderFormat format = kGpuLayerShaderFormatSpirv;
  GpuLayerShaderStage stage = GpuLayerShaderStage::Vertex;
  uint32_t num_samplers = 0;
  uint32_t num_storage_textures = 0;
  uint32_t num_storage_buffers = 0;
  uint32_t num_uniform_buffers = 0;
};

struct GpuLayerVertexBufferDescription {
  uint32_t slot = 0;
  uint32_t pitch = 0;
  GpuLayerVertexInputRate input_rate = GpuLayerVertexInputRate::Vertex;
  uint32_t instance_step_rate = 0;
};

struct GpuLayerVertexAttribute {
  uint32_t location = 0;
  uint32_t buffer_slot = 0;
  GpuLayerVertexElementFormat format = GpuLayerVertexElementFormat::Invalid;
  uint32_t offset = 0;
};

struct GpuLayerVertexInputState {
  const GpuLayerVertexBufferDescription* vertex_buffer_descriptions = nullptr;
  uint32_t num_vertex_buffers = 0;
  const GpuLayerVertexAttribute* vertex_attributes = nullptr;
  uint32_t num_vertex_attributes = 0;
};

struct GpuLayerRasterizerState {
  GpuLayerFillMode fill_mode = GpuLayerFillMode::Fill;
  GpuLayerCullMode cull_mode = GpuLayerCullMode::None;
  GpuLayerFrontFace front_face = GpuLayerFrontFace::CounterClockwise;
  float depth_bias_constant_factor = 0.0f;
  float depth_bias_clamp = 0.0f;
  float depth_bias_slope_factor = 0.0f;
  bool enable_depth_bias = false;
  bool enable_depth_clip = true;
};

struct GpuLayerMultisampleState {
  uint32_t sample_count = 1;  // only 1
};

struct GpuLayerDepthStencilState {
  GpuLayerCompareOp compare_op = GpuLayerCompareOp::Invalid;
  bool enable_depth_test = false;
  bool enable_depth_write = false;
  bool enable_stencil_test = false;  // not supported: creation fails when set
};

struct GpuLayerColorTargetBlendState {
  GpuLayerBlendFactor src_color_blendfactor = GpuLayerBlendFactor::Invalid;
  GpuLayerBlendFactor dst_color_blendfactor = GpuLayerBlendFactor::Invalid;
  GpuLayerBlendOp color_blend_op = GpuLayerBlendOp::Invalid;
  GpuLayerBlendFactor src_alpha_blendfactor = GpuLayerBlendFactor::Invalid;
  GpuLayerBlendFactor dst_alpha_blendfactor = GpuLayerBlendFactor::Invalid;
  GpuLayerBlendOp alpha_blend_op = GpuLayerBlendOp::Invalid;
  GpuLayerColorComponents color_write_mask = 0;
  bool enable_blend = false;
  bool enable_color_write_mask = false;  // false: all four channels are written
};

struct GpuLayerColorTargetDescription {
  GpuLayerTextureFormat format = GpuLayerTextureFormat::Invalid;
  GpuLayerColorTargetBlendState blend_state;
};

struct GpuLayerGraphicsPipelineTargetInfo {
  const GpuLayerColorTargetDescription* color_target_descriptions = nullptr;
  uint32_t num_color_targets = 0;  // 0 or 1
  GpuLayerTextureFormat depth_stencil_format = GpuLayerTextureFormat::Invalid;
  bool has_depth_stencil_target = false;
};

struct GpuLayerGraphicsPipelineCreateInfo {
  GpuLayerShader* vertex_shader = nullptr;
  GpuLayerShader* fragment_shader = nullptr;
  GpuLayerVertexInputState vertex_input_state;
  GpuLayerPrimitiveType primitive_type = GpuLayerPrimitiveType::TriangleList;
  GpuLayerRasterizerState rasterizer_state;
  GpuLayerMultisampleState multisample_state;
  GpuLayerDepthStencilState depth_stencil_state;
  GpuLayerGraphicsPipelineTargetInfo target_info;
};

// ---- pass and transfer descriptions ---------------------------------------------------

struct GpuLayerColor {
  float r = 0, g = 0, b = 0, a = 0;
};

struct GpuLayerColorTargetInfo {
  GpuLayerTexture* texture = nullptr;
  uint32_t mip_level = 0;
  uint32_t layer_or_depth_plane = 0;
  GpuLayerColor clear_color;
  GpuLayerLoadOp load_op = GpuLayerLoadOp::Load;
  GpuLayerStoreOp store_op = GpuLayerStoreOp::Store;
  bool cycle = false;  // accepted, not honoured for textures
};

struct GpuLayerDepthStencilTargetInfo {
  GpuLayerTexture* texture = nullptr;
  float clear_depth = 1.0f;
  GpuLayerLoadOp load_op = GpuLayerLoadOp::Load;
  GpuLayerStoreOp store_op = GpuLayerStoreOp::Store;
  GpuLayerLoadOp stencil_load_op = GpuLayerLoadOp::DontCare;
  GpuLayerStoreOp stencil_store_op = GpuLayerStoreOp::DontCare;
  bool cycle = false;  // accepted, not honoured for textures
  uint8_t clear_stencil = 0;
};

struct GpuLayerTransferBufferLocation {
  GpuLayerTransferBuffer* transfer_buffer = nullptr;
  uint32_t offset = 0;
};

struct GpuLayerBufferRegion {
  GpuLayerBuffer* buffer = nullptr;
  uint32_t offset = 0;
  uint32_t size = 0;
};

// Pixels per row and rows per layer of 0 mean tightly packed.
struct GpuLayerTextureTransferInfo {
  GpuLayerTransferBuffer* transfer_buffer = nullptr;
  uint32_t offset = 0;
  uint32_t pixels_per_row = 0;
  uint32_t rows_per_layer = 0;
};

struct GpuLayerTextureRegion {
  GpuLayerTexture* texture = nullptr;
  uint32_t mip_level = 0;
  uint32_t layer = 0;  // cube face
  uint32_t x = 0, y = 0, z = 0;
  uint32_t w = 0, h = 0, d = 1;
};

struct GpuLayerBlitRegion {
  GpuLayerTexture* texture = nullptr;
  uint32_t mip_level = 0;
  uint32_t layer_or_depth_plane = 0;
  uint32_t x = 0, y = 0, w = 0, h = 0;
};

struct GpuLayerBlitInfo {
  GpuLayerBlitRegion source;
  GpuLayerBlitRegion destination;
  GpuLayerLoadOp load_op = GpuLayerLoadOp::Load;  // Clear clears the whole destination level first
  GpuLayerColor clear_color;
  GpuLayerFlipMode flip_mode = GpuLayerFlipMode::None;
  GpuLayerFilter filter = GpuLayerFilter::Nearest;
  bool cycle = false;  // accepted, not honoured for textures
};

struct GpuLayerViewport {
  float x = 0, y = 0, w = 0, h = 0;
  float min_depth = 0, max_depth = 1;
};

struct GpuLayerRect {
  int32_t x = 0, y = 0, w = 0, h = 0;
};

struct GpuLayerBufferBinding {
  GpuLayerBuffer* buffer = nullptr;
  uint32_t offset = 0;
};

struct GpuLayerTextureSamplerBinding {
  GpuLayerTexture* texture = nullptr;
  GpuLayerSampler* sampler = nullptr;
};

// ---- device -------------------------------------------------------------------------

// Only SPIR-V is accepted. debug_mode turns on the Vulkan validation layer (when it is
// installed) and routes its messages into the log. name must be null or "vulkan".
GpuLayerDevice* gpu_layer_create_device(GpuLayerShaderFormat formats, bool debug_mode, const char* name);
void gpu_layer_destroy_device(GpuLayerDevice* device);  // waits for the GPU first
const char* gpu_layer_get_device_driver(GpuLayerDevice* device);  // "vulkan"
const char* gpu_layer_get_device_name(GpuLayerDevice* device);    // the physical device
GpuLayerShaderFormat gpu_layer_get_shader_formats(GpuLayerDevice* device);
bool gpu_layer_texture_supports_format(GpuLayerDevice* device, GpuLayerTextureFormat format,
                                       GpuLayerTextureType type, GpuLayerTextureUsage usage);
bool gpu_layer_wait_for_idle(GpuLayerDevice* device);
// Validation messages of severity error seen since the device was made (0 without debug).
uint32_t gpu_layer_validation_error_count(GpuLayerDevice* device);
// Vulkan objects (buffer backings, textures, samplers, pipelines) still alive: released
// ones wait here until the command buffers that used them have finished.
uint32_t gpu_layer_live_object_count(GpuLayerDevice* device);
// Vulkan memory allocations made for buffers and textures (they share 64 MiB blocks).
uint32_t gpu_layer_memory_block_count(GpuLayerDevice* device);

// The text of the last failure on this thread ("" when none yet).
const char* gpu_layer_get_error();
void gpu_layer_clear_error();

// ---- window and swapchain ---------------------------------------------------------------

// The window must have been made with SDL_WINDOW_VULKAN. One swapchain of B8G8R8A8 with
// FIFO presentation, usable as colour target and blit destination.
bool gpu_layer_claim_window(GpuLayerDevice* device, SDL_Window* window);
void gpu_layer_release_window(GpuLayerDevice* device, SDL_Window* window);
// Whether the window is claimed, so that its frames can be presented.
bool gpu_layer_window_supports_present(GpuLayerDevice* device, SDL_Window* window);
// 1 .. kGpuLayerMaxFramesInFlight; the default is 2.
bool gpu_layer_set_allowed_frames_in_flight(GpuLayerDevice* device, uint32_t frames);
GpuLayerTextureFormat gpu_layer_get_swapchain_texture_format(GpuLayerDevice* device, SDL_Window* window);
// Waits until a frame slot is free, then acquires the next image. True with a null
// texture means there is no image now (minimised window and the like): not an error.
// The image is presented when the command buffer is submitted; cancelling the command
// buffer presents a black image so the swapchain never stalls.
bool gpu_layer_wait_and_acquire_swapchain_texture(GpuLayerCommandBuffer* cmd, SDL_Window* window,
                                                  GpuLayerTexture** texture, uint32_t* width,
                                                  uint32_t* height);

// ---- command buffers and fences ---------------------------------------------------------

GpuLayerCommandBuffer* gpu_layer_acquire_command_buffer(GpuLayerDevice* device);
bool gpu_layer_submit_command_buffer(GpuLayerCommandBuffer* cmd);
GpuLayerFence* gpu_layer_submit_command_buffer_and_acquire_fence(GpuLayerCommandBuffer* cmd);
bool gpu_layer_cancel_command_buffer(GpuLayerCommandBuffer* cmd);
bool gpu_layer_wait_for_fences(GpuLayerDevice* device, bool wait_all, GpuLayerFence* const* fences,
                               uint32_t count);
bool gpu_layer_query_fence(GpuLayerDevice* device, GpuLayerFence* fence);
void gpu_layer_release_fence(GpuLayerDevice* device, GpuLayerFence* fence);

// Uniform data for the next draws of this command buffer (in or out of a render pass).
void gpu_layer_push_vertex_uniform_data(GpuLayerCommandBuffer* cmd, uint32_t slot, const void* data,
                                        uint32_t length);
void gpu_layer_push_fragment_uniform_data(GpuLayerCommandBuffer* cmd, uint32_t slot, const void* data,
                                          uint32_t length);

// ---- resources ----------------------------------------------------------------------

GpuLayerBuffer* gpu_layer_create_buffer(GpuLayerDevice* device, const GpuLayerBufferCreateInfo* info);
void gpu_layer_release_buffer(GpuLayerDevice* device, GpuLayerBuffer* buffer);

GpuLayerTransferBuffer* gpu_layer_create_transfer_buffer(GpuLayerDevice* device,
                                                         const GpuLayerTransferBufferCreateInfo* info);
void gpu_layer_release_transfer_buffer(GpuLayerDevice* device, GpuLayerTransferBuffer* buffer);
void* gpu_layer_map_transfer_buffer(GpuLayerDevice* device, GpuLayerTransferBuffer* buffer, bool cycle);
void gpu_layer_unmap_transfer_buffer(GpuLayerDevice* device, GpuLayerTransferBuffer* buffer);

GpuLayerTexture* gpu_layer_create_texture(GpuLayerDevice* device, const GpuLayerTextureCreateInfo* info);
void gpu_layer_release_texture(GpuLayerDevice* device, GpuLayerTexture* texture);

GpuLayerSampler* gpu_layer_create_sampler(GpuLayerDevice* device, const GpuLayerSamplerCreateInfo* info);
void gpu_layer_release_sampler(GpuLayerDevice* device, GpuLayerSampler* sampler);

GpuLayerShader* gpu_layer_create_shader(GpuLayerDevice* device, const GpuLayerShaderCreateInfo* info);
void gpu_layer_release_shader(GpuLayerDevice* device, GpuLayerShader* shader);

GpuLayerGraphicsPipeline* gpu_layer_create_graphics_pipeline(GpuLayerDevice* device,
                                                             const GpuLayerGraphicsPipelineCreateInfo* info);
void gpu_layer_release_graphics_pipeline(GpuLayerDevice* device, GpuLayerGraphicsPipeline* pipeline);

// Bytes of one tightly packed level of this size (block formats round up to 4x4 blocks).
uint32_t gpu_layer_texture_format_size(GpuLayerTextureFormat format, uint32_t width, uint32_t height,
                                       uint32_t depth);

// ---- copy passes ----------------------------------------------------------------------

GpuLayerCopyPass* gpu_layer_begin_copy_pass(GpuLayerCommandBuffer* cmd);
void gpu_layer_upload_to_buffer(GpuLayerCopyPass* pass, const GpuLayerTransferBufferLocation* source,
                                const GpuLayerBufferRegion* destination, bool cycle);
void gpu_layer_upload_to_texture(GpuLayerCopyPass* pass, const GpuLayerTextureTransferInfo* source,
                                 const GpuLayerTextureRegion* destination, bool cycle);
void gpu_layer_download_from_texture(GpuLayerCopyPass* pass, const GpuLayerTextureRegion* source,
                                     const GpuLayerTextureTransferInfo* destination);
void gpu_layer_download_from_buffer(GpuLayerCopyPass* pass, const GpuLayerBufferRegion* source,
                                    const GpuLayerTransferBufferLocation* destination);
void gpu_layer_end_copy_pass(GpuLayerCopyPass* pass);

// ---- render passes ----------------------------------------------------------------------

// At most one colour target. Viewport and scissor start as the whole target.
GpuLayerRenderPass* gpu_layer_begin_render_pass(GpuLayerCommandBuffer* cmd,
                                                const GpuLayerColorTargetInfo* color_targets,
                                                uint32_t num_color_targets,
                                                const GpuLayerDepthStencilTargetInfo* depth_target);
void gpu_layer_bind_graphics_pipeline(GpuLayerRenderPass* pass, GpuLayerGraphicsPipeline* pipeline);
void gpu_layer_set_viewport(GpuLayerRenderPass* pass, const GpuLayerViewport* viewport);
void gpu_layer_set_scissor(GpuLayerRenderPass* pass, const GpuLayerRect* scissor);
void gpu_layer_bind_vertex_buffers(GpuLayerRenderPass* pass, uint32_t first_slot,
                                   const GpuLayerBufferBinding* bindings, uint32_t count);
void gpu_layer_bind_index_buffer(GpuLayerRenderPass* pass, const GpuLayerBufferBinding* binding,
                                 GpuLayerIndexElementSize size);
void gpu_layer_bind_fragment_samplers(GpuLayerRenderPass* pass, uint32_t first_slot,
                                      const GpuLayerTextureSamplerBinding* bindings, uint32_t count);
void gpu_layer_draw_primitives(GpuLayerRenderPass* pass, uint32_t num_vertices, uint32_t num_instances,
                               uint32_t first_vertex, uint32_t first_instance);
void gpu_layer_draw_indexed_primitives(GpuLayerRenderPass* pass, uint32_t num_indices,
                                       uint32_t num_instances, uint32_t first_index,
                                       int32_t vertex_offset, uint32_t first_instance);
void gpu_layer_end_render_pass(GpuLayerRenderPass* pass);

// Outside passes. Source and destination must be different textures.
void gpu_layer_blit_texture(GpuLayerCommandBuffer* cmd, const GpuLayerBlitInfo* info);

}  // namespace vd::gpu
