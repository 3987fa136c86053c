// The draw trace: per-frame draw counting, the frame dump and the two draw filters.
#include "gpu/draw_trace.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/overrides.h"
#include "tarsel/log.h"

namespace vd::gpu {

namespace {

using vd::config::ConfigOverride;
using vd::config::config_override_get;

// Stands in front of the draws: a record given to gpu_draw_trace_consider is counted, written out
// if its frame is the chosen one, then tested against the two filters, which decide whether it is
// submitted. Settings are read at the first draw that needs them, and negative values stand for
// states such as unread or off. A searched frame is held in a temporary file, because whether it
// qualifies is settled when the first draw of a later frame arrives.
constexpr long kModeUnread = -2, kModeOff = -1, kModeBusySearch = -3, kModeVsSearch = -4;
constexpr unsigned long kBusyDefault = 100;
constexpr size_t kTextureFilterTextMax = 255;

// mode holds either one of the negative states or, from 0 up, the number of the frame to dump. The
// struct owns hold while a searched frame is being collected.
struct FrameDump {
  long mode = kModeUnread;
  unsigned long min_draws = kBusyDefault;
  bool counting = false;
  uint32_t frame = 0;           // the frame being counted
  unsigned long draws = 0;      // draws counted in it
  unsigned long previous = 0;   // draws of the frame before it
  bool had_programmable = false;
  bool vs_mode = false;
  FILE* hold = nullptr;
  unsigned long dumped = 0;
  unsigned long discarded = 0;
  long last_dumped_frame = -1;
};

FrameDump g_frame_dump;
// Number of the latest draw within its frame, from 1. The dump prints it and the range filter
// compares it, so a number read in a dump can be used in VD_DRAW_RANGE.
uint32_t g_range_index = 0;
// -2 means not read yet, -1 no range, and 0 or more the first draw let through.
long g_range_first = -2, g_range_last = -1;
uint32_t g_texture_filter[kGpuTextureFilterMax];
uint32_t g_texture_filter_n = 0;
bool g_texture_filter_read = false;
uint64_t g_range_skipped = 0;

// Turns the setting into a mode: "busy:250" searches for a frame of at least 250 draws, "busy" and
// "busy:0" keep the default of 100, "vs" searches for a programmable draw, and "12" dumps frame
// 12.
void read_frame_dump() {
  FrameDump& f = g_frame_dump;
  f.mode = kModeOff;
  const char* v = config_override_get(ConfigOverride::VD_FRAME_DUMP);
  if (!v || !v[0]) return;
  if (std::strncmp(v, "busy", 4) == 0) {
    f.mode = kModeBusySearch;
    f.min_draws = kBusyDefault;
    if (v[4] == ':') {
      const unsigned long n = std::strtoul(v + 5, nullptr, 10);
      if (n) f.min_draws = n;
    }
    return;
  }
  if (std::strcmp(v, "vs") == 0) {
    f.mode = kModeVsSearch;
    f.vs_mode = true;
    return;
  }
  f.mode = std::atol(v);
  // A negative number must not stay, since -3 or -4 would be taken for a search mode.
  if (f.mode < 0) f.mode = kModeOff;
}

// The whole text of a temporary file, which is closed.
std::string read_back(FILE* file) {
  std::string text;
  // A stream needs a flush or a reposition between writing and reading. Closing a tmpfile also
  // deletes it.
  std::fflush(file);
  std::rewind(file);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

void finish_held_frame() {
  FrameDump& f = g_frame_dump;
  const std::string text = read_back(f.hold);
  // read_back has closed the file; a pointer left here would be closed again by the next arm,
  // disarm or reset.
  f.hold = nullptr;
  const unsigned long frame = f.frame;
  if (f.vs_mode) {
    if (f.had_programmable) {
      vd_log_info("gpu: VD_FRAME_DUMP=vs -- frame %lu contained a programmable draw and drew %lu times total. Every "
                  "draw of it follows.\n",
                  frame, f.draws);
      vd_log_info("%s", text.c_str());
      f.mode = kModeOff;
    } else {
      f.mode = kModeVsSearch;
    }
  } else if (f.draws < f.min_draws) {
    // A busy predecessor is just a forecast: with 100 asked for, frame 7 drawing 150 times gets
    // frame 8 held, and if frame 8 draws 40 times it is dropped here.
    ++f.discarded;
    vd_log_info("gpu: VD_FRAME_DUMP=busy -- frame %lu is DISCARDED: its predecessor drew %lu times but it drew only "
                "%lu, under the %lu asked for. Looking for another (%lu discarded so far).\n",
                frame, f.previous, f.draws, f.min_draws, f.discarded);
    f.mode = kModeBusySearch;
  } else {
    vd_log_info("gpu: VD_FRAME_DUMP=busy -- frame %lu drew %lu times itself (at least %lu asked for). Every draw of it "
                "follows.\n",
                frame, f.draws, f.min_draws);
    vd_log_info("%s", text.c_str());
    if (f.dumped > kGpuDumpMaxDraws)
      vd_log_info("  ... capped at %u draws; frame %lu had %lu.\n", unsigned(kGpuDumpMaxDraws), frame, f.draws);
  }
  f.dumped = 0;
}

// Points mode at the frame itself, so that dump_draw accepts its draws and count_frame later knows
// whose text is held. If hold is null, dump_draw logs the draws at once.
void start_hold(uint32_t frame) {
  FrameDump& f = g_frame_dump;
  f.mode = long(frame);
  f.dumped = 0;
  f.hold = std::tmpfile();
  if (!f.hold && !f.vs_mode)
    vd_log_error("gpu: VD_FRAME_DUMP=busy -- cannot hold frame %ld back (memory capture failed); its draws go straight "
                 "out and may belong to a light frame.\n",
                 long(frame));
}

// Takes a change of frame number as the frame boundary. Nothing else signals the end of a frame,
// so a held one waits until a later frame draws.
void count_frame(const GpuDraw* d, uint32_t frame) {
  FrameDump& f = g_frame_dump;
  if (f.counting && frame == f.frame) {
    ++f.draws;
  } else {
    // Must run before the lines below overwrite draws, frame and had_programmable, which
    // finish_held_frame judges. It may also put mode back to searching, and the tests further down
    // then consider the new frame.
    if (f.hold && f.mode == long(f.frame)) finish_held_frame();
    // The first counted frame has no predecessor, and 0 keeps a busy search from picking it.
    f.previous = f.counting ? f.draws : 0;
    f.had_programmable = false;
    f.counting = true;
    f.frame = frame;
    f.draws = 1;
    // In vs mode frames are held one after another until one qualifies, because a programmable
    // draw may come late and the draws before it are wanted too.
    if (f.mode == kModeVsSearch) start_hold(frame);
    else if (f.mode == kModeBusySearch && f.previous >= f.min_draws) start_hold(frame);
  }
  if (d->programmable) f.had_programmable = true;
  g_range_index = uint32_t(f.draws);
}

// Writes to the held file during a search and otherwise straight to the log. Direct output prints
// draws 1 to 400, marks the 401st with one note and is silent after it.
void dump_draw(const GpuDraw* d, uint32_t frame) {
  FrameDump& f = g_frame_dump;
  if (f.mode < 0 || f.mode != long(frame)) return;
  ++f.dumped;
  f.last_dumped_frame = long(frame);
  if (f.hold) {
    // Draws past the cap still raise dumped, which tells finish_held_frame to add its capped note.
    if (f.dumped <= kGpuDumpMaxDraws) print_draw(f.hold, d, g_range_index);
    return;
  }
  if (f.dumped == 1) vd_log_info("gpu: VD_FRAME_DUMP -- every draw of frame %ld follows.\n", long(frame));
  if (f.dumped <= kGpuDumpMaxDraws) {
    FILE* one = std::tmpfile();
    if (!one) {
      vd_log_error("gpu: could not format draw %lu\n", (unsigned long)g_range_index);
      return;
    }
    print_draw(one, d, g_range_index);
    const std::string text = read_back(one);
    vd_log_info("%s", text.c_str());
  } else if (f.dumped == kGpuDumpMaxDraws + 1) {
    vd_log_info("  ... capped at %u draws; frame %lu had more.\n", unsigned(kGpuDumpMaxDraws), (unsigned long)frame);
  }
}

// Both ends are included: "10:20" lets draws 10 to 20 through, while "10" and "10:5" let just draw
// 10 through. A negative first number leaves the filter off.
void read_range() {
  g_range_first = -1;
  const char* v = config_override_get(ConfigOverride::VD_DRAW_RANGE);
  if (!v || !v[0]) return;
  const long first = std::atol(v);
  if (first < 0) return;
  long last = first;
  if (const char* colon = std::strchr(v, ':')) last = std::atol(colon + 1);
  if (last < first) last = first;
  g_range_first = first;
  g_range_last = last;
  vd_log_info("gpu: VD_DRAW_RANGE -- ONLY draws %ld..%ld of each frame are submitted. Every other draw is SKIPPED, not "
              "refused. This picture is NOT a whole frame.\n",
              first, last);
}

void read_texture_filter() {
  g_texture_filter_read = true;
  g_texture_filter_n = 0;
  const char* v = config_override_get(ConfigOverride::VD_DRAW_TEXTURES);
  if (!v || !v[0]) return;
  // strtok_r writes into the text it splits, so it needs a copy. strncpy adds no terminator when
  // the value fills the limit, which is why the last byte is set by hand.
  char text[kTextureFilterTextMax + 1];
  std::strncpy(text, v, kTextureFilterTextMax);
  text[kTextureFilterTextMax] = 0;
  char* save = nullptr;
  for (char* item = strtok_r(text, ",", &save); item && g_texture_filter_n < kGpuTextureFilterMax;
       item = strtok_r(nullptr, ",", &save))
    g_texture_filter[g_texture_filter_n++] = uint32_t(std::strtoul(item, nullptr, 0));
  vd_log_info("gpu: VD_DRAW_TEXTURES -- ONLY draws using one of %u named texture handle(s) are submitted. This "
              "picture is NOT a whole frame.\n",
              unsigned(g_texture_filter_n));
}

bool texture_named(uint32_t handle) {
  for (uint32_t i = 0; i < g_texture_filter_n; ++i)
    if (g_texture_filter[i] == handle) return true;
  return false;
}

void print_matrix_rows(FILE* out, const float* m) {
  std::fprintf(out, "matrix row0 [% .5g % .5g % .5g % .5g] row3 [% .5g % .5g % .5g % .5g]\n", m[0], m[1], m[2], m[3],
               m[12], m[13], m[14], m[15]);
}

}  // namespace

// Counting and dumping come before the filters, so a skipped draw still takes a number and can
// appear in a dump, and the numbers do not shift when a filter is switched on.
int gpu_draw_trace_consider(const GpuDraw* d, uint32_t frame) {
  if (g_frame_dump.mode == kModeUnread) read_frame_dump();
  count_frame(d, frame);
  dump_draw(d, frame);
  if (g_range_first == -2) read_range();
  if (g_range_first >= 0 && (long(g_range_index) < g_range_first || long(g_range_index) > g_range_last)) {
    ++g_range_skipped;
    return 0;
  }
  if (!g_texture_filter_read) read_texture_filter();
  if (g_texture_filter_n && !texture_named(d->texture0) && !texture_named(d->texture1)) {
    ++g_range_skipped;
    return 0;
  }
  return 1;
}

uint32_t gpu_draw_trace_draws_so_far() { return g_range_index; }

// Drops a half-collected frame and starts the search over. The draw counts stay, so a frame
// already under way can qualify as the busy predecessor of the next. Since mode is no longer
// unread, a call before the first draw keeps VD_FRAME_DUMP from being read.
unsigned long gpu_draw_trace_arm_busy_frame(unsigned long min_draws) {
  FrameDump& f = g_frame_dump;
  if (f.hold) {
    std::fclose(f.hold);
    f.hold = nullptr;
  }
  f.mode = kModeBusySearch;
  f.vs_mode = false;
  f.min_draws = min_draws ? min_draws : kBusyDefault;
  f.dumped = 0;
  return f.min_draws;
}

void gpu_draw_trace_disarm_frame_dump() {
  FrameDump& f = g_frame_dump;
  if (f.hold) {
    std::fclose(f.hold);
    f.hold = nullptr;
  }
  f.mode = kModeOff;
  f.dumped = 0;
}

void gpu_draw_trace_report() {
  if (!g_range_skipped) return;
  vd_log_info("        VD_DRAW_RANGE WAS SET: %lu further draw(s) were SKIPPED (not refused). EVERY PICTURE FROM THIS "
              "RUN IS A SLICE OF A FRAME, not the frame.\n",
              (unsigned long)g_range_skipped);
}

uint64_t gpu_draw_trace_skipped() { return g_range_skipped; }

void gpu_draw_trace_reset_for_test() {
  // Closed first, because assigning a fresh FrameDump would lose the pointer.
  if (g_frame_dump.hold) std::fclose(g_frame_dump.hold);
  g_frame_dump = FrameDump{};
  g_range_index = 0;
  g_range_first = -2;
  g_range_last = -1;
  g_texture_filter_n = 0;
  g_texture_filter_read = false;
  g_range_skipped = 0;
}

// Detail lines appear for the parts in use, so an unlit draw without textures gives just its
// summary line and the matrix.
void print_draw(FILE* out, const GpuDraw* d, unsigned long index) {
  const char* primitive = d->primitive == 2 ? "tristrip" : d->primitive == 3 ? "linelist" : "trilist";
  const char* kind = d->texture_op == 0 ? "UNTEXTURED" : d->texture_op == 1 ? "modulate" : "select";
  std::fprintf(out,
               "  draw %4lu %-13s x%-5u tex %-4u %-9s args%d/%d a%d/%d tf[%.3f %.3f %.3f %.3f] %s%s%s%s%s%s stride %2u "
               "col%+3d uv%+3d cull%d blend%d/%d zfunc%d zbias%u atest%d/ref%.3f cv%d nn%d src%d/%d/%d "
               "stencil%d/%u,%u,%u,%u ref%u mask%x write%x rgba%x\n",
               index, primitive, unsigned(d->primitive_count), unsigned(d->texture0), kind, int(d->color_arg1),
               int(d->color_arg2), int(d->alpha_arg1), int(d->alpha_arg2), d->tfactor[0], d->tfactor[1], d->tfactor[2],
               d->tfactor[3], d->programmable ? "VS " : "FVF ", d->blend ? "blend " : "", d->depth_test ? "ztest " : "",
               d->depth_write ? "zwrite " : "", d->lighting ? "lit " : "unlit ", d->normal_offset < 0 ? "nonorm" : "norm",
               unsigned(d->stride), int(d->diffuse_offset), int(d->texcoord_offset), int(d->cull), int(d->src_blend),
               int(d->dest_blend), int(d->depth_func), unsigned(d->depth_bias), int(d->alpha_test), d->alpha_ref,
               int(d->color_vertex), int(d->normalize_normals), int(d->diffuse_source), int(d->ambient_source),
               int(d->emissive_source), int(d->stencil_enable), unsigned(d->stencil_fail), unsigned(d->stencil_zfail),
               unsigned(d->stencil_pass), unsigned(d->stencil_func), unsigned(d->stencil_ref),
               unsigned(d->stencil_mask), unsigned(d->stencil_write_mask), unsigned(d->color_write_mask));
  if (d->texture0 && d->tex0_info_valid)
    std::fprintf(out,
                 "           texture0 %ux%u fmt%u levels%u faces%u uploads%u level-mask0x%llx base%s rev%llu "
                 "hash%016llx\n",
                 unsigned(d->tex0_width), unsigned(d->tex0_height), unsigned(d->tex0_format), unsigned(d->tex0_levels),
                 unsigned(d->tex0_faces), unsigned(d->tex0_uploads), (unsigned long long)d->tex0_level_mask,
                 d->tex0_base_present ? "-present" : "-missing", (unsigned long long)d->tex0_revision,
                 (unsigned long long)d->tex0_hash);
  if (d->lighting) {
    std::fprintf(out,
                 "           lighting n%d cv%d sources%d/%d/%d ambient [%.3f %.3f %.3f] material d[%.3f %.3f %.3f] "
                 "a[%.3f %.3f %.3f] e[%.3f %.3f %.3f]\n",
                 int(d->light_count), int(d->color_vertex), int(d->diffuse_source), int(d->ambient_source),
                 int(d->emissive_source), d->global_ambient[0], d->global_ambient[1], d->global_ambient[2],
                 d->mat_diffuse[0], d->mat_diffuse[1], d->mat_diffuse[2], d->mat_ambient[0], d->mat_ambient[1],
                 d->mat_ambient[2], d->mat_emissive[0], d->mat_emissive[1], d->mat_emissive[2]);
    // A record built by hand can hold a count outside the array, so it is limited to 0..8 before
    // lights is indexed; 12 would print 8 lights.
    const int n = d->light_count < 0 ? 0 : (d->light_count > kGpuDrawMaxLights ? kGpuDrawMaxLights : d->light_count);
    for (int i = 0; i < n; ++i) {
      const GpuLight& l = d->lights[i];
      std::fprintf(out,
                   "           light%d type%d d[%.3f %.3f %.3f] a[%.3f %.3f %.3f] pos[%.1f %.1f %.1f] range%.1f "
                   "atten[%.5f %.5f %.8f]\n",
                   i, int(l.type), l.diffuse[0], l.diffuse[1], l.diffuse[2], l.ambient[0], l.ambient[1], l.ambient[2],
                   l.position[0], l.position[1], l.position[2], l.range, l.attenuation0, l.attenuation1,
                   l.attenuation2);
    }
  }
  if (d->texture1) {
    std::fprintf(out,
                 "           stage1 tex %-4u op%d/%d args %d,%d/%d,%d texgen%d transform%d clamp%d point%d min%d mip%d "
                 "aniso%d bias%.2f ",
                 unsigned(d->texture1), int(d->stage1_color_op), int(d->stage1_alpha_op), int(d->stage1_color_arg1),
                 int(d->stage1_color_arg2), int(d->stage1_alpha_arg1), int(d->stage1_alpha_arg2), int(d->texgen1),
                 int(d->texture_transform1), int(d->clamp1), int(d->point1), int(d->min_filter1), int(d->mip_filter1),
                 int(d->max_anisotropy1), d->lod_bias1);
    print_matrix_rows(out, d->texture_matrix1);
  }
  if (d->texture0 && (d->texgen || d->texture_transform)) {
    std::fprintf(out, "           stage0 texgen%d transform0x%x min%d mip%d aniso%d bias%.2f ", int(d->texgen),
                 unsigned(d->texture_transform), int(d->min_filter), int(d->mip_filter), int(d->max_anisotropy),
                 d->lod_bias);
    print_matrix_rows(out, d->texture_matrix);
  }
  const float* m = d->mvp;
  std::fprintf(out,
               "           mvp [% .6g % .6g % .6g % .6g] [% .6g % .6g % .6g % .6g] [% .6g % .6g % .6g % .6g] [% .6g "
               "% .6g % .6g % .6g]\n",
               m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], m[12], m[13], m[14], m[15]);
}

}  // namespace vd::gpu
