// The live session file: "live.json" in the live-session directory names the running
// instance's process id, console port and input recording, so that tools find it. Written at
// start-up with running true and rewritten with running false at exit. The directory (and its
// "overlay", where generated assets and console scripts go) must be this user's own: it is
// made 0700, and one that another user owns or others may write is refused.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd::native {

inline constexpr size_t kLiveDirectorySize = 400;  // at most 399 bytes
inline constexpr size_t kLiveRecordingSize = 512;  // at most 511 bytes
inline constexpr size_t kLivePathSize = 512;

// Replaces the directory (default "scratch/run") when the text is not null or empty.
void live_session_set_directory(const char* directory);
// The directory + "/overlay", and the file's path; valid until the next call.
const char* live_session_overlay();
const char* live_session_record_path();
// 1 when published (the exit rewrite is then registered), 0 refused (logged).
int live_session_start(uint32_t port, const char* recording_path);
// The exit rewrite with running false (only after a successful start).
void live_session_stop();
// Writes the file through a private temporary; 1 on success (errno says why not).
int publish(bool running);

}  // namespace vd::native
