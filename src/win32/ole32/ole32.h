// ole32: COM initialises and nothing else. There is no class registry, so every
// CoCreateInstance answers REGDB_E_CLASSNOTREG and the caller skips the feature.
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest/host_imports.h"

struct X86pCpu;

inline constexpr uint32_t kRegdbEClassNotReg = 0x80040154;

namespace vd::native {
// The ole32 table (4 rows).
const HostImport* ole32_import_table(size_t* count);
void ole32_reset_for_tests();
}  // namespace vd::native

void imp_ole32_CoInitialize(X86pCpu* cpu);
void imp_ole32_CoInitializeEx(X86pCpu* cpu);
void imp_ole32_CoUninitialize(X86pCpu* cpu);
void imp_ole32_CoCreateInstance(X86pCpu* cpu);
