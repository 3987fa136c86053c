/*
 * Appends printf-style text at a position the caller keeps; the variadic form hands its arguments
 * to the va_list form, which does the bounds work.
 */
#include "input/text_put.h"

#include <cstdio>

namespace vd::input {

void text_vput(char* buffer, size_t size, size_t* position, const char* format, va_list args) {
  if (!buffer || !position || size == 0 || *position + 1 >= size) return;
  int n = vsnprintf(buffer + *position, size - *position, format, args);
  if (n < 0) return;
  // With size 8 and position 5, a 10-character text moves the position by 2, to 7.
  size_t room = size - *position - 1;
  *position += size_t(n) < room ? size_t(n) : room;
}

void text_put(char* buffer, size_t size, size_t* position, const char* format, ...) {
  va_list args;
  va_start(args, format);
  text_vput(buffer, size, position, format, args);
  va_end(args);
}

}  // namespace vd::input
