// Stand-ins for the control console's reply writer and query reader until the console's
// server is built here (weak, so the server's own replace them): a complete plain-text
// HTTP/1.1 reply, and the first "name=value" pair of a query, decoded.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <cctype>
#include <string>

#include "net/control.h"

// Writes a plain-text HTTP reply straight to a socket and picks one decoded value out of a query
// string. control_reply_text formats the body first, because the header must state its length,
// then pushes both through send_all. control_query_arg relies on hex to undo percent escapes, and
// nothing is kept between calls.
#define VD_WEAK __attribute__((weak))

namespace {
void send_all(int sock, const char* data, size_t length) {
  while (length > 0) {
    // send may take fewer bytes than asked, so the loop advances by n; MSG_NOSIGNAL turns a closed
    // peer into an error return instead of a SIGPIPE.
    const ssize_t n = send(sock, data, length, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    length -= size_t(n);
  }
}
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}
}  // namespace

VD_WEAK void vd::native::control_reply_text(int sock, int status, const char* reason, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char body[4096];
  const int n = vsnprintf(body, sizeof body, format, args);
  va_end(args);
  // vsnprintf returns the length it wanted, not what it stored: a 5000-byte text counts as 4095
  // here, so Content-Length matches the bytes sent.
  const size_t length = n < 0 ? 0 : size_t(n) < sizeof body ? size_t(n) : sizeof body - 1;
  char head[256];
  const int h = snprintf(head, sizeof head,
                         "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
                         "Connection: close\r\n\r\n",
                         status, reason, length);
  send_all(sock, head, size_t(h));
  send_all(sock, body, length);
}

VD_WEAK int vd::native::control_query_arg(const char* query, const char* name, char* out, size_t size) {
  if (!query || !name || !out || size == 0) return 0;
  const size_t name_length = strlen(name);
  for (const char* pair = query; pair;) {
    const char* end = strchr(pair, '&');
    const char* stop = end ? end : pair + strlen(pair);
    // The pair must be longer than the name, so that the '=' tested lies inside it.
    if (size_t(stop - pair) > name_length && strncmp(pair, name, name_length) == 0 && pair[name_length] == '=') {
      size_t w = 0;
      for (const char* p = pair + name_length + 1; p < stop && w + 1 < size; ++p) {
        if (*p == '+') out[w++] = ' ';
        else if (*p == '%' && stop - p >= 3 && hex(p[1]) >= 0 && hex(p[2]) >= 0) {
          // "%2F" gives 2 * 16 + 15 = 47, a slash.
          out[w++] = char(hex(p[1]) * 16 + hex(p[2]));
          p += 2;
        } else out[w++] = *p;
      }
      out[w] = 0;
      return 1;
    }
    pair = end ? end + 1 : nullptr;
  }
  return 0;
}
