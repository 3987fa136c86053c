// Shared set-up of the window family's tests: SDL's dummy video driver (a real display when
// the tests run under Xvfb with WINDOW_TEST_REAL_DISPLAY set), a private save directory so
// the host settings start from their defaults, the game resolution, and a clean queue,
// window and pointer state before every test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tools/fixture-game/test_support.h"
#include "config/settings.h"
#include "win32/user32/user32.h"
#include "win32/user32/window_messages.h"

namespace wintest {

inline void sdl_video_once() {
  static bool ready = [] {
    if (!getenv("WINDOW_TEST_REAL_DISPLAY")) setenv("SDL_VIDEODRIVER", "dummy", 1);
    std::string dir = fixture::make_temp_dir("vd-window-test");
    if (!dir.empty()) setenv("VD_SAVE_DIR", dir.c_str(), 1);
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
  }();
  ASSERT_TRUE(ready) << SDL_GetError();
}

inline void set_game_size(uint32_t w, uint32_t h) {
  vd::config::Settings& s = vd::config::settings_store();
  s.width = w;
  s.height = h;
}

// Drops SDL events left over from an earlier test.
inline void flush_sdl_events() {
  SDL_PumpEvents();
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

inline void reset_window_state() {
  vd::native::user32_reset_for_tests();
  vd::native::win32_events_reset_for_tests();
  win32_sdl_hide_windows(0);
  flush_sdl_events();
}

}  // namespace wintest
