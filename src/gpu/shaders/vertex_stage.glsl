// The fixed-function vertex stage shared by the fixed program and the VS 1.1 interpreter:
// position, vertex colours, lighting, shadow inputs and both stages' texture coordinates.
layout(std140, set = 1, binding = 0) uniform VertexState {
  mat4 mvp;
  vec4 viewport;
  uint pretransformed;
  uint has_diffuse;
  uint lighting;
  uint nlights;
  mat4 world;
  vec4 global_ambient;
  vec4 mat_diffuse;
  vec4 mat_ambient;
  vec4 mat_emissive;
  uint has_normal;
  uint color_vertex;
  uint has_specular;
  uint normalize_normals;
  uint diffuse_source;
  uint ambient_source;
  uint emissive_source;
  uint texgen;
  uint programmable;
  uint pad0;
  uint pad1;
  uint pad2;
  mat4 worldview;
  uint texture_transform;
  uint pad3;
  uint pad4;
  uint pad5;
  mat4 texture_matrix;
  uint texgen1;
  uint texture_transform1;
  uvec2 stage1_pad;
  mat4 texture_matrix1;
  vec4 light[40];
  mat4 shadow_unproject;
  uint shadow_enabled;
} vs_state[1];
// Every block is read through an index the compiler cannot see (always 0: one instance,
// first instance 0). A driver that specialises a program on the uniform values its
// branches read (lavapipe does) would otherwise compile a fresh program for every draw
// whose uniforms were pushed anew, and keep each one.
#define vs vs_state[gl_InstanceIndex]

layout(location = 0) out vec4 v_color;
layout(location = 1) out vec2 v_uv;
layout(location = 2) out vec3 v_dir;
layout(location = 3) out vec2 v_uv1;
layout(location = 4) out vec4 v_shadow;
layout(location = 5) out vec3 v_shadow_normal;
layout(location = 6) flat out uint v_state;

vec4 material_source(uint source, vec4 material, vec4 diffuse, vec4 specular) {
  if (vs.color_vertex == 0u) return material;
  if (source == 1u && vs.has_diffuse != 0u) return diffuse;
  if (source == 2u && vs.has_specular != 0u) return specular;
  return material;
}

vec4 lit_colour(vec3 world_pos, vec3 world_normal, vec4 diffuse, vec4 specular) {
  vec4 md = material_source(vs.diffuse_source, vs.mat_diffuse, diffuse, specular);
  vec4 ma = material_source(vs.ambient_source, vs.mat_ambient, diffuse, specular);
  vec4 me = material_source(vs.emissive_source, vs.mat_emissive, diffuse, specular);
  vec3 acc = me.rgb + ma.rgb * vs.global_ambient.rgb;
  vec3 n = world_normal;
  if (vs.normalize_normals != 0u && dot(n, n) > 0.0) n = normalize(n);
  for (uint i = 0u; i < vs.nlights && i < 8u; ++i) {
    vec4 ldiffuse = vs.light[5u * i + 0u];
    vec4 lambient = vs.light[5u * i + 1u];
    vec4 lpos = vs.light[5u * i + 2u];
    vec4 ldir = vs.light[5u * i + 3u];
    vec4 latt = vs.light[5u * i + 4u];
    vec3 l;
    float att = 1.0;
    if (ldir.w == 3.0) {
      l = -normalize(ldir.xyz);
    } else {
      vec3 d = lpos.xyz - world_pos;
      float dist = length(d);
      if (dist > lpos.w) continue;
      l = dist > 0.0 ? d / dist : vec3(0.0, 0.0, 1.0);
      float denom = latt.x + latt.y * dist + latt.z * dist * dist;
      if (denom > 0.0) att = 1.0 / denom;
    }
    acc += ma.rgb * lambient.rgb * att;
    acc += md.rgb * ldiffuse.rgb * max(dot(n, l), 0.0) * att;
  }
  return vec4(min(acc, vec3(1.0)), md.a);
}

void d3d8_vertex_stage(vec4 in_pos, vec4 in_color, vec2 in_uv, vec3 in_normal, vec4 in_specular) {
  v_state = uint(gl_InstanceIndex);
  // Position.
  if (vs.programmable != 0u) {
    gl_Position = in_pos;
  } else if (vs.pretransformed != 0u) {
    float x = (in_pos.x - vs.viewport.x) / vs.viewport.z * 2.0 - 1.0;
    float y = 1.0 - (in_pos.y - vs.viewport.y) / vs.viewport.w * 2.0;
    gl_Position = vec4(x, y, in_pos.z, 1.0);
  } else {
    gl_Position = vs.mvp * vec4(in_pos.xyz, 1.0);
  }

  // Vertex colours arrive as Direct3D colours (B, G, R, A bytes) unless a shader made them.
  vec4 diffuse = vec4(1.0);
  if (vs.has_diffuse != 0u) diffuse = vs.programmable != 0u ? in_color : in_color.zyxw;
  vec4 specular = vec4(1.0);
  if (vs.has_specular != 0u) specular = vs.programmable != 0u ? in_specular : in_specular.zyxw;

  vec3 world_pos = (vs.world * vec4(in_pos.xyz, 1.0)).xyz;
  vec3 world_normal = vs.has_normal != 0u ? mat3(vs.world) * in_normal : vec3(0.0);
  if (vs.lighting != 0u && vs.pretransformed == 0u) v_color = lit_colour(world_pos, world_normal, diffuse, specular);
  else v_color = diffuse;

  // Shadow receiver inputs.
  v_shadow = vec4(0.0);
  v_shadow_normal = vec3(0.0);
  if (vs.shadow_enabled != 0u) {
    if (vs.programmable != 0u) {
      vec4 w = vs.shadow_unproject * gl_Position;
      if (abs(w.w) > 1e-7) v_shadow = vec4(w.xyz / w.w, 1.0);
    } else {
      v_shadow = vec4(world_pos, 1.0);
      if (vs.has_normal != 0u) v_shadow_normal = world_normal;
    }
  }

  // Camera-space position and normal for generated coordinates.
  vec3 cpos = vec3(0.0), cn = vec3(0.0);
  if (vs.texgen != 0u || vs.texgen1 != 0u) {
    cpos = (vs.worldview * vec4(in_pos.xyz, 1.0)).xyz;
    cn = normalize(mat3(vs.worldview) * in_normal);
  }

  // Stage 0.
  vec4 t = vec4(in_uv, 0.0, 1.0);
  if (vs.texgen == 1u) {
    vec3 i = normalize(cpos);
    t = vec4(i - 2.0 * dot(cn, i) * cn, 1.0);
  } else if (vs.texgen == 2u) {
    t = vec4(cn, 1.0);
  } else if (vs.texgen != 0u) {
    t = vec4(cpos, 1.0);
  }
  uint count = vs.texture_transform & 0xffu;
  if (count != 0u) {
    t = vs.texture_matrix * t;
    if ((vs.texture_transform & 256u) != 0u) {
      if (count == 3u && abs(t.z) > 1e-8) t.xy /= t.z;
      if (count == 4u && abs(t.w) > 1e-8) t.xyz /= t.w;
    }
  }
  v_uv = t.xy;
  v_dir = vs.texgen != 0u ? t.xyz : vec3(0.0, 0.0, 1.0);

  // Stage 1 (no reflection vector).
  if (vs.texgen1 == 0u) {
    v_uv1 = in_uv;
  } else {
    vec4 t1 = vs.texgen1 == 2u ? vec4(cn, 1.0) : (vs.texgen1 == 3u ? vec4(cpos, 1.0) : vec4(in_uv, 0.0, 1.0));
    if (vs.texture_transform1 == 2u) t1 = vs.texture_matrix1 * t1;
    v_uv1 = t1.xy;
  }
}
