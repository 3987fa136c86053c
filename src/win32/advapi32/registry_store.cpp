// The emulated registry's store, its file "registry.txt" and the journal beside it.
#include "win32/advapi32/registry_store.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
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
constexpr int kLineChars = 2047;
constexpr size_t kPathMax = 1024;
constexpr char kHeader[] =
    "# vdnative registry. One value per line:\n#   <path>|<value name>|<type>|<hex bytes>\n"
    "# Delete this file to reset the game's stored settings.\n";
// Journal records beyond twice the number of values that make a fold worth its rewrite.
constexpr size_t kFoldSlack = 1024;
// More than any journal that is folded as it grows; the rest of a bigger one is not read.
constexpr size_t kJournalReadMax = size_t(256) << 20;
constexpr size_t kLostNamesTracked = 4096;
constexpr unsigned long kFailuresLogged = 8;

// Win32 errors a failed write answers.
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorWriteProtect = 19;
constexpr uint32_t kErrorWriteFault = 29;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorFileTooLarge = 223;

std::deque<RegValue> g_val;
bool g_loaded = false;
bool g_dirty = false;  // registry.txt is behind the memory store
bool g_path_made = false;
bool g_no_dir_reported = false;
bool g_rewrite_reported = false;
char g_path[kPathMax];
char g_journal[kPathMax + sizeof kRegJournalName];
RegCounters g_counters;
RegDiskState g_disk;
int g_journal_fd = -1;
bool g_dir_synced = false;     // the journal's name is on the disk
size_t g_journal_records = 0;  // records in the journal that the file may lack
bool g_journal_torn = false;   // the journal does not end with a record's end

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

uint32_t crc32(const char* bytes, size_t n) {
  static uint32_t table[256];
  static bool made = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)made;
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ static_cast<uint8_t>(bytes[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

enum class Line { skip, value, garbage };

// One line of the file (its line end is cut off here): a comment or empty line, a value,
// or a line that holds none (fewer than three '|').
Line parse_value(char* line, RegValue* v) {
  size_t n = strlen(line);
  while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
  if (n == 0 || line[0] == '#') return Line::skip;
  char* bar1 = strchr(line, '|');
  char* bar2 = bar1 ? strchr(bar1 + 1, '|') : nullptr;
  char* bar3 = bar2 ? strchr(bar2 + 1, '|') : nullptr;
  if (!bar3) return Line::garbage;
  memset(v, 0, sizeof *v);
  v->in_use = 1;
  copy_cut(v->key, sizeof v->key, line, static_cast<size_t>(bar1 - line));
  copy_cut(v->name, sizeof v->name, bar1 + 1, static_cast<size_t>(bar2 - bar1 - 1));
  std::string type(bar2 + 1, static_cast<size_t>(bar3 - bar2 - 1));
  v->type = static_cast<uint32_t>(strtoul(type.c_str(), nullptr, 10));
  const char* hex = bar3 + 1;
  while (v->length < kRegDataMax) {
    int hi = hex_digit(hex[0]);
    int lo = hi < 0 ? -1 : hex_digit(hex[1]);
    if (hi < 0 || lo < 0) break;
    v->data[v->length++] = static_cast<uint8_t>(hi * 16 + lo);
    hex += 2;
  }
  return Line::value;
}

// A value as a line of the file, without its line end.
std::string format_value(const RegValue& v) {
  std::string out;
  out.reserve(strlen(v.key) + strlen(v.name) + 16 + 2 * v.length);
  out += v.key;
  out += '|';
  out += v.name;
  out += '|';
  out += std::to_string(v.type);
  out += '|';
  static const char kHex[] = "0123456789abcdef";
  for (uint32_t i = 0; i < v.length; ++i) {
    out += kHex[v.data[i] >> 4];
    out += kHex[v.data[i] & 15];
  }
  return out;
}

bool write_all(FILE* f) {
  if (fputs(kHeader, f) == EOF) return false;
  for (const RegValue& v : g_val) {
    if (!v.in_use) continue;
    std::string line = format_value(v);
    line += '\n';
    if (fwrite(line.data(), 1, line.size(), f) != line.size()) return false;
  }
  return fflush(f) == 0 && fsync(fileno(f)) == 0;
}

void store_value(const RegValue& v) {
  RegValue* into = advapi32_store_put(v.key, v.name);
  into->type = v.type;
  into->length = v.length;
  memcpy(into->data, v.data, sizeof into->data);
}

void load_file(const char* path) {
  FILE* f = vd_fopen_regular(path);
  if (!f) {
    if (errno != ENOENT)
      vd_log_warn("advapi32: \"%s\" is not read (%s); the registry starts empty.\n", path,
                  vd_open_regular_error(errno));
    return;
  }
  char line[kLineMax];
  int garbage = 0;
  bool continuation = false;  // the rest of a line too long to be one
  while (fgets(line, sizeof line, f)) {
    bool complete = strchr(line, '\n') != nullptr || feof(f);
    if (!continuation && complete) {
      RegValue v;
      Line kind = parse_value(line, &v);
      if (kind == Line::value) g_val.push_back(v);
      if (kind == Line::garbage) ++garbage;
    } else if (!continuation) {
      ++garbage;
    }
    continuation = !complete;
  }
  fclose(f);
  if (garbage > 0) {
    vd_log_warn("advapi32: \"%s\" has %d line(s) that hold no value (fewer than three '|', or longer than %d "
                "characters); they are ignored, and the next save drops them.\n",
                path, garbage, kLineChars);
    g_dirty = true;
  }
}

// One journal record: the checksum, a space and a line of the file.
bool replay_record(const char* record, size_t n) {
  if (n < 10 || record[8] != ' ' || n - 9 >= kLineMax) return false;
  uint32_t crc = 0;
  for (int i = 0; i < 8; ++i) {
    int d = hex_digit(record[i]);
    if (d < 0) return false;
    crc = crc << 4 | static_cast<uint32_t>(d);
  }
  if (crc32(record + 9, n - 9) != crc) return false;
  char line[kLineMax];
  memcpy(line, record + 9, n - 9);
  line[n - 9] = 0;
  RegValue v;
  if (parse_value(line, &v) != Line::value) return false;
  store_value(v);
  return true;
}

void load_journal() {
  int fd = vd_open_regular(g_journal, 0);
  if (fd < 0) {
    if (errno != ENOENT)
      vd_log_warn("advapi32: the registry journal \"%s\" is not read (%s).\n", g_journal, vd_open_regular_error(errno));
    return;
  }
  std::string text;
  char chunk[65536];
  ssize_t got;
  while (text.size() < kJournalReadMax && (got = read(fd, chunk, sizeof chunk)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  if (text.empty()) return;
  int dropped = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {  // a record cut short: the run ended while writing it
      ++dropped;
      g_journal_torn = true;
      break;
    }
    if (end > at && !replay_record(text.data() + at, end - at)) ++dropped;
    ++g_journal_records;
    at = end + 1;
  }
  if (dropped > 0)
    vd_log_warn("advapi32: %d record(s) of the registry journal \"%s\" are cut short or damaged (a run ended while "
                "writing one, or the file was changed); they are dropped.\n",
                dropped, g_journal);
  g_dirty = true;
}

// Opens the journal for appending, made when missing; 0 or the errno.
int journal_open() {
  if (g_journal_fd >= 0) return 0;
  int fd = open(g_journal, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return e;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (!g_dir_synced) {
    // The journal's own name must reach the disk too, once.
    std::string dir(g_journal);
    dir.resize(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    int d = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
      if (fsync(d) == 0) g_dir_synced = true;
      close(d);
    }
  }
  g_journal_fd = fd;
  return 0;
}

// Appends one record and starts its write-back to the disk; 0 or the errno. A failed append takes
// back what of the record reached the file, so that the next record starts a line of its
// own (where that fails too, the next record starts with a line end).
int journal_append(const RegValue& v) {
  if (int e = journal_open()) return e;
  std::string payload = format_value(v);
  char crc[16];
  snprintf(crc, sizeof crc, "%08x ", crc32(payload.data(), payload.size()));
  std::string record = g_journal_torn ? "\n" : "";
  record += crc;
  record += payload;
  record += '\n';
  struct stat st;
  off_t before = fstat(g_journal_fd, &st) == 0 ? st.st_size : -1;
  size_t done = 0;
  int error = 0;
  while (done < record.size()) {
    ssize_t n = write(g_journal_fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The record is the kernel's now, whatever becomes of this process; the write-back is
  // started rather than waited for (the fold and the exit wait for it).
  if (error == 0 && before >= 0)
    sync_file_range(g_journal_fd, before, static_cast<off_t>(record.size()), SYNC_FILE_RANGE_WRITE);
  if (error != 0) {
    if (done > 0 && (before < 0 || ftruncate(g_journal_fd, before) != 0)) g_journal_torn = true;
    return error;
  }
  g_journal_torn = false;
  ++g_journal_records;
  return 0;
}

// The file holds every value now: the journal starts again, empty.
void journal_clear() {
  if (g_journal_fd >= 0) {
    if (ftruncate(g_journal_fd, 0) == 0) fdatasync(g_journal_fd);
  } else {
    unlink(g_journal);
  }
  g_journal_records = 0;
  g_journal_torn = false;
}

std::string loss_name(const RegValue& v) {
  return std::string(v.key) + "|" + (advapi32_is_key_marker(v) ? "(the key itself)" : v.name);
}

void remember_loss(const RegValue& v, int error) {
  ++g_counters.failed;
  g_disk.lost_errno = error;
  std::string what = loss_name(v);
  for (const std::string& s : g_disk.lost)
    if (s == what) return;
  if (g_disk.lost.size() < kLostNamesTracked) g_disk.lost.push_back(what);
  else ++g_disk.lost_more;
}

// A value written after an earlier write of it was refused is no longer lost.
void forget_loss(const RegValue& v) {
  if (g_disk.lost.empty()) return;
  std::string what = loss_name(v);
  for (size_t i = 0; i < g_disk.lost.size(); ++i)
    if (g_disk.lost[i] == what) {
      g_disk.lost.erase(g_disk.lost.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

}  // namespace

const char* advapi32_store_path() {
  if (!g_path_made) {
    g_path_made = true;
    const char* dir = save_dir();
    if (dir[0] == 0 || snprintf(g_path, sizeof g_path, "%s/registry.txt", dir) >= static_cast<int>(sizeof g_path)) {
      g_path[0] = 0;
      g_journal[0] = 0;
    } else {
      snprintf(g_journal, sizeof g_journal, "%s/%s", dir, kRegJournalName);
    }
  }
  return g_path;
}

const char* advapi32_journal_path() {
  advapi32_store_path();
  return g_journal;
}

void advapi32_store_load() {
  if (g_loaded) return;
  g_loaded = true;
  const char* path = advapi32_store_path();
  if (path[0] == 0) return;
  load_file(path);
  load_journal();
  // What the journal held (and lines to drop) go into the file at once.
  advapi32_store_save();
}

void advapi32_store_save() {
  if (!g_dirty) return;
  const char* path = advapi32_store_path();
  if (path[0] == 0) {
    g_disk.memory_only = true;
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
  int error = f ? 0 : errno;
  bool ok = f && write_all(f);
  if (f && !ok) error = errno;
  if (f && fclose(f) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && vd_replace_file(temp, path) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    if (f) unlink(temp);
    g_disk.file_behind = true;
    if (!g_rewrite_reported) {
      g_rewrite_reported = true;
      if (g_journal_records > 0)
        vd_log_error("advapi32: cannot rewrite \"%s\" (%s); the values written since are kept in its journal \"%s\", "
                     "which the next save folds in.\n",
                     path, strerror(error), g_journal);
      else
        vd_log_error("advapi32: cannot rewrite \"%s\" (%s); it keeps the version it has.\n", path, strerror(error));
    }
    return;
  }
  g_dirty = false;
  g_disk.file_behind = false;
  journal_clear();
}

void advapi32_store_close() {
  if (g_journal_fd < 0) return;
  struct stat st;
  bool empty = fstat(g_journal_fd, &st) == 0 && st.st_size == 0 && !g_dirty;
  if (!empty) fdatasync(g_journal_fd);
  close(g_journal_fd);
  g_journal_fd = -1;
  if (empty) unlink(g_journal);
}

uint32_t advapi32_store_commit(RegValue* value, const RegValue& before, bool count_write) {
  const char* path = advapi32_store_path();
  if (path[0] == 0) {
    // Memory only (said once): the value lives for this run.
    if (count_write) ++g_counters.writes;
    g_dirty = true;
    advapi32_store_save();
    return 0;
  }
  if (int error = journal_append(*value)) {
    RegValue refused = *value;
    *value = before;
    remember_loss(refused, error);
    uint32_t answer = advapi32_write_error(error);
    if (g_counters.failed <= kFailuresLogged)
      vd_log_error("advapi32: cannot write \"%s|%s\" to \"%s\" (%s) -- the call fails with error %u and the value is "
                   "NOT stored%s.\n",
                   refused.key, advapi32_is_key_marker(refused) ? "(the key itself)" : refused.name, g_journal,
                   strerror(error), answer,
                   g_counters.failed == kFailuresLogged ? "; further refusals are counted in the exit report" : "");
    return answer;
  }
  forget_loss(*value);
  if (count_write) ++g_counters.writes;
  g_dirty = true;
  // The journal is folded in once it is much longer than the store it describes, so that
  // neither it nor the next load grows without bound.
  if (g_journal_records > kFoldSlack + 2 * g_val.size()) advapi32_store_save();
  return 0;
}

const RegDiskState& advapi32_store_disk_state() { return g_disk; }

uint32_t advapi32_write_error(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case EFBIG: return kErrorFileTooLarge;
    case EROFS: return kErrorWriteProtect;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EINVAL:
    case ELOOP: return kErrorAccessDenied;
    case ENOENT:
    case ENOTDIR: return kErrorPathNotFound;
    default: return kErrorWriteFault;
  }
}

bool advapi32_key_equal(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

RegValue* advapi32_store_find(const char* key_path, const char* name) {
  for (RegValue& v : g_val)
    if (v.in_use && advapi32_key_equal(v.key, key_path) && strcmp(v.name, name) == 0) return &v;
  return nullptr;
}

RegValue* advapi32_store_put(const char* key_path, const char* name, RegValue* before) {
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
      memset(v, 0, sizeof *v);
    }
    if (before) *before = *v;
    memset(v, 0, sizeof *v);
    v->in_use = 1;
    copy_cut(v->key, sizeof v->key, key_path, strlen(key_path));
    copy_cut(v->name, sizeof v->name, name, strlen(name));
  } else if (before) {
    *before = *v;
  }
  return v;
}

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
  RegValue before;
  RegValue* v = advapi32_store_put(key_path, name, &before);
  v->type = kRegSz;
  v->length = static_cast<uint32_t>(n);
  memcpy(v->data, text, n);
  return advapi32_store_commit(v, before, true) == 0 ? 1 : 0;
}

void advapi32_store_reset_for_tests(const char* path) {
  if (g_journal_fd >= 0) close(g_journal_fd);
  g_journal_fd = -1;
  g_dir_synced = false;
  g_journal_records = 0;
  g_journal_torn = false;
  g_val.clear();
  g_loaded = false;
  g_dirty = false;
  g_no_dir_reported = false;
  g_rewrite_reported = false;
  g_counters = RegCounters{};
  g_disk = RegDiskState{};
  g_path_made = true;
  snprintf(g_path, sizeof g_path, "%s", path ? path : "");
  std::string dir(g_path);
  size_t slash = dir.rfind('/');
  if (g_path[0] == 0)
    g_journal[0] = 0;
  else
    snprintf(g_journal, sizeof g_journal, "%s/%s", slash == std::string::npos ? "." : dir.substr(0, slash).c_str(),
             kRegJournalName);
}

}  // namespace vd::native
