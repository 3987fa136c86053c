#version 450
// The shadow caster's fragment program: depth only, with the caster texture's alpha test.
layout(set = 2, binding = 0) uniform sampler2D caster_texture;

layout(std140, set = 3, binding = 0) uniform ShadowCasterPixel {
  uint alpha_test;
  float alpha_ref;
} caster_state[1];
// Read through the vertex program's index (always 0), which the compiler cannot see: a
// driver that specialises a program on the uniform values its branches read would otherwise
// compile a fresh one for every caster draw.
layout(location = 2) flat in uint v_state;
#define caster caster_state[v_state]

layout(location = 1) in vec2 v_uv;

void main() {
  if (caster.alpha_test != 0u && texture(caster_texture, v_uv).a < caster.alpha_ref) discard;
}
