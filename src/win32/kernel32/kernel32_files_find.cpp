// KERNEL32 directory searches: FindFirstFileA, FindNextFileA, FindClose, with Windows
// wildcards and WIN32_FIND_DATAA as the guest lays it out.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cpu/cpu.h"
#include "win32/paths/guest_paths.h"
#include "win32/paths/guest_paths_internal.h"
#include "win32/kernel32/kernel32_files.h"
#include "win32/kernel32/kernel32_handles.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

using namespace vd::native;

namespace {

// Runs a guest directory search over a host directory stream. FindFirstFileA splits the pattern
// into directory and leaf, keeps both with the open DIR in a handle record, and fetches the first
// entry; FindNextFileA continues from where that stream stands. Both use next_match, which filters
// entries by wildcard and base directory and writes the find data to the guest. The handle and its
// stream live until close_search, called by FindClose or when the first fetch finds nothing.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorNoMoreFiles = 18;
inline constexpr size_t kPatternInputMax = 1023;

// WIN32_FIND_DATAA.
inline constexpr uint32_t kFindDataSize = 320;
inline constexpr uint32_t kFdAttributes = 0;
// Each of the three times is a FILETIME of 8 bytes, which gives the offsets 4, 12 and 20 and puts
// the sizes at 28.
inline constexpr uint32_t kFdCreation = 4;
inline constexpr uint32_t kFdLastAccess = 12;
inline constexpr uint32_t kFdLastWrite = 20;
inline constexpr uint32_t kFdSizeHigh = 28;
inline constexpr uint32_t kFdSizeLow = 32;
// Two reserved words at 36 and 40 lie between the sizes and the name. The name field then ends at
// 44 + 260 = 304, where the alternate name begins.
inline constexpr uint32_t kFdName = 44;
inline constexpr uint32_t kFdNameMax = 260;  // with its NUL
inline constexpr uint32_t kFdAlternateName = 304;

// The Unix epoch expressed as a FILETIME, which counts steps of 100 ns from 1601.
inline constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ull;

// The base each open search's directory lies below, by handle.
std::string g_find_base[kHandleMax];

uint64_t filetime(time_t seconds) {
  // Second 1 gives 116444736010000000. Times before 1970 work too: the negative value wraps as
  // unsigned and the addition brings it back into range.
  return static_cast<uint64_t>(static_cast<int64_t>(seconds)) * 10000000ull + kFiletimeUnixEpoch;
}

bool match_from(const char* p, const char* n) {
  while (*p) {
    if (*p == '*') {
      if (p[1] == '\0') return true;
      // Lets the star swallow ever more characters and tries the rest of the pattern at each
      // position. Only non-empty remainders are tried here; the empty one is dealt with after the
      // loop.
      for (const char* s = n; *s; ++s)
        if (match_from(p + 1, s)) return true;
      // A closing "*.*" also accepts names without a dot, as Windows does: "a*.*" matches "abc".
      if (strcmp(p, "*.*") == 0) return true;
      // With the name used up, only further stars can still match, as in "a**" against "a".
      for (const char* r = p + 1; *r; ++r)
        if (*r != '*') return false;
      return true;
    }
    // A question mark needs a character too, so "a?" does not match "a".
    if (!*n) return false;
    if (*p != '?') {
      char a = *p, b = *n;
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
      if (a != b) return false;
    }
    ++p;
    ++n;
  }
  return *n == '\0';
}

// An entry that is a link leading out of the search's base is not listed.
bool entry_leaves(const std::string& base, const std::string& path, const char* name) {
  // The dot entries are listed even where ".." would point above the base.
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  struct stat lst {};
  // lstat looks at the link itself; stat would follow it and hide that it is one.
  if (lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return false;
  return !paths::path_inside(path.c_str(), base.c_str());
}

// Fills the find data with the next matching entry; false when none is left.
bool next_match(Handle* h, uint32_t data, const std::string& base) {
  DIR* dir = static_cast<DIR*>(h->dir);
  while (struct dirent* e = readdir(dir)) {
    if (!win_match(h->pattern, e->d_name)) continue;
    std::string path = std::string(h->host_dir) + "/" + e->d_name;
    struct stat st {};
    // stat follows links, so a dangling link is skipped and a valid one shows the type, size and
    // times of its target.
    if (stat(path.c_str(), &st) != 0 || entry_leaves(base, path, e->d_name)) continue;
    size_t len = strlen(e->d_name);
    if (len >= kFdNameMax) {
      vd_log_warn("kernel32: FindFirstFile skipped \"%s\" -- %zu bytes does not fit MAX_PATH-1 in WIN32_FIND_DATAA.\n",
                  e->d_name, len);
      continue;
    }
    uint32_t attributes = S_ISDIR(st.st_mode) ? 0x10u : 0x80u;
    if (!(st.st_mode & S_IWUSR)) attributes |= 0x01u;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Clearing first keeps old guest bytes out of the reserved words and the rest of the name
    // field. It happens only once an entry is accepted, so a failed search leaves the guest's
    // buffer as it was.
    win_clear(data, kFindDataSize, "WIN32_FIND_DATAA");
    win_store32(data + kFdAttributes, attributes, "WIN32_FIND_DATAA attributes");
    win_store64(data + kFdCreation, filetime(st.st_ctime), "WIN32_FIND_DATAA creation time");
    win_store64(data + kFdLastAccess, filetime(st.st_atime), "WIN32_FIND_DATAA last access");
    win_store64(data + kFdLastWrite, filetime(st.st_mtime), "WIN32_FIND_DATAA last write");
    win_store32(data + kFdSizeHigh, static_cast<uint32_t>(size >> 32), "WIN32_FIND_DATAA size");
    win_store32(data + kFdSizeLow, static_cast<uint32_t>(size), "WIN32_FIND_DATAA size");
    win_copy_out(data + kFdName, e->d_name, len + 1, "WIN32_FIND_DATAA name");
    win_store8(data + kFdAlternateName, 0, "WIN32_FIND_DATAA alternate name");
    return true;
  }
  return false;
}

void close_search(uint32_t handle) {
  Handle* h = k32_handle_get(handle, kHandleFind);
  if (h->dir) closedir(static_cast<DIR*>(h->dir));
  // Cleared before the record is freed, so no pointer to the closed stream stays behind.
  h->dir = nullptr;
  k32_handle_free(handle);
}

}  // namespace

bool vd::native::win_match(const char* pattern, const char* name) {
  if (strcmp(pattern, "*.*") == 0 || strcmp(pattern, "*") == 0) return true;
  return match_from(pattern, name);
}

void imp_KERNEL32_FindFirstFileA(X86pCpu* cpu) {
  uint32_t pattern_at = win_arg(cpu, 1);
  uint32_t data = win_arg(cpu, 2);
  if (pattern_at == 0 || data == 0) {
    k32_set_last_error(kErrorFileNotFound);
    return win_ret(cpu, kInvalidHandleValue, 2);
  }
  std::string guest = win_string(pattern_at, "FindFirstFileA pattern", kPatternInputMax);
  std::string pattern = guest;
  for (char& c : pattern)
    if (c == '\\') c = '/';
  // "saves\*.dat" is split into the directory "saves" and the leaf "*.dat"; a pattern without a
  // slash searches ".".
  size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string::npos ? "." : pattern.substr(0, slash);
  std::string leaf = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  std::string host_dir = win_path(dir.c_str());

  int handle = k32_handle_alloc(kHandleFind);
  if (handle == 0) return win_ret(cpu, kInvalidHandleValue, 2);
  Handle* h = &g_h[handle - 1];
  snprintf(h->pattern, sizeof h->pattern, "%s", leaf.c_str());
  snprintf(h->host_dir, sizeof h->host_dir, "%s", host_dir.c_str());
  h->dir = opendir(h->host_dir);
  if (!h->dir) {
    vd_log_error("kernel32: FindFirstFileA(\"%s\") -- \"%s\" is not a directory this host can open (%s). Returning "
                 "ERROR_FILE_NOT_FOUND, which is what Windows would.\n",
                 guest.c_str(), h->host_dir, strerror(errno));
    // Freed directly instead of through close_search, as there is no stream to close.
    k32_handle_free(static_cast<uint32_t>(handle));
    k32_set_last_error(kErrorFileNotFound);
    return win_ret(cpu, kInvalidHandleValue, 2);
  }
  // Kept by handle index because FindNextFileA needs the same base for its link check.
  g_find_base[handle - 1] = paths::guest_base(dir.c_str());
  // The first entry is fetched right away, because a handle may be returned only together with
  // filled find data.
  if (!next_match(h, data, g_find_base[handle - 1])) {
    k32_file_trace("FindFirstFile", guest.c_str(), h->host_dir, "matched NOTHING");
    close_search(static_cast<uint32_t>(handle));
    k32_set_last_error(kErrorFileNotFound);
    return win_ret(cpu, kInvalidHandleValue, 2);
  }
  k32_file_trace("FindFirstFile", guest.c_str(), h->host_dir, "matched at least one");
  win_ret(cpu, static_cast<uint32_t>(handle), 2);
}

void imp_KERNEL32_FindNextFileA(X86pCpu* cpu) {
  uint32_t handle = win_arg(cpu, 1);
  Handle* h = k32_handle_get(handle, kHandleFind);
  uint32_t data = win_arg(cpu, 2);
  // A null buffer is tested before next_match, which would otherwise consume an entry. At the end
  // of the list the handle stays open, and the guest still has to call FindClose.
  if (data == 0 || !h->dir || !next_match(h, data, g_find_base[handle - 1])) {
    k32_set_last_error(kErrorNoMoreFiles);
    return win_ret(cpu, 0, 2);
  }
  win_ret(cpu, 1, 2);
}

void imp_KERNEL32_FindClose(X86pCpu* cpu) {
  close_search(win_arg(cpu, 1));
  win_ret(cpu, 1, 1);
}
