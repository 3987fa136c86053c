// GDI32: the display's properties, memory device contexts (8) and DIB sections (16) whose
// pixels live on the guest heap. No text is drawn: ExtTextOutA succeeds, draws nothing and
// says so once; the total is in the end-of-run report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest/host_imports.h"

struct X86pCpu;

inline constexpr int kGdiDcSlots = 8;
inline constexpr int kGdiDibSlots = 16;
inline constexpr uint32_t kGdiDcHandleBase = 0x0D000001;
inline constexpr uint32_t kGdiDibHandleBase = 0x0B000001;

namespace vd::native {
// The GDI32 table (8 rows).
const HostImport* gdi32_import_table(size_t* count);
// Frees every slot and clears the counters and one-shot lines (tests only; DIB pixels are
// returned to the guest heap).
void gdi32_reset_for_tests();
}  // namespace vd::native

// The end-of-run paragraph: DCs and DIB sections created and live, ExtTextOutA calls.
void gdi32_report();

void imp_GDI32_GetDeviceCaps(X86pCpu* cpu);
void imp_GDI32_CreateCompatibleDC(X86pCpu* cpu);
void imp_GDI32_DeleteDC(X86pCpu* cpu);
void imp_GDI32_SetBkMode(X86pCpu* cpu);
void imp_GDI32_SetTextColor(X86pCpu* cpu);
void imp_GDI32_CreateDIBSection(X86pCpu* cpu);
void imp_GDI32_DeleteObject(X86pCpu* cpu);
void imp_GDI32_ExtTextOutA(X86pCpu* cpu);
