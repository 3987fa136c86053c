// Stand-in for the published display-mode seed until the display settings exist (weak, so
// the real one replaces it): nothing was published, so the adapter offers its nine sizes.
#include "d3d8/services.h"

__attribute__((weak)) uint32_t vd::presentation::display_mode_seed_width() { return 0; }
__attribute__((weak)) uint32_t vd::presentation::display_mode_seed_height() { return 0; }
