// The sampleable depth format and the neutral depth binding.
#include "gpu/depth_binding.h"

#include <cstdio>
#include <initializer_list>

namespace vd::gpu {

namespace {

// Both globals are set together once every step of gpu_depth_binding_create has succeeded and
// cleared together on destroy, so they are either both null or both usable.
GpuLayerTexture* g_neutral_texture = nullptr;
GpuLayerSampler* g_neutral_sampler = nullptr;
char g_error[256] = "";

// Keeps its own copy, cut to 255 characters, so the reason stays readable after later GPU layer
// calls.
void fail(const char* text) { std::snprintf(g_error, sizeof g_error, "%s", text); }

}  // namespace

// Both usages are asked for at once because the texture is first cleared as a depth target and
// then sampled. The first supported format in list order wins, and a null device gives Invalid.
GpuLayerTextureFormat gpu_sampleable_depth_format(GpuLayerDevice* device) {
  if (!device) return GpuLayerTextureFormat::Invalid;
  for (GpuLayerTextureFormat f :
       {GpuLayerTextureFormat::D32Float, GpuLayerTextureFormat::D16Unorm, GpuLayerTextureFormat::D24Unorm})
    if (gpu_layer_texture_supports_format(device, f, GpuLayerTextureType::Texture2D,
                                          kGpuLayerTextureUsageSampler | kGpuLayerTextureUsageDepthStencilTarget))
      return f;
  return GpuLayerTextureFormat::Invalid;
}

int gpu_depth_binding_create(GpuLayerDevice* device) {
  g_error[0] = '\0';
  // Releasing the earlier pair first lets create be called again without leaking, but a failure
  // further down then leaves no binding at all, not the old one.
  gpu_depth_binding_destroy(device);
  const GpuLayerTextureFormat format = gpu_sampleable_depth_format(device);
  if (format == GpuLayerTextureFormat::Invalid) {
    fail("No sampleable depth format for shader binding");
    return 0;
  }
  GpuLayerTextureCreateInfo info;
  info.format = format;
  info.usage = kGpuLayerTextureUsageSampler | kGpuLayerTextureUsageDepthStencilTarget;
  info.width = info.height = 1;
  GpuLayerTexture* texture = gpu_layer_create_texture(device, &info);
  if (!texture) {
    fail(gpu_layer_get_error());
    return 0;
  }
  // One depth-only pass clears it to 1.0, in a command buffer of its own.
  GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device);
  // Stays null both when no command buffer was acquired and when the pass did not open, so one
  // check below covers both failures.
  GpuLayerRenderPass* pass = nullptr;
  if (cmd) {
    GpuLayerDepthStencilTargetInfo depth;
    depth.texture = texture;
    depth.clear_depth = 1.0f;
    // The pass holds no draw: the clear on load writes the 1.0, and storing it is what keeps the
    // value for later sampling.
    depth.load_op = GpuLayerLoadOp::Clear;
    depth.store_op = GpuLayerStoreOp::Store;
    pass = gpu_layer_begin_render_pass(cmd, nullptr, 0, &depth);
  }
  if (!pass) {
    fail(gpu_layer_get_error());
    if (cmd) gpu_layer_cancel_command_buffer(cmd);
    gpu_layer_release_texture(device, texture);
    return 0;
  }
  gpu_layer_end_render_pass(pass);
  if (!gpu_layer_submit_command_buffer(cmd)) {
    fail(gpu_layer_get_error());
    gpu_layer_release_texture(device, texture);
    return 0;
  }
  GpuLayerSamplerCreateInfo s;
  s.min_filter = s.mag_filter = GpuLayerFilter::Nearest;
  s.mipmap_mode = GpuLayerMipmapMode::Nearest;
  s.address_mode_u = s.address_mode_v = s.address_mode_w = GpuLayerAddressMode::ClampToEdge;
  // The receiver's depth is compared against the stored 1.0, so a receiver at 0.7 passes because
  // 0.7 <= 1.0.
  s.compare_op = GpuLayerCompareOp::LessOrEqual;
  s.enable_compare = true;
  GpuLayerSampler* sampler = gpu_layer_create_sampler(device, &s);
  if (!sampler) {
    fail(gpu_layer_get_error());
    gpu_layer_release_texture(device, texture);
    return 0;
  }
  g_neutral_texture = texture;
  g_neutral_sampler = sampler;
  return 1;
}

// Needs the device that made the pair, while it still exists. With a null device the handles are
// only forgotten, not released.
void gpu_depth_binding_destroy(GpuLayerDevice* device) {
  if (device) {
    if (g_neutral_sampler) gpu_layer_release_sampler(device, g_neutral_sampler);
    if (g_neutral_texture) gpu_layer_release_texture(device, g_neutral_texture);
  }
  g_neutral_sampler = nullptr;
  g_neutral_texture = nullptr;
}

GpuLayerTextureSamplerBinding gpu_depth_binding_get() { return {g_neutral_texture, g_neutral_sampler}; }

// Points at the static buffer: empty after a successful create, and overwritten by the next
// attempt.
const char* gpu_depth_binding_error() { return g_error; }

}  // namespace vd::gpu
