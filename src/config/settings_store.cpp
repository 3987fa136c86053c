// The process-wide settings record, loaded from "vdnative.conf" in the save directory on
// first use and saved back on request. A file that fails to load leaves complete defaults
// active; the file itself stays until the next successful save replaces it.
#include <cstring>

#include "config/settings.h"
#include "config/save_dir.h"
#include "tarsel/log.h"

namespace vd::config {

namespace {

constexpr std::size_t kStoreMessageBytes = 256;

bool g_ready = false;
Settings g_settings;
char g_path[kSettingsPathBytes];

}  // namespace

void settings_store_init() {
  if (g_ready) return;
  g_ready = true;
  settings_defaults(&g_settings);
  g_path[0] = '\0';
  const char* directory = vd::native::save_dir();
  if (!directory || !*directory) {
    vd_log_warn("SETTINGS: save directory is unavailable; defaults are active but changes cannot be persisted.");
    return;
  }
  const int n = std::snprintf(g_path, sizeof g_path, "%s/vdnative.conf", directory);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof g_path) {
    g_path[0] = '\0';
    vd_log_warn("SETTINGS: save directory path is too long; defaults are active but changes cannot be persisted.");
    return;
  }
  char message[kStoreMessageBytes];
  if (settings_load(&g_settings, g_path, message, sizeof message)) {
    vd_log_info("SETTINGS: %s (%s).", message, g_path);
  } else {
    vd_log_error("SETTINGS: %s. The invalid file was NOT partly applied; complete defaults are active.", message);
    settings_defaults(&g_settings);
  }
}

Settings& settings_store() {
  settings_store_init();
  return g_settings;
}

int settings_store_save(char* message, std::size_t message_size) {
  settings_store_init();
  if (g_path[0] == '\0') {
    if (message && message_size) std::snprintf(message, message_size, "settings path is unavailable");
    return 0;
  }
  return settings_save(&g_settings, g_path, message, message_size);
}

const char* settings_store_path() {
  settings_store_init();
  return g_path[0] ? g_path : nullptr;
}

}  // namespace vd::config
