// The resource table: buffers and textures behind checked 1-based handles.
#include "gpu/resources.h"

#include <cstdlib>
#include <cstring>

#include "gpu/frame_state.h"
#include "gpu/timing.h"
#include "gpu/upload.h"
#include "tarsel/log.h"

namespace vd::gpu {

namespace {

// Handle n is record n-1, which leaves 0 free to mean failure.
GpuResource g_res[kGpuMaxResources];
// The number of records ever handed out since the last shutdown, not the number alive: destroying
// a resource leaves it unchanged.
uint32_t g_nres = 0;
uint64_t g_uploads = 0;
// Shared by all buffers and raised before use, so the first serial given out is 1 and 0 can mean
// no buffer.
uint64_t g_buffer_serial = 0;

// A free record (zeroed), or null with the table-full message.
GpuResource* take_slot(uint32_t* handle) {
  // Dead records are reused before the table grows. With handles 1 to 3 made and 2 destroyed, the
  // next create returns 2 again.
  for (uint32_t i = 0; i < g_nres; ++i) {
    if (!g_res[i].alive) {
      // The clearing matters beyond tidiness: res_get tells textures from buffers by the texture
      // pointer, so one left from the previous owner would make a new buffer look like a texture.
      std::memset(&g_res[i], 0, sizeof g_res[i]);
      *handle = i + 1;
      return &g_res[i];
    }
  }
  // Reached only when no dead record was found, so the limit is on resources alive at once.
  if (g_nres == kGpuMaxResources) {
    vd_log_error("gpu: more than %d live resources.\n", int(kGpuMaxResources));
    return nullptr;
  }
  // The record stays not alive until its creator sets the flag. A create that fails later
  // therefore needs no undo: the next take_slot finds the record free.
  GpuResource* r = &g_res[g_nres];
  std::memset(r, 0, sizeof *r);
  *handle = ++g_nres;
  return r;
}

}  // namespace

uint64_t gpu_resource_uploads() { return g_uploads; }

// Returns 0 on every failure. The arguments are checked before a record is taken, and a face count
// of 6 is what selects a cube.
uint32_t gpu_texture_create_faces(uint32_t width, uint32_t height, uint32_t format, uint32_t levels, uint32_t faces) {
  if (!g_gpu) {
    vd_log_error("gpu: no device; no texture.\n");
    return 0;
  }
  const GpuLayerTextureFormat sdl = gpu_texture_sdl_format(format);
  if (sdl == GpuLayerTextureFormat::Invalid) {
    vd_log_error("gpu: texture format %d is not one this backend has.\n", int(format));
    return 0;
  }
  if (width == 0 || height == 0) {
    vd_log_error("gpu: a %ux%u texture was asked for.\n", unsigned(width), unsigned(height));
    return 0;
  }
  if (faces == 6 && width != height) {
    vd_log_error("gpu: a %ux%u cube texture was asked for; cube faces are square.\n", unsigned(width),
                 unsigned(height));
    return 0;
  }
  uint32_t handle = 0;
  GpuResource* r = take_slot(&handle);
  if (!r) return 0;
  GpuLayerTextureCreateInfo info;
  info.type = faces == 6 ? GpuLayerTextureType::Cube : GpuLayerTextureType::Texture2D;
  info.format = sdl;
  info.usage = kGpuLayerTextureUsageSampler;
  info.width = width;
  info.height = height;
  info.layer_count_or_depth = faces;
  // A request for 0 levels becomes 1. The record keeps the corrected count, so an upload to level
  // 0 still passes its range check.
  info.num_levels = levels ? levels : 1;
  info.sample_count = 1;
  GpuLayerTexture* texture = gpu_layer_create_texture(g_gpu, &info);
  if (!texture) {
    vd_log_error("gpu: SDL_CreateGPUTexture(%ux%u, %u face(s)) failed: %s\n", unsigned(width), unsigned(height),
                 unsigned(faces), gpu_layer_get_error());
    return 0;
  }
  r->texture = texture;
  r->width = width;
  r->height = height;
  // The size of the largest level of one face only. A 256x256 BC1 texture gives 64 x 64 blocks of
  // 8 bytes, 32768.
  r->bytes = gpu_texture_level_bytes(format, width, height);
  r->format = format;
  r->levels = info.num_levels;
  r->faces = faces;
  r->alive = 1;
  return handle;
}

void gpu_resources_shutdown() {
  for (uint32_t i = 0; i < g_nres; ++i) {
    GpuResource& r = g_res[i];
    if (!r.alive) continue;
    // Without a device there is nothing to release through, and the records are only marked dead.
    if (g_gpu) {
      if (r.texture) gpu_layer_release_texture(g_gpu, r.texture);
      else if (r.kind != kGpuBufferIndex && r.buffer) gpu_layer_release_buffer(g_gpu, r.buffer);
    }
    r.alive = 0;
  }
  // Old handles are now out of range and are refused until their numbers are given out again. The
  // serial and upload counters carry on, so a buffer made afterwards does not repeat an earlier
  // serial.
  g_nres = 0;
}

}  // namespace vd::gpu

using namespace vd::gpu;

// The common gate for uploads and destroys: range, then alive, then kind. Each failure logs the
// operation's name and returns null, and callers just give up on null without logging again.
GpuResource* res_get(uint32_t handle, int want_texture, const char* operation) {
  if (handle == 0 || handle > g_nres) {
    vd_log_error("gpu: %s given handle %u, which was never created.\n", operation, unsigned(handle));
    return nullptr;
  }
  GpuResource* r = &g_res[handle - 1];
  if (!r->alive) {
    vd_log_error("gpu: %s given handle %u, which has been destroyed.\n", operation, unsigned(handle));
    return nullptr;
  }
  const bool is_texture = r->texture != nullptr;
  if (is_texture != (want_texture != 0)) {
    vd_log_error("gpu: %s given handle %u, which is a %s.\n", operation, unsigned(handle),
                 is_texture ? "texture" : "buffer");
    return nullptr;
  }
  return r;
}

// Returns 0 on failure. An index buffer gets its memory from the index storage, and the record's
// buffer pointer mirrors the storage's; other buffers are created directly on the device.
uint32_t gpu_buffer_create(uint32_t kind, uint32_t size) {
  if (!g_gpu) {
    vd_log_error("gpu: no device; no buffer.\n");
    return 0;
  }
  if (size == 0) {
    vd_log_error("gpu: a zero-byte buffer was asked for. Refusing: the guest's size calculation is wrong, and a zero "
                 "buffer would fail at the draw instead.\n");
    return 0;
  }
  uint32_t handle = 0;
  GpuResource* r = take_slot(&handle);
  if (!r) return 0;
  if (kind == kGpuBufferIndex) {
    if (!gpu_index_storage_create(&r->index, size)) return 0;
    r->buffer = r->index.buffer;
  } else {
    GpuLayerBufferCreateInfo info{kGpuLayerBufferUsageVertex, size};
    r->buffer = gpu_layer_create_buffer(g_gpu, &info);
  }
  if (!r->buffer) {
    vd_log_error("gpu: SDL_CreateGPUBuffer(%u) failed: %s\n", unsigned(size), gpu_layer_get_error());
    if (kind == kGpuBufferIndex) gpu_index_storage_destroy(&r->index);
    return 0;
  }
  r->bytes = size;
  // Any kind other than index is recorded as vertex, matching the usage the buffer was created
  // with above.
  r->kind = kind == kGpuBufferIndex ? kGpuBufferIndex : kGpuBufferVertex;
  r->alive = 1;
  r->serial = ++g_buffer_serial;
  return handle;
}

int gpu_buffer_upload(uint32_t handle, uint32_t offset, const void* source, uint32_t bytes) {
  GpuResource* r = res_get(handle, 0, "buffer upload");
  if (!r) return 0;
  // An empty upload succeeds without touching the source, the serial or the upload count.
  if (bytes == 0) return 1;
  // The sum is done in 64 bits so it cannot wrap: offset 0xFFFFFFF0 plus 0x20 bytes would be 0x10
  // in 32 bits and pass the check.
  if (uint64_t(offset) + bytes > r->bytes) {
    vd_log_error("gpu: upload of %u bytes at %u is outside a %u byte buffer. Refusing.\n", unsigned(bytes),
                 unsigned(offset), unsigned(r->bytes));
    return 0;
  }
  const uint64_t start = gpu_host_timer_ns();
  const bool index = r->kind == kGpuBufferIndex;
  uint32_t region_offset = 0;
  if (index) {
    // This must come before the copy is described. The storage's buffer and region offset are read
    // again after it, so the copy goes to wherever the storage now points.
    if (!gpu_index_storage_prepare_write(&r->index)) return 0;
    r->buffer = r->index.buffer;
    region_offset = r->index.region.offset;
  }
  const GpuStaged staged = gpu_staging_write(g_gpu, source, bytes);
  if (!staged.buffer) return 0;
  const uint64_t mid = gpu_host_timer_ns();
  GpuLayerCopyPass* copy = gpu_upload_batch_pass(g_gpu);
  if (!copy) return 0;
  GpuLayerTransferBufferLocation from{staged.buffer, staged.offset};
  // The caller's offset is relative to the buffer it knows; for an index buffer the region's start
  // is added. Offset 64 in a region at 4096 lands at 4160.
  GpuLayerBufferRegion to{r->buffer, offset + region_offset, bytes};
  gpu_layer_upload_to_buffer(copy, &from, &to, !index);
  // A new serial marks changed contents, so a holder of the old one can tell its copy is stale.
  // The failure returns above leave it as it was.
  r->serial = ++g_buffer_serial;
  gpu_host_timer_upload(start, mid);
  ++g_uploads;
  return 1;
}

void gpu_buffer_destroy(uint32_t handle) {
  GpuResource* r = res_get(handle, 0, "buffer destroy");
  if (!r) return;
  // Index memory goes back through its storage, which is also where it came from; a vertex buffer
  // is released on the device directly.
  if (r->kind == kGpuBufferIndex) gpu_index_storage_destroy(&r->index);
  else if (g_gpu) gpu_layer_release_buffer(g_gpu, r->buffer);
  r->alive = 0;
}

// Unlike res_get this logs nothing, so it can be asked about any handle. A bad or dead handle
// gives 0, and so does a texture, whose record never gets a serial.
uint64_t gpu_buffer_serial(uint32_t handle) {
  if (handle == 0 || handle > g_nres || !g_res[handle - 1].alive) return 0;
  return g_res[handle - 1].serial;
}

uint32_t gpu_texture_create(uint32_t width, uint32_t height, uint32_t format, uint32_t levels) {
  return gpu_texture_create_faces(width, height, format, levels, 1);
}

uint32_t gpu_texture_create_cube(uint32_t edge, uint32_t format, uint32_t levels) {
  return gpu_texture_create_faces(edge, edge, format, levels, 6);
}

int gpu_texture_upload_face(uint32_t handle, uint32_t face, uint32_t level, const void* source, uint32_t bytes) {
  GpuResource* r = res_get(handle, 1, "texture upload");
  if (!r) return 0;
  if (level >= r->levels) {
    vd_log_error("gpu: upload to level %u of a %u-level texture.\n", unsigned(level), unsigned(r->levels));
    return 0;
  }
  if (face >= r->faces) {
    vd_log_error("gpu: upload to face %u of a texture with %u face(s).\n", unsigned(face), unsigned(r->faces));
    return 0;
  }
  // Each level halves the size, rounded down but never below 1. For a 20x5 texture, level 3 is
  // 2x1.
  const uint32_t w = (r->width >> level) ? (r->width >> level) : 1;
  const uint32_t h = (r->height >> level) ? (r->height >> level) : 1;
  const void* bytes_out = source;
  uint32_t count = bytes;
  uint8_t* expanded = nullptr;
  if (r->format == kGpuFormatBGR8) {
    // BGR8 data must be tightly packed, with no row padding: a 2x1 level is exactly 6 bytes, and
    // grows to 8 once expanded.
    const uint64_t want = uint64_t(w) * h * 3;
    if (bytes != want) {
      vd_log_error("gpu: BGR8 upload is %u byte(s), expected %u for %ux%u.\n", unsigned(bytes), unsigned(want),
                   unsigned(w), unsigned(h));
      return 0;
    }
    if (!source) {
      vd_log_error("gpu: an upload of %u byte(s) has nothing to stage.\n", unsigned(bytes));
      return 0;
    }
    expanded = static_cast<uint8_t*>(std::malloc(size_t(w) * h * 4));
    if (!expanded) return 0;
    gpu_bgr8_to_bgra8(static_cast<const uint8_t*>(source), expanded, w * h);
    bytes_out = expanded;
    count = w * h * 4;
  }
  const uint64_t start = gpu_host_timer_ns();
  const GpuStaged staged = gpu_staging_write(g_gpu, bytes_out, count);
  // Freed as soon as the staging write returns, on success or failure, so nothing below may read
  // bytes_out. For other formats the pointer is null and the free does nothing.
  std::free(expanded);
  if (!staged.buffer) return 0;
  const uint64_t mid = gpu_host_timer_ns();
  GpuLayerCopyPass* copy = gpu_upload_batch_pass(g_gpu);
  if (!copy) return 0;
  GpuLayerTextureTransferInfo from{staged.buffer, staged.offset, 0, 0};
  GpuLayerTextureRegion to;
  to.texture = r->texture;
  to.mip_level = level;
  to.layer = face;
  // The extent is given in texels for block-compressed formats as well, not in blocks.
  to.w = w;
  to.h = h;
  to.d = 1;
  gpu_layer_upload_to_texture(copy, &from, &to, false);
  gpu_host_timer_upload(start, mid);
  ++g_uploads;
  return 1;
}

int gpu_texture_upload(uint32_t handle, uint32_t level, const void* source, uint32_t bytes) {
  return gpu_texture_upload_face(handle, 0, level, source, bytes);
}

void gpu_texture_destroy(uint32_t handle) {
  GpuResource* r = res_get(handle, 1, "texture destroy");
  if (!r) return;
  if (g_gpu) gpu_layer_release_texture(g_gpu, r->texture);
  r->alive = 0;
}

// A quiet query: a bad handle, a dead record, a buffer or a flat texture all give 0 without a
// message.
int gpu_texture_is_cube(uint32_t handle) {
  if (handle == 0 || handle > g_nres) return 0;
  const GpuResource& r = g_res[handle - 1];
  return r.alive && r.texture && r.faces == 6;
}

uint32_t gpu_texture_level_bytes(uint32_t format, uint32_t width, uint32_t height) {
  // Partial blocks are rounded up: 5x5 texels need 2 x 2 blocks, which is 32 bytes in BC1 and 64
  // in BC2 or BC3.
  const uint64_t blocks = uint64_t((width + 3) / 4) * ((height + 3) / 4);
  uint64_t bytes = 0;
  switch (format) {
    case kGpuFormatBGRA8:
    case kGpuFormatRGBA8:
    // BGR8 counts 4 bytes a pixel, not 3, because it is expanded to BGRA8 before it reaches the
    // texture.
    case kGpuFormatBGR8: bytes = uint64_t(width) * height * 4; break;
    case kGpuFormatBC1: bytes = blocks * 8; break;
    case kGpuFormatBC2:
    case kGpuFormatBC3: bytes = blocks * 16; break;
    default: return 0;
  }
  // Saturates instead of wrapping: 65536x65536 at 4 bytes is 2^34, which would otherwise be cut to
  // 0.
  return bytes > UINT32_MAX ? UINT32_MAX : uint32_t(bytes);
}

// The two buffers must not overlap. Expanded in place, the first pixel's alpha would land on byte
// 3, the second pixel's blue, before it is read.
void gpu_bgr8_to_bgra8(const uint8_t* source, uint8_t* destination, uint32_t pixels) {
  for (uint32_t i = 0; i < pixels; ++i) {
    destination[i * 4 + 0] = source[i * 3 + 0];
    destination[i * 4 + 1] = source[i * 3 + 1];
    destination[i * 4 + 2] = source[i * 3 + 2];
    destination[i * 4 + 3] = 255;
  }
}

GpuLayerTextureFormat gpu_texture_sdl_format(uint32_t format) {
  switch (format) {
    case kGpuFormatBGRA8: return GpuLayerTextureFormat::B8G8R8A8Unorm;
    case kGpuFormatRGBA8: return GpuLayerTextureFormat::R8G8B8A8Unorm;
    // Shares BGRA8's texture format, which works only because gpu_texture_upload_face adds the
    // alpha byte to this format's data.
    case kGpuFormatBGR8: return GpuLayerTextureFormat::B8G8R8A8Unorm;
    case kGpuFormatBC1: return GpuLayerTextureFormat::Bc1RgbaUnorm;
    case kGpuFormatBC2: return GpuLayerTextureFormat::Bc2RgbaUnorm;
    case kGpuFormatBC3: return GpuLayerTextureFormat::Bc3RgbaUnorm;
    default: return GpuLayerTextureFormat::Invalid;
  }
}

// Returns a string literal in every case, so the result is never null and must not be freed.
const char* gpu_texture_format_name(uint32_t format) {
  switch (format) {
    case kGpuFormatBGRA8: return "BGRA8";
    case kGpuFormatRGBA8: return "RGBA8";
    case kGpuFormatBGR8: return "BGR8";
    case kGpuFormatBC1: return "BC1/DXT1";
    case kGpuFormatBC2: return "BC2/DXT3";
    case kGpuFormatBC3: return "BC3/DXT5";
    default: return "unknown";
  }
}
