// Where keyboard and mouse state come from: SDL by default, or a source a test installs to
// press keys (SDL's dummy video driver cannot). Only the thread that owns the window may
// pump SDL's events; any other thread reads the state as it was last pumped.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>

namespace vd::input {

class InputSource {
 public:
  virtual ~InputSource() = default;
  // SDL's video subsystem is up (without it every read is blind).
  virtual bool video_up() = 0;
  // The calling thread owns the window and may pump events.
  virtual bool may_pump() = 0;
  virtual void pump() = 0;
  // SDL's key array by scancode, and its length.
  virtual const uint8_t* keyboard(int* count) = 0;
  // Motion since the previous query and the button mask (SDL's bits: 1 left, 2 middle, 4 right).
  virtual uint32_t relative_mouse(int* dx, int* dy) = 0;
};

InputSource& input_source();
// Installs a source; null goes back to SDL.
void input_source_set(InputSource* source);
// The thread that owns the window. Until one is named, the process's main thread does,
// which is where the host starts SDL video and creates the window.
void input_source_set_window_thread(SDL_threadID thread);

}  // namespace vd::input
