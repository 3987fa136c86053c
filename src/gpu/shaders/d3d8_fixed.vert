#version 450
#extension GL_GOOGLE_include_directive : require
// The Direct3D 8 fixed-function vertex program.
layout(location = 0) in vec4 in_pos;
layout(location = 1) in vec4 in_color;
layout(location = 2) in vec2 in_uv;
layout(location = 3) in vec3 in_normal;
layout(location = 4) in vec4 in_specular;

#include "vertex_stage.glsl"

void main() { d3d8_vertex_stage(in_pos, in_color, in_uv, in_normal, in_specular); }
