// ADVAPI32: the ten registry entry points over the registry store (registry_store.h). All
// are stdcall and answer Win32 error codes in EAX. Key handles are 0x0E000000 + the index
// of an open-key table entry; the predefined roots are HKEY_CLASSES_ROOT (0x80000000),
// HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS and HKEY_CURRENT_CONFIG (0x80000005).
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest/host_imports.h"

struct X86pCpu;

inline constexpr uint32_t kRegKeyHandleBase = 0x0E000000;
inline constexpr int kRegOpenKeysInitial = 32;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorNoMoreItems = 259;

void imp_ADVAPI32_RegOpenKeyA(X86pCpu* cpu);
void imp_ADVAPI32_RegOpenKeyExA(X86pCpu* cpu);
void imp_ADVAPI32_RegCreateKeyA(X86pCpu* cpu);
void imp_ADVAPI32_RegCreateKeyExA(X86pCpu* cpu);
void imp_ADVAPI32_RegQueryValueA(X86pCpu* cpu);
void imp_ADVAPI32_RegQueryValueExA(X86pCpu* cpu);
void imp_ADVAPI32_RegSetValueExA(X86pCpu* cpu);
void imp_ADVAPI32_RegEnumKeyExA(X86pCpu* cpu);
void imp_ADVAPI32_RegEnumValueA(X86pCpu* cpu);
void imp_ADVAPI32_RegCloseKey(X86pCpu* cpu);

namespace vd::native {
extern const HostImport kAdvapi32Imports[];
extern const size_t kAdvapi32ImportCount;
// Publishes the ten entry points as native exports of "ADVAPI32.DLL" (before binding).
void advapi32_install();
// Exit handler: saves the store if dirty, then the usage report.
void advapi32_report();
// Open-key entries in use.
int advapi32_open_key_count();
// Closes every open key and forgets the table (tests).
void advapi32_keys_reset_for_tests();
}  // namespace vd::native
