// Key-cap labels: key names lettered once in the shared key typeface into one label sheet
// (1024 x 512 RGBA, rows from the top) that the GPU renderer samples, and cached for the
// run. A label is (width + 4) x 72 pixels; its art carries its natural width in units of
// 1/18 of the glyph height it is drawn at.
#pragma once

#include <cstdint>

#include "gpu/prompt_services.h"

// One piece of key-cap art: its rectangle in its texture (u across, v from the bottom).
struct vd_keycap_art {
  float u0, v0, u1, v1;
  float units;
  uint8_t sheet;  // 0 the prompt atlas, 1 the label sheet
};

namespace vd::native {

inline constexpr uint32_t kKeycapLabelCapacity = 64;
inline constexpr uint32_t kKeycapNameMax = 31;

// The label of a key name of 1..31 UTF-16 units, cached or newly lettered; null when the
// name is refused, the typeface is unavailable or the sheet is full. The art stays valid
// for the whole run.
const vd_keycap_art* keycap_label_art(const uint16_t* name, uint32_t count);
// keycap_label_sheet (gpu/prompt_services.h) gives the sheet and its generation.

struct KeycapLabelCounts {
  uint64_t lettered, refused_typeface, refused_full;
  uint32_t cached;
  uint64_t generation;
};
KeycapLabelCounts keycap_label_counts();

// "  Key labels: ..." at info level.
void keycap_labels_report();

// Empties the cache and the sheet and shuts FreeType down (tests only).
void keycap_labels_reset_for_tests();

}  // namespace vd::native
