// IDirect3DSurface8 objects of five kinds: the back buffer and the automatic depth-stencil
// surface (descriptions only: their pixels live on the GPU), system-memory image surfaces
// owning a guest block, and texture-level surfaces, windows onto one level of a texture's
// guest staging copy whose unlock uploads that level. No method makes a render target.
#pragma once

#include <cstdint>

#include "d3d8/com.h"

enum D3D8SurfaceKind : uint32_t {
  kSurfaceBackBuffer = 0,
  kSurfaceDepthStencil = 1,
  kSurfaceRenderTarget = 2,
  kSurfaceSystemMemory = 3,
  kSurfaceTextureLevel = 4,
};
inline constexpr int kSurfaceKinds = 5;

struct D3D8Surface {
  D3D8SurfaceKind kind;
  uint32_t width, height;
  uint32_t format;
  uint32_t usage;
  uint32_t pool;
  uint32_t pixel_size;
  uint8_t* storage_host;
  uint32_t storage_guest;
  uint32_t pitch;
  uint32_t size;
  uint32_t locked;
  D3D8Object* owner;
  uint32_t sub_resource;
};

// Guest-visible descriptions.
struct D3DSURFACE_DESC {
  uint32_t format, type, usage, pool, size, multisample_type, width, height;
};
struct D3DLOCKED_RECT {
  int32_t pitch;
  uint32_t bits;
};
struct D3DRECT_GUEST {
  int32_t left, top, right, bottom;
};
static_assert(sizeof(D3DSURFACE_DESC) == 32);
static_assert(sizeof(D3DLOCKED_RECT) == 8);
static_assert(sizeof(D3DRECT_GUEST) == 16);

// Bytes per pixel; 0 for block-compressed formats and formats outside the table.
uint32_t d3d8_format_bpp(uint32_t format);
const char* d3d8_surface_kind_name(uint32_t kind);
// Writes a D3DSURFACE_DESC into guest memory (after the pointer check).
void d3d8_write_surface_desc(uint32_t address, const D3DSURFACE_DESC& desc);

// Device method CreateImageSurface(width, height, format, out surface).
void d3d8_dev_CreateImageSurface(D3D8Object* self, X86pCpu* cpu);

namespace vd::d3d8 {
void d3d8_surface_install();
D3D8Object* d3d8_surface_new(uint32_t kind, uint32_t width, uint32_t height, uint32_t format, uint32_t usage,
                             uint32_t pool);
D3D8Object* d3d8_surface_new_texlevel(D3D8Object* texture, uint32_t sub_resource, uint32_t width, uint32_t height,
                                      uint32_t format, uint32_t usage, uint32_t pool, uint32_t pitch, uint32_t size,
                                      uint32_t guest_storage);
D3D8Surface* d3d8_surface_of(D3D8Object* object);
void d3d8_surface_storage_gone(D3D8Object* object);
void d3d8_surface_report();
void d3d8_surfaces_reset_for_tests();
}  // namespace vd::d3d8
