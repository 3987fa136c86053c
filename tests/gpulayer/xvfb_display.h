// An X display for tests that present to a real window: the one in DISPLAY, else an Xvfb
// started for the test suite. Xvfb picks a free display itself and writes its number to a
// pipe (-displayfd), so parallel test processes never race for one.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

extern char** environ;

namespace vd::test {

class XvfbDisplay {
 public:
  // The screen of an Xvfb this object starts: width x height x depth.
  explicit XvfbDisplay(std::string screen = "1024x768x24") : screen_(std::move(screen)) {}
  // True when DISPLAY names a display or an Xvfb could be started (and DISPLAY set to it).
  bool open() {
    if (getenv("DISPLAY")) return true;
    return start();
  }
  // Stops the Xvfb this object started, if any.
  void close() {
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  bool start() {
    const char* xvfb = "/usr/bin/Xvfb";
    struct stat st {};
    if (stat(xvfb, &st) != 0) return false;
    int fds[2];
    if (pipe(fds) != 0) return false;
    const char* argv[] = {xvfb, "-displayfd", "3", "-screen", "0", screen_.c_str(), "-nolisten", "tcp", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);  // before the dup2: it may be fd 3
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, xvfb, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return false;
    }
    char buf[32] = {};
    size_t got = 0;
    while (got < sizeof buf - 1) {
      ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
      if (n <= 0) break;
      got += size_t(n);
      if (memchr(buf, '\n', got)) break;
    }
    ::close(fds[0]);
    if (got == 0 || buf[0] < '0' || buf[0] > '9') {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      return false;
    }
    pid_ = pid;
    setenv("DISPLAY", (":" + std::to_string(atoi(buf))).c_str(), 1);
    return true;
  }

  std::string screen_;
  pid_t pid_ = 0;
};

// SDL video on X11 for a test suite, on the display XvfbDisplay finds: open() gives the
// reason to skip the suite's tests, empty when the video subsystem is up.
class XvfbVideo {
 public:
  explicit XvfbVideo(std::string screen = "1024x768x24") : display_(std::move(screen)) {}
  std::string open() {
    if (!display_.open()) return "no X display and no Xvfb to start";
    setenv("SDL_VIDEODRIVER", "x11", 1);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return std::string("SDL video: ") + SDL_GetError();
    return {};
  }
  void close() {
    if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_Quit();
    display_.close();
  }

 private:
  XvfbDisplay display_;
};

}  // namespace vd::test
