// Stand-in until input recording exists: weak, nothing is recorded.
#include "input/input_services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void vd::input::input_record_keyboard(const uint8_t*, uint32_t, uint64_t, double) {}
VD_WEAK void vd::input::input_record_mouse(const uint8_t*, uint32_t, uint64_t, double) {}
VD_WEAK void vd::input::input_record_gamepad(int, const char*, const uint8_t*, uint32_t, uint64_t, double) {}
