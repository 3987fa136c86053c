// Stand-ins for the renderer's self-test battery and prompt glyphs (src/gpu) until they are
// built: the start-up's calls and the heartbeat's reports, by name. Each is weak, so the real
// definition replaces it: no GPU self-test runs. The issues that build them delete these.
#include <cstddef>
#include <cstdint>

#include "app/heartbeat_services.h"
#include "app/startup_package.h"
#include "app/startup_services.h"
#include "tarsel/log.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK int gpu_host_selftest() {
  vd_log_info("SKIP gpu: this build has no GPU renderer, so none of its self-tests could run.\n");
  return 77;
}

VD_WEAK void vd::gpu::gpu_prompt_glyphs_report() {}
