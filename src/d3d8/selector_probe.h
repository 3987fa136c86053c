// The selector probe: for every draw of one chosen class (a stage-0 texture of given
// dimensions, or an untextured draw of a given primitive count) one JSON line of evidence
// -- texture identity, geometry, screen bounds, the transforms, the engine's matrix
// operations that built the world matrix, the render state -- and after the build one line
// saying whether the draw was built. Armed by VD_SELECTOR_PROBE (the output file) and
// VD_SELECTOR_TEXTURE (the class); off otherwise. The engine's matrix routines are hooked
// only while armed, each recording into a ring of the last 1,024 operations of its kind.
// Guest thread only, no locks.
#pragma once

#include <cstdint>
#include <cstdio>

#include "d3d8/draw.h"
#include "gpu/draw_record.h"

struct X86pCpu;

namespace vd::d3d8 {

inline constexpr uint32_t kSelectorRingEntries = 1024;
inline constexpr uint32_t kSelectorChainLinks = 8;
inline constexpr uint32_t kSelectorPositionSamples = 12;
inline constexpr uint32_t kSelectorMetaVersion = 13;

// The engine routines hooked, by module and linked address.
inline constexpr const char* kSelectorGfxModule = "libQVGfx.dll";
inline constexpr const char* kSelectorAttrsModule = "libQVAttrs.dll";
inline constexpr const char* kSelectorMathModule = "libQVMath.dll";
inline constexpr const char* kSelectorSgModule = "libQVSg.dll";
inline constexpr uint32_t kSelectorSetMatrix = 0x1003E9E0;           // visual context: (type, matrix)
inline constexpr uint32_t kSelectorAttrSetMatrix = 0x10003DD0;       // thiscall attribute: (source)
inline constexpr uint32_t kSelectorMatrixMultiply = 0x10019520;      // thiscall output: (left, right)
inline constexpr uint32_t kSelectorMatrixCopy = 0x10019B90;          // (destination, source)
inline constexpr uint32_t kSelectorTransformSetMatrix = 0x10003F20;  // thiscall transform: (source)

struct D3D8SelectorBounds {
  uint32_t valid;
  float min_x, min_y, min_z, max_x, max_y, max_z;
  uint32_t elements_requested, elements_used, behind, out_of_range, unavailable;
};

struct D3D8SelectorTitleBuilder {
  uint32_t active, caller, object;
  uint32_t translation, rotation;
  float scale[3];
};

// One link of the chain of multiplies behind the world matrix: the multiply, the newest copy
// into its left operand and the newest transform set keyed by its left operand.
struct D3D8SelectorChainLink {
  uint32_t output, caller, left, right, inputs_readable;
  float left_value[16], right_value[16];
  uint32_t copy_found, copy_caller, copy_source, copy_source_readable;
  float copy_source_value[16];
  uint32_t transform_set_found, transform_set_caller, transform_set_source;
  D3D8SelectorTitleBuilder title_builder;  // active only when the set ran inside a title builder
};

// Where the last world-matrix set's matrix came from; rebuilt at every world-matrix set.
struct D3D8SelectorWorldProvenance {
  uint32_t caller, matrix;
  uint32_t set_found, set_caller, set_source;
  uint32_t multiply_found, multiply_caller, multiply_left, multiply_right, multiply_inputs_readable;
  float multiply_left_value[16], multiply_right_value[16];
  uint32_t chain_links;
  D3D8SelectorChainLink chain[kSelectorChainLinks];
  uint32_t chain_truncated;
};

struct D3D8SelectorDrawEvidence {
  const D3D8DrawRequest* request;
  vd::gpu::GpuDraw draw;  // only stride, pretransformed, programmable and mvp
  const D3D8State* state;
  const uint8_t* vertex_bytes;  // host views, null when not readable
  uint32_t vertex_size;
  const uint8_t* index_bytes;
  uint32_t index_size;
  uint32_t elements;
  int32_t position_offset;
  uint32_t viewport_width, viewport_height;
  const D3D8SelectorWorldProvenance* world;
  uint32_t layout_valid;
  uint32_t frame;
};

int d3d8_selector_probe_enabled();
void d3d8_selector_probe_request(const D3D8SelectorDrawEvidence* evidence, D3D8SelectorProbeTicket* ticket);
int d3d8_selector_transformed_bounds(const D3D8SelectorDrawEvidence* evidence, D3D8SelectorBounds* out);
void d3d8_selector_probe_print_multiply_chain(FILE* file, const D3D8SelectorDrawEvidence* evidence);
// `"key":[16 numbers]`; a value that is not finite is written as null.
void print_matrix(FILE* file, const char* key, const float m[16]);

// 1 for an exact positive "WxH" (decimal, nothing after it, each fitting in 32 bits).
int d3d8_selector_texture_target_parse(const char* text, uint32_t* width, uint32_t* height);
int d3d8_selector_request_matches(const D3D8SelectorDrawEvidence* evidence, uint32_t width, uint32_t height);
int d3d8_selector_request_is_untextured(const D3D8SelectorDrawEvidence* evidence);

// The five engine hooks and their registration (when the probe is armed; the number
// registered).
void selector_probe_set_matrix(X86pCpu* cpu);
void selector_probe_attr_set_matrix(X86pCpu* cpu);
void selector_probe_matrix_multiply(X86pCpu* cpu);
void selector_probe_matrix_copy(X86pCpu* cpu);
void selector_probe_transform_set_matrix(X86pCpu* cpu);
int selector_probe_register_matrix_source();

// Around the game's dialog-selection transform: the transform sets in between are tagged
// with the builder's caller, object and five stack words.
void d3d8_selector_probe_title_builder_enter(const X86pCpu* cpu);
void d3d8_selector_probe_title_builder_leave();

// The provenance of the last world-matrix set (tests and diagnostics).
const D3D8SelectorWorldProvenance* d3d8_selector_world_provenance();
// Closes the file, empties the rings and forgets the settings (tests only).
void d3d8_selector_probe_reset_for_tests();

}  // namespace vd::d3d8
