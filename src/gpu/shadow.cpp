// Cascaded sun shadows: the caster pass. The frame's light and cascades come from the
// first draw that yields a policy; every caster is then drawn four times, depth only, into
// the cascades of one depth atlas, in a command buffer of the shadow maps' own that the
// frame submits before its own, so the atlas is complete when the receivers recorded
// earlier in the frame run.
#include "gpu/shadow.h"

#include <cstdio>
#include <cstring>

#include "gpu/depth_binding.h"
#include "gpu/draw.h"
#include "gpu/frame.h"
#include "gpu/frame_state.h"
#include "gpu/pipeline.h"
#include "gpu/resources.h"
#include "gpu/services.h"
#include "gpu/shader_code.h"
#include "tarsel/log.h"

namespace vd::gpu {
namespace {

// Renders shadow casters into a depth atlas of tiles, one per cascade, and hands receivers the
// uniforms to sample it. Each frame runs begin, record for each draw, then submit: begin acquires
// a command buffer, and the first draw that yields a policy fixes the light and cascades for the
// whole frame. The first usable caster opens the render pass, and submit sends the commands or
// cancels them if no pass was opened. The atlas, sampler, shaders and pipelines are created on
// demand and kept across frames until shutdown. State lives in unlocked globals, so calls must not
// overlap.
struct ShadowPipe {
  GpuShadowPipeKey key;
  GpuLayerGraphicsPipeline* pipeline;  // null: its creation failed
};

// What the caster programs read: vertex slot 0 and fragment slot 0.
struct ShadowCasterState {
  // Pushed again for each cascade, since a caster has a different matrix in each.
  float shadow_mvp[16];
};
struct ShadowCasterPixel {
  uint32_t alpha_test;
  float alpha_ref;
  // Pads the block to 16 bytes, the size of one uniform vector.
  uint32_t pad[2];
};

bool g_enabled = false;
uint32_t g_resolution = kGpuShadowDefaultResolution;

// Non-null from a successful begin until submit or shutdown. The other functions take it as the
// sign that casters can be recorded.
GpuLayerCommandBuffer* g_shadow_command = nullptr;
// Opened by the first caster rather than at begin, so non-null also means that the atlas is being
// drawn this frame.
GpuLayerRenderPass* g_shadow_pass = nullptr;
// Guards both g_frame_policy and g_frame_sample; their contents belong to the current frame only
// while this is true.
bool g_frame_policy_valid = false;
GpuShadowFramePolicy g_frame_policy;
// A copy for the report, which may run when the current frame has no policy.
GpuShadowFramePolicy g_last_policy;
bool g_ever_light = false;
GpuShadowSample g_frame_sample;
GpuPassBinds g_shadow_binds;
GpuShadowCounters g_count;

GpuLayerTexture* g_texture = nullptr;
uint32_t g_texture_resolution = 0;
GpuLayerTextureFormat g_format = GpuLayerTextureFormat::Invalid;
GpuLayerSampler* g_sampler = nullptr;
GpuLayerShader* g_vertex_shader = nullptr;
GpuLayerShader* g_fragment_shader = nullptr;
GpuLayerShader* g_vs11_shader = nullptr;
// Filled from the front and searched linearly. Entries stay until shutdown, including those whose
// creation failed.
ShadowPipe g_pipelines[kGpuShadowMaxPipelines];
uint32_t g_pipeline_count = 0;

// The handles are cleared even when the device is already gone, in which case there is nothing
// left to release them with.
void release_pipelines() {
  for (uint32_t i = 0; i < g_pipeline_count; ++i)
    if (g_pipelines[i].pipeline && g_gpu) gpu_layer_release_graphics_pipeline(g_gpu, g_pipelines[i].pipeline);
  std::memset(g_pipelines, 0, sizeof g_pipelines);
  g_pipeline_count = 0;
}

void release_atlas() {
  if (g_texture && g_gpu) gpu_layer_release_texture(g_gpu, g_texture);
  g_texture = nullptr;
  g_texture_resolution = 0;
}

void fail_resource() { ++g_count.resource_failures; }

// The atlas, its sampler and the caster shaders: 1 when all are there.
bool ensure_resources() {
  // Only the atlas depends on the resolution. The pipelines depend on its format, so they survive
  // a change of size.
  if (g_texture && g_texture_resolution != g_resolution) release_atlas();
  if (g_texture && g_sampler && g_vertex_shader && g_fragment_shader) return true;
  if (g_format == GpuLayerTextureFormat::Invalid) g_format = gpu_sampleable_depth_format(g_gpu);
  if (g_format == GpuLayerTextureFormat::Invalid) {
    vd_log_error("gpu shadow: no sampleable depth-target format.\n");
    fail_resource();
    return false;
  }
  if (!g_vertex_shader)
    g_vertex_shader = gpu_shader_create(gpu_code_shadow_depth_vert(), GpuLayerShaderStage::Vertex, 0, 1);
  if (!g_fragment_shader)
    g_fragment_shader = gpu_shader_create(gpu_code_shadow_depth_frag(), GpuLayerShaderStage::Fragment, 1, 1);
  if (!g_vertex_shader || !g_fragment_shader) {
    vd_log_error("gpu shadow: depth shaders could not be created: %s\n", gpu_layer_get_error());
    fail_resource();
    return false;
  }
  bool made = false;
  if (!g_texture) {
    GpuLayerTextureCreateInfo info;
    info.format = g_format;
    // The atlas is written as a depth target by the caster pass and then sampled by receivers, so
    // it needs both usages.
    info.usage = kGpuLayerTextureUsageSampler | kGpuLayerTextureUsageDepthStencilTarget;
    info.width = info.height = g_resolution;
    g_texture = gpu_layer_create_texture(g_gpu, &info);
    if (!g_texture) {
      vd_log_error("gpu shadow: %ux%u depth atlas failed: %s\n", unsigned(g_resolution), unsigned(g_resolution),
                   gpu_layer_get_error());
      fail_resource();
      return false;
    }
    g_texture_resolution = g_resolution;
    made = true;
  }
  if (!g_sampler) {
    GpuLayerSamplerCreateInfo s;
    s.min_filter = s.mag_filter = GpuLayerFilter::Linear;
    s.mipmap_mode = GpuLayerMipmapMode::Nearest;
    s.address_mode_u = s.address_mode_v = s.address_mode_w = GpuLayerAddressMode::ClampToEdge;
    // A comparison sampler returns the result of testing the receiver's depth against the stored
    // one, passing when it is less or equal. With linear filtering the results of neighbouring
    // texels are blended, which softens the shadow edge.
    s.compare_op = GpuLayerCompareOp::LessOrEqual;
    s.enable_compare = true;
    g_sampler = gpu_layer_create_sampler(g_gpu, &s);
    if (!g_sampler) {
      vd_log_error("gpu shadow: sampler failed: %s\n", gpu_layer_get_error());
      fail_resource();
      return false;
    }
    made = true;
  }
  // Logged only when the atlas or sampler is new, so at first use and after a resolution change,
  // not for each caster.
  if (made) {
    const unsigned tile = g_resolution / 2;
    vd_log_info("gpu shadow: enabled, %u cascades of %ux%u in a sampleable depth atlas; solid world packet policy, "
                "first title directional light.\n",
                unsigned(kGpuShadowCascades), tile, tile);
  }
  return true;
}

// Needs ensure_resources() to have succeeded, because it reads g_format and the two depth shaders.
// Returns null on failure, which pipeline_for() stores.
GpuLayerGraphicsPipeline* build_pipeline(const GpuShadowPipeKey& key) {
  GpuLayerShader* vertex_shader = g_vertex_shader;
  GpuLayerVertexAttribute attrs[kGpuVsInputs];
  uint32_t nattrs = 0;
  if (key.gpu_program) {
    // Created only when a draw first brings a vertex program. Its three uniform blocks are the
    // matrix in slot 0, the program in slot 1 and the constants in slot 2.
    if (!g_vs11_shader) {
      g_vs11_shader = gpu_shader_create(gpu_code_shadow_vs11_vert(), GpuLayerShaderStage::Vertex, 0, 3);
      if (!g_vs11_shader) {
        vd_log_error("gpu shadow: the VS 1.1 depth shader could not be created: %s\n", gpu_layer_get_error());
        return nullptr;
      }
    }
    vertex_shader = g_vs11_shader;
    gpu_vs_program_attributes(&key.layout, attrs);
    nattrs = kGpuVsInputs;
  } else {
    using F = GpuLayerVertexElementFormat;
    const uint32_t pos = uint32_t(key.position_offset);
    attrs[0] = {0, 0, key.programmable ? F::Float4 : F::Float3, pos};
    // The shader's second input must be fed even when the vertex has no texture coordinates, so it
    // then reads the position bytes. With a position offset of 0 and a texcoord offset of -1, both
    // attributes read from 0. Alpha-tested draws without coordinates never get here, since
    // gpu_shadow_draw_roles() rejects them.
    attrs[1] = {1, 0, F::Float2, key.texcoord_offset >= 0 ? uint32_t(key.texcoord_offset) : pos};
    nattrs = 2;
  }
  GpuLayerVertexBufferDescription vb;
  vb.slot = 0;
  vb.pitch = key.stride;
  vb.input_rate = GpuLayerVertexInputRate::Vertex;

  GpuLayerGraphicsPipelineCreateInfo info;
  info.vertex_shader = vertex_shader;
  info.fragment_shader = g_fragment_shader;
  info.vertex_input_state = {&vb, 1, attrs, nattrs};
  // Two cases are enough, because lists and strips are the only primitives accepted as casters.
  info.primitive_type =
      key.primitive == kGpuTriangleStrip ? GpuLayerPrimitiveType::TriangleStrip : GpuLayerPrimitiveType::TriangleList;
  info.rasterizer_state.fill_mode = GpuLayerFillMode::Fill;
  info.rasterizer_state.cull_mode = key.cull == 2   ? GpuLayerCullMode::Back
                                    : key.cull == 3 ? GpuLayerCullMode::Front
                                                    : GpuLayerCullMode::None;
  info.rasterizer_state.front_face = GpuLayerFrontFace::CounterClockwise;
  // The bias pushes stored depths away from the light, more so on steep slopes, so that a lit
  // surface does not shadow itself through rounding.
  info.rasterizer_state.enable_depth_bias = true;
  info.rasterizer_state.depth_bias_constant_factor = 1.25f;
  info.rasterizer_state.depth_bias_slope_factor = 1.75f;
  info.multisample_state.sample_count = 1;
  // Depth is the only output. The fragment shader is still needed for the alpha test, whose flag
  // and reference it receives as uniforms.
  info.target_info.num_color_targets = 0;
  info.target_info.has_depth_stencil_target = true;
  info.target_info.depth_stencil_format = g_format;
  info.depth_stencil_state.enable_depth_test = true;
  info.depth_stencil_state.enable_depth_write = true;
  info.depth_stencil_state.compare_op = GpuLayerCompareOp::LessOrEqual;
  info.depth_stencil_state.enable_stencil_test = false;
  GpuLayerGraphicsPipeline* pipeline = gpu_layer_create_graphics_pipeline(g_gpu, &info);
  if (!pipeline) vd_log_error("gpu shadow: depth pipeline failed: %s\n", gpu_layer_get_error());
  return pipeline;
}

// Finds or builds the pipeline for a draw's vertex layout, primitive and cull mode. Null means the
// caster must be dropped; the failure has then been counted.
GpuLayerGraphicsPipeline* pipeline_for(const GpuDraw* d) {
  GpuShadowPipeKey key;
  // Keys are compared with memcmp, so padding bytes and an unused layout must be zero, or equal
  // draws would miss the cache.
  std::memset(&key, 0, sizeof key);
  key.stride = d->stride;
  key.position_offset = d->position_offset;
  key.texcoord_offset = d->texcoord_offset;
  key.programmable = d->programmable ? 1 : 0;
  key.primitive = d->primitive;
  key.cull = d->cull;
  if (d->vs_program) {
    key.gpu_program = 1;
    key.layout = d->vs_program->layout;
  }
  for (uint32_t i = 0; i < g_pipeline_count; ++i) {
    if (std::memcmp(&g_pipelines[i].key, &key, sizeof key) != 0) continue;
    // A null entry is a remembered failure. Each later draw with this key counts as another
    // failure, but creation is not tried or logged again.
    if (!g_pipelines[i].pipeline) fail_resource();
    return g_pipelines[i].pipeline;
  }
  // Nothing is evicted, so once the table is full, draws with a new key cast no shadow while known
  // keys keep working.
  if (g_pipeline_count >= kGpuShadowMaxPipelines) {
    vd_log_error("gpu shadow: depth pipeline cache is full.\n");
    fail_resource();
    return nullptr;
  }
  GpuLayerGraphicsPipeline* pipeline = build_pipeline(key);
  g_pipelines[g_pipeline_count++] = {key, pipeline};
  if (!pipeline) fail_resource();
  return pipeline;
}

// Builds the receiver uniforms once per frame. They depend only on the policy and resolution, so
// each receiver gets the same copy.
void fill_frame_sample() {
  const GpuShadowFramePolicy& p = g_frame_policy;
  const float tile = float(g_resolution / 2);
  GpuShadowSample& s = g_frame_sample;
  std::memset(&s, 0, sizeof s);
  s.enabled = 1;
  std::memcpy(s.shadow_unproject, p.unproject, sizeof s.shadow_unproject);
  GpuShadowBlock& b = s.block;
  b.shadow_enabled = 1;
  b.shadow_darkness = kGpuShadowDarkness;
  std::memcpy(b.shadow_depth_plane, p.depth_plane, sizeof b.shadow_depth_plane);
  b.shadow_light[0] = p.light_dir[0];
  b.shadow_light[1] = p.light_dir[1];
  b.shadow_light[2] = p.light_dir[2];
  // The size of one texel as a fraction of a tile: with a 2048 atlas the tile is 1024, giving
  // 1/1024.
  b.shadow_light[3] = 1.0f / tile;
  for (int i = 0; i < kGpuShadowCascades; ++i) {
    const GpuShadowCascade& c = p.cascade[i];
    b.shadow_step[i] = c.step_scale / tile;
    b.shadow_cascade[i][0] = c.split_far;
    b.shadow_cascade[i][1] = c.blend_start;
    b.shadow_cascade[i][2] = c.depth_bias;
    b.shadow_cascade[i][3] = c.normal_offset;
    std::memcpy(b.shadow_vp[i], c.matrix, sizeof b.shadow_vp[i]);
  }
}

// The first draw that yields a policy wins and later draws return at once, so all cascades share
// one light. A draw that yields none leaves the choice to the next.
void try_policy(const GpuDraw* d) {
  if (g_frame_policy_valid) return;
  if (!gpu_shadow_frame_policy(d, g_resolution / 2, &g_frame_policy)) return;
  g_frame_policy_valid = true;
  ++g_count.frames_with_light;
  g_last_policy = g_frame_policy;
  g_ever_light = true;
  fill_frame_sample();
}

}  // namespace

// Returns a mask of roles, or 0. A caster must be an untransformed, opaque triangle draw that
// tests and writes depth. Only casters can also be receivers.
uint32_t gpu_shadow_draw_roles(const GpuDraw* d) {
  if (!d) return 0;
  const bool caster = !d->pretransformed && d->position_offset >= 0 && d->depth_test && d->depth_write && !d->blend &&
                      (!d->alpha_test || d->texcoord_offset >= 0) && d->primitive_count != 0 &&
                      (d->primitive == kGpuTriangleList || d->primitive == kGpuTriangleStrip);
  if (!caster) return 0;
  uint32_t roles = kGpuShadowCaster;
  const float emissive = d->mat_emissive[0] + d->mat_emissive[1] + d->mat_emissive[2];
  // Programmable draws receive without further tests. Others must be lit and have practically no
  // emissive colour: an emissive of (0.2, 0, 0) sums to 0.2, so that draw casts but does not
  // receive.
  if (d->programmable || (d->lighting && emissive <= 1e-4f)) roles |= kGpuShadowReceiver;
  return roles;
}

int gpu_shadow_enabled() { return g_enabled ? 1 : 0; }
uint32_t gpu_shadow_resolution() { return g_resolution; }
GpuShadowCounters gpu_shadow_counters() { return g_count; }
// The pointer refers to the shared policy, which a later frame overwrites, so use it within the
// frame and don't keep it.
const GpuShadowFramePolicy* gpu_shadow_frame_policy_current() {
  return g_frame_policy_valid ? &g_frame_policy : nullptr;
}
int gpu_shadow_pass_open() { return g_shadow_pass ? 1 : 0; }

int gpu_shadow_frame_sample_take(const GpuDraw* d, GpuShadowSample* out) {
  // An open pass means some caster got as far as the atlas this frame. Samples must therefore be
  // taken after the first recorded caster and before submit, which clears the pass. On 0, out is
  // left untouched.
  if (!g_enabled || !g_frame_policy_valid || !g_shadow_pass) return 0;
  if (!(gpu_shadow_draw_roles(d) & kGpuShadowReceiver)) return 0;
  *out = g_frame_sample;
  ++g_count.receivers;
  if (d->programmable) ++g_count.programmable_receivers;
  return 1;
}

GpuLayerTextureSamplerBinding gpu_shadow_atlas_binding() { return {g_texture, g_sampler}; }

// Forgets the command buffer and pass without ending or cancelling them, so no frame may be open.
// The atlas, sampler, shaders and pipelines are kept.
void gpu_shadow_reset_for_test() {
  g_count = {};
  g_frame_policy_valid = false;
  g_ever_light = false;
  g_shadow_command = nullptr;
  g_shadow_pass = nullptr;
  g_enabled = false;
  g_resolution = kGpuShadowDefaultResolution;
}

}  // namespace vd::gpu

using namespace vd::gpu;

void gpu_shadow_configure(int enabled, uint32_t resolution) {
  g_enabled = enabled != 0;
  // A power of two shares no bits with the number below it: 1024 & 1023 is 0, but 1000 & 999 is
  // 992. So 1000 falls back to the default, as does 256, which is a power of two but below 512.
  const bool power_of_two = resolution != 0 && (resolution & (resolution - 1)) == 0;
  g_resolution = power_of_two && resolution >= 512 && resolution <= 4096 ? resolution : kGpuShadowDefaultResolution;
}

int gpu_shadow_frame_recording() { return g_shadow_command ? 1 : 0; }

// The previous frame must have been submitted first, since its pointers are simply overwritten.
// Frames are counted even when shadows are off, so the report's totals cover all of them.
void gpu_shadow_frame_begin() {
  g_frame_policy_valid = false;
  ++g_count.frames;
  g_shadow_pass = nullptr;
  g_shadow_command = nullptr;
  // Without a command buffer, record and submit return early, so callers need not check whether
  // shadows are on.
  if (!g_enabled || !g_gpu) return;
  g_shadow_command = gpu_layer_acquire_command_buffer(g_gpu);
  if (!g_shadow_command) {
    vd_log_error("gpu shadow: command buffer failed: %s\n", gpu_layer_get_error());
    fail_resource();
  }
}

void gpu_shadow_record(const GpuDraw* d, GpuLayerBuffer* vertex_buffer, uint64_t vertex_serial,
                       GpuLayerBuffer* index_buffer, uint32_t first_index, GpuLayerTexture* texture0,
                       GpuLayerSampler* sampler0, uint32_t count) {
  if (!vertex_buffer || !d || !g_shadow_command) return;
  // The policy is tried before the caster test, so a draw that casts nothing can still supply the
  // frame's light.
  try_policy(d);
  if (!g_frame_policy_valid || !(gpu_shadow_draw_roles(d) & kGpuShadowCaster)) return;
  // This must come before pipeline_for(), which builds from the format and shaders made here.
  if (!ensure_resources()) return;
  GpuLayerGraphicsPipeline* pipeline = pipeline_for(d);
  if (!pipeline) return;

  if (!g_shadow_pass) {
    GpuLayerDepthStencilTargetInfo depth;
    depth.texture = g_texture;
    // The clear covers the whole atlas with the farthest depth, so places that no caster covers
    // stay lit. It happens once a frame, when the first caster opens the pass.
    depth.clear_depth = 1.0f;
    depth.load_op = GpuLayerLoadOp::Clear;
    // The depths must outlive the pass because receivers sample them later.
    depth.store_op = GpuLayerStoreOp::Store;
    depth.stencil_load_op = GpuLayerLoadOp::DontCare;
    depth.stencil_store_op = GpuLayerStoreOp::DontCare;
    g_shadow_pass = gpu_layer_begin_render_pass(g_shadow_command, nullptr, 0, &depth);
    if (!g_shadow_pass) {
      vd_log_error("gpu shadow: the depth pass could not be opened: %s\n", gpu_layer_get_error());
      fail_resource();
      return;
    }
    // A new pass starts with nothing bound, so the record of earlier bindings must be dropped or
    // needed binds would be skipped.
    gpu_pass_binds_reset(&g_shadow_binds);
  }

  if (gpu_pass_binds_pipeline_changed(&g_shadow_binds, pipeline))
    gpu_layer_bind_graphics_pipeline(g_shadow_pass, pipeline);
  if (gpu_pass_binds_vertex_changed(&g_shadow_binds, vertex_buffer, vertex_serial)) {
    GpuLayerBufferBinding binding{vertex_buffer, 0};
    gpu_layer_bind_vertex_buffers(g_shadow_pass, 0, &binding, 1);
  }
  if (d->vs_program) gpu_vs_program_push(g_shadow_command, d->vs_program, d->vs_constants);
  GpuLayerTextureSamplerBinding caster_texture{texture0, sampler0};
  if (!caster_texture.texture) {
    // An untextured caster samples the draw path's white placeholder.
    GpuResource* white = res_get(gpu_draw_white_texture(), 1, "shadow caster placeholder");
    // By now the pass is open, so a failure here loses this caster only; the pass stays usable for
    // later ones.
    if (!white || !sampler0) {
      fail_resource();
      return;
    }
    caster_texture.texture = white->texture;
  }
  if (gpu_pass_binds_samplers_changed(&g_shadow_binds, &caster_texture, 1))
    gpu_layer_bind_fragment_samplers(g_shadow_pass, 0, &caster_texture, 1);
  ShadowCasterPixel pixel{};
  pixel.alpha_test = d->alpha_test ? 1 : 0;
  pixel.alpha_ref = d->alpha_ref;
  gpu_layer_push_fragment_uniform_data(g_shadow_command, 0, &pixel, sizeof pixel);
  const uint32_t index_size = d->index_32bit ? 4 : 2;
  if (index_buffer && gpu_pass_binds_index_changed(&g_shadow_binds, index_buffer, index_size)) {
    GpuLayerBufferBinding binding{index_buffer, 0};
    gpu_layer_bind_index_buffer(g_shadow_pass, &binding,
                                index_size == 4 ? GpuLayerIndexElementSize::Bits32 : GpuLayerIndexElementSize::Bits16);
  }

  const uint32_t tile = g_resolution / 2;
  // The cascades fill a 2x2 grid: bit 0 of c picks the column and bit 1 the row. With a tile of
  // 1024, cascade 2 starts at (0,1024) and cascade 3 at (1024,1024).
  for (int c = 0; c < kGpuShadowCascades; ++c) {
    GpuLayerViewport viewport;
    viewport.x = float((c & 1) * tile);
    viewport.y = float((c >> 1) * tile);
    viewport.w = viewport.h = float(tile);
    viewport.min_depth = 0.0f;
    viewport.max_depth = 1.0f;
    gpu_layer_set_viewport(g_shadow_pass, &viewport);
    // The scissor matches the viewport so that no fragment can land in a neighbouring cascade's
    // tile.
    GpuLayerRect scissor{int32_t((c & 1) * tile), int32_t((c >> 1) * tile), int32_t(tile), int32_t(tile)};
    gpu_layer_set_scissor(g_shadow_pass, &scissor);
    ShadowCasterState state;
    gpu_shadow_draw_matrix(&g_frame_policy, c, d, state.shadow_mvp);
    // Pushed before each draw, because a draw uses the uniform data last pushed ahead of it.
    gpu_layer_push_vertex_uniform_data(g_shadow_command, 0, &state, sizeof state);
    if (index_buffer)
      gpu_layer_draw_indexed_primitives(g_shadow_pass, count, 1, first_index, d->base_vertex, 0);
    else
      gpu_layer_draw_primitives(g_shadow_pass, count, 1, d->first_vertex, 0);
  }
  // Counts the caster once, not once per cascade.
  ++g_count.casters;
  if (d->programmable) ++g_count.programmable_casters;
}

// Must run before the frame's own command buffer is submitted, so that the atlas is finished when
// receivers sample it. A second call does nothing, since the command pointer is cleared.
void gpu_shadow_frame_submit() {
  if (!g_shadow_command) return;
  if (g_shadow_pass) {
    gpu_layer_end_render_pass(g_shadow_pass);
    g_shadow_pass = nullptr;
    if (gpu_layer_submit_command_buffer(g_shadow_command)) {
      ++g_count.frames_submitted;
    } else {
      vd_log_error("gpu shadow: submission failed: %s\n", gpu_layer_get_error());
      fail_resource();
    }
  } else {
    // No caster opened a pass, so there is nothing to submit and the buffer is given back.
    gpu_layer_cancel_command_buffer(g_shadow_command);
  }
  g_shadow_command = nullptr;
}

void gpu_shadow_report() {
  const GpuShadowCounters& c = g_count;
  vd_log_info("  gpu shadow: %s, %ux%u; %lu/%lu frames selected a title directional light, %lu submitted; %lu caster "
              "(%lu programmable) and %lu receiver (%lu programmable) draw(s), %lu resource/pass failure(s); %lu "
              "caster(s) kept the pipeline, %lu the vertex buffer, %lu the index buffer and %lu the sampler\n",
              g_enabled ? "enabled" : "disabled", unsigned(g_resolution), unsigned(g_resolution),
              (unsigned long)c.frames_with_light, (unsigned long)c.frames, (unsigned long)c.frames_submitted,
              (unsigned long)c.casters, (unsigned long)c.programmable_casters, (unsigned long)c.receivers,
              (unsigned long)c.programmable_receivers, (unsigned long)c.resource_failures,
              (unsigned long)g_shadow_binds.saved_pipeline, (unsigned long)g_shadow_binds.saved_vertex,
              (unsigned long)g_shadow_binds.saved_index, (unsigned long)g_shadow_binds.saved_samplers);
  // Until some frame has had a light, g_last_policy holds no spans to print.
  if (!g_ever_light) return;
  char spans[448];
  size_t used = 0;
  spans[0] = '\0';
  for (int i = 0; i < kGpuShadowCascades; ++i) {
    const GpuShadowCascade& k = g_last_policy.cascade[i];
    const int n = std::snprintf(spans + used, sizeof spans - used, "%s [%u] depth %.0f..%.0f: %.0f x %.0f world units "
                                "(%.2f x %.2f per texel)",
                                i == 0 ? "" : ";", unsigned(i), double(k.split_near), double(k.split_far),
                                double(k.width), double(k.height), double(k.texel), double(k.texel));
    if (n < 0) break;
    // snprintf returns the length it wanted, which can exceed the space left. Stopping once used
    // reaches 448 keeps the next write inside the buffer and the remaining size from wrapping; the
    // cut text is still terminated.
    used += size_t(n);
    if (used >= sizeof spans) break;
  }
  vd_log_info("  gpu shadow: last map spans%s; camera view %.0f..%.0f deep\n", spans,
              double(g_last_policy.camera_near), double(g_last_policy.camera_far));
}

// An open frame is closed first, because its commands refer to the objects released below. The
// setting and resolution are kept, so a later frame can build everything again.
void gpu_shadow_shutdown() {
  if (g_shadow_pass) gpu_layer_end_render_pass(g_shadow_pass);
  g_shadow_pass = nullptr;
  if (g_shadow_command) gpu_layer_cancel_command_buffer(g_shadow_command);
  g_shadow_command = nullptr;
  release_pipelines();
  if (g_sampler && g_gpu) gpu_layer_release_sampler(g_gpu, g_sampler);
  g_sampler = nullptr;
  release_atlas();
  // The loop goes through the addresses of the globals so that it can also clear them, letting
  // ensure_resources() create the shaders afresh.
  for (GpuLayerShader** s : {&g_vertex_shader, &g_fragment_shader, &g_vs11_shader}) {
    if (*s && g_gpu) gpu_layer_release_shader(g_gpu, *s);
    *s = nullptr;
  }
  // Forces the depth format to be asked for again, as the next device may support a different one.
  g_format = GpuLayerTextureFormat::Invalid;
  g_frame_policy_valid = false;
}
