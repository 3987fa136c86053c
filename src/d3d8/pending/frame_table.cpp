// Stand-in for the frame table until it exists (weak, so the real one replaces it): it sees
// no constants and records no draw.
#include "d3d8/draw.h"
#include "d3d8/d3d8_log.h"

__attribute__((weak)) void vd::d3d8::d3d8_frame_table_constant_probe(const D3D8State*, const D3D8DrawRequest*) {}
__attribute__((weak)) void vd::d3d8::d3d8_frame_table_record(const vd::gpu::GpuDraw*, uint32_t, int32_t, int32_t,
                                                             uint32_t) {}
__attribute__((weak)) int vd::d3d8::d3d8_constants_probe_selftest() {
  D3D8_ERROR("d3d8 bone-matrix probe: FAILED -- the probe is not built in this binary.");
  return 1;
}
