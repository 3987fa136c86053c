// The pad hot-plug pump, run from every keyboard GetDeviceState: the pad table, the
// controller-manager mirror, the players, the controller table check, then the game's own
// enumeration routine once per inventory change. In a file of its own, so that a test of
// the keyboard read can stand in for it.
#include "cpu/cpu.h"
#include "guest/win_entry.h"
#include "input/controller_mirror.h"
#include "input/controller_slots.h"
#include "input/game_addresses.h"
#include "input/host_pads.h"
#include "input/input_services.h"
#include "input/players.h"
#include "tarsel/log.h"

namespace vd::input {

namespace {
WinOnce g_no_manager_line;
WinOnce g_no_routine_line;
}  // namespace

void dinput8_hotplug_pump(X86pCpu* cpu) {
  if (!cpu) return;
  dinput_pad_refresh();
  tessary_controller_sync_inventory();
  player_input_sync(cpu);
  dinput8_check_controller_table();
  uint64_t generation = dinput_pad_generation();
  if (!controller_hotplug_needs_admission(dinput8_hotplug_state(), generation)) return;
  uint32_t manager = dinput8_hotplug_manager(), routine = dinput8_hotplug_routine();
  if (!manager) {
    if (g_no_manager_line.first())
      vd_log_info("DINPUT8: a re-admission is pending but the game never enumerated controllers, so there is no "
                  "routine to call.\n");
    return;
  }
  if (!routine) {
    if (g_no_routine_line.first())
      vd_log_info("DINPUT8: a pad appeared, and this host never identified the game's enumeration routine, so "
                  "generation %llu cannot be synchronized.\n",
                  static_cast<unsigned long long>(generation));
    return;
  }
  vd_log_info("DINPUT8: HOTSWAP -- controller inventory generation %llu now has %d connected pad(s). Calling the "
              "game's own enumeration routine at 0x%08x so disconnects and arrivals are applied by the game's "
              "rules.\n",
              static_cast<unsigned long long>(generation), dinput_pad_count(), routine);
  controller_hotplug_admitted(dinput8_hotplug_state());
  game::call_thiscall(cpu, routine, manager, {1});
}

void hotplug_pump_reset_for_tests() {
  g_no_manager_line = {};
  g_no_routine_line = {};
}

}  // namespace vd::input
