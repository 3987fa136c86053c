// Stand-in until the game's controller slots and pad hot-plug exist: weak, nothing is
// learned from the game's enumeration and no admission is ever made.
#include "input/input_services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void vd::input::dinput8_controller_slots_set_manager(uint32_t) {}
VD_WEAK void vd::input::dinput8_hotplug_note_game_enumeration(uint32_t, uint32_t, uint32_t) {}
VD_WEAK void vd::input::dinput8_hotplug_enumerated(uint64_t, int, int) {}
VD_WEAK uint32_t vd::input::dinput8_hotplug_admissions() { return 0; }
VD_WEAK void vd::input::dinput8_hotplug_pump(X86pCpu*) {}
