// The settings overlay's visibility. Kept apart from the event routing and the drawing so
// that a program (or test) that answers those itself still links this.
#include "ui/focus.h"
#include "ui/ui_host.h"

namespace vd::ui {

namespace {
constexpr int kKeyF2 = 0x4000003B;
int g_visible = 0;
}  // namespace

void settings_overlay_show() {
  if (!g_visible) ui_focus().reset();  // the first move after showing takes the first control
  g_visible = 1;
}

void settings_overlay_hide() { g_visible = 0; }

int settings_overlay_visible() { return g_visible; }

int settings_overlay_toggle_key(int key, int down, int repeat) {
  if (key != kKeyF2 || !down || repeat) return 0;
  if (g_visible) settings_overlay_hide();
  else settings_overlay_show();
  return 1;
}

}  // namespace vd::ui
