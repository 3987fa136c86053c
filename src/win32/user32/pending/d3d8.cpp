// Stand-in for the Direct3D 8 frame table's F9 switch until the frame table exists (weak,
// so the real one replaces it): there is nothing to arm.
#include "win32/user32/window_services.h"

__attribute__((weak)) void d3d8_frame_table_arm() {}
