/*
 * Keeps one text and a steady-clock deadline under a mutex; a newer notice replaces the older and
 * restarts its time, and expiry is judged when read.
 */
#include "game/autosave_notice.h"

namespace vd::save {

void AutosaveNotice::show(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_ = text;
  deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
}

std::string AutosaveNotice::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Clock::now() < deadline_ ? text_ : std::string();
}

AutosaveNotice& autosave_notice() {
  static AutosaveNotice notice;
  return notice;
}

}  // namespace vd::save
