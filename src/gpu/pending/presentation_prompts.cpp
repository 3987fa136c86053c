// Stand-in for the presentation layer's prompt quad queue until it exists: weak, so the real
// one replaces it. No quads are ever queued.
#include "gpu/prompt_services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK uint32_t vd::native::prompt_quads_reset() { return 0; }
