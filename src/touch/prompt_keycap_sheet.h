// The key-label sheet's pixels and generation, shared by the labels that letter it and the
// renderer's read of it (keycap_label_sheet); each lives in an object of its own, so that a
// program with a sheet of its own can replace the read alone.
#pragma once

#include <cstdint>

#include "gpu/prompt_services.h"

extern uint8_t g_keycap_sheet[vd::native::kKeycapSheetBytes];  // RGBA8, rows from the top
extern uint64_t g_keycap_generation;                            // grows with every label
