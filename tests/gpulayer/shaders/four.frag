#version 450
// The renderer's sampler layout: 2D, cube, 2D, depth comparison; weights pick the mix.
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_color;
layout(set = 2, binding = 0) uniform sampler2D tex0;
layout(set = 2, binding = 1) uniform samplerCube texcube;
layout(set = 2, binding = 2) uniform sampler2D tex1;
layout(set = 2, binding = 3) uniform sampler2DShadow shadow_map;
layout(set = 3, binding = 0) uniform Mix { vec4 weights; vec4 dir; vec4 ref; };
void main() {
  float lit = texture(shadow_map, vec3(v_uv, ref.x));
  o_color = texture(tex0, v_uv) * weights.x + texture(texcube, dir.xyz) * weights.y +
            texture(tex1, v_uv) * weights.z + vec4(lit, lit, lit, 1.0) * weights.w;
}
