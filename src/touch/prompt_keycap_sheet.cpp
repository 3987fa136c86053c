// The renderer's read of the key-label sheet.
#include "touch/prompt_keycap_sheet.h"

const uint8_t* vd::native::keycap_label_sheet(uint64_t* generation) {
  if (generation) *generation = g_keycap_generation;
  return g_keycap_sheet;
}
