// JSON string quoting (see json_string.h).
#include "tarsel/json_string.h"

#include <cstdio>

namespace {
// Writes text as a quoted JSON string into the caller's buffer, or leaves an empty string there
// and returns 0 when the whole does not fit.
constexpr size_t kMinimumSize = 3;  // "" and the zero byte
}  // namespace

int json_string_format(char* buffer, size_t size, const char* text) {
  if (!buffer || size == 0) return 0;
  buffer[0] = '\0';
  if (size < kMinimumSize) return 0;
  if (!text) text = "";
  size_t at = 0;
  auto put = [&](char c) {
    // Keeps one byte back for the final zero: size 3 takes two characters, just the quotes.
    if (at + 1 >= size) return false;
    buffer[at++] = c;
    return true;
  };
  bool fits = put('"');
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); fits && *p; ++p) {
    // Unsigned, so bytes from 0x80 up are not mistaken for control characters.
    unsigned char c = *p;
    if (c == '"' || c == '\\') {
      fits = put('\\') && put(static_cast<char>(c));
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      for (const char* e = escaped; fits && *e; ++e) fits = put(*e);
    } else {
      fits = put(static_cast<char>(c));
    }
  }
  fits = fits && put('"');
  if (!fits) {
    buffer[0] = '\0';
    return 0;
  }
  buffer[at] = '\0';
  return 1;
}
