// Stand-in for the movie probe until the movie decoder overrides exist (weak, so the real
// one replaces it): there is no movie sequence to compare an upload with.
#include "d3d8/services.h"

__attribute__((weak)) void vd::media::fmv_probe_upload(const void*, uint32_t, uint32_t, uint32_t, uint32_t) {}
