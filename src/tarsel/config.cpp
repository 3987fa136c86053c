// Environment switches with a cache (see config.h). The config mutex is never held while
// the log mutex is taken: setters release it before re-arming the log's channels.
#include "tarsel/config.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <unordered_map>

#include "tarsel/log.h"

// Reads environment variables through a cache of two maps keyed by full name, one for the text and
// one for whether the variable was set. Readers lock the one shared state, build the full name and
// go through cached_full, which fills both maps on a miss. Changing the prefix or resetting the
// cache empties both maps, and only active looks past them at the live environment.
extern char** environ;

namespace tarsel::config {
namespace {

struct ConfigState {
  std::mutex mutex;
  std::string prefix;
  std::string channel_env;   // empty: prefix + "TARSEL_DEBUG"
  std::string log_file_env;  // empty: prefix + "TARSEL_LOG_FILE"
  std::unordered_map<std::string, std::string> values;
  std::unordered_map<std::string, bool> presence;
};

ConfigState& state() {
  static ConfigState* s = new ConfigState();  // never destroyed: usable from exit handlers
  return *s;
}

// The caller holds the mutex. Both maps are filled together, so a hit in values means presence has
// an entry too. An unset variable is cached as an empty string. The returned reference survives
// later insertions, but not a clear of the map.
const std::string& cached_full(ConfigState& s, const std::string& full) {
  auto it = s.values.find(full);
  if (it != s.values.end()) return it->second;
  const char* value = getenv(full.c_str());
  s.presence[full] = value != nullptr;
  return s.values.emplace(full, value ? value : "").first->second;
}

std::string full_name(const ConfigState& s, std::string_view key) {
  std::string full = s.prefix;
  full.append(key);
  return full;
}

// The default name is built on each call, so it follows a later prefix change; a name set
// explicitly is used as it stands, without the prefix.
std::string channel_env_locked(const ConfigState& s) {
  return s.channel_env.empty() ? s.prefix + "TARSEL_DEBUG" : s.channel_env;
}

std::string log_file_env_locked(const ConfigState& s) {
  return s.log_file_env.empty() ? s.prefix + "TARSEL_LOG_FILE" : s.log_file_env;
}

}  // namespace

void set_prefix(std::string_view prefix) {
  {
    ConfigState& s = state();
    std::lock_guard lock(s.mutex);
    // Setting the same prefix again must not empty the cache, which would end references already
    // handed out.
    if (s.prefix == prefix) return;
    s.prefix.assign(prefix);
    s.values.clear();
    s.presence.clear();
  }
  // Runs after the block above has released the mutex.
  tarsel::detail::rearm_channels_from_env();
}

std::string_view prefix() {
  ConfigState& s = state();
  std::lock_guard lock(s.mutex);
  return s.prefix;
}

void set_channel_env(std::string_view name) {
  {
    ConfigState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.channel_env == name) return;
    s.channel_env.assign(name);
  }
  tarsel::detail::rearm_channels_from_env();
}

std::string channel_env() {
  ConfigState& s = state();
  std::lock_guard lock(s.mutex);
  return channel_env_locked(s);
}

const std::string& channel_list() {
  ConfigState& s = state();
  std::lock_guard lock(s.mutex);
  return cached_full(s, channel_env_locked(s));
}

// No cache entry needs dropping: entries are keyed by full name, so log_file_path simply looks up
// the new one. An empty name brings the default back.
void set_log_file_env(std::string_view name) {
  ConfigState& s = state();
  std::lock_guard lock(s.mutex);
  s.log_file_env.assign(name);
}

std::string log_file_env() {
  ConfigState& s = state();
  std::lock_guard lock(s.mutex);
  return log_file_env_locked(s);
}

const std::string& log_file_path() {
  ConfigState& s = state();
  std::lock_guard lock(s.mutex);
  return cached_full(s, log_file_env_locked(s));
}

bool flag(std::string_view key) {
  ConfigState& s = state();
  std::lock_guard lock(s.mutex);
  std::string full = full_name(s, key);
  // A copy, because the lower-casing below must not change the cached text.
  std::string value = cached_full(s, full);
  // Unset and set-to-empty both cache as "", so only presence tells them apart: unset gives false,
  // "NAME=" gives true.
  if (!s.presence[full]) return false;
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(value == "0" || value == "no" || value == "off" || value == "false");
}

int32_t number(std::string_view key, int32_t fallback) {
  ConfigState& s = state();
  std::lock_guard lock(s.mutex);
  const std::string& value = cached_full(s, full_name(s, key));
  if (value.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  long n = strtol(value.c_str(), &end, 0);
  // Only a missing number is refused; trailing text is ignored, so "12abc" gives 12, "0x10" gives
  // 16 and "010" gives 8.
  if (end == value.c_str()) return fallback;
  // long is 64 bits here: clamp to the 32-bit range the callers expect.
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(n);
}

const std::string& text(std::string_view key) {
  ConfigState& s = state();
  std::lock_guard lock(s.mutex);
  return cached_full(s, full_name(s, key));
}

bool present(std::string_view key) {
  ConfigState& s = state();
  std::lock_guard lock(s.mutex);
  std::string full = full_name(s, key);
  // Called for its side effect: it fills the presence entry read next.
  cached_full(s, full);
  return s.presence[full];
}

std::vector<std::string> active() {
  ConfigState& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.substr(0, s.prefix.size()) == s.prefix) out.emplace_back(entry);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void reset_cache() {
  {
    ConfigState& s = state();
    std::lock_guard lock(s.mutex);
    s.values.clear();
    s.presence.clear();
  }
  tarsel::detail::rearm_channels_from_env();
}

}  // namespace tarsel::config
