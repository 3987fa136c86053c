// Stand-in for the texture brightness collector until it exists (weak, so the real one
// replaces it): nothing is measured and the report has no paragraph for it.
#include "d3d8/services.h"

__attribute__((weak)) void vd::d3d8::d3d8_texture_luma_note(uint32_t, uint32_t, uint32_t, uint32_t, const void*,
                                                            uint32_t) {}
__attribute__((weak)) void vd::d3d8::d3d8_texture_luma_report() {}
