// The control console's server inside the network area: its request counter, the counters the
// mailbox keeps for /status, and (for its tests and tools) the pieces of the loopback server.
// The routes' side of the console (reply writers, query helpers, `control_port`) is in
// net/control.h.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Starts the console on the port asked for (0: the runtime variable control.port, and when
// that is 0 too nothing starts); returns the port served or 0. A port outside 1..65535 or
// one that cannot be listened on ends the process with status 2. The start-up calls it.
uint32_t control_start(uint32_t port);

namespace vd::native {

// Requests received so far (at least one byte read); written only by the server thread.
uint32_t control_requests();

// The mailbox's counters that /status is handed, read without a lock (a value may be a little
// stale). Defined beside the mailbox.
struct ControlStatusCounters {
  uint32_t keys_pressed = 0;
  uint32_t keys_refused = 0;
  uint32_t shots = 0;
};
ControlStatusCounters control_status_counters();

// The frame observer the console registers with the renderer; defined beside the mailbox.
void control_frame_pump();

// One connection's request as the server thread received it: its header block whole, or as
// it stood when the peer shut its side or went silent.
struct ControlRequestBytes {
  const char* bytes;
  size_t length;
  uint16_t port;  // the console's own, which Host and Origin must name
};
using ControlHandler = void (*)(int sock, const ControlRequestBytes& request);

// Counts the request, judges it and answers it: 400, 403, a route, or 404 with the help text.
void serve(int sock, const ControlRequestBytes& request);

// The route a path names (exactly, case-sensitively), or null.
struct ControlRoute {
  const char* path;
  void (*handler)(int sock, const char* query);
};
const ControlRoute* control_route_find(std::string_view path);

// 1 and the owner's uid when the kernel knows the socket at the other end of a loopback
// connection (its address `peer`, ours `local`), 0 when it knows of none, -1 when it cannot
// be asked.
int control_peer_uid(const sockaddr_in& peer, const sockaddr_in& local, uint32_t* uid);

// What the server thread runs with; the defaults serve the console. Tests replace accept and
// the owner lookup, and stop the thread with `stop`.
struct ControlServerOptions {
  ControlHandler handler = serve;
  int (*accept_connection)(int listen_sock, sockaddr* address, socklen_t* length) = nullptr;  // accept4
  int (*peer_uid)(const sockaddr_in& peer, const sockaddr_in& local, uint32_t* uid) = control_peer_uid;
  const std::atomic<bool>* stop = nullptr;
};

// An IPv4 TCP socket listening on 127.0.0.1 and `port` (0: one the system picks), or -1 with
// the reason logged.
int control_listen_socket(int port);
// Stores the handler, listens on the port and serves it on a detached thread: 1, or 0 with
// the reason logged.
int control_http_listen(int port, ControlHandler handler);
// Serves the listening socket until `accept` fails for good (logged) or `stop` is set: up to
// 64 connections at once, each closed once answered; routes run one at a time.
void server_thread(int listen_sock, const ControlServerOptions& options = {});

}  // namespace vd::native
