// The LAN session director: walks the game's own front-end menus by script, so that a
// running campaign is re-formed as a LAN lobby (host) or this instance walks into the lobby
// of a game found on the LAN (join). A script is a list of steps advanced once per guest
// input poll: it watches the name of the game's current menu, queues game console commands,
// moves the menu focus and presses Return through the emulated keyboard, installs the
// captured campaign as the hosted save through the game's own routines, and readies up or
// starts the game. Every step but start and wait-start fails 60 s after it began.
//
// Requests come from the LAN coordinator and from the control console's /lan route (any
// thread, under the director's lock); everything else runs on the guest thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "game/campaign_snapshot.h"

struct X86pCpu;

namespace vd::lan {

enum ScriptKind : int {
  kCaptureStep = 0, kCommandStep, kAwaitStep, kPressStep, kInstallStep, kStartStep, kLeaveStep, kHostInfoStep,
  kBrowseStep, kReadyStep, kWaitStartStep
};
// "capture", "command", "await", "press", "install", "start", "leave", "host-info", "browse",
// "ready", "wait-start"; "?" for any other kind.
const char* script_kind_name(int kind);

struct ScriptAction {
  int kind = 0;
  std::string first;
  std::string second;
};

inline constexpr double kStepSeconds = 60.0;
inline constexpr double kPressEverySeconds = 4.0;
inline constexpr double kStartWaitSeconds = 45.0;

// What the director asks of the running game. The retail form drives the game's front end,
// its net session and its routines; tests put a scripted game in its place.
class SessionGame {
 public:
  virtual ~SessionGame() = default;
  virtual std::string active_menu(X86pCpu* cpu) = 0;
  virtual bool queue_command(X86pCpu* cpu, const std::string& text) = 0;
  virtual bool focus(X86pCpu* cpu, const std::string& item) = 0;
  virtual bool focus_popup_option(X86pCpu* cpu, const std::string& action) = 0;
  // Return through the emulated keyboard at t: false with the injector's reason.
  virtual bool press_return(double t, char* reason, size_t size) = 0;
  // The running campaign into the snapshot, then written as the next autosave.
  virtual bool capture(X86pCpu* cpu, vd::save::CampaignSnapshot& snapshot) = 0;
  virtual bool save_capture(const vd::save::CampaignSnapshot& snapshot) = 0;
  // The snapshot holds a campaign and the game executable is mapped.
  virtual bool can_install(const vd::save::CampaignSnapshot& snapshot) = 0;
  virtual bool online(X86pCpu* cpu) = 0;
  // A guest block holding the lobby's title text; 0 when none could be had.
  virtual uint32_t allocate_title(const char* text) = 0;
  virtual void free_title(uint32_t block) = 0;
  // The game's own routines that make the snapshot the hosted save: the game mode.
  virtual uint8_t install(X86pCpu* cpu, uint32_t snapshot_address, uint32_t title) = 0;
  virtual void reset_host_info(X86pCpu* cpu) = 0;
  virtual uint32_t joinable_listed_games(X86pCpu* cpu) = 0;
  virtual bool local_player_ready(X86pCpu* cpu) = 0;
  virtual bool game_started(X86pCpu* cpu) = 0;
  virtual bool all_ready(X86pCpu* cpu, uint32_t minimum) = 0;
  virtual uint32_t player_count(X86pCpu* cpu) = 0;
  // Rebuilds the game's main menu (which reads the LAN row back).
  virtual void refresh_main_menu(X86pCpu* cpu) = 0;
};
std::unique_ptr<SessionGame> retail_session_game();

// Writes a campaign image as the next autosave of `directory` (the save directory when
// null) and shows the notice: whether it was written.
bool lan_autosave_write(const uint8_t* image, size_t length, const char* directory);
// Where the director's autosave goes instead of the save directory (tests; null: back).
void lan_autosave_directory_set_for_tests(const char* directory);

class SessionDirector {
 public:
  enum Role : int { kHost = 0, kJoin = 1 };

  explicit SessionDirector(std::unique_ptr<SessionGame> game = nullptr);

  // Accepted only while no request is pending and no script runs; fewer than 3 players
  // expect 2.
  bool request(Role role, uint32_t players);
  // The pending request's role is host, else a host script runs.
  bool hosting();
  // Raises the expected count (never lowers it).
  void expect_players(uint32_t players);
  uint32_t expected_players();
  std::string status();

  // Once per input poll; a nested call while one runs returns at once.
  void poll(X86pCpu* cpu, double t);
  void poll_unguarded(X86pCpu* cpu, double t);

  // Guest thread.
  bool running() const { return current_ < steps_.size(); }
  int current_kind() const { return running() ? steps_[current_].kind : -1; }
  const std::string& current_menu() const { return current_menu_; }
  Role role() const { return role_; }
  const std::vector<ScriptAction>& steps() const { return steps_; }
  SessionGame& game() { return *game_; }

 private:
  void begin(Role role, double t);
  bool step(X86pCpu* cpu, const ScriptAction& action, double t);
  void fail(const std::string& why);
  bool press(X86pCpu* cpu, const std::string& item, double t);
  bool leave_to_main_menu(X86pCpu* cpu, double t);
  bool install_campaign(X86pCpu* cpu);
  bool start_when_ready(X86pCpu* cpu, double t);
  bool ready_up(X86pCpu* cpu, double t);
  bool wait_start();
  void set_status(const std::string& text);

  std::unique_ptr<SessionGame> game_;
  std::mutex lock_;
  bool request_pending_ = false;
  Role requested_role_ = kHost;
  Role role_ = kHost;
  uint32_t expected_players_ = 2;
  bool polling_ = false;
  bool script_runs_ = false;  // under the lock: whether a script runs, for request's decision
  std::string status_ = "idle";
  std::vector<ScriptAction> steps_;
  size_t current_ = 0;
  double step_deadline_ = 0;
  double next_press_ = 0;
  double step_began_ = 0;
  bool exit_command_queued_ = false;
  std::string current_menu_;
  vd::save::CampaignSnapshot snapshot_;
};

// The process's director (retail game).
SessionDirector& session_director();

// The two scripts.
std::vector<ScriptAction> host_script();
std::vector<ScriptAction> join_script();

}  // namespace vd::lan
