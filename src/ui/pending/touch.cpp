// Stand-ins for the touch runtime, the revive prompt and the touch menu until they exist
// (weak, so the real ones replace them): no touch visuals, no menu request, no skip button,
// no revive on offer and no touch menu.
#include "ui/pending/touch.h"

#define VD_WEAK __attribute__((weak))

namespace vd::input {

VD_WEAK int touch_runtime_has_visuals() { return 0; }
VD_WEAK int touch_runtime_take_menu_request() { return 0; }
VD_WEAK int touch_runtime_skip_button(vd::presentation::Rect*, int*) { return 0; }

VD_WEAK RevivePromptView RevivePrompt::view() { return {}; }
VD_WEAK RevivePrompt& revive_prompt() {
  static RevivePrompt prompt;
  return prompt;
}

VD_WEAK TouchMenuState touch_menu_state() { return {}; }

}  // namespace vd::input
