// Thin typed bridges into the running game, driven from the guest thread:
// - vd::retail::FrontEnd: the active menu object and its name, a text command queued on the
//   game's command console, menu focus moved to a named item, and the option of the open
//   popup that runs a given action chosen;
// - vd::retail::NetSession: reads of the game's LAN/online session (online flag, listed
//   games, players and their Ready bits, started flag) and two writes (game mode byte,
//   reset of the host information).
// Every operation takes the caller's CPU record and makes its guest calls on copies of it
// (vd::guest::GuestCall), so the caller's registers stay as they were. Without a mapped
// Vordo.exe, and where a routine is not game code, every answer is 0, false or empty.
#pragma once

#include <cstdint>
#include <string>

struct X86pCpu;

namespace vd::retail {

class FrontEnd {
 public:
  // The active menu object, 0 when none.
  static uint32_t active_menu_object(const X86pCpu* cpu);
  // The active menu's name (at most 64 characters), empty when none.
  static std::string active_menu(const X86pCpu* cpu);
  // Queues a command on the game's console: whether the console accepted it. The guest copy
  // of the text is freed when the call returns.
  static bool queue_command(const X86pCpu* cpu, const std::string& text);
  // Focuses the active menu's item of that name: whether one was found and focused.
  static bool focus(const X86pCpu* cpu, const std::string& item_name);
  // Chooses the first option of the open popup whose action is exactly `action`.
  static bool focus_popup_option(const X86pCpu* cpu, const std::string& action);
};

class NetSession {
 public:
  // Asks the game for its online object once.
  explicit NetSession(const X86pCpu* cpu);

  bool online() const;
  uint32_t joinable_listed_games() const;
  uint32_t player_count() const;
  static bool ready(uint32_t player);
  bool all_ready(uint32_t minimum) const;
  bool local_player_ready() const;
  bool game_started() const;
  void set_game_mode(uint8_t mode) const;
  void reset_host_info() const;

  uint32_t online_object() const { return online_; }

 private:
  const X86pCpu* cpu_;
  uint32_t image_;
  uint32_t online_;
};

}  // namespace vd::retail
