// The game-console channel: one command at a time handed from the console's server thread to
// the guest thread, which queues it on the game's own console at its next input poll
// (control_console_pump, net/control_routes.h), and the /console and /script routes on it.
// /script writes its code to a numbered file under the live session's overlay, where the
// game's file opens find it, and runs it with "runscript".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vd::native {

// The longest command line the channel carries.
inline constexpr size_t kConsoleCommandLimit = 127;
// How long a route waits for the guest thread to take its command.
inline constexpr int kConsoleWaitSeconds = 10;

// Deposits a command, waits for the guest thread and writes the reply: 413 when too long,
// 409 while another command waits or when the console refused it, 504 when the guest did
// not take it in time (it is withdrawn), 200 when queued. The guest thread first drops the
// cached directory listings for the `forget` paths (host_dir_forget_for), so files made for
// the command are seen by the game.
void control_console_run(int sock, const std::string& command, const std::vector<std::string>& forget = {});
// Whether a command waits for the guest thread now.
bool control_console_waiting();

}  // namespace vd::native

namespace vd::control {
// The script directory under an overlay directory: overlay + "/scripts/vd/control".
std::string script_directory(const char* overlay);
// Replaces where /script finds the overlay directory; null restores the live session's
// (tests only).
void script_overlay_set_for_tests(const char* (*overlay)());
}  // namespace vd::control
