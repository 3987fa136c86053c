// tarsel::config: environment switches read once and served from a cache.
// A key's full name is prefix + key (the prefix is empty in this program). Values are
// read from the process environment on first use and kept until reset_cache().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel::config {

void set_prefix(std::string_view prefix);
std::string_view prefix();

// Name of the variable listing the debug channels (default prefix + "TARSEL_DEBUG").
void set_channel_env(std::string_view name);
std::string channel_env();
// Cached value of that variable.
const std::string& channel_list();

// Name of the variable naming the log file (default prefix + "TARSEL_LOG_FILE").
void set_log_file_env(std::string_view name);
std::string log_file_env();
const std::string& log_file_path();

// Absent: false. Present: false only for "0", "no", "off", "false" (any case, untrimmed).
bool flag(std::string_view key);
// strtol base 0, clamped to 32 bits; fallback when absent, empty or no digits.
int32_t number(std::string_view key, int32_t fallback);
// Cached value, empty when absent. The reference lives until the cache is next emptied.
const std::string& text(std::string_view key);
bool present(std::string_view key);

// "NAME=VALUE" entries of the process environment starting with the prefix, sorted.
std::vector<std::string> active();

// Empties both caches and re-arms the debug channels from the environment.
void reset_cache();

}  // namespace tarsel::config
