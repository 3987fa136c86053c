// The frame table: a diagnostic that lists every draw of one frame as the build hands it
// over (where its vertices land on an 800x600 screen, their spread, how many are behind the
// camera, an estimate of the fixed-function lighting), optionally writes that frame's
// object-space vertices to an OBJ file, and checks the vertex-shader constants for bone
// matrices. Armed by F9, SIGUSR1 or VD_FRAME_TABLE; it never changes a draw. The build's
// calls (frame_table_note, d3d8_frame_table_constant_probe) are declared in d3d8/draw.h.
// Guest thread only.
#pragma once

#include <cstdint>

#include "d3d8/draw.h"

// Arms the table for the next frame that draws anything, bypassing the scene gate and the
// draw-count minimum (the event pump on an F9 key-down; the next draw after a SIGUSR1).
void d3d8_frame_table_arm();
// Start-up: makes sure SIGUSR1 reaches the frame table (the interrupt waiter takes it and
// sets the arming flag that the next draw reads).
void d3d8_frame_table_install_signal();

namespace vd::d3d8 {

// What arming does (d3d8_frame_table_arm, in frame_table_arm.cpp, only calls it: a program
// that stands in for the F9 entry point still links the table).
void frame_table_arm_now();

// The listing row of one vertex-shader draw, its vertices run through the CPU executor.
void d3d8_vs_frame_row(unsigned long draw_number, const D3D8State* state, const D3D8DrawRequest* request,
                       const vd::gpu::GpuDraw* draw);
// Red, green and blue that a vertex gives one material component: with a source of 1 or 2
// whose vertex element exists and color_vertex set, the vertex's diffuse or specular
// colour; otherwise the material colour. `vertex` may be null (the material colour).
void d3d8_frame_material_rgb(const vd::gpu::GpuDraw* draw, uint32_t source, const uint8_t* vertex,
                             const float material[4], float out[3]);
// The bone-matrix probe over 256 constants (4 floats each) from register `first`: logs what
// it finds (and writes VD_VSCONST) and answers the highest count of rigid bones.
int constants_probe(const float* constants, int first);
// Forgets the listing, the switches read once and the OBJ file (tests only).
void d3d8_frame_table_reset_for_tests();

}  // namespace vd::d3d8
