// Stand-in for the game fonts' re-scaling until the text scale exists (weak, so the real one
// replaces it): the fonts keep the size they were loaded at.
#include "touch/display.h"

__attribute__((weak)) void vd::native::ui_text_scale_reapply() {}
