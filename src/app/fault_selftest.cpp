// The fault self-test: this program re-executed as children 0-5, one fault case each (5 is
// the control), with stdout and stderr captured through one pipe. Each child keeps its run
// log in a directory of its own, so the test never rotates the user's run logs away, and a
// child that does not end within the time limit is killed and its case failed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest/fault.h"
#include "tarsel/log.h"

// Runs the program's own fault handlers against real child processes and judges each by its exit
// status and what it printed. fault_selftest walks the case table, then the control; for each,
// run_child spawns this executable with a child number and collects its output, and selftest_child
// is the code that runs on the other side. The children run one after another and share one output
// buffer, so each result must be judged before the next run_child call. A child that cannot be
// started ends the whole test with status 1.
extern char** environ;

namespace vd::fault {
namespace {

constexpr size_t kProgramPathLimit = 259;
constexpr size_t kCommandLimit = 324;
// Both markers are negative so that they cannot be mistaken for a real status, which is 0 to 255
// for an exit or 128 plus the signal number.
constexpr int kExitNotStarted = -1;
constexpr int kExitHung = -2;

// The monotonic clock keeps the deadlines right when the wall clock is set during a run.
double monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Where the children's run logs go: one fresh directory per self-test.
const std::string& children_log_root() {
  // The initialiser runs once, on first use, so all children share one root. If mkdtemp fails the
  // root is empty and the children get no VD_LOG_DIR at all.
  static std::string root = [] {
    char pattern[] = "/tmp/vdnative-fault-selftest-XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made ? made : "");
  }();
  return root;
}

}  // namespace

// False means no child ran, with exit_code left at kExitNotStarted. True means one ran and has
// been waited for, even if it had to be killed; then exit_code is kExitHung.
bool run_child(int child, char* output, size_t output_size, ChildResult* result) {
  *result = ChildResult{0, false, kExitNotStarted};
  if (output_size > 0) output[0] = 0;
  char program[kProgramPathLimit + 1];
  ssize_t length = readlink("/proc/self/exe", program, kProgramPathLimit);
  // readlink adds no terminator and cuts a long path silently, so a result that fills the limit
  // counts as too long: 258 bytes pass, 259 are refused.
  if (length <= 0 || static_cast<size_t>(length) >= kProgramPathLimit) return false;
  program[length] = 0;
  char command[kCommandLimit];
  int n = snprintf(command, sizeof command, "\"%s\" --no-window --fault-selftest-child=%d", program, child);
  if (n < 0 || static_cast<size_t>(n) >= sizeof command) return false;

  int pipe_fds[2];
  // Close-on-exec drops both pipe ends in the child; the dup2 copies on 1 and 2 lack the flag and
  // survive. The pipe therefore reaches its end once those copies are closed.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;

  // The child's environment: this one with the run-log directory replaced.
  std::string log_dir;
  if (!children_log_root().empty()) {
    log_dir = children_log_root() + "/child-" + std::to_string(child);
    mkdir(log_dir.c_str(), 0700);
  }
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e)
    if (strncmp(*e, "VD_LOG_DIR=", 11) != 0) env_text.emplace_back(*e);
  if (!log_dir.empty()) env_text.push_back("VD_LOG_DIR=" + log_dir);
  std::vector<char*> envp;
  // Pointers are taken after the last push_back to env_text, because a reallocation would move the
  // strings and leave earlier pointers dangling.
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string child_arg = "--fault-selftest-child=" + std::to_string(child);
  char no_window[] = "--no-window";
  char* argv[] = {program, no_window, child_arg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A spawned process inherits the caller's signal mask. Starting with an empty one keeps a signal
  // blocked here from being blocked in the child; the flag below makes the mask take effect.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program, &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end must go, or read would never see the end of the pipe.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return false;
  }

  // Read to the end within the time limit; past the buffer, bytes are dropped so the child
  // never blocks on a full pipe.
  size_t captured = 0;
  char scratch[4096];
  bool hung = false;
  double deadline = monotonic_seconds() + kChildTimeLimitSeconds;
  for (;;) {
    double left = deadline - monotonic_seconds();
    if (left <= 0) {
      hung = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Adding 1 rounds up: with 0.0004 s left the product truncates to 0, and a zero timeout would
    // make the loop spin instead of waiting 1 ms.
    int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char* into = scratch;
    size_t room = sizeof scratch;
    // The last byte is kept for the terminator: a buffer of 8 takes 7 bytes, and later reads go to
    // scratch and are not counted in captured.
    if (output_size > 0 && captured < output_size - 1) {
      into = output + captured;
      room = output_size - 1 - captured;
    }
    ssize_t got = read(pipe_fds[0], into, room);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (into != scratch) captured += static_cast<size_t>(got);
  }
  close(pipe_fds[0]);
  if (output_size > 0) output[captured] = 0;

  int status = 0;
  if (hung) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    *result = ChildResult{captured, true, kExitHung};
    vd_log_error("vdnative --fault-selftest: child %d did not end within %d s and was killed.\n", child,
                 kChildTimeLimitSeconds);
    return true;
  }
  // The pipe closed; the child ends right after (a lingering one is still bounded).
  double wait_deadline = monotonic_seconds() + kChildTimeLimitSeconds;
  // waitpid with WNOHANG gives 0 while the child still runs, so a 0 left after the loop means that
  // the second limit expired.
  pid_t done;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && monotonic_seconds() < wait_deadline) usleep(5000);
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    *result = ChildResult{captured, true, kExitHung};
    return true;
  }
  // Death by signal maps as in a shell: an uncaught SIGSEGV (11) gives 139, which differs from a
  // clean exit with 0.
  int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  *result = ChildResult{captured, true, exit_code};
  return true;
}

// Runs inside the child. A number outside the cases and the control returns 2; a case whose
// trigger comes back falls through to exit 0, just like the control.
int selftest_child(int child) {
  if (child < 0 || child > kControlChild) return 2;
  install_fatal_handlers();
  if (child < kControlChild) trigger(kCases[child].kind, kCases[child].real);
  fflush(nullptr);
  _exit(0);
}

int fault_selftest() {
  int failures = 0;
  static char output[kChildOutputSize];
  for (int i = 0; i < kCaseCount; ++i) {
    ChildResult r{};
    if (!run_child(i, output, sizeof output, &r) || !r.started) {
      vd_log_error("vdnative --fault-selftest: no child process could be started; NOTHING was checked.\n");
      return 1;
    }
    const char* name = fault_name(kCases[i].kind);
    // The status alone is not enough: the captured text must also name the fault and hold the host
    // PC marker.
    bool pass = r.exit_code == kFaultExitStatus && strstr(output, name) && strstr(output, "[HOST PC]");
    if (!pass) ++failures;
    vd_log_info("  %-8s via %-32s -- %s (exit %d, %zu byte(s) reported)\n", name, kCases[i].how,
                pass ? "reported by name with host PC"
                     : (r.exit_code == kExitHung ? "FAILED: the child hung and was killed"
                                                 : "FAILED: no report reached stderr"),
                r.exit_code, static_cast<size_t>(r.captured));
  }
  ChildResult r{};
  if (!run_child(kControlChild, output, sizeof output, &r) || !r.started) {
    vd_log_error("vdnative --fault-selftest: no child process could be started; NOTHING was checked.\n");
    return 1;
  }
  // The control guards against handlers that report without cause: any "***" in its output fails
  // it, even with exit 0.
  bool pass = r.exit_code == 0 && !strstr(output, "***");
  if (!pass) ++failures;
  vd_log_info("  control: handlers installed, no fault  -- %s (%zu byte(s) on stderr, exit %d)\n",
              pass ? "silent, as it must be" : "FAILED: it reported a fault that did not happen",
              static_cast<size_t>(r.captured), r.exit_code);
  if (!children_log_root().empty())
    vd_log_info("  (the children's run logs and crash reports are in %s)\n", children_log_root().c_str());
  vd_log_info(
      "vdnative --fault-selftest: %s -- %d failure(s). Before this, only SIGSEGV was handled and every other fatal "
      "signal killed the run with nothing printed.\n",
      failures == 0 ? "PASSED" : "FAILED", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace vd::fault
