// The log: line format, the one output destination, debug channels and the flat entry
// points. Lock order: the log mutex may be held while the config mutex is taken, never
// the reverse. The sink is called with the log mutex held.
#include "tarsel/log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <unordered_set>
#include <vector>

#include "tarsel/config.h"

namespace tarsel {
namespace detail {
// Turns messages into timestamped lines, sends each to one destination, and keeps track of which
// debug channels are on. The flat C functions format their arguments and hand the text to log(),
// which builds the whole line before taking the mutex and then passes it to the sink or the
// stream. The channel configuration lives in one LogState under that same mutex. Every change to
// it is published as atomics plus a new Snapshot, so most channel questions need no lock.
// Publishing also raises this generation number, which makes Channel handles discard their cached
// answer.
std::atomic<uint64_t> g_channel_generation{1};
}  // namespace detail

namespace {

// The fields are read and written with the mutex held. Here loaded means the channel set has been
// decided, and explicit_set means the program decided it by a call, after which
// rearm_channels_from_env leaves it alone.
struct LogState {
  std::mutex mutex;
  Sink sink;
  // Stays null until the first line that finds no sink; the choice between file and stderr is then
  // kept.
  FILE* stream = nullptr;
  bool stream_gone = false;  // its reader went away; nothing more is written there
  std::unordered_set<std::string> enabled;
  bool all = false;
  bool loaded = false;
  bool explicit_set = false;
};

LogState& state() {
  static LogState* s = new LogState();  // never destroyed: logging works in exit handlers
  return *s;
}

// Immutable once published; never freed, so a lock-free reader never sees freed memory.
struct Snapshot {
  bool all;
  std::vector<std::string> names;
};

// Lock-free copies of the channel state, written only by publish_locked.
std::atomic<bool> g_loaded{false};
std::atomic<bool> g_any_enabled{false};
std::atomic<const Snapshot*> g_snapshot{nullptr};

// Needs the mutex held, and must follow a change to the channel fields, since readers without the
// lock see only what is stored here.
void publish_locked(const LogState& s) {
  // Stored before g_loaded: a reader that sees g_loaded true through its acquire load then also
  // sees this flag as it was set for that load, or newer.
  g_any_enabled.store(s.all || !s.enabled.empty(), std::memory_order_release);
  g_loaded.store(s.loaded, std::memory_order_release);
  auto* snap = new Snapshot{s.all, std::vector<std::string>(s.enabled.begin(), s.enabled.end())};
  g_snapshot.store(snap, std::memory_order_release);
  // Comes last, so a handle that notices the new number finds the new snapshot already in place.
  detail::g_channel_generation.fetch_add(1, std::memory_order_acq_rel);
}

// Adds to the set without clearing it, so callers that want a replacement clear first. Spaces
// around a name are cut and empty pieces skipped: " gpu, ,all" adds "gpu" and sets the all flag.
void parse_list_locked(LogState& s, std::string_view list) {
  size_t pos = 0;
  // Using <= lets pos reach the size after a trailing comma, where substr still gives a valid
  // empty piece. With "gpu," the second round has pos 4 and finds nothing; pos then becomes 5 and
  // the loop ends.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view piece = list.substr(pos, comma - pos);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (piece == "all")
      s.all = true;
    else if (!piece.empty())
      s.enabled.emplace(piece);
    pos = comma + 1;
  }
}

// Reads the configured list on the first question only. An empty list is published too, because
// g_loaded must become true for later questions to skip the mutex.
void load_channels_locked(LogState& s) {
  if (s.loaded) return;
  s.loaded = true;
  const std::string& list = config::channel_list();
  if (!list.empty()) parse_list_locked(s, list);
  publish_locked(s);
}

// Null means nothing has been published yet and counts as off. Names are compared whole and with
// case.
bool snapshot_has(std::string_view channel) {
  const Snapshot* snap = g_snapshot.load(std::memory_order_acquire);
  if (!snap) return false;
  if (snap->all) return true;
  for (const std::string& name : snap->names)
    if (name == channel) return true;
  return false;
}

// Writes exactly two digits and no terminator; v must not be negative, and digits above the tens
// are dropped, so 7 gives "07".
void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Appends to a fixed buffer, silently cut at its end.
struct Cursor {
  char* out;
  size_t capacity;
  size_t length = 0;
  void put(std::string_view text) {
    for (char c : text)
      if (length < capacity) out[length++] = c;
  }
};

}  // namespace

size_t format_prefix(char* out, size_t capacity, Level level, std::string_view channel, int64_t unix_ms) {
  int64_t days = unix_ms / 86400000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 ms,
  // days is 0 and the remainder -1; the correction gives day -1 and 86399999, which is
  // 23:59:59.999 on 1969-12-31.
  int64_t ms_of_day = unix_ms % 86400000;
  if (ms_of_day < 0) {
    ms_of_day += 86400000;
    days -= 1;
  }
  // The civil date of a day number (days since 1970-01-01), in 400-year eras from 0000-03-01.
  const int64_t z = days + 719468;
  // An era is 146097 days, and subtracting 146096 first makes the division round down for negative
  // z. For 1970-01-01, z is 719468, era 4 and day_of_era 135080.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t day_of_era = z - era * 146097;
  // Takes out the leap days so that dividing by 365 gives whole years: 135080 - 92 + 3 - 0 is
  // 134991, which gives year 369 of the era.
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March, which puts the leap day at the end of the year. Day 306 gives
  // shifted_month 10, so the day is 306 - 306 + 1 = 1 and the month is January.
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // January and February belong to the year that began the March before, hence the added 1: 369 +
  // 1600 + 1 = 1970.
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  char stamp[] = "[0000-00-00T00:00:00.000Z] ";
  // The stamp has four places for the year, so values outside 0 to 9999 are held at the nearest
  // end.
  const int y = static_cast<int>(year < 0 ? 0 : year > 9999 ? 9999 : year);
  put2(stamp + 1, y / 100);
  put2(stamp + 3, y % 100);
  put2(stamp + 6, month);
  put2(stamp + 9, day);
  const int seconds = static_cast<int>(ms_of_day / 1000);
  put2(stamp + 12, seconds / 3600);
  put2(stamp + 15, seconds / 60 % 60);
  put2(stamp + 18, seconds % 60);
  const int ms = static_cast<int>(ms_of_day % 1000);
  stamp[21] = static_cast<char>('0' + ms / 100);
  put2(stamp + 22, ms % 100);

  Cursor c{out, capacity};
  c.put(std::string_view(stamp, sizeof stamp - 1));
  c.put("[");
  c.put(channel);
  if (level == Level::warn) c.put(":warn");
  if (level == Level::error) c.put(":error");
  c.put("] ");
  return c.length;
}

size_t format_prefix(char* out, size_t capacity, Level level, std::string_view channel) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return format_prefix(out, capacity, level, channel,
                       static_cast<int64_t>(now.tv_sec) * 1000 + static_cast<int64_t>(now.tv_nsec / 1000000));
}

void log(Level level, std::string_view channel, std::string_view message) {
  // A line ends where its text does: a message's closing newlines would be lines of their
  // own with nothing to say and no prefix.
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // Leading newlines are moved in front of the prefix so that blank lines stay blank and the
  // prefix sits beside the text: "\n\nhi" becomes two empty lines and then the prefixed "hi".
  size_t newlines = 0;
  while (newlines < message.size() && message[newlines] == '\n') ++newlines;
  std::string line;
  line.reserve(newlines + kPrefixLimit + channel.size() + message.size());
  line.append(newlines, '\n');
  const size_t start = line.size();
  // Grows the line to give format_prefix room to write in place, then shrinks it to the length
  // really used. The fixed parts take at most 36 characters, so with the channel's length added
  // the prefix is never cut here.
  line.resize(start + kPrefixLimit + channel.size());
  line.resize(start + format_prefix(line.data() + start, line.size() - start, level, channel));
  line.append(message.substr(newlines));

  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.sink) {
    s.sink(level, line);
    return;
  }
  if (!s.stream) {
    // Runs for the first line without a sink. A path that is empty or cannot be opened falls back
    // to stderr, and the file is appended to.
    const std::string& path = config::log_file_path();
    FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "a");
    if (f) {
      // Line buffering hands each finished line on at its newline instead of holding it until a
      // larger buffer fills.
      setvbuf(f, nullptr, _IOLBF, 0);
      s.stream = f;
    } else {
      s.stream = stderr;
    }
  }
  if (s.stream_gone) return;
  fwrite(line.data(), 1, line.size(), s.stream);
  fputc('\n', s.stream);
  // A stream whose reader has gone (a closed pipe) is not written again.
  if (ferror(s.stream) && errno == EPIPE) s.stream_gone = true;
}

namespace detail {

bool channel_enabled(std::string_view channel) {
  if (g_loaded.load(std::memory_order_acquire)) {
    if (!g_any_enabled.load(std::memory_order_acquire)) return false;
    return snapshot_has(channel);
  }
  {
    LogState& s = state();
    // Two threads may both arrive here before the first load; the second finds loaded set and
    // changes nothing.
    std::lock_guard lock(s.mutex);
    load_channels_locked(s);
  }
  return snapshot_has(channel);
}

// Forgets channels that came from the configured list, so the next question loads them again.
// Publishing with loaded false is what sends readers back to the locked path.
void rearm_channels_from_env() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.explicit_set || !s.loaded) return;
  s.enabled.clear();
  s.all = false;
  s.loaded = false;
  publish_locked(s);
}

}  // namespace detail

bool channel_on(std::string_view channel) { return detail::channel_enabled(channel); }

namespace detail {
// True when the channels are loaded and none is on: the common case, two byte loads.
bool all_debug_off() {
  return g_loaded.load(std::memory_order_acquire) && !g_any_enabled.load(std::memory_order_acquire);
}
}  // namespace detail

void enable_channels(std::string_view list) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.enabled.clear();
  s.all = false;
  // Marks the set as decided, so a later question does not add the configured list to it. An empty
  // list therefore turns every channel off.
  s.loaded = true;
  s.explicit_set = true;
  parse_list_locked(s, list);
  publish_locked(s);
}

void enable_channel(std::string_view name, bool on) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  // Must come before the change: if the configured list were loaded afterwards, it could add back
  // a name that was just switched off.
  load_channels_locked(s);
  s.explicit_set = true;
  if (on)
    s.enabled.emplace(name);
  else
    s.enabled.erase(std::string(name));
  publish_locked(s);
}

void set_sink(Sink sink) {
  LogState& s = state();
  Sink old;
  {
    // Shares the mutex with log(), so once this block is left no thread is still inside the old
    // sink.
    std::lock_guard lock(s.mutex);
    old = std::move(s.sink);
    s.sink = std::move(sink);
  }
  // The old sink is destroyed outside the mutex, so its destructor may log.
}

bool has_sink() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  return static_cast<bool>(s.sink);
}

bool Channel::resolve() const {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  load_channels_locked(s);
  bool on = snapshot_has(name_);
  // Publishing needs the same mutex, so the number read here belongs to the snapshot just
  // consulted. At generation 3 an enabled channel stores 7: 7 / 2 is 3 again and the low bit says
  // on.
  uint64_t gen = detail::g_channel_generation.load(std::memory_order_acquire);
  cache_.store(gen * 2 + (on ? 1 : 0), std::memory_order_release);
  return on;
}

// A new handle holds 0, while generations start at 1, so its first use resolves. After that an
// unchanged configuration costs two atomic loads and no lock.
bool Channel::on() const {
  uint64_t word = cache_.load(std::memory_order_acquire);
  if (word / 2 != detail::g_channel_generation.load(std::memory_order_acquire)) return resolve();
  return (word & 1) != 0;
}

void Line::append(std::string_view text) {
  if (truncated_) return;
  if (text_.size() + text.size() <= kMaxText) {
    text_.append(text);
    return;
  }
  // Fills up to the limit before marking the cut: with 4090 characters held, 10 more add 6 and
  // then "...". The stored text can thus reach 4099 characters, while exactly 4096 is kept without
  // dots.
  text_.append(text.substr(0, kMaxText - text_.size()));
  text_.append("...");
  truncated_ = true;
}

void Line::clear() {
  text_.clear();
  truncated_ = false;
}

void Line::flush(Level level, std::string_view channel) {
  if (!text_.empty()) log(level, channel, text_);
  clear();
}

void Line::flush_debug(std::string_view channel) {
  // The text is cleared even when the channel is off, so that it does not run into the next line
  // assembled here.
  if (!text_.empty() && detail::channel_enabled(channel)) log(Level::debug, channel, text_);
  clear();
}

void Line::flush_debug(const Channel& channel) {
  if (!text_.empty() && channel.on()) log(Level::debug, channel.name(), text_);
  clear();
}

}  // namespace tarsel

namespace {

tarsel::Level level_of(TarselLogLevel level) {
  switch (level) {
    case 0: return tarsel::Level::debug;
    case 2: return tarsel::Level::warn;
    case 3: return tarsel::Level::error;
    default: return tarsel::Level::info;
  }
}

// Formats into a 512-byte stack buffer, or an exact heap buffer for longer messages;
// a formatting failure drops the message.
void emit_log(tarsel::Level level, const char* channel, const char* format, va_list args) {
  char buf[512] = {0};
  va_list again;
  // The first vsnprintf uses up args, so the second pass for a long message needs its own copy,
  // ended on every path.
  va_copy(again, args);
  int n = vsnprintf(buf, sizeof buf, format, args);
  if (n < 0) {
    va_end(again);
    return;
  }
  std::string_view ch = channel ? channel : "";
  // n leaves out the terminating zero: 511 characters still fit the buffer, and 512 take the heap
  // path with 513 bytes. If that allocation fails, the message is dropped.
  if (n < static_cast<int>(sizeof buf)) {
    tarsel::log(level, ch, std::string_view(buf, static_cast<size_t>(n)));
  } else {
    char* heap = static_cast<char*>(calloc(static_cast<size_t>(n) + 1, 1));
    if (heap) {
      int m = vsnprintf(heap, static_cast<size_t>(n) + 1, format, again);
      if (m >= 0) tarsel::log(level, ch, std::string_view(heap, static_cast<size_t>(m)));
      free(heap);
    }
  }
  va_end(again);
}

}  // namespace

// A macro because va_start has to run in the variadic function itself; it relies on that
// function's last named parameter being called format.
#define TARSEL_EMIT(level, channel)      \
  va_list args;                          \
  va_start(args, format);                \
  emit_log(level, channel, format, args); \
  va_end(args)

extern "C" void tarsel_log(TarselLogLevel level, const char* channel, const char* format, ...) {
  // Debug filtering happens here, before any formatting, because log() writes whatever it is
  // given.
  if (level == 0 && (tarsel::detail::all_debug_off() || !tarsel::channel_on(channel ? channel : ""))) return;
  TARSEL_EMIT(level_of(level), channel);
}

extern "C" void tarsel_log_debug(const char* channel, const char* format, ...) {
  if (tarsel::detail::all_debug_off() || !tarsel::channel_on(channel ? channel : "")) return;
  TARSEL_EMIT(tarsel::Level::debug, channel);
}

extern "C" void tarsel_log_info(const char* channel, const char* format, ...) {
  TARSEL_EMIT(tarsel::Level::info, channel);
}

extern "C" void tarsel_log_warn(const char* channel, const char* format, ...) {
  TARSEL_EMIT(tarsel::Level::warn, channel);
}

extern "C" void tarsel_log_error(const char* channel, const char* format, ...) {
  TARSEL_EMIT(tarsel::Level::error, channel);
}

// Formats twice, first for the length and then into an exact buffer, so long text is not cut. The
// caller still has to end args. Level 0 is filtered only afterwards, in tarsel_log.
extern "C" void vd_log_message(TarselLogLevel level, const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  if (n < 0) {
    va_end(again);
    tarsel_log(3, "vd", "diagnostic formatting failed");
    return;
  }
  char* text = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (!text) {
    va_end(again);
    tarsel_log(3, "vd", "diagnostic allocation failed (%d bytes)", n + 1);
    return;
  }
  vsnprintf(text, static_cast<size_t>(n) + 1, format, again);
  va_end(again);
  // Each break character becomes one space, so "a\r\nb\n" turns into "a", two spaces and "b" once
  // the end is trimmed.
  for (int i = 0; i < n; ++i)
    if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';
  int len = n;
  while (len > 0 && text[len - 1] == ' ') --len;
  text[len] = '\0';
  // Passed through "%s" because the finished text may contain percent signs, which must not be
  // read as a format.
  tarsel_log(level, "vd", "%s", text);
  free(text);
}

extern "C" void vd_log_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vd_log_message(3, format, args);
  va_end(args);
}

extern "C" void vd_log_warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vd_log_message(2, format, args);
  va_end(args);
}

extern "C" void vd_log_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vd_log_message(1, format, args);
  va_end(args);
}
