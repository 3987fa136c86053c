// Stand-in for the selector probe until it exists (weak, so the real one replaces it): it
// hands out no tickets and notes no results.
#include "d3d8/draw.h"

__attribute__((weak)) uint32_t vd::d3d8::d3d8_selector_probe_ticket(const D3D8DrawRequest*, uint32_t) { return 0; }
__attribute__((weak)) void vd::d3d8::d3d8_selector_probe_result(uint32_t, int) {}
