// The frame table and the geometry dump: F9 (or SIGUSR1, or VD_FRAME_TABLE) lists every draw
// of one frame with the screen rectangle its vertices cover on an 800x600 target, its
// object-space extent, its behind-the-camera and near-plane counts and an estimate of how
// bright fixed-function lighting makes it; VD_DRAW_OBJ writes that frame's object-space
// vertices as a Wavefront OBJ file; the bone-matrix probe checks the vertex-shader constants
// of the listed frame's first programmable draw. Everything here only reads: guest vertex
// and index bytes through page-tested ranges, the finished draw record and the state.
#include "d3d8/frame_table.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config/overrides.h"
#include "cpu/guest_memory.h"
#include "d3d8/d3d8_log.h"
#include "d3d8/draw.h"
#include "d3d8/vertex_shader.h"
#include "gpu/draw.h"
#include "gpu/frame.h"
#include "guest/fault.h"
#include "win32/paths/guest_paths.h"

using vd::config::ConfigOverride;
using vd::gpu::GpuDraw;
using vd::gpu::GpuLight;

namespace {

// The listing's target, and its limits.
constexpr float kScreenWidth = 800.0f, kScreenHeight = 600.0f;
// Compared with the draws the open frame has already handed to the renderer. VD_LIGHT_DUMP_MIN
// replaces it, and a table armed by hand ignores it.
constexpr unsigned long kDefaultMinimumDraws = 100;
// Upper bound on the vertices of one draw that go through the lighting estimate; the other ranges
// in the row still use every vertex the draw reads.
constexpr int kLitSamples = 16;
// Caps both the output allocation and the CPU shader run for one row of a programmable draw.
constexpr uint32_t kVsRowMaxVertices = 65536;
constexpr int kProbeFirstRegister = 6;

// All state lives in one static instance that starts zeroed. `on` comes from the environment or
// from arming, `done` silences the table until the next arming, `manual` bypasses the file gate
// and the draw minimum, and `probed` limits the constant probe to one run per arming.
struct FrameTable {
  bool read;  // VD_FRAME_TABLE and VD_LIGHT_DUMP_MIN taken from the environment
  bool on, done, manual, probed;
  bool listing;          // a frame is being listed (its number is `frame`)
  uint32_t frame;        // presented-frame number of the listed frame
  unsigned long draws;   // draws listed so far
  unsigned long arms;
  unsigned long min_draws;
  // Owned here: opened when the table is armed with VD_DRAW_OBJ set, closed when the listing ends
  // or on the test reset. Null means no geometry is being written.
  FILE* obj;
  unsigned long obj_vertices;
  int best_rigid;
  bool noted;            // a draw has reached the table while on
  uint32_t noted_frame;  // presented-frame number of the last such draw
};
FrameTable g_t;

// Unset or empty gives the fallback, while text that is not a positive decimal gives 0. So "250"
// is 250, "12x" is 12, and both "abc" and "-5" are 0 whatever the fallback.
unsigned long env_decimal(ConfigOverride which, unsigned long fallback) {
  const char* v = vd::config::config_override_get(which);
  if (!v || !*v) return fallback;
  const long n = strtol(v, nullptr, 10);
  return n > 0 ? (unsigned long)n : 0;
}

// The environment is read once, on first use. Arming must go through here before it sets `on`,
// because a first read that came later would overwrite that with the environment's value.
FrameTable& table() {
  if (!g_t.read) {
    g_t.read = true;
    g_t.on = env_decimal(ConfigOverride::VD_FRAME_TABLE, 0) != 0;
    g_t.min_draws = env_decimal(ConfigOverride::VD_LIGHT_DUMP_MIN, kDefaultMinimumDraws);
  }
  return g_t;
}

// A SIGUSR1 since the last draw arms the table as F9 does.
void take_signal() {
  // The relaxed load keeps an ordinary draw to one cheap check; the take runs only once the flag
  // has been seen set, and its result decides whether to arm.
  if (vd::fault::frame_table_signal_flag().load(std::memory_order_relaxed) && vd::fault::frame_table_signal_take())
    vd::d3d8::frame_table_arm_now();
}

// Rec. 601 weights, which add up to 1, so white at (1, 1, 1) gives 1.
float luma(const float c[3]) { return 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2]; }

float length3(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// A zero vector is left as it is, which avoids a division by zero and keeps NaN out of the dot
// products that follow.
void normalise(float v[3]) {
  const float l = length3(v);
  if (l > 0.0f) v[0] /= l, v[1] /= l, v[2] /= l;
}

// Copies the bytes because a vertex element may sit at an address that is not aligned for a float.
float f32(const uint8_t* p) {
  float f;
  memcpy(&f, p, 4);
  return f;
}

// Widens [lo, hi] by v; `seen` says whether the range holds anything yet.
struct Range {
  // Both ends read as 0 until something is added, so a caller for which an empty range matters has
  // to check `seen`.
  float lo = 0, hi = 0;
  bool seen = false;
  // The first value sets both ends, so the initial 0 never leaks into the range: adding 5 and then
  // 7 gives 5..7, not 0..7.
  void add(float v) {
    if (!seen) {
      lo = hi = v, seen = true;
      return;
    }
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
};

// The guest stream of a draw as host-readable bytes: the vertices whose every described
// element lies inside the stream.
struct Stream {
  // Null means the vertices cannot be read at all. A readable stream too short for one vertex has
  // bytes set and a count of 0, and callers must still test each vertex number against the count.
  const uint8_t* bytes = nullptr;
  uint32_t stride = 0;
  uint64_t count = 0;
};

// An absent element has a negative offset and yields 0, so it never raises the maximum taken in
// stream_of.
int32_t element_end(int32_t offset, int32_t size) { return offset >= 0 ? offset + size : 0; }

Stream stream_of(const D3D8DrawRequest* r, const GpuDraw* d, uint32_t stride, int32_t position_offset,
                 int32_t normal_offset) {
  Stream s;
  if (!stride || position_offset < 0 || !r->vertex_guest || !r->vertex_bytes) return s;
  if (!guest_memory_is_readable(r->vertex_guest, r->vertex_bytes)) return s;
  // `need` becomes the furthest byte that any described element reaches within a vertex: 12 bytes
  // for three floats, 8 for a texture coordinate pair, 4 for a packed colour.
  int32_t need = element_end(position_offset, 12);
  for (int32_t end : {element_end(normal_offset, 12), element_end(d->texcoord_offset, 8),
                      element_end(d->diffuse_offset, 4), element_end(d->specular_offset, 4)})
    if (end > need) need = end;
  s.bytes = g_guest_memory_base + r->vertex_guest;
  s.stride = stride;
  // The last vertex needs only `need` bytes, not a whole stride. With stride 12, need 24 and 120
  // bytes this gives (120 - 24) / 12 + 1 = 9, because a tenth vertex would read past the end.
  s.count = r->vertex_bytes >= uint32_t(need) ? (r->vertex_bytes - uint32_t(need)) / stride + 1 : 0;
  // Drops a trailing partial vertex when the elements end before the stride does. With stride 32,
  // need 24 and 56 bytes, the line above gives 2 and this cuts it to 1.
  if (s.count > r->vertex_bytes / stride) s.count = r->vertex_bytes / stride;
  return s;
}

// The guest indices of an indexed draw, when they can be read.
struct Indices {
  // Non-null is what sends frame_table_note down its indexed path, even when the count is 0.
  const uint8_t* bytes = nullptr;
  uint32_t width = 0;
  uint64_t count = 0;
  // `k` counts from the draw's start index, not from the start of the buffer. Past the end it
  // returns false and leaves `out` untouched.
  bool read(uint64_t k, uint32_t* out) const {
    if (k >= count) return false;
    if (width == 4) {
      memcpy(out, bytes + 4 * k, 4);
    } else {
      uint16_t v;
      memcpy(&v, bytes + 2 * k, 2);
      *out = v;
    }
    return true;
  }
};

Indices indices_of(const D3D8DrawRequest* r) {
  Indices ix;
  if (!r->index_buffer || !r->index_guest || !r->index_bytes) return ix;
  if (!guest_memory_is_readable(r->index_guest, r->index_bytes)) return ix;
  ix.width = r->index_32bit ? 4 : 2;
  // Counted in whole indices: 600 bytes of 16-bit indices make 300, and a start index of 100
  // leaves 200, with read(0) returning the buffer's entry 100.
  const uint64_t total = r->index_bytes / ix.width;
  // With bytes set and a count of 0, every read fails and the draw consumes no vertex. Leaving
  // bytes null here would make the caller walk the vertices in sequence instead.
  if (r->start_index >= total) {
    ix.bytes = g_guest_memory_base + r->index_guest;  // present, but nothing from the start index
    return ix;
  }
  ix.bytes = g_guest_memory_base + r->index_guest + uint64_t(r->start_index) * ix.width;
  ix.count = total - r->start_index;
  return ix;
}

// The lighting estimate over the sampled vertices of one lit draw.
struct Estimate {
  // luma_sum divided by `lit` is the mean brightness printed in the row; the best_* fields
  // describe single lights, not averages.
  double luma_sum = 0;
  unsigned lit = 0;
  float best_nl = 0;
  bool nl_seen = false;
  // Starts below zero so that even a light contributing nothing is recorded with its type and
  // attenuation. The row prints negative values as 0.
  float best_contribution = -1;
  int best_type = 0;
  float best_diffuse = 0, best_attenuation = 0;
};

// Repeats fixed-function vertex lighting for one vertex in world space and adds the result to `e`.
// Specular is left out, and the caller passes only normals of non-zero length.
void light_vertex(const GpuDraw* d, const float position[3], const float normal[3], const uint8_t* vertex,
                  Estimate& e) {
  const float* w = d->world;
  float n[3], p[3];
  for (int j = 0; j < 3; ++j) {
    // Row-vector convention: the world rows are the axes and w[12..14] is the translation, which
    // applies to the position but not to the normal. Without normalize_normals, a world scale of 2
    // doubles N.L and so the diffuse term.
    n[j] = normal[0] * w[j] + normal[1] * w[4 + j] + normal[2] * w[8 + j];
    p[j] = position[0] * w[j] + position[1] * w[4 + j] + position[2] * w[8 + j] + w[12 + j];
  }
  if (d->normalize_normals) normalise(n);
  float diffuse[3], ambient[3], emissive[3];
  vd::d3d8::d3d8_frame_material_rgb(d, d->diffuse_source, vertex, d->mat_diffuse, diffuse);
  vd::d3d8::d3d8_frame_material_rgb(d, d->ambient_source, vertex, d->mat_ambient, ambient);
  vd::d3d8::d3d8_frame_material_rgb(d, d->emissive_source, vertex, d->mat_emissive, emissive);
  float colour[3];
  for (int c = 0; c < 3; ++c) colour[c] = emissive[c] + d->global_ambient[c] * ambient[c];
  // Clamped to the array's size at both ends, as the count comes from the draw record and indexes
  // `lights` directly.
  const int count = d->light_count < 0 ? 0 : d->light_count > vd::gpu::kGpuDrawMaxLights ? vd::gpu::kGpuDrawMaxLights
                                                                                          : d->light_count;
  for (int i = 0; i < count; ++i) {
    const GpuLight& l = d->lights[i];
    float to_light[3];
    float attenuation = 1.0f;
    if (l.type == vd::gpu::kGpuLightDirectional) {
      // A light's direction points away from it, so it is negated to get the vector from the
      // surface to the light.
      for (int j = 0; j < 3; ++j) to_light[j] = -l.direction[j];
      normalise(to_light);
    } else {
      for (int j = 0; j < 3; ++j) to_light[j] = l.position[j] - p[j];
      const float distance = length3(to_light);
      // Out of range skips the light entirely: no ambient, no diffuse and no part in the best N.L.
      if (distance > l.range) continue;
      const float denominator = l.attenuation0 + l.attenuation1 * distance + l.attenuation2 * distance * distance;
      // Attenuation factors of 1, 0.1 and 0 at distance 10 give 1 / 2 = 0.5. A denominator of zero
      // or less counts as no falloff, which avoids dividing by zero.
      attenuation = denominator > 0.0f ? 1.0f / denominator : 1.0f;
      normalise(to_light);
    }
    const float nl = n[0] * to_light[0] + n[1] * to_light[1] + n[2] * to_light[2];
    // Keeps the signed value, so a draw whose sampled normals all face away from its lights shows
    // a negative N.L in its row rather than 0.
    if (!e.nl_seen || nl > e.best_nl) e.best_nl = nl, e.nl_seen = true;
    const float facing = nl > 0.0f ? nl : 0.0f;
    float contribution[3];
    for (int c = 0; c < 3; ++c) {
      contribution[c] = attenuation * facing * l.diffuse[c] * diffuse[c];
      // The ambient term is added even when the surface faces away; only the diffuse contribution
      // depends on N.L.
      colour[c] += attenuation * l.ambient[c] * ambient[c] + contribution[c];
    }
    const float contribution_luma = luma(contribution);
    if (contribution_luma > e.best_contribution) {
      e.best_contribution = contribution_luma;
      e.best_type = l.type;
      e.best_diffuse = luma(l.diffuse);
      e.best_attenuation = attenuation;
    }
  }
  // Each channel saturates after all lights are summed and before the luma is taken. Clamping the
  // luma instead would let an over-bright channel hide dark ones.
  for (float& c : colour)
    if (c > 1.0f) c = 1.0f;
  e.luma_sum += luma(colour);
  ++e.lit;
}

// "#index tN luma" of every light the draw carries, or "NONE".
std::string enabled_lights(const GpuDraw* d) {
  if (d->light_count <= 0) return "NONE";
  std::string out;
  char one[64];
  for (int i = 0; i < d->light_count && i < vd::gpu::kGpuDrawMaxLights; ++i) {
    // The loop position is mapped back to the light's source index, so the number printed need not
    // match its place in the draw record.
    snprintf(one, sizeof one, "%s#%d t%d %.2f", i ? ", " : "", vd::d3d8::d3d8_light_source_index(i),
             d->lights[i].type, luma(d->lights[i].diffuse));
    out += one;
  }
  return out;
}

// Used both for a draw with no elements and for one where no vertex gave a screen position, since
// neither has a rectangle to print.
void log_all_behind(unsigned long number, const GpuDraw* d, uint32_t stride, uint32_t n) {
  D3D8_INFO("  draw %-4lu %5u prim  stride %-3u tex %-3u  ALL %u vertices behind the camera or out of range\n", number,
            d->primitive_count, stride, d->texture0, n);
}

// Reached from the first draw of a later frame, not from the present itself, so the OBJ file stays
// open until that draw arrives. Setting `done` keeps the table quiet until it is armed again.
void end_listing(FrameTable& t) {
  t.done = true;
  D3D8_INFO("[FRAME TABLE] end of frame %lu -- %lu draw(s) listed.\n", (unsigned long)t.frame, t.draws);
  if (t.obj) {
    D3D8_INFO("[FRAME TABLE] %lu vertex(es) written. A file with 0 in it means no draw of this frame had host-readable "
              "vertices, not that the meshes were empty.\n",
              t.obj_vertices);
    fclose(t.obj);
    t.obj = nullptr;
    t.obj_vertices = 0;
  }
}

// The draws the open frame has submitted. The renderer's count is that of the frame of the
// last draw it took, so at the first draw of a frame (which reaches the table before the
// renderer) it still holds the previous frame's total: that reads as 0 here.
unsigned long open_frame_draws(const FrameTable& t, uint32_t presented) {
  return t.noted && t.noted_frame == presented ? gpu_frame_draws_so_far() : 0;
}

// Whether a draw belongs to the listing: off or done, a closed gate (unless armed by hand),
// the next frame (which ends the listing), or a frame still under the minimum say no; the
// first draw that may be listed starts the listing of its frame.
bool listed(FrameTable& t) {
  if (!t.on || t.done) return false;
  const uint32_t presented = gpu_frames_presented();
  // Must come before the next line: once noted_frame is the current frame, the first draw of a new
  // frame would be credited with the previous frame's total. If that frame had 450 draws, the new
  // one would pass a minimum of 100 at once.
  const unsigned long submitted = open_frame_draws(t, presented);
  // Recorded before the gate is tested, so draws that arrive while it is closed still mark their
  // frame as seen.
  t.noted = true, t.noted_frame = presented;
  if (!t.manual && !k32_file_gate_open()) return false;
  if (t.listing && presented != t.frame) {
    end_listing(t);
    return false;
  }
  if (!t.listing) {
    if (!t.manual && submitted < t.min_draws) return false;
    t.listing = true;
    t.frame = presented;
    D3D8_INFO("[FRAME TABLE] presented frame %lu -- every draw of THIS frame, with the screen rectangle its vertices "
              "cover, in pixels of an 800x600 target.\n",
              (unsigned long)presented);
  }
  return true;
}

// The same question asked earlier in the build (before the draw is handed over), changing
// nothing: would this draw be listed?
bool would_list(FrameTable& t) {
  // Has to follow the same conditions as listed(). It leaves noted_frame alone and does not end a
  // finished listing, because listed() still needs to see that draw afterwards.
  if (!t.on || t.done) return false;
  if (!t.manual && !k32_file_gate_open()) return false;
  const uint32_t presented = gpu_frames_presented();
  if (t.listing) return presented == t.frame;
  return t.manual || open_frame_draws(t, presented) >= t.min_draws;
}

// One bone of `per` registers from `r`: rigid, identity, its determinant and row-0 length.
struct Bone {
  bool rigid, identity;
  float det, row0;
};
// Reads the 3x3 part of three consecutive registers taken as rows; the fourth float of each row is
// not examined. With rows of about unit length, a determinant near 1 in size is possible only if
// the rows are nearly perpendicular, so the two tests together identify a rotation.
Bone read_bone(const float* r) {
  auto e = [r](int i, int j) { return r[4 * i + j]; };
  Bone b{};
  b.rigid = true;
  for (int i = 0; i < 3; ++i) {
    const float len = length3(r + 4 * i);
    if (i == 0) b.row0 = len;
    // Written as a negated `<=` so that a NaN length also fails. A row length of 1.04 passes and
    // 1.06 does not.
    if (!(std::fabs(len - 1.0f) <= 0.05f)) b.rigid = false;
  }
  b.det = e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) - e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)) +
          e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
  // The absolute value lets a mirrored bone, with a determinant of -1, count as rigid.
  if (!(std::fabs(std::fabs(b.det) - 1.0f) <= 0.05f)) b.rigid = false;
  b.identity = std::fabs(e(0, 0) - 1.0f) <= 1e-6f && std::fabs(e(1, 1) - 1.0f) <= 1e-6f &&
               std::fabs(e(2, 2) - 1.0f) <= 1e-6f && std::fabs(e(0, 1)) <= 1e-6f && std::fabs(e(0, 2)) <= 1e-6f &&
               std::fabs(e(1, 0)) <= 1e-6f;
  return b;
}

}  // namespace

void vd::d3d8::frame_table_arm_now() {
  // Going through table() makes sure the environment has been read before the fields below
  // override it. The arm count, the draw minimum and an open OBJ file carry over.
  FrameTable& t = table();
  t.on = true, t.done = false, t.listing = false, t.frame = 0, t.draws = 0, t.manual = true, t.probed = false;
  ++t.arms;
  const char* path = vd::config::config_override_get(ConfigOverride::VD_DRAW_OBJ);
  // Arming again while a file is open keeps writing to it; reopening would lose the handle and
  // truncate what is already there. Once a listing has closed its file, the next arming overwrites
  // it.
  if (path && *path && !t.obj) {
    t.obj = fopen(path, "w");
    t.obj_vertices = 0;
    if (t.obj)
      D3D8_INFO("[FRAME TABLE] writing this frame's object-space vertices to %s\n", path);
    else
      D3D8_WARN("d3d8: VD_DRAW_OBJ=%s could not be opened; the frame's geometry is NOT being written.\n", path);
  }
  D3D8_INFO("[FRAME TABLE] armed (%lu) -- the NEXT frame that draws anything is listed in full, gate and draw-count "
            "minimum BYPASSED. Whoever pressed the key is looking at the frame they mean, and a diagnostic that "
            "second-guesses them prints nothing and says nothing about why.\n",
            t.arms);
}

void d3d8_frame_table_install_signal() {
  // SIGUSR1 is blocked in every thread and taken by the interrupt waiter, which only sets the
  // arming flag; the next draw reads it. The waiter normally runs already (start-up starts
  // it); starting it again does nothing.
  if (!vd::fault::start_interrupt_waiter())
    D3D8_WARN("d3d8: no thread waits for SIGUSR1 in this run; the frame table can only be armed with F9.\n");
}

namespace vd::d3d8 {

// Source 1 selects the vertex's diffuse colour and 2 its specular colour. Anything else, a null
// vertex, an absent element or color_vertex switched off falls back to the material.
void d3d8_frame_material_rgb(const GpuDraw* d, uint32_t source, const uint8_t* vertex, const float material[4],
                             float out[3]) {
  const int32_t offset = source == 1 ? d->diffuse_offset : source == 2 ? d->specular_offset : -1;
  if (vertex && offset >= 0 && d->color_vertex) {
    const uint8_t* c = vertex + offset;
    // The packed colour lies in memory as blue, green, red, alpha, so bytes 00 80 FF FF give red
    // 1.0, green about 0.50 and blue 0. Alpha is not used.
    out[0] = float(c[2]) / 255.0f, out[1] = float(c[1]) / 255.0f, out[2] = float(c[0]) / 255.0f;
    return;
  }
  out[0] = material[0], out[1] = material[1], out[2] = material[2];
}

// Writes one row per listed draw. The signal is taken first so that an arming request applies to
// this very draw, and listed() then decides and may start or end the listing. Programmable draws
// go to the CPU shader path; the rest are transformed here with the draw's own matrices.
void frame_table_note(const D3D8State* s, const D3D8DrawRequest* r, const GpuDraw* d, uint32_t stride,
                      int32_t position_offset, int32_t normal_offset, uint32_t shader) {
  take_signal();
  FrameTable& t = table();
  if (!listed(t)) return;
  // Numbered before any early return, so draws with unreadable or off-screen vertices keep their
  // place in the order.
  const unsigned long number = ++t.draws;
  if (d->programmable) {
    d3d8_vs_frame_row(number, s, r, d);
    return;
  }
  // Where the vertices are.
  const Stream st = stream_of(r, d, stride, position_offset, normal_offset);
  if (!st.bytes) {
    D3D8_INFO("  draw %-4lu NO host-readable vertices (guest 0x%08x stride %u) -- position unknown\n", number,
              r->vertex_guest, stride);
    return;
  }
  // The element count, and the draw's object in the OBJ file.
  const uint32_t n = d3d8_element_count(r->primitive_type, r->primitive_count);
  if (t.obj) fprintf(t.obj, "o draw%lu_fvf%05x_stride%u_prims%u\n", number, shader, stride, r->primitive_count);
  // The call's vertex range into the OBJ file, as far as the stream holds it.
  if (n == 0) {
    log_all_behind(number, d, stride, n);
    return;
  }
  if (t.obj) {
    // A non-zero vertex_count means the call named its range, starting at min_index plus
    // base_vertex; otherwise the range is n vertices from start_vertex.
    const int64_t first = r->vertex_count ? int64_t(r->min_index) + r->base_vertex : int64_t(r->start_vertex);
    const int64_t end = first + int64_t(r->vertex_count ? r->vertex_count : n);
    // Only the start is raised to 0, the end stays put. A min_index of 10, a base_vertex of -12
    // and 50 vertices give -2..48, so vertices 0 to 47 are written.
    for (int64_t v = first < 0 ? 0 : first; v < end && uint64_t(v) < st.count; ++v) {
      const uint8_t* p = st.bytes + uint64_t(v) * st.stride + position_offset;
      fprintf(t.obj, "v %.4f %.4f %.4f\n", f32(p), f32(p + 4), f32(p + 8));
      ++t.obj_vertices;
    }
  }
  // The vertices the draw consumes, those inside the stream only.
  const Indices ix = indices_of(r);
  const bool lit = d->lighting != 0;
  // Spreads the samples over the draw: 330 elements give a step of 20, so elements 0, 20 and so on
  // to 300 make 16, and the cap in the loop stops element 320. Short draws sample every element.
  const uint32_t lit_every = n >= uint32_t(kLitSamples) ? n / kLitSamples : 1;
  Range u, v, box[3], sx, sy, sz;
  unsigned behind = 0, near = 0, normals = 0, zero_normals = 0;
  double normal_sum = 0;
  Estimate e;
  for (uint32_t k = 0; k < n; ++k) {
    int64_t vi;
    if (ix.bytes) {
      uint32_t index;
      if (!ix.read(k, &index)) continue;
      // Signed 64-bit, so a negative base_vertex gives a negative number that the check below
      // rejects instead of wrapping to a huge one.
      vi = int64_t(index) + r->base_vertex;
    } else {
      vi = int64_t(r->start_vertex) + k;
    }
    if (vi < 0 || uint64_t(vi) >= st.count) continue;
    const uint8_t* vertex = st.bytes + uint64_t(vi) * st.stride;
    if (d->texcoord_offset >= 0) {
      u.add(f32(vertex + d->texcoord_offset));
      v.add(f32(vertex + d->texcoord_offset + 4));
    }
    const uint8_t* pp = vertex + position_offset;
    const float pos[3] = {f32(pp), f32(pp + 4), f32(pp + 8)};
    for (int j = 0; j < 3; ++j) box[j].add(pos[j]);
    if (d->pretransformed) {
      // Screen-space vertices are already where they land, in the target's own pixels.
      sx.add(pos[0]), sy.add(pos[1]), sz.add(pos[2]);
    } else {
      const float* m = d->mvp;
      float c[4];
      // Row vector times matrix, with the translation in m[12..15]; c[3] is the clip-space w that
      // the tests below rely on.
      for (int j = 0; j < 4; ++j) c[j] = pos[0] * m[j] + pos[1] * m[4 + j] + pos[2] * m[8 + j] + m[12 + j];
      // Dividing by a w that is negative or almost zero would mirror the point or throw it far off
      // screen, so such vertices are only counted and do not widen the rectangle.
      if (c[3] <= 0.0f) {
        ++behind;
      } else if (c[3] < 0.001f) {
        ++near;
      } else {
        sz.add(c[2] / c[3]);
        // Maps -1..1 to pixels: x/w of 0.5 lands at (0.25 + 0.5) * 800 = 600. The y line negates
        // first because screen y grows downwards, so y/w of 0.5 lands at 150.
        sx.add((c[0] / c[3] / 2.0f + 0.5f) * kScreenWidth);
        sy.add((-c[1] / c[3] / 2.0f + 0.5f) * kScreenHeight);
      }
    }
    if (normal_offset >= 0) {
      const float normal[3] = {f32(vertex + normal_offset), f32(vertex + normal_offset + 4),
                               f32(vertex + normal_offset + 8)};
      const float len = length3(normal);
      // Object-space length over every vertex read, before the world matrix, so it shows what the
      // buffer holds.
      normal_sum += len;
      ++normals;
      if (len < 1e-4f) ++zero_normals;
      // Zero normals are skipped because they have no direction to light. They do not count as
      // samples, so a draw can end up with fewer than 16.
      if (lit && len > 1e-4f && e.lit < unsigned(kLitSamples) && k % lit_every == 0)
        light_vertex(d, pos, normal, vertex, e);
    }
  }
  // The row.
  if (!sx.seen) {
    log_all_behind(number, d, stride, n);
    return;
  }
  // A long light list is cut off at this size by snprintf rather than overflowing.
  char lighting[512];
  const float mean_normal = normals ? float(normal_sum / normals) : 0.0f;
  if (normal_offset < 0) {
    snprintf(lighting, sizeof lighting, "no normal in this FVF");
  } else if (!normals) {
    snprintf(lighting, sizeof lighting, "normal at +%d, NO vertex read", normal_offset);
  } else if (!lit) {
    snprintf(lighting, sizeof lighting, "|N| %.3f over %u vertex(es), %.0f%% zero-length", mean_normal, normals,
             100.0 * zero_normals / normals);
  } else {
    // Length of the world matrix's first row, that is the scale along the object's x axis only.
    const float scale = length3(d->world);
    const std::string enabled = enabled_lights(d);
    snprintf(lighting, sizeof lighting,
             "|N| %.2f scale %.2f LIT %.3f (N.L %.2f) nlights %d matdiff %.2f amb %.2f emis %.2f | best light: type %d "
             "diffuse %.2f atten %.4f -> %.3f | enabled: %s",
             mean_normal, scale, e.lit ? float(e.luma_sum / e.lit) : 0.0f, e.nl_seen ? e.best_nl : 0.0f,
             d->light_count, luma(d->mat_diffuse), luma(d->mat_ambient), luma(d->mat_emissive), e.best_type,
             e.best_diffuse, e.best_attenuation, e.best_contribution > 0.0f ? e.best_contribution : 0.0f,
             enabled.c_str());
  }
  // The extent covers every vertex read, including those behind the camera, so it can describe
  // more of the mesh than the screen rectangle does.
  const float ex = box[0].hi - box[0].lo, ey = box[1].hi - box[1].lo, ez = box[2].hi - box[2].lo;
  D3D8_INFO("  draw %-4lu %5u prim  stride %-3u tex %-3u  fvf 0x%05x  lit %d texgen %d  screen x %5.0f..%-5.0f y "
            "%5.0f..%-5.0f  z %.3f..%.3f  object extent %.1f x %.1f x %.1f  %s%s%s%s\n",
            number, d->primitive_count, stride, d->texture0, shader, int(d->lighting), int(d->texgen), sx.lo, sx.hi,
            sy.lo, sy.hi, sz.lo, sz.hi, ex, ey, ez, lighting,
            ex < 0.01f || ey < 0.01f || ez < 0.01f ? "  <- FLAT in one axis" : "",
            behind ? "  (some behind the camera)" : "", near ? "  (some on the near plane)" : "");
  if (u.seen)
    D3D8_INFO("           uv %.3f..%.3f x %.3f..%.3f, stage0 transform 0x%x mip %d\n", u.lo, u.hi, v.lo, v.hi,
              d->texture_transform, int(d->mip_filter));
}

// Runs the draw's vertex shader on the CPU and summarises its outputs, since a programmable draw's
// positions and colours exist only after the shader has run.
void d3d8_vs_frame_row(unsigned long number, const D3D8State* s, const D3D8DrawRequest* r, const GpuDraw* d) {
  const uint32_t stride = r->stride;
  const uint64_t stream = stride ? r->vertex_bytes / stride : 0;
  int64_t first;
  uint64_t count;
  if (r->vertex_count) {
    first = int64_t(r->min_index) + r->base_vertex;
    count = r->vertex_count;
  } else {
    first = r->start_vertex;
    // Without a vertex_count, everything from start_vertex to the end of the stream is run: 4096
    // bytes at stride 32 hold 128 vertices, so a start of 100 leaves 28. The comparison keeps the
    // unsigned subtraction from wrapping.
    count = stream > r->start_vertex ? stream - r->start_vertex : 0;
  }
  if (count > kVsRowMaxVertices) count = kVsRowMaxVertices;
  std::vector<D3D8VSOutput> out;
  // `first` must fit 32 bits because it is narrowed for the executor, and a zero count would leave
  // nothing to summarise.
  bool ran = r->vertex_guest && r->vertex_bytes && stride && count && first >= 0 && first <= int64_t(UINT32_MAX) &&
             guest_memory_is_readable(r->vertex_guest, r->vertex_bytes);
  if (ran) {
    // An allocation failure becomes the "could not run" row instead of an exception escaping into
    // the draw path.
    try {
      out.resize(count);
    } catch (const std::bad_alloc&) {
      ran = false;
    }
  }
  if (ran)
    ran = d3d8_vs_execute(s->vertex_shader, &s->vs_constants[0][0], g_guest_memory_base + r->vertex_guest,
                          r->vertex_bytes, stride, uint32_t(first), uint32_t(count), out.data()) == 1;
  if (!ran) {
    D3D8_INFO("  draw %-4lu VS 0x%08x stride %u: the CPU executor could not run vertices %u..+%u\n", number,
              s->vertex_shader, stride, uint32_t(first), uint32_t(count));
    return;
  }
  Range sx, sy, lum, alpha, u, v;
  unsigned behind = 0;
  for (const D3D8VSOutput& o : out) {
    const float w = o.position[3];
    // Vertices behind the camera are left out of the rectangle but still count towards the colour
    // and texture ranges below. If all are behind, the rectangle prints as 0..0.
    if (w <= 0.0f) {
      ++behind;
    } else {
      sx.add((o.position[0] / w / 2.0f + 0.5f) * kScreenWidth);
      sy.add((-o.position[1] / w / 2.0f + 0.5f) * kScreenHeight);
    }
    lum.add(luma(o.diffuse));
    alpha.add(o.diffuse[3]);
    u.add(o.texcoord[0]);
    v.add(o.texcoord[1]);
  }
  D3D8_INFO("  draw %-4lu %5u prim  VS 0x%08x stride %-3u tex %-3u  screen x %5.0f..%-5.0f y %5.0f..%-5.0f  %u behind  "
            "diffuse luma %.3f..%.3f alpha %.3f..%.3f  uv %.3f..%.3f x %.3f..%.3f\n",
            number, d->primitive_count, s->vertex_shader, stride, d->texture0, sx.lo, sx.hi, sy.lo, sy.hi, behind,
            lum.lo, lum.hi, alpha.lo, alpha.hi, u.lo, u.hi, v.lo, v.hi);
}

void d3d8_frame_table_constant_probe(const D3D8State* s, const D3D8DrawRequest*) {
  take_signal();
  FrameTable& t = table();
  // Asks would_list rather than listed, because the same draw still has to pass through
  // frame_table_note, which does the counting and starts the listing.
  if (t.probed || !would_list(t)) return;
  t.probed = true;
  constants_probe(&s->vs_constants[0][0], kProbeFirstRegister);
}

// Tries the constants as bone matrices of three and of four registers and returns the higher count
// of rigid ones. `c` must point to all kD3d8VsConstants registers, four floats each; `first` is
// clamped into that range.
int constants_probe(const float* c, int first) {
  if (first < 0) first = 0;
  if (first > int(kD3d8VsConstants) - 1) first = int(kD3d8VsConstants) - 1;
  unsigned long nan = 0, infinite = 0;
  bool any = false;
  for (uint32_t i = 0; i < kD3d8VsConstants * 4; ++i) {
    // NaN is tested first, since every comparison with it is false. The limit sits a little below
    // the largest float, so extreme finite values are counted as infinite too.
    if (std::isnan(c[i])) ++nan;
    else if (std::fabs(c[i]) > 3e38f) ++infinite;
    if (c[i] != 0.0f) any = true;
  }
  D3D8_INFO("[VS CONSTANTS] c[%d..%d]: %lu NaN, %lu infinite, %s\n", first, 255, nan, infinite,
            any ? "not all zero" : "ENTIRELY ZERO -- nothing was uploaded");
  int best = 0;
  for (int per : {3, 4}) {
    // Whole bones only, so the last one stays inside the array. With 256 registers and first = 6
    // that is 83 bones of three registers or 62 of four.
    const int bones = (int(kD3d8VsConstants) - first) / per;
    int rigid = 0, identity = 0;
    Bone zero{};
    for (int b = 0; b < bones; ++b) {
      const Bone bone = read_bone(c + 4 * (first + b * per));
      if (b == 0) zero = bone;
      rigid += bone.rigid;
      identity += bone.identity;
    }
    D3D8_INFO("[VS CONSTANTS]   read as %d register(s) per bone: %d of %d are rigid transforms, %d are the IDENTITY; "
              "bone 0 det %.4f row0 |%.4f|\n",
              per, rigid, bones, identity, zero.det, zero.row0);
    if (rigid > best) best = rigid;
  }
  for (int i = first; i <= first + 8 && i < int(kD3d8VsConstants); ++i) {
    const float* r = c + 4 * i;
    // The marks follow the three-register layout, whichever layout scored higher.
    const bool row0 = i == first || i == first + 3 || i == first + 6;
    D3D8_INFO("[VS CONSTANTS]   c[%3d] %10.4f %10.4f %10.4f %10.4f%s\n", i, r[0], r[1], r[2], r[3],
              row0 ? "   <- bone row 0" : "");
  }
  const char* path = vd::config::config_override_get(ConfigOverride::VD_VSCONST);
  if (path && *path) {
    FILE* f = fopen(path, "w");
    if (f) {
      for (uint32_t i = 0; i < kD3d8VsConstants; ++i)
        fprintf(f, "c[%u] %.6f %.6f %.6f %.6f\n", i, c[4 * i], c[4 * i + 1], c[4 * i + 2], c[4 * i + 3]);
      fclose(f);
      D3D8_INFO("[VS CONSTANTS] %d register(s) written to %s\n", int(kD3d8VsConstants), path);
    } else {
      D3D8_WARN("d3d8: VD_VSCONST=%s could not be opened; the constant file was NOT written.\n", path);
    }
  }
  // A high-water mark over every probe, self-test included; arming does not clear it, the test
  // reset does.
  if (best > g_t.best_rigid) g_t.best_rigid = best;
  return best;
}

// Checks that the probe can tell good matrices from bad. Returns 0 when the corrupt palette scores
// lower, 2 when the rigid one scores nothing and 1 when the two cannot be told apart.
int d3d8_constants_probe_selftest() {
  D3D8_INFO("\n=== d3d8 bone-matrix probe: a rigid palette and a corrupt one ===\n");
  static float palette[kD3d8VsConstants * 4];
  memset(palette, 0, sizeof palette);
  for (int k = 1; k <= 85; ++k) {
    // Each bone is a rotation about z by a different angle, with 5 as the fourth float of its
    // first row, which the rigidity test does not read.
    const float a = 0.7f * float(k);
    float* bone = palette + 12 * (k - 1);
    const float rows[12] = {std::cos(a), -std::sin(a), 0, 5, std::sin(a), std::cos(a), 0, 0, 0, 0, 1, 0};
    memcpy(bone, rows, sizeof rows);
  }
  const int rigid = constants_probe(palette, 0);
  // Steps two registers at a time, scaling x in the first and y in the second. A three-register
  // bone always has its first or second row among the registers scaled by 17, and that pushes the
  // row length far from 1.
  for (uint32_t i = 0; i < kD3d8VsConstants * 4; i += 8) palette[i] *= 17.0f, palette[i + 5] *= 0.013f;
  const int corrupt = constants_probe(palette, 0);
  if (rigid == 0)
    D3D8_ERROR("d3d8 bone-matrix probe: FAILED -- a RIGID palette scored %d rigid bones. The probe cannot recognise a "
               "correct matrix, so any negative it reports means nothing.\n",
               rigid);
  if (corrupt < rigid) {
    D3D8_INFO("d3d8 bone-matrix probe: PASSED -- rigid palette %d rigid bone(s), corrupt palette %d.\n", rigid,
              corrupt);
    return 0;
  }
  D3D8_ERROR("d3d8 bone-matrix probe: FAILED -- a corrupt palette scored %d against the rigid palette's %d. The probe "
             "does not discriminate.\n",
             corrupt, rigid);
  return rigid == 0 ? 2 : 1;
}

void d3d8_frame_table_reset_for_tests() {
  if (g_t.obj) fclose(g_t.obj);
  // Clears `read` as well, so the next use takes the environment afresh. The file is closed first
  // because this assignment drops the only pointer to it.
  g_t = FrameTable{};
}

}  // namespace vd::d3d8
