// Draw execution: one GpuDraw validated, given its placeholders, pipeline and samplers,
// bound (only what changed since the pass's last draw), packed into the uniform blocks
// and drawn; the draw counters, the report and the draw resources' shutdown.
#include "gpu/draw.h"

#include <atomic>
#include <cstring>

#include "gpu/depth_binding.h"
#include "gpu/draw_trace.h"
#include "gpu/frame_state.h"
#include "gpu/index_arena.h"
#include "gpu/pipeline.h"
#include "gpu/present.h"
#include "gpu/resources.h"
#include "gpu/services.h"
#include "gpu/upload.h"
#include "tarsel/log.h"

namespace vd::gpu {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr uint32_t kIndexRangeLogs = 4;

// Read by the heartbeat from its own thread; written by the recording thread only, so a
// count goes up by a plain load and store (a locked add would wait for every store the
// draw made before it).
std::atomic<uint64_t> g_draws{0}, g_refused{0};
uint64_t g_refused_index_range = 0;
uint64_t g_depth_ignored = 0;
bool g_depth_ignored_logged = false;
uint32_t g_white = 0, g_white_cube = 0;
int64_t g_vs_frame = -1;
int g_diagnostic_disable_depth = 0;
PixelState g_pixel{};
bool g_pixel_shadow_written = false;

// What a draw's pipeline and its two samplers are chosen from, and what they were, kept
// from the last draw that looked them up. Draws mostly repeat these (a game changes
// buffers, textures and matrices between draws far more often than its render states),
// so a draw with the same inputs takes the same three without building the pipeline key
// or looking anything up. Only lookups that succeeded are kept; floats compare with ==,
// so a NaN bias never matches, as in the sampler cache itself. Draws with a vertex
// program always look up (the program's layout is part of the key and can change).
struct KeptLookups {
  uint64_t generation = 0;  // gpu_pipeline_cache_generation() when kept; 0: nothing kept
  uint32_t stride = 0;
  int32_t position_offset = 0, diffuse_offset = 0, specular_offset = 0, texcoord_offset = 0, normal_offset = 0;
  uint32_t pretransformed = 0, programmable = 0, primitive = 0;
  uint32_t blend = 0, src_blend = 0, dest_blend = 0;
  uint32_t depth_test = 0, depth_write = 0, depth_func = 0, cull = 0;
  int32_t depth_off = 0;
  uint32_t clamp[2] = {}, point[2] = {}, min_filter[2] = {}, mip_filter[2] = {}, anisotropy[2] = {};
  float lod_bias[2] = {};
  // What the lookups answered.
  bool depth_ignored = false;  // the draw asked for a depth test the device cannot give
  GpuLayerGraphicsPipeline* pipeline = nullptr;
  GpuLayerSampler* sampler[2] = {};
};
KeptLookups g_kept;

bool kept_matches(const KeptLookups& k, const GpuDraw* d) {
  return k.generation == gpu_pipeline_cache_generation() && !d->vs_program && k.stride == d->stride &&
         k.position_offset == d->position_offset && k.diffuse_offset == d->diffuse_offset &&
         k.specular_offset == d->specular_offset && k.texcoord_offset == d->texcoord_offset &&
         k.normal_offset == d->normal_offset && k.pretransformed == d->pretransformed &&
         k.programmable == d->programmable && k.primitive == d->primitive && k.blend == d->blend &&
         k.src_blend == d->src_blend && k.dest_blend == d->dest_blend && k.depth_test == d->depth_test &&
         k.depth_write == d->depth_write && k.depth_func == d->depth_func && k.cull == d->cull &&
         k.depth_off == g_diagnostic_disable_depth && k.clamp[0] == d->clamp && k.point[0] == d->point &&
         k.min_filter[0] == d->min_filter && k.mip_filter[0] == d->mip_filter &&
         k.anisotropy[0] == d->max_anisotropy && k.lod_bias[0] == d->lod_bias && k.clamp[1] == d->clamp1 &&
         k.point[1] == d->point1 && k.min_filter[1] == d->min_filter1 && k.mip_filter[1] == d->mip_filter1 &&
         k.anisotropy[1] == d->max_anisotropy1 && k.lod_bias[1] == d->lod_bias1;
}

void keep_lookups(const GpuDraw* d, bool depth_ignored, GpuLayerGraphicsPipeline* pipeline,
                  GpuLayerSampler* sampler0, GpuLayerSampler* sampler1) {
  KeptLookups& k = g_kept;
  k.generation = d->vs_program ? 0 : gpu_pipeline_cache_generation();
  k.stride = d->stride;
  k.position_offset = d->position_offset;
  k.diffuse_offset = d->diffuse_offset;
  k.specular_offset = d->specular_offset;
  k.texcoord_offset = d->texcoord_offset;
  k.normal_offset = d->normal_offset;
  k.pretransformed = d->pretransformed;
  k.programmable = d->programmable;
  k.primitive = d->primitive;
  k.blend = d->blend;
  k.src_blend = d->src_blend;
  k.dest_blend = d->dest_blend;
  k.depth_test = d->depth_test;
  k.depth_write = d->depth_write;
  k.depth_func = d->depth_func;
  k.cull = d->cull;
  k.depth_off = g_diagnostic_disable_depth;
  k.clamp[0] = d->clamp, k.clamp[1] = d->clamp1;
  k.point[0] = d->point, k.point[1] = d->point1;
  k.min_filter[0] = d->min_filter, k.min_filter[1] = d->min_filter1;
  k.mip_filter[0] = d->mip_filter, k.mip_filter[1] = d->mip_filter1;
  k.anisotropy[0] = d->max_anisotropy, k.anisotropy[1] = d->max_anisotropy1;
  k.lod_bias[0] = d->lod_bias, k.lod_bias[1] = d->lod_bias1;
  k.depth_ignored = depth_ignored;
  k.pipeline = pipeline;
  k.sampler[0] = sampler0;
  k.sampler[1] = sampler1;
}

// A draw that asked for a depth test the device has no format for: counted every time,
// said once.
void note_depth_ignored() {
  if (!g_depth_ignored_logged) {
    g_depth_ignored_logged = true;
    tarsel_log_warn("vd", "gpu: the depth test is requested and this device has no depth format, so it is IGNORED. "
                 "Everything draws in submission order. Reported once.\n");
  }
  ++g_depth_ignored;
}

void count(std::atomic<uint64_t>& counter) { counter.store(counter.load(kRelaxed) + 1, kRelaxed); }

thread_local int g_refusals_expected = 0;

// `level` (3 error; 2 warn for a state this backend does not have), or information inside
// GpuExpectedRefusals.
int refusal_level(int level = 3) { return g_refusals_expected ? 1 : level; }

int refuse(const char* reason, int level = 3) {
  if (reason) tarsel_log(refusal_level(level), "vd", "gpu: draw REFUSED -- %s", reason);
  count(g_refused);
  return 0;
}

// A stage argument 1..4 becomes the combiner's 0..3; anything else the stage's default.
int32_t pack_arg(int32_t value, int32_t fallback) { return value >= 1 && value <= 4 ? value - 1 : fallback; }

uint32_t make_white(uint32_t faces) {
  const uint32_t pixel = 0xFFFFFFFFu;
  const uint32_t h = faces == 6 ? gpu_texture_create_cube(1, kGpuFormatBGRA8, 1)
                                : gpu_texture_create(1, 1, kGpuFormatBGRA8, 1);
  if (!h) return 0;
  for (uint32_t f = 0; f < faces; ++f) {
    if (!gpu_texture_upload_face(h, f, 0, &pixel, sizeof pixel)) {
      gpu_texture_destroy(h);
      return 0;
    }
  }
  return h;
}

// Vertices of count primitives, 0 for a primitive this backend does not draw.
uint64_t vertex_count(uint32_t primitive, uint32_t count) {
  switch (primitive) {
    case kGpuTriangleList: return uint64_t(count) * 3;
    case kGpuTriangleStrip: return count ? uint64_t(count) + 2 : 0;
    case kGpuLineList: return uint64_t(count) * 2;
    default: return 0;
  }
}

}  // namespace

// Four columns at once: each lane makes its element's sum from 0 in the order k = 0..3, as
// the element-by-element product does, so the result is the same to the bit.
void gpu_matrix_multiply(const float* a, const float* b, float* out) {
  typedef float Row __attribute__((vector_size(16)));
  Row rows[4], r[4];
  std::memcpy(rows, b, sizeof rows);
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    Row s = {0, 0, 0, 0};
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) s += a[i * 4 + k] * rows[k];
    r[i] = s;
  }
  std::memcpy(out, r, sizeof r);
}

uint32_t gpu_draw_white_texture() { return g_white; }
uint32_t gpu_draw_white_cube() { return g_white_cube; }
uint64_t gpu_draw_refused_index_range() { return g_refused_index_range; }
uint64_t gpu_draw_depth_ignored() { return g_depth_ignored; }
const PixelState* gpu_draw_last_pixel_state() { return &g_pixel; }

GpuExpectedRefusals::GpuExpectedRefusals() { ++g_refusals_expected; }
GpuExpectedRefusals::~GpuExpectedRefusals() { --g_refusals_expected; }

void gpu_draw_reset_for_test() {
  g_draws.store(0, kRelaxed);
  g_refused.store(0, kRelaxed);
  g_refused_index_range = 0;
  g_depth_ignored = 0;
  g_depth_ignored_logged = false;
  g_vs_frame = -1;
  g_diagnostic_disable_depth = 0;
  g_kept = KeptLookups{};
  gpu_pipeline_reset_for_test();
  gpu_draw_trace_reset_for_test();
}

}  // namespace vd::gpu

using namespace vd::gpu;

int gpu_draw(const GpuDraw* d) {
  // The host timer's switch is read once; when it is off the draw makes no timer call.
  const bool timed = gpu_host_timer_armed() != 0;
  const uint64_t timer = timed ? gpu_host_timer_ns() : 0;
  if (!d || !g_cmd || !g_gpu) return refuse("no frame is open");

  GpuResource* vb = res_get(d->vertex_buffer, 0, "draw");
  if (!vb) return refuse(nullptr);
  if (d->stride == 0) return refuse("a vertex stride of zero");
  if (d->position_offset < 0) return refuse("no position in the vertex format");
  const uint64_t vertices = vertex_count(d->primitive, d->primitive_count);
  // A count that does not fit the GPU's 32-bit vertex count is no draw either.
  if (vertices == 0 || vertices > 0xFFFFFFFFull) return refuse("a primitive type this backend does not have");

  GpuResource* ib = nullptr;
  uint32_t index_size = 0;
  uint64_t gpu_first_index = 0;
  if (d->index_buffer) {
    ib = res_get(d->index_buffer, 0, "draw");
    if (!ib) return refuse(nullptr);
    index_size = d->index_32bit ? 4 : 2;
    gpu_first_index = (ib->index.region.offset >> (d->index_32bit ? 2 : 1)) + uint64_t(d->first_index);
  }

  GpuResource* tex0 = nullptr;
  if (d->texture_op && d->texture0) {
    tex0 = res_get(d->texture0, 1, "draw");
    if (!tex0) return refuse(nullptr);
    if (tex0->faces == 6 && d->texgen == 0) {
      if (!tex0->cube_refusal_reported) {
        tex0->cube_refusal_reported = 1;
        tarsel_log(refusal_level(), "vd",
                   "gpu: a CUBE texture (handle %u, %ux%u) was bound with NO texture-coordinate generator, so there "
                   "is no direction to sample it with and the draw is refused. (Cube sampling itself is implemented "
                   "-- see GpuTexGen; this is a draw that did not ask for it.)",
                   unsigned(d->texture0), unsigned(tex0->width), unsigned(tex0->height));
      }
      return refuse(nullptr);
    }
  }
  GpuResource* tex1 = nullptr;
  if (d->stage1_color_op && d->texture1) {
    tex1 = res_get(d->texture1, 1, "draw stage 1");
    if (!tex1) return refuse(nullptr);
    if (tex1->faces == 6) return refuse("texture stage 1 binds a cube; only 2D is evidenced", 2);
  }

  if (!g_white) g_white = make_white(1);
  if (!g_white) return refuse("no placeholder texture could be made");
  if (!g_white_cube) g_white_cube = make_white(6);
  if (!g_white_cube) return refuse("no placeholder cube texture could be made");
  GpuResource* white = res_get(g_white, 1, "draw placeholder");
  GpuResource* white_cube = res_get(g_white_cube, 1, "draw placeholder");
  if (!white) return refuse("no placeholder texture could be made");
  if (!white_cube) return refuse("no placeholder cube texture could be made");
  const bool cube0 = tex0 && tex0->faces == 6;
  GpuLayerTexture* slot_tex0 = tex0 && !cube0 ? tex0->texture : white->texture;
  GpuLayerTexture* slot_cube = cube0 ? tex0->texture : white_cube->texture;
  GpuLayerTexture* slot_tex1 = tex1 ? tex1->texture : white->texture;

  const uint32_t presented = g_frames_presented.load(kRelaxed);
  if (d->programmable) g_vs_frame = presented;

  GpuLayerGraphicsPipeline* pipeline = nullptr;
  GpuLayerSampler* sampler0 = nullptr;
  GpuLayerSampler* sampler1 = nullptr;
  if (kept_matches(g_kept, d)) {
    if (g_kept.depth_ignored) note_depth_ignored();
    if (!gpu_draw_trace_consider(d, presented)) return 1;
    pipeline = g_kept.pipeline;
    sampler0 = g_kept.sampler[0];
    sampler1 = g_kept.sampler[1];
  } else {
    PipeKey key;
    gpu_pipe_key_from_draw(d, g_diagnostic_disable_depth, &key);
    if (d->blend && (!gpu_blend_supported(d->src_blend) || !gpu_blend_supported(d->dest_blend)))
      return refuse("a blend factor this backend does not have", 2);
    const bool depth_ignored = key.depth_test && gpu_depth_format() == GpuLayerTextureFormat::Invalid;
    if (depth_ignored) {
      key.depth_test = 0;
      note_depth_ignored();
    }

    if (!gpu_draw_trace_consider(d, presented)) return 1;

    pipeline = gpu_pipeline_for(&key);
    if (!pipeline) return refuse(nullptr);
    sampler0 = gpu_sampler_for(d->clamp, d->point, d->min_filter, d->mip_filter, d->lod_bias, d->max_anisotropy);
    if (!sampler0) return refuse(nullptr);
    sampler1 =
        gpu_sampler_for(d->clamp1, d->point1, d->min_filter1, d->mip_filter1, d->lod_bias1, d->max_anisotropy1);
    if (!sampler1) return refuse(nullptr);
    keep_lookups(d, depth_ignored, pipeline, sampler0, sampler1);
  }

  // The index range is checked against the draw's own first index and the buffer's own
  // size; only the index handed to the GPU is shifted by the region's place in its chunk.
  const uint32_t index_count = uint32_t(vertices);
  uint64_t needed = 0;
  bool index_fits = true;
  if (ib) {
    gpu_index_storage_note_draw(&ib->index);
    needed = (uint64_t(d->first_index) + index_count) * index_size;
    index_fits = needed <= ib->bytes && gpu_first_index <= 0xFFFFFFFFull;
  }
  // Without a shadow command for this frame (shadows off, or no light yet) there is
  // nothing to record into and nothing to receive, so the draw asks nothing more.
  GpuShadowSample shadow;
  shadow.enabled = 0;
  int receives = 0;
  if (gpu_shadow_frame_recording()) {
    if (index_fits)
      gpu_shadow_record(d, vb->buffer, vb->serial, ib ? ib->buffer : nullptr, uint32_t(gpu_first_index),
                        tex0 ? tex0->texture : nullptr, sampler0, index_count);
    receives = gpu_shadow_sample(d, &shadow);
  }

  gpu_pass_begin();
  if (!g_pass) return refuse("the render pass could not be opened");

  if (gpu_pass_binds_pipeline_changed(&g_binds, pipeline)) gpu_layer_bind_graphics_pipeline(g_pass, pipeline);
  if (gpu_pass_binds_vertex_changed(&g_binds, vb->buffer, vb->serial)) {
    GpuLayerBufferBinding binding{vb->buffer, 0};
    gpu_layer_bind_vertex_buffers(g_pass, 0, &binding, 1);
  }

  gpu_vertex_uniforms_push(g_cmd, d, &shadow);

  // Every field but the padding (which stays 0) and the shadow block is written below; the
  // shadow block is cleared only after a draw that wrote it.
  PixelState& p = g_pixel;
  p.texture_op = d->texture_op;
  p.alpha_test = d->alpha_test ? 1 : 0;
  p.alpha_ref = d->alpha_ref;
  p.is_cube = (d->texgen != 0 && cube0) ? 1 : 0;
  p.color_arg1 = pack_arg(d->color_arg1, 1);
  p.color_arg2 = pack_arg(d->color_arg2, 0);
  p.alpha_op = d->alpha_op ? d->alpha_op : d->texture_op;
  p.alpha_arg1 = pack_arg(d->alpha_arg1, 1);
  p.alpha_arg2 = pack_arg(d->alpha_arg2, 0);
  std::memcpy(p.tfactor, d->tfactor, sizeof p.tfactor);
  p.stage1_enabled = d->stage1_color_op ? 1 : 0;
  p.stage1_color_op = d->stage1_color_op;
  p.stage1_color_arg1 = pack_arg(d->stage1_color_arg1, 1);
  p.stage1_color_arg2 = pack_arg(d->stage1_color_arg2, 3);
  p.stage1_alpha_op = d->stage1_alpha_op ? d->stage1_alpha_op : d->stage1_color_op;
  p.stage1_alpha_arg1 = pack_arg(d->stage1_alpha_arg1, 1);
  p.stage1_alpha_arg2 = pack_arg(d->stage1_alpha_arg2, 3);
  if (shadow.enabled) {
    p.shadow = shadow.block;
    g_pixel_shadow_written = true;
  } else if (g_pixel_shadow_written) {
    p.shadow = GpuShadowBlock{};
    g_pixel_shadow_written = false;
  }
  gpu_layer_push_fragment_uniform_data(g_cmd, 0, &p, kPixelStateBytes);

  GpuLayerTextureSamplerBinding samplers[4] = {
      {slot_tex0, sampler0}, {slot_cube, sampler0}, {slot_tex1, sampler1}, {}};
  if (receives) gpu_shadow_binding(&samplers[3], receives);
  else samplers[3] = gpu_depth_binding_get();
  if (gpu_pass_binds_samplers_changed(&g_binds, samplers, 4)) gpu_layer_bind_fragment_samplers(g_pass, 0, samplers, 4);

  if (ib) {
    if (!index_fits) {
      ++g_refused_index_range;
      if (g_refused_index_range <= kIndexRangeLogs)
        vd_log_error("gpu: draw REFUSED -- the index range runs off the end of the bound index buffer.\n  %u "
                     "index/indices of %u byte(s) from index %u needs %llu byte(s); the buffer is %u.\n  gpu handle "
                     "%u.\n  primitive %d, %u primitive(s), base vertex %d. Either the engine bound the wrong buffer or "
                     "this layer sized it wrong.%s\n",
                     unsigned(index_count), unsigned(index_size), unsigned(d->first_index),
                     (unsigned long long)needed, unsigned(ib->bytes), unsigned(d->index_buffer), int(d->primitive),
                     unsigned(d->primitive_count), int(d->base_vertex),
                     g_refused_index_range == kIndexRangeLogs ? " (further ones are counted only)" : "");
      return refuse(nullptr);
    }
    if (gpu_pass_binds_index_changed(&g_binds, ib->buffer, index_size)) {
      GpuLayerBufferBinding binding{ib->buffer, 0};
      gpu_layer_bind_index_buffer(g_pass, &binding,
                                  index_size == 4 ? GpuLayerIndexElementSize::Bits32 : GpuLayerIndexElementSize::Bits16);
    }
    gpu_layer_draw_indexed_primitives(g_pass, index_count, 1, uint32_t(gpu_first_index), d->base_vertex, 0);
  } else {
    gpu_layer_draw_primitives(g_pass, index_count, 1, d->first_vertex, 0);
  }

  count(g_draws);
  if (timed) gpu_host_timer_draw(timer);
  return 1;
}

void gpu_draw_counts(uint64_t* drawn, uint64_t* refused) {
  if (drawn) *drawn = g_draws.load(kRelaxed);
  if (refused) *refused = g_refused.load(kRelaxed);
}

void gpu_draw_perf(GpuHostTimerTotals* host, uint64_t* staging_allocs, uint64_t* uploads, uint64_t* upload_batches) {
  if (host) *host = gpu_host_timer_totals();
  uint32_t pages = 0;
  uint64_t creations = 0, bytes = 0;
  gpu_staging_ring_stats(&pages, &creations, &bytes);
  if (staging_allocs) *staging_allocs = creations;
  if (uploads) *uploads = gpu_resource_uploads();
  if (upload_batches) *upload_batches = gpu_upload_batch_submits();
}

void gpu_draw_report() {
  const uint64_t draws = g_draws.load(kRelaxed), refused = g_refused.load(kRelaxed);
  vd_log_info("  gpu: %lu draw(s) submitted, %lu refused, %lu pipeline(s) built (%d still cached; the device teardown "
              "empties the cache, so these differ whenever the engine released the device first)\n",
              (unsigned long)draws, (unsigned long)refused, (unsigned long)gpu_pipelines_built(),
              gpu_pipelines_cached());
  const GpuPassBinds* b = gpu_pass_binds();
  vd_log_info("        of those draws, %lu kept the pass's pipeline, %lu its vertex buffer, %lu its index buffer and "
              "%lu its samplers, none bound again\n",
              (unsigned long)b->saved_pipeline, (unsigned long)b->saved_vertex, (unsigned long)b->saved_index,
              (unsigned long)b->saved_samplers);
  if (draws) {
    GpuHostTimerTotals host{};
    uint64_t allocs = 0, uploads = 0, batches = 0;
    gpu_draw_perf(&host, &allocs, &uploads, &batches);
    vd_log_info("        %lu upload(s) using %lu transfer-buffer alloc(s), batched into %lu command buffer(s)\n",
                (unsigned long)uploads, (unsigned long)allocs, (unsigned long)batches);
    if (gpu_host_timer_armed())
      vd_log_info("        draw submission took %.3f s; uploads took %.3f s total (%.3f alloc+copy, %.3f record)\n",
                  double(host.draw) / 1e9, double(host.upload) / 1e9, double(host.alloc) / 1e9,
                  double(host.record) / 1e9);
    else
      vd_log_info("        draw and upload host time not timed (gpu.host_timing=1 times it)\n");
  } else {
    vd_log_info("        NOTHING was drawn. Either no draw call reached this backend, or every one was refused "
                "above.\n");
  }
  if (g_refused_index_range)
    vd_log_info("        %lu of those ran off the end of their index buffer -- see issue #38; each said which numbers "
                "did not fit.\n",
                (unsigned long)g_refused_index_range);
  if (g_depth_ignored)
    vd_log_info("        %lu draw(s) asked for a depth test there is no target for; they drew in submission order.\n",
                (unsigned long)g_depth_ignored);
  gpu_draw_trace_report();
  gpu_shadow_report();
  gpu_index_storage_report();
}

void gpu_draw_shutdown() {
  if (!g_gpu) return;
  gpu_shadow_shutdown();
  gpu_offscreen_end();
  gpu_pipeline_shutdown();
  gpu_upload_batch_flush(g_gpu);
  gpu_staging_ring_destroy(g_gpu);
  gpu_resources_shutdown();
  gpu_index_storage_shutdown(g_gpu);
  g_white = g_white_cube = 0;
}

uint32_t gpu_frame_draws_so_far() { return gpu_draw_trace_draws_so_far(); }

int gpu_frame_had_programmable() {
  return g_vs_frame >= 0 && uint64_t(g_vs_frame) + 1 == g_frames_presented.load(kRelaxed) ? 1 : 0;
}

void gpu_draw_diagnostic_disable_depth(int on) {
  g_diagnostic_disable_depth = on ? 1 : 0;
  if (on) vd_log_info("gpu: DEBUG depth comparison is disabled. This run cannot establish correct occlusion.\n");
}
