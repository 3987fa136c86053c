// The save directory, decided once per run: VD_SAVE_DIR when set and not empty, else the
// user data directory. Either is created when missing; when that fails the run has no
// save directory (the empty text) and says so once.
#include "config/save_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/config_dir.h"
#include "config/overrides.h"
#include "tarsel/log.h"

namespace vd::native {

namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the path and its missing parents, splitting at "/". On failure errno says why.
bool make_directories(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  if (is_directory(path)) return true;
  errno = ENOTDIR;
  return false;
}

std::string decide_save_dir() {
  const char* override_dir = vd::config::config_override_get(vd::config::ConfigOverride::VD_SAVE_DIR);
  if (override_dir && *override_dir) {
    std::string dir = override_dir;
    if (make_directories(dir)) return dir;
    vd_log_error("save: could not create the save directory %s (VD_SAVE_DIR): %s. Saves and settings will NOT be kept.",
                 dir.c_str(), std::strerror(errno));
    return "";
  }
  const char* base = vd::config::config_directory();
  if (!base) {
    vd_log_error("save: there is no user data directory (XDG_CONFIG_HOME and HOME give none) and VD_SAVE_DIR is "
                 "not set. Saves and settings will NOT be kept.");
    return "";
  }
  std::string dir = base;
  if (!vd::config::config_directory_ensure() || !is_directory(dir)) {
    vd_log_error("save: could not create the save directory %s. Saves and settings will NOT be kept.", dir.c_str());
    return "";
  }
  return dir;
}

}  // namespace

const char* save_dir() {
  static const std::string dir = decide_save_dir();
  return dir.c_str();
}

}  // namespace vd::native
