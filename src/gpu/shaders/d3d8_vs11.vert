#version 450
#extension GL_GOOGLE_include_directive : require
// The VS 1.1 interpreter's draw program: run the translated program, then the vertex
// stage with oPos as the clip-space position, oD0 as the colour and oT0 as the coordinate.
#include "vs11_core.glsl"
#include "vertex_stage.glsl"

void main() {
  vs11_run();
  d3d8_vertex_stage(vs11_reg[30], vs11_reg[33], vs11_reg[35].xy, vs11_reg[30].xyz, vs11_reg[30]);
}
