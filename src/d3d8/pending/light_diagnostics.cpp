// Stand-in for the light dump and the light survey until they exist (weak, so the real ones
// replace them): the light fill's records are not looked at.
#include "d3d8/draw.h"

__attribute__((weak)) void vd::d3d8::d3d8_light_dump_note(const D3D8State*, const vd::gpu::GpuDraw*) {}
__attribute__((weak)) void vd::d3d8::d3d8_light_survey_note(const D3D8State*, const vd::gpu::GpuDraw*) {}
