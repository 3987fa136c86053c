// Stand-ins for the settings overlay until it exists (weak, so the real one replaces it): it
// loads, draws nothing and takes no event.
#include "ui/documents.h"

#define VD_WEAK __attribute__((weak))

namespace vd::ui {

VD_WEAK bool settings_document_load(SDL_Window*) { return true; }
VD_WEAK void settings_document_set_visible(bool) {}
VD_WEAK void settings_document_update() {}
VD_WEAK bool settings_document_handle_event(const SDL_Event*) { return false; }
VD_WEAK bool settings_document_capturing() { return false; }
VD_WEAK void settings_document_cancel_capture() {}
VD_WEAK bool settings_document_take_close_request() { return false; }
VD_WEAK void settings_document_shutdown() {}

}  // namespace vd::ui
