// Internal records of the GPU layer: what each public handle is on Vulkan, the use
// tracking that keeps objects alive until the GPU is done with them, and the helpers the
// layer's files share. Nothing outside src/gpulayer includes this.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdarg>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "gpulayer/gpu_layer.h"

namespace vd::gpu {

// ---- errors ----------------------------------------------------------------------------

void layer_set_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* layer_vk_result_name(VkResult result);
// A descriptor pool of `sets` sets of combined image samplers, each up to the fragment
// stage's sampler count; VK_NULL_HANDLE with the layer's error set when Vulkan refuses it.
VkDescriptorPool layer_create_sampler_pool(VkDevice device, uint32_t sets, VkDescriptorPoolCreateFlags flags);

// ---- formats ----------------------------------------------------------------------------

struct LayerFormatInfo {
  GpuLayerTextureFormat format;
  VkFormat vk;
  uint32_t block_edge;   // 1 for plain formats, 4 for BC
  uint32_t block_bytes;  // bytes per texel or per block
  bool depth;
  bool stencil;
  const char* name;
};
const LayerFormatInfo* layer_format_info(GpuLayerTextureFormat format);

// ---- memory (gpu_layer_memory.cpp) ------------------------------------------------------

// The free space of one memory block, held twice: by offset, to merge a returned range
// with its free neighbours, and by size, so that a placement looks only at ranges big
// enough for it rather than walking every small gap left in front of them.
class LayerFreeRanges {
 public:
  // One free range of the whole block.
  void reset(VkDeviceSize size);
  // The smallest free range that holds size bytes at an offset that is a multiple of
  // alignment (of equal ones the lowest); true with that offset. The rest of the range
  // before and after the placement stays free.
  bool take(VkDeviceSize size, VkDeviceSize alignment, VkDeviceSize* offset);
  // Frees a range take() answered, merged with the free ranges it touches.
  void give(VkDeviceSize offset, VkDeviceSize size);
  const std::map<VkDeviceSize, VkDeviceSize>& by_offset() const { return by_offset_; }  // offset -> bytes

 private:
  void add(VkDeviceSize offset, VkDeviceSize size);
  void drop(std::map<VkDeviceSize, VkDeviceSize>::iterator it);
  std::map<VkDeviceSize, VkDeviceSize> by_offset_;
  std::set<std::pair<VkDeviceSize, VkDeviceSize>> by_size_;  // (bytes, offset)
};

struct LayerMemoryBlock {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  VkDeviceSize used = 0;
  uint8_t* mapped = nullptr;  // host-visible blocks stay mapped
  uint32_t type = 0;
  bool linear = false;     // buffers; images live in blocks of their own kind
  bool dedicated = false;  // one large resource
  LayerFreeRanges free_ranges;
};

struct LayerAllocation {
  LayerMemoryBlock* block = nullptr;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;
  uint8_t* mapped = nullptr;
};

bool layer_allocate(GpuLayerDevice* device, const VkMemoryRequirements& req, VkMemoryPropertyFlags wanted,
                    VkMemoryPropertyFlags preferred, bool linear, LayerAllocation* out);
void layer_free(GpuLayerDevice* device, LayerAllocation& allocation);
void layer_free_all_memory(GpuLayerDevice* device);

// ---- host memory of command recording (gpu_layer_host_memory.cpp) ----------------------

// Allocation callbacks for the command pool: the small records the driver makes for every
// recorded command come from size-class queues of freed blocks, not the general-purpose
// allocator.
struct LayerHostArena;
LayerHostArena* layer_host_arena_create();
void layer_host_arena_destroy(LayerHostArena* arena);  // after the pool that used it
const VkAllocationCallbacks* layer_host_arena_callbacks(LayerHostArena* arena);

struct LayerSamplerSets;  // gpu_layer_sampler_sets.cpp

// ---- use tracking -----------------------------------------------------------------------

// Anything a command buffer can reference. refs counts the unfinished command buffers
// that noted it; a released object is destroyed when refs falls to zero.
struct LayerTracked {
  GpuLayerDevice* device = nullptr;
  uint32_t refs = 0;
  uint64_t noted_by = 0;  // serial of the last command buffer that noted it
  // The copy span (GpuLayerCopyPass::span) that last wrote it; a copy that touches an
  // object written in the current span is ordered after that write.
  uint64_t written_in = 0;
  bool released = false;
  // The owner's count of its objects with refs above zero, when it keeps one (a buffer's
  // count of busy backings); cleared when the owner goes before the object.
  uint32_t* in_use_count = nullptr;
  virtual ~LayerTracked() = default;
};

void layer_track(GpuLayerDevice* device, LayerTracked* object);
// Marks the object released and destroys it now when nothing uses it.
void layer_release(LayerTracked* object);
void layer_note_use(GpuLayerCommandBuffer* cmd, LayerTracked* object);
void layer_drop_uses(GpuLayerCommandBuffer* cmd);

// One VkBuffer with its memory; a buffer or transfer buffer owns one or more of these
// (more than one only through cycling).
struct LayerBufferBacking : LayerTracked {
  VkBuffer buffer = VK_NULL_HANDLE;
  LayerAllocation memory;
  void* mapped = nullptr;  // host-visible backings stay mapped
  ~LayerBufferBacking() override;
};

LayerBufferBacking* layer_make_backing(GpuLayerDevice* device, VkDeviceSize size, VkBufferUsageFlags usage,
                                       bool host_visible, bool host_cached);

// The backing to write now: the current one, or with cycle a backing no unfinished command
// buffer uses (a new one when every existing one is busy). busy is the owner's count of
// busy backings, which every backing it is given keeps. Null on failure.
LayerBufferBacking* layer_cycle_backing(std::vector<LayerBufferBacking*>& backings, size_t& current, uint32_t* busy,
                                        bool cycle, GpuLayerDevice* device, VkDeviceSize size,
                                        VkBufferUsageFlags usage, bool host_visible, bool host_cached);

struct LayerAttachmentView {
  uint32_t level;
  uint32_t layer;
  VkImageView view;
};

}  // namespace vd::gpu

// The public handles are these records.
struct vd::gpu::GpuLayerBuffer {
  GpuLayerDevice* device = nullptr;
  GpuLayerBufferUsage usage = 0;
  uint32_t size = 0;
  std::vector<LayerBufferBacking*> backings;
  size_t current = 0;
  uint32_t busy = 0;  // backings an unfinished command buffer uses
  LayerBufferBacking* backing() const { return backings[current]; }
};

struct vd::gpu::GpuLayerTransferBuffer {
  GpuLayerDevice* device = nullptr;
  GpuLayerTransferUsage usage = GpuLayerTransferUsage::Upload;
  uint32_t size = 0;
  std::vector<LayerBufferBacking*> backings;
  size_t current = 0;
  uint32_t busy = 0;  // backings an unfinished command buffer uses
  LayerBufferBacking* backing() const { return backings[current]; }
};

struct vd::gpu::GpuLayerTexture : vd::gpu::LayerTracked {
  GpuLayerTextureCreateInfo info;
  const LayerFormatInfo* format = nullptr;
  VkImage image = VK_NULL_HANDLE;
  vd::gpu::LayerAllocation memory;  // none for swapchain images
  VkImageView sample_view = VK_NULL_HANDLE;
  std::vector<LayerAttachmentView> attachment_views;
  VkImageAspectFlags aspect = 0;  // every aspect of the format
  VkImageLayout resting = VK_IMAGE_LAYOUT_UNDEFINED;  // the layout between commands
  bool swapchain = false;
  uint32_t cached_sets = 0;  // the device's cached sampler sets that name it
  ~GpuLayerTexture() override;
};

struct vd::gpu::GpuLayerSampler : vd::gpu::LayerTracked {
  VkSampler sampler = VK_NULL_HANDLE;
  uint32_t cached_sets = 0;  // the device's cached sampler sets that name it
  ~GpuLayerSampler() override;
};

struct vd::gpu::GpuLayerShader {
  GpuLayerDevice* device = nullptr;
  VkShaderModule module = VK_NULL_HANDLE;
  std::string entrypoint;
  GpuLayerShaderStage stage = GpuLayerShaderStage::Vertex;
  uint32_t num_samplers = 0;
  uint32_t num_uniform_buffers = 0;
};

struct vd::gpu::GpuLayerGraphicsPipeline : vd::gpu::LayerTracked {
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;  // owned by the device's layout cache
  uint32_t vertex_uniforms = 0;
  uint32_t fragment_samplers = 0;
  uint32_t fragment_uniforms = 0;
  ~GpuLayerGraphicsPipeline() override;
};

struct vd::gpu::GpuLayerFence {
  VkFence fence = VK_NULL_HANDLE;
  GpuLayerCommandBuffer* owner = nullptr;  // while the command buffer record still polls it
};

namespace vd::gpu {

// Uniform memory of one command buffer: host-visible chunks with one dynamic
// uniform-buffer descriptor set per slot count.
struct LayerUniformChunk {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint8_t* mapped = nullptr;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet sets[kGpuLayerMaxUniformSlots + 1] = {};
};

struct LayerUniformSlot {
  bool valid = false;
  uint32_t offset = 0;
  uint32_t length = 0;
};

struct LayerSwapUse {
  struct LayerWindow* window;
  uint32_t image;
  uint32_t frame_slot;
};

struct LayerTransitioned {
  GpuLayerTexture* texture;
  VkImageLayout layout;
};

}  // namespace vd::gpu

struct vd::gpu::GpuLayerCopyPass {
  GpuLayerCommandBuffer* cmd = nullptr;
  std::vector<vd::gpu::LayerTransitioned> textures;  // moved out of their resting layout
  // Writes since the pass's last barrier are those stamped with this span; a barrier
  // starts a new one. Spans come from the device's counter, so no two passes share one.
  uint64_t span = 0;
};

struct vd::gpu::GpuLayerRenderPass {
  GpuLayerCommandBuffer* cmd = nullptr;
  GpuLayerGraphicsPipeline* pipeline = nullptr;
  GpuLayerTextureSamplerBinding samplers[kGpuLayerMaxFragmentSamplers] = {};
  bool samplers_dirty = true;
  VkDescriptorSet bound_samplers = VK_NULL_HANDLE;  // set 2 as bound for the pipeline's layout
  bool vertex_uniforms_dirty = true;    // the vertex slots' set needs binding again
  bool fragment_uniforms_dirty = true;  // the fragment slots' set needs binding again
  std::vector<vd::gpu::LayerTransitioned> textures;
  uint32_t width = 0, height = 0;
  uint32_t index_bytes = 0;      // 2 or 4 once an index buffer is bound
  uint64_t index_limit = 0;      // bytes of the bound index buffer past its offset
};

struct vd::gpu::GpuLayerCommandBuffer {
  enum class State { Free, Recording, Submitted };
  GpuLayerDevice* device = nullptr;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  GpuLayerFence* given_fence = nullptr;
  uint64_t serial = 0;
  State state = State::Free;
  bool internal = false;  // the device's set-up command buffer
  bool has_work = false;
  std::vector<LayerTracked*> used;
  std::vector<VkDescriptorPool> sampler_pools;
  size_t sampler_pool = 0;
  std::vector<vd::gpu::LayerUniformChunk> chunks;
  size_t chunk = 0;
  uint32_t chunk_used = 0;
  vd::gpu::LayerUniformSlot vertex_slots[kGpuLayerMaxUniformSlots];
  vd::gpu::LayerUniformSlot fragment_slots[kGpuLayerMaxUniformSlots];
  std::vector<vd::gpu::LayerSwapUse> swaps;
  bool in_render_pass = false;
  bool in_copy_pass = false;
  GpuLayerRenderPass render_pass;
  GpuLayerCopyPass copy_pass;
};

namespace vd::gpu {

struct LayerWindow {
  GpuLayerDevice* device = nullptr;
  SDL_Window* sdl = nullptr;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  VkExtent2D extent = {0, 0};
  std::vector<GpuLayerTexture*> images;
  std::vector<VkSemaphore> present_semaphores;  // one per image
  VkSemaphore acquire_semaphores[kGpuLayerMaxFramesInFlight] = {};
  uint64_t slot_serial[kGpuLayerMaxFramesInFlight] = {};  // last command buffer per frame slot
  uint32_t frame_slot = 0;
  bool needs_recreate = false;
  bool held = false;  // an acquired image waits for its command buffer's submission
};

}  // namespace vd::gpu

struct vd::gpu::GpuLayerDevice {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  LayerHostArena* command_memory = nullptr;  // the command pool's host allocations
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  uint32_t validation_errors = 0;
  VkPhysicalDeviceProperties properties = {};
  VkPhysicalDeviceMemoryProperties memory = {};
  bool has_swapchain = false;
  bool has_bc = false;
  bool has_anisotropy = false;
  bool has_fill_line = false;
  uint32_t uniform_alignment = 256;
  std::string device_name;

  uint64_t next_serial = 1;
  uint64_t next_copy_span = 1;
  std::vector<GpuLayerCommandBuffer*> command_buffers;  // every record
  std::vector<GpuLayerCommandBuffer*> free_command_buffers;
  std::vector<GpuLayerCommandBuffer*> submitted;  // in submission order
  GpuLayerCommandBuffer* setup = nullptr;         // pending first-use layout transitions

  VkDescriptorSetLayout empty_set_layout = VK_NULL_HANDLE;
  VkDescriptorSetLayout uniform_set_layouts[kGpuLayerMaxUniformSlots + 1] = {};
  VkDescriptorSetLayout sampler_set_layouts[kGpuLayerMaxFragmentSamplers + 1] = {};
  struct LayoutEntry {
    uint32_t vertex_uniforms, fragment_samplers, fragment_uniforms;
    VkPipelineLayout layout;
  };
  std::vector<LayoutEntry> pipeline_layouts;
  LayerSamplerSets* sampler_sets = nullptr;  // cached fragment-sampler sets

  std::unordered_set<LayerTracked*> tracked;
  std::unordered_set<GpuLayerBuffer*> buffers;
  std::unordered_set<GpuLayerTransferBuffer*> transfer_buffers;
  std::unordered_set<GpuLayerShader*> shaders;
  std::vector<LayerWindow*> windows;
  std::vector<LayerMemoryBlock*> memory_blocks;
  uint32_t frames_in_flight = 2;
};

namespace vd::gpu {

// ---- device helpers (gpu_layer_device.cpp) ---------------------------------------------

int layer_memory_type(GpuLayerDevice* device, uint32_t type_bits, VkMemoryPropertyFlags wanted,
                      VkMemoryPropertyFlags preferred);

// ---- command helpers (gpu_layer_command.cpp) -------------------------------------------

// Records a full memory barrier: all earlier work (in submission order) before all later.
void layer_barrier_full(VkCommandBuffer cb);
// Moves every subresource of the texture between layouts, with a full barrier.
void layer_transition(VkCommandBuffer cb, GpuLayerTexture* texture, VkImageLayout from, VkImageLayout to);
// The set-up command buffer, recording (made on first need). Null on failure.
GpuLayerCommandBuffer* layer_setup_command_buffer(GpuLayerDevice* device);
// Finishes command buffers the GPU is done with; with wait, first waits for all of them.
void layer_reclaim(GpuLayerDevice* device, bool wait);
// The submitted command buffer of that serial, or null when it has finished.
GpuLayerCommandBuffer* layer_find_submitted(GpuLayerDevice* device, uint64_t serial);
void layer_destroy_command_buffers(GpuLayerDevice* device);
// Binds the descriptor sets a draw needs: the uniform sets when pushes or the pipeline
// changed, and the sampler set when it is not VK_NULL_HANDLE; adjacent sets go in one call.
bool layer_bind_draw_sets(GpuLayerRenderPass* pass, VkDescriptorSet samplers);

// ---- pipeline helpers (gpu_layer_pipeline.cpp) -----------------------------------------

bool layer_create_set_layouts(GpuLayerDevice* device);
void layer_destroy_set_layouts(GpuLayerDevice* device);

// ---- window helpers (gpu_layer_window.cpp) ---------------------------------------------

void layer_destroy_windows(GpuLayerDevice* device);
// Presents every swapchain image the submitted command buffer acquired.
void layer_present_after_submit(GpuLayerCommandBuffer* cmd);
// Records the move of those images to the present layout (last thing before the end).
void layer_record_present_transitions(GpuLayerCommandBuffer* cmd);

// A descriptor set of that many fragment samplers from the command buffer's pools.
VkDescriptorSet layer_sampler_set(GpuLayerCommandBuffer* cmd, uint32_t count);

// ---- sampler sets (gpu_layer_sampler_sets.cpp) -----------------------------------------

// The device's set of exactly these fragment samplers (all bound), written on first use.
// Null on failure.
VkDescriptorSet layer_draw_sampler_set(GpuLayerCommandBuffer* cmd, const GpuLayerTextureSamplerBinding* bindings,
                                       uint32_t count);
// Drops the cached sets that name this texture or sampler, which is being destroyed.
void layer_sampler_sets_forget(GpuLayerDevice* device, const void* object);
uint32_t layer_sampler_sets_cached(GpuLayerDevice* device);
void layer_sampler_sets_destroy(GpuLayerDevice* device);  // after every texture and sampler

// ---- resource helpers (gpu_layer_resources.cpp) ----------------------------------------

VkCompareOp layer_vk_compare(GpuLayerCompareOp op);  // VK_COMPARE_OP_MAX_ENUM when invalid

// ---- pass helpers (gpu_layer_passes.cpp) -----------------------------------------------

VkImageView layer_attachment_view(GpuLayerTexture* texture, uint32_t level, uint32_t layer);

}  // namespace vd::gpu
