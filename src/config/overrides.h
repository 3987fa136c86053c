// Environment overrides: the fixed table of 75 process-environment names the host reads
// (or lets libraries read), and the guest's view of the process environment. There is no
// copy of the values: every read is a fresh look-up. Setting the empty text removes a name.
#pragma once

namespace vd::config {

// Indexes into the override table, in table order.
enum class ConfigOverride : int {
  DISPLAY, GAME_PC_DIR, VD_ASSETS, VD_BOOT_CMD_TRACE, VD_BOOT_MAP, VD_DRAW_OBJ, VD_DRAW_RANGE,
  VD_DRAW_TEXTURES, VD_EPCOUNT, VD_EXIT_RING, VD_FILES, VD_FMV_PROBE, VD_FRAME_DUMP, VD_FRAME_TABLE,
  VD_GPU_DEBUG, VD_HEARTBEAT, VD_HOTEP, VD_INPUT_FIFO, VD_INPUT_SCRIPT, VD_LIGHTLOG, VD_LIGHT_ADDR,
  VD_LIGHT_DUMP, VD_LIGHT_DUMP_MIN, VD_LIGHT_DUMP_SKIP, VD_LIGHT_RAW, VD_LIGHT_SURVEY,
  VD_LIGHT_SURVEY_EVERY, VD_MATERIAL_DUMP, VD_MAX_FRAMES, VD_NATIVE_FMV, VD_PAD_GLYPH_PROBE,
  VD_PHYS_MB, VD_PROFILE, VD_PROMPT_GLYPHS, VD_QUANTUM, VD_SAVE_DIR, VD_SAVE_TRACE, VD_SB_DUMP,
  VD_SCRIPTS, VD_SECURITY_WATCH, VD_SELECTOR_PROBE, VD_SELECTOR_TEXTURE, VD_SETTINGS_OPEN, VD_SHOT,
  VD_SHOT_AFTER_FILE, VD_SHOT_EVERY, VD_SHOT_KEEP, VD_SHOT_MIN_DRAWS, VD_SHOT_VS, VD_SPIN,
  VD_STACKCHECK, VD_TEXTURE_LEVELS, VD_TEXTURE_LUMA, VD_TEXTURE_LUMA_ALL, VD_TEXTURE_PROBE,
  VD_TEXT_SCALE, VD_UI_RESOURCE_DIR, VD_UNBOUNDED, VD_UNPACED, VD_VERBOSE, VD_VIRTUAL_PAD,
  VD_VIRTUAL_PAD_ID, VK_DRIVER_FILES, VK_ICD_FILENAMES, VD_VSCONST, VD_WATCH, VD_WATCH_LOG,
  VD_WATCH_MEM, VD_WATCH_MAX, VD_WATCH_SELFTEST, VD_FAULT, VD_FAULT_STACK, VD_FAULT_SELFTEST,
  SDL_AUDIODRIVER, VD_LOG_DIR,
};

constexpr int kConfigOverrideCount = 75;

// The name, or null for an index of 75 or more.
const char* config_override_name(ConfigOverride which);
// Current process-environment value, or null when unset (or the index names nothing).
const char* config_override_get(ConfigOverride which);
// -1 for a bad index or null value; with overwrite 0 an already set name is left alone (0).
// Otherwise sets NAME (the empty text removes it) and returns 0, or -1 when refused.
int config_override_set(ConfigOverride which, const char* value, int overwrite);
int config_override_unset(ConfigOverride which);
// Exact, case-sensitive look-up: 1 and the index, or 0.
int config_override_from_name(const char* name, ConfigOverride* out);

// The guest's getenv / SetEnvironmentVariableA / GetEnvironmentStrings, over the process
// environment itself.
const char* guest_environment_get(const char* name);
int guest_environment_set(const char* name, const char* value);
void guest_environment_visit(void (*fn)(const char* entry, void* user), void* user);

}  // namespace vd::config
