// The GPU self-test battery behind --vk-selftest: sixteen tests run in order, each making
// and destroying its own device; the status is the first failure's code, else 0 when one
// passed, else 77 (nothing could run, so nothing is proven).
#include <cstddef>

#include "gpu/battery.h"
#include "gpu/present.h"
#include "gpu/prompt_glyphs.h"
#include "gpu/selftest_support.h"
#include "gpu/shadow.h"
#include "tarsel/log.h"

namespace vd::gpu {

namespace {
// Holds the self-tests as a table of names and function pointers and runs it through a loop that
// knows nothing of the individual tests. The host entry point passes in the whole table, while the
// runner accepts any rows and count. Results are carried only by each row's return code, which the
// runner tallies, logs and reduces to one status.
int prompt_glyphs() { return gpu_prompt_glyphs_selftest(); }
}  // namespace

// A new row needs kGpuBatteryRows raised with it: too many initialisers do not compile, and too
// few leave a null function pointer that the runner would call.
const GpuBatteryRow kBattery[kGpuBatteryRows] = {
    {"present", gpu_present_selftest},
    {"device", gpu_device_selftest},
    {"upload reuse", gpu_upload_reuse_selftest},
    {"upload order", gpu_upload_order_selftest},
    {"index upload order", gpu_index_upload_order_selftest},
    {"frame init", gpu_frame_init_selftest},
    {"mid-frame clear", gpu_midframe_clear_selftest},
    {"cube texgen", gpu_cube_texgen_selftest},
    {"texture factor", gpu_tfactor_selftest},
    {"BC1 texture", gpu_bc1_texture_selftest},
    {"multistage", gpu_multistage_selftest},
    {"shadow", gpu_shadow_selftest},
    {"prompt glyphs", prompt_glyphs},
    {"draw", gpu_draw_selftest},
    {"lit/MVP draw", gpu_lit_mvp_selftest},
    {"frame draw", gpu_frame_draw_selftest},
};

// A failure does not stop the run. Codes 0, 77, 5, 3 count one passed, one skipped and two failed,
// and return 5. A count of 0 returns 77.
int gpu_battery_run(const GpuBatteryRow* rows, size_t count) {
  size_t passed = 0, skipped = 0, failed = 0;
  int first_failure = 0;
  for (size_t i = 0; i < count; ++i) {
    const int code = rows[i].run();
    if (code == 0) {
      ++passed;
    } else if (code == 77) {
      vd_log_warn("gpu selftests: %s could not run on this build.\n", rows[i].name);
      ++skipped;
    } else {
      vd_log_error("gpu selftests: %s FAILED (%d).\n", rows[i].name, code);
      // Tested before the increment, so only the first failure sets the code.
      if (!failed) first_failure = code;
      ++failed;
    }
  }
  vd_log_info("gpu selftests: %zu of %zu passed, %zu skipped, %zu failed.\n", passed, count, skipped, failed);
  if (failed) return first_failure;
  if (passed) return 0;
  vd_log_warn("gpu selftests: none of the %zu checks could run, so this build's renderer is unproven rather than "
              "working.\n",
              count);
  return 77;
}

}  // namespace vd::gpu

int gpu_host_selftest() { return vd::gpu::gpu_battery_run(vd::gpu::kBattery, vd::gpu::kGpuBatteryRows); }
