// The one IDirect3DDevice8: creation on the GPU renderer, the device record with the live
// state mirror, the frame methods (BeginScene opens the renderer's frame, Clear passes the
// clear, Present closes it), the back buffer, render target and depth surfaces, gamma
// ramps (recorded, not applied), the queries, the thunk leaves, the live back-buffer size
// change, the counters and the report. One device per run: after its release no second
// one is made.
#pragma once

#include <cstddef>
#include <cstdint>

#include "d3d8/com.h"
#include "d3d8/direct3d8.h"
#include "d3d8/state.h"

struct D3DDEVICE_CREATION_PARAMETERS {
  uint32_t adapter, device_type, focus_window, behavior_flags;
};
struct D3DPRESENT_PARAMETERS {
  uint32_t back_buffer_width, back_buffer_height, back_buffer_format, back_buffer_count;
  uint32_t multisample_type, swap_effect, device_window, windowed;
  uint32_t enable_auto_depth_stencil, auto_depth_stencil_format, flags;
  uint32_t refresh_rate, presentation_interval;
};
static_assert(sizeof(D3DDEVICE_CREATION_PARAMETERS) == 16);
static_assert(sizeof(D3DPRESENT_PARAMETERS) == 52);

inline constexpr uint32_t kD3dCreateSoftwareVertexProcessing = 0x40;

void d3d8_device_install();
D3D8Object* d3d8_device_create(uint32_t adapter, uint32_t device_type, uint32_t focus_window, uint32_t behavior_flags,
                               const D3DPRESENT_PARAMETERS* present);
D3D8State* d3d8_device_state();
int d3d8_device_counts(uint64_t* scenes, uint64_t* presents, uint64_t* clears, uint64_t* draws);
uint32_t d3d8_device_gamma_curved();
// Draws whose bound texture did not resolve to a GPU texture (the texture stages' count).
uint64_t d3d8_device_texture_unresolved(uint64_t* count);
void d3d8_device_report();
// The device object (null before the first CreateDevice), its back buffer and depth surface.
D3D8Object* d3d8_device_object();
D3D8Object* d3d8_device_backbuffer();
D3D8Object* d3d8_device_depth();

namespace vd::d3d8 {
void d3d8_leaf_methods_install();
void d3d8_live_resolution_bind(D3DPRESENT_PARAMETERS* present, D3D8Object* backbuffer, D3D8Object* depth,
                               D3D8State* state);
void d3d8_live_resolution_unbind();
int d3d8_live_resolution_apply(uint32_t width, uint32_t height, char* message, int message_size);
// Forgets the device (tests only; a destroyed GPU device stays destroyed).
void d3d8_device_reset_for_tests();
}  // namespace vd::d3d8
