// Stand-ins for the console's server (its port, request count, reply writers and query
// helpers) until it is built: weak, so the server's own definitions replace them. The port
// reads 0 (the console is off); a reply writes the bare HTTP/1.1 response.
#include <sys/socket.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/control.h"

// Builds whole HTTP replies and parses query values and bounded integers, holding no state between
// calls. The JSON and text writers both end in control_reply_bytes, which sends the header and
// then the body through send_all. control_query_arg yields text, and bounded_number turns text
// into a range-checked int.
#define VD_WEAK __attribute__((weak))

namespace {
void send_all(int sock, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = send(sock, p, length, MSG_NOSIGNAL);
    if (n <= 0) return;
    p += n;
    length -= size_t(n);
  }
}
}  // namespace

VD_WEAK int vd::native::control_port() { return 0; }
VD_WEAK uint32_t vd::native::control_requests() { return 0; }

VD_WEAK void vd::native::control_reply_bytes(int sock, int status, const char* reason, const char* content_type,
                                             const void* body, size_t length) {
  char header[256];
  const int n = std::snprintf(header, sizeof header,
                              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                              status, reason, content_type, length);
  // A header cut short by the buffer would be malformed, so nothing is sent then, body included.
  if (n <= 0 || size_t(n) >= sizeof header) return;
  send_all(sock, header, size_t(n));
  if (length) send_all(sock, body, length);
}

VD_WEAK void vd::native::control_reply_json(int sock, int status, const char* reason, const char* body,
                                            size_t length) {
  control_reply_bytes(sock, status, reason, "application/json", body, length);
}

VD_WEAK void vd::native::control_reply_text(int sock, int status, const char* reason, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* body = nullptr;
  const int n = vasprintf(&body, format, args);
  va_end(args);
  // After a failure vasprintf leaves body undefined, so this path neither sends nor frees it; 24
  // is the byte count of the literal.
  if (n < 0) return control_reply_bytes(sock, 500, "Internal Server Error", "text/plain; charset=utf-8",
                                        "reply formatting failed\n", 24);
  control_reply_bytes(sock, status, reason, "text/plain; charset=utf-8", body, size_t(n));
  std::free(body);
}

VD_WEAK int vd::native::control_query_arg(const char* query, const char* name, char* out, size_t size) {
  if (!query || !name || !out || size == 0) return 0;
  const size_t name_length = std::strlen(name);
  for (const char* pair = query; pair;) {
    // strncmp stops at a terminator, so a match proves the name's characters are there and the '='
    // test stays inside the string.
    if (std::strncmp(pair, name, name_length) == 0 && pair[name_length] == '=') {
      const char* v = pair + name_length + 1;
      const char* end = std::strchr(v, '&');
      if (!end) end = v + std::strlen(v);
      size_t at = 0;
      // One byte is kept for the terminator; a value too long for out is cut and still reported as
      // found.
      while (v < end && at + 1 < size) {
        if (*v == '+') {
          out[at++] = ' ';
          ++v;
        } else if (*v == '%' && end - v >= 3 && std::isxdigit((unsigned char)v[1]) &&
                   std::isxdigit((unsigned char)v[2])) {
          // Both digits were checked above: "%41" becomes 'A', while "%4" or "%zz" is copied as it
          // stands.
          const char hex[3] = {v[1], v[2], 0};
          out[at++] = char(std::strtoul(hex, nullptr, 16));
          v += 3;
        } else {
          out[at++] = *v++;
        }
      }
      out[at] = '\0';
      return 1;
    }
    pair = std::strchr(pair, '&');
    if (pair) ++pair;
  }
  return 0;
}

// Succeeds when strtol consumes the whole text and the value lies within low and high, both
// included; otherwise *out is left alone. With 1 to 8, "8" passes while "9" and "8x" fail.
VD_WEAK int vd::native::bounded_number(const char* text, int low, int high, int* out) {
  if (!text || !*text || !out) return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return 0;
  *out = int(value);
  return 1;
}
