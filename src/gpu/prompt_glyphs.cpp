// The prompt glyph renderer. Its three resources (the atlas, the label sheet and the
// vertex buffer) are made at the first frame begin with a device and tried again at every
// frame begin while that fails; a batch is refused whole when anything it needs is missing.
#include "gpu/prompt_glyphs.h"

#include <cstring>

#include "gpu/draw.h"
#include "gpu/frame.h"
#include "gpu/frame_state.h"
#include "gpu/resources.h"
#include "gpu/services.h"
#include "tarsel/log.h"

namespace vd::gpu {
namespace {

// Turns a batch of prompt quads into one vertex upload and at most two draws. Frame begin makes
// the atlas, label sheet and vertex buffer as a set, and a render call refuses its batch unless
// all three exist and a frame is in progress. Rendering sorts the quads into g_staging, atlas
// quads first, uploads the label sheet if its generation changed, uploads the vertices, then draws
// each group from its own range of the buffer. A handle of 0 means the resource does not exist.
uint32_t g_atlas = 0, g_labels = 0, g_vertices = 0;
// Kept apart from the generation number, so that a sheet whose generation is 0 is still uploaded
// the first time.
bool g_labels_valid = false;
uint64_t g_labels_uploaded = 0;
PromptGlyphCounters g_count;
// Sized for the largest batch: 512 quads x 6 vertices x 24 bytes = 73,728 bytes, the same as the
// vertex buffer.
PromptVertex g_staging[kPromptMaxQuads * 6];

// Clears the label state along with the handles, since a new label texture starts without the
// sheet's pixels. With the handles at 0, a second call destroys nothing.
void destroy_resources() {
  if (g_vertices) gpu_buffer_destroy(g_vertices);
  if (g_labels) gpu_texture_destroy(g_labels);
  if (g_atlas) gpu_texture_destroy(g_atlas);
  g_vertices = g_labels = g_atlas = 0;
  g_labels_valid = false;
  g_labels_uploaded = 0;
}

void put_quad(const vd::native::PromptQuad& q, PromptVertex* v) {
  // The cell's v counts from the bottom; the texture's rows from the top.
  const float t0 = 1.0f - q.v_max, t1 = 1.0f - q.v_min;
  // The y0 edge takes v_max and the y1 edge v_min. A cell with v from 0.5 to 1.0 gives t0 = 0.0
  // and t1 = 0.5, the upper half of the texture. The triangles a-b-c and a-c-d share the diagonal
  // a-c.
  const PromptVertex a{q.x0, 0.0f, q.y0, q.color, q.u_min, t0};
  const PromptVertex b{q.x1, 0.0f, q.y0, q.color, q.u_max, t0};
  const PromptVertex c{q.x1, 0.0f, q.y1, q.color, q.u_max, t1};
  const PromptVertex d{q.x0, 0.0f, q.y1, q.color, q.u_min, t1};
  v[0] = a;
  v[1] = b;
  v[2] = c;
  v[3] = a;
  v[4] = c;
  v[5] = d;
}

// Builds the draw for a run of quads that already sit in g_vertices. With 3 atlas and 2 label
// quads, the label draw starts at vertex 18 and has 4 triangles.
GpuDraw glyph_draw(uint32_t texture, uint32_t width, uint32_t height, uint32_t first_quad, uint32_t quads,
                   const float* mvp) {
  GpuDraw d;
  // Any state not set below stays zero, so a field added to GpuDraw is zero here until it is given
  // a value.
  std::memset(&d, 0, sizeof d);
  d.vertex_buffer = g_vertices;
  d.stride = kPromptVertexBytes;
  d.first_vertex = 6 * first_quad;
  d.primitive = kGpuTriangleList;
  d.primitive_count = 2 * quads;
  d.position_offset = 0;
  d.diffuse_offset = 12;
  d.texcoord_offset = 16;
  // PromptVertex has no specular colour or normal; 0 could not say so, because it is a real
  // offset, as the position shows.
  d.specular_offset = d.normal_offset = -1;
  std::memcpy(d.mvp, mvp, sizeof d.mvp);
  static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  for (float* m : {d.world, d.worldview, d.texture_matrix, d.texture_matrix1}) std::memcpy(m, kIdentity, 64);
  d.texture0 = texture;
  d.tex0_width = width;
  d.tex0_height = height;
  d.tex0_format = kGpuFormatRGBA8;
  d.tex0_levels = 1;
  d.tex0_faces = 1;
  d.texture_op = 1;  // texture x vertex colour
  d.color_arg1 = 2;
  d.color_arg2 = 1;
  d.alpha_op = 1;
  d.alpha_arg1 = 2;
  d.alpha_arg2 = 1;
  d.clamp = 1;
  d.min_filter = d.min_filter1 = 2;
  d.blend = 1;
  d.src_blend = kGpuBlendSrcAlpha;
  d.dest_blend = kGpuBlendInvSrcAlpha;
  d.depth_func = 8;
  d.cull = 1;
  d.color_write_mask = 0xF;
  return d;
}

// Counts quads, not calls, and returns 0 so that callers can hand its result straight back.
int refuse(uint32_t count) {
  g_count.refused += count;
  return 0;
}

}  // namespace

void gpu_prompt_glyphs_frame_begin() {
  // The queue is emptied before any early return, so quads from the last frame do not carry over
  // even without a device or resources.
  vd::native::prompt_quads_reset();
  if (g_atlas && g_labels && g_vertices) {
    ++g_count.frames_ready;
    return;
  }
  if (!g_gpu) return;
  if (!g_atlas) {
    g_atlas = gpu_texture_create(kPromptAtlasWidth, kPromptAtlasHeight, kGpuFormatRGBA8, 1);
    if (g_atlas && !gpu_texture_upload(g_atlas, 0, vd_prompt_atlas, kPromptAtlasBytes)) {
      // An atlas texture without its pixels must not count as ready, so it is dropped and its
      // handle cleared.
      gpu_texture_destroy(g_atlas);
      g_atlas = 0;
    }
  }
  if (!g_labels)
    g_labels = gpu_texture_create(vd::native::kKeycapSheetWidth, vd::native::kKeycapSheetHeight, kGpuFormatRGBA8, 1);
  if (!g_vertices) g_vertices = gpu_buffer_create(kGpuBufferVertex, kPromptVertexBufferBytes);
  if (g_atlas && g_labels && g_vertices) {
    ++g_count.frames_ready;
    return;
  }
  // All or nothing: whatever was created is released too, and the next frame begin starts again
  // from the beginning.
  destroy_resources();
  vd_log_error("prompt GPU: atlas, label sheet or vertex-buffer creation failed; native prompt batches will be "
               "refused.\n");
}

// Goes over the input once per group, which keeps the input order within each. Labels 0, 1, 0 give
// the slots quad 0, quad 2, quad 1, with *atlas_quads = 2. Any non-zero label counts as a label
// quad.
void gpu_prompt_glyphs_vertices(const vd::native::PromptQuad* quads, uint32_t count, PromptVertex* out,
                                uint32_t* atlas_quads) {
  uint32_t slot = 0;
  for (int label = 0; label < 2; ++label)
    for (uint32_t i = 0; i < count; ++i) {
      if ((quads[i].label != 0) != (label != 0)) continue;
      put_quad(quads[i], out + 6 * slot);
      ++slot;
    }
  uint32_t atlas = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (!quads[i].label) ++atlas;
  *atlas_quads = atlas;
}

int gpu_prompt_glyphs_render(const vd::native::PromptQuad* quads, uint32_t count, const float* mvp) {
  ++g_count.render_calls;
  // An empty batch succeeds before the pointers or resources are looked at, so null quads are
  // accepted with a count of 0.
  if (count == 0) return 1;
  // The count limit protects g_staging and the vertex buffer, neither of which has room for more
  // than kPromptMaxQuads quads.
  if (!quads || !mvp || count > kPromptMaxQuads || !g_atlas || !g_labels || !g_vertices || !gpu_frame_in_progress())
    return refuse(count);
  uint32_t atlas_quads = 0;
  gpu_prompt_glyphs_vertices(quads, count, g_staging, &atlas_quads);
  const uint32_t label_quads = count - atlas_quads;
  if (label_quads) {
    uint64_t generation = 0;
    const uint8_t* sheet = vd::native::keycap_label_sheet(&generation);
    if (!sheet) return refuse(count);
    // The sheet is sent only when its generation differs from the one last uploaded. The state
    // below changes only after a successful upload, so a failed one is tried again by the next
    // batch with labels.
    if (!g_labels_valid || generation != g_labels_uploaded) {
      if (!gpu_texture_upload(g_labels, 0, sheet, vd::native::kKeycapSheetBytes)) return refuse(count);
      g_labels_valid = true;
      g_labels_uploaded = generation;
      ++g_count.label_uploads;
    }
  }
  if (!gpu_buffer_upload(g_vertices, 0, g_staging, count * 6 * kPromptVertexBytes)) return refuse(count);
  if (atlas_quads) {
    GpuDraw d = glyph_draw(g_atlas, kPromptAtlasWidth, kPromptAtlasHeight, 0, atlas_quads, mvp);
    if (!gpu_draw(&d)) return refuse(count);
  }
  if (label_quads) {
    // The label vertices follow the atlas ones in the buffer, so atlas_quads is also the index of
    // the first label quad.
    GpuDraw d = glyph_draw(g_labels, vd::native::kKeycapSheetWidth, vd::native::kKeycapSheetHeight, atlas_quads,
                           label_quads, mvp);
    if (!gpu_draw(&d)) return refuse(count);
  }
  g_count.drawn += count;
  return 1;
}

void gpu_prompt_glyphs_shutdown() { destroy_resources(); }

void gpu_prompt_glyphs_report() {
  vd_log_info("  Prompt GPU: %lu text-boundary call(s), %lu glyph quad(s) submitted, %lu refused; resources ready at "
              "%lu frame begin(s)\n",
              (unsigned long)g_count.render_calls, (unsigned long)g_count.drawn, (unsigned long)g_count.refused,
              (unsigned long)g_count.frames_ready);
  if (!g_count.render_calls)
    vd_log_info("        ZERO text-boundary calls -- the engine override never ran; this says nothing about atlas "
                "pixels.\n");
}

PromptGlyphCounters gpu_prompt_glyphs_counters() { return g_count; }

// Only the counters are cleared; the textures, the vertex buffer and the label generation stay as
// they are.
void gpu_prompt_glyphs_reset_for_test() { g_count = {}; }

}  // namespace vd::gpu
