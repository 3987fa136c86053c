// Vertex shaders 1.1: the created shaders behind generation-tagged handles, their
// translation into one internal program, the GPU interpreter's encoding of it, the CPU
// executor that runs it on the host, and the vertex source of a draw that uses one.
#pragma once

#include <cstdint>

#include "d3d8/draw.h"
#include "gpu/shader_interface.h"

inline constexpr uint32_t kD3d8VsSlots = 64;
inline constexpr uint32_t kD3d8VsMaxInstructions = 128;
inline constexpr uint32_t kD3d8VsRegisters = 43;  // unified indexes 0..42; constants are 43 + n
inline constexpr uint32_t kD3d8VsRegA0 = 29, kD3d8VsRegOPos = 30, kD3d8VsRegOD0 = 33, kD3d8VsRegOT0 = 35,
                          kD3d8VsRegInput0 = 12, kD3d8VsRegConst0 = 43;

enum D3D8VsOpcode : uint8_t {
  kVsMov = 1, kVsAdd = 2, kVsSub = 3, kVsMad = 4, kVsMul = 5, kVsRcp = 6, kVsRsq = 7, kVsDp3 = 8, kVsDp4 = 9,
  kVsMin = 10, kVsMax = 11, kVsDst = 17,
};

struct D3D8VsSource {
  uint16_t index;
  uint8_t swizzle[4];
  uint8_t negate;
  uint8_t relative;
};
struct D3D8VsInstruction {
  uint8_t opcode;
  uint8_t write_mask;
  uint16_t dest;
  D3D8VsSource src[3];
};
struct D3D8VsInput {
  uint8_t present, type;
  uint16_t offset, end;
};
struct D3D8VsProgram {
  uint32_t state;  // 0 untranslated, 1 translated, 2 failed
  uint16_t count;
  uint16_t extent;
  uint64_t zero_start;
  D3D8VsInput inputs[17];
  D3D8VsInstruction insn[kD3d8VsMaxInstructions];
};

struct D3D8VertexShader {
  uint32_t live;
  uint16_t generation;
  uint32_t usage;
  uint32_t declaration[256];
  uint16_t declaration_count;
  uint32_t bytecode[4096];
  uint16_t bytecode_count;
  D3D8VsProgram program;
  uint32_t gpu_state;  // 0 not built, 1 built, all ones declined
  vd::gpu::GpuVsProgram gpu;
};

// One output vertex of the CPU executor.
struct D3D8VSOutput {
  float position[4];
  float diffuse[4];
  float texcoord[2];
};
static_assert(sizeof(D3D8VSOutput) == 40);

uint32_t d3d8_vs_create(const uint32_t* declaration, const uint32_t* function, uint32_t usage);
D3D8VertexShader* d3d8_vs_get(uint32_t handle, const char* caller);
int d3d8_vs_delete(uint32_t handle);
void d3d8_vs_reset();
const uint32_t* d3d8_vs_declaration(const D3D8VertexShader* shader, uint32_t* bytes);
const uint32_t* d3d8_vs_function(const D3D8VertexShader* shader, uint32_t* bytes);
uint32_t d3d8_vs_source_count(uint32_t opcode);
const vd::gpu::GpuVsProgram* d3d8_vs_gpu_program(uint32_t handle, uint32_t* declared_extent);
int d3d8_vs_execute(uint32_t handle, const float* constants, const uint8_t* stream, uint32_t stream_bytes,
                    uint32_t stride, uint32_t first, uint32_t count, D3D8VSOutput* out);
int d3d8_vs_selftest();
void d3d8_vs_beat_report();
void d3d8_vs_report();

namespace vd::d3d8 {
enum D3D8VsExecutor : int { kD3d8VsGpu = 0, kD3d8VsCpu = 1 };
const D3D8VsProgram* d3d8_vs_program(D3D8VertexShader* shader);
int d3d8_vs_draw_source(const D3D8State* state, const D3D8DrawRequest* request, vd::gpu::GpuDraw* draw);
int d3d8_vs_draw_source_on(const D3D8State* state, const D3D8DrawRequest* request, D3D8VsExecutor executor,
                           vd::gpu::GpuDraw* draw);
void d3d8_vs_execution_counts(uint64_t* executions, uint64_t* vertices);
void d3d8_vs_draw_gpu_counts(uint64_t* draws, uint64_t* vertices);
// The executor's counters (vs_execute.cpp).
void d3d8_vs_count_execution(uint64_t vertices);
// Empties the table and zeroes the counters (tests only).
void d3d8_vs_reset_for_tests();
}  // namespace vd::d3d8
