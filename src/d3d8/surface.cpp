// Surfaces: creation, the texture-level windows, the surface methods and the report.
#include "d3d8/surface.h"

#include <cstdlib>
#include <cstring>

#include "cpu/guest_memory.h"
#include "d3d8/d3d8_log.h"
#include "d3d8/resource.h"
#include "guest/guest_heap.h"

namespace {

// Creations so far, indexed by D3D8SurfaceKind. The constructors below add to them and only the
// test reset clears them, so the report tells how many surfaces were made, not how many are alive.
uint32_t g_kind_counts[kSurfaceKinds];
// Indexed by D3D8SurfaceKind, so the order must follow the enum.
constexpr const char* kKindNames[kSurfaceKinds] = {"back buffer", "depth/stencil", "render target", "system memory",
                                                   "texture level"};

D3D8Surface* surf(D3D8Object* self) { return static_cast<D3D8Surface*>(d3d8_object_ctx(self)); }

void s_GetDevice(D3D8Object*, X86pCpu* cpu) {
  D3D8_WARN("d3d8: IDirect3DSurface8::GetDevice is not implemented -- handing the device back needs a reference "
            "this surface cannot yet balance.\n");
  const uint32_t out = d3d8_arg(cpu, 0);
  // The out-pointer is zeroed although the call fails, so a caller that ignores the result finds
  // null rather than an old value.
  if (out) d3d8_out32(out, 0, "device out-pointer");
  d3d8_ret(cpu, kD3dErrInvalidCall);
}

void s_GetDesc(D3D8Object* self, X86pCpu* cpu) {
  const uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, sizeof(D3DSURFACE_DESC), kD3d8Write, "surface description"))
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  const D3D8Surface* s = surf(self);
  // Field order is that of D3DSURFACE_DESC: the 1 is the resource type (a surface) and the 0 the
  // multisample type (none).
  d3d8_write_surface_desc(out, {s->format, 1, s->usage, s->pool, s->size, 0, s->width, s->height});
  d3d8_ret(cpu, kD3dOk);
}

void s_LockRect(D3D8Object* self, X86pCpu* cpu) {
  const uint32_t out = d3d8_arg(cpu, 0), rect = d3d8_arg(cpu, 1);
  if (!d3d8_guest_ptr(out, sizeof(D3DLOCKED_RECT), kD3d8Write, "locked rectangle"))
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  D3D8Surface* s = surf(self);
  // A level surface can outlive the texture whose staging block it points into.
  // d3d8_surface_storage_gone zeroes storage_guest when that happens, and this test keeps guest
  // address 0 from being handed out.
  if (s->kind == kSurfaceTextureLevel && !s->storage_guest) {
    D3D8_WARN("d3d8: LockRect on level %u of a texture that has already been destroyed. Its staging block is gone, "
              "so there is nothing to hand back.\n",
              s->sub_resource);
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  }
  if (s->kind != kSurfaceSystemMemory && s->kind != kSurfaceTextureLevel) {
    D3D8_WARN("d3d8: LockRect on the %s. This backend does not read back from the GPU, so there is no buffer to hand "
              "over -- refusing, as real D3D8 does for an unlockable surface.\n",
              kKindNames[s->kind]);
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  }
  // Pitch and the surface's first byte are the answer for a lock without a rectangle; with one,
  // the pointer is overwritten further down once the origin is known.
  d3d8_put32(out, s->pitch);
  d3d8_put32(out + 4, s->storage_guest);
  if (rect) {
    D3DRECT_GUEST r;
    memcpy(&r, d3d8_guest_ptr(rect, sizeof r, kD3d8Read, "lock rectangle"), sizeof r);
    // The signed edges are compared as unsigned, so a negative one becomes huge and fails the
    // bounds test: right = -1 turns into 4294967295, which is above any smaller width.
    const uint32_t l = uint32_t(r.left), t = uint32_t(r.top), rr = uint32_t(r.right), b = uint32_t(r.bottom);
    if (t >= b || l >= rr || rr > s->width || b > s->height) {
      D3D8_WARN("d3d8: LockRect asked for (%u,%u)-(%u,%u) of a %ux%u surface, which is empty or outside it.\n", l, t,
                rr, b, s->width, s->height);
      return d3d8_ret(cpu, kD3dErrInvalidCall);
    }
    uint64_t offset;
    if (s->pixel_size) {
      // Linear formats: whole rows, then pixels. With a pitch of 1024 and 4-byte pixels, origin
      // (8,2) is at 2 * 1024 + 8 * 4 = 2080.
      offset = uint64_t(t) * s->pitch + uint64_t(l) * s->pixel_size;
    } else {
      // pixel_size 0 means block-compressed here, where the pitch covers one row of 4x4 blocks.
      // The block size is worked back from it: width 64 and pitch 128 give 16 blocks of 8 bytes.
      // Rounding up counts a partial block, so width 6 has 2.
      const uint32_t blocks = (s->width + 3) / 4;
      const uint32_t block = blocks ? s->pitch / blocks : 0;
      if (l % 4 || t % 4 || block == 0) {
        D3D8_WARN("d3d8: LockRect asked for (%u,%u)-(%u,%u) of a block-compressed surface; the origin must be on a "
                  "4x4 block boundary and this one is not (block size %u bytes).\n",
                  l, t, rr, b, block);
        return d3d8_ret(cpu, kD3dErrInvalidCall);
      }
      // Continuing with 8-byte blocks and pitch 128, origin (8,4) is block column 2 of block row
      // 1: 128 + 2 * 8 = 144.
      offset = uint64_t(t / 4) * s->pitch + uint64_t(l / 4) * block;
    }
    d3d8_put32(out + 4, s->storage_guest + uint32_t(offset));
  }
  // A flag, not a count: after two locks a single unlock clears it.
  s->locked = 1;
  d3d8_ret(cpu, kD3dOk);
}

void s_UnlockRect(D3D8Object* self, X86pCpu* cpu) {
  D3D8Surface* s = surf(self);
  if (!s->locked) D3D8_WARN("d3d8: UnlockRect on a surface that was not locked\n");
  s->locked = 0;
  // Runs even when the surface was not locked, since the check above only warns. The owner is told
  // which level may have new contents.
  if (s->kind == kSurfaceTextureLevel && s->owner) d3d8_texture_level_unlocked(s->owner, s->sub_resource);
  d3d8_ret(cpu, kD3dOk);
}

D3D8Surface* new_record() {
  // Zeroed memory matters: the constructors set only the fields they need and rely on locked,
  // owner and the storage fields starting at 0.
  auto* s = static_cast<D3D8Surface*>(calloc(1, sizeof(D3D8Surface)));
  if (!s) {
    D3D8_ERROR("d3d8: out of memory\n");
    // The constructors write through the result without testing it, so running out of memory stops
    // here instead of returning null.
    d3d8_stop();
  }
  return s;
}

}  // namespace

uint32_t d3d8_format_bpp(uint32_t format) {
  // The cases are D3DFORMAT numbers. A 0 makes d3d8_surface_new refuse a system-memory surface and
  // sends LockRect on a texture level down its block path.
  switch (format) {
    case 20: return 3;
    case 21: case 22: case 71: case 75: case 77: return 4;
    case 23: case 24: case 25: case 26: case 73: case 80: return 2;
    case 28: return 1;
    default: return 0;
  }
}

const char* d3d8_surface_kind_name(uint32_t kind) { return kind < kSurfaceKinds ? kKindNames[kind] : "surface"; }

void d3d8_write_surface_desc(uint32_t address, const D3DSURFACE_DESC& desc) {
  // Walks the struct as eight consecutive 32-bit words, so its fields must all stay uint32_t and
  // in the guest's order.
  const uint32_t* w = &desc.format;
  for (int i = 0; i < 8; ++i) d3d8_put32(address + 4u * uint32_t(i), w[i]);
}

void d3d8_dev_CreateImageSurface(D3D8Object*, X86pCpu* cpu) {
  const uint32_t width = d3d8_arg(cpu, 0), height = d3d8_arg(cpu, 1), format = d3d8_arg(cpu, 2);
  const uint32_t out = d3d8_arg(cpu, 3);
  if (!d3d8_guest_ptr(out, 4, kD3d8Write, "surface out-pointer")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  // Usage 0 and pool 2, the system-memory pool, are fixed: the guest passes neither.
  D3D8Object* obj = vd::d3d8::d3d8_surface_new(kSurfaceSystemMemory, width, height, format, 0, 2);
  d3d8_put32(out, d3d8_object_guest(obj));
  d3d8_ret(cpu, obj ? kD3dOk : kD3dErrOutOfMemory);
}

namespace vd::d3d8 {

void d3d8_surface_install() {
  // Slot order is the IDirect3DSurface8 method table, which the guest calls by position. The four
  // null slots are the three private-data methods and GetContainer.
  D3D8MethodFn t[11] = {d3d8_unknown_qi_silent, d3d8_unknown_addref, d3d8_unknown_release, s_GetDevice,
                        nullptr, nullptr, nullptr, nullptr, s_GetDesc, s_LockRect, s_UnlockRect};
  d3d8_iface_implement(kIfaceSurface, t, 11);
}

D3D8Object* d3d8_surface_new(uint32_t kind, uint32_t width, uint32_t height, uint32_t format, uint32_t usage,
                             uint32_t pool) {
  const uint32_t bpp = d3d8_format_bpp(format);
  // Computed in 64 bits so that the range check below sees the real size: 65536x65536 at 4 bytes
  // is 2^34, which would wrap to 0 in 32 bits.
  const uint64_t pitch = uint64_t(width) * bpp, size = pitch * height;
  // Only system memory needs a known pixel size. Other kinds are descriptions, and an unknown
  // format merely leaves their pitch and size 0.
  if (kind == kSurfaceSystemMemory && bpp == 0) {
    D3D8_WARN("d3d8: a system surface was asked for in format %u, whose pixel size this host does not know. "
              "Refusing rather than guessing a stride.\n",
              format);
    return nullptr;
  }
  if (size > UINT32_MAX) {
    D3D8_WARN("d3d8: a %ux%u surface in format %u does not fit in 32 bits of bytes\n", width, height, format);
    return nullptr;
  }
  D3D8Surface* s = new_record();
  s->kind = D3D8SurfaceKind(kind);
  s->width = width;
  s->height = height;
  s->format = format;
  s->usage = usage;
  s->pool = pool;
  s->pixel_size = bpp;
  s->pitch = uint32_t(pitch);
  s->size = uint32_t(size);
  if (kind == kSurfaceSystemMemory) {
    // A width or height of 0 gives size 0, skips the allocation and is refused like a failed one.
    // The record is not yet attached to an object, so it has to be freed here.
    const uint32_t block = s->size ? guest_malloc(s->size) : 0;
    if (!block) {
      D3D8_WARN("d3d8: no guest memory for a %ux%u surface\n", width, height);
      free(s);
      return nullptr;
    }
    memset(g_guest_memory_base + block, 0, s->size);
    s->storage_guest = block;
    s->storage_host = g_guest_memory_base + block;
  }
  // The kind arrives as a plain integer, so it is range-checked before it indexes the table.
  if (kind < kSurfaceKinds) ++g_kind_counts[kind];
  return d3d8_object_new(kIfaceSurface, s);
}

D3D8Object* d3d8_surface_new_texlevel(D3D8Object* texture, uint32_t sub_resource, uint32_t width, uint32_t height,
                                      uint32_t format, uint32_t usage, uint32_t pool, uint32_t pitch, uint32_t size,
                                      uint32_t guest_storage) {
  // Zero storage must not get through: LockRect would take the surface for one whose texture is
  // gone.
  if (!texture || !guest_storage || !pitch || !size) {
    D3D8_ERROR("d3d8: a texture level surface was asked for with no owner (%p), no storage (0x%08x), or no size "
               "(pitch %u, %u bytes). Refusing rather than making a surface whose Lock hands back nothing.\n",
               static_cast<void*>(texture), guest_storage, pitch, size);
    return nullptr;
  }
  D3D8Surface* s = new_record();
  s->kind = kSurfaceTextureLevel;
  s->width = width;
  s->height = height;
  s->format = format;
  s->usage = usage;
  s->pool = pool;
  // 0 for compressed formats, which is why pitch and size come from the caller instead of being
  // computed from the width.
  s->pixel_size = d3d8_format_bpp(format);
  s->pitch = pitch;
  s->size = size;
  s->owner = texture;
  s->sub_resource = sub_resource;
  // Borrowed from the texture, not allocated here. Whoever frees the block must call
  // d3d8_surface_storage_gone on this surface.
  s->storage_guest = guest_storage;
  s->storage_host = g_guest_memory_base + guest_storage;
  ++g_kind_counts[kSurfaceTextureLevel];
  D3D8Object* obj = d3d8_object_new(kIfaceSurface, s);
  d3d8_object_set_owner(obj, texture);
  return obj;
}

D3D8Surface* d3d8_surface_of(D3D8Object* object) {
  // Checks the interface before casting ctx, so null or an object of another interface answers
  // null.
  return object && object->iface == kIfaceSurface ? static_cast<D3D8Surface*>(object->ctx) : nullptr;
}

void d3d8_surface_storage_gone(D3D8Object* object) {
  if (D3D8Surface* s = d3d8_surface_of(object)) {
    // Dimensions, format and size stay, so GetDesc still answers; only the lock is refused from
    // now on.
    s->storage_guest = 0;
    s->storage_host = nullptr;
  }
}

void d3d8_surface_report() {
  int total = 0;
  for (uint32_t c : g_kind_counts) total += int(c);
  if (!total) {
    D3D8_INFO("  d3d8: no surface was ever created.\n");
    return;
  }
  D3D8_INFO("  d3d8 surfaces:");
  for (int k = 0; k < kSurfaceKinds; ++k)
    if (g_kind_counts[k]) D3D8_INFO("  %d %s", int(g_kind_counts[k]), kKindNames[k]);
  D3D8_INFO("\n");
}

void d3d8_surfaces_reset_for_tests() { memset(g_kind_counts, 0, sizeof g_kind_counts); }

}  // namespace vd::d3d8
