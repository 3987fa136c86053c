// Shared set-up of the touch tests: SDL's dummy video driver, a private save directory (the
// host settings start from their defaults), a recording fake of the synthetic pad and the
// player assignment whose answers a test chooses, and finger events.
#pragma once

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "tools/fixture-game/test_support.h"
#include "touch/finger_events.h"
#include "touch/touch_pad.h"
#include "touch/touch_runtime.h"

namespace touchtest {

// The host settings come from a private save directory (set before any thread starts).
inline void private_settings_once() {
  static bool done = [] {
    std::string dir = fixture::make_temp_dir("vd-touch-test");
    if (!dir.empty()) setenv("VD_SAVE_DIR", dir.c_str(), 1);
    return true;
  }();
  (void)done;
}

inline void sdl_once() {
  static bool ready = [] {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    private_settings_once();
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
  }();
  ASSERT_TRUE(ready) << SDL_GetError();
}

// Records every pad and assignment call as text ("set a 1", "release a", "now a",
// "attach", "assign 3 0") and answers as configured.
struct FakePad {
  static inline std::vector<std::string> calls;
  static inline bool attach_ok = true, set_ok = true, release_ok = true, assign_ok = true;
  static inline int slot = 3;
  static inline int has_assignment = 0;
  static inline int reserved_pad = -1;
  static inline int devices = 0;
  static inline uint32_t button_reads = 0, buttons_down = 0;

  static void reset() {
    calls.clear();
    attach_ok = set_ok = release_ok = assign_ok = true;
    slot = 3;
    has_assignment = 0;
    reserved_pad = -1;
    devices = 0;
    button_reads = buttons_down = 0;
  }
  static std::string fmt(float v) {
    char b[32];
    snprintf(b, sizeof b, "%.3g", v);
    return b;
  }
  static const vd::input::TouchPadCalls& table() {
    static const vd::input::TouchPadCalls t = {
        [] {
          calls.push_back("attach");
          return attach_ok ? 1 : 0;
        },
        [] { return uint32_t{77}; },
        [] { return slot; },
        [](const char* name, float value, double, char* reason, size_t size) {
          calls.push_back(std::string("set ") + name + " " + fmt(value));
          snprintf(reason, size, "%s", set_ok ? "pad says set" : "pad says no");
          return set_ok ? 1 : 0;
        },
        [](const char* name) {
          calls.push_back(std::string("release ") + name);
          return release_ok ? 1 : 0;
        },
        [](const char* name) {
          calls.push_back(std::string("now ") + name);
          return release_ok ? 1 : 0;
        },
        [](vd::input::VDPadPollCounts* out) {
          *out = vd::input::VDPadPollCounts{};
          out->button_reads = button_reads;
          out->buttons_down = buttons_down;
        },
        [](unsigned) { return has_assignment; },
        [](int pad, unsigned player) {
          calls.push_back("assign " + std::to_string(pad) + " " + std::to_string(player));
          return assign_ok ? 1 : 0;
        },
        [](const char*) { return reserved_pad; },
        [] { return devices; },
        [] { return devices > 0 ? 1 : 0; },
    };
    return t;
  }
  // Calls other than attach and assign: the pad's presses and releases.
  static std::vector<std::string> presses() {
    std::vector<std::string> v;
    for (const std::string& c : calls)
      if (c != "attach" && c.rfind("assign", 0) != 0) v.push_back(c);
    return v;
  }
};

// Fresh runtime, census, touch pad, source, gate and skip flags on the fake pad, with the
// given touch_controls mode.
inline void fresh_touch(uint8_t mode) {
  private_settings_once();
  FakePad::reset();
  vd::input::touch_pad_set_calls_for_tests(&FakePad::table());
  vd::input::touch_runtime_reset_for_tests();
  vd::config::settings_store().touch_controls = mode;
  vd::config::settings_store().controllers[0].id[0] = 0;
}

inline SDL_Event finger(int64_t id, float x, float y, tarsel::touch::Phase phase) {
  return vd::input::make_finger_event(id, x, y, phase);
}

}  // namespace touchtest
