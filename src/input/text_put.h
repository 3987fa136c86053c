// Bounded appends for the input reports: the text goes in at *position, as much of it as
// fits with its terminating NUL; the position advances by what was written and never
// reaches `size`.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace vd::input {

void text_put(char* buffer, size_t size, size_t* position, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void text_vput(char* buffer, size_t size, size_t* position, const char* format, va_list args);

}  // namespace vd::input
