// The battery's texture tests: cube coordinates generated from the normal, the texture
// factor in the combiner, a BC1 texel through the shipping shader, and two transformed
// texture stages with a resident mip chain.
#include <cstring>
#include <vector>

#include "gpu/draw.h"
#include "gpu/frame.h"
#include "gpu/present.h"
#include "gpu/resources.h"
#include "gpu/selftest_support.h"
#include "tarsel/log.h"

using namespace vd::gpu;
using namespace vd::gpu::selftest;

namespace {

// Checks texture sampling and combining by choosing texels and factors so that a wrong path gives
// a different colour at the centre pixel. The tests draw quads that cover the whole target, which
// leaves the sampled colour independent of triangle edges. Vertex layouts are declared here and
// their byte offsets are written as numbers into the draw records, so a layout and the records
// using it must change together. Where one picture could pass by accident, a second draw or a
// refused draw serves as the control.
constexpr uint32_t kSize = 64;

// Position, colour and normal, 28 bytes (normal at 16).
struct NormalVert {
  float x, y, z;
  // At byte 12, directly after the position; the records name this offset as diffuse_offset.
  uint32_t color;
  float nx, ny, nz;
};
// Catches a changed size or padding, since the offsets 12 and 16 are written by hand in the
// records. Swapping fields of equal size would not be caught.
static_assert(sizeof(NormalVert) == 28);

// Position, normal, colour and one coordinate pair, 36 bytes.
struct LitVert {
  float x, y, z;
  float nx, ny, nz;
  // Here the normal comes first, so the colour is at 24 and the coordinates at 28, unlike in
  // NormalVert.
  uint32_t color;
  float u, v;
};
static_assert(sizeof(LitVert) == 36);

// Screen-space XYZRHW and one coordinate pair, 24 bytes.
struct ScreenUvVert {
  float x, y, z, rhw;
  float u, v;
};

// Two triangles covering clip space from -1 to 1. Under identity transforms they fill the target,
// so the centre pixel is always covered.
constexpr float kQuad[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};

// All six vertices get the same normal and colour, so interpolation cannot alter them and the
// whole quad asks for one direction.
void normal_quad(NormalVert out[6], float nx, float ny, float nz, uint32_t color) {
  for (int i = 0; i < 6; ++i) out[i] = {kQuad[i][0], kQuad[i][1], 0.5f, color, nx, ny, nz};
}

}  // namespace

// Draws with two different normals and expects two different cube faces, then repeats the draw
// without a coordinate generator and expects a refusal. One matching face alone could come from a
// constant direction.
int gpu_cube_texgen_selftest() {
  banner("gpu cube texgen selftest: the direction must follow the normal");
  TestDevice device;
  if (!device.ok()) {
    vd_log_error("gpu cube texgen selftest: FAILED -- no GPU device.\n");
    return 1;
  }
  TestResources res;
  // One distinct colour per face, none of them the black this test clears to, so the pixel read
  // back identifies the face sampled or shows that nothing was drawn.
  const uint32_t faces[6] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFFFF00FF, 0xFF00FFFF};
  const uint32_t cube = res.texture(gpu_texture_create_cube(1, kGpuFormatBGRA8, 1));
  if (!cube) {
    vd_log_error("gpu cube texgen selftest: FAILED -- face %d would not upload.\n", 0);
    return 1;
  }
  for (uint32_t f = 0; f < 6; ++f)
    if (!gpu_texture_upload_face(cube, f, 0, &faces[f], 4)) {
      vd_log_error("gpu cube texgen selftest: FAILED -- face %d would not upload.\n", int(f));
      return 1;
    }
  const struct {
    float nx, ny, nz;
    // Faces follow Direct3D's order of +X, -X, +Y, -Y, +Z, -Z, so the normal (1,0,0) must pick
    // face 0, red, and (0,0,-1) must pick face 5, cyan.
    uint32_t want;
  } cases[2] = {{1, 0, 0, faces[0]}, {0, 0, -1, faces[5]}};
  uint32_t got[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    NormalVert v[6];
    normal_quad(v, cases[i].nx, cases[i].ny, cases[i].nz, kWhite);
    const uint32_t vb = res.buffer(kGpuBufferVertex, v, sizeof v);
    GpuDraw d = plain_draw(vb, sizeof(NormalVert), 2);
    d.diffuse_offset = 12;
    d.normal_offset = 16;
    d.texture0 = cube;
    d.texture_op = 2;
    d.texgen = 2;
    d.point = 1;
    d.min_filter = 1;
    std::vector<uint32_t> px;
    if (!vb || !gpu_offscreen_begin(kSize, kSize, 0, 0, 0, 1) || !gpu_draw(&d) || !read_frame(kSize, kSize, &px)) {
      // The frame is closed on the failure path too, whichever step of the chain stopped it.
      gpu_offscreen_end();
      vd_log_error("gpu cube texgen selftest: FAILED -- a normal of (%g,%g,%g) sampled 0x%08x; the face pointing that "
                   "way is 0x%08x.\n",
                   double(cases[i].nx), double(cases[i].ny), double(cases[i].nz), 0u, cases[i].want);
      return 1;
    }
    gpu_offscreen_end();
    got[i] = pixel(px, kSize, 32, 32);
    if (got[i] != cases[i].want) {
      vd_log_error("gpu cube texgen selftest: FAILED -- a normal of (%g,%g,%g) sampled 0x%08x; the face pointing that "
                   "way is 0x%08x.\n",
                   double(cases[i].nx), double(cases[i].ny), double(cases[i].nz), got[i], cases[i].want);
      return 1;
    }
  }
  if (got[0] == got[1]) {
    vd_log_error("gpu cube texgen selftest: FAILED -- both normals sampled the same texel (0x%08x). The direction does "
                 "not follow the normal, so a constant direction, face 0, or the position's bytes read as a coordinate "
                 "would all pass the checks above.\n",
                 got[0]);
    return 1;
  }
  NormalVert v[6];
  normal_quad(v, 1, 0, 0, kWhite);
  const uint32_t vb = res.buffer(kGpuBufferVertex, v, sizeof v);
  // The same quad and cube as before, but texgen keeps the zero that plain_draw gives it. The
  // missing generator is thus what the draw is refused for.
  GpuDraw d = plain_draw(vb, sizeof(NormalVert), 2);
  d.diffuse_offset = 12;
  d.normal_offset = 16;
  d.texture0 = cube;
  d.texture_op = 2;
  // Starts as drawn, so a missing buffer or a frame that would not open counts as a failure
  // instead of passing for a refusal.
  int drawn = 1;
  if (vb && gpu_offscreen_begin(kSize, kSize, 0, 0, 0, 1)) {
    // Declared just ahead of the draw so that it covers this deliberate refusal and none of the
    // draws above.
    GpuExpectedRefusals refused;
    drawn = gpu_draw(&d);
    gpu_offscreen_end();
  }
  if (drawn) {
    vd_log_error("gpu cube texgen selftest: FAILED -- a cube with NO texture-coordinate generator was DRAWN. There is "
                 "no direction to sample it with; it must be refused.\n");
    return 1;
  }
  vd_log_info("gpu cube texgen selftest: %s\n",
              "PASSED -- two normals sample two different faces, and a cube with no generator is refused");
  return 0;
}

// Modulates a green vertex colour by a red texture factor: (0,1,0) x (1,0,0) is (0,0,0), so the
// centre must be opaque black. A second draw with the default arguments must differ, or the black
// would prove nothing about the factor.
int gpu_tfactor_selftest() {
  banner("gpu tfactor selftest: the factor must reach the combiner");
  TestDevice device;
  if (!device.ok()) {
    vd_log_error("gpu tfactor selftest: FAILED -- no GPU device.\n");
    return 1;
  }
  TestResources res;
  const uint32_t white = res.texture(gpu_texture_create(1, 1, kGpuFormatBGRA8, 1));
  NormalVert v[6];
  normal_quad(v, 0, 0, -1, kGreen);
  const uint32_t vb = res.buffer(kGpuBufferVertex, v, sizeof v);
  if (!white || !gpu_texture_upload(white, 0, &kWhite, 4) || !vb) {
    vd_log_error("gpu tfactor selftest: FAILED -- the test's texture or vertices could not be made.\n");
    return 1;
  }
  // Draws one frame and reports its centre pixel. The two calls differ only in the colour
  // arguments, so a difference between their results comes from those. On failure the pixel is set
  // to 0 and false is returned.
  auto centre = [&](bool factor, uint32_t* out) {
    GpuDraw d = plain_draw(vb, sizeof(NormalVert), 2);
    d.diffuse_offset = 12;
    d.texture0 = white;
    d.texture_op = 1;
    // Red with alpha 1, the other channels staying zero. It is set in both calls, so a factor that
    // leaked into the default arguments would show as well.
    d.tfactor[0] = 1.0f;
    d.tfactor[3] = 1.0f;
    if (factor) {
      d.color_arg1 = 4;  // current
      d.color_arg2 = 3;  // texture factor
    }
    std::vector<uint32_t> px;
    // Cleared to blue, so a draw that left nothing behind cannot be mistaken for the expected
    // black.
    const bool ok = gpu_offscreen_begin(kSize, kSize, 0, 0, 1, 1) && gpu_draw(&d) && read_frame(kSize, kSize, &px);
    gpu_offscreen_end();
    *out = ok ? pixel(px, kSize, 32, 32) : 0;
    return ok;
  };
  uint32_t with_factor = 0, with_defaults = 0;
  if (!centre(true, &with_factor) || with_factor != kBlack) {
    vd_log_error("gpu tfactor selftest: FAILED -- green modulated by a red texture factor came back 0x%08x, not black. "
                 "The factor is not reaching the combiner.\n",
                 with_factor);
    return 1;
  }
  // Asks only for a different pixel, not for a particular colour; this is the control for the
  // check above.
  if (!centre(false, &with_defaults) || with_defaults == with_factor) {
    vd_log_error("gpu tfactor selftest: FAILED -- naming the texture factor and leaving the arguments at their defaults "
                 "give the SAME pixel (0x%08x), so this test cannot tell the two apart and the check above proves "
                 "nothing.\n",
                 with_defaults);
    return 1;
  }
  vd_log_info("gpu tfactor selftest: %s\n",
              "PASSED -- the texture factor reaches the combiner, and it differs from the default arguments");
  return 0;
}

// Uploads a compressed texture and samples it through the normal draw path, so that the upload,
// the format and the shader are tested together. The centre pixel must be exactly opaque red.
int gpu_bc1_texture_selftest() {
  banner("gpu BC1 texture selftest: compressed texel through the shipping shader");
  TestDevice device;
  if (!device.ok()) {
    vd_log_error("gpu BC1 texture selftest: FAILED -- no GPU device.\n");
    return 1;
  }
  TestResources res;
  // BC1 stores 4x4 texels in 8 bytes, so this one block is the entire 4x4 texture and its size is
  // the upload size.
  const uint8_t block[8] = {0x00, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const uint32_t tex = res.texture(gpu_texture_create(4, 4, kGpuFormatBC1, 1));
  ScreenUvVert v[6];
  for (int i = 0; i < 6; ++i)
    v[i] = {(kQuad[i][0] + 1) * 32.0f, (1 - kQuad[i][1]) * 32.0f, 0.5f, 1.0f, 0.5f, 0.5f};
  const uint32_t vb = res.buffer(kGpuBufferVertex, v, sizeof v);
  std::vector<uint32_t> px;
  bool ok = tex && vb && gpu_texture_upload(tex, 0, block, sizeof block);
  if (ok) {
    GpuDraw d = plain_draw(vb, sizeof(ScreenUvVert), 2);
    d.pretransformed = 1;
    // The coordinates follow the four position floats, 4 x 4 = 16 bytes.
    d.texcoord_offset = 16;
    d.texture0 = tex;
    d.texture_op = 2;
    ok = gpu_offscreen_begin(kSize, kSize, 0, 0, 1, 1) && gpu_draw(&d) && read_frame(kSize, kSize, &px);
    gpu_offscreen_end();
  }
  // A failed step leaves 0 here, which is not red, so setup and draw failures end in the same
  // error as a wrong colour.
  const uint32_t centre = ok ? pixel(px, kSize, 32, 32) : 0;
  if (centre == kRed) {
    vd_log_info("gpu BC1 texture selftest: PASSED -- uploaded DXT1 sampled as opaque red.\n");
    return 0;
  }
  vd_log_error("gpu BC1 texture selftest: FAILED -- centre is 0x%08x, expected opaque red. The device advertised BC1 "
               "but the shipping texture path did not produce its texel.\n",
               centre);
  return 1;
}

// First combines two texture stages whose coordinates are both moved by a matrix, with colours
// chosen so that a skipped transform shows which stage lost it. Then draws a strongly minified
// texture with and without mip filtering to show that the smallest level is reached.
int gpu_multistage_selftest() {
  banner("gpu multistage selftest: camera-normal COUNT2 stage 1");
  constexpr uint32_t kSmall = 32;
  TestDevice device;
  if (!device.ok()) {
    vd_log_error("gpu multistage selftest: FAILED -- no GPU device.\n");
    return 1;
  }
  TestResources res;
  // Two texels side by side: u below 0.5 picks the first and u above 0.5 the second, so the colour
  // shows which half the transformed coordinate landed in.
  const uint32_t red_green[2] = {kRed, kGreen}, white_black[2] = {kWhite, kBlack};
  const uint32_t stage0 = res.texture(gpu_texture_create(2, 1, kGpuFormatBGRA8, 1));
  const uint32_t stage1 = res.texture(gpu_texture_create(2, 1, kGpuFormatBGRA8, 1));
  LitVert v[6];
  // The normal is (1,0,0) and u is 0.25. Untransformed, stage 0 would read its red texel and stage
  // 1 its black one, the two wrong answers named in the failure message.
  for (int i = 0; i < 6; ++i) v[i] = {kQuad[i][0], kQuad[i][1], 0.5f, 1, 0, 0, kWhite, 0.25f, 0.0f};
  const uint32_t vb = res.buffer(kGpuBufferVertex, v, sizeof v);
  if (!stage0 || !stage1 || !vb || !gpu_texture_upload(stage0, 0, red_green, 8) ||
      !gpu_texture_upload(stage1, 0, white_black, 8)) {
    vd_log_error("gpu multistage selftest: FAILED -- the test's textures or vertices could not be made.\n");
    return 1;
  }
  GpuDraw d = plain_draw(vb, sizeof(LitVert), 2);
  d.normal_offset = 12;
  d.diffuse_offset = 24;
  d.texcoord_offset = 28;
  d.texture0 = stage0;
  d.texture_op = 2;
  d.point = 1;
  d.min_filter = 1;
  d.clamp = 1;
  d.texture_transform = 2;
  // 0.25 + 0.5 = 0.75, which lies in the second half of the two-texel texture.
  d.texture_matrix[12] = 0.5f;  // u + 0.5: the green texel
  d.texture1 = stage1;
  d.stage1_color_op = 1;  // texture x current
  d.texgen1 = 2;
  d.texture_transform1 = 2;
  // Cancels the normal's own x, so the coordinate becomes 1 x 0 + 0.25 = 0.25. White times the
  // green from stage 0 leaves green.
  d.texture_matrix1[0] = 0.0f;
  d.texture_matrix1[12] = 0.25f;  // the normal's x replaced by 0.25: the white texel
  d.point1 = 1;
  d.min_filter1 = 1;
  // Clamping matters to the diagnosis: an untransformed x of 1 then stays on the last texel,
  // black, whereas wrapping would bring it round to the white one and hide the error.
  d.clamp1 = 1;
  std::vector<uint32_t> px;
  bool ok = gpu_offscreen_begin(kSmall, kSmall, 0, 0, 1, 1) && gpu_draw(&d) && read_frame(kSmall, kSmall, &px);
  gpu_offscreen_end();
  const uint32_t centre = ok ? pixel(px, kSmall, 16, 16) : 0;
  if (centre != kGreen) {
    vd_log_error("gpu multistage selftest: FAILED -- centre is 0x%08x, expected green; red means stage 0's transform "
                 "was ignored, while black means stage 1's camera-normal transform was ignored.\n",
                 centre);
    return 1;
  }
  // Levels 0-3 red, the 1x1 level 4 green, repeated 64 times across the quad.
  const uint32_t mipped = res.texture(gpu_texture_create(16, 16, kGpuFormatBGRA8, 5));
  // Cleared by the first upload that fails, which also ends the loop and skips the mip draws.
  bool made = mipped != 0;
  for (uint32_t level = 0; level < 5 && made; ++level) {
    // Gives 16, 8, 4, 2 and 1 for levels 0 to 4, a full chain down to a single texel.
    const uint32_t edge = 16u >> level;
    std::vector<uint32_t> texels(edge * edge, level == 4 ? kGreen : kRed);
    // The byte count follows the level: 16 x 16 x 4 = 1024 for level 0 and 4 for level 4.
    made = gpu_texture_upload(mipped, level, texels.data(), uint32_t(texels.size() * 4)) != 0;
  }
  for (int i = 0; i < 6; ++i) {
    // Coordinates run from 0 to 64 over 32 pixels, so one pixel steps 2 repeats, or 32 texels of
    // level 0. That asks for level log2(32) = 5, past the last one, so mip sampling settles on
    // level 4, the green texel.
    v[i].u = (kQuad[i][0] + 1) * 32.0f;
    v[i].v = (1 - kQuad[i][1]) * 32.0f;
  }
  const uint32_t vb2 = res.buffer(kGpuBufferVertex, v, sizeof v);
  // Stays 0 for a draw that failed or was skipped, which matches neither expected colour.
  uint32_t centres[2] = {0, 0};
  for (int mip = 0; mip < 2 && made && vb2; ++mip) {
    GpuDraw m = plain_draw(vb2, sizeof(LitVert), 2);
    m.normal_offset = 12;
    m.diffuse_offset = 24;
    m.texcoord_offset = 28;
    m.texture0 = mipped;
    m.texture_op = 2;
    m.point = 1;
    m.min_filter = 1;
    // The first pass leaves mip filtering off and must read red from level 0; the second turns it
    // on and must read green. Everything else in the two records is the same.
    m.mip_filter = mip ? 1 : 0;
    std::vector<uint32_t> mp;
    if (gpu_offscreen_begin(kSmall, kSmall, 0, 0, 1, 1) && gpu_draw(&m) && read_frame(kSmall, kSmall, &mp))
      centres[mip] = pixel(mp, kSmall, 16, 16);
    gpu_offscreen_end();
  }
  // Both results are needed: green alone could come from a wrong upload into level 0, and red
  // alone would not show that the chain is used.
  if (centres[0] != kRed || centres[1] != kGreen) {
    vd_log_error("gpu multistage selftest: FAILED -- mip control/mipped centres are 0x%08x/0x%08x, expected "
                 "red/green.\n",
                 centres[0], centres[1]);
    return 1;
  }
  vd_log_info("gpu multistage selftest: %s\n",
              "PASSED -- both texture stages use transformed coordinates and minification reaches the resident mip "
              "chain");
  return 0;
}
