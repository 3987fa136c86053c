// The real SDL event pump with the real touch runtime and synthetic pad: finger events
// pushed to SDL, PeekMessageA called as the game calls it, and the pad read back through a
// DirectInput 8 device's vtable as the game reads it; the recording holds what the game saw.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "input/input_recording.h"
#include "pump_support.h"
#include "touch/touch_census.h"

using namespace vd::native;
using namespace vd::input;
using tarsel::touch::Phase;
using touchtest::kMenuAX;
using touchtest::kMenuAY;

namespace {

// Runs finger, key and window events through SDL's queue and checks what reaches the game as pad
// state or mouse messages. A test pushes an event, drains PeekMessageA so that the pump handles
// it, and then reads button 0 from the pad. SetUp stops the test when the harness cannot start,
// but TearDown still runs and ends the recording before the harness is taken down.
struct TouchPump : ::testing::Test {
  touchtest::PumpHarness h;
  void SetUp() override { ASSERT_TRUE(h.start()); }
  void TearDown() override {
    input_record_reset_for_tests();
    h.stop();
  }
};

}  // namespace

TEST_F(TouchPump, AFingerOnTheMenuPadsAReachesTheGamesPadRead) {
  std::string path = fixture::make_temp_dir("vd-touch-pump") + "/touch.jsonl";
  ASSERT_EQ(input_record_start(path.c_str()), 1);
  EXPECT_FALSE(h.read_a());
  // The point lies on the menu pad's button, so the drain must yield no message at all. The read
  // between down and up matters: a press the game has not read yet would hold its release back.
  ASSERT_TRUE(h.push(11, kMenuAX, kMenuAY, Phase::down));
  EXPECT_TRUE(h.drain().empty()) << "the menu pad took it: no mouse message";
  EXPECT_TRUE(h.read_a()) << "the next read shows the press";
  ASSERT_TRUE(h.push(11, kMenuAX, kMenuAY, Phase::up));
  h.drain();
  EXPECT_FALSE(h.read_a()) << "the game read the press, so the release is not held back";
  input_record_report();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  bool found = false;
  std::string line;
  // One gamepad line that lists button 0 alone is enough; the whole recording is printed when none
  // is found.
  while (std::getline(text, line))
    if (line.find("\"type\":\"gamepad\"") != std::string::npos && line.find("\"buttons\":[0]") != std::string::npos)
      found = true;
  EXPECT_TRUE(found) << text.str();
  TouchCensus c;
  touch_census_read(&c);
  EXPECT_EQ(c.down_events.load(), 1u);
  EXPECT_EQ(c.up_events.load(), 1u);
  EXPECT_EQ(c.player_one_claimed.load(), 1u);
  EXPECT_EQ(c.button_refused.load(), 0u);
}

// Down and up are both queued before the drain, and still neither is lost. Other messages may come
// with them, so the two kinds are counted instead of comparing the whole list.
TEST_F(TouchPump, AFingerElsewhereIsOneGuestClick) {
  ASSERT_TRUE(h.push(12, 0.5f, 0.25f, Phase::down));
  ASSERT_TRUE(h.push(12, 0.5f, 0.25f, Phase::up));
  std::vector<uint32_t> got = h.drain();
  int downs = 0, ups = 0;
  for (uint32_t m : got) {
    downs += m == kWmLButtonDown;
    ups += m == kWmLButtonUp;
  }
  EXPECT_EQ(downs, 1);
  EXPECT_EQ(ups, 1);
  EXPECT_FALSE(h.read_a());
}

// The key is tried in mode 1 and the two window events in mode 2. None of the fingers is ever
// lifted, so the release can come only from the event under test.
TEST_F(TouchPump, WhatEndsTouchReleasesTheHeldButtonBeforeTheNextRead) {
  struct Case {
    const char* what;
    uint8_t mode;
    SDL_Event event;
  };
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.keysym.sym = SDLK_SPACE;
  SDL_Event minimised{};
  minimised.type = SDL_WINDOWEVENT;
  minimised.window.event = SDL_WINDOWEVENT_MINIMIZED;
  SDL_Event focus = minimised;
  focus.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
  const Case cases[] = {{"first key after touch", 1, key}, {"minimise", 2, minimised}, {"focus lost", 2, focus}};
  int64_t finger = 30;
  for (const Case& c : cases) {
    vd::config::settings_store().touch_controls = c.mode;
    // A new id for each case, 31 to 33, keeps the finger still down from the case before out of
    // this one.
    ASSERT_TRUE(h.push(++finger, kMenuAX, kMenuAY, Phase::down));
    h.drain();
    ASSERT_TRUE(h.read_a()) << c.what;
    SDL_Event e = c.event;
    ASSERT_EQ(SDL_PushEvent(&e), 1);
    h.drain();
    EXPECT_FALSE(h.read_a()) << c.what << ": released at once";
  }
  TouchCensus n;
  touch_census_read(&n);
  // The census runs on over all three cases: one key and two window events.
  EXPECT_EQ(n.cancel_source_changed.load(), 1u);
  EXPECT_EQ(n.cancel_window_lost.load(), 2u);
}
