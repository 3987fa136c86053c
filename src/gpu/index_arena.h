// Index buffers live as regions of shared 8 MiB index chunks, handed out by size class
// (256 << k bytes, k = 0..23; classes above 4 MiB get a chunk of their own). A region the
// open frame has drawn is never overwritten: the buffer moves to a fresh region and the
// old one waits in the retire queue until that frame has closed.
#pragma once

#include <cstdint>

#include "gpulayer/gpu_layer.h"

namespace vd::gpu {

inline constexpr uint32_t kGpuIndexClasses = 24;
inline constexpr uint32_t kGpuIndexSharedClasses = 15;  // classes 0..14 come from shared chunks
inline constexpr uint32_t kGpuIndexChunkBytes = 8u << 20;
inline constexpr uint32_t kGpuIndexMaxChunks = 256;

struct GpuIndexRegion {
  uint32_t chunk;
  uint32_t offset;
  uint32_t size;
};

struct GpuIndexArenaStats {
  uint64_t chunks_made, bytes_in_chunks, regions_handed_out, regions_reused, regions_retired, regions_waiting;
};

// Makes chunk `index` of `bytes` bytes: 1 or 0.
using GpuIndexChunkMaker = int (*)(void* user, uint32_t index, uint32_t bytes);

struct GpuIndexArena;

struct GpuIndexStorage {
  GpuLayerBuffer* buffer;  // the chunk buffer the region lives in
  GpuIndexRegion region;
  uint64_t last_draw_epoch;  // 0 = never drawn
};

// The size class of n bytes, or -1 for 0 and for more than 2 GiB.
int gpu_index_size_class(uint64_t bytes);

GpuIndexArena* gpu_index_arena_create(GpuIndexChunkMaker maker, void* user);
void gpu_index_arena_destroy(GpuIndexArena* arena);
int gpu_index_arena_alloc(GpuIndexArena* arena, uint32_t bytes, uint64_t closed_epoch, GpuIndexRegion* out);
void gpu_index_arena_retire(GpuIndexArena* arena, const GpuIndexRegion& region, uint64_t epoch);
void gpu_index_arena_stats(const GpuIndexArena* arena, GpuIndexArenaStats* out);

int gpu_index_storage_create(GpuIndexStorage* storage, uint32_t bytes);
int gpu_index_storage_prepare_write(GpuIndexStorage* storage);
void gpu_index_storage_note_draw(GpuIndexStorage* storage);
void gpu_index_storage_destroy(GpuIndexStorage* storage);
void gpu_index_storage_shutdown(GpuLayerDevice* device);
void gpu_index_storage_report();

}  // namespace vd::gpu
