// Stand-in publishers for DirectInput (src/input) until it is built: weak, empty, so the DLL's
// imports stay unanswered. The issue that builds the area deletes this file.
#include "guest/host_imports.h"

#define VD_EMPTY_PUBLISHER(fn) \
  __attribute__((weak)) void fn() {}
VD_EMPTY_PUBLISHER(host_imports_register_dinput8)
VD_EMPTY_PUBLISHER(host_imports_register_dinput)
#undef VD_EMPTY_PUBLISHER
