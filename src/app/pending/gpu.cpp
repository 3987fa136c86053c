// Stand-ins for the GPU renderer (src/gpu) and the engine-renderer replacement until it is
// built: the start-up's calls and the heartbeat's counters and reports, by name. Each is weak,
// so the real definition replaces it: no renderer: no frame limit, no draws, no GPU self-test,
// and --vk is refused. The issue that builds the area deletes this file.
#include <cstddef>
#include <cstdint>

#include "app/heartbeat_services.h"
#include "app/startup_package.h"
#include "app/startup_services.h"
#include "tarsel/log.h"

#define VD_WEAK __attribute__((weak))

namespace {
template <typename T>
void zero(T* p) {
  if (p) *p = 0;
}
}  // namespace

VD_WEAK int gpu_host_selftest() {
  vd_log_info("SKIP gpu: this build has no GPU renderer, so none of its self-tests could run.\n");
  return 77;
}

VD_WEAK void gpu_device_headless(int, uint32_t, uint32_t) {}

VD_WEAK int qvvk_context_arm() {
  vd_log_error("qvVk: this build has no engine-renderer replacement; --vk was NOT armed.\n");
  return 1;
}

VD_WEAK int gpu_frame_limit_reached() { return 0; }

VD_WEAK void gpu_draw_counts(uint64_t* s, uint64_t* r) { zero(s), zero(r); }

VD_WEAK void vd::gpu::gpu_frame_timing_report_interval() {}

VD_WEAK void vd::gpu::gpu_prompt_glyphs_report() {}
