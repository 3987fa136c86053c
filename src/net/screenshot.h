// The console's screenshot: its state between the frame that asks the renderer for a capture
// and the frame that collects it, and the PNG writer that encodes the capture (stored deflate
// blocks, RGB, no filtering: fast rather than small).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd::native {

struct ControlScreenshot {
  uint8_t pending;      // a capture was requested and not yet collected
  uint8_t* png;         // the last encoded PNG (owned), or null
  uint64_t png_length;  // 0 when the last encoding failed
  uint32_t width, height;
};

// 0 in progress, 1 a PNG is ready in the state, -1 failed with the reason written.
int control_screenshot_poll(ControlScreenshot* state, char* reason, int size);
// Discards a pending capture.
void control_screenshot_abandon(ControlScreenshot* state);
// The state's PNG and its length (none and 0 for a null state).
const uint8_t* control_screenshot_png(const ControlScreenshot* state, uint64_t* length);

// Longest stored deflate block.
inline constexpr uint32_t kPngStoredBlock = 65535;

// A newly allocated PNG (free() it) of width x height BGRA pixels, rows top to bottom, alpha
// dropped; null when a side is 0, the image is too large for one PNG chunk, or memory runs out.
uint8_t* control_png_from_bgra(const uint8_t* bgra, uint32_t width, uint32_t height, uint64_t* size);

}  // namespace vd::native
