// Placeholder bodies so that every area can log from the start; the full log module
// (channels, sinks, line format) replaces this file.
#include "tarsel/log.h"

#include <stdio.h>

static void emit(const char* channel, const char* format, va_list args) {
  fprintf(stderr, "[%s] ", channel ? channel : "");
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
}

#define VD_LOG_BODY(channel)        \
  va_list args;                     \
  va_start(args, format);           \
  emit(channel, format, args);      \
  va_end(args);

extern "C" void tarsel_log(TarselLogLevel, const char* channel, const char* format, ...) { VD_LOG_BODY(channel) }
extern "C" void tarsel_log_debug(const char*, const char*, ...) {}
extern "C" void tarsel_log_info(const char* channel, const char* format, ...) { VD_LOG_BODY(channel) }
extern "C" void tarsel_log_warn(const char* channel, const char* format, ...) { VD_LOG_BODY(channel) }
extern "C" void tarsel_log_error(const char* channel, const char* format, ...) { VD_LOG_BODY(channel) }
extern "C" void vd_log_error(const char* format, ...) { VD_LOG_BODY("vd") }
extern "C" void vd_log_info(const char* format, ...) { VD_LOG_BODY("vd") }
extern "C" void vd_log_message(TarselLogLevel, const char* format, va_list args) { emit("vd", format, args); }
