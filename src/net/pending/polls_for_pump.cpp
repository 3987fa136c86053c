// Stand-ins for the per-poll services of the game-console channel and LAN play until they
// are built: weak, each does nothing, so the control pump runs them by name already.
#include "net/control_routes.h"

__attribute__((weak)) void vd::native::control_console_pump(X86pCpu*) {}
__attribute__((weak)) void vd::native::lan_session_poll(X86pCpu*, double) {}
