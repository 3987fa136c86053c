// The player's settings, "vdnative.conf" in the save directory: window size and mode,
// shadows, text scale, boot mode, extraction revive rule, touch-control mode, HUD layout,
// which keyboard and gamepad each of the four players uses, and four keyboard binding
// profiles. Loading validates the whole file (one bad line rejects it and nothing of it is
// applied); saving writes a temporary sibling and replaces the file with it in one step.
//
// Every int-returning operation answers 1 for success and 0 for failure. Message buffers
// may be null; a message is written (truncated) only into a given buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum VDHudLayout : std::uint32_t {
  VD_HUD_LAYOUT_AUTO = 0,
  VD_HUD_LAYOUT_RETAIL = 1,
  VD_HUD_LAYOUT_MOBILE = 2,
};

struct VDHudSettings {
  VDHudLayout layout;
  std::uint32_t vitals_scale_percent;     // 50..150
  std::uint32_t potions_scale_percent;    // 50..150
  std::uint32_t portraits_scale_percent;  // 50..150
  std::uint32_t safe_inset_percent;       // 0..10
};

void vd_hud_settings_defaults(VDHudSettings* hud);
int vd_hud_settings_valid(const VDHudSettings* hud);
// `suffix` is the key after "ui.hud."; 0 for an unknown suffix or a refused value.
int vd_hud_settings_parse(VDHudSettings* hud, const char* suffix, const char* value);
// The five "ui.hud.*" lines; 0 (nothing written) when a value is out of range or writing fails.
int vd_hud_settings_write(const VDHudSettings* hud, FILE* file);
const char* vd_hud_layout_name(VDHudLayout layout);
const char* vd_hud_layout_label(VDHudLayout layout);

namespace vd::config {

enum class WindowMode : std::uint32_t { windowed = 0, borderless = 1, fullscreen = 2 };
enum class BootMode : std::uint32_t { normal = 0, menu = 1, continue_ = 2 };
enum class ExtractionRevive : std::uint32_t { off = 0, free = 1, paid = 2 };

inline constexpr unsigned kPlayerCount = 4;
inline constexpr unsigned kKeyboardCount = 4;
inline constexpr unsigned kControllerRecordCount = 4;
inline constexpr unsigned kKeyboardProfileCount = 4;
inline constexpr unsigned kKeyboardProfileRows = 42;  // rows of the game's keyboard control table
inline constexpr std::size_t kControllerIdBytes = 64;  // at most 63 characters and the NUL
inline constexpr std::size_t kSettingsPathBytes = 1200;
inline constexpr std::size_t kSettingsLineMax = 510;

// Owners: -1 unassigned, 0..3 the players (0 is the first player).
struct ControllerAssignment {
  char id[kControllerIdBytes];  // persistent gamepad identity; empty = free record
  std::int8_t owner;
};

// A row's binding applies only when it is overridden; otherwise the game's own binding does.
// Bindings are DirectInput key codes (0 shows as unbound).
struct KeyboardProfile {
  std::uint16_t binding[kKeyboardProfileRows];
  std::uint8_t overridden[kKeyboardProfileRows];
};

struct Settings {
  std::uint32_t width;
  std::uint32_t height;
  WindowMode window_mode;
  std::uint8_t dynamic_shadows;
  std::uint16_t shadow_resolution;
  float text_scale;  // 0 = automatic
  BootMode boot_mode;
  std::uint8_t touch_controls;  // 0 off, 1 automatic, 2 always
  ExtractionRevive extraction_revive;
  VDHudSettings hud;
  std::int8_t keyboard_owner[kKeyboardCount];  // keyboard k always reads profile k
  ControllerAssignment controllers[kControllerRecordCount];
  KeyboardProfile profiles[kKeyboardProfileCount];
};

void settings_defaults(Settings* settings);
// A missing file loads the defaults. On failure `out` is untouched.
int settings_load(Settings* out, const char* path, char* message, std::size_t message_size);
// Refuses a record that would not load back; writes "<path>.new", then replaces `path`.
int settings_save(const Settings* settings, const char* path, char* message, std::size_t message_size);

// Device ownership changes, all or nothing; player -1 releases the device. The devices the
// new owner gives up move to the player who lost the device where that player can take them.
int settings_assign_keyboard(Settings* settings, unsigned keyboard, int player);
int settings_assign_controller(Settings* settings, const char* id, int player);
int settings_controller_player(const Settings* settings, const char* id);  // -1 when none
const char* settings_player_controller(const Settings* settings, unsigned player);  // null when none
int settings_player_keyboard(const Settings* settings, unsigned player);            // -1 when none

int input_owner_valid(int owner);
// Player 0 owns at least one device; players 1..3 own at most one device each.
int input_assignments_valid(const Settings* settings);
// Every rule a loaded or saved record must meet.
int settings_valid(const Settings* settings);

void keyboard_profile_restore_row(KeyboardProfile* profile, unsigned row);
void keyboard_profile_restore_all(KeyboardProfile* profile);

// Names are the file's values; labels are the settings screen's texts. A parser compares the
// whole text exactly, stores through a non-null output and returns 1, or returns 0.
const char* window_mode_name(WindowMode mode);
int window_mode_parse(const char* text, WindowMode* out);
const char* touch_controls_label(unsigned mode);
const char* extraction_revive_name(ExtractionRevive rule);
const char* extraction_revive_label(ExtractionRevive rule);
int extraction_revive_parse(const char* text, ExtractionRevive* out);
const char* boot_mode_name(BootMode mode);
const char* boot_mode_label(BootMode mode);
int boot_mode_parse(const char* text, BootMode* out);

// The process-wide record, loaded from "<save dir>/vdnative.conf" on first use. There is no
// lock: callers edit the record in place and save it when they mean to persist it.
Settings& settings_store();
int settings_store_save(char* message, std::size_t message_size);
const char* settings_store_path();  // null when the file cannot be used
void settings_store_init();

}  // namespace vd::config
