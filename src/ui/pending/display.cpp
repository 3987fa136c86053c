// Stand-ins for the presentation's live resolution changes until they are built (weak, so the
// real ones replace them): no next resolution is chosen, and applying one is refused with the
// settings put back as they were.
#include <cstdio>

#include "config/settings.h"
#include "touch/display.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void vd::presentation::live_resolution_select_next(vd::config::Settings&) {}

VD_WEAK int vd::presentation::live_resolution_apply(SDL_Window*, vd::config::Settings& settings,
                                                    const vd::config::Settings& previous, char* message, size_t size) {
  settings = previous;
  if (message && size) snprintf(message, size, "live resolution changes are not built into this host yet");
  return 0;
}
