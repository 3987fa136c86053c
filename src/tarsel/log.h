// tarsel log: one timestamped line per message, with a channel and a level, to one
// destination (an installed sink, else the file named by TARSEL_LOG_FILE, else stderr).
// Debug lines are written only for channels named in TARSEL_DEBUG.
#pragma once

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 debug, 1 info, 2 warn, 3 error.
typedef int TarselLogLevel;

void tarsel_log(TarselLogLevel level, const char* channel, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void tarsel_log_debug(const char* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void tarsel_log_info(const char* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void tarsel_log_warn(const char* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void tarsel_log_error(const char* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The host's general message writers: one line on channel "vd" per call.
void vd_log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vd_log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vd_log_message(TarselLogLevel level, const char* format, va_list args);

#ifdef __cplusplus
}
#endif
