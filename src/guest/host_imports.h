// Host import tables: for each Windows DLL the host emulates, the entry points it answers
// with host functions. Each emulated DLL keeps one constant array of HostImport rows and
// publishes it once at start-up; import binding and the thunk allocator look entries up by
// DLL name (without regard to case) and by exact entry name, or by ordinal.
//
// An entry reached by ordinal is named "#" and the ordinal in decimal ("#23") and carries
// that ordinal; an entry reached by name has ordinal 0. A host function gets the guest CPU
// record with ESP at the guest return address, reads its arguments at ESP+4 onward, sets
// EAX (EDX:EAX, or the x87 stack) and moves ESP past the return address and, for stdcall,
// its arguments.
#pragma once

#include <cstddef>
#include <cstdint>

struct X86pCpu;

typedef void (*HostImportFn)(X86pCpu* cpu);

struct HostImport {
  const char* name;
  uint32_t ordinal;  // 0 for an entry reached by name
  HostImportFn fn;
};

// At most this many DLLs publish a table.
inline constexpr int kHostImportSurfaceMax = 16;

// Publishes one DLL's table; the result is the number of published tables. A missing name
// or table, an empty table, a DLL published twice or a full surface table is a host defect:
// the message, then abort.
int host_imports_register(const char* dll, const HostImport* table, size_t count);

// Publishes the twelve tables in their fixed order (d3d8, KERNEL32, USER32, GDI32,
// ADVAPI32, WINMM, MSVCR71, MSVCRT, ole32, WS2_32, DINPUT8, DINPUT).
void host_imports_register_all();

// The publisher of each table, defined beside the DLL's rows. A DLL whose rows are not
// written yet has no publisher of its own; a default that publishes nothing stands in (an
// empty surface cannot be published).
void host_imports_register_d3d8();
void host_imports_register_kernel32();
void host_imports_register_user32();
void host_imports_register_gdi32();
void host_imports_register_advapi32();
void host_imports_register_winmm();
void host_imports_register_msvcr71();
void host_imports_register_msvcrt();
void host_imports_register_ole32();
void host_imports_register_ws2_32();
void host_imports_register_dinput8();
void host_imports_register_dinput();

// The entry of the first published table whose DLL name matches (case-insensitive): with a
// name, the first by-name entry of exactly that name; without one, the first by-ordinal
// entry with that ordinal. dll_out (may be null) gets the DLL name as published.
const HostImport* host_import_find(const char* dll, const char* name, uint32_t ordinal,
                                   const char** dll_out);

// Published tables and the sum of their entry counts.
void host_imports_report(uint32_t* tables_out, uint32_t* entries_out);

namespace vd::native {
// Forgets every published table (tests only; the process never unpublishes).
void host_imports_clear_for_tests();
}  // namespace vd::native
