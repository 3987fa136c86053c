// Stand-in for LAN play until it is built: weak, its route answers 500 naming its path and
// its poll does nothing, so the real definitions replace them.
#include "net/control.h"
#include "net/control_routes.h"

__attribute__((weak)) void vd::native::lan_session_route(int sock, const char*) {
  vd::native::control_reply_text(sock, 500, "Internal Server Error", "this build does not serve %s yet\n", "/lan");
}

__attribute__((weak)) void vd::native::lan_session_poll(X86pCpu*, double) {}
