// Stand-ins for the console's input, host UI, game console and game state routes until they
// are built: weak, each route answers 500 naming its path and the game console pump does
// nothing, so the real definitions replace them.
#include "net/control.h"
#include "net/control_routes.h"

#define VD_WEAK __attribute__((weak))

namespace {
void not_served(int sock, const char* path) {
  vd::native::control_reply_text(sock, 500, "Internal Server Error", "this build does not serve %s yet\n", path);
}
}  // namespace

VD_WEAK void vd::native::control_route_key(int sock, const char*) { not_served(sock, "/key"); }
VD_WEAK void vd::native::control_ui_key_route(int sock, const char*) { not_served(sock, "/ui/key"); }
VD_WEAK void vd::native::control_ui_click_route(int sock, const char*) { not_served(sock, "/ui/click"); }
VD_WEAK void vd::native::control_route_pad(int sock, const char*) { not_served(sock, "/pad"); }
VD_WEAK void vd::native::control_route_touch(int sock, const char*) { not_served(sock, "/touch"); }
VD_WEAK void vd::native::control_route_controls(int sock, const char*) { not_served(sock, "/controls"); }
VD_WEAK void vd::native::control_route_assignment(int sock, const char*) { not_served(sock, "/assignment"); }
VD_WEAK void vd::native::control_console_route(int sock, const char*) { not_served(sock, "/console"); }
VD_WEAK void vd::native::control_console_pump(X86pCpu*) {}
VD_WEAK void vd::control::script_route(int sock, const char*) { not_served(sock, "/script"); }
VD_WEAK void vd::control::menu_route(int sock, const char*) { not_served(sock, "/menu"); }
VD_WEAK void vd::control::party_route(int sock, const char*) { not_served(sock, "/party"); }
VD_WEAK void vd::control::entities_route(int sock, const char*) { not_served(sock, "/entities"); }
