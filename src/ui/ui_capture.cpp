// Whether the overlay captures the game's input (alone in its object: tests of the areas
// below answer it themselves).
#include "ui/ui_host.h"

namespace vd::ui {

bool ui_captures_input() { return settings_overlay_visible() != 0; }

}  // namespace vd::ui
