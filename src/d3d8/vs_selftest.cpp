// The executor's self-test: a relative-addressed program on one vertex and across batches,
// a lane whose index leaves the constant file, zero-started registers and an unsupported
// opcode.
#include <cmath>
#include <cstring>
#include <vector>

#include "d3d8/d3d8_log.h"
#include "d3d8/vertex_shader.h"

namespace {

// Builds small vertex programs from raw tokens, runs them through create, execute and delete, and
// compares the outputs with values worked out by hand. One constant file, one vertex array and one
// output array serve all the draws, so each case rewrites the inputs it depends on before it
// executes. Refusals are tested as well as results: a draw that must be refused counts as a
// failure when execute returns nonzero. Each failed check logs its own line and adds to one count,
// which the function returns.
constexpr uint32_t kDecl[] = {0x20000000u, 0x40030000u, 0x40000001u, 0x40030002u, 0xFFFFFFFFu};
constexpr uint32_t kEnd = 0x0000FFFFu, kXyzw = 0xE4;

// Packs a destination token: bit 31 set, register type from bit 28, write mask from bit 16. dst(3,
// 0, 1) gives 0xB0010000, which writes x alone.
uint32_t dst(uint32_t type, uint32_t number, uint32_t mask) { return 0x80000000u | type << 28 | number | mask << 16; }
// The swizzle holds two bits per component from bit 16: 0xE4 reads x, y, z, w in order, while 0
// repeats x in all four. Bit 13 makes the register number an offset from a0.x.
uint32_t src(uint32_t type, uint32_t number, uint32_t swizzle = kXyzw, bool relative = false) {
  return 0x80000000u | type << 28 | number | swizzle << 16 | (relative ? 1u << 13 : 0u);
}

// Must match kDecl's layout, four floats, one float, four floats; the draws pass 36 as a literal,
// so padding would shift the attributes.
struct Vertex {
  float v0[4];
  float v1;
  float v2[4];
};
static_assert(sizeof(Vertex) == 36);

}  // namespace

int d3d8_vs_selftest() {
  int failed = 0;
  // MOV a0.x, v1.x; DP4 oPos.x..w, v0, c[a0.x + 1..4]; MOV oD0, v2.
  std::vector<uint32_t> code = {0xFFFE0101u, 1, dst(3, 0, 1), src(1, 1, 0)};
  // Mask 1u << i sends each dot product to one component of oPos, and that component takes
  // constant a0.x + i + 1.
  for (uint32_t i = 0; i < 4; ++i)
    code.insert(code.end(), {9, dst(4, 0, 1u << i), src(1, 0), src(2, i + 1, kXyzw, true)});
  code.insert(code.end(), {1, dst(5, 0, 0xF), src(1, 2), kEnd});
  const uint32_t relative = d3d8_vs_create(kDecl, code.data(), 0);
  static float c[256][4];
  // c is static, so without this a second call would start with the constants the batched case
  // left behind.
  memset(c, 0, sizeof c);
  // v1 is 1, so the rows read are c[2] to c[5]. Each has one nonzero component, which picks out
  // one product with v0 = (1, 2, 3, 1): 1*2, 2*3, 3*4 and 1*5 give 2, 6, 12, 5.
  c[2][0] = 2, c[3][1] = 3, c[4][2] = 4, c[5][3] = 5;
  std::vector<Vertex> v(70);
  std::vector<D3D8VSOutput> out(70);
  v[0] = {{1, 2, 3, 1}, 1, {0.25f, 0.5f, 0.75f, 1}};
  // Stays valid for every draw because v is never resized; later writes to v are seen through it.
  const auto* bytes = reinterpret_cast<const uint8_t*>(v.data());
  if (!d3d8_vs_execute(relative, &c[0][0], bytes, 36, 36, 0, 1, out.data()) ||
      std::fabs(out[0].position[0] - 2) > 1e-4f || std::fabs(out[0].position[1] - 6) > 1e-4f ||
      std::fabs(out[0].position[2] - 12) > 1e-4f || std::fabs(out[0].position[3] - 5) > 1e-4f ||
      memcmp(out[0].diffuse, v[0].v2, 16) != 0) {
    D3D8_ERROR("d3d8 VS selftest: FAILED -- relative DP4 output was [%g %g %g %g], expected [2 6 12 5].\n",
               out[0].position[0], out[0].position[1], out[0].position[2], out[0].position[3]);
    ++failed;
  }
  // Across two batches: c[k] = (k, k, k, k), v0 = (g, 0, 0, 0), v1 = f.
  for (int k = 1; k < 8; ++k) c[k][0] = c[k][1] = c[k][2] = c[k][3] = float(k);
  // Neighbouring vertices use different a0.x values, so one index shared by a whole batch would
  // show up. Vertex 5 has f = 1 and g = 7 and must give 14, 21, 28, 35.
  for (uint32_t i = 0; i < 70; ++i) v[i] = {{float(i + 2), 0, 0, 0}, float(i % 4), {0, 0, 0, 1}};
  if (!d3d8_vs_execute(relative, &c[0][0], bytes, 70 * 36, 36, 0, 70, out.data())) {
    D3D8_ERROR("d3d8 VS selftest: FAILED -- a %u-vertex draw was refused.\n", 70u);
    ++failed;
  } else {
    for (uint32_t i = 0; i < 70; ++i) {
      const float f = float(i % 4), g = float(i + 2);
      const D3D8VSOutput& o = out[i];
      // Exact comparison works because the products are whole numbers no larger than 7 * 71 = 497,
      // which float holds exactly.
      if (o.position[0] != (f + 1) * g || o.position[1] != (f + 2) * g || o.position[2] != (f + 3) * g ||
          o.position[3] != (f + 4) * g) {
        D3D8_ERROR("d3d8 VS selftest: FAILED -- vertex %u of a batched draw has [%g %g %g %g].\n", i, o.position[0],
                   o.position[1], o.position[2], o.position[3]);
        ++failed;
        break;
      }
    }
  }
  // Only the last vertex goes out of range: its lowest index is 256 + 1 = 257, past row 255. The
  // other 69 stay valid, yet the whole draw must be refused.
  v[69].v1 = 256;
  int past = 0;
  {
    D3d8ExpectedRefusals refused;
    past = d3d8_vs_execute(relative, &c[0][0], bytes, 70 * 36, 36, 0, 70, out.data());
  }
  if (past) {
    D3D8_ERROR("d3d8 VS selftest: FAILED -- a relative index past the constant file in lane %u was not refused.\n",
               69u);
    ++failed;
  }
  d3d8_vs_delete(relative);

  // ADD oPos, r0, v0; MOV oD0, v0: r0, oPos and oT0 start at zero.
  const uint32_t zero_code[] = {0xFFFE0101u, 2, dst(4, 0, 0xF), src(0, 0), src(1, 0), 1, dst(5, 0, 0xF), src(1, 0),
                                kEnd};
  const uint32_t zero = d3d8_vs_create(kDecl, zero_code, 0);
  const D3D8VsProgram* p = vd::d3d8::d3d8_vs_program(d3d8_vs_get(zero, "draw"));
  // Bits 0, 30 and 35, one for each of the three registers named above.
  const uint64_t want = 0x840000001ull;
  if (!p || p->zero_start != want) {
    D3D8_ERROR("d3d8 VS selftest: FAILED -- the zero-start program zeroes register set 0x%llx, expected 0x%llx.\n",
               p ? (unsigned long long)p->zero_start : 0ull, (unsigned long long)want);
    ++failed;
  }
  // With r0 at zero the ADD returns v0 unchanged, so position can be compared byte for byte. The
  // program never writes oT0, so its texcoord must read 0.
  for (uint32_t i = 0; i < 70; ++i) v[i] = {{float(i), float(i) + 1, 0.5f, 1}, 0, {0, 0, 0, 0}};
  if (!d3d8_vs_execute(zero, &c[0][0], bytes, 70 * 36, 36, 0, 70, out.data())) {
    D3D8_ERROR("d3d8 VS selftest: FAILED -- the zero-start draw was refused.\n");
    ++failed;
  } else {
    for (uint32_t i = 0; i < 70; ++i) {
      const D3D8VSOutput& o = out[i];
      if (memcmp(o.position, v[i].v0, 16) != 0 || o.texcoord[0] != 0 || o.texcoord[1] != 0) {
        D3D8_ERROR("d3d8 VS selftest: FAILED -- vertex %u read a register it never wrote as [%g %g %g %g], texcoord "
                   "[%g %g].\n",
                   i, o.position[0], o.position[1], o.position[2], o.position[3], o.texcoord[0], o.texcoord[1]);
        ++failed;
        break;
      }
    }
  }
  d3d8_vs_delete(zero);

  const uint32_t bad_code[] = {0xFFFE0101u, 0x1234, dst(4, 0, 0xF), src(1, 0), kEnd};
  const uint32_t bad = d3d8_vs_create(kDecl, bad_code, 0);
  int ran = 0;
  // Creation has to succeed and execution has to refuse: a zero handle fails the check below just
  // as a draw that ran does.
  if (bad) {
    D3d8ExpectedRefusals refused;
    ran = d3d8_vs_execute(bad, &c[0][0], bytes, 36, 36, 0, 1, out.data());
  }
  if (!bad || ran) {
    D3D8_ERROR("d3d8 VS selftest: FAILED -- unsupported opcode 0x1234 was not refused by the shipping executor.\n");
    ++failed;
  }
  if (bad) d3d8_vs_delete(bad);
  const char* verdict = failed ? "FAILED" : "PASSED";
  if (failed)
    D3D8_ERROR("d3d8 VS selftest: %s -- relative-addressed program on one vertex and across batches, zero-started "
               "registers, an out-of-file lane, and an unsupported opcode all exercised\n",
               verdict);
  else
    D3D8_INFO("d3d8 VS selftest: %s -- relative-addressed program on one vertex and across batches, zero-started "
              "registers, an out-of-file lane, and an unsupported opcode all exercised\n",
              verdict);
  // Zero means everything passed. The vertex loops stop at their first mismatch, so the count is
  // at most 6.
  return failed;
}
