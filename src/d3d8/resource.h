// Textures, cube textures, vertex buffers and index buffers. Each has a guest staging copy
// (what Lock hands to the game) and a GPU object in the renderer's resource table (what
// draws read); an unlock uploads the whole level or the whole buffer, and nothing ever
// comes back from the GPU. Textures also keep a provenance record for diagnostics.
#pragma once

#include <cstdint>

#include "d3d8/com.h"

inline constexpr uint32_t kD3dFmtDxt1 = 0x31545844;
inline constexpr uint32_t kD3dFmtDxt2 = 0x32545844;
inline constexpr uint32_t kD3dFmtDxt3 = 0x33545844;
inline constexpr uint32_t kD3dFmtDxt4 = 0x34545844;
inline constexpr uint32_t kD3dFmtDxt5 = 0x35545844;
inline constexpr uint32_t kD3dFmtIndex16 = 101;
inline constexpr uint32_t kD3dFmtIndex32 = 102;

namespace vd::d3d8 {
struct D3D8TextureProvenance {
  uint32_t valid;
  uint32_t width, height, format, levels, faces;
  uint64_t level_mask;
  uint32_t upload_count;
  uint32_t level0_present;
  uint64_t level0_fingerprint;
  uint64_t level0_revision;
};
void d3d8_texture_provenance_init(D3D8TextureProvenance* p, uint32_t width, uint32_t height, uint32_t format,
                                  uint32_t levels, uint32_t faces);
void d3d8_texture_provenance_uploaded(D3D8TextureProvenance* p, uint32_t face, uint32_t level, const void* data,
                                      uint32_t bytes);
// FNV-1a 64 over the bytes.
uint64_t d3d8_fnv1a64(const void* data, uint64_t bytes);
}  // namespace vd::d3d8

struct Resource {
  uint32_t is_texture;
  uint32_t gpu_buffer;
  uint32_t bytes;
  uint32_t fvf;
  uint32_t index_format;
  // An index buffer's last checked range: its highest index, scanned from the upload with
  // this serial (0: none yet).
  uint64_t range_serial;
  uint32_t range_first, range_count, range_highest;
  uint32_t gpu_texture;
  uint32_t width, height;
  uint32_t levels;
  uint32_t gpu_levels;  // levels the GPU texture has: the full chain at most
  uint32_t format;
  uint32_t faces;
  uint32_t face_bytes;
  uint32_t usage, pool;
  uint32_t staging;
  uint32_t staging_bytes;
  uint32_t locked_sub_resource;
  uint32_t locked;
  uint32_t lock_flags;
  uint32_t last_unlock_frame;
  uint64_t drawn_frame;
  uint32_t unlocked_before;
  uint32_t drawn;
  D3D8Object** level_surfaces;
  uint32_t uploads;
  uint32_t last_upload_level;
  vd::d3d8::D3D8TextureProvenance provenance;
};

// One level of the format table: its size, row pitch and byte count (0 bytes: does not fit
// in 32 bits).
struct D3D8LevelLayout {
  uint32_t width, height, pitch, bytes;
};
// 1 and the GpuFormat for a texture format of the table, else 0.
int d3d8_texture_gpu_format(uint32_t format, uint32_t* gpu_format);
D3D8LevelLayout d3d8_texture_level_layout(uint32_t format, uint32_t width, uint32_t height, uint32_t level);

D3D8Object* d3d8_texture_new(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage, uint32_t format,
                             uint32_t pool);
D3D8Object* d3d8_cubetexture_new(uint32_t edge, uint32_t levels, uint32_t usage, uint32_t format, uint32_t pool);
D3D8Object* d3d8_vertexbuffer_new(uint32_t length, uint32_t usage, uint32_t fvf, uint32_t pool);
D3D8Object* d3d8_indexbuffer_new(uint32_t length, uint32_t usage, uint32_t format, uint32_t pool);
void d3d8_resource_attach_destructor(D3D8Object* object);

Resource* d3d8_resource_of(D3D8Object* object);
uint32_t d3d8_resource_buffer(D3D8Object* object);
uint32_t d3d8_resource_texture(D3D8Object* object);
uint32_t d3d8_resource_fvf(D3D8Object* object);
uint32_t d3d8_resource_bytes(D3D8Object* object);
uint32_t d3d8_resource_guest_bytes(D3D8Object* object);
int d3d8_resource_index_is_32bit(D3D8Object* object);
int d3d8_resource_texture_provenance(D3D8Object* object, vd::d3d8::D3D8TextureProvenance* out);
void d3d8_resource_note_drawn(D3D8Object* object);
uint32_t d3d8_texture_uploads(D3D8Object* object);
uint32_t d3d8_texture_last_upload_level(D3D8Object* object);
void d3d8_texture_level_unlocked(D3D8Object* texture, uint32_t sub_resource);
void d3d8_buffer_lock_counts(uint32_t* locks, uint32_t* discards, uint32_t* no_overwrites, uint32_t* unlocks,
                             uint32_t* unlock_bytes, uint32_t* relocks_in_frame, uint32_t* generations_after_draw);
void d3d8_resource_install();
void d3d8_resource_report();

// Device methods.
void d3d8_dev_CreateTexture(D3D8Object* self, X86pCpu* cpu);
void d3d8_dev_CreateCubeTexture(D3D8Object* self, X86pCpu* cpu);
void d3d8_dev_CreateVertexBuffer(D3D8Object* self, X86pCpu* cpu);
void d3d8_dev_CreateIndexBuffer(D3D8Object* self, X86pCpu* cpu);

namespace vd::d3d8 {
void d3d8_resources_reset_for_tests();
}  // namespace vd::d3d8
