// The pipeline and sampler caches, the three draw programs and the vertex input layouts.
#include "gpu/pipeline.h"

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gpu/frame.h"
#include "gpu/frame_state.h"
#include "gpu/resources.h"
#include "gpu/shader_code.h"
#include "tarsel/log.h"

namespace vd::gpu {

namespace {

// Turns draw state into GPU objects and caches them until shutdown. A GpuDraw becomes a
// zero-filled PipeKey, which the lookup answers from its two most recent entries, then by hash,
// and only then by building a pipeline from shaders made at first need. Samplers take the same
// path through a shorter linear list. The uniform code packs each draw into one shared VertexState
// and pushes it, so its contents carry over from draw to draw. Shutdown empties the caches and
// raises a generation number, by which holders of old pointers can tell that they are stale.
struct PipeEntry {
  PipeKey key;
  GpuLayerGraphicsPipeline* pipeline;
};

// Holds values already normalised by gpu_sampler_for, so settings that mean the same sampler
// compare equal. It is compared field by field, not by bytes.
struct SamplerKey {
  int32_t clamp, point, min_filter, mip_filter, anisotropy;
  float lod_bias;
};

struct SamplerEntry {
  SamplerKey key;
  GpuLayerSampler* sampler;
};

// Entries are appended and leave only at shutdown, so an index into this vector stays valid while
// the vector grows; a pointer or reference to an entry would not.
std::vector<PipeEntry> g_pipes;
// Maps a key's hash to indices in g_pipes. It is a multimap because two different keys may share a
// hash; the lookup compares the full key of each candidate.
std::unordered_multimap<uint64_t, uint32_t> g_pipe_index;
// The entries the last two lookups answered: draws mostly alternate between a few states
// (blending on and off), so these answer most lookups without hashing the key.
uint32_t g_last_pipe = UINT32_MAX, g_other_pipe = UINT32_MAX;
// Counts successful builds over the whole process. Shutdown leaves it alone, so it can exceed the
// number of pipelines currently cached.
uint64_t g_pipes_built = 0;
uint64_t g_cache_generation = 1;
bool g_pipes_full_logged = false;
uint64_t g_pipes_full_refusals = 0;

std::vector<SamplerEntry> g_sampler;
bool g_samplers_full_logged = false;
uint64_t g_samplers_full_refusals = 0;
GpuLayerSamplerCreateInfo g_sampler_last{};

// The shaders are made by the first pipeline that needs them and then shared by later ones. A null
// pointer means not made yet, so a failed creation is tried again by the next build.
GpuLayerShader* g_vs = nullptr;
GpuLayerShader* g_fs = nullptr;
GpuLayerShader* g_vs11 = nullptr;

// One block reused for every draw. Fields that a draw does not write keep the values of an earlier
// draw, so the counts and flags that go with them must be set each time.
VertexState g_vertex_state{};
bool g_format_report_requested = false;

// FNV-1a over the raw bytes: each byte is xored in, then the hash is multiplied by the prime.
// Because padding and unused fields count too, a key must be zeroed before it is filled.
uint64_t fnv1a(const void* data, size_t bytes) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

GpuLayerShader* make_shader(GpuShaderCode code, GpuLayerShaderStage stage, uint32_t samplers, uint32_t uniforms) {
  GpuLayerShader* shader = gpu_shader_create(code, stage, samplers, uniforms);
  if (!shader) vd_log_error("gpu: SDL_CreateGPUShader failed: %s\n", gpu_layer_get_error());
  return shader;
}

// The cast relies on the enum numbering the eight comparisons 1 to 8 in the same order as the
// draw's values. Anything else, such as 0 or 9, gives Invalid.
GpuLayerCompareOp compare_op(uint32_t func) {
  return func >= 1 && func <= 8 ? GpuLayerCompareOp(func) : GpuLayerCompareOp::Invalid;
}

// Colour and plain byte inputs both arrive as four bytes scaled to 0..1. A type that is not listed
// reads as a single float, so even an unused input gets a definite format.
GpuLayerVertexElementFormat vs_input_format(uint8_t type) {
  switch (type) {
    case kGpuVsInputFloat2: return GpuLayerVertexElementFormat::Float2;
    case kGpuVsInputFloat3: return GpuLayerVertexElementFormat::Float3;
    case kGpuVsInputFloat4: return GpuLayerVertexElementFormat::Float4;
    case kGpuVsInputColor:
    case kGpuVsInputUbyte4: return GpuLayerVertexElementFormat::Ubyte4Norm;
    default: return GpuLayerVertexElementFormat::Float;
  }
}

// Makes the pipeline for a key that the cache has not seen. Null means that a shader or the
// pipeline itself could not be made; the caller caches nothing then, so the next draw with this
// key tries again.
GpuLayerGraphicsPipeline* build_pipeline(const PipeKey* key) {
  if (!g_vs) g_vs = make_shader(gpu_code_d3d8_fixed_vert(), GpuLayerShaderStage::Vertex, 0, 1);
  // The fragment shader is shared by both vertex paths and declares four samplers and one uniform
  // block.
  if (!g_fs) g_fs = make_shader(gpu_code_d3d8_fixed_frag(), GpuLayerShaderStage::Fragment, 4, 1);
  if (!g_vs || !g_fs) return nullptr;
  GpuLayerShader* vertex_shader = g_vs;
  GpuLayerVertexAttribute attrs[kGpuVsInputs];
  uint32_t nattrs = 0;
  if (key->gpu_program) {
    // Three uniform blocks match the three vertex slots pushed for such a draw: VertexState in 0,
    // the program in 1 and its constants in 2.
    if (!g_vs11) g_vs11 = make_shader(gpu_code_d3d8_vs11_vert(), GpuLayerShaderStage::Vertex, 0, 3);
    if (!g_vs11) return nullptr;
    vertex_shader = g_vs11;
    gpu_vs_program_attributes(&key->layout, attrs);
    // A program pipeline declares every input, used or not, so the attribute count does not depend
    // on the layout.
    nattrs = kGpuVsInputs;
  } else {
    // An absent element reads from the position; the program is told it is absent.
    const uint32_t pos = uint32_t(key->position_offset);
    // With the position at 0 and a normal offset of -1, attribute 3 reads its three floats from
    // offset 0. The matching has_normal flag, set to 0 when the uniforms are pushed, marks that
    // data as meaningless.
    auto at = [pos](int32_t offset) { return offset >= 0 ? uint32_t(offset) : pos; };
    using F = GpuLayerVertexElementFormat;
    attrs[0] = {0, 0, key->position_float4 ? F::Float4 : F::Float3, pos};
    attrs[1] = {1, 0, key->diffuse_float4 ? F::Float4 : F::Ubyte4Norm, at(key->diffuse_offset)};
    attrs[2] = {2, 0, F::Float2, at(key->texcoord_offset)};
    attrs[3] = {3, 0, F::Float3, at(key->normal_offset)};
    attrs[4] = {4, 0, key->specular_float4 ? F::Float4 : F::Ubyte4Norm, at(key->specular_offset)};
    nattrs = 5;
  }
  GpuLayerVertexBufferDescription vb;
  vb.slot = 0;
  vb.pitch = key->stride;
  vb.input_rate = GpuLayerVertexInputRate::Vertex;

  GpuLayerGraphicsPipelineCreateInfo info;
  info.vertex_shader = vertex_shader;
  info.fragment_shader = g_fs;
  // The create info only points at vb, attrs and, further down, color. These locals must therefore
  // stay in scope until the create call has returned.
  info.vertex_input_state = {&vb, 1, attrs, nattrs};
  // A primitive that is neither a strip nor a line list is drawn as a triangle list.
  info.primitive_type = key->primitive == kGpuTriangleStrip ? GpuLayerPrimitiveType::TriangleStrip
                        : key->primitive == kGpuLineList   ? GpuLayerPrimitiveType::LineList
                                                           : GpuLayerPrimitiveType::TriangleList;
  info.rasterizer_state.fill_mode = GpuLayerFillMode::Fill;
  // Cull value 2 drops back faces and 3 drops front faces, with counter-clockwise triangles as the
  // front; every other value draws both sides.
  info.rasterizer_state.cull_mode = key->cull == 2   ? GpuLayerCullMode::Back
                                    : key->cull == 3 ? GpuLayerCullMode::Front
                                                     : GpuLayerCullMode::None;
  info.rasterizer_state.front_face = GpuLayerFrontFace::CounterClockwise;
  info.rasterizer_state.enable_depth_bias = false;
  info.multisample_state.sample_count = 1;

  GpuLayerColorTargetDescription color;
  color.format = GpuLayerTextureFormat::B8G8R8A8Unorm;
  // Alpha is blended with the same factors and operation as colour. Without blending the factors
  // in the key are ignored here, yet they still tell two keys apart.
  if (key->blend) {
    auto& b = color.blend_state;
    b.enable_blend = true;
    b.src_color_blendfactor = b.src_alpha_blendfactor = gpu_blend_factor(key->src_blend);
    b.dst_color_blendfactor = b.dst_alpha_blendfactor = gpu_blend_factor(key->dest_blend);
    b.color_blend_op = b.alpha_blend_op = GpuLayerBlendOp::Add;
  }
  info.target_info.color_target_descriptions = &color;
  info.target_info.num_color_targets = 1;
  // The depth format is read at build time and is not a field of the key, so a cached pipeline
  // keeps the format it was built with. With an Invalid format the pipeline has no depth target
  // and the key's depth fields have no effect.
  const GpuLayerTextureFormat depth = gpu_depth_format();
  if (depth != GpuLayerTextureFormat::Invalid) {
    info.target_info.has_depth_stencil_target = true;
    info.target_info.depth_stencil_format = depth;
    info.depth_stencil_state.enable_depth_test = key->depth_test != 0;
    info.depth_stencil_state.enable_depth_write = key->depth_write != 0;
    info.depth_stencil_state.compare_op = compare_op(key->depth_func);
    info.depth_stencil_state.enable_stencil_test = false;
  }
  GpuLayerGraphicsPipeline* pipeline = gpu_layer_create_graphics_pipeline(g_gpu, &info);
  if (!pipeline) vd_log_error("gpu: SDL_CreateGPUGraphicsPipeline failed: %s\n", gpu_layer_get_error());
  return pipeline;
}

bool sampler_equal(const SamplerKey& a, const SamplerKey& b) {
  return a.clamp == b.clamp && a.point == b.point && a.min_filter == b.min_filter && a.mip_filter == b.mip_filter &&
         a.lod_bias == b.lod_bias && a.anisotropy == b.anisotropy;
}

void copy16(float* out, const float* in) { std::memcpy(out, in, 16 * sizeof(float)); }

}  // namespace

// Flags are folded to 0 or 1, so a draw passing 5 for blend and one passing 1 share a pipeline.
// The memset comes first because keys are hashed and compared as raw bytes, where one stray byte
// would make a duplicate entry.
void gpu_pipe_key_from_draw(const GpuDraw* d, int depth_test_off, PipeKey* key) {
  std::memset(key, 0, sizeof *key);
  key->stride = d->stride;
  key->position_offset = d->position_offset;
  key->diffuse_offset = d->diffuse_offset;
  key->specular_offset = d->specular_offset;
  key->texcoord_offset = d->texcoord_offset;
  key->normal_offset = d->normal_offset;
  // Pretransformed and programmable positions take four floats; other draws supply three. Colours
  // widen to four floats for programmable draws only.
  key->position_float4 = (d->pretransformed || d->programmable) ? 1 : 0;
  key->diffuse_float4 = d->programmable ? 1 : 0;
  key->specular_float4 = d->programmable ? 1 : 0;
  key->primitive = d->primitive;
  key->blend = d->blend ? 1 : 0;
  key->src_blend = d->src_blend;
  key->dest_blend = d->dest_blend;
  // The switch turns off the test alone; the write flag and the compare function still come from
  // the draw.
  key->depth_test = (d->depth_test && !depth_test_off) ? 1 : 0;
  key->depth_write = d->depth_write ? 1 : 0;
  key->depth_func = d->depth_func;
  key->cull = d->cull;
  key->pretransformed = d->pretransformed ? 1 : 0;
  key->reserved = 0;
  // Only a draw with a GPU program copies a layout. For the others it stays zero from the memset,
  // so it cannot split otherwise equal keys.
  if (d->vs_program) {
    key->gpu_program = 1;
    key->layout = d->vs_program->layout;
  }
}

GpuLayerGraphicsPipeline* gpu_pipeline_for(const PipeKey* key) {
  // Consecutive draws mostly share their state: the last answer is checked first.
  if (g_last_pipe < g_pipes.size() && std::memcmp(&g_pipes[g_last_pipe].key, key, sizeof *key) == 0)
    return g_pipes[g_last_pipe].pipeline;
  // A hit on the second entry swaps the two, so g_last_pipe always names the latest answer. The
  // size check also rejects UINT32_MAX, the value both hold while the cache is empty.
  if (g_other_pipe < g_pipes.size() && std::memcmp(&g_pipes[g_other_pipe].key, key, sizeof *key) == 0) {
    std::swap(g_last_pipe, g_other_pipe);
    return g_pipes[g_last_pipe].pipeline;
  }
  const uint64_t hash = fnv1a(key, sizeof *key);
  auto range = g_pipe_index.equal_range(hash);
  for (auto it = range.first; it != range.second; ++it) {
    const PipeEntry& e = g_pipes[it->second];
    if (std::memcmp(&e.key, key, sizeof *key) == 0) {
      g_other_pipe = g_last_pipe;
      g_last_pipe = it->second;
      return e.pipeline;
    }
  }
  // The limit is tested after the lookups, so a full cache still answers the states it holds. Only
  // a new state gets null, and each such refusal is counted even though the message appears once.
  if (g_pipes.size() >= kGpuMaxPipelines) {
    ++g_pipes_full_refusals;
    if (!g_pipes_full_logged) {
      g_pipes_full_logged = true;
      vd_log_error("gpu: more than %d distinct pipeline states. Draws that need another are refused and counted; "
                   "this is reported once.\n",
                   int(kGpuMaxPipelines));
    }
    return nullptr;
  }
  GpuLayerGraphicsPipeline* pipeline = build_pipeline(key);
  if (!pipeline) return nullptr;
  // The entry is stored before its index is taken: with 7 entries present, the new one becomes
  // index 7, and that number goes into both g_last_pipe and the hash map.
  g_pipes.push_back({*key, pipeline});
  g_other_pipe = g_last_pipe;
  g_last_pipe = uint32_t(g_pipes.size() - 1);
  g_pipe_index.emplace(hash, g_last_pipe);
  ++g_pipes_built;
  return pipeline;
}

// Returns a cached sampler or makes one; null means that the limit is reached or creation failed.
// The cache keeps ownership, so callers must not release the result.
GpuLayerSampler* gpu_sampler_for(uint32_t clamp, uint32_t point, uint32_t min_filter, uint32_t mip_filter,
                                 float lod_bias, uint32_t anisotropy) {
  // Nonzero flags become 1 and an anisotropy of 0 or 1 becomes 1, so those requests share one
  // sampler instead of using up separate entries.
  SamplerKey key{clamp ? 1 : 0, point ? 1 : 0, int32_t(min_filter), int32_t(mip_filter),
                 anisotropy < 2 ? 1 : int32_t(anisotropy), lod_bias};
  for (const SamplerEntry& e : g_sampler)
    if (sampler_equal(e.key, key)) return e.sampler;
  if (g_sampler.size() >= kGpuMaxSamplers) {
    ++g_samplers_full_refusals;
    if (!g_samplers_full_logged) {
      g_samplers_full_logged = true;
      vd_log_error("gpu: more than %d distinct sampler states. Draws that need another are refused and counted; "
                   "this is reported once.\n",
                   int(kGpuMaxSamplers));
    }
    return nullptr;
  }
  GpuLayerSamplerCreateInfo info;
  info.min_filter = key.min_filter == 1 ? GpuLayerFilter::Nearest : GpuLayerFilter::Linear;
  info.mag_filter = key.point ? GpuLayerFilter::Nearest : GpuLayerFilter::Linear;
  info.mipmap_mode = key.mip_filter == 2 ? GpuLayerMipmapMode::Linear : GpuLayerMipmapMode::Nearest;
  const GpuLayerAddressMode address = key.clamp ? GpuLayerAddressMode::ClampToEdge : GpuLayerAddressMode::Repeat;
  info.address_mode_u = info.address_mode_v = info.address_mode_w = address;
  info.mip_lod_bias = lod_bias;
  info.max_anisotropy = float(key.anisotropy);
  // Only minification filter 3 switches anisotropic filtering on; with another filter the level is
  // still part of the key but has no effect on sampling.
  info.enable_anisotropy = key.min_filter == 3;
  info.enable_compare = false;
  info.min_lod = 0.0f;
  // Mip filter 0 means no mipmapping: a maximum level of 0 pins sampling to the largest image.
  // Otherwise 1000 is far beyond any real mip chain and leaves the range open.
  info.max_lod = key.mip_filter != 0 ? 1000.0f : 0.0f;
  GpuLayerSampler* sampler = gpu_layer_create_sampler(g_gpu, &info);
  if (!sampler) {
    vd_log_error("gpu: SDL_CreateGPUSampler failed: %s\n", gpu_layer_get_error());
    return nullptr;
  }
  g_sampler_last = info;
  g_sampler.push_back({key, sampler});
  return sampler;
}

const GpuLayerSamplerCreateInfo* gpu_sampler_last_created() { return &g_sampler_last; }

uint64_t gpu_pipelines_built() { return g_pipes_built; }
int gpu_pipelines_cached() { return int(g_pipes.size()); }
int gpu_samplers_cached() { return int(g_sampler.size()); }

// Without a device the handles are just forgotten. The indices are reset with the vector, since a
// stale g_last_pipe could later match the range of a refilled cache. The generation rises on each
// call, even if nothing was cached.
void gpu_pipeline_shutdown() {
  if (g_gpu) {
    for (const PipeEntry& e : g_pipes) gpu_layer_release_graphics_pipeline(g_gpu, e.pipeline);
    for (const SamplerEntry& e : g_sampler) gpu_layer_release_sampler(g_gpu, e.sampler);
    for (GpuLayerShader* s : {g_vs, g_fs, g_vs11})
      if (s) gpu_layer_release_shader(g_gpu, s);
  }
  g_pipes.clear();
  g_pipe_index.clear();
  g_last_pipe = g_other_pipe = UINT32_MAX;
  g_sampler.clear();
  g_vs = g_fs = g_vs11 = nullptr;
  ++g_cache_generation;
}

uint64_t gpu_pipeline_cache_generation() { return g_cache_generation; }

// Clears the notices and refusal counts only; cached pipelines and samplers stay.
void gpu_pipeline_reset_for_test() {
  g_pipes_full_logged = g_samplers_full_logged = false;
  g_pipes_full_refusals = g_samplers_full_refusals = 0;
}

int gpu_blend_supported(uint32_t blend) { return blend >= 1 && blend <= 10 ? 1 : 0; }

// The table is indexed by the draw's blend number, with slot 0 as filler because valid numbers run
// from 1 to 10. For example 5 gives SrcColor, while 0 and 11 give Invalid.
GpuLayerBlendFactor gpu_blend_factor(uint32_t blend) {
  using B = GpuLayerBlendFactor;
  static constexpr B kFactors[11] = {B::Invalid,          B::Zero,     B::One,
                                     B::SrcAlpha,         B::OneMinusSrcAlpha, B::SrcColor,
                                     B::OneMinusSrcColor, B::DstAlpha, B::OneMinusDstAlpha,
                                     B::DstColor,         B::OneMinusDstColor};
  return gpu_blend_supported(blend) ? kFactors[blend] : B::Invalid;
}

void gpu_vertex_uniforms_push(GpuLayerCommandBuffer* cmd, const GpuDraw* d, const GpuShadowSample* shadow) {
  VertexState& s = g_vertex_state;
  copy16(s.mvp, d->mvp);
  s.viewport[0] = 0;
  s.viewport[1] = 0;
  s.viewport[2] = float(g_swap_w);
  s.viewport[3] = float(g_swap_h);
  s.pretransformed = d->pretransformed ? 1 : 0;
  s.programmable = d->programmable ? 1 : 0;
  // A negative offset means that the vertex has no such element. These flags go with the position
  // fallback in build_pipeline, which makes absent elements read position bytes.
  s.has_diffuse = d->diffuse_offset >= 0 ? 1 : 0;
  s.has_specular = d->specular_offset >= 0 ? 1 : 0;
  s.has_normal = d->normal_offset >= 0 ? 1 : 0;
  s.lighting = d->lighting ? 1 : 0;
  s.color_vertex = d->color_vertex ? 1 : 0;
  s.normalize_normals = d->normalize_normals ? 1 : 0;
  s.diffuse_source = d->diffuse_source;
  s.ambient_source = d->ambient_source;
  s.emissive_source = d->emissive_source;
  s.texgen = d->texgen;
  s.texture_transform = d->texture_transform;
  s.texgen1 = d->texgen1;
  s.texture_transform1 = d->texture_transform1;
  copy16(s.worldview, d->worldview);
  copy16(s.texture_matrix, d->texture_matrix);
  copy16(s.texture_matrix1, d->texture_matrix1);
  // The world matrix also places a shadow receiver, lit or not.
  copy16(s.world, d->world);
  // Materials and lights are copied only for lit draws. An unlit draw leaves the previous ones in
  // the block and sets nlights to 0 instead.
  if (d->lighting) {
    std::memcpy(s.global_ambient, d->global_ambient, sizeof s.global_ambient);
    std::memcpy(s.mat_diffuse, d->mat_diffuse, sizeof s.mat_diffuse);
    std::memcpy(s.mat_ambient, d->mat_ambient, sizeof s.mat_ambient);
    std::memcpy(s.mat_emissive, d->mat_emissive, sizeof s.mat_emissive);
    const int n = d->light_count < 0 ? 0 : (d->light_count > kGpuDrawMaxLights ? kGpuDrawMaxLights : d->light_count);
    s.nlights = uint32_t(n);
    for (int i = 0; i < n; ++i) {
      const GpuLight& l = d->lights[i];
      // Each light fills five rows of four floats, so light 2 starts at row 10: diffuse, ambient,
      // position with range, direction with type, and the three attenuation factors padded with 0.
      float(*e)[4] = &s.light[5 * i];
      std::memcpy(e[0], l.diffuse, sizeof e[0]);
      std::memcpy(e[1], l.ambient, sizeof e[1]);
      e[2][0] = l.position[0], e[2][1] = l.position[1], e[2][2] = l.position[2], e[2][3] = l.range;
      e[3][0] = l.direction[0], e[3][1] = l.direction[1], e[3][2] = l.direction[2], e[3][3] = float(l.type);
      e[4][0] = l.attenuation0, e[4][1] = l.attenuation1, e[4][2] = l.attenuation2, e[4][3] = 0;
    }
  } else {
    s.nlights = 0;
  }
  if (shadow && shadow->enabled) {
    copy16(s.shadow_unproject, shadow->shadow_unproject);
    s.shadow_enabled = 1;
  } else {
    // The old shadow matrix stays in the block; the flag alone says that it does not apply to this
    // draw.
    s.shadow_enabled = 0;
  }
  gpu_layer_push_vertex_uniform_data(cmd, 0, &s, kVertexStateBytes);
  if (d->vs_program) gpu_vs_program_push(cmd, d->vs_program, d->vs_constants);
}

const VertexState* gpu_vertex_uniforms_last() { return &g_vertex_state; }

// Records an input twice: in the layout, which becomes part of the pipeline key, and in the
// program block, which is pushed to the shader. Input 6 lands in input_type[1][2]. Type 0 forces
// offset 0, so unused inputs do not make layouts differ.
void gpu_vs_program_set_input(GpuVsProgram* program, uint32_t input, uint32_t type, uint32_t offset) {
  if (!program || input >= kGpuVsInputs) return;
  program->layout.type[input] = uint8_t(type);
  program->layout.offset[input] = type ? uint16_t(offset) : 0;
  program->program.input_type[input >> 2][input & 3] = type;
}

void gpu_vs_program_attributes(const GpuVsInputLayout* layout, GpuLayerVertexAttribute out[kGpuVsInputs]) {
  for (uint32_t i = 0; i < kGpuVsInputs; ++i)
    out[i] = {i, 0, vs_input_format(layout->type[i]), layout->offset[i]};
}

// The program must not be null. Constants may be: a block of zeros is pushed then. Otherwise the
// pointer must cover sizeof(Vs11Constants) bytes, since that many are read.
void gpu_vs_program_push(GpuLayerCommandBuffer* cmd, const GpuVsProgram* program, const float* constants) {
  static const Vs11Constants kZero{};
  gpu_layer_push_vertex_uniform_data(cmd, 1, &program->program, sizeof(Vs11Program));
  gpu_layer_push_vertex_uniform_data(cmd, 2, constants ? static_cast<const void*>(constants) : &kZero,
                                     sizeof(Vs11Constants));
}

}  // namespace vd::gpu

using namespace vd::gpu;

namespace {
void print_format_support() {
  // The loop includes both ends and relies on the format constants between them being consecutive.
  for (uint32_t f = kGpuFormatBGRA8; f <= kGpuFormatBC3; ++f) {
    const GpuLayerTextureFormat sdl = gpu_texture_sdl_format(f);
    const bool ok = gpu_layer_texture_supports_format(g_gpu, sdl, GpuLayerTextureType::Texture2D,
                                                      kGpuLayerTextureUsageSampler);
    vd_log_info("gpu: texture format %s (%d) 2D sampler: %s\n", gpu_texture_format_name(f), int(sdl),
                ok ? "supported" : "UNSUPPORTED");
  }
}
}  // namespace

void gpu_texture_request_format_support_report() {
  if (g_gpu) {
    print_format_support();
    return;
  }
  // Without a device nothing can be asked yet, so the request is remembered until the flush
  // function is called with a device present.
  g_format_report_requested = true;
}

void gpu_texture_flush_format_support_report() {
  // Does nothing until a report is pending and the device exists. The flag is cleared before
  // printing, so one request prints once.
  if (!g_format_report_requested || !g_gpu) return;
  g_format_report_requested = false;
  print_format_support();
}
