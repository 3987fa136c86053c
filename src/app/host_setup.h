// SDL host set-up: SDL's own log routed into the host log, touches kept from turning into
// mouse events, SDL's signal handlers off (the host owns Ctrl-C), and the video subsystem
// unless the run is windowless. All but the video subsystem are told to SDL when it is opened
// (by the first SDL call), so a run that never calls SDL never loads it.
#pragma once

#include <SDL2/SDL_log.h>

namespace vd::native {

// 1 when SDL is ready, 0 on failure (after its message). A run that asked for a window
// gets none when no display is named or SDL video comes up on a driver that shows nothing
// (offscreen, dummy): sdl_host_windowless_reason then says why, and the run goes on as
// --no-window does.
int sdl_host_setup(int window);
// Why a run that asked for a window has none; null when it may have one.
const char* sdl_host_windowless_reason();

// SDL log output function: priority mapped to a log level, channel "sdl".
void route(void* userdata, int category, SDL_LogPriority priority, const char* message);

// Platform hooks of other systems; nothing to do here.
void android_log_stdio();
int android_install_source();

}  // namespace vd::native
