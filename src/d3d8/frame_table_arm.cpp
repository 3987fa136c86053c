// The F9 entry point of the frame table, called by the event pump on an F9 key-down.
#include "d3d8/frame_table.h"

void d3d8_frame_table_arm() { vd::d3d8::frame_table_arm_now(); }
