// What the guest window layer takes from its neighbours: the touch runtime and the revive
// prompt (their share of the SDL event pump), the settings overlay, the presentation
// layer's geometry and window modes, the renderer's claim on the window, and the Direct3D 8
// frame table's F9 switch. All of them are called on the guest thread that runs the event
// pump, under the guest lock.
#pragma once

#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>

namespace vd::config {
struct Settings;
}

namespace vd::native {
// Refreshes the touch menu from the game's live menu; called at the start of every pump.
void refresh_touch_menu();
}  // namespace vd::native

namespace vd::input {

// One guest-pointer record of the touch runtime.
struct TouchPointer {
  uint32_t kind;          // 0 = no record
  float x, y;
  int32_t button_change;  // negative: move only; 0 release; positive press
  uint32_t time_ms;       // SDL tick clock
  uint32_t client;        // non-zero: x, y are game client coordinates; 0: window coordinates
};

void touch_runtime_note_source(const SDL_Event* event);
void touch_runtime_lifecycle_event(const SDL_Event* event);
// True when the touch runtime consumed the event.
bool touch_runtime_event(const SDL_Event* event);
void touch_runtime_cancel();
void touch_runtime_window(SDL_Window* window);
// 1 with the next queued pointer record, 0 when none.
int touch_runtime_take_pointer(TouchPointer* out);
// True when the revive prompt consumed the event.
bool revive_prompt_event(const SDL_Event* event);

}  // namespace vd::input

namespace vd::ui {

// True when the settings overlay consumed the event.
bool ui_handle_event(const SDL_Event* event);
// True while the settings overlay is shown.
bool ui_captures_input();
// Releases the overlay's GPU objects; runs before the GPU device gives up the window.
void ui_gpu_shutdown();

// The application icon: construct, apply to the window, destroy.
class WindowIcon {
 public:
  WindowIcon();
  ~WindowIcon();
  WindowIcon(const WindowIcon&) = delete;
  WindowIcon& operator=(const WindowIcon&) = delete;
  void apply(SDL_Window* window);

 private:
  void* image_ = nullptr;
};

}  // namespace vd::ui

namespace vd::presentation {

struct AspectRect {
  uint32_t x, y, width, height;
};

// The largest rectangle of the source's aspect centred in the output: 1, or 0 for a zero
// size, a null rectangle, or a fitted extent of 0 or beyond the output.
int aspect_fit(uint32_t output_width, uint32_t output_height, uint32_t source_width, uint32_t source_height,
               AspectRect* out);
// The primary display's desktop mode in pixels: 1, or 0 without one.
int display_pixel_size(int* width, int* height);
// Applies the settings' window mode and size: 1, or 0 with a reason in the buffer.
int window_settings_apply(SDL_Window* window, const vd::config::Settings& settings, char* reason,
                          size_t reason_size);
// True once window_settings_apply has succeeded.
bool window_settings_owns_geometry();

}  // namespace vd::presentation

// The renderer's claim on the window (src/gpu/frame.h): DestroyWindow hands it back with a
// null window, after the overlay's shutdown and before the window goes; 1 on success.
int gpu_device_attach_window(SDL_Window* window);

// Arms the Direct3D 8 frame table (F9).
void d3d8_frame_table_arm();
