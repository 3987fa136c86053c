// The real SDL event pump with the real touch runtime and synthetic pad: finger events
// pushed to SDL, PeekMessageA called as the game calls it, and the pad read back through a
// DirectInput 8 device's vtable as the game reads it; the recording holds what the game saw.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "input/dinput_common.h"
#include "input/input_recording.h"
#include "input/input_source.h"
#include "input/input_test_support.h"
#include "touch/touch_census.h"
#include "touch_test_support.h"
#include "win32/kernel32/kernel32_test_support.h"
#include "win32/user32/user32.h"
#include "win32/user32/window_messages.h"
#include "win32/user32/window_test_support.h"

using namespace vd::native;
using namespace vd::input;
using tarsel::touch::Phase;

namespace {

struct TouchPump : ::testing::Test {
  k32test::GuestCall g;
  inputtest::Guest di;
  inputtest::FakeSource keys;
  uint32_t msg = 0, pad = 0, buffer = 0;

  void SetUp() override {
    wintest::sdl_video_once();
    inputtest::sdl_once();
    inputtest::reset_input();
    wintest::reset_window_state();
    touch_pad_set_calls_for_tests(nullptr);
    touch_runtime_reset_for_tests();
    input_source_set(&keys);
    vd::config::settings_store().touch_controls = 2;
    wintest::set_game_size(1280, 720);
    g.next = k32test::kScratchBase + 0x20000;  // above what the DirectInput calls allocate
    g.call(imp_USER32_CreateWindowExA, {0, 0, 0, 0, 0, 0, 1280, 720, 0, 0, 0, 0});
    ASSERT_EQ(g.eax(), kHwndGuest);
    wintest::flush_sdl_events();
    msg = g.alloc(28);
    // Touch is on: the window's arrival attached the synthetic pad.
    ASSERT_GE(dinput_pad_virtual_slot(), 0);
    pad = open_pad();
    ASSERT_NE(pad, 0u);
    buffer = di.alloc(176);
  }
  void TearDown() override {
    input_record_reset_for_tests();
    wintest::reset_window_state();
    input_source_set(nullptr);
    inputtest::reset_input();
    touch_runtime_reset_for_tests();
    vd::config::settings_store().touch_controls = 1;
  }

  uint32_t open_pad() {
    if (!x86_native_export_addr("DINPUT8.DLL", "DirectInput8Create")) dinput8_install();
    uint32_t out = di.alloc(4);
    di.call(x86_native_export_addr("DINPUT8.DLL", "DirectInput8Create"), {0, 0x800, 0, out, 0});
    uint32_t root = inputtest::Guest::get32(out);
    uint8_t instance[16];
    if (!root || !dinput_pad_instance_guid(dinput_pad_virtual_slot(), instance)) return 0;
    uint32_t dev_out = di.alloc(4);
    di.com(root, 3, {di.bytes(instance, 16), dev_out, 0});
    uint32_t dev = inputtest::Guest::get32(dev_out);
    if (!dev) return 0;
    uint32_t format = di.alloc(24);
    const uint32_t words[6] = {24, 16, 0, 176, 0, 0};
    memcpy(g_guest_memory_base + format, words, sizeof words);
    di.com(dev, 11, {format});
    return di.com(dev, 7, {}) == 0 ? dev : 0;
  }
  // Button 0 of the game's next pad read.
  bool read_a() {
    EXPECT_EQ(di.com(pad, 9, {176, buffer}), 0u);
    return inputtest::Guest::at(buffer)[48] == 0x80;
  }
  static void push(int64_t id, float x, float y, Phase phase) {
    SDL_Event e = touchtest::finger(id, x, y, phase);
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
  }
  std::vector<uint32_t> drain() {
    std::vector<uint32_t> v;
    for (;;) {
      g.call(imp_USER32_PeekMessageA, {msg, 0, 0, 0, 1});
      if (g.eax() != 1) break;
      Win32Message m{};
      memcpy(&m, g_guest_memory_base + msg, sizeof m);
      v.push_back(m.message);
    }
    return v;
  }
};

}  // namespace

TEST_F(TouchPump, AFingerOnTheMenuPadsAReachesTheGamesPadRead) {
  std::string path = fixture::make_temp_dir("vd-touch-pump") + "/touch.jsonl";
  ASSERT_EQ(input_record_start(path.c_str()), 1);
  EXPECT_FALSE(read_a());
  push(11, 0.82f, 0.857f, Phase::down);
  EXPECT_TRUE(drain().empty()) << "the menu pad took it: no mouse message";
  EXPECT_TRUE(read_a()) << "the next read shows the press";
  push(11, 0.82f, 0.857f, Phase::up);
  drain();
  EXPECT_FALSE(read_a()) << "the game read the press, so the release is not held back";
  input_record_report();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  bool found = false;
  std::string line;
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

TEST_F(TouchPump, AFingerElsewhereIsOneGuestClick) {
  push(12, 0.5f, 0.25f, Phase::down);
  push(12, 0.5f, 0.25f, Phase::up);
  std::vector<uint32_t> got = drain();
  int downs = 0, ups = 0;
  for (uint32_t m : got) {
    downs += m == kWmLButtonDown;
    ups += m == kWmLButtonUp;
  }
  EXPECT_EQ(downs, 1);
  EXPECT_EQ(ups, 1);
  EXPECT_FALSE(read_a());
}
