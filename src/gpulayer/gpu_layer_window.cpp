// GPU layer: claiming an SDL2 window, its B8G8R8A8 FIFO swapchain (remade on resize or
// when out of date), frames in flight, acquiring images and presenting them on submit.
#include <SDL.h>
#include <SDL_vulkan.h>

#include <algorithm>

#include "gpulayer/gpu_layer_internal.h"

namespace vd::gpu {

namespace {

// Lends swapchain images of SDL windows to command buffers, one image per window at a time. A
// claim makes the surface, the frame slots' semaphores and the first swapchain. An acquire waits
// for the slot's earlier command buffer, remakes a stale swapchain and notes the image in the
// command buffer's swaps list. That list then drives the transition to the present layout,
// recorded while the command buffer is open, and after the submit the present itself, which frees
// the window for its next acquire.
constexpr VkFormat kSwapchainFormat = VK_FORMAT_B8G8R8A8_UNORM;

LayerWindow* find_window(GpuLayerDevice* d, SDL_Window* sdl) {
  if (!d || !sdl) return nullptr;
  for (LayerWindow* w : d->windows)
    if (w->sdl == sdl) return w;
  return nullptr;
}

// The device must be idle, and the swapchain must still exist, since it owns the VkImages; callers
// destroy it after this. Both lists are indexed by swapchain image, so they are emptied together.
void drop_images(LayerWindow* w) {
  GpuLayerDevice* d = w->device;
  for (GpuLayerTexture* t : w->images) layer_release(t);
  w->images.clear();
  for (VkSemaphore s : w->present_semaphores) vkDestroySemaphore(d->device, s, nullptr);
  w->present_semaphores.clear();
}

// (Re)makes the swapchain at the window's current drawable size. True with no swapchain
// means the window has no area now (minimised).
bool make_swapchain(LayerWindow* w) {
  GpuLayerDevice* d = w->device;
  vkDeviceWaitIdle(d->device);
  layer_reclaim(d, false);
  w->needs_recreate = false;
  int dw = 0, dh = 0;
  SDL_Vulkan_GetDrawableSize(w->sdl, &dw, &dh);
  VkSurfaceCapabilitiesKHR caps;
  VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(d->physical, w->surface, &caps);
  if (r != VK_SUCCESS) {
    layer_set_error("vkGetPhysicalDeviceSurfaceCapabilitiesKHR failed: %s", layer_vk_result_name(r));
    return false;
  }
  VkExtent2D extent = caps.currentExtent;
  // UINT32_MAX means the surface takes its size from the swapchain, so the drawable size is used
  // within the surface's limits: 5000 with a maximum of 4096 gives 4096. A negative size becomes 0
  // first, as the cast would wrap it to a huge number.
  if (extent.width == UINT32_MAX) {
    extent.width = std::clamp(uint32_t(std::max(dw, 0)), caps.minImageExtent.width, caps.maxImageExtent.width);
    extent.height = std::clamp(uint32_t(std::max(dh, 0)), caps.minImageExtent.height, caps.maxImageExtent.height);
  }
  VkSwapchainKHR old = w->swapchain;
  // Vulkan refuses a zero extent, so a window without area keeps no swapchain. The null handle
  // brings a later acquire back here once there is an area again.
  if (extent.width == 0 || extent.height == 0 || dw <= 0 || dh <= 0) {
    drop_images(w);
    if (old) vkDestroySwapchainKHR(d->device, old, nullptr);
    w->swapchain = VK_NULL_HANDLE;
    w->extent = {0, 0};
    return true;
  }
  VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if ((caps.supportedUsageFlags & usage) != usage) {
    layer_set_error("the window's surface cannot be a colour target and blit destination");
    return false;
  }
  // A maximum of 0 means the surface sets no limit. With a minimum and a maximum of 2 the first
  // line gives at least 3 and the second brings it back to 2.
  uint32_t count = std::max(caps.minImageCount + 1, kGpuLayerMaxFramesInFlight);
  if (caps.maxImageCount) count = std::min(count, caps.maxImageCount);
  VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  // Without opaque support the lowest supported bit is taken: a mask of 0xA holds 2 and 8, and 2
  // is chosen.
  if (!(caps.supportedCompositeAlpha & alpha))
    for (uint32_t bit = 1; bit <= VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR; bit <<= 1)
      if (caps.supportedCompositeAlpha & bit) {
        alpha = VkCompositeAlphaFlagBitsKHR(bit);
        break;
      }
  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = w->surface;
  info.minImageCount = count;
  info.imageFormat = kSwapchainFormat;
  info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  info.imageUsage = usage;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = caps.currentTransform;
  info.compositeAlpha = alpha;
  info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
  info.clipped = VK_TRUE;
  info.oldSwapchain = old;
  VkSwapchainKHR fresh = VK_NULL_HANDLE;
  r = vkCreateSwapchainKHR(d->device, &info, nullptr, &fresh);
  // The create call retires the old swapchain even when it fails, so it is destroyed in both
  // cases. The null handle left by a failure makes the next acquire try again.
  drop_images(w);
  if (old) vkDestroySwapchainKHR(d->device, old, nullptr);
  w->swapchain = VK_NULL_HANDLE;
  if (r != VK_SUCCESS) {
    layer_set_error("vkCreateSwapchainKHR(%ux%u) failed: %s", extent.width, extent.height, layer_vk_result_name(r));
    return false;
  }
  w->swapchain = fresh;
  w->extent = extent;
  uint32_t n = 0;
  vkGetSwapchainImagesKHR(d->device, fresh, &n, nullptr);
  std::vector<VkImage> images(n);
  vkGetSwapchainImagesKHR(d->device, fresh, &n, images.data());
  for (VkImage image : images) {
    auto* t = new GpuLayerTexture;
    t->device = d;
    t->swapchain = true;
    t->image = image;
    t->format = layer_format_info(GpuLayerTextureFormat::B8G8R8A8Unorm);
    t->info.format = GpuLayerTextureFormat::B8G8R8A8Unorm;
    t->info.usage = kGpuLayerTextureUsageColorTarget;
    t->info.width = extent.width;
    t->info.height = extent.height;
    t->aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    t->resting = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    layer_track(d, t);
    w->images.push_back(t);
    // One semaphore per image, not per frame slot: a present may still be waiting on it after the
    // command buffer's fence has signalled, while acquiring the same image again shows that its
    // earlier present is over.
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore s = VK_NULL_HANDLE;
    vkCreateSemaphore(d->device, &si, nullptr, &s);
    w->present_semaphores.push_back(s);
  }
  return true;
}

void destroy_window(LayerWindow* w) {
  GpuLayerDevice* d = w->device;
  // A command buffer still recording with an image of this window will not present it.
  for (GpuLayerCommandBuffer* cmd : d->command_buffers) {
    auto& swaps = cmd->swaps;
    // The entries hold plain pointers to the window, which would dangle after the delete below.
    swaps.erase(std::remove_if(swaps.begin(), swaps.end(), [w](const LayerSwapUse& s) { return s.window == w; }),
                swaps.end());
  }
  vkDeviceWaitIdle(d->device);
  layer_reclaim(d, false);
  drop_images(w);
  // The swapchain has to go before its surface. The null checks let a half-built window from a
  // failed claim pass through here.
  if (w->swapchain) vkDestroySwapchainKHR(d->device, w->swapchain, nullptr);
  for (VkSemaphore s : w->acquire_semaphores)
    if (s) vkDestroySemaphore(d->device, s, nullptr);
  if (w->surface) vkDestroySurfaceKHR(d->instance, w->surface, nullptr);
  delete w;
}

}  // namespace

bool gpu_layer_claim_window(GpuLayerDevice* d, SDL_Window* sdl) {
  if (!d || !sdl) {
    layer_set_error("gpu_layer_claim_window: no device or no window");
    return false;
  }
  if (find_window(d, sdl)) {
    layer_set_error("the window is already claimed");
    return false;
  }
  if (!d->has_swapchain) {
    layer_set_error("the Vulkan device cannot present (no VK_KHR_swapchain)");
    return false;
  }
  if (!(SDL_GetWindowFlags(sdl) & SDL_WINDOW_VULKAN)) {
    layer_set_error("the window was not made with SDL_WINDOW_VULKAN");
    return false;
  }
  // From here on a failure goes through destroy_window. The window joins the device's list at the
  // very end, so find_window does not return a half-built one.
  auto* w = new LayerWindow;
  w->device = d;
  w->sdl = sdl;
  if (!SDL_Vulkan_CreateSurface(sdl, d->instance, &w->surface)) {
    layer_set_error("SDL_Vulkan_CreateSurface failed: %s", SDL_GetError());
    w->surface = VK_NULL_HANDLE;
    destroy_window(w);
    return false;
  }
  VkBool32 present = VK_FALSE;
  vkGetPhysicalDeviceSurfaceSupportKHR(d->physical, d->queue_family, w->surface, &present);
  uint32_t nformats = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(d->physical, w->surface, &nformats, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(nformats);
  vkGetPhysicalDeviceSurfaceFormatsKHR(d->physical, w->surface, &nformats, formats.data());
  bool bgra = false;
  for (const auto& f : formats) bgra = bgra || (f.format == kSwapchainFormat && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
  if (!present || !bgra) {
    layer_set_error("the window's surface %s", !present ? "cannot be presented from the graphics queue"
                                                        : "has no B8G8R8A8 format");
    destroy_window(w);
    return false;
  }
  // These belong to frame slots, since the image index is unknown until the acquire that takes the
  // semaphore returns.
  for (VkSemaphore& s : w->acquire_semaphores) {
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    vkCreateSemaphore(d->device, &si, nullptr, &s);
  }
  if (!make_swapchain(w)) {
    // Copied before the teardown and set again after it, so the caller reads the cause whatever
    // the teardown reports.
    std::string why = gpu_layer_get_error();
    destroy_window(w);
    layer_set_error("%s", why.c_str());
    return false;
  }
  d->windows.push_back(w);
  return true;
}

void gpu_layer_release_window(GpuLayerDevice* d, SDL_Window* sdl) {
  LayerWindow* w = find_window(d, sdl);
  if (!w) return;
  d->windows.erase(std::find(d->windows.begin(), d->windows.end(), w));
  destroy_window(w);
}

void layer_destroy_windows(GpuLayerDevice* d) {
  std::vector<LayerWindow*> list;
  list.swap(d->windows);
  for (LayerWindow* w : list) destroy_window(w);
}

// A claim succeeds only after the present and format checks, so being claimed is the answer. An
// unclaimed window gives false even if it could present.
bool gpu_layer_window_supports_present(GpuLayerDevice* d, SDL_Window* sdl) { return find_window(d, sdl) != nullptr; }

bool gpu_layer_set_allowed_frames_in_flight(GpuLayerDevice* d, uint32_t frames) {
  if (!d || frames < 1 || frames > kGpuLayerMaxFramesInFlight) {
    layer_set_error("%u frames in flight asked for (1..%u)", frames, kGpuLayerMaxFramesInFlight);
    return false;
  }
  // After this wait no submitted work is pending, so the slots can be renumbered from 0; the next
  // slot under the old count may not exist under the new one.
  vkDeviceWaitIdle(d->device);
  layer_reclaim(d, false);
  d->frames_in_flight = frames;
  for (LayerWindow* w : d->windows) w->frame_slot = 0;
  return true;
}

GpuLayerTextureFormat gpu_layer_get_swapchain_texture_format(GpuLayerDevice* d, SDL_Window* sdl) {
  return find_window(d, sdl) ? GpuLayerTextureFormat::B8G8R8A8Unorm : GpuLayerTextureFormat::Invalid;
}

// False means an error was set. True with a null texture and zero sizes means there is nothing to
// draw to now, and the caller has to skip the window for this frame.
bool gpu_layer_wait_and_acquire_swapchain_texture(GpuLayerCommandBuffer* cmd, SDL_Window* sdl,
                                                  GpuLayerTexture** texture, uint32_t* width, uint32_t* height) {
  if (texture) *texture = nullptr;
  if (width) *width = 0;
  if (height) *height = 0;
  if (!cmd || cmd->state != GpuLayerCommandBuffer::State::Recording || cmd->internal || !texture) {
    layer_set_error("acquiring a swapchain texture without a recording command buffer");
    return false;
  }
  GpuLayerDevice* d = cmd->device;
  LayerWindow* w = find_window(d, sdl);
  if (!w) {
    layer_set_error("acquiring a swapchain texture of a window that is not claimed");
    return false;
  }
  // Besides keeping to one image at a time, this keeps make_swapchain below from destroying an
  // image that a recording command buffer uses.
  if (w->held) {
    layer_set_error("the window's last swapchain texture has not been submitted or cancelled yet");
    return false;
  }
  // With 2 frames in flight the slots run 0, 1, 0, so the third acquire waits for the first one's
  // command buffer before it reuses that slot's semaphore. If no such submitted command buffer is
  // found, there is nothing to wait for.
  uint32_t slot = w->frame_slot % d->frames_in_flight;
  if (GpuLayerCommandBuffer* earlier = layer_find_submitted(d, w->slot_serial[slot])) {
    vkWaitForFences(d->device, 1, &earlier->fence, VK_TRUE, UINT64_MAX);
    layer_reclaim(d, false);
  }
  int dw = 0, dh = 0;
  SDL_Vulkan_GetDrawableSize(sdl, &dw, &dh);
  if (dw <= 0 || dh <= 0) return true;
  if (!w->swapchain || w->needs_recreate || uint32_t(dw) != w->extent.width || uint32_t(dh) != w->extent.height) {
    if (!make_swapchain(w)) return false;
    if (!w->swapchain) return true;
  }
  uint32_t index = 0;
  VkResult r = vkAcquireNextImageKHR(d->device, w->swapchain, UINT64_MAX, w->acquire_semaphores[slot], VK_NULL_HANDLE,
                                     &index);
  if (r == VK_ERROR_OUT_OF_DATE_KHR) {
    if (!make_swapchain(w)) return false;
    if (!w->swapchain) return true;
    // The failed acquire left the semaphore unsignalled, so the same one serves the retry. If the
    // window changed again meanwhile, the frame is skipped.
    r = vkAcquireNextImageKHR(d->device, w->swapchain, UINT64_MAX, w->acquire_semaphores[slot], VK_NULL_HANDLE,
                              &index);
    if (r == VK_ERROR_OUT_OF_DATE_KHR) return true;
  }
  // A suboptimal acquire did succeed and signals the semaphore, so the image is used now and the
  // remake waits for the next acquire.
  if (r == VK_SUBOPTIMAL_KHR) {
    w->needs_recreate = true;
  } else if (r != VK_SUCCESS) {
    layer_set_error("vkAcquireNextImageKHR failed: %s", layer_vk_result_name(r));
    return false;
  }
  GpuLayerTexture* t = w->images[index];
  layer_note_use(cmd, t);
  // Leaving the undefined layout discards the old contents, so a frame cannot count on what was
  // drawn before.
  layer_transition(cmd->cb, t, VK_IMAGE_LAYOUT_UNDEFINED, t->resting);
  cmd->swaps.push_back({w, index, slot});
  w->held = true;
  cmd->has_work = true;
  w->slot_serial[slot] = cmd->serial;
  w->frame_slot = (slot + 1) % d->frames_in_flight;
  *texture = t;
  if (width) *width = w->extent.width;
  if (height) *height = w->extent.height;
  return true;
}

// Records into cmd->cb, so it has to run after the last drawing to the images and before the
// command buffer is ended.
void layer_record_present_transitions(GpuLayerCommandBuffer* cmd) {
  for (const LayerSwapUse& s : cmd->swaps) {
    GpuLayerTexture* t = s.window->images[s.image];
    layer_transition(cmd->cb, t, t->resting, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
  }
}

void layer_present_after_submit(GpuLayerCommandBuffer* cmd) {
  GpuLayerDevice* d = cmd->device;
  for (const LayerSwapUse& s : cmd->swaps) {
    VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &s.window->present_semaphores[s.image];
    info.swapchainCount = 1;
    info.pSwapchains = &s.window->swapchain;
    info.pImageIndices = &s.image;
    VkResult r = vkQueuePresentKHR(d->queue, &info);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) s.window->needs_recreate = true;
    // Given back whatever the present returned; otherwise a failed present would make later
    // acquires refuse the window.
    s.window->held = false;
  }
  cmd->swaps.clear();
}

}  // namespace vd::gpu
