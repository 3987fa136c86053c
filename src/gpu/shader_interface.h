// What the renderer's embedded draw programs read: the uniform blocks (byte for byte as
// the GLSL declares them), the vertex-shader interpreter's program block and input layout,
// the blend factor numbers and the shadow sample a receiver gets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd::gpu {

// Blend factors as the draw record carries them.
enum GpuBlend : uint32_t {
  kGpuBlendZero = 1,
  kGpuBlendOne = 2,
  kGpuBlendSrcAlpha = 3,
  kGpuBlendInvSrcAlpha = 4,
  kGpuBlendSrcColor = 5,
  kGpuBlendInvSrcColor = 6,
  kGpuBlendDestAlpha = 7,
  kGpuBlendInvDestAlpha = 8,
  kGpuBlendDestColor = 9,
  kGpuBlendInvDestColor = 10,
};

// How one interpreter input register is fed from the vertex.
enum GpuVsInputType : uint8_t {
  kGpuVsInputNone = 0,
  kGpuVsInputFloat1 = 1,
  kGpuVsInputFloat2 = 2,
  kGpuVsInputFloat3 = 3,
  kGpuVsInputFloat4 = 4,
  kGpuVsInputColor = 5,   // a Direct3D colour: bytes B, G, R, A, normalised
  kGpuVsInputUbyte4 = 6,  // four unsigned bytes
};

inline constexpr uint32_t kGpuVsInputs = 16;
inline constexpr uint32_t kGpuVsMaxInstructions = 128;
inline constexpr uint32_t kGpuVsConstants = 256;

struct GpuVsInputLayout {
  uint8_t type[kGpuVsInputs];
  uint16_t offset[kGpuVsInputs];
};
static_assert(sizeof(GpuVsInputLayout) == 48);

// Vertex uniform slot 1 of the interpreter. One instruction is four words: word 0 op code
// (bits 0..7), write mask (bits 8..11), destination register (bits 16..31); words 1..3 the
// sources a, b, c: register (bits 0..8), swizzle (bits 9..16, two bits a component),
// negate (bit 17), relative to a0.x (bit 18). Registers are numbered 0..11 r0..r11,
// 12..28 v0..v16, 29 a0, 30 oPos, 31 oFog, 32 oPts, 33 oD0, 34 oD1, 35..42 oT0..oT7, and
// 43 + n is constant c[n].
struct Vs11Program {
  uint32_t insn[kGpuVsMaxInstructions][4];
  uint32_t input_type[4][4];  // input register i's type in word i
  uint32_t info[4];           // x: instruction count
};
static_assert(sizeof(Vs11Program) == 2128);
static_assert(offsetof(Vs11Program, input_type) == 2048);
static_assert(offsetof(Vs11Program, info) == 2112);

// Vertex uniform slot 2 of the interpreter.
struct Vs11Constants {
  float c[kGpuVsConstants][4];
};
static_assert(sizeof(Vs11Constants) == 4096);

// A translated VS 1.1 program with the vertex layout it reads.
struct GpuVsProgram {
  Vs11Program program;
  GpuVsInputLayout layout;
};

inline constexpr uint32_t kGpuVsRegOPos = 30, kGpuVsRegOD0 = 33, kGpuVsRegOT0 = 35, kGpuVsRegConst = 43;

// Vertex uniform slot 0 of the draw programs (1216 bytes). Matrices as the Direct3D
// layer gives them; the programs read them column-major, so their matrix-times-vector
// product is Direct3D's vector times matrix.
struct VertexState {
  float mvp[16];
  float viewport[4];
  uint32_t pretransformed, has_diffuse, lighting, nlights;
  float world[16];
  float global_ambient[4], mat_diffuse[4], mat_ambient[4], mat_emissive[4];
  uint32_t has_normal, color_vertex, has_specular, normalize_normals;
  uint32_t diffuse_source, ambient_source, emissive_source, texgen;
  uint32_t programmable, pad0[3];
  float worldview[16];
  uint32_t texture_transform, pad1[3];
  float texture_matrix[16];
  uint32_t texgen1, texture_transform1, stage1_pad[2];
  float texture_matrix1[16];
  float light[40][4];
  float shadow_unproject[16];
  uint32_t shadow_enabled, pad2[3];
};
static_assert(offsetof(VertexState, viewport) == 64);
static_assert(offsetof(VertexState, pretransformed) == 80);
static_assert(offsetof(VertexState, nlights) == 92);
static_assert(offsetof(VertexState, world) == 96);
static_assert(offsetof(VertexState, global_ambient) == 160);
static_assert(offsetof(VertexState, mat_emissive) == 208);
static_assert(offsetof(VertexState, has_normal) == 224);
static_assert(offsetof(VertexState, texgen) == 252);
static_assert(offsetof(VertexState, programmable) == 256);
static_assert(offsetof(VertexState, worldview) == 272);
static_assert(offsetof(VertexState, texture_transform) == 336);
static_assert(offsetof(VertexState, texture_matrix) == 352);
static_assert(offsetof(VertexState, texgen1) == 416);
static_assert(offsetof(VertexState, stage1_pad) == 424);
static_assert(offsetof(VertexState, texture_matrix1) == 432);
static_assert(offsetof(VertexState, light) == 496);
static_assert(offsetof(VertexState, shadow_unproject) == 1136);
static_assert(offsetof(VertexState, shadow_enabled) == 1200);
inline constexpr uint32_t kVertexStateBytes = 1216;
static_assert(sizeof(VertexState) == kVertexStateBytes);

// The shadow receiver block: the tail of PixelState from shadow_enabled on.
struct GpuShadowBlock {
  uint32_t shadow_enabled;
  float shadow_darkness;
  uint32_t shadow_pad0, shadow_pad1;
  float shadow_depth_plane[4];
  float shadow_light[4];
  float shadow_step[4];
  float shadow_cascade[4][4];
  float shadow_vp[4][16];
};
static_assert(sizeof(GpuShadowBlock) == 384);

// Fragment uniform slot 0 of the fixed fragment program (480 bytes).
struct PixelState {
  uint32_t texture_op, alpha_test;
  float alpha_ref;
  uint32_t is_cube;
  int32_t color_arg1, color_arg2;
  uint32_t alpha_op;
  int32_t alpha_arg1, alpha_arg2;
  uint32_t pad0[3];
  float tfactor[4];
  uint32_t stage1_enabled, stage1_color_op;
  int32_t stage1_color_arg1, stage1_color_arg2;
  uint32_t stage1_alpha_op;
  int32_t stage1_alpha_arg1, stage1_alpha_arg2;
  uint32_t stage1_pad;
  GpuShadowBlock shadow;
};
static_assert(offsetof(PixelState, color_arg1) == 16);
static_assert(offsetof(PixelState, alpha_arg2) == 32);
static_assert(offsetof(PixelState, tfactor) == 48);
static_assert(offsetof(PixelState, stage1_enabled) == 64);
static_assert(offsetof(PixelState, stage1_alpha_arg2) == 88);
static_assert(offsetof(PixelState, shadow) == 96);
static_assert(offsetof(PixelState, shadow.shadow_depth_plane) == 112);
static_assert(offsetof(PixelState, shadow.shadow_light) == 128);
static_assert(offsetof(PixelState, shadow.shadow_step) == 144);
static_assert(offsetof(PixelState, shadow.shadow_cascade) == 160);
static_assert(offsetof(PixelState, shadow.shadow_vp) == 224);
inline constexpr uint32_t kPixelStateBytes = 480;
static_assert(sizeof(PixelState) == kPixelStateBytes);

// What one draw receives from the shadow maps.
struct GpuShadowSample {
  uint32_t enabled;
  float shadow_unproject[16];
  GpuShadowBlock block;
};

}  // namespace vd::gpu
