// Environment overrides: the fixed table of 75 process-environment names the host reads
// (or lets libraries read), and the guest's environment. An override has no copy of its
// value: every read is a fresh look-up of the process environment. Setting the empty text
// removes a name. The process environment is written only on the main thread during the
// start-up, before any other thread runs: the Vulkan driver's and SDL's threads read it with
// getenv, which a concurrent setenv can pull the array from under.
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

// The guest's environment (its getenv, Get/SetEnvironmentVariableA and GetEnvironmentStrings):
// a table of its own, a copy of the process environment taken once. What the guest sets stays
// in the table: it never reaches the host's environment, so a guest cannot change the host's
// overrides and never writes an environment other threads read. Names compare as Windows
// compares them, without regard to case; the table keeps the order of the copy, a new name
// goes last.
//
// Takes the copy now, once: the start-up calls it after its last write of the process
// environment and before the guest runs. Any other use first takes the copy if none was taken.
void guest_environment_seed();
// The value, or null when unset or for a null name. The text stays valid until the name is
// set again (guest callers hold the guest lock and copy it at once).
const char* guest_environment_get(const char* name);
// A null value removes the name; the empty text is a value. 0, or -1 for a null or empty name
// or one holding '='.
int guest_environment_set(const char* name, const char* value);
// Calls fn once for each "NAME=value" entry, in order; nothing for a null fn.
void guest_environment_visit(void (*fn)(const char* entry, void* user), void* user);
// Drops the table, so that the next use copies the process environment again (tests only).
void guest_environment_reset_for_tests();

}  // namespace vd::config
