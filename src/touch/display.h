// Window modes, the display-mode seed, live resolution changes and the boot blackout: what
// the presentation offers the settings overlay and the start-up beyond the window layer's
// window_settings_apply (win32/user32/window_services.h). Guest thread only.
#pragma once

#include <SDL2/SDL.h>

#include <cstddef>

namespace vd::config {
struct Settings;
}

namespace vd::presentation {
// Steps the settings to the next resolution for the window's display.
void live_resolution_select_next(vd::config::Settings& settings);
// Applies `settings` (already holding the new mode) live and saves it; on a failure puts
// `previous` back. 1 applied, 0 with the failure (or rollback) text in `message`.
int live_resolution_apply(SDL_Window* window, vd::config::Settings& settings, const vd::config::Settings& previous,
                          char* message, size_t size);
}  // namespace vd::presentation

namespace vd::native {
// Host path of the lead hero's power-icon atlas, empty when there is none.
const char* power_slots_atlas();
}  // namespace vd::native
