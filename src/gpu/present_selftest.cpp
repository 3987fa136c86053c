// The present self-test: wide and tall scenes through the production compositor and the
// retained capture, read back and checked for black bars and corner colours, and the
// capture bound refused for an oversized target.
#include <cstring>
#include <vector>

#include "gpu/capture.h"
#include "gpu/frame_state.h"
#include "gpu/present.h"
#include "gpu/upload.h"
#include "tarsel/log.h"

namespace vd::gpu {

namespace {

// Checks the present path pixel by pixel on small images that can be worked out by hand.
// gpu_present_selftest creates the device and passes two scenes to run_case, which uploads each
// one, composites it into the capture's retained target, records that into the output texture and
// reads both back. It then requests an 8192x8192 capture and expects a refusal. Both cases share
// the device and its present targets, and a failed case leaves its flag at 0 without stopping the
// later checks. The result is 0 only when all three flags are set.
constexpr uint32_t kOut = 12;
// On a little-endian host 0xFFFF0000 lies in memory as 00, 00, FF, FF, which is red in the
// B8G8R8A8 output texture.
constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kWhite = 0xFFFFFFFF,
                   kBlack = 0xFF000000;

// Pixels as 0xAARRGGBB words, stored in memory as B, G, R, A.
bool upload_scene(GpuLayerDevice* device, const std::vector<uint32_t>& pixels, uint32_t w, uint32_t h) {
  // The scene texture belongs to the present module, so its size is compared with w and h before
  // the copy; run_case must have resized the targets first.
  uint32_t sw = 0, sh = 0;
  GpuLayerTexture* scene = gpu_present_scene(device, &sw, &sh);
  if (!scene || sw != w || sh != h) return false;
  const GpuStaged staged = gpu_staging_write(device, pixels.data(), uint32_t(pixels.size() * 4));
  GpuLayerCopyPass* copy = staged.buffer ? gpu_upload_batch_pass(device) : nullptr;
  if (!copy) return false;
  GpuLayerTextureTransferInfo from{staged.buffer, staged.offset, 0, 0};
  GpuLayerTextureRegion to;
  to.texture = scene;
  to.w = w;
  to.h = h;
  gpu_layer_upload_to_texture(copy, &from, &to, false);
  // Flushed here so that the scene's pixels go ahead of the command buffer run_case acquires next,
  // which samples them.
  gpu_upload_batch_flush(device);
  return true;
}

// One case: composite the scene into a 12x12 output through the retained capture target;
// both the capture and the output are read back into `capture` and `output`.
bool run_case(GpuLayerDevice* device, const std::vector<uint32_t>& scene, uint32_t w, uint32_t h,
              std::vector<uint32_t>* capture, std::vector<uint32_t>* output) {
  if (!gpu_present_resize_targets(device, w, h, GpuLayerTextureFormat::Invalid)) return false;
  if (!upload_scene(device, scene, w, h)) return false;
  GpuLayerTextureCreateInfo info;
  info.format = GpuLayerTextureFormat::B8G8R8A8Unorm;
  info.usage = kGpuLayerTextureUsageColorTarget | kGpuLayerTextureUsageSampler;
  info.width = info.height = kOut;
  GpuLayerTexture* out = gpu_layer_create_texture(device, &info);
  if (!out) return false;
  bool ok = false;
  char reason[192] = "";
  if (gpu_capture_request(reason, sizeof reason)) {
    // Getting `out` itself back means the capture was refused, which is why target != out is part
    // of the condition below.
    GpuLayerTexture* target = gpu_capture_frame_target(device, out, kOut, kOut);
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(device);
    if (cmd && target != out && gpu_present_composite(cmd, target, kOut, kOut) &&
        gpu_capture_frame_record(device, cmd, target, out, kOut, kOut)) {
      // The drain waits for the GPU, so both the retained capture and `out` hold finished pixels
      // when they are read below.
      const int submitted = gpu_frame_submit(device, cmd, kGpuFrameWaitDrain);
      if (!submitted) vd_log_error("gpu present selftest: submit failed: %s\n", gpu_layer_get_error());
      // Called after a failed submission too, with its result, so the capture learns how the frame
      // ended.
      gpu_capture_frame_complete(device, submitted);
      const uint8_t* pixels = nullptr;
      uint32_t cw = 0, ch = 0;
      if (gpu_capture_result(&pixels, &cw, &ch, nullptr, 0) == 1 && cw == kOut && ch == kOut) {
        capture->assign(kOut * kOut, 0);
        // The pixels are copied out because the capture is discarded before this function returns.
        std::memcpy(capture->data(), pixels, kOut * kOut * 4);
        output->assign(kOut * kOut, 0);
        ok = gpu_readback_texture_rgba(device, out, kOut, kOut, output->data(), kOut * kOut * 4) == 1;
      }
    } else if (cmd) {
      // Reached when the target was refused or a recording step failed; a command buffer that was
      // acquired but not submitted has to be cancelled.
      gpu_layer_cancel_command_buffer(cmd);
    }
  }
  gpu_capture_discard();
  gpu_layer_release_texture(device, out);
  return ok;
}

// Row comes before column: at(p, 4, 10) reads word 4 * 12 + 10 = 58. There is no range check, so p
// must hold 144 words, which a successful run_case ensures.
uint32_t at(const std::vector<uint32_t>& p, uint32_t row, uint32_t col) { return p[row * kOut + col]; }

}  // namespace

}  // namespace vd::gpu

using namespace vd::gpu;

int gpu_present_selftest() {
  vd_log_info("\n=== gpu present selftest: logical scene aspect-fit pixels ===\n");
  if (!gpu_device_create()) {
    vd_log_info("gpu present selftest: FAILED -- no GPU device.\n");
    return 1;
  }
  std::vector<uint32_t> capture, output;
  // Two rows of four: red, red, green, green above blue, blue, white, white. Scaled by 3, 4x2
  // becomes 12x6, leaving bars in rows 0..2 and 9..11. Output pixel (row 4, column 10) has its
  // centre at 10.5 / 3 = 3.5 across and 1.5 / 3 = 0.5 down, the middle of a green texel, so
  // filtering cannot mix in a neighbour.
  const std::vector<uint32_t> wide_scene = {kRed, kRed, kGreen, kGreen, kBlue, kBlue, kWhite, kWhite};
  int wide = 0;
  if (run_case(g_gpu, wide_scene, 4, 2, &capture, &output))
    wide = capture == output && at(output, 1, 6) == kBlack && at(output, 10, 6) == kBlack &&
           at(output, 4, 1) == kRed && at(output, 4, 10) == kGreen && at(output, 7, 1) == kBlue &&
           at(output, 7, 10) == kWhite;
  // Four rows of two, scaled by 3 to 6x12, so the bars are columns 0..2 and 9..11. Row 10, column
  // 7 falls in scene row 3, column 1, which is white.
  const std::vector<uint32_t> tall_scene = {kRed, kGreen, kRed, kGreen, kBlue, kWhite, kBlue, kWhite};
  int tall = 0;
  if (run_case(g_gpu, tall_scene, 2, 4, &capture, &output))
    tall = capture == output && at(output, 6, 1) == kBlack && at(output, 6, 10) == kBlack &&
           at(output, 1, 4) == kRed && at(output, 1, 7) == kGreen && at(output, 10, 4) == kBlue &&
           at(output, 10, 7) == kWhite;
  int bound = 0;
  char reason[192] = "";
  if (gpu_capture_request(reason, sizeof reason)) {
    // The target handed in comes back unchanged when the capture is refused.
    GpuLayerTexture* target = gpu_capture_frame_target(g_gpu, nullptr, 8192, 8192);
    char why[192] = "";
    // A refusal must show in all three places: the null target handed back, a result of -1, and a
    // reason text that mentions the bound.
    bound = target == nullptr && gpu_capture_result(nullptr, nullptr, nullptr, why, sizeof why) == -1 &&
            std::strstr(why, "bound") != nullptr;
    gpu_capture_discard();
  }
  if (wide && tall && bound) {
    vd_log_info("gpu present selftest: PASSED -- wide and tall scenes used the production compositor and retained "
                "capture, with black bars, preserved corner colours and a bounded allocation.\n");
    gpu_device_destroy();
    return 0;
  }
  vd_log_info("gpu present selftest: FAILED -- wide=%d tall=%d bound=%d; expected identical retained/output pixels, "
              "black bars, four corner colours and an explicit oversized refusal.\n",
              wide, tall, bound);
  gpu_device_destroy();
  return 1;
}
