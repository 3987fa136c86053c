// The emulated registry's store and its file "registry.txt".
#include "win32/advapi32/registry_store.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "config/save_dir.h"
#include "tarsel/log.h"
#include "tarsel/platform.h"

namespace vd::native {
namespace {

constexpr size_t kLineMax = 2049;  // 2047 characters, the line end and the NUL
constexpr size_t kPathMax = 1024;
constexpr char kHeader[] =
    "# vdnative registry. One value per line:\n#   <path>|<value name>|<type>|<hex bytes>\n"
    "# Delete this file to reset the game's stored settings.\n";

std::deque<RegValue> g_val;
bool g_loaded = false;
bool g_dirty = false;
bool g_path_made = false;
bool g_no_dir_reported = false;
char g_path[kPathMax];
RegCounters g_counters;

void copy_cut(char* dst, size_t cap, const char* src, size_t n) {
  if (n > cap - 1) n = cap - 1;
  memcpy(dst, src, n);
  dst[n] = 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void parse_line(char* line) {
  size_t n = strlen(line);
  while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
  if (n == 0 || line[0] == '#') return;
  char* bar1 = strchr(line, '|');
  char* bar2 = bar1 ? strchr(bar1 + 1, '|') : nullptr;
  char* bar3 = bar2 ? strchr(bar2 + 1, '|') : nullptr;
  if (!bar3) return;
  RegValue v;
  memset(&v, 0, sizeof v);
  v.in_use = 1;
  copy_cut(v.key, sizeof v.key, line, static_cast<size_t>(bar1 - line));
  copy_cut(v.name, sizeof v.name, bar1 + 1, static_cast<size_t>(bar2 - bar1 - 1));
  std::string type(bar2 + 1, static_cast<size_t>(bar3 - bar2 - 1));
  v.type = static_cast<uint32_t>(strtoul(type.c_str(), nullptr, 10));
  const char* hex = bar3 + 1;
  while (v.length < kRegDataMax) {
    int hi = hex_digit(hex[0]);
    int lo = hi < 0 ? -1 : hex_digit(hex[1]);
    if (hi < 0 || lo < 0) break;
    v.data[v.length++] = static_cast<uint8_t>(hi * 16 + lo);
    hex += 2;
  }
  g_val.push_back(v);
}

bool write_all(FILE* f) {
  if (fputs(kHeader, f) == EOF) return false;
  for (const RegValue& v : g_val) {
    if (!v.in_use) continue;
    if (fprintf(f, "%s|%s|%u|", v.key, v.name, v.type) < 0) return false;
    for (uint32_t i = 0; i < v.length; ++i)
      if (fprintf(f, "%02x", v.data[i]) < 0) return false;
    if (fputc('\n', f) == EOF) return false;
  }
  return fflush(f) == 0 && fsync(fileno(f)) == 0;
}

}  // namespace

const char* advapi32_store_path() {
  if (!g_path_made) {
    g_path_made = true;
    const char* dir = save_dir();
    if (dir[0] == 0 || snprintf(g_path, sizeof g_path, "%s/registry.txt", dir) >= static_cast<int>(sizeof g_path))
      g_path[0] = 0;
  }
  return g_path;
}

void advapi32_store_load() {
  if (g_loaded) return;
  g_loaded = true;
  const char* path = advapi32_store_path();
  if (path[0] == 0) return;
  FILE* f = vd_fopen_regular(path);
  if (!f) {
    if (errno != ENOENT)
      vd_log_warn("advapi32: \"%s\" is not read (%s); the registry starts empty.\n", path,
                  vd_open_regular_error(errno));
    return;
  }
  char line[kLineMax];
  bool continuation = false;  // the rest of a line too long to be one
  while (fgets(line, sizeof line, f)) {
    bool complete = strchr(line, '\n') != nullptr || feof(f);
    if (!continuation && complete) parse_line(line);
    continuation = !complete;
  }
  fclose(f);
}

void advapi32_store_save() {
  if (!g_dirty) return;
  const char* path = advapi32_store_path();
  if (path[0] == 0) {
    if (!g_no_dir_reported) {
      g_no_dir_reported = true;
      vd_log_error("advapi32: there is no save directory, so the registry lives in memory only -- everything the "
                   "game put in the registry this run is LOST at exit.\n");
    }
    return;
  }
  // A name of its own beside the file, so that two runs sharing the save directory never
  // write into one temporary file; the rename makes one whole version the file at rest.
  char temp[kPathMax + 8];
  FILE* f = vd_create_sibling_temporary(path, temp, sizeof temp);
  bool ok = f && write_all(f);
  if (f && fclose(f) != 0) ok = false;
  if (ok && vd_replace_file(temp, path) != 0) ok = false;
  if (!ok) {
    if (f) unlink(temp);
    vd_log_error("advapi32: cannot write \"%s\" -- everything the game put in the registry this run is LOST at exit.\n",
                 path);
    return;
  }
  g_dirty = false;
}

bool advapi32_key_equal(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

RegValue* advapi32_store_find(const char* key_path, const char* name) {
  for (RegValue& v : g_val)
    if (v.in_use && advapi32_key_equal(v.key, key_path) && strcmp(v.name, name) == 0) return &v;
  return nullptr;
}

RegValue* advapi32_store_put(const char* key_path, const char* name) {
  RegValue* v = advapi32_store_find(key_path, name);
  if (!v) {
    for (RegValue& free_one : g_val)
      if (!free_one.in_use) {
        v = &free_one;
        break;
      }
    if (!v) {
      g_val.emplace_back();
      v = &g_val.back();
    }
    memset(v, 0, sizeof *v);
    v->in_use = 1;
    copy_cut(v->key, sizeof v->key, key_path, strlen(key_path));
    copy_cut(v->name, sizeof v->name, name, strlen(name));
  }
  return v;
}

void advapi32_store_note_write() {
  ++g_counters.writes;
  g_dirty = true;
}

void advapi32_store_mark_dirty() { g_dirty = true; }

size_t advapi32_store_size() { return g_val.size(); }
RegValue* advapi32_store_at(size_t index) { return index < g_val.size() ? &g_val[index] : nullptr; }

bool advapi32_is_key_marker(const RegValue& value) { return strcmp(value.name, kRegKeyMarkerName) == 0; }

bool advapi32_key_exists(const char* key_path) {
  size_t n = strlen(key_path);
  for (const RegValue& v : g_val) {
    if (!v.in_use) continue;
    if (strncasecmp(v.key, key_path, n) == 0 && (v.key[n] == 0 || v.key[n] == '\\')) return true;
  }
  return false;
}

RegCounters& advapi32_counters() { return g_counters; }

int advapi32_host_get_string(const char* key_path, const char* name, char* buffer, int size) {
  if (!key_path || !name || !buffer || size <= 0) return 0;
  advapi32_store_load();
  const RegValue* v = advapi32_store_find(key_path, name);
  if (!v || v->type != kRegSz || v->length >= static_cast<uint32_t>(size)) return 0;
  memcpy(buffer, v->data, v->length);
  buffer[v->length] = 0;
  return 1;
}

int advapi32_host_set_string(const char* key_path, const char* name, const char* text) {
  if (!key_path || !name || !text) return 0;
  advapi32_store_load();
  size_t n = strlen(text);
  if (n >= kRegDataMax) {
    vd_log_error("advapi32: host publication of \"%s|%s\" is %d bytes and this store holds %d -- REFUSED.\n", key_path,
                 name, static_cast<int>(n), static_cast<int>(kRegDataMax));
    return 0;
  }
  RegValue* v = advapi32_store_put(key_path, name);
  v->type = kRegSz;
  v->length = static_cast<uint32_t>(n);
  memcpy(v->data, text, n);
  advapi32_store_note_write();
  advapi32_store_save();
  return 1;
}

void advapi32_store_reset_for_tests(const char* path) {
  g_val.clear();
  g_loaded = false;
  g_dirty = false;
  g_no_dir_reported = false;
  g_counters = RegCounters{};
  g_path_made = true;
  snprintf(g_path, sizeof g_path, "%s", path ? path : "");
}

}  // namespace vd::native
