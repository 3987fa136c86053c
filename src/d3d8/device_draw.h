// The device's state, shader and draw methods (their vtable slots) and their censuses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "d3d8/com.h"

void d3d8_device_draw_methods(D3D8MethodFn* table);
// Destroys the DrawPrimitiveUP staging buffer (with the device).
void d3d8_device_draw_release();
uint32_t d3d8_up_capacity();
// Counts one draw the renderer accepted.
void d3d8_device_count_draw();
// CreateVertexShader's reads: the declaration and the function copied out of guest memory
// page by page (an unreadable page ends the stream unterminated), then d3d8_vs_create.
uint32_t d3d8_vs_create_guest(uint32_t declaration, uint32_t function, uint32_t usage);
size_t d3d8_vertex_shader_binding_line(char* buffer, size_t size);
size_t d3d8_vsconst_caller_line(char* buffer, size_t size);
void d3d8_vertex_shader_binding_report();
void d3d8_vsconst_caller_report();

namespace vd::d3d8 {
void d3d8_device_draw_reset_for_tests();
}  // namespace vd::d3d8
