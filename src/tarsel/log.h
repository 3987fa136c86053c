// tarsel log: one timestamped line per message, "[YYYY-MM-DDTHH:MM:SS.mmmZ] [channel] text"
// (":warn" / ":error" after the channel), to exactly one destination: an installed sink,
// else the file named by TARSEL_LOG_FILE (chosen once per process), else stderr.
// Debug lines are written only for channels named in TARSEL_DEBUG ("all" for every one) or
// switched on at run time; the disabled test costs two byte loads.
#pragma once

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 debug, 1 info, 2 warn, 3 error.
typedef int TarselLogLevel;

// A null channel is the empty channel name. Level 0 is written only when the channel is
// on; 2 and 3 are warn and error; every other value is info.
void tarsel_log(TarselLogLevel level, const char* channel, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void tarsel_log_debug(const char* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void tarsel_log_info(const char* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void tarsel_log_warn(const char* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void tarsel_log_error(const char* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The host's general message writers: one line on channel "vd" per call (line breaks in
// the text become spaces, trailing spaces are dropped).
void vd_log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vd_log_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vd_log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vd_log_message(TarselLogLevel level, const char* format, va_list args);

#ifdef __cplusplus
}

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarsel {

enum class Level : int { debug = 0, info = 1, warn = 2, error = 3 };

// Receives each finished line (no trailing newline), with the log mutex held: a sink must
// not log and should not block.
using Sink = std::function<void(Level, std::string_view)>;

// Formats and writes one line; no filtering (a debug line given here is written).
void log(Level level, std::string_view channel, std::string_view message);

// Room for a line's prefix with a channel name of up to 32 characters.
inline constexpr size_t kPrefixLimit = 72;
// Writes the prefix every line begins with, "[YYYY-MM-DDTHH:MM:SS.mmmZ] [channel:level] ",
// for the time `unix_ms` (milliseconds since 1970, UTC) into `out`, cut at `capacity`;
// returns its length. No lock, no allocation and no time-zone look-up: a signal handler may
// call it.
size_t format_prefix(char* out, size_t capacity, Level level, std::string_view channel, int64_t unix_ms);
// The same for now (CLOCK_REALTIME).
size_t format_prefix(char* out, size_t capacity, Level level, std::string_view channel);

// Is debug output of this channel on.
bool channel_on(std::string_view channel);

// Replaces the whole channel configuration (comma-separated list, "all" for every channel).
// From then on the environment is never consulted for channels again.
void enable_channels(std::string_view list);
// Switches one channel on or off on top of what the environment gave.
void enable_channel(std::string_view name, bool on);

// Installs the sink (replacing the previous one); an empty callable removes it.
void set_sink(Sink sink);
// Whether a sink is installed now (the run log is active).
bool has_sink();

namespace detail {
extern std::atomic<uint64_t> g_channel_generation;
bool channel_enabled(std::string_view channel);
bool all_debug_off();
void rearm_channels_from_env();
}  // namespace detail

// A channel handle for static storage beside the code that logs on it; it caches whether
// the channel is on until the channel configuration next changes.
class Channel {
 public:
  constexpr explicit Channel(std::string_view name) : name_(name), cache_(0) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::string_view name() const { return name_; }
  // Decides the channel under the log mutex and refreshes the cache word.
  bool resolve() const;
  // Cached answer (resolving when the configuration changed).
  bool on() const;

 private:
  std::string_view name_;
  // generation at the last resolve * 2 + (1 when on).
  mutable std::atomic<uint64_t> cache_;
};

// A line assembled piecewise; at most kMaxText characters, then "..." and the rest dropped.
class Line {
 public:
  static constexpr size_t kMaxText = 4096;

  void append(std::string_view text);
  void flush(Level level, std::string_view channel);
  void flush_debug(std::string_view channel);
  void flush_debug(const Channel& channel);

  const std::string& text() const { return text_; }
  bool truncated() const { return truncated_; }

 private:
  void clear();
  std::string text_;
  bool truncated_ = false;
};

}  // namespace tarsel

#endif
