#version 450
// The shadow caster's fixed vertex program: the caster matrix of one cascade.
layout(std140, set = 1, binding = 0) uniform ShadowCasterState {
  mat4 shadow_mvp;
} caster_state[1];
// Read through an index the compiler cannot see (always 0: one instance, first instance 0),
// as the draw programs' blocks are; the fragment program gets it too.
#define caster caster_state[gl_InstanceIndex]
layout(location = 2) flat out uint v_state;

layout(location = 0) in vec4 in_pos;
layout(location = 1) in vec2 in_uv;
layout(location = 1) out vec2 v_uv;

void main() {
  gl_Position = caster.shadow_mvp * in_pos;
  v_state = uint(gl_InstanceIndex);
  v_uv = in_uv;
}
