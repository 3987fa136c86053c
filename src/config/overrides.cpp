// The override table and the process-environment accessors (see overrides.h).
#include "config/overrides.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <string>
#include <vector>

// Gives access to two separate environments. The host half turns an enum value into a name from a
// fixed table and goes straight to getenv, setenv and unsetenv, with no lock or cache of its own.
// The guest half is a list of "NAME=value" strings under a mutex, filled from environ on first
// use; after that, changes on either side do not reach the other.
extern char** environ;

namespace vd::config {
namespace {

// The enum values index this array, so a new name must go at the same position here and in
// ConfigOverride, with the count raised to match.
constexpr const char* kOverrideNames[kConfigOverrideCount] = {
    "DISPLAY", "GAME_PC_DIR", "VD_ASSETS", "VD_BOOT_CMD_TRACE", "VD_BOOT_MAP", "VD_DRAW_OBJ",
    "VD_DRAW_RANGE", "VD_DRAW_TEXTURES", "VD_EPCOUNT", "VD_EXIT_RING", "VD_FILES", "VD_FMV_PROBE",
    "VD_FRAME_DUMP", "VD_FRAME_TABLE", "VD_GPU_DEBUG", "VD_HEARTBEAT", "VD_HOTEP", "VD_INPUT_FIFO",
    "VD_INPUT_SCRIPT", "VD_LIGHTLOG", "VD_LIGHT_ADDR", "VD_LIGHT_DUMP", "VD_LIGHT_DUMP_MIN",
    "VD_LIGHT_DUMP_SKIP", "VD_LIGHT_RAW", "VD_LIGHT_SURVEY", "VD_LIGHT_SURVEY_EVERY",
    "VD_MATERIAL_DUMP", "VD_MAX_FRAMES", "VD_NATIVE_FMV", "VD_PAD_GLYPH_PROBE", "VD_PHYS_MB",
    "VD_PROFILE", "VD_PROMPT_GLYPHS", "VD_QUANTUM", "VD_SAVE_DIR", "VD_SAVE_TRACE", "VD_SB_DUMP",
    "VD_SCRIPTS", "VD_SECURITY_WATCH", "VD_SELECTOR_PROBE", "VD_SELECTOR_TEXTURE",
    "VD_SETTINGS_OPEN", "VD_SHOT", "VD_SHOT_AFTER_FILE", "VD_SHOT_EVERY", "VD_SHOT_KEEP",
    "VD_SHOT_MIN_DRAWS", "VD_SHOT_VS", "VD_SPIN", "VD_STACKCHECK", "VD_TEXTURE_LEVELS",
    "VD_TEXTURE_LUMA", "VD_TEXTURE_LUMA_ALL", "VD_TEXTURE_PROBE", "VD_TEXT_SCALE",
    "VD_UI_RESOURCE_DIR", "VD_UNBOUNDED", "VD_UNPACED", "VD_VERBOSE", "VD_VIRTUAL_PAD",
    "VD_VIRTUAL_PAD_ID", "VK_DRIVER_FILES", "VK_ICD_FILENAMES", "VD_VSCONST", "VD_WATCH",
    "VD_WATCH_LOG", "VD_WATCH_MEM", "VD_WATCH_MAX", "VD_WATCH_SELFTEST", "VD_FAULT",
    "VD_FAULT_STACK", "VD_FAULT_SELFTEST", "SDL_AUDIODRIVER", "VD_LOG_DIR",
};
// Ties the enum's last value to the count. It does not compare the order of the names, so two
// swapped entries would still compile.
static_assert(static_cast<int>(ConfigOverride::VD_LOG_DIR) == kConfigOverrideCount - 1);

const char* name_of(ConfigOverride which) {
  int i = static_cast<int>(which);
  return i >= 0 && i < kConfigOverrideCount ? kOverrideNames[i] : nullptr;
}

}  // namespace

const char* config_override_name(ConfigOverride which) { return name_of(which); }

const char* config_override_get(ConfigOverride which) {
  const char* name = name_of(which);
  return name ? getenv(name) : nullptr;
}

int config_override_set(ConfigOverride which, const char* value, int overwrite) {
  const char* name = name_of(which);
  if (!name || !value) return -1;
  // A variable that is set but empty also counts as set here, because getenv returns a non-null
  // pointer for it.
  if (!overwrite && getenv(name)) return 0;
  if (value[0] == '\0') return unsetenv(name) == 0 ? 0 : -1;
  return setenv(name, value, 1) == 0 ? 0 : -1;
}

int config_override_unset(ConfigOverride which) {
  if (!name_of(which)) return -1;
  // The empty text makes config_override_set call unsetenv.
  return config_override_set(which, "", 1);
}

int config_override_from_name(const char* name, ConfigOverride* out) {
  if (!name || !out) return 0;
  for (int i = 0; i < kConfigOverrideCount; ++i) {
    if (strcmp(name, kOverrideNames[i]) == 0) {
      *out = static_cast<ConfigOverride>(i);
      return 1;
    }
  }
  return 0;
}

namespace {

std::mutex g_guest_env_lock;
bool g_guest_env_seeded = false;
std::vector<std::string> g_guest_env;  // "NAME=value", in order

// Under g_guest_env_lock.
void seed_locked() {
  if (g_guest_env_seeded) return;
  // Set before the copy and kept apart from the list's size, so an empty environment is not copied
  // again on each call.
  g_guest_env_seeded = true;
  // Entries without '=' are left out, since find_locked recognises a name by the '=' that follows
  // it.
  for (char** e = environ; e && *e; ++e)
    if (**e && strchr(*e, '=')) g_guest_env.emplace_back(*e);
}

// Index of NAME's entry, or -1. Under g_guest_env_lock.
int find_locked(const char* name) {
  const size_t n = strlen(name);
  for (size_t i = 0; i < g_guest_env.size(); ++i) {
    const std::string& e = g_guest_env[i];
    // The size test must come first, as it keeps e[n] in range. The '=' at position n makes the
    // whole name match: "PATH" does not find "PATHEXT=x", but "path" finds "PATH=/bin".
    if (e.size() > n && e[n] == '=' && strncasecmp(e.c_str(), name, n) == 0) return int(i);
  }
  return -1;
}

}  // namespace

void guest_environment_seed() {
  std::lock_guard<std::mutex> hold(g_guest_env_lock);
  seed_locked();
}

const char* guest_environment_get(const char* name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> hold(g_guest_env_lock);
  seed_locked();
  const int i = find_locked(name);
  // Steps over the name and its '=': for "PATH=/bin" the value starts at offset 5.
  return i < 0 ? nullptr : g_guest_env[size_t(i)].c_str() + strlen(name) + 1;
}

int guest_environment_set(const char* name, const char* value) {
  // An '=' in the name would move the split: "A=B" set to "c" would be stored as "A=B=c" and read
  // back as A with the value "B=c".
  if (!name || !name[0] || strchr(name, '=')) return -1;
  std::lock_guard<std::mutex> hold(g_guest_env_lock);
  seed_locked();
  const int i = find_locked(name);
  if (!value) {
    // Erasing keeps the order of the other entries; removing a name that is not there still
    // returns 0.
    if (i >= 0) g_guest_env.erase(g_guest_env.begin() + i);
    return 0;
  }
  std::string entry = std::string(name) + "=" + value;
  if (i >= 0)
    g_guest_env[size_t(i)] = std::move(entry);
  else
    g_guest_env.push_back(std::move(entry));
  return 0;
}

void guest_environment_visit(void (*fn)(const char* entry, void* user), void* user) {
  if (!fn) return;
  // The callbacks run on a copy, after the lock is released. fn may therefore call the other
  // guest_environment functions without deadlock, and its changes do not show in this pass. The
  // entry pointers die when the visit returns.
  std::vector<std::string> entries;
  {
    std::lock_guard<std::mutex> hold(g_guest_env_lock);
    seed_locked();
    entries = g_guest_env;
  }
  for (const std::string& e : entries) fn(e.c_str(), user);
}

void guest_environment_reset_for_tests() {
  std::lock_guard<std::mutex> hold(g_guest_env_lock);
  g_guest_env_seeded = false;
  g_guest_env.clear();
}

}  // namespace vd::config
