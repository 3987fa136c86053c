// Draw building: one Direct3D 8 draw call (a D3D8DrawRequest filled from the bound stream 0,
// index buffer and stage textures) plus the state mirror become one GpuDraw, or the draw is
// refused with a message. Also the texture-stage lowering, the fixed-function light fill and
// their statistics. Guest thread only; the caches and counters are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "d3d8/resource.h"
#include "d3d8/state.h"
#include "gpu/draw_record.h"

struct D3D8DrawRequest {
  uint32_t vertex_buffer;
  uint32_t vertex_guest;
  uint32_t vertex_bytes;
  uint32_t stride;
  uint32_t start_vertex;
  uint32_t index_buffer;
  uint32_t index_32bit;
  uint32_t index_guest;
  uint32_t index_bytes;
  uint32_t start_index;
  int32_t base_vertex;
  uint32_t min_index;
  uint32_t vertex_count;
  uint32_t texture0;
  uint32_t texture1;
  uint32_t texture0_guest;
  vd::d3d8::D3D8TextureProvenance provenance;
  uint32_t primitive_type;
  uint32_t primitive_count;
  Resource* index_record;  // the bound index buffer's record, which keeps its last range (null: none)
};

struct D3D8FvfLayout {
  int32_t position_offset;
  uint32_t pretransformed;
  int32_t diffuse_offset, specular_offset, texcoord_offset, normal_offset;
  uint32_t stride;
};

// Direct3D primitive types.
inline constexpr uint32_t kD3dPtPointList = 1, kD3dPtLineList = 2, kD3dPtLineStrip = 3, kD3dPtTriangleList = 4,
                          kD3dPtTriangleStrip = 5, kD3dPtTriangleFan = 6;

// 1 with the request filled; 0 (logged) when a stream is needed and stream 0 has none.
int fill_request(D3D8DrawRequest* request, const D3D8State* state, uint32_t primitive_type,
                 uint32_t primitive_count, int indexed, int need_stream);
int d3d8_build_draw(const D3D8State* state, const D3D8DrawRequest* request, vd::gpu::GpuDraw* draw);
int d3d8_build_draw_impl(const D3D8State* state, const D3D8DrawRequest* request, vd::gpu::GpuDraw* draw);
int d3d8_fvf_layout(uint32_t fvf, D3D8FvfLayout* layout);
uint32_t d3d8_element_count(uint32_t primitive_type, uint32_t count);
int d3d8_draw_range_ok(const D3D8DrawRequest* request, uint32_t stride);
uint32_t d3d8_index_max(uint64_t serial, const uint8_t* index_bytes, int index_32bit, uint32_t first, uint32_t count);
void d3d8_worldview_transform(const D3D8State* state, float out[16]);
void d3d8_combine_transform(const D3D8State* state, float out[16]);
void d3d8_argb_to_rgba(uint32_t colour, float out[4]);
void d3d8_drawcall_report();
void d3d8_drawcall_multistage(uint64_t* draws, int* most_extra_stages);
void d3d8_drawcall_combiner_args(uint64_t* default_args, uint64_t* other_args, uint32_t first_other[4]);
int d3d8_drawcall_reads_state(uint32_t render_state);

// Texture stages.
uint32_t d3d8_texture_stage_resolve(uint32_t stage, uint32_t texture_guest);
// The same for a texture whose object the caller has already looked up (null: none).
uint32_t d3d8_texture_stage_resolve_object(uint32_t stage, uint32_t texture_guest, D3D8Object* obj);
uint64_t d3d8_texture_stage_unresolved(uint64_t* count);
int d3d8_texture_arg(uint32_t value, const char* name);
// Stage 0 then stage 1 and the stage 2-7 check: 1 to go on, 0 refused.
int d3d8_texture_stages_lower(const D3D8State* state, const D3D8DrawRequest* request, vd::gpu::GpuDraw* draw);
int d3d8_texture_stage1_lower(const D3D8State* state, uint32_t texture1, vd::gpu::GpuDraw* draw);
void d3d8_texture_stage_report();

// Fixed-function lighting.
int d3d8_last_setlight_diffuse(uint32_t index, float out[3]);
void d3d8_dev_SetMaterial(D3D8Object* self, X86pCpu* cpu);
void d3d8_dev_SetLight(D3D8Object* self, X86pCpu* cpu);
void d3d8_dev_LightEnable(D3D8Object* self, X86pCpu* cpu);

namespace vd::d3d8 {
void d3d8_fill_lighting(const D3D8State* state, vd::gpu::GpuDraw* draw);
// The same, given the camera-space model origin: the fourth row of World x View as the draw
// computed it (its first three floats).
void d3d8_fill_lighting(const D3D8State* state, vd::gpu::GpuDraw* draw, const float* camera_origin);
int d3d8_light_source_index(int slot);
void d3d8_light_note_ambient(uint32_t raw);
void d3d8_light_note_source(int slot, int index);
void d3d8_light_note_viewpos(const float position[3]);
// What the last fill noted: the raw D3DRS_AMBIENT and the camera-space world origin.
uint32_t d3d8_light_noted_ambient();
void d3d8_light_noted_viewpos(float out[3]);
void d3d8_lightlog(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void d3d8_lighting_report();
void d3d8_setlight_report();

// Frame table and selector probe (their own files), called by the build. The probe's ticket
// is armed when a candidate line was written, so that the result line follows it.
struct D3D8SelectorProbeTicket {
  uint32_t armed, frame, order;
};
void d3d8_selector_probe_build_request(const D3D8State* state, const D3D8DrawRequest* request, uint32_t frame,
                                       D3D8SelectorProbeTicket* ticket);
void d3d8_selector_probe_result(const D3D8SelectorProbeTicket* ticket, int built);
void d3d8_frame_table_constant_probe(const D3D8State* state, const D3D8DrawRequest* request);
// Every finished draw: offsets -1 for vertex-shader draws; `shader` is the FVF or handle.
void frame_table_note(const D3D8State* state, const D3D8DrawRequest* request, const vd::gpu::GpuDraw* draw,
                      uint32_t stride, int32_t position_offset, int32_t normal_offset, uint32_t shader);
// The bone-matrix probe's own check: 0 passed, 1 or 2 failed.
int d3d8_constants_probe_selftest();
// The light diagnostics that see each fill (light_diagnostics.cpp), and their report lines.
void d3d8_light_dump(const D3D8State* state, const vd::gpu::GpuDraw* draw);
void d3d8_light_survey(const D3D8State* state, const vd::gpu::GpuDraw* draw);
void d3d8_light_dump_report();
void d3d8_light_survey_report();

// The shared fan index buffer's capacity in bytes (0 before the first fan).
uint32_t d3d8_fan_buffer_capacity();
// Forget every counter, cache and once-only notice (tests only).
void d3d8_draw_reset_for_tests();
void d3d8_lighting_reset_for_tests();
void d3d8_stages_reset_for_tests();
}  // namespace vd::d3d8
