// Stand-ins for the window modes until they are built, weak so the real ones replace them:
// applying them is refused with that reason and the settings never own the window's geometry.
#include <cstdio>

#include "config/settings.h"
#include "win32/user32/window_services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK int vd::presentation::window_settings_apply(SDL_Window*, const vd::config::Settings&, char* reason,
                                                    size_t reason_size) {
  if (reason && reason_size) snprintf(reason, reason_size, "window modes are not built into this host yet");
  return 0;
}

VD_WEAK bool vd::presentation::window_settings_owns_geometry() { return false; }
