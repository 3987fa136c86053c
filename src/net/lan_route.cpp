// The control console's /lan route: LAN status, or a request for the director's host or join
// script. Apart from the coordinator, so that the game bridges' entry points into LAN play
// do not bring the console's server along.
#include "net/control.h"
#include "net/control_routes.h"
#include "net/coordinator.h"
#include "net/session_director.h"

namespace vd::native {

void lan_session_route(int sock, const char* query) {
  vd::lan::SessionDirector& director = vd::lan::session_director();
  char value[16];
  const bool host = control_query_arg(query, "host", value, sizeof value) == 1;
  const bool join = !host && control_query_arg(query, "join", value, sizeof value) == 1;
  if (host || join) {
    if (director.request(host ? vd::lan::SessionDirector::kHost : vd::lan::SessionDirector::kJoin, 2))
      control_reply_text(sock, 200, "OK", "requested: %s\n",
                         host ? "this game re-forms as a LAN lobby" : "this machine joins the LAN game it finds");
    else
      control_reply_text(sock, 409, "Conflict", "a lobby script is already running: %s\n",
                         director.status().c_str());
    return;
  }
  control_reply_text(sock, 200, "OK", "%s\ndirector: %s\n", vd::lan::coordinator().status().c_str(),
                     director.status().c_str());
}

}  // namespace vd::native
