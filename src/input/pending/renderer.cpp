// Stand-in until the renderer's frame exists: weak, no frame has been presented.
#include "input/input_services.h"

__attribute__((weak)) uint64_t gpu_frames_presented() { return 0; }
