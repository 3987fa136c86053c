// Fixed-function lighting: SetMaterial, SetLight and LightEnable against the state mirror,
// the light fill that copies the material, the global ambient and at most eight enabled
// lights into each fixed-function draw, and the witnesses kept because black geometry is how
// this path fails: a census of SetLight call sites, the last colour each index was given
// (compared with what reaches each draw), the light log and the reports.
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/overrides.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "d3d8/d3d8_log.h"
#include "d3d8/device.h"
#include "d3d8/draw.h"
#include "gpu/draw.h"
#include "guest/modules.h"

using vd::config::ConfigOverride;
using vd::gpu::GpuDraw;

namespace {

// These are D3D8's own render state numbers, used directly as indexes into the state mirror's
// render table.
constexpr uint32_t kRsLighting = 137, kRsAmbient = 139, kRsColorVertex = 141, kRsNormalizeNormals = 143,
                   kRsDiffuseSource = 145, kRsAmbientSource = 147, kRsEmissiveSource = 148;
constexpr uint32_t kTsView = 2, kTsWorld = 256;

// A second record of what SetLight last wrote, kept apart from the state mirror so that the fill
// can compare the two. calls is also the sign that the colour is valid: at 0 the other fields mean
// nothing.
struct PerIndex {
  uint64_t calls, black;
  float r, g, b;
  uint32_t type;
};
// address is the guest return address of the call and is turned into a name only when the report
// is printed.
struct Site {
  uint32_t address;
  uint64_t calls, black;
};

// Counts for the whole run, together with notes about the latest fill. The note fields are
// overwritten by each lit fill and read back by the light dump, so they are valid only between
// that fill and the next. A note_source of -1 marks a slot without a light.
struct Witness {
  PerIndex index[kD3d8Lights];
  Site sites[16];
  int nsites;
  uint64_t sites_unlisted;
  uint64_t setlight_calls, setlight_black, enable_calls, refused, highest_refused;
  uint64_t setlight_refused;  // SetLight calls of those refused (not among setlight_calls)
  uint64_t pos_transformed, pos_equal, pos_no_tail;
  uint64_t compared, differ, lost, never_set;
  uint32_t lost_logged, refused_logged;
  uint32_t drop_reported, spot_reported;
  uint32_t note_ambient;
  int note_source[vd::gpu::kGpuDrawMaxLights];
  float note_viewpos[3];
  long material_calls, raw_calls, addr_calls;
};
Witness g_w;

// The stream uses buffer directly through setvbuf, so the struct has to outlive the open file and
// must not be cleared before the file is closed.
struct LightLog {
  int opened;
  FILE* file;
  timespec start;
  char buffer[8192];
};
LightLog g_log;

long env_number(ConfigOverride which) {
  const char* v = vd::config::config_override_get(which);
  return v && *v ? strtol(v, nullptr, 10) : 0;
}
// The three switches, read once.
long material_dump() {
  // A function static keeps its value for the life of the process. The test reset does not touch
  // it, so a test cannot change these three switches after their first use.
  static const long n = env_number(ConfigOverride::VD_MATERIAL_DUMP);
  return n;
}
long light_raw() {
  static const long n = env_number(ConfigOverride::VD_LIGHT_RAW);
  return n;
}
long light_addr() {
  static const long n = env_number(ConfigOverride::VD_LIGHT_ADDR);
  return n;
}

// The test is exact, so a very small colour does not count as black.
bool black(float r, float g, float b) { return r == 0.0f && g == 0.0f && b == 0.0f; }

void identity(float m[16]) {
  memset(m, 0, 16 * sizeof(float));
  m[0] = m[5] = m[10] = m[15] = 1.0f;
}

// The caller must have sixteen readable words from this pointer on.
bool any_of_16(const uint32_t* words) {
  uint32_t any = 0;
  for (int i = 0; i < 16; ++i) any |= words[i];
  return any != 0;
}

// The fourth row of World x View, the model origin in camera space: the same sums in the
// same order as the whole product's, without the other three rows.
void worldview_origin(const D3D8State* s, float out[3]) {
  static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // A matrix that was never set counts as the identity, so the result is defined before the game
  // has set either transform.
  const float* w = s->transform_set[kTsWorld] ? s->transforms[kTsWorld].m : kIdentity;
  const float* v = s->transform_set[kTsView] ? s->transforms[kTsView].m : kIdentity;
  for (int j = 0; j < 3; ++j) {
    float sum = 0;
    // Row 3 of World times each column of View. With unrotated matrices, a world translation of
    // 10, 0, 0 and a view translation of 0, 0, 5 give 10, 0, 5. Keep the order of the additions:
    // another order can round differently from the full product.
    for (int k = 0; k < 4; ++k) sum += w[12 + k] * v[k * 4 + j];
    out[j] = sum;
  }
}

// The set and enabled light indices in index order, at most one past the eight a draw
// takes (so the fill knows the rest are dropped).
struct LitIndices {
  int count;
  uint32_t index[vd::gpu::kGpuDrawMaxLights + 1];
};

void scan_lit(const D3D8State* s, LitIndices* out) {
  out->count = 0;
  // The scan ends as soon as the list holds one entry more than a draw can take, so further
  // enabled lights are neither visited nor counted.
  for (uint32_t index = 0; index < kD3d8Lights && out->count <= vd::gpu::kGpuDrawMaxLights; ++index) {
    // Sixteen never-set indices at a time are passed over in one test.
    if (index % 16 == 0 && !any_of_16(&s->light_set[index])) {
      // The loop adds the last step itself: from 32 this goes to 47 and the increment makes it 48,
      // the start of the next group.
      index += 15;
      continue;
    }
    // Both conditions are needed, so an index that was enabled but never given a light stays out
    // of the list.
    if (s->light_set[index] && s->light_enable[index]) out->index[out->count++] = index;
  }
}

// The device's own list, kept while the device's lights keep their generation (SetLight,
// LightEnable, state-block apply and reset change it). Any other state is scanned every time.
struct LitCache {
  // A null state marks the cache as empty, since no real state can match it.
  const D3D8State* state;
  uint64_t generation;
  LitIndices lit;
};
LitCache g_lit_cache{};

// The result points either at the caller's scratch or at the shared cache. Use it before scratch
// goes out of scope and before the next call, which may rewrite the cache.
const LitIndices* lit_indices(const D3D8State* s, LitIndices* scratch) {
  // The generation counters describe only the device's own state, so they cannot tell whether a
  // list made from another state is still current.
  if (s != d3d8_device_state()) {
    scan_lit(s, scratch);
    return scratch;
  }
  const uint64_t generation = g_d3d8_state_generations.lights;
  if (g_lit_cache.state != s || g_lit_cache.generation != generation) {
    scan_lit(s, &g_lit_cache.lit);
    g_lit_cache.state = s;
    g_lit_cache.generation = generation;
  }
  return &g_lit_cache.lit;
}

void copy4(float out[4], const D3DCOLORVALUE& c) { out[0] = c.r, out[1] = c.g, out[2] = c.b, out[3] = c.a; }

uint32_t flag(const D3D8State* s, uint32_t rs, uint32_t fallback) {
  // A state set to 0 differs from one never set: only the latter takes the fallback.
  return s->render[rs].set ? s->render[rs].value : fallback;
}

// Refused index of SetLight or LightEnable.
uint32_t refuse_index(const char* method, uint32_t index) {
  ++g_w.refused;
  if (strcmp(method, "SetLight") == 0) ++g_w.setlight_refused;
  if (index > g_w.highest_refused) g_w.highest_refused = index;
  // Only the first eight refusals are logged, while the counters above take every one.
  if (g_w.refused_logged < 8) {
    ++g_w.refused_logged;
    D3D8_WARN("d3d8: %s(%u) -- this device holds %d light(s) and the engine asked for index %u. REFUSED; that "
              "light will not reach any draw.\n",
              method, index, int(kD3d8Lights), index);
  }
  return kD3dErrInvalidCall;
}

// The object is ignored because the device calls here all work on the one device state.
D3D8State* state_of(D3D8Object*) { return d3d8_device_state(); }

}  // namespace

void d3d8_dev_SetMaterial(D3D8Object* self, X86pCpu* cpu) {
  const uint32_t address = d3d8_arg(cpu, 0);
  const void* p = d3d8_guest_ptr(address, sizeof(D3DMATERIAL8), kD3d8Read, "material");
  if (!p) return d3d8_ret(cpu, kD3dErrInvalidCall);
  D3DMATERIAL8 m;
  // The record is copied out of guest memory once, and the log, the dump and the state all use
  // that copy.
  memcpy(&m, p, sizeof m);
  vd::d3d8::d3d8_lightlog("SETMATERIAL",
                          "diffuse=%.4f,%.4f,%.4f,%.4f ambient=%.4f,%.4f,%.4f,%.4f emissive=%.4f,%.4f,%.4f,%.4f "
                          "specular=%.4f,%.4f,%.4f,%.4f power=%.2f",
                          m.diffuse.r, m.diffuse.g, m.diffuse.b, m.diffuse.a, m.ambient.r, m.ambient.g, m.ambient.b,
                          m.ambient.a, m.emissive.r, m.emissive.g, m.emissive.b, m.emissive.a, m.specular.r,
                          m.specular.g, m.specular.b, m.specular.a, m.power);
  const long n = material_dump();
  if (n > 0 && g_w.material_calls < n) {
    ++g_w.material_calls;
    D3D8_INFO("d3d8 SetMaterial %ld/%ld: diffuse %.3f %.3f %.3f %.3f  ambient %.3f %.3f %.3f  emissive %.3f %.3f "
              "%.3f  power %.2f\n",
              g_w.material_calls, n, m.diffuse.r, m.diffuse.g, m.diffuse.b, m.diffuse.a, m.ambient.r, m.ambient.g,
              m.ambient.b, m.emissive.r, m.emissive.g, m.emissive.b, m.power);
  }
  D3D8State* s = state_of(self);
  s->material = m;
  s->material_set = 1;
  // Must follow the write: the kept fill is compared by generation, and without this change the
  // next draw would get the old material again.
  d3d8_state_changed(kD3d8ChangedMaterial);
  d3d8_ret(cpu, kD3dOk);
}

void d3d8_dev_SetLight(D3D8Object* self, X86pCpu* cpu) {
  const uint32_t index = d3d8_arg(cpu, 0), address = d3d8_arg(cpu, 1);
  // On entry the guest stack pointer still points at the return address, which identifies the call
  // site.
  const uint32_t site = d3d8_get32(cpu->esp);
  const void* p = d3d8_guest_ptr(address, sizeof(D3DLIGHT8), kD3d8Read, "light");
  if (!p) {
    vd::d3d8::d3d8_lightlog("SETLIGHT", "idx=%lu NULL-POINTER", (unsigned long)index);
    // A bad pointer with a valid index fails without touching any counter or the stored light.
    // With an index that is too large it is counted as a refusal, whatever the pointer.
    if (index < kD3d8Lights) return d3d8_ret(cpu, kD3dErrInvalidCall);
    return d3d8_ret(cpu, refuse_index("SetLight", index));
  }
  D3DLIGHT8 l;
  memcpy(&l, p, sizeof l);
  // Logged before the index is checked, so the log also shows calls that are refused right after.
  vd::d3d8::d3d8_lightlog("SETLIGHT",
                          "idx=%lu type=%u diffuse=%.4f,%.4f,%.4f,%.4f specular=%.4f,%.4f,%.4f,%.4f "
                          "ambient=%.4f,%.4f,%.4f,%.4f pos=%.2f,%.2f,%.2f dir=%.3f,%.3f,%.3f range=%.2f falloff=%.2f "
                          "atten=%.6f,%.6f,%.8f theta=%.3f phi=%.3f",
                          (unsigned long)index, l.type, l.diffuse.r, l.diffuse.g, l.diffuse.b, l.diffuse.a,
                          l.specular.r, l.specular.g, l.specular.b, l.specular.a, l.ambient.r, l.ambient.g,
                          l.ambient.b, l.ambient.a, l.position.x, l.position.y, l.position.z, l.direction.x,
                          l.direction.y, l.direction.z, l.range, l.falloff, l.attenuation0, l.attenuation1,
                          l.attenuation2, l.theta, l.phi);
  if (index >= kD3d8Lights) return d3d8_ret(cpu, refuse_index("SetLight", index));

  const long raw = light_raw();
  if (raw > 0 && g_w.raw_calls < raw) {
    ++g_w.raw_calls;
    char text[1024];
    int at = snprintf(text, sizeof text, "d3d8 SetLight[%u] raw %ld/%ld: type=%u then floats:", index,
                      g_w.raw_calls, raw, l.type);
    // The record is a 4-byte type followed by 25 floats, 104 bytes in all, so reading 100 bytes
    // from offset 4 ends exactly at its end.
    float f[25];
    memcpy(f, reinterpret_cast<const uint8_t*>(p) + 4, sizeof f);
    // snprintf returns the length it wanted to write, so at can pass the end of the buffer. The
    // loop condition stops before the remaining size would be computed as a negative number and
    // wrap.
    for (int i = 0; i < 25 && at < int(sizeof text); ++i)
      at += snprintf(text + at, sizeof text - size_t(at), "%s[%d]%.4g", i % 8 == 0 ? "\n    " : " ", i + 1,
                     double(f[i]));
    D3D8_INFO("%s\n", text);
  }

  const bool is_black = black(l.diffuse.r, l.diffuse.g, l.diffuse.b);
  // Counted only after the pointer and index checks, so refused calls are not in this number; the
  // report adds setlight_refused to get the total.
  ++g_w.setlight_calls;
  if (is_black) ++g_w.setlight_black;
  Site* entry = nullptr;
  for (int i = 0; i < g_w.nsites; ++i)
    if (g_w.sites[i].address == site) entry = &g_w.sites[i];
  // The first sixteen distinct call sites get a place, and calls from any further site are only
  // summed in sites_unlisted.
  if (!entry && g_w.nsites < 16) entry = &g_w.sites[g_w.nsites++], *entry = {site, 0, 0};
  if (entry) {
    ++entry->calls;
    if (is_black) ++entry->black;
  } else {
    ++g_w.sites_unlisted;
  }

  // The engine keeps the untransformed position right after the record.
  if (guest_memory_is_readable(address + uint32_t(sizeof l), 12)) {
    float tail[3];
    memcpy(tail, g_guest_memory_base + uint32_t(address + sizeof l), sizeof tail);
    // The comparison is exact, so any change in the stored value counts as transformed. Each
    // accepted call adds to just one of the three pos counters, and together they equal
    // setlight_calls.
    if (tail[0] == l.position.x && tail[1] == l.position.y && tail[2] == l.position.z)
      ++g_w.pos_equal;
    else
      ++g_w.pos_transformed;
  } else {
    ++g_w.pos_no_tail;
  }

  // Updated together with the state mirror below, so a later difference between the two means the
  // mirror was written by something other than SetLight.
  PerIndex& pi = g_w.index[index];
  ++pi.calls;
  if (is_black) ++pi.black;
  pi.r = l.diffuse.r, pi.g = l.diffuse.g, pi.b = l.diffuse.b, pi.type = l.type;

  // Any nonzero value turns this on, and the limit is 24 lines whatever the value, unlike the two
  // switches above that give a number of lines.
  if (light_addr() && g_w.addr_calls < 24) {
    ++g_w.addr_calls;
    D3D8_INFO("[LIGHT ADDR] index %u at guest 0x%08x, type %u, diffuse %.4f %.4f %.4f\n", index, address, l.type,
              l.diffuse.r, l.diffuse.g, l.diffuse.b);
  }
  D3D8State* s = state_of(self);
  s->lights[index] = l;
  s->light_set[index] = 1;
  d3d8_state_changed(kD3d8ChangedLights);
  d3d8_ret(cpu, kD3dOk);
}

// Enabling an index that has no light yet is accepted and remembered. The light joins the draws
// once SetLight fills that index, because scan_lit asks for both flags.
void d3d8_dev_LightEnable(D3D8Object* self, X86pCpu* cpu) {
  const uint32_t index = d3d8_arg(cpu, 0), enable = d3d8_arg(cpu, 1);
  vd::d3d8::d3d8_lightlog("LIGHTENABLE", "idx=%lu on=%d", (unsigned long)index, enable ? 1 : 0);
  ++g_w.enable_calls;
  if (index >= kD3d8Lights) return d3d8_ret(cpu, refuse_index("LightEnable", index));
  state_of(self)->light_enable[index] = enable ? 1 : 0;
  d3d8_state_changed(kD3d8ChangedLights);
  d3d8_ret(cpu, kD3dOk);
}

// Returns 0 and leaves out untouched when the index is too large or SetLight has never been
// accepted for it.
int d3d8_last_setlight_diffuse(uint32_t index, float out[3]) {
  if (index >= kD3d8Lights || !g_w.index[index].calls) return 0;
  out[0] = g_w.index[index].r, out[1] = g_w.index[index].g, out[2] = g_w.index[index].b;
  return 1;
}

namespace {

// The material, flags and lights of one fill, and what the fill added to the witnesses:
// what the next fill of the device's state gives while its render states, material and
// lights keep their generations. A fill that logged a lost light is not kept, so that the
// next one logs again while the log has room.
struct KeptLights {
  const D3D8State* state;
  uint64_t render, material, lights;
  // Raw bytes of the draw record from its lighting field up to its lights array. A field placed
  // inside that span is kept without further work; a lighting field placed outside it would be
  // missing from fills served from the cache.
  alignas(8) unsigned char block[offsetof(GpuDraw, lights) - offsetof(GpuDraw, lighting)];
  vd::gpu::GpuLight lights_out[vd::gpu::kGpuDrawMaxLights];
  uint32_t lit, ambient;
  int note_source[vd::gpu::kGpuDrawMaxLights];
  uint64_t compared, differ, lost, never_set;
};
KeptLights g_kept{};

// A snapshot taken before a fill, so that keep can work out by subtraction what that one fill
// added.
struct WitnessCounts {
  uint64_t compared, differ, lost, never_set;
  uint32_t lost_logged;
};
WitnessCounts witness_counts() { return {g_w.compared, g_w.differ, g_w.lost, g_w.never_set, g_w.lost_logged}; }

constexpr size_t kLightingBegin = offsetof(GpuDraw, lighting);
// An unlit fill writes only the fields before mat_diffuse, so the flags, the global ambient and
// the light count must stay ahead of it in the record.
constexpr size_t kUnlitEnd = offsetof(GpuDraw, mat_diffuse);

void keep(const D3D8State* s, const GpuDraw* draw, const WitnessCounts& before);

// Returns 1 when the kept fill matched and the draw is complete, 0 when the caller must run
// fill_lights. It repeats the notes and counts too, so the report is the same as with full fills:
// three compared lights over ten draws add 30 either way.
int fill_from_kept(const D3D8State* s, GpuDraw* draw) {
  const D3D8StateGenerations& g = g_d3d8_state_generations;
  if (g_kept.state != s || g_kept.render != g.render || g_kept.material != g.material || g_kept.lights != g.lights)
    return 0;
  unsigned char* out = reinterpret_cast<unsigned char*>(draw);
  vd::d3d8::d3d8_light_note_ambient(g_kept.ambient);
  // An unlit draw gets only the leading fields, which leaves its material untouched just as
  // fill_lights does.
  memcpy(out + kLightingBegin, g_kept.block, g_kept.lit ? sizeof g_kept.block : kUnlitEnd - kLightingBegin);
  if (!g_kept.lit) return 1;
  // light_count was restored by the copy above, so this line has to come after it.
  memcpy(draw->lights, g_kept.lights_out, sizeof(vd::gpu::GpuLight) * size_t(draw->light_count));
  memcpy(g_w.note_source, g_kept.note_source, sizeof g_w.note_source);
  g_w.compared += g_kept.compared, g_w.differ += g_kept.differ, g_w.lost += g_kept.lost;
  g_w.never_set += g_kept.never_set;
  return 1;
}

void fill_lights(const D3D8State* s, GpuDraw* draw) {
  // Has to be taken before any counter moves, or keep would store too small a share for this fill.
  const WitnessCounts before = witness_counts();
  draw->lighting = s->render[kRsLighting].set && s->render[kRsLighting].value ? 1 : 0;
  draw->color_vertex = flag(s, kRsColorVertex, 1) ? 1 : 0;
  draw->normalize_normals = flag(s, kRsNormalizeNormals, 0) ? 1 : 0;
  // With nothing set, diffuse comes from the vertex's diffuse colour and the other two from the
  // material. component in the light survey reads the same numbers.
  draw->diffuse_source = flag(s, kRsDiffuseSource, 1);
  draw->ambient_source = flag(s, kRsAmbientSource, 0);
  draw->emissive_source = flag(s, kRsEmissiveSource, 0);
  const uint32_t ambient = flag(s, kRsAmbient, 0);
  vd::d3d8::d3d8_light_note_ambient(ambient);
  d3d8_argb_to_rgba(ambient, draw->global_ambient);
  // Set before the unlit return, because keep uses the count as a copy length and the slot loop
  // below starts from it.
  draw->light_count = 0;
  if (!draw->lighting) return keep(s, draw, before);
  if (s->material_set) {
    copy4(draw->mat_diffuse, s->material.diffuse);
    copy4(draw->mat_ambient, s->material.ambient);
    copy4(draw->mat_emissive, s->material.emissive);
  } else {
    // A draw without a material gets a white diffuse and black ambient and emissive, so only its
    // lights can brighten it.
    for (int i = 0; i < 4; ++i) draw->mat_diffuse[i] = 1.0f, draw->mat_ambient[i] = draw->mat_emissive[i] = 0.0f;
  }
  // Clears the notes of the previous fill, so a slot that stays unused here does not name an old
  // light.
  for (int i = 0; i < vd::gpu::kGpuDrawMaxLights; ++i) vd::d3d8::d3d8_light_note_source(i, -1);
  LitIndices scanned;
  const LitIndices* lit = lit_indices(s, &scanned);
  for (int n = 0; n < lit->count; ++n) {
    const uint32_t index = lit->index[n];
    // The ninth list entry exists only to bring the loop here. With twelve lights enabled the list
    // holds nine; the first eight fill the slots and the ninth triggers the warning, which is
    // given once per run.
    if (draw->light_count == vd::gpu::kGpuDrawMaxLights) {
      if (!g_w.drop_reported) {
        g_w.drop_reported = 1;
        D3D8_WARN("d3d8: more than %d lights are enabled at once; the rest are DROPPED and the scene is darker "
                  "than the engine asked for.\n",
                  vd::gpu::kGpuDrawMaxLights);
      }
      break;
    }
    const D3DLIGHT8& l = s->lights[index];
    const int slot = draw->light_count++;
    vd::d3d8::d3d8_light_note_source(slot, int(index));
    vd::gpu::GpuLight& out = draw->lights[slot];
    // Zeroes the slot first, so that fields not copied below do not keep data from an earlier
    // draw.
    out = {};
    out.type = int32_t(l.type);
    copy4(out.diffuse, l.diffuse);
    copy4(out.ambient, l.ambient);
    out.position[0] = l.position.x, out.position[1] = l.position.y, out.position[2] = l.position.z;
    out.direction[0] = l.direction.x, out.direction[1] = l.direction.y, out.direction[2] = l.direction.z;
    out.range = l.range;
    out.attenuation0 = l.attenuation0, out.attenuation1 = l.attenuation1, out.attenuation2 = l.attenuation2;
    const PerIndex& pi = g_w.index[index];
    if (pi.calls) {
      ++g_w.compared;
      auto near = [](float a, float b) { return a - b < 1e-6f && b - a < 1e-6f; };
      // Colours within a millionth of each other count as equal. If SetLight wrote 1, 1, 1 and the
      // mirror holds 0, 0, 0, the light is counted both as differing and as lost.
      if (!(near(l.diffuse.r, pi.r) && near(l.diffuse.g, pi.g) && near(l.diffuse.b, pi.b))) ++g_w.differ;
      if (black(l.diffuse.r, l.diffuse.g, l.diffuse.b) && !black(pi.r, pi.g, pi.b)) {
        ++g_w.lost;
        // Only three lost lights are logged in full. Each line logged also keeps this fill out of
        // the cache, so the next draw comes through here again.
        if (g_w.lost_logged < 3) {
          ++g_w.lost_logged;
          D3D8_WARN("d3d8: light %u reaches a draw BLACK, but the last SetLight for that index wrote %.3f %.3f "
                    "%.3f. The colour is lost between the two.\n",
                    index, pi.r, pi.g, pi.b);
        }
      }
    } else {
      ++g_w.never_set;
    }
    // The light's type is copied unchanged, and the warning appears only for the first spot light
    // of the run.
    if (l.type == 2 && !g_w.spot_reported) {
      g_w.spot_reported = 1;
      D3D8_WARN("d3d8: a SPOT light is enabled; this stage has no cone, so it is lit as a point light -- brighter "
                "outside the cone than the engine asked for.\n");
    }
  }
  keep(s, draw, before);
}

void keep(const D3D8State* s, const GpuDraw* draw, const WitnessCounts& before) {
  // Emptied first and given its state only in the last line, so an early return leaves nothing
  // that a later draw could match.
  g_kept.state = nullptr;
  if (s != d3d8_device_state() || (g_w.lost_logged != before.lost_logged)) return;
  const D3D8StateGenerations& g = g_d3d8_state_generations;
  // The whole block is stored even for an unlit draw; lit decides later how much of it is copied
  // back.
  memcpy(g_kept.block, reinterpret_cast<const unsigned char*>(draw) + kLightingBegin, sizeof g_kept.block);
  g_kept.lit = draw->lighting;
  memcpy(g_kept.lights_out, draw->lights, sizeof(vd::gpu::GpuLight) * size_t(draw->light_count));
  g_kept.ambient = g_w.note_ambient;
  memcpy(g_kept.note_source, g_w.note_source, sizeof g_kept.note_source);
  // The differences are stored and not the totals, so that each reuse adds one fill's worth to the
  // running counts.
  g_kept.compared = g_w.compared - before.compared, g_kept.differ = g_w.differ - before.differ;
  g_kept.lost = g_w.lost - before.lost, g_kept.never_set = g_w.never_set - before.never_set;
  g_kept.state = s, g_kept.render = g.render, g_kept.material = g.material, g_kept.lights = g.lights;
}

}  // namespace

namespace vd::d3d8 {

void d3d8_fill_lighting(const D3D8State* s, GpuDraw* draw) { d3d8_fill_lighting(s, draw, nullptr); }

void d3d8_fill_lighting(const D3D8State* s, GpuDraw* draw, const float* camera_origin) {
  // The world matrix is not part of the kept fill, so it is written for every draw before the
  // cache is tried.
  if (s->transform_set[kTsWorld])
    memcpy(draw->world, s->transforms[kTsWorld].m, sizeof draw->world);
  else
    identity(draw->world);
  if (!fill_from_kept(s, draw)) fill_lights(s, draw);
  // Unlit draws go to the survey, which counts them, but not to the dump, and their camera origin
  // is not worked out.
  if (!draw->lighting) {
    d3d8_light_survey(s, draw);
    return;
  }
  float origin[3];
  // A caller that already has the World x View product can pass its fourth row here and save the
  // sums; the value must be the one worldview_origin would give.
  if (camera_origin)
    memcpy(origin, camera_origin, sizeof origin);
  else
    worldview_origin(s, origin);
  // Must come before the dump, which reads the origin back through d3d8_light_noted_viewpos.
  d3d8_light_note_viewpos(origin);
  d3d8_light_dump(s, draw);
  d3d8_light_survey(s, draw);
}

// Gives the D3D index behind a slot of the latest lit fill, or -1 for a slot that is unused or out
// of range.
int d3d8_light_source_index(int slot) {
  return slot >= 0 && slot < vd::gpu::kGpuDrawMaxLights ? g_w.note_source[slot] : -1;
}
void d3d8_light_note_ambient(uint32_t raw) { g_w.note_ambient = raw; }
void d3d8_light_note_source(int slot, int index) {
  if (slot >= 0 && slot < vd::gpu::kGpuDrawMaxLights) g_w.note_source[slot] = index;
}
void d3d8_light_note_viewpos(const float position[3]) { memcpy(g_w.note_viewpos, position, sizeof g_w.note_viewpos); }
uint32_t d3d8_light_noted_ambient() { return g_w.note_ambient; }
void d3d8_light_noted_viewpos(float out[3]) { memcpy(out, g_w.note_viewpos, sizeof g_w.note_viewpos); }

void d3d8_lightlog(const char* tag, const char* format, ...) {
  if (!g_log.opened) {
    // Set before the open is tried, so a path that fails is warned about once and not tried again
    // on each call.
    g_log.opened = 1;
    const char* path = vd::config::config_override_get(ConfigOverride::VD_LIGHTLOG);
    if (path && *path) {
      g_log.file = fopen(path, "w");
      if (!g_log.file) {
        D3D8_WARN("d3d8: VD_LIGHTLOG=%s could NOT be opened -- no light log will be written by this run.\n", path);
      } else {
        // Line buffering passes each finished line on at its newline, so the log stays useful if
        // the run ends abruptly.
        setvbuf(g_log.file, g_log.buffer, _IOLBF, sizeof g_log.buffer);
        D3D8_INFO("d3d8: VD_LIGHTLOG is writing %s\n", path);
      }
    }
    clock_gettime(CLOCK_MONOTONIC, &g_log.start);
  }
  if (!g_log.file) return;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative and still comes out right: from 10.9 s to 12.1 s gives 2 *
  // 1000 - 800 = 1200 ms.
  const long ms = long(now.tv_sec - g_log.start.tv_sec) * 1000 + (now.tv_nsec - g_log.start.tv_nsec) / 1000000;
  fprintf(g_log.file, "%s t=%lu ", tag, (unsigned long)ms);
  va_list ap;
  va_start(ap, format);
  vfprintf(g_log.file, format, ap);
  va_end(ap);
  fputc('\n', g_log.file);
}

void d3d8_lighting_report() {
  d3d8_light_dump_report();
  D3D8_INFO("        light table vs SetLight: %lu enabled-light read(s) compared, %lu differ from what SetLight last "
            "wrote, %lu arrive BLACK at a draw although SetLight wrote a colour, %lu were never set at all\n",
            (unsigned long)g_w.compared, (unsigned long)g_w.differ, (unsigned long)g_w.lost,
            (unsigned long)g_w.never_set);
  d3d8_light_survey_report();
}

void d3d8_setlight_report() {
  D3D8_INFO("  d3d8 SetLight: %lu call(s), %lu of them with a BLACK diffuse, from %d distinct call site(s)%s\n",
            (unsigned long)g_w.setlight_calls, (unsigned long)g_w.setlight_black, g_w.nsites,
            g_w.sites_unlisted ? " (the site table is FULL -- some are not listed)" : "");
  // The total adds setlight_refused because refused SetLight calls never reach setlight_calls,
  // whereas enable_calls already includes its refused ones.
  D3D8_INFO("         %lu of %lu SetLight/LightEnable call(s) named an index this device cannot hold (capacity %d, "
            "highest asked for %lu)\n",
            (unsigned long)g_w.refused, (unsigned long)(g_w.setlight_calls + g_w.setlight_refused + g_w.enable_calls),
            int(kD3d8Lights),
            (unsigned long)g_w.highest_refused);
  if (!g_w.setlight_calls) {
    D3D8_INFO("         SetLight was never called, so this run says nothing about where light colour comes from.\n");
    return;
  }
  D3D8_INFO("         the engine transforms a light POSITION by the top of its own matrix stack before handing it "
            "over (libQVGfx 0x1003d5e0) and keeps the untransformed vector beside it:\n         %lu call(s) arrived "
            "TRANSFORMED, %lu arrived with the two equal (the transform was a no-op), %lu had no readable record "
            "tail.\n",
            (unsigned long)g_w.pos_transformed, (unsigned long)g_w.pos_equal, (unsigned long)g_w.pos_no_tail);
  for (int i = 0; i < int(kD3d8Lights); ++i) {
    const PerIndex& pi = g_w.index[i];
    // Indexes that never had an accepted SetLight are passed over, so the colour printed below is
    // always one that was really written.
    if (!pi.calls) continue;
    D3D8_INFO("         light[%d] %lu call(s), %lu black; LAST was type %u diffuse %.3f %.3f %.3f%s\n", i,
              (unsigned long)pi.calls, (unsigned long)pi.black, pi.type, pi.r, pi.g, pi.b,
              black(pi.r, pi.g, pi.b) ? "   <- BLACK" : "");
  }
  for (int i = 0; i < g_w.nsites; ++i) {
    const Site& site = g_w.sites[i];
    char where[200];
    const char* module_name = nullptr;
    uint32_t linked = 0;
    // Tries an exact name first, then the module that contains the address, then a fixed text, so
    // where is filled on each path.
    if (const char* name = x86_native_name_at(site.address))
      snprintf(where, sizeof where, "  -- %s", name);
    else if (x86_guest_addr_of(site.address, &module_name, &linked))
      snprintf(where, sizeof where, "  -- inside %s at guest 0x%08x, not at a named body", module_name, linked);
    else
      snprintf(where, sizeof where, "  -- in NO module; the return address is not trustworthy");
    D3D8_INFO("         0x%08x  %lu call(s), %lu black%s\n", site.address, (unsigned long)site.calls,
              (unsigned long)site.black, where);
  }
}

void d3d8_lighting_reset_for_tests() {
  // The cached light list is not cleared here; moving every generation on is what makes it stale.
  d3d8_state_changed(kD3d8ChangedAll);
  // The file has to be closed before the struct is cleared, since clearing it would lose the
  // handle and wipe the buffer still in use.
  if (g_log.file) fclose(g_log.file);
  g_log = {};
  g_w = {};
  g_kept = {};
  // Zeroing the witnesses would leave each slot naming light 0, so the slots are set back to -1
  // afterwards.
  for (int& s : g_w.note_source) s = -1;
}

}  // namespace vd::d3d8
