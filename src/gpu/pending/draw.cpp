// Stand-in for the draw path until it exists: weak, so the real one replaces it. Its
// shutdown releases what exists so far (an open off-screen frame, the staging pages, the
// resource table and the index arena); no draw has run, so the frame counts are zero.
#include "gpu/frame_state.h"
#include "gpu/index_arena.h"
#include "gpu/present.h"
#include "gpu/resources.h"
#include "gpu/services.h"
#include "gpu/upload.h"

#define VD_WEAK __attribute__((weak))

using namespace vd::gpu;

VD_WEAK void gpu_draw_shutdown() {
  if (!g_gpu) return;
  gpu_offscreen_end();
  gpu_upload_batch_flush(g_gpu);
  gpu_staging_ring_destroy(g_gpu);
  gpu_resources_shutdown();
  gpu_index_storage_shutdown(g_gpu);
}

VD_WEAK uint32_t gpu_frame_draws_so_far() { return 0; }
VD_WEAK int gpu_frame_had_programmable() { return 0; }
