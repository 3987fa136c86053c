// The real SDL event pump with the real touch runtime and synthetic pad, for the pump test
// and the latency benchmark: a 1280 x 720 guest window with touch controls on, finger events
// pushed to SDL, PeekMessageA called as the game calls it, and the synthetic pad read back
// through a DirectInput 8 device's vtable as the game reads it.
#pragma once

#include <cstring>
#include <vector>

#include "input/dinput_common.h"
#include "input/input_source.h"
#include "input/input_test_support.h"
#include "touch_test_support.h"
#include "win32/kernel32/kernel32_test_support.h"
#include "win32/user32/user32.h"
#include "win32/user32/window_messages.h"
#include "win32/user32/window_test_support.h"

namespace touchtest {

// The menu pad's "a" on any window.
inline constexpr float kMenuAX = 0.82f, kMenuAY = 0.857f;

struct PumpHarness {
  k32test::GuestCall g;
  inputtest::Guest di;
  inputtest::FakeSource keys;
  uint32_t msg = 0, pad = 0, buffer = 0;

  // False when the window or the pad device could not be made.
  bool start() {
    using namespace vd::native;
    wintest::sdl_video_once();
    inputtest::sdl_once();
    inputtest::reset_input();
    wintest::reset_window_state();
    vd::input::touch_pad_set_calls_for_tests(nullptr);
    vd::input::touch_runtime_reset_for_tests();
    vd::input::input_source_set(&keys);
    vd::config::settings_store().touch_controls = 2;
    wintest::set_game_size(1280, 720);
    g.next = k32test::kScratchBase + 0x20000;  // above what the DirectInput calls allocate
    g.call(imp_USER32_CreateWindowExA, {0, 0, 0, 0, 0, 0, 1280, 720, 0, 0, 0, 0});
    if (g.eax() != kHwndGuest) return false;
    wintest::flush_sdl_events();
    msg = g.alloc(28);
    // Touch is on: the window's arrival attached the synthetic pad.
    if (vd::input::dinput_pad_virtual_slot() < 0) return false;
    pad = open_pad();
    buffer = di.alloc(176);
    return pad != 0;
  }
  void stop() {
    wintest::reset_window_state();
    vd::input::input_source_set(nullptr);
    inputtest::reset_input();
    vd::input::touch_runtime_reset_for_tests();
    vd::config::settings_store().touch_controls = 1;
  }

  uint32_t open_pad() {
    using namespace vd::input;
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
  // Button 0 of the game's next pad read (false also when the read fails).
  bool read_a() {
    if (di.com(pad, 9, {176, buffer}) != 0) return false;
    return inputtest::Guest::at(buffer)[48] == 0x80;
  }
  static bool push(int64_t id, float x, float y, tarsel::touch::Phase phase) {
    SDL_Event e = finger(id, x, y, phase);
    return SDL_PushEvent(&e) == 1;
  }
  // PeekMessageA with PM_REMOVE until the queue is empty: the messages in order.
  std::vector<uint32_t> drain() {
    std::vector<uint32_t> v;
    for (;;) {
      g.call(imp_USER32_PeekMessageA, {msg, 0, 0, 0, 1});
      if (g.eax() != 1) break;
      vd::native::Win32Message m{};
      memcpy(&m, g_guest_memory_base + msg, sizeof m);
      v.push_back(m.message);
    }
    return v;
  }
};

}  // namespace touchtest
