// The guest path layer's bookkeeping: every open counted, the first open of each name
// listed, the replacement report, the scene gate, the optional trace and the end-of-run
// paragraph.
#include <cstdio>
#include <cstring>

#include "config/overrides.h"
#include "win32/paths/guest_paths.h"
#include "win32/paths/guest_paths_internal.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace {

// Keeps the running record of guest file opens and turns it into log lines. The k32_open_note
// function is the centre: it updates the counters, name tables and scene gate that
// k32_asset_report and k32_file_gate_open read later. The tables have fixed sizes and fill from
// the front, so only entries below their counts are valid. Trace output depends on one remembered
// switch, read on first use and then kept.
inline constexpr int kAssetNameMax = 1024;
inline constexpr int kReplacedNameMax = 64;
inline constexpr size_t kNameBytes = 96;
inline constexpr size_t kGeneratedRootMax = 511;

char g_generated_root[kGeneratedRootMax + 1];
unsigned long g_opens_total = 0;
unsigned long g_opens_failed = 0;
char g_asset[kAssetNameMax][kNameBytes];
int g_nasset = 0;
// Counts opens rather than names: a name that found the table full is never stored, so each
// further open of it adds one again.
unsigned long g_asset_over = 0;
char g_replaced_names[kReplacedNameMax][kNameBytes];
int g_nreplaced_names = 0;
unsigned long g_replaced = 0;
bool g_file_gate_hit = false;
int g_trace = -1;  // -1 until first read
bool g_banner = false;

// The slot must hold kNameBytes bytes. A longer name is cut, so a 100-byte name keeps its first 95
// bytes plus the terminator.
void copy_name(char* slot, const char* name) {
  size_t n = strnlen(name, kNameBytes - 1);
  memcpy(slot, name, n);
  slot[n] = '\0';
}

// The name is cut the same way as the stored ones before comparing, otherwise a long name would
// never match its own entry. Two names sharing their first 95 bytes therefore count as one, while
// spellings differing in case count as two.
bool listed(char (*names)[kNameBytes], int count, const char* name) {
  char cut[kNameBytes];
  copy_name(cut, name);
  for (int i = 0; i < count; ++i)
    if (strcmp(names[i], cut) == 0) return true;
  return false;
}

// Tries the needle at each start position, folding ASCII letters only. For "MENU" in
// "data\menu.dat" the start at index 5 runs i up to 4, the needle's length, and matches. The p[i]
// test stops a comparison at the end of the text.
bool contains_ignoring_case(const char* text, const char* needle) {
  size_t n = strlen(needle);
  for (const char* p = text; *p; ++p) {
    size_t i = 0;
    for (; i < n && p[i]; ++i) {
      char a = p[i], b = needle[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
      if (a != b) break;
    }
    if (i == n) return true;
  }
  // Reached with an empty needle only when the text is empty too; that still counts as a match.
  return n == 0;
}

// An empty value is treated as unset, so callers need only test for null.
const char* shot_after_file() {
  const char* v = vd::config::config_override_get(vd::config::ConfigOverride::VD_SHOT_AFTER_FILE);
  return v && *v ? v : nullptr;
}

}  // namespace

const char* vd::native::paths::generated_root() { return g_generated_root; }

// Copies the text, so the caller's buffer may go away afterwards; anything beyond 511 bytes is
// cut.
void k32_set_generated_assets(const char* directory) {
  if (!directory) {
    g_generated_root[0] = '\0';
    return;
  }
  size_t n = strnlen(directory, kGeneratedRootMax);
  memcpy(g_generated_root, directory, n);
  g_generated_root[n] = '\0';
}

int k32_file_tracing() {
  // A host without the runtime variables (a tool, a test) traces nothing.
  if (g_trace < 0) g_trace = tarsel::cvar::find("files") && tarsel_cvar_flag("files", 0) ? 1 : 0;
  return g_trace;
}

void k32_file_trace(const char* operation, const char* guest_path, const char* host_path, const char* result) {
  if (!k32_file_tracing()) return;
  if (!g_banner) {
    g_banner = true;
    vd_log_info("[FILE] tracing file operations (files=1). What this DOES show: every CreateFile-family call with "
                "its answer, and the FIRST open of each distinct name from any path including the CRT's fopen. What "
                "it does NOT show: repeat opens of a name already listed. Totals are in the shutdown report.\n");
  }
  vd_log_info("[FILE] %-18s \"%s\"\n         -> \"%s\"  %s\n", operation ? operation : "?",
              guest_path ? guest_path : "(null)", host_path ? host_path : "(null)", result ? result : "");
}

// The totals are raised before the null check, so an open with a null name is counted but neither
// listed nor passed to the save trace.
void k32_open_note(const char* guest_path, int succeeded, int replaced, const char* host_path) {
  ++g_opens_total;
  if (!succeeded) ++g_opens_failed;
  if (!guest_path) return;
  // The gate latches: once hit, it is not tested again. A failed open can open it too, since only
  // the name is compared.
  if (!g_file_gate_hit) {
    if (const char* gate = shot_after_file()) {
      if (contains_ignoring_case(guest_path, gate)) {
        g_file_gate_hit = true;
        vd_log_info("[FILE] VD_SHOT_AFTER_FILE=\"%s\" matched \"%s\" -- the scene gate is now OPEN.\n", gate,
                    guest_path);
      }
    }
  }
  // Failed opens are listed as well, and the name is stored whether or not tracing is on, so the
  // final report can print it.
  if (!listed(g_asset, g_nasset, guest_path)) {
    if (g_nasset < kAssetNameMax) {
      copy_name(g_asset[g_nasset++], guest_path);
      if (k32_file_tracing())
        vd_log_info("[FILE] first open of \"%s\"\n       -> \"%s\"%s\n", guest_path, host_path ? host_path : "(null)",
                    succeeded ? "" : "  -- NOT FOUND");
    } else {
      ++g_asset_over;
    }
  }
  // Must stay ahead of the replacement block, whose early return would otherwise hide repeat opens
  // of replaced files from the save trace.
  vd::save::save_trace_asset_open(guest_path, succeeded);
  if (succeeded && replaced) {
    if (listed(g_replaced_names, g_nreplaced_names, guest_path)) return;
    if (g_nreplaced_names < kReplacedNameMax) copy_name(g_replaced_names[g_nreplaced_names++], guest_path);
    ++g_replaced;
    vd_log_info("assets: REPLACED \"%s\" with %s\n", guest_path, host_path ? host_path : "(null)");
  }
}

int k32_file_gate_open() { return shot_after_file() ? (g_file_gate_hit ? 1 : 0) : 1; }

void k32_asset_report() {
  vd_log_info("  files: %lu open call(s) over %d distinct name(s)%s; %lu failed\n", g_opens_total, g_nasset,
              g_asset_over ? " (the name table is FULL -- some are not listed)" : "", g_opens_failed);
  unsigned long listings = 0, hits = 0, misses = 0;
  host_dir_cache_stats(&listings, &hits, &misses);
  vd_log_info("         path components resolved from %lu cached directory listing(s): %lu from memory, %lu had to "
              "enumerate\n",
              listings, hits, misses);
  if (const char* assets = vd::config::config_override_get(vd::config::ConfigOverride::VD_ASSETS)) {
    vd_log_info("         VD_ASSETS=%s -- %lu name(s) were replaced from it%s\n", assets, g_replaced,
                g_replaced ? "" : ". NONE: nothing the game opened had a counterpart there, so this run drew the "
                                  "shipped assets");
  }
  if (!k32_file_tracing()) {
    vd_log_info("         set VD_FILES=1 to list them as they are opened.\n");
  } else {
    for (int i = 0; i < g_nasset; ++i) vd_log_info("         %s\n", g_asset[i]);
  }
}

void vd::native::guest_paths_reset_for_tests() {
  paths::cache_clear();
  paths::cache_reset_counters();
  g_generated_root[0] = '\0';
  g_opens_total = g_opens_failed = g_asset_over = g_replaced = 0;
  // Zeroing the counts is enough to empty both tables; the old text stays behind but is no longer
  // looked at.
  g_nasset = g_nreplaced_names = 0;
  g_file_gate_hit = false;
  // Set to 0 rather than -1, so the "files" variable is not read again and tracing stays off until
  // a test turns it on.
  g_trace = 0;
  g_banner = false;
}

void vd::native::guest_paths_set_tracing_for_tests(bool on) { g_trace = on ? 1 : 0; }
