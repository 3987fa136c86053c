// Input recording (see input_recording.h).
#include "input/input_recording.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config_dir.h"
#include "input/input_services.h"
#include "tarsel/json_string.h"
#include "tarsel/log.h"

namespace vd::input {
namespace {

// Room for the id as a quoted JSON string, with its escapes.
constexpr size_t kPersistentIdSize = 160;
// Byte offsets in the DirectInput state blocks. The mouse has three 4-byte movements (0..11), then
// its buttons. The pad has eight 4-byte axes and sliders (0..31), four 4-byte POVs (32..47), then
// its buttons; the first POV is the one recorded.
constexpr uint32_t kMouseButtonsAt = 12;
constexpr uint32_t kPadPovAt = 32;
constexpr uint32_t kPadButtonsAt = 48;
constexpr int kPadAxes = 8;
constexpr uint32_t kKeyboardKeys = 256;

// length is the full length handed in, even when bytes holds just the first kRecordStateLimit of
// it. While has is false, the next state counts as a change.
struct LastState {
  uint8_t bytes[kRecordStateLimit];
  uint32_t length;
  bool has;
};

// Relative, so it resolves against the working directory of the process.
char g_directory[kRecordDirectorySize] = "scratch/recordings";
FILE* g_file = nullptr;
char g_path[kRecordPathSize] = {};
// Counts change lines; the session and end lines are not included.
uint32_t g_events = 0;
// Stays set until the next successful start, so one failure ends the recording for good and marks
// it incomplete.
bool g_write_failed = false;
bool g_reported = false;
// Not cleared by the test reset: an atexit handler cannot be withdrawn, and a second registration
// would run the report twice.
bool g_exit_registered = false;
LastState g_keyboard;
LastState g_mouse;
LastState g_pads[kRecordPads];

// Writes and flushes one line; false (with errno) when either failed.
bool write_line(const std::string& line) {
  // Cleared so that a failure which sets no errno is reported as EIO by the callers, and not as
  // some stale earlier error.
  errno = 0;
  if (fwrite(line.data(), 1, line.size(), g_file) != line.size()) return false;
  return fflush(g_file) == 0;
}

// A change line; after a failed write nothing more is written.
void write_change(const std::string& line) {
  if (g_write_failed) return;
  if (write_line(line)) {
    ++g_events;
    return;
  }
  g_write_failed = true;
  vd_log_error("input record: WRITE FAILED on %s: %s. Nothing more is recorded; this recording is INCOMPLETE.\n",
               g_path, strerror(errno ? errno : EIO));
}

// True when the state differs from the device's last one (which it then becomes).
bool changed(LastState& last, const uint8_t* state, uint32_t length) {
  uint32_t n = length < kRecordStateLimit ? length : kRecordStateLimit;
  // The lengths are compared first, so memcmp covers bytes stored by an earlier call with the same
  // n.
  if (last.has && last.length == length && memcmp(last.bytes, state, n) == 0) return false;
  memcpy(last.bytes, state, n);
  last.length = length;
  last.has = true;
  return true;
}

// Callers test this before changed(): a null or empty state must not reach memcmp, and states seen
// while nothing is recorded must not become the last known ones.
bool recording(const uint8_t* state, uint32_t length) {
  return g_file && !g_write_failed && state && length > 0;
}

// Leaves the JSON object open after a comma, so the caller must append at least one member and the
// closing brace. type is inserted without escaping and has to be a plain word.
std::string prefix(const char* type, uint64_t frame, double guest_time) {
  char text[160];
  snprintf(text, sizeof text, "{\"type\":\"%s\",\"frame\":%lu,\"guest_time_s\":%.6f,", type,
           static_cast<unsigned long>(frame), guest_time);
  return text;
}

// "[i,j,...]": the indexes (counted from `from`) of the bytes in [from, to) whose high bit is set.
void append_pressed(std::string& line, const uint8_t* state, uint32_t from, uint32_t to) {
  line += '[';
  bool first = true;
  for (uint32_t i = from; i < to; ++i) {
    if (!(state[i] & 0x80)) continue;
    if (!first) line += ',';
    // For mouse buttons from is 12, so high bits in bytes 13 and 15 give "[1,3]". An empty range
    // gives "[]".
    line += std::to_string(i - from);
    first = false;
  }
  line += ']';
}

// A field that lies wholly or partly past the end of the state reads as 0. memcpy is used because
// the state carries no alignment guarantee.
int32_t word_at(const uint8_t* state, uint32_t length, uint32_t at) {
  int32_t v = 0;
  if (length >= at + 4) memcpy(&v, state + at, 4);
  return v;
}

void close_file() {
  if (g_file) fclose(g_file);
  g_file = nullptr;
}

// Zeroing clears has for all devices, so a new recording begins with the full first state of each
// one.
void forget_states() {
  memset(&g_keyboard, 0, sizeof g_keyboard);
  memset(&g_mouse, 0, sizeof g_mouse);
  memset(g_pads, 0, sizeof g_pads);
}

void report_at_exit() { input_record_report(); }

}  // namespace

void input_record_set_directory(const char* path) {
  // Null or empty keeps the current directory. The value matters to a later start with an empty
  // path, not to a file already open.
  if (path && path[0]) snprintf(g_directory, sizeof g_directory, "%s", path);
}

// UTC keeps names independent of the time zone. Directory "rec", time 0 and pid 42 give
// "rec/input-19700101-000000-42.jsonl".
int input_record_default_name(char* out, size_t size, const char* directory, time_t when, long pid) {
  struct tm utc;
  if (!out || size == 0 || !gmtime_r(&when, &utc)) return 0;
  int n = snprintf(out, size, "%s/input-%04d%02d%02d-%02d%02d%02d-%ld.jsonl", directory ? directory : "",
                   utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, pid);
  // snprintf answers the length it wanted, without the NUL, so a result equal to size is already
  // cut off and counts as failure.
  return n >= 0 && static_cast<size_t>(n) < size;
}

// A null path means no recording and an empty one picks a dated name in the directory. If a
// recording is already open, the answer is 1 and the new path is ignored. 0 means that nothing is
// being recorded.
int input_record_start(const char* path) {
  if (!path) return 0;
  if (g_file) return 1;
  char file[kRecordPathSize];
  if (!path[0]) {
    if (!vd::config::directory_create(g_directory)) {
      vd_log_error("input record: cannot create %s: %s. REFUSING to call this run recorded.\n", g_directory,
                   strerror(errno ? errno : EIO));
      return 0;
    }
    if (!input_record_default_name(file, sizeof file, g_directory, time(nullptr), static_cast<long>(getpid()))) {
      vd_log_error("input record: cannot open %s/input-...jsonl: %s. REFUSING to call this run recorded.\n", g_directory,
                   strerror(ENAMETOOLONG));
      return 0;
    }
  } else if (snprintf(file, sizeof file, "%s", path) >= static_cast<int>(sizeof file)) {
    // A path that does not fit is refused, since opening the shortened one would write to a
    // different file.
    vd_log_error("input record: cannot open %s: %s. REFUSING to call this run recorded.\n", path,
                 strerror(ENAMETOOLONG));
    return 0;
  }
  errno = 0;
  // This mode empties an existing file of the same name.
  g_file = fopen(file, "wb");
  if (!g_file) {
    vd_log_error("input record: cannot open %s: %s. REFUSING to call this run recorded.\n", file,
                 strerror(errno ? errno : EIO));
    g_path[0] = '\0';
    return 0;
  }
  snprintf(g_path, sizeof g_path, "%s", file);
  char session[256];
  snprintf(session, sizeof session,
           "{\"type\":\"session\",\"version\":1,\"pid\":%ld,\"clock\":\"guest_seconds\",\"source\":\"DirectInput state "
           "returned to Vordo\"}\n",
           static_cast<long>(getpid()));
  // The session line must reach the file before the start counts as successful; otherwise the file
  // is closed and g_file goes back to null, which turns the record functions off.
  if (!write_line(session)) {
    vd_log_error("input record: cannot write %s: %s. REFUSING to call this run recorded.\n", g_path,
                 strerror(errno ? errno : EIO));
    close_file();
    g_path[0] = '\0';
    return 0;
  }
  g_events = 0;
  g_write_failed = false;
  g_reported = false;
  forget_states();
  vd_log_info("input record: exact game-facing input is being written to %s\n", g_path);
  if (!g_exit_registered) {
    g_exit_registered = true;
    atexit(report_at_exit);
  }
  return 1;
}

void input_record_keyboard(const uint8_t* state, uint32_t length, uint64_t frame, double guest_time) {
  if (!recording(state, length) || !changed(g_keyboard, state, length)) return;
  std::string line = prefix("keyboard", frame, guest_time);
  line += "\"down_dik\":";
  append_pressed(line, state, 0, length < kKeyboardKeys ? length : kKeyboardKeys);
  line += "}\n";
  write_change(line);
}

void input_record_mouse(const uint8_t* state, uint32_t length, uint64_t frame, double guest_time) {
  if (!recording(state, length) || !changed(g_mouse, state, length)) return;
  std::string line = prefix("mouse", frame, guest_time);
  char fields[96];
  snprintf(fields, sizeof fields, "\"dx\":%d,\"dy\":%d,\"wheel\":%d,\"buttons\":", word_at(state, length, 0),
           word_at(state, length, 4), word_at(state, length, 8));
  line += fields;
  // The upper bound is raised to the offset when the state is shorter, so the range is empty and
  // gives "[]".
  append_pressed(line, state, kMouseButtonsAt, length > kMouseButtonsAt ? length : kMouseButtonsAt);
  line += "}\n";
  write_change(line);
}

void input_record_gamepad(int pad, const char* persistent_id, const uint8_t* state, uint32_t length, uint64_t frame,
                          double guest_time) {
  // Guards the g_pads index, so it has to come before the line that uses it.
  if (pad < 0 || pad >= kRecordPads) return;
  if (!recording(state, length) || !changed(g_pads[pad], state, length)) return;
  char id[kPersistentIdSize];
  // An id that cannot be formatted becomes an empty JSON string, which keeps the line parseable.
  // The quotes are part of id, so the format below adds none.
  if (!json_string_format(id, sizeof id, persistent_id)) snprintf(id, sizeof id, "\"\"");
  std::string line = prefix("gamepad", frame, guest_time);
  char text[kPersistentIdSize + 48];
  snprintf(text, sizeof text, "\"device\":%d,\"persistent_id\":%s,\"axes\":[", pad, id);
  line += text;
  for (int a = 0; a < kPadAxes; ++a) {
    if (a) line += ',';
    line += std::to_string(word_at(state, length, 4u * a));
  }
  line += "],\"pov\":";
  // Written unsigned, so a centred POV appears as 4294967295 and not as -1.
  line += std::to_string(static_cast<uint32_t>(word_at(state, length, kPadPovAt)));
  line += ",\"buttons\":";
  append_pressed(line, state, kPadButtonsAt, length > kPadButtonsAt ? length : kPadButtonsAt);
  line += "}\n";
  write_change(line);
}

// Finishes the recording as well as reporting it: end line, close, then the verdict. A second
// call, such as the one at exit after an explicit one, finds no file and g_reported set, and stays
// silent.
void input_record_report() {
  if (!g_file) {
    if (g_reported) return;
    g_reported = true;
    vd_log_info("  input record: disabled; this run has no replayable input history.\n");
    return;
  }
  g_reported = true;
  // The end line marks a complete recording, so it is withheld once a write has failed.
  if (!g_write_failed) {
    char end[64];
    snprintf(end, sizeof end, "{\"type\":\"end\",\"events\":%lu}\n", static_cast<unsigned long>(g_events));
    if (!write_line(end)) {
      g_write_failed = true;
      vd_log_error("input record: WRITE FAILED on %s: %s. The end line is missing; this recording is INCOMPLETE.\n",
                   g_path, strerror(errno ? errno : EIO));
    }
  }
  errno = 0;
  // Closing can still report a write error. The stream is gone whatever the result, so g_file is
  // cleared in both cases.
  if (fclose(g_file) != 0 && !g_write_failed) {
    g_write_failed = true;
    vd_log_error("input record: WRITE FAILED on %s: %s. This recording is INCOMPLETE.\n", g_path,
                 strerror(errno ? errno : EIO));
  }
  g_file = nullptr;
  if (g_write_failed)
    vd_log_error("  input record: %s is INCOMPLETE: a write failed after %lu changed state(s); do not replay it.\n",
                 g_path, static_cast<unsigned long>(g_events));
  else
    vd_log_info("  input record: %lu changed state(s) in %s\n", static_cast<unsigned long>(g_events), g_path);
  // Cleared last, because the messages above still print it.
  g_path[0] = '\0';
}

// After a failed write this still answers the path, since the file stays open until the report.
const char* input_record_path() { return g_file && g_path[0] ? g_path : nullptr; }

// Keeps the final count after the report, until the next successful start or a test reset.
uint32_t input_record_event_count() { return g_events; }

// Closes without an end line or a message, and leaves the exit handler registered.
void input_record_reset_for_tests() {
  close_file();
  g_path[0] = '\0';
  g_events = 0;
  g_write_failed = false;
  g_reported = false;
  snprintf(g_directory, sizeof g_directory, "%s", "scratch/recordings");
  forget_states();
}

}  // namespace vd::input
