// SDL host set-up: SDL's own log routed into the host log, touches kept from turning into
// mouse events, SDL's signal handlers off (the host owns Ctrl-C), and the video subsystem
// unless the run is windowless.
#pragma once

#include <SDL2/SDL_log.h>

namespace vd::native {

// 1 when SDL is ready, 0 on failure (after its message).
int sdl_host_setup(int window);

// SDL log output function: priority mapped to a log level, channel "sdl".
void route(void* userdata, int category, SDL_LogPriority priority, const char* message);

// Platform hooks of other systems; nothing to do here.
void android_log_stdio();
int android_install_source();

}  // namespace vd::native
