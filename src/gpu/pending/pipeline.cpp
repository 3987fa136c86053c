// Stand-in for the pipelines until they exist: weak, so the real one replaces it. No
// texture format report can have been requested yet, so there is none to print.
#include "gpu/services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void gpu_texture_flush_format_support_report() {}
