// Stand-in for the vertex-shader table and its draw source until they exist (weak, so the
// real ones replace them): no shader can be created or found, and a shader draw is refused.
#include "d3d8/d3d8_log.h"
#include "d3d8/vertex_shader.h"

__attribute__((weak)) uint32_t d3d8_vs_create(const uint32_t*, const uint32_t*, uint32_t) {
  D3D8_ERROR("d3d8: CreateVertexShader -- this build has no vertex-shader translator; refused.\n");
  return 0;
}
__attribute__((weak)) D3D8VertexShader* d3d8_vs_get(uint32_t handle, const char* caller) {
  D3D8_ERROR("d3d8: %s received 0x%08x, which names no live vertex shader.\n", caller, handle);
  return nullptr;
}
__attribute__((weak)) int d3d8_vs_delete(uint32_t) { return 0; }
__attribute__((weak)) void d3d8_vs_reset() {}
__attribute__((weak)) const uint32_t* d3d8_vs_declaration(const D3D8VertexShader*, uint32_t* bytes) {
  if (bytes) *bytes = 0;
  return nullptr;
}
__attribute__((weak)) const uint32_t* d3d8_vs_function(const D3D8VertexShader*, uint32_t* bytes) {
  if (bytes) *bytes = 0;
  return nullptr;
}
__attribute__((weak)) void d3d8_vs_beat_report() {}
__attribute__((weak)) void d3d8_vs_report() {}
__attribute__((weak)) int vd::d3d8::d3d8_vs_draw_source(const D3D8State*, const D3D8DrawRequest*, vd::gpu::GpuDraw*) {
  D3D8_ERROR("d3d8: a draw with a vertex shader, and this build has no vertex-shader source; refused.\n");
  return 0;
}
