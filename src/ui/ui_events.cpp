// The overlay's share of the SDL event pump: every event is offered here first. F2 toggles
// the overlay; while it is shown, Escape closes it (or ends a key capture), the settings
// document takes what it captures, the pad's A activates the focused control, B closes, the
// d-pad moves the focus, and everything else goes to ImGui; every event is consumed while
// the overlay is shown, also when the UI could not be set up. (Alone in its object: tests of
// the window layer answer it themselves.)
#include "tarsel/log.h"
#include "ui/documents.h"
#include "ui/focus.h"
#include "ui/ui_host.h"

namespace vd::ui {

namespace {
void cancel_capture() {
  if (settings_document_capturing()) settings_document_cancel_capture();
}
}  // namespace

bool ui_handle_event(const SDL_Event* e) {
  if (!e) return false;
  if (e->type == SDL_KEYDOWN || e->type == SDL_KEYUP) {
    if (settings_overlay_toggle_key(int(e->key.keysym.sym), e->type == SDL_KEYDOWN, e->key.repeat)) {
      const bool shown = settings_overlay_visible() != 0;
      vd_log_info("UI: F2 %s the Port Settings overlay.\n", shown ? "showed" : "hid");
      if (!shown) cancel_capture();
      return true;
    }
  }
  if (!settings_overlay_visible()) return false;
  if (e->type == SDL_KEYDOWN && !e->key.repeat && e->key.keysym.sym == SDLK_ESCAPE) {
    if (settings_document_capturing()) settings_document_cancel_capture();
    else settings_overlay_hide();
    return true;
  }
  if (settings_document_handle_event(e)) return true;
  if ((e->type == SDL_CONTROLLERBUTTONDOWN || e->type == SDL_CONTROLLERBUTTONUP) && ui_initialized()) {
    const bool down = e->type == SDL_CONTROLLERBUTTONDOWN;
    switch (e->cbutton.button) {
      case SDL_CONTROLLER_BUTTON_A:
        if (down) ui_focus().activate();
        return true;
      case SDL_CONTROLLER_BUTTON_B:
        if (down) {
          settings_overlay_hide();
          cancel_capture();
        }
        return true;
      case SDL_CONTROLLER_BUTTON_DPAD_UP:
      case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
        if (down) ui_focus().move(-1);
        return true;
      case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
      case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
        if (down) ui_focus().move(1);
        return true;
      default:
        break;
    }
  }
  if (ui_initialized()) {
    ui_host_forward_event(*e);
    if (settings_document_take_close_request()) settings_overlay_hide();
  }
  return true;
}

}  // namespace vd::ui
