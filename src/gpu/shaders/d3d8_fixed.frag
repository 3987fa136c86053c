#version 450
// The Direct3D 8 fixed-function fragment program: two texture stages of the combiner,
// the shadow receiver's visibility and the alpha test.
layout(location = 0) in vec4 v_color;
layout(location = 1) in vec2 v_uv;
layout(location = 2) in vec3 v_dir;
layout(location = 3) in vec2 v_uv1;
layout(location = 4) in vec4 v_shadow;
layout(location = 5) in vec3 v_shadow_normal;
layout(location = 6) flat in uint v_state;
layout(location = 0) out vec4 o_color;

layout(set = 2, binding = 0) uniform sampler2D tex0;
layout(set = 2, binding = 1) uniform samplerCube texcube;
layout(set = 2, binding = 2) uniform sampler2D tex1;
layout(set = 2, binding = 3) uniform sampler2DShadow shadow_map;

layout(std140, set = 3, binding = 0) uniform PixelState {
  uint texture_op;
  uint alpha_test;
  float alpha_ref;
  uint is_cube;
  int color_arg1;
  int color_arg2;
  uint alpha_op;
  int alpha_arg1;
  int alpha_arg2;
  vec4 tfactor;
  uint stage1_enabled;
  uint stage1_color_op;
  int stage1_color_arg1;
  int stage1_color_arg2;
  uint stage1_alpha_op;
  int stage1_alpha_arg1;
  int stage1_alpha_arg2;
  uint stage1_pad;
  uint shadow_enabled;
  float shadow_darkness;
  uint shadow_pad0;
  uint shadow_pad1;
  vec4 shadow_depth_plane;
  vec4 shadow_light;
  vec4 shadow_step;
  vec4 shadow_cascade[4];
  mat4 shadow_vp[4];
} ps_state[1];
// Read through the vertex stage's index (always 0), which the compiler cannot see: a driver
// that specialises a program on the uniform values its branches read would otherwise
// compile a fresh program for every draw.
#define ps ps_state[v_state]

// 0 (or above 3) the diffuse colour, 1 the texel, 2 the texture factor, 3 current.
vec4 combiner_arg(int code, vec4 texel, vec4 current) {
  if (code == 1) return texel;
  if (code == 2) return ps.tfactor;
  if (code == 3) return current;
  return v_color;
}

vec4 combine(uint op, vec4 a1, vec4 a2) {
  if (op == 1u) return a1 * a2;
  if (op == 2u) return a1;
  if (op == 3u) return vec4(a1.rgb + a2.rgb, a1.a);
  if (op == 4u) return a2;
  return a1;
}

float cascade_visibility(int c, vec3 world, vec3 n, float facing, out float known) {
  vec4 cascade = ps.shadow_cascade[c];
  vec3 offset_pos = world + n * (cascade.w * (1.0 - facing));
  vec3 s = (ps.shadow_vp[c] * vec4(offset_pos, 1.0)).xyz;
  vec2 uv = vec2(s.x * 0.5 + 0.5, 0.5 - s.y * 0.5);
  if (!(uv.x > 0.0 && uv.x < 1.0 && uv.y > 0.0 && uv.y < 1.0 && s.z > 0.0 && s.z < 1.0)) {
    known = 0.0;
    return 1.0;
  }
  float t = ps.shadow_light.w;
  vec2 tile = vec2(float(c & 1), float(c >> 1));
  float sum = 0.0;
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      vec2 tap = clamp(uv + vec2(float(x), float(y)) * ps.shadow_step[c], t, 1.0 - t);
      sum += textureLod(shadow_map, vec3((tile + tap) * 0.5, s.z - cascade.z), 0.0);
    }
  }
  known = 1.0;
  return sum / 9.0;
}

float shadow_visibility() {
  if (ps.shadow_enabled == 0u || v_shadow.w <= 0.0) return 1.0;
  vec3 world = v_shadow.xyz;
  float depth = dot(vec4(world, 1.0), ps.shadow_depth_plane);
  int c = -1;
  for (int i = 0; i < 4; ++i) {
    if (ps.shadow_cascade[i].x > depth) {
      c = i;
      break;
    }
  }
  if (c < 0) return 1.0;
  vec3 n = length(v_shadow_normal) > 1e-4 ? normalize(v_shadow_normal) : vec3(0.0);
  float facing = clamp(dot(n, -ps.shadow_light.xyz), 0.0, 1.0);
  float known = 0.0;
  float v = cascade_visibility(c, world, n, facing, known);
  if (known == 0.0) return 1.0;
  vec4 split = ps.shadow_cascade[c];
  float blend = clamp((depth - split.y) / (split.x - split.y), 0.0, 1.0);
  if (blend > 0.0) {
    float v_next = 1.0, known_next = 1.0;
    if (c < 3) v_next = cascade_visibility(c + 1, world, n, facing, known_next);
    v = mix(v, v_next, blend * known_next);
  }
  return 1.0 - ps.shadow_darkness * (1.0 - v);
}

void main() {
  vec4 current = v_color;
  if (ps.texture_op != 0u) {
    vec4 texel = ps.is_cube != 0u ? texture(texcube, v_dir) : texture(tex0, v_uv);
    vec4 c1 = combiner_arg(ps.color_arg1, texel, current);
    vec4 c2 = combiner_arg(ps.color_arg2, texel, current);
    vec4 a1 = combiner_arg(ps.alpha_arg1, texel, current);
    vec4 a2 = combiner_arg(ps.alpha_arg2, texel, current);
    current = vec4(combine(ps.texture_op, c1, c2).rgb, combine(ps.alpha_op, a1, a2).a);
  }
  if (ps.stage1_enabled != 0u) {
    vec4 texel = texture(tex1, v_uv1);
    vec4 c1 = combiner_arg(ps.stage1_color_arg1, texel, current);
    vec4 c2 = combiner_arg(ps.stage1_color_arg2, texel, current);
    vec4 a1 = combiner_arg(ps.stage1_alpha_arg1, texel, current);
    vec4 a2 = combiner_arg(ps.stage1_alpha_arg2, texel, current);
    current = vec4(combine(ps.stage1_color_op, c1, c2).rgb, combine(ps.stage1_alpha_op, a1, a2).a);
  }
  current.rgb *= shadow_visibility();
  if (ps.alpha_test != 0u && current.a < ps.alpha_ref) discard;
  o_color = current;
}
