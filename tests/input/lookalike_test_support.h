// The input tests that run the game's own routines: the engine, the look-alike Vordo.exe
// mapped 1 MiB above its linked base, a DirectInput 8 root for its enumeration, a CPU record
// on the test stack, host pads and clean input state per test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "config/settings.h"
#include "guest/engine_test_support.h"
#include "input/controller_mirror.h"
#include "input/controller_slots.h"
#include "input/game_addresses.h"
#include "input/input_probe.h"
#include "input/input_services.h"
#include "input/participation.h"
#include "input/players.h"
#include "input_test_support.h"
#include "tools/fixture-game/test_support.h"
#include "tools/input-fixture/lookalike.h"

namespace inputtest {

using inputfixture::LookAlike;
using inputfixture::at;

inline void engine_once() {
  static bool ok = [] {
    enginetest::configure_small_engine();
    k32test::map_once_with_heap();
    enginetest::register_game_modules(0, 0);
    LookAlike::get();  // registered last, so it is the Vordo.exe every look-up finds
    return enginetest::start_engine();
  }();
  ASSERT_TRUE(ok);
}

struct GameInput : ::testing::Test {
  Guest g;
  X86pCpu cpu{};
  uint32_t root = 0;
  fixture::LogCapture log;

  void SetUp() override {
    sdl_once();
    engine_once();
    reset_input();
    LookAlike::get().reset();
    vd::input::controller_slots_reset_for_tests();
    vd::input::hotplug_pump_reset_for_tests();
    vd::input::players_reset_for_tests();
    vd::input::participation_reset_for_tests();
    vd::input::tessary_controller_reset_for_tests();
    vd::input::stick_axis_reset_for_tests();
    vd::config::Settings& s = vd::config::settings_store();
    vd::config::settings_defaults(&s);
    for (auto& k : s.keyboard_owner) k = -1;
    for (auto& c : s.controllers) c = {};
    for (auto& c : s.controllers) c.owner = -1;
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    root = create8();
    LookAlike::set(inputfixture::kDirectInput, root);
    log.clear();
  }
  void TearDown() override { reset_input(); }

  uint32_t create8() {
    if (!x86_native_export_addr("DINPUT8.DLL", "DirectInput8Create")) dinput8_install();
    uint32_t out = g.alloc(4);
    g.call(x86_native_export_addr("DINPUT8.DLL", "DirectInput8Create"), {0, 0x800, 0, out, 0});
    return Guest::get32(out);
  }
  // The game's own controller enumeration, as the game calls it (thiscall on the manager).
  void game_enumerates(uint32_t routine = inputfixture::kEnumRoutine) {
    vd::input::game::call_thiscall(&cpu, at(routine), at(inputfixture::kManager), {0});
  }
  static vd::config::Settings& settings() { return vd::config::settings_store(); }
};

}  // namespace inputtest
