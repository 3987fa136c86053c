// Draw building: a draw request and the state mirror become one GpuDraw the renderer can
// draw exactly, or the draw is refused with a message. The fixed-function vertex layout,
// primitives and triangle fans (expanded into one shared 32-bit index buffer), the
// vertex-range check with its index-maximum cache, the transforms, the output state and the
// end-of-run statistics.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu/guest_memory.h"
#include "d3d8/d3d8_log.h"
#include "d3d8/device.h"
#include "d3d8/draw.h"
#include "d3d8/vertex_shader.h"
#include "gpu/draw.h"
#include "gpu/frame.h"
#include "gpu/resources.h"

using vd::gpu::GpuDraw;

namespace {

// Turns a draw request and the current state into a GpuDraw, stopping at the first step that can't
// be met. fill_request fills the request from the bound objects and leaves the start and base
// values to its caller. d3d8_build_draw runs the numbered steps of d3d8_build_draw_impl between
// two probe calls and releases the draw if one refuses. The vertex range is checked before a fan
// is expanded, so a fan that would read too far is never uploaded. The index-maximum table, the
// output block, the fan buffer and the counters in g_c persist between draws.
constexpr uint32_t kTsView = 2, kTsProjection = 3, kTsWorld = 256;
constexpr uint32_t kFvfPositionMask = 0xE, kFvfNormal = 0x10, kFvfPsize = 0x20, kFvfDiffuse = 0x40,
                   kFvfSpecular = 0x80;

// The highest index in one range of one buffer upload. serial 0 means no known upload: such a
// range is scanned every time and never stored, so the zeroed table cannot give a false hit.
struct IndexMaxEntry {
  uint64_t serial;
  uint32_t first, count, highest;
};

struct FvfEntry {
  uint32_t fvf;
  uint64_t draws;
};

struct Counters {
  uint64_t format_refused, primitive_refused, fans, fan_triangles, multistage;
  int most_stages;
  uint64_t ranges_checked, ranges_refused, ranges_unverifiable;
  uint32_t worst_needed, worst_available, worst_set;
  uint64_t cache_hits, cache_scans;
  FvfEntry fvfs[16];
  int nfvfs;
  uint64_t fvf_dropped;
  uint32_t primitive_reported;
  uint32_t unverifiable_logged, refused_logged;
};
Counters g_c;
IndexMaxEntry g_cache[4096];
uint32_t g_fan_buffer = 0, g_fan_capacity = 0;

void identity(float m[16]) {
  memset(m, 0, 16 * sizeof(float));
  m[0] = m[5] = m[10] = m[15] = 1.0f;
}
// Returns the state's own matrix, or identity built in scratch when the transform was never set.
// The result may point into scratch, so scratch must outlive its use.
const float* transform(const D3D8State* s, uint32_t type, float scratch[16]) {
  if (s->transform_set[type]) return s->transforms[type].m;
  identity(scratch);
  return scratch;
}
uint32_t rs(const D3D8State* s, uint32_t index, uint32_t fallback) {
  return s->render[index].set ? s->render[index].value : fallback;
}
bool rs_on(const D3D8State* s, uint32_t index) { return s->render[index].set && s->render[index].value; }

// Direct3D's blend numbers match the renderer's except that 3 and 4 trade places with 5 and 6. 0
// marks a factor with no equivalent, which step 10 of the build refuses when blending is on.
uint32_t blend_factor(uint32_t v) {
  switch (v) {
    case 1: case 2: case 7: case 8: case 9: case 10: return v;
    case 3: return 5;
    case 4: return 6;
    case 5: return 3;
    case 6: return 4;
    default: return 0;
  }
}

// The output block of a GpuDraw, blend .. alpha_ref: written from render states 7-59 and 168.
constexpr size_t kOutputBegin = offsetof(GpuDraw, blend), kOutputEnd = offsetof(GpuDraw, alpha_ref) + sizeof(float);
// Step 10 can copy this whole byte range over the draw, so a field placed between blend and
// alpha_ref that output_state doesn't write would lose whatever earlier steps put there. The
// assert checks just two of the fields.
static_assert(offsetof(GpuDraw, color_write_mask) > kOutputBegin && offsetof(GpuDraw, cull) < kOutputEnd);

void output_state(const D3D8State* s, GpuDraw* d) {
  d->blend = rs_on(s, 27) ? 1 : 0;
  d->src_blend = blend_factor(rs(s, 19, 2));
  d->dest_blend = blend_factor(rs(s, 20, 1));
  // Depth test and depth write count as on when never set, the opposite of rs_on, which treats an
  // unset state as off.
  d->depth_test = !s->render[7].set || s->render[7].value ? 1 : 0;
  d->depth_write = !s->render[14].set || s->render[14].value ? 1 : 0;
  const uint32_t zfunc = rs(s, 23, 4);
  d->depth_func = zfunc >= 1 && zfunc <= 8 ? zfunc : 4;
  d->depth_bias = rs(s, 47, 0);
  d->stencil_enable = rs_on(s, 52) ? 1 : 0;
  d->stencil_fail = rs(s, 53, 1);
  d->stencil_zfail = rs(s, 54, 1);
  d->stencil_pass = rs(s, 55, 1);
  d->stencil_func = rs(s, 56, 8);
  d->stencil_ref = rs(s, 57, 0);
  d->stencil_mask = rs(s, 58, 0xFFFFFFFFu);
  d->stencil_write_mask = rs(s, 59, 0xFFFFFFFFu);
  d->color_write_mask = rs(s, 168, 15);
  const uint32_t cull = rs(s, 22, 3);
  d->cull = cull == 1 || cull == 2 ? cull : 3;
  d->alpha_test = rs_on(s, 15) ? 1 : 0;
  // Only the low byte counts: a reference of 128 becomes about 0.502.
  d->alpha_ref = float(rs(s, 24, 0) & 0xFF) / 255.0f;
}

// The texture stages beyond stage 0 whose COLOROP is set to something other than DISABLE.
int extra_stages(const D3D8State* s) {
  int extra = 0;
  for (uint32_t stage = 1; stage < kD3d8Stages; ++stage) {
    const D3D8SetValue& v = s->stage[stage][1];
    if (v.set && v.value != 1) ++extra;
  }
  return extra;
}

// The output block and the extra-stage count of the device's state, kept while its render
// and stage states keep their generations. Any other state is read every time.
struct OutputTable {
  const D3D8State* state;
  uint64_t render, stage;
  int extra;
  alignas(8) unsigned char block[kOutputEnd - kOutputBegin];
};
OutputTable g_output{};

// Returns the kept block while the same state still has the same render and stage generations, and
// rebuilds it otherwise. For a state that isn't the device's, null tells the caller to read it
// directly. A setter that changes a render or stage state without advancing its generation would
// leave draws using the old block.
const OutputTable* output_table(const D3D8State* s) {
  const D3D8StateGenerations& g = g_d3d8_state_generations;
  if (g_output.state == s && g_output.render == g.render && g_output.stage == g.stage) return &g_output;
  if (s != d3d8_device_state()) return nullptr;
  GpuDraw d{};
  output_state(s, &d);
  memcpy(g_output.block, reinterpret_cast<const unsigned char*>(&d) + kOutputBegin, sizeof g_output.block);
  g_output.extra = extra_stages(s);
  g_output.state = s, g_output.render = g.render, g_output.stage = g.stage;
  return &g_output;
}

void count_fvf(uint32_t fvf) {
  // last remembers the slot of the previous match, so a run of draws in one format skips the
  // search. The bound against nfvfs keeps it valid after the counters are reset.
  static int last = 0;
  if (last < g_c.nfvfs && g_c.fvfs[last].fvf == fvf) {
    ++g_c.fvfs[last].draws;
    return;
  }
  for (int i = 0; i < g_c.nfvfs; ++i)
    if (g_c.fvfs[i].fvf == fvf) {
      ++g_c.fvfs[i].draws;
      last = i;
      return;
    }
  if (g_c.nfvfs < 16)
    g_c.fvfs[g_c.nfvfs++] = {fvf, 1};
  else
    ++g_c.fvf_dropped;
}

// Copies the bytes out because a guest index address need not be aligned, and multiplies in 64
// bits so a large i doesn't wrap.
uint32_t index_at(const uint8_t* bytes, int wide, uint32_t i) {
  if (wide) {
    uint32_t v;
    memcpy(&v, bytes + 4ull * i, 4);
    return v;
  }
  uint16_t v;
  memcpy(&v, bytes + 2ull * i, 2);
  return v;
}

// The triangle fan as a 32-bit index list in the shared fan buffer; 0 refused.
int expand_fan(const D3D8DrawRequest* r, GpuDraw* d) {
  // The n fan triangles become 3n indices around the first vertex: two triangles starting at
  // vertex 10 give 10,11,12 and 10,12,13. The draw's fields are changed only after the upload
  // succeeds.
  const uint32_t n = r->primitive_count;
  const bool indexed = r->index_buffer != 0;
  if (n == 0) {
    D3D8_ERROR("d3d8: a TRIANGLEFAN with 0 primitives.\n");
    return 0;
  }
  if (indexed && !r->index_guest) {
    D3D8_ERROR("d3d8: an indexed TRIANGLEFAN whose index buffer has no guest storage; the fan cannot be expanded and "
               "the draw is refused.\n");
    return 0;
  }
  // A fan of n triangles reads n + 2 indices. With first index 6, 4 triangles and 16-bit indices
  // the buffer must hold (6 + 4 + 2) x 2 = 24 bytes; the sum is done in 64 bits so it can't wrap.
  if (indexed && uint64_t(r->index_bytes) < (uint64_t(r->start_index) + n + 2) * (r->index_32bit ? 4 : 2)) {
    D3D8_ERROR("d3d8: an indexed TRIANGLEFAN whose index buffer has no guest storage; the fan cannot be expanded and "
               "the draw is refused.\n");
    return 0;
  }
  // Three 4-byte indices per triangle. The size is kept in 32 bits, so more than 357913941
  // triangles are refused.
  const uint64_t need64 = 12ull * n;
  if (need64 > 0xFFFFFFFFull) {
    D3D8_ERROR("d3d8: no index buffer for a %u triangle fan.\n", n);
    return 0;
  }
  const uint32_t need = uint32_t(need64);
  if (!g_fan_buffer || g_fan_capacity < need) {
    if (g_fan_buffer) gpu_buffer_destroy(g_fan_buffer);
    // The first buffer is at least 4096 bytes, enough for 341 triangles; a replacement is exactly
    // the size needed. If creation fails both globals are 0 and the next fan tries again.
    const uint32_t size = g_fan_buffer ? need : (need < 4096 ? 4096 : need);
    g_fan_buffer = gpu_buffer_create(vd::gpu::kGpuBufferIndex, size);
    g_fan_capacity = g_fan_buffer ? size : 0;
    if (!g_fan_buffer) {
      D3D8_ERROR("d3d8: no index buffer for a %u triangle fan.\n", n);
      return 0;
    }
  }
  std::vector<uint32_t> out;
  try {
    out.resize(size_t(n) * 3);
  } catch (...) {
    D3D8_ERROR("d3d8: out of memory expanding a %u triangle fan.\n", n);
    return 0;
  }
  const uint8_t* ib = indexed ? g_guest_memory_base + r->index_guest : nullptr;
  // Gives the k-th fan vertex with the base vertex already added. The addition is unsigned, so a
  // negative base works by wrapping: index 12 with base -2 gives 10.
  auto f = [&](uint32_t k) -> uint32_t {
    if (indexed) return index_at(ib, r->index_32bit, r->start_index + k) + uint32_t(r->base_vertex);
    return r->start_vertex + k;
  };
  const uint32_t f0 = f(0);
  for (uint32_t i = 0; i < n; ++i) {
    out[3 * size_t(i)] = f0;
    out[3 * size_t(i) + 1] = f(i + 1);
    out[3 * size_t(i) + 2] = f(i + 2);
  }
  if (!gpu_buffer_upload(g_fan_buffer, 0, out.data(), need)) return 0;
  d->primitive = vd::gpu::kGpuTriangleList;
  d->primitive_count = n;
  d->index_buffer = g_fan_buffer;
  d->index_32bit = 1;
  // The new indices start at 0 and already hold final vertex numbers, so the offsets from step 4
  // are cleared or they would be added twice.
  d->first_index = 0;
  d->base_vertex = 0;
  d->first_vertex = 0;
  ++g_c.fans;
  g_c.fan_triangles += n;
  return 1;
}

// A record zeroed by plain vector stores: for records of these sizes they finish sooner
// than the string instruction memset picks.
template <typename T>
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void zero_record(T* record) {
  // may_alias and aligned(1) let the record be written as 16-byte vectors whatever its type and
  // alignment. The optimize attribute above keeps GCC from turning the loop back into a memset
  // call.
  typedef long long Chunk __attribute__((vector_size(16), aligned(1), may_alias));
  constexpr size_t kChunks = sizeof(T) / sizeof(Chunk);
  Chunk* out = reinterpret_cast<Chunk*>(record);
  const Chunk zero = {0, 0};
#pragma GCC unroll 8
  for (size_t i = 0; i < kChunks; ++i) out[i] = zero;
  memset(reinterpret_cast<unsigned char*>(record) + kChunks * sizeof(Chunk), 0, sizeof(T) % sizeof(Chunk));
}

const char* position_name(uint32_t fvf) {
  switch (fvf & kFvfPositionMask) {
    case 0x2: return "XYZ";
    case 0x4: return "XYZRHW (pre-transformed)";
    case 0x6: return "XYZB1 (1 blend weight)";
    case 0x8: return "XYZB2 (2 blend weights)";
    case 0xA: return "XYZB3 (3 blend weights)";
    case 0xC: return "XYZB4 (4 blend weights)";
    case 0xE: return "XYZB5 (5 blend weights)";
    default: return "NO POSITION";
  }
}

}  // namespace

int fill_request(D3D8DrawRequest* r, const D3D8State* s, uint32_t primitive_type, uint32_t primitive_count,
                 int indexed, int need_stream) {
  // The lookups come first, then the request is zeroed and filled. start_vertex, start_index,
  // base_vertex, min_index and vertex_count stay 0, so the caller must set those afterwards. With
  // need_stream 0 a missing vertex buffer is accepted and the vertex fields stay 0.
  D3D8Object* vb = s->streams[0].vertex_buffer ? d3d8_bound_vertex_buffer(s) : nullptr;
  D3D8Object* ib = indexed && s->index_buffer ? d3d8_bound_index_buffer(s) : nullptr;
  D3D8Object* tex = s->textures[0] ? d3d8_bound_texture0(s) : nullptr;
  zero_record(r);
  r->texture0_guest = s->textures[0];
  if (need_stream && !vb) {
    D3D8_ERROR("d3d8: a draw with no vertex buffer on stream 0.\n");
    return 0;
  }
  // The records' fields are read here directly, each record once: a draw reads them all.
  Resource* vr = d3d8_resource_of(vb);
  Resource* ir = indexed ? d3d8_resource_of(ib) : nullptr;
  if (vr || ir) {
    const uint32_t frame = gpu_frames_presented();
    if (vr && !vr->is_texture) vr->drawn_frame = frame, vr->drawn = 1;
    if (ir && !ir->is_texture) ir->drawn_frame = frame, ir->drawn = 1;
  }
  if (vb) {
    r->vertex_buffer = vr ? vr->gpu_buffer : 0;
    r->vertex_guest = vr ? vr->staging : 0;
    r->vertex_bytes = vr ? vr->bytes : 0;
    r->stride = s->streams[0].stride;
  }
  if (ib) {
    r->index_buffer = ir ? ir->gpu_buffer : 0;
    r->index_32bit = ir && ir->index_format == kD3dFmtIndex32 ? 1 : 0;
    r->index_guest = ir ? ir->staging : 0;
    r->index_bytes = ir ? ir->bytes : 0;
    r->index_record = ir;
  }
  // A texture with a GPU texture resolves here; anything else is the resolver's to count and report.
  Resource* tr = d3d8_resource_of(tex);
  const D3D8IfaceId tex_iface = tex ? d3d8_object_iface(tex) : D3D8IfaceId(0);
  if (tr && (tex_iface == kIfaceTexture || tex_iface == kIfaceCubeTexture) && tr->gpu_texture)
    r->texture0 = tr->gpu_texture;
  else
    r->texture0 = d3d8_texture_stage_resolve_object(0, s->textures[0], tex);
  r->texture1 = s->textures[1] ? d3d8_texture_stage_resolve(1, s->textures[1]) : 0;
  if (tr && tr->is_texture) r->provenance = tr->provenance;
  r->primitive_type = primitive_type;
  r->primitive_count = primitive_count;
  return 1;
}

// Fields follow each other in the fixed FVF order, so at is the offset of the next one. FVF 0x152
// gives position at 0, normal at 12, diffuse at 24 and one texture set at 28, for a stride of 36.
// Absent fields keep offset -1. A format without a position returns 0 with the stride left at 0.
int d3d8_fvf_layout(uint32_t fvf, D3D8FvfLayout* l) {
  *l = {0, 0, -1, -1, -1, -1, 0};
  uint32_t at;
  switch (fvf & kFvfPositionMask) {
    case 0x2: at = 12; break;
    case 0x4: at = 16, l->pretransformed = 1; break;
    case 0x6: at = 16; break;
    case 0x8: at = 20; break;
    case 0xA: at = 24; break;
    case 0xC: at = 28; break;
    case 0xE: at = 32; break;
    default: return 0;
  }
  if (fvf & kFvfNormal) l->normal_offset = int32_t(at), at += 12;
  // Point size has no field in the layout, but its 4 bytes still move everything after it.
  if (fvf & kFvfPsize) at += 4;
  if (fvf & kFvfDiffuse) l->diffuse_offset = int32_t(at), at += 4;
  if (fvf & kFvfSpecular) l->specular_offset = int32_t(at), at += 4;
  const uint32_t sets = (fvf >> 8) & 0xF;
  if (sets) l->texcoord_offset = int32_t(at), at += 8 * sets;
  l->stride = at;
  return 1;
}

// Vertices or indices that a draw of n primitives reads: 4 triangles take 12 as a list and 6 as a
// strip or fan. An unknown type gives 0, which the range check takes as nothing to check.
uint32_t d3d8_element_count(uint32_t type, uint32_t n) {
  switch (type) {
    case kD3dPtPointList: return n;
    case kD3dPtLineList: return 2 * n;
    case kD3dPtLineStrip: return n + 1;
    case kD3dPtTriangleList: return 3 * n;
    case kD3dPtTriangleStrip: case kD3dPtTriangleFan: return n + 2;
    default: return 0;
  }
}

// Finds the largest index in a range, from the table when this upload was scanned before. The
// caller must have checked that first + count indices lie inside the buffer, as nothing here does.
// An empty range gives 0.
uint32_t d3d8_index_max(uint64_t serial, const uint8_t* bytes, int wide, uint32_t first, uint32_t count) {
  IndexMaxEntry* e = nullptr;
  if (serial) {
    // Serials close together take entries close together: the index buffers a frame cycles
    // through share a few cache lines of the table rather than one line each.
    e = &g_cache[(uint32_t(serial) + ((count * 0x7F4A7C15u) >> 20)) & 4095u];
    // first isn't part of the slot, so ranges of one buffer with equal counts but different starts
    // share an entry and replace each other; the full compare keeps them from being mixed up.
    if (e->serial == serial && e->first == first && e->count == count) {
      ++g_c.cache_hits;
      return e->highest;
    }
  }
  ++g_c.cache_scans;
  uint32_t best[8] = {};
  uint32_t i = 0;
  // Eight separate maxima take whole blocks and are merged below; the last loop takes the rest.
  // For 19 indices, 16 go through here and 3 through the tail.
  for (; i + 8 <= count; i += 8)
    for (uint32_t k = 0; k < 8; ++k) {
      const uint32_t v = index_at(bytes, wide, first + i + k);
      best[k] = v > best[k] ? v : best[k];
    }
  uint32_t highest = 0;
  for (uint32_t v : best) highest = v > highest ? v : highest;
  for (; i < count; ++i) {
    const uint32_t v = index_at(bytes, wide, first + i);
    highest = v > highest ? v : highest;
  }
  if (e) *e = {serial, first, count, highest};
  return highest;
}

// Refuses a draw whose highest vertex lies past the end of its stream. An index range is first
// checked against its own buffer, because finding the maximum reads guest memory. A zero stride or
// an unknown primitive type passes here, since there is nothing to measure.
int d3d8_draw_range_ok(const D3D8DrawRequest* r, uint32_t stride) {
  const uint32_t n = d3d8_element_count(r->primitive_type, r->primitive_count);
  if (stride == 0 || n == 0) return 1;
  // Only whole vertices count: 100 bytes at stride 32 hold 3.
  const uint64_t available = r->vertex_bytes / stride;
  uint64_t needed;
  if (!r->index_buffer) {
    needed = uint64_t(r->start_vertex) + n;
  } else {
    const uint64_t width = r->index_32bit ? 4 : 2;
    if (!r->index_guest || uint64_t(r->index_bytes) < (uint64_t(r->start_index) + n) * width) {
      ++g_c.ranges_unverifiable;
      if (g_c.unverifiable_logged < 3) {
        ++g_c.unverifiable_logged;
        D3D8_ERROR("d3d8: an indexed draw's range cannot be checked (index guest 0x%08x, %u byte(s), first index %u, "
                   "%u indices needed) -- REFUSED rather than submitted unverified.\n",
                   r->index_guest, r->index_bytes, r->start_index, n);
      }
      return 0;
    }
    const uint64_t serial = gpu_buffer_serial(r->index_buffer);
    Resource* record = r->index_record;
    uint32_t highest;
    if (record && serial && record->range_serial == serial && record->range_first == r->start_index &&
        record->range_count == n) {
      // The buffer's own last range: the same upload and range as the table's entry for it would hold.
      ++g_c.cache_hits;
      highest = record->range_highest;
    } else {
      highest = d3d8_index_max(serial, g_guest_memory_base + r->index_guest, r->index_32bit, r->start_index, n);
      // Without a serial the contents can't be identified later, so the result is not kept.
      if (record && serial) {
        record->range_serial = serial;
        record->range_first = r->start_index, record->range_count = n, record->range_highest = highest;
      }
    }
    // In 64 bits: a base vertex that wraps the sum must not pass as a small range.
    needed = uint64_t(int64_t(highest) + int64_t(r->base_vertex) + 1);
    // Highest index 99 with base 10 needs 110 vertices. With highest index 4 and base -5 the line
    // above gives 0, which would pass, so a negative sum is turned into the largest value and
    // refused.
    if (int64_t(highest) + int64_t(r->base_vertex) < 0) needed = ~0ull;
  }
  ++g_c.ranges_checked;
  if (needed <= available) return 1;
  ++g_c.ranges_refused;
  const uint32_t need32 = needed > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(needed);
  const uint64_t shortfall = needed - available;
  if (!g_c.worst_set || shortfall > uint64_t(g_c.worst_needed) - g_c.worst_available) {
    g_c.worst_set = 1;
    g_c.worst_needed = need32;
    g_c.worst_available = uint32_t(available);
  }
  if (g_c.refused_logged < 4) {
    ++g_c.refused_logged;
    D3D8_ERROR("d3d8: a draw would fetch vertex %u from a stream holding %u (%u bytes at stride %u) -- REFUSED. "
               "primitive type %u, %u primitive(s), base vertex %u, first index %u. Submitting it reads outside the "
               "buffer, which is how the GPU is made to page fault.\n",
               need32 - 1, uint32_t(available), r->vertex_bytes, stride, r->primitive_type, r->primitive_count,
               uint32_t(r->base_vertex), r->start_index);
  }
  return 0;
}

void d3d8_worldview_transform(const D3D8State* s, float out[16]) {
  float a[16], b[16];
  vd::gpu::gpu_matrix_multiply(transform(s, kTsWorld, a), transform(s, kTsView, b), out);
}

void d3d8_combine_transform(const D3D8State* s, float out[16]) {
  float wv[16], p[16];
  d3d8_worldview_transform(s, wv);
  vd::gpu::gpu_matrix_multiply(wv, transform(s, kTsProjection, p), out);
}

// Moves alpha from the top byte to the last float: 0x80FF4000 becomes 1.0, 0.251, 0.0, 0.502.
void d3d8_argb_to_rgba(uint32_t c, float out[4]) {
  out[0] = float((c >> 16) & 0xFF) / 255.0f;
  out[1] = float((c >> 8) & 0xFF) / 255.0f;
  out[2] = float(c & 0xFF) / 255.0f;
  out[3] = float(c >> 24) / 255.0f;
}

int d3d8_build_draw(const D3D8State* s, const D3D8DrawRequest* r, GpuDraw* d) {
  vd::d3d8::D3D8SelectorProbeTicket ticket;
  vd::d3d8::d3d8_selector_probe_build_request(s, r, gpu_frames_presented(), &ticket);
  const int built = d3d8_build_draw_impl(s, r, d);
  if (!built) d3d8_release_draw(d);  // a refusal after the vertex source keeps no buffer of its own
  vd::d3d8::d3d8_selector_probe_result(&ticket, built);
  return built;
}

int d3d8_build_draw_impl(const D3D8State* s, const D3D8DrawRequest* r, GpuDraw* d) {
  // Cleared before any check, so after an early refusal d3d8_release_draw sees no leftover values.
  zero_record(d);
  // 1.
  if (!r->vertex_buffer) {
    D3D8_ERROR("d3d8: a draw with no stream source bound.\n");
    return 0;
  }
  const uint32_t shader = s->vertex_shader;
  // One state field holds either an FVF or a vertex shader handle; values above 0xF0000000 are
  // handles.
  const bool fvf_draw = shader <= 0xF0000000u;
  // 2.
  D3D8FvfLayout layout{};
  if (fvf_draw) {
    count_fvf(shader);
    // The layout of the FVF the last draw used, kept with it: the FVF is its only input.
    static uint32_t kept_fvf = 0;
    static D3D8FvfLayout kept_layout{};
    // A kept stride of 0 means nothing is kept yet, since a valid layout is at least 12 bytes. A
    // format without a position is never kept.
    if (kept_layout.stride && kept_fvf == shader) {
      layout = kept_layout;
    } else if (d3d8_fvf_layout(shader, &layout)) {
      kept_fvf = shader, kept_layout = layout;
    } else {
      D3D8_ERROR("d3d8: FVF 0x%08x has no position.\n", shader);
      ++g_c.format_refused;
      return 0;
    }
  }
  // 3.
  d->primitive_count = r->primitive_count;
  switch (r->primitive_type) {
    case kD3dPtLineList: d->primitive = vd::gpu::kGpuLineList; break;
    case kD3dPtTriangleList: d->primitive = vd::gpu::kGpuTriangleList; break;
    case kD3dPtTriangleStrip: d->primitive = vd::gpu::kGpuTriangleStrip; break;
    case kD3dPtTriangleFan: break;
    default:
      ++g_c.primitive_refused;
      if (!g_c.primitive_reported) {
        g_c.primitive_reported = 1;
        D3D8_WARN("d3d8: primitive type %u (a strip of lines, or points) is not implemented; the draw is refused. "
                  "Reported once.\n",
                  r->primitive_type);
      }
      return 0;
  }
  // 4.
  d->vertex_buffer = r->vertex_buffer;
  // When the stream gives no stride, the FVF's own size is used; layout.stride is 0 for a vertex
  // shader draw.
  d->stride = r->stride ? r->stride : layout.stride;
  d->first_vertex = r->start_vertex;
  d->index_buffer = r->index_buffer;
  d->index_32bit = r->index_32bit;
  d->first_index = r->start_index;
  d->base_vertex = r->base_vertex;
  // 5.
  if (!d3d8_draw_range_ok(r, d->stride)) return 0;
  // 6.
  if (r->primitive_type == kD3dPtTriangleFan && !expand_fan(r, d)) {
    ++g_c.primitive_refused;
    return 0;
  }
  // 7.
  if (fvf_draw) {
    d->position_offset = layout.position_offset;
    d->pretransformed = layout.pretransformed;
    d->diffuse_offset = layout.diffuse_offset;
    d->specular_offset = layout.specular_offset;
    d->texcoord_offset = layout.texcoord_offset;
    d->normal_offset = layout.normal_offset;
    // World x View once: its fourth row is the camera-space origin the light fill notes.
    float wv[16], p[16];
    d3d8_worldview_transform(s, wv);
    vd::gpu::gpu_matrix_multiply(wv, transform(s, kTsProjection, p), d->mvp);
    vd::d3d8::d3d8_fill_lighting(s, d, wv + 12);
    if (d->diffuse_source > 2 || d->ambient_source > 2 || d->emissive_source > 2) {
      D3D8_ERROR("d3d8: material color source %u/%u/%u is not MATERIAL, COLOR1, or COLOR2; draw refused.\n",
                 d->diffuse_source, d->ambient_source, d->emissive_source);
      return 0;
    }
  } else {
    vd::d3d8::d3d8_frame_table_constant_probe(s, r);
    // Comes after step 4, so what it sets in the draw isn't overwritten by the stream fields.
    if (!vd::d3d8::d3d8_vs_draw_source(s, r, d)) {
      ++g_c.format_refused;
      return 0;
    }
    d3d8_combine_transform(s, d->mvp);
  }
  // 8.
  const OutputTable* output = output_table(s);
  const int extra = output ? output->extra : extra_stages(s);
  if (extra) {
    ++g_c.multistage;
    if (extra > g_c.most_stages) g_c.most_stages = extra;
  }
  // 9.
  if (!d3d8_texture_stages_lower(s, r, d)) return 0;
  // 10.
  if (output)
    memcpy(reinterpret_cast<unsigned char*>(d) + kOutputBegin, output->block, sizeof output->block);
  else
    output_state(s, d);
  // Checked once the output block is in place, because 0 is blend_factor's mark for an unknown
  // factor. With blending off such a factor is no reason to refuse. The message prints the game's
  // own numbers, not the converted ones.
  if (d->blend && (d->src_blend == 0 || d->dest_blend == 0)) {
    D3D8_WARN("d3d8: blend factors %u/%u are not ones this backend has; refusing the draw.\n", rs(s, 19, 2),
              rs(s, 20, 1));
    return 0;
  }
  // 11.
  vd::d3d8::frame_table_note(s, r, d, d->stride, fvf_draw ? layout.position_offset : -1,
                             fvf_draw ? layout.normal_offset : -1, shader);
  return 1;
}

int d3d8_drawcall_reads_state(uint32_t v) {
  switch (v) {
    case 7: case 14: case 15: case 19: case 20: case 22: case 23: case 24: case 25: case 27: case 60: case 137:
    case 139: case 141: case 143: case 145: case 147: case 148:
      return 1;
    default:
      return 0;
  }
}

void d3d8_drawcall_multistage(uint64_t* draws, int* most) {
  if (draws) *draws = g_c.multistage;
  if (most) *most = g_c.most_stages;
}

void d3d8_drawcall_report() {
  vd::d3d8::d3d8_lighting_report();
  uint64_t fixed = 0, blended = 0;
  for (int i = 0; i < g_c.nfvfs; ++i) {
    fixed += g_c.fvfs[i].draws;
    // After masking, codes 0x6 to 0xE are the positions with blend weights; 0x2 and 0x4 have none.
    if ((g_c.fvfs[i].fvf & kFvfPositionMask) >= 0x6) blended += g_c.fvfs[i].draws;
  }
  D3D8_INFO("        vertex formats: %lu fixed-function draw(s), %d distinct FVF(s)%s; %lu of them carry BLEND "
            "WEIGHTS\n",
            (unsigned long)fixed, g_c.nfvfs, g_c.fvf_dropped ? " (TABLE FULL -- more exist)" : "",
            (unsigned long)blended);
  if (!g_c.nfvfs)
    D3D8_INFO("          none -- no fixed-function draw reached this backend, so this says NOTHING about the vertex "
              "formats.\n");
  for (int i = 0; i < g_c.nfvfs; ++i)
    D3D8_INFO("          0x%08x  %-26s x%lu\n", g_c.fvfs[i].fvf, position_name(g_c.fvfs[i].fvf),
              (unsigned long)g_c.fvfs[i].draws);
  D3D8_INFO("        vertex range: %lu draw(s) checked, %lu read OUTSIDE their stream and were refused, %lu could not "
            "be checked (no host-readable indices, or indices past the end of their own buffer)\n",
            (unsigned long)g_c.ranges_checked, (unsigned long)g_c.ranges_refused,
            (unsigned long)g_c.ranges_unverifiable);
  if (g_c.ranges_refused)
    D3D8_INFO("          worst: needed vertex %u from a stream of %u\n", g_c.worst_needed - 1, g_c.worst_available);
  D3D8_INFO("          index ranges: %lu answered from an earlier scan of the same upload, %lu scanned\n",
            (unsigned long)g_c.cache_hits, (unsigned long)g_c.cache_scans);
  if (g_c.primitive_refused)
    D3D8_INFO("        %lu draw(s) refused for an unimplemented primitive type\n",
              (unsigned long)g_c.primitive_refused);
  if (g_c.fans)
    D3D8_INFO("        %lu TRIANGLEFAN(s) expanded into %lu triangle(s) -- Vulkan has no fan primitive, so each "
              "becomes an index list\n",
              (unsigned long)g_c.fans, (unsigned long)g_c.fan_triangles);
  if (g_c.format_refused)
    D3D8_INFO("        %lu draw(s) refused for a vertex format this host cannot express (a real vertex shader, or no "
              "position)\n",
              (unsigned long)g_c.format_refused);
  D3D8_INFO("        %lu draw(s) enabled a texture stage beyond stage 0 (up to %d extra); stage 1 is lowered, and any "
            "enabled stage 2+ is REFUSED rather than omitted\n",
            (unsigned long)g_c.multistage, g_c.most_stages);
  d3d8_texture_stage_report();
}

namespace vd::d3d8 {
// Dropping the fan buffer number makes the next fan create a new one. The static slot in count_fvf
// and the kept FVF layout are not cleared: the slot is checked against nfvfs, and a layout depends
// on its FVF alone.
void d3d8_draw_reset_for_tests() {
  g_c = {};
  g_output = {};
  memset(g_cache, 0, sizeof g_cache);
  g_fan_buffer = 0, g_fan_capacity = 0;
}
uint32_t d3d8_fan_buffer_capacity() { return g_fan_capacity; }
}  // namespace vd::d3d8
