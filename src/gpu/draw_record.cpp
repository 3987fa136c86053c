// Releasing a draw record.
#include "gpu/draw_record.h"

#include "gpu/resources.h"

// Clearing both fields makes a second release do nothing; a borrowed buffer is just forgotten.
void d3d8_release_draw(vd::gpu::GpuDraw* draw) {
  if (!draw) return;
  if (draw->owns_vertex_buffer && draw->vertex_buffer) gpu_buffer_destroy(draw->vertex_buffer);
  draw->vertex_buffer = 0;
  draw->owns_vertex_buffer = 0;
}
