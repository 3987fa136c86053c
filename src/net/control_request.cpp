// Judging one connection's request (see control_request.h).
#include "net/control_request.h"

#include <algorithm>
#include <cstdio>

namespace vd::native {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_with_text(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && same_text(text.substr(0, prefix.size()), prefix);
}

std::string_view trimmed(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  size_t end = text.size();
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(start, end - start);
}

// The line starting at `at` without its line break; `next` is where the following one starts.
std::string_view line_at(std::string_view block, size_t at, size_t* next) {
  size_t end = block.find('\n', at);
  if (end == std::string_view::npos) end = block.size();
  *next = end < block.size() ? end + 1 : block.size();
  std::string_view line = block.substr(at, end - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Where the header block ends (just past its empty line) within the first `limit` bytes, or
// npos while it has not ended there.
size_t header_block_end(std::string_view bytes, size_t limit) {
  std::string_view head = bytes.substr(0, limit);
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find('\n', at);
    if (end == std::string_view::npos) return std::string_view::npos;
    std::string_view line = head.substr(at, end - at);
    if (line.empty() || line == "\r") return end + 1;
    at = end + 1;
  }
  return std::string_view::npos;
}

// Host and Origin may name the console only: 127.0.0.1:PORT or localhost:PORT.
bool names_console(std::string_view authority, uint16_t port) {
  char own[2][32];
  snprintf(own[0], sizeof own[0], "127.0.0.1:%u", unsigned(port));
  snprintf(own[1], sizeof own[1], "localhost:%u", unsigned(port));
  return same_text(authority, own[0]) || same_text(authority, own[1]);
}

// Whether the header lines say the request comes from a web page on another site.
bool from_another_site(std::string_view block, size_t at, uint16_t port) {
  bool fetch_site_seen = false;
  bool browser = false;
  while (at < block.size()) {
    size_t next;
    std::string_view line = line_at(block, at, &next);
    at = next;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trimmed(line.substr(0, colon));
    std::string_view value = trimmed(line.substr(colon + 1));
    if (same_text(name, "Host")) {
      if (!names_console(value, port)) return true;
    } else if (same_text(name, "Origin")) {
      if (!starts_with_text(value, "http://") || !names_console(value.substr(7), port)) return true;
    } else if (same_text(name, "Sec-Fetch-Site")) {
      fetch_site_seen = true;
      if (!same_text(value, "same-origin") && !same_text(value, "none")) return true;
    } else if (same_text(name, "User-Agent")) {
      if (starts_with_text(value, "Mozilla/")) browser = true;
    }
  }
  // A browser too old to say where its request comes from may be running a page's script.
  return browser && !fetch_site_seen;
}

}  // namespace

ControlRequest control_request_judge(std::string_view bytes, bool final, uint16_t port) {
  ControlRequest request;
  size_t end = header_block_end(bytes, std::min(bytes.size(), kControlHeaderLimit));
  if (end == std::string_view::npos) {
    if (bytes.size() > kControlHeaderLimit) {
      request.verdict = ControlVerdict::header_too_large;
      return request;
    }
    if (!final) return request;
    end = bytes.size();
  }
  std::string_view block = bytes.substr(0, end);
  size_t headers_at;
  std::string_view line = line_at(block, 0, &headers_at);
  size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    request.verdict = ControlVerdict::unparseable;
    return request;
  }
  if (from_another_site(block, headers_at, port)) {
    request.verdict = ControlVerdict::cross_site;
    return request;
  }
  std::string_view target = line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  size_t mark = target.find('?');
  request.verdict = ControlVerdict::route;
  request.path = target.substr(0, mark);
  request.query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  return request;
}

}  // namespace vd::native
