// The texture brightness collector: while VD_TEXTURE_LUMA is set, every level-0 upload in a
// format it can read is measured (the mean luma of its pixels, or of its DXT blocks' two
// endpoint colours) and kept per texture handle, a later upload replacing the value. The
// resource report lists the darkest textures, or all of them with VD_TEXTURE_LUMA_ALL.
#include "d3d8/texture_luma.h"

#include <cstring>

#include "config/overrides.h"
#include "d3d8/d3d8_log.h"

using vd::config::ConfigOverride;

namespace {

constexpr uint32_t kFmtR8G8B8 = 20, kFmtA8R8G8B8 = 21, kFmtX8R8G8B8 = 22;
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
constexpr uint32_t kFmtDxt1 = fourcc('D', 'X', 'T', '1'), kFmtDxt2 = fourcc('D', 'X', 'T', '2'),
                   kFmtDxt3 = fourcc('D', 'X', 'T', '3'), kFmtDxt4 = fourcc('D', 'X', 'T', '4'),
                   kFmtDxt5 = fourcc('D', 'X', 'T', '5');
// The report lists this many of the darkest textures.
constexpr int kDarkestListed = 10;

struct Entry {
  uint32_t texture, format, width, height;
  double mean;
};

struct Collector {
  Entry entries[vd::d3d8::kTextureLumaMax];
  int count;
  uint32_t unreadable, table_full;
};
Collector g_luma;

bool set(ConfigOverride which) {
  const char* v = vd::config::config_override_get(which);
  return v && *v;
}

double luma(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

// Mean luma of pixels `bpp` bytes apart, stored blue, green, red. Summed in thousandths, so
// that a grey level measures exactly its own value.
double pixels_mean(const uint8_t* p, uint32_t length, uint32_t bpp, bool* any) {
  const uint32_t n = length / bpp;
  *any = n != 0;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; ++i, p += bpp) sum += 299u * p[2] + 587u * p[1] + 114u * p[0];
  return n ? double(sum) / (1000.0 * n) : 0;
}

double endpoint_luma(uint16_t c) {
  return luma(((c >> 11) & 31) / 31.0 * 255.0, ((c >> 5) & 63) / 63.0 * 255.0, (c & 31) / 31.0 * 255.0);
}

// Mean over the blocks of their two endpoint colours' luma; the colour block starts
// `colour_at` bytes into each block.
double blocks_mean(const uint8_t* p, uint32_t length, uint32_t block, uint32_t colour_at, bool* any) {
  const uint32_t n = length / block;
  *any = n != 0;
  double sum = 0;
  for (uint32_t i = 0; i < n; ++i, p += block) {
    uint16_t c0, c1;
    memcpy(&c0, p + colour_at, 2);
    memcpy(&c1, p + colour_at + 2, 2);
    sum += (endpoint_luma(c0) + endpoint_luma(c1)) / 2.0;
  }
  return n ? sum / n : 0;
}

double mean_of_means() {
  if (!g_luma.count) return 0;
  double sum = 0;
  for (int i = 0; i < g_luma.count; ++i) sum += g_luma.entries[i].mean;
  return sum / g_luma.count;
}

void print_entry(const Entry& e, bool mark_black) {
  D3D8_INFO("          handle %-4u %4ux%-4u fmt %-3u  mean luma %6.2f%s\n", e.texture, e.width, e.height, e.format,
            e.mean, mark_black && e.mean < vd::d3d8::kTextureLumaBlack ? "   <- BLACK" : "");
}

}  // namespace

namespace vd::d3d8 {

void d3d8_texture_luma_note(uint32_t texture, uint32_t format, uint32_t width, uint32_t height, const void* bytes,
                            uint32_t length) {
  if (!set(ConfigOverride::VD_TEXTURE_LUMA)) return;
  if (!bytes || !length || !width || !height) return;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  bool any = false;
  double mean;
  if (format == kFmtR8G8B8)
    mean = pixels_mean(p, length, 3, &any);
  else if (format == kFmtA8R8G8B8 || format == kFmtX8R8G8B8)
    mean = pixels_mean(p, length, 4, &any);
  else if (format == kFmtDxt1)
    mean = blocks_mean(p, length, 8, 0, &any);
  else if (format == kFmtDxt2 || format == kFmtDxt3 || format == kFmtDxt4 || format == kFmtDxt5)
    mean = blocks_mean(p, length, 16, 8, &any);
  else {
    ++g_luma.unreadable;
    return;
  }
  // Less than one pixel or block: nothing to measure.
  if (!any) return;
  for (int i = 0; i < g_luma.count; ++i) {
    Entry& e = g_luma.entries[i];
    if (e.texture != texture) continue;
    e = {texture, format, width, height, mean};
    return;
  }
  if (g_luma.count == kTextureLumaMax) {
    ++g_luma.table_full;
    return;
  }
  g_luma.entries[g_luma.count++] = {texture, format, width, height, mean};
}

void d3d8_texture_luma_report() {
  if (!set(ConfigOverride::VD_TEXTURE_LUMA)) {
    D3D8_INFO("        texture brightness: NOT MEASURED -- the collector is off. It scans every level-0 upload, so it "
              "is armed with VD_TEXTURE_LUMA=1. This says NOTHING about the textures.\n");
    return;
  }
  int black = 0;
  for (int i = 0; i < g_luma.count; ++i)
    if (g_luma.entries[i].mean < kTextureLumaBlack) ++black;
  D3D8_INFO("        texture brightness: %d texture(s) measured%s, %lu upload(s) in a format this cannot read, mean "
            "luma %.1f; %d of them are effectively BLACK (mean luma < 8 of 255)\n",
            g_luma.count, g_luma.table_full ? " (TABLE FULL -- more exist)" : "", (unsigned long)g_luma.unreadable,
            mean_of_means(), black);
  if (!g_luma.count) {
    D3D8_INFO("          none measured -- either no texture was uploaded, or every one used a format this check "
              "cannot read. It says NOTHING about the textures.\n");
    return;
  }
  if (set(ConfigOverride::VD_TEXTURE_LUMA_ALL)) {
    for (int i = 0; i < g_luma.count; ++i) print_entry(g_luma.entries[i], false);
    return;
  }
  // The darkest first; of equal means, the earlier entry.
  bool listed[kTextureLumaMax] = {};
  for (int n = 0; n < kDarkestListed && n < g_luma.count; ++n) {
    int darkest = -1;
    for (int i = 0; i < g_luma.count; ++i)
      if (!listed[i] && (darkest < 0 || g_luma.entries[i].mean < g_luma.entries[darkest].mean)) darkest = i;
    listed[darkest] = true;
    print_entry(g_luma.entries[darkest], true);
  }
}

double d3d8_texture_luma_get_stats(D3D8TextureLumaStats* out) {
  const double mean = mean_of_means();
  if (out) *out = {uint32_t(g_luma.count), g_luma.unreadable, g_luma.table_full, mean};
  return mean;
}

void d3d8_texture_luma_reset_for_tests() { g_luma = {}; }

}  // namespace vd::d3d8
