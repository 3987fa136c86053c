// Guest paths onto host paths: classification by drive, case-insensitive resolution through
// the directory-listing cache, containment below the base, and the replacement trees.
// The open bookkeeping, the trace and the reports live in guest_paths_report.cpp.
#include "win32/paths/guest_paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/overrides.h"
#include "win32/paths/guest_paths_internal.h"
#include "config/save_dir.h"
#include "tarsel/log.h"

namespace vd::native::paths {

// ---------------------------------------------------------------------------------------
// Directory-listing cache

namespace {

// win_path picks a base directory from the drive, resolve rewrites the components in the spelling
// found on disk, and path_inside then follows that spelling to look for links that lead out. All
// three read directories through one cache, keyed by the exact directory string, whose listings
// stay until they are forgotten. Code that creates or removes an entry therefore has to call
// host_dir_forget_for, or lookups keep giving the old answer. Opens for reading try the
// replacement trees before win_path. Results are returned in static buffers that the next call
// overwrites, and no lock is taken.
inline constexpr int kBucketCount = 256;
inline constexpr size_t kInitialNameBytes = 1024;
inline constexpr size_t kInitialEntries = 64;
inline constexpr size_t kForgetParentMax = 4096;

// Entry types as the listing saw them.
enum EntryType : uint8_t { kEntryOther = 0, kEntryLink = 1, kEntryUnknown = 2 };

// The record owns its four blocks. For entries ".", ".." and "Data" the offsets are 0, 2 and 5 and
// used is 10.
struct Listing {
  Listing* next;
  char* directory;
  char* names;       // every entry name, each NUL-terminated
  uint32_t* offsets;  // one offset into names per entry
  uint8_t* types;     // one EntryType per entry
  size_t count;
  size_t used;        // bytes of names in use (entry i ends where entry i + 1 starts)
};

Listing* g_buckets[kBucketCount];
// A directory that cannot be read counts as a miss but not as enumerated, so the two may differ.
unsigned long g_enumerated = 0;
unsigned long g_hits = 0;
unsigned long g_misses = 0;

// The low byte of the hash is the bucket index, which fits kBucketCount only while that is 256.
uint8_t bucket_of(const char* directory) {
  uint32_t h = 0x811C9DC5u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(directory); *p; ++p) {
    h ^= *p;
    h *= 0x01000193u;
  }
  return static_cast<uint8_t>(h);
}

// Takes half-built records too: listing_read zeroes the record first, and free ignores null.
void listing_free(Listing* l) {
  if (!l) return;
  free(l->directory);
  free(l->names);
  free(l->offsets);
  free(l->types);
  free(l);
}

// Reads the directory into a new record, or null (unreadable directory, or memory).
Listing* listing_read(const char* directory) {
  DIR* d = opendir(directory);
  if (!d) return nullptr;
  Listing* l = static_cast<Listing*>(calloc(1, sizeof(Listing)));
  size_t name_cap = kInitialNameBytes, entry_cap = kInitialEntries, used = 0;
  bool ok = l != nullptr;
  if (ok) {
    l->directory = strdup(directory);
    l->names = static_cast<char*>(malloc(name_cap));
    l->offsets = static_cast<uint32_t*>(malloc(entry_cap * sizeof(uint32_t)));
    l->types = static_cast<uint8_t*>(malloc(entry_cap));
    ok = l->directory && l->names && l->offsets && l->types;
  }
  while (ok) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (!e) break;
    size_t n = strlen(e->d_name) + 1;
    while (ok && used + n > name_cap) {
      char* grown = static_cast<char*>(realloc(l->names, name_cap * 2));
      if (!grown) ok = false; else { l->names = grown; name_cap *= 2; }
    }
    if (ok && l->count == entry_cap) {
      uint32_t* offs = static_cast<uint32_t*>(realloc(l->offsets, entry_cap * 2 * sizeof(uint32_t)));
      // Each grown block is stored at once, because realloc has already released the old one. The
      // capacity doubles only when both arrays have grown; if the second fails, the record still
      // owns whatever listing_free must release.
      if (offs) l->offsets = offs;
      uint8_t* types = offs ? static_cast<uint8_t*>(realloc(l->types, entry_cap * 2)) : nullptr;
      if (types) l->types = types;
      if (offs && types) entry_cap *= 2; else ok = false;
    }
    if (!ok) break;
    memcpy(l->names + used, e->d_name, n);
    // An offset is kept instead of a pointer, since a later realloc may move the names.
    l->offsets[l->count] = static_cast<uint32_t>(used);
    // Some file systems do not report a type; such entries are marked so that component_kind asks
    // lstat.
    l->types[l->count] = e->d_type == DT_LNK ? kEntryLink : e->d_type == DT_UNKNOWN ? kEntryUnknown : kEntryOther;
    ++l->count;
    used += n;
  }
  closedir(d);
  if (l) l->used = used;
  if (!ok) {
    listing_free(l);
    vd_log_error("host_dir_cache: out of memory listing \"%s\"\n", directory);
    return nullptr;
  }
  return l;
}

// A failed read is not stored, so a directory that appears later is found on the next call.
Listing* listing_for(const char* directory) {
  uint8_t b = bucket_of(directory);
  for (Listing* l = g_buckets[b]; l; l = l->next) {
    if (strcmp(l->directory, directory) == 0) {
      ++g_hits;
      return l;
    }
  }
  ++g_misses;
  Listing* l = listing_read(directory);
  if (!l) return nullptr;
  l->next = g_buckets[b];
  g_buckets[b] = l;
  ++g_enumerated;
  return l;
}

// Only ASCII letters are folded; other bytes, such as those of UTF-8 letters, must match exactly.
// Both sides need at least n bytes.
bool same_ignoring_case(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The index of the first entry matching the component (exact or ignoring case), or -1.
long listing_find(const Listing* l, const char* component, size_t length, bool exact) {
  for (size_t i = 0; i < l->count; ++i) {
    // The entry's length comes from the next offset without a strlen: with offsets 0, 2, 5 and
    // used 10, the third name is 10 - 5 - 1 = 4 bytes long.
    size_t end = i + 1 < l->count ? l->offsets[i + 1] : l->used;
    if (end - l->offsets[i] - 1 != length) continue;  // lengths first
    const char* name = l->names + l->offsets[i];
    if (exact ? memcmp(name, component, length) == 0 : same_ignoring_case(name, component, length))
      return static_cast<long>(i);
  }
  return -1;
}

}  // namespace

// Names returned by host_dir_lookup point into these records and are invalid after this.
void cache_clear() {
  for (Listing*& head : g_buckets) {
    while (head) {
      Listing* next = head->next;
      listing_free(head);
      head = next;
    }
  }
}

void cache_stats(unsigned long* listings, unsigned long* hits, unsigned long* misses) {
  if (listings) *listings = g_enumerated;
  if (hits) *hits = g_hits;
  if (misses) *misses = g_misses;
}

void cache_reset_counters() { g_enumerated = g_hits = g_misses = 0; }

// ---------------------------------------------------------------------------------------
// Containment

namespace {

// realpath needs the whole path to exist, so a dangling link gives an empty string, which
// real_inside refuses.
std::string real_path_of(const char* path) {
  char buffer[PATH_MAX];
  if (!realpath(path, buffer)) return std::string();
  return buffer;
}

bool real_inside(const std::string& real, const std::string& real_base) {
  if (real_base.empty() || real.empty()) return false;
  if (real_base == "/") return true;
  // The byte after the base must end the path or be a '/'; otherwise "/data/game2" would count as
  // inside "/data/game".
  return real.compare(0, real_base.size(), real_base) == 0 &&
         (real.size() == real_base.size() || real[real_base.size()] == '/');
}

enum class Component { kMissing, kLink, kPlain };

// What the component at `prefix` is, from the cached listing of its parent when there is
// one (an entry of unknown type is asked of the host).
Component component_kind(const std::string& parent, const char* name, size_t length, const std::string& prefix) {
  if (Listing* l = listing_for(parent.empty() ? "." : parent.c_str())) {
    // The match is exact, because the path should already carry the directory's spelling.
    long i = listing_find(l, name, length, true);
    if (i < 0) return Component::kMissing;
    if (l->types[i] != kEntryUnknown) return l->types[i] == kEntryLink ? Component::kLink : Component::kPlain;
  }
  struct stat st {};
  // lstat describes the link itself; stat would follow it and hide it.
  if (lstat(prefix.c_str(), &st) != 0) return Component::kMissing;
  return S_ISLNK(st.st_mode) ? Component::kLink : Component::kPlain;
}

}  // namespace

// The text is checked first: the path must begin with the base and contain no "..". Each component
// below the base is then examined, and only links cost a realpath. The base itself may be reached
// through links, since both sides are resolved before they are compared.
bool path_inside(const char* host_path, const char* base) {
  size_t base_len = strlen(base);
  while (base_len > 1 && base[base_len - 1] == '/') --base_len;
  if (strncmp(host_path, base, base_len) != 0) return false;
  const char* rest = host_path + base_len;
  if (*rest != '/' && *rest != '\0') return false;
  std::string real_base;  // computed on the first link met
  std::string prefix(base, base_len);
  while (*rest) {
    while (*rest == '/') ++rest;
    if (!*rest) break;
    const char* end = strchr(rest, '/');
    size_t n = end ? static_cast<size_t>(end - rest) : strlen(rest);
    if ((n == 2 && rest[0] == '.' && rest[1] == '.')) return false;
    std::string parent = prefix;
    prefix += '/';
    prefix.append(rest, n);
    if (!(n == 1 && rest[0] == '.')) {
      Component kind = component_kind(parent, rest, n, prefix);
      if (kind == Component::kMissing) return true;  // nothing below it exists, so no link either
      if (kind == Component::kLink) {
        if (real_base.empty()) real_base = real_path_of(std::string(base, base_len).c_str());
        // A dangling link could be created through; it counts as leaving.
        if (!real_inside(real_path_of(prefix.c_str()), real_base)) return false;
      }
    }
    rest += n;
  }
  return true;
}

// Both separators count, and only a whole component matches, so "a..b" passes while "a\..\b" does
// not.
bool has_parent_component(const char* path) {
  const char* p = path;
  while (*p) {
    while (*p == '/' || *p == '\\') ++p;
    const char* start = p;
    while (*p && *p != '/' && *p != '\\') ++p;
    if (p - start == 2 && start[0] == '.' && start[1] == '.') return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Case-insensitive resolution

namespace {
// The components found so far in the directory's spelling, the rest as given.
void keep_prefix(char* path, const char* result, size_t len, const char* rest) {
  // With "/game/Data" found and "new.txt" left over, "/game/DATA/new.txt" becomes
  // "/game/Data/new.txt". A result that would not fit leaves the path as it was.
  if (len == 0) return;
  std::string kept(result, len);
  if (kept.back() != '/') kept += '/';
  kept += rest;
  if (kept.size() < kHostPathMax) memcpy(path, kept.c_str(), kept.size() + 1);
}
}  // namespace

// Returns 1 if the whole path exists and has been rewritten in place, otherwise 0. On 0 the path
// is unchanged unless keep_found_prefix is set. Matching names have equal length, so the rewritten
// path is not longer than the given one.
int resolve(char* path, const char* base_prefix, bool keep_found_prefix) {
  if (!path || !*path) return 0;
  char result[kHostPathMax];
  size_t len = 0;
  const char* rest = path;
  bool took_prefix = false;
  if (base_prefix && *base_prefix) {
    size_t plen = strlen(base_prefix);
    while (plen > 1 && base_prefix[plen - 1] == '/') --plen;
    // The base is copied as spelt without looking up its components, and the byte after it is
    // tested so that "/game" is not taken as the prefix of "/gamefiles".
    if (strncmp(path, base_prefix, plen) == 0 && (path[plen] == '/' || path[plen] == '\0')) {
      if (plen >= kHostPathMax) return 0;
      memcpy(result, path, plen);
      len = plen;
      rest = path + plen;
      while (*rest == '/') ++rest;
      took_prefix = true;
    }
  }
  if (!took_prefix && *path == '/') {
    result[0] = '/';
    len = 1;
    rest = path + 1;
  }
  result[len] = '\0';
  while (*rest) {
    const char* end = strchr(rest, '/');
    size_t n = end ? static_cast<size_t>(end - rest) : strlen(rest);
    if (n == 0) {
      if (k32_file_tracing()) vd_log_warn("[FILE] path resolver refused an empty component in \"%s\"\n", path);
      return 0;
    }
    const char* found = host_dir_lookup(len ? result : ".", rest, n);
    if (!found) {
      if (k32_file_tracing())
        vd_log_info("[FILE] path resolver found no \"%.*s\" under \"%s\"\n", static_cast<int>(n), rest,
                    len ? result : ".");
      if (keep_found_prefix) keep_prefix(path, result, len, rest);
      return 0;
    }
    size_t flen = strlen(found);
    // No separator is added at the start of a relative path or after the root's own '/'.
    bool slash = len > 0 && result[len - 1] != '/';
    if (len + (slash ? 1 : 0) + flen > kHostPathMax - 1) {
      if (k32_file_tracing())
        vd_log_info("[FILE] path resolver exceeded %u bytes resolving \"%s\"\n", unsigned(kHostPathMax), path);
      return 0;
    }
    if (slash) result[len++] = '/';
    memcpy(result + len, found, flen);
    len += flen;
    result[len] = '\0';
    rest += n;
    if (*rest == '/') {
      ++rest;
      if (!*rest) break;  // a trailing '/' ends the walk
    }
  }
  // The walk trusted cached listings, so the host is asked once more whether the result is still
  // there.
  if (access(result, F_OK) != 0) {
    if (k32_file_tracing())
      vd_log_info("[FILE] path resolver reached \"%s\" but access failed: %s\n", result, strerror(errno));
    if (keep_found_prefix) memcpy(path, result, len + 1);  // a listing older than the file's removal
    return 0;
  }
  memcpy(path, result, len + 1);
  return 1;
}

// ---------------------------------------------------------------------------------------
// Replacement trees

namespace {
// Shared by all replacement lookups; a returned pointer holds only until the next one, including
// one made by k32_open_replaced.
char g_replacement[kHostPathMax];
inline constexpr size_t kReplacementRelMax = 511;

bool regular_file(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

const char* replacement_under(const char* root, const char* guest_path) {
  if (!root || !*root || !guest_path) return nullptr;
  const char* rel = guest_path;
  // The drive is dropped, so "C:\Data\a.txt" is looked up as "Data/a.txt" under the root.
  if (rel[0] && rel[1] == ':') rel += 2;
  while (*rel == '\\' || *rel == '/') ++rel;
  if (has_parent_component(rel)) return nullptr;
  char relative[kReplacementRelMax + 1];
  size_t n = strnlen(rel, kReplacementRelMax);
  memcpy(relative, rel, n);
  relative[n] = '\0';
  for (char* p = relative; *p; ++p)
    if (*p == '\\') *p = '/';
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      for (char* p = relative; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
    }
    int written = snprintf(g_replacement, sizeof g_replacement, "%s/%s", root, relative);
    if (written < 0 || static_cast<size_t>(written) >= sizeof g_replacement) return nullptr;
    // resolve has to come first, because path_inside matches names exactly and needs the disk's
    // spelling. A directory does not count as a replacement, and a link counts only if its target
    // lies under the root.
    if (resolve(g_replacement, root, false) && regular_file(g_replacement) && path_inside(g_replacement, root))
      return g_replacement;
  }
  return nullptr;
}

const char* installation() {
  const char* install = vd::config::config_override_get(vd::config::ConfigOverride::GAME_PC_DIR);
  return install && *install ? install : nullptr;
}

// Makes the same choice of base as win_path: the save directory for drive S, the installation or
// "." for the rest.
const char* guest_base(const char* guest_path) {
  if (guest_path && (guest_path[0] == 'S' || guest_path[0] == 's') && guest_path[1] == ':')
    return vd::native::save_dir();
  const char* install = installation();
  return install ? install : ".";
}

}  // namespace vd::native::paths

// ---------------------------------------------------------------------------------------
// Public entry points

using namespace vd::native::paths;

// The returned name belongs to the cache and must be used or copied before its listing is dropped.
// The directory string is the cache key, so another spelling of the same directory gets its own
// listing.
const char* host_dir_lookup(const char* directory, const char* component, size_t length) {
  if (!directory || !*directory || !component || length == 0) return nullptr;
  Listing* l = listing_for(directory);
  if (!l) return nullptr;
  long i = listing_find(l, component, length, false);
  return i < 0 ? nullptr : l->names + l->offsets[i];
}

void host_dir_forget_for(const char* host_path) {
  if (!host_path || !*host_path) return;
  const char* slash = strrchr(host_path, '/');
  // Without a '/', or with an overlong parent, the whole cache is dropped instead of looking for a
  // single listing.
  if (!slash || static_cast<size_t>(slash - host_path) >= kForgetParentMax) {
    cache_clear();
    return;
  }
  std::string parent = slash == host_path ? std::string("/") : std::string(host_path, slash - host_path);
  uint8_t b = bucket_of(parent.c_str());
  // Walking the links instead of the records lets the head of a chain be removed in the same way
  // as a later record.
  for (Listing** at = &g_buckets[b]; *at; at = &(*at)->next) {
    if (strcmp((*at)->directory, parent.c_str()) == 0) {
      Listing* dead = *at;
      *at = dead->next;
      listing_free(dead);
      return;
    }
  }
}

void host_dir_clear() { cache_clear(); }

void host_dir_cache_stats(unsigned long* listings, unsigned long* hits, unsigned long* misses) {
  cache_stats(listings, hits, misses);
}

int resolve_case_insensitive(char* path, const char* base_prefix) { return resolve(path, base_prefix, false); }

namespace {
char g_mapped[kHostPathMax];
}

const char* win_path(const char* guest_path) {
  if (!guest_path) return nullptr;
  // An empty GAME_PC_DIR counts as unset: it must never make the root the installation.
  const char* install = installation();
  const char* base = install ? install : ".";
  // Without an installation this is null, and resolve walks "./..." from the first component; "."
  // is found because a directory lists itself.
  const char* prefix = install;  // the resolver's base prefix
  const char* rest = guest_path;
  bool save = false;
  if ((rest[0] == 'S' || rest[0] == 's') && rest[1] == ':') {
    save = true;
    base = vd::native::save_dir();
    prefix = base;
    rest += 2;
    while (*rest == '\\' || *rest == '/') ++rest;
  } else if (rest[0] && rest[1] == ':') {
    rest += 2;
    while (*rest == '\\' || *rest == '/') ++rest;
  } else if (rest[0] == '\\' || rest[0] == '/') {
    while (*rest == '\\' || *rest == '/') ++rest;
  }
  // No save directory, or a ".." anywhere in the part below the base: a path that cannot be
  // opened or created.
  if ((save && !*base) || has_parent_component(rest)) {
    // The refused path is returned as an ordinary string, so callers get null only for a null
    // guest path.
    snprintf(g_mapped, sizeof g_mapped, "%s", kRefusedPath);
    return g_mapped;
  }
  snprintf(g_mapped, sizeof g_mapped, "%s/%s", base, rest);
  for (char* p = g_mapped; *p; ++p)
    if (*p == '\\') *p = '/';
  // Components that exist take the directory's spelling, also when a later one does not
  // exist yet (a file about to be created in an existing directory spelt in another case).
  resolve(g_mapped, prefix, true);
  // This must follow resolve: a component still in the guest's spelling would look missing to the
  // exact match, and the walk would end before reaching a link.
  if (!path_inside(g_mapped, base)) {
    if (k32_file_tracing())
      vd_log_warn("[FILE] \"%s\" leaves \"%s\" through a link; refused\n", guest_path, base);
    snprintf(g_mapped, sizeof g_mapped, "%s", kRefusedPath);
  }
  return g_mapped;
}

// VD_ASSETS wins over the generated tree, and both win over the mapped path. Writing skips them,
// so the replacement files are not changed through the guest's paths. An unset override is null,
// which replacement_under answers with null.
const char* k32_open_path(const char* guest_path, int writing) {
  if (!writing) {
    if (const char* r = replacement_under(vd::config::config_override_get(vd::config::ConfigOverride::VD_ASSETS),
                                          guest_path))
      return r;
    if (const char* r = replacement_under(generated_root(), guest_path)) return r;
  }
  return win_path(guest_path);
}

// Repeats the tests of k32_open_path, so it answers 1 when that call would return a replacement; a
// tree added there has to be added here as well.
int k32_open_replaced(const char* guest_path, int writing) {
  if (writing) return 0;
  if (replacement_under(vd::config::config_override_get(vd::config::ConfigOverride::VD_ASSETS), guest_path))
    return 1;
  return replacement_under(generated_root(), guest_path) ? 1 : 0;
}
