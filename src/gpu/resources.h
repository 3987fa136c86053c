// The resource table: every GPU buffer and texture the Direct3D 8 layer, the prompt glyphs
// and the self-tests use, addressed by a 1-based handle that is checked (created, alive,
// of the right kind) at every use, with the caller's operation named in the refusal.
#pragma once

#include <cstdint>

#include "gpu/index_arena.h"
#include "gpulayer/gpu_layer.h"

namespace vd::gpu {

enum GpuFormat : uint32_t {
  kGpuFormatBGRA8 = 1,
  kGpuFormatRGBA8 = 2,
  kGpuFormatBGR8 = 3,  // three bytes a pixel from the caller, stored as BGRA8 with alpha 255
  kGpuFormatBC1 = 4,
  kGpuFormatBC2 = 5,
  kGpuFormatBC3 = 6,
};

enum GpuBufferKind : uint32_t { kGpuBufferVertex = 1, kGpuBufferIndex = 2 };

inline constexpr uint32_t kGpuMaxResources = 4096;

struct GpuResource {
  GpuLayerBuffer* buffer;
  GpuLayerTexture* texture;  // non-null marks a texture
  uint32_t bytes;
  uint32_t width, height;
  uint32_t format;
  uint32_t levels;
  uint32_t faces;
  uint32_t cube_refusal_reported;
  uint32_t kind;
  uint32_t alive;
  uint64_t serial;
  GpuIndexStorage index;
};

// The one routine behind both texture creations (faces 1 or 6).
uint32_t gpu_texture_create_faces(uint32_t width, uint32_t height, uint32_t format, uint32_t levels, uint32_t faces);
// Releases every live buffer and texture and empties the table (draw resources' shutdown).
void gpu_resources_shutdown();
// Uploads done so far.
uint64_t gpu_resource_uploads();

}  // namespace vd::gpu

uint32_t gpu_buffer_create(uint32_t kind, uint32_t size);
int gpu_buffer_upload(uint32_t handle, uint32_t offset, const void* source, uint32_t bytes);
void gpu_buffer_destroy(uint32_t handle);
uint64_t gpu_buffer_serial(uint32_t handle);
uint32_t gpu_texture_create(uint32_t width, uint32_t height, uint32_t format, uint32_t levels);
uint32_t gpu_texture_create_cube(uint32_t edge, uint32_t format, uint32_t levels);
int gpu_texture_upload_face(uint32_t handle, uint32_t face, uint32_t level, const void* source, uint32_t bytes);
int gpu_texture_upload(uint32_t handle, uint32_t level, const void* source, uint32_t bytes);
void gpu_texture_destroy(uint32_t handle);
int gpu_texture_is_cube(uint32_t handle);
vd::gpu::GpuResource* res_get(uint32_t handle, int want_texture, const char* operation);
uint32_t gpu_texture_level_bytes(uint32_t format, uint32_t width, uint32_t height);
void gpu_bgr8_to_bgra8(const uint8_t* source, uint8_t* destination, uint32_t pixels);
vd::gpu::GpuLayerTextureFormat gpu_texture_sdl_format(uint32_t format);
const char* gpu_texture_format_name(uint32_t format);
