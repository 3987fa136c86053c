// The light dump and the light survey: what the light fill handed each fixed-function draw,
// printed whole for chosen lit draws (VD_LIGHT_DUMP, _MIN, _SKIP) or classified for every
// draw of the game's play (VD_LIGHT_SURVEY, _EVERY), with the lit draws that cannot come
// out brighter than black and whether distance attenuation alone makes them so. Both wait
// for the scene gate and a frame that has already submitted the minimum of draws. They run
// inside the light fill on the guest thread; the switches are read once, on first use.
#include "d3d8/light_diagnostics.h"

#include <cmath>
#include <cstdlib>

#include "config/overrides.h"
#include "d3d8/d3d8_log.h"
#include "d3d8/draw.h"
#include "d3d8/resource.h"
#include "gpu/draw.h"
#include "gpu/frame.h"
#include "win32/paths/guest_paths.h"

using vd::config::ConfigOverride;
using vd::gpu::GpuDraw;
using vd::gpu::GpuLight;

namespace {

// Both switch readers fall back to this minimum, so with nothing set the dump and the survey start
// at the same point of a frame.
constexpr long kDefaultMinDraws = 100;
constexpr long kDefaultSurveyEvery = 120;
// Only the dump's printed marks use this limit; the survey judges draws by kSurveyBlackBound. With
// attenuation terms 1, 0.1 and 0, a light 200 units away gives 1 / 21, about 0.048, and is marked.
constexpr double kEffectivelyBlackAttenuation = 0.05;
constexpr uint32_t kTssTexCoordIndex = 11;

// An unset or empty switch gives the fallback. Text that does not start with a decimal number
// parses as 0 and not as the fallback, so a mistyped minimum means 0.
long env_long(ConfigOverride which, long fallback) {
  const char* v = vd::config::config_override_get(which);
  return v && *v ? strtol(v, nullptr, 10) : fallback;
}

// qualified goes on counting after the skip and the print quota are used up, while skipped stops
// at skip and printed stops at asked. The report relies on that difference.
struct Dump {
  bool read;
  long asked, min_draws, skip;
  long qualified, skipped, printed;
  bool gate_reported;
};
Dump g_dump;

// The first five fields are the key and count is the tally. count_signature fills the struct by
// position, so a new or moved field needs the same change there.
struct Signature {
  uint32_t stride, texgen, textured, lights, distance_alone;
  uint64_t count;
};

// play_reached latches once and is cleared only by the test reset. lit and unlit add up to
// surveyed, while no_light, vertex_diffuse and black are overlapping subsets of lit.
struct Survey {
  bool read, on;
  long min_draws, every;
  bool play_reached;
  uint32_t play_frame;
  bool frame_seen;
  uint32_t last_frame;
  uint64_t play_frames;
  uint64_t before_play, surveyed, lit, unlit, no_light, vertex_diffuse, black, black_by_distance;
  Signature signatures[vd::d3d8::kSurveySignatureMax];
  int nsignatures;
  uint64_t undescribed;
};
Survey g_survey;

// The flag is set on the first call, so a switch changed later has no effect until the test reset
// clears it. The report calls this too and so works in a run without a single draw.
void read_dump() {
  if (g_dump.read) return;
  g_dump.read = true;
  g_dump.asked = env_long(ConfigOverride::VD_LIGHT_DUMP, 0);
  g_dump.min_draws = env_long(ConfigOverride::VD_LIGHT_DUMP_MIN, kDefaultMinDraws);
  g_dump.skip = env_long(ConfigOverride::VD_LIGHT_DUMP_SKIP, 0);
}

void read_survey() {
  if (g_survey.read) return;
  g_survey.read = true;
  g_survey.on = env_long(ConfigOverride::VD_LIGHT_SURVEY, 0) != 0;
  // The survey has no minimum of its own and takes the dump's, so changing VD_LIGHT_DUMP_MIN also
  // moves the point where the survey starts.
  g_survey.min_draws = env_long(ConfigOverride::VD_LIGHT_DUMP_MIN, kDefaultMinDraws);
  const long every = env_long(ConfigOverride::VD_LIGHT_SURVEY_EVERY, kDefaultSurveyEvery);
  // Zero and negative intervals become 1. The survey uses the value as an unsigned divisor, where
  // 0 would divide by zero and -1 would turn into a huge interval.
  g_survey.every = every < 2 ? 1 : every;
}

// The scene gate is open and the open frame has already submitted `min_draws`.
bool busy_play_frame(long min_draws) {
  // The draw count is cast to long to match the signed minimum, so a minimum of zero or less lets
  // any frame pass once the gate is open.
  return k32_file_gate_open() && long(gpu_frame_draws_so_far()) >= min_draws;
}

// The light fill runs before the stage lowering fills the record's texture and coordinate
// source, so those are read from the state when the record does not carry them yet.
uint32_t stage0_texture(const D3D8State* s, const GpuDraw* d) {
  if (d->texture0 || !s || !s->textures[0]) return d->texture0;
  D3D8Object* o = d3d8_object_from_guest(s->textures[0]);
  // An object that is neither a plain texture nor a cube texture counts as no texture, and the
  // draw is then reported as untextured.
  if (!o || (d3d8_object_iface(o) != kIfaceTexture && d3d8_object_iface(o) != kIfaceCubeTexture)) return 0;
  return d3d8_resource_texture(o);
}
uint32_t stage0_texgen(const D3D8State* s, const GpuDraw* d) {
  if (d->texgen || !s || !s->stage[0][kTssTexCoordIndex].set) return d->texgen;
  // The upper half of the state value holds the generation mode and the lower half a coordinate
  // index, which is dropped here. The record numbers the modes differently: 0x00030001 shifts down
  // to 3, the reflection vector, and comes back as 1.
  switch (s->stage[0][kTssTexCoordIndex].value >> 16) {
    case 1: return 2;  // camera-space normal
    case 2: return 3;  // camera-space position
    case 3: return 1;  // reflection vector
    default: return 0;
  }
}

double distance(const float a[3], const float b[3]) {
  const double x = double(a[0]) - b[0], y = double(a[1]) - b[1], z = double(a[2]) - b[2];
  return std::sqrt(x * x + y * y + z * z);
}
double attenuation(const GpuLight& l, double d) {
  // A denominator that is zero, negative or not a number gives full strength, so a light with
  // three zero terms counts as unattenuated. With terms 1, 0 and 0.01 at distance 10 the result is
  // 1 / (1 + 1) = 0.5.
  const double den = l.attenuation0 + l.attenuation1 * d + l.attenuation2 * d * d;
  return den > 0 ? 1.0 / den : 1.0;
}

// The material component, or 1 in every channel when it comes from a vertex colour the
// draw carries.
void component(const GpuDraw* d, uint32_t source, const float material[4], double out[3]) {
  // Source 1 means the vertex diffuse colour and 2 the vertex specular colour; a negative offset
  // means the draw has no such colour. The vertex values are not read here, so the highest value a
  // colour channel can hold stands in and the result stays an upper bound.
  const bool from_vertex =
      d->color_vertex && ((source == 1 && d->diffuse_offset >= 0) || (source == 2 && d->specular_offset >= 0));
  for (int c = 0; c < 3; ++c) out[c] = from_vertex ? 1.0 : material[c];
}

// This must stay the same test that component makes for the diffuse source, or the survey's vertex
// count would disagree with the bound it computes.
bool takes_vertex_diffuse(const GpuDraw* d) {
  return d->color_vertex &&
         ((d->diffuse_source == 1 && d->diffuse_offset >= 0) || (d->diffuse_source == 2 && d->specular_offset >= 0));
}

// The camera origin, the raw ambient and the source indices come from notes the light fill left
// for this same draw. Called before those notes are written, it would print the previous draw's
// values.
void print_dump(const D3D8State* s, const GpuDraw* d) {
  float viewpos[3];
  vd::d3d8::d3d8_light_noted_viewpos(viewpos);
  const float* w = d->world;
  D3D8_INFO("d3d8 light dump %ld/%ld at presented frame %lu: %d light(s) enabled, ambient %.3f %.3f %.3f "
            "(D3DRS_AMBIENT raw 0x%08x), colorvertex %d, has_normal %d\n    material diffuse %.3f %.3f %.3f  ambient "
            "%.3f %.3f %.3f  emissive %.3f %.3f %.3f\n",
            g_dump.printed, g_dump.asked, (unsigned long)gpu_frames_presented(), d->light_count, d->global_ambient[0],
            d->global_ambient[1], d->global_ambient[2], vd::d3d8::d3d8_light_noted_ambient(), int(d->color_vertex),
            d->normal_offset >= 0 ? 1 : 0, d->mat_diffuse[0], d->mat_diffuse[1], d->mat_diffuse[2], d->mat_ambient[0],
            d->mat_ambient[1], d->mat_ambient[2], d->mat_emissive[0], d->mat_emissive[1], d->mat_emissive[2]);
  D3D8_INFO("    world row0 %.3f %.3f %.3f %.3f   row3(translation) %.1f %.1f %.1f\n    the same origin in CAMERA "
            "space (world*view): %.1f %.1f %.1f\n    draw: %u primitive(s), stride %u, texture %u, %s\n",
            w[0], w[1], w[2], w[3], w[12], w[13], w[14], viewpos[0], viewpos[1], viewpos[2], d->primitive_count,
            d->stride, stage0_texture(s, d), d->programmable ? "VS" : "FVF");
  if (d->light_count <= 0)
    D3D8_INFO("    NO LIGHT IS ENABLED. With a zero emissive and a zero ambient this draw can only come out BLACK, "
              "whatever its texture.\n");
  for (int i = 0; i < d->light_count && i < vd::gpu::kGpuDrawMaxLights; ++i) {
    const GpuLight& l = d->lights[i];
    D3D8_INFO("    light %d (D3D index %d) type %d diffuse %.3f %.3f %.3f  amb %.3f %.3f %.3f\n            pos %.1f "
              "%.1f %.1f  dir %.2f %.2f %.2f  range %.1f  atten %.4f %.6f %.8f\n",
              i, vd::d3d8::d3d8_light_source_index(i), l.type, l.diffuse[0], l.diffuse[1], l.diffuse[2], l.ambient[0],
              l.ambient[1], l.ambient[2], l.position[0], l.position[1], l.position[2], l.direction[0], l.direction[1],
              l.direction[2], l.range, l.attenuation0, l.attenuation1, l.attenuation2);
    // Only point lights get the two distance lines below; lights of any other type end here with
    // their raw values.
    if (l.type != vd::gpu::kGpuLightPoint) continue;
    // The position is printed as it was handed over, without knowing which space it is in.
    // Measuring it from both the world origin and the camera origin lets the reader compare the
    // two; w[12] to w[14] hold the world matrix's translation.
    const double dw = distance(l.position, &w[12]), dc = distance(l.position, viewpos);
    const double aw = attenuation(l, dw), ac = attenuation(l, dc);
    D3D8_INFO("            from this draw's WORLD origin: %.0f units, attenuation %.4f%s\n            from its CAMERA "
              "origin:        %.0f units, attenuation %.4f%s\n",
              dw, aw, aw < kEffectivelyBlackAttenuation ? "   <- effectively BLACK" : "", dc, ac,
              ac < kEffectivelyBlackAttenuation ? "   <- effectively BLACK" : "");
  }
}

void count_signature(const D3D8State* s, const GpuDraw* d, bool distance_alone) {
  // The texture is reduced to present or absent, so draws that differ only in which texture they
  // use share one entry.
  const Signature key{d->stride, stage0_texgen(s, d), stage0_texture(s, d) ? 1u : 0u, uint32_t(d->light_count),
                      distance_alone ? 1u : 0u, 0};
  for (int i = 0; i < g_survey.nsignatures; ++i) {
    Signature& e = g_survey.signatures[i];
    if (e.stride == key.stride && e.texgen == key.texgen && e.textured == key.textured && e.lights == key.lights &&
        e.distance_alone == key.distance_alone) {
      ++e.count;
      return;
    }
  }
  // The first distinct signatures to arrive keep their places. Once the table is full, a draw with
  // a known signature still adds to its entry, and any other draw adds one to undescribed, which
  // therefore counts draws and not signatures.
  if (g_survey.nsignatures == vd::d3d8::kSurveySignatureMax) {
    ++g_survey.undescribed;
    return;
  }
  Signature& e = g_survey.signatures[g_survey.nsignatures++];
  e = key;
  e.count = 1;
}

}  // namespace

namespace vd::d3d8 {

// Adds emissive, global ambient and each light's full ambient and diffuse share per channel, then
// turns the sum into luma. For a white diffuse material with nothing else and one white point
// light attenuated to 0.01, the result is 0.01, below the black bound; with distance ignored it is
// 1.0, which makes the draw black by distance alone.
double survey_bound(const GpuDraw* d, int ignore_distance) {
  double diffuse[3], ambient[3], emissive[3];
  component(d, d->diffuse_source, d->mat_diffuse, diffuse);
  component(d, d->ambient_source, d->mat_ambient, ambient);
  component(d, d->emissive_source, d->mat_emissive, emissive);
  double sum[3];
  for (int c = 0; c < 3; ++c) sum[c] = emissive[c] + double(d->global_ambient[c]) * ambient[c];
  for (int i = 0; i < d->light_count && i < vd::gpu::kGpuDrawMaxLights; ++i) {
    const GpuLight& l = d->lights[i];
    double factor = 1.0;
    // Directional lights have no position to measure from. With ignore_distance set, the range cut
    // is skipped together with the attenuation, so a light out of range also counts at full
    // strength.
    if (l.type != vd::gpu::kGpuLightDirectional && !ignore_distance) {
      // One distance, from the light to the draw's world translation, stands for the whole draw;
      // the position of single vertices does not enter.
      const double dist = distance(l.position, &d->world[12]);
      if (dist > l.range) continue;
      factor = attenuation(l, dist);
    }
    for (int c = 0; c < 3; ++c) sum[c] += factor * (double(l.ambient[c]) * ambient[c] + double(l.diffuse[c]) * diffuse[c]);
  }
  // Each channel is capped at 1 before weighting, so one overbright channel cannot make up for
  // dark ones: sums of 3, 0 and 0 give 0.299 and not 0.897.
  return 0.299 * std::fmin(1.0, sum[0]) + 0.587 * std::fmin(1.0, sum[1]) + 0.114 * std::fmin(1.0, sum[2]);
}

void d3d8_light_dump(const D3D8State* s, const GpuDraw* d) {
  read_dump();
  if (g_dump.asked < 1) return;
  if (!busy_play_frame(g_dump.min_draws)) return;
  if (!g_dump.gate_reported) {
    g_dump.gate_reported = true;
    D3D8_INFO("d3d8: VD_LIGHT_DUMP -- only frames that have already submitted %ld draw(s) are dumped (set "
              "VD_LIGHT_DUMP_MIN to change). A menu frame submits far fewer, so this is NOT the menu.\n",
              g_dump.min_draws);
  }
  // Counted before the quota and the skip are tested, so the report can tell how many draws could
  // have been printed.
  ++g_dump.qualified;
  if (g_dump.printed >= g_dump.asked) return;
  if (g_dump.skipped < g_dump.skip) {
    // The message appears exactly once, on the last skipped draw. With a skip of 2 and one dump
    // asked for, the first draw passes silently, the second logs the message and the third is
    // printed.
    if (++g_dump.skipped == g_dump.skip)
      D3D8_INFO("d3d8: VD_LIGHT_DUMP_SKIP -- %ld qualifying draw(s) were skipped; what follows is LATER in the level, "
                "not its first lit frames.\n",
                g_dump.skip);
    return;
  }
  ++g_dump.printed;
  print_dump(s, d);
}

void d3d8_light_survey(const D3D8State* s, const GpuDraw* d) {
  read_survey();
  if (!g_survey.on) return;
  // The gate is tested for every draw, also after play was reached, so a draw that finds it closed
  // is counted in before_play whenever it comes.
  if (!k32_file_gate_open()) {
    ++g_survey.before_play;
    return;
  }
  // The minimum is tested only until one frame reaches it. With a minimum of 100, the earlier
  // draws of that frame go to before_play, but later frames are surveyed from their first draw on.
  if (!g_survey.play_reached) {
    const long draws = long(gpu_frame_draws_so_far());
    if (draws < g_survey.min_draws) {
      ++g_survey.before_play;
      return;
    }
    g_survey.play_reached = true;
    g_survey.play_frame = gpu_frames_presented();
    D3D8_INFO("[SURVEY] gameplay reached at presented frame %lu (a frame submitted %ld draws); EVERY draw from here "
              "on is classified. %lu draw(s) before this point were not.\n",
              (unsigned long)g_survey.play_frame, draws, (unsigned long)g_survey.before_play);
  }
  const uint32_t frame = gpu_frames_presented();
  // frame_seen is needed because last_frame starts at 0, which could also be the number of the
  // first frame seen.
  if (!g_survey.frame_seen || frame != g_survey.last_frame) {
    g_survey.frame_seen = true;
    g_survey.last_frame = frame;
    ++g_survey.play_frames;
    // With an interval of 120 the line appears on play frames 1, 120, 240 and so on. It is printed
    // before the current draw is counted, so the totals end with the previous draw.
    if (g_survey.play_frames == 1 || g_survey.play_frames % uint64_t(g_survey.every) == 0)
      D3D8_INFO("[SURVEY] frame %lu: of %lu lit draw(s) so far, %lu are bounded BLACK (%lu of those by distance "
                "alone); %lu unlit; %lu with no light enabled\n",
                (unsigned long)frame, (unsigned long)g_survey.lit, (unsigned long)g_survey.black,
                (unsigned long)g_survey.black_by_distance, (unsigned long)g_survey.unlit,
                (unsigned long)g_survey.no_light);
  }
  ++g_survey.surveyed;
  if (!d->lighting) {
    ++g_survey.unlit;
    return;
  }
  ++g_survey.lit;
  if (takes_vertex_diffuse(d)) ++g_survey.vertex_diffuse;
  if (d->light_count == 0) ++g_survey.no_light;
  if (survey_bound(d, 0) >= kSurveyBlackBound) return;
  ++g_survey.black;
  // Only a draw already found black gets the second bound. If it reaches the limit once range and
  // attenuation are ignored, distance is the sole cause; if not, its material or its lights are
  // too dark anyway.
  const bool distance_alone = survey_bound(d, 1) >= kSurveyBlackBound;
  if (distance_alone) ++g_survey.black_by_distance;
  count_signature(s, d, distance_alone);
}

void d3d8_light_dump_report() {
  read_dump();
  if (g_dump.asked < 1) return;
  D3D8_INFO("        VD_LIGHT_DUMP: %ld draw(s) qualified (lit, past the scene gate, in a busy frame); %ld skipped by "
            "VD_LIGHT_DUMP_SKIP; %ld of the %ld asked for were printed%s\n",
            g_dump.qualified, g_dump.skipped, g_dump.printed, g_dump.asked,
            g_dump.printed ? "." : " -- so this run's dump says NOTHING about the lighting.");
}

void d3d8_light_survey_report() {
  read_survey();
  if (!g_survey.on) return;
  const Survey& v = g_survey;
  D3D8_INFO("        VD_LIGHT_SURVEY: %lu draw(s) over %lu gameplay frame(s) -- EVERY draw submitted from presented "
            "frame %lu on; %lu unlit, %lu lit\n",
            (unsigned long)v.surveyed, (unsigned long)v.play_frames, (unsigned long)v.play_frame,
            (unsigned long)v.unlit, (unsigned long)v.lit);
  // Without this early return the zeros below would read as a finding that no draw was black.
  if (!v.surveyed) {
    D3D8_INFO("          NO DRAW WAS EVER SURVEYED -- gameplay was never reached (%lu draw(s) went by before the "
              "level-open gate or before any frame submitted enough draws). This says NOTHING about the lighting.\n",
              (unsigned long)v.before_play);
    return;
  }
  D3D8_INFO("          %lu draw(s) before gameplay started are not in this count\n", (unsigned long)v.before_play);
  D3D8_INFO("          of the %lu lit: %lu cannot come out brighter than black even with N.L=1, %lu of those ONLY "
            "because of distance attenuation (they would light at atten=1), %lu have no light enabled at all, %lu "
            "take their diffuse from the vertex\n",
            (unsigned long)v.lit, (unsigned long)v.black, (unsigned long)v.black_by_distance,
            (unsigned long)v.no_light, (unsigned long)v.vertex_diffuse);
  if (!v.black)
    D3D8_INFO("          NOT ONE lit draw is bounded black: whatever is dark on screen is not this stage's lighting "
              "arithmetic.\n");
  for (int i = 0; i < v.nsignatures; ++i) {
    const Signature& e = v.signatures[i];
    D3D8_INFO("          black x%lu: stride %u, texgen %u, %s, %u light(s)%s\n", (unsigned long)e.count, e.stride,
              e.texgen, e.textured ? "textured" : "NO texture", e.lights, e.distance_alone ? " -- distance alone" : "");
  }
  if (v.undescribed)
    D3D8_INFO("          %lu black draw(s) had a %dth distinct signature and are counted above but not described.\n",
              (unsigned long)v.undescribed, kSurveySignatureMax + 1);
}

void d3d8_light_diagnostics_reset_for_tests() {
  // Clearing the structs also clears their read flags, so the next hook or report reads the
  // switches afresh.
  g_dump = {};
  g_survey = {};
}

}  // namespace vd::d3d8
