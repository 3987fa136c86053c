// The texture brightness collector (VD_TEXTURE_LUMA): the mean luma of every level-0 texture
// upload, one entry per texture handle, and the darkest textures in the end-of-run resource
// report, so that a black scene can be told from black textures. The note and the report
// are declared in d3d8/services.h; guest thread only.
#pragma once

#include <cstdint>

#include "d3d8/services.h"

namespace vd::d3d8 {

// Texture handles the collector keeps a brightness for.
inline constexpr int kTextureLumaMax = 512;
// A texture whose mean luma (of 255) is below this is effectively black.
inline constexpr double kTextureLumaBlack = 8.0;

struct D3D8TextureLumaStats {
  uint32_t measured;    // textures in the table
  uint32_t unreadable;  // uploads in a format the collector cannot read
  uint32_t table_full;  // uploads of a new handle while the table was full
  double mean;          // mean of the textures' means (0 without any)
};

// Fills the statistics (out may be null); answers the mean of the means.
double d3d8_texture_luma_get_stats(D3D8TextureLumaStats* out);
// Forgets every measurement and count (tests only).
void d3d8_texture_luma_reset_for_tests();

}  // namespace vd::d3d8
