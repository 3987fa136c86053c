// SDL_image, opened the first time a picture is loaded (the window icon, an overlay icon)
// rather than at start-up: a windowless run never maps it and the image codecs behind it.
#pragma once

#include <SDL2/SDL.h>

namespace vd::ui {

// SDL_image's loaders; with the library missing they answer null and say why in
// SDL_GetError's place (`sdl_image_error`).
SDL_Surface* sdl_image_load(const char* path);
SDL_Surface* sdl_image_load_typed_rw(SDL_RWops* source, int free_source, const char* type);
const char* sdl_image_error();

}  // namespace vd::ui
