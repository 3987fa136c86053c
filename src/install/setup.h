// The first-run setup: the remembered installation, or the setup screen until one is
// accepted, then GAME_PC_DIR. The screen's choice is resolved on a worker (a folder walk or
// a ZIP extraction can take long) while the screen shows its progress; closing the screen
// cancels it at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "install/picker.h"
#include "install/setup_session.h"
#include "install/setup_view.h"

namespace vd::native {

// The setup texts and options of the first-run installation.
setup_ui::Config install_setup_config();
setup_ui::ViewOptions install_setup_view_options();

// One run of the setup screen.
class SetupScreen {
 public:
  // `target`: where a ZIP is prepared (empty: the default place); `walk_limit` bounds the
  // folder walk.
  SetupScreen(setup_ui::ViewOptions options, std::string target = {},
              std::uint64_t walk_limit = kPickerWalkLimit);
  ~SetupScreen();
  SetupScreen(const SetupScreen&) = delete;
  SetupScreen& operator=(const SetupScreen&) = delete;

  bool open();
  // One pass of the loop: requests, the worker, validation and a frame. False once the
  // screen is finished (accepted, quit or closed).
  bool step();
  // The accepted installation folder; empty when none.
  const std::string& folder() const { return accepted_; }
  bool working() const { return worker_.joinable(); }
  // Called with the view still open once an installation was accepted, after its last frame.
  void on_accepted(std::function<void()> hook) { on_accepted_ = std::move(hook); }

  setup_ui::Session& session() { return *session_; }
  setup_ui::View& view() { return *view_; }

 private:
  void start_worker(const std::string& path);
  void stop_worker();

  std::string target_;
  std::uint64_t walk_limit_;
  std::string asked_;     // the folder ask() stored
  std::string accepted_;  // the result once accepted
  std::unique_ptr<setup_ui::Session> session_;
  std::unique_ptr<setup_ui::View> view_;
  std::function<void()> on_accepted_;
  std::thread worker_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> done_{false};
  std::atomic<double> progress_{0};
  std::string pending_path_;  // the path being resolved
  int result_ok_ = 0;         // the worker's answer, read after done_
  std::string result_folder_, result_message_, result_path_;
};

// 0: GAME_PC_DIR now names the chosen installation; 1: nothing was selected; 2: it could not
// be stored in the environment.
int install_setup_choose();

}  // namespace vd::native
