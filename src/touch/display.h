// Window modes, the display-mode seed, live resolution changes and the boot blackout: what
// the presentation offers the settings overlay and the start-up beyond the window layer's
// window_settings_apply (win32/user32/window_services.h). Guest thread only.
#pragma once

#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>

namespace vd::config {
struct Settings;
}

struct X86pCpu;

namespace vd::presentation {

// --- Window modes (window_settings_apply and window_settings_owns_geometry are declared in
// win32/user32/window_services.h) ---

// Of a display's fullscreen modes, the index of the one of exactly width x height with the
// highest refresh rate (the first of equals); -1 when none has that size.
int window_fullscreen_mode_pick(const SDL_DisplayMode* modes, int count, uint32_t width, uint32_t height);

// --- The display-mode seed: the game's registry value "Resolution" under kDisplayKey ---

inline constexpr char kDisplayKey[] = "HKEY_CURRENT_USER\\Software\\Pellamarch\\Vordo Saga 2\\Settings\\Display";
inline constexpr char kDisplayValue[] = "Resolution";
// The widths a settings file holds; a seeded width is clamped into them, kept even.
inline constexpr uint32_t kSeedWidthMin = 640, kSeedWidthMax = 7680;

// "%ux%u" of a valid mode (1..16384 each way): 1 when valid and it fits the buffer (and 32
// characters), else 0.
int display_mode_seed_format(uint32_t width, uint32_t height, char* buffer, size_t size);
// Formats the mode; 1 when `current` is null or differs from it, 0 when equal or invalid.
int display_mode_seed_plan(const char* current, uint32_t width, uint32_t height, char* buffer, size_t size);
// The registry value equals the settings' mode.
int display_mode_seed_is_current();
// Makes the registry value equal the settings' mode: 1 only when it wrote it.
int display_mode_seed_publish();
// Start-up: the settings' width for the display's shape, published, checked and logged.
void display_mode_seed_boot();
// A width for the display's shape at `height`, inside what the settings file holds.
uint32_t display_mode_seed_width_for(uint32_t height, uint32_t display_width, uint32_t display_height);
// The primary display's pixel size as the seed and live resolution see it: display_pixel_size
// unless a test put its own source in place (null restores it).
int display_size_query(int* width, int* height);
void display_size_source_set_for_tests(int (*source)(int* width, int* height));
// The mode last published or found current (0 x 0 until then); the adapter mode list reads
// it through display_mode_seed_width and _height (d3d8/services.h).
struct DisplaySeedRecord {
  uint32_t width, height;
};
extern DisplaySeedRecord g_display_seed;
// Forgets the seed record (tests).
void display_mode_seed_reset_for_tests();


void live_resolution_select_next(vd::config::Settings& settings);
// Applies `settings` (already holding the new mode) live and saves it; on a failure puts
// `previous` back. 1 applied, 0 with the failure (or rollback) text in `message`.
int live_resolution_apply(SDL_Window* window, vd::config::Settings& settings, const vd::config::Settings& previous,
                          char* message, size_t size);

// The steps of a live change; tests put their own in place (null restores the real ones).
struct LiveResolutionSteps {
  int (*backbuffer)(uint32_t width, uint32_t height, char* message, int size);
  int (*title_display)(uint32_t width, uint32_t height, char* message, size_t size);
  int (*window)(SDL_Window* window, const vd::config::Settings& settings, char* message, size_t size);
  int (*save)(char* message, size_t size);
  void (*fonts)();
};
void live_resolution_steps_set_for_tests(const LiveResolutionSteps* steps);

// --- Boot blackout: branding and loading screens of a boot into a map presented black
// (boot_blackout_arm/disarm in game/services.h, _active/_frame_presented in gpu/services.h,
// _report in app/heartbeat_services.h) ---
inline constexpr double kBlackoutSeconds = 30.0;
inline constexpr unsigned long kBlackoutFrames = 5000;
void boot_blackout_arm(const char* boot_name);
void boot_blackout_disarm(const char* reason);
int boot_blackout_active();
void boot_blackout_frame_presented();
size_t boot_blackout_report(char* buffer, size_t size);
// The guest clock the blackout reads (tests replace it; null restores it), and a fresh record.
void boot_blackout_clock_set_for_tests(double (*clock)());
void boot_blackout_reset_for_tests();
}  // namespace vd::presentation

namespace vd::native {
// Rewrites the game's title display for a w x h picture: 1 with "title display state is now
// ...", 0 with the failure.
int display_mode_runtime_apply(uint32_t width, uint32_t height, char* message, size_t size);
// The game's display settings load (0x619770), re-checked against the configured mode.
void display_settings_load_override(X86pCpu* cpu);

// Host path of the lead hero's power-icon atlas, empty when there is none.
const char* power_slots_atlas();
}  // namespace vd::native
