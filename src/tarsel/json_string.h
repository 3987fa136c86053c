// JSON string quoting for the files and answers the network services and their neighbours
// write (the control console, the live session files, input recordings).
#pragma once

#include <cstddef>

// Writes `text` (null reads as the empty text) as a quoted JSON string: quote and backslash
// escaped with a backslash, bytes below 0x20 as \u00XX. 1, or 0 when the result with its
// terminating zero byte does not fit `size` (or size is below 3); the buffer then holds the
// empty text when it has room for it.
int json_string_format(char* buffer, size_t size, const char* text);
