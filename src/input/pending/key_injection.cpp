// Stand-in until key injection and input scripts exist: weak, no key is added to a read.
#include "input/input_services.h"

__attribute__((weak)) void vd::input::dinput_script_apply(X86pCpu*, uint8_t*, uint32_t) {}
