// Stand-in until players and pad assignment exist: weak, the reads are not noted.
#include "input/input_services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void vd::input::player_input_note_keyboard_state(const uint8_t*, uint32_t) {}
VD_WEAK void vd::input::player_input_note_gamepad_activity(int) {}
VD_WEAK void vd::input::player_input_note_gamepad_state(int, const uint8_t*, uint32_t) {}
