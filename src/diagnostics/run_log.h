// The run log and the crash report. Every run writes "vdnative-<STAMP>-<PID>.log" into the
// log directory (VD_LOG_DIR, else <user data>/logs), keeping only the newest runs; while
// it is active every log line goes to stderr and to that file. A fatal fault or an abort
// also opens "crash-<STAMP>-<PID>.txt" beside it, which gets the crash line and every
// later line. The crash path is written with plain descriptor writes, no allocation and
// no lock, so fault and signal handlers can use it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace vd::diagnostics {

constexpr unsigned kRunLogsKept = 10;
constexpr size_t kCrashPathLimit = 4096;
constexpr size_t kCrashLineLimit = 256;
constexpr size_t kImageNameLimit = 260;

extern std::atomic<int> g_log_fd;
extern std::atomic<int> g_crash_fd;
extern std::atomic<bool> g_fatal;

struct HostCodeLocation {
  const char* module;  // file name of the image, valid until the next call
  uint64_t offset;     // from the image's load address
};

class RunLog {
 public:
  struct Options {
    std::string directory;
    unsigned keep = kRunLogsKept;  // runs kept, the new one included
    std::chrono::system_clock::time_point start;
    uint32_t process_id = 0;  // 0: this process
  };

  // Replaces an active run log, creates the directory, removes the oldest runs, opens the
  // new file and installs the log sink. On failure `error` says why and no log is active.
  static bool start(const Options& options, std::string& error);
  // Clears the sink and closes both files (registered to run at exit).
  static void stop();
  static std::string log_path();
  static std::string crash_path();
  static int log_descriptor();
  static int crash_descriptor();
  // Opens the crash report (once) and copies every later line into it.
  static void mark_fatal();
  // Writes each line of `bytes` to stderr, the run log and the crash report, each when open,
  // with the log's prefix as an error on channel "vd" (empty lines are left out). Signal
  // safe.
  static void write_fatal(const char* bytes, size_t length);
};

// What a stop said before it ended the run: the run log sink keeps the last lines it wrote
// (with their thread and level), and a crash report begins with the crashing thread's own
// last words. Those are the lines of its trace dump, when the dump was the last thing the
// thread logged, and the warn and error lines it logged right before (the stop's message).
class StopLines {
 public:
  static constexpr size_t kLinesKept = 256;
  static constexpr size_t kLineBytes = 1024;  // longer lines are kept cut short
  // Around the diagnostic dump a stop writes after its message (any thread).
  static void dump_begins();
  static void dump_ends();
  // Writes the calling thread's last words to `fd`, one line each. Signal safe; no lock.
  static void write_own(int fd);
  // Forgets every kept line (tests).
  static void reset();
};

class CrashReport {
 public:
  // Marks the run fatal, writes the crashing thread's last words into the crash report
  // (StopLines) and then, everywhere, "*** CRASH WHAT (SIGNO) code=CODE addr=0xADDR
  // pc=0xPC\n" (at most 256 bytes).
  static void begin(const char* what, int32_t signo, int32_t code, uint64_t addr, uint64_t pc);
  // SIGABRT writes the crash line and ends the process with status 3.
  static void install_abort_handler();
  static void preload_backtrace();
  // The crash line as begin() would write it; returns its length.
  static size_t format_line(char (&out)[kCrashLineLimit], const char* what, int32_t signo, int32_t code,
                            uint64_t addr, uint64_t pc);
};

class Startup {
 public:
  // Chooses the log directory and starts the run log; reports the outcome in the log.
  static void begin(const char* user_data_directory);
};

// The image (executable or library) holding `address`, for fault reports.
bool host_code_location(const void* address, HostCodeLocation* out);

// "crash-" + stem + ".txt" for a run stem "STAMP-PID".
std::string crash_name(std::string_view stem);

// Exit status of a process ended by an abort.
constexpr int kAbortExitStatus = 3;

}  // namespace vd::diagnostics
