// The console's state, its reply writers and query helpers (see control.h).
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "gpu/capture.h"
#include "net/control.h"
#include "net/control_request.h"
#include "net/control_routes.h"
#include "net/control_server.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// Serves a small HTTP console on the loopback interface. control_start settles the port, opens the
// listening socket and hands it to a detached server thread with serve as the handler. For a
// request, serve judges the bytes, looks the path up in kRoutes and calls the handler found; the
// reply writers here all end in send_reply. The port and the request count are atomics because
// other threads may read them while their writer runs, and the port is published only once
// listening has succeeded.
std::atomic<int> g_port{0};
std::atomic<uint32_t> g_requests{0};

// Holds the status line and headers only, since the body is sent separately. A longer header is
// never sent cut short: send_reply logs it and sends nothing.
constexpr size_t kReplyHeaderSize = 256;
// A reply gets this long in all, however slowly the peer reads: the server serves one
// connection at a time, so a peer that stops reading must not hold it up.
constexpr int64_t kReplyDeadlineMs = 5000;
constexpr char kFormatFailedBody[] = "reply formatting failed\n";

// Unaffected by changes to the wall clock, so a deadline built on it keeps its length. 12 s and
// 345678901 ns give 12 * 1000 + 345 = 12345.
int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sends all of `data` unless the peer stops taking it, an error happens or the deadline
// passes; returns whether everything went out.
bool send_all(int sock, const char* data, size_t length, int64_t deadline_ms) {
  while (length > 0) {
    // MSG_DONTWAIT keeps this call from blocking even on a blocking socket, which leaves the
    // waiting to poll and its timeout. MSG_NOSIGNAL turns a closed peer into an error instead of a
    // SIGPIPE that would end the process.
    ssize_t sent = send(sock, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data += sent;
      length -= size_t(sent);
      continue;
    }
    if (sent == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Worked out again on each pass, so interrupted or early-ending polls cannot stretch the wait.
    // When poll times out, the loop tries send once more and then finds no time left.
    int64_t left = deadline_ms - monotonic_ms();
    if (left <= 0) return false;
    pollfd p{sock, POLLOUT, 0};
    int r = poll(&p, 1, int(left));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
  }
  return true;
}

void send_reply(int sock, int status, const char* reason, const char* content_type, const void* body,
                size_t length) {
  char header[kReplyHeaderSize];
  int n = snprintf(header, sizeof header,
                   "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n", status,
                   reason ? reason : "", content_type, length);
  if (n < 0 || size_t(n) >= sizeof header) {
    vd_log_error("control: a %d reply header could not be formatted\n", status);
    return;
  }
  // One deadline covers header and body: if the header took 3 s to go out, the body has 2 s left
  // to wait in.
  int64_t deadline = monotonic_ms() + kReplyDeadlineMs;
  if (!send_all(sock, header, size_t(n), deadline)) return;
  if (length > 0 && body) send_all(sock, static_cast<const char*>(body), length, deadline);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The acquire pairs with the release store in control_start. The value is 0 until the console is
// listening.
int control_port() { return g_port.load(std::memory_order_acquire); }

// Relaxed is enough because the count stands alone: no other data is published through it.
uint32_t control_requests() { return g_requests.load(std::memory_order_relaxed); }

// Formats in two passes, first to measure and then to write, so a body of any length fits. The
// first pass uses up args, hence the copy taken before it for the second.
void control_reply_text(int sock, int status, const char* reason, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int measured = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // measured leaves out the terminating NUL, hence the extra byte. An empty text still allocates
  // one byte and goes out as an empty body, not as the 500 below.
  char* body = measured < 0 ? nullptr : static_cast<char*>(malloc(size_t(measured) + 1));
  if (body) vsnprintf(body, size_t(measured) + 1, format, again);
  va_end(again);
  if (!body) {
    vd_log_error("control: a %d reply body could not be formatted\n", status);
    send_reply(sock, 500, "Internal Server Error", "text/plain; charset=utf-8", kFormatFailedBody,
               sizeof kFormatFailedBody - 1);
    return;
  }
  send_reply(sock, status, reason, "text/plain; charset=utf-8", body, size_t(measured));
  free(body);
}

void control_reply_json(int sock, int status, const char* reason, const char* body, size_t length) {
  send_reply(sock, status, reason, "application/json", body, length);
}

// The body may hold any bytes, NULs included, since only length says where it ends. A null content
// type becomes application/octet-stream.
void control_reply_bytes(int sock, int status, const char* reason, const char* content_type, const void* body,
                         size_t length) {
  send_reply(sock, status, reason, content_type ? content_type : "application/octet-stream", body, length);
}

// Copies the decoded value of the first pair called name into out and returns 1, or returns 0 and
// leaves out alone when there is none. For "a=1&b=x+y", asking for b gives "x y". A value too long
// for out is cut to size - 1 characters and still returns 1.
int control_query_arg(const char* query, const char* name, char* out, size_t size) {
  if (!query || !name || !out || size == 0) return 0;
  size_t name_length = strlen(name);
  const char* pair = query;
  for (;;) {
    const char* end = strchr(pair, '&');
    if (!end) end = pair + strlen(pair);
    // The length test comes first so that pair[name_length] lies inside this pair. The '=' must
    // follow at once: looking for "x" skips both "xy=1" and a bare "x", while "x=" matches with an
    // empty value.
    if (size_t(end - pair) > name_length && strncmp(pair, name, name_length) == 0 && pair[name_length] == '=') {
      const char* v = pair + name_length + 1;
      size_t at = 0;
      while (v < end && at + 1 < size) {
        char c = *v;
        if (c == '+') {
          out[at++] = ' ';
          ++v;
        } else if (c == '%' && end - v >= 3 && hex_digit(v[1]) >= 0 && hex_digit(v[2]) >= 0) {
          // "%41" gives 4 * 16 + 1 = 65, the letter A. An escape that is cut short or has other
          // characters than hex digits takes the branch below and is copied as it stands.
          out[at++] = char(hex_digit(v[1]) * 16 + hex_digit(v[2]));
          v += 3;
        } else {
          out[at++] = c;
          ++v;
        }
      }
      out[at] = '\0';
      return 1;
    }
    if (*end != '&') return 0;
    pair = end + 1;
  }
}

// Accepts a decimal number that fills the whole text and lies in low..high, both included;
// otherwise returns 0 with out untouched. "12" passes and "12x" fails, but strtol does allow
// leading spaces and a sign.
int bounded_number(const char* text, int low, int high, int* out) {
  if (!text || !*text || !out) return 0;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return 0;
  // Compared as a long, before the narrowing to int, so a large value cannot wrap into the range.
  if (value < low || value > high) return 0;
  *out = int(value);
  return 1;
}

}  // namespace vd::native

// ---- Start, routing and the help text ----

namespace vd::native {
namespace {

ControlHandler g_handler = nullptr;

void status_route(int sock, const char*) {
  ControlStatusCounters counters = control_status_counters();
  control_status_route(sock, control_requests(), counters.keys_pressed, counters.keys_refused, counters.shots);
}

// Searched from the top for an exact match. The help text is a separate string, so a route added
// here shows up in the 404 reply only if kHelp gets its line too.
constexpr ControlRoute kRoutes[] = {
    {"/status", status_route},
    {"/key", control_route_key},
    {"/ui/key", control_ui_key_route},
    {"/ui/click", control_ui_click_route},
    {"/pad", control_route_pad},
    {"/touch", control_route_touch},
    {"/controls", control_route_controls},
    {"/assignment", control_route_assignment},
    {"/screenshot", route_shot},
    {"/input", route_input},
    {"/lan", lan_session_route},
    {"/script", vd::control::script_route},
    {"/console", control_console_route},
    {"/save", control_save_route},
    {"/menu", vd::control::menu_route},
    {"/party", vd::control::party_route},
    {"/entities", vd::control::entities_route},
    {"/performance/reset", control_performance_reset_route},
    {"/performance/probe", control_performance_probe_route},
};

constexpr char kHelp[] =
    "  GET /status       frames, guest time, frame timing\n"
    "  GET /key?name=X   press a key (&hold=<seconds>)\n"
    "  GET /ui/key?name=F2  press a key at the PORT's own UI\n"
    "  GET /ui/click?x=X&y=Y  click at the PORT's own UI\n"
    "  GET /controls     where the overlay's controls are, and the stick's deflection\n"
    "  GET /pad?button=a press a SYNTHETIC pad button (&hold=)\n"
    "  GET /pad?axis=leftx&value=-1   move an axis\n"
    "  GET /touch?x=0.5&y=0.9  press the screen where a finger would (&phase=down|motion|up|cancel)\n"
    "  GET /assignment?player=P&pad=N session-only ownership\n"
    "  GET /screenshot   the current frame, as a PNG\n"
    "  GET /input[?controller=N]  the GAME's binding table and which actions read down\n"
    "  GET /console?command=openmenu+online  run a game console command\n"
    "  GET /script?text=CODE  run game script code through runscript\n"
    "  GET /lan[?host=1|join=1]  LAN session status; re-form this game as a lobby, or join the LAN game this "
    "machine finds\n"
    "  GET /save         bounded retail save/load trace\n"
    "  GET /menu[?items=all]  the active retail menu's rows, as JSON\n"
    "  GET /party        money and each hero's health and energy, as JSON\n"
    "  GET /entities[?match=TEXT]  every entity's definition and position, as JSON\n"
    "  GET /performance/reset  start a fresh frame-time window\n"
    "  GET /performance/probe?n=4096  arm the hot-guest-entry-point probe (n=0 disarms)\n";

// The server thread takes connections as they come and holds up to 64 of them, so the queue
// before it has room for as many: a shorter one would drop a burst of clients for a second
// while a route waits for the guest.
constexpr int kListenBacklog = 64;

// The path and query as texts: a request fits the header limit, so these do too.
constexpr size_t kTextSize = kControlHeaderLimit + 1;

// Makes a C string of a view, which carries no terminator of its own; to must have room for
// kTextSize bytes.
void copy_text(std::string_view from, char* to) {
  size_t n = std::min(from.size(), kTextSize - 1);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0) memcpy(to, from.data(), n);
  to[n] = '\0';
}

// Flushes the output streams before exit runs its handlers, so the logged reason is not left
// waiting behind them.
[[noreturn]] void refuse_start() {
  fflush(nullptr);
  exit(2);
}

}  // namespace

const ControlRoute* control_route_find(std::string_view path) {
  for (const ControlRoute& route : kRoutes)
    if (path == route.path) return &route;
  return nullptr;
}

void serve(int sock, const ControlRequestBytes& in) {
  // A connection that sent nothing gets no reply and is not counted.
  if (!in.bytes || in.length == 0) return;
  g_requests.fetch_add(1, std::memory_order_relaxed);
  ControlRequest request = control_request_judge(std::string_view(in.bytes, in.length), true, in.port);
  switch (request.verdict) {
    case ControlVerdict::incomplete:
    case ControlVerdict::unparseable:
      control_reply_text(sock, 400, "Bad Request", "unparseable request\n");
      return;
    case ControlVerdict::header_too_large:
      control_reply_text(sock, 400, "Bad Request", "request header too large\n");
      return;
    case ControlVerdict::cross_site:
      control_reply_text(sock, 403, "Forbidden", "cross-site request refused\n");
      return;
    case ControlVerdict::route:
      break;
  }
  // Routes run one at a time on the server thread, so the texts live beside it.
  thread_local char path[kTextSize];
  thread_local char query[kTextSize];
  // Both buffers are reused by the thread's next request, so a handler must not keep the query
  // pointer after it returns. A request without a query gives an empty string, not null.
  copy_text(request.path, path);
  copy_text(request.query, query);
  if (const ControlRoute* route = control_route_find(request.path)) {
    route->handler(sock, query);
    return;
  }
  // kHelp goes in as an argument and not as part of the format, so a percent sign in it would need
  // no doubling.
  control_reply_text(sock, 404, "Not Found", "no such endpoint: %s\n%s", path, kHelp);
}

int control_listen_socket(int port) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    vd_log_error("control: socket() failed: %s. REFUSING to run without the control channel that was asked for.\n",
                 strerror(errno));
    return -1;
  }
  int on = 1;
  // Lets a restarted process bind the port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(uint16_t(port));
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(sock, kListenBacklog) != 0) {
    // Saved before close, which may overwrite errno and so change the reason that gets logged.
    int error = errno;
    close(sock);
    vd_log_error("control: cannot listen on 127.0.0.1:%d: %s.\nREFUSING rather than running deaf -- a run that "
                 "silently failed to bind ignores every command while looking healthy.\n",
                 port, strerror(error));
    return -1;
  }
  return sock;
}

int control_http_listen(int port, ControlHandler handler) {
  g_handler = handler;
  int sock = control_listen_socket(port);
  if (sock < 0) return 0;
  ControlServerOptions options;
  options.handler = g_handler;
  try {
    // The lambda holds copies of sock and options because this function returns while the thread
    // runs. From here the socket is the thread's to use; only a failed start closes it below.
    std::thread([sock, options] { server_thread(sock, options); }).detach();
  } catch (const std::system_error& e) {
    close(sock);
    vd_log_error("control: the server thread could not start: %s. REFUSING to run without the control channel "
                 "that was asked for.\n",
                 e.what());
    return 0;
  }
  return 1;
}

}  // namespace vd::native

uint32_t control_start(uint32_t port) {
  using namespace vd::native;
  // A nonzero argument wins over control.port. The wider type keeps an oversized value intact for
  // the range check: 70000 is refused and not cut to 16 bits.
  long requested = long(port);
  if (requested == 0) requested = tarsel_cvar_number("control.port", 0);
  if (requested == 0) return 0;
  if (requested < 1 || requested > 65535) {
    vd_log_error("control: port %ld is outside 1..65535\n", requested);
    refuse_start();
  }
  // Returning 0 is kept for a console nobody asked for; once a port was asked for, failing to
  // serve it ends the process.
  if (!control_http_listen(int(requested), serve)) refuse_start();
  g_port.store(int(requested), std::memory_order_release);
  // Registered only when the console runs, so without it the renderer is given no observer from
  // here.
  gpu_capture_set_frame_observer(control_frame_pump);
  vd_log_info("control: console on http://127.0.0.1:%ld -- /status /key?name=X /pad /screenshot /input /save "
              "/performance/reset\ncontrol: loopback only; guest commands use its input poll and screenshots use "
              "the render boundary, never the server thread.\n",
              requested);
  return uint32_t(requested);
}
