// SDL host set-up (see host_setup.h).
#include "app/host_setup.h"

#include <SDL2/SDL.h>

#include "tarsel/log.h"

namespace vd::native {
namespace {

// Log level by SDL priority minus SDL_LOG_PRIORITY_INFO: info, warn, error, critical.
constexpr unsigned char kSdlPriorityLevel[4] = {1, 2, 3, 3};

}  // namespace

void route(void* userdata, int category, SDL_LogPriority priority, const char* message) {
  (void)userdata;
  (void)category;
  int index = static_cast<int>(priority) - static_cast<int>(SDL_LOG_PRIORITY_INFO);
  int level = index >= 0 && index < 4 ? kSdlPriorityLevel[index] : 0;
  tarsel_log(level, "sdl", "%s", message ? message : "");
}

int sdl_host_setup(int window) {
  SDL_LogSetOutputFunction(route, nullptr);
  // The host takes SIGINT/SIGTERM itself; SDL must not install handlers for them.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (!SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0")) {
    vd_log_error("vdnative: could not disable SDL touch-to-mouse events: %s\n", SDL_GetError());
    return 0;
  }
  if (window && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    vd_log_error("vdnative: SDL video would not start: %s\n", SDL_GetError());
    return 0;
  }
  return 1;
}

void android_log_stdio() {}

int android_install_source() { return 0; }

}  // namespace vd::native
