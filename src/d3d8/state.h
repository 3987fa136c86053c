// The device's host-side copy of every piece of Direct3D 8 state the game sets, its bounded
// accessors, the three binding setters and their reference rule, the state blocks that
// copy the whole record, and their reports. One device, so one live D3D8State (held by the
// device record); state blocks hold further copies. Guest thread only.
#pragma once

#include <cstdint>

#include "d3d8/com.h"

// Guest-visible Direct3D 8 structures, 32-bit fields.
struct D3DMATRIX {
  float m[16];
};
struct D3DCOLORVALUE {
  float r, g, b, a;
};
struct D3DMATERIAL8 {
  D3DCOLORVALUE diffuse, ambient, specular, emissive;
  float power;
};
struct D3DVECTOR {
  float x, y, z;
};
struct D3DLIGHT8 {
  uint32_t type;
  D3DCOLORVALUE diffuse, specular, ambient;
  D3DVECTOR position, direction;
  float range, falloff, attenuation0, attenuation1, attenuation2, theta, phi;
};
struct D3DVIEWPORT8 {
  uint32_t x, y, width, height;
  float min_z, max_z;
};
static_assert(sizeof(D3DMATRIX) == 64);
static_assert(sizeof(D3DMATERIAL8) == 68);
static_assert(sizeof(D3DLIGHT8) == 104);
static_assert(sizeof(D3DVIEWPORT8) == 24);

struct D3D8SetValue {
  uint32_t set;
  uint32_t value;
};
struct D3D8StreamBinding {
  uint32_t vertex_buffer;
  uint32_t stride;
};

inline constexpr uint32_t kD3d8RenderStates = 256;
inline constexpr uint32_t kD3d8Stages = 8;
inline constexpr uint32_t kD3d8StageStates = 32;
inline constexpr uint32_t kD3d8Transforms = 260;
inline constexpr uint32_t kD3d8Lights = 256;
inline constexpr uint32_t kD3d8Streams = 16;
inline constexpr uint32_t kD3d8VsConstants = 256;
inline constexpr uint32_t kD3dTsWorld = 256;

// The fields every draw and every binding setter reads come first, in one cache line: the
// shader, the index buffer and base, the stage textures and stream 0.
struct D3D8State {
  uint32_t vertex_shader;
  uint32_t index_buffer;
  uint32_t base_vertex_index;
  uint32_t pixel_shader;
  uint32_t textures[kD3d8Stages];
  D3D8StreamBinding streams[kD3d8Streams];
  D3D8SetValue render[kD3d8RenderStates];
  D3D8SetValue stage[kD3d8Stages][kD3d8StageStates];
  D3DMATRIX transforms[kD3d8Transforms];
  uint32_t transform_set[kD3d8Transforms];
  D3DMATERIAL8 material;
  uint32_t material_set;
  D3DLIGHT8 lights[kD3d8Lights];
  uint32_t light_set[kD3d8Lights];
  uint32_t light_enable[kD3d8Lights];
  float vs_constants[kD3d8VsConstants][4];
  D3DVIEWPORT8 viewport;
  uint32_t viewport_set;
};

// The bindings that hold references: the index buffer, the 16 streams' vertex buffers, the
// 8 stage textures.
struct D3D8BoundObjects {
  uint32_t index_buffer;
  uint32_t streams[kD3d8Streams];
  uint32_t textures[kD3d8Stages];
};

inline constexpr int SB_MAX = 32;
inline constexpr uint32_t kD3dSbtAll = 1;

// The parts of the device state that the draw derives products from and keeps until the
// part changes. Every writer of the device's state names the parts it wrote to
// d3d8_state_changed: the setters, state-block apply, reset, and anyone writing the record
// directly. A part's generation counts its changes.
enum : uint32_t {
  kD3d8ChangedRender = 1u << 0,      // render states
  kD3d8ChangedStage = 1u << 1,       // texture stage states
  kD3d8ChangedTransforms = 1u << 2,  // every transform but the world matrix
  kD3d8ChangedLights = 1u << 3,      // lights and their enables
  kD3d8ChangedMaterial = 1u << 4,
  kD3d8ChangedAll = (1u << 5) - 1,
};
struct D3D8StateGenerations {
  uint64_t render, stage, transforms, lights, material;
};
void d3d8_state_changed(uint32_t parts);
extern D3D8StateGenerations g_d3d8_state_generations;

void d3d8_state_reset(D3D8State* state);
int d3d8_state_set_render(D3D8State* state, uint32_t index, uint32_t value);
int d3d8_state_get_render(const D3D8State* state, uint32_t index, uint32_t* value);
int d3d8_state_set_stage(D3D8State* state, uint32_t stage, uint32_t type, uint32_t value);
int d3d8_state_get_stage(const D3D8State* state, uint32_t stage, uint32_t type, uint32_t* value);
const char* d3d8_render_state_name(uint32_t value);
void d3d8_state_report(const D3D8State* state);

int d3d8_sb_create(uint32_t type, const D3D8State* state, uint32_t* token);
int d3d8_sb_capture(uint32_t token, const D3D8State* state);
int d3d8_sb_apply(uint32_t token, D3D8State* state);
int d3d8_sb_delete(uint32_t token);
void d3d8_sb_report();

// The objects a draw takes from stream 0, the index buffer and stage 0 (null: none, or no
// host object): for the device's state, as their setters resolved them.
D3D8Object* d3d8_bound_vertex_buffer(const D3D8State* state);
D3D8Object* d3d8_bound_index_buffer(const D3D8State* state);
D3D8Object* d3d8_bound_texture0(const D3D8State* state);

void d3d8_bound_objects_snapshot(D3D8BoundObjects* out, const D3D8State* state);
void d3d8_bound_objects_follow(const D3D8State* state, const D3D8BoundObjects* snapshot);

// Device methods of the bindings and state blocks.
void d3d8_dev_SetTexture(D3D8Object* self, X86pCpu* cpu);
void d3d8_dev_SetStreamSource(D3D8Object* self, X86pCpu* cpu);
void d3d8_dev_SetIndices(D3D8Object* self, X86pCpu* cpu);
void d3d8_dev_CreateStateBlock(D3D8Object* self, X86pCpu* cpu);
void d3d8_dev_CaptureStateBlock(D3D8Object* self, X86pCpu* cpu);
void d3d8_dev_ApplyStateBlock(D3D8Object* self, X86pCpu* cpu);
void d3d8_dev_DeleteStateBlock(D3D8Object* self, X86pCpu* cpu);

int d3d8_binding_selftest();

namespace vd::d3d8 {
// Empties the block table and zeroes the counters (tests only).
void d3d8_stateblocks_reset_for_tests();
}  // namespace vd::d3d8
