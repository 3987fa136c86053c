// Resources: the format table and staging layout, creation and destruction, level surfaces,
// texture and buffer locks with their uploads, provenance, the lock counters and the report.
#include "d3d8/resource.h"

#include <cstdlib>
#include <cstring>

#include "config/overrides.h"
#include "cpu/guest_memory.h"
#include "d3d8/d3d8_log.h"
#include "d3d8/services.h"
#include "d3d8/surface.h"
#include "gpu/frame.h"
#include "gpu/resources.h"
#include "guest/guest_heap.h"
#include "movie/fmv_player.h"

namespace {

// These count creations only: texture_new and buffer_new raise them once every allocation has
// succeeded, and destroy_resource never lowers them. The report therefore shows totals made, not
// resources still alive.
unsigned long g_textures, g_cubetextures, g_vbuffers, g_ibuffers;
// Filled by b_Lock alone, after its range check, so refused locks and texture locks are not in
// them. One call can raise several flag counters: 0x3000 counts as both a discard and a
// no-overwrite. g_lock_other_bits is the OR of the unknown bits seen so far.
uint32_t g_lock_calls, g_lock_discard, g_lock_nooverwrite, g_lock_readonly, g_lock_plain, g_lock_other_flags,
    g_lock_other_bits;
// Kept by b_Unlock. g_unlock_bytes adds the whole buffer size per unlock and wraps at 32 bits.
uint32_t g_unlocks, g_unlock_bytes, g_relocked_in_frame, g_generations_after_draw;
bool g_generation_logged = false;

// The Direct3D lock flag values. b_Lock counts and stores them, but they change neither the
// address it hands out nor the upload at unlock.
constexpr uint32_t kLockReadonly = 0x10, kLockNoOverwrite = 0x1000, kLockDiscard = 0x2000;

bool is_dxt(uint32_t f) { return f >= kD3dFmtDxt1 && f <= kD3dFmtDxt5; }

// Makes no interface check, so it belongs only in methods reached through the four tables of
// d3d8_resource_install. Code that may hold another object, or null, goes through
// d3d8_resource_of.
Resource* res(D3D8Object* self) { return static_cast<Resource*>(d3d8_object_ctx(self)); }

// The steps until both width >> n and height >> n are 0: the bit length of the larger side
// (at most 32).
uint32_t full_chain(uint32_t w, uint32_t h) {
  // OR-ing the sides keeps the bit length of the larger one. For 256x64 the OR is 320, which has 9
  // bits, so the chain has 9 levels, from 256x64 down to 1x1.
  uint32_t n = 0;
  for (uint32_t side = w | h; side; side >>= 1) ++n;
  return n;
}

// Bytes of the first `count` levels of one face, 0 when a level does not fit in 32 bits. Every
// level from the full chain on is 1x1, so the tail is one multiplication however many levels
// the guest asked for.
uint64_t levels_bytes(uint32_t format, uint32_t w, uint32_t h, uint32_t count) {
  // Worked case: an 8x8 DXT1 face has a chain of 4 with sizes 32, 8, 8 and 8, which is 56 bytes.
  // Asking for 6 levels adds two more 1x1 levels of 8 bytes, giving 72.
  const uint32_t chain = full_chain(w, h);
  const uint32_t sized = count < chain ? count : chain;
  uint64_t sum = 0;
  for (uint32_t l = 0; l < sized; ++l) {
    const uint32_t bytes = d3d8_texture_level_layout(format, w, h, l).bytes;
    // A size of 0 also comes back for a format the layout function does not know, so the caller
    // sees one failure value for both cases.
    if (bytes == 0) return 0;
    sum += bytes;
  }
  if (count > sized) sum += uint64_t(count - sized) * d3d8_texture_level_layout(format, 1, 1, 0).bytes;
  return sum;
}

// Offset of a sub-resource inside the staging copy.
uint32_t sub_offset(const Resource* r, uint32_t face, uint32_t level) {
  // Faces lie one after another, face_bytes apart, and each holds its levels from the largest
  // down. Passing `level` as the count sums just the levels in front of the wanted one, so level 0
  // starts at the face itself. The result fits in 32 bits because texture_new refuses a texture
  // whose faces together do not.
  return uint32_t(uint64_t(face) * r->face_bytes + levels_bytes(r->format, r->width, r->height, level));
}

uint32_t vd_texture_levels_filter() {
  // -1: every texture, 0: none, else the one GPU handle.
  const char* v = vd::config::config_override_get(vd::config::ConfigOverride::VD_TEXTURE_LEVELS);
  // Unset and empty both mean no logging. The setting is read again for each accepted upload,
  // since d3d8_texture_level_unlocked calls this every time.
  if (!v || !*v) return 0;
  if (strcmp(v, "*") == 0) return UINT32_MAX;
  char* end = nullptr;
  // Base 0 accepts decimal, 0x hex and leading-zero octal. "-1" wraps to all ones and so selects
  // every texture, like "*". Text without a leading number leaves `end` at `v` and selects none.
  const unsigned long n = strtoul(v, &end, 0);
  return end != v ? uint32_t(n) : 0;
}

// Runs as the object's destructor once d3d8_resource_attach_destructor has set it. The level
// surfaces hold addresses inside the staging copy, so they are told that their storage is gone
// before it is freed.
void destroy_resource(D3D8Object* self) {
  Resource* r = res(self);
  if (!r) return;
  if (r->is_texture) {
    // The product is taken in 64 bits and matches the slot order, face * levels + level. Slots
    // whose surface was never asked for are null and are skipped.
    for (uint64_t i = 0; i < uint64_t(r->faces) * r->levels; ++i)
      if (r->level_surfaces && r->level_surfaces[i]) vd::d3d8::d3d8_surface_storage_gone(r->level_surfaces[i]);
    if (r->gpu_texture) gpu_texture_destroy(r->gpu_texture);
  } else if (r->gpu_buffer) {
    gpu_buffer_destroy(r->gpu_buffer);
  }
  if (r->staging) guest_free(r->staging);
  // With the handles zeroed, the accessors answer 0, and d3d8_texture_level_unlocked returns early
  // on the missing staging copy instead of uploading freed memory.
  r->gpu_texture = r->gpu_buffer = 0;
  r->staging = 0;
}

// Everything that can be refused from the arguments is refused before anything is allocated. After
// that the order is record, GPU texture, staging copy, surface slots, and each failure releases
// what the earlier steps made and returns null. Only a failed allocation of the record itself
// stops the program. The returned object has no destructor yet; create_reply attaches it.
D3D8Object* texture_new(const char* method, uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                        uint32_t format, uint32_t pool, uint32_t faces) {
  uint32_t gpu_format = 0;
  if (!d3d8_texture_gpu_format(format, &gpu_format)) {
    D3D8_WARN("d3d8: %s in format %u (0x%08x), which this backend does not have. Refusing rather than substituting "
              "one that samples differently.\n",
              method, format, format);
    return nullptr;
  }
  if (width == 0 || height == 0) {
    D3D8_WARN("d3d8: %s was asked for a %ux%u texture.\n", method, width, height);
    return nullptr;
  }
  const uint32_t chain = full_chain(width, height);
  // A count of 0 asks for the full chain, as in Direct3D: 256x64 becomes 9 levels. Larger counts
  // than the chain are kept as asked.
  if (levels == 0) levels = chain;
  // The first level that does not fit: one whose own size overflows, or the one that takes the
  // staging copy (every face) past 32 bits.
  uint64_t face_bytes = 0;
  // Stops after level `chain`, the first one past the chain, so a huge count from the guest cannot
  // make this loop long. For counts up to chain + 1, face_bytes is then already the complete size
  // of a face.
  for (uint32_t l = 0; l < levels && l <= chain; ++l) {
    const D3D8LevelLayout layout = d3d8_texture_level_layout(format, width, height, l);
    face_bytes += layout.bytes;
    if (layout.bytes == 0 || face_bytes * faces > UINT32_MAX) {
      D3D8_WARN("d3d8: cannot size level %u\n", l);
      return nullptr;
    }
  }
  if (levels > chain + 1) {
    // Levels past the chain are 1x1: the first one past 32 bits, found without walking them.
    const uint64_t tail = d3d8_texture_level_layout(format, 1, 1, 0).bytes;
    face_bytes = levels_bytes(format, width, height, levels);
    if (face_bytes * faces > UINT32_MAX) {
      // The loop has shown that levels 0 to chain fit, so the subtraction cannot go below zero.
      // `fit` is how many more 1x1 levels find room. Example: a 1x1 texture in format 21 has chain
      // 1, so two levels take 8 bytes, (4294967295 - 8) / 4 gives 1073741821 more, and level
      // 1073741823 is the first that does not fit.
      const uint64_t fit = (UINT32_MAX / faces - levels_bytes(format, width, height, chain + 1)) / tail;
      D3D8_WARN("d3d8: cannot size level %u\n", uint32_t(chain + 1 + fit));
      return nullptr;
    }
  }
  // The zero fill matters: handles, the lock state, the upload counters and the buffer-only fields
  // all start at 0 without being set below.
  auto* r = static_cast<Resource*>(calloc(1, sizeof(Resource)));
  if (!r) {
    D3D8_ERROR("d3d8: out of memory\n");
    d3d8_stop();
  }
  r->is_texture = 1;
  r->width = width;
  r->height = height;
  r->levels = levels;
  // The GPU texture gets no level past 1x1, while `levels` keeps the guest's count for
  // GetLevelCount and the staging layout. A 4x4 texture asked for with 5 levels has 5 in staging
  // and 3 on the GPU.
  r->gpu_levels = levels < chain ? levels : chain;
  r->format = format;
  r->faces = faces;
  // The casts here and for staging_bytes lose nothing, because the size checks above kept the
  // total of all faces within 32 bits.
  r->face_bytes = uint32_t(face_bytes);
  r->usage = usage;
  r->pool = pool;
  r->staging_bytes = uint32_t(face_bytes * faces);
  vd::d3d8::d3d8_texture_provenance_init(&r->provenance, width, height, format, levels, faces);
  // Six faces is what marks a cube throughout. Only the width is passed then, which is enough
  // because d3d8_cubetexture_new gives the edge as both sides.
  r->gpu_texture = faces == 6 ? gpu_texture_create_cube(width, gpu_format, r->gpu_levels)
                              : gpu_texture_create(width, height, gpu_format, r->gpu_levels);
  if (!r->gpu_texture) {
    free(r);
    return nullptr;
  }
  // The staging copy comes from the guest heap because LockRect hands its address straight to the
  // guest, which writes there. Adding g_guest_memory_base turns that address into a host pointer.
  r->staging = guest_malloc(r->staging_bytes);
  if (!r->staging) {
    D3D8_WARN("d3d8: no guest memory for a %ux%u texture's staging copy (%u face(s), %u bytes)\n", width, height,
              faces, r->staging_bytes);
    gpu_texture_destroy(r->gpu_texture);
    free(r);
    return nullptr;
  }
  // Cleared so that an unlock of a level the guest only partly wrote uploads zeros for the rest,
  // not leftovers of the heap.
  memset(g_guest_memory_base + r->staging, 0, r->staging_bytes);
  // One slot for each face and level, all null at first. level_surface fills a slot the first time
  // its surface is asked for.
  r->level_surfaces = static_cast<D3D8Object**>(calloc(size_t(faces) * levels, sizeof(D3D8Object*)));
  if (!r->level_surfaces) {
    D3D8_ERROR("d3d8: out of memory for a texture's %u level surface slot(s)\n", faces * levels);
    guest_free(r->staging);
    gpu_texture_destroy(r->gpu_texture);
    free(r);
    return nullptr;
  }
  ++(faces == 6 ? g_cubetextures : g_textures);
  return d3d8_object_new(faces == 6 ? kIfaceCubeTexture : kIfaceTexture, r);
}

// Follows texture_new's order and clean-up on failure, without the format check. `fvf_or_format`
// goes to one field by kind and the other stays 0, so a vertex buffer never reads as having 32-bit
// indices. The index format is stored unchecked.
D3D8Object* buffer_new(bool index, uint32_t length, uint32_t usage, uint32_t fvf_or_format, uint32_t pool) {
  if (length == 0) {
    D3D8_WARN("d3d8: a zero-length buffer was asked for.\n");
    return nullptr;
  }
  auto* r = static_cast<Resource*>(calloc(1, sizeof(Resource)));
  if (!r) {
    D3D8_ERROR("d3d8: out of memory\n");
    d3d8_stop();
  }
  r->bytes = length;
  if (index)
    r->index_format = fvf_or_format;
  else
    r->fvf = fvf_or_format;
  r->usage = usage;
  r->pool = pool;
  r->staging_bytes = length;
  r->gpu_buffer = gpu_buffer_create(index ? vd::gpu::kGpuBufferIndex : vd::gpu::kGpuBufferVertex, length);
  if (!r->gpu_buffer) {
    free(r);
    return nullptr;
  }
  r->staging = guest_malloc(length);
  if (!r->staging) {
    D3D8_WARN("d3d8: no guest memory for a %u byte buffer\n", length);
    gpu_buffer_destroy(r->gpu_buffer);
    free(r);
    return nullptr;
  }
  memset(g_guest_memory_base + r->staging, 0, length);
  ++(index ? g_ibuffers : g_vbuffers);
  return d3d8_object_new(index ? kIfaceIndexBuffer : kIfaceVertexBuffer, r);
}

// --- methods shared by the four interfaces ---
void r_GetDevice(D3D8Object*, X86pCpu* cpu) {
  // Answers with a failure in every case. The out-pointer, when given, is set to null first so
  // that the guest does not keep a stale device pointer.
  const uint32_t out = d3d8_arg(cpu, 0);
  if (out) d3d8_out32(out, 0, "device out-pointer");
  d3d8_ret(cpu, kD3dErrInvalidCall);
}
// The priority is accepted but stored nowhere, so GetPriority answers 0 whatever was set.
void r_SetPriority(D3D8Object*, X86pCpu* cpu) { d3d8_ret(cpu, 0); }
void r_GetPriority(D3D8Object*, X86pCpu* cpu) { d3d8_ret(cpu, 0); }
void r_PreLoad(D3D8Object*, X86pCpu* cpu) { d3d8_ret(cpu, 0); }
void r_GetType(D3D8Object* self, X86pCpu* cpu) {
  // Indexed by the interface number, so the order must follow the interface constants; renumbering
  // those means reordering this. The values are Direct3D's resource types: 3 texture, 5 cube
  // texture, 6 vertex buffer, 7 index buffer. The description methods write the same numbers.
  static constexpr uint32_t kTypes[] = {0, 0, 0, 3, 5, 4, 6, 7};
  d3d8_ret(cpu, kTypes[self->iface]);
}
// The level of detail is not kept: SetLOD has no effect and GetLOD answers 0.
void t_SetLOD(D3D8Object*, X86pCpu* cpu) { d3d8_ret(cpu, 0); }
void t_GetLOD(D3D8Object*, X86pCpu* cpu) { d3d8_ret(cpu, 0); }
// Reports the count the resource was created with, including levels past the full chain that the
// GPU texture lacks.
void t_GetLevelCount(D3D8Object* self, X86pCpu* cpu) { d3d8_ret(cpu, res(self)->levels); }

void t_GetLevelDesc(D3D8Object* self, X86pCpu* cpu) {
  const uint32_t level = d3d8_arg(cpu, 0), out = d3d8_arg(cpu, 1);
  const Resource* r = res(self);
  if (!d3d8_guest_ptr(out, sizeof(D3DSURFACE_DESC), kD3d8Write, "level description") || level >= r->levels)
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  const D3D8LevelLayout l = d3d8_texture_level_layout(r->format, r->width, r->height, level);
  // The size field is that of this one level in one face, not of the whole texture. The type is 5
  // for a cube and 3 otherwise, as r_GetType answers.
  d3d8_write_surface_desc(out, {r->format, r->faces == 6 ? 5u : 3u, r->usage, r->pool, l.bytes, 0, l.width, l.height});
  d3d8_ret(cpu, kD3dOk);
}

// Shared by both texture kinds; a plain texture passes face 0. The surface is built once and kept
// in its slot, so asking again gives the same guest address. Each success adds a reference to the
// texture itself. When the level or face is out of range, or the surface cannot be made, the guest
// gets a null pointer with the error.
void level_surface(D3D8Object* self, X86pCpu* cpu, uint32_t face, uint32_t level, uint32_t out) {
  Resource* r = res(self);
  if (!out) {
    D3D8_WARN("d3d8: the surface for face %u level %u was asked for with nowhere to put it.\n", face, level);
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  }
  d3d8_guest_ptr(out, 4, kD3d8Write, "surface out-pointer");
  if (level >= r->levels || face >= r->faces) {
    D3D8_WARN("d3d8: face %u level %u of a texture with %u face(s) and %u level(s).\n", face, level, r->faces,
              r->levels);
    d3d8_put32(out, 0);
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  }
  // With 9 levels, face 2 level 3 is sub-resource 21. d3d8_texture_level_unlocked takes it apart
  // again by dividing by `levels`, so both must use the same formula.
  const uint32_t sub = face * r->levels + level;
  if (!r->level_surfaces[sub]) {
    const D3D8LevelLayout l = d3d8_texture_level_layout(r->format, r->width, r->height, level);
    // The surface is given the address of this level inside the texture's own staging copy, the
    // same address LockRect returns for it. Pixels written either way land in the same bytes.
    r->level_surfaces[sub] = vd::d3d8::d3d8_surface_new_texlevel(
        self, sub, l.width, l.height, r->format, r->usage, r->pool, l.pitch, l.bytes, r->staging + sub_offset(r, face, level));
    if (!r->level_surfaces[sub]) {
      d3d8_put32(out, 0);
      return d3d8_ret(cpu, kD3dErrInvalidCall);
    }
  }
  d3d8_object_addref(self);
  d3d8_put32(out, d3d8_object_guest(r->level_surfaces[sub]));
  d3d8_ret(cpu, kD3dOk);
}

void t_GetSurfaceLevel(D3D8Object* self, X86pCpu* cpu) {
  level_surface(self, cpu, 0, d3d8_arg(cpu, 0), d3d8_arg(cpu, 1));
}
void c_GetCubeMapSurface(D3D8Object* self, X86pCpu* cpu) {
  level_surface(self, cpu, d3d8_arg(cpu, 0), d3d8_arg(cpu, 1), d3d8_arg(cpu, 2));
}

// Nothing is copied: the guest gets the pitch and an address inside the staging copy, and what it
// writes reaches the GPU when the level is unlocked. `rect` is optional and only moves the
// address.
void lock_level(D3D8Object* self, X86pCpu* cpu, uint32_t face, uint32_t level, uint32_t out, uint32_t rect) {
  Resource* r = res(self);
  if (!d3d8_guest_ptr(out, 8, kD3d8Write, "locked rectangle") || level >= r->levels || face >= r->faces)
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  const D3D8LevelLayout l = d3d8_texture_level_layout(r->format, r->width, r->height, level);
  const uint32_t base = r->staging + sub_offset(r, face, level);
  d3d8_put32(out, l.pitch);
  d3d8_put32(out + 4, base);
  if (rect) {
    D3DRECT_GUEST g;
    memcpy(&g, d3d8_guest_ptr(rect, sizeof g, kD3d8Read, "lock rectangle"), sizeof g);
    // As unsigned numbers, negative coordinates become huge and fail the test below without checks
    // of their own. A left edge of -1 turns into 4294967295, which is not below any right edge.
    const uint32_t x0 = uint32_t(g.left), y0 = uint32_t(g.top), x1 = uint32_t(g.right), y1 = uint32_t(g.bottom);
    if (!(x0 < x1 && y0 < y1 && x1 <= l.width && y1 <= l.height)) {
      D3D8_WARN("d3d8: LockRect asked for (%u,%u)-(%u,%u) of a %ux%u texture level, which is empty or outside it.\n",
                x0, y0, x1, y1, l.width, l.height);
      return d3d8_ret(cpu, kD3dErrInvalidCall);
    }
    uint64_t offset;
    // Compressed data is addressed in 4x4 blocks, so the origin must start a block; the right and
    // bottom edges need not.
    if (is_dxt(r->format)) {
      if (x0 % 4 || y0 % 4) {
        D3D8_WARN("d3d8: LockRect asked for (%u,%u)-(%u,%u) of a block-compressed level; the origin must be on a "
                  "4x4 block boundary.\n",
                  x0, y0, x1, y1);
        return d3d8_ret(cpu, kD3dErrInvalidCall);
      }
      // Dividing the pitch by the blocks in a row gives the bytes of one block. For a 64x64 DXT1
      // level the pitch is 128 and a row has 16 blocks, so a block is 8 bytes, and origin (8,4)
      // lies at 1 * 128 + 2 * 8 = 144.
      const uint32_t blocks = (l.width + 3) / 4;
      offset = uint64_t(y0 / 4) * l.pitch + uint64_t(x0 / 4) * (l.pitch / (blocks ? blocks : 1));
    } else {
      offset = uint64_t(y0) * l.pitch + uint64_t(x0) * d3d8_format_bpp(r->format);
    }
    d3d8_put32(out + 4, base + uint32_t(offset));
  }
  r->locked_sub_resource = face * r->levels + level;
  r->locked = 1;
  d3d8_ret(cpu, kD3dOk);
}

void t_LockRect(D3D8Object* self, X86pCpu* cpu) {
  lock_level(self, cpu, 0, d3d8_arg(cpu, 0), d3d8_arg(cpu, 1), d3d8_arg(cpu, 2));
}
void c_LockRect(D3D8Object* self, X86pCpu* cpu) {
  lock_level(self, cpu, d3d8_arg(cpu, 0), d3d8_arg(cpu, 1), d3d8_arg(cpu, 2), d3d8_arg(cpu, 3));
}

// The level to upload comes from the call's own arguments. The whole level is sent, even if the
// lock named a small rectangle. The guest is told the unlock succeeded even when the backend
// refuses the upload, because d3d8_texture_level_unlocked reports that only in the log.
void unlock_level(D3D8Object* self, X86pCpu* cpu, uint32_t face, uint32_t level) {
  Resource* r = res(self);
  if (!r->locked) {
    D3D8_WARN("d3d8: UnlockRect on a texture that was not locked\n");
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  }
  if (level >= r->levels || face >= r->faces) {
    D3D8_WARN("d3d8: UnlockRect of face %u level %u on a texture with %u face(s) and %u level(s).\n", face, level,
              r->faces, r->levels);
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  }
  d3d8_texture_level_unlocked(self, face * r->levels + level);
  r->locked = 0;
  d3d8_ret(cpu, kD3dOk);
}

void t_UnlockRect(D3D8Object* self, X86pCpu* cpu) { unlock_level(self, cpu, 0, d3d8_arg(cpu, 0)); }
void c_UnlockRect(D3D8Object* self, X86pCpu* cpu) { unlock_level(self, cpu, d3d8_arg(cpu, 0), d3d8_arg(cpu, 1)); }
// There are no dirty regions to track, since an unlock uploads the complete level.
void t_AddDirtyRect(D3D8Object*, X86pCpu* cpu) { d3d8_ret(cpu, 0); }

void b_Lock(D3D8Object* self, X86pCpu* cpu) {
  const uint32_t offset = d3d8_arg(cpu, 0), size = d3d8_arg(cpu, 1), out = d3d8_arg(cpu, 2);
  const uint32_t flags = d3d8_arg(cpu, 3);
  Resource* r = res(self);
  if (!d3d8_guest_ptr(out, 4, kD3d8Write, "locked pointer")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  // Size 0 means up to the end of the buffer. The sum is taken in 64 bits so that a large offset
  // cannot wrap around and pass: 0xFFFFFFF0 + 0x20 would be 0x10 in 32 bits.
  const uint64_t end = size == 0 ? uint64_t(r->bytes) : uint64_t(offset) + size;
  // The offset needs its own test because with size 0 `end` does not depend on it. On a 100 byte
  // buffer Lock(90, 20) ends at 110 and is refused, while Lock(100, 0) is accepted.
  if (offset > r->bytes || end > r->bytes) {
    D3D8_WARN("d3d8: Lock(%u, %u) is outside a %u byte buffer.\n", offset, size, r->bytes);
    d3d8_put32(out, 0);
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  }
  ++g_lock_calls;
  if (flags & kLockDiscard) ++g_lock_discard;
  if (flags & kLockNoOverwrite) ++g_lock_nooverwrite;
  if (flags & kLockReadonly) ++g_lock_readonly;
  if (flags == 0) ++g_lock_plain;
  if (flags & ~(kLockDiscard | kLockNoOverwrite | kLockReadonly)) {
    ++g_lock_other_flags;
    g_lock_other_bits |= flags & ~(kLockDiscard | kLockNoOverwrite | kLockReadonly);
  }
  r->lock_flags = flags;
  r->locked = 1;
  // The guest writes straight into the staging copy at the asked offset. The same memory serves
  // every lock, so earlier contents are still there, even after a discard.
  d3d8_put32(out, r->staging + offset);
  d3d8_ret(cpu, kD3dOk);
}

void b_Unlock(D3D8Object* self, X86pCpu* cpu) {
  Resource* r = res(self);
  if (!r->locked) {
    D3D8_WARN("d3d8: Unlock on a buffer that was not locked\n");
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  }
  // The frame number tells two cases apart for the counters: a buffer unlocked twice in one frame,
  // and one rewritten after a draw of the same frame was noted by d3d8_resource_note_drawn.
  // `unlocked_before` and `drawn` are needed because the stored frame numbers start at 0 and would
  // otherwise match frame 0.
  const uint32_t frame = gpu_frames_presented();
  if (r->unlocked_before && r->last_unlock_frame == frame) ++g_relocked_in_frame;
  if (r->drawn && r->drawn_frame == frame) {
    ++g_generations_after_draw;
    if (!g_generation_logged) {
      g_generation_logged = true;
      D3D8_INFO("d3d8: a buffer this frame's draws ALREADY READ is being rewritten (%u bytes) before the frame is "
                "submitted. gpu_buffer_upload gives it new storage, so earlier draws retain their bytes and later "
                "draws use this generation. Reported once; the total is in the heartbeat.\n",
                r->bytes);
    }
  }
  // Must come after the comparison above, which needs the frame of the previous unlock.
  r->last_unlock_frame = frame;
  r->unlocked_before = 1;
  ++g_unlocks;
  g_unlock_bytes += r->bytes;
  // Sends the whole buffer from offset 0, whatever range was locked and with whatever flags. That
  // is why the byte counter adds the full size.
  gpu_buffer_upload(r->gpu_buffer, 0, g_guest_memory_base + r->staging, r->bytes);
  r->locked = 0;
  d3d8_ret(cpu, kD3dOk);
}

void vb_GetDesc(D3D8Object* self, X86pCpu* cpu) {
  const uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, 24, kD3d8Write, "vertex buffer description")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  const Resource* r = res(self);
  // Six 32-bit words in the field order of Direct3D's vertex buffer description, which make up the
  // 24 bytes checked above. The type is 6.
  const uint32_t w[6] = {0, 6, r->usage, r->pool, r->bytes, r->fvf};
  for (int i = 0; i < 6; ++i) d3d8_put32(out + 4u * uint32_t(i), w[i]);
  d3d8_ret(cpu, kD3dOk);
}

void ib_GetDesc(D3D8Object* self, X86pCpu* cpu) {
  const uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, 20, kD3d8Write, "index buffer description")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  const Resource* r = res(self);
  // The index variant has no vertex format at its end, so it is five words, 20 bytes. The type is
  // 7.
  const uint32_t w[5] = {r->index_format, 7, r->usage, r->pool, r->bytes};
  for (int i = 0; i < 5; ++i) d3d8_put32(out + 4u * uint32_t(i), w[i]);
  d3d8_ret(cpu, kD3dOk);
}

// Common end of the four Create methods. The destructor is attached before the guest learns the
// address, so the guest never holds an object that would not free its storage. `out` must already
// have been checked by the caller.
void create_reply(X86pCpu* cpu, uint32_t out, D3D8Object* obj) {
  if (obj) d3d8_resource_attach_destructor(obj);
  d3d8_put32(out, d3d8_object_guest(obj));
  d3d8_ret(cpu, obj ? kD3dOk : kD3dErrInvalidCall);
}

}  // namespace

namespace vd::d3d8 {

// 64-bit FNV-1a: XOR first, then multiply, one byte at a time. Swapping the two steps would give
// different fingerprints. Zero bytes return the starting value.
uint64_t d3d8_fnv1a64(const void* data, uint64_t bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  const auto* p = static_cast<const uint8_t*>(data);
  for (uint64_t i = 0; i < bytes; ++i) {
    h ^= p[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

void d3d8_texture_provenance_init(D3D8TextureProvenance* p, uint32_t width, uint32_t height, uint32_t format,
                                  uint32_t levels, uint32_t faces) {
  *p = {};
  // The record was zeroed just before, so the upload count, the level mask and the level 0 fields
  // start over; only the description is filled in.
  p->valid = 1;
  p->width = width;
  p->height = height;
  p->format = format;
  p->levels = levels;
  p->faces = faces;
}

// Called only after the backend has accepted the upload, so the record describes what the GPU
// texture received. Empty data leaves it untouched.
void d3d8_texture_provenance_uploaded(D3D8TextureProvenance* p, uint32_t face, uint32_t level, const void* data,
                                      uint32_t bytes) {
  if (!data || !bytes) return;
  ++p->upload_count;
  // One bit per uploaded level, kept only for textures with one face: levels 0, 1 and 3 give 11.
  // The limit of 64 is needed because a wider shift is undefined.
  if (face == 0 && p->faces == 1 && level < 64) p->level_mask |= uint64_t(1) << level;
  // There is no test of the face here, so for a cube the fingerprint is that of the face whose
  // level 0 was uploaded last, and the revision counts all six faces together.
  if (level == 0) {
    p->level0_fingerprint = d3d8_fnv1a64(data, bytes);
    p->level0_present = 1;
    ++p->level0_revision;
  }
}

// Clears the counters and the log-once flag only. Resources that exist keep their own state.
void d3d8_resources_reset_for_tests() {
  g_textures = g_cubetextures = g_vbuffers = g_ibuffers = 0;
  g_lock_calls = g_lock_discard = g_lock_nooverwrite = g_lock_readonly = g_lock_plain = 0;
  g_lock_other_flags = g_lock_other_bits = 0;
  g_unlocks = g_unlock_bytes = g_relocked_in_frame = g_generations_after_draw = 0;
  g_generation_logged = false;
}

}  // namespace vd::d3d8

// Decides which formats a texture may have; on 0 the output is left unset. DXT2 and DXT3 share a
// GPU format, as do DXT4 and DXT5, because each pair differs only in premultiplied alpha, not in
// its block layout. A format added here also needs a case in d3d8_texture_level_layout, or
// texture_new will refuse it at level 0.
int d3d8_texture_gpu_format(uint32_t format, uint32_t* gpu_format) {
  switch (format) {
    case 20: *gpu_format = vd::gpu::kGpuFormatBGR8; return 1;
    case 21: case 22: *gpu_format = vd::gpu::kGpuFormatBGRA8; return 1;
    case kD3dFmtDxt1: *gpu_format = vd::gpu::kGpuFormatBC1; return 1;
    case kD3dFmtDxt2: case kD3dFmtDxt3: *gpu_format = vd::gpu::kGpuFormatBC2; return 1;
    case kD3dFmtDxt4: case kD3dFmtDxt5: *gpu_format = vd::gpu::kGpuFormatBC3; return 1;
    default: return 0;
  }
}

// The single source of level sizes for creation, locks, descriptions and uploads, so they agree on
// where each level lies. Uncompressed rows have no padding: the pitch of a 24-bit row is exactly
// width * 3.
D3D8LevelLayout d3d8_texture_level_layout(uint32_t format, uint32_t width, uint32_t height, uint32_t level) {
  // Each side halves per level and stops at 1: level 7 of 256x64 is 2x1. Shifting a 32-bit value
  // by 32 or more is undefined, so those levels go straight to 1.
  const uint64_t w = level < 32 && (width >> level) ? width >> level : 1;
  const uint64_t h = level < 32 && (height >> level) ? height >> level : 1;
  uint64_t pitch = 0, bytes = 0;
  if (format == 20) {
    pitch = w * 3;
    bytes = pitch * h;
  } else if (format == 21 || format == 22) {
    pitch = w * 4;
    bytes = pitch * h;
  } else if (format == kD3dFmtDxt1) {
    // Rounds up to whole blocks of 8 bytes: width 10 gives (20 + 6) & ~7 = 24, three blocks. The
    // height is rounded up to rows of 4 lines in the same way.
    pitch = (2 * w + 6) & ~uint64_t(7);
    bytes = pitch * ((h + 3) >> 2);
  } else if (is_dxt(format)) {
    // The same rounding with 16 byte blocks: width 10 gives (40 + 12) & ~15 = 48.
    pitch = (4 * w + 12) & ~uint64_t(15);
    bytes = pitch * ((h + 3) >> 2);
  }
  // Zero bytes is the failure mark, both for a size past 32 bits and for an unknown format. The
  // sums were made in 64 bits so that the overflow can be seen here.
  if (bytes > UINT32_MAX) bytes = 0;
  return {uint32_t(w), uint32_t(h), uint32_t(pitch), uint32_t(bytes)};
}

D3D8Object* d3d8_texture_new(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage, uint32_t format,
                             uint32_t pool) {
  return texture_new("CreateTexture", width, height, levels, usage, format, pool, 1);
}

D3D8Object* d3d8_cubetexture_new(uint32_t edge, uint32_t levels, uint32_t usage, uint32_t format, uint32_t pool) {
  return texture_new("CreateCubeTexture", edge, edge, levels, usage, format, pool, 6);
}

D3D8Object* d3d8_vertexbuffer_new(uint32_t length, uint32_t usage, uint32_t fvf, uint32_t pool) {
  return buffer_new(false, length, usage, fvf, pool);
}

D3D8Object* d3d8_indexbuffer_new(uint32_t length, uint32_t usage, uint32_t format, uint32_t pool) {
  return buffer_new(true, length, usage, format, pool);
}

void d3d8_resource_attach_destructor(D3D8Object* object) { d3d8_object_set_destructor(object, destroy_resource); }

// The checked way from an object to its resource: null and objects of other interfaces give null.
// The accessors below rely on it to answer 0 for such objects.
Resource* d3d8_resource_of(D3D8Object* object) {
  if (!object) return nullptr;
  switch (object->iface) {
    case kIfaceTexture: case kIfaceCubeTexture: case kIfaceVertexBuffer: case kIfaceIndexBuffer:
      return static_cast<Resource*>(object->ctx);
    default: return nullptr;
  }
}

uint32_t d3d8_resource_buffer(D3D8Object* o) { Resource* r = d3d8_resource_of(o); return r ? r->gpu_buffer : 0; }
uint32_t d3d8_resource_texture(D3D8Object* o) { Resource* r = d3d8_resource_of(o); return r ? r->gpu_texture : 0; }
uint32_t d3d8_resource_fvf(D3D8Object* o) { Resource* r = d3d8_resource_of(o); return r ? r->fvf : 0; }
uint32_t d3d8_resource_bytes(D3D8Object* o) { Resource* r = d3d8_resource_of(o); return r ? r->bytes : 0; }
// Gives the guest address of the staging copy, not a size; the size of a buffer comes from
// d3d8_resource_bytes.
uint32_t d3d8_resource_guest_bytes(D3D8Object* o) { Resource* r = d3d8_resource_of(o); return r ? r->staging : 0; }
int d3d8_resource_index_is_32bit(D3D8Object* o) {
  Resource* r = d3d8_resource_of(o);
  return r && r->index_format == kD3dFmtIndex32 ? 1 : 0;
}

// `out` must not be null, since it is written in both cases: with a copy of the record for a
// texture, and cleared for anything else.
int d3d8_resource_texture_provenance(D3D8Object* object, vd::d3d8::D3D8TextureProvenance* out) {
  Resource* r = d3d8_resource_of(object);
  if (!r || !r->is_texture) {
    *out = {};
    return 0;
  }
  *out = r->provenance;
  return 1;
}

// Leaves the mark that b_Unlock looks for when it counts buffers rewritten after a draw in the
// same frame. Textures are ignored.
void d3d8_resource_note_drawn(D3D8Object* object) {
  Resource* r = d3d8_resource_of(object);
  if (!r || r->is_texture) return;
  r->drawn_frame = gpu_frames_presented();
  r->drawn = 1;
}

// Counts uploads the backend accepted, over all faces and levels. d3d8_texture_last_upload_level
// answers 0 both for level 0 and for no upload yet, so this count is what tells them apart.
uint32_t d3d8_texture_uploads(D3D8Object* o) { Resource* r = d3d8_resource_of(o); return r ? r->uploads : 0; }
uint32_t d3d8_texture_last_upload_level(D3D8Object* o) {
  Resource* r = d3d8_resource_of(o);
  return r ? r->last_upload_level : 0;
}

// Sends one level from the staging copy to the GPU texture and then brings the records up to date.
// It does not look at the lock state; unlock_level has already checked that.
void d3d8_texture_level_unlocked(D3D8Object* texture, uint32_t sub) {
  Resource* r = d3d8_resource_of(texture);
  if (!r || !r->is_texture || !r->staging) return;
  if (sub >= r->faces * r->levels) {
    D3D8_WARN("d3d8: an unlock of texture sub-resource %u, which has only %u (%u face(s) x %u level(s)). Nothing was "
              "uploaded.\n",
              sub, r->faces * r->levels, r->faces, r->levels);
    return;
  }
  const uint32_t face = sub / r->levels, level = sub % r->levels;
  // Levels past the full chain live only in the staging copy: the GPU texture has none.
  if (level >= r->gpu_levels) return;
  const D3D8LevelLayout l = d3d8_texture_level_layout(r->format, r->width, r->height, level);
  const uint8_t* data = g_guest_memory_base + r->staging + sub_offset(r, face, level);
  // A refused upload returns before the provenance, the probes and the counters, so none of them
  // records data the GPU texture does not hold.
  if (!gpu_texture_upload_face(r->gpu_texture, face, level, data, l.bytes)) {
    D3D8_WARN("d3d8: the backend REFUSED the upload of texture face %u level %u (%ux%u). That level will sample as "
              "whatever it held before.\n",
              face, level, l.width, l.height);
    return;
  }
  const uint32_t filter = vd_texture_levels_filter();
  if (filter == UINT32_MAX || (filter != 0 && filter == r->gpu_texture))
    D3D8_INFO("d3d8: texture %u uploaded face %u level %u of %u (%ux%u, %u bytes)\n", r->gpu_texture, face, level,
              r->levels, l.width, l.height, l.bytes);
  vd::d3d8::d3d8_texture_provenance_uploaded(&r->provenance, face, level, data, l.bytes);
  // The brightness collector and the movie probe see only the largest level. The probe is limited
  // to the two 4-byte formats because it is told a row of width * 4 bytes.
  if (level == 0) {
    vd::d3d8::d3d8_texture_luma_note(r->gpu_texture, r->format, l.width, l.height, data, l.bytes);
    if (r->format == 21 || r->format == 22) vd::media::fmv_probe_upload(data, l.bytes, static_cast<int>(l.width), static_cast<int>(l.height),
                                   size_t(l.width) * 4);
  }
  ++r->uploads;
  r->last_upload_level = level;
}

// Any pointer may be null, which skips that counter. The totals are not cleared by reading.
void d3d8_buffer_lock_counts(uint32_t* locks, uint32_t* discards, uint32_t* no_overwrites, uint32_t* unlocks,
                             uint32_t* unlock_bytes, uint32_t* relocks_in_frame, uint32_t* generations_after_draw) {
  if (locks) *locks = g_lock_calls;
  if (discards) *discards = g_lock_discard;
  if (no_overwrites) *no_overwrites = g_lock_nooverwrite;
  if (unlocks) *unlocks = g_unlocks;
  if (unlock_bytes) *unlock_bytes = g_unlock_bytes;
  if (relocks_in_frame) *relocks_in_frame = g_relocked_in_frame;
  if (generations_after_draw) *generations_after_draw = g_generations_after_draw;
}

void d3d8_resource_install() {
  // The position in the table is the method's number in the Direct3D interface, so entries must
  // not be moved. Slots 4 to 6 are the private-data methods, left null here.
  const D3D8MethodFn tex[19] = {d3d8_unknown_qi_silent, d3d8_unknown_addref, d3d8_unknown_release, r_GetDevice,
                                nullptr, nullptr, nullptr, r_SetPriority, r_GetPriority, r_PreLoad, r_GetType, t_SetLOD,
                                t_GetLOD, t_GetLevelCount, t_GetLevelDesc, t_GetSurfaceLevel, t_LockRect, t_UnlockRect,
                                t_AddDirtyRect};
  // Differs from the texture table only in slots 15 to 17, where the cube methods take a face as
  // an extra first argument.
  const D3D8MethodFn cube[19] = {d3d8_unknown_qi_silent, d3d8_unknown_addref, d3d8_unknown_release, r_GetDevice,
                                 nullptr, nullptr, nullptr, r_SetPriority, r_GetPriority, r_PreLoad, r_GetType, t_SetLOD,
                                 t_GetLOD, t_GetLevelCount, t_GetLevelDesc, c_GetCubeMapSurface, c_LockRect,
                                 c_UnlockRect, t_AddDirtyRect};
  // The buffer tables share their first 11 slots with the textures and end with Lock, Unlock and
  // GetDesc. Vertex and index buffers differ only in that last slot.
  const D3D8MethodFn vb[14] = {d3d8_unknown_qi_silent, d3d8_unknown_addref, d3d8_unknown_release, r_GetDevice,
                               nullptr, nullptr, nullptr, r_SetPriority, r_GetPriority, r_PreLoad, r_GetType, b_Lock,
                               b_Unlock, vb_GetDesc};
  const D3D8MethodFn ib[14] = {d3d8_unknown_qi_silent, d3d8_unknown_addref, d3d8_unknown_release, r_GetDevice,
                               nullptr, nullptr, nullptr, r_SetPriority, r_GetPriority, r_PreLoad, r_GetType, b_Lock,
                               b_Unlock, ib_GetDesc};
  d3d8_iface_implement(kIfaceTexture, tex, 19);
  d3d8_iface_implement(kIfaceCubeTexture, cube, 19);
  d3d8_iface_implement(kIfaceVertexBuffer, vb, 14);
  d3d8_iface_implement(kIfaceIndexBuffer, ib, 14);
}

void d3d8_resource_report() {
  D3D8_INFO("  d3d8 resources: %lu texture(s), %lu cube texture(s), %lu vertex buffer(s), %lu index buffer(s)\n",
            g_textures, g_cubetextures, g_vbuffers, g_ibuffers);
  vd::d3d8::d3d8_texture_luma_report();
}

// The out-pointer is checked before anything is created, so a bad one cannot leave behind a
// texture the guest has no address for. The other three Create methods do the same.
void d3d8_dev_CreateTexture(D3D8Object*, X86pCpu* cpu) {
  const uint32_t w = d3d8_arg(cpu, 0), h = d3d8_arg(cpu, 1), levels = d3d8_arg(cpu, 2), usage = d3d8_arg(cpu, 3);
  const uint32_t format = d3d8_arg(cpu, 4), pool = d3d8_arg(cpu, 5), out = d3d8_arg(cpu, 6);
  if (!d3d8_guest_ptr(out, 4, kD3d8Write, "texture out-pointer")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  create_reply(cpu, out, d3d8_texture_new(w, h, levels, usage, format, pool));
}

// A cube has one edge length instead of width and height, so each later argument sits one place
// earlier than in CreateTexture.
void d3d8_dev_CreateCubeTexture(D3D8Object*, X86pCpu* cpu) {
  const uint32_t edge = d3d8_arg(cpu, 0), levels = d3d8_arg(cpu, 1), usage = d3d8_arg(cpu, 2);
  const uint32_t format = d3d8_arg(cpu, 3), pool = d3d8_arg(cpu, 4), out = d3d8_arg(cpu, 5);
  if (!d3d8_guest_ptr(out, 4, kD3d8Write, "cube texture out-pointer")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  create_reply(cpu, out, d3d8_cubetexture_new(edge, levels, usage, format, pool));
}

void d3d8_dev_CreateVertexBuffer(D3D8Object*, X86pCpu* cpu) {
  const uint32_t length = d3d8_arg(cpu, 0), usage = d3d8_arg(cpu, 1), fvf = d3d8_arg(cpu, 2);
  const uint32_t pool = d3d8_arg(cpu, 3), out = d3d8_arg(cpu, 4);
  if (!d3d8_guest_ptr(out, 4, kD3d8Write, "vertex buffer out-pointer")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  create_reply(cpu, out, d3d8_vertexbuffer_new(length, usage, fvf, pool));
}

void d3d8_dev_CreateIndexBuffer(D3D8Object*, X86pCpu* cpu) {
  const uint32_t length = d3d8_arg(cpu, 0), usage = d3d8_arg(cpu, 1), format = d3d8_arg(cpu, 2);
  const uint32_t pool = d3d8_arg(cpu, 3), out = d3d8_arg(cpu, 4);
  if (!d3d8_guest_ptr(out, 4, kD3d8Write, "index buffer out-pointer")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  create_reply(cpu, out, d3d8_indexbuffer_new(length, usage, format, pool));
}
