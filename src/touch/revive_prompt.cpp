// The revive prompt.
#include "touch/revive_prompt.h"

#include <chrono>

#include "touch/finger_events.h"

namespace vd::input {

namespace {

// The prompt's touch rectangle in normalised window coordinates, bounds inclusive.
bool on_prompt(float x, float y) { return x >= 0.3f && x <= 0.7f && y >= 0.13f && y <= 0.22f; }

}  // namespace

// A second offer replaces the sentence and price state but leaves requested_ alone, so a request
// already made survives it.
void RevivePrompt::offer(const std::string& text, bool affordable) {
  std::lock_guard<std::mutex> hold(lock_);
  offered_ = true;
  affordable_ = affordable;
  text_ = text;
}

// Drops a pending request with the offer, so a later take_request cannot answer for a revive no
// longer on offer. The announcement and held_finger_ stay: an outcome can still be shown, and a
// finger still down keeps its later events consumed.
void RevivePrompt::withdraw() {
  std::lock_guard<std::mutex> hold(lock_);
  offered_ = false;
  requested_ = false;
  text_.clear();
}

int64_t RevivePrompt::now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RevivePrompt::announce(const std::string& text) { announce(text, now_ns()); }

void RevivePrompt::announce(const std::string& text, int64_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  announcement_ = text;
  // With now at 1,000,000,000 ns the deadline is 5,000,000,000; view compares strictly, so at
  // exactly that time the announcement is already empty.
  announce_until_ = now + static_cast<int64_t>(announce_seconds * 1e9);
}

bool RevivePrompt::request() {
  std::lock_guard<std::mutex> hold(lock_);
  if (offered_) requested_ = true;
  return offered_;
}

// Reads and clears under one lock, so several requests made before this call count as one.
bool RevivePrompt::take_request() {
  std::lock_guard<std::mutex> hold(lock_);
  bool was = requested_;
  requested_ = false;
  return was;
}

RevivePromptView RevivePrompt::view() { return view(now_ns()); }

RevivePromptView RevivePrompt::view(int64_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  RevivePromptView v;
  v.offered = offered_;
  v.affordable = affordable_;
  v.text = text_;
  if (now < announce_until_) v.announcement = announcement_;
  return v;
}

// Consumes input only while a revive is offered, apart from the finger already held. affordable_
// plays no part here: an unaffordable offer still records the request.
bool RevivePrompt::handle_event(const SDL_Event& e) {
  std::lock_guard<std::mutex> hold(lock_);
  if ((e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_F3 && !e.key.repeat) ||
      (e.type == SDL_CONTROLLERBUTTONDOWN && e.cbutton.button == SDL_CONTROLLER_BUTTON_LEFTSHOULDER)) {
    if (!offered_) return false;
    requested_ = true;
    return true;
  }
  if (e.type == SDL_FINGERDOWN) {
    if (!offered_ || !on_prompt(e.tfinger.x, e.tfinger.y)) return false;
    requested_ = true;
    held_finger_ = e.tfinger.fingerId;
    return true;
  }
  if (e.type == SDL_FINGERUP || e.type == SDL_FINGERMOTION || e.type == finger_canceled_event_type()) {
    // Only the finger that landed on the prompt is followed, wherever it moves; -1 means no finger
    // is held. Motion keeps the hold, while lifting or cancelling ends it.
    if (held_finger_ < 0 || e.tfinger.fingerId != held_finger_) return false;
    if (e.type != SDL_FINGERMOTION) held_finger_ = -1;
    return true;
  }
  return false;
}

void RevivePrompt::reset() {
  std::lock_guard<std::mutex> hold(lock_);
  offered_ = affordable_ = requested_ = false;
  text_.clear();
  announcement_.clear();
  announce_until_ = 0;
  held_finger_ = -1;
}

RevivePrompt& revive_prompt() {
  static RevivePrompt prompt;
  return prompt;
}

void revive_prompt_offer(const char* text, int affordable) { revive_prompt().offer(text ? text : "", affordable != 0); }
void revive_prompt_withdraw() { revive_prompt().withdraw(); }
int revive_prompt_take_request() { return revive_prompt().take_request() ? 1 : 0; }
void revive_prompt_announce(const char* text) { revive_prompt().announce(text ? text : ""); }

}  // namespace vd::input
