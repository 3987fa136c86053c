// The VS 1.1 CPU executor: a translated program run over a range of stream vertices in
// batches of 64, one register file per batch laid out component by component, writing one
// 40-byte output vertex per input vertex. Its arithmetic is in the GPU interpreter's order
// (products, then sums left to right) and this file is compiled without contraction, so the
// two give the same bits.
#include <cmath>
#include <cstring>

#include "d3d8/d3d8_log.h"
#include "d3d8/vertex_shader.h"

namespace {

// The last batch may be smaller: 130 vertices run as 64, 64 and 2. Loops go up to the lanes in
// use, not to this size.
constexpr uint32_t kLanes = 64;

uint64_t g_executions = 0, g_invocations = 0;

// With the lane as the last dimension, one component of all vertices is contiguous, so swizzles
// and masked writes become row copies.
struct Batch {
  float reg[kD3d8VsRegisters][4][kLanes];
  // Computed on the first relative read after a0 changes, then shared by later reads.
  int32_t a0[kLanes];  // rounded a0.x, valid while a0_valid
  bool a0_valid;
};

// Copies the bytes because a stream address need not be aligned for a float.
float f32(const uint8_t* p) {
  float f;
  memcpy(&f, p, 4);
  return f;
}
int16_t s16(const uint8_t* p) {
  int16_t v;
  memcpy(&v, p, 2);
  return v;
}

void load_input(Batch& b, uint32_t reg, const D3D8VsInput& in, const uint8_t* base, uint32_t stride, uint32_t lanes) {
  float (*r)[kLanes] = b.reg[reg];
  for (uint32_t l = 0; l < lanes; ++l) {
    const uint8_t* v = base + size_t(l) * stride + in.offset;
    // Components the element lacks keep these defaults, so a two-float element loads as (x, y, 0,
    // 1).
    float x[4] = {0, 0, 0, 1};
    switch (in.type) {
      // The type number is the component count minus one.
      case 0: case 1: case 2: case 3:
        for (uint32_t c = 0; c <= in.type; ++c) x[c] = f32(v + 4 * c);
        break;
      case 4:
        // The bytes are stored blue first. 0xFF804020 lies in memory as 20 40 80 FF and loads as
        // (128, 64, 32, 255) / 255, that is red, green, blue, alpha.
        x[0] = float(v[2]) / 255.0f, x[1] = float(v[1]) / 255.0f, x[2] = float(v[0]) / 255.0f;
        x[3] = float(v[3]) / 255.0f;
        break;
      case 5:
        // Unlike type 4, these bytes keep their order and their 0 to 255 range. The short types
        // are not scaled either.
        for (int c = 0; c < 4; ++c) x[c] = float(v[c]);
        break;
      case 6:
        x[0] = float(s16(v)), x[1] = float(s16(v + 2));
        break;
      // Only type 7 gets here, since translation refuses anything above it.
      default:
        for (int c = 0; c < 4; ++c) x[c] = float(s16(v + 2 * c));
        break;
    }
    for (int c = 0; c < 4; ++c) r[c][l] = x[c];
  }
}

// The rounded a0.x of every lane; false (logged) when a lane's index leaves the file.
int32_t round_a0(float x) {
  const float t = x + 0.5f;
  // Written as a negated comparison so that NaN is caught too. The returned 2^30 lands far outside
  // 0 to 255 whatever constant number is added, so fetch refuses it, and the float is never
  // converted out of range.
  if (!(std::fabs(t) < 65536.0f)) return 1 << 30;
  return int32_t(std::floor(t));
}

// Source s of an instruction as four component rows for the batch's lanes.
bool fetch(Batch& b, const D3D8VsSource& s, const float* constants, uint32_t lanes, float out[4][kLanes]) {
  if (s.relative) {
    if (!b.a0_valid) {
      for (uint32_t l = 0; l < lanes; ++l) b.a0[l] = round_a0(b.reg[kD3d8VsRegA0][0][l]);
      b.a0_valid = true;
    }
    for (uint32_t l = 0; l < lanes; ++l) {
      // With a0 at 5 and a constant number of 10 this reads c15. One lane outside the file fails
      // the whole draw, not just its vertex.
      const int64_t n = int64_t(b.a0[l]) + s.index;
      if (n < 0 || n > 255) {
        tarsel_log(d3d8_level(2), "d3d8", "VS 1.1 indexed constant c[%d] is outside the %d-register file; draw refused",
                        int(n), 256);
        return false;
      }
      const float* c = constants + 4 * n;
      for (int k = 0; k < 4; ++k) out[k][l] = c[s.swizzle[k]];
    }
  } else if (s.index >= kD3d8VsRegConst0) {
    // No range check is needed: translation admits absolute constants only up to c255. One value
    // serves every lane.
    const float* c = constants + 4 * (s.index - kD3d8VsRegConst0);
    for (int k = 0; k < 4; ++k) {
      const float v = c[s.swizzle[k]];
      for (uint32_t l = 0; l < lanes; ++l) out[k][l] = v;
    }
  } else {
    // Copying the rows lets an instruction write the register it reads without disturbing its own
    // operands.
    for (int k = 0; k < 4; ++k) memcpy(out[k], b.reg[s.index][s.swizzle[k]], lanes * sizeof(float));
  }
  if (s.negate)
    for (int k = 0; k < 4; ++k)
      for (uint32_t l = 0; l < lanes; ++l) out[k][l] = -out[k][l];
  return true;
}

// Executes one instruction at a time over all lanes: fetch the sources, compute into res, then
// copy the masked rows to the destination. False means the draw must be dropped.
bool run(Batch& b, const D3D8VsProgram& p, const float* constants, uint32_t lanes) {
  static thread_local float src[3][4][kLanes];
  static thread_local float res[4][kLanes];
  for (uint32_t i = 0; i < p.count; ++i) {
    const D3D8VsInstruction& in = p.insn[i];
    const uint32_t nsrc = d3d8_vs_source_count(in.opcode);
    for (uint32_t s = 0; s < nsrc; ++s)
      if (!fetch(b, in.src[s], constants, lanes, src[s])) return false;
    float (*a)[kLanes] = src[0];
    float (*c1)[kLanes] = src[1];
    float (*c2)[kLanes] = src[2];
    switch (in.opcode) {
      case kVsMov:
        for (int c = 0; c < 4; ++c) memcpy(res[c], a[c], lanes * sizeof(float));
        break;
      case kVsAdd:
        for (int c = 0; c < 4; ++c)
          for (uint32_t l = 0; l < lanes; ++l) res[c][l] = a[c][l] + c1[c][l];
        break;
      case kVsSub:
        for (int c = 0; c < 4; ++c)
          for (uint32_t l = 0; l < lanes; ++l) res[c][l] = a[c][l] - c1[c][l];
        break;
      case kVsMad:
        for (int c = 0; c < 4; ++c)
          for (uint32_t l = 0; l < lanes; ++l) {
            // The product is rounded to float before the addition; a fused multiply-add would skip
            // that rounding and could change the last bit.
            const float m = a[c][l] * c1[c][l];
            res[c][l] = m + c2[c][l];
          }
        break;
      case kVsMul:
        for (int c = 0; c < 4; ++c)
          for (uint32_t l = 0; l < lanes; ++l) res[c][l] = a[c][l] * c1[c][l];
        break;
      case kVsRcp:
        for (uint32_t l = 0; l < lanes; ++l) {
          // The scalar operand is the w row after swizzling, so a replicated swizzle such as r0.x
          // puts x here. The result goes to all four components, and the write mask picks from
          // them.
          const float w = a[3][l];
          const float v = w == 1.0f ? 1.0f : 1.0f / w;
          for (int c = 0; c < 4; ++c) res[c][l] = v;
        }
        break;
      case kVsRsq:
        for (uint32_t l = 0; l < lanes; ++l) {
          const float w = a[3][l];
          // The sign is dropped before the root, so -4 gives 0.5 rather than NaN.
          const float v = w == 1.0f ? 1.0f : 1.0f / std::sqrt(std::fabs(w));
          for (int c = 0; c < 4; ++c) res[c][l] = v;
        }
        break;
      case kVsDp3:
      case kVsDp4:
        for (uint32_t l = 0; l < lanes; ++l) {
          const float x = a[0][l] * c1[0][l], y = a[1][l] * c1[1][l], z = a[2][l] * c1[2][l];
          float d = x + y;
          d = d + z;
          if (in.opcode == kVsDp4) {
            const float w = a[3][l] * c1[3][l];
            d = d + w;
          }
          for (int c = 0; c < 4; ++c) res[c][l] = d;
        }
        break;
      // If either operand is NaN the comparison is false and the second source is taken. Maximum
      // does the same, but on a tie minimum takes the second source and maximum the first, which
      // shows only in the sign of zero.
      case kVsMin:
        for (int c = 0; c < 4; ++c)
          for (uint32_t l = 0; l < lanes; ++l) res[c][l] = a[c][l] < c1[c][l] ? a[c][l] : c1[c][l];
        break;
      case kVsMax:
        for (int c = 0; c < 4; ++c)
          for (uint32_t l = 0; l < lanes; ++l) res[c][l] = c1[c][l] <= a[c][l] ? a[c][l] : c1[c][l];
        break;
      // Builds a distance vector: with d*d in the first source's y and z, and 1/d in the second's
      // y and w, the result is (1, d, d*d, 1/d).
      case kVsDst:
        for (uint32_t l = 0; l < lanes; ++l) {
          res[0][l] = 1.0f;
          res[1][l] = a[1][l] * c1[1][l];
          res[2][l] = a[2][l];
          res[3][l] = c1[3][l];
        }
        break;
      default:
        D3D8_ERROR("d3d8: VS 1.1 opcode %u reached the executor; the draw is refused.\n", unsigned(in.opcode));
        return false;
    }
    if (in.dest >= kD3d8VsRegisters) continue;
    for (int c = 0; c < 4; ++c)
      if (in.write_mask & (1u << c)) memcpy(b.reg[in.dest][c], res[c], lanes * sizeof(float));
    // A new a0 makes the rounded copies stale, so the next relative read must compute them again.
    if (in.dest == kD3d8VsRegA0) b.a0_valid = false;
  }
  return true;
}

}  // namespace

// Writes count vertices starting at out[0], whatever first is. Returns 0 on failure, and out may
// then already hold the results of earlier batches, so the caller has to discard it.
int d3d8_vs_execute(uint32_t handle, const float* constants, const uint8_t* stream, uint32_t bytes, uint32_t stride,
                    uint32_t first, uint32_t count, D3D8VSOutput* out) {
  if (!out || !stride || !stream) return 0;
  D3D8VertexShader* sh = d3d8_vs_get(handle, "draw");
  if (!sh) return 0;
  const D3D8VsProgram* p = vd::d3d8::d3d8_vs_program(sh);
  if (!p) return 0;
  // Summed in 64 bits so that a large first and count cannot wrap past the range check.
  const uint64_t end = uint64_t(first) + count;
  if (end > 0xFFFFFFFFull || uint64_t(bytes) < uint64_t(stride) * end) {
    D3D8_ERROR("d3d8: vertex shader draw asks for vertices %u..%u at stride %u from a %u-byte source.\n", first,
               uint32_t(end), stride, bytes);
    return 0;
  }
  // An empty draw counts as an execution with no vertex invocations.
  if (count == 0) {
    ++g_executions;
    return 1;
  }
  // Each input must end within the stride. Together with the range check above, this keeps every
  // element read inside the given bytes.
  for (uint32_t r = 0; r < 17; ++r)
    if (p->inputs[r].present && p->inputs[r].end > stride) {
      D3D8_ERROR("d3d8: declaration input v%u ends at byte %u, past stride %u.\n", r, unsigned(p->inputs[r].end),
                 stride);
      return 0;
    }
  // The register file takes about 44 KB and keeps its contents between batches and calls, which is
  // why each batch resets what it may read.
  static thread_local Batch b;
  for (uint32_t done = 0; done < count; done += kLanes) {
    const uint32_t lanes = count - done < kLanes ? count - done : kLanes;
    for (uint32_t r = 0; r < kD3d8VsRegisters; ++r)
      if (p->zero_start & (1ull << r))
        for (int c = 0; c < 4; ++c) memset(b.reg[r][c], 0, lanes * sizeof(float));
    // a0 read only through relative constants is not in the set; it starts at 0 as on the GPU.
    if (!(p->zero_start & (1ull << kD3d8VsRegA0))) memset(b.reg[kD3d8VsRegA0][0], 0, lanes * sizeof(float));
    // A program that never writes its first colour outputs white, matching its removal from the
    // zero set in translate.
    for (int c = 0; c < 4; ++c)
      for (uint32_t l = 0; l < lanes; ++l) b.reg[kD3d8VsRegOD0][c][l] = 1.0f;
    // The rounded values still belong to the previous batch's vertices.
    b.a0_valid = false;
    const uint8_t* base = stream + size_t(first + done) * stride;
    for (uint32_t r = 0; r < 17; ++r)
      if (p->inputs[r].present) load_input(b, kD3d8VsRegInput0 + r, p->inputs[r], base, stride, lanes);
    if (!run(b, *p, constants, lanes)) return 0;
    // Only position, the first colour and two components of the first texture coordinate leave the
    // register file; writes to other outputs have no effect on the result.
    for (uint32_t l = 0; l < lanes; ++l) {
      D3D8VSOutput& o = out[done + l];
      for (int c = 0; c < 4; ++c) {
        o.position[c] = b.reg[kD3d8VsRegOPos][c][l];
        o.diffuse[c] = b.reg[kD3d8VsRegOD0][c][l];
      }
      o.texcoord[0] = b.reg[kD3d8VsRegOT0][0][l];
      o.texcoord[1] = b.reg[kD3d8VsRegOT0][1][l];
    }
  }
  // Reached only when every batch has run, so a refused draw adds nothing to the counters.
  ++g_executions;
  g_invocations += count;
  return 1;
}

namespace vd::d3d8 {
void d3d8_vs_execution_counts(uint64_t* executions, uint64_t* vertices) {
  if (executions) *executions = g_executions;
  if (vertices) *vertices = g_invocations;
}
void d3d8_vs_count_execution(uint64_t vertices) {
  ++g_executions;
  g_invocations += vertices;
}
}  // namespace vd::d3d8
