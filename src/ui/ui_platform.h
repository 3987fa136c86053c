// The overlay's platform side on SDL2: ImGui's SDL2 backend gives time, cursors and the
// clipboard; this glue, run after the backend's NewFrame, sets the display to the target's
// pixel size and feeds the mouse from the events themselves (the backend polls SDL's mouse
// state, which synthetic events never move): positions scaled by target size / window size
// and a press held for one frame even when its release came before the frame. ImGui's
// keyboard and gamepad navigation stay off (the latter would open SDL controller 0 behind
// the host's pads); Tab, the d-pad and Return go to the host's focus order instead.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>

namespace vd::ui {

class FocusOrder;

class UiPlatform {
 public:
  // Needs a current ImGui context; ok() is false when the backend refused the window.
  explicit UiPlatform(SDL_Window* window);
  ~UiPlatform();
  UiPlatform(const UiPlatform&) = delete;
  UiPlatform& operator=(const UiPlatform&) = delete;
  bool ok() const { return ok_; }

  // Hands one SDL event to ImGui or the focus order: Tab / Shift-Tab move the focus, Return
  // and keypad Enter activate it, Space does nothing; mouse events update the fed state.
  void handle_event(const SDL_Event& event, FocusOrder& focus);
  // After ImGui_ImplSDL2_NewFrame: display size, mouse position and buttons.
  void new_frame(uint32_t width, uint32_t height);

  // Window size to target pixels: the factor the mouse positions take.
  static float pixel_scale(SDL_Window* window, uint32_t target_width);

 private:
  SDL_Window* window_;
  bool ok_ = false;
  bool have_mouse_ = false;
  float mouse_x_ = 0, mouse_y_ = 0;
  bool down_[3] = {false, false, false};
  bool pressed_[3] = {false, false, false};
};

}  // namespace vd::ui
