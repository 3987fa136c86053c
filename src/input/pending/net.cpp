// Stand-in until the network services exist: weak, the per-read pump does nothing.
#include "input/input_services.h"

__attribute__((weak)) void control_pump(X86pCpu*, double) {}
