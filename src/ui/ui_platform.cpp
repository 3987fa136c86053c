// The overlay's SDL2 platform glue.
#include "ui/ui_platform.h"

#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <cfloat>

#include "ui/focus.h"

namespace vd::ui {

namespace {
// Turns SDL events into the mouse state and focus moves the overlay reads, and sets up each ImGui
// frame in target pixels. Events arriving between frames only update stored fields; new_frame then
// copies them over whatever the SDL2 backend wrote, so the backend's NewFrame has to run first.
// Mouse motion and button events stop here, while events the switch does not take go on to the
// backend. Most later calls depend on ok_, which stays false if the backend did not start.
int button_index(uint8_t sdl_button) {
  switch (sdl_button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    default: return -1;
  }
}
}  // namespace

UiPlatform::UiPlatform(SDL_Window* window) : window_(window) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags &= ~(ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad);
  // The null check comes first, so without a window the backend is never started, and the
  // destructor then has nothing to shut down.
  ok_ = window_ && ImGui_ImplSDL2_InitForVulkan(window_);
}

UiPlatform::~UiPlatform() {
  if (ok_) ImGui_ImplSDL2_Shutdown();
}

float UiPlatform::pixel_scale(SDL_Window* window, uint32_t target_width) {
  int w = 0, h = 0;
  if (window) SDL_GetWindowSize(window, &w, &h);
  // A 1280-wide window with a 2560-wide target gives 2.0, so a pointer at x 100 lands on pixel
  // 200. An unknown width on either side gives 1.0.
  return w > 0 && target_width > 0 ? float(target_width) / float(w) : 1.0f;
}

void UiPlatform::handle_event(const SDL_Event& e, FocusOrder& focus) {
  switch (e.type) {
    case SDL_MOUSEMOTION:
      have_mouse_ = true;
      mouse_x_ = float(e.motion.x);
      mouse_y_ = float(e.motion.y);
      return;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      have_mouse_ = true;
      mouse_x_ = float(e.button.x);
      mouse_y_ = float(e.button.y);
      const int i = button_index(e.button.button);
      // Other buttons still move the pointer but have no slot in the three-entry arrays.
      if (i < 0) return;
      if (e.type == SDL_MOUSEBUTTONDOWN) {
        down_[i] = true;
        pressed_[i] = true;
      } else {
        down_[i] = false;
      }
      return;
    }
    case SDL_KEYDOWN:
      switch (e.key.keysym.sym) {
        case SDLK_TAB:
          focus.move((e.key.keysym.mod & KMOD_SHIFT) ? -1 : 1);
          return;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
          // Key repeat is ignored, so holding Return activates the focused item once.
          if (!e.key.repeat) focus.activate();
          return;
        case SDLK_SPACE:
          return;
        default:
          break;
      }
      break;
    case SDL_KEYUP:
      switch (e.key.keysym.sym) {
        // The releases of the keys taken above are swallowed too, so ImGui does not see a key go
        // up that it never saw go down.
        case SDLK_TAB:
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
        case SDLK_SPACE:
          return;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) {
    // ImGui 1.86 keeps 512 key slots indexed by scancode.
    if (e.key.keysym.scancode < 0 || e.key.keysym.scancode >= 512) return;
  }
  if (ok_) ImGui_ImplSDL2_ProcessEvent(&e);
}

void UiPlatform::new_frame(uint32_t width, uint32_t height) {
  if (ok_) ImGui_ImplSDL2_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(float(width), float(height));
  io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
  if (io.DeltaTime <= 0.0f) io.DeltaTime = 1.0f / 60.0f;
  const float scale = pixel_scale(window_, width);
  // Until the first mouse event the position is ImGui's marker for no mouse, so nothing at the top
  // left corner appears hovered.
  io.MousePos = have_mouse_ ? ImVec2(mouse_x_ * scale, mouse_y_ * scale) : ImVec2(-FLT_MAX, -FLT_MAX);
  for (int i = 0; i < 3; ++i) {
    io.MouseDown[i] = down_[i] || pressed_[i];
    // Clearing the latch here limits a quick click to one frame; a button still held stays down
    // through down_.
    pressed_[i] = false;
  }
}

}  // namespace vd::ui
