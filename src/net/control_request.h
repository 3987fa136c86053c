// Judging one connection's request: a pure function of the bytes received so far, so the
// server thread, its tests and its fuzzer all see the same decision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vd::native {

// The header block (request line, header lines and the empty line) may be this long.
inline constexpr size_t kControlHeaderLimit = 8192;

enum class ControlVerdict {
  incomplete,        // wait for more bytes
  unparseable,       // 400 "unparseable request\n": the request line has no space
  header_too_large,  // 400 "request header too large\n"
  cross_site,        // 403 "cross-site request refused\n"
  route,             // serve `path` with `query`
};

struct ControlRequest {
  ControlVerdict verdict = ControlVerdict::incomplete;
  // For a route: the path as sent, without its query, and the query ("" when none); both
  // point into the judged bytes.
  std::string_view path;
  std::string_view query;
};

// Judges `bytes`, the start of what one connection sent. A request is judged on its whole
// header block, up to the empty line; with `final` (the peer shut its side or went silent)
// on the bytes as they stand. `port` is the console's own, which Host and Origin must name.
//
// The path is the request line's second word (up to a space or the line's end), split at the
// first "?"; the method is never looked at and nothing is decoded. A request from a web page
// is refused: a Host other than 127.0.0.1:PORT or localhost:PORT, an Origin other than
// http:// and one of those, a Sec-Fetch-Site other than same-origin or none, or a
// "Mozilla/" User-Agent without Sec-Fetch-Site. A request naming none of these is served.
ControlRequest control_request_judge(std::string_view bytes, bool final, uint16_t port);

}  // namespace vd::native
