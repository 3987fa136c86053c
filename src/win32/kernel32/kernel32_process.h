// KERNEL32 modules, process, environment and system information: module handles and names
// (guest modules mapped at start-up, and pseudo handles 0xD0000 + 0x1000*i for DLLs the host
// implements), GetProcAddress, the command line, the guest's own environment, the version
// and system the guest sees (Windows XP 5.1.2600 on x86), process exit, the structured
// exception entry points (which stop the run: there is no exception dispatch), debug output
// and message formatting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest/host_imports.h"

struct X86pCpu;

namespace vd::native {

inline constexpr int kSysModMax = 16;
inline constexpr uint32_t kSysModHandleBase = 0xD0000;

// Mapped base of a registered guest module by name (path part dropped; a name without
// extension matches "name.*"), 0 when none.
uint32_t module_base_by_name(const char* name);
// 1 when the host implements that DLL.
int is_native_sysmod(const char* name);

// Fresh tables and blocks (tests only).
void k32_process_reset_for_tests();

extern const HostImport kKernel32ProcessImports[];
extern const size_t kKernel32ProcessImportCount;

}  // namespace vd::native

void imp_KERNEL32_GetModuleHandleA(X86pCpu* cpu);
void imp_KERNEL32_LoadLibraryA(X86pCpu* cpu);
void imp_KERNEL32_GetProcAddress(X86pCpu* cpu);
void imp_KERNEL32_FreeLibrary(X86pCpu* cpu);
void imp_KERNEL32_GetModuleFileNameA(X86pCpu* cpu);
void imp_KERNEL32_GetCommandLineA(X86pCpu* cpu);
void imp_KERNEL32_GetEnvironmentStrings(X86pCpu* cpu);
void imp_KERNEL32_GetEnvironmentStringsW(X86pCpu* cpu);
void imp_KERNEL32_FreeEnvironmentStringsA(X86pCpu* cpu);
void imp_KERNEL32_FreeEnvironmentStringsW(X86pCpu* cpu);
void imp_KERNEL32_GetEnvironmentVariableA(X86pCpu* cpu);
void imp_KERNEL32_SetEnvironmentVariableA(X86pCpu* cpu);
void imp_KERNEL32_GetStartupInfoA(X86pCpu* cpu);
void imp_KERNEL32_GetVersion(X86pCpu* cpu);
void imp_KERNEL32_GetVersionExA(X86pCpu* cpu);
void imp_KERNEL32_GetSystemInfo(X86pCpu* cpu);
void imp_KERNEL32_IsProcessorFeaturePresent(X86pCpu* cpu);
void imp_KERNEL32_IsDebuggerPresent(X86pCpu* cpu);
void imp_KERNEL32_GetSystemDirectoryA(X86pCpu* cpu);
void imp_KERNEL32_GetCurrentProcess(X86pCpu* cpu);
void imp_KERNEL32_GetCurrentProcessId(X86pCpu* cpu);
void imp_KERNEL32_ExitProcess(X86pCpu* cpu);
void imp_KERNEL32_TerminateProcess(X86pCpu* cpu);
void imp_KERNEL32_RtlUnwind(X86pCpu* cpu);
void imp_KERNEL32_RaiseException(X86pCpu* cpu);
void imp_KERNEL32_DebugBreak(X86pCpu* cpu);
void imp_KERNEL32_SetUnhandledExceptionFilter(X86pCpu* cpu);
void imp_KERNEL32_OutputDebugStringA(X86pCpu* cpu);
void imp_KERNEL32_FormatMessageA(X86pCpu* cpu);
void imp_KERNEL32_lstrlenA(X86pCpu* cpu);

// DisableThreadLibraryCalls answers 1: there are no thread notifications to turn off. Its
// row is a family of its own in the KERNEL32 table.
void imp_KERNEL32_DisableThreadLibraryCalls(X86pCpu* cpu);
namespace vd::native {
extern const HostImport kKernel32LibraryCallImports[];
extern const size_t kKernel32LibraryCallImportCount;
}  // namespace vd::native
