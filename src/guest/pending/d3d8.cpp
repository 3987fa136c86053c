// Stand-in publishers for the host Direct3D 8 (src/d3d8) until it is built: weak, empty, so the DLL's
// imports stay unanswered. The issue that builds the area deletes this file.
#include "guest/host_imports.h"

#define VD_EMPTY_PUBLISHER(fn) \
  __attribute__((weak)) void fn() {}
VD_EMPTY_PUBLISHER(host_imports_register_d3d8)
#undef VD_EMPTY_PUBLISHER
