// The seed record as the Direct3D 8 adapter mode list reads it; an object of its own, so
// that a test of the adapter can answer these itself.
#include "d3d8/services.h"
#include "touch/display.h"

uint32_t vd::presentation::display_mode_seed_width() { return g_display_seed.width; }
uint32_t vd::presentation::display_mode_seed_height() { return g_display_seed.height; }
