// GpuDraw: one fully resolved draw, built by the Direct3D 8 layer from the game's call and
// its mirrored state, executed by gpu_draw and printed by the draw trace. A plain value:
// zero-filled, built on the caller's stack, drawn, then released with d3d8_release_draw.
//
// Integers are 32-bit unless said otherwise, flags 0 or 1, matrices 16 floats row after
// row in Direct3D's row-vector convention (translation in the fourth row). Buffer and
// texture handles are the resource table's 1-based handles; 0 means none.
//
// What every record that reaches gpu_draw holds: primitive is 1, 2 or 3; stride is not 0;
// position_offset is 0; light_count is at most 8 and 0 when lighting is 0; texture_op is
// 0..4; the stage-0 arguments are 1..4, and so are stage 1's when texture1 is not 0;
// mip_filter is at most 2 and min_filter 1..3 (stage 1 too when on); src_blend and
// dest_blend are 1..10 whenever blend is 1; depth_func is 1..8. gpu_draw still checks
// them, since a record can be built by hand.
#pragma once

#include <cstdint>

#include "gpu/shader_interface.h"

namespace vd::gpu {

inline constexpr int kGpuDrawMaxLights = 8;

enum GpuPrimitive : uint32_t { kGpuTriangleList = 1, kGpuTriangleStrip = 2, kGpuLineList = 3 };
enum GpuLightType : int32_t { kGpuLightPoint = 1, kGpuLightSpot = 2, kGpuLightDirectional = 3 };

// The parts of a Direct3D light that reach the renderer (no specular, falloff or cone).
struct GpuLight {
  int32_t type;
  float diffuse[4];
  float ambient[4];
  float position[3];   // world space
  float direction[3];  // world space
  float range;
  float attenuation0, attenuation1, attenuation2;
};

struct GpuDraw {
  // Vertices and indices.
  uint32_t vertex_buffer;
  uint32_t owns_vertex_buffer;  // vertex_buffer was made for this draw; released with it
  uint32_t stride;
  uint32_t first_vertex;
  uint32_t index_buffer;  // 0: not indexed
  uint32_t index_32bit;
  uint32_t first_index;
  int32_t base_vertex;
  uint32_t primitive;  // GpuPrimitive
  uint32_t primitive_count;
  int32_t position_offset;  // negative: no position (refused)
  uint32_t pretransformed;  // XYZRHW screen-space vertices
  uint32_t programmable;    // vertices come out of a vertex shader
  const GpuVsProgram* vs_program;  // the interpreter program when it runs on the GPU; not owned
  const float* vs_constants;       // 256 x 4 floats with vs_program; not owned
  int32_t diffuse_offset, specular_offset, texcoord_offset, normal_offset;  // -1: absent

  // Transforms and lighting.
  float mvp[16];    // World x View x Projection
  float world[16];
  uint32_t lighting;
  uint32_t color_vertex;
  uint32_t normalize_normals;
  uint32_t diffuse_source, ambient_source, emissive_source;  // 0 material, 1 diffuse, 2 specular
  int32_t light_count;
  float global_ambient[4];
  float mat_diffuse[4], mat_ambient[4], mat_emissive[4];
  GpuLight lights[kGpuDrawMaxLights];

  // Stage 0.
  uint32_t texture0;
  uint32_t tex0_width, tex0_height;
  uint32_t tex0_format;
  uint32_t tex0_levels;
  uint32_t tex0_faces;
  uint32_t tex0_uploads;
  uint64_t tex0_level_mask;
  uint64_t tex0_hash;  // FNV-1a of the last level-0 upload
  uint64_t tex0_revision;
  uint32_t tex0_info_valid;
  uint32_t tex0_base_present;
  uint32_t texture_op;  // 0 untextured, 1 modulate, 2 select arg 1, 3 add, 4 select arg 2
  uint32_t texgen;      // 0 own coordinates, 1 reflection, 2 camera normal, 3 camera position
  float worldview[16];
  uint32_t texture_transform;  // 0 off, 1..4 coordinates, +256 projected
  float texture_matrix[16];
  int32_t color_arg1, color_arg2;  // 1 diffuse, 2 texture, 3 texture factor, 4 current
  uint32_t alpha_op;               // 0 disable, 1 modulate, 2 select arg 1, 3 add
  int32_t alpha_arg1, alpha_arg2;
  float tfactor[4];
  uint32_t clamp;
  uint32_t point;
  uint32_t mip_filter;  // 0 none, 1 point, 2 linear
  float lod_bias;
  uint32_t min_filter;  // 1 point, 2 linear, 3 anisotropic
  uint32_t max_anisotropy;

  // Stage 1 (off when texture1 is 0).
  uint32_t texture1;
  uint32_t stage1_color_op;
  int32_t stage1_color_arg1, stage1_color_arg2;
  uint32_t stage1_alpha_op;
  int32_t stage1_alpha_arg1, stage1_alpha_arg2;
  uint32_t texgen1;
  uint32_t texture_transform1;
  float texture_matrix1[16];
  uint32_t clamp1;
  uint32_t point1;
  uint32_t mip_filter1;
  float lod_bias1;
  uint32_t min_filter1;
  uint32_t max_anisotropy1;

  // Output state.
  uint32_t blend;
  uint32_t src_blend, dest_blend;  // GpuBlend
  uint32_t depth_test;
  uint32_t depth_write;
  uint32_t depth_func;  // Direct3D comparison 1 (never) .. 8 (always)
  uint32_t depth_bias;
  uint32_t stencil_enable;
  uint32_t stencil_fail, stencil_zfail, stencil_pass;
  uint32_t stencil_func;
  uint32_t stencil_ref, stencil_mask, stencil_write_mask;
  uint32_t color_write_mask;  // bit 0 red .. bit 3 alpha
  uint32_t cull;              // 1 none, 2 clockwise, 3 counter-clockwise
  uint32_t alpha_test;
  float alpha_ref;  // 0..1
};

}  // namespace vd::gpu

// Draws one record inside the open frame: 1 drawn (or skipped by the draw trace), 0 refused.
int gpu_draw(const vd::gpu::GpuDraw* draw);
// Destroys a vertex buffer made for this draw, then clears vertex_buffer and
// owns_vertex_buffer. Called after every gpu_draw, whatever it answered.
void d3d8_release_draw(vd::gpu::GpuDraw* draw);
