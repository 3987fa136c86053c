// The host's entry points of the settings overlay (ui/documents.h). Alone in their object, so
// that a test program defining them itself does not link the document's own as well.
#include "ui/documents.h"
#include "ui/settings_document.h"

namespace vd::ui {

bool settings_document_load(SDL_Window* window) { return settings_overlay::load(window); }
void settings_document_set_visible(bool visible) { settings_overlay::set_visible(visible); }
void settings_document_update() { settings_overlay::update(); }
bool settings_document_handle_event(const SDL_Event* event) { return settings_overlay::handle_event(event); }
bool settings_document_capturing() { return settings_overlay::capturing(); }
void settings_document_cancel_capture() { settings_overlay::cancel_capture(); }
bool settings_document_take_close_request() { return settings_overlay::take_close_request(); }
void settings_document_shutdown() { settings_overlay::shutdown(); }

}  // namespace vd::ui
