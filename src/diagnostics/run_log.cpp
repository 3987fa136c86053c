// Run log, crash report and the abort handler (see run_log.h).
#include "diagnostics/run_log.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "config/overrides.h"
#include "tarsel/log.h"

namespace vd::diagnostics {

std::atomic<int> g_log_fd{-1};
std::atomic<int> g_crash_fd{-1};
std::atomic<bool> g_fatal{false};

namespace {

std::string g_log_path;
std::string g_crash_path;
char g_crash_path_signal[kCrashPathLimit];
bool g_exit_hook = false;
char g_image[kImageNameLimit];

constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr mode_t kOpenMode = 0600;
constexpr std::string_view kLogPrefix = "vdnative-";
constexpr std::string_view kLogSuffix = ".log";

// Writes all of `bytes`; a write returning 0 or less abandons the rest. False when the
// reader has gone (EPIPE).
bool write_whole(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !(n < 0 && errno == EPIPE);
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Set once standard error's reader has gone: the lines still reach the run log.
std::atomic<bool> g_stderr_gone{false};

// The last lines the sink wrote, by sequence number modulo the ring. A slot's sequence is
// ~0 while it is rewritten. Written under the log mutex; read by a crashing thread without
// it, so a line another thread writes at that moment may be missed, never torn.
struct KeptLine {
  std::atomic<uint64_t> seq{~uint64_t(0)};
  uintptr_t thread = 0;
  tarsel::Level level = tarsel::Level::info;
  uint32_t length = 0;
  char text[StopLines::kLineBytes];
};
KeptLine g_kept[StopLines::kLinesKept];
std::atomic<uint64_t> g_kept_next{0};
std::atomic<bool> g_kept_frozen{false};
// The last dump: its thread and the sequence numbers of its first line and of the first
// line after it (end 0 while it runs).
std::atomic<uintptr_t> g_dump_thread{0};
std::atomic<uint64_t> g_dump_begin{0};
std::atomic<uint64_t> g_dump_end{0};

uintptr_t this_thread() { return static_cast<uintptr_t>(pthread_self()); }

void keep_line(tarsel::Level level, std::string_view line) {
  if (g_kept_frozen.load(std::memory_order_acquire)) return;
  const uint64_t seq = g_kept_next.load(std::memory_order_relaxed);
  KeptLine& k = g_kept[seq % StopLines::kLinesKept];
  k.seq.store(~uint64_t(0), std::memory_order_release);
  k.thread = this_thread();
  k.level = level;
  // A line's leading newlines are blank lines before it; what a line says follows them.
  while (!line.empty() && line.front() == '\n') line.remove_prefix(1);
  k.length = static_cast<uint32_t>(std::min(line.size(), sizeof k.text));
  memcpy(k.text, line.data(), k.length);
  k.seq.store(seq, std::memory_order_release);
  g_kept_next.store(seq + 1, std::memory_order_release);
}

void tee_line(tarsel::Level level, std::string_view line) {
  keep_line(level, line);
  std::string out(line);
  out.push_back('\n');
  if (!g_stderr_gone.load(std::memory_order_relaxed) && !write_whole(2, out.data(), out.size()))
    g_stderr_gone.store(true, std::memory_order_relaxed);
  int log_fd = g_log_fd.load(std::memory_order_acquire);
  if (log_fd >= 0) write_whole(log_fd, out.data(), out.size());
  int crash_fd = g_crash_fd.load(std::memory_order_acquire);
  if (g_fatal.load(std::memory_order_acquire) && crash_fd >= 0) write_whole(crash_fd, out.data(), out.size());
}

// Closes both files and clears the sink when a log was open.
void close_active() {
  int log_fd = g_log_fd.exchange(-1);
  int crash_fd = g_crash_fd.exchange(-1);
  if (log_fd < 0 && crash_fd < 0) return;
  tarsel::set_sink(nullptr);
  if (log_fd >= 0) close(log_fd);
  if (crash_fd >= 0) close(crash_fd);
  g_crash_path_signal[0] = '\0';
}

void stop_at_exit() { RunLog::stop(); }

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "vdnative-" STAMP "-" PID ".log", STAMP being "%Y%m%dT%H%M%SZ" and PID decimal: the name
// of a run's log and nothing else.
bool is_run_log_name(std::string_view name) {
  if (name.size() <= kLogPrefix.size() + kLogSuffix.size() || name.substr(0, kLogPrefix.size()) != kLogPrefix ||
      name.substr(name.size() - kLogSuffix.size()) != kLogSuffix)
    return false;
  std::string_view stem = name.substr(kLogPrefix.size(), name.size() - kLogPrefix.size() - kLogSuffix.size());
  // 20261217T100438Z-4242
  if (stem.size() < 18 || stem[8] != 'T' || stem[15] != 'Z' || stem[16] != '-') return false;
  return all_digits(stem.substr(0, 8)) && all_digits(stem.substr(9, 6)) && all_digits(stem.substr(17)) &&
         stem.size() <= 17 + 10;
}

// A regular file itself (a symbolic link, even to one, is not).
bool is_regular_entry(int dir_fd, const char* name) {
  struct stat st;
  return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Only regular files named as run logs count as runs, and only their crash reports that
// are regular files go with them: a directory, a link or any other file of the same name
// is left alone.
void remove_old_runs(const std::string& directory, unsigned keep) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (!dir) return;
  int dir_fd = dirfd(dir);
  while (struct dirent* e = readdir(dir))
    if (is_run_log_name(e->d_name) && is_regular_entry(dir_fd, e->d_name)) names.emplace_back(e->d_name);
  std::sort(names.begin(), names.end());
  size_t allowed = keep > 0 ? keep - 1 : 0;
  for (size_t i = 0; names.size() - i > allowed; ++i) {
    const std::string& name = names[i];
    std::string stem = name.substr(kLogPrefix.size(), name.size() - kLogPrefix.size() - kLogSuffix.size());
    unlinkat(dir_fd, name.c_str(), 0);
    std::string crash = crash_name(stem);
    if (is_regular_entry(dir_fd, crash.c_str())) unlinkat(dir_fd, crash.c_str(), 0);
  }
  closedir(dir);
}

// Appends text / numbers to a fixed buffer, stopping silently when it is full.
struct FixedLine {
  char* buf;
  size_t cap;
  size_t len = 0;
  void put(char c) {
    if (len < cap) buf[len++] = c;
  }
  void put(const char* s) {
    while (s && *s) put(*s++);
  }
  void put_decimal(int32_t v) {
    char digits[12];
    int n = 0;
    uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (v < 0) put('-');
    while (n) put(digits[--n]);
  }
  void put_hex(uint64_t v) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    while (n) put(digits[--n]);
  }
};

void on_abort(int) {
  CrashReport::begin("SIGABRT", SIGABRT, 0, 0, 0);
  _exit(kAbortExitStatus);
}

}  // namespace

std::string crash_name(std::string_view stem) { return "crash-" + std::string(stem) + ".txt"; }

bool RunLog::start(const Options& options, std::string& error) {
  close_active();

  std::error_code ec;
  std::filesystem::create_directories(options.directory, ec);
  if (ec || !std::filesystem::is_directory(options.directory)) {
    error = "cannot create " + options.directory + ": " + (ec ? ec.message() : std::string("not a directory"));
    return false;
  }
  remove_old_runs(options.directory, options.keep);

  uint32_t pid = options.process_id ? options.process_id : static_cast<uint32_t>(getpid());
  time_t t = std::chrono::system_clock::to_time_t(options.start);
  struct tm utc;
  gmtime_r(&t, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string stem = std::string(stamp) + "-" + std::to_string(pid);
  std::string log_path = options.directory + "/" + std::string(kLogPrefix) + stem + std::string(kLogSuffix);
  std::string crash_path = options.directory + "/" + crash_name(stem);

  int fd = open(log_path.c_str(), kOpenFlags, kOpenMode);
  if (fd < 0) {
    error = "cannot open " + log_path;
    return false;
  }
  if (crash_path.size() >= kCrashPathLimit) {
    error = "crash path too long: " + crash_path;
    close(fd);
    return false;
  }
  g_log_path = log_path;
  g_crash_path = crash_path;
  memcpy(g_crash_path_signal, crash_path.c_str(), crash_path.size() + 1);
  g_fatal.store(false, std::memory_order_release);
  g_log_fd.store(fd, std::memory_order_release);
  tarsel::set_sink(tee_line);
  if (!g_exit_hook) {
    g_exit_hook = true;
    atexit(stop_at_exit);
  }
  return true;
}

void RunLog::stop() { close_active(); }

std::string RunLog::log_path() { return g_log_path; }
std::string RunLog::crash_path() { return g_crash_path; }
int RunLog::log_descriptor() { return g_log_fd.load(); }
int RunLog::crash_descriptor() { return g_crash_fd.load(); }

void RunLog::mark_fatal() {
  if (g_crash_fd.load(std::memory_order_acquire) == -1 && g_crash_path_signal[0] != '\0') {
    int fd = open(g_crash_path_signal, kOpenFlags, kOpenMode);
    if (fd >= 0) {
      int expected = -1;
      if (!g_crash_fd.compare_exchange_strong(expected, fd)) close(fd);
    }
  }
  g_fatal.store(true, std::memory_order_release);
}

void RunLog::write_fatal(const char* bytes, size_t length) {
  const int fds[] = {2, g_log_fd.load(std::memory_order_acquire), g_crash_fd.load(std::memory_order_acquire)};
  // Each line with the log's prefix, as an error on channel "vd"; lines with nothing to say
  // are left out. A line that does not fit the buffer goes out in pieces.
  char line[2048];
  while (length > 0) {
    const char* end = static_cast<const char*>(memchr(bytes, '\n', length));
    const size_t text = end ? static_cast<size_t>(end - bytes) : length;
    if (text > 0) {
      size_t n = tarsel::format_prefix(line, tarsel::kPrefixLimit, tarsel::Level::error, "vd");
      const size_t whole = n + text + 1;
      const size_t fits = whole <= sizeof line ? text : 0;
      memcpy(line + n, bytes, fits);
      n += fits;
      if (fits) line[n++] = '\n';
      for (int fd : fds) {
        if (fd < 0) continue;
        write_whole(fd, line, n);
        if (!fits) {
          write_whole(fd, bytes, text);
          write_whole(fd, "\n", 1);
        }
      }
    }
    const size_t used = text + (end ? 1 : 0);
    bytes += used;
    length -= used;
  }
}

size_t CrashReport::format_line(char (&out)[kCrashLineLimit], const char* what, int32_t signo, int32_t code,
                                uint64_t addr, uint64_t pc) {
  FixedLine line{out, sizeof out};
  line.put("*** CRASH ");
  line.put(what);
  line.put(" (");
  line.put_decimal(signo);
  line.put(") code=");
  line.put_decimal(code);
  line.put(" addr=0x");
  line.put_hex(addr);
  line.put(" pc=0x");
  line.put_hex(pc);
  line.put('\n');
  return line.len;
}

void StopLines::dump_begins() {
  g_dump_end.store(0, std::memory_order_release);
  g_dump_begin.store(g_kept_next.load(std::memory_order_acquire), std::memory_order_release);
  g_dump_thread.store(this_thread(), std::memory_order_release);
}

void StopLines::dump_ends() {
  if (g_dump_thread.load(std::memory_order_acquire) == this_thread())
    g_dump_end.store(g_kept_next.load(std::memory_order_acquire), std::memory_order_release);
}

void StopLines::reset() {
  for (KeptLine& k : g_kept) k.seq.store(~uint64_t(0), std::memory_order_relaxed);
  g_kept_next.store(0, std::memory_order_release);
  g_dump_thread.store(0, std::memory_order_release);
  g_kept_frozen.store(false, std::memory_order_release);
}

void StopLines::write_own(int fd) {
  if (fd < 0) return;
  g_kept_frozen.store(true, std::memory_order_release);
  const uintptr_t self = this_thread();
  const uint64_t end = g_kept_next.load(std::memory_order_acquire);
  const uint64_t oldest = end > kLinesKept ? end - kLinesKept : 0;
  auto own = [&](uint64_t seq) -> const KeptLine* {
    const KeptLine& k = g_kept[seq % kLinesKept];
    return k.seq.load(std::memory_order_acquire) == seq && k.thread == self ? &k : nullptr;
  };
  // The dump counts when this thread logged nothing after it.
  uint64_t first = end;
  if (g_dump_thread.load(std::memory_order_acquire) == self) {
    const uint64_t begin = g_dump_begin.load(std::memory_order_acquire);
    uint64_t dump_end = g_dump_end.load(std::memory_order_acquire);
    if (dump_end == 0) dump_end = end;
    bool later = false;
    for (uint64_t seq = dump_end; seq < end && !later; ++seq) later = own(seq) != nullptr;
    if (!later) first = begin > oldest ? begin : oldest;
  }
  // Before it, the warn and error lines the thread logged last: the stop's message.
  for (uint64_t seq = first; seq > oldest;) {
    const KeptLine* k = own(--seq);
    if (!k) continue;
    if (k->level != tarsel::Level::warn && k->level != tarsel::Level::error) break;
    first = seq;
  }
  for (uint64_t seq = first; seq < end; ++seq) {
    const KeptLine* k = own(seq);
    if (!k) continue;
    write_whole(fd, k->text, k->length);
    write_whole(fd, "\n", 1);
  }
  g_kept_frozen.store(false, std::memory_order_release);
}

void CrashReport::begin(const char* what, int32_t signo, int32_t code, uint64_t addr, uint64_t pc) {
  RunLog::mark_fatal();
  StopLines::write_own(g_crash_fd.load(std::memory_order_acquire));
  char buf[kCrashLineLimit];
  size_t n = format_line(buf, what, signo, code, addr, pc);
  RunLog::write_fatal(buf, n);
}

void CrashReport::install_abort_handler() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_abort;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGABRT, &sa, nullptr);
}

void CrashReport::preload_backtrace() {}

void Startup::begin(const char* user_data_directory) {
  // Every stop ends with status 3 and its crash line on standard error, with or without a
  // run log to write it into as well.
  CrashReport::install_abort_handler();
  RunLog::Options options;
  options.start = std::chrono::system_clock::now();
  const char* log_dir = vd::config::config_override_get(vd::config::ConfigOverride::VD_LOG_DIR);
  if (log_dir && log_dir[0]) {
    options.directory = log_dir;
  } else if (!user_data_directory || !user_data_directory[0]) {
    vd_log_warn("run log: no user-data directory; logging to stderr only");
    return;
  } else {
    options.directory = std::string(user_data_directory) + "/logs";
  }
  options.keep = kRunLogsKept;
  std::string error;
  if (!RunLog::start(options, error)) {
    vd_log_warn("run log: %s; logging to stderr only", error.c_str());
    return;
  }
  CrashReport::preload_backtrace();
  vd_log_info("run log: %s (crash reports: %s)", RunLog::log_path().c_str(), RunLog::crash_path().c_str());
}

bool host_code_location(const void* address, HostCodeLocation* out) {
  Dl_info info;
  if (!out || dladdr(address, &info) == 0 || !info.dli_fname || !info.dli_fname[0]) return false;
  size_t n = strlen(info.dli_fname);
  if (n >= kImageNameLimit) n = kImageNameLimit - 1;
  memcpy(g_image, info.dli_fname, n);
  g_image[n] = '\0';
  out->module = g_image;
  out->offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
  return true;
}

}  // namespace vd::diagnostics
