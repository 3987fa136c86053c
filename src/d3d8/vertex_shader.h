// Vertex shaders 1.1: the created shaders behind generation-tagged handles and the vertex
// source of a draw that uses one.
#pragma once

#include <cstdint>

#include "d3d8/draw.h"

uint32_t d3d8_vs_create(const uint32_t* declaration, const uint32_t* function, uint32_t usage);
struct D3D8VertexShader;
D3D8VertexShader* d3d8_vs_get(uint32_t handle, const char* caller);
int d3d8_vs_delete(uint32_t handle);
void d3d8_vs_reset();
const uint32_t* d3d8_vs_declaration(const D3D8VertexShader* shader, uint32_t* bytes);
const uint32_t* d3d8_vs_function(const D3D8VertexShader* shader, uint32_t* bytes);
void d3d8_vs_beat_report();
void d3d8_vs_report();

namespace vd::d3d8 {
int d3d8_vs_draw_source(const D3D8State* state, const D3D8DrawRequest* request, vd::gpu::GpuDraw* draw);
}  // namespace vd::d3d8
