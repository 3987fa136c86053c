// Stand-in for the user interface's settings overlay where the program is linked without it
// (weak: the overlay's own definition replaces it in vdnative): there is no overlay to show.
#include "game/services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void vd::ui::settings_overlay_show() {}
