// The key-label sheet's storage.
#include "touch/prompt_keycap_sheet.h"

uint8_t g_keycap_sheet[vd::native::kKeycapSheetBytes];
uint64_t g_keycap_generation = 0;
