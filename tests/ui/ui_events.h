// Synthetic SDL events as the host's UI tests feed them to ui_handle_event: a key press or
// release and a pad button.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>

namespace uitest {

inline SDL_Event key(bool down, SDL_Keycode sym, int repeat = 0, uint16_t mod = KMOD_NONE) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.repeat = uint8_t(repeat);
  e.key.keysym.sym = sym;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
  e.key.keysym.mod = mod;
  return e;
}

inline SDL_Event pad(bool down, SDL_GameControllerButton button) {
  SDL_Event e{};
  e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
  e.cbutton.button = uint8_t(button);
  e.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
  return e;
}

}  // namespace uitest
