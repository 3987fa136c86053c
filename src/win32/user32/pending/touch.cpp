// Stand-ins for the touch controls and the presentation (src/touch) until they exist, weak
// so the real ones replace them. The touch runtime and the revive prompt: no touch menu, no
// pointer records, no event is consumed. The presentation layer's geometry: the aspect fit
// and the display's pixel size are small enough to be the real rule already (the pointer
// mapping and GDI32 depend on them); window modes are not built, so applying them is refused
// with that reason and the settings never own the window's geometry.
#include <cstdio>

#include "config/settings.h"
#include "win32/user32/window_services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void vd::native::refresh_touch_menu() {}
VD_WEAK void vd::input::touch_runtime_note_source(const SDL_Event*) {}
VD_WEAK void vd::input::touch_runtime_lifecycle_event(const SDL_Event*) {}
VD_WEAK bool vd::input::touch_runtime_event(const SDL_Event*) { return false; }
VD_WEAK void vd::input::touch_runtime_cancel() {}
VD_WEAK void vd::input::touch_runtime_window(SDL_Window*) {}
VD_WEAK int vd::input::touch_runtime_take_pointer(vd::input::TouchPointer*) { return 0; }
VD_WEAK bool vd::input::revive_prompt_event(const SDL_Event*) { return false; }

VD_WEAK int vd::presentation::aspect_fit(uint32_t ow, uint32_t oh, uint32_t sw, uint32_t sh, AspectRect* out) {
  if (!out || ow == 0 || oh == 0 || sw == 0 || sh == 0) return 0;
  uint64_t w, h;
  if (uint64_t(oh) * sw < uint64_t(ow) * sh) {
    w = uint64_t(oh) * sw / sh;
    h = oh;
  } else {
    w = ow;
    h = uint64_t(ow) * sh / sw;
  }
  if (w == 0 || h == 0 || w > ow || h > oh) return 0;
  out->x = static_cast<uint32_t>((ow - w) / 2);
  out->y = static_cast<uint32_t>((oh - h) / 2);
  out->width = static_cast<uint32_t>(w);
  out->height = static_cast<uint32_t>(h);
  return 1;
}

// SDL2 reports no pixel density for a display mode: its desktop mode is taken as pixels.
VD_WEAK int vd::presentation::display_pixel_size(int* width, int* height) {
  if (!width || !height || !SDL_WasInit(SDL_INIT_VIDEO)) return 0;
  SDL_DisplayMode mode{};
  if (SDL_GetNumVideoDisplays() < 1 || SDL_GetDesktopDisplayMode(0, &mode) != 0) return 0;
  if (mode.w <= 0 || mode.h <= 0) return 0;
  *width = mode.w;
  *height = mode.h;
  return 1;
}

VD_WEAK int vd::presentation::window_settings_apply(SDL_Window*, const vd::config::Settings&, char* reason,
                                                    size_t reason_size) {
  if (reason && reason_size) snprintf(reason, reason_size, "window modes are not built into this host yet");
  return 0;
}

VD_WEAK bool vd::presentation::window_settings_owns_geometry() { return false; }
