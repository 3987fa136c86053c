// Packaged-product detection and the first-run installation hook of the start-up: a
// packaged product is recognised by the marker file "vordo-package.txt" beside the
// program, whose "ui" folder then holds the UI resources. There is no application bundle
// on this platform.
#include "app/startup_package.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/overrides.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

constexpr char kPackageMarker[] = "vordo-package.txt";
constexpr char kPackageUiFolder[] = "ui";

// The program's folder: the text before its last slash or backslash; false when there is none or
// it is too long to name the marker beside it.
constexpr size_t kPackageFolderLimit = 4064;

bool directory_of(const char* path, std::string& folder) {
  const char* slash = nullptr;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') slash = p;
  if (!slash || size_t(slash - path) >= kPackageFolderLimit) return false;
  folder.assign(path, size_t(slash - path));
  return true;
}

bool exists(const std::string& path, bool want_directory) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return want_directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

}  // namespace

int macos_bundle_init(const char*) { return 0; }

int windows_package_init_from(const char* program_path) {
  if (!program_path || !program_path[0]) return 0;
  std::string dir;
  if (!directory_of(program_path, dir)) return 0;
  if (!exists(dir + "/" + kPackageMarker, false)) return 0;
  std::string ui = dir + "/" + kPackageUiFolder;
  if (exists(ui, true))
    vd::config::config_override_set(vd::config::ConfigOverride::VD_UI_RESOURCE_DIR, ui.c_str(), 0);
  else
    vd_log_error("windows package: the UI resources are MISSING from this package (%s); the settings overlay will "
                 "not draw.\n",
                 ui.c_str());
  vd_log_info("windows package: running as the packaged product from %s\n", dir.c_str());
  return 1;
}

int windows_package_init() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 0;
  self[n] = 0;
  return windows_package_init_from(self);
}

int install_setup_resolve_env(int setup_wanted, int install_dir_given) {
  if (install_dir_given || !setup_wanted) return 0;
  const char* dir = vd::config::config_override_get(vd::config::ConfigOverride::GAME_PC_DIR);
  if (dir && dir[0]) return 0;
  return install_setup_choose();
}

}  // namespace vd::native
