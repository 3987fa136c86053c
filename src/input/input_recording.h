// Input recording: every keyboard, mouse and gamepad state a DirectInput GetDeviceState gave
// the game, written as one JSON object per line whenever a device's state differs from the
// last one recorded for it. The first line names the session, the last one counts the
// change lines. The per-device entry points are declared in input_services.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace vd::input {

inline constexpr size_t kRecordDirectorySize = 400;
inline constexpr size_t kRecordPathSize = 512;
inline constexpr uint32_t kRecordStateLimit = 272;  // bytes of a state compared for a change
inline constexpr int kRecordPads = 4;               // host pads 0 to 3 are recorded

// The default directory, when `path` is not empty (initially "scratch/recordings").
void input_record_set_directory(const char* path);
// Null: no recording, 0. An open recording: 1. "": a new file in the default directory,
// named by the UTC time and the process id. Anything else: that file (replaced). 1 when
// recording, 0 when refused (logged).
int input_record_start(const char* path);
// Writes the end line and closes the file; reports once.
void input_record_report();
// The open file's path, or null.
const char* input_record_path();
// Change lines written so far.
uint32_t input_record_event_count();

// "<directory>/input-YYYYMMDD-HHMMSS-<pid>.jsonl" for the UTC time `when`; 0 when it does
// not fit `size`.
int input_record_default_name(char* out, size_t size, const char* directory, time_t when, long pid);

// Closes without the end line and forgets everything (tests only).
void input_record_reset_for_tests();

}  // namespace vd::input
