// The battery's upload, frame and geometry tests: each makes its own device, draws
// hand-built records through gpu_draw into a 64x64 off-screen target cleared to opaque
// blue, reads the pixels back and compares them.
#include <cstring>
#include <vector>

#include "gpu/draw.h"
#include "gpu/frame.h"
#include "gpu/frame_state.h"
#include "gpu/present.h"
#include "gpu/resources.h"
#include "gpu/selftest_support.h"
#include "gpu/upload.h"
#include "tarsel/log.h"

using namespace vd::gpu;
using namespace vd::gpu::selftest;

namespace {

// Checks that uploads, draws, clears and readback work together, judging the drawing tests by a
// few pixels rather than whole images. The tests share no data; they declare the device before the
// resources, so reverse destruction releases buffers while the device still exists, on early
// returns too. In the drawing tests data flows from vertices through an upload into a draw record,
// then from the open off-screen frame into a pixel vector. Steps are chained so that a failed one
// stops those after it, and a test returns 0 when its checks hold and 1 otherwise.
constexpr uint32_t kSize = 64;

// Alpha is 1 as well, so an untouched pixel reads back as exactly kBlue, 0xFF0000FF, and can be
// compared without masking.
bool begin_blue() { return gpu_offscreen_begin(kSize, kSize, 0.0f, 0.0f, 1.0f, 1.0f) != 0; }

// A running total, so callers take it before and after the work and subtract. The page and byte
// figures are fetched because the call reports them together, and are dropped here.
uint64_t staging_creations() {
  uint32_t pages = 0;
  uint64_t creations = 0, bytes = 0;
  gpu_staging_ring_stats(&pages, &creations, &bytes);
  return creations;
}

// The two pixels of the upload-order tests: (16,32) and (48,32).
bool red_left_green_right(const std::vector<uint32_t>& px, uint32_t* left, uint32_t* right) {
  *left = pixel(px, kSize, 16, 32);
  *right = pixel(px, kSize, 48, 32);
  // Both pixels are stored before the comparison, so a caller can log what it actually read when
  // this returns false.
  return *left == kRed && *right == kGreen;
}

}  // namespace

// Two batches of 8 rounds over 8 buffers give 64 + 64 = 128 uploads of 64 bytes, or 4096 bytes a
// batch. The first batch may create one staging page and the second must create none, which shows
// that the page is reused once its batch has been flushed.
int gpu_upload_reuse_selftest() {
  banner("gpu upload selftest: the frame's uploads share one staging page");
  TestDevice device;
  if (!device.ok()) {
    vd_log_error("gpu upload selftest: FAILED -- no GPU device.\n");
    return 1;
  }
  TestResources res;
  uint32_t buffers[8];
  for (uint32_t& b : buffers) {
    b = res.buffer(kGpuBufferVertex, nullptr, 64);
    if (!b) {
      vd_log_error("gpu upload selftest: FAILED -- no buffer.\n");
      return 1;
    }
  }
  uint8_t bytes[64];
  std::memset(bytes, 0x5A, sizeof bytes);
  // Both baselines are taken after the buffers exist, so whatever creating them cost is not
  // counted against the uploads below.
  const uint64_t uploads_before = gpu_resource_uploads();
  const uint64_t pages_before = staging_creations();
  for (int round = 0; round < 8; ++round)
    for (uint32_t b : buffers) gpu_buffer_upload(b, 0, bytes, sizeof bytes);
  // Ends the first batch. The second loop then starts on a new one, and its page count shows
  // whether the earlier page came back into use.
  gpu_upload_batch_flush(g_gpu);
  const uint64_t first = staging_creations() - pages_before;
  for (int round = 0; round < 8; ++round)
    for (uint32_t b : buffers) gpu_buffer_upload(b, 0, bytes, sizeof bytes);
  gpu_upload_batch_flush(g_gpu);
  // Subtracts the first batch's share too, leaving just the pages created since the first flush.
  const uint64_t second = staging_creations() - pages_before - first;
  const uint64_t uploads = gpu_resource_uploads() - uploads_before;
  // The upload count guards the page counts: the results of the single uploads are not checked in
  // the loops, and uploads that never happened would also need no pages. A first count of 0 fails
  // as well, so the page has to be created within this test.
  if (uploads == 128 && first == 1 && second == 0) {
    vd_log_info("gpu upload selftest: PASSED -- %lu upload(s) across two frames shared one staging page.\n",
                (unsigned long)uploads);
    return 0;
  }
  vd_log_error("gpu upload selftest: FAILED -- %lu upload(s) took %llu staging allocation(s) in the first frame and "
               "%llu more in the second; expected %d upload(s), one page, and no second allocation.\n",
               (unsigned long)uploads, (unsigned long long)first, (unsigned long long)second, 128);
  return 1;
}

// One vertex buffer is filled, drawn, overwritten in full and drawn again within a single frame.
// The first draw must keep the red contents it was recorded with. Were both draws to read the
// final contents, the left half would stay blue, since the green triangle covers only the right.
int gpu_upload_order_selftest() {
  banner("gpu upload-order selftest: draw, discard, draw retains both buffer generations");
  TestDevice device;
  if (!device.ok()) {
    vd_log_error("gpu upload-order selftest: FAILED -- no GPU device.\n");
    return 1;
  }
  TestResources res;
  // 60 bytes is exactly three 20-byte ScreenVert, so either upload below replaces the whole
  // buffer.
  const uint32_t vb = res.buffer(kGpuBufferVertex, nullptr, 60);
  std::vector<uint32_t> px;
  bool ran = vb && begin_blue();
  if (ran) {
    ScreenVert tri[3];
    // At y = 32 this triangle spans x from 9 to 23, and the green one below spans 41 to 55, so the
    // sample points 16 and 48 lie well inside and neither triangle touches the other's.
    screen_triangle(tri, 2, 2, 30, 2, 16, 62, kRed);
    GpuDraw d = screen_draw(vb, 1);
    ran = gpu_buffer_upload(vb, 0, tri, sizeof tri) && gpu_draw(&d);
    screen_triangle(tri, 34, 2, 62, 2, 48, 62, kGreen);
    // The record is reused unchanged with the same handle; only the buffer's contents differ
    // between the two draws.
    ran = ran && gpu_buffer_upload(vb, 0, tri, sizeof tri) && gpu_draw(&d);
    ran = ran && read_frame(kSize, kSize, &px);
  }
  // These stay 0 when a step failed before the readback, so a failure logged with two zero pixels
  // points to the setup or the draw rather than to wrong colours.
  uint32_t left = 0, right = 0;
  if (ran && red_left_green_right(px, &left, &right)) {
    vd_log_info("gpu upload-order selftest: PASSED -- the first red draw retained its buffer generation and the "
                "second used the green rewrite.\n");
    return 0;
  }
  vd_log_error("gpu upload-order selftest: FAILED -- left pixel 0x%08x, right pixel 0x%08x; expected the first red "
               "draw and second green draw to coexist.\n",
               left, right);
  return 1;
}

// The counterpart for indices: the vertices stay fixed and only the index buffer is rewritten
// between the draws. Were the second draw to use the old indices, it would paint the red triangle
// again and leave the right pixel blue.
int gpu_index_upload_order_selftest() {
  banner("gpu index upload-order selftest: a rewritten index buffer is bound again");
  TestDevice device;
  if (!device.ok()) {
    vd_log_error("gpu index upload-order selftest: FAILED -- no GPU device.\n");
    return 1;
  }
  TestResources res;
  ScreenVert verts[6];
  screen_triangle(verts, 2, 2, 30, 2, 16, 62, kRed);
  screen_triangle(verts + 3, 34, 2, 62, 2, 48, 62, kGreen);
  const uint32_t vb = res.buffer(kGpuBufferVertex, verts, sizeof verts);
  // Room for three 16-bit indices, 6 bytes, which either upload fills completely.
  const uint32_t ib = res.buffer(kGpuBufferIndex, nullptr, 6);
  std::vector<uint32_t> px;
  bool ran = vb && ib && begin_blue();
  if (ran) {
    GpuDraw d = screen_draw(vb, 1);
    d.index_buffer = ib;
    // Vertices 0 to 2 are the red triangle on the left and 3 to 5 the green one on the right, so
    // the pixel colours tell which indices a draw used.
    const uint16_t first[3] = {0, 1, 2}, second[3] = {3, 4, 5};
    ran = gpu_buffer_upload(ib, 0, first, sizeof first) && gpu_draw(&d);
    ran = ran && gpu_buffer_upload(ib, 0, second, sizeof second) && gpu_draw(&d);
    ran = ran && read_frame(kSize, kSize, &px);
  }
  uint32_t left = 0, right = 0;
  if (ran && red_left_green_right(px, &left, &right)) {
    vd_log_info("gpu index upload-order selftest: PASSED -- the second draw used the rewritten indices.\n");
    return 0;
  }
  vd_log_error("gpu index upload-order selftest: FAILED -- left pixel 0x%08x, right pixel 0x%08x; expected the red "
               "draw and the green draw from the rewritten indices to coexist.\n",
               left, right);
  return 1;
}

// Starts a blue frame and then a second one without asking for a clear, and draws a small triangle
// into it. Pixels the triangle misses must be opaque black: blue there would mean that the earlier
// frame's contents showed through.
int gpu_frame_init_selftest() {
  banner("gpu frame-init selftest: untouched pixels start black");
  TestDevice device;
  if (!device.ok()) {
    vd_log_error("gpu frame-init selftest: FAILED -- no GPU device.\n");
    return 1;
  }
  TestResources res;
  ScreenVert tri[3];
  // At y = 32 the triangle covers x from 20 to 36, so the centre is inside, while (1,1) and
  // (62,62) are far outside.
  screen_triangle(tri, 24, 16, 48, 48, 16, 48, kRed);
  const uint32_t vb = res.buffer(kGpuBufferVertex, tri, sizeof tri);
  if (!vb) {
    vd_log_error("gpu frame-init selftest: FAILED -- no vertex buffer.\n");
    return 1;
  }
  if (!begin_blue() || !gpu_offscreen_next_no_clear()) {
    vd_log_error("gpu frame-init selftest: FAILED -- could not start the two off-screen frames.\n");
    return 1;
  }
  GpuDraw d = screen_draw(vb, 1);
  std::vector<uint32_t> px;
  if (!gpu_draw(&d) || !read_frame(kSize, kSize, &px)) {
    vd_log_error("gpu frame-init selftest: FAILED -- partial draw/readback did not complete.\n");
    return 1;
  }
  const uint32_t centre = pixel(px, kSize, 32, 32);
  const uint32_t a = pixel(px, kSize, 1, 1), b = pixel(px, kSize, 62, 62);
  // Tested before the edges, since black edges prove nothing if the draw itself did not land.
  if (centre != kRed) {
    vd_log_error("gpu frame-init selftest: FAILED -- partial draw is 0x%08x, expected red.\n", centre);
    return 1;
  }
  if (a != kBlack || b != kBlack) {
    vd_log_error("gpu frame-init selftest: FAILED -- untouched edges are 0x%08x and 0x%08x, expected opaque black.\n",
                 a, b);
    return 1;
  }
  vd_log_info("gpu frame-init selftest: %s\n",
              "PASSED -- a sparse frame draws its content and initializes both untouched edges to black");
  return 0;
}

// Two frames draw the same red triangle and then clear in the middle of the frame. After the
// depth-only clear both triangle and background must survive; after the colour clear the centre
// must be green.
int gpu_midframe_clear_selftest() {
  banner("gpu mid-frame clear selftest: the clear happens and the frame survives it");
  TestDevice device;
  if (!device.ok()) {
    vd_log_error("gpu selftest: FAILED -- no GPU device.\n");
    return 1;
  }
  TestResources res;
  ScreenVert tri[3];
  screen_triangle(tri, 32, 2, 62, 62, 2, 62, kRed, 0.5f);
  const uint32_t vb = res.buffer(kGpuBufferVertex, tri, sizeof tri);
  bool ok = vb != 0;
  std::vector<uint32_t> px;
  if (ok) {
    GpuDraw d = screen_draw(vb, 1);
    ok = begin_blue() && gpu_draw(&d);
    // Green is passed even though only depth is to be cleared, so a clear that wrongly touched
    // colour would turn up in both pixels checked below.
    if (ok) gpu_frame_clear(kGpuClearDepth, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0);
    ok = ok && read_frame(kSize, kSize, &px);
    if (ok) {
      // Both checks run before they are combined, so one failing run logs both pixels when both
      // are wrong.
      const bool a = expect_pixel(px, kSize, 32, 32, kRed, "the triangle, which a DEPTH-only clear must not erase");
      const bool b = expect_pixel(px, kSize, 1, 1, kBlue,
                                  "the background, which a depth-only clear must also leave alone");
      ok = a && b;
    }
    // Closes the first target before the second frame begins a new one; it is reached after a
    // failed check as well.
    gpu_offscreen_end();
    if (ok) {
      ok = begin_blue() && gpu_draw(&d);
      // Nothing is drawn after this clear, so it has to take effect by itself before the readback
      // and cannot wait for a later draw to carry it.
      if (ok) gpu_frame_clear(kGpuClearColor, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0);
      ok = ok && read_frame(kSize, kSize, &px) &&
           expect_pixel(px, kSize, 32, 32, kGreen,
                        "the middle after a mid-frame COLOUR clear to green -- still red here means the clear was "
                        "dropped");
    }
  }
  if (ok) {
    vd_log_info("gpu mid-frame clear selftest: %s\n",
                "PASSED -- a depth-only clear leaves the picture alone and a colour clear replaces it");
    return 0;
  }
  vd_log_error("gpu mid-frame clear selftest: %s\n", "FAILED");
  return 1;
}

// The basic case: one triangle from an uploaded buffer, with a pixel inside it and two outside.
// The outside pixels catch a draw that floods the target, which the centre alone would not.
int gpu_draw_selftest() {
  banner("gpu draw selftest: geometry, with no engine involved");
  TestDevice device;
  if (!device.ok()) {
    vd_log_error("gpu draw selftest: FAILED -- no GPU device.\n");
    return 1;
  }
  TestResources res;
  ScreenVert tri[3];
  screen_triangle(tri, 32, 2, 62, 62, 2, 62, kRed);
  const uint32_t vb = res.buffer(kGpuBufferVertex, tri, sizeof tri);
  std::vector<uint32_t> px;
  GpuDraw d = screen_draw(vb, 1);
  bool ok = vb && begin_blue() && gpu_draw(&d) && read_frame(kSize, kSize, &px);
  if (ok) {
    const bool a = expect_pixel(px, kSize, 32, 32, kRed, "the middle of the triangle");
    const bool b = expect_pixel(px, kSize, 1, 1, kBlue, "a corner OUTSIDE the triangle, which must still be the "
                                                        "clear colour");
    const bool c = expect_pixel(px, kSize, 62, 1, kBlue, "the other top corner, outside the triangle");
    ok = a && b && c;
  }
  gpu_offscreen_end();
  gpu_draw_report();
  if (ok) {
    vd_log_info("gpu draw selftest: %s\n", "PASSED -- a triangle was rasterised and read back");
    return 0;
  }
  vd_log_error("gpu draw selftest: %s\n", "FAILED");
  return 1;
}

// Sends bare 12-byte positions through the transform and lighting path instead of the
// pre-transformed one. With no lights the material's emissive colour is what must come back.
int gpu_lit_mvp_selftest() {
  banner("gpu lit/mvp draw selftest: the D3DFVF_XYZ + lighting branch, untouched by any earlier self-test");
  TestDevice device;
  if (!device.ok()) {
    vd_log_error("gpu lit/mvp draw selftest: FAILED -- no GPU device.\n");
    return 1;
  }
  TestResources res;
  // The matrices are identity, so these are already clip coordinates: on the 64x64 target the
  // corners fall at (32,16), (48,48) and (16,48), which puts the centre inside and (1,1) outside.
  const float tri[3][3] = {{0.0f, 0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {-0.5f, -0.5f, 0.5f}};
  const uint32_t vb = res.buffer(kGpuBufferVertex, tri, sizeof tri);
  GpuDraw d = plain_draw(vb, 12, 1);
  d.lighting = 1;
  d.light_count = 0;
  // Scaled to bytes these give 0.2 x 255 = 51, 0.4 x 255 = 102 and 0.8 x 255 = 204, the values
  // compared below.
  d.mat_emissive[0] = 0.2f;
  d.mat_emissive[1] = 0.4f;
  d.mat_emissive[2] = 0.8f;
  d.mat_emissive[3] = 1.0f;
  // Direct3D takes a lit vertex's alpha from the diffuse material, so this is what makes the
  // result opaque; the record starts zeroed.
  d.mat_diffuse[3] = 1.0f;
  std::vector<uint32_t> px;
  const bool ran = vb && begin_blue() && gpu_draw(&d) && read_frame(kSize, kSize, &px);
  const uint32_t c = ran ? pixel(px, kSize, 32, 32) : 0;
  // Unpacks the 0xAARRGGBB word so that the channels can be compared one by one.
  const int a = int(c >> 24), r = int((c >> 16) & 0xFF), g = int((c >> 8) & 0xFF), b = int(c & 0xFF);
  // Allows for rounding in the shader and in the conversion to 8 bits: for 51, anything from 48 to
  // 54 is accepted.
  auto near = [](int v, int want) { return v >= want - 3 && v <= want + 3; };
  // Alpha needs only the lower bound of the same tolerance because 255 is the largest value a byte
  // holds. The corner is compared exactly, since no lighting arithmetic touches the clear colour.
  if (ran && a >= 252 && near(r, 51) && near(g, 102) && near(b, 204) && pixel(px, kSize, 1, 1) == kBlue) {
    vd_log_info("gpu lit/mvp draw selftest: %s\n",
                "PASSED -- an MVP-transformed, lit triangle read back its material's emissive colour");
    return 0;
  }
  vd_log_error("gpu lit/mvp draw selftest: FAILED -- centre pixel is 0x%08x (a=%d r=%d g=%d b=%d), wanted "
               "~0x%02x%02x%02x%02x (a=%d r=%d g=%d b=%d) within +/-3 -- the MVP+lighting branch of the "
               "fixed-function shader did not produce the material's emissive colour.\n",
               c, a, r, g, b, 255, 51, 102, 204, 255, 51, 102, 204);
  return 1;
}
