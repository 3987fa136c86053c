// Configuration directory and directory creation (see config_dir.h).
#include "config/config_dir.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "tarsel/platform.h"

namespace vd::config {

// Gets the user data directory from the platform layer, and separately builds directory trees by
// making each parent before its child.
const char* config_directory() { return tarsel_platform_user_data_directory(kAppName); }

int config_directory_ensure() { return tarsel_platform_ensure_user_data_directory(kAppName); }

namespace {

bool make_one(const std::string& path) {
  if (path.empty()) return true;
  if (mkdir(path.c_str(), 0777) == 0) return true;
  if (errno != EEXIST) return false;
  // Something already there counts as success only if it is a directory; a link to one passes
  // because stat follows links.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int directory_create(const char* path) {
  if (!path || !path[0]) return 0;
  size_t len = strlen(path);
  if (len >= static_cast<size_t>(kDirectoryCreateLimit)) return 0;
  std::string p(path, len);
  size_t start = p[0] == '/' ? 1 : 0;
  // For "a/b/c" this makes "a" and "a/b"; the full path is made after the loop.
  for (size_t i = start; i < p.size(); ++i) {
    if (p[i] == '/' && !make_one(p.substr(0, i))) return 0;
  }
  return make_one(p) ? 1 : 0;
}

}  // namespace vd::config
