// GPU layer: the Vulkan instance and device, the last-error text, the format table, use
// tracking of objects that command buffers reference, and device teardown.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpulayer/gpu_layer_internal.h"
#include "tarsel/log.h"

namespace vd::gpu {

namespace {

// Each thread has its own text, so a failure on one thread can't be read or overwritten from
// another. The buffer also has to outlive the call that failed, since gpu_layer_get_error hands
// out a pointer to it.
thread_local char t_error[1024] = "";

constexpr const char* kLogChannel = "gpu";
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// Window-system surface extensions enabled whenever the loader offers them, so that any
// SDL window can later get a surface on this instance.
constexpr const char* kSurfaceExtensions[] = {
    "VK_KHR_surface", "VK_KHR_xlib_surface", "VK_KHR_xcb_surface", "VK_KHR_wayland_surface",
};

// Each row gives the layer format, the Vulkan format, the block edge in texels, the bytes per
// block, the depth flag, the stencil flag and a name. Uncompressed formats count as blocks of one
// texel, so one size formula serves them and the BC formats alike. A new format must have a row
// here, or layer_format_info reports it as unknown.
constexpr LayerFormatInfo kFormats[] = {
    {GpuLayerTextureFormat::Invalid, VK_FORMAT_UNDEFINED, 1, 0, false, false, "invalid"},
    {GpuLayerTextureFormat::B8G8R8A8Unorm, VK_FORMAT_B8G8R8A8_UNORM, 1, 4, false, false, "B8G8R8A8"},
    {GpuLayerTextureFormat::R8G8B8A8Unorm, VK_FORMAT_R8G8B8A8_UNORM, 1, 4, false, false, "R8G8B8A8"},
    {GpuLayerTextureFormat::Bc1RgbaUnorm, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 4, 8, false, false, "BC1"},
    {GpuLayerTextureFormat::Bc2RgbaUnorm, VK_FORMAT_BC2_UNORM_BLOCK, 4, 16, false, false, "BC2"},
    {GpuLayerTextureFormat::Bc3RgbaUnorm, VK_FORMAT_BC3_UNORM_BLOCK, 4, 16, false, false, "BC3"},
    {GpuLayerTextureFormat::D16Unorm, VK_FORMAT_D16_UNORM, 1, 2, true, false, "D16"},
    {GpuLayerTextureFormat::D24Unorm, VK_FORMAT_X8_D24_UNORM_PACK32, 1, 4, true, false, "D24"},
    {GpuLayerTextureFormat::D32Float, VK_FORMAT_D32_SFLOAT, 1, 4, true, false, "D32"},
    {GpuLayerTextureFormat::D24UnormS8Uint, VK_FORMAT_D24_UNORM_S8_UINT, 1, 4, true, true, "D24S8"},
    {GpuLayerTextureFormat::D32FloatS8Uint, VK_FORMAT_D32_SFLOAT_S8_UINT, 1, 8, true, true, "D32S8"},
};

bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
  for (const auto& e : list)
    if (std::strcmp(e.extensionName, name) == 0) return true;
  return false;
}

// The user pointer is the device itself, which is why teardown destroys the messenger before it
// deletes the device. Errors are tested first, so a performance message with error severity still
// counts. The performance test is an exact comparison, so a message that carries a second type bit
// as well falls through to the warning branch.
VKAPI_ATTR VkBool32 VKAPI_CALL on_validation_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                     VkDebugUtilsMessageTypeFlagsEXT type,
                                                     const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                     void* user) {
  auto* device = static_cast<GpuLayerDevice*>(user);
  const char* text = data && data->pMessage ? data->pMessage : "(no text)";
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    device->validation_errors++;
    tarsel_log_error(kLogChannel, "vulkan validation: %s", text);
  } else if (type == VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT) {
    tarsel_log_debug(kLogChannel, "vulkan validation: %s", text);  // advice, not a fault
  } else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
    tarsel_log_warn(kLogChannel, "vulkan validation: %s", text);
  }
  // VK_FALSE lets the Vulkan call that triggered the message go on as normal; VK_TRUE would ask
  // the layer to abort it.
  return VK_FALSE;
}

// Higher is better. Even the default is 1, above the starting best_rank of 0 in
// pick_physical_device, so a CPU or unknown device is still chosen when nothing better qualifies.
int device_rank(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
    default: return 1;
  }
}

// On failure the error text is set and d->instance is not usable. The first of the four creation
// steps; the others need the instance it stores.
bool create_instance(GpuLayerDevice* d, bool debug_mode) {
  uint32_t count = 0;
  // The first call with a null array only fetches the count, and the second fills the array sized
  // from it. The same two-step pattern is used for layers, devices, queue families and device
  // extensions below.
  vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> available(count);
  vkEnumerateInstanceExtensionProperties(nullptr, &count, available.data());
  std::vector<const char*> extensions;
  for (const char* name : kSurfaceExtensions) {
    // Mesa's Wayland support complains on every device query without a Wayland session.
    if (std::strcmp(name, "VK_KHR_wayland_surface") == 0 && !getenv("WAYLAND_DISPLAY")) continue;
    // Only offered names are requested, because vkCreateInstance fails outright when an enabled
    // extension is absent.
    if (has_extension(available, name)) extensions.push_back(name);
  }

  std::vector<const char*> layers;
  bool messenger = false;
  if (debug_mode) {
    uint32_t nlayers = 0;
    vkEnumerateInstanceLayerProperties(&nlayers, nullptr);
    std::vector<VkLayerProperties> layer_list(nlayers);
    vkEnumerateInstanceLayerProperties(&nlayers, layer_list.data());
    bool found = false;
    for (const auto& l : layer_list)
      if (std::strcmp(l.layerName, kValidationLayer) == 0) found = true;
    // A missing validation layer costs only a warning, so debug mode still works on machines
    // without it.
    if (found)
      layers.push_back(kValidationLayer);
    else
      tarsel_log_warn(kLogChannel, "GPU validation was asked for but %s is not installed; running without it",
                      kValidationLayer);
    // This depends on the extension alone, not on the layer, so messages from the loader or driver
    // can still be logged when the validation layer is absent.
    if (has_extension(available, VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
      extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
      messenger = true;
    }
  }

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "vdnative";
  app.pEngineName = "vdnative";
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  info.enabledLayerCount = static_cast<uint32_t>(layers.size());
  info.ppEnabledLayerNames = layers.data();
  VkResult r = vkCreateInstance(&info, nullptr, &d->instance);
  if (r != VK_SUCCESS) {
    layer_set_error("vkCreateInstance failed: %s", layer_vk_result_name(r));
    return false;
  }
  if (messenger) {
    // Extension entry points have to be looked up through the instance, so this can only happen
    // after vkCreateInstance has succeeded. If the lookup gives null, the device simply runs
    // without a messenger.
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(d->instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create) {
      VkDebugUtilsMessengerCreateInfoEXT m{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
      // Info and verbose messages are not subscribed to, which is why the callback has no branch
      // for them.
      m.messageSeverity =
          VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
      m.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                      VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
      m.pfnUserCallback = on_validation_message;
      m.pUserData = d;
      create(d->instance, &m, nullptr, &d->messenger);
    }
  }
  return true;
}

// Scans the devices and keeps the highest ranked one that has Vulkan 1.3 and a graphics queue
// family, storing its handle, queue family and properties together so they always describe the
// same device.
bool pick_physical_device(GpuLayerDevice* d) {
  uint32_t count = 0;
  vkEnumeratePhysicalDevices(d->instance, &count, nullptr);
  std::vector<VkPhysicalDevice> list(count);
  vkEnumeratePhysicalDevices(d->instance, &count, list.data());
  int best_rank = 0;
  for (VkPhysicalDevice pd : list) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(pd, &p);
    // Devices below 1.3 are skipped because create_logical_device passes the Vulkan 1.3 feature
    // structure and needs dynamic rendering from it.
    if (p.apiVersion < VK_API_VERSION_1_3) continue;
    uint32_t nfam = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &nfam, nullptr);
    std::vector<VkQueueFamilyProperties> fams(nfam);
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &nfam, fams.data());
    int family = -1;
    // The first family with graphics is taken. Vulkan lets such a family do transfers too, so one
    // queue is enough for drawing and copying.
    for (uint32_t i = 0; i < nfam; i++)
      if (fams[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
        family = static_cast<int>(i);
        break;
      }
    if (family < 0) continue;
    int rank = device_rank(p.deviceType);
    // The strict comparison keeps the earlier device on a tie. With an integrated GPU (3) followed
    // by two discrete ones (4 and 4), the first discrete one wins.
    if (rank > best_rank) {
      best_rank = rank;
      d->physical = pd;
      d->queue_family = static_cast<uint32_t>(family);
      d->properties = p;
    }
  }
  if (!d->physical) {
    // The count covers every device the instance listed, including those rejected above, so a
    // non-zero number here means that devices exist but none qualified.
    layer_set_error("no Vulkan 1.3 device with a graphics queue (%u device(s) seen)", count);
    return false;
  }
  d->device_name = d->properties.deviceName;
  // Cached once here; layer_memory_type reads this copy rather than asking the driver each time.
  vkGetPhysicalDeviceMemoryProperties(d->physical, &d->memory);
  return true;
}

// Checks the required features, creates the device with one queue, then the command pool. A
// failure part way leaves what was made in d, and gpu_layer_create_device hands it to
// gpu_layer_destroy_device for cleanup.
bool create_logical_device(GpuLayerDevice* d) {
  VkPhysicalDeviceVulkan13Features have13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceFeatures2 have{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  // Chaining have13 lets the single query below fill both the core features and the 1.3 features.
  have.pNext = &have13;
  vkGetPhysicalDeviceFeatures2(d->physical, &have);
  if (!have.features.robustBufferAccess) {
    layer_set_error("the Vulkan device has no robustBufferAccess; out-of-range vertex reads would be unsafe");
    return false;
  }
  if (!have13.dynamicRendering) {
    layer_set_error("the Vulkan device has no dynamic rendering");
    return false;
  }
  // These three are optional: their absence doesn't stop creation but is recorded, so that later
  // code can refuse what needs them, as gpu_layer_texture_supports_format does for BC formats.
  d->has_bc = have.features.textureCompressionBC;
  d->has_anisotropy = have.features.samplerAnisotropy;
  d->has_fill_line = have.features.fillModeNonSolid;

  VkPhysicalDeviceVulkan13Features want13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  want13.dynamicRendering = VK_TRUE;
  VkPhysicalDeviceFeatures2 want{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  want.pNext = &want13;
  want.features.robustBufferAccess = VK_TRUE;
  // Optional features are requested only as far as the device reported them, because asking for an
  // unsupported one makes vkCreateDevice fail.
  want.features.textureCompressionBC = d->has_bc;
  want.features.samplerAnisotropy = d->has_anisotropy;
  want.features.fillModeNonSolid = d->has_fill_line;
  // The draw programs index their one-element uniform block arrays with a run-time 0.
  want.features.shaderUniformBufferArrayDynamicIndexing = have.features.shaderUniformBufferArrayDynamicIndexing;

  uint32_t next = 0;
  vkEnumerateDeviceExtensionProperties(d->physical, nullptr, &next, nullptr);
  std::vector<VkExtensionProperties> available(next);
  vkEnumerateDeviceExtensionProperties(d->physical, nullptr, &next, available.data());
  std::vector<const char*> extensions;
  d->has_swapchain = has_extension(available, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  // A device without swapchain support is still accepted; has_swapchain records the difference.
  if (d->has_swapchain) extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);

  float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queue.queueFamilyIndex = d->queue_family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  // The features travel in the pNext chain, so pEnabledFeatures must stay null: Vulkan forbids
  // using both at once.
  info.pNext = &want;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  VkResult r = vkCreateDevice(d->physical, &info, nullptr, &d->device);
  if (r != VK_SUCCESS) {
    layer_set_error("vkCreateDevice failed: %s", layer_vk_result_name(r));
    return false;
  }
  vkGetDeviceQueue(d->device, d->queue_family, 0, &d->queue);
  VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets command buffers from this pool be reset one by one instead of only by resetting the whole
  // pool.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = d->queue_family;
  // The arena must exist before the pool, since its callbacks serve the pool's host allocations.
  // The pool has to be destroyed with matching callbacks, and the arena must outlive it.
  d->command_memory = layer_host_arena_create();
  r = vkCreateCommandPool(d->device, &pool, layer_host_arena_callbacks(d->command_memory), &d->command_pool);
  if (r != VK_SUCCESS) {
    layer_set_error("vkCreateCommandPool failed: %s", layer_vk_result_name(r));
    return false;
  }
  // Vulkan guarantees that this limit is a power of two, so raising it to at least 16 still
  // satisfies the device: a limit of 4 becomes 16, while 256 stays 256.
  d->uniform_alignment = static_cast<uint32_t>(d->properties.limits.minUniformBufferOffsetAlignment);
  if (d->uniform_alignment < 16) d->uniform_alignment = 16;
  return true;
}

}  // namespace

// ---- errors ----------------------------------------------------------------------------

void layer_set_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Text longer than 1023 characters is cut and still terminated. The arguments must not point
  // into t_error itself, because formatting a buffer into itself is undefined.
  std::vsnprintf(t_error, sizeof t_error, format, args);
  va_end(args);
}

// The pointer leads to the calling thread's live buffer, so the next error on that thread changes
// the text behind it. Old text stays until it is overwritten or cleared, so judge success by a
// call's return value, not by an empty string.
const char* gpu_layer_get_error() { return t_error; }
void gpu_layer_clear_error() { t_error[0] = 0; }

const char* layer_vk_result_name(VkResult result) {
  switch (result) {
    case VK_SUCCESS: return "VK_SUCCESS";
    case VK_NOT_READY: return "VK_NOT_READY";
    case VK_TIMEOUT: return "VK_TIMEOUT";
    case VK_SUBOPTIMAL_KHR: return "VK_SUBOPTIMAL_KHR";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FORMAT_NOT_SUPPORTED: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_OUT_OF_POOL_MEMORY: return "VK_ERROR_OUT_OF_POOL_MEMORY";
    case VK_ERROR_SURFACE_LOST_KHR: return "VK_ERROR_SURFACE_LOST_KHR";
    case VK_ERROR_NATIVE_WINDOW_IN_USE_KHR: return "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR";
    case VK_ERROR_OUT_OF_DATE_KHR: return "VK_ERROR_OUT_OF_DATE_KHR";
    default: break;
  }
  // Codes without a case are printed as numbers into a per-thread buffer, which the next such code
  // on the same thread overwrites. The longest possible text, "VkResult " plus an 11-character
  // integer, takes 20 characters and fits.
  static thread_local char other[32];
  std::snprintf(other, sizeof other, "VkResult %d", static_cast<int>(result));
  return other;
}

// ---- formats ----------------------------------------------------------------------------

const LayerFormatInfo* layer_format_info(GpuLayerTextureFormat format) {
  // The Invalid row is skipped through its undefined Vulkan format, so both Invalid and unlisted
  // values give null and callers need only one check.
  for (const auto& f : kFormats)
    if (f.format == format && f.vk != VK_FORMAT_UNDEFINED) return &f;
  return nullptr;
}

// Gives the tightly packed byte size of one level, with no row padding. Zero means an unknown
// format, an empty width or height, or a size that doesn't fit the return type.
uint32_t gpu_layer_texture_format_size(GpuLayerTextureFormat format, uint32_t width, uint32_t height,
                                       uint32_t depth) {
  const LayerFormatInfo* f = layer_format_info(format);
  if (!f) return 0;
  // Rounds up to whole blocks, since a partly covered block is stored in full. A 10 by 6 BC1 image
  // has (10+3)/4 = 3 by (6+3)/4 = 2 blocks, so 6 * 8 = 48 bytes. The widening to 64 bits keeps the
  // addition from wrapping near the top of the 32-bit range.
  uint64_t bw = (uint64_t(width) + f->block_edge - 1) / f->block_edge;
  uint64_t bh = (uint64_t(height) + f->block_edge - 1) / f->block_edge;
  // A depth of 0 counts as one slice, so callers with flat images may leave it unset.
  uint64_t bytes = bw * bh * (depth ? depth : 1) * f->block_bytes;
  // For example, 32768 by 32768 texels of 4 bytes make 4294967296 bytes, one more than 32 bits can
  // hold, and give 0.
  return bytes > UINT32_MAX ? 0 : static_cast<uint32_t>(bytes);
}

// Combines the layer's own limits with what the driver reports; the answer is yes only if both
// allow every requested usage.
bool gpu_layer_texture_supports_format(GpuLayerDevice* device, GpuLayerTextureFormat format,
                                       GpuLayerTextureType type, GpuLayerTextureUsage usage) {
  const LayerFormatInfo* f = layer_format_info(format);
  if (!device || !f) return false;
  if (f->block_edge > 1 && !device->has_bc) return false;
  // Depth cubes are refused only as render targets; one that is merely sampled goes on to the
  // driver check.
  if (f->depth && type == GpuLayerTextureType::Cube && (usage & kGpuLayerTextureUsageDepthStencilTarget))
    return false;
  VkFormatProperties p;
  vkGetPhysicalDeviceFormatProperties(device->physical, f->vk, &p);
  // Copying in both directions is demanded whatever the usage, so a format that can be sampled but
  // not copied is reported as unsupported.
  VkFormatFeatureFlags need = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
  if (usage & kGpuLayerTextureUsageSampler) need |= VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
  // Blending is part of the demand because the usage flags don't say whether a color target will
  // be blended.
  if (usage & kGpuLayerTextureUsageColorTarget)
    need |= VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
  if (usage & kGpuLayerTextureUsageDepthStencilTarget) need |= VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
  if ((usage & kGpuLayerTextureUsageColorTarget) && f->depth) return false;
  if ((usage & kGpuLayerTextureUsageDepthStencilTarget) && !f->depth) return false;
  // Only optimal tiling is consulted, so the answer says nothing about linear images.
  return (p.optimalTilingFeatures & need) == need;
}

// ---- memory -----------------------------------------------------------------------------

int layer_memory_type(GpuLayerDevice* device, uint32_t type_bits, VkMemoryPropertyFlags wanted,
                      VkMemoryPropertyFlags preferred) {
  // Remembers the first type that has the wanted flags but not all preferred ones. If types 1 and
  // 2 are allowed, and 1 has only the wanted flags while 2 has the preferred ones too, the result
  // is 2; without type 2 it would be 1.
  int fallback = -1;
  for (uint32_t i = 0; i < device->memory.memoryTypeCount; i++) {
    // Bit i of type_bits, as in VkMemoryRequirements, says whether the resource may live in memory
    // type i.
    if (!(type_bits & (1u << i))) continue;
    VkMemoryPropertyFlags flags = device->memory.memoryTypes[i].propertyFlags;
    if ((flags & wanted) != wanted) continue;
    if ((flags & preferred) == preferred) return static_cast<int>(i);
    if (fallback < 0) fallback = static_cast<int>(i);
  }
  // Still -1 if no allowed type has all wanted flags, so callers must check before using it as an
  // index.
  return fallback;
}

// ---- use tracking -----------------------------------------------------------------------

void layer_track(GpuLayerDevice* device, LayerTracked* object) {
  // The back pointer is what lets destroy_if_unused find the set to erase from, so an object must
  // be tracked before it is released.
  object->device = device;
  device->tracked.insert(object);
}

// An object dies only when its owner has released it and no command buffer holds it. Whichever
// happens last, layer_release or layer_drop_uses, does the deletion, so the object may be gone
// when this returns.
static void destroy_if_unused(LayerTracked* object) {
  if (!object->released || object->refs != 0) return;
  object->device->tracked.erase(object);
  delete object;
}

// Gives up the caller's ownership. If command buffers still hold the object, it lives on until the
// last of them drops its uses; the caller must not touch it afterwards in either case.
void layer_release(LayerTracked* object) {
  if (!object) return;
  object->released = true;
  destroy_if_unused(object);
}

// Adds at most one reference for repeated uses in a row by the same command buffer: binding a
// texture three times in the buffer with serial 7 raises refs once. Serials must not be 0, as that
// value marks an object noted by none.
void layer_note_use(GpuLayerCommandBuffer* cmd, LayerTracked* object) {
  if (!object || object->noted_by == cmd->serial) return;
  object->noted_by = cmd->serial;
  // The optional counter moves only when refs leaves 0 here and returns to 0 in layer_drop_uses,
  // so it counts objects in use, not uses.
  if (object->refs++ == 0 && object->in_use_count) ++*object->in_use_count;
  // One entry is pushed per reference taken. If two command buffers note an object alternately, it
  // can appear twice in one list, but refs rose twice too, so the drops still balance.
  cmd->used.push_back(object);
}

// Returns the references that layer_note_use took. It may delete objects on the spot, so it must
// not run while the GPU can still be using them.
void layer_drop_uses(GpuLayerCommandBuffer* cmd) {
  std::vector<LayerTracked*> used;
  // Empties the command buffer's list before any object is destroyed, so no stale pointers are
  // left in it and a second call does nothing.
  used.swap(cmd->used);
  for (LayerTracked* object : used) {
    if (--object->refs == 0 && object->in_use_count) --*object->in_use_count;
    // Clears the mark so that a later use under the same serial is counted again. A mark left by
    // another command buffer must stay, since that one still holds its own reference.
    if (object->noted_by == cmd->serial) object->noted_by = 0;
    // Has to come last, because the object may no longer exist afterwards.
    destroy_if_unused(object);
  }
}

// ---- device -----------------------------------------------------------------------------

GpuLayerDevice* gpu_layer_create_device(GpuLayerShaderFormat formats, bool debug_mode, const char* name) {
  // The argument is a mask of formats the caller can supply; others may be set too, as long as
  // SPIR-V is among them.
  if (!(formats & kGpuLayerShaderFormatSpirv)) {
    layer_set_error("this GPU layer takes SPIR-V shaders only");
    return nullptr;
  }
  // A null or empty name means no preference and is accepted.
  if (name && *name && std::strcmp(name, "vulkan") != 0) {
    layer_set_error("no GPU driver named \"%s\" (only \"vulkan\")", name);
    return nullptr;
  }
  auto* d = new GpuLayerDevice;
  // The steps run in this order because each needs what the one before stored in d, and the first
  // failure stops the chain.
  if (!create_instance(d, debug_mode) || !pick_physical_device(d) || !create_logical_device(d) ||
      !layer_create_set_layouts(d)) {
    // The reason is copied because teardown may set an error of its own, and because
    // layer_set_error can't take t_error as its own argument.
    std::string why = t_error;
    gpu_layer_destroy_device(d);
    layer_set_error("%s", why.c_str());
    return nullptr;
  }
  return d;
}

// Also cleans up a device whose creation stopped half way, so each part is destroyed only if it
// was made. The caller must not use the pointer or any object of the device afterwards.
void gpu_layer_destroy_device(GpuLayerDevice* d) {
  if (!d) return;
  if (d->device) {
    // Nothing below may be destroyed while the GPU still works with it.
    vkDeviceWaitIdle(d->device);
    layer_reclaim(d, true);
    layer_destroy_windows(d);
    // Objects the caller never released go with the device.
    for (GpuLayerBuffer* b : d->buffers) {
      // The counter pointer is cut before the buffer is deleted, so that a later drop of uses
      // can't write through it to something that went with the buffer. Marking the backing
      // released lets that drop delete it.
      for (LayerBufferBacking* k : b->backings) k->released = true, k->in_use_count = nullptr;
      delete b;
    }
    d->buffers.clear();
    for (GpuLayerTransferBuffer* b : d->transfer_buffers) {
      for (LayerBufferBacking* k : b->backings) k->released = true, k->in_use_count = nullptr;
      delete b;
    }
    d->transfer_buffers.clear();
    for (GpuLayerShader* s : d->shaders) {
      vkDestroyShaderModule(d->device, s->module, nullptr);
      delete s;
    }
    d->shaders.clear();
    // Goes before the sweep of tracked objects, because command buffers hold pointers to them in
    // their used lists.
    layer_destroy_command_buffers(d);
    // Whatever remains is deleted directly, whatever its refs or released state. The pointers are
    // copied out first so that the loop doesn't walk the set itself.
    std::vector<LayerTracked*> left(d->tracked.begin(), d->tracked.end());
    d->tracked.clear();
    for (LayerTracked* t : left) delete t;
    layer_sampler_sets_destroy(d);
    // Memory is freed only after the objects deleted above, which may still be bound to it.
    layer_free_all_memory(d);
    layer_destroy_set_layouts(d);
    if (d->command_pool)
      vkDestroyCommandPool(d->device, d->command_pool, layer_host_arena_callbacks(d->command_memory));
    vkDestroyDevice(d->device, nullptr);
  }
  // The messenger is a child of the instance and must go before it. Keeping it until after
  // vkDestroyDevice means that messages about the device teardown are still logged.
  if (d->messenger) {
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(d->instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy) destroy(d->instance, d->messenger, nullptr);
  }
  if (d->instance) vkDestroyInstance(d->instance, nullptr);
  // Only now is the arena free to go, since the command pool released its host memory through it
  // above.
  layer_host_arena_destroy(d->command_memory);
  delete d;
}

const char* gpu_layer_get_device_driver(GpuLayerDevice* device) { return device ? "vulkan" : nullptr; }

const char* gpu_layer_get_device_name(GpuLayerDevice* device) {
  return device ? device->device_name.c_str() : nullptr;
}

GpuLayerShaderFormat gpu_layer_get_shader_formats(GpuLayerDevice* device) {
  return device ? kGpuLayerShaderFormatSpirv : 0;
}

// Counts messages of error severity only, and only a device made in debug mode with a working
// messenger receives them.
uint32_t gpu_layer_validation_error_count(GpuLayerDevice* device) {
  return device ? device->validation_errors : 0;
}

// Includes objects already released but still held by a command buffer, so the number can stay up
// until those uses are dropped. Buffers and shaders sit in lists of their own and are not counted
// themselves.
uint32_t gpu_layer_live_object_count(GpuLayerDevice* device) {
  return device ? static_cast<uint32_t>(device->tracked.size()) : 0;
}

bool gpu_layer_wait_for_idle(GpuLayerDevice* device) {
  if (!device) return false;
  VkResult r = vkDeviceWaitIdle(device->device);
  // Runs even if the wait failed. The error is set after it, so that the wait's own failure is the
  // text the caller reads.
  layer_reclaim(device, false);
  if (r != VK_SUCCESS) {
    layer_set_error("vkDeviceWaitIdle failed: %s", layer_vk_result_name(r));
    return false;
  }
  return true;
}

}  // namespace vd::gpu
