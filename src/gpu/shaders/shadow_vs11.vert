#version 450
#extension GL_GOOGLE_include_directive : require
// The shadow caster's VS 1.1 program: the interpreter, then the caster matrix on oPos.
layout(std140, set = 1, binding = 0) uniform ShadowCasterState {
  mat4 shadow_mvp;
} caster_state[1];
// Read through an index the compiler cannot see (always 0: one instance, first instance 0),
// as the draw programs' blocks are; the fragment program gets it too.
#define caster caster_state[gl_InstanceIndex]
layout(location = 2) flat out uint v_state;

#include "vs11_core.glsl"

layout(location = 1) out vec2 v_uv;

void main() {
  vs11_run();
  gl_Position = caster.shadow_mvp * vs11_reg[30];
  v_state = uint(gl_InstanceIndex);
  v_uv = vs11_reg[35].xy;
}
