// The host's configuration directory: the user data directory for "vordo"
// (XDG_CONFIG_HOME/vordo, else HOME/.config/vordo), and a recursive directory maker.
#pragma once

namespace vd::config {

constexpr const char* kAppName = "vordo";
// Longest path directory_create accepts is one below this.
constexpr int kDirectoryCreateLimit = 512;

// Null when there is none; the text is the calling thread's until its next call.
const char* config_directory();
// 1 when the directory exists or was created.
int config_directory_ensure();
// Creates `path` and its missing parents; 1 or 0.
int directory_create(const char* path);

}  // namespace vd::config
