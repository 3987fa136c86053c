// The index arena: size classes over shared and dedicated index chunks, free lists that
// hand back the last region freed first, and a retire queue keyed by frame epoch.
#include "gpu/index_arena.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "gpu/frame.h"
#include "gpu/frame_state.h"
#include "tarsel/log.h"

namespace vd::gpu {

namespace {

// Hands out index-buffer memory in power-of-two regions and keeps a region out of circulation
// while a frame may still read it. An allocation first drains the retire queue, then tries the
// free list of its class, then cuts from the current shared chunk, and only then makes a new
// chunk. The storage functions below tie one process-wide arena to GPU buffers. They depend on
// draws being noted, since the noted epoch decides whether a write stays in place or moves.
constexpr uint32_t kInitialCapacity = 64;

struct RetiredRegion {
  GpuIndexRegion region;
  uint64_t epoch;
};

// A growable array that reports a failed growth instead of throwing.
template <typename T>
struct Growable {
  T* items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;

  // Doubles from 64, so a full 64-entry array grows to 128. A failed realloc leaves the old block
  // and its entries usable. Elements move as raw bytes, so T must be trivially copyable.
  bool reserve_one() {
    if (count < capacity) return true;
    const uint64_t grown = capacity ? uint64_t(capacity) * 2 : kInitialCapacity;
    if (grown > UINT32_MAX) return false;
    void* p = std::realloc(items, size_t(grown) * sizeof(T));
    if (!p) return false;
    items = static_cast<T*>(p);
    capacity = uint32_t(grown);
    return true;
  }
  bool push(const T& v) {
    if (!reserve_one()) return false;
    items[count++] = v;
    return true;
  }
  void release() {
    std::free(items);
    items = nullptr;
    count = capacity = 0;
  }
};

uint32_t class_bytes(int k) { return 256u << k; }

}  // namespace

struct GpuIndexArena {
  GpuIndexChunkMaker maker;
  void* user;
  uint32_t chunks_made;
  // bump_used is the offset of the first uncut byte in bump_chunk; both mean nothing until
  // bump_open is 1.
  uint32_t bump_open, bump_chunk, bump_used;
  Growable<GpuIndexRegion> free_lists[kGpuIndexClasses];
  Growable<RetiredRegion> retired;  // entries head .. count-1 are waiting
  uint32_t retired_head;
  GpuIndexArenaStats stats;
};

// Rounds up to the next class: 1 to 256 bytes give 0, 257 gives 1, and exactly 2 GiB gives 23. The
// upper bound keeps the loop's shift within 32 bits.
int gpu_index_size_class(uint64_t bytes) {
  if (bytes == 0 || bytes > (uint64_t(1) << 31)) return -1;
  int k = 0;
  while (bytes > uint64_t(class_bytes(k))) ++k;
  return k;
}

GpuIndexArena* gpu_index_arena_create(GpuIndexChunkMaker maker, void* user) {
  if (!maker) return nullptr;
  // Zeroed memory stands in for the members' initialisers: empty lists, no open chunk, zero
  // counters.
  auto* arena = static_cast<GpuIndexArena*>(std::calloc(1, sizeof(GpuIndexArena)));
  if (!arena) return nullptr;
  arena->maker = maker;
  arena->user = user;
  return arena;
}

void gpu_index_arena_destroy(GpuIndexArena* arena) {
  if (!arena) return;
  for (auto& list : arena->free_lists) list.release();
  arena->retired.release();
  std::free(arena);
}

namespace {

bool push_free(GpuIndexArena* a, const GpuIndexRegion& r) {
  const int k = gpu_index_size_class(r.size);
  if (k < 0) return false;
  return a->free_lists[k].push(r);
}

// Moves regions whose frame has closed onto the free lists; false when a push failed.
bool drain_retired(GpuIndexArena* a, uint64_t closed_epoch) {
  bool ok = true;
  // Stops at the first entry still waiting, so regions must be retired in non-decreasing epoch
  // order.
  while (a->retired_head < a->retired.count && a->retired.items[a->retired_head].epoch <= closed_epoch) {
    if (!push_free(a, a->retired.items[a->retired_head].region)) {
      ok = false;
      break;
    }
    ++a->retired_head;
  }
  // Slots before the head are reclaimed only once the queue is empty; the array itself is kept for
  // reuse.
  if (a->retired_head == a->retired.count) a->retired_head = a->retired.count = 0;
  a->stats.regions_waiting = a->retired.count - a->retired_head;
  return ok;
}

// The count advances only on success, so a failed index is tried again by the next call.
bool make_chunk(GpuIndexArena* a, uint32_t bytes, uint32_t* index) {
  if (a->chunks_made >= kGpuIndexMaxChunks) return false;
  if (!a->maker(a->user, a->chunks_made, bytes)) return false;
  *index = a->chunks_made++;
  a->stats.chunks_made = a->chunks_made;
  a->stats.bytes_in_chunks += bytes;
  return true;
}

}  // namespace

int gpu_index_arena_alloc(GpuIndexArena* a, uint32_t bytes, uint64_t closed_epoch, GpuIndexRegion* out) {
  if (!a || !out) return 0;
  const int k = gpu_index_size_class(bytes);
  if (k < 0) return 0;
  const uint32_t size = class_bytes(k);
  const bool drained = drain_retired(a, closed_epoch);
  Growable<GpuIndexRegion>& list = a->free_lists[k];
  if (drained && list.count > 0) {
    *out = list.items[--list.count];
    ++a->stats.regions_reused;
  } else if (k >= int(kGpuIndexSharedClasses)) {
    uint32_t chunk = 0;
    // A dedicated chunk leaves the open shared chunk alone, so smaller requests go on cutting from
    // it.
    if (!make_chunk(a, size, &chunk)) return 0;
    *out = {chunk, 0, size};
  } else if (a->bump_open && uint64_t(a->bump_used) + size <= kGpuIndexChunkBytes) {
    *out = {a->bump_chunk, a->bump_used, size};
    a->bump_used += size;
  } else {
    uint32_t chunk = 0;
    if (!make_chunk(a, kGpuIndexChunkBytes, &chunk)) return 0;
    if (a->bump_open) {
      // The old chunk's tail becomes free regions, largest power of two first.
      uint32_t remainder = kGpuIndexChunkBytes - a->bump_used;
      // With 5 MiB used and 4 MiB requested, the 3 MiB tail becomes a 2 MiB and a 1 MiB region.
      // Offsets and sizes are multiples of 256, so a full split leaves no bytes over.
      while (remainder >= 256) {
        uint32_t piece = 256;
        while (piece * 2 <= remainder) piece *= 2;
        if (!push_free(a, {a->bump_chunk, a->bump_used, piece})) break;
        a->bump_used += piece;
        remainder -= piece;
      }
    }
    a->bump_open = 1;
    a->bump_chunk = chunk;
    a->bump_used = size;
    *out = {chunk, 0, size};
  }
  ++a->stats.regions_handed_out;
  return 1;
}

void gpu_index_arena_retire(GpuIndexArena* a, const GpuIndexRegion& region, uint64_t epoch) {
  if (!a) return;
  if (!a->retired.push({region, epoch})) return;  // out of memory: the region is dropped
  ++a->stats.regions_retired;
  a->stats.regions_waiting = a->retired.count - a->retired_head;
}

void gpu_index_arena_stats(const GpuIndexArena* a, GpuIndexArenaStats* out) {
  if (!out) return;
  if (!a) {
    std::memset(out, 0, sizeof *out);
    return;
  }
  *out = a->stats;
}

// ---- index storage of the resource table --------------------------------------------

namespace {

GpuIndexArena* g_arena = nullptr;
// Indexed by GpuIndexRegion::chunk, so the arena's chunk numbers and these slots must stay in
// step.
GpuLayerBuffer* g_chunk[kGpuIndexMaxChunks];
unsigned long g_relocations = 0;

int make_index_chunk(void*, uint32_t index, uint32_t bytes) {
  if (index >= kGpuIndexMaxChunks || !g_gpu) return 0;
  GpuLayerBufferCreateInfo info{kGpuLayerBufferUsageIndex, bytes};
  g_chunk[index] = gpu_layer_create_buffer(g_gpu, &info);
  if (!g_chunk[index]) {
    vd_log_error("gpu: an index chunk of %u bytes could not be made: %s\n", unsigned(bytes), gpu_layer_get_error());
    return 0;
  }
  return 1;
}

bool storage_alloc(uint32_t bytes, GpuIndexRegion* region) {
  if (!g_arena) {
    g_arena = gpu_index_arena_create(make_index_chunk, nullptr);
    if (!g_arena) {
      vd_log_error("gpu: no memory for the index arena.\n");
      return false;
    }
  }
  // Passing the closed epoch lets each allocation recycle regions from finished frames first.
  if (!gpu_index_arena_alloc(g_arena, bytes, gpu_frame_epoch_closed(), region)) {
    vd_log_error("gpu: no index storage for %u bytes.\n", unsigned(bytes));
    return false;
  }
  return true;
}

}  // namespace

int gpu_index_storage_create(GpuIndexStorage* storage, uint32_t bytes) {
  if (!storage) return 0;
  GpuIndexRegion region{};
  if (!storage_alloc(bytes, &region)) return 0;
  *storage = {g_chunk[region.chunk], region, 0};
  return 1;
}

// Call before writing index data. If the storage moves, buffer and offset change and nothing is
// copied here, so read both again afterwards and don't expect the old contents in the new region.
int gpu_index_storage_prepare_write(GpuIndexStorage* storage) {
  if (!storage) return 0;
  // If last drawn in epoch 7, the region is kept once 7 has closed but replaced while only 6 has.
  // Never-drawn storage holds 0 and always passes.
  if (gpu_frame_epoch_closed() >= storage->last_draw_epoch) return 1;
  GpuIndexRegion fresh{};
  // Allocating before retiring leaves the storage unchanged on failure and keeps the old region
  // from being handed straight back.
  if (!storage_alloc(storage->region.size, &fresh)) return 0;
  const GpuIndexRegion old = storage->region;
  *storage = {g_chunk[fresh.chunk], fresh, 0};
  gpu_index_arena_retire(g_arena, old, gpu_frame_epoch());
  ++g_relocations;
  return 1;
}

void gpu_index_storage_note_draw(GpuIndexStorage* storage) {
  if (storage) storage->last_draw_epoch = gpu_frame_epoch();
}

void gpu_index_storage_destroy(GpuIndexStorage* storage) {
  if (!storage) return;
  // Retired under the current epoch even if never drawn, so it waits for this frame to close. The
  // cleared buffer pointer makes a second destroy harmless.
  if (g_arena && storage->buffer) gpu_index_arena_retire(g_arena, storage->region, gpu_frame_epoch());
  std::memset(storage, 0, sizeof *storage);
}

void gpu_index_storage_shutdown(GpuLayerDevice* device) {
  for (auto& chunk : g_chunk) {
    if (chunk && device) gpu_layer_release_buffer(device, chunk);
    chunk = nullptr;
  }
  // The arena goes together with the chunk buffers because its free and retired regions refer to
  // them by index; the next allocation builds a new one.
  gpu_index_arena_destroy(g_arena);
  g_arena = nullptr;
  g_relocations = 0;
}

void gpu_index_storage_report() {
  GpuIndexArenaStats s;
  // A null arena yields zeroed statistics, so the report also works before the first allocation.
  gpu_index_arena_stats(g_arena, &s);
  vd_log_info("        index storage: %u chunk(s), %llu byte(s); %llu region(s) handed out, %llu reused; %lu buffer(s) "
              "moved because the open frame had drawn them; %llu region(s) waiting for their frame.\n",
              unsigned(s.chunks_made), (unsigned long long)s.bytes_in_chunks,
              (unsigned long long)s.regions_handed_out, (unsigned long long)s.regions_reused, g_relocations,
              (unsigned long long)s.regions_waiting);
}

}  // namespace vd::gpu
