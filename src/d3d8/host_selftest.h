// The --d3d8-selftest battery: its entry point and total, the host Direct3D 8 report, and
// the steps and checks the battery is made of. Each step logs its banner, its failure lines
// and its result line, and answers its number of failed checks (0 passed). Guest thread,
// after the guest heap exists; the drawing and texture steps share one GPU device.
#pragma once

#include <cstdint>

#include "d3d8/direct3d8.h"
#include "d3d8/state.h"

namespace vd::d3d8 {

// The whole battery in order; the total number of failed checks.
int d3d8_host_selftest();
// The Direct3D 8 paragraph of the end-of-run reports.
void d3d8_host_report();

// Interface steps (host_selftest.cpp).
// The caps step's check of a D3DCAPS8 that was pre-filled with 0xAA bytes and then filled
// from `limits`: one failure per wrong dword, and one for all the dwords never written.
int d3d8_caps_check(const D3DCAPS8* caps, const D3D8CapsLimits* limits);
int d3d8_gamma_selftest();
int d3d8_light_selftest();
// A D3DGAMMARAMP at `address`: the identity i * 257, or with `bent` blue entry 128 at 0.
void write_ramp(uint32_t address, int bent);

// Drawing and texture steps, each needing the GPU device.
int d3d8_texture_level_selftest();
int d3d8_cube_selftest();
int d3d8_draw_selftest();
int d3d8_vs_gpu_selftest();
int d3d8_depth_selftest();
int d3d8_fan_selftest();
int d3d8_multistage_counter_selftest();
int d3d8_lighting_selftest();

// The draw step's check of a target holding the red XYZRHW triangle (32,2), (62,62), (2,62)
// on a green clear: 0..3 failures, each logged.
int d3d8_screen_space_pixels_check(const uint32_t* pixels, uint32_t width, uint32_t height);
// The fan step's check of a 64x64 target: how many of the corners (4,4), (59,4), (4,59),
// (59,59) are red (each logged as a corner line when `log_corners`).
int d3d8_fan_corners_red(const uint32_t* pixels, uint32_t width, int log_corners);
// Light 51 written straight into `state`: directional, white, direction (0, 0, 1), range
// 1000, set and enabled.
void d3d8_light_selftest_configure(D3D8State* state);

}  // namespace vd::d3d8
