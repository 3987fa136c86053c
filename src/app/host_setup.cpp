// SDL host set-up (see host_setup.h).
#include "app/host_setup.h"

#include <SDL2/SDL.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/overrides.h"
#include "tarsel/log.h"
#include "sdl/library.h"

namespace vd::native {
namespace {

// Log level by SDL priority minus SDL_LOG_PRIORITY_INFO: info, warn, error, critical.
constexpr unsigned char kSdlPriorityLevel[4] = {1, 2, 3, 3};

// Why this run has no window although none was asked for; null while it may have one.
const char* g_windowless_reason = nullptr;
char g_windowless_text[160];

bool named(const char* value) { return value && value[0]; }

// SDL's video drivers that make windows nobody can see.
bool shows_no_window(const char* driver) {
  return driver && (strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0);
}

}  // namespace

void route(void* userdata, int category, SDL_LogPriority priority, const char* message) {
  (void)userdata;
  (void)category;
  int index = static_cast<int>(priority) - static_cast<int>(SDL_LOG_PRIORITY_INFO);
  int level = index >= 0 && index < 4 ? kSdlPriorityLevel[index] : 0;
  tarsel_log(level, "sdl", "%s", message ? message : "");
}

namespace {

// What SDL is told before it does anything: run when it is opened (by the first SDL call),
// so that a windowless run that never calls SDL never loads it.
bool g_offscreen = false;

void configure_sdl() {
  SDL_LogSetOutputFunction(route, nullptr);
  // The host takes SIGINT/SIGTERM itself; SDL must not install handlers for them.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (!SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0"))
    vd_log_error("vdnative: could not disable SDL touch-to-mouse events: %s\n", SDL_GetError());
  if (g_offscreen) SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
}

}  // namespace

int sdl_host_setup(int window) {
  g_windowless_reason = nullptr;
  // With no display named, SDL would probe its drivers (and the Wayland library would
  // complain on standard error) only to land on one that shows nothing; a driver asked
  // for by name (SDL_VIDEODRIVER, which outranks this hint) is still tried. Nothing has
  // set the hint yet, so SDL would answer with the environment's value.
  const char* asked = getenv(SDL_HINT_VIDEODRIVER);
  const bool no_display = !named(vd::config::config_override_get(vd::config::ConfigOverride::DISPLAY)) &&
                          !named(getenv("WAYLAND_DISPLAY")) && (!named(asked) || shows_no_window(asked));
  g_offscreen = no_display;
  vd::sdl::when_opened(configure_sdl);
  if (!window) return 1;
  if (no_display) {
    g_windowless_reason = "no display is named (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    return 1;
  }
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    vd_log_error("vdnative: SDL video would not start: %s\n", SDL_GetError());
    return 0;
  }
  const char* driver = SDL_GetCurrentVideoDriver();
  if (shows_no_window(driver)) {
    snprintf(g_windowless_text, sizeof g_windowless_text, "SDL video came up on its \"%s\" driver, which shows no window",
             driver);
    g_windowless_reason = g_windowless_text;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  return 1;
}

const char* sdl_host_windowless_reason() { return g_windowless_reason; }

void android_log_stdio() {}

int android_install_source() { return 0; }

}  // namespace vd::native
