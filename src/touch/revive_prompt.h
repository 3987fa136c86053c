// The revive prompt: the extraction-pad revive offers a revive with a sentence, withdraws
// it, announces outcomes and takes the player's request, made with F3, the pad's left
// shoulder or a touch on the prompt. One process-wide instance under its own mutex: the
// overlay and the control console read copies while the guest thread changes it.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace vd::input {

struct RevivePromptView {
  bool offered = false;
  bool affordable = false;
  std::string text;
  std::string announcement;  // empty once its time has passed
};

class RevivePrompt {
 public:
  static constexpr double announce_seconds = 4.0;

  void offer(const std::string& text, bool affordable);
  void withdraw();
  void announce(const std::string& text);
  // The same at a given steady-clock time (nanoseconds).
  void announce(const std::string& text, int64_t now_ns);
  bool request();       // answers whether a revive is offered
  bool take_request();  // answers and clears the pending request
  RevivePromptView view();
  RevivePromptView view(int64_t now_ns);
  // The steady clock the prompt keeps its announcements on (nanoseconds).
  static int64_t now_ns();
  bool handle_event(const SDL_Event& event);  // true when consumed
  void reset();

 private:
  std::mutex lock_;
  bool offered_ = false;
  bool affordable_ = false;
  bool requested_ = false;
  std::string text_;
  std::string announcement_;
  int64_t announce_until_ = 0;  // steady clock, ns
  int64_t held_finger_ = -1;
};

RevivePrompt& revive_prompt();

// The flat entry points the game bridges call (declared again in game/services.h): offer a
// revive with its sentence and whether it can be paid, take it away, take the player's
// request (1 once per request), and show a one-line result.
void revive_prompt_offer(const char* text, int affordable);
void revive_prompt_withdraw();
int revive_prompt_take_request();
void revive_prompt_announce(const char* text);

}  // namespace vd::input
