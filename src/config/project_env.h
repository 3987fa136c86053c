// The project ".env" loader: the first ".env" found beside the program (or in one of its
// ancestors), else in the working directory (or one of its ancestors), fills environment
// overrides that are still unset. Only a regular file owned by this user (or root) and not
// writable by group or others is trusted.
#pragma once

#include <string>

namespace vd::native {

// Longest path the loader works with, and longest ".env" line (line end included).
constexpr size_t kProjectEnvPathLimit = 4096;
constexpr size_t kProjectEnvLineBuffer = 8192;

// 1 a ".env" was applied, 0 none found, -1 refused (the run must end with status 2).
int load_project_env(const char* program_path);

// Searches one directory chain from `directory` up to "/"; same results. `directory` is
// left at the directory where the search stopped.
int try_ancestors(std::string& directory);

}  // namespace vd::native
