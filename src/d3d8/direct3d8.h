// d3d8.dll!Direct3DCreate8 and the one IDirect3D8: a single adapter with a fixed mode list,
// format checks from fixed sets, a fixed capability block, and CreateDevice. Nothing is
// probed from the host GPU. Armed by --d3d8; unarmed, the import stays missing.
#pragma once

#include <cstdint>

#include "d3d8/com.h"

struct X86pCpu;

struct D3D8CapsLimits {
  uint32_t max_texture_size;
  uint32_t max_volume_extent;
  uint32_t max_anisotropy;
  uint32_t max_simultaneous_textures;
};

inline constexpr int kD3dCapsDwords = 53;
// The guest-visible D3DCAPS8: 53 dwords (floats stored by their bits).
struct D3DCAPS8 {
  uint32_t dw[kD3dCapsDwords];
};
static_assert(sizeof(D3DCAPS8) == 212);

inline constexpr uint32_t kD3dSdkVersion = 220;

void d3d8_caps_limits_default(D3D8CapsLimits* limits);
void d3d8_caps_fill(D3DCAPS8* caps, uint32_t adapter, uint32_t device_type, const D3D8CapsLimits* limits);
void d3d8_caps_dump(const D3DCAPS8* caps, const char* source);
// The name of caps dword i.
const char* d3d8_caps_field_name(int i);
// Number of display sizes (9, or 10 with a published seed), fixed at its first call.
int nmodes();
void d3d8_d3d_install();
void imp_d3d8_Direct3DCreate8(X86pCpu* cpu);
int d3d8_the_direct3d8_refs();
int d3d8_the_direct3d8_addref();
void d3d8_the_direct3d8_ensure();

namespace vd::d3d8 {
void d3d8_host_enable();
int d3d8_host_enabled();
uint32_t d3d8_the_direct3d8();
// The guest-visible checks of IDirect3D8 (0 or NOTAVAILABLE).
uint32_t d3d8_check_device_format(uint32_t format);
uint32_t d3d8_check_depth_stencil_match(uint32_t render_target_format, uint32_t depth_format);
// Forgets the object, the arming, the mode count and the dumps (tests only).
void d3d8_direct3d8_reset_for_tests();
// Everything of the host Direct3D 8 back to the start of a run (tests only; the thunk table
// is cleared by the caller).
void d3d8_reset_for_tests();
}  // namespace vd::d3d8
