// The game-console channel and the /console and /script routes.
#include "net/console_channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "config/config_dir.h"
#include "game/front_end.h"
#include "net/control.h"
#include "net/control_routes.h"
#include "net/live_session.h"
#include "tarsel/log.h"
#include "win32/paths/guest_paths.h"

namespace vd::native {
namespace {

// control_console_run moves kIdle to kWaiting, control_console_pump moves kWaiting to kHandedOver,
// and control_console_run alone returns the state to kIdle.
enum ChannelState : int32_t { kIdle = 0, kWaiting = 1, kHandedOver = 2 };

// One slot, not a queue. The mutex guards every other field, and accepted means something only in
// kHandedOver.
struct ConsoleChannel {
  std::mutex mutex;
  std::condition_variable condition;
  int32_t state = kIdle;
  std::string command;
  bool accepted = false;
  std::vector<std::string> forget;
};

// Never destroyed: the guest thread may still pump while the process exits.
ConsoleChannel& g_channel = *new ConsoleChannel;

}  // namespace

// Blocks the calling thread until the pump takes the command or the wait runs out, then sends
// exactly one reply on the socket.
void control_console_run(int sock, const std::string& command, const std::vector<std::string>& forget) {
  if (command.size() > kConsoleCommandLimit)
    return control_reply_text(sock, 413, "Content Too Large", "\"%s\" is %zu characters; the console queue holds %zu\n",
                              command.c_str(), command.size(), kConsoleCommandLimit);
  bool handed_over = false, accepted = false;
  {
    std::unique_lock<std::mutex> hold(g_channel.mutex);
    if (g_channel.state != kIdle) {
      // The lock is dropped before replying so that a slow socket cannot hold up the pump, which
      // needs the same mutex.
      hold.unlock();
      return control_reply_text(sock, 409, "Conflict",
                                "an earlier console command is still waiting for the guest's input poll\n");
    }
    g_channel.command = command;
    g_channel.forget = forget;
    g_channel.accepted = false;
    g_channel.state = kWaiting;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kConsoleWaitSeconds);
    // The wait releases the mutex, which lets the pump in; the predicate ignores spurious
    // wake-ups.
    g_channel.condition.wait_until(hold, deadline, [] { return g_channel.state == kHandedOver; });
    // The state decides, not the wait's result, so a hand-over that lands right at the deadline
    // still counts as one.
    handed_over = g_channel.state == kHandedOver;
    accepted = g_channel.accepted;
    // Done under the same lock as the check above, so a later pump finds kIdle and cannot run a
    // command already reported as timed out.
    g_channel.state = kIdle;  // a command whose wait ran out is withdrawn here
    g_channel.command.clear();
    g_channel.forget.clear();
  }
  if (!handed_over)
    return control_reply_text(sock, 504, "Gateway Timeout",
                              "the guest did not reach an input poll within 10s; \"%s\" was not run\n", command.c_str());
  if (!accepted)
    return control_reply_text(sock, 409, "Conflict", "the console refused \"%s\": it is shutting down\n",
                              command.c_str());
  control_reply_text(sock, 200, "OK",
                     "queued \"%s\"; the console runs it at its next safe point and ignores a command it does not "
                     "know\n",
                     command.c_str());
}

// The answer may be stale once the lock is released, so the pump checks the state again for
// itself.
bool control_console_waiting() {
  std::lock_guard<std::mutex> hold(g_channel.mutex);
  return g_channel.state == kWaiting;
}

void control_console_pump(X86pCpu* cpu) {
  // Held across the whole hand-over, so the waiting thread cannot clear the command or the paths
  // while they are in use.
  std::lock_guard<std::mutex> hold(g_channel.mutex);
  if (g_channel.state != kWaiting) return;
  // Stale listings go before the command is queued, so the console cannot run it against a listing
  // that lacks the new script.
  for (const std::string& path : g_channel.forget) host_dir_forget_for(path.c_str());
  g_channel.accepted = vd::retail::FrontEnd::queue_command(cpu, g_channel.command);
  g_channel.state = kHandedOver;
  // One wake-up is enough: a second caller is refused with 409 and never waits.
  g_channel.condition.notify_one();
}

void control_console_route(int sock, const char* query) {
  // URL decoding never lengthens a value, so the query's length plus a terminator is enough room:
  // "command=a%20b" has 13 characters and its value has 3.
  std::string command(strlen(query) + 1, '\0');
  if (!control_query_arg(query, "command", command.data(), command.size()) || !command[0])
    return control_reply_text(sock, 400, "Bad Request", "no command. Use /console?command=openmenu+online\n");
  // Cuts the unused zero bytes, which size() would otherwise count against the console's length
  // limit.
  command.resize(strlen(command.c_str()));
  control_console_run(sock, command);
}

}  // namespace vd::native

namespace vd::control {
namespace {

// Numbers the script files of one run from 1; the server thread alone touches it.
int32_t g_scripts = 0;
const char* (*g_overlay)() = vd::native::live_session_overlay;

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Writes all of text and a line feed to a new or emptied file that is no symbolic link.
bool write_script(const std::string& path, const std::string& text) {
  // Numbering restarts with each process, so a file of this number may already be there; O_TRUNC
  // empties it. O_NOFOLLOW covers only the last part of the path.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string content = text + "\n";
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, since retrying it could loop forever.
    if (n <= 0) {
      // Saved because close may change errno, which script_route reports; EIO fills in when none
      // was set.
      int saved = errno ? errno : EIO;
      close(fd);
      errno = saved;
      return false;
    }
    p += n;
    left -= size_t(n);
  }
  // A delayed write error can first show up at close, so its result counts too.
  return close(fd) == 0;
}

}  // namespace

// The part after "scripts/" must agree with the "vd/control/" prefix in the runscript command that
// script_route builds.
std::string script_directory(const char* overlay) { return std::string(overlay) + "/scripts/vd/control"; }

void script_overlay_set_for_tests(const char* (*overlay)()) {
  g_overlay = overlay ? overlay : vd::native::live_session_overlay;
}

// Saves the decoded text as a numbered file in the overlay, then has the console run it by name.
// Each path sends one reply, the last through control_console_run.
void script_route(int sock, const char* query) {
  using vd::native::control_reply_text;
  std::string text(strlen(query) + 1, '\0');
  if (!vd::native::control_query_arg(query, "text", text.data(), text.size()) || !text[0])
    return control_reply_text(sock, 400, "Bad Request", "no script. Use /script?text=spawn(...) with URL-encoded code\n");
  text.resize(strlen(text.c_str()));
  const char* overlay = g_overlay();
  if (!overlay || !*overlay)
    return control_reply_text(sock, 500, "Internal Server Error",
                              "cannot create the script directory: this run has no live session overlay\n");
  const std::string directory = script_directory(overlay);
  // The directories this call makes: the game's cached listings of their parents are stale.
  std::vector<std::string> forget;
  // This must run before directory_create, after which new and old directories look alike. If only
  // the overlay exists, the three directories below it are recorded.
  for (const std::string& d : {std::string(overlay), std::string(overlay) + "/scripts",
                               std::string(overlay) + "/scripts/vd", directory})
    if (!exists(d)) forget.push_back(d);
  // Cleared so that a failure which sets no errno can be told apart; it is then reported as
  // ENAMETOOLONG.
  errno = 0;
  if (!vd::config::directory_create(directory.c_str())) {
    // A part of the path that exists but is no directory leaves EEXIST from its mkdir.
    const int error = errno == EEXIST ? ENOTDIR : errno ? errno : ENAMETOOLONG;
    vd_log_error("control: cannot create %s: %s\n", directory.c_str(), strerror(error));
    return control_reply_text(sock, 500, "Internal Server Error", "cannot create %s: %s\n", directory.c_str(),
                              strerror(error));
  }
  // The number is used up even if the write fails: after a failed 3.py the next script is 4.py.
  const int32_t number = ++g_scripts;
  const std::string path = directory + "/" + std::to_string(number) + ".py";
  errno = 0;
  if (!write_script(path, text)) {
    const int error = errno ? errno : EIO;
    vd_log_error("control: cannot write %s: %s\n", path.c_str(), strerror(error));
    return control_reply_text(sock, 500, "Internal Server Error", "cannot write %s: %s\n", path.c_str(),
                              strerror(error));
  }
  // The file itself is listed too, since its directory may have been cached before the file was
  // there.
  forget.push_back(path);
  // The command names the script without ".py": number 3 becomes "runscript vd/control/3".
  vd::native::control_console_run(sock, "runscript vd/control/" + std::to_string(number), forget);
}

}  // namespace vd::control
