// The live session file (see live_session.h).
#include "net/live_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tarsel/json_string.h"
#include "tarsel/log.h"
#include "tarsel/platform.h"
#include "win32/paths/guest_paths.h"

namespace vd::native {

namespace {

char g_directory[kLiveDirectorySize] = "scratch/run";
uint32_t g_port = 0;
char g_recording[kLiveRecordingSize] = "";
bool g_published = false;
bool g_stop_registered = false;
char g_overlay_path[kLivePathSize];
char g_file_path[kLivePathSize];

constexpr size_t kRecordingJsonSize = 4096;
constexpr mode_t kPrivateDirectory = 0700;
constexpr mode_t kPrivateFile = 0600;

// Refusals of a directory, as the start-up logs them.
enum class DirectoryCheck { ok, cannot_create, foreign };

// Makes `path` and its missing parents, each new one 0700; then the directory itself must be
// this user's and writable by nobody else: its contents are trusted (the game loads scripts
// from the overlay).
DirectoryCheck private_directory(const char* path) {
  std::string p(path);
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    const std::string part = p.substr(0, i);
    if (mkdir(part.c_str(), kPrivateDirectory) != 0 && errno != EEXIST) return DirectoryCheck::cannot_create;
  }
  struct stat st;
  if (lstat(path, &st) != 0) return DirectoryCheck::cannot_create;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return DirectoryCheck::cannot_create;
  }
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) return DirectoryCheck::foreign;
  return DirectoryCheck::ok;
}

bool checked_directory(const char* path) {
  const int saved = errno;
  switch (private_directory(path)) {
    case DirectoryCheck::ok: errno = saved; return true;
    case DirectoryCheck::cannot_create: return false;
    case DirectoryCheck::foreign:
      vd_log_error("live session: %s is owned by another user or others may write it; REFUSING to publish this run's "
                   "control port through a directory someone else controls (make it this user's, mode 0700, or set "
                   "live.directory).\n",
                   path);
      errno = EPERM;
      return false;
  }
  return false;
}

bool existing_private_directory(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         !(st.st_mode & (S_IWGRP | S_IWOTH));
}

bool write_all(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    length -= size_t(n);
  }
  return true;
}

void stop_at_exit() { live_session_stop(); }

}  // namespace

void live_session_set_directory(const char* directory) {
  if (!directory || !directory[0]) return;
  std::snprintf(g_directory, sizeof g_directory, "%s", directory);
}

const char* live_session_overlay() {
  std::snprintf(g_overlay_path, sizeof g_overlay_path, "%s/overlay", g_directory);
  return g_overlay_path;
}

const char* live_session_record_path() {
  std::snprintf(g_file_path, sizeof g_file_path, "%s/live.json", g_directory);
  return g_file_path;
}

int publish(bool running) {
  char target[kLivePathSize];
  char temporary[kLivePathSize + 32];
  std::snprintf(target, sizeof target, "%s/live.json", g_directory);
  std::snprintf(temporary, sizeof temporary, "%s/live.json.%ld.new", g_directory, long(getpid()));
  // The directory is made at start-up only: the exit rewrite does not bring back a
  // directory removed meanwhile.
  if (running ? !checked_directory(g_directory) : !existing_private_directory(g_directory)) return 0;

  char recording[kRecordingJsonSize] = "null";
  if (g_recording[0] && !json_string_format(recording, sizeof recording, g_recording)) {
    errno = ENAMETOOLONG;
    return 0;
  }
  char text[kRecordingJsonSize + 256];
  const int n = std::snprintf(text, sizeof text,
                              "{\n  \"version\": 1,\n  \"running\": %s,\n  \"pid\": %ld,\n  \"control_port\": %d,\n"
                              "  \"input_recording\": %s\n}\n",
                              running ? "true" : "false", long(getpid()), int(g_port), recording);
  if (n <= 0 || size_t(n) >= sizeof text) {
    errno = ENAMETOOLONG;
    return 0;
  }

  // A private temporary, never an existing file or a link planted in its place; one left by
  // an earlier run of this process id is removed (unlink never follows a link).
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(temporary, flags, kPrivateFile);
  if (fd < 0 && errno == EEXIST && unlink(temporary) == 0) fd = open(temporary, flags, kPrivateFile);
  if (fd < 0) return 0;
  const bool written = write_all(fd, text, size_t(n));
  int saved = errno;
  const bool closed = close(fd) == 0;
  if (!closed) saved = errno;
  if (!written || !closed || vd_replace_file(temporary, target) != 0) {
    if (written && closed) saved = errno;
    // The directory listings are dropped only at start-up: the listing cache has no lock,
    // and the exit rewrite runs beside the guest.
    if (running) host_dir_forget_for(temporary);
    errno = saved;
    return 0;
  }
  if (running) {
    host_dir_forget_for(temporary);
    host_dir_forget_for(target);
  }
  return 1;
}

int live_session_start(uint32_t port, const char* recording_path) {
  if (port < 1) {
    vd_log_error("live session: no control port is open, so this run cannot be published as inspectable.\n");
    return 0;
  }
  g_port = port;
  std::snprintf(g_recording, sizeof g_recording, "%s", recording_path ? recording_path : "");
  const char* file = live_session_record_path();
  // The overlay is checked before anything is published: a refused run leaves no file
  // that claims it is running.
  if (!checked_directory(g_directory) || !checked_directory(live_session_overlay()) || !publish(true)) {
    vd_log_error("live session: cannot publish %s: %s; refusing to run a control port nothing can discover.\n", file,
                 std::strerror(errno));
    return 0;
  }
  g_published = true;
  if (!g_stop_registered) {
    g_stop_registered = true;
    std::atexit(stop_at_exit);
  }
  vd_log_info("live session: tools/vdctl probe now resolves this pid and port through %s\n", file);
  return 1;
}

void live_session_stop() {
  if (g_published) publish(false);
}

}  // namespace vd::native
