#version 450
// The shadow caster's fragment program: depth only, with the caster texture's alpha test.
layout(set = 2, binding = 0) uniform sampler2D caster_texture;

layout(std140, set = 3, binding = 0) uniform ShadowCasterPixel {
  uint alpha_test;
  float alpha_ref;
} caster;

layout(location = 1) in vec2 v_uv;

void main() {
  if (caster.alpha_test != 0u && texture(caster_texture, v_uv).a < caster.alpha_ref) discard;
}
