// The short on-screen notice after an autosave: "Autosaved" or "Autosave failed", shown for
// three seconds. The autosave sets it on the guest thread; the overlay reads it from any
// thread.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace vd::save {

class AutosaveNotice {
 public:
  using Clock = std::chrono::steady_clock;

  void show(const std::string& text);
  void saved() { show("Autosaved"); }
  void failed() { show("Autosave failed"); }
  // The text while it shows, else empty.
  std::string text() const;

  double duration = 3.0;  // seconds

 private:
  mutable std::mutex mutex_;
  std::string text_;
  Clock::time_point deadline_{};  // the clock's epoch: nothing shows
};

AutosaveNotice& autosave_notice();

}  // namespace vd::save
