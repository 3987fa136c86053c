// The movie probe: a diagnostic that follows each decoded movie frame into the game's padded
// image and on into its Direct3D 8 texture upload, row by row. Active only while
// VD_FMV_PROBE names a substring of the loaded movie's name.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/overrides.h"
#include "movie/fmv_player.h"
#include "tarsel/log.h"

namespace vd::media {

namespace {

// Keeps a packed copy of the newest decoded frame and compares later images with it row by row. A
// frame moves through three steps: fmv_probe_decoded stores it under a new sequence number,
// fmv_probe_padded marks that number verified when no row differs, and fmv_probe_upload looks at
// textures only while the verified number is the current one. The state is one global record,
// which fmv_probe_begin and fmv_probe_end both reset.
constexpr size_t kProbeNameMax = 95;

struct MovieProbe {
  int active = 0;
  char name[kProbeNameMax + 1] = {};
  std::vector<uint8_t> rows;  // width x 4 bytes per row, height rows
  int width = 0;
  int height = 0;
  unsigned long sequence = 0;
  unsigned long verified = 0;  // the sequence last seen intact in the game's image, 0 none
  FmvProbeStats stats{};
};

MovieProbe g_probe;

// Doubles from 1, so 640 gives 1024, 512 stays 512 and zero or less gives 1. The stop at 1 << 30
// keeps the shift from overflowing an int.
int power_of_two_at_least(int v) {
  int p = 1;
  while (p < v && p < (1 << 30)) p <<= 1;
  return p;
}

// Rows of the saved frame that differ from the image at `pixels`, rows `pitch` apart.
unsigned long mismatched_rows(const uint8_t* pixels, size_t pitch) {
  // Only the visible width is compared, never the padding: at 640 wide with a pitch of 4096, 2560
  // bytes count and 1536 are skipped. Callers must first check that the pitch and row count cover
  // the saved frame.
  size_t row = size_t(g_probe.width) * 4;
  unsigned long bad = 0;
  for (int y = 0; y < g_probe.height; ++y)
    if (memcmp(pixels + size_t(y) * pitch, g_probe.rows.data() + size_t(y) * row, row) != 0) ++bad;
  return bad;
}

}  // namespace

void fmv_probe_begin(const char* movie_name) {
  // The reset comes before the name test, so a movie that does not match also drops the previous
  // movie's rows and counts.
  g_probe = MovieProbe{};
  const char* wanted = vd::config::config_override_get(vd::config::ConfigOverride::VD_FMV_PROBE);
  if (!wanted || !wanted[0] || !movie_name || !strstr(movie_name, wanted)) return;
  g_probe.active = 1;
  // A longer name is cut at 95 characters; the zeroed buffer keeps its last byte as terminator.
  strncpy(g_probe.name, movie_name, kProbeNameMax);
  vd_log_info("movie probe: tracing decoded -> padded qvImage -> D3D8 upload rows for '%s'", g_probe.name);
}

void fmv_probe_decoded(const void* pixels, int width, int height, size_t pitch) {
  if (!g_probe.active || !pixels || width <= 0 || height <= 0 || pitch < size_t(width) * 4) return;
  size_t row = size_t(width) * 4;
  g_probe.rows.resize(row * size_t(height));
  for (int y = 0; y < height; ++y)
    memcpy(g_probe.rows.data() + size_t(y) * row, static_cast<const uint8_t*>(pixels) + size_t(y) * pitch, row);
  g_probe.width = width;
  g_probe.height = height;
  g_probe.sequence++;
  g_probe.stats.decoded++;
  // A new frame cancels the earlier verification, so uploads are ignored until this frame is seen
  // intact in the padded image.
  g_probe.verified = 0;
}

void fmv_probe_padded(const void* pixels, size_t bytes, size_t pitch) {
  if (!g_probe.active || g_probe.rows.empty() || !pixels) return;
  // Saved rows imply a positive width, so the pitch test also rules out a division by zero.
  if (pitch < size_t(g_probe.width) * 4 || bytes / pitch < size_t(g_probe.height)) return;
  unsigned long bad = mismatched_rows(static_cast<const uint8_t*>(pixels), pitch);
  g_probe.stats.padded_checks++;
  g_probe.stats.padded_mismatched_rows += bad;
  if (bad == 0) g_probe.verified = g_probe.sequence;
}

void fmv_probe_upload(const void* pixels, size_t bytes, int texture_width, int texture_height, size_t pitch) {
  if (!g_probe.active || g_probe.rows.empty() || !pixels || g_probe.verified == 0 ||
      g_probe.verified != g_probe.sequence)
    return;
  int tw = power_of_two_at_least(g_probe.width);
  int th = power_of_two_at_least(g_probe.height);
  // A 640x480 movie needs a 1024x512 texture with a pitch of 4096 and at least 2097152 bytes.
  if (texture_width != tw || texture_height != th || pitch != size_t(tw) * 4 || bytes / pitch < size_t(th)) return;
  unsigned long bad = mismatched_rows(static_cast<const uint8_t*>(pixels), pitch);
  g_probe.stats.upload_candidates++;
  g_probe.stats.upload_mismatched_rows += bad;
  if (bad != 0) return;
  g_probe.stats.exact_uploads++;
  // Uploading one frame twice adds two exact uploads but one chain. Sequences start at 1, so 0
  // means no chain yet.
  if (g_probe.sequence != g_probe.stats.last_chain_sequence) {
    g_probe.stats.complete_chains++;
    g_probe.stats.last_chain_sequence = g_probe.sequence;
  }
}

void fmv_probe_get_stats(FmvProbeStats* out) {
  if (out) *out = g_probe.stats;
}

int fmv_probe_active() { return g_probe.active; }

void fmv_probe_report() {
  if (!g_probe.active) return;
  const FmvProbeStats& s = g_probe.stats;
  vd_log_info("movie probe: '%s': %lu decoded, %lu padded check(s) / %lu mismatched row(s), %lu upload candidate(s) "
              "/ %lu exact / %lu mismatched row(s), %lu complete frame chain(s)",
              g_probe.name, s.decoded, s.padded_checks, s.padded_mismatched_rows, s.upload_candidates,
              s.exact_uploads, s.upload_mismatched_rows, s.complete_chains);
}

void fmv_probe_end() {
  // Must come before the reset, which clears the name and the counts it prints.
  fmv_probe_report();
  g_probe = MovieProbe{};
}

}  // namespace vd::media
