// The prompt glyph self-test: two atlas quads of one glyph cell, one opaque and one at half
// alpha, drawn over a blue off-screen target through the production glyph path and read
// back: transparent atlas pixels keep the background and the alpha reaches the blend.
#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/frame.h"
#include "gpu/present.h"
#include "gpu/prompt_glyphs.h"
#include "gpu/services.h"
#include "tarsel/log.h"

namespace vd::gpu {
namespace {

// Draws one glyph twice side by side, opaque on the left and half transparent on the right, and
// judges the result by its red channel. The background is pure blue, so any red must come from the
// glyphs. gpu_prompt_glyphs_selftest creates the device, runs frame begin to make the renderer's
// resources, and lets draw_and_read fill the pixel array that it then measures.
constexpr uint32_t kWidth = 96, kHeight = 64;
constexpr uint32_t kOpaqueBlue = 0xFF0000FF;

// The zeroed label field sends the quad to the atlas group, so the key-cap sheet is not needed
// here.
vd::native::PromptQuad glyph(const VdPromptCell& cell, float x0, float y0, float x1, float y1, uint32_t color) {
  vd::native::PromptQuad q{};
  q.x0 = x0;
  q.y0 = y0;
  q.x1 = x1;
  q.y1 = y1;
  q.u_min = cell.u0;
  q.v_min = cell.v0;
  q.u_max = cell.u1;
  q.v_max = cell.v1;
  q.color = color;
  q.code = 128;
  return q;
}

bool draw_and_read(const VdPromptCell& cell, std::vector<uint32_t>* pixels) {
  if (!gpu_offscreen_begin(kWidth, kHeight, 0.0f, 0.0f, 1.0f, 1.0f)) return false;
  const vd::native::PromptQuad quads[2] = {glyph(cell, 4, 12, 44, 52, 0xFFFFFFFFu),
                                           glyph(cell, 52, 12, 92, 52, 0x80FFFFFFu)};
  // x 0..96 to -1..1 and y 0..64 to 1..-1; the quads lie in the XZ plane.
  float mvp[16] = {};
  // Vertices arrive as (x, 0, y), so the quad's y is in z and element 9 carries it to clip y. x =
  // 48 gives 48 * 2 / 96 - 1 = 0, and y = 12 gives 1 - 12 * 2 / 64 = 0.625.
  mvp[0] = 2.0f / kWidth;
  mvp[9] = -2.0f / kHeight;
  mvp[12] = -1.0f;
  mvp[13] = 1.0f;
  mvp[15] = 1.0f;
  const bool drawn = gpu_prompt_glyphs_render(quads, 2, mvp) != 0;
  pixels->assign(kWidth * kHeight, 0);
  const bool read = drawn && gpu_offscreen_read(pixels->data(), uint32_t(pixels->size() * 4));
  // Ends the off-screen frame whether or not the draw and the read succeeded.
  gpu_offscreen_end();
  return read;
}

}  // namespace

int gpu_prompt_glyphs_selftest() {
  vd_log_info("\n=== prompt GPU selftest: RGBA atlas, V orientation and alpha ===\n");
  const VdPromptCell& cell = vd_prompt_cells[0];
  if (std::isnan(cell.v0) || std::isnan(cell.v1)) {
    vd_log_info("prompt GPU selftest: FAILED -- bottom-origin atlas UVs were not flipped at the native sampler "
                "boundary.\n");
    return 1;
  }
  if (!gpu_device_create()) return 1;
  // Needs the device created above; without this call the renderer has no resources and refuses
  // the batch.
  gpu_prompt_glyphs_frame_begin();
  std::vector<uint32_t> px;
  if (!draw_and_read(cell, &px)) {
    vd_log_info("prompt GPU selftest: FAILED -- the production atlas draw could not be read back.\n");
    gpu_device_destroy();
    return 1;
  }
  uint32_t changed = 0, full_r = 0, half_r = 0;
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint32_t p = px[y * kWidth + x];
      if (p != kOpaqueBlue) ++changed;
      const uint32_t r = (p >> 16) & 0xFF;
      // The split at x = 48 falls in the gap between the quads, which cover 4..44 and 52..92, so
      // each maximum belongs to one glyph.
      uint32_t& most = x < kWidth / 2 ? full_r : half_r;
      if (r > most) most = r;
    }
  bool ok = true;
  // Pixel 0 lies outside both quads and must still be the clear colour, while at least 100 pixels
  // must have changed.
  if (changed < 100 || px[0] != kOpaqueBlue) {
    vd_log_info("prompt GPU selftest: FAILED -- transparent atlas pixels did not preserve the blue background (%u "
                "pixels changed).\n",
                changed);
    ok = false;
  }
  // Alpha 0x80 is about 0.502, so a fully red texel over blue leaves about 128 on the right
  // against 255 on the left: 128 >= 60 and 128 + 30 < 255. Equal maxima would mean that the vertex
  // alpha never reached the blend.
  if (!(full_r > 179 && half_r >= 60 && half_r + 30 < full_r)) {
    vd_log_info("prompt GPU selftest: FAILED -- RGBA red/alpha did not survive the production path (full R=%u, half "
                "R=%u).\n",
                full_r, half_r);
    ok = false;
  }
  gpu_device_destroy();
  vd_log_info("prompt GPU selftest: %s -- %u non-background pixels; full R=%u, half R=%u.\n", ok ? "PASS" : "FAILED",
              changed, full_r, half_r);
  return ok ? 0 : 1;
}

}  // namespace vd::gpu
