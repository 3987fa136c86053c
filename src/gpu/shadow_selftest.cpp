// The shadow self-test: a receiver quad lit by one directional light and a caster quad
// between it and the light, drawn through the production draw path into off-screen frames
// with the shadow pass off and on, and once more with the caster drawn by a VS 1.1 program.
// The caster sits just outside the camera's view, so the images differ only where its
// shadow falls.
#include <cstring>
#include <vector>

#include "gpu/draw.h"
#include "gpu/frame.h"
#include "gpu/pipeline.h"
#include "gpu/present.h"
#include "gpu/resources.h"
#include "gpu/services.h"
#include "gpu/shadow.h"
#include "tarsel/log.h"

namespace vd::gpu {
namespace {

constexpr uint32_t kSize = 64;
constexpr uint32_t kTestResolution = 512;

struct Vert {
  float x, y, z;
  float nx, ny, nz;
};
static_assert(sizeof(Vert) == 24);

// Six vertices of a quad at depth z facing the camera.
void quad(Vert out[6], float x0, float y0, float x1, float y1, float z) {
  const float xy[6][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}};
  for (int i = 0; i < 6; ++i) out[i] = {xy[i][0], xy[i][1], z, 0, 0, -1};
}

// An orthographic camera looking along +z over x, y in -1..1 and depth 0..10.
constexpr float kCamera[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.1f, 0, 0, 0, 0, 1};
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

GpuDraw lit_quad(uint32_t buffer) {
  GpuDraw d{};
  d.vertex_buffer = buffer;
  d.stride = sizeof(Vert);
  d.primitive = kGpuTriangleList;
  d.primitive_count = 2;
  d.position_offset = 0;
  d.normal_offset = 12;
  d.diffuse_offset = d.specular_offset = d.texcoord_offset = -1;
  std::memcpy(d.mvp, kCamera, sizeof kCamera);
  std::memcpy(d.world, kIdentity, sizeof kIdentity);
  std::memcpy(d.worldview, kIdentity, sizeof kIdentity);
  d.lighting = 1;
  d.light_count = 1;
  d.global_ambient[0] = d.global_ambient[1] = d.global_ambient[2] = 0.1f;
  d.global_ambient[3] = 1.0f;
  for (int i = 0; i < 3; ++i) d.mat_diffuse[i] = 0.8f;
  d.mat_diffuse[3] = 1.0f;
  GpuLight& l = d.lights[0];
  l.type = kGpuLightDirectional;
  for (int i = 0; i < 3; ++i) l.diffuse[i] = 1.0f;
  l.diffuse[3] = 1.0f;
  l.direction[0] = 0.15f;
  l.direction[2] = 1.0f;
  d.texture_op = 0;
  d.color_arg1 = 2;
  d.color_arg2 = 1;
  d.alpha_arg1 = 2;
  d.alpha_arg2 = 1;
  d.min_filter = d.min_filter1 = 2;
  d.clamp = 1;
  d.depth_test = d.depth_write = 1;
  d.depth_func = 4;
  d.cull = 1;
  d.color_write_mask = 0xF;
  return d;
}

struct Scene {
  uint32_t caster = 0, receiver = 0, program_caster = 0;
  GpuVsProgram program{};
  bool ok = false;
};

// Draws are given in order: 'c' fixed caster, 'p' program caster, 'r' receiver.
bool frame(const Scene& s, int shadows, const char* order, std::vector<uint8_t>* pixels) {
  gpu_shadow_configure(shadows, kTestResolution);
  if (!gpu_offscreen_begin(kSize, kSize, 0.0f, 0.0f, 0.0f, 1.0f)) return false;
  bool drawn = true;
  for (const char* o = order; *o; ++o) {
    GpuDraw d = lit_quad(*o == 'r' ? s.receiver : *o == 'c' ? s.caster : s.program_caster);
    if (*o == 'p') {
      d.programmable = 1;
      d.lighting = 0;
      d.light_count = 0;
      d.normal_offset = -1;
      d.vs_program = &s.program;
    }
    drawn = gpu_draw(&d) && drawn;
  }
  pixels->assign(kSize * kSize * 4, 0);
  const bool read = drawn && gpu_offscreen_read(pixels->data(), uint32_t(pixels->size()));
  gpu_offscreen_end();
  return read;
}

int brightness(const std::vector<uint8_t>& p, uint32_t i) { return p[i * 4] + p[i * 4 + 1] + p[i * 4 + 2]; }

uint32_t count_where(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int more_than) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < kSize * kSize; ++i)
    if (brightness(a, i) - brightness(b, i) > more_than) ++n;
  return n;
}

uint32_t count_differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < kSize * kSize; ++i)
    if (std::memcmp(&a[i * 4], &b[i * 4], 4) != 0) ++n;
  return n;
}

int run(Scene& s) {
  Vert caster[6], receiver[6];
  quad(caster, -1.6f, -0.4f, -1.05f, 0.4f, 1.0f);
  quad(receiver, -1.0f, -1.0f, 1.0f, 1.0f, 6.0f);
  // The program caster's v0 is the caster's clip position: the camera applied by hand.
  struct ClipVert {
    float x, y, z, w;
    float pad[2];
  } clip[6];
  for (int i = 0; i < 6; ++i) clip[i] = {caster[i].x, caster[i].y, caster[i].z * 0.1f, 1.0f, {0, 0}};
  s.caster = gpu_buffer_create(kGpuBufferVertex, sizeof caster);
  s.receiver = gpu_buffer_create(kGpuBufferVertex, sizeof receiver);
  s.program_caster = gpu_buffer_create(kGpuBufferVertex, sizeof clip);
  if (!s.caster || !s.receiver || !s.program_caster || !gpu_buffer_upload(s.caster, 0, caster, sizeof caster) ||
      !gpu_buffer_upload(s.receiver, 0, receiver, sizeof receiver) ||
      !gpu_buffer_upload(s.program_caster, 0, clip, sizeof clip)) {
    vd_log_info("gpu shadow selftest: FAILED -- the test's vertex buffers could not be made.\n");
    return 1;
  }
  // mov oPos, v0
  s.program.program.insn[0][0] = 1u | (0xFu << 8) | (kGpuVsRegOPos << 16);
  s.program.program.insn[0][1] = 12u | (0xE4u << 9);
  s.program.program.insn[0][2] = s.program.program.insn[0][3] = 12u | (0xE4u << 9);
  s.program.program.info[0] = 1;
  gpu_vs_program_set_input(&s.program, 0, kGpuVsInputFloat4, 0);

  std::vector<uint8_t> off, on, receiver_only, again;
  if (!frame(s, 0, "cr", &off) || !frame(s, 1, "cr", &on) || !frame(s, 1, "r", &receiver_only) ||
      !frame(s, 1, "cr", &again)) {
    vd_log_info("gpu shadow selftest: FAILED -- the shadow frames could not be drawn and read back.\n");
    return 1;
  }
  if (on != again) {
    vd_log_info("gpu shadow selftest: FAILED -- a second shadow pass with the same caster drew a different image from "
                "the first.\n");
    return 1;
  }
  const uint32_t darkened = count_where(off, on, 60);
  const uint32_t caster_dependent = count_where(receiver_only, on, 60);
  const uint32_t unchanged = kSize * kSize - count_differing(off, on);
  if (darkened < 20 || caster_dependent < 20 || unchanged < 1000) {
    vd_log_info("gpu shadow selftest: FAILED -- %u pixels darkened with the pass, %u depended on the caster, %u "
                "stayed unchanged. The test requires all three answers.\n",
                darkened, caster_dependent, unchanged);
    return 1;
  }
  // The VS 1.1 caster cannot set the frame's light, so a receiver comes first and is drawn
  // again after the caster.
  std::vector<uint8_t> fixed, programmed;
  if (!frame(s, 1, "rcr", &fixed) || !frame(s, 1, "rpr", &programmed)) {
    vd_log_info("gpu shadow selftest: FAILED -- the VS 1.1 caster could not be drawn.\n");
    return 1;
  }
  const uint32_t fixed_shadow = count_where(off, fixed, 60);
  const uint32_t differ = count_differing(fixed, programmed);
  if (fixed_shadow <= 19 || differ != 0) {
    vd_log_info("gpu shadow selftest: FAILED -- the fixed caster shadowed %u pixels; the VS 1.1 caster's image "
                "differs from it in %u.\n",
                fixed_shadow, differ);
    return 1;
  }
  vd_log_info("gpu shadow selftest: PASSED -- %u pixels darkened only when the shadow pass was sampled; %u vanished "
              "when the caster was removed; %u control pixels stayed unchanged; a VS 1.1 caster shadowed the same "
              "pixels.\n",
              darkened, caster_dependent, unchanged);
  return 0;
}

}  // namespace
}  // namespace vd::gpu

using namespace vd::gpu;

int gpu_shadow_selftest() {
  vd_log_info("\n=== gpu shadow selftest: sampled light-depth occlusion ===\n");
  if (!gpu_device_create()) {
    vd_log_info("gpu shadow selftest: FAILED -- no GPU device.\n");
    return 1;
  }
  Scene s;
  const int code = run(s);
  for (uint32_t b : {s.caster, s.receiver, s.program_caster})
    if (b) gpu_buffer_destroy(b);
  gpu_device_destroy();
  return code;
}
