// The application icon of the game's window, from the UI resource folder.

#include <string>

#include "tarsel/log.h"
#include "ui/sdl_image.h"
#include "ui/ui_host.h"
#include "win32/user32/window_services.h"

namespace vd::ui {

WindowIcon::WindowIcon() {
  const std::string path = ui_resource_path("app_icon.svg");
  SDL_Surface* surface = vd::ui::sdl_image_load(path.c_str());
  if (!surface) vd_log_error("window icon: %s: %s\n", path.c_str(), vd::ui::sdl_image_error());
  image_ = surface;
}

WindowIcon::~WindowIcon() {
  if (image_) SDL_FreeSurface(static_cast<SDL_Surface*>(image_));
}

// SDL2's SDL_SetWindowIcon reports nothing back, so there is no failure to log here.
void WindowIcon::apply(SDL_Window* window) {
  if (image_ && window) SDL_SetWindowIcon(window, static_cast<SDL_Surface*>(image_));
}

}  // namespace vd::ui
