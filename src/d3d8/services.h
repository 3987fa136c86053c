// What the host Direct3D 8 calls in neighbouring subsystems and in its own later parts.
// Those not built yet have marked weak stand-ins under pending/.
#pragma once

#include <cstdint>

namespace vd::presentation {
// The display mode last published as the game's (0 when none was).
uint32_t display_mode_seed_width();
uint32_t display_mode_seed_height();
}  // namespace vd::presentation

namespace vd::d3d8 {
// Texture brightness: every level-0 upload, and its paragraph of the resource report.
void d3d8_texture_luma_note(uint32_t texture, uint32_t format, uint32_t width, uint32_t height, const void* bytes,
                            uint32_t length);
void d3d8_texture_luma_report();
}  // namespace vd::d3d8
