// The LAN session director (see session_director.h).
#include "net/session_director.h"

#include <cstring>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/autosave_notice.h"
#include "game/continue_menu.h"
#include "game/front_end.h"
#include "game/save_catalog.h"
#include "guest/guest_calls.h"
#include "guest/guest_heap.h"
#include "guest/modules.h"
#include "input/key_injection.h"
#include "tarsel/log.h"

namespace vd::lan {
namespace {

using vd::guest::GuestCall;
using vd::retail::FrontEnd;
using vd::retail::NetSession;

// Turns a request to host or join into a scripted walk through the game's menus. A request is only
// recorded under the lock; the next guest input poll loads the matching step list and runs steps
// until one has to wait. The steps reach the game through SessionGame, whose retail form forwards
// to the front end, the net session and routines at fixed offsets in the game image. The host
// script's first step fills the snapshot that its later install step hands to the game. Finishing
// and failing both empty the step list and clear script_runs_, after which a new request is
// accepted.
constexpr uint32_t kGameLinkedBase = 0x400000;
constexpr const char* kLobbyTitle = "LAN game in progress";  // 21 bytes with its NUL
// Spacing of the readiness checks in the start step. It is shorter than kPressEverySeconds because
// a check alone sends no key; once a press is delivered the longer spacing applies.
constexpr double kStartCheckSeconds = 1.0;

const char* g_autosave_directory_for_tests = nullptr;

// The result of the read is not passed on: v starts at 0, so a read that writes nothing yields 0,
// and callers cannot tell that from a stored zero.
uint32_t word(uint32_t address) {
  uint32_t v = 0;
  guest_memory_try_read(address, &v, 4);
  return v;
}
// The routine in an object's virtual table at a byte offset.
uint32_t virtual_slot(uint32_t object, uint32_t offset) { return word(word(object) + offset); }

class RetailSessionGame final : public SessionGame {
 public:
  std::string active_menu(X86pCpu* cpu) override { return FrontEnd::active_menu(cpu); }
  bool queue_command(X86pCpu* cpu, const std::string& text) override { return FrontEnd::queue_command(cpu, text); }
  bool focus(X86pCpu* cpu, const std::string& item) override { return FrontEnd::focus(cpu, item); }
  bool focus_popup_option(X86pCpu* cpu, const std::string& action) override {
    return FrontEnd::focus_popup_option(cpu, action);
  }
  bool press_return(double t, char* reason, size_t size) override {
    return vd::input::dinput_inject_press("Return", t, 0, "lan", reason, size) == 1;
  }
  bool capture(X86pCpu* cpu, vd::save::CampaignSnapshot& snapshot) override { return snapshot.capture(cpu); }
  // Copies the campaign image out of guest memory into a host buffer before writing it. The read
  // must succeed for the full kCampaignImageBytes, so a partly readable snapshot is never
  // published as an autosave.
  bool save_capture(const vd::save::CampaignSnapshot& snapshot) override {
    if (!snapshot.captured || !snapshot.buffer) return false;
    std::vector<uint8_t> image(vd::save::kCampaignImageBytes);
    if (guest_memory_try_read(snapshot.buffer, image.data(), image.size()) != 1) return false;
    return lan_autosave_write(image.data(), image.size(), g_autosave_directory_for_tests);
  }
  // The module check matters because install adds its routine offsets to this base without testing
  // it for 0 again; install_campaign therefore asks here first.
  bool can_install(const vd::save::CampaignSnapshot& snapshot) override {
    return snapshot.captured && snapshot.buffer && x86_module_base_linked_at(kGameLinkedBase) != 0;
  }
  bool online(X86pCpu* cpu) override { return NetSession(cpu).online(); }
  uint32_t allocate_title(const char* text) override {
    // The count includes the terminating NUL, so the guest sees a complete C string: kLobbyTitle
    // has 20 characters and takes 21 bytes.
    const uint32_t size = uint32_t(strlen(text)) + 1;
    const uint32_t block = guest_malloc(size);
    // If the text cannot be written, the block is released here and 0 returned, so a nonzero
    // result is a block that holds the whole text.
    if (block && guest_memory_try_write(block, text, size) != 1) {
      guest_free(block);
      return 0;
    }
    return block;
  }
  void free_title(uint32_t block) override {
    if (block) guest_free(block);
  }
  // Runs a fixed sequence of guest calls, several of which pass their object to a routine found
  // through its own table. The snapshot address goes to two of them and the title to one. Guest
  // calls can re-enter the input loop, which is why poll guards against nesting. Keep the order:
  // the mode is asked for only after the snapshot has been handed over, and is then stored in the
  // net session.
  uint8_t install(X86pCpu* cpu, uint32_t s, uint32_t title) override {
    // Routine offsets below are relative to where the module is mapped now, not to its linked
    // base. With the image mapped at 0x400000, image + 0x8FED0 is 0x48FED0.
    const uint32_t image = x86_module_base_linked_at(kGameLinkedBase);
    const NetSession session(cpu);
    const uint32_t n = session.online_object();
    const uint32_t x = GuestCall::cdecl_call(cpu, image + 0x8FED0, 0, nullptr);
    GuestCall::thiscall(cpu, virtual_slot(x, 0x18), x, {3});
    GuestCall::thiscall(cpu, image + 0x208260, n, {s, 0});
    GuestCall::thiscall(cpu, image + 0x208330, n, {title});
    const uint32_t y = GuestCall::cdecl_call(cpu, image + 0x20C7E0, 0, nullptr);
    GuestCall::thiscall(cpu, image + 0x20B9B0, y, {1});
    const uint32_t z = GuestCall::cdecl_call(cpu, image + 0x6DCE0, 0, nullptr);
    GuestCall::thiscall(cpu, virtual_slot(z, 0x20C), z, {s, 3});
    GuestCall::thiscall(cpu, virtual_slot(z, 0x280), z, {0});
    const uint8_t one = 1;
    guest_memory_try_write(image + 0x30B70D, &one, 1);
    GuestCall::cdecl_call(cpu, image + 0xD17E0, 0, nullptr);
    // Only the low byte of the guest's return value is the mode; the cast drops the rest before it
    // is stored and returned.
    const uint8_t mode = uint8_t(GuestCall::thiscall(cpu, virtual_slot(z, 0x268), z, {}));
    session.set_game_mode(mode);
    GuestCall::thiscall(cpu, virtual_slot(x, 0x20), x, {1});
    return mode;
  }
  void reset_host_info(X86pCpu* cpu) override { NetSession(cpu).reset_host_info(); }
  uint32_t joinable_listed_games(X86pCpu* cpu) override { return NetSession(cpu).joinable_listed_games(); }
  bool local_player_ready(X86pCpu* cpu) override { return NetSession(cpu).local_player_ready(); }
  bool game_started(X86pCpu* cpu) override { return NetSession(cpu).game_started(); }
  bool all_ready(X86pCpu* cpu, uint32_t minimum) override { return NetSession(cpu).all_ready(minimum); }
  uint32_t player_count(X86pCpu* cpu) override { return NetSession(cpu).player_count(); }
  void refresh_main_menu(X86pCpu* cpu) override {
    // The refresh gets a copy of the CPU state, so register changes it makes through that pointer
    // do not reach the caller's state.
    X86pCpu copy = *cpu;
    vd::native::main_menu_refresh(&copy, FrontEnd::active_menu_object(cpu));
  }
};

const char* script_description(SessionDirector::Role role) {
  return role == SessionDirector::kHost ? "re-forming this game as a LAN lobby"
                                        : "joining the LAN game this machine finds";
}

}  // namespace

const char* script_kind_name(int kind) {
  // Indexed by ScriptKind, so the order must match the enum and a new kind needs a name here. The
  // bound below uses kWaitStartStep, the last enumerator, and has to move with it.
  static const char* const kNames[] = {"capture", "command", "await",     "press", "install",   "start",
                                       "leave",   "host-info", "browse", "ready", "wait-start"};
  return kind >= 0 && kind <= kWaitStartStep ? kNames[kind] : "?";
}

std::unique_ptr<SessionGame> retail_session_game() { return std::make_unique<RetailSessionGame>(); }

bool lan_autosave_write(const uint8_t* image, size_t length, const char* directory) {
  using namespace vd::save;
  uint8_t header[kHeaderBytes];
  char leaf[kLeafBytes] = {};
  const char* where = directory ? directory : retail_save_directory();
  // The chain stops at the first failure: the header must be derivable from the payload and a
  // directory known before a leaf name is chosen, and nothing is published without that name.
  // Either outcome shows a notice to the player.
  const bool ok = image && autosave_header_from_payload(image, length, header) && where &&
                  save_catalog_next_autosave(where, leaf) &&
                  autosave_storage_publish(where, leaf, header, image, length, kFaultNone);
  if (ok) {
    autosave_notice().saved();
    vd_log_info("lan: the running campaign is saved as %s before it is re-formed", leaf);
  } else {
    autosave_notice().failed();
  }
  return ok;
}

// Only the pointer is kept, so the caller's string must stay alive until the directory is set
// again.
void lan_autosave_directory_set_for_tests(const char* directory) { g_autosave_directory_for_tests = directory; }

// Capture comes first because the next command leaves the campaign that is being captured. In a
// press step the first text is the item to press and the second the menu whose appearance proves
// that the press worked. Install runs once the game_options menu is open, before the host menu is
// entered.
std::vector<ScriptAction> host_script() {
  return {
      {kCaptureStep, "", ""},
      {kCommandStep, "mainmenuexit 1", ""},
      {kAwaitStep, "main", ""},
      {kHostInfoStep, "", ""},
      {kCommandStep, "openmenu online", ""},
      {kAwaitStep, "online", ""},
      {kPressStep, "text_ready", "campaign_lobby"},
      {kPressStep, "text_hostgame", "game_options"},
      {kInstallStep, "", ""},
      {kPressStep, "text_inviteslots", "host"},
      {kStartStep, "", ""},
  };
}

// Leaving comes first, as this instance may be in a game or behind a popup. Browse holds the
// script on the games list until a joinable game is listed, so that the next press has an entry to
// choose.
std::vector<ScriptAction> join_script() {
  return {
      {kLeaveStep, "", ""},
      {kCommandStep, "openmenu online", ""},
      {kAwaitStep, "online", ""},
      {kPressStep, "text_ready", "campaign_lobby"},
      {kPressStep, "text_joingame", "player_game_options"},
      {kPressStep, "text_mapname", "games_list"},
      {kBrowseStep, "", ""},
      {kPressStep, "text_list", "join"},
      {kReadyStep, "", ""},
      {kWaitStartStep, "", ""},
  };
}

SessionDirector::SessionDirector(std::unique_ptr<SessionGame> game)
    : game_(game ? std::move(game) : retail_session_game()) {}

bool SessionDirector::request(Role role, uint32_t players) {
  std::lock_guard<std::mutex> hold(lock_);
  // Refusing while a script runs keeps role_ and the step list from changing under it.
  // script_runs_ is tested rather than running(), because this may be another thread and the step
  // list is not guarded by the lock.
  if (request_pending_ || script_runs_) return false;
  request_pending_ = true;
  requested_role_ = role;
  // Replaces any earlier count, so expect_players must follow the request to have effect. For
  // example 0 becomes 2, and 4 stays 4.
  expected_players_ = players < 3 ? 2 : players;
  return true;
}

// A pending request is answered from requested_role_, since role_ still holds the previous
// script's role until a poll picks the request up.
bool SessionDirector::hosting() {
  std::lock_guard<std::mutex> hold(lock_);
  if (request_pending_) return requested_role_ == kHost;
  return script_runs_ && role_ == kHost;
}

void SessionDirector::expect_players(uint32_t players) {
  std::lock_guard<std::mutex> hold(lock_);
  if (players > expected_players_) expected_players_ = players;
}

uint32_t SessionDirector::expected_players() {
  std::lock_guard<std::mutex> hold(lock_);
  return expected_players_;
}

std::string SessionDirector::status() {
  std::lock_guard<std::mutex> hold(lock_);
  return status_;
}

void SessionDirector::set_status(const std::string& text) {
  std::lock_guard<std::mutex> hold(lock_);
  status_ = text;
}

void SessionDirector::poll(X86pCpu* cpu, double t) {
  // Guest calls inside a step can re-enter the game's input loop and with it this poll.
  if (polling_) return;
  polling_ = true;
  poll_unguarded(cpu, t);
  polling_ = false;
}

// Called with lock_ held, so it must not call set_status or fail: they take the same non-recursive
// mutex. Setting next_press_ to t lets the first press go out at once.
void SessionDirector::begin(Role role, double t) {
  steps_ = role == kHost ? host_script() : join_script();
  current_ = 0;
  step_deadline_ = t + kStepSeconds;
  next_press_ = t;
  step_began_ = t;
  exit_command_queued_ = false;
  vd_log_info("lan: %s (%zu steps)", script_description(role), steps_.size());
}

void SessionDirector::poll_unguarded(X86pCpu* cpu, double t) {
  // The menu is read once per poll, and steps that finish in the same poll all see this one name.
  // A menu opened by a command therefore counts from a later poll.
  const std::string menu = game_->active_menu(cpu);
  if (menu != current_menu_) {
    vd_log_info("lan: front end menu \"%s\" -> \"%s\"", current_menu_.c_str(), menu.c_str());
    current_menu_ = menu;
  }
  {
    // The script starts under the lock, so that request's decision never races with it.
    std::lock_guard<std::mutex> hold(lock_);
    if (request_pending_) {
      request_pending_ = false;
      role_ = requested_role_;
      script_runs_ = true;
      begin(role_, t);
    }
  }
  // One poll can complete several steps: capture and the exit command both finish at once, then
  // the await step returns false and ends the poll.
  while (running()) {
    // A copy, not a reference: a step that fails clears steps_, which would leave a reference
    // dangling while the step still uses it.
    const ScriptAction action = steps_[current_];
    std::string text = script_kind_name(action.kind);
    if (!action.first.empty()) text += " " + action.first;
    set_status(text + " (step " + std::to_string(current_ + 1) + " of " + std::to_string(steps_.size()) + ")");
    if (!step(cpu, action, t)) {
      // running() is false if the step has already failed, which keeps its specific reason from
      // being replaced by the timeout text. A step begun at t = 100 times out at the first poll
      // after 160.
      if (running() && action.kind != kStartStep && action.kind != kWaitStartStep && t > step_deadline_)
        fail(std::string(script_kind_name(action.kind)) + " \"" + action.first + "\" did not complete within " +
             std::to_string(int(kStepSeconds)) + "s; the menu is \"" + current_menu_ + "\"");
      return;
    }
    ++current_;
    step_deadline_ = t + kStepSeconds;
    next_press_ = t;
    step_began_ = t;
    exit_command_queued_ = false;
    // The last step is done. The lock is taken only now, as the steps themselves use functions
    // that lock.
    if (!running()) {
      vd_log_info("lan: the lobby started the game");
      std::lock_guard<std::mutex> hold(lock_);
      status_ = "started";
      steps_.clear();
      current_ = 0;
      script_runs_ = false;
    }
  }
}

// After calling this, a step must return false. With the list empty, a true result would make the
// poll take the script for finished and replace the failure with "started".
void SessionDirector::fail(const std::string& why) {
  vd_log_error("lan: the session script stopped: %s", why.c_str());
  std::lock_guard<std::mutex> hold(lock_);
  status_ = "failed: " + why;
  steps_.clear();
  current_ = 0;
  script_runs_ = false;
}

bool SessionDirector::step(X86pCpu* cpu, const ScriptAction& action, double t) {
  switch (action.kind) {
    case kCaptureStep:
      if (!game_->capture(cpu, snapshot_)) {
        fail("the running campaign could not be serialized");
        return false;
      }
      // Re-forming leaves the campaign for the main menu: keep its progress on disk first.
      if (!game_->save_capture(snapshot_)) {
        fail("the running campaign could not be saved before re-forming it");
        return false;
      }
      return true;
    // Success means only that the command was accepted; the await step that follows in the scripts
    // confirms its effect.
    case kCommandStep:
      if (!game_->queue_command(cpu, action.first)) {
        fail("the console refused \"" + action.first + "\"");
        return false;
      }
      return true;
    case kAwaitStep: return current_menu_ == action.first;
    case kPressStep:
      // Tested before pressing, so an already open target menu gets no stray Return.
      if (current_menu_ == action.second) return true;
      if (t >= next_press_) {
        press(cpu, action.first, t);
        // Set whether or not the press went through, so a missing item is also retried only every
        // 4 s, until the step's deadline.
        next_press_ = t + kPressEverySeconds;
      }
      return false;
    case kInstallStep: return install_campaign(cpu);
    case kStartStep: return start_when_ready(cpu, t);
    case kLeaveStep: return leave_to_main_menu(cpu, t);
    case kHostInfoStep: game_->reset_host_info(cpu); return true;
    case kBrowseStep: return game_->joinable_listed_games(cpu) >= 1;
    case kReadyStep: return ready_up(cpu, t);
    case kWaitStartStep: return wait_start();
    default: fail(std::string("a script step of unknown kind ") + std::to_string(action.kind)); return false;
  }
}

// Focus moves first so that Return lands on the intended item. True means the key was delivered,
// not that the menu reacted; callers judge that from the game's state on later polls.
bool SessionDirector::press(X86pCpu* cpu, const std::string& item, double t) {
  if (!game_->focus(cpu, item)) {
    vd_log_info("lan: menu \"%s\" has no item \"%s\" yet", current_menu_.c_str(), item.c_str());
    return false;
  }
  char reason[128] = {};
  if (!game_->press_return(t, reason, sizeof reason)) {
    vd_log_error("lan: accept on \"%s\" was not delivered: %s", item.c_str(), reason);
    return false;
  }
  vd_log_info("lan: pressed \"%s\" on menu \"%s\"", item.c_str(), current_menu_.c_str());
  return true;
}

bool SessionDirector::leave_to_main_menu(X86pCpu* cpu, double t) {
  if (current_menu_ == "main") return true;
  // A popup is handled before the exit command is considered, on each poll until the menu is
  // "main". The command itself is queued once per step, guarded by exit_command_queued_, while the
  // popup press may repeat.
  if (game_->focus_popup_option(cpu, "mainMenuExit()")) {
    if (t >= next_press_) {
      next_press_ = t + kPressEverySeconds;
      char reason[128] = {};
      if (game_->press_return(t, reason, sizeof reason))
        vd_log_info("lan: chose the popup's %s", "mainMenuExit()");
      else
        vd_log_error("lan: accept on the popup was not delivered: %s", reason);
    }
    return false;
  }
  if (!exit_command_queued_) {
    exit_command_queued_ = true;
    if (!game_->queue_command(cpu, "mainmenuexit 1")) fail("the console refused \"mainmenuexit 1\"");
  }
  return false;
}

bool SessionDirector::install_campaign(X86pCpu* cpu) {
  // These checks precede the title allocation, so their early returns have no guest block to
  // release.
  if (!game_->can_install(snapshot_)) {
    fail("no captured campaign to host");
    return false;
  }
  if (!game_->online(cpu)) {
    fail("the net manager is not online");
    return false;
  }
  // The game keeps the title pointer it is given: without the block there is nothing to give.
  const uint32_t title = game_->allocate_title(kLobbyTitle);
  if (!title) {
    fail("no guest memory for the lobby title");
    return false;
  }
  const uint8_t mode = game_->install(cpu, snapshot_.buffer, title);
  vd_log_info("lan: the captured campaign is the hosted save (mode %u)", unsigned(mode));
  game_->free_title(title);
  return true;
}

bool SessionDirector::start_when_ready(X86pCpu* cpu, double t) {
  // Checked before the menu name, because a started game no longer shows the host menu and would
  // otherwise be reported as a failure.
  if (game_->game_started(cpu)) return true;
  if (current_menu_ != "host") {
    fail("the host menu closed before the game started");
    return false;
  }
  if (t < next_press_) return false;
  next_press_ = t + kStartCheckSeconds;
  // Having enough players is not sufficient: nobody is started until the game reports all of them
  // ready, with a minimum of two.
  if (!game_->all_ready(cpu, 2)) return false;
  const uint32_t count = game_->player_count(cpu);
  const uint32_t expected = expected_players();
  if (count >= expected) {
    vd_log_info("lan: all %u players are Ready; starting", count);
  } else if (t - step_began_ < kStartWaitSeconds) {
    return false;
  } else {
    vd_log_info("lan: %u of %u expected players came within %.0f s; starting with them", count, expected,
                kStartWaitSeconds);
  }
  // A delivered press waits 4 s before the next; a failed one keeps the 1 s retry set above. The
  // step completes only when a later poll sees the game started.
  if (press(cpu, "text_startgame", t)) next_press_ = t + kPressEverySeconds;
  return false;
}

// Presses again every 4 s until the game itself reports the player ready, so a delivered key that
// had no effect is not mistaken for success.
bool SessionDirector::ready_up(X86pCpu* cpu, double t) {
  if (current_menu_ != "join") {
    fail("the join menu closed before this player was Ready");
    return false;
  }
  if (game_->local_player_ready(cpu)) return true;
  if (t >= next_press_) {
    press(cpu, "text_readygame", t);
    next_press_ = t + kPressEverySeconds;
  }
  return false;
}

// Judges only by the menu name: none or "loading" means the game is starting, "join" means keep
// waiting, and anything else means the lobby was left.
bool SessionDirector::wait_start() {
  if (current_menu_.empty() || current_menu_ == "loading") return true;
  if (current_menu_ == "join") return false;
  fail("the join menu closed to \"" + current_menu_ + "\" before the host started");
  return false;
}

SessionDirector& session_director() {
  // Initialised once even if several threads arrive together, and never deleted, so threads still
  // using it at process exit do not meet a destroyed object.
  static SessionDirector* director = new SessionDirector();
  return *director;
}

}  // namespace vd::lan
