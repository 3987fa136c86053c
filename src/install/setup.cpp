// The first-run setup (see setup.h).
#include "install/setup.h"

#include <cerrno>
#include <cstring>

#include "config/overrides.h"
#include "tarsel/log.h"
#include "touch/services.h"
#include "win32/user32/window_services.h"

namespace vd::native {

// Settles which installation folder the program runs with and stores it as GAME_PC_DIR.
// install_setup_choose takes the remembered folder, or else loops over SetupScreen::step until a
// choice is accepted or the screen ends. A browse request starts a worker thread that resolves the
// path; step, on the caller's thread, joins it and hands the path to the session, whose validator
// then picks up the worker's stored answer. The result fields belong to the worker until done_ is
// set, and cancel_ asks it to stop.
setup_ui::Config install_setup_config() {
  setup_ui::Config c;
  c.title = "Vordo Saga II";
  c.heading = "Choose your PC installation of Vordo Saga II.";
  c.hint = "Vordo.exe, the folder that holds it, or a ZIP containing exactly one Vordo.exe.";
  c.footer = "Unofficial native port. No game files are included; use your own legally obtained copy.";
  c.files = {{"install", "", "PC installation"}};
  c.accept_archive = false;
  c.adopt_in_place = true;
  c.browse_label = "Choose installation";
  c.accepted_text = "Installation accepted.";
  return c;
}

setup_ui::ViewOptions install_setup_view_options() {
  setup_ui::ViewOptions o;
  o.title = "Vordo Saga II setup";
  o.width = 960;
  o.height = 540;
  o.resizable = true;
  o.font_path = vd::ui::ui_resource_path("LatoLatin-Regular.ttf");
  o.scale = 0;
  o.offscreen = false;
  return o;
}

SetupScreen::SetupScreen(setup_ui::ViewOptions options, std::string target, std::uint64_t walk_limit)
    : target_(std::move(target)), walk_limit_(walk_limit) {
  // The worker's answer for the path it resolved; anything else is resolved here.
  PickerResolve resolve = [this](const std::string& path, std::string& folder, std::string& message) {
    // start_worker clears result_path_, so a stored answer is used just for the path it was made
    // for.
    if (path == result_path_) {
      folder = result_folder_;
      message = result_message_;
      return result_ok_;
    }
    char out[4096], text[512];
    int ok = install_picker_resolve_selection(path.c_str(), target_.c_str(), out, sizeof out, text, sizeof text);
    folder = out;
    message = text;
    return ok;
  };
  // The validator writes to asked_ and the view refers to the session, so these members are
  // declared in that order and destroyed in reverse.
  session_ = std::make_unique<setup_ui::Session>(install_setup_config(),
                                                 setup_ui::SessionOptions{{}, 67108864}, ask(resolve, asked_));
  view_ = std::make_unique<setup_ui::View>(*session_, std::move(options));
}

SetupScreen::~SetupScreen() {
  // The worker uses this object's members, so it is joined before they go.
  stop_worker();
  view_->close();
}

bool SetupScreen::open() { return view_->open(); }

void SetupScreen::start_worker(const std::string& path) {
  // The old worker shares the flags and result fields, and assigning to a joinable std::thread
  // would end the program.
  stop_worker();
  session_->reset();
  cancel_ = false;
  done_ = false;
  progress_ = 0;
  pending_path_ = path;
  result_path_.clear();
  view_->set_notice("Checking the selection...");
  worker_ = std::thread([this, path] {
    PickerControl control;
    control.cancel = &cancel_;
    control.walk_limit = walk_limit_;
    control.progress = &progress_;
    char out[4096], text[512];
    result_ok_ = install_picker_resolve_selection(path.c_str(), target_.c_str(), out, sizeof out, text, sizeof text,
                                                  &control);
    result_folder_ = out;
    result_message_ = text;
    // Set last: step reads the results once it sees this flag.
    done_ = true;
  });
}

void SetupScreen::stop_worker() {
  if (!worker_.joinable()) return;
  cancel_ = true;
  worker_.join();
  view_->set_notice("");
  session_->set_progress(0);
}

bool SetupScreen::step() {
  if (!view_->running()) return false;
  for (setup_ui::Request request : view_->poll()) {
    switch (request) {
      case setup_ui::Request::browse: {
        picker_detail::set_screen_choice(view_->chosen());
        char path[4096];
        int chosen = install_picker_browse(path, sizeof path);
        // -1 means a path that does not fit the 4096 bytes; the screen stays open for another
        // choice.
        if (chosen < 0) vd_log_warn("install setup: the chosen path is too long\n");
        if (chosen == 1) start_worker(path);
        break;
      }
      case setup_ui::Request::quit:
        stop_worker();
        view_->finish();
        break;
      // Start needs no action, since an accepted installation ends the loop by itself.
      case setup_ui::Request::start: break;
    }
  }
  if (!view_->running()) return false;
  if (worker_.joinable()) {
    session_->set_progress(progress_.load());
    if (done_) {
      worker_.join();
      // Set before the path is staged, so that validation finds the worker's answer instead of
      // resolving again on this thread.
      result_path_ = pending_path_;
      view_->set_notice("");
      session_->set_progress(0);
      std::string ignored;
      session_->add_selected({pending_path_}, ignored);
    }
  }
  session_->validate_if_ready();
  if (session_->status() == setup_ui::Status::accepted) {
    accepted_ = asked_;
    // One more frame shows the accepted text before the hook runs and the view closes.
    view_->frame();
    if (on_accepted_) on_accepted_();
    view_->close();
    return false;
  }
  view_->frame();
  return view_->running();
}

int install_setup_choose() {
  char saved[4096];
  std::string folder;
  if (install_picker_saved_directory(saved, sizeof saved)) {
    folder = saved;
  } else {
    vd::ui::WindowIcon icon;
    setup_ui::ViewOptions options = install_setup_view_options();
    // The view keeps this pointer, so the icon is declared ahead of the screen and outlives it.
    options.icon = &icon;
    SetupScreen screen(std::move(options));
    if (!screen.open()) {
      vd_log_warn("install setup: the setup screen could not open: %s\n", screen.view().last_error().c_str());
    } else {
      while (screen.step()) {
      }
      folder = screen.folder();
    }
    // Empty both when the screen could not open and when it was quit.
    if (folder.empty()) {
      vd_log_warn("vdnative: no PC installation was selected; exiting.\n");
      return 1;
    }
    install_picker_remember_directory(folder.c_str());
  }
  if (vd::config::config_override_set(vd::config::ConfigOverride::GAME_PC_DIR, folder.c_str(), 1) != 0) {
    vd_log_error("vdnative: could not set the selected installation: %s\n", std::strerror(errno));
    return 2;
  }
  return 0;
}

}  // namespace vd::native
