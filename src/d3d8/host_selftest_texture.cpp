// The battery's texture steps: the level surfaces of a texture, and the six faces of a cube
// texture, each through its own vtable.
#include <cstring>

#include "cpu/guest_memory.h"
#include "d3d8/com.h"
#include "d3d8/d3d8_log.h"
#include "d3d8/host_selftest.h"
#include "d3d8/host_selftest_support.h"
#include "d3d8/resource.h"
#include "d3d8/surface.h"
#include "guest/guest_heap.h"

namespace vd::d3d8 {

using namespace selftest;

namespace {

// Texture and cube texture slots; surface slots.
constexpr int kGetType = 10, kGetLevelDesc = 14, kGetSurfaceLevel = 15, kGetCubeMapSurface = 15, kLockRect = 16,
              kUnlockRect = 17;
// Surface methods take no level or face argument, because the surface itself already stands for
// one.
constexpr int kSurfaceGetDesc = 8, kSurfaceLockRect = 9, kSurfaceUnlockRect = 10;
constexpr uint32_t kFormatA8R8G8B8 = 21, kPoolManaged = 1;
constexpr uint32_t kCubeType = 5;

// Guest scratch of one step, freed with it.
struct Scratch {
  uint32_t out, locked, desc, rect;
  bool made() const { return out && locked && desc && rect; }
  Scratch() : out(guest_malloc(4)), locked(guest_malloc(8)), desc(guest_malloc(32)), rect(guest_malloc(16)) {}
  ~Scratch() {
    // Allocation may have failed partway, so each address is tested on its own.
    for (uint32_t a : {out, locked, desc, rect})
      if (a) guest_free(a);
  }
  // A copy would free the same guest blocks a second time.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // Marks the out-parameters before a call, so that a method which reports success without writing
  // them is not mistaken for one that answered.
  void unwritten() {
    d3d8_put32(out, kUnwritten);
    d3d8_put32(locked, kUnwritten);
    d3d8_put32(locked + 4, kUnwritten);
  }
  void set_rect(int32_t l, int32_t t, int32_t r, int32_t b) {
    const int32_t v[4] = {l, t, r, b};
    memcpy(g_guest_memory_base + rect, v, sizeof v);
  }
  uint32_t pitch() const { return word(locked); }
  uint32_t bits() const { return word(locked + 4); }
};

// Unlocks the level-1 surface at `surface`: one failure unless that made exactly one upload
// of `texture`, of level 1.
int unlock_uploads_level1(const char* p, uint32_t surface, D3D8Object* texture) {
  const uint32_t uploads = d3d8_texture_uploads(texture);
  call(surface, kSurfaceUnlockRect);
  const uint32_t uploaded = d3d8_texture_uploads(texture) - uploads;
  if (uploaded == 1 && d3d8_texture_last_upload_level(texture) == 1) return 0;
  D3D8_ERROR("%s FAILED -- the surface's UnlockRect made %u upload(s), the last of level %u; expected exactly one, "
             "of level 1.\n",
             p, uploaded, d3d8_texture_last_upload_level(texture));
  return 1;
}

bool host_surface(uint32_t address) {
  const D3D8Object* o = d3d8_object_from_guest(address);
  return o && d3d8_object_iface(o) == kIfaceSurface;
}

// Takes level 0 twice to check reference counting and identity, then level 1 to check its
// description, its storage and its upload. Checks that later ones depend on return at once; the
// others add to the count and carry on. The caller keeps its own reference to the texture.
int texture_levels(uint32_t tex, D3D8Object* texture, Scratch& s) {
  const char* p = "d3d8 texlevel selftest:";
  int failures = 0;
  s.unwritten();
  // Read before the surface exists, because the check below needs the exact change: one surface
  // handed out must add one reference to the texture.
  const int32_t refs_before = d3d8_object_refs(texture);
  uint32_t hr = call(tex, kGetSurfaceLevel, {0, s.out});
  const uint32_t level0 = word(s.out);
  if (hr != kOk || !d3d8_object_from_guest(level0)) {
    D3D8_ERROR("%s FAILED -- GetSurfaceLevel(0) returned 0x%08x and wrote 0x%08x, which is not a COM object of this "
               "host's.\n",
               p, hr, level0);
    return 1;
  }
  const int32_t refs_after = d3d8_object_refs(texture);
  if (!host_surface(level0)) {
    D3D8_ERROR("%s FAILED -- level 0 came back as a %s, not an IDirect3DSurface8.\n", p,
               d3d8_iface_name(d3d8_object_iface(d3d8_object_from_guest(level0))));
    ++failures;
  }
  if (refs_after != refs_before + 1) {
    D3D8_ERROR("%s FAILED -- handing out the level surface moved the texture's reference count from %d to %d. The "
               "engine's Release of the surface then frees the texture under it.\n",
               p, int(refs_before), int(refs_after));
    ++failures;
  }
  // Asking again must give the same object, not a second surface for the level. The marker is
  // reset first so the old address cannot pass for a new answer.
  s.unwritten();
  call(tex, kGetSurfaceLevel, {0, s.out});
  if (word(s.out) != level0) {
    D3D8_ERROR("%s FAILED -- asked again, level 0 came back as 0x%08x, not the same surface 0x%08x.\n", p,
               word(s.out), level0);
    ++failures;
  }
  // The second call added a reference of its own, so it is released separately from the first. An
  // answer that is not a host object is left alone.
  if (d3d8_object_from_guest(word(s.out))) release(word(s.out));
  release(level0);
  s.unwritten();
  hr = call(tex, kGetSurfaceLevel, {1, s.out});
  const uint32_t level1 = word(s.out);
  if (hr != kOk || !host_surface(level1)) {
    D3D8_ERROR("%s FAILED -- GetSurfaceLevel(1) returned 0x%08x and wrote 0x%08x, which is not a surface of this "
               "host's.\n",
               p, hr, level1);
    return failures + 1;
  }
  if (level1 == level0) {
    D3D8_ERROR("%s FAILED -- level 1 came back as 0x%08x, the same object as level 0.\n", p, level1);
    release(level1);
    return failures + 1;
  }
  s.unwritten();
  // Three levels are numbered 0 to 2, so 3 is the first index out of range. The refusal must also
  // overwrite the marker with 0, so that a caller is not left holding a stale pointer.
  hr = call_refused(tex, kGetSurfaceLevel, {3, s.out});
  if (hr != kInvalidCall || word(s.out) != 0) {
    D3D8_ERROR("%s FAILED -- GetSurfaceLevel(3) of a 3-level texture returned 0x%08x and wrote 0x%08x, not "
               "D3DERR_INVALIDCALL and 0.\n",
               p, hr, word(s.out));
    ++failures;
  }
  hr = call_refused(tex, kGetSurfaceLevel, {1, 0});
  if (hr != kInvalidCall) {
    D3D8_ERROR("%s FAILED -- GetSurfaceLevel(1, NULL) returned 0x%08x, not D3DERR_INVALIDCALL.\n", p, hr);
    ++failures;
  }
  // The filler bytes keep fields the method leaves untouched from matching the expected values by
  // accident.
  memset(g_guest_memory_base + s.desc, 0xA5, 32);
  hr = call(level1, kSurfaceGetDesc, {s.desc});
  D3DSURFACE_DESC desc;
  memcpy(&desc, g_guest_memory_base + s.desc, sizeof desc);
  // Level 1 halves the 64x32 base to 32x16, and at 4 bytes a texel that is 32 * 16 * 4 = 2048
  // bytes. A surface that described level 0 would answer 64x32 instead.
  if (hr != kOk || desc.width != 32 || desc.height != 16 || desc.size != 2048 || desc.format != kFormatA8R8G8B8) {
    D3D8_ERROR("%s FAILED -- level 1 describes itself as %ux%u, %u bytes, format %u (0x%08x); expected 32x16, 2048 "
               "bytes, format 21.\n",
               p, desc.width, desc.height, desc.size, desc.format, hr);
    ++failures;
  }
  s.unwritten();
  hr = call(tex, kLockRect, {1, s.locked, 0, 0});
  // A refused lock leaves 0 here. The surface's address is known to be non-zero by the time the
  // two are compared, so the refusal is reported there as a mismatch.
  const uint32_t texture_bits = hr == kOk ? s.bits() : 0;
  // The texture's lock is closed before the surface locks the same level; just the address is kept
  // for the comparison.
  if (hr == kOk) call(tex, kUnlockRect, {1});
  s.unwritten();
  hr = call(level1, kSurfaceLockRect, {s.locked, 0, 0});
  const uint32_t surface_bits = hr == kOk ? s.bits() : 0;
  if (hr != kOk || !surface_bits || surface_bits == kUnwritten) {
    D3D8_ERROR("%s FAILED -- the level 1 surface's LockRect returned 0x%08x and handed back 0x%08x.\n", p, hr,
               s.bits());
    release(level1);
    return failures + 1;
  }
  // Equal addresses prove that the surface is a view on the texture's storage. The pitch is 32
  // texels * 4 bytes = 128, still read from the surface's lock.
  if (s.pitch() != 128 || surface_bits != texture_bits) {
    D3D8_ERROR("%s FAILED -- level 1 locks at 0x%08x (pitch %u) through its surface and at 0x%08x through the "
               "texture; expected the texture's own bytes at pitch 128. The surface has storage of its own, so "
               "everything the engine writes through it is lost.\n",
               p, surface_bits, s.pitch(), texture_bits);
    ++failures;
  }
  // Writes the whole 2048-byte level through the surface while it is locked; the unlock that
  // follows must then upload it.
  memset(g_guest_memory_base + surface_bits, 0x5A, 2048);
  failures += unlock_uploads_level1(p, level1, texture);
  release(level1);
  return failures;
}

// Compares addresses from the cube's own LockRect with those from a face surface, so face4 is the
// reference for the later checks. Face 4 at level 1 is used because a method that ignored either
// argument would land somewhere else.
int cube_faces(uint32_t cube, D3D8Object* texture, Scratch& s) {
  const char* p = "d3d8 cube selftest:";
  int failures = 0;
  const uint32_t type = call(cube, kGetType);
  if (d3d8_object_iface(texture) != kIfaceCubeTexture || type != kCubeType) {
    D3D8_ERROR("%s FAILED -- the cube is a %s whose GetType answers %u, not an IDirect3DCubeTexture8 of type 5.\n", p,
               d3d8_iface_name(d3d8_object_iface(texture)), type);
    ++failures;
  }
  memset(g_guest_memory_base + s.desc, 0xA5, 32);
  uint32_t hr = call(cube, kGetLevelDesc, {1, s.desc});
  D3DSURFACE_DESC desc;
  memcpy(&desc, g_guest_memory_base + s.desc, sizeof desc);
  if (hr != kOk || desc.width != 32 || desc.height != 32) {
    D3D8_ERROR("%s FAILED -- GetLevelDesc(1) returned 0x%08x and described %ux%u, not 32x32.\n", p, hr, desc.width,
               desc.height);
    ++failures;
  }
  s.unwritten();
  hr = call(cube, kLockRect, {4, 1, s.locked, 0, 0});
  // Copied out now, since the face 0 lock below reuses the same guest words.
  const uint32_t face4 = s.bits(), pitch4 = s.pitch();
  if (hr == kOk) call(cube, kUnlockRect, {4, 1});
  s.unwritten();
  const uint32_t hr0 = call(cube, kLockRect, {0, 1, s.locked, 0, 0});
  const uint32_t face0 = s.bits();
  if (hr0 == kOk) call(cube, kUnlockRect, {0, 1});
  if (hr != kOk || hr0 != kOk || pitch4 != 128) {
    D3D8_ERROR("%s FAILED -- LockRect(face 4, level 1) returned 0x%08x with pitch %u and LockRect(face 0, level 1) "
               "0x%08x; expected D3D_OK and pitch 128.\n",
               p, hr, pitch4, hr0);
    // Without both addresses and the right pitch, the distance between the faces and the offsets
    // below would mean nothing.
    return failures + 1;
  }
  // With 4-byte texels a 64-edge chain of three levels takes 16384 + 4096 + 1024 = 21504 bytes,
  // and four of them make 86016, or 0x15000. Both addresses are at level 1, so the offset of that
  // level within its face cancels out.
  if (face4 - face0 != 0x15000u) {
    D3D8_ERROR("%s FAILED -- face 4 level 1 lies 0x%x bytes after face 0 level 1, not 0x15000 (four face chains of "
               "21,504 bytes). The faces share or overrun each other's storage.\n",
               p, face4 - face0);
    ++failures;
  }
  // Faces run from 0 to 5, so 6 is the first one past the end.
  hr = call_refused(cube, kLockRect, {6, 1, s.locked, 0, 0});
  if (hr != kInvalidCall) {
    D3D8_ERROR("%s FAILED -- LockRect on face 6 returned 0x%08x, not D3DERR_INVALIDCALL.\n", p, hr);
    // If the lock was wrongly granted, it is closed again so that it does not disturb the checks
    // that follow.
    if (hr == kOk) call(cube, kUnlockRect, {6, 1});
    ++failures;
  }
  s.unwritten();
  hr = call(cube, kGetCubeMapSurface, {4, 1, s.out});
  const uint32_t surface = word(s.out);
  if (hr != kOk || !host_surface(surface)) {
    D3D8_ERROR("%s FAILED -- GetCubeMapSurface(4, 1) returned 0x%08x and wrote 0x%08x, which is not a surface of "
               "this host's.\n",
               p, hr, surface);
    return failures + 1;
  }
  s.unwritten();
  hr = call(surface, kSurfaceLockRect, {s.locked, 0, 0});
  if (hr != kOk || s.bits() != face4) {
    D3D8_ERROR("%s FAILED -- the face 4 level 1 surface locks at 0x%08x (0x%08x), not at the cube's own 0x%08x.\n", p,
               s.bits(), hr, face4);
    ++failures;
  }
  s.unwritten();
  // Left 8 and top 4 start the rectangle 4 rows * 128 bytes + 8 texels * 4 bytes = 544 bytes into
  // the face. The pitch stays that of the full level, because rows of a partial lock are still a
  // whole level row apart.
  s.set_rect(8, 4, 16, 12);
  hr = call(surface, kSurfaceLockRect, {s.locked, s.rect, 0});
  if (hr != kOk || s.bits() != face4 + 544 || s.pitch() != 128) {
    D3D8_ERROR("%s FAILED -- the rectangle (8,4)-(16,12) locks at 0x%08x with pitch %u (0x%08x); expected 0x%08x, 544 "
               "bytes in, with pitch 128.\n",
               p, s.bits(), s.pitch(), hr, face4 + 544);
    ++failures;
  }
  // A width of 64 would fit level 0 but exceeds the 32 texels of level 1, so the bounds must come
  // from the surface's own level.
  s.set_rect(0, 0, 64, 8);
  hr = call_refused(surface, kSurfaceLockRect, {s.locked, s.rect, 0});
  if (hr != kInvalidCall) {
    D3D8_ERROR("%s FAILED -- the rectangle (0,0)-(64,8) of a 32x32 face level was locked (0x%08x), not refused with "
               "D3DERR_INVALIDCALL.\n",
               p, hr);
    ++failures;
  }
  failures += unlock_uploads_level1(p, surface, texture);
  release(surface);
  return failures;
}

// The step on a new 64x32 texture of 3 levels, or a 64-edge cube of 3 levels, in format 21.
int on_texture(const char* p, bool cube) {
  if (!gpu_available()) {
    D3D8_ERROR("%s FAILED -- no GPU device.\n", p);
    return 1;
  }
  Scratch s;
  D3D8Object* texture = nullptr;
  if (s.made())
    texture = cube ? d3d8_cubetexture_new(64, 3, 0, kFormatA8R8G8B8, kPoolManaged)
                   : d3d8_texture_new(64, 32, 3, 0, kFormatA8R8G8B8, kPoolManaged);
  if (!texture) {
    D3D8_ERROR("%s FAILED -- the %s of 3 levels in format 21 could not be made.\n", p,
               cube ? "64-edge cube texture" : "64x32 texture");
    return 1;
  }
  d3d8_resource_attach_destructor(texture);
  const uint32_t guest = d3d8_object_guest(texture);
  const int failures = cube ? cube_faces(guest, texture, s) : texture_levels(guest, texture, s);
  // Drops the reference from creation, after the checks have finished with the surfaces they took.
  release(guest);
  return failures;
}

}  // namespace

int d3d8_texture_level_selftest() {
  banner("d3d8 texture-level selftest: through the texture vtable");
  const char* p = "d3d8 texlevel selftest:";
  return result(on_texture(p, false), p,
                "PASSED -- a level surface is a VIEW on the texture's own bytes, describes its own level, and uploads "
                "that level on unlock");
}

int d3d8_cube_selftest() {
  banner("d3d8 cube selftest: six faces, through the vtable");
  const char* p = "d3d8 cube selftest:";
  return result(on_texture(p, true), p,
                "PASSED -- six faces with separate storage, each addressable through LockRect and through its own "
                "surface, each uploading to its own layer");
}

}  // namespace vd::d3d8
