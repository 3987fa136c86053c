// The console's state, its reply writers and query helpers (see control.h).
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>

#include "net/control.h"
#include "net/control_server.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

std::atomic<int> g_port{0};
std::atomic<uint32_t> g_requests{0};

constexpr size_t kReplyHeaderSize = 256;
// A reply gets this long in all, however slowly the peer reads: the server serves one
// connection at a time, so a peer that stops reading must not hold it up.
constexpr int64_t kReplyDeadlineMs = 5000;
constexpr char kFormatFailedBody[] = "reply formatting failed\n";

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sends all of `data` unless the peer stops taking it, an error happens or the deadline
// passes; returns whether everything went out.
bool send_all(int sock, const char* data, size_t length, int64_t deadline_ms) {
  while (length > 0) {
    ssize_t sent = send(sock, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data += sent;
      length -= size_t(sent);
      continue;
    }
    if (sent == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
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

int control_port() { return g_port.load(std::memory_order_acquire); }

uint32_t control_requests() { return g_requests.load(std::memory_order_relaxed); }

void control_reply_text(int sock, int status, const char* reason, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int measured = vsnprintf(nullptr, 0, format, args);
  va_end(args);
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

void control_reply_bytes(int sock, int status, const char* reason, const char* content_type, const void* body,
                         size_t length) {
  send_reply(sock, status, reason, content_type ? content_type : "application/octet-stream", body, length);
}

int control_query_arg(const char* query, const char* name, char* out, size_t size) {
  if (!query || !name || !out || size == 0) return 0;
  size_t name_length = strlen(name);
  const char* pair = query;
  for (;;) {
    const char* end = strchr(pair, '&');
    if (!end) end = pair + strlen(pair);
    if (size_t(end - pair) > name_length && strncmp(pair, name, name_length) == 0 && pair[name_length] == '=') {
      const char* v = pair + name_length + 1;
      size_t at = 0;
      while (v < end && at + 1 < size) {
        char c = *v;
        if (c == '+') {
          out[at++] = ' ';
          ++v;
        } else if (c == '%' && end - v >= 3 && hex_digit(v[1]) >= 0 && hex_digit(v[2]) >= 0) {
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

int bounded_number(const char* text, int low, int high, int* out) {
  if (!text || !*text || !out) return 0;
  errno = 0;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return 0;
  if (value < low || value > high) return 0;
  *out = int(value);
  return 1;
}

}  // namespace vd::native
